// What the process-level benchmarks run against: the stand-in master dakkd-sim,
// which starts the release build's kivsc as its child on a run directory laid out
// by scripts/run-sample, with the benchmark's own definitions and hosts instead of
// the sample's; raw clients of kivsc's port; worker processes that make the client
// library's calls (its error number and its configuration are process-wide).
// Everything listens and connects on 127.0.0.1 only, and every wait is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/sim/rawclient.h"
#include "tests/sim/simfixture.h"
#include "wire/libxdr.h"

namespace kivbench {

// Seconds on the monotonic clock.
double monoSeconds();

// Polls cond every ms milliseconds until it holds or limitMs have passed.
bool waitUntil(const std::function<bool()> &cond, int limitMs, int everyMs = 5);

// The cluster of one benchmark: `services` MANUAL definitions "svc00000"…, each with
// MaxInstances maxInstances, all on consumer /Bench in resource group BenchHosts,
// whose only host h0 has `slots` slots.
struct ClusterSpec {
    int services = 1;
    int maxInstances = 1;
    int slots = 0;
};

class Cluster {
public:
    explicit Cluster(const ClusterSpec &spec) : spec_(spec) {}
    ~Cluster();
    Cluster(const Cluster &) = delete;
    Cluster &operator=(const Cluster &) = delete;

    // Lays the run directory out, starts the stand-in and waits until kivsc has
    // started and both its clients have registered; false with *err set.
    bool start(std::string *err);

    const ClusterSpec &spec() const { return spec_; }
    int port() const { return port_; }  // kivsc's client port
    int simPort() const { return sim_.port(); }
    const std::string &dir() const { return dir_; }
    const std::string &user() const { return user_; }
    const std::string &password() const { return password_; }
    static std::string serviceName(int i);

    // A control command of the stand-in; its answer.
    std::string ctl(const std::vector<std::string> &args) const { return sim_.ctl(args); }
    // The stand-in's log from byte `from` on.
    std::string simLog(size_t from = 0) const;
    size_t simLogSize() const { return simLog().size(); }
    // Messages of op the stand-in logged as received after byte `from` of its log.
    int receivedOps(int op, size_t from = 0) const;
    // Times kivsc has logged "KIVSC started" so far.
    int startedCount() const;
    // Whether both of kivsc's clients are connected to the stand-in.
    bool registered() const;
    // The stand-in's containers of a client (kivsc's by default) not finished yet.
    int runningContainers(const std::string &client = "KIV_SERVICE_CONTROLLER") const;
    // kivsc's pid, 0 when none runs.
    pid_t childPid() const;

    // The environment a worker process needs for the controller's client library.
    void clientEnv() const;

private:
    std::string wubLog() const;

    // What startedCount has read of each log file so far.
    struct Tail {
        size_t offset = 0;
        int started = 0;
        std::string partial;  // a line not ended yet
    };
    mutable std::map<std::string, Tail> tails_;

    ClusterSpec spec_;
    kivtest::SimDaemon sim_;
    std::string dir_;
    std::string user_;
    std::string password_;
    int port_ = 0;
};

// The cluster of the current spec, made (and the previous one stopped) when the
// spec changes; null with *err set when it cannot start. Figures of the same spec
// registered one after the other share one cluster.
Cluster *clusterFor(const ClusterSpec &spec, std::string *err);
// Stops the current cluster.
void dropCluster();
// Has SIGINT, SIGTERM and the program's exit stop the running cluster's stand-in
// (and with it kivsc and the containers) first.
void stopClustersOnExit();

// CPU time (user and system) a process has used so far, in nanoseconds; the
// kernel counts it in clock ticks.
double processCpuNs(pid_t pid);

// A whole message: header and body, as framed on the wire.
std::string frameMessage(int op, const std::function<bool(XDR *, header *)> &body = {});

// One client connection of the raw protocol for the figures that poll many at once
// (kivtest::SimConn serves the blocking exchanges).
class RawConn {
public:
    explicit RawConn(int port);
    ~RawConn();
    RawConn(const RawConn &) = delete;
    RawConn &operator=(const RawConn &) = delete;
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool sendAll(const std::string &data);

private:
    int fd_ = -1;
};

// Processes forked for the library calls of one run. Each runs setup(i) once, then
// job(i, command) for every command the parent gives, and answers with what the job
// returns (below 0: failed).
class Workers {
public:
    using Job = std::function<double(int, int)>;
    ~Workers() { stop(); }
    bool start(int n, const std::function<bool(int)> &setup, const Job &job);
    // Gives every worker the command at once.
    bool go(int command = 1);
    // Waits for every worker's answer; false when one failed. The answers in order.
    bool wait(std::vector<double> *answers = nullptr);
    bool runAll(int command = 1) { return go(command) && wait(); }
    void stop();
    size_t size() const { return procs_.size(); }

private:
    struct Proc {
        pid_t pid;
        int go;
        int done;
    };
    std::vector<Proc> procs_;
};

}  // namespace kivbench
