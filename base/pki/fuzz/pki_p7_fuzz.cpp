// Hostile bytes as PKCS#7 ContentInfos: data, signed data, encrypted data.
#include <cstdint>
#include <cstring>

#include "kvbase.h"
#include "pki/p7_encrypted.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 1 << 16)
        return 0;
    const uint32_t n = static_cast<uint32_t>(size);
    uint32_t type = 0;
    KvP7GetDataType(data, n, &type);
    uint8_t *content = nullptr;
    uint32_t contentLen = 0;
    if (KvP7DecodeData(data, n, &content, &contentLen) == KV_OK)
        KvMemFree(reinterpret_cast<void **>(&content));
    uint8_t buf[4096], certs[8192], sig[512];
    uint32_t bufSize = sizeof(buf), certsSize = sizeof(certs), sigSize = sizeof(sig), count = 0, alg = 0,
             hash = 0;
    KvP7DecodeSignedData(data, n, buf, &bufSize, certs, &certsSize, &count, &alg, &hash, sig, &sigSize);
    // Encrypted data with a low iteration ceiling so no input can stall a run.
    BlkBerNodeTag *root = nullptr;
    if (KvBerTreeDeflat(data, n, &root) == KV_OK) {
        kv::pbe::Password pw;
        pw.raw = reinterpret_cast<const uint8_t *>("secret");
        pw.rawLen = 6;
        pw.bmp = kv::pbe::BmpOfBytes(pw.raw, pw.rawLen);
        kv::p7::SecretBytes plain;
        kv::p7::DecodeEncryptedData(root, pw, 4096, &plain);
        KvBerTreeFree(root);
    }
    return 0;
}
