// The frame every benchmark of this program runs in: each figure is measured
// against a baseline in the same run, the two sides alternating, and the table
// shows both medians and the median of the ratios of adjacent runs. Absolute
// times on a shared machine move from run to run; ratios taken seconds apart
// do not.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kivbench {

// What a figure reports, read from the counters a benchmark sets.
enum class Measure {
    BytesPerSecond,  // state.SetBytesProcessed; shown as MB/s, higher is better
    RoundTrips,      // "rt/s" rate and "srv_cpu_ns/rt"; both shown with their ratios
};

using Body = std::function<void(benchmark::State &)>;

// One figure: the code measured ("kiv") and its baseline ("base").
struct Pair {
    std::string name;
    Measure measure;
    Body kiv;
    Body base;
    double minTime = 0.1;  // seconds each run goes on at least
};

// Registers every pair with reps runs of each side, alternating kiv and base; each
// run goes on for at least the pair's minTime times timeScale.
void registerPairs(const std::vector<Pair> &pairs, int reps, double timeScale);

// The figures of each family.
std::vector<Pair> codecPairs();
std::vector<Pair> channelPairs();

// Prints one line per figure: side medians, ratio; counters named in
// `extraCounters` (per-round-trip call counts) are shown under the table.
class PairReporter : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context &context) override;
    void ReportRuns(const std::vector<Run> &reports) override;
    void Finalize() override;

private:
    struct Side {
        std::vector<double> primary;    // MB/s or round trips/s
        std::vector<double> cpuPerRt;   // server CPU ns per round trip
        std::map<std::string, std::vector<double>> extra;
    };
    struct Figure {
        Measure measure = Measure::BytesPerSecond;
        Side kiv;
        Side base;
        std::vector<double> ratio;       // kiv / base of adjacent runs
        std::vector<double> cpuRatio;    // kiv / base of server CPU per round trip
    };
    std::vector<std::string> order_;
    std::map<std::string, Figure> figures_;
    std::map<std::string, double> lastKiv_;     // primary of the latest kiv run
    std::map<std::string, double> lastKivCpu_;  // its CPU per round trip
    bool failed_ = false;
};

// Counter names the channel benchmarks set besides the rate.
inline constexpr const char *kCpuPerRt = "srv_cpu_ns/rt";

}  // namespace kivbench
