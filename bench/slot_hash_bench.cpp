// Host-path SM3 through the Slot hash objects: 64 MiB fed in 1 MiB chunks
// with SlotHashData and finished with SlotHashGetValue, next to OpenSSL's EVP
// SM3 over the same data. The parts show where the time goes: the hash alone
// and the buffered copy of the message alone. Peak resident memory is
// reported as a counter (KiB).
#include "bench_service.h"
#include "kvslot.h"
#include "recording_driver.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace {

constexpr uint32_t kChunk = 1u << 20;
constexpr uint32_t kChunks = 64;

// One chunk made on first use and fed 64 times, so the input itself takes 1 MiB and a large peak
// in memory comes from the path measured. The bytes run 7, 138, 13 (269 cut to a byte) and so on.
const std::vector<uint8_t> &Chunk()
{
    static std::vector<uint8_t> data = [] {
        std::vector<uint8_t> d(kChunk);
        for (size_t i = 0; i < d.size(); ++i)
            d[i] = uint8_t(i * 131 + 7);
        return d;
    }();
    return data;
}

// Linux reports ru_maxrss in KiB. It is the high-water mark of the whole process and does not
// fall, so it includes whatever ran before.
double PeakRssKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss);
}

// The library started on one virtual token of its own.
struct HashSession {
    // Zero stands for "none" in both; SlotHashSm3 tests slot before it starts.
    uint32_t token = 0, slot = 0;
    HashSession()
    {
        vt::ControlClient control(vt::TheBenchService().socket);
        ProductProfile *profile = nullptr;
        g_blkProductHook.HookGetProductProfile(&profile);
        // Mixing in the process id gives processes running side by side different codes: pid 0x4D2
        // gives 0x5C04D200. The profile has to be filled before SlotLibInit.
        uint32_t code = (uint32_t(getpid()) << 8) ^ 0x5C000000u;
        profile->u4ProductCode = code;
        profile->blkDevSlotInit.productId = code;
        std::vector<std::string> answer;
        if (control.Command("create kind=hid2 pid=0xC10F ports=1", &answer) && !answer.empty())
            token = uint32_t(std::stoul(answer[0].substr(answer[0].find('=') + 1)));
        // The driver is cleared and its recording switched off before the library starts, so that
        // no call log builds up during the timing.
        recdrv::Reset();
        recdrv::SetRecording(false);
        SlotLibInit();
        uint32_t ids[32], count = 32;
        if (SlotList(1, ids, &count) == KV_OK && count > 0)
            slot = ids[0];
    }
    ~HashSession()
    {
        // The library is shut down while its token still exists; the token is removed afterwards.
        SlotLibFinal();
        vt::ControlClient(vt::TheBenchService().socket).Command("remove id=" + std::to_string(token));
        recdrv::Reset();
    }
};

void SlotHashSm3(benchmark::State &state)
{
    HashSession session;
    if (!session.slot) {
        state.SkipWithError("no slot");
        return;
    }
    const std::vector<uint8_t> &chunk = Chunk();
    uint8_t digest[32];
    for (auto _ : state) {
        uint32_t h = 0, len = sizeof(digest);
        if (SlotHashInit(session.slot, KV_HASH_SM3, &h) != KV_OK) {
            state.SkipWithError("SlotHashInit");
            return;
        }
        // The last argument marks the end of the message and is true only for i = 63.
        for (uint32_t i = 0; i < kChunks; ++i)
            SlotHashData(h, chunk.data(), kChunk, i + 1 == kChunks);
        SlotHashGetValue(h, digest, &len);
        // A hash object serves one message, so its creation and release are part of the measured
        // time.
        SlotHashRelease(h);
        benchmark::DoNotOptimize(digest);
    }
    // The cast comes first so that the product is computed in 64 bits: 64 iterations of 64 MiB
    // already reach 2^32.
    state.SetBytesProcessed(int64_t(state.iterations()) * kChunk * kChunks);
    state.counters["peak_rss_kib"] = PeakRssKiB();
}

void OpensslSm3(benchmark::State &state)
{
    const std::vector<uint8_t> &chunk = Chunk();
    uint8_t digest[32];
    unsigned len = 0;
    // Fetched once; the loop restarts the same context for each message.
    EVP_MD *md = EVP_MD_fetch(nullptr, "SM3", nullptr);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    for (auto _ : state) {
        EVP_DigestInit_ex(ctx, md, nullptr);
        for (uint32_t i = 0; i < kChunks; ++i)
            EVP_DigestUpdate(ctx, chunk.data(), kChunk);
        EVP_DigestFinal_ex(ctx, digest, &len);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    state.SetBytesProcessed(int64_t(state.iterations()) * kChunk * kChunks);
}

// The two halves of the Slot path: the host hash and the buffered message.
void HashOnly(benchmark::State &state)
{
    const std::vector<uint8_t> &chunk = Chunk();
    uint8_t digest[32];
    // The context is made and released per message, as in the Slot case, but no session or token
    // is involved.
    for (auto _ : state) {
        BlkHashCtxTag *ctx = nullptr;
        KvHashInit(&ctx, nullptr, KV_HASH_SM3);
        for (uint32_t i = 0; i < kChunks; ++i)
            KvHashUpdate(ctx, chunk.data(), kChunk);
        KvHashFinal(ctx, digest);
        KvHashRelease(ctx);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kChunk * kChunks);
}

void BufferOnly(benchmark::State &state)
{
    const std::vector<uint8_t> &chunk = Chunk();
    for (auto _ : state) {
        // The array starts empty each time, so whatever growing to 64 MiB costs is measured with
        // the copying.
        BlkArrayTag *array = nullptr;
        KvArrayInit(&array);
        for (uint32_t i = 0; i < kChunks; ++i)
            KvArrayAppend(array, chunk.data(), kChunk);
        benchmark::DoNotOptimize(KvArrayGetData(array));
        KvArrayReleaseEx(&array);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kChunk * kChunks);
}

} // namespace

// Registered ahead of the others here, so in the default order its memory peak is read before
// BufferOnly builds its own 64 MiB.
BENCHMARK(SlotHashSm3)->Name("slot_hash_sm3/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(OpensslSm3)->Name("slot_hash_sm3/openssl")->Unit(benchmark::kMillisecond);
BENCHMARK(HashOnly)->Name("slot_hash_sm3_part_hash")->Unit(benchmark::kMillisecond);
BENCHMARK(BufferOnly)->Name("slot_hash_sm3_part_buffer")->Unit(benchmark::kMillisecond);
