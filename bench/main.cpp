// The benchmarks of the codecs and the channel layer, every figure beside its
// baseline (see bench/pairs.h). "--reps=N" sets the runs of each side (default 5),
// "--time-scale=X" multiplies how long each run goes on (for profiling); every other
// argument goes to the benchmark library (--benchmark_filter=...).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/cluster.h"
#include "bench/pairs.h"

int main(int argc, char **argv)
{
    int reps = 5;
    double timeScale = 1;
    std::vector<char *> args;
    for (int i = 0; i < argc; i++) {
        if (i > 0 && std::strncmp(argv[i], "--reps=", 7) == 0) {
            reps = std::max(1, std::atoi(argv[i] + 7));
            continue;
        }
        if (i > 0 && std::strncmp(argv[i], "--time-scale=", 13) == 0) {
            timeScale = std::max(0.01, std::atof(argv[i] + 13));
            continue;
        }
        args.push_back(argv[i]);
    }
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data()))
        return 2;

    kivbench::stopClustersOnExit();
    kivbench::registerPairs(kivbench::codecPairs(), reps, timeScale);
    kivbench::registerPairs(kivbench::channelPairs(), reps, timeScale);
    // The process-level figures: the controller's port and its restarts run as many
    // times a side as the others, for a stable ratio; the grant figure, which spawns
    // 1,000 processes a run, fewer.
    int processReps = std::min(reps, 3);
    kivbench::registerPairs(kivbench::clientPortPairs(), reps, timeScale);
    kivbench::registerPairs(kivbench::grantPairs(), processReps, timeScale);
    kivbench::registerPairs(kivbench::recoveryPairs(), reps, timeScale);
    kivbench::registerPairs(kivbench::checkPairs(), reps, timeScale);

    kivbench::PairReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    kivbench::dropCluster();
    benchmark::Shutdown();
    return 0;
}
