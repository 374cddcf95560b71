// The service state machine: the instance evaluation, the lifecycle calls, the
// deallocation paths, the state setters' events and the pushes to subscribers.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "tests/channel/chantest.h"
#include "controller/server/wubcreate.h"
#include "tests/controller/model_support.h"
#include "tests/support/daemon_log.h"

namespace {

using modeltest::addInstance;
using modeltest::addNew;
using modeltest::calls;
using modeltest::Def;
using modeltest::Model;
using modeltest::setCounts;

// Min 2, Max 3: the counts, the state before and the state after an instance-status
// event, with and without a job monitor (the tentative possibility).
TEST_F(Model, InstanceEvaluation)
{
    // The letters in what give the counts: R run, H hold, G hang, F finish, E error, U unknown, T
    // tentative. A held instance counts towards Min, so R1 H1 makes 2 and starts the service,
    // while R1 F1 has only 1. F2 E1 uses up Max 3 and ends in ERROR; F3 E1 makes 4 and does not.
    struct Row {
        const char *what;
        bool jobMonitor;
        int from;
        std::initializer_list<std::pair<int, int>> counts;
        int to;
    } rows[] = {
        {"R1 H1", false, SERVICE_ALLOCATING, {{INSTANCE_RUN, 1}, {INSTANCE_HOLD, 1}}, SERVICE_STARTED},
        {"R1 G1", false, SERVICE_ALLOCATING, {{INSTANCE_RUN, 1}, {INSTANCE_HANG, 1}}, SERVICE_HANG},
        {"F2 E1", false, SERVICE_ALLOCATING, {{INSTANCE_FINISH, 2}, {INSTANCE_ERROR, 1}}, SERVICE_ERROR},
        {"R1 F1", false, SERVICE_ALLOCATING, {{INSTANCE_RUN, 1}, {INSTANCE_FINISH, 1}}, SERVICE_ALLOCATING},
        {"R1 F1", false, SERVICE_STARTED, {{INSTANCE_RUN, 1}, {INSTANCE_FINISH, 1}}, SERVICE_ALLOCATING},
        {"F3 E1 (above Max)", false, SERVICE_ALLOCATING, {{INSTANCE_FINISH, 3}, {INSTANCE_ERROR, 1}}, SERVICE_ALLOCATING},
        {"monitor R1 H1", true, SERVICE_ALLOCATING, {{INSTANCE_RUN, 1}, {INSTANCE_HOLD, 1}}, SERVICE_TENTATIVE},
        {"monitor R1 U1", true, SERVICE_ALLOCATING, {{INSTANCE_RUN, 1}, {INSTANCE_UNKNOWN, 1}}, SERVICE_TENTATIVE},
        {"monitor R2", true, SERVICE_STARTED, {{INSTANCE_RUN, 2}}, SERVICE_STARTED},
        {"TENTATIVE R1 U1", true, SERVICE_TENTATIVE, {{INSTANCE_RUN, 1}, {INSTANCE_UNKNOWN, 1}}, SERVICE_ALLOCATING},
        {"TENTATIVE R1 T1", true, SERVICE_TENTATIVE, {{INSTANCE_RUN, 1}, {INSTANCE_TENTATIVE, 1}}, SERVICE_TENTATIVE},
        {"TENTATIVE F2 E1 before hang", true, SERVICE_TENTATIVE, {{INSTANCE_FINISH, 2}, {INSTANCE_ERROR, 1}}, SERVICE_ERROR},
        {"HANG R1 H1", false, SERVICE_HANG, {{INSTANCE_RUN, 1}, {INSTANCE_HOLD, 1}}, SERVICE_STARTED},
        {"HANG R1 G1", false, SERVICE_HANG, {{INSTANCE_RUN, 1}, {INSTANCE_HANG, 1}}, SERVICE_HANG},
        {"HANG R1", false, SERVICE_HANG, {{INSTANCE_RUN, 1}}, SERVICE_ALLOCATING},
        {"ERROR R1 with allocation", false, SERVICE_ERROR, {{INSTANCE_RUN, 1}}, SERVICE_ALLOCATING},
        {"ERROR F2 E1", false, SERVICE_ERROR, {{INSTANCE_FINISH, 2}, {INSTANCE_ERROR, 1}}, SERVICE_ERROR},
        {"FROZEN ignores", false, SERVICE_FROZEN, {{INSTANCE_RUN, 2}}, SERVICE_FROZEN},
    };
    // The result also depends on the state before: with a monitor, R1 U1 leads from ALLOCATING to
    // TENTATIVE, but from TENTATIVE back to ALLOCATING.
    for (const Row &r : rows) {
        wub_service_t *s = addNew(Def{.jobMonitor = r.jobMonitor ? "/bin/monitor" : nullptr});
        modeltest::newAllocation(s, "a1");
        // The starting state is assigned directly, past setServiceState, so no event is raised for
        // it and the status event below is the first thing to act on the row.
        s->state = r.from;
        setCounts(s, r.counts);
        EXPECT_EQ(serviceFSM(s, EVENT_INSTANCE_STATUS, 0, 0), 0) << r.what;
        EXPECT_STREQ(servicestate2str(s->state), servicestate2str(r.to)) << r.what;
        cleanupService(s);
    }
}

TEST_F(Model, LifecycleResults)
{
    wub_service_t *s = addNew(Def{});
    // No row changes the state: a call either refuses, with 53, 54 or -1, or returns 0 and leaves
    // things alone, as when a FROZEN service is frozen again. One service without an allocation
    // therefore serves for all rows.
    struct Row {
        const char *call;
        int (*fn)(wub_service_t *);
        int state;
        int result;
        int after;
    } rows[] = {
        {"freeze HANG", freezeService, SERVICE_HANG, 53, SERVICE_HANG},
        {"freeze ERROR", freezeService, SERVICE_ERROR, 53, SERVICE_ERROR},
        {"freeze FROZEN", freezeService, SERVICE_FROZEN, 0, SERVICE_FROZEN},
        {"freeze ALLOCATING without allocation", freezeService, SERVICE_ALLOCATING, 0, SERVICE_ALLOCATING},
        {"unfreeze STARTED", unfreezeService, SERVICE_STARTED, 54, SERVICE_STARTED},
        {"enable DEALLOCATING", enableService, SERVICE_DEALLOCATING, -1, SERVICE_DEALLOCATING},
        {"enable STARTED", enableService, SERVICE_STARTED, 0, SERVICE_STARTED},
        {"delete STARTED", deleteService, SERVICE_STARTED, 0, SERVICE_STARTED},
    };
    for (const Row &r : rows) {
        s->state = r.state;
        EXPECT_EQ(r.fn(s), r.result) << r.call;
        EXPECT_EQ(s->state, r.after) << r.call;
    }
    for (auto fn : {enableService, disableService, removeService, deleteService, freezeService, unfreezeService})
        EXPECT_EQ(fn(nullptr), -1);
    EXPECT_EQ(serviceFSM(nullptr, EVENT_ENABLE, 0, 0), -1);
    EXPECT_TRUE(calls().empty());
}

TEST_F(Model, FreezeAndUnfreezeGoThroughTheAllocation)
{
    wub_service_t *s = addNew(Def{});
    modeltest::newAllocation(s, "a1");
    s->state = SERVICE_STARTED;
    EXPECT_EQ(freezeService(s), 0);
    EXPECT_EQ(s->state, SERVICE_FROZEN);
    // Unfreezing evaluates the instances anew instead of returning to the state before the freeze:
    // one running and one tentative reach Min 2, but only as TENTATIVE, though the service was
    // STARTED.
    setCounts(s, {{INSTANCE_RUN, 1}, {INSTANCE_TENTATIVE, 1}});
    EXPECT_EQ(unfreezeService(s), 0);
    EXPECT_EQ(s->state, SERVICE_TENTATIVE);
    EXPECT_EQ(calls(), (std::vector<std::string>{"adjust svc1 1", "adjust svc1 2"}));

    kiv::model::doubles.adjustAllocation = nullptr;  // the stand-in cannot change it: 52
    // A refused adjustment must leave the state alone in both directions, or the model and the
    // master would disagree on whether the service is frozen.
    s->state = SERVICE_STARTED;
    EXPECT_EQ(freezeService(s), 52);
    EXPECT_EQ(s->state, SERVICE_STARTED);
    s->state = SERVICE_FROZEN;
    EXPECT_EQ(unfreezeService(s), 52);
    EXPECT_EQ(s->state, SERVICE_FROZEN);
}

// Events 6 and 8 are refused everywhere, with the handler's line; nothing changes.
TEST_F(Model, UnassignedEventsRefused)
{
    kivtest::DaemonLog log;
    wub_service_t *s = addNew(Def{});
    // The bound is SERVICE_TENTATIVE; a state numbered above it would not be covered. The state is
    // set again for each event, so the result of one cannot carry over into the next.
    for (int state = 0; state <= SERVICE_TENTATIVE; state++)
        for (int event : {6, 8}) {
            s->state = state;
            EXPECT_EQ(serviceFSM(s, event, 0, 0), -1);
            EXPECT_EQ(s->state, state);
        }
    s->state = SERVICE_INIT;
    serviceFSM(s, 6, 0, 0);
    bool seen = false;
    // The loop above raises the same line, so there may be more than one; the last one found
    // decides, and it has to be at level 3.
    for (auto &[level, text] : log.lines())
        if (text == "serviceINIT(): unexpected event 6 for service svc1 in INIT state")
            seen = level == 3;
    EXPECT_TRUE(seen);
}

TEST_F(Model, EnableFromDefinedGoesToInit)
{
    kivtest::FakeClock clock(1000);
    wub_service_t *s = addNew(Def{});
    s->flags = SERVICE_STATUS_DISABLED | SERVICE_STATUS_NEEDRESTART;
    s->eventFlags = SERVICE_EVENT_MIGRATING | SERVICE_EVENT_WAS_ERROR;
    EXPECT_EQ(enableService(s), 0);
    EXPECT_EQ(s->state, SERVICE_INIT);
    EXPECT_EQ(s->flags, 0);
    EXPECT_EQ(s->eventFlags, SERVICE_EVENT_WAS_ERROR);
    EXPECT_EQ(s->enableTime, 1000);
    EXPECT_EQ(serviceFSM(s, EVENT_ALLOCATED, 0, 0), -1) << "no allocation yet";
    EXPECT_EQ(s->state, SERVICE_INIT);
}

// ALLOCATING whose instances are all finished or failed goes straight to DEFINED,
// the instances and allocation freed, the allocation given back once.
TEST_F(Model, DisableAllocatingWithNothingRunning)
{
    wub_service_t *s = addNew(Def{});
    modeltest::newAllocation(s, "a1");
    s->state = SERVICE_ALLOCATING;
    addInstance(s, INSTANCE_FINISH);
    addInstance(s, INSTANCE_ERROR);
    // A full recount brings sistatecount in line with the two added instances before the service
    // is disabled. One finished and one failed make 2, still under Max 3.
    checkServiceInstances(s, nullptr, -1);
    std::vector<int> seen;
    EXPECT_EQ(disableService(s), 0);
    EXPECT_EQ(s->state, SERVICE_DEFINED);
    EXPECT_EQ(s->siList->count, 0);
    EXPECT_EQ(s->allocation, nullptr);
    EXPECT_EQ(s->flags & SERVICE_STATUS_DISABLED, SERVICE_STATUS_DISABLED);
    EXPECT_EQ(calls(), (std::vector<std::string>{"release a1", "release -"}))
        << "the second call finds the id gone";
}

TEST_F(Model, DisableStartedPassesThroughDeallocating)
{
    // Min 1 lets a single running instance hold the service in STARTED through the recount; with
    // the default of 2 it would be one short.
    wub_service_t *s = addNew(Def{.min = 1});
    modeltest::newAllocation(s, "a1");
    s->state = SERVICE_STARTED;
    wub_serviceInstance_t *si = addInstance(s, INSTANCE_RUN);
    checkServiceInstances(s, nullptr, -1);
    disableService(s);
    EXPECT_EQ(s->state, SERVICE_DEALLOCATING);
    EXPECT_NE(s->allocation, nullptr) << "the record stays until the last instance is gone";
    // The instance's state changes first, then the count: checkServiceInstances takes the old
    // state as its argument and reads the new one from the instance. Moving the count from RUN to
    // FINISH leaves nothing running, which lets the service leave DEALLOCATING.
    setServiceInstanceState(si, INSTANCE_FINISH);
    checkServiceInstances(s, si, INSTANCE_RUN);
    EXPECT_EQ(s->state, SERVICE_DEFINED);
    EXPECT_EQ(s->siList->count, 0);
    EXPECT_EQ(s->allocation, nullptr);
}

// With slots held for job controllers the instances are terminated instead of the
// allocation given back, and the service waits while delayed releases are out.
TEST_F(Model, HoldSlotKeepsTheAllocationUntilReleasesEnd)
{
    wub->WUB_HOLD_SLOT_FOR_JOB_CONTROLLER = 1;
    wub_service_t *s = addNew(Def{.min = 1});
    modeltest::newAllocation(s, "a1");
    wub_serviceInstance_t *si = addInstance(s, INSTANCE_FINISH);
    // The flag on the instance and releasingCount on the service describe the same pending release
    // and are set, and later cleared, together.
    si->flags = SI_FLAG_RELEASE;
    s->releasingCount = 1;
    s->state = SERVICE_FROZEN;  // counts without an evaluation
    checkServiceInstances(s, nullptr, -1);
    s->state = SERVICE_STARTED;
    disableService(s);
    EXPECT_EQ(s->state, SERVICE_DEALLOCATING);
    EXPECT_EQ(calls(), (std::vector<std::string>{"terminate svc1"}));
    si->flags = 0;
    s->releasingCount = 0;
    // Clearing the two fields moves nothing by itself; the service looks at them again only when
    // an event arrives.
    serviceFSM(s, EVENT_INSTANCE_STATUS, 0, 0);
    EXPECT_EQ(s->state, SERVICE_DEFINED);
    // The setting is global, so it is put back for the tests after this one.
    wub->WUB_HOLD_SLOT_FOR_JOB_CONTROLLER = 0;
}

// INIT with a kept allocation (hold-slot, or a remove with cleanup commands) gives
// it back before freeing the record: freeing alone would not tell the master.
TEST_F(Model, InitGivesAKeptAllocationBack)
{
    wub_service_t *s = addNew(Def{.cleanup = "/bin/cleanup"});
    modeltest::newAllocation(s, "a1");
    s->state = SERVICE_INIT;
    addInstance(s, INSTANCE_NULL);
    EXPECT_EQ(serviceFSM(s, EVENT_REMOVE, 0, 0), 0);
    EXPECT_EQ(s->state, SERVICE_DEFINED);
    EXPECT_EQ(s->allocation, nullptr);
    // The order is part of the check: the release comes last and still carries the id a1, so it
    // was made before the record was freed.
    EXPECT_EQ(calls(), (std::vector<std::string>{"terminate svc1", "cleanup svc1", "release a1"}));
}

TEST_F(Model, InitErrorReleasesAndKeepsTheRecord)
{
    wub_service_t *s = addNew(Def{});
    modeltest::newAllocation(s, "a1");
    s->state = SERVICE_INIT;
    // EVENT_ERROR gives the slots back as well, but the record stays, in contrast to the removal
    // in the test above, where the pointer ends up null.
    EXPECT_EQ(serviceFSM(s, EVENT_ERROR, 0, 0), 0);
    EXPECT_EQ(s->state, SERVICE_ERROR);
    EXPECT_NE(s->allocation, nullptr);
    EXPECT_EQ(calls(), (std::vector<std::string>{"release a1"}));
}

// Removing a DEFINED service runs its cleanup commands and frees it in the call.
TEST_F(Model, RemoveDefinedFreesTheService)
{
    kivtest::TempDir d;
    std::string file = d.write("svc1.xml", "<ServiceDefinition/>");
    wub_service_t *s = addNew(Def{});
    // The service's definition file is deleted along with it. The path is copied to the heap
    // because the service is freed within the call; s must not be touched afterwards, so the
    // checks go by name and path.
    s->defFile = strdup(file.c_str());
    EXPECT_EQ(removeService(s), 0);
    EXPECT_EQ(getService("svc1"), nullptr);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(calls(), (std::vector<std::string>{"cleanup svc1"}));
}

// A zombie container goes to the kill list when its instance is dismantled; other
// holders are freed and leave the container hash.
TEST_F(Model, DismantleKeepsZombiesForTheKillPass)
{
    wub_service_t *s = addNew(Def{});
    modeltest::newAllocation(s, "a1");
    s->state = SERVICE_FROZEN;
    const char *ids[] = {"z1", "c2"};
    int states[] = {DAK_CONTAINER_ZOMBIE, DAK_CONTAINER_FINISH};
    for (int i = 0; i < 2; i++) {
        wub_serviceInstance_t *si = addInstance(s, INSTANCE_FINISH);
        // Built from calloc and strdup because the model frees the record of c2 itself. The links
        // have to agree: instance to container, container to instance, and the id in the hash.
        auto *h = static_cast<wub_container_t *>(std::calloc(1, sizeof(wub_container_t)));
        h->id = strdup(ids[i]);
        h->container = static_cast<dak_container_t *>(std::calloc(1, sizeof(dak_container_t)));
        h->container->state = states[i];
        h->instance = si;
        si->container = h;
        hashinstall(wub->containers, ids[i], h);
    }
    checkServiceInstances(s, nullptr, -1);
    s->state = SERVICE_ERROR;
    disableService(s);
    EXPECT_EQ(s->state, SERVICE_DEFINED);
    // z1 outlives its instance: it stays in the hash for the kill pass, and its instance pointer
    // must be null because the instance is gone.
    wub_container_t *z = getContainer("z1");
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->onKillList, 1);
    EXPECT_EQ(z->instance, nullptr);
    EXPECT_EQ(getContainer("c2"), nullptr);
    removeFromDelList(z);
    hashrm(wub->containers, "z1");
    wub_free_container(z);
}

TEST_F(Model, CountsFollowTheThreeForms)
{
    wub_service_t *s = addNew(Def{.min = 5});
    s->state = SERVICE_FROZEN;  // ignores the status events
    wub_serviceInstance_t *a = addInstance(s, INSTANCE_RUN);
    addInstance(s, INSTANCE_RUN);
    addInstance(s, INSTANCE_HOLD);
    // With no instance and -1, everything is counted anew; with an instance and its old state, one
    // count moves to the instance's present state; with no instance but a state, that count drops
    // by one.
    EXPECT_EQ(checkServiceInstances(s, nullptr, -1), 0);
    EXPECT_EQ(s->sistatecount[INSTANCE_RUN], 2);
    EXPECT_EQ(s->sistatecount[INSTANCE_HOLD], 1);
    // Assigned directly, so the counts still say 2 running until the call below moves one: RUN 2
    // to 1, FINISH 0 to 1.
    a->state = INSTANCE_FINISH;
    checkServiceInstances(s, a, INSTANCE_RUN);
    EXPECT_EQ(s->sistatecount[INSTANCE_RUN], 1);
    EXPECT_EQ(s->sistatecount[INSTANCE_FINISH], 1);
    checkServiceInstances(s, nullptr, INSTANCE_HOLD);
    EXPECT_EQ(s->sistatecount[INSTANCE_HOLD], 0);
    EXPECT_EQ(checkServiceInstances(nullptr, nullptr, -1), -1);
}

// ---- Events and notifications ------------------------------------------------------

struct Moves {
    int mode;
    std::vector<int> path;  // states in order, the first is the start
    std::vector<int> codes;
};

TEST_F(Model, ServiceEventsByMode)
{
    // In ALL mode a step may give two codes, as 33 and 7 for STARTED to DEALLOCATING; leaving
    // FROZEN for STARTED gives 27 and not 8. In FAILURE mode 7 marks the error and 8 the first
    // return to STARTED after it; the second return is silent, as is a start with no error before.
    // Mode 7 raises nothing.
    Moves rows[] = {
        {WUB_EVENT_ALL, {SERVICE_STARTED, SERVICE_DEALLOCATING}, {33, 7}},
        {WUB_EVENT_ALL, {SERVICE_STARTED, SERVICE_HANG}, {7}},
        {WUB_EVENT_ALL, {SERVICE_FROZEN, SERVICE_ALLOCATING}, {27, 31}},
        {WUB_EVENT_ALL, {SERVICE_FROZEN, SERVICE_STARTED}, {27}},
        {WUB_EVENT_ALL, {SERVICE_STARTED, SERVICE_FROZEN, SERVICE_STARTED}, {19, 27}},
        {WUB_EVENT_ALL, {SERVICE_DEFINED, SERVICE_INIT, SERVICE_ALLOCATING, SERVICE_TENTATIVE, SERVICE_STARTED}, {29, 31, 35, 8}},
        {WUB_EVENT_ALL, {SERVICE_ALLOCATING, SERVICE_ERROR, SERVICE_DEFINED}, {}},
        {WUB_EVENT_FAILURE, {SERVICE_ALLOCATING, SERVICE_STARTED}, {}},
        {WUB_EVENT_FAILURE, {SERVICE_ALLOCATING, SERVICE_ERROR, SERVICE_ALLOCATING, SERVICE_STARTED, SERVICE_ALLOCATING, SERVICE_STARTED}, {7, 8}},
        {7, {SERVICE_ALLOCATING, SERVICE_STARTED}, {}},
    };
    for (const Moves &m : rows) {
        modeltest::EventRecorder rec;
        eventType = m.mode;
        wub_service_t *s = addNew(Def{});
        s->state = m.path[0];
        for (size_t i = 1; i < m.path.size(); i++)
            setServiceState(s, m.path[i]);
        EXPECT_EQ(rec.codes(), m.codes) << m.mode << " from " << servicestate2str(m.path[0]);
        cleanupService(s);
    }
    eventType = WUB_EVENT_ALL;
}

TEST_F(Model, SameStateRaisesNothingAndZebCodesDiffer)
{
    modeltest::EventRecorder rec;
    wub_service_t *s = addNew(Def{});
    s->state = SERVICE_STARTED;
    setServiceState(s, SERVICE_STARTED);
    EXPECT_TRUE(rec.codes().empty());
    // For the type ZEB a start is reported as 23 with a text of its own, where the rows of the
    // test above have 8.
    s->context->Type = strdup("ZEB");
    s->state = SERVICE_ALLOCATING;
    setServiceState(s, SERVICE_STARTED);
    ASSERT_EQ(rec.events().size(), 1u);
    EXPECT_EQ(rec.events()[0],
              "23|Service <svc1> started or restarted in cluster <c1>, USAGE INFORMATION: the current instance for this service is <0>.");
}

// A dependent whose condition's satisfy states hold the new state hears of it once
// per state, in either mode.
TEST_F(Model, AntecedentEventsForSatisfyStates)
{
    for (int mode : {WUB_EVENT_ALL, WUB_EVENT_FAILURE}) {
        modeltest::EventRecorder rec;
        eventType = mode;
        wub_service_t *a = addNew(Def{.name = "A"});
        wub_service_t *b = addNew(Def{.name = "B"});
        auto *dep = static_cast<wub_service_dependency *>(std::calloc(1, sizeof(wub_service_dependency)));
        dep->conditionalCount = 1;
        dep->conditional = static_cast<wub_service_depCondSrc *>(std::calloc(1, sizeof(wub_service_depCondSrc)));
        dep->conditional[0].name = strdup("B");
        dep->conditional[0].satisfyCount = 2;
        dep->conditional[0].satisfy = static_cast<int *>(std::calloc(2, sizeof(int)));
        dep->conditional[0].satisfy[0] = SERVICE_STARTED;
        dep->conditional[0].satisfy[1] = SERVICE_TENTATIVE;
        a->policy->dependency = dep;
        // The dependency is put in after addNew has listed the service, so the model has to be
        // told. Conditions set before addService, as in withConditions below, need no such call.
        kiv::model::dependentsChanged();
        b->state = SERVICE_ALLOCATING;
        setServiceState(b, SERVICE_STARTED);
        setServiceState(b, SERVICE_TENTATIVE);
        setServiceState(b, SERVICE_HANG);
        std::vector<std::string> ante;
        // In ALL mode the changes of B raise events of their own as well, so only code 44 is kept.
        for (const std::string &e : rec.events())
            if (e.rfind("44|", 0) == 0)
                ante.push_back(e);
        EXPECT_EQ(ante, (std::vector<std::string>{
                            "44|The dependency condition is satisfied for the state change to <STARTED>  for service <B> that service <A> depends on in cluster <c1>.",
                            "44|The dependency condition is satisfied for the state change to <TENTATIVE>  for service <B> that service <A> depends on in cluster <c1>."}))
            << mode;
        cleanupService(a);
        cleanupService(b);
    }
    eventType = WUB_EVENT_ALL;
}

namespace {

// A dependency whose conditions name the given services, each satisfied by STARTED.
wub_service_dependency *startedConditions(const std::vector<const char *> &names)
{
    // The caller hands the result to a service's policy. calloc leaves the fields not set here at
    // zero. A name given twice makes two conditions.
    auto *dep = static_cast<wub_service_dependency *>(std::calloc(1, sizeof(wub_service_dependency)));
    dep->conditionalCount = static_cast<int>(names.size());
    dep->conditional =
        static_cast<wub_service_depCondSrc *>(std::calloc(names.size(), sizeof(wub_service_depCondSrc)));
    for (size_t i = 0; i < names.size(); i++) {
        dep->conditional[i].name = strdup(names[i]);
        dep->conditional[i].satisfyCount = 1;
        dep->conditional[i].satisfy = static_cast<int *>(std::calloc(1, sizeof(int)));
        dep->conditional[i].satisfy[0] = SERVICE_STARTED;
    }
    return dep;
}

// The dependents named in the antecedent events of one state change of s to STARTED.
std::vector<std::string> antecedentEventsOf(wub_service_t *s)
{
    modeltest::EventRecorder rec;
    // Put back to ALLOCATING first: after an earlier call s is already STARTED, and setting the
    // same state again raises nothing.
    s->state = SERVICE_ALLOCATING;
    setServiceState(s, SERVICE_STARTED);
    std::vector<std::string> out;
    for (const std::string &e : rec.events())
        if (e.rfind("44|", 0) == 0) {
            // The text searched for has 14 characters, so at lands on the first letter of the
            // dependent's name, and the name runs to the next '>'. For "for service <B> that
            // service <A> depends on" this gives A.
            size_t at = e.find("that service <") + 14;
            out.push_back(e.substr(at, e.find('>', at) - at));
        }
    return out;
}

}  // namespace

// The dependents of a service hear of its state change in the order of the service
// list (by priority, the latest added first among equals), once per condition, as
// services come, go and have their definitions replaced.
TEST_F(Model, AntecedentEventsFollowTheServiceList)
{
    eventType = WUB_EVENT_ALL;
    wub_service_t *ante = addNew(Def{.name = "ante", .priority = 1});
    auto withConditions = [](Def d, const std::vector<const char *> &names) {
        wub_service_t *s = makeService(d);
        s->policy->dependency = startedConditions(names);
        addService(s);
        return s;
    };
    withConditions(Def{.name = "low", .priority = 2}, {"ante"});
    wub_service_t *high = withConditions(Def{.name = "high", .priority = 9}, {"other", "ante"});
    withConditions(Def{.name = "twice", .priority = 5}, {"ante", "ante"});
    withConditions(Def{.name = "unrelated", .priority = 7}, {"other"});
    wub_service_t *late = withConditions(Def{.name = "late", .priority = 5}, {"ante"});
    // high comes first with 9, then late before twice, both 5, because late was added last, then
    // low with 2. twice appears once per condition; unrelated has 7 but names only other.
    EXPECT_EQ(antecedentEventsOf(ante), (std::vector<std::string>{"high", "late", "twice", "twice", "low"}));

    cleanupService(late);
    EXPECT_EQ(antecedentEventsOf(ante), (std::vector<std::string>{"high", "twice", "twice", "low"}));

    // An update moves the new definition's conditions in.
    wub_service_t *next = makeService(Def{.name = "high", .priority = 9});
    next->policy->dependency = startedConditions({"other"});
    // next only carries the new definition: its contents move into the listed service, which keeps
    // its address, and what is left is freed afterwards. high now names other alone and drops out
    // of the order.
    moveServiceConfiguration(high, next);
    wub_free_service(next);
    EXPECT_EQ(antecedentEventsOf(ante), (std::vector<std::string>{"twice", "twice", "low"}));
    wub_service_t *unrelated = getService("unrelated");
    next = makeService(Def{.name = "unrelated", .priority = 7});
    next->policy->dependency = startedConditions({"ante"});
    moveServiceConfiguration(unrelated, next);
    wub_free_service(next);
    // unrelated now waits on ante and, with priority 7, comes before twice with 5.
    EXPECT_EQ(antecedentEventsOf(ante), (std::vector<std::string>{"unrelated", "twice", "twice", "low"}));
}

TEST_F(Model, InstanceEvents)
{
    kivtest::FakeClock clock(10000);
    struct Row {
        const char *what;
        int mode;
        int suppress;
        int flags;
        int ranFor;
        int restarts;
        std::vector<int> codes;
    } rows[] = {
        {"all: down", WUB_EVENT_ALL, 0, SI_FLAG_STOPPED, 1000, 0, {10, 9}},
        {"all: stopped by admin", WUB_EVENT_ALL, 1, SI_FLAG_STOPPED, 1000, 0, {10, 18}},
        {"failure: not announced, stable end", WUB_EVENT_FAILURE, 0, 0, 1000, 0, {9}},
        {"failure: announced once", WUB_EVENT_FAILURE, 0, SI_FLAG_ANNOUNCE, 1000, 0, {10, 9}},
        {"failure: short run, restarts used up", WUB_EVENT_FAILURE, 0, 0, 10, 0, {20}},
        {"failure: stopped on request", WUB_EVENT_FAILURE, 0, SI_FLAG_STOPPED, 10, 5, {}},
    };
    for (const Row &r : rows) {
        modeltest::EventRecorder rec;
        eventType = r.mode;
        // The first two rows differ in suppressEventLog alone: set to 1, it turns the end of a
        // stopped instance from 9 into 18.
        suppressEventLog = r.suppress;
        wub_service_t *s = addNew(Def{});
        wub_serviceInstance_t *si = addInstance(s, INSTANCE_START);
        si->flags = r.flags;
        si->restartCount = r.restarts;
        // With the clock at 10000, a run of 1000 started at 9000 and one of 10 at 9990. In FAILURE
        // mode the length counts: the long runs end with 9, the short one with 20 when no restarts
        // are left, and the stop on request in the last row raises nothing.
        si->startTime = clock.now() - r.ranFor;
        si->rusage.usage.usageLevel = 5;
        setServiceInstanceState(si, INSTANCE_RUN);
        setServiceInstanceState(si, INSTANCE_FINISH);
        EXPECT_EQ(rec.codes(), r.codes) << r.what;
        EXPECT_EQ(si->rusage.usage.usageLevel, -1) << r.what;
        EXPECT_EQ(si->flags & SI_FLAG_ANNOUNCE, 0) << r.what;
        cleanupService(s);
    }
    eventType = WUB_EVENT_ALL;
    suppressEventLog = 0;
}

TEST_F(Model, InstanceUpText)
{
    modeltest::EventRecorder rec;
    wub_service_t *s = addNew(Def{});
    wub_serviceInstance_t *si = addInstance(s, INSTANCE_START, "hostx");
    setServiceInstanceState(si, INSTANCE_RUN);
    EXPECT_EQ(rec.events(), (std::vector<std::string>{
                                "10|Service instance <svc1:1> started or restarted on host <hostx> in cluster <c1>"}));
    // A null instance is taken as nothing to do and gives 0, unlike a null service in the
    // lifecycle calls, which gives -1.
    EXPECT_EQ(setServiceInstanceState(nullptr, INSTANCE_RUN), 0);
}

// The push of DEFINED to INIT for svc1 without allocation, byte for byte, on a
// subscribed loopback channel; an instance change follows as operation 21.
TEST_F(Model, PushesToSubscribedChannels)
{
    chantest::init();
    chantest::Conn c;
    ASSERT_NE(c.ch, nullptr);
    notifyChanTab = hashmake(11);
    hashinstall(notifyChanTab, "c", c.ch);
    auto flush = [&] { EXPECT_TRUE(chantest::pump([&] { return c.ch->send->count == 0; })); };
    wub_service_t *s = addNew(Def{});
    setServiceState(s, SERVICE_INIT);
    flush();
    std::string got = c.peer->recv(48);
    // The 48 bytes are a header of seven 4-byte words and a body of 20. The second word is
    // operation 20 and the third the body's length: 4 for the string's length, 4 for svc1, 12 for
    // three more words. The sizes are passed to std::string because the text has zero bytes in it
    // and would end at the first one.
    std::string want = std::string("\x00\x00\x00\x0c\x00\x00\x00\x14\x00\x00\x00\x14", 12) + std::string(16, '\0')
        + std::string("\x00\x00\x00\x04svc1\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00", 20);
    EXPECT_EQ(kivtest::hexText(got.data(), got.size()), kivtest::hexText(want.data(), want.size()));

    wub_serviceInstance_t *si = addInstance(s, INSTANCE_START, "h1");
    si->lastError = 200;
    setServiceInstanceState(si, INSTANCE_RUN);
    flush();
    std::string head = c.peer->recv(28);
    // Checked before the copy, which reads 28 bytes whatever arrived. The words are in network
    // byte order; words[1] is the operation and words[2] the length of the body still to be read.
    ASSERT_EQ(head.size(), 28u);
    uint32_t words[7];
    std::memcpy(words, head.data(), 28);
    EXPECT_EQ(ntohl(words[1]), 21u);
    std::string body = c.peer->recv(ntohl(words[2]));
    // The record starts zeroed because XDR decoding allocates memory for strings whose pointer is
    // null; the clear call below gives it back.
    wub_service_instance_statechange rec{};
    XDR x;
    xdrmem_create(&x, body.data(), static_cast<u_int>(body.size()), XDR_DECODE);
    ASSERT_TRUE(xdr_wub_service_instance_statechange(&x, &rec));
    EXPECT_STREQ(rec.serviceName, "svc1");
    EXPECT_EQ(rec.index, 1);
    EXPECT_STREQ(rec.hostName, "h1");
    EXPECT_EQ(rec.previousState, INSTANCE_START);
    EXPECT_EQ(rec.newState, INSTANCE_RUN);
    EXPECT_STREQ(rec.errorText, dak_strerror(200));
    wub_clear_service_instance_statechange(&rec);

    // The table is swapped for an empty one to show that a change with no subscriber succeeds.
    hashreffree(notifyChanTab);
    notifyChanTab = hashmake(11);
    EXPECT_EQ(notifyServiceStateChg(s, SERVICE_DEFINED), 0) << "no channel, no message";
    hashreffree(notifyChanTab);
    // Cleared so that no later test pushes through the freed table.
    notifyChanTab = nullptr;
    EXPECT_EQ(sendBuftoChan(nullptr, "x", 1), -1);
}

}  // namespace

// The table of the service list follows the list as services come and go.
TEST_F(Model, ServiceTableFollowsTheList)
{
    auto names = [] {
        std::vector<std::string> out;
        for (wub_service_t *s : kiv::model::servicesInOrder())
            out.emplace_back(s->context->ServiceName);
        return out;
    };
    EXPECT_TRUE(names().empty());
    addNew(Def{.name = "a", .priority = 1});
    wub_service_t *b = addNew(Def{.name = "b", .priority = 5});
    addNew(Def{.name = "c", .priority = 5});
    EXPECT_EQ(names(), (std::vector<std::string>{"c", "b", "a"}));
    cleanupService(b);
    EXPECT_EQ(names(), (std::vector<std::string>{"c", "a"}));
    // d has the highest priority and goes to the front, though it is added last and to a table
    // already in use.
    addNew(Def{.name = "d", .priority = 9});
    EXPECT_EQ(names(), (std::vector<std::string>{"d", "c", "a"}));
}
