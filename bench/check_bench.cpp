// Periodic-check figures: one pass of checkService and checkContainer, as the main
// loop runs them, over 100, 1,000 and 10,000 STARTED services of 10 RUN instances
// each, built in memory in this process as recovery leaves them (an allocation of
// 10 slots on one host, each instance with its container holder). The controller's
// two handles are registered with a stand-in master on loopback; a steady pass sends
// it nothing, and a run whose passes made it log a request fails. Baseline: one plain
// walk over the same services touching every instance record once.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/cluster.h"
#include "bench/pairs.h"
#include "client/dakevent.h"
#include "client/libdak.h"
#include "controller/model/wubservice.h"
#include "controller/server/wub.h"
#include "foundation/libsyslog.h"
#include "tests/controller/model_support.h"

namespace kivbench {

namespace {

// One number for min, max, the allocation's slots, the host's slots and the RUN count: each
// service already holds all it may ask for, which a steady pass relies on.
constexpr int kInstances = 10;
const int kCounts[] = {100, 1000, 10000};

// The controller's context and its two handles on a stand-in, made once.
struct Controller {
    kivtest::TempDir dir;
    kivtest::SimDaemon sim;
    std::string err;
    // The size of the last complete build, 0 after clear(); build() compares against it to decide
    // whether the tables can be reused.
    int services = 0;
    // Set only as the constructor's last step, so each early return leaves it false with the
    // reason in err.
    bool ok = false;

    Controller()
    {
        dir.write("kivsc_conf.xml", "<ServiceControllerConfiguration><WUB_PORT>7870</WUB_PORT>"
                                    "</ServiceControllerConfiguration>");
        // The daemon's own log mask; the lines go to a file.
        dak_openlog("kivbench", dir.path().c_str(), 0, "LOG_INFO");
        // Static, so that the writable buffer handed to newWUB stays valid after the constructor
        // returns.
        static std::string path;
        path = dir.path();
        wub = newWUB(path.data());
        if (wub == nullptr) {
            err = "no controller context";
            return;
        }
        // The context is given the array itself, not a copy, so it needs static storage and must
        // never reach free().
        static char clusterName[] = "bench";
        wub->clusterName = clusterName;
        // No state file: nothing of a steady pass should reach the stand-in anyway.
        const kivtest::TempDir &d = sim.dir();
        // The port is not fixed here, so sim.port() is read only after start(). The 100000 slots
        // of h1 cover the largest size, 10,000 services of 10 instances.
        std::string conf = "{\"cluster\": \"bench\", \"port\": 0, \"port_file\": \"" + d.file("port")
            + "\", \"log_dir\": \"" + d.path() + "\", \"control\": \"" + d.file("ctl.sock")
            + "\", \"grant_interval_ms\": 1000, \"hosts\": [{\"name\": \"h1\", \"slots\": 100000,"
              " \"attrs\": {\"rgroup\": \"rg\"}}]}";
        if (!sim.start(conf)) {
            err = "dakkd-sim did not start: " + sim.errText();
            return;
        }
        // File and environment both get the port before dak_open is called; setenv replaces values
        // already set, for the whole process.
        dir.write("kiv.conf", "KIV_MASTER_LIST=localhost\nKIV_KD_PORT=" + std::to_string(sim.port()) + "\n");
        setenv("KIV_ENVDIR", dir.path().c_str(), 1);
        setenv("KIV_MASTER_LIST", "localhost", 1);
        setenv("KIV_KD_PORT", std::to_string(sim.port()).c_str(), 1);
        wub->dakHandle = dak_open(nullptr);
        wub->dakHandleMD = dak_open(nullptr);
        if (wub->dakHandle == nullptr || wub->dakHandleMD == nullptr) {
            err = std::string("dak_open: ") + dak_strerror(dak_errno);
            return;
        }
        dak_registerreq reg{const_cast<char *>("KIV_SERVICE_CONTROLLER"), const_cast<char *>("url=localhost:7870"),
                            nullptr, 2, 5256000};
        dak_allocation_info_reply allocs{};
        dak_container_info_reply containers{};
        dak_reclaim_info_reply reclaims{};
        int rc = dak_register2(wub->dakHandle, &reg, &allocs, &containers, &reclaims);
        dak_clear_allocationInfoReply(&allocs);
        dak_clear_containerInfoReply(&containers);
        dak_clear_reclaimInfoReply(&reclaims);
        dak_registerreq mdReg{const_cast<char *>("KIV_SERVICE_CONTROLLER_MD"),
                              const_cast<char *>("url=localhost:7870"), nullptr, 2, 5256000};
        kiv_recoveryinfo_md *info = nullptr;
        // Without the first registration the second is not tried: mdRc becomes -1 and info stays
        // null.
        int mdRc = rc == 0 ? kiv_register_md(wub->dakHandleMD, &mdReg, &info) : -1;
        kiv_free_recoveryinfo_md(info);
        if (rc != 0 || mdRc != 0) {
            err = std::string("registration: ") + dak_strerror(dak_errno);
            return;
        }
        ok = true;
    }

    // n services, each with its allocation, host and 10 running instances.
    void build(int n)
    {
        // A later call with the same n, such as the other half of a pair, reuses the tables; this
        // holds because a steady pass changes nothing.
        if (services == n)
            return;
        // Ids start again from 1 at each build, so the old entries must be gone before new ones go
        // in under the same keys.
        clear();
        for (int i = 0; i < n; i++) {
            std::string name = Cluster::serviceName(i);
            modeltest::Def d;
            d.name = name.c_str();
            d.min = kInstances;
            d.max = kInstances;
            wub_service_t *s = modeltest::makeService(d);
            dak_allocreq *rq = s->context->AllocationSpecification;
            rq->consumer = strdup("/Bench");
            rq->groupName = strdup("rg");
            rq->minslots = 1;
            rq->maxslots = kInstances;
            addService(s);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
            std::string allocId = "A" + std::to_string(i + 1);
#pragma GCC diagnostic pop
            wub_allocation_t *a = modeltest::newAllocation(s, allocId.c_str());
            hashinstall(wub->allocations, a->allocId, a);
            auto *h = static_cast<wub_allocatedHost_t *>(std::calloc(1, sizeof(wub_allocatedHost_t)));
            h->name = strdup("h1");
            h->type = strdup("linux");
            h->slots = kInstances;
            h->instances = initLink();
            h->rgroup = strdup("rg");
            hashinstall(a->hosts, h->name, h);
            a->allocatedSlots = kInstances;
            for (int k = 0; k < kInstances; k++) {
                wub_serviceInstance_t *si = modeltest::addInstance(s, INSTANCE_RUN, "h1");
                si->rgroup = strdup("rg");
                si->indexPerHost = k + 1;
                pushLink(h->instances, si);
                auto *holder = static_cast<wub_container_t *>(std::calloc(1, sizeof(wub_container_t)));
                auto *c = static_cast<dak_container_t *>(std::calloc(1, sizeof(dak_container_t)));
                // Ids are unique over all services: service 0 has 1 to 10, service 1 has 11 to 20,
                // and service 9,999 ends at 100000.
                std::string id = std::to_string(i * kInstances + k + 1);
                c->containerId = strdup(id.c_str());
                c->state = DAK_CONTAINER_RUN;
                c->allocId = strdup(allocId.c_str());
                c->hostName = strdup("h1");
                c->tag = strdup(std::to_string(si->seqno).c_str());
                holder->id = strdup(id.c_str());
                holder->container = c;
                // Holder and instance point at each other, so both links have to be set; the tag
                // above carries the instance's seqno as text.
                holder->instance = si;
                si->container = holder;
                hashinstall(wub->containers, holder->id, holder);
            }
            modeltest::setCounts(s, {{INSTANCE_RUN, kInstances}});
            s->state = SERVICE_STARTED;
        }
        services = n;
    }

    void clear()
    {
        // The tables are emptied before the services are freed, so that no entry is left pointing
        // into released records.
        hashempty(wub->services);
        hashempty(wub->allocations);
        hashempty(wub->containers);
        while (void *s = listdeque(wub->serviceList))
            wub_free_service(static_cast<wub_service_t *>(s));
        services = 0;
    }
};

Controller *controller(benchmark::State &st, int n)
{
    // Made on the first call. A failed set-up is not tried again: every later benchmark that uses
    // it is skipped with the same err.
    static Controller c;
    if (!c.ok) {
        st.SkipWithError(c.err.c_str());
        return nullptr;
    }
    c.build(n);
    return &c;
}

// Messages the stand-in logged as received; a steady pass adds none.
int received(const Controller &c)
{
    std::string log = c.sim.logText();
    int n = 0;
    for (size_t at = log.find(" recv conn="); at != std::string::npos; at = log.find(" recv conn=", at + 1))
        n++;
    return n;
}

void checkPass(benchmark::State &st, int n)
{
    Controller *c = controller(st, n);
    if (c == nullptr)
        return;
    // Taken after the build and the registrations, so the difference covers only the passes: 12
    // messages before and 12 after give sent = 0.
    int before = received(*c);
    double t0 = monoSeconds();
    for (auto _ : st) {
        checkService(0);
        checkContainer(0);
    }
    // Read before the log is scanned again, which keeps that scan out of the figure.
    double t = monoSeconds() - t0;
    int sent = received(*c) - before;
    // The list length shows whether a pass added or dropped a service, which the request count
    // alone would not.
    if (sent != 0 || c->services != n || wub->serviceList->count != n) {
        st.SkipWithError(("a steady pass changed something: " + std::to_string(sent) + " requests").c_str());
        return;
    }
    // Nanoseconds per pass and service: 0.5 s for 1,000 passes over 100 services gives 5,000.
    st.counters[kCost] = t * 1e9 / static_cast<double>(st.iterations()) / n;
}

void plainWalk(benchmark::State &st, int n)
{
    Controller *c = controller(st, n);
    if (c == nullptr)
        return;
    // The sum, handed to DoNotOptimize in each pass, gives the reads a use; otherwise the compiler
    // could drop the walk.
    long long sum = 0;
    double t0 = monoSeconds();
    for (auto _ : st) {
        list_t *l = wub->serviceList;
        // Both lists are circular with the head as end mark: the walk stops on coming back to it,
        // so an empty list takes no step, and the head is only compared, never read as a record.
        for (auto *s = reinterpret_cast<wub_service_t *>(l->forw); s != reinterpret_cast<wub_service_t *>(l);
             s = s->forw)
            for (auto *si = reinterpret_cast<wub_serviceInstance_t *>(s->siList->forw);
                 si != reinterpret_cast<wub_serviceInstance_t *>(s->siList); si = si->forw)
                sum += si->state + si->seqno;
        benchmark::DoNotOptimize(sum);
    }
    double t = monoSeconds() - t0;
    st.counters[kCost] = t * 1e9 / static_cast<double>(st.iterations()) / n;
}

}  // namespace

std::vector<Pair> checkPairs()
{
    std::vector<Pair> out;
    Growth g{"check/pass per service", {}};
    for (int n : kCounts) {
        std::string name = "check/" + std::to_string(n) + "services";
        // n is captured by value because the functions run after this loop has ended.
        Pair p{name, Measure::Cost, [n](benchmark::State &st) { checkPass(st, n); },
               [n](benchmark::State &st) { plainWalk(st, n); }, 0.2};
        p.unit = "ns/service";
        out.push_back(p);
        // The point carries the pair's own name. As the cost is already per service, level values
        // across the sizes mean that a pass grows in proportion to n.
        g.points.emplace_back(name, n);
    }
    registerGrowth(g);
    return out;
}

}  // namespace kivbench
