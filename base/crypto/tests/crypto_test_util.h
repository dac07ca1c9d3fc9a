// Helpers shared by the cryptography tests: hex conversion, seeded random
// bytes and OpenSSL reference digests.
#ifndef KV_CRYPTO_TESTS_CRYPTO_TEST_UTIL_H
#define KV_CRYPTO_TESTS_CRYPTO_TEST_UTIL_H

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kvtest {

using Bytes = std::vector<uint8_t>;

inline Bytes FromHex(const std::string &hex) {
  Bytes out;
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string ToHex(const uint8_t *p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}
inline std::string ToHex(const Bytes &b) { return ToHex(b.data(), b.size()); }

inline Bytes RandomBytes(std::mt19937 &rng, size_t n) {
  Bytes out(n);
  for (auto &b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Makes the legacy algorithms (DES, RC2, RC4, RIPEMD-160) available next to
// the default ones; tests only.
inline void LoadLegacyProvider() {
  struct Providers {
    OSSL_PROVIDER *def = OSSL_PROVIDER_load(nullptr, "default");
    OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    ~Providers() {
      if (legacy != nullptr) OSSL_PROVIDER_unload(legacy);
      if (def != nullptr) OSSL_PROVIDER_unload(def);
    }
  };
  static Providers providers;
}

// Digest of data by an OpenSSL digest name ("SM3", "SHA256", ...).
inline Bytes OsslDigest(const char *name, const Bytes &data) {
  LoadLegacyProvider();
  EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (md == nullptr || EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1) len = 0;
  EVP_MD_free(md);
  out.resize(len);
  return out;
}

}  // namespace kvtest

#endif
