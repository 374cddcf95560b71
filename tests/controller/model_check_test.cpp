// The periodic checks of a service: instances waiting for a container started in
// one batch, UNKNOWN instances failed over with and without fencing, the idle-host
// cleanup, and the service check's timed rows (recovery wait, termination retry,
// end of a host migration).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "controller/model/wubgrant.h"
#include "controller/server/wub.h"
#include "tests/controller/grant_support.h"
#include "tests/support/daemon_log.h"
#include "tests/support/support.h"

namespace {

using granttest::instancesOf;
using granttest::master;

// Base second for the fake clock. The tests add small offsets to it, so a limit is checked on both
// sides of its exact second, for example kT0 + 599 and kT0 + 600.
constexpr time_t kT0 = 1700000000;

// Matches the level and the whole line, not a part of it. A caller therefore has to spell out the
// full text with its numbers, and a change of wording in the daemon fails the check.
bool logged(const kivtest::DaemonLog &log, int level, const std::string &text)
{
    for (const auto &[l, t] : log.lines())
        if (l == level && t == text)
            return true;
    return false;
}

// Lives at namespace scope because the lambda that fills it captures nothing and so cannot reach
// the fixture. SetUp empties it, otherwise entries of an earlier test would be compared.
std::vector<std::string> unblocked;

class PeriodicChecks : public granttest::Grants {
protected:
    // Gives the controller an identity of its own: host master1, type X86_64 and allocation SUP1.
    // Fencing and cleanup containers are expected there, apart from the service's allocation A1.
    // The three strings are static arrays, so the pointers stored in wub stay valid after this
    // method returns.
    void SetUp() override
    {
        Grants::SetUp();
        static char host[] = "master1";
        static char type[] = "X86_64";
        static char supervisor[] = "SUP1";
        wub->hostName = host;
        wub->hostType = type;
        wub->supervisorAllocId = supervisor;
        unblocked.clear();
        // Walks the host array up to its null entry and keeps one "allocation host" string per
        // host. A call for A1 with hb1 and hb2 leaves "A1 hb1" and "A1 hb2".
        kiv::model::master.unblock4alloc = [](dak_handle_t *, const char *alloc, char **hosts) {
            for (int i = 0; hosts[i] != nullptr; i++)
                unblocked.push_back(std::string(alloc) + " " + hosts[i]);
            return 0;
        };
    }
    void TearDown() override
    {
        granttest::dropHoldersAndAllocations();
        Grants::TearDown();
        // Reset, not freed: these three pointers refer to the static arrays of SetUp, not to heap
        // memory.
        wub->hostName = nullptr;
        wub->hostType = nullptr;
        wub->supervisorAllocId = nullptr;
    }

    // The service "sleeper" with allocation A1 and the hosts given (name, slots).
    wub_service_t *sleeper(std::initializer_list<std::pair<const char *, int>> hosts)
    {
        wub_service_t *s = allocated(modeltest::Def{.name = "sleeper", .min = 1, .max = 5});
        setServiceState(s, SERVICE_STARTED);
        for (auto [name, slots] : hosts) {
            dak_host g = granttest::grantOf(name, slots);
            wub_allocatedHost_t *h = newAllocatedHost(&g, &x86.rec);
            h->siDef = 0;
            hashinstall(s->allocation->hosts, name, h);
            // The total has to equal the sum over the held hosts, because the code under test
            // subtracts from it when a host goes back. With h1 holding 2 and h2 holding 1 it is 3,
            // and returning h1 leaves 1.
            s->allocation->allocatedSlots += slots;
        }
        return s;
    }
    // An instance on a held host, counted in its state.
    wub_serviceInstance_t *instance(wub_service_t *s, int state, const char *host, const char *container = nullptr)
    {
        // Keeps three records in step: the service's own instance list, the list on the held host,
        // and the counter of the state. The host must have been passed to sleeper() before, since
        // the result of heldHost is used without a null check. Without a container name the
        // instance has no container, as one still waiting for its start.
        wub_serviceInstance_t *si = modeltest::addInstance(s, state, host);
        si->rgroup = strdup("rg1");
        enqueueLink(granttest::heldHost(s, host)->instances, si);
        s->sistatecount[state]++;
        if (container != nullptr) {
            // A running container whose environment the controller knows.
            wub_container_t *h = kiv::model::installHolder("test", si, container, nullptr);
            h->container->pid = 4242;
            h->container->spec = dak_create_containerSpec();
            addEnv("APP_MODE", "blue", h->container->spec);
            si->container = h;
        }
        return si;
    }
    // The failover interval is measured from this time. With an interval of 10, an instance
    // unknown since kT0 is still left alone at kT0 + 10 and failed over at kT0 + 11.
    void unknownSince(wub_serviceInstance_t *si, time_t t) { si->beginUnknownTime = t; }
    // One fencing definition for the host type given, command "exit 0".
    static void fencingFor(wub_service_t *s, const char *hostType, int wait)
    {
        // calloc leaves the fields not set below at zero. The wait is in seconds, and a negative
        // one means that a fencing container has no time limit.
        auto *def = static_cast<wub_service_fencing_def *>(std::calloc(1, sizeof(wub_service_fencing_def)));
        def->hostType = strdup(hostType);
        def->activity = dak_create_containerSpec();
        def->activity->command = strdup("exit 0");
        s->policy->fencingCount = 1;
        // Two pointers for one definition, so a null entry follows it.
        s->policy->ServiceFailoverFencing = static_cast<wub_service_fencing_def **>(std::calloc(2, sizeof(void *)));
        s->policy->ServiceFailoverFencing[0] = def;
        s->policy->ServiceFailoverFencingrWaitPeriod = wait;
    }
    // Lists the states in the order of instancesOf, so an expected vector also fixes which
    // instance ended in which state.
    static std::vector<int> states(wub_service_t *s)
    {
        std::vector<int> v;
        for (wub_serviceInstance_t *si : instancesOf(s))
            v.push_back(si->state);
        return v;
    }
    // An unknown container id gives false. A true result therefore proves two things: the holder
    // is still registered, and it is marked for killing.
    static bool onKillList(const char *id)
    {
        wub_container_t *h = getContainer(id);
        return h != nullptr && h->onKillList;
    }

    // A member, so it is constructed before SetUp runs and each test begins at kT0.
    kivtest::FakeClock clock_{kT0};
};

// ---- Starts ----------------------------------------------------------------------

TEST_F(PeriodicChecks, WaitingInstancesStartInOneBatchAndHostErrorsGiveTheHostBack)
{
    wub_service_t *s = sleeper({{"h1", 2}, {"h2", 1}});
    instance(s, INSTANCE_NULL, "h1");
    instance(s, INSTANCE_NULL, "h1");
    wub_serviceInstance_t *third = instance(s, INSTANCE_NULL, "h2");
    // One result per queued start, in queue order: both starts on h1 fail with the host error 21
    // and the one on h2 succeeds. Since the two failures share a host, this also shows that the
    // host is not given back twice.
    master().chunkResults = {21, 21, 0};
    checkSI(s);
    ASSERT_EQ(master().starts.size(), 3u);
    EXPECT_EQ(master().starts[2].host, "h2");
    // h1 goes back once with all its slots, and both its instances with it.
    EXPECT_EQ(master().releases, std::vector<std::string>{"A1 h1:2 flags=0"});
    EXPECT_EQ(granttest::heldHost(s, "h1"), nullptr);
    // 3 slots were held and h1 took 2 of them away.
    EXPECT_EQ(s->allocation->allocatedSlots, 1);
    ASSERT_EQ(instancesOf(s), std::vector<wub_serviceInstance_t *>{third});
    EXPECT_EQ(third->state, INSTANCE_START);
    ASSERT_NE(third->container, nullptr);
    // The holder must be found under its id and be the very object the instance points to; two
    // separate objects would drift apart in later updates.
    EXPECT_EQ(getContainer(third->container->id), third->container);
    EXPECT_STREQ(third->container->container->clientName, "KIV_SERVICE_CONTROLLER");
    EXPECT_EQ(s->sistatecount[INSTANCE_START], 1);
    // All three instances were counted here. Two left with h1 and the third moved on to
    // INSTANCE_START, so the counter has to be corrected on both paths.
    EXPECT_EQ(s->sistatecount[INSTANCE_NULL], 0);
}

TEST_F(PeriodicChecks, StartResultsOtherThanHostErrorsSetTheInstanceToError)
{
    wub_service_t *s = sleeper({{"h1", 3}});
    instance(s, INSTANCE_NULL, "h1");
    instance(s, INSTANCE_NULL, "h1");
    // Result 36 is not treated as a host error. The instance stays on the service with the code in
    // lastError, and h1 is kept, because the other start on it succeeded.
    master().chunkResults = {0, 36};
    checkSI(s);
    EXPECT_EQ(states(s), (std::vector<int>{INSTANCE_START, INSTANCE_ERROR}));
    EXPECT_EQ(instancesOf(s)[1]->lastError, 36);
    EXPECT_EQ(s->sistatecount[INSTANCE_ERROR], 1);
    EXPECT_TRUE(master().releases.empty());

    // A host error for an instance without host name changes nothing.
    wub_serviceInstance_t *noHost = instance(s, INSTANCE_NULL, "h1");
    // The instance was linked to h1 above and loses just its host name here, so the result handler
    // has no name by which to give a host back.
    std::free(noHost->host);
    noHost->host = strdup("");
    // handleStartSIResult is called directly below, so both queues that checkSI would have filled
    // get their entry by hand. The result count passed is 1, to agree with the one queued
    // instance.
    enqueueLink(chunkLink, noHost);
    enqueueLink(chunkschedLink, const_cast<char *>(""));
    dak_chunkret_t ret{21, nullptr, nullptr};
    dak_chunkret_t *rets[] = {&ret};
    int recount = 0;
    handleStartSIResult(s, 0, rets, 1, &recount);
    EXPECT_EQ(noHost->state, INSTANCE_NULL);
    EXPECT_EQ(recount, 0);
    // The queue is emptied although the instance did not change. An entry left behind would be
    // counted with the next batch, whose results would then no longer match in number.
    EXPECT_EQ(chunkLink->count, 0);
    EXPECT_TRUE(master().releases.empty());
}

TEST_F(PeriodicChecks, ABatchAnsweringAnotherNumberOfResultsFailsEveryStart)
{
    wub_service_t *s = sleeper({{"h1", 3}});
    for (int i = 0; i < 3; i++)
        instance(s, INSTANCE_NULL, "h1");
    // Replaces the whole end-of-batch hook, so it has to close the recording master's batch
    // itself. It answers three queued starts with a single successful result that carries
    // container id c1.
    kiv::model::master.endChunk = [](dak_handle_t *, dak_chunkret_t ***rets, int *n) {
        master().inBatch = false;
        master().batched = 0;
        *n = 1;
        *rets = static_cast<dak_chunkret_t **>(std::calloc(2, sizeof(void *)));
        (*rets)[0] = static_cast<dak_chunkret_t *>(std::calloc(1, sizeof(dak_chunkret_t)));
        (*rets)[0]->data = strdup("c1");
        return 0;
    };
    kivtest::DaemonLog log;
    checkSI(s);
    EXPECT_EQ(states(s), (std::vector<int>{INSTANCE_ERROR, INSTANCE_ERROR, INSTANCE_ERROR}));
    // With 1 result for 3 starts there is no telling which instance it belongs to, so none is
    // taken as started and all get error 13.
    for (wub_serviceInstance_t *si : instancesOf(s))
        EXPECT_EQ(si->lastError, 13);
    EXPECT_EQ(s->sistatecount[INSTANCE_ERROR], 3);
    EXPECT_TRUE(logged(log, 3, "handleStartSIResult: 1 results for 3 queued container starts of service <sleeper>"));
    // The one reported success is not adopted either: no holder is registered for c1.
    EXPECT_EQ(getContainer("c1"), nullptr);
}

// The single instance is in INSTANCE_START, so the counters of waiting, running and unknown
// instances are all zero. checkSI goes by these counters before it looks at any instance.
TEST_F(PeriodicChecks, AServiceWithoutWaitingRunningOrUnknownInstancesIsNotLookedAt)
{
    wub_service_t *s = sleeper({{"h1", 3}});
    wub_serviceInstance_t *si = instance(s, INSTANCE_START, "h1", "C1");
    fencingFor(s, "all", 0);
    // A fencing container that would be overdue if the check looked.
    si->fencingContainer = kiv::model::installHolder("test", si, "F1", nullptr);
    si->fencingStartTime = kT0 - 100;
    checkSI(s);
    EXPECT_TRUE(master().signals.empty());
    EXPECT_TRUE(master().starts.empty());
    // Cleared before the holder is dropped, so the instance keeps no pointer to it.
    si->fencingContainer = nullptr;
    kiv::model::dropHolder(getContainer("F1"));
}

// ---- Failover --------------------------------------------------------------------

TEST_F(PeriodicChecks, WithoutFencingTheHostOfAnUnknownInstanceGoesBackAfterTheInterval)
{
    // The second host shows the reach of a failover: h2 and its running instance must survive
    // while h1 goes.
    wub_service_t *s = sleeper({{"h1", 2}, {"h2", 2}});
    s->policy->HostFailoverInterval = 10;
    unknownSince(instance(s, INSTANCE_UNKNOWN, "h1", "C1"), kT0);
    unknownSince(instance(s, INSTANCE_UNKNOWN, "h1", "C2"), kT0);
    wub_serviceInstance_t *other = instance(s, INSTANCE_RUN, "h2", "C3");
    // Exactly 10 seconds is not yet past the interval of 10; the comparison is strict, and the
    // release comes at 11.
    clock_.set(kT0 + 10);
    checkSI(s);
    EXPECT_TRUE(master().releases.empty());
    EXPECT_EQ(instancesOf(s).size(), 3u);

    clock_.set(kT0 + 11);
    kivtest::DaemonLog log;
    checkSI(s);
    // Two unknown instances lead to one release of the whole host with its 2 slots. The first
    // instance found triggers it, which is why the log line below names si <1> alone.
    EXPECT_EQ(master().releases, std::vector<std::string>{"A1 h1:2 flags=0"});
    EXPECT_EQ(instancesOf(s), std::vector<wub_serviceInstance_t *>{other});
    EXPECT_EQ(granttest::heldHost(s, "h1"), nullptr);
    // The instances are gone from the service, but their containers stay registered and marked, so
    // that they can still be killed when the host is reachable again.
    EXPECT_TRUE(onKillList("C1"));
    EXPECT_TRUE(onKillList("C2"));
    EXPECT_EQ(s->sistatecount[INSTANCE_UNKNOWN], 0);
    EXPECT_EQ(s->sistatecount[INSTANCE_RUN], 1);
    EXPECT_TRUE(logged(log, 6,
                       "checkSI(): release the host <h1> from service <sleeper>, because si <1> is in UNKNOWN state "
                       "for <11> seconds"));
}

TEST_F(PeriodicChecks, ANegativeIntervalNeverFailsOver)
{
    wub_service_t *s = sleeper({{"h1", 2}});
    // A negative interval switches failover off, however long the instance stays unknown. Zero
    // does not: it lets failover begin after the first second.
    s->policy->HostFailoverInterval = -1;
    unknownSince(instance(s, INSTANCE_UNKNOWN, "h1", "C1"), kT0);
    clock_.set(kT0 + 100000);
    checkSI(s);
    EXPECT_TRUE(master().releases.empty());
    EXPECT_EQ(instancesOf(s).size(), 1u);
}

// The timeline with an interval of 10 and a wait of 5: the start at second 11 is refused, the one
// at second 12 succeeds, second 17 is still within the wait (12 + 5), and at second 18 the fencing
// has failed and the instance is held.
TEST_F(PeriodicChecks, FencingRunsFirstAndAFencingPastItsWaitPeriodHoldsTheInstance)
{
    wub_service_t *s = sleeper({{"h1", 2}});
    s->policy->HostFailoverInterval = 10;
    fencingFor(s, "all", 5);
    wub_serviceInstance_t *si = instance(s, INSTANCE_UNKNOWN, "h1", "C7");
    unknownSince(si, kT0);
    modeltest::EventRecorder events;

    // The fencing start is refused for an unreachable host: nothing changes, and it
    // is tried again at the next check.
    master().startError = 21;
    clock_.set(kT0 + 11);
    checkSI(s);
    EXPECT_EQ(si->fencingContainer, nullptr);
    master().startError = 0;
    clock_.set(kT0 + 12);
    checkSI(s);
    // Refused starts are recorded too, so the first entry is the failed attempt and the second is
    // the one that ran.
    ASSERT_EQ(master().starts.size(), 2u);
    const granttest::Start &f = master().starts[1];
    EXPECT_EQ(f.tag, "fencingC7");
    // Fencing runs on the controller's host under its own allocation, not on h1, which cannot be
    // expected to answer while its instance is unknown.
    EXPECT_EQ(f.host, "master1");
    EXPECT_EQ(f.allocId, "SUP1");
    // It runs in the instance's own environment.
    EXPECT_EQ(granttest::envValue(f.env, "KIVSC_INSTANCE_SEQNO"), "1");
    EXPECT_EQ(granttest::envValue(f.env, "APP_MODE"), "blue");
    ASSERT_NE(si->fencingContainer, nullptr);
    // Copied now, because the instance's pointer to the fencing container is cleared when the wait
    // period ends.
    std::string fencingId = si->fencingContainer->id;
    EXPECT_EQ(si->fencingStartTime, kT0 + 12);
    EXPECT_TRUE(master().releases.empty()) << "the host stays while fencing runs";

    clock_.set(kT0 + 17);
    checkSI(s);
    EXPECT_TRUE(events.events().empty());
    clock_.set(kT0 + 18);
    checkSI(s);
    ASSERT_FALSE(events.events().empty());
    EXPECT_EQ(events.events()[0], "21|Service instance <sleeper:1> on host <h1> in cluster <c1> failed to failover "
                                  "because fencing cannot finish before expiry of the wait period");
    EXPECT_EQ(si->fencingContainer, nullptr);
    EXPECT_TRUE(onKillList(fencingId.c_str()));
    // The holder outlives the link to its instance. With the back pointer cleared, a late state
    // change of the fencing container no longer reaches the instance.
    EXPECT_EQ(getContainer(fencingId.c_str())->instance, nullptr);
    // The instance is held: its own container is signalled.
    bool signalled = false;
    // Searches all signals instead of one position, as the fencing container may have been
    // signalled as well.
    for (const granttest::Signal &sig : master().signals)
        signalled = signalled || sig.id == "C7";
    EXPECT_TRUE(signalled);
    // ... and stored at the master as held.
    EXPECT_EQ(granttest::metadata(), (std::vector<std::string>{"A1=0 2 1 1 h1 rg1"}));
}

TEST_F(PeriodicChecks, WithoutADefinitionForTheHostTypeFencingFailsAndHoldsTheInstance)
{
    wub_service_t *s = sleeper({{"h1", 2}});
    s->policy->HostFailoverInterval = 0;
    // The only definition is for SPARC while the host type set up here is X86_64. Unlike "all", a
    // specific type has to match, so no container can be started.
    fencingFor(s, "SPARC", 5);
    wub_serviceInstance_t *si = instance(s, INSTANCE_UNKNOWN, "h1", "C7");
    unknownSince(si, kT0);
    modeltest::EventRecorder events;
    clock_.set(kT0 + 1);
    EXPECT_EQ(startFencing(si), -1);
    checkSI(s);
    EXPECT_TRUE(master().starts.empty());
    ASSERT_FALSE(events.events().empty());
    EXPECT_EQ(events.events()[0], "21|Service instance <sleeper:1> on host <h1> in cluster <c1> failed to failover "
                                  "because fencing for the service instance failed");
    // Failed fencing keeps the host. Giving it back could let a second copy of the instance start
    // while the first may still be running.
    EXPECT_TRUE(master().releases.empty());
    EXPECT_EQ(granttest::metadata(), (std::vector<std::string>{"A1=0 2 1 1 h1 rg1"}));
}

TEST_F(PeriodicChecks, AFencingContainerGoneUnknownIsReplaced)
{
    wub_service_t *s = sleeper({{"h1", 2}});
    s->policy->HostFailoverInterval = 10;
    fencingFor(s, "X86_64", -1);
    wub_serviceInstance_t *si = instance(s, INSTANCE_UNKNOWN, "h1", "C7");
    si->fencingContainer = kiv::model::installHolder("test", si, "F1", nullptr);
    si->fencingContainer->container->state = DAK_CONTAINER_UNKNOWN;
    // Started 1000 seconds ago, but the wait period of -1 sets no limit. The replacement is
    // therefore due to the container's unknown state and not to its age.
    si->fencingStartTime = kT0 - 1000;
    clock_.set(kT0 + 5);
    checkSI(s);
    ASSERT_FALSE(master().signals.empty());
    // The old container is signalled and put on the kill list, and a new one takes its place in
    // the same check.
    EXPECT_EQ(master().signals[0].id, "F1");
    EXPECT_TRUE(onKillList("F1"));
    ASSERT_EQ(master().starts.size(), 1u);
    EXPECT_EQ(master().starts[0].tag, "fencingC7");
    ASSERT_NE(si->fencingContainer, nullptr);
    EXPECT_NE(std::string(si->fencingContainer->id), "F1");
    EXPECT_EQ(si->fencingStartTime, kT0 + 5);
    // With no wait limit the new fencing may run for ever.
    clock_.set(kT0 + 100000);
    checkSI(s);
    EXPECT_NE(si->fencingContainer, nullptr);
}

// ---- Affinity ----------------------------------------------------------------------

TEST_F(PeriodicChecks, RunningInstancesBreakingHardAffinityAreReleasedAndMdUnitsAskedAgain)
{
    wub_service_t *s = sleeper({{"h1", 3}});
    // No service "db" is set up here, so neither running instance can meet the hard affinity.
    pushLink(s->affinityHard, strdup("db"));
    instance(s, INSTANCE_RUN, "h1", "C1");
    instance(s, INSTANCE_RUN, "h1", "C2");
    checkSI(s);
    EXPECT_TRUE(instancesOf(s).empty());
    EXPECT_EQ(s->sistatecount[INSTANCE_RUN], 0);
    EXPECT_EQ(s->sistatecount[INSTANCE_NULL], 0);
    // Each instance gives back its own slot, in two releases of 1. A failover differs: it returns
    // the host once with all its slots.
    EXPECT_EQ(master().releases, (std::vector<std::string>{"A1 h1:1 flags=0", "A1 h1:1 flags=0"}));
}

// ---- Idle-host cleanup ----------------------------------------------------------------

TEST_F(PeriodicChecks, ACleanupRunsOnceTheHostStayedIdleAndIsKilledPastItsFinishWait)
{
    wub_service_t *s = sleeper({{"h1", 1}});
    dak_container_spec *act = s->context->instanceDefs[0]->activity;
    act->cleanupCommand = strdup("rm -rf /tmp/x");
    act->inactivityPeriod = 600;
    // A negative finish wait falls back to 120 seconds, which puts the kill at 600 + 120 = 720.
    act->cleanupFinishWaitPeriod = -1;
    auto *st = static_cast<wub_hostStat_t *>(std::calloc(1, sizeof(wub_hostStat_t)));
    st->host = strdup("h1");
    st->type = strdup("X86_64");
    st->cleanupState = 1;
    st->idleSince = kT0 - 5000;
    hashinstall(s->hostStats, "h1", st);
    // The idle time counts from the later of idleSince and enableTime. Counted from idleSince
    // alone, the host would already have been idle for 5599 seconds at the first check and the
    // cleanup would start too early.
    s->enableTime = kT0;
    enqueueLink(s->cleanupHosts, strdup("h1"));
    enqueueLink(s->cleanupHosts, strdup("gone"));

    clock_.set(kT0 + 599);
    checkCleanupReadyOrTimeout(s);
    EXPECT_TRUE(master().starts.empty());
    EXPECT_EQ(s->cleanupHosts->count, 1) << "a host without statistics leaves the list";

    clock_.set(kT0 + 600);
    checkCleanupReadyOrTimeout(s);
    ASSERT_EQ(master().starts.size(), 1u);
    EXPECT_EQ(master().starts[0].tag, "cleanup-sleeperh1");
    EXPECT_EQ(master().starts[0].allocId, "SUP1");
    // State 2 marks a running cleanup, and the stored id is the way back to its container, because
    // the holder belongs to no instance.
    EXPECT_EQ(st->cleanupState, 2);
    ASSERT_NE(st->cleanupContainerId, nullptr);
    std::string id = st->cleanupContainerId;
    wub_container_t *h = getContainer(id.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->container->hostName, "h1");
    EXPECT_EQ(h->instance, nullptr);

    clock_.set(kT0 + 719);
    checkCleanupReadyOrTimeout(s);
    EXPECT_TRUE(master().signals.empty());
    clock_.set(kT0 + 720);
    checkCleanupReadyOrTimeout(s);
    ASSERT_EQ(master().signals.size(), 1u);
    EXPECT_EQ(master().signals[0].id, id);
    EXPECT_EQ(st->cleanupState, 3);
    // In state 3 the kill has already been sent, so a further check must not signal again.
    checkCleanupReadyOrTimeout(s);
    EXPECT_EQ(master().signals.size(), 1u);
}

TEST_F(PeriodicChecks, AFailedCleanupStartIsRetriedAnInactivityPeriodLaterInStateFour)
{
    wub_service_t *s = sleeper({{"h1", 1}});
    dak_container_spec *act = s->context->instanceDefs[0]->activity;
    act->cleanupCommand = strdup("cleanup");
    act->inactivityPeriod = 100;
    auto *st = static_cast<wub_hostStat_t *>(std::calloc(1, sizeof(wub_hostStat_t)));
    st->host = strdup("h1");
    st->type = strdup("X86_64");
    st->cleanupState = 4;
    // In state 4 the wait runs from the last attempt, not from idleSince, which calloc left at
    // zero.
    st->cleanupTime = kT0;
    hashinstall(s->hostStats, "h1", st);
    enqueueLink(s->cleanupHosts, strdup("h1"));
    master().startError = 21;
    clock_.set(kT0 + 100);
    checkCleanupReadyOrTimeout(s);
    EXPECT_EQ(master().starts.size(), 1u);
    EXPECT_EQ(st->cleanupState, 4);
    // A failed attempt also moves the time forward. With 100 seconds between attempts, the next
    // one is due at kT0 + 200, and kT0 + 199 starts nothing. Without the new time, each check
    // would try again at once.
    EXPECT_EQ(st->cleanupTime, kT0 + 100);
    clock_.set(kT0 + 199);
    checkCleanupReadyOrTimeout(s);
    EXPECT_EQ(master().starts.size(), 1u);
    master().startError = 0;
    clock_.set(kT0 + 200);
    checkCleanupReadyOrTimeout(s);
    EXPECT_EQ(master().starts.size(), 2u);
    EXPECT_EQ(st->cleanupState, 2);
}

// ---- The service check ----------------------------------------------------------------

TEST_F(PeriodicChecks, AnMdRecoveryIsWaitedForTwentyMinutes)
{
    wub_service_t *s = modeltest::addNew(modeltest::Def{.name = "md"});
    s->inRecovery = 1;
    // Two recoveries are pending although one service is marked. The timeout sets the counter to
    // zero instead of counting down per service, otherwise 1 would remain.
    wub->mdsRecoveryPending = 2;
    wub->mdsRecoveryStart = kT0;
    kivtest::DaemonLog log;
    clock_.set(kT0 + 1200);
    // 1200 seconds is still within the wait; it ends at 1201.
    checkService(0);
    EXPECT_EQ(s->inRecovery, 1);
    EXPECT_EQ(wub->mdsRecoveryPending, 2);
    clock_.set(kT0 + 1201);
    // The value passed in comes back unchanged when the check has nothing of its own to report.
    EXPECT_EQ(checkService(9), 9);
    EXPECT_EQ(s->inRecovery, 0);
    EXPECT_EQ(wub->mdsRecoveryPending, 0);
    EXPECT_TRUE(logged(log, 4, "checkService(): MDS recovery started from " + std::to_string(kT0) + " is timeout."));
}

TEST_F(PeriodicChecks, ADeallocatingServiceIsTerminatedAgainAfterAnHour)
{
    wub_service_t *s = sleeper({{"h1", 1}});
    instance(s, INSTANCE_RUN, "h1", "C1");
    s->state = SERVICE_DEALLOCATING;
    s->lastTerminateTime = kT0;
    // This limit includes its last second: nothing happens at 3599 and the containers are
    // signalled again at 3600.
    clock_.set(kT0 + 3599);
    checkService(0);
    EXPECT_TRUE(master().signals.empty());
    clock_.set(kT0 + 3600);
    checkService(0);
    ASSERT_EQ(master().signals.size(), 1u);
    EXPECT_EQ(master().signals[0].id, "C1");
}

TEST_F(PeriodicChecks, BlockedHostsAreUnblockedOnceEnoughInstancesRunStably)
{
    wub->WUB_SERVICE_INSTANCE_START_TIME = 60;
    wub_service_t *s = sleeper({{"h1", 2}});
    s->context->minInstances = 2;
    // At kT0 the instances are 59 and 61 seconds old, so one of the two needed has reached the 60
    // seconds. One second later the first is exactly 60 and counts, which makes two.
    instance(s, INSTANCE_RUN, "h1", "C1")->startTime = kT0 - 59;
    instance(s, INSTANCE_RUN, "h1", "C2")->startTime = kT0 - 61;
    // The host name is the key; the value is a mere non-null marker and is never a real pointer.
    hashinstall(s->allocation->blockedHosts, "hb1", reinterpret_cast<void *>(1));
    hashinstall(s->allocation->blockedHosts, "hb2", reinterpret_cast<void *>(1));
    s->eventFlags |= SERVICE_EVENT_MIGRATING;
    checkService(0);
    EXPECT_TRUE(unblocked.empty());
    EXPECT_NE(s->eventFlags & SERVICE_EVENT_MIGRATING, 0);
    clock_.set(kT0 + 1);
    checkService(0);
    // The hosts come out of a hash table, so their order is not fixed.
    std::sort(unblocked.begin(), unblocked.end());
    EXPECT_EQ(unblocked, (std::vector<std::string>{"A1 hb1", "A1 hb2"}));
    EXPECT_EQ(s->allocation->blockedHosts->count, 0);
    EXPECT_EQ(s->eventFlags & SERVICE_EVENT_MIGRATING, 0);
}

}  // namespace
