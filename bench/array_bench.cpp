// Growable byte array against std::vector<uint8_t>: 64 MiB appended per
// iteration in pieces of 100 bytes and of 64 KiB.
#include "kvbase.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// 64 MiB is 67,108,864 bytes. It divides evenly by the 64 KiB piece (1024 appends) but not by the
// 100-byte one.
constexpr size_t kTotal = 64u << 20;

struct Piece {
    const char *label;
    size_t bytes;
};
const Piece kPieces[] = {{"100B", 100}, {"64KiB", 64u << 10}};

// Each iteration builds an array from nothing and releases it again, so the time covers growth,
// copying and freeing. The source piece is filled once, outside the timed loop.
void Ours(benchmark::State &state, size_t piece)
{
    const std::vector<uint8_t> data(piece, 0x5A);
    for (auto _ : state) {
        BlkArrayTag *array = nullptr;
        KvArrayInit(&array);
        // With 100-byte pieces this makes 671,089 appends and stores 67,108,900 bytes, 36 more
        // than kTotal, while the reported rate counts kTotal. Vector runs the same loop, so the
        // ratio is unaffected.
        for (size_t done = 0; done < kTotal; done += piece)
            KvArrayAppend(array, data.data(), static_cast<uint32_t>(piece));
        benchmark::DoNotOptimize(KvArrayGetData(array));
        KvArrayRelease(array);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void Vector(benchmark::State &state, size_t piece)
{
    const std::vector<uint8_t> data(piece, 0x5A);
    for (auto _ : state) {
        // Declared inside the loop so that its destructor is timed too, matching the release in
        // Ours.
        std::vector<uint8_t> array;
        for (size_t done = 0; done < kTotal; done += piece)
            array.insert(array.end(), data.begin(), data.end());
        benchmark::DoNotOptimize(array.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

const bool kRegistered = [] {
    for (const Piece &p : kPieces) {
        const std::string name = std::string("array_append_64MiB_") + p.label;
        benchmark::RegisterBenchmark((name + "/ours").c_str(), Ours, p.bytes)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((name + "/vector").c_str(), Vector, p.bytes)
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

} // namespace
