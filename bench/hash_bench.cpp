// Hashes side by side with OpenSSL: SM3 and SHA-256 over one message of
// 64 B, 1 KiB, 8 KiB and 1 MiB per iteration.
#include "kvbase.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace {

// Crosses the two tables below into 16 benchmarks, 2 digests by 4 sizes by 2 implementations,
// registered during static initialisation. Both sides hash an equal buffer that is filled outside
// the timed loop, so the figures cover hashing alone and are reported as bytes per second.
struct Size {
    const char *label;
    size_t bytes;
};
const Size kSizes[] = {{"64B", 64}, {"1KiB", 1024}, {"8KiB", 8192}, {"1MiB", 1 << 20}};

struct Hash {
    const char *label;
    uint32_t id;
    const char *osslName;
};
const Hash kHashes[] = {{"sm3", KV_HASH_SM3, "SM3"}, {"sha256", KV_HASH_SHA256, "SHA256"}};

void Ours(benchmark::State &state, uint32_t id, size_t bytes)
{
    std::vector<uint8_t> data(bytes, 0x5A);
    uint8_t out[64];
    for (auto _ : state) {
        KvHashData(id, data.data(), static_cast<uint32_t>(bytes), out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void Openssl(benchmark::State &state, const char *name, size_t bytes)
{
    std::vector<uint8_t> data(bytes, 0x5A);
    uint8_t out[64];
    unsigned int len = 0;
    // Fetched once ahead of the loop, because a lookup by name in each iteration would be charged
    // to the hashing.
    EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    for (auto _ : state) {
        // Restarts the same context for the next message, so one allocation serves the whole run.
        EVP_DigestInit_ex2(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, data.data(), bytes);
        EVP_DigestFinal_ex(ctx, out, &len);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// Exists only so that its initialiser runs; the first pair it registers is sm3_64B/ours and
// sm3_64B/openssl.
const bool kRegistered = [] {
    for (const Hash &h : kHashes) {
        for (const Size &s : kSizes) {
            std::string name = std::string(h.label) + "_" + s.label;
            benchmark::RegisterBenchmark((name + "/ours").c_str(), Ours, h.id, s.bytes);
            benchmark::RegisterBenchmark((name + "/openssl").c_str(), Openssl, h.osslName, s.bytes);
        }
    }
    return true;
}();

} // namespace
