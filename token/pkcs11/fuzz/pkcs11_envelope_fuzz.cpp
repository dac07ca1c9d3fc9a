// The type-2 key envelope parser on arbitrary bytes: every accepted
// envelope's parts lie inside it.
#include "kvpkcs11.h"

#include <stdlib.h>
#include <string.h>

// Accepted envelopes get a bounds check, then every byte of their parts is read.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    P11Envelope parts;
    if (p11_parse_envelope(data, size, &parts) != CKR_OK)
        return 0;
    const uint8_t *end = data + size;
    // A part may finish exactly at end, which is one past the last input byte.
    if (parts.sessionKey < data || parts.sessionKey + parts.sessionKeyLen > end || parts.keyBlock < data ||
        parts.keyBlock + parts.keyBlockLen > end)
        abort();
    // Being volatile, it keeps the compiler from dropping the reads below.
    volatile uint8_t sink = 0;
    for (uint32_t i = 0; i < parts.sessionKeyLen; ++i)
        sink ^= parts.sessionKey[i];
    for (uint32_t i = 0; i < parts.keyBlockLen; ++i)
        sink ^= parts.keyBlock[i];
    // NULL unless the key is SM2; then x || y, 64 bytes.
    if (parts.publicPoint)
        for (uint32_t i = 0; i < 64; ++i)
            sink ^= parts.publicPoint[i];
    (void)sink;
    return 0;
}
