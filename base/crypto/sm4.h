// SM4 internals shared by the portable and the vector implementations.
#ifndef KV_CRYPTO_SM4_H
#define KV_CRYPTO_SM4_H

#include <stddef.h>
#include <stdint.h>

namespace kv {
namespace crypto {

// The 32 round keys, in decryption order when bDecrypt is set.
void Sm4ExpandKey(const uint8_t pu1Key[16], uint32_t pu4Rk[32], bool bDecrypt);

// ECB over nBlocks blocks with the given round keys; in and out may be the same buffer.
void Sm4Blocks(const uint32_t pu4Rk[32], const uint8_t *pu1In, uint8_t *pu1Out, size_t nBlocks);

// One block through the portable code.
void Sm4BlockPortable(const uint32_t pu4Rk[32], const uint8_t pu1In[16], uint8_t pu1Out[16]);

// CBC encryption, one block after the other.
void Sm4CbcEncrypt(const uint32_t pu4Rk[32], const uint8_t pu1Iv[16], const uint8_t *pu1In, uint8_t *pu1Out,
                   size_t nBlocks);

// Eight or sixteen blocks with AVX2 and the Galois-field instructions (call
// only when HasAvx2Gfni()). In and out may be the same buffer.
void Sm4Blocks8Gfni(const uint32_t pu4Rk[32], const uint8_t *pu1In, uint8_t *pu1Out);
void Sm4Blocks16Gfni(const uint32_t pu4Rk[32], const uint8_t *pu1In, uint8_t *pu1Out);

// Eight blocks with AES-NI (call only when HasAesNi()). In and out may be the same buffer.
void Sm4Blocks8AesNi(const uint32_t pu4Rk[32], const uint8_t *pu1In, uint8_t *pu1Out);

} // namespace crypto
} // namespace kv

#endif
