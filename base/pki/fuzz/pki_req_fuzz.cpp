// Hostile bytes as certificate requests and request infos.
#include <cstdint>
#include <cstring>

#include "kvbase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 1 << 16)
        return 0;
    const uint32_t n = static_cast<uint32_t>(size);
    BlkAsymKeyTag pub, temp;
    char dn[512];
    uint32_t dnSize = sizeof(dn);
    KvP10ParseRequest(data, n, &pub, &temp, dn, &dnSize);
    // The same bytes as a request info to be completed with a signature.
    static const uint8_t signature[512] = {1};
    uint8_t out[4096];
    uint32_t outSize = sizeof(out);
    KvP10GenRequest(data, n, signature, KV_HASH_SM3, out, &outSize);
    outSize = sizeof(out);
    KvP10GenRequest(data, n, signature, KV_HASH_SHA256, out, &outSize);
    return 0;
}
