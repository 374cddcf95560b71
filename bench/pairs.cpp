/*
 * Registers each benchmark pair as interleaved kiv and base runs, then gathers the results and
 * prints comparison tables. registerPairs has to run before the library starts, because the order
 * of registration is what puts a base run right after its kiv partner. The library then hands
 * finished runs to ReportRuns, which files them by figure and turns each adjacent kiv and base
 * into a ratio, and Finalize reduces the collected lists to medians. Units and growth lines travel
 * from registration to the final print through function-local statics rather than through the
 * reporter.
 */
#include "bench/pairs.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

namespace kivbench {

namespace {

const char *const kKiv = "/kiv";
const char *const kBase = "/base";

// Takes its own copy because sorting would otherwise reorder the run history. An even count
// averages the middle two: 1, 2, 3, 4 gives 2.5. An empty list gives 0, so a figure with no
// complete pair prints a ratio of 0.00x.
double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

bool endsWith(const std::string &s, const std::string &tail)
{
    // The length test must come first: the sizes are unsigned, so the subtraction would wrap for a
    // name shorter than the tail.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A counter that was not set reads as 0, which ReportRuns relies on to tell a byte rate from an
// item rate.
double counter(const benchmark::BenchmarkReporter::Run &run, const char *name)
{
    auto it = run.counters.find(name);
    return it == run.counters.end() ? 0 : it->second.value;
}

// The unit of each Cost figure and the growth lines, as registered.
std::map<std::string, std::string> &units()
{
    static std::map<std::string, std::string> u;
    return u;
}

std::vector<Growth> &growths()
{
    static std::vector<Growth> g;
    return g;
}

}  // namespace

void registerGrowth(const Growth &growth)
{
    growths().push_back(growth);
}

void registerPairs(const std::vector<Pair> &pairs, int reps, double timeScale)
{
    for (const Pair &p : pairs) {
        if (p.measure == Measure::Cost)
            units()[p.name] = p.unit;
        // maxReps can only lower the count: with reps 5 and maxReps 3 each side runs 3 times, with
        // reps 2 it runs twice.
        int runs = p.maxReps > 0 ? std::min(reps, p.maxReps) : reps;
        // The side is the inner loop, giving kiv, base, kiv, base. Registering all kiv runs first
        // would leave ReportRuns pairing only the last of them.
        for (int r = 0; r < runs; r++)
            for (const auto &[tail, body] : {std::pair{kKiv, p.kiv}, std::pair{kBase, p.base}}) {
                auto *b = benchmark::RegisterBenchmark((p.name + tail).c_str(), body);
                // With a fixed iteration count the body must call SetIterationTime itself, and
                // timeScale has no effect.
                if (p.iterations > 0)
                    b->Iterations(p.iterations)->UseManualTime();
                else
                    b->MinTime(p.minTime * timeScale)->UseRealTime();
            }
    }
}

bool PairReporter::ReportContext(const Context &context)
{
    // The context goes to the error stream, which keeps the output stream for the tables.
    PrintBasicContext(&GetErrorStream(), context);
    return true;
}

void PairReporter::ReportRuns(const std::vector<Run> &reports)
{
    for (const Run &run : reports) {
        // Aggregate rows are skipped, since the medians are computed here from single runs.
        if (run.run_type != Run::RT_Iteration)
            continue;
        // The registered name, without what the library appends (min_time, real_time).
        const std::string &name = run.run_name.function_name;
        bool isKiv = endsWith(name, kKiv);
        bool isBase = endsWith(name, kBase);
        if (!isKiv && !isBase)
            continue;
        // Cuts at the last slash only, as figure names contain slashes themselves:
        // "start/grant1000slots/kiv" becomes "start/grant1000slots".
        std::string figure = name.substr(0, name.rfind('/'));
        if (run.error_occurred) {
            GetErrorStream() << name << ": " << run.error_message << "\n";
            failed_ = true;
            continue;
        }
        // Must precede the lookup below, which creates the entry. The map sorts by name, so order_
        // keeps the order in which figures first reported.
        if (figures_.count(figure) == 0)
            order_.push_back(figure);
        Figure &f = figures_[figure];
        if (run.counters.count(kCost) != 0) {
            f.measure = Measure::Cost;
            double cost = counter(run, kCost);
            (isKiv ? f.costKiv : f.costBase).push_back(cost);
            if (isKiv)
                lastKivCost_[figure] = cost;
            else if (lastKivCost_.count(figure) != 0 && cost > 0) {
                // A kiv cost of 30 followed by a base cost of 20 records 1.5. The kiv value is
                // then erased so that it enters one ratio at most.
                f.costRatio.push_back(lastKivCost_[figure] / cost);
                lastKivCost_.erase(figure);
            }
            continue;
        }

        // Bytes per second become MB/s: 250,000,000 gives 250. A zero here means the benchmark
        // counted items, and the figure switches to round trips.
        double primary = counter(run, "bytes_per_second") / 1e6;
        if (primary == 0) {
            primary = counter(run, "items_per_second");
            f.measure = Measure::RoundTrips;
        }
        double cpu = counter(run, kCpuPerRt);
        Side &side = isKiv ? f.kiv : f.base;
        side.primary.push_back(primary);
        side.cpuPerRt.push_back(cpu);
        // Keeps the per-round-trip counters, except the CPU one, whose name also contains "/rt"
        // but which has its own column.
        for (const auto &[key, c] : run.counters)
            if (key.find("/rt") != std::string::npos && key != kCpuPerRt)
                side.extra[key].push_back(c.value);

        if (isKiv) {
            lastKiv_[figure] = primary;
            lastKivCpu_[figure] = cpu;
        } else if (lastKiv_.count(figure) != 0 && primary > 0) {
            f.ratio.push_back(lastKiv_[figure] / primary);
            if (cpu > 0)
                f.cpuRatio.push_back(lastKivCpu_[figure] / cpu);
            lastKiv_.erase(figure);
        }
    }
}

void PairReporter::Finalize()
{
    std::ostream &out = GetOutputStream();
    char line[256];
    std::snprintf(line, sizeof(line), "%-34s %12s %12s %7s %9s %9s %7s\n", "figure", "kiv",
                  "baseline", "ratio", "cpu kiv", "cpu base", "ratio");
    out << "\n" << line;
    std::snprintf(line, sizeof(line), "%-34s %12s %12s %7s %9s %9s %7s\n", "", "", "",
                  "", "ns/rt", "ns/rt", "");
    out << line;
    for (const std::string &name : order_) {
        const Figure &f = figures_.at(name);
        if (f.measure == Measure::Cost) {
            const std::string &unit = units()[name];
            char kiv[40];
            char base[40];
            std::snprintf(kiv, sizeof(kiv), "%.1f %s", median(f.costKiv), unit.c_str());
            std::snprintf(base, sizeof(base), "%.1f %s", median(f.costBase), unit.c_str());
            // The last column is the median of the ratios, not the ratio of the two medians shown.
            // Kiv costs 10, 20, 30 against base 10, 10, 30 have medians 20 and 10, yet the ratios
            // 1, 2, 1 give 1.00x.
            std::snprintf(line, sizeof(line), "%-34s %12s %12s %6.2fx\n", name.c_str(), kiv, base,
                          median(f.costRatio));
            out << line;
            continue;
        }
        const char *unit = f.measure == Measure::RoundTrips ? "rt/s" : "MB/s";
        char kiv[32];
        char base[32];
        std::snprintf(kiv, sizeof(kiv), "%.1f %s", median(f.kiv.primary), unit);
        std::snprintf(base, sizeof(base), "%.1f %s", median(f.base.primary), unit);
        if (f.measure == Measure::RoundTrips)
            std::snprintf(line, sizeof(line), "%-34s %12s %12s %6.2fx %9.0f %9.0f %6.2fx\n",
                          name.c_str(), kiv, base, median(f.ratio), median(f.kiv.cpuPerRt),
                          median(f.base.cpuPerRt), median(f.cpuRatio));
        else
            std::snprintf(line, sizeof(line), "%-34s %12s %12s %6.2fx\n", name.c_str(), kiv,
                          base, median(f.ratio));
        out << line;
    }

    // System calls per round trip of the channel figures, kiv / baseline.
    bool header = false;
    for (const std::string &name : order_) {
        const Figure &f = figures_.at(name);
        // The kiv side decides which counters are listed; one that the baseline lacks shows 0.00
        // for it.
        if (f.kiv.extra.empty())
            continue;
        if (!header) {
            out << "\ncalls per round trip (kiv / baseline)\n";
            header = true;
        }
        std::string text = name + ":";
        for (const auto &[key, values] : f.kiv.extra) {
            auto b = f.base.extra.find(key);
            char cell[96];
            std::snprintf(cell, sizeof(cell), "  %s %.2f / %.2f", key.c_str(), median(values),
                          b == f.base.extra.end() ? 0.0 : median(b->second));
            text += cell;
        }
        out << text << "\n";
    }
    printGrowth(out);
    out << "\nratio: kiv / baseline of adjacent runs, median; above 1 is faster for MB/s and\n"
           "rt/s, below 1 is cheaper for server CPU per round trip and for costs (us/slot,\n"
           "ms/restart, ns/service).\n";
    if (failed_)
        out << "some runs failed; see above\n";
    out.flush();
}

// Per item: a rate figure's time per request over its item count; a Cost figure
// is per item already. Each point against the first.
void PairReporter::printGrowth(std::ostream &out) const
{
    bool header = false;
    for (const Growth &g : growths()) {
        std::string text = g.title + ":";
        double first = 0;
        bool any = false;
        for (const auto &[name, items] : g.points) {
            auto it = figures_.find(name);
            if (it == figures_.end() || items <= 0)
                continue;
            const Figure &f = it->second;
            // At 2,000 requests per second over 100 items, one item costs 1e9 / 2000 / 100 = 5,000
            // ns.
            double perItem = 0;
            if (f.measure == Measure::Cost)
                perItem = median(f.costKiv);
            else if (median(f.kiv.primary) > 0)
                perItem = 1e9 / median(f.kiv.primary) / items;
            if (perItem <= 0)
                continue;
            // The reference is the first point that has a usable figure, so when a filter leaves
            // out the smallest count, the next one becomes 1.00x.
            if (first == 0)
                first = perItem;
            char cell[96];
            std::snprintf(cell, sizeof(cell), "  %g: %.3g %s (%.2fx)", items, perItem,
                          f.measure == Measure::Cost ? units().at(name).c_str() : "ns", perItem / first);
            text += cell;
            any = true;
        }
        if (!any)
            continue;
        if (!header) {
            out << "\ncost per item as the item count grows (kiv; 1.00x is linear work)\n";
            header = true;
        }
        out << text << "\n";
    }
}

}  // namespace kivbench
