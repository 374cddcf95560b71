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
    Cost,            // the counter kCost, in the pair's unit; lower is better
};

using Body = std::function<void(benchmark::State &)>;

// One figure: the code measured ("kiv") and its baseline ("base").
struct Pair {
    std::string name;
    Measure measure;
    Body kiv;
    Body base;
    double minTime = 0.1;  // seconds each run goes on at least
    // Process-level figures: a fixed number of iterations, each timed by the body
    // itself (SetIterationTime) on the monotonic clock; 0 runs for minTime.
    int iterations = 0;
    std::string unit;  // Cost: the unit of kCost ("us/slot")
    int maxReps = 0;   // above 0: at most this many runs of each side
};

// How the cost of one item (a service of a query, a service of a check pass)
// grows with the number of items: the first point is the reference.
struct Growth {
    std::string title;
    std::vector<std::pair<std::string, double>> points;  // figure name, item count
};

// Registers every pair with reps runs of each side, alternating kiv and base; each
// run goes on for at least the pair's minTime times timeScale.
void registerPairs(const std::vector<Pair> &pairs, int reps, double timeScale);
// Registers a growth line, printed under the table.
void registerGrowth(const Growth &growth);

// The figures of each family.
std::vector<Pair> codecPairs();
std::vector<Pair> channelPairs();
std::vector<Pair> clientPortPairs();
std::vector<Pair> grantPairs();
std::vector<Pair> recoveryPairs();
std::vector<Pair> checkPairs();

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
        std::vector<double> costKiv;     // Cost figures: kCost of each run
        std::vector<double> costBase;
        std::vector<double> costRatio;
    };
    void printGrowth(std::ostream &out) const;
    std::vector<std::string> order_;
    std::map<std::string, Figure> figures_;
    std::map<std::string, double> lastKiv_;     // primary of the latest kiv run
    std::map<std::string, double> lastKivCpu_;  // its CPU per round trip
    std::map<std::string, double> lastKivCost_;
    bool failed_ = false;
};

// Counter names the channel benchmarks set besides the rate.
inline constexpr const char *kCpuPerRt = "srv_cpu_ns/rt";
// The figure of a Cost pair, per item, in the pair's unit.
inline constexpr const char *kCost = "cost";

}  // namespace kivbench
