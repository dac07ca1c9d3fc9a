// PKCS#12: opening a file written by OpenSSL with its defaults (PBES2 with
// AES-256-CBC, 2048 iterations, HMAC-SHA-256), and the two password key
// derivations at 1,000,000 iterations, each next to OpenSSL.
#include "kvbase.h"
#include "pki/pbe_kdf.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

// The key derivation cases pass its length as the literal 6, so a different password needs those
// calls changed too.
constexpr const char *kPassword = "secret";
constexpr uint32_t kIterations = 1000000;
const uint8_t kSalt[16] = {0x0A, 0x58, 0xCF, 0x64, 0x53, 0x0D, 0x82, 0x3F, 1, 2, 3, 4, 5, 6, 7, 8};

// Reads the whole file in binary mode, so no byte is translated. A missing or unreadable file
// gives an empty vector, which both callers report as an error before they start timing.
std::vector<uint8_t> DefaultFile()
{
    std::ifstream in(KV_BENCH_PKCS12_DEFAULT, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void OpenOurs(benchmark::State &state)
{
    const std::vector<uint8_t> file = DefaultFile();
    if (file.empty()) {
        state.SkipWithError("fixture file not found");
        return;
    }
    BlkAsymKeyTag key;
    uint8_t cert[4096];
    for (auto _ : state) {
        // Passed by pointer, so the full capacity is set again for every iteration instead of
        // reusing what the last call left there.
        uint32_t size = sizeof(cert);
        if (KvPfxParseMem(file.data(), static_cast<uint32_t>(file.size()), kPassword, &key, cert, &size) !=
            KV_OK) {
            // SkipWithError only marks the run as failed; the loop has to be left with break.
            state.SkipWithError("open failed");
            break;
        }
        benchmark::DoNotOptimize(cert);
    }
    // The record holds the private key from the file. It is wiped once, after the loop, which the
    // error path also reaches.
    KvMemSafeClear(&key, sizeof(key));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The OpenSSL side of the same work: decode the file, check the password and unpack key and
// certificate. The objects OpenSSL allocates are released inside the loop, so their cost is part
// of the time.
void OpenOpenssl(benchmark::State &state)
{
    const std::vector<uint8_t> file = DefaultFile();
    if (file.empty()) {
        state.SkipWithError("fixture file not found");
        return;
    }
    for (auto _ : state) {
        // d2i_PKCS12 moves the pointer past what it has read, so every iteration starts with a
        // fresh copy.
        const unsigned char *p = file.data();
        PKCS12 *p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(file.size()));
        EVP_PKEY *pkey = nullptr;
        X509 *cert = nullptr;
        STACK_OF(X509) *ca = nullptr;
        if (p12 == nullptr || PKCS12_parse(p12, kPassword, &pkey, &cert, &ca) != 1) {
            state.SkipWithError("open failed");
            // p12 is null if decoding failed, which PKCS12_free accepts.
            PKCS12_free(p12);
            break;
        }
        benchmark::DoNotOptimize(cert);
        EVP_PKEY_free(pkey);
        X509_free(cert);
        sk_X509_pop_free(ca, X509_free);
        PKCS12_free(p12);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The 32 bytes asked for are one SHA-256 output, so PBKDF2 computes a single block of 1000000
// iterations; 33 bytes would already double the work. The OpenSSL case must keep the same length
// to stay comparable.
void Pbkdf2Ours(benchmark::State &state)
{
    uint8_t out[32];
    for (auto _ : state) {
        kv::pbe::Pbkdf2(KV_HASH_SHA256, reinterpret_cast<const uint8_t *>(kPassword), 6, kSalt, sizeof(kSalt),
                        kIterations, out, sizeof(out));
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void Pbkdf2Openssl(benchmark::State &state)
{
    uint8_t out[32];
    for (auto _ : state) {
        PKCS5_PBKDF2_HMAC(kPassword, 6, kSalt, sizeof(kSalt), kIterations, EVP_sha256(), sizeof(out), out);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void Pkcs12KdfOurs(benchmark::State &state)
{
    uint8_t out[32];
    for (auto _ : state) {
        PKCS12_gen_key(kPassword, 0xFFFFFFFFu, kSalt, sizeof(kSalt), 1, kIterations, KV_HASH_SHA256, out,
                       sizeof(out));
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// OpenSSL converts the password to two-byte characters with a two-byte terminator before deriving,
// so the 6 bytes enter as 14. The 1 after the salt length selects encryption key material.
void Pkcs12KdfOpenssl(benchmark::State &state)
{
    uint8_t out[32];
    for (auto _ : state) {
        // The function takes a non-const salt pointer, hence the cast.
        PKCS12_key_gen_utf8(kPassword, 6, const_cast<unsigned char *>(kSalt), sizeof(kSalt), 1, kIterations,
                            sizeof(out), out, EVP_sha256());
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The initializer runs before main, so the cases are registered by the time the benchmark runner
// looks for them; the bool exists only to trigger it. Each pair shares a name up to the slash,
// which puts ours and openssl next to each other in the results.
const bool kRegistered = [] {
    benchmark::RegisterBenchmark("pkcs12_open_default/ours", OpenOurs)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("pkcs12_open_default/openssl", OpenOpenssl)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("pbkdf2_sha256_1M/ours", Pbkdf2Ours)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("pbkdf2_sha256_1M/openssl", Pbkdf2Openssl)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("pkcs12_kdf_sha256_1M/ours", Pkcs12KdfOurs)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("pkcs12_kdf_sha256_1M/openssl", Pkcs12KdfOpenssl)
        ->Unit(benchmark::kMillisecond);
    return true;
}();

} // namespace
