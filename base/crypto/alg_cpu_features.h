// Run-time detection of the x86-64 instruction-set extensions the hash and
// cipher code can use; every accelerated path has a portable fallback.
#ifndef KV_CRYPTO_ALG_CPU_FEATURES_H
#define KV_CRYPTO_ALG_CPU_FEATURES_H

namespace kv {
namespace crypto {

bool HasShaExtensions();
bool HasAesNi(); // AES-NI with SSSE3 and SSE4.1
bool HasAvx2();
bool HasAvx2Gfni(); // AVX2 with the Galois-field instructions
bool HasBmi2();
bool HasAdx(); // adcx and adox

} // namespace crypto
} // namespace kv

#endif
