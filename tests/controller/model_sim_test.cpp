// Grants, starts and terminations against the stand-in master daemon: the
// controller's model asks for the allocation, turns the pushed grant into
// containers that really run, gives a closed host back and ends instances in one
// request batch.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "client/dakevent.h"
#include "tests/client/peer.h"
#include "tests/controller/grant_support.h"
#include "tests/sim/simfixture.h"

using namespace granttest;
using modeltest::Def;

namespace {

// The grants pushed to the controller's handle: host, slots and string attributes.
struct Granted {
    std::string host;
    int slots;
    std::vector<std::pair<std::string, std::string>> attrs;
};

// Global because onGrant is a plain function that gets nothing but the reply. The mutex guards
// each access to grants: granted() blocks the test thread in a wait, so the push has to come in on
// another thread.
struct GrantLog {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Granted> grants;
} grantLog;

// Appends one entry per host, so a reply naming two hosts adds two. It only records the grant; the
// model is changed later, on the test thread, by grant().
int onGrant(allocreply *g)
{
    std::lock_guard<std::mutex> lock(grantLog.m);
    for (int i = 0; i < g->hostCount; i++) {
        Granted e{g->hosts[i].hostName, g->hosts[i].slots, {}};
        for (int k = 0; g->hostAttrs != nullptr && k < g->hostAttrs[i].count; k++) {
            const dak_attribute &a = g->hostAttrs[i].attrs[k];
            if (a.value.type == DAK_VALUE_STRING)
                e.attrs.emplace_back(a.name, a.value.value.str);
        }
        grantLog.grants.push_back(e);
    }
    grantLog.cv.notify_all();
    return 0;
}

// The stand-in with host h1 (3 slots, resource group rg1) and the controller's
// handle registered with it; the real master calls run.
class SimGrants : public modeltest::Model {
protected:
    void SetUp() override
    {
        Model::SetUp();
        kiv::model::doubles = {};
        wub->WUB_HOLD_SLOT_FOR_JOB_CONTROLLER = 0;
        {
            // The log outlives a test. An entry left from the one before would end the wait in
            // granted() at once and hand over an old grant.
            std::lock_guard<std::mutex> lock(grantLog.m);
            grantLog.grants.clear();
        }
        const kivtest::TempDir &d = sim.dir();
        std::string conf = "{\"cluster\": \"sim1\", \"port\": 0, \"port_file\": \"" + d.file("port")
            + "\", \"log_dir\": \"" + d.path() + "\", \"control\": \"" + d.file("ctl.sock") + "\", \"state_file\": \""
            + d.file("state.json") + "\", \"libdir\": \"" KIV_SEC_PLUGIN_DIR "\", \"grant_interval_ms\": 200,"
            " \"hosts\": [{\"name\": \"h1\", \"slots\": 3, \"attrs\": {\"rgroup\": \"rg1\"}}]}";
        ASSERT_TRUE(sim.start(conf)) << sim.errText();
        // The port is known only once the daemon runs, so the client configuration is written
        // between sim.start and dak_open.
        conf_.confDir.write("hosts", "127.0.0.1 simhost\n");
        conf_.write("simhost", sim.port(), "KIV_READ_TIMEOUT=60\n");
        h_ = dak_open(nullptr);
        ASSERT_NE(h_, nullptr) << dak_strerror(dak_errno);
        ASSERT_EQ(dak_usetls(h_), 0);
        cb_.addResource = onGrant;
        dak_registerreq reg{const_cast<char *>("KIV_SERVICE_CONTROLLER"), const_cast<char *>("url=h:7870"), &cb_,
                            2, 5256000};
        dak_allocation_info_reply allocs{};
        dak_container_info_reply containers{};
        ASSERT_EQ(dak_register(h_, &reg, &allocs, &containers), 0) << dak_strerror(dak_errno);
        dak_clear_allocationInfoReply(&allocs);
        dak_clear_containerInfoReply(&containers);
        wub->dakHandle = h_;
    }
    // Also runs after a SetUp that stopped half-way, hence the checks on h_ and the pid. The
    // model's pointer is cleared before the handle is closed, and the daemon goes last, so that
    // the close still has its peer.
    void TearDown() override
    {
        Model::TearDown();
        wub->dakHandle = nullptr;
        if (h_ != nullptr)
            dak_close(h_);
        if (sim.pid() > 0)
            sim.stop();
    }
    // A service whose instances write their environment to env.<seqno>, with an
    // allocation of up to 3 slots in rg1, and the grant it received.
    wub_service_t *granted(Def d, int perSlot)
    {
        wub_service_t *s = modeltest::makeService(d);
        s->context->MaxInstancesPerSlot = perSlot;
        dak_allocreq *rq = s->context->AllocationSpecification;
        rq->consumer = strdup("/C");
        rq->groupName = strdup("rg1");
        rq->minslots = 1;
        rq->maxslots = 3;
        dak_container_spec *act = s->context->instanceDefs[0]->activity;
        // The command from makeService gives way to one that writes a file per sequence number.
        // exec puts the sleep in the shell's place, so the container keeps running once its
        // environment is written.
        std::free(act->command);
        act->command = strdup(("env > " + out_.path() + "/env.$KIVSC_INSTANCE_SEQNO; exec sleep 100").c_str());
        addService(s);
        EXPECT_EQ(acquireAllocation(s), 0) << dak_strerror(dak_errno);
        std::unique_lock<std::mutex> lock(grantLog.m);
        // The predicate is tested under the lock before sleeping, so a grant that came in earlier
        // counts too. After a timeout the test still goes on to grant(), which stops at its check
        // for an empty log. EXPECT, because a function that returns a value cannot use ASSERT.
        EXPECT_TRUE(grantLog.cv.wait_for(lock, std::chrono::seconds(10), [] { return !grantLog.grants.empty(); }));
        return s;
    }
    // Hands the first grant to the model, as the grant handler does.
    void grant(wub_service_t *s)
    {
        Granted g;
        {
            std::lock_guard<std::mutex> lock(grantLog.m);
            ASSERT_FALSE(grantLog.grants.empty());
            g = grantLog.grants[0];
        }
        ASSERT_EQ(g.host, "h1");
        ASSERT_EQ(g.slots, 3);
        Attrs attrs{};
        for (auto &kv : g.attrs) {
            attrs.keep.push_back(kv.first);
            attrs.keep.push_back(kv.second);
        }
        // Pointers are taken in a second pass, when keep has its final size; a push_back after
        // taking them could move the strings. Names and values alternate in keep, hence the step
        // of 2: two attributes make four strings, with names at 0 and 2.
        for (size_t i = 0; i < attrs.keep.size(); i += 2) {
            dak_attribute a{};
            a.name = attrs.keep[i].data();
            a.value.type = DAK_VALUE_STRING;
            a.value.value.str = attrs.keep[i + 1].data();
            attrs.list.push_back(a);
        }
        attrs.rec = dak_hostattr{static_cast<int>(attrs.list.size()), attrs.list.data()};
        dak_host host = grantOf("h1", g.slots);
        ASSERT_EQ(addResource2Alloc(s->allocation, &host, &attrs.rec), 0);
    }
    // Searches the whole log since this test's daemon started, so counts add up over a test. The
    // space after the number in the callers' patterns keeps op=14 from matching op=140.
    int count(const std::string &pattern)
    {
        std::string log = sim.logText();
        std::regex re(pattern);
        return static_cast<int>(std::distance(std::sregex_iterator(log.begin(), log.end(), re), std::sregex_iterator()));
    }
    std::string envFile(int seqno) { return kivtest::readFile(out_.file("env." + std::to_string(seqno))); }

    clienttest::Config conf_;
    kivtest::SimDaemon sim;
    kivtest::TempDir out_;
    dak_handle_t *h_ = nullptr;
    dak_callbacks_t cb_{};
};

TEST_F(SimGrants, AGrantStartsRealContainersWithTheInstanceEnvironment)
{
    // The 3 granted slots at 2:1 make 6 instances, below the maximum of 10, so the ratio and not
    // the maximum sets the count.
    wub_service_t *s = granted(Def{.name = "web", .max = 10, .ratio = "2:1"}, 0);
    ASSERT_NO_FATAL_FAILURE(grant(s));
    EXPECT_EQ(count("recv conn=[0-9]+ op=14 "), 6);
    ASSERT_EQ(s->siList->count, 6);
    std::string dump = sim.ctl({"dump"});
    for (int i = 1; i <= 6; i++)
        EXPECT_NE(dump.find("\"host\":\"h1\",\"tag\":\"" + std::to_string(i) + "\""), std::string::npos) << dump;
    for (int i = 1; i <= 6; i++) {
        ASSERT_TRUE(kivtest::waitFor([&] { return envFile(i).find("KIV_LOAD_BASHRC_SRC") != std::string::npos; }))
            << i;
        std::string env = envFile(i);
        for (std::string want : {"KIVSC_SERVICE_NAME=web\n", "KIVSC_INSTANCE_HOST=h1\n", "KIVSC_INSTANCE_RESOURCE_GROUP=rg1\n",
                                 "KIV_EXPORT_OS_USER_ENV=N\n", "KIV_LOAD_BASHRC_SRC=N\n"})
            EXPECT_NE(env.find(want), std::string::npos) << i << ": " << want << env;
        EXPECT_NE(env.find("KIVSC_INSTANCE_SEQNO=" + std::to_string(i) + "\n"), std::string::npos) << env;
        EXPECT_NE(env.find("KIVSC_INSTANCE_INDEX_PER_HOST=" + std::to_string(i) + "\n"), std::string::npos) << env;
    }
    // cb_ has addResource alone, so no container report reaches the model through it and the
    // instances stay as the start left them.
    for (wub_serviceInstance_t *si : instancesOf(s))
        EXPECT_EQ(si->state, INSTANCE_START);
}

TEST_F(SimGrants, AStartOnAClosedHostGivesAllItsSlotsBack)
{
    wub_service_t *s = granted(Def{.name = "web", .max = 1}, 1);
    ASSERT_NO_FATAL_FAILURE(grant(s));
    ASSERT_EQ(s->siList->count, 1);
    wub_serviceInstance_t *si = instancesOf(s)[0];
    setServiceInstanceState(si, INSTANCE_RUN);
    ASSERT_NE(sim.ctl({"host", "h1", "closed"}).find("\"ok\":true"), std::string::npos);
    EXPECT_EQ(startContainer(si), -2);
    EXPECT_EQ(si->state, INSTANCE_RUN);
    EXPECT_EQ(count("recv conn=[0-9]+ op=47 "), 1);
    // The maximum of 1 left two of the 3 slots without an instance; those go back as well, and the
    // daemon's dump has to agree with the model's count.
    EXPECT_EQ(s->allocation->allocatedSlots, 0);
    std::string dump = sim.ctl({"dump"});
    EXPECT_NE(dump.find("\"hosts\":{}"), std::string::npos) << dump;
}

TEST_F(SimGrants, TerminatingAServiceKillsItsInstancesInOneBatch)
{
    wub_service_t *s = granted(Def{.name = "web", .max = 3}, 1);
    ASSERT_NO_FATAL_FAILURE(grant(s));
    ASSERT_EQ(s->siList->count, 3);
    for (wub_serviceInstance_t *si : instancesOf(s))
        setServiceInstanceState(si, INSTANCE_RUN);
    ASSERT_EQ(terminateSIList(s), 0);
    EXPECT_EQ(s->siList->count, 0);
    EXPECT_EQ(count("recv conn=[0-9]+ op=45 "), 1);
    EXPECT_EQ(count("recv conn=[0-9]+ op=206 "), 1);
    // The three kills show up as items of a batch, not as three requests of their own, which would
    // be logged with recv.
    EXPECT_EQ(count("item conn=[0-9]+ op=16 "), 3);
    // Killed with signal 9, the flags word 0 coming back as the reason's upper half.
    EXPECT_TRUE(kivtest::waitFor([&] { return count("finished: status 9 reason 8\n") == 3; })) << sim.logText();
    EXPECT_EQ(wub->containers->count, 0);
}

TEST_F(SimGrants, TheReleaseKindTravelsInTheKillFlags)
{
    wub_service_t *s = granted(Def{.name = "web", .max = 1}, 1);
    ASSERT_NO_FATAL_FAILURE(grant(s));
    wub_serviceInstance_t *si = instancesOf(s)[0];
    ASSERT_EQ(delayReleaseInstance(si, SI_FLAG_RELEASE_BLOCKED, 1), 0);
    // Unlike terminateSIList, the delayed release leaves the instance in the list.
    EXPECT_EQ(s->siList->count, 1);
    // The flag comes back in the reason's upper half: 0x400000 | 8 is 4194312, where the plain
    // kill gives 8. The newline in the pattern ends the number, so a longer one cannot match.
    EXPECT_TRUE(kivtest::waitFor([&] { return count("finished: status 9 reason " + std::to_string(0x400000 | 8) + "\n") == 1; }))
        << sim.logText();
}

}  // namespace
