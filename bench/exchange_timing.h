// Times each of a fixed number of request/answer exchanges per benchmark
// iteration and reports the mean, median and 99th percentile per exchange.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

template <typename Exchange> void TimeEachExchange(benchmark::State &state, int exchanges, Exchange exchange)
{
    std::vector<double> samples;
    for (auto _ : state) {
        for (int i = 0; i < exchanges; ++i) {
            auto start = std::chrono::steady_clock::now();
            if (!exchange()) {
                state.SkipWithError("exchange failed");
                return;
            }
            samples.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        }
    }
    std::sort(samples.begin(), samples.end());
    double sum = 0;
    for (double s : samples)
        sum += s;
    state.counters["mean_us"] = sum / samples.size();
    state.counters["median_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}
