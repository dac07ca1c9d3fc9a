// Hostile bytes as OID contents, OID text, curve signatures and BIT STRINGs.
#include <cstdint>
#include <cstring>
#include <string>

#include "kvbase.h"

namespace {

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// Whether every arc of dotted text is at most 2^32 - 1, the encoder's limit;
// the printer prints arcs of any size.
bool ArcsFit32(const char *text)
{
    const char *const kMax = "4294967295";
    while (*text != '\0') {
        const size_t digits = std::strcspn(text, ".");
        if (digits > 10 || (digits == 10 && std::strncmp(text, kMax, 10) > 0))
            return false;
        text += digits;
        if (*text == '.')
            ++text;
    }
    return true;
}

void OidContent(const uint8_t *data, uint32_t size)
{
    char text[400];
    if (KvDerOidHexValue2Str(data, size, text, sizeof(text)) != KV_OK)
        return;
    if (std::strlen(text) > 63)
        return;
    uint8_t der[KV_DER_OID_MAX];
    uint32_t len = 0;
    // Anything printed encodes back to the same content, unless an arc is
    // too large for the encoder, which must then refuse it.
    if (!ArcsFit32(text)) {
        Check(KvDerOidStr2Hex(text, der, &len) != KV_OK);
        return;
    }
    Check(KvDerOidStr2Hex(text, der, &len) == KV_OK);
    Check(len == size + 2 && std::memcmp(der + 2, data, size) == 0);
}

void OidText(const uint8_t *data, uint32_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    uint8_t der[KV_DER_OID_MAX];
    uint32_t len = 0;
    if (KvDerOidStr2Hex(text.c_str(), der, &len) != KV_OK)
        return;
    Check(len <= KV_DER_OID_MAX);
    char back[80];
    Check(KvDerOidHex2Str(der, back, sizeof(back)) == KV_OK);
    uint8_t again[KV_DER_OID_MAX];
    uint32_t againLen = 0;
    Check(KvDerOidStr2Hex(back, again, &againLen) == KV_OK && againLen == len &&
          std::memcmp(der, again, len) == 0);
    uint8_t flat[300];
    KvDerEncode(0x06, text.c_str(), 1, flat);
}

void Signature(const uint8_t *data, uint32_t size)
{
    uint8_t raw[2 * KV_DER_ECC_MAX_COMPONENT];
    uint32_t rawLen = sizeof(raw);
    if (KvDerDecodeEccSignature(data, size, raw, &rawLen) == KV_OK) {
        uint8_t der[200];
        uint32_t derLen = sizeof(der);
        Check(KvDerEncodeEccSignature(raw, rawLen, der, &derLen) == KV_OK);
        // Read back at the same component length, the values are unchanged
        // (leading zero bytes of the input are not kept in DER).
        uint8_t back[2 * KV_DER_ECC_MAX_COMPONENT];
        uint32_t backLen = sizeof(back);
        Check(KvDerDecodeEccSignatureEx(der, derLen, rawLen / 2, back, &backLen) == KV_OK);
        Check(backLen == rawLen && std::memcmp(raw, back, rawLen) == 0);
    }
    uint8_t sm2[64];
    uint32_t sm2Len = sizeof(sm2);
    KvDerDecodeSm2Signature(data, size, sm2, &sm2Len);
    uint8_t padded[300];
    uint32_t paddedLen = sizeof(padded);
    KvDerDecodeEccSignatureEx(data, size, 66, padded, &paddedLen);
    uint8_t bits[512];
    uint32_t bitsLen = sizeof(bits);
    KvDerGetBitString2(data, size, bits, &bitsLen);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 4096)
        return 0;
    // The first byte picks the reader, the rest is its input.
    const uint32_t n = static_cast<uint32_t>(size - 1);
    switch (data[0] % 3) {
    case 0:
        OidContent(data + 1, n);
        break;
    case 1:
        OidText(data + 1, n);
        break;
    default:
        Signature(data + 1, n);
        break;
    }
    return 0;
}
