// Password-based key derivation: the PKCS#12 method, PBKDF1 and PBKDF2, and
// the key and IV of a password-based encryption AlgorithmIdentifier.
#ifndef KV_PKI_PBE_KDF_H
#define KV_PKI_PBE_KDF_H

#include <cstdint>
#include <vector>

#include "kvbase.h"

namespace kv {
namespace pbe {

constexpr const char *kPbes2OidText = "1.2.840.113549.1.5.13";

// A password in the two forms the schemes use: the bytes as given (PBES1,
// PBES2) and the big-endian two-byte form with its 00 00 end (PKCS#12).
struct Password {
    const uint8_t *raw = nullptr;
    uint32_t rawLen = 0;
    std::vector<uint8_t> bmp;
};

// The PKCS#12 form of each byte as 00 b; empty text gives no bytes.
std::vector<uint8_t> BmpOfBytes(const uint8_t *text, uint32_t len);
// UTF-8 text as UTF-16BE with 00 00 appended; false for invalid UTF-8.
bool BmpOfUtf8(const uint8_t *text, uint32_t len, std::vector<uint8_t> *out);

KvResult Pkcs12Kdf(const uint8_t *bmp, uint32_t bmpLen, const uint8_t *salt, uint32_t saltLen, uint32_t id,
                   uint32_t iterations, uint32_t hashId, uint8_t *out, uint32_t outLen);
KvResult Pbkdf2(uint32_t hashId, const uint8_t *password, uint32_t passwordLen, const uint8_t *salt,
                uint32_t saltLen, uint32_t iterations, uint8_t *out, uint32_t outLen);
KvResult Pbkdf1(uint32_t hashId, const uint8_t *password, uint32_t passwordLen, const uint8_t *salt,
                uint32_t saltLen, uint32_t iterations, uint8_t *out, uint32_t outLen);

// Result of a password-based AlgorithmIdentifier. Wiped by its destructor.
struct KeyIv {
    uint32_t symm = 0;
    uint32_t mode = 1; // 1 CBC, 0 ECB
    uint8_t key[64] = {};
    uint32_t keyLen = 0;
    uint8_t iv[32] = {};
    uint32_t ivLen = 0;
    ~KeyIv();
};

// Any scheme this library reads: the PKCS#12 PBE OIDs, PBES1 and PBES2.
// Iteration counts above maxIterations are refused.
KvResult DeriveKeyIv(const BlkBerNodeTag *alg, const Password &password, uint32_t maxIterations, KeyIv *out);

} // namespace pbe
} // namespace kv

#endif
