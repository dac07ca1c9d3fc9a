// RSA side by side with OpenSSL: the raw private and public operations at
// 2048 bits, SHA-256 message signing, and key generation.
#include "kvbase.h"

#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// One 2048-bit OpenSSL key shared by the cases, with its numbers as bytes.
struct BenchKey {
    EVP_PKEY *pkey = nullptr;
    BlkAsymKeyTag record{};
    Bytes input; // a number below n

    BenchKey()
    {
        // EVP_PKEY_Q_keygen is variadic and reads the RSA size as a size_t, so the literal needs
        // the cast; a plain int would be the wrong type.
        pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
        record.algorithm = KV_ASYM_ALG_RSA;
        record.byteLen = 256;
        BlkAsymRsaBody &b = record.body.rsa;
        b.pubExpLen = 4;
        // Maps each OpenSSL parameter to its field in the record. A 2048-bit modulus takes 256
        // bytes, and the primes and CRT values take 128 each.
        const struct {
            const char *name;
            uint8_t *field;
            int len;
        } fields[] = {{OSSL_PKEY_PARAM_RSA_E, b.pubExp, 4},
                      {OSSL_PKEY_PARAM_RSA_N, b.modulus, 256},
                      {OSSL_PKEY_PARAM_RSA_D, b.privExp, 256},
                      {OSSL_PKEY_PARAM_RSA_FACTOR1, b.prime1, 128},
                      {OSSL_PKEY_PARAM_RSA_FACTOR2, b.prime2, 128},
                      {OSSL_PKEY_PARAM_RSA_EXPONENT1, b.exponent1, 128},
                      {OSSL_PKEY_PARAM_RSA_EXPONENT2, b.exponent2, 128},
                      {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, b.coefficient, 128}};
        for (const auto &f : fields) {
            BIGNUM *bn = nullptr;
            EVP_PKEY_get_bn_param(pkey, f.name, &bn);
            // Writes big-endian with leading zeros up to the full field, so a number that happens
            // to be short still lines up: 65537 becomes 00 01 00 01.
            BN_bn2binpad(bn, f.field, f.len);
            // Clears the number before releasing it, as most of these are private parts of the
            // key.
            BN_clear_free(bn);
        }
        input.assign(b.modulus, b.modulus + 256);
        // The raw operations need an input below n. A 2048-bit modulus has its top bit set, so its
        // first byte is at least 0x80 and can be lowered without a borrow: C3 becomes C2, and the
        // value is below n whatever the other bytes are.
        input[0] = static_cast<uint8_t>(input[0] - 1);
    }
};

// The key is made on the first call. The cases call this ahead of their timed loop, so key
// generation is not counted in their times.
const BenchKey &Key()
{
    static BenchKey key;
    return key;
}

// OpenSSL's raw (unpadded) operation with a context made once, as a caller
// holding a key would.
void OpensslRaw(benchmark::State &state, bool privateOp)
{
    const BenchKey &key = Key();
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key.pkey, nullptr);
    (privateOp ? EVP_PKEY_decrypt_init(ctx) : EVP_PKEY_encrypt_init(ctx));
    // Set after the init call, which prepares the context for the operation. Without padding,
    // OpenSSL takes an input exactly as long as the modulus, here 256 bytes.
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
    Bytes out(256);
    for (auto _ : state) {
        // len carries the buffer size in and the result length out, so it is set anew for each
        // call.
        size_t len = out.size();
        int ok = privateOp ? EVP_PKEY_decrypt(ctx, out.data(), &len, key.input.data(), 256)
                           : EVP_PKEY_encrypt(ctx, out.data(), &len, key.input.data(), 256);
        if (ok != 1)
            state.SkipWithError("OpenSSL raw operation failed");
        benchmark::DoNotOptimize(out.data());
    }
    EVP_PKEY_CTX_free(ctx);
    state.SetItemsProcessed(state.iterations());
}

// Runs the private operation from the two primes and the CRT values alone; neither the modulus nor
// the private exponent is passed. The input is the same one OpensslRaw uses.
void PrivateOurs(benchmark::State &state)
{
    const BenchKey &key = Key();
    const BlkAsymRsaBody &b = key.record.body.rsa;
    Bytes out(256);
    for (auto _ : state) {
        if (KvRsaDec(256, b.prime1, b.prime2, b.exponent1, b.exponent2, b.coefficient, key.input.data(),
                     out.data()) != KV_OK)
            state.SkipWithError("KvRsaDec failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void PublicOurs(benchmark::State &state)
{
    const BenchKey &key = Key();
    const BlkAsymRsaBody &b = key.record.body.rsa;
    Bytes out(256);
    for (auto _ : state) {
        // The 4 is the length of the padded exponent and matches pubExpLen in the record.
        if (KvRsaEnc(256, b.modulus, b.pubExp, 4, key.input.data(), out.data()) != KV_OK)
            state.SkipWithError("KvRsaEnc failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}

// Both signing cases hash this same 1024-byte message, so the hashing time is part of both
// results.
const Bytes kMessage(1024, 0x6D);

void SignOurs(benchmark::State &state)
{
    const BenchKey &key = Key();
    Bytes sig(256);
    for (auto _ : state) {
        // Passed by pointer, so the full size of the signature buffer is restored before each
        // call.
        uint32_t len = 256;
        if (KvRsaSignMsg(&key.record, KV_HASH_SHA256, kMessage.data(), static_cast<uint32_t>(kMessage.size()),
                         sig.data(), &len) != KV_OK)
            state.SkipWithError("KvRsaSignMsg failed");
        benchmark::DoNotOptimize(sig.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void SignOpenssl(benchmark::State &state)
{
    const BenchKey &key = Key();
    Bytes sig(256);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    for (auto _ : state) {
        size_t len = sig.size();
        // EVP_DigestSign finishes the operation, so the context is initialised again for every
        // signature. Only its allocation is shared between iterations.
        if (EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key.pkey) != 1 ||
            EVP_DigestSign(md, sig.data(), &len, kMessage.data(), kMessage.size()) != 1)
            state.SkipWithError("EVP_DigestSign failed");
        benchmark::DoNotOptimize(sig.data());
    }
    EVP_MD_CTX_free(md);
    state.SetItemsProcessed(state.iterations());
}

// Key generation time varies with where the primes fall, so one iteration
// makes a batch of keys; the time reported is per key.
constexpr int kKeysPerBatch = 16;

// Makes kKeysPerBatch keys in each iteration, into the same buffers. The items processed count
// keys, not batches, so 10 iterations report 160 items.
void KeygenOurs(benchmark::State &state, uint32_t bits)
{
    // k is the modulus length in bytes and h that of a prime: 128 and 64 for 1024 bits, 256 and
    // 128 for 2048. The CRT values take h bytes as well.
    const uint32_t k = bits / 8, h = k / 2;
    Bytes n(k), e(4), d(k), p(h), q(h), dp(h), dq(h), qinv(h);
    for (auto _ : state) {
        for (int i = 0; i < kKeysPerBatch; ++i)
            if (KvRsaGen(bits, n.data(), e.data(), d.data(), p.data(), q.data(), dp.data(), dq.data(),
                         qinv.data()) != KV_OK)
                state.SkipWithError("KvRsaGen failed");
    }
    state.SetItemsProcessed(state.iterations() * kKeysPerBatch);
}

// bits is a size_t because it goes straight into the variadic EVP_PKEY_Q_keygen, which reads that
// type. Allocating and freeing each key is part of the time.
void KeygenOpenssl(benchmark::State &state, size_t bits)
{
    for (auto _ : state) {
        for (int i = 0; i < kKeysPerBatch; ++i) {
            EVP_PKEY *pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", bits);
            if (!pkey)
                state.SkipWithError("EVP_PKEY_Q_keygen failed");
            EVP_PKEY_free(pkey);
        }
    }
    state.SetItemsProcessed(state.iterations() * kKeysPerBatch);
}

// Runs during static initialization, ahead of main, and only registers the cases. No key is made
// here, since Key() is first called when a case runs.
const bool kRegistered = [] {
    benchmark::RegisterBenchmark("rsa2048_private/ours", PrivateOurs);
    // The lambda fixes the direction, so one function serves both raw cases: true for private,
    // false for public.
    benchmark::RegisterBenchmark("rsa2048_private/openssl", [](benchmark::State &s) { OpensslRaw(s, true); });
    benchmark::RegisterBenchmark("rsa2048_sign_sha256/ours", SignOurs);
    benchmark::RegisterBenchmark("rsa2048_sign_sha256/openssl", SignOpenssl);
    benchmark::RegisterBenchmark("rsa2048_public/ours", PublicOurs);
    benchmark::RegisterBenchmark("rsa2048_public/openssl", [](benchmark::State &s) { OpensslRaw(s, false); });
    for (uint32_t bits : {1024u, 2048u}) {
        const std::string name = "rsa_keygen_" + std::to_string(bits);
        // bits is captured by value because the lambda runs long after this loop has ended.
        benchmark::RegisterBenchmark((name + "/ours").c_str(), [bits](benchmark::State &s) {
            KeygenOurs(s, bits);
        })->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((name + "/openssl").c_str(), [bits](benchmark::State &s) {
            KeygenOpenssl(s, bits);
        })->Unit(benchmark::kMillisecond);
    }
    return true;
}();

} // namespace
