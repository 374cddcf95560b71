// Container state changes as dakkd pushes them: the instance's new state, the
// restart decision on the replaceable clock, exit values that block a host, the
// made-up end of a container already gone, user information and its commands, and
// the small text helpers of the handler.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "controller/server/wubserver.h"
#include "tests/controller/event_support.h"

using namespace eventtest;
using granttest::instancesOf;
using granttest::master;
using modeltest::Def;

namespace {

// Sets the count together with the array, because the count alone bounds how many entries
// isExitWithSpecifiedValue reads. The old array pointer is overwritten without being released, so
// use this once per service.
void setBlockValues(wub_service_t *s, std::vector<int> values)
{
    s->policy->blockHostExitValueCount = static_cast<int>(values.size());
    s->policy->BlockHostExitValues = static_cast<int *>(std::calloc(values.size(), sizeof(int)));
    for (size_t i = 0; i < values.size(); i++)
        s->policy->BlockHostExitValues[i] = values[i];
}

// Returns a copy of the id, so the text stays usable after the change handler has dropped or
// replaced the container. An instance without a container gives "-".
std::string containerOf(wub_serviceInstance_t *si)
{
    return si->container != nullptr ? si->container->id : "-";
}

// The clock makes the run times exact: the ends come at 10030, 10060 and 10090, each after a 30 s
// run. With MaxRestarts at 2 the first two raise the count to 1 and 2 and start a new container,
// and the third finds the limit used up and leaves the instance in FINISH.
TEST_F(Events, QuickEndsAreRestartedUntilMaxRestartsAndALongRunResetsTheCount)
{
    kivtest::FakeClock clock(10000);
    wub_service_t *s = running(Def{.max = 1}, 1);
    s->policy->MaxRestarts = 2;
    wub_serviceInstance_t *si = instancesOf(s)[0];
    ASSERT_EQ(si->state, INSTANCE_RUN);
    // Each end 30 s after its start counts as a failed start.
    for (int expected : {1, 2}) {
        clock.advance(30);
        // The id has to be copied before the change, since the restart gives the instance another
        // container and the old record leaves the table.
        std::string old = containerOf(si);
        ASSERT_EQ(change(old.c_str(), DAK_CONTAINER_FINISH, 1 << 8), 0);
        EXPECT_EQ(si->state, INSTANCE_START);
        EXPECT_EQ(si->restartCount, expected);
        EXPECT_EQ(getContainer(old.c_str()), nullptr);
        // The new container must be reported as running before the next round. Otherwise its end
        // would be that of a starting container, which follows other rules and gives ERROR unless
        // retries are on.
        ASSERT_EQ(change(containerOf(si).c_str(), DAK_CONTAINER_RUN), 0);
    }
    clock.advance(30);
    std::string last = containerOf(si);
    ASSERT_EQ(change(last.c_str(), DAK_CONTAINER_FINISH, 1 << 8), 0);
    EXPECT_EQ(si->state, INSTANCE_FINISH);
    // One start from running() and two restarts make 3; the third end adds none.
    EXPECT_EQ(master().starts.size(), 3u);
    EXPECT_EQ(s->sistatecount[INSTANCE_FINISH], 1);

    // After a long run the same end restarts with the count back at 0.
    wub_service_t *t = running(Def{.name = "svc2", .max = 1}, 1);
    t->policy->MaxRestarts = 2;
    wub_serviceInstance_t *ti = instancesOf(t)[0];
    // The count is put at the limit by hand, so that only a reset can explain the restart. The
    // container has run 400 s when it ends, and the count goes back to 0 instead of blocking the
    // start.
    ti->restartCount = 2;
    clock.advance(400);
    ASSERT_EQ(change(containerOf(ti).c_str(), DAK_CONTAINER_FINISH), 0);
    EXPECT_EQ(ti->state, INSTANCE_START);
    EXPECT_EQ(ti->restartCount, 0);
}

// MaxRestarts is left as the service came. Five runs of 10 s each end in a restart, and the count
// still rises with each of them, so it reaches 5 without stopping anything.
TEST_F(Events, WithoutALimitQuickEndsRestartForever)
{
    kivtest::FakeClock clock(10000);
    wub_service_t *s = running(Def{.max = 1}, 1);
    wub_serviceInstance_t *si = instancesOf(s)[0];
    for (int i = 0; i < 5; i++) {
        clock.advance(10);
        ASSERT_EQ(change(containerOf(si).c_str(), DAK_CONTAINER_FINISH), 0);
        EXPECT_EQ(si->state, INSTANCE_START);
        ASSERT_EQ(change(containerOf(si).c_str(), DAK_CONTAINER_RUN), 0);
    }
    EXPECT_EQ(si->restartCount, 5);
}

// A listed exit value suppresses the restart at once, but the host is blocked only when its last
// instance has ended. Both instances are on h1, so the first end just leaves FINISH behind and the
// second one triggers the block, the release and the removal of the instances.
TEST_F(Events, AnExitValueListedBlocksTheHostOnceEveryInstanceThereEnded)
{
    modeltest::EventRecorder events;
    kivtest::FakeClock clock(10000);
    wub_service_t *s = running(Def{.max = 2}, 2);
    setBlockValues(s, {3});
    std::vector<wub_serviceInstance_t *> all = instancesOf(s);
    ASSERT_EQ(change(containerOf(all[0]).c_str(), DAK_CONTAINER_FINISH, 3), 0);
    // The other instance still runs: nothing is blocked, and the first is not restarted.
    EXPECT_EQ(all[0]->state, INSTANCE_FINISH);
    EXPECT_EQ(hashlookup(s->allocation->blockedHosts, "h1"), nullptr);
    EXPECT_TRUE(master().releases.empty());

    ASSERT_EQ(change(containerOf(all[1]).c_str(), DAK_CONTAINER_FINISH, 3), 0);
    EXPECT_NE(hashlookup(s->allocation->blockedHosts, "h1"), nullptr);
    EXPECT_EQ(granttest::heldHost(s, "h1"), nullptr);
    EXPECT_EQ(s->siList->count, 0);
    // Both slots of h1 go back in a single release, not one per instance, and the start count
    // stays at the two original starts.
    EXPECT_EQ(master().releases, std::vector<std::string>{"A1 h1:2 flags=2"});
    EXPECT_EQ(master().starts.size(), 2u);
    EXPECT_EQ(events.events().back(), "39|Host <h1> was blocked for service <svc1> because of exit code <3>");
}

// The status 255 has bit 0x80 set and is read as 255 - 256 = -1, which is the value listed. The
// service has a single instance, so its end leaves the host empty and the block follows
// immediately.
TEST_F(Events, AnExitStatusWithBit0x80CountsBelowZero)
{
    wub_service_t *s = running(Def{.max = 1}, 1);
    setBlockValues(s, {-1});
    ASSERT_EQ(change("c1", DAK_CONTAINER_FINISH, 255), 0);
    EXPECT_NE(hashlookup(s->allocation->blockedHosts, "h1"), nullptr);
    wub_service_policy p{};
    // The array holds two values but the count says one, so 3 matches and -1 does not, although it
    // is in memory right behind. A null policy matches nothing.
    int values[] = {3, -1};
    p.BlockHostExitValues = values;
    p.blockHostExitValueCount = 1;
    EXPECT_EQ(isExitWithSpecifiedValue(3, &p), 1);
    EXPECT_EQ(isExitWithSpecifiedValue(-1, &p), 0);
    EXPECT_EQ(isExitWithSpecifiedValue(3, nullptr), 0);
}

// No RUN is reported here, so both containers end while still starting. By default that gives
// ERROR and no new start; with WUB_SERVICE_START_FAIL_RETRY set the second instance gets a third
// start instead.
TEST_F(Events, TheEndOfAStartingContainerIsAnErrorUnlessRetriesAreOn)
{
    kivtest::FakeClock clock(10000);
    wub_service_t *s = allocated(Def{.max = 2}, 1);
    dak_host g = granttest::grantOf("h1", 2);
    ASSERT_EQ(addResource2Alloc(s->allocation, &g, &x86.rec), 0);
    checkServiceInstances(s, nullptr, -1);
    std::vector<wub_serviceInstance_t *> all = instancesOf(s);
    ASSERT_EQ(change("c1", DAK_CONTAINER_FINISH), 0);
    EXPECT_EQ(all[0]->state, INSTANCE_ERROR);
    EXPECT_EQ(master().starts.size(), 2u);
    wub->WUB_SERVICE_START_FAIL_RETRY = 1;
    ASSERT_EQ(change("c2", DAK_CONTAINER_FINISH), 0);
    EXPECT_EQ(all[1]->state, INSTANCE_START);
    EXPECT_EQ(master().starts.size(), 3u);
    // The two instances took different ways, so the per-state counters must show one in each
    // state.
    EXPECT_EQ(s->sistatecount[INSTANCE_ERROR], 1);
    EXPECT_EQ(s->sistatecount[INSTANCE_START], 1);
}

// Four instances of one service each take a different change, which lets the counters at the end
// prove that no change touched a neighbour.
TEST_F(Events, ChangesThatEndInAStateWithoutRestart)
{
    kivtest::FakeClock clock(10000);
    wub_service_t *s = running(Def{.max = 4}, 4);
    std::vector<wub_serviceInstance_t *> all = instancesOf(s);
    // A late START report changes nothing.
    EXPECT_EQ(change("c1", DAK_CONTAINER_START), 0);
    EXPECT_EQ(all[0]->state, INSTANCE_RUN);
    // A failure indicator makes the end an error.
    containerstatechg c{};
    c.containerId = const_cast<char *>("c2");
    c.state = DAK_CONTAINER_FINISH;
    c.info4 = 1;
    EXPECT_EQ(do_containerStateChange(&c, 1), 0);
    EXPECT_EQ(all[1]->state, INSTANCE_ERROR);
    // Held instances end in HOLD and lose their container.
    all[2]->flags |= SI_FLAG_KILL;
    EXPECT_EQ(change("c3", DAK_CONTAINER_FINISH), 0);
    EXPECT_EQ(all[2]->state, INSTANCE_HOLD);
    EXPECT_EQ(all[2]->container, nullptr);
    // The kill mark is used up by the change to HOLD. If it stayed, a later end of the same
    // instance would be taken for another hold.
    EXPECT_EQ(all[2]->flags & SI_FLAG_KILL, 0);
    EXPECT_EQ(getContainer("c3"), nullptr);
    clock.advance(5);
    EXPECT_EQ(change("c4", DAK_CONTAINER_UNKNOWN), 0);
    EXPECT_EQ(all[3]->state, INSTANCE_UNKNOWN);
    // The time comes from the replaceable clock, 10000 + 5. Unlike an ended container, one in
    // state UNKNOWN keeps its record in the table, so later reports can still find it.
    EXPECT_EQ(all[3]->beginUnknownTime, 10005);
    EXPECT_EQ(getContainer("c4")->container->state, DAK_CONTAINER_UNKNOWN);
    EXPECT_EQ(s->sistatecount[INSTANCE_RUN], 1);
    EXPECT_EQ(s->sistatecount[INSTANCE_ERROR], 1);
    EXPECT_EQ(s->sistatecount[INSTANCE_HOLD], 1);
    EXPECT_EQ(s->sistatecount[INSTANCE_UNKNOWN], 1);
    // Still the four starts from running(): neither the error, the hold nor the unknown state
    // started a replacement.
    EXPECT_EQ(master().starts.size(), 4u);
    // A container that is not the controller's.
    EXPECT_EQ(change("nosuch", DAK_CONTAINER_FINISH), -1);
    EXPECT_EQ(change("nosuch", DAK_CONTAINER_RUN), -1);
}

// The default URL is set on the activity before the host is granted, so it is in place when the
// RUN report arrives. That report then fills the user information, with the keyword replaced by
// the instance's host h1.
TEST_F(Events, ARunningContainerGivesItsProcessAndTheDefaultUserInfo)
{
    wub_service_t *s = allocated(Def{.max = 1}, 1);
    s->context->instanceDefs[0]->activity->defaultURL = strdup("http://${HOSTNAME}:8080/");
    dak_host g = granttest::grantOf("h1", 1);
    ASSERT_EQ(addResource2Alloc(s->allocation, &g, &x86.rec), 0);
    modeltest::EventRecorder events;
    containerstatechg c{};
    c.containerId = const_cast<char *>("c1");
    c.state = DAK_CONTAINER_RUN;
    c.pid = 4242;
    c.startTime = 777;
    ASSERT_EQ(do_containerStateChange(&c, 1), 0);
    wub_serviceInstance_t *si = instancesOf(s)[0];
    EXPECT_STREQ(si->userInfo, "http://h1:8080/");
    EXPECT_EQ(si->containerPid, 4242);
    EXPECT_EQ(si->containerStartTime, 777);
    // The process id is kept twice, in the instance and in the container record, and both must
    // follow the report.
    EXPECT_EQ(si->container->container->pid, 4242);
    std::vector<std::string> raised = events.events();
    ASSERT_FALSE(raised.empty());
    // The maximum is 1, so the first running instance already reaches it and raises this event
    // last.
    EXPECT_EQ(raised.back(),
              "37|Service <svc1> has reached the maximum number of instances. The maximum number of instances for "
              "this service is <1>.");
}

// The signal double fails with 16, which the release takes as a container that no longer exists.
// No FINISH report will come for it, so the handler is fed a made-up one and the instance is
// settled within the same call.
TEST_F(Events, AMadeUpEndSettlesAnInstanceBeingReleased)
{
    wub_service_t *s = running(Def{.max = 2}, 2);
    std::vector<wub_serviceInstance_t *> all = instancesOf(s);
    wub->WUB_HOLD_SLOT_FOR_JOB_CONTROLLER = 1;
    kiv::model::master.signalContainer = [](dak_handle_t *, dak_container_signal_req *) { return granttest::fail(16); };
    // Already gone at the master: the end is made up and the instance goes.
    EXPECT_EQ(delayReleaseInstance(all[0], SI_FLAG_RELEASE, 1), 0);
    EXPECT_EQ(getContainer("c1"), nullptr);
    // From here on all[0] is no longer in the service's list, and the test does not touch that
    // pointer again.
    EXPECT_EQ(instancesOf(s), std::vector<wub_serviceInstance_t *>{all[1]});
    EXPECT_EQ(s->releasingCount, 0);
    // A stop mark without release ends in NULL, a hold mark in HOLD.
    all[1]->flags |= SI_FLAG_RELEASE_GONE | SI_FLAG_STOPPED;
    EXPECT_EQ(simulateReleaseInstanceResult(all[1], SI_FLAG_RELEASE_GONE, 1), 0);
    EXPECT_EQ(all[1]->state, INSTANCE_NULL);
    EXPECT_EQ(all[1]->container, nullptr);
    EXPECT_EQ(all[1]->flags, 0);
    // The instance has lost its container in the step before, so the mark alone decides the state:
    // KILL leads to HOLD, where STOPPED led to NULL.
    all[1]->flags = SI_FLAG_KILL;
    EXPECT_EQ(simulateReleaseInstanceResult(all[1], SI_FLAG_RELEASE_GONE, 1), 0);
    EXPECT_EQ(all[1]->state, INSTANCE_HOLD);
    EXPECT_EQ(s->sistatecount[INSTANCE_HOLD], 1);
}

// This record belongs to no service instance; the allocation id, equal to supervisorAllocId, is
// what identifies it. RUN leaves the record in the table and FINISH takes it out.
TEST_F(Events, ACleanupContainerRecordGoesWhenItFinishes)
{
    static char supervisor[] = "S1";
    wub->supervisorAllocId = supervisor;
    auto *h = static_cast<wub_container_t *>(std::calloc(1, sizeof(wub_container_t)));
    h->id = strdup("k1");
    h->container = static_cast<dak_container_t *>(std::calloc(1, sizeof(dak_container_t)));
    hashinstall(wub->containers, h->id, h);
    containerstatechg c{};
    c.containerId = const_cast<char *>("k1");
    c.allocId = supervisor;
    c.state = DAK_CONTAINER_RUN;
    EXPECT_EQ(do_containerStateChange(&c, 1), 0);
    EXPECT_EQ(getContainer("k1"), h);
    c.state = DAK_CONTAINER_FINISH;
    EXPECT_EQ(do_containerStateChange(&c, 1), 0);
    EXPECT_EQ(getContainer("k1"), nullptr);
    // The id is a static array and not heap memory, so the global pointer is cleared before the
    // fixture cleans up.
    wub->supervisorAllocId = nullptr;
}

// Items are separated by semicolons and a command counts only in first place. With url=x in front
// the text is merely stored; with KIVSC_CMD in front the service is disabled.
TEST_F(Events, OnlyTheFirstUserInfoItemIsACommand)
{
    wub_service_t *s = running(Def{.max = 1}, 1);
    containerUserInfoUpdate u{};
    u.containerId = const_cast<char *>("c1");
    u.userInfo = const_cast<char *>("url=x;KIVSC_CMD=SHUTDOWN_SERVICE");
    EXPECT_EQ(do_containerUserInfoChange(&u), 0);
    EXPECT_STREQ(instancesOf(s)[0]->userInfo, "url=x;KIVSC_CMD=SHUTDOWN_SERVICE");
    EXPECT_EQ(s->flags & SERVICE_STATUS_DISABLED, 0);
    u.userInfo = const_cast<char *>("KIVSC_CMD=SHUTDOWN_SERVICE;url=x");
    EXPECT_EQ(do_containerUserInfoChange(&u), 0);
    EXPECT_NE(s->flags & SERVICE_STATUS_DISABLED, 0);
    u.containerId = const_cast<char *>("nosuch");
    EXPECT_EQ(do_containerUserInfoChange(&u), -1);
    // The container is still the unknown one, yet the result is 0: missing user information is
    // accepted before the container is looked up.
    u.userInfo = nullptr;
    EXPECT_EQ(do_containerUserInfoChange(&u), 0);
}

// One entry in groupNames is enough to refuse the removal, and the service must still be found by
// name afterwards. A null service gives the same -1.
TEST_F(Events, AServiceInAGroupIsNotRemovedOnRequest)
{
    wub_service_t *s = modeltest::addNew(Def{});
    auto *n = static_cast<wub_service_name_t *>(std::calloc(1, sizeof(wub_service_name_t)));
    n->name = strdup("g1");
    listpush(s->groupNames, n);
    EXPECT_EQ(deleteServiceFromMonitor(s), -1);
    EXPECT_EQ(getService("svc1"), s);
    EXPECT_EQ(deleteServiceFromMonitor(nullptr), -1);
}

// The host name contains a comma and an equals sign, which webguiPluginSpec answers with an empty
// text. The plug-ins loaded so far must then stay, and the instance still has to reach RUN.
TEST_F(Events, AWebguiHostOutsideTheSpecificationSyntaxKeepsThePlugins)
{
    modeltest::EventRecorder events;
    wub_service_t *s = allocated(Def{.name = "WEBGUI", .max = 1}, 1);
    dak_host g = granttest::grantOf("h1,SINK=other", 1);
    ASSERT_EQ(addResource2Alloc(s->allocation, &g, &x86.rec), 0);
    ASSERT_EQ(change("c1", DAK_CONTAINER_RUN), 0);
    EXPECT_EQ(instancesOf(s)[0]->state, INSTANCE_RUN);
    // The recorder still loaded: the instance's events after the change reach it.
    size_t before = events.events().size();
    ASSERT_GT(before, 0u);
    event_trigger_msg("kiv_sc", 10, "after");
    // Exactly one more event shows that the recorder is loaded once, neither dropped nor doubled.
    EXPECT_EQ(events.events().size(), before + 1);
}

// Only the first keyword is replaced, as the third case shows. A URL without the keyword gives
// null, the same as a null URL, so null means that there was nothing to substitute. The caller
// frees the result.
TEST(ContainerTexts, TheHostNameTakesThePlaceOfTheKeyword)
{
    struct Case {
        const char *url, *want;
    } cases[] = {
        {"http://${HOSTNAME}:80/x", "http://h1:80/x"},
        {"${HOSTNAME}", "h1"},
        {"${HOSTNAME}/${HOSTNAME}", "h1/${HOSTNAME}"},
        {"http://localhost/", nullptr},
        {nullptr, nullptr},
    };
    for (const Case &c : cases) {
        char *got = wub_sub_HOSTNAME_in_defaultURL(c.url, "h1");
        if (c.want == nullptr)
            EXPECT_EQ(got, nullptr) << c.url;
        else
            EXPECT_STREQ(got, c.want);
        std::free(got);
    }
}

// Repeated alternatives collapse: A, B, A counts 2. The select part may follow another section and
// need not compare hname. An unclosed parenthesis, no select part or no text gives -1, which keeps
// these cases apart from a real count.
TEST(ContainerTexts, SelectAlternativesAreCountedOnce)
{
    struct Case {
        const char *resreq;
        int want;
    } cases[] = {
        {"select(hname==A || hname==B || hname==A)", 2},
        {"select(hname==A || hname==B)", 2},
        {"select(hname==A)", 1},
        {"order(mem) select(type==X86_64)", 1},
        {"select(hname==A", -1},
        {"order(mem)", -1},
        {nullptr, -1},
    };
    for (const Case &c : cases) {
        dak_allocreq r{};
        r.resourceRequirement = const_cast<char *>(c.resreq);
        EXPECT_EQ(countSelectHost(&r), c.want) << (c.resreq != nullptr ? c.resreq : "null");
    }
    EXPECT_EQ(countSelectHost(nullptr), -1);
}

// The whole NAME=value entry is compared, so the shorter ZEQ does not match ZEQ_HA although it is
// a prefix of it.
TEST(ContainerTexts, AnEnvironmentEntryMatchesExactly)
{
    dak_container_spec *a = dak_create_containerSpec();
    a->env = static_cast<char **>(std::calloc(2, sizeof(char *)));
    a->env[0] = strdup("KIV_APP_TYPE=ZEQ_HA");
    a->env[1] = strdup("KIV_APP_ERROR_MIGRATE=ENABLED");
    a->envNum = 2;
    EXPECT_EQ(findEnvVar(a, "KIV_APP_TYPE=ZEQ_HA"), 1);
    EXPECT_EQ(findEnvVar(a, "KIV_APP_TYPE=ZEQ"), 0);
    EXPECT_EQ(findEnvVar(nullptr, "KIV_APP_TYPE=ZEQ_HA"), 0);
    dak_free_containerSpec(a);
}

TEST(ContainerTexts, TheWebguiSpecificationKeepsItsSyntaxAndBound)
{
    using kiv::server::webguiPluginSpec;
    EXPECT_EQ(webguiPluginSpec(nullptr, "h1", "/etc/mibs", 7884),
              "eventplugin_snmp[SINK=h1,MIBDIRS=/etc/mibs,TRAPPORT=7884,WEBGUI=1]");
    // An existing specification ending in a bracket is extended inside it: the closing bracket
    // gives way to a semicolon, the new parameters follow, and the bracket closes again.
    EXPECT_EQ(webguiPluginSpec("evrec[/tmp/e]", "h1", "/m", 1), "evrec[/tmp/e;SINK=h1,MIBDIRS=/m,TRAPPORT=1,WEBGUI=1]");
    EXPECT_EQ(webguiPluginSpec("snmp", "h1", "/m", 1), "snmp;SINK=h1,MIBDIRS=/m,TRAPPORT=1,WEBGUI=1]");
    // A host that would add parameters or plug-ins is refused.
    for (const char *host : {"h1,SINK=evil", "h1;x", "h1]y[", "a=b"})
        EXPECT_EQ(webguiPluginSpec(nullptr, host, "/m", 1), "") << host;
    // This host contains nothing but letters, so its length is the only reason left for the
    // refusal.
    EXPECT_EQ(webguiPluginSpec(nullptr, std::string(1100, 'h').c_str(), "/m", 1), "");
}

}  // namespace
