// Hostile bytes as key-pair envelopes, the DER form and the flat SM2 form.
#include <cstdint>

#include "kvbase.h"

namespace {

// Runs the same bytes through both envelope decoders and checks the sizes they report. Blocks are
// released on success only, because a failed decode hands none out.
void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 1 << 16)
        return 0;
    const uint32_t n = static_cast<uint32_t>(size);
    uint32_t asym = 0, symm = 0, sLen = 0, kLen = 0;
    uint8_t *s = nullptr, *k = nullptr;
    if (KvCfcaEnvelopDataDecode(data, n, &asym, &symm, &s, &sLen, &k, &kLen) == KV_OK) {
        Check(k != nullptr && kLen <= n);
        KvMemFree(reinterpret_cast<void **>(&s));
        KvMemFree(reinterpret_cast<void **>(&k));
    }
    uint8_t *cipher = nullptr, *pub = nullptr, *priv = nullptr;
    uint32_t cLen = 0, pLen = 0, dLen = 0;
    if (KvCfcaSm2EnvelopDataDecode(data, n, &symm, &cipher, &cLen, &pub, &pLen, &priv, &dLen) == KV_OK) {
        // The fixed parts X, Y and C3 take 96 bytes and C2 is never empty, so the joined
        // ciphertext is longer than 96 and reaches at most 96 + 416 = 512.
        Check(cLen > 96 && cLen <= 512 && pLen == 64 && dLen == 32);
        KvMemFree(reinterpret_cast<void **>(&cipher));
        KvMemFree(reinterpret_cast<void **>(&pub));
        KvMemFree(reinterpret_cast<void **>(&priv));
    }
    return 0;
}
