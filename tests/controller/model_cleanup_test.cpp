// Cleanup commands at removal, the choice of hosts to clean after a requirement
// change, the allocation bounds of freeze and unfreeze, the slot maximum that
// follows a new maximum of instances, and the rewrite of the instance limits in a
// definition file, against recording doubles of the master.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "controller/definitions/wubsd.h"
#include "tests/controller/grant_support.h"
#include "tests/support/daemon_log.h"

using namespace granttest;
using modeltest::Def;

namespace {

// What a cleanup start carried beyond the grant doubles' record.
struct CleanupStart {
    // Held as std::string copies, so a record stays valid after the request and the strings it
    // borrowed are gone.
    std::string allocId, host, tag, command, user, dir;
    int umask = 0;
    int envNum = 0;
};

// These three accessors hold the state of the start double. Its lambda captures nothing, so it
// reaches them as functions with static locals, and SetUp resets them for each test.
std::vector<CleanupStart> &cleanupStarts()
{
    static std::vector<CleanupStart> v;
    return v;
}

// The number of coming starts to refuse. Each refusal takes one off, so 1 fails the next start and
// lets the following ones pass.
int &startFailures()
{
    static int n = 0;
    return n;
}

// Counts successful starts. A test that clears cleanupStarts() halfway does not reset it, so the
// ids go on with c2.
int &nextId()
{
    static int n = 0;
    return n;
}

// calloc leaves idleSince, cleanupTime, cleanupMark and the container id at zero, so a test sees
// exactly which of them the code sets. The host name serves as key and as field and must be the
// same in both.
wub_hostStat_t *addStat(wub_service_t *s, const char *host, int state, const char *type = "X86_64")
{
    auto *st = static_cast<wub_hostStat_t *>(std::calloc(1, sizeof(wub_hostStat_t)));
    st->host = strdup(host);
    st->type = strdup(type);
    st->cleanupState = state;
    hashinstall(s->hostStats, host, st);
    return st;
}

class CleanupCmd : public Grants {
protected:
    void SetUp() override
    {
        Grants::SetUp();
        cleanupStarts().clear();
        startFailures() = 0;
        nextId() = 0;
        kiv::model::master.startContainer = [](dak_handle_t *, dak_container_start_req *r, char **id) {
            // Recorded before the failure is decided, so the list counts attempts and not
            // successes.
            cleanupStarts().push_back({str(r->allocId), str(r->hostName), str(r->tag), str(r->spec->command),
                                       str(r->spec->execUser), str(r->spec->workingDir), r->spec->umask,
                                       r->spec->envNum});
            if (startFailures() > 0) {
                startFailures()--;
                return fail(10);
            }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
            *id = strdup(("c" + std::to_string(++nextId())).c_str());
#pragma GCC diagnostic pop
            return 0;
        };
        static char sup[] = "S1";
        wub->supervisorAllocId = sup;
    }
    void TearDown() override
    {
        dropHoldersAndAllocations();
        wub->supervisorAllocId = nullptr;
        Grants::TearDown();
    }
    // A service with a cleanup command and an activity whose user, directory and environment can
    // be recognised in the request. The default wait of -1 stands for no configured limit, for
    // which the cleanup gets 120 seconds.
    wub_service_t *webSrv(int waitPeriod = -1, const char *name = "WebSrv")
    {
        wub_service_t *s = modeltest::addNew(Def{.name = name, .cleanup = "true"});
        dak_container_spec *act = s->context->instanceDefs[0]->activity;
        act->cleanupFinishWaitPeriod = waitPeriod;
        act->execUser = strdup("svcuser");
        act->workingDir = strdup("/var/tmp");
        act->env = static_cast<char **>(std::calloc(2, sizeof(char *)));
        act->env[0] = strdup("A=1");
        act->envNum = 1;
        return s;
    }
};

TEST_F(CleanupCmd, RemovingADefinedServiceStartsItsCleanupOnEveryHostNotCleaningAlready)
{
    kivtest::FakeClock clock(5000);
    wub_service_t *s = webSrv();
    addStat(s, "host1", 0);
    // State 2 means that a cleanup already runs on host2. The walk must not start a second one
    // there, yet it still moves the host to state 5 like the others.
    wub_hostStat_t *busy = addStat(s, "host2", 2);
    ASSERT_EQ(hasDefinedCleanup(s), 1);
    startCleanupDirectly(s);
    EXPECT_EQ(busy->cleanupState, 5);
    auto *st = static_cast<wub_hostStat_t *>(hashlookup(s->hostStats, "host1"));
    EXPECT_EQ(st->cleanupState, 5);
    ASSERT_EQ(cleanupStarts().size(), 1u);
    const CleanupStart &c = cleanupStarts()[0];
    EXPECT_EQ(c.allocId, "S1");
    EXPECT_EQ(c.host, "host1");
    EXPECT_EQ(c.tag, "cleanup-WebSrvhost1");
    EXPECT_EQ(c.command, "true");
    EXPECT_EQ(c.user, "svcuser");
    EXPECT_EQ(c.dir, "/var/tmp");
    // 18 is octal 022. webSrv sets no umask, so this is what the cleanup request gets without one.
    EXPECT_EQ(c.umask, 18);
    EXPECT_EQ(c.envNum, 1);
    ASSERT_NE(st->cleanupContainerId, nullptr);
    // The holder is registered like that of any container but has no instance. It can therefore be
    // tracked and timed out after the service itself is gone.
    wub_container_t *holder = getContainer(st->cleanupContainerId);
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(holder->instance, nullptr);
    EXPECT_STREQ(holder->container->tag, "cleanup-WebSrvhost1");
    EXPECT_STREQ(holder->container->hostName, "host1");
    EXPECT_STREQ(holder->container->allocId, "S1");
    EXPECT_EQ(holder->container->state, DAK_CONTAINER_START);
    // The limit is absolute: the clock stands at 5000 and a negative wait adds 120.
    EXPECT_EQ(holder->container->limitTime, 5000 + 120);
    // The activity keeps what it lent to the request.
    dak_container_spec *act = s->context->instanceDefs[0]->activity;
    EXPECT_STREQ(act->cleanupCommand, "true");
    EXPECT_STREQ(act->env[0], "A=1");

    // The removal itself runs the same walk, then frees the service.
    cleanupStarts().clear();
    wub_service_t *t = webSrv(30, "Other");
    addStat(t, "host3", 0);
    EXPECT_EQ(removeService(t), 0);
    ASSERT_EQ(cleanupStarts().size(), 1u);
    EXPECT_EQ(cleanupStarts()[0].tag, "cleanup-Otherhost3");
    // The second successful start in this test, hence c2. The configured wait of 30 replaces the
    // default, and the holder is still there although removeService has freed its service.
    EXPECT_EQ(getContainer("c2")->container->limitTime, 5000 + 30);
    EXPECT_EQ(getService("Other"), nullptr);
}

TEST_F(CleanupCmd, AFailedStartIsLoggedAndTheWalkGoesOn)
{
    wub_service_t *s = webSrv();
    addStat(s, "host1", 0);
    addStat(s, "host2", 0);
    // Refuses the first start only. Which host that is depends on the order of the hash table, so
    // the checks below count one started host and do not name it.
    startFailures() = 1;
    kivtest::DaemonLog log;
    startCleanupDirectly(s);
    EXPECT_EQ(cleanupStarts().size(), 2u);
    // No holder may be left for the refused start, so one container is registered after two
    // attempts.
    EXPECT_EQ(wub->containers->count, 1);
    int started = 0;
    for (const char *h : {"host1", "host2"})
        started += static_cast<wub_hostStat_t *>(hashlookup(s->hostStats, h))->cleanupState == 5;
    EXPECT_EQ(started, 1);
    bool logged = false;
    // Looks for a part of the line, up to the host name, because it is not fixed which host
    // failed.
    for (auto &[level, text] : log.lines())
        logged = logged || (level == 3 && text.find("startCleanupDirectly: failed to start cleanup command on host <")
                                                  != std::string::npos);
    EXPECT_TRUE(logged);
}

TEST_F(CleanupCmd, AServiceWithoutCleanupCommandStartsNothing)
{
    // A default definition has no cleanup command, so the known host alone is no reason to start
    // anything.
    wub_service_t *s = modeltest::addNew(Def{});
    addStat(s, "host1", 0);
    EXPECT_EQ(hasDefinedCleanup(s), 0);
    startCleanupDirectly(s);
    EXPECT_TRUE(cleanupStarts().empty());
}

// The first node of the list is a head without an entry, so the walk begins at next. Sorting
// removes the dependence on hash order.
std::vector<std::string> listed(wub_service_t *s)
{
    std::vector<std::string> v;
    for (link_t *n = s->cleanupHosts->next; n != nullptr; n = n->next)
        v.push_back(static_cast<const char *>(n->ptr));
    std::sort(v.begin(), v.end());
    return v;
}

TEST_F(CleanupCmd, TheHostsLeavingTheRequirementAndFailedOnesAreListedForCleanup)
{
    kivtest::FakeClock clock(100);
    wub_service_t *s = webSrv();
    struct Row {
        const char *host;
        int state;
        bool matches;
        int after;
        bool listed;
    } rows[] = {
        {"A", 0, false, 1, true},   // left the requirement
        {"B", 1, true, 0, false},   // matches again before its cleanup ran
        {"C", 2, true, 2, true},    // a cleanup runs
        {"D", 4, true, 4, true},    // the last cleanup failed
        {"E", 3, false, 1, true},   // timed out before, requested again
        {"F", 0, true, 0, false},   // still matching
    };
    std::vector<dak_hostinfo> hosts;
    // Each row gets statistics in its starting state, and the matching ones also go into the new
    // requirement, which then consists of B, C, D and F. A and E are the hosts that left it.
    for (const Row &r : rows) {
        addStat(s, r.host, r.state);
        if (r.matches)
            hosts.push_back(dak_hostinfo{const_cast<char *>(r.host), 0, nullptr});
    }
    EXPECT_EQ(prepareCleanup4Srv(s, static_cast<int>(hosts.size()), hosts.data()), 0);
    for (const Row &r : rows) {
        auto *st = static_cast<wub_hostStat_t *>(hashlookup(s->hostStats, r.host));
        EXPECT_EQ(st->cleanupState, r.after) << r.host;
        // The mark is a working field of the choice and has to be back at zero, otherwise the next
        // choice would start from old marks.
        EXPECT_EQ(st->cleanupMark, 0) << r.host;
    }
    EXPECT_EQ(listed(s), (std::vector<std::string>{"A", "C", "D", "E"}));
    EXPECT_EQ(static_cast<wub_hostStat_t *>(hashlookup(s->hostStats, "A"))->idleSince, 100);

    // A second choice without change lists the same hosts and keeps the time.
    clock.set(500);
    // The list is built anew and not appended to, so repeating the choice gives no duplicates.
    EXPECT_EQ(prepareCleanup4Srv(s, static_cast<int>(hosts.size()), hosts.data()), 0);
    EXPECT_EQ(listed(s), (std::vector<std::string>{"A", "C", "D", "E"}));
    // The time is set when a host enters state 1 and not again while it stays there. Otherwise
    // each new choice would restart the inactivity period and could put off the cleanup for ever.
    EXPECT_EQ(static_cast<wub_hostStat_t *>(hashlookup(s->hostStats, "A"))->idleSince, 100);

    // A null service is refused before anything is read from it.
    EXPECT_EQ(prepareCleanup4Srv(nullptr, 0, nullptr), -1);
    wub_service_t *plain = modeltest::addNew(Def{.name = "plain"});
    addStat(plain, "A", 0);
    // Host A matches nothing here, but without a cleanup command the service lists no host and
    // changes no state.
    EXPECT_EQ(prepareCleanup4Srv(plain, 0, nullptr), 0);
    EXPECT_TRUE(listed(plain).empty());
    EXPECT_EQ(static_cast<wub_hostStat_t *>(hashlookup(plain->hostStats, "A"))->cleanupState, 0);
}

// ---- Allocation bounds ------------------------------------------------------------

class AllocBounds : public Grants {
protected:
    void TearDown() override
    {
        dropHoldersAndAllocations();
        Grants::TearDown();
    }
    // A classic service holding slots on h1 under allocation A1.
    wub_service_t *holding(int slots, int max)
    {
        wub_service_t *s = allocated(Def{.max = max}, 1);
        s->context->AllocationSpecification->maxslots = max;
        dak_host g = grantOf("h1", slots);
        wub_allocatedHost_t *h = newAllocatedHost(&g, &x86.rec);
        h->siDef = getSiDef(s, h->type);
        hashinstall(s->allocation->hosts, "h1", h);
        s->allocation->allocatedSlots = slots;
        for (int i = 0; i < slots; i++) {
            wub_serviceInstance_t *si = modeltest::addInstance(s, INSTANCE_RUN);
            pushLink(h->instances, si);
        }
        // Drops what the set-up may have recorded, so the tests compare just their own requests.
        master().reallocs.clear();
        return s;
    }
};

TEST_F(AllocBounds, FreezeCapsAtTheHeldSlotsAndUnfreezeRestoresTheDefinition)
{
    wub_service_t *s = holding(6, 10);
    // Mode 1 freezes and mode 2 unfreezes. With 6 slots held and a definition of 10, the freeze
    // lowers the maximum to 6, so the master grants nothing more, and the unfreeze puts back 10.
    EXPECT_EQ(adjustAllocation(s, 1), 0);
    EXPECT_EQ(master().reallocs, std::vector<std::string>{"A1 max=6 min=0 flags=0"});
    master().reallocs.clear();
    EXPECT_EQ(adjustAllocation(s, 2), 0);
    EXPECT_EQ(master().reallocs, std::vector<std::string>{"A1 max=10 min=0 flags=0"});

    wub->WUB_HOLD_SLOT_FOR_JOB_CONTROLLER = 1;
    master().reallocs.clear();
    EXPECT_EQ(adjustAllocation(s, 1), 0);
    // The setting changes just the flags of the request; the maximum is still the 6 held slots.
    EXPECT_EQ(master().reallocs, std::vector<std::string>{"A1 max=6 min=0 flags=2"});
    wub->WUB_HOLD_SLOT_FOR_JOB_CONTROLLER = 0;

    kiv::model::master.realloc = [](dak_handle_t *, dak_reallocreq *) { return fail(24); };
    // The master's failure is turned into the controller's own code 52, not passed on as 24.
    EXPECT_EQ(adjustAllocation(s, 1), 52);
}

TEST_F(AllocBounds, UnfreezeBelowTheHeldSlotsLeavesTheCapToTheReconfiguration)
{
    wub_service_t *s = holding(6, 4);
    std::vector<int> modes;
    // The lambda captures nothing, so it reaches the local vector through this static pointer. The
    // pointer is valid until the test returns, and it is set anew on each run.
    static std::vector<int> *seen;
    seen = &modes;
    // Records the mode it is called with and stops nothing, so the 6 instances stay and just the
    // request to stop is observed.
    kiv::model::doubles.stopInstance = [](wub_service_t *, int *n, int mode) {
        seen->push_back(mode);
        *n = 0;
        return 0;
    };
    EXPECT_EQ(adjustAllocation(s, 2), 0);
    // No cap at 4 from the unfreeze itself: the reconfiguration restates the
    // definition's bounds and stops the two instances above the maximum.
    EXPECT_EQ(master().reallocs, std::vector<std::string>{"A1 max=4 min=0 flags=0"});
    EXPECT_EQ(modes, std::vector<int>{1});
    // The reconfiguration flag is cleared once the master has accepted the new bounds.
    EXPECT_EQ(s->flags & SERVICE_STATUS_RECONFIG, 0);

    kiv::model::master.realloc = [](dak_handle_t *, dak_reallocreq *) { return fail(24); };
    // Here a refusal is not an error of the unfreeze, unlike in the freeze above. It returns 0 and
    // leaves the flag set, which keeps the reconfiguration pending.
    EXPECT_EQ(adjustAllocation(s, 2), 0);
    EXPECT_NE(s->flags & SERVICE_STATUS_RECONFIG, 0);
}

TEST_F(AllocBounds, AMultiDimensionalServiceAsksForNothingMoreWhenFrozen)
{
    wub_service_t *s = holding(2, 4);
    s->isMD = 1;
    s->context->allocationRequestMd = static_cast<kiv_allocreq_md *>(std::calloc(1, sizeof(kiv_allocreq_md)));
    kiv_allocreq_md *md = s->context->allocationRequestMd;
    md->subDemandCount = 1;
    md->subDemands = static_cast<kiv_alloc_sub_demand_md **>(std::calloc(1, sizeof(void *)));
    md->subDemands[0] = static_cast<kiv_alloc_sub_demand_md *>(std::calloc(1, sizeof(kiv_alloc_sub_demand_md)));
    // Differs from the instance maximum of 4 on purpose of the check below: finding 4 there proves
    // that the unfreeze rewrote the demand.
    md->subDemands[0]->maxUnits = 7;
    md->maxUnitsPerHost = -1;
    ASSERT_EQ(isMDService(s), 1);
    // For this kind of service the request states additional units and not a total. A freeze
    // therefore asks for 0, where a classic service would restate its held slots.
    EXPECT_EQ(adjustAllocation(s, 1), 0);
    EXPECT_EQ(master().reallocs, std::vector<std::string>{"A1 units=0"});
    // Unfreezing asks for the units the maximum still allows: 4 less the 2 held.
    master().reallocs.clear();
    EXPECT_EQ(adjustAllocation(s, 2), 0);
    EXPECT_EQ(md->subDemands[0]->maxUnits, 4);
    EXPECT_EQ(master().reallocs, std::vector<std::string>{"A1 units=2"});
    kiv::model::master.reallocMd = [](dak_handle_t *, kiv_reallocreq_md *) { return fail(24); };
    EXPECT_EQ(adjustAllocation(s, 1), 52);
}

TEST_F(AllocBounds, TheSlotMaximumFollowsTheRatioAndWholeHosts)
{
    struct Row {
        const char *ratio;
        int perSlot;
        int perHost;
        int max;
        int slots;  // -1: refused
    } rows[] = {
        {nullptr, 2, 0, 5, 3},
        {"3:1", 0, 0, 7, 3},
        {"1:2", 0, 0, 5, 10},
        {"2:3", 0, 0, 5, -1},
        {"x:1", 0, 0, 5, -1},
        {"1:3", 0, 0, 1000000000, -1},
        {nullptr, 1, 4, 6, 8},      // whole hosts of 4 slots
        {"1:2", 0, 2, 3, 8},        // hosts of 4 slots
        {nullptr, 0, 0, 3, 3},      // no per-slot count: one slot each
    };
    wub_service_t *s = holding(2, 10);
    // The ratio reads instances to slots, and one side has to be 1. 7 instances at 3:1 need 7 / 3
    // rounded up, 3 slots; 5 at 1:2 need 10; 2:3 is refused. A billion at 1:3 would be 3 billion
    // slots, more than an int holds. With a limit per host the result is whole hosts: 6 instances
    // at 4 per host take 2 hosts of 4 slots, 8 in all.
    for (const Row &r : rows) {
        // The context owns the ratio string, so the previous one is freed before the next takes
        // its place.
        std::free(s->context->InstanceToSlotRatio);
        s->context->InstanceToSlotRatio = r.ratio != nullptr ? strdup(r.ratio) : nullptr;
        s->context->MaxInstancesPerSlot = r.perSlot;
        s->context->MaxInstancesPerHost = r.perHost;
        // A value that no row yields. It is set anew for each row, so a refused row shows that the
        // old maximum was left alone.
        s->context->AllocationSpecification->maxslots = 99;
        int rc = adjustMaxResByMaxInstanceForSBS(s, r.max);
        if (r.slots < 0) {
            EXPECT_EQ(rc, -1) << (r.ratio ? r.ratio : "-");
            EXPECT_EQ(s->context->AllocationSpecification->maxslots, 99);
        } else {
            // Success is reported as 2, not 0.
            EXPECT_EQ(rc, 2) << (r.ratio ? r.ratio : "-");
            EXPECT_EQ(s->context->AllocationSpecification->maxslots, r.slots) << (r.ratio ? r.ratio : "-") << " " << r.max;
        }
    }
}

// ---- The definition file --------------------------------------------------------

class LimitFile : public Grants {
protected:
    void TearDown() override
    {
        dropHoldersAndAllocations();
        Grants::TearDown();
    }
    // Writes the text to the same file name on each call, so a second call in one test replaces
    // the first document. The service gets its own copy of the path.
    wub_service_t *withFile(const std::string &text)
    {
        wub_service_t *s = modeltest::addNew(Def{});
        path_ = dir_.file("svc1.xml");
        dir_.write("svc1.xml", text);
        s->defFile = strdup(path_.c_str());
        return s;
    }
    std::string path_;
};

constexpr const char kDef[] =
    "<?xml version=\"1.0\"?>\n<ServiceDefinition>\n  <MinInstances>1</MinInstances>\n"
    "  <MaxInstances>3</MaxInstances>\n  <Other>x</Other>\n</ServiceDefinition>\n";

TEST_F(LimitFile, TheNewLimitsAreWrittenAsCountOrPercentage)
{
    wub_service_t *s = withFile(kDef);
    // Each limit comes with a flag that makes it a percentage, written with two decimals: 12.5
    // becomes 12.50%. The minimum of 0 means no change, so the file keeps its 1.
    ASSERT_EQ(updateMinMaxInstances(s, 12.5f, 1, 0.0f, 0), 0);
    std::string text = kivtest::readFile(path_);
    EXPECT_NE(text.find("<MaxInstances>12.50%</MaxInstances>"), std::string::npos) << text;
    EXPECT_NE(text.find("<MinInstances>1</MinInstances>"), std::string::npos) << text;
    EXPECT_NE(text.find("<Other>x</Other>"), std::string::npos);
    // The text held in memory must follow the file, or the two would describe different limits.
    ASSERT_NE(s->xmlText, nullptr);
    EXPECT_NE(std::string(s->xmlText).find("12.50%"), std::string::npos);

    // A count is cut to a whole number and not rounded, so 4.9 is written as 4. Both limits are
    // positive here and both are replaced, including the percentage from before.
    ASSERT_EQ(updateMinMaxInstances(s, 4.9f, 0, 2.0f, 0), 0);
    text = kivtest::readFile(path_);
    EXPECT_NE(text.find("<MaxInstances>4</MaxInstances>"), std::string::npos) << text;
    EXPECT_NE(text.find("<MinInstances>2</MinInstances>"), std::string::npos) << text;
    // The new text goes to this name first and then takes the place of the definition file, so
    // nothing may remain under it after a success.
    EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
    // A stale regular file of the temporary name is replaced.
    dir_.write("svc1.xml.tmp", "old");
    ASSERT_EQ(updateMinMaxInstances(s, 5.0f, 0, -1.0f, 0), 0);
    EXPECT_NE(kivtest::readFile(path_).find("<MaxInstances>5</MaxInstances>"), std::string::npos);
}

TEST_F(LimitFile, ALinkAtTheTemporaryNameFailsAndTouchesNothing)
{
    wub_service_t *s = withFile(kDef);
    dir_.write("target", "keep");
    // Had the writer followed the link, it would have overwritten the target. The name has to be
    // refused, not opened.
    ASSERT_EQ(symlink(dir_.file("target").c_str(), (path_ + ".tmp").c_str()), 0);
    // Allocated with libxml2's own function, as the text of a parsed document would be. It must
    // stay as it is, because the file was not changed.
    s->xmlText = reinterpret_cast<char *>(xmlStrdup(reinterpret_cast<const xmlChar *>("before")));
    EXPECT_EQ(updateMinMaxInstances(s, 7.0f, 0, 0.0f, 0), -1);
    EXPECT_EQ(kivtest::readFile(path_), kDef);
    EXPECT_EQ(kivtest::readFile(dir_.file("target")), "keep");
    EXPECT_STREQ(s->xmlText, "before");
    struct stat st;
    // lstat looks at the link itself. stat would follow it to the target and could not show that
    // the link is still there.
    ASSERT_EQ(lstat((path_ + ".tmp").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(LimitFile, UnreadableOrForeignDocumentsAreRefused)
{
    struct Row {
        const char *text;
        const char *line;
    } rows[] = {
        {"<ServiceDefinition><MaxInstances>", "updateMinMaxInstances: error parsing file "},
        {"<Other><MaxInstances>3</MaxInstances></Other>", "updateMinMaxInstances: no ServiceDefinition section in "},
    };
    for (const Row &r : rows) {
        wub_service_t *s = withFile(r.text);
        kivtest::DaemonLog log;
        EXPECT_EQ(updateMinMaxInstances(s, 7.0f, 0, 0.0f, 0), -1);
        // The refusal comes before any writing, so the document is unchanged byte for byte.
        EXPECT_EQ(kivtest::readFile(path_), r.text);
        bool found = false;
        // rfind with position 0 tests for a prefix; the file's path, which differs from run to
        // run, follows it.
        for (auto &[level, text] : log.lines())
            found = found || (level == 3 && text.rfind(r.line, 0) == 0);
        EXPECT_TRUE(found) << r.line;
        // The service is taken out of the table and the list before it is freed, so neither keeps
        // a pointer to it and the next row can add svc1 again.
        hashrm(wub->services, "svc1");
        listrm(wub->serviceList, s);
        wub_free_service(s);
    }
    EXPECT_EQ(updateMinMaxInstances(nullptr, 1.0f, 0, 1.0f, 0), -1);
}

}  // namespace
