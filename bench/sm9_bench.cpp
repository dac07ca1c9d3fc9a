// SM9 timings. No SM9 exists in OpenSSL, so every case is paired with one
// OpenSSL RSA-2048 signature (SHA-256, PKCS#1 v1.5) measured in the same run:
// the "ratio" of "<case>/rsa2048" is how many of those signatures one SM9
// operation costs (a ratio of 0.5 means two RSA signatures per operation).
#include "crypto/sm9_pairing.h"
#include "crypto/sm9_params.h"
#include "kvbase.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <vector>

namespace {

EVP_PKEY *rsaKey()
{
    // The key generator is variadic and reads the bit count as a size_t. A bare 2048 would be
    // passed as an int, which does not match on platforms where the two differ in size, hence the
    // cast.
    static EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
    return key;
}

void rsaSign(benchmark::State &state)
{
    EVP_PKEY *key = rsaKey();
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_sign_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, 1 /* PKCS#1 v1.5 */);
    // Naming the hash makes the call treat its input as a SHA-256 digest, which must be 32 bytes
    // long, and put the algorithm's identifier in front of it inside the padding.
    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
    unsigned char digest[32] = {1, 2, 3};
    // An RSA-2048 signature is as long as the modulus: 2048 / 8 = 256 bytes.
    std::vector<unsigned char> sig(256);
    for (auto _ : state) {
        size_t len = sig.size();
        if (EVP_PKEY_sign(ctx, sig.data(), &len, digest, sizeof digest) != 1)
            state.SkipWithError("RSA sign failed");
        benchmark::DoNotOptimize(sig.data());
    }
    EVP_PKEY_CTX_free(ctx);
}

// One signing master with Alice's user key, and one encryption master with user keys for both
// Alice and Bob.
struct Keys {
    uint8_t ks[32] = {0}, ke[32] = {0};
    uint8_t ppubS[128], dsA[64], ppubE[64], deA[128], deB[128];
    Keys()
    {
        // Each master key has to exist before the user keys derived from it. The first argument of
        // the user key calls, 1 for signing and 3 for encryption, comes back in the verify,
        // encrypt and key exchange calls.
        KvSM9GenMasterSignKey(ks, ppubS);
        KvSM9GenUserSignKey(1, ks, "Alice", dsA);
        KvSM9GenMasterEncKey(ke, ppubE);
        KvSM9GenUserEncKey(3, ke, "Bob", deB);
        // Alice's key comes from the same master as Bob's, which lets sm9KeyExchange run both
        // parties against a single ppubE.
        KvSM9GenUserEncKey(3, ke, "Alice", deA);
    }
};

const Keys &keys()
{
    static const Keys k;
    return k;
}

// Nine characters are given and the other 23 bytes are zero. The cases use sizeof, so the whole 32
// bytes are processed.
const uint8_t kMessage[32] = {'S', 'M', '9', ' ', 'b', 'e', 'n', 'c', 'h'};

void sm9Pairing(benchmark::State &state)
{
    const kv::sm9::Params &p = kv::sm9::params();
    kv::sm9::Fq12 out;
    for (auto _ : state) {
        // Times the bare pairing of the two parameter points, with no keys or hashing around it.
        kv::sm9::pairing(p.p2, p.p1, out);
        benchmark::DoNotOptimize(out);
    }
}

void sm9Sign(benchmark::State &state)
{
    const Keys &k = keys();
    uint8_t h[32], S[64];
    for (auto _ : state) {
        if (KvSM9Sign(k.ppubS, k.dsA, kMessage, sizeof kMessage, h, S) != KV_SM9_OK)
            state.SkipWithError("sign failed");
    }
}

void sm9Verify(benchmark::State &state)
{
    const Keys &k = keys();
    uint8_t h[32], S[64];
    // Signed once ahead of the loop, so only verification is timed. The identity given to
    // KvSM9Verify must be "Alice", the one dsA was generated for.
    KvSM9Sign(k.ppubS, k.dsA, kMessage, sizeof kMessage, h, S);
    for (auto _ : state) {
        if (KvSM9Verify(1, k.ppubS, "Alice", kMessage, sizeof kMessage, h, S) != KV_SM9_OK)
            state.SkipWithError("verify failed");
    }
}

void sm9Encrypt(benchmark::State &state)
{
    const Keys &k = keys();
    uint8_t c[128];
    int32_t len = 0;
    for (auto _ : state) {
        if (KvSM9Enc(3, k.ppubE, "Bob", kMessage, sizeof kMessage, 0, 0, nullptr, 16, 32, c, &len) !=
            KV_SM9_OK)
            state.SkipWithError("encrypt failed");
    }
}

void sm9Decrypt(benchmark::State &state)
{
    const Keys &k = keys();
    uint8_t c[128], m[32];
    int32_t len = 0, mLen = 0;
    // The arguments from the two zeros to 32 must be the same here and in KvSM9Dec, and len
    // carries the ciphertext's real length to it.
    KvSM9Enc(3, k.ppubE, "Bob", kMessage, sizeof kMessage, 0, 0, nullptr, 16, 32, c, &len);
    for (auto _ : state) {
        if (KvSM9Dec(k.deB, "Bob", c, len, 0, 0, nullptr, 16, 32, m, &mLen) != KV_SM9_OK)
            state.SkipWithError("decrypt failed");
    }
}

void sm9KeyExchange(benchmark::State &state)
{
    const Keys &k = keys();
    for (auto _ : state) {
        // Fresh buffers for every exchange. RA, RB, SB and SA are what the parties send each
        // other; rA is kept by Alice between her two steps, and g1 to g3 by Bob between his.
        uint8_t rA[32] = {0}, rB[32] = {0}, RA[64], RB[64], SB[32], SA[32], g1[384], g2[384], g3[384];
        uint8_t ska[16], skb[16];
        // The four calls alternate between Alice and Bob, and each needs output of the earlier
        // ones, so their order is fixed. The results are joined with OR: a failure in any step
        // leaves bits set that later successes cannot clear.
        KvResult s = KvSM9KeyExA1(3, k.ppubE, "Bob", rA, RA);
        s |= KvSM9KeyExB1(3, k.ppubE, "Alice", RA, "Bob", k.deB, 16, rB, RB, SB, g1, g2, g3, skb);
        s |= KvSM9KeyExA2(k.ppubE, "Alice", k.deA, rA, RA, "Bob", RB, SB, 16, ska, SA);
        s |= KvSM9KeyExB2("Alice", "Bob", g1, g2, g3, RA, RB, SA);
        if (s != KV_SM9_OK)
            state.SkipWithError("key exchange failed");
    }
}

} // namespace

// The same RSA function is registered again under every case name, so each SM9 case has its
// reference measured right beside it. If a case takes 600 microseconds and its reference 300, the
// ratio is 2.
BENCHMARK(rsaSign)->Name("rsa2048_sign_ref/openssl")->Unit(benchmark::kMicrosecond);
BENCHMARK(sm9Pairing)->Name("sm9_pairing/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(rsaSign)->Name("sm9_pairing/rsa2048")->Unit(benchmark::kMicrosecond);
BENCHMARK(sm9Sign)->Name("sm9_sign/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(rsaSign)->Name("sm9_sign/rsa2048")->Unit(benchmark::kMicrosecond);
BENCHMARK(sm9Verify)->Name("sm9_verify/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(rsaSign)->Name("sm9_verify/rsa2048")->Unit(benchmark::kMicrosecond);
BENCHMARK(sm9Encrypt)->Name("sm9_encrypt32/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(rsaSign)->Name("sm9_encrypt32/rsa2048")->Unit(benchmark::kMicrosecond);
BENCHMARK(sm9Decrypt)->Name("sm9_decrypt32/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(rsaSign)->Name("sm9_decrypt32/rsa2048")->Unit(benchmark::kMicrosecond);
BENCHMARK(sm9KeyExchange)->Name("sm9_key_exchange/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(rsaSign)->Name("sm9_key_exchange/rsa2048")->Unit(benchmark::kMicrosecond);
