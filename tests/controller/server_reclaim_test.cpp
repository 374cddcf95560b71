// Reclaims of slots and decisions as queued events, the replay of decisions after
// registration, and the release bookkeeping of ended instances, against the
// recording doubles of the master calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "controller/server/wubserver.h"
#include "tests/controller/event_support.h"
#include "tests/support/daemon_log.h"

using namespace eventtest;
using granttest::heldHost;
using granttest::instancesOf;
using granttest::master;
using modeltest::Def;

namespace {

// A slot reclaim of one allocation as the callback queues it.
struct SlotReclaim {
    // The reclaim record points to entry, entry to hosts, and both to the two strings, all inside
    // this object. It must stay where it was built while a handler uses it, and a copy would still
    // point into the original.
    std::string allocId, host;
    dak_host hosts[1]{};
    reclaim entry{};
    dak_allocreclaim rec{};
    SlotReclaim(const char *alloc, const char *h, int slots) : allocId(alloc), host(h)
    {
        hosts[0].hostName = host.data();
        hosts[0].slots = slots;
        entry.allocId = allocId.data();
        entry.hostCount = 1;
        entry.hosts = hosts;
        rec.reclaimCount = 1;
        rec.reclaims = &entry;
    }
};

// Finds the instance that still has the given container. An instance whose container has been
// taken away is skipped, and null means that no listed instance has it any more.
wub_serviceInstance_t *byContainer(wub_service_t *s, const std::string &id)
{
    for (wub_serviceInstance_t *si : instancesOf(s))
        if (si->container != nullptr && id == si->container->id)
            return si;
    return nullptr;
}

// Slots waiting to be given back are kept per host in two tables, one for plain and one for
// blocked releases. A host without an entry counts as 0 slots.
int pendingSlots(wub_allocation_t *a, const char *host, bool blocked = false)
{
    auto *e = static_cast<wub_releaseHost_t *>(hashlookup(blocked ? a->blockedReleaseHosts : a->releaseHosts, host));
    return e != nullptr ? e->slots : 0;
}

bool logged(const kivtest::DaemonLog &log, const std::string &text)
{
    for (const auto &l : log.lines())
        if (l.second.find(text) != std::string::npos)
            return true;
    return false;
}

class Reclaims : public Events {
protected:
    // Entries left on the kill list would add to the count in the next round of a test that loops
    // over cases. Each entry's flag is cleared as it leaves the list, because the two must agree.
    void TearDown() override
    {
        granttest::dropHoldersAndAllocations();
        while (auto *h = static_cast<wub_container_t *>(listdeque(wub->delcontainer)))
            h->onKillList = 0;
        Events::TearDown();
    }
};

TEST_F(Reclaims, TwoReclaimedSlotsEndTwoInstancesInOneBatchAndGoBackInOneRelease)
{
    struct Case {
        int state;
        int flags;
    } cases[] = {{SERVICE_STARTED, 0}, {SERVICE_FROZEN, 1}};
    // Each case runs its own SetUp and TearDown, on top of the pair that the test runner calls, so
    // that no signals, releases or instances carry over from the case before.
    for (const Case &c : cases) {
        SetUp();
        wub_service_t *s = running(Def{.max = 4}, 4);
        s->state = c.state;
        SlotReclaim r("A1", "h1", 2);
        EXPECT_EQ(do_reclaimResource(&r.rec), 0);
        ASSERT_EQ(master().signals.size(), 2u);
        for (const granttest::Signal &sig : master().signals)
            EXPECT_EQ(sig.signal, SIGKILL);
        // Both slots appear in a single release, and its flags depend on the service state: 0 when
        // started, 1 when frozen. Slots are not held here, so the release does not wait for the
        // containers to report their end.
        EXPECT_EQ(master().releases, std::vector<std::string>{"A1 h1:2 flags=" + std::to_string(c.flags)});
        EXPECT_EQ(instancesOf(s).size(), 2u);
        EXPECT_EQ(wub->containers->count, 2) << "the ended containers' records are freed";
        EXPECT_EQ(s->allocation->allocatedSlots, 2);
        EXPECT_EQ(heldHost(s, "h1")->slots, 2);
        TearDown();
    }
}

TEST_F(Reclaims, HeldSlotsWaitForTheInstancesAndAContainerAlreadyGoneEndsAtOnce)
{
    wub->WUB_HOLD_SLOT_FOR_JOB_CONTROLLER = 1;
    wub_service_t *s = running(Def{.max = 4}, 4);
    // The answers match the termination requests in order, so signals[0] gets 16 and signals[1]
    // gets 0.
    master().chunkResults = {16, 0};
    SlotReclaim r("A1", "h1", 2);
    EXPECT_EQ(do_reclaimResource(&r.rec), 0);
    ASSERT_EQ(master().signals.size(), 2u);
    EXPECT_TRUE(master().releases.empty()) << "no release while the slots are held";
    // The one answered 16 has ended with a made-up FINISH and left its slot pending.
    EXPECT_EQ(byContainer(s, master().signals[0].id), nullptr);
    EXPECT_EQ(pendingSlots(s->allocation, "h1"), 1);
    wub_serviceInstance_t *waiting = byContainer(s, master().signals[1].id);
    ASSERT_NE(waiting, nullptr);
    EXPECT_TRUE(waiting->flags & SI_FLAG_RELEASE);
    EXPECT_EQ(instancesOf(s).size(), 3u);

    // The second end is a reported one. It joins the first in the same host entry, so the pending
    // slots go from 1 to 2, and with no instance left to wait for releasingCount returns to 0.
    EXPECT_EQ(change(master().signals[1].id.c_str(), DAK_CONTAINER_FINISH, 0, 8), 0);
    EXPECT_EQ(pendingSlots(s->allocation, "h1"), 2);
    EXPECT_EQ(instancesOf(s).size(), 2u);
    EXPECT_EQ(s->allocation->allocatedSlots, 2);
    EXPECT_EQ(s->releasingCount, 0);
}

TEST_F(Reclaims, RefusedOrMiscountedTerminationsGoToTheKillList)
{
    // A refusal concerns one container, so {5, 0} puts one on the kill list. If the whole batch
    // fails, or one answer comes back for two requests, no container can be taken as terminated
    // and both go there.
    struct Case {
        const char *name;
        std::vector<int> results;  // empty: the batch fails as a whole
        int answered;              // results handed back (-1: one per request)
        int killed;
    } cases[] = {
        {"refused", {5, 0}, -1, 1},
        {"failed batch", {}, -1, 2},
        {"one result for two", {0}, 1, 2},
    };
    for (const Case &c : cases) {
        SetUp();
        running(Def{.max = 4}, 4);
        master().chunkResults = c.results;
        eventtest::answerBatches(c.results.empty(), c.answered);
        SlotReclaim r("A1", "h1", 2);
        EXPECT_EQ(do_reclaimResource(&r.rec), 0) << c.name;
        EXPECT_EQ(wub->delcontainer->count, c.killed) << c.name;
        // The batch must be emptied however it ended, or the same containers would be terminated
        // again with the next one.
        EXPECT_EQ(chunkLink->count, 0) << c.name;
        TearDown();
    }
}

TEST_F(Reclaims, AnUnknownAllocationIsPassedOver)
{
    // The log has to be opened before the reclaim, as the message checked below is written during
    // that call.
    kivtest::DaemonLog log;
    running(Def{.max = 2}, 2);
    SlotReclaim r("A9", "h1", 1);
    // An unknown allocation is logged and skipped, and the event still counts as done with 0. Only
    // a message without any reclaim entry gives -1.
    EXPECT_EQ(do_reclaimResource(&r.rec), 0);
    EXPECT_TRUE(master().signals.empty());
    EXPECT_TRUE(logged(log, "do_reclaimResource(): cannot find allocation <A9> made by service controller"));
    dak_allocreclaim empty{};
    EXPECT_EQ(do_reclaimResource(&empty), -1);
}

// A multi-dimensional service with n started instances d1..dn on h1.
wub_service_t *mdRunning(int n)
{
    // A batch size of 100 lets the whole grant pass in one call, which is why 0 is expected. A
    // test that needs smaller passes has to set chunkSize after this helper has run.
    wub->chunkSize = 100;
    wub_service_t *s = mdService(10);
    kiv_allocreply_md *g = mdGrant(n);
    EXPECT_EQ(do_addResource_md(g), 0);
    kiv_free_allocreply_md(g);
    return s;
}

// A decision reclaim of decisions r<first>..r<first+n-1>, decision ri holding
// instance di on h1.
kiv_allocreclaim_md *mdReclaim(int n, int first = 1)
{
    // Everything in the message is allocated on the heap piece by piece, because
    // kiv_free_allocreclaim_md releases it later. For the same reason a test that swaps a string
    // frees the old one first.
    auto *r = static_cast<kiv_allocreclaim_md *>(std::calloc(1, sizeof(kiv_allocreclaim_md)));
    r->clientName = strdup("KIV_SERVICE_CONTROLLER_MD");
    r->decisionCount = n;
    r->decisions = static_cast<kiv_decision_md **>(std::calloc(static_cast<size_t>(n), sizeof(void *)));
    for (int i = 0; i < n; i++) {
        auto *d = static_cast<kiv_decision_md *>(std::calloc(1, sizeof(kiv_decision_md)));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
        // The reclaim has an id of its own, which differs from the decision it takes back: with
        // first = 2 and n = 1 the message holds r2, and r2 names d2.
        d->decisionId = strdup(("r" + std::to_string(first + i)).c_str());
#pragma GCC diagnostic pop
        d->allocId = strdup("MD1");
        d->hostName = strdup("h1");
        d->number1 = 1;
        d->textCount = 1;
        d->texts = static_cast<char **>(std::calloc(1, sizeof(char *)));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
        // The texts carry the ids of the decisions to end, and these are what the handler matches
        // with the instances.
        d->texts[0] = strdup(("d" + std::to_string(first + i)).c_str());
#pragma GCC diagnostic pop
        r->decisions[i] = d;
    }
    return r;
}

// Sorting makes the comparison independent of the order in which the service lists its instances.
// Every instance must have a decision id here, since a null one cannot become a string.
std::vector<std::string> decisionsOf(wub_service_t *s)
{
    std::vector<std::string> v;
    for (wub_serviceInstance_t *si : instancesOf(s))
        v.emplace_back(si->decisionId);
    std::sort(v.begin(), v.end());
    return v;
}

TEST_F(Reclaims, DecisionsAreReclaimedFromTheLastInPassesOfChunkSize)
{
    wub_service_t *s = mdRunning(5);
    ASSERT_EQ(s->allocation->allocatedUnits, 5);

    // Five decisions in passes of two leave three, then one, then none. The result stays 1 until
    // the last pass, and each pass sends one release of its own with the later decision first.
    wub->chunkSize = 2;
    kiv_allocreclaim_md *r = mdReclaim(5);
    struct Pass {
        int result;
        const char *released;
        std::vector<std::string> left;
    } passes[] = {
        {1, "MD1 md flags=1 d5,d4", {"d1", "d2", "d3"}},
        {1, "MD1 md flags=1 d3,d2", {"d1"}},
        {0, "MD1 md flags=1 d1", {}},
    };
    for (const Pass &p : passes) {
        EXPECT_EQ(do_reclaimResource_md(r), p.result) << p.released;
        ASSERT_FALSE(master().releases.empty());
        EXPECT_EQ(master().releases.back(), p.released);
        EXPECT_EQ(decisionsOf(s), p.left) << p.released;
    }
    EXPECT_EQ(master().releases.size(), 3u);
    EXPECT_EQ(s->allocation->allocatedUnits, 0);
    EXPECT_EQ(heldHost(s, "h1"), nullptr) << "a host without decisions leaves the allocation";
    kiv_free_allocreclaim_md(r);

    kiv_allocreclaim_md *none = mdReclaim(1);
    std::free(none->decisions[0]->allocId);
    none->decisions[0]->allocId = strdup("MD9");
    // A decision of an unknown allocation gives -1, whereas the slot reclaim above passes over
    // such an entry and returns 0.
    EXPECT_EQ(do_reclaimResource_md(none), -1);
    kiv_free_allocreclaim_md(none);
}

// Looks an instance up by its decision. Null tells that the instance has left the service or that
// none was made for it.
wub_serviceInstance_t *onDecision(wub_service_t *s, const std::string &id)
{
    for (wub_serviceInstance_t *si : instancesOf(s))
        if (si->decisionId != nullptr && id == si->decisionId)
            return si;
    return nullptr;
}

// The decisions the event-queue drain gives back, as the master sees them.
std::vector<std::string> releasedByTheDrain()
{
    // The recorded releases pile up over the whole test, so their number is noted first and only
    // those added by dodakkd are returned. An empty result means that the drain gave nothing back.
    size_t before = master().releases.size();
    dodakkd();
    return std::vector<std::string>(master().releases.begin() + static_cast<long>(before), master().releases.end());
}

TEST_F(Reclaims, WithSlotsHeldEveryDecisionOfAHostIsReclaimedOnceAndItsInstancesEnd)
{
    struct Case {
        const char *name;
        bool containers;  // false: the instances have lost their containers and end at once
    } cases[] = {{"without containers", false}, {"with containers", true}};
    for (const Case &c : cases) {
        SetUp();
        // Holding slots delays the end of the instances, but not the release of decisions: the
        // master gets d2 and d1 back at once in both cases.
        wub->WUB_HOLD_SLOT_FOR_JOB_CONTROLLER = 1;
        wub_service_t *s = mdRunning(2);
        std::vector<std::string> ids;
        for (wub_serviceInstance_t *si : instancesOf(s)) {
            wub_container_t *holder = si->container;
            ASSERT_NE(holder, nullptr);
            // The ids are copied now, because the container records are gone once their ends have
            // been handled.
            ids.emplace_back(holder->id);
            if (!c.containers) {
                // Both links are cut before the holder is dropped, so that neither the instance
                // nor the record can reach the other after it has been freed.
                si->container = nullptr;
                holder->instance = nullptr;
                kiv::model::dropHolder(holder);
            }
        }
        kiv_allocreclaim_md *r = mdReclaim(2);
        EXPECT_EQ(do_reclaimResource_md(r), 0) << c.name;
        kiv_free_allocreclaim_md(r);
        EXPECT_EQ(master().releases, std::vector<std::string>{"MD1 md flags=1 d2,d1"}) << c.name;
        if (c.containers) {
            EXPECT_EQ(instancesOf(s).size(), 2u) << c.name << ": they wait for their containers";
            ASSERT_NE(heldHost(s, "h1"), nullptr) << c.name << ": the host stays while they end";
            // Each reported end lets its instance go. After the second one the host holds nothing
            // more and leaves the allocation.
            for (const std::string &id : ids)
                EXPECT_EQ(change(id.c_str(), DAK_CONTAINER_FINISH, 0, 8), 0) << c.name;
        }
        EXPECT_TRUE(instancesOf(s).empty()) << c.name;
        EXPECT_EQ(heldHost(s, "h1"), nullptr) << c.name;
        EXPECT_EQ(s->allocation->allocatedUnits, 0) << c.name;
        EXPECT_EQ(s->releasingCount, 0) << c.name;
        // The reclaim has already returned both decisions, so their instances must not queue them
        // again when they end.
        EXPECT_TRUE(releasedByTheDrain().empty()) << c.name << ": nothing is given back a second time";
        TearDown();
    }
}

TEST_F(Reclaims, AReclaimedDecisionIsNotGivenBackAgainWhenItsHostEmpties)
{
    wub->WUB_HOLD_SLOT_FOR_JOB_CONTROLLER = 1;
    wub_service_t *s = mdRunning(2);
    // Copies are taken because both containers end during the test and their records go with them.
    std::string c1 = onDecision(s, "d1")->container->id;
    std::string c2 = onDecision(s, "d2")->container->id;
    // One decision starting at number 2 makes a reclaim for d2 alone, while d1 goes on running on
    // the same host.
    kiv_allocreclaim_md *r = mdReclaim(1, 2);
    EXPECT_EQ(do_reclaimResource_md(r), 0);
    kiv_free_allocreclaim_md(r);
    EXPECT_EQ(master().releases, std::vector<std::string>{"MD1 md flags=1 d2"});
    // The unit of d2 is taken off with the reclaim, from 2 to 1, although its instance is still
    // listed. Its later end must not subtract it again.
    EXPECT_EQ(s->allocation->allocatedUnits, 1);

    // d2 ends and waits for d1, which is released later; the last end of the host
    // gives back d1 alone.
    EXPECT_EQ(change(c2.c_str(), DAK_CONTAINER_FINISH, 0, 8), 0);
    EXPECT_EQ(instancesOf(s).size(), 2u);
    // This marks d1 for release without ending it; its container's FINISH on the next line
    // completes that.
    ASSERT_EQ(delayReleaseInstance(onDecision(s, "d1"), SI_FLAG_RELEASE, 1), 0);
    EXPECT_EQ(change(c1.c_str(), DAK_CONTAINER_FINISH, 0, 8), 0);
    EXPECT_TRUE(instancesOf(s).empty());
    EXPECT_EQ(s->allocation->allocatedUnits, 0);
    EXPECT_EQ(heldHost(s, "h1"), nullptr);
    // The drain names d1 alone, as d2 went back with the reclaim. The flags differ too: 1 for a
    // reclaimed decision, 0 for one that the daemon releases by itself.
    EXPECT_EQ(releasedByTheDrain(), std::vector<std::string>{"MD1 md flags=0 d1"});
}

// The reply takes over the entries, so freeing the reply frees them too. One extra zeroed pointer
// keeps the array allocated even for an empty list.
kiv_recoveryreply_md *recoveryOf(std::vector<kiv_allocreply_md *> entries)
{
    auto *r = static_cast<kiv_recoveryreply_md *>(std::calloc(1, sizeof(kiv_recoveryreply_md)));
    r->allocationCount = static_cast<int>(entries.size());
    r->allocations = static_cast<kiv_allocreply_md **>(std::calloc(entries.size() + 1, sizeof(void *)));
    for (size_t i = 0; i < entries.size(); i++)
        r->allocations[i] = entries[i];
    return r;
}

// calloc leaves decisionCount at 0, and an entry without decisions is what closes the recovery of
// its allocation.
kiv_allocreply_md *closing(const char *allocId)
{
    auto *g = static_cast<kiv_allocreply_md *>(std::calloc(1, sizeof(kiv_allocreply_md)));
    g->allocId = strdup(allocId);
    return g;
}

TEST_F(Reclaims, EntriesWithoutDecisionsCountTheRecoveryDownToItsEnd)
{
    kivtest::DaemonLog log;
    wub_service_t *s = mdService(10);
    s->inRecovery = 1;
    // Two closing entries are awaited. The first one, for MD1, lowers the count to 1 and ends the
    // recovery of that service, but the final message must not appear before the count reaches 0.
    wub->mdsRecoveryPending = 2;
    const std::string finished = "do_recoverResource_md(): KIVSC MDS client recovery is finished.";

    kiv_recoveryreply_md *first = recoveryOf({closing("MD1")});
    EXPECT_EQ(do_recoverResource_md(first), 0);
    EXPECT_EQ(wub->mdsRecoveryPending, 1);
    EXPECT_EQ(s->inRecovery, 0);
    EXPECT_FALSE(logged(log, finished));
    kiv_free_recoveryreply_md(first);

    // No service has the allocation MD7, yet its closing entry still counts, as otherwise the
    // recovery would never finish.
    kiv_recoveryreply_md *second = recoveryOf({closing("MD7")});
    EXPECT_EQ(do_recoverResource_md(second), 0);
    EXPECT_EQ(wub->mdsRecoveryPending, 0);
    EXPECT_TRUE(logged(log, finished));
    kiv_free_recoveryreply_md(second);
}

TEST_F(Reclaims, AReplayedDecisionRestartsItsFinishedInstanceOrMakesANewOne)
{
    wub_service_t *s = mdRunning(2);
    // Instance d1 ended while the controller was away.
    wub_serviceInstance_t *d1 = nullptr;
    for (wub_serviceInstance_t *si : instancesOf(s))
        if (std::string(si->decisionId) == "d1")
            d1 = si;
    ASSERT_NE(d1, nullptr);
    wub_container_t *holder = d1->container;
    // The instance is detached from its container in both directions before the record is dropped,
    // and only then set to FINISH, so it stays in the service with its decision but without a
    // container.
    d1->container = nullptr;
    holder->instance = nullptr;
    kiv::model::dropHolder(holder);
    setServiceInstanceState(d1, INSTANCE_FINISH);
    checkServiceInstances(s, nullptr, -1);
    // The starts of the original grant are forgotten, so that the list below shows only what the
    // replay starts.
    master().starts.clear();

    // The replay names d1 and a decision d3 the controller never saw.
    kiv_allocreply_md *entry = mdGrant(3);
    // From d1, d2 and d3 the middle one is freed and d3 moves into its place. The old last
    // position is set to null, so that d3 is reachable only once and is freed only once.
    kiv_free_decision_md(entry->decisions[1]);
    entry->decisions[1] = entry->decisions[2];
    entry->decisions[2] = nullptr;
    entry->decisionCount = 2;
    kiv_recoveryreply_md *r = recoveryOf({entry});
    wub->mdsRecoveryPending = 1;
    // With one decision per pass the two decisions need two calls, and the entry keeps the
    // remaining one in between. Work starts at the end again, so d3 comes before d1.
    wub->chunkSize = 1;
    EXPECT_EQ(do_recoverResource_md(r), 1) << "one decision per pass";
    ASSERT_EQ(r->allocationCount, 1);
    EXPECT_EQ(r->allocations[0]->decisionCount, 1);
    EXPECT_EQ(do_recoverResource_md(r), 0);
    std::vector<std::string> started;
    for (const granttest::Start &st : master().starts)
        started.push_back(st.decisionId);
    EXPECT_EQ(started, (std::vector<std::string>{"d3", "d1"}));
    EXPECT_STREQ(s->allocation->lastDecisionId, "d3");
    EXPECT_EQ(decisionsOf(s), (std::vector<std::string>{"d1", "d2", "d3"}));
    // The two granted decisions were counted before, so only d3 adds a unit: 2 + 1 = 3. The
    // restarted d1 keeps the unit it had.
    EXPECT_EQ(s->allocation->allocatedUnits, 3) << "a replayed decision is counted once";
    EXPECT_EQ(wub->mdsRecoveryPending, 1) << "only a closing entry counts down";
    kiv_free_recoveryreply_md(r);
}

// ---- Release checks --------------------------------------------------------------

TEST_F(Reclaims, ASlotGoesBackWhenAllItsInstancesHaveEnded)
{
    // In the first case three instances share one slot, which becomes pending only when the third
    // has ended: 0, 0, 1. With the ratio 1:1 every instance has its own slot, so each end adds
    // one: 1, 2.
    struct Case {
        int perSlot;
        const char *ratio;
        int slots;
        std::vector<int> pendingAfterEach;  // pending slots of h1 after each end
    } cases[] = {
        {3, nullptr, 1, {0, 0, 1}},
        {0, "1:1", 2, {1, 2}},
    };
    for (const Case &c : cases) {
        SetUp();
        wub_service_t *s = allocated(Def{.max = 3, .ratio = c.ratio}, c.perSlot);
        dak_host grant = granttest::grantOf("h1", c.slots);
        ASSERT_EQ(addResource2Alloc(s->allocation, &grant, &x86.rec), 0);
        std::vector<wub_serviceInstance_t *> all = instancesOf(s);
        // The number of instances must match the expected steps, because the loop further down
        // reads one entry of pendingAfterEach for each end.
        ASSERT_EQ(all.size(), c.pendingAfterEach.size());
        std::vector<std::string> ids;
        for (wub_serviceInstance_t *si : all) {
            ids.emplace_back(si->container->id);
            ASSERT_EQ(change(si->container->id, DAK_CONTAINER_RUN), 0);
            // The release is marked while the containers still run, so each FINISH below both ends
            // an instance and triggers the check of its slot.
            ASSERT_EQ(delayReleaseInstance(si, SI_FLAG_RELEASE, 1), 0);
        }
        for (size_t i = 0; i < ids.size(); i++) {
            EXPECT_EQ(change(ids[i].c_str(), DAK_CONTAINER_FINISH, 0, 8), 0);
            EXPECT_EQ(pendingSlots(s->allocation, "h1"), c.pendingAfterEach[i]) << c.perSlot << " end " << i;
        }
        EXPECT_TRUE(instancesOf(s).empty());
        EXPECT_EQ(s->allocation->allocatedSlots, 0);
        EXPECT_EQ(heldHost(s, "h1"), nullptr);
        TearDown();
    }
}

TEST_F(Reclaims, TheLastEndedInstanceOfAHostGivesBackEveryWaitingDecision)
{
    wub_service_t *s = mdRunning(2);
    std::vector<std::string> ids;
    // The ids are collected in list order, so ids.size() is 1 for the first instance and 2 for the
    // second, which picks the kind of release for each.
    for (wub_serviceInstance_t *si : instancesOf(s)) {
        ids.emplace_back(si->container->id);
        // The second one gives its host back blocked.
        ASSERT_EQ(delayReleaseInstance(si, ids.size() == 1 ? SI_FLAG_RELEASE : SI_FLAG_RELEASE_BLOCKED, 1), 0);
    }
    wub_allocation_t *a = s->allocation;
    EXPECT_EQ(change(ids[0].c_str(), DAK_CONTAINER_FINISH, 0, 8), 0);
    // Neither table has an entry yet: the decision of the first instance waits until the host has
    // no running instance left.
    EXPECT_EQ(a->releaseHosts->count + a->blockedReleaseHosts->count, 0) << "the other instance still runs";
    EXPECT_EQ(change(ids[1].c_str(), DAK_CONTAINER_FINISH, 0, 8), 0);
    // Both decisions land in the blocked table, although d1 and d2 were marked differently. The
    // instance that ends last decides for the whole host, and here that is the blocked one.
    std::vector<char *> back = kiv::server::entryDecisions(a->blockedReleaseHosts);
    std::vector<std::string> names(back.begin(), back.end());
    // The order in which the table lists its decisions does not matter here, so the names are
    // sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"d1", "d2"}));
    EXPECT_EQ(a->allocatedUnits, 0);
    EXPECT_TRUE(instancesOf(s).empty());
    EXPECT_EQ(heldHost(s, "h1"), nullptr);
}

}  // namespace
