// Benchmark driver: runs every registered benchmark and prints, besides the
// usual table, one line per pair "<case>/ours" + "<case>/<peer>":
//   compare <case> ours=<v> <peer>=<v> unit=<u> ratio=<r>
// where r > 1 means ours is faster. Rates (bytes or items per second) are
// divided; plain times are inverted. A case that could not run (set-up
// failed, or it stopped with an error) is named at the end and makes the
// program exit with status 1.
#include "case_scope.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Measure {
    double value = 0;
    std::string unit;
    bool higher_is_better = false;
};

Measure measure_of(const benchmark::BenchmarkReporter::Run &run)
{
    auto bytes = run.counters.find("bytes_per_second");
    if (bytes != run.counters.end())
        return {bytes->second.value / 1e6, "MB/s", true};
    auto items = run.counters.find("items_per_second");
    if (items != run.counters.end())
        return {items->second.value, "ops/s", true};
    // Adjusted real time is in the run's own unit; report microseconds.
    double factor = 1;
    switch (run.time_unit) {
    case benchmark::kNanosecond:
        factor = 1e-3;
        break;
    case benchmark::kMicrosecond:
        factor = 1;
        break;
    case benchmark::kMillisecond:
        factor = 1e3;
        break;
    case benchmark::kSecond:
        factor = 1e6;
        break;
    }
    return {run.GetAdjustedRealTime() * factor, "us", false};
}

class CompareReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        // The case has ended: what its runs shared goes before the next one.
        bench::EndCase();
        for (const Run &run : runs) {
            if (run.error_occurred)
                failed_.push_back(run.benchmark_name() + ": " + run.error_message);
            if (run.error_occurred || run.run_type != Run::RT_Iteration)
                continue;
            // The case's own name and arguments, without the run settings
            // (such as "/iterations:1" or "/real_time") the library appends.
            std::string name = run.run_name.function_name;
            if (!run.run_name.args.empty())
                name += "/" + run.run_name.args;
            auto slash = name.rfind('/');
            if (slash == std::string::npos)
                continue;
            results_[name.substr(0, slash)][name.substr(slash + 1)] = measure_of(run);
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (const auto &[name, sides] : results_) {
            auto ours = sides.find("ours");
            if (ours == sides.end())
                continue;
            for (const auto &[peer, theirs] : sides) {
                if (peer == "ours" || theirs.unit != ours->second.unit)
                    continue;
                double ratio = ours->second.higher_is_better ? ours->second.value / theirs.value
                                                             : theirs.value / ours->second.value;
                std::printf("compare %s ours=%.4g %s=%.4g unit=%s ratio=%.2f\n", name.c_str(),
                            ours->second.value, peer.c_str(), theirs.value, ours->second.unit.c_str(), ratio);
            }
        }
        std::fflush(stdout);
    }

    const std::vector<std::string> &Failed() const { return failed_; }

private:
    std::vector<std::string> failed_;
    std::map<std::string, std::map<std::string, Measure>> results_;
};

void print_machine()
{
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line, model = "unknown";
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("model name", 0) == 0) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    }
    std::printf("machine cpu=\"%s\" cores=%u\n", model.c_str(), std::thread::hardware_concurrency());
}

} // namespace

int main(int argc, char **argv)
{
    print_machine();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    CompareReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    bench::EndCase();
    for (const std::string &failure : reporter.Failed())
        std::fprintf(stderr, "case did not run: %s\n", failure.c_str());
    return reporter.Failed().empty() ? 0 : 1;
}
