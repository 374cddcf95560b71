// Grant-to-start and recovery figures, on one cluster: one service of MaxInstances
// 1,000 whose group's only host has 1,000 slots.
//
// Grant to start: from the push of the service entering ALLOCATING (its allocation
// asked for, after wub_enableservice and the periodic check that asks for it) to the
// 1,000th instance pushed NULL -> START on a raw subscriber, in 10 batches of 100 (the
// stand-in's log must show exactly 10 batch messages). Baseline: a client of the library making the same 10
// batches of 100 starts on an allocation the stand-in starts anywhere without a
// grant (flags 0x10), so it spawns the same processes.
//
// Recovery: the stand-in restarts kivsc while it holds the service's 1,000 running
// containers; from the restart until "KIVSC started" and a query showing 1,000
// instances RUN, and nothing started again (no start, no batch). Baseline: the same
// restart with the service disabled, no container held.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/cluster.h"
#include "bench/pairs.h"
#include "client/dakalloc.h"
#include "client/dakcontainer.h"
#include "client/dakevent.h"
#include "client/libdak.h"
#include "controller/libwub.h"
#include "controller/wuberr.h"
#include "controller/wubproto.h"
#include "wire/containerspec.h"

namespace kivbench {

namespace {

constexpr int kSlots = 1000;
constexpr int kBatch = 100;
constexpr int kWaitMs = 120000;
constexpr int kNullState = 0;
constexpr int kStartState = 1;
constexpr int kRunState = 2;
constexpr int kDefinedState = 0;
constexpr int kAllocatingState = 2;
const char *const kService = "svc00000";
const char *const kPlainClient = "BENCH_PLAIN_CLIENT";

enum Command { kEnable = 1, kDisable = 2, kStartAll = 3, kGiveBack = 4 };

Cluster *grantCluster(benchmark::State &st)
{
    std::string err;
    Cluster *c = clusterFor(ClusterSpec{1, kSlots, kSlots}, &err);
    if (c == nullptr)
        st.SkipWithError(err.c_str());
    return c;
}

// A raw subscriber of kivsc's state-change pushes.
class Subscriber {
public:
    explicit Subscriber(int port) : conn_(port) {}

    bool subscribe()
    {
        if (!conn_.connected() || !conn_.send(16))
            return false;
        kivtest::SimMsg m = conn_.read(kWaitMs);
        return m.ok && m.hdr.operation == 17 && m.hdr.status == 0;
    }

    // Reads pushes until n instances of the service went from `from` to `to`.
    bool instances(int n, int from, int to)
    {
        int seen = 0;
        while (seen < n) {
            kivtest::SimMsg m = conn_.read(kWaitMs);
            if (!m.ok)
                return false;
            if (m.hdr.operation != 21)
                continue;
            wub_service_instance_statechange c{};
            if (m.decode([&](XDR *x, header *) { return xdr_wub_service_instance_statechange(x, &c) != 0; })
                && std::strcmp(c.serviceName, kService) == 0 && c.previousState == from && c.newState == to)
                seen++;
            wub_clear_service_instance_statechange(&c);
        }
        return true;
    }

    // Reads pushes until the service enters the state.
    bool service(int state)
    {
        for (;;) {
            kivtest::SimMsg m = conn_.read(kWaitMs);
            if (!m.ok)
                return false;
            if (m.hdr.operation != 20)
                continue;
            wub_service_statechange c{};
            bool hit = m.decode([&](XDR *x, header *) { return xdr_wub_service_statechange(x, &c) != 0; })
                && std::strcmp(c.serviceName, kService) == 0 && c.newState == state;
            wub_clear_service_statchange(&c);
            if (hit)
                return true;
        }
    }

private:
    kivtest::SimConn conn_;
};

// The controller's library in a worker: enable or disable the service.
struct ControlWorker {
    Workers w;
    std::string user;
    std::string password;

    bool start(Cluster *c)
    {
        user = c->user();
        password = c->password();
        return w.start(
            1,
            [c](int) {
                c->clientEnv();
                return true;
            },
            [this](int, int command) {
                wub_logon_info logon{user.data(), password.data(), nullptr};
                int rc = -1;
                // 7: a disable is still giving the allocation back.
                for (int tries = 0; tries < 5000 && rc != 0; tries++) {
                    rc = command == kEnable ? wub_enableservice(kService, &logon)
                                            : wub_disableservice(kService, &logon);
                    std::free(logon.credential);
                    logon.credential = nullptr;
                    if (rc != 0 && wuberrno != 7)
                        break;
                    if (rc != 0)
                        usleep(2000);
                }
                return rc == 0 ? 0.0 : -1.0;
            });
    }
};

// The instances of the service in a query and how many of them run; false when
// kivsc does not answer (yet).
bool queryInstances(int port, int *total, int *running)
{
    kivtest::SimConn c(port);
    char *name = const_cast<char *>(kService);
    if (!c.connected() || !c.send(8, [&](XDR *x, header *) { return xdr_string2(x, &name) != 0; }))
        return false;
    kivtest::SimMsg m = c.read(kWaitMs);
    if (!m.ok || m.hdr.operation != 9 || m.hdr.status != 0)
        return false;
    wub_service_info_reply r{};
    bool ok = m.decode([&](XDR *x, header *h) { return xdr_wub_service_info_reply(x, &r, h) != 0; }) && r.count == 1;
    if (ok) {
        *total = r.infos[0].instanceCount;
        *running = 0;
        for (int i = 0; i < r.infos[0].instanceCount; i++)
            *running += r.infos[0].instances[i].state == kRunState ? 1 : 0;
    }
    wub_clear_serviceInfoReply(&r);
    return ok;
}

bool showsRunning(int port, int n)
{
    int total = -1;
    int running = -1;
    return queryInstances(port, &total, &running) && total == n && running == n;
}

// Disabled and every container of kivsc's gone; after a grant or recovery run.
bool settleDisabled(Cluster *c, ControlWorker &cw)
{
    return cw.w.runAll(kDisable) && waitUntil([&] { return c->runningContainers() == 0; }, kWaitMs, 20)
        && waitUntil([&] { return showsRunning(c->port(), 0); }, kWaitMs, 20);
}

void grantKiv(benchmark::State &st)
{
    Cluster *c = grantCluster(st);
    if (c == nullptr)
        return;
    ControlWorker cw;
    Subscriber sub(c->port());
    if (!cw.start(c) || !sub.subscribe() || !settleDisabled(c, cw)) {
        st.SkipWithError("cannot subscribe or disable the service");
        return;
    }
    double total = 0;
    for (auto _ : st) {
        size_t from = c->simLogSize();
        // The wait for the periodic check that asks for the allocation is not timed:
        // the plain client's allocation is there when its clock starts.
        if (!cw.w.go(kEnable) || !sub.service(kAllocatingState)) {
            st.SkipWithError("the service did not ask for its allocation");
            return;
        }
        double t0 = monoSeconds();
        if (!sub.instances(kSlots, kNullState, kStartState)) {
            st.SkipWithError("the instances did not start");
            return;
        }
        double t = monoSeconds() - t0;
        st.SetIterationTime(t);
        total += t;
        int batches = c->receivedOps(206, from);
        if (!cw.w.wait() || batches != kSlots / kBatch) {
            st.SkipWithError(("batches sent: " + std::to_string(batches)).c_str());
            return;
        }
        // The subscriber reads on to the end of the disable, so its pushes never pile up.
        if (!waitUntil([&] { return c->runningContainers() == kSlots; }, kWaitMs, 20) || !cw.w.runAll(kDisable)
            || !sub.service(kDefinedState) || !settleDisabled(c, cw)) {
            st.SkipWithError("the service did not end");
            return;
        }
    }
    st.counters[kCost] = total / static_cast<double>(st.iterations()) / kSlots * 1e6;
}

// The plain client: registered, with batches on, in a worker of its own.
struct PlainClient {
    dak_handle_t *h = nullptr;
    char *allocId = nullptr;
    std::string user;
    std::vector<std::string> seq;

    bool open(Cluster *c)
    {
        c->clientEnv();
        setenv("KIV_MASTER_LIST", "localhost", 1);
        setenv("KIV_KD_PORT", std::to_string(c->simPort()).c_str(), 1);
        user = c->user();
        h = dak_open(nullptr);
        if (h == nullptr)
            return false;
        dak_registerreq reg{const_cast<char *>(kPlainClient), const_cast<char *>("url=localhost:1"), nullptr, 0, 5};
        dak_allocation_info_reply allocs{};
        dak_container_info_reply containers{};
        dak_reclaim_info_reply reclaims{};
        int rc = dak_register2(h, &reg, &allocs, &containers, &reclaims);
        dak_clear_allocationInfoReply(&allocs);
        dak_clear_containerInfoReply(&containers);
        dak_clear_reclaimInfoReply(&reclaims);
        return rc == 0 && dak_usetls(h) == 0;
    }

    // Seconds the 10 batches took; below 0 when one start failed.
    double startAll()
    {
        dak_allocreq a{};
        a.consumer = const_cast<char *>("/Bench");
        a.groupName = const_cast<char *>("BenchHosts");
        a.maxslots = kSlots;
        a.flags = 0x10;
        if (dak_alloc(h, &a, &allocId) != 0)
            return -1;
        std::free(a.name);
        double t0 = monoSeconds();
        int seqno = 0;
        for (int b = 0; b < kSlots / kBatch; b++) {
            if (dak_startchunk(h) != 0)
                return -1;
            for (int i = 0; i < kBatch; i++) {
                dak_container_spec *spec = dak_create_containerSpec();
                spec->command = strdup("exec sleep 86400");
                spec->execUser = strdup(user.c_str());
                spec->envNum = 2;
                spec->env = static_cast<char **>(std::calloc(2, sizeof(char *)));
                spec->env[0] = strdup((std::string("KIVSC_SERVICE_NAME=") + kService).c_str());
                spec->env[1] = strdup(("KIVSC_INSTANCE_SEQNO=" + std::to_string(++seqno)).c_str());
                std::string tag = std::string(kService) + ":" + std::to_string(seqno);
                dak_container_start_req req{};
                req.allocId = allocId;
                req.hostName = const_cast<char *>("h0");
                req.tag = tag.data();
                req.spec = spec;
                dak_startcontainer(h, &req, nullptr);  // queued: 118
                dak_free_containerSpec(spec);
            }
            dak_chunkret_t **rets = nullptr;
            int n = 0;
            if (dak_endchunk(h, &rets, &n) != 0)
                return -1;
            bool ok = n == kBatch;
            for (int i = 0; i < n; i++)
                ok = ok && rets[i]->status == 0;
            dak_freechunkrets(rets, n);
            if (!ok)
                return -1;
        }
        return monoSeconds() - t0;
    }

    // Frees the allocation; the stand-in kills its containers.
    double giveBack()
    {
        int rc = dak_allocfree(h, &allocId);
        std::free(allocId);
        allocId = nullptr;
        return rc == 0 ? 0 : -1;
    }
};

void grantBase(benchmark::State &st)
{
    Cluster *c = grantCluster(st);
    if (c == nullptr)
        return;
    auto client = std::make_shared<PlainClient>();
    Workers w;
    if (!w.start(
            1, [=](int) { return client->open(c); },
            [=](int, int command) { return command == kStartAll ? client->startAll() : client->giveBack(); })) {
        st.SkipWithError("the plain client cannot register");
        return;
    }
    double total = 0;
    for (auto _ : st) {
        size_t from = c->simLogSize();
        std::vector<double> took;
        if (!w.go(kStartAll) || !w.wait(&took)) {
            st.SkipWithError("a start failed");
            return;
        }
        st.SetIterationTime(took[0]);
        total += took[0];
        int batches = c->receivedOps(206, from);
        if (batches != kSlots / kBatch || !w.runAll(kGiveBack)
            || !waitUntil([&] { return c->runningContainers(kPlainClient) == 0; }, kWaitMs, 20)) {
            st.SkipWithError(("batches sent: " + std::to_string(batches)).c_str());
            return;
        }
    }
    st.counters[kCost] = total / static_cast<double>(st.iterations()) / kSlots * 1e6;
}

// One restart of kivsc, with the service's instances running (or none held).
void restart(benchmark::State &st, bool held)
{
    Cluster *c = grantCluster(st);
    if (c == nullptr)
        return;
    ControlWorker cw;
    if (!cw.start(c) || !settleDisabled(c, cw)) {
        st.SkipWithError("cannot disable the service");
        return;
    }
    int expect = held ? kSlots : 0;
    double total = 0;
    for (auto _ : st) {
        if (held
            && (!cw.w.runAll(kEnable)
                || !waitUntil([&] { return showsRunning(c->port(), kSlots); }, kWaitMs, 50))) {
            st.SkipWithError("the instances did not run");
            return;
        }
        size_t from = c->simLogSize();
        int started = c->startedCount();
        double t0 = monoSeconds();
        c->ctl({"child", "restart"});
        bool up = waitUntil([&] { return c->startedCount() > started; }, kWaitMs, 2)
            && waitUntil([&] { return showsRunning(c->port(), expect); }, kWaitMs, 5);
        double t = monoSeconds() - t0;
        if (!up) {
            st.SkipWithError("kivsc did not come back with its instances");
            return;
        }
        st.SetIterationTime(t);
        total += t;
        int starts = c->receivedOps(14, from) + c->receivedOps(206, from);
        if (starts != 0) {
            st.SkipWithError(("starts after the restart: " + std::to_string(starts)).c_str());
            return;
        }
        // Both clients registered again before the next run.
        if (!waitUntil([&] { return c->registered(); }, kWaitMs, 20) || (held && !settleDisabled(c, cw))) {
            st.SkipWithError("the service did not end");
            return;
        }
    }
    st.counters[kCost] = total / static_cast<double>(st.iterations()) * 1e3;
}

}  // namespace

std::vector<Pair> grantPairs()
{
    // Each side spawns 1,000 processes a run: runs of one iteration, three a side
    // for a median.
    Pair p{"start/grant1000slots", Measure::Cost, grantKiv, grantBase};
    p.iterations = 1;
    p.maxReps = 3;
    p.unit = "us/slot";
    return {p};
}

std::vector<Pair> recoveryPairs()
{
    Pair p{"recovery/1000running", Measure::Cost, [](benchmark::State &st) { restart(st, true); },
           [](benchmark::State &st) { restart(st, false); }};
    p.iterations = 1;
    p.maxReps = 5;
    p.unit = "ms/restart";
    return {p};
}

}  // namespace kivbench
