// Dependencies of services and the requirement texts of their affinity wishes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/controller/group_support.h"
#include "tests/controller/model_support.h"
#include "tests/support/daemon_log.h"

namespace {

using modeltest::addInstance;
using modeltest::addNew;
using modeltest::calls;
using modeltest::Def;
using modeltest::Model;

// The queue gets a heap copy of its own, so callers can pass literals. The name may be that of a
// service or of a service group; which one it is gets decided when the requirement text is built.
void target(link_t *q, const char *name)
{
    enqueueLink(q, strdup(name));
}

// The conditional half stays at count 0 through calloc(). The new dependency takes the place of
// the old pointer and is not merged with it, so a service gets either this helper or
// conditional(), once.
wub_service_dependency *onStart(wub_service_t *s, std::vector<const char *> names)
{
    auto *d = static_cast<wub_service_dependency *>(std::calloc(1, sizeof(wub_service_dependency)));
    d->onStartCount = static_cast<int>(names.size());
    d->onStart = static_cast<char **>(std::calloc(names.size() + 1, sizeof(char *)));
    for (size_t i = 0; i < names.size(); i++)
        d->onStart[i] = strdup(names[i]);
    s->policy->dependency = d;
    return d;
}

// One conditional entry with the reader's defaults: satisfy STARTED, keep TENTATIVE
// and STARTED.
wub_service_dependency *conditional(wub_service_t *s, const char *name, bool group = false)
{
    auto *d = static_cast<wub_service_dependency *>(std::calloc(1, sizeof(wub_service_dependency)));
    d->conditionalCount = 1;
    // The array comes from calloc() so that a test can enlarge it with realloc() to add further
    // entries.
    d->conditional = static_cast<wub_service_depCondSrc *>(std::calloc(1, sizeof(wub_service_depCondSrc)));
    wub_service_depCondSrc &c = d->conditional[0];
    c.name = strdup(name);
    c.isServiceGroup = group ? 1 : 0;
    c.satisfyCount = 1;
    c.satisfy = static_cast<int *>(std::calloc(1, sizeof(int)));
    c.satisfy[0] = SERVICE_STARTED;
    c.keepCount = 2;
    c.keep = static_cast<int *>(std::calloc(2, sizeof(int)));
    c.keep[0] = SERVICE_TENTATIVE;
    c.keep[1] = SERVICE_STARTED;
    s->policy->dependency = d;
    return d;
}

// Level and whole text must match; a line that merely contains the text does not count.
bool logged(const kivtest::DaemonLog &log, int level, const std::string &text)
{
    for (auto &[l, t] : log.lines())
        if (l == level && t == text)
            return true;
    return false;
}

// ---- Start and keep checks ---------------------------------------------------------

TEST_F(Model, OnStartEnablesADefinedAntecedentAndWaits)
{
    wub_service_t *x = addNew(Def{.name = "X"});
    wub_service_t *s = addNew(Def{});
    // The empty name in front is passed over: it neither holds the service back nor sets it to
    // ERROR, as an unknown name does in the next test.
    onStart(s, {"", "X"});
    s->state = SERVICE_INIT;
    // The result is 0 although svc1 is still waiting, so progress has to be read from the state.
    // The same call moves X from DEFINED to INIT, which is how a dependent pulls up what it needs.
    EXPECT_EQ(initService(s), 0);
    EXPECT_EQ(x->state, SERVICE_INIT);
    EXPECT_EQ(s->state, SERVICE_INIT);
    EXPECT_TRUE(calls().empty()) << "no allocation is asked while X is not STARTED";
    x->state = SERVICE_STARTED;
    initService(s);
    EXPECT_EQ(s->state, SERVICE_ALLOCATING);
    EXPECT_EQ(calls(), (std::vector<std::string>{"acquire svc1"}));
}

TEST_F(Model, MissingAntecedentSetsError)
{
    kivtest::DaemonLog log;
    wub_service_t *s = addNew(Def{});
    onStart(s, {"X"});
    s->state = SERVICE_INIT;
    // Waiting would be pointless for a service that is not defined, so the dependent leaves INIT
    // for ERROR and the call fails.
    EXPECT_EQ(initService(s), -1);
    EXPECT_EQ(s->state, SERVICE_ERROR);
    EXPECT_TRUE(logged(log, 3, "initService(): service <X> does not exist, dependent service <svc1> is set as error"));
}

TEST_F(Model, InitServiceOnlyInInitWithoutAllocation)
{
    kivtest::DaemonLog log;
    wub_service_t *s = addNew(Def{});
    // STARTED stands for a state other than INIT here. The call refuses it with -1 and a log line,
    // and a null service gives -1 too.
    s->state = SERVICE_STARTED;
    EXPECT_EQ(initService(s), -1);
    EXPECT_TRUE(logged(log, 3, "initService(): service <svc1> is in wrong state"));
    EXPECT_EQ(initService(nullptr), -1);
}

TEST_F(Model, AllocationResultsDriveInit)
{
    // The result of the allocation request decides the next state: 0 goes on to ALLOCATING, -2
    // ends in ERROR, and -1 leaves the service in INIT, where a later call can ask again.
    // initService() itself returns 0 in all three cases.
    struct Row {
        int result;
        int state;
    } rows[] = {{0, SERVICE_ALLOCATING}, {-2, SERVICE_ERROR}, {-1, SERVICE_INIT}};
    for (Row r : rows) {
        modeltest::acquireResult() = r.result;
        wub_service_t *s = addNew(Def{});
        s->state = SERVICE_INIT;
        EXPECT_EQ(initService(s), 0);
        EXPECT_EQ(s->state, r.state) << r.result;
        // The next row adds a service under the same default name, so this one has to go first.
        cleanupService(s);
    }
    // acquireResult() is a setting shared beyond this test, so it is put back to the granting
    // value.
    modeltest::acquireResult() = 0;
}

TEST_F(Model, ConditionalSatisfyStates)
{
    kivtest::DaemonLog log;
    wub_service_t *b = addNew(Def{.name = "B"});
    wub_service_t *s = addNew(Def{});
    conditional(s, "B");
    // B is left in DEFINED, and unlike an OnStart name a conditional one is just looked at. The
    // three calls walk B through DEFINED, TENTATIVE and STARTED, and only the last is in the
    // satisfy list of conditional().
    s->state = SERVICE_INIT;
    initService(s);
    EXPECT_EQ(s->state, SERVICE_INIT);
    EXPECT_TRUE(logged(log, 4, "initService(): service <B> is in state <DEFINED>, condition is not satisfied, dependent service <svc1> is waiting"));
    b->state = SERVICE_TENTATIVE;
    initService(s);
    EXPECT_EQ(s->state, SERVICE_INIT) << "TENTATIVE is no satisfy state by default";
    b->state = SERVICE_STARTED;
    initService(s);
    EXPECT_EQ(s->state, SERVICE_ALLOCATING);
}

TEST_F(Model, GroupEntries)
{
    grouptest::Groups groups;
    // Mgone is listed in the group but never defined as a service, which is the case the second
    // call below relies on.
    grouptest::addGroup("G", {"M1", "Mgone", "M2"});
    grouptest::addGroup("Empty", {});
    wub_service_t *m1 = addNew(Def{.name = "M1"});
    wub_service_t *m2 = addNew(Def{.name = "M2"});
    m1->state = SERVICE_STARTED;
    wub_service_t *s = addNew(Def{});
    conditional(s, "G", true);
    s->state = SERVICE_INIT;
    // Each member that exists has to be in a satisfy state: M1 is STARTED, M2 is not, so the group
    // fails. Here -1 goes with a service that stays in INIT, while for the unknown group below the
    // same -1 goes with ERROR, so callers must look at the state.
    EXPECT_EQ(initService(s), -1) << "M2 is DEFINED";
    EXPECT_EQ(s->state, SERVICE_INIT);
    m2->state = SERVICE_STARTED;
    EXPECT_EQ(initService(s), 0) << "a missing member is only logged";
    EXPECT_EQ(s->state, SERVICE_ALLOCATING);

    wub_service_t *e = addNew(Def{.name = "e"});
    conditional(e, "Empty", true);
    e->state = SERVICE_INIT;
    initService(e);
    EXPECT_EQ(e->state, SERVICE_ALLOCATING) << "a group without members holds nothing back";

    wub_service_t *g = addNew(Def{.name = "g"});
    conditional(g, "NoGroup", true);
    g->state = SERVICE_INIT;
    EXPECT_EQ(initService(g), -1);
    EXPECT_EQ(g->state, SERVICE_ERROR);
}

// An antecedent leaving its keep states stops the dependent with the restart mark,
// one event for the first failing antecedent only.
TEST_F(Model, KeepFailureRestartsTheDependent)
{
    modeltest::EventRecorder rec;
    wub_service_t *b = addNew(Def{.name = "B"});
    wub_service_t *c = addNew(Def{.name = "C"});
    wub_service_t *s = addNew(Def{});
    wub_service_dependency *d = conditional(s, "B");
    // A second entry on C, failing too.
    d->conditional = static_cast<wub_service_depCondSrc *>(std::realloc(d->conditional, 2 * sizeof(wub_service_depCondSrc)));
    // realloc() leaves the added entry undefined, so it is cleared before single fields are set.
    // Its satisfy list stays empty, as this test is about the keep list.
    d->conditional[1] = {};
    d->conditional[1].name = strdup("C");
    d->conditional[1].keepCount = 1;
    d->conditional[1].keep = static_cast<int *>(std::calloc(1, sizeof(int)));
    d->conditional[1].keep[0] = SERVICE_STARTED;
    d->conditionalCount = 2;
    modeltest::newAllocation(s, "a1");
    s->state = SERVICE_ALLOCATING;
    b->state = SERVICE_TENTATIVE;
    // C keeps in STARTED alone, without TENTATIVE, so it must be STARTED for the first
    // keepService() to find both entries satisfied.
    c->state = SERVICE_STARTED;
    EXPECT_EQ(keepService(s), 0);
    EXPECT_EQ(s->state, SERVICE_ALLOCATING) << "TENTATIVE keeps by default";
    // Both antecedents fail at once, which shows that the check stops at the first: the single
    // event expected below names B and none names C.
    b->state = SERVICE_HANG;
    c->state = SERVICE_HANG;
    EXPECT_EQ(keepService(s), 0);
    EXPECT_EQ(s->state, SERVICE_DEFINED);
    // The stop leaves DEFINED with both flags set. NEEDRESTART sets this apart from a service that
    // was disabled on request, and the periodic check below takes the service up again.
    EXPECT_EQ(s->flags, SERVICE_STATUS_DISABLED | SERVICE_STATUS_NEEDRESTART);
    std::vector<std::string> unsat;
    // The recorder also keeps events of other kinds. Each begins with its number and a bar, so the
    // prefix picks out the unsatisfied conditions.
    for (const std::string &e : rec.events())
        if (e.rfind("43|", 0) == 0)
            unsat.push_back(e);
    EXPECT_EQ(unsat, (std::vector<std::string>{
                         "43|The dependency condition is no longer satisfied for the state to be <TENTATIVE,STARTED> for service <B> that service <svc1> depends on in cluster <c1>."}));

    // The periodic check enables it again; it waits in INIT for B.
    checkService(0);
    EXPECT_EQ(s->state, SERVICE_INIT);
    EXPECT_EQ(keepService(nullptr), -1);
}

TEST_F(Model, CheckServiceDeletesRemovedDefinedServices)
{
    wub_service_t *s = addNew(Def{});
    wub_service_t *auto1 = addNew(Def{.name = "auto1", .priority = 1});
    auto1->policy->StartType = 0;
    s->flags = SERVICE_STATUS_REMOVING;
    // The argument comes back unchanged, 7 for 7. After this call s points to a deleted service,
    // so the test asks for it by name and does not touch the pointer again.
    EXPECT_EQ(checkService(7), 7);
    EXPECT_EQ(getService("svc1"), nullptr);
    // A pass takes an automatic service one step further: DEFINED to INIT in the first call, INIT
    // to ALLOCATING in the second.
    EXPECT_EQ(auto1->state, SERVICE_INIT);
    checkService(0);
    EXPECT_EQ(auto1->state, SERVICE_ALLOCATING);
}

// ---- Requirement texts -----------------------------------------------------------

TEST_F(Model, HardAffinitySections)
{
    grouptest::Groups groups;
    grouptest::addGroup("G", {"M1", "M2"});
    wub_service_t *s = addNew(Def{.resreq = "R"});
    target(s->affinityHard, "A");
    target(s->affinityHard, "G");
    // This name holds a quote and a parenthesis, which would end the quoted text early and change
    // the meaning of the requirement. It is left out, while A is quoted as it is and G gives way
    // to its members M1 and M2.
    target(s->affinityHard, "x')");
    target(s->antiAffinityHard, "B");
    EXPECT_STREQ(resreqWithAffinity(s), "R samehost('A' 'M1' 'M2') diffhost('B')");
    EXPECT_STREQ(resreqForService(s), "R samehost('A' 'M1' 'M2') diffhost('B')");
}

TEST_F(Model, SoftAffinityComesFirst)
{
    grouptest::Groups groups;
    grouptest::addGroup("BC", {"B", "C"});
    grouptest::addGroup("Empty", {});
    // Preferred hosts are added and avoided ones subtracted in one order() text, put in front of
    // the requirement without a blank. A group is subtracted member by member, so BC gives
    // -'@B'-'@C'. With nothing preferred a 0 leads, so that the subtraction has a left side.
    struct Row {
        std::vector<const char *> preferred, avoided;
        const char *want;
    } rows[] = {
        {{"A"}, {}, "order('@A')R"},
        {{"A"}, {"BC"}, "order('@A'-'@B'-'@C')R"},
        {{}, {"B"}, "order(0-'@B')R"},
    };
    for (const Row &r : rows) {
        // makeService() does not enter the service in the model as addNew() does, so the test
        // frees it itself.
        wub_service_t *s = modeltest::makeService(Def{.resreq = "R"});
        for (const char *p : r.preferred)
            target(s->affinitySoft, p);
        for (const char *a : r.avoided)
            target(s->antiAffinitySoft, a);
        EXPECT_STREQ(resreqWithAffinity(s), r.want);
        wub_free_service(s);
    }
    wub_service_t *s = modeltest::makeService(Def{.resreq = "R"});
    // A group without members still leaves its clause in the text, though with nothing between the
    // parentheses. A queue without any target gives no clause at all, as ExpansionSizes checks.
    target(s->affinityHard, "Empty");
    EXPECT_STREQ(resreqWithAffinity(s), "R samehost()");
    wub_free_service(s);
    wub_service_t *plain = modeltest::makeService(Def{.resreq = "R"});
    // Comparing two char pointers here compares addresses: with no wishes and no slots to add, no
    // new text is made, and the result belongs to the definition.
    EXPECT_EQ(resreqForService(plain), plain->context->AllocationSpecification->resourceRequirement)
        << "the very text of the definition";
    wub_free_service(plain);
}

TEST_F(Model, SlotConsumption)
{
    // slots goes in and comes out. Above 1 it wins: "consume(slot=2)" with 4 becomes
    // "consume(slot=4)", and a text without the clause gets it appended. At 1 the number in the
    // text wins and is handed back, so slot=5 turns slots into 5, and slot=0 gives 0 and no text.
    // A clause without its closing parenthesis is left alone.
    struct Row {
        const char *req;
        int slots;
        const char *want;  // null: no text
        int slotsAfter;
    } rows[] = {
        {"R", 4, "Rconsume(slot=4)", 4},
        {"R consume(slot=2) x", 4, "R consume(slot=4) x", 4},
        {"", 3, "consume(slot=3)", 3},
        {"R", 1, nullptr, 1},
        {"R consume(slot=5)", 1, "R consume(slot=5)", 5},
        {"R consume(slot=0)", 1, nullptr, 0},
        {"R consume(slot=2", 4, nullptr, 4},
    };
    for (const Row &r : rows) {
        // The call writes to its second argument, so it works on a copy of the row's value.
        int slots = r.slots;
        const char *got = resreqWithConsume(r.req, &slots);
        if (r.want == nullptr)
            EXPECT_EQ(got, nullptr) << r.req;
        else
            EXPECT_STREQ(got, r.want) << r.req;
        EXPECT_EQ(slots, r.slotsAfter) << r.req;
    }
    // The ratio 1:4 yields four slots per instance, hence slot=4. With isMD set the ratio has no
    // effect on the text.
    wub_service_t *s = modeltest::makeService(Def{.resreq = "R", .ratio = "1:4"});
    EXPECT_STREQ(resreqForService(s), "Rconsume(slot=4)");
    s->isMD = 1;
    EXPECT_STREQ(resreqForService(s), "R");
    wub_free_service(s);
}

TEST_F(Model, AffinityCheckOnHosts)
{
    grouptest::Groups groups;
    grouptest::addGroup("G", {"M1"});
    wub_service_t *m1 = addNew(Def{.name = "M1"});
    wub_serviceInstance_t *t = addInstance(m1, INSTANCE_START, "HostA");
    // The check looks at the container of an instance, so one in state START is built by hand and
    // linked in both directions.
    t->container = static_cast<wub_container_t *>(std::calloc(1, sizeof(wub_container_t)));
    t->container->id = strdup("c1");
    t->container->container = static_cast<dak_container_t *>(std::calloc(1, sizeof(dak_container_t)));
    t->container->container->state = DAK_CONTAINER_START;
    t->container->instance = t;

    // The last argument turns the question round: 0 asks whether the service is on the host, 1
    // whether it is absent. M1 on HostA gives 1 and 0, nobody gives 0 and 1. Host names match
    // regardless of case, HostA with hosta.
    EXPECT_EQ(checkAffinity("M1", "hosta", 0), 1) << "a starting container already counts";
    EXPECT_EQ(checkAffinity("M1", "hosta", 1), 0);
    EXPECT_EQ(checkAffinity("M1", "hostb", 0), 0);
    EXPECT_EQ(checkAffinity("nobody", "hosta", 0), 0);
    EXPECT_EQ(checkAffinity("nobody", "hosta", 1), 1);

    wub_service_t *s = addNew(Def{});
    wub_serviceInstance_t *si = addInstance(s, INSTANCE_NULL, "hosta");
    // G stands for M1, which is on this host, so the wish holds. The wishes are joined by and: the
    // second one, away from nobody, changes nothing, but the third, away from M1, fails and
    // decides the result.
    target(s->affinityHard, "G");
    EXPECT_EQ(checkServiceAffinity(si), 1);
    target(s->antiAffinityHard, "nobody");
    EXPECT_EQ(checkServiceAffinity(si), 1);
    target(s->antiAffinityHard, "M1");
    EXPECT_EQ(checkServiceAffinity(si), 0);
}

TEST_F(Model, ExpansionSizes)
{
    grouptest::Groups groups;
    grouptest::addGroup("G", {"M1", "M22"});
    grouptest::addGroup("Empty", {});
    EXPECT_EQ(expandAffinityTargetSize("A", " ", "'", "'"), 3);
    EXPECT_EQ(expandAffinityTargetSize("A", nullptr, nullptr, nullptr), 1);
    // For a group each member is counted with its marks and one separator: 2+1+3 for M1 and 3+1+3
    // for M22, together 13. The text checked below has 12 characters, since no separator follows
    // the last member. A single name is counted without one, so 'A' is 3.
    EXPECT_EQ(expandAffinityTargetSize("G", "+", "'@", "'"), (2 + 1 + 3) + (3 + 1 + 3));
    EXPECT_EQ(expandAffinityTargetSize("Empty", " ", "'", "'"), 0);
    EXPECT_STREQ(expandAffinityTarget("G", "+", "'@", "'"), "'@M1'+'@M22'");
    EXPECT_STREQ(expandAffinityTarget("Empty", " ", "'", "'"), "");
    link_t *none = initLink();
    EXPECT_EQ(affinityToClause("samehost(", ")", none), nullptr);
    EXPECT_EQ(affinityToOrder(none, none), nullptr);
    finLink(none);
}

}  // namespace
