// The instance control requests 18 and 24 over the daemon's client port, with a
// logged-on user and the recording doubles of the master calls: the refusals, the
// batch of restarts and stops with its results, migrating a host and taking it off
// the block list, and the routines behind them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "tests/controller/event_support.h"
#include "tests/controller/request_support.h"

using eventtest::containerChange;
using eventtest::metadata;
using granttest::heldHost;
using granttest::instancesOf;
using modeltest::Def;
using reqtest::kAlicePw;
using reqtest::kBobPw;

namespace {

// Holds the unblock requests the master double received, as "allocation host" texts. It is static
// because the double captures nothing and needs a place that the tests can read as well;
// installDoubles empties it.
std::vector<std::string> &unblocked()
{
    static std::vector<std::string> v;
    return v;
}

// Fixture that sends control requests through a simulated client connection and looks at what the
// master doubles recorded. The doubles are installed after the base set-up, and in TearDown the
// allocations are dropped while the doubles are still in place, before the master calls are
// restored.
class Control : public reqtest::Requests {
protected:
    void SetUp() override
    {
        Requests::SetUp();
        kiv::model::doubles = {};
        installDoubles();
        // The handles only have to be non-null and distinct, so they are addresses inside the
        // fixture. They must not be dereferenced, and TearDown clears them because the fixture's
        // memory goes away.
        wub->dakHandle = reinterpret_cast<dak_handle_t *>(&handles_);
        wub->dakHandleMD = reinterpret_cast<dak_handle_t *>(&handles_ + 1);
        loadExeUserEnv = 0;
        loadBashrc = 0;
        // The right covers consumer /A, the one running() gives to svc1. If the two differed,
        // alice's requests would be refused before reaching the behaviour under test.
        reqtest::master().rights.push_back(reqtest::Right{"alice", "KIV_SERVICE_CONTROL", "/A"});
    }
    void TearDown() override
    {
        granttest::dropHoldersAndAllocations();
        granttest::restoreMaster();
        Requests::TearDown();
        wub->dakHandle = wub->dakHandleMD = nullptr;
    }

    static void installDoubles()
    {
        granttest::installMaster();
        eventtest::installEventMaster();
        unblocked().clear();
        // Walks the host names up to the terminating null pointer and records one text per host,
        // then reports success.
        kiv::model::master.unblock4alloc = [](dak_handle_t *, const char *alloc, char **names) {
            for (int i = 0; names[i] != nullptr; i++)
                unblocked().push_back(std::string(alloc) + " " + names[i]);
            return 0;
        };
        // Put back for each fresh start, because one case of the batch table switches it on.
        wub->WUB_HOLD_SLOT_FOR_JOB_CONTROLLER = 0;
    }

    // Between the cases of a table: no service, holder or allocation is left, and
    // the doubles start empty; the logged-on connection stays.
    static void fresh()
    {
        granttest::dropHoldersAndAllocations();
        // The name table is emptied before the services are freed, so that it never points at
        // freed ones. The loop then ends when the list hands back null.
        hashempty(wub->services);
        while (void *s = listdeque(wub->serviceList))
            wub_free_service(static_cast<wub_service_t *>(s));
        installDoubles();
    }

    // Service svc1 on consumer /A with n instances running on h1 (one slot each).
    wub_service_t *running(int n, int max = 0)
    {
        wub_service_t *s = eventtest::runningService(Def{.max = max}, n, &x86_.rec);
        // The consumer decides whose right applies to the service, see SetUp. The state set below
        // is the normal one; cases that need another one overwrite it after this call.
        s->context->AllocationSpecification->consumer = strdup("/A");
        s->state = SERVICE_STARTED;
        return s;
    }

    // Sends one request 18 and serves it. The answer must be operation 19; its status is returned,
    // or -1 when no valid message came back, so a lost answer cannot be mistaken for status 0.
    int control(kivtest::SimConn &c, int kind, const char *host, const char *service, const char *index, int flags)
    {
        wub_service_instance_location loc{const_cast<char *>(host), const_cast<char *>(service),
                                          const_cast<char *>(index), flags};
        EXPECT_TRUE(c.send(18, [&](XDR *x, header *h) { return xdr_wub_service_instance_location(x, &loc, &kind, h); }));
        kivtest::SimMsg m = serve(c);
        EXPECT_EQ(m.hdr.operation, 19);
        return m.ok ? m.hdr.status : -1;
    }

    // Operation 24 for svc1 naming (host, index) pairs.
    int control2(kivtest::SimConn &c, int type, std::vector<std::pair<const char *, const char *>> targets)
    {
        std::vector<wub_service_instance_location> locs;
        for (auto &[host, index] : targets)
            locs.push_back(wub_service_instance_location{const_cast<char *>(host), const_cast<char *>("svc1"),
                                                         const_cast<char *>(index), 0});
        // The pointers are taken in a second pass, once the vector has stopped growing. Taken
        // while filling it, they would dangle as soon as it reallocates.
        std::vector<wub_service_instance_location *> ptrs;
        for (auto &l : locs)
            ptrs.push_back(&l);
        wub_service_instance_control_req req{0, static_cast<int>(ptrs.size()), type, ptrs.data()};
        EXPECT_TRUE(c.send(24, [&](XDR *x, header *) { return xdr_wub_service_instance_control_req(x, &req); }));
        kivtest::SimMsg m = serve(c);
        EXPECT_EQ(m.hdr.operation, 25);
        return m.ok ? m.hdr.status : -1;
    }

    // Looks the instance up by its number, not by its place in the list, and returns null when it
    // is gone.
    static wub_serviceInstance_t *instance(wub_service_t *s, int seqno)
    {
        for (wub_serviceInstance_t *si : instancesOf(s))
            if (si->seqno == seqno)
                return si;
        return nullptr;
    }

    // Attributes of the granted hosts. The rgroup value rg1 turns up again in the metadata stored
    // for a held instance.
    granttest::Attrs x86_{{"type", "X86_64"}, {"rgroup", "rg1"}};

private:
    int handles_[2] = {};
};

// Each case spoils one thing in an otherwise healthy service with two instances and expects its
// own status, with no signal, no release and both instances still there.
TEST_F(Control, RefusalsOfOneServiceChangeNothing)
{
    // The same obstacle can have a different status in the two requests: migrating a frozen
    // service gives 187 for operation 18 and 56 for operation 24, while a service in recovery
    // gives 192 for both.
    struct Case {
        const char *name;
        std::function<void(wub_service_t *)> prepare;
        int op, kind;  // kind: operation 18's kind or operation 24's type
        const char *host, *index;
        int flags;
        int status;
    } cases[] = {
        {"18 host only", nullptr, 18, 0, "h1", "", 0, 6},
        {"18 migrate tentative", [](wub_service_t *s) { s->state = SERVICE_TENTATIVE; }, 18, 1, "h1", "", 1, 187},
        {"18 migrate frozen", [](wub_service_t *s) { s->state = SERVICE_FROZEN; }, 18, 1, "h1", "", 1, 187},
        {"18 no such index", nullptr, 18, 3, "", "9", 0, 24},
        {"18 all finished",
         [](wub_service_t *s) {
             // Every instance on h1 counts as ended, so there is nothing to move and the answer is
             // 58. A host without any allocation is told apart with 25.
             for (wub_serviceInstance_t *si : instancesOf(s))
                 si->state = INSTANCE_FINISH;
         },
         18, 1, "h1", "", 1, 58},
        {"18 host not allocated", nullptr, 18, 1, "h7", "", 0, 25},
        {"18 not blocked", nullptr, 18, 4, "h1", "", 2, 30},
        {"18 in recovery", [](wub_service_t *s) { s->inRecovery = 1; }, 18, 3, "", "1", 0, 192},
        {"18 migrating after errors", [](wub_service_t *s) { s->eventFlags |= SERVICE_EVENT_MIGRATING; }, 18, 1, "h1",
         "", 1, 59},
        {"18 stop for good at maximum 1", [](wub_service_t *s) { s->context->maxInstances = 1; }, 18, 3, "", "1", 4,
         35},
        {"24 restart deallocating", [](wub_service_t *s) { s->state = SERVICE_DEALLOCATING; }, 24, 0, "", "1", 0, 7},
        {"24 migrate frozen", [](wub_service_t *s) { s->state = SERVICE_FROZEN; }, 24, 1, "h1", "", 0, 56},
        {"24 in recovery", [](wub_service_t *s) { s->inRecovery = 1; }, 24, 2, "", "1", 0, 192},
    };
    kivtest::SimConn &conn = loggedOn("alice", kAlicePw);
    for (const Case &c : cases) {
        fresh();
        wub_service_t *s = running(2);
        // Cases without preparation leave the function empty; calling an empty std::function would
        // throw.
        if (c.prepare)
            c.prepare(s);
        int status = c.op == 18 ? control(conn, c.kind, c.host, "svc1", c.index, c.flags)
                                : control2(conn, c.kind, {{c.host, c.index}});
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_TRUE(granttest::master().signals.empty()) << c.name;
        EXPECT_TRUE(granttest::master().releases.empty()) << c.name;
        EXPECT_EQ(instancesOf(s).size(), 2u) << c.name;
    }
}

// SetUp gives the control right to alice, not to bob. Both requests must check it, and before any
// container is signalled.
TEST_F(Control, AUserWithoutControlRightIsRefused)
{
    running(1);
    kivtest::SimConn &b = loggedOn("bob", kBobPw);
    EXPECT_EQ(control(b, 3, "", "svc1", "1", 0), 129);
    EXPECT_EQ(control2(b, 0, {{"", "1"}}), 129);
    EXPECT_TRUE(granttest::master().signals.empty());
}

// Unknown here means the state INSTANCE_UNKNOWN, not a missing index. Instance 1 could be stopped
// and comes first in the batch, yet gets no signal: the whole batch is checked before the first
// stop. Naming the host instead of the index gives the same 87.
TEST_F(Control, AStopNamingAnUnknownInstanceStopsNone)
{
    wub_service_t *s = running(2);
    instance(s, 2)->state = INSTANCE_UNKNOWN;
    kivtest::SimConn &c = loggedOn("alice", kAlicePw);
    EXPECT_EQ(control2(c, 2, {{"", "1"}, {"", "2"}}), 87);
    EXPECT_EQ(control2(c, 1, {{"h1", ""}}), 87) << "a host carrying an UNKNOWN instance";
    EXPECT_TRUE(granttest::master().signals.empty());
    EXPECT_EQ(instance(s, 1)->state, INSTANCE_RUN);
    EXPECT_TRUE(metadata().empty());
}

// A restart has two halves: the request signals the container and sets SI_FLAG_STOPPED, and the
// FINISH report starts the replacement. Until that report the instance stays in RUN with its old
// container.
TEST_F(Control, ARestartInOneBatchStopsTheInstanceForTheNextCheck)
{
    wub_service_t *s = running(2);
    kivtest::SimConn &c = loggedOn("alice", kAlicePw);
    // "01" is not the text of any index; "1" twice restarts it once.
    EXPECT_EQ(control2(c, 0, {{"", "1"}, {"", "1"}, {"", "01"}}), 0);
    ASSERT_EQ(granttest::master().signals.size(), 1u);
    wub_serviceInstance_t *one = instance(s, 1);
    EXPECT_EQ(granttest::master().signals[0].id, one->container->id);
    EXPECT_TRUE(one->flags & SI_FLAG_STOPPED);
    EXPECT_EQ(one->state, INSTANCE_RUN) << "it changes when the master reports the end";
    // Copied because the report below replaces the container, and the old id is still needed for
    // the comparison.
    std::string id = one->container->id;
    size_t starts = granttest::master().starts.size();
    EXPECT_EQ(containerChange(id.c_str(), DAK_CONTAINER_FINISH, 9, 8), 0);
    EXPECT_EQ(one->state, INSTANCE_START) << "started again in a container of its own";
    EXPECT_EQ(granttest::master().starts.size(), starts + 1);
    EXPECT_NE(one->container->id, id);
    EXPECT_EQ(instance(s, 2)->state, INSTANCE_RUN);
}

// Type 2 sets SI_FLAG_KILL where a restart sets SI_FLAG_STOPPED; that mark makes the later FINISH
// report end in HOLD instead of a new start.
TEST_F(Control, AStopHoldsTheInstanceAndStoresItAtTheMaster)
{
    wub_service_t *s = running(2);
    kivtest::SimConn &c = loggedOn("alice", kAlicePw);
    EXPECT_EQ(control2(c, 2, {{"", "2"}}), 0);
    ASSERT_EQ(granttest::master().signals.size(), 1u);
    wub_serviceInstance_t *two = instance(s, 2);
    EXPECT_TRUE(two->flags & SI_FLAG_KILL);
    ASSERT_FALSE(metadata().empty());
    // The entry is stored with the request, before the end of the container is reported, and
    // carries host h1 and resource group rg1 of the held instance.
    EXPECT_EQ(metadata().back(), "A1=0 3 1 2 h1 rg1") << testing::PrintToString(metadata());
    std::string id = two->container->id;
    EXPECT_EQ(containerChange(id.c_str(), DAK_CONTAINER_FINISH, 9, 8), 0);
    EXPECT_EQ(two->state, INSTANCE_HOLD);

    // Stopping it again changes nothing and stores the metadata again; a restart
    // lets it go.
    size_t stored = metadata().size();
    EXPECT_EQ(control2(c, 2, {{"", "2"}}), 0);
    EXPECT_EQ(two->state, INSTANCE_HOLD);
    EXPECT_EQ(metadata().size(), stored + 1);
    EXPECT_EQ(control2(c, 0, {{"", "2"}}), 0);
    // A held instance has no container whose end could be awaited, so the restart moves it to NULL
    // directly. The metadata is written again, now without the host and the group.
    EXPECT_EQ(two->state, INSTANCE_NULL);
    EXPECT_TRUE(std::regex_match(metadata().back(), std::regex("A1=0 [0-9] 0"))) << metadata().back();
}

// The master answers a batch with one result per container. Results 16 and 6 mean that the
// container is gone, so nothing is left to kill; after 5 or a failed batch the container goes to
// delcontainer. Either way the instance reaches the state the request aimed at: NULL for a
// restart, HOLD for a stop.
TEST_F(Control, BatchResultsSettleEveryQueuedInstance)
{
    struct Case {
        const char *name;
        int type;
        int hold;
        std::vector<int> results;  // empty: the whole batch fails
        int answered;              // results handed back, -1 one per request
        std::vector<int> states;   // of instances 2 and 1 afterwards
        int killed;
    } cases[] = {
        {"restart gone", 0, 0, {16, 5}, -1, {INSTANCE_NULL, INSTANCE_NULL}, 1},
        {"stop gone and refused", 2, 0, {6, 5}, -1, {INSTANCE_HOLD, INSTANCE_HOLD}, 1},
        {"stop failed batch", 2, 0, {}, -1, {INSTANCE_HOLD, INSTANCE_HOLD}, 2},
        {"restart one result for two", 0, 0, {0}, 1, {INSTANCE_NULL, INSTANCE_NULL}, 2},
        {"restart gone, slots held", 0, 1, {16, 16}, -1, {INSTANCE_NULL, INSTANCE_NULL}, 0},
    };
    kivtest::SimConn &conn = loggedOn("alice", kAlicePw);
    for (const Case &c : cases) {
        fresh();
        // Has to come after fresh(), which sets it to 0 and installs the doubles anew. The same
        // goes for the results and the batch answer set below.
        wub->WUB_HOLD_SLOT_FOR_JOB_CONTROLLER = c.hold;
        wub_service_t *s = running(2);
        granttest::master().chunkResults = c.results;
        eventtest::answerBatches(c.results.empty(), c.answered);
        // The status is 0 in all cases: trouble with single containers, or with the batch at the
        // master, does not turn the accepted request into a failure.
        EXPECT_EQ(control2(conn, c.type, {{"", "1"}, {"", "2"}}), 0) << c.name;
        EXPECT_EQ(granttest::master().signals.size(), 2u) << c.name;
        std::vector<int> states;
        // A missing instance is noted as -1, so it shows up as a difference in the comparison.
        for (int n : {2, 1})
            states.push_back(instance(s, n) != nullptr ? instance(s, n)->state : -1);
        EXPECT_EQ(states, c.states) << c.name;
        EXPECT_EQ(wub->delcontainer->count, c.killed) << c.name;
        // Nothing may stay queued, or the next batch would send these requests again.
        EXPECT_EQ(chunkLink->count, 0) << c.name;
        // The sum proves that each instance is counted once, with none lost or counted twice on
        // its way. Both instances share one expected state in every case, so the first entry is
        // enough for the check that follows.
        int counted = 0;
        for (int n : s->sistatecount)
            counted += n;
        EXPECT_EQ(counted, 2) << c.name << ": the counts follow";
        EXPECT_EQ(s->sistatecount[c.states[0]], 2) << c.name;
    }
}

// One request does the whole migration: both slots go back in one release, the host is blocked,
// and the instances and the slot count are gone without any FINISH report.
TEST_F(Control, AMigratedHostIsGivenBackBlockedAndCanBeUnblocked)
{
    wub_service_t *s = running(2, 2);
    kivtest::SimConn &c = loggedOn("alice", kAlicePw);
    EXPECT_EQ(control(c, 1, "h1", "svc1", "", 1), 0);
    EXPECT_EQ(granttest::master().releases, std::vector<std::string>{"A1 h1:2 flags=2"});
    EXPECT_EQ(heldHost(s, "h1"), nullptr);
    EXPECT_NE(hashlookup(s->allocation->blockedHosts, "h1"), nullptr);
    EXPECT_TRUE(instancesOf(s).empty());
    EXPECT_EQ(s->allocation->allocatedSlots, 0);

    EXPECT_EQ(control(c, 4, "h1", "svc1", "", 2), 0);
    // The unblock goes to the master as well as to the service's own table. After that h1 is no
    // longer listed, so the same request gives 30.
    EXPECT_EQ(unblocked(), std::vector<std::string>{"A1 h1"});
    EXPECT_EQ(hashlookup(s->allocation->blockedHosts, "h1"), nullptr);
    EXPECT_EQ(control(c, 4, "h1", "svc1", "", 2), 30);
}

// Four slots are held: two on h1 and one each on h2 and h3. h3 has nothing left to move and h9 was
// never granted, so both are skipped, while operation 18 would refuse them with 58 and 25. They
// stand between h1 and h2 to show that a skipped host does not end the loop.
TEST_F(Control, ABatchMigrateSkipsHostsItCannotMoveAndGivesTheRestBackInOneRelease)
{
    wub_service_t *s = running(2, 4);
    dak_host h2 = granttest::grantOf("h2", 1);
    ASSERT_EQ(addResource2Alloc(s->allocation, &h2, &x86_.rec), 0);
    dak_host h3 = granttest::grantOf("h3", 1);
    ASSERT_EQ(addResource2Alloc(s->allocation, &h3, &x86_.rec), 0);
    for (wub_serviceInstance_t *si : instancesOf(s))
        if (std::strcmp(si->host, "h3") == 0)
            si->state = INSTANCE_FINISH;
    kivtest::SimConn &c = loggedOn("alice", kAlicePw);
    EXPECT_EQ(control2(c, 1, {{"h1", ""}, {"h3", ""}, {"h9", ""}, {"h2", ""}}), 0);
    EXPECT_EQ(granttest::master().releases, std::vector<std::string>{"A1 h1:2 h2:1 flags=2"});
    EXPECT_EQ(heldHost(s, "h1"), nullptr);
    EXPECT_EQ(heldHost(s, "h2"), nullptr);
    EXPECT_NE(heldHost(s, "h3"), nullptr) << "every instance there has finished";
    // Of 4 slots, 2 + 1 went back, and the one on h3 remains.
    EXPECT_EQ(s->allocation->allocatedSlots, 1);
    ASSERT_FALSE(metadata().empty());

    // Without allocation every host is only logged.
    wub_allocation_t *a = s->allocation;
    s->allocation = nullptr;
    EXPECT_EQ(control2(c, 1, {{"h3", ""}}), 0);
    // Put back so that TearDown can find and drop it.
    s->allocation = a;
}

TEST_F(Control, RestartingAnInstanceThatGaveUpAnnouncesItsReturn)
{
    wub_service_t *s = running(2);
    wub_serviceInstance_t *failed = instance(s, 1);
    // The old state must be read before the change, since checkServiceInstances needs it to see
    // what the instance came from.
    int old = failed->state;
    setServiceInstanceState(failed, INSTANCE_ERROR);
    checkServiceInstances(s, failed, old);
    // Without index and host the whole service is meant. Just the instance in ERROR gets the
    // announce mark; the other one was running and has no return to announce.
    EXPECT_EQ(stopSIOfService("svc1", nullptr, 0, 2), 0);
    EXPECT_TRUE(failed->flags & SI_FLAG_ANNOUNCE);
    EXPECT_FALSE(instance(s, 2)->flags & SI_FLAG_ANNOUNCE);
    EXPECT_EQ(granttest::master().signals.size(), 2u) << "both are stopped";
    EXPECT_EQ(stopSIOfService("svc1", nullptr, 0, 3), 1) << "kind 3 needs an index";
    EXPECT_EQ(stopSIOfService("", "1", 0, 3), 1);
    // A missing argument gives 1, a service that does not exist gives 6.
    EXPECT_EQ(stopSIOfService("nosuch", "1", 0, 3), 6);
}

// For type 0 each requested index is named, also a repeated one, and one that does not exist gets
// "-" as its host. In the type 2 cases the finished instance 2 is left out.
TEST_F(Control, TheAuditTextNamesEachRequestedInstance)
{
    wub_service_t *s = running(2);
    instance(s, 2)->state = INSTANCE_FINISH;
    struct Case {
        int type;
        std::vector<const char *> indexes;
        const char *text;
    } cases[] = {
        {0, {"1", "1", "7"}, "svc1[1]@h1,svc1[1]@h1,svc1[7]@-"},
        {2, {"1", "2"}, "svc1[1]@h1,"},
        {2, {"2", "1"}, "svc1[1]@h1"},
    };
    for (const Case &c : cases) {
        std::vector<wub_service_instance_location> locs;
        // The request carries no host, so the h1 in the text comes from the instance that was
        // found.
        for (const char *i : c.indexes)
            locs.push_back(wub_service_instance_location{nullptr, const_cast<char *>("svc1"), const_cast<char *>(i), 0});
        std::vector<wub_service_instance_location *> ptrs;
        for (auto &l : locs)
            ptrs.push_back(&l);
        wub_service_instance_control_req req{0, static_cast<int>(ptrs.size()), c.type, ptrs.data()};
        char *text = nullptr;
        EXPECT_EQ(buildSIInfo(&req, nullptr, &text), 0);
        EXPECT_STREQ(text, c.text);
        // buildSIInfo allocates the text and leaves it to the caller to free.
        std::free(text);
    }
}

}  // namespace
