// SM4 side by side with OpenSSL: ECB and CBC, both directions, 16 B to 1 MiB.
// Every iteration starts from the key and vector, as a caller of either
// interface does for one message.
#include "kvbase.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace {

struct Size {
    const char *label;
    size_t bytes;
};
// Each size is a multiple of SM4's 16-byte block, which the OpenSSL side relies on because it runs
// without padding.
const Size kSizes[] = {{"16B", 16}, {"1KiB", 1024}, {"8KiB", 8192}, {"1MiB", 1 << 20}};

struct Mode {
    const char *label;
    bool cbc;
    bool decrypt;
};
const Mode kModes[] = {
    {"ecb_enc", false, false}, {"ecb_dec", false, true}, {"cbc_enc", true, false}, {"cbc_dec", true, true}};

const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kIv[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

void Ours(benchmark::State &state, Mode mode, size_t bytes)
{
    std::vector<uint8_t> in(bytes, 0x33), out(bytes);
    for (auto _ : state) {
        // The length is also passed by address as the output length, so it is set afresh for each
        // call rather than carried over.
        uint32_t len = static_cast<uint32_t>(bytes);
        if (!mode.cbc) {
            if (mode.decrypt) {
                KvSymmDecEcb(KV_SYMM_SM4, kKey, in.data(), len, out.data(), &len);
            } else {
                KvSymmEncEcb(KV_SYMM_SM4, kKey, in.data(), len, out.data(), &len);
            }
        } else if (mode.decrypt) {
            KvSymmDecCbc(KV_SYMM_SM4, kKey, kIv, in.data(), len, out.data(), &len);
        } else {
            KvSymmEncCbc(KV_SYMM_SM4, kKey, kIv, in.data(), len, out.data(), &len);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// The cipher is fetched and bound to the context once, before the loop. Inside it only the key,
// the vector and the data change, so the algorithm lookup stays out of the measured time.
void Openssl(benchmark::State &state, Mode mode, size_t bytes)
{
    // EVP_CipherUpdate may in general write up to a block more than it was given, hence the 16
    // spare bytes.
    std::vector<uint8_t> in(bytes, 0x33), out(bytes + 16);
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, mode.cbc ? "SM4-CBC" : "SM4-ECB", nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, mode.decrypt ? 0 : 1, nullptr);
    // With padding on, decryption would hold back the last block until a final call, which this
    // loop doesn't make; a 16-byte message would then yield nothing.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    for (auto _ : state) {
        int len = 0;
        // A null cipher keeps the one already bound and only resets key and vector. Without this,
        // each CBC iteration would chain on from the previous one's last block.
        EVP_CipherInit_ex2(ctx, nullptr, kKey, mode.cbc ? kIv : nullptr, mode.decrypt ? 0 : 1, nullptr);
        EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(bytes));
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// Runs during static initialisation, before main. Four modes by four sizes give 16 cases, each
// registered twice under names such as "sm4_cbc_dec_8KiB/ours" and "sm4_cbc_dec_8KiB/openssl"; the
// driver pairs them by the text before the last slash.
const bool kRegistered = [] {
    for (const Mode &m : kModes) {
        for (const Size &s : kSizes) {
            std::string name = std::string("sm4_") + m.label + "_" + s.label;
            benchmark::RegisterBenchmark((name + "/ours").c_str(), Ours, m, s.bytes);
            benchmark::RegisterBenchmark((name + "/openssl").c_str(), Openssl, m, s.bytes);
        }
    }
    return true;
}();

} // namespace
