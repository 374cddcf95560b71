// The service director: its plug-in host loading the sample plug-in sdrec, the
// update thread delivering location changes in order, and the debug dump.
#include <netdb.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "controller/server/wubdump.h"
#include "controller/server/wubstat.h"
#include "controller/server/wubyod.h"
#include "tests/controller/model_support.h"
#include "tests/support/daemon_log.h"
#include "tests/support/fakeresolver.h"
#include "tests/support/support.h"

namespace {

using modeltest::addInstance;
using modeltest::addNew;

// The built plug-ins are taken from the build tree, whose path comes in through the KIV_BINARY_DIR
// macro.
const std::string kPlugins = std::string(KIV_BINARY_DIR) + "/plugins";

// Stands in for statSleep: the requested time is ignored and a call lasts about a millisecond, so
// that tests need not sit through real waiting times.
int shortSleep(int)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
}

// Gives each test an empty plug-in environment, short sleeps and a resolver with fixed answers.
// Plug-ins write what they receive to files in the test directory, and the tests read those files
// back.
class Director : public modeltest::Model {
protected:
    void SetUp() override
    {
        Model::SetUp();
        // These variables can name a plug-in when the configuration has none, so values inherited
        // from the caller's shell would change the results.
        env_.unset("YOD_PLUGIN_NAME");
        env_.unset("YOD_PLUGIN_PARAM");
        kiv::server::statSleep = shortSleep;
        // Two hosts with fixed addresses and one name that fails to resolve, so no test depends on
        // a real name service.
        resolver_.addHost("node1", {"10.0.0.1"});
        resolver_.addHost("node2", {"10.0.0.2"});
        resolver_.failName("nowhere", EAI_NONAME);
    }
    void TearDown() override
    {
        // The director is stopped before the real sleep is put back and the model is torn down,
        // because its update thread may use both while it runs.
        kiv::server::stopDirector();
        kiv::server::statSleep = _millisleep_;
        Model::TearDown();
    }
    // A parameter file for sdrec recording into name.out, refusing its first n updates.
    std::string param(const std::string &name, int refuse = 0)
    {
        // The first line of the parameter file is the path of the output file; a second line
        // "refuse n" is added only for a positive n.
        std::string text = dir_.file(name + ".out") + "\n";
        if (refuse > 0)
            text += "refuse " + std::to_string(refuse) + "\n";
        return dir_.write(name + ".param", text);
    }
    std::string conf(const std::string &body)
    {
        // The same file name is used for each call, so a later configuration replaces the earlier
        // one.
        return dir_.write("kivsd_conf.xml", "<ServiceDirectorConfiguration>" + body + "</ServiceDirectorConfiguration>");
    }
    std::vector<std::string> recorded(const std::string &name) { return kivtest::readLines(dir_.file(name + ".out")); }
    // Waits (bounded) until name.out holds n lines.
    std::vector<std::string> awaitLines(const std::string &name, size_t n)
    {
        // The plug-in writes from another thread, so the file is polled up to 5000 times with a
        // millisecond between. On running out of time the lines present so far are returned, and
        // the caller's comparison shows what is absent.
        for (int i = 0; i < 5000 && recorded(name).size() < n; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return recorded(name);
    }
    void publish()
    {
        // A failing ASSERT in here leaves publish() but not the calling test, which goes on to its
        // own checks.
        ASSERT_EQ(dns_startupSDDNSServer("node1"), 0);
        ASSERT_EQ(wub->yodDnsState, 1);
    }

    kivtest::EnvGuard env_;
    kivtest::FakeResolver resolver_;
    kivtest::DaemonLog log_;
};

// Expected codes: 10 for an unusable file or plug-in name, 12 when no plug-in is named, 3 when
// there is no directory or no such library, and 8 when a plug-in is found but cannot be taken into
// use.
TEST_F(Director, LoadResults)
{
    param("a");
    std::string twelve;
    // Two entries more than are loaded: the case still succeeds with 0, and the start-up below is
    // recorded ten times.
    for (int i = 0; i < 12; i++)
        twelve += "<YOD_PLUGIN param=\"a.param\">sdrec</YOD_PLUGIN>";
    struct Case {
        std::string body;
        const char *dir;
        int rc;
    } cases[] = {
        {twelve, kPlugins.c_str(), 0},
        {"<YOD_PLUGIN param=\"a.param\"></YOD_PLUGIN>", kPlugins.c_str(), 10},
        {"<YOD_PLUGIN>../plugins/sdrec</YOD_PLUGIN>", kPlugins.c_str(), 10},
        {"<Other/>", kPlugins.c_str(), 12},
        {"<YOD_PLUGIN param=\"a.param\">sdrec</YOD_PLUGIN>", nullptr, 3},
        {"<YOD_PLUGIN param=\"a.param\">nosuch</YOD_PLUGIN>", kPlugins.c_str(), 3},
        {"<YOD_PLUGIN param=\"a.param\">sdrec</YOD_PLUGIN><YOD_PLUGIN param=\"a.param\">sdrec_noupdate</YOD_PLUGIN>",
         kPlugins.c_str(), 8},
        {"<YOD_PLUGIN>sdrec</YOD_PLUGIN>", kPlugins.c_str(), 8},  // sdrec needs its parameter file
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        // The plug-in's output is counted per case, so lines left by the case before must go.
        // Removing an absent file is no error here.
        std::filesystem::remove(dir_.file("a.out"));
        EXPECT_EQ(yod_initialize(c.dir, conf(c.body).c_str()), c.rc);
        // Start-up after a failed initialisation is refused with 2, whatever the first code was.
        EXPECT_EQ(yod_startup("hx"), c.rc == 0 ? 0 : 2);
        if (c.rc == 0) {
            // Each loaded copy writes one line at start-up, so ten lines out of twelve entries
            // show the limit.
            EXPECT_EQ(recorded("a").size(), 10u);
        }
        // Called after failures too, so that the next case starts with nothing loaded.
        yod_finalize();
    }
    // A file that does not exist and one with the wrong root element give the same code.
    EXPECT_EQ(yod_initialize(kPlugins.c_str(), dir_.file("missing.xml").c_str()), 10);
    EXPECT_EQ(yod_initialize(kPlugins.c_str(), dir_.write("bad.xml", "<Wrong/>").c_str()), 10);
    EXPECT_STREQ(yod_strerror(12), "Service director is disabled");
    // Codes above the known range and negative ones share one text, so the lookup must check both
    // ends.
    EXPECT_STREQ(yod_strerror(14), "Unknown KIV service director error");
    EXPECT_STREQ(yod_strerror(-1), "Unknown KIV service director error");
}

TEST_F(Director, EnvironmentNamesThePluginWhenTheFileNamesNone)
{
    env_.set("YOD_PLUGIN_NAME", "sdrec");
    // The parameter file is named without a directory although it lies in the test directory, next
    // to the configuration file.
    env_.set("YOD_PLUGIN_PARAM", "e.param");
    param("e");
    ASSERT_EQ(yod_initialize(kPlugins.c_str(), conf("").c_str()), 0);
    // Shutdown is passed on even though no start-up came before it, so it is the sole line
    // recorded.
    EXPECT_EQ(yod_shutdown("hy"), 0);
    EXPECT_EQ(recorded("e"), std::vector<std::string>{"shutdown hy"});
    yod_finalize();
    // A name containing a path is refused from the environment just as it is from the file.
    env_.set("YOD_PLUGIN_NAME", "/tmp/sdrec");
    EXPECT_EQ(yod_initialize(kPlugins.c_str(), conf("").c_str()), 10);
}

// The first plug-in's refusal is returned and the second is not asked.
TEST_F(Director, FirstRefusalStopsTheChain)
{
    // Two copies under different names give two separate libraries. Loading one file twice would
    // yield the same library, and the two entries would share its static data.
    for (const char *n : {"first", "second"})
        std::filesystem::copy_file(kPlugins + "/sdrec.so", dir_.file(std::string(n) + ".so"));
    // first refuses one update and then accepts; second accepts from the beginning.
    param("first", 1);
    param("second");
    ASSERT_EQ(yod_initialize(dir_.path().c_str(),
                             conf("<YOD_PLUGIN param=\"first.param\">first</YOD_PLUGIN>"
                                  "<YOD_PLUGIN param=\"second.param\">second</YOD_PLUGIN>")
                                 .c_str()),
              0);
    char svc[] = "s";
    yod_update_request r{svc, 0, nullptr, 0, nullptr};
    // The refusal comes back as 1, and second has recorded nothing because it was not called.
    EXPECT_EQ(yod_update_service(&r), 1);
    EXPECT_TRUE(recorded("second").empty());
    // The same request sent again reaches both. Each file then holds one line, so the refused
    // attempt was not recorded by first either.
    EXPECT_EQ(yod_update_service(&r), 0);
    EXPECT_EQ(recorded("first"), std::vector<std::string>{"update s 0"});
    EXPECT_EQ(recorded("second"), std::vector<std::string>{"update s 0"});
}

// Having no plug-in is not an error for yod_init: it returns 0 and leaves yodEnabled at 0.
// Publishing then succeeds as well but changes no state.
TEST_F(Director, DisabledDirectorPublishesNothing)
{
    EXPECT_EQ(yod_init(kPlugins.c_str(), conf("").c_str()), 0);
    EXPECT_EQ(wub->yodEnabled, 0);
    EXPECT_EQ(dns_startupSDDNSServer("node1"), 0);
    EXPECT_EQ(wub->yodDnsState, 0);
    bool said = false;
    for (const auto &[level, line] : log_.lines())
        said |= line.find("yod_init: service director is disabled") != std::string::npos;
    EXPECT_TRUE(said);
}

// A host is published while any instance runs there: added when the first starts,
// withdrawn when the last stops.
TEST_F(Director, HostIsPublishedWhileAnyInstanceRunsThere)
{
    param("d");
    ASSERT_EQ(yod_init(kPlugins.c_str(), conf("<YOD_PLUGIN param=\"d.param\">sdrec</YOD_PLUGIN>").c_str()), 0);
    ASSERT_EQ(wub->yodEnabled, 1);
    wub_service_t *s = addNew({});
    publish();
    // Start-up also withdraws what may be published for the service: operation 0 without an
    // address. In the lines below 1 adds an address and 0 with an address removes it.
    EXPECT_EQ(awaitLines("d", 2), (std::vector<std::string>{"startup node1", "update svc1 0"}));

    wub_allocation_t *a = modeltest::newAllocation(s, "a1");
    // The host record is built by hand and put in the allocation's hosts table, since the director
    // finds the instances sharing a host through it.
    auto *host = static_cast<wub_allocatedHost_t *>(std::calloc(1, sizeof(wub_allocatedHost_t)));
    host->name = strdup("node2");
    host->instances = initLink();
    hashinstall(a->hosts, "node2", host);
    wub_serviceInstance_t *one = addInstance(s, INSTANCE_RUN, "node2");
    // two is still starting, so it does not count as running when one is announced.
    wub_serviceInstance_t *two = addInstance(s, INSTANCE_START, "node2");
    enqueueLink(host->instances, one);
    enqueueLink(host->instances, two);

    EXPECT_EQ(dns_upServiceInstance(one, 1), 0);
    two->state = INSTANCE_RUN;
    EXPECT_EQ(dns_upServiceInstance(two, 1), 0);  // node2 is already published
    // The state is changed before the call, because the decision rests on which instances of the
    // host are running at that moment.
    one->state = INSTANCE_FINISH;
    EXPECT_EQ(dns_upServiceInstance(one, 0), 0);  // two still runs there
    two->state = INSTANCE_FINISH;
    EXPECT_EQ(dns_upServiceInstance(two, 0), 0);
    // Four calls add just two lines, for the first start and the last stop. Updates arrive in
    // order, so a needless one from the calls between would stand before the withdrawal and break
    // the comparison.
    EXPECT_EQ(awaitLines("d", 4), (std::vector<std::string>{"startup node1", "update svc1 0",
                                                             "update svc1 1 10.0.0.2", "update svc1 0 10.0.0.2"}));

    // A host that does not resolve queues nothing.
    wub_serviceInstance_t *lost = addInstance(s, INSTANCE_RUN, "nowhere");
    auto *far = static_cast<wub_allocatedHost_t *>(std::calloc(1, sizeof(wub_allocatedHost_t)));
    far->name = strdup("nowhere");
    far->instances = initLink();
    hashinstall(a->hosts, "nowhere", far);
    // The failure is reported to the caller at once, and the queue stays empty.
    EXPECT_EQ(dns_upServiceInstance(lost, 1), -1);
    EXPECT_EQ(wub->yodQueue->count, 0);

    // The whole service: a withdrawal, then one request with every running host.
    one->state = INSTANCE_RUN;
    // With lost finished, node2 is the one host left with a running instance, and the unresolvable
    // name no longer matters.
    lost->state = INSTANCE_FINISH;
    EXPECT_EQ(dns_upService(s, 1), 0);
    // Line five is the withdrawal and line six the new location, so waiting for six lines covers
    // both requests.
    EXPECT_EQ(awaitLines("d", 6).back(), "update svc1 1 10.0.0.2");
    EXPECT_EQ(dns_shutdownSDDNSServer("node1"), 0);
    EXPECT_EQ(wub->yodDnsState, 0);
    EXPECT_EQ(awaitLines("d", 7).back(), "shutdown node1");
}

// The plug-in refuses twice, so x1 is tried three times before it is accepted. x2 and x3 must wait
// behind it, or the recorded order would change.
TEST_F(Director, RefusedUpdatesAreDeliveredLaterInOrder)
{
    param("r", 2);
    ASSERT_EQ(yod_init(kPlugins.c_str(), conf("<YOD_PLUGIN param=\"r.param\">sdrec</YOD_PLUGIN>").c_str()), 0);
    for (const char *name : {"x1", "x2", "x3"}) {
        char *text = strdup(name);
        // Request and name are heap memory, and the test does not free them after a successful
        // add: the queue has them from then on.
        auto *r = static_cast<yod_update_request *>(std::calloc(1, sizeof(yod_update_request)));
        r->serviceName = text;
        r->operation = 0;
        ASSERT_EQ(addUpdateRequest(r), 0);
    }
    EXPECT_EQ(awaitLines("r", 3), (std::vector<std::string>{"update x1 0", "update x2 0", "update x3 0"}));
    int retries = 0;
    for (const auto &[level, line] : log_.lines())
        retries += line.find("failed to update service (x1) location information (Generic failure). Retry in 5 seconds.")
                   != std::string::npos;
    // The check asks for at least one retry message, not for one per refusal.
    EXPECT_GE(retries, 1);
}

// A stop while a refused update waits for its retry ends the thread at its next
// turn, without sending that update again.
TEST_F(Director, AStopEndsTheThreadWhileARefusedUpdateWaits)
{
    // So many refusals that the update is still pending when the stop comes.
    param("w", 1000000);
    ASSERT_EQ(yod_init(kPlugins.c_str(), conf("<YOD_PLUGIN param=\"w.param\">sdrec</YOD_PLUGIN>").c_str()), 0);
    auto *r = static_cast<yod_update_request *>(std::calloc(1, sizeof(yod_update_request)));
    r->serviceName = strdup("held");
    ASSERT_EQ(addUpdateRequest(r), 0);
    // The message in the log proves that the thread has taken the request and met a refusal;
    // stopping earlier would test an idle thread instead.
    auto retried = [&] {
        for (const auto &[level, line] : log_.lines())
            if (line.find("failed to update service (held) location information") != std::string::npos)
                return true;
        return false;
    };
    for (int i = 0; i < 5000 && !retried(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(retried());
    kiv::server::stopDirector();
    EXPECT_EQ(wub->yodEnabled, 0);
    // The plug-in records accepted updates only, so an empty file shows that the held one was not
    // delivered on the way out.
    EXPECT_TRUE(recorded("w").empty());
}

// The daemon's exit stops the update thread and waits for it, so that the process
// leaves no ended thread unjoined behind.
TEST_F(Director, TheDaemonsExitEndsTheUpdateThread)
{
    // This style runs the test anew in a fresh process instead of just forking. A fork copies the
    // calling thread alone, so the child would have no update thread to wait for.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    param("x");
    ASSERT_EQ(yod_init(kPlugins.c_str(), conf("<YOD_PLUGIN param=\"x.param\">sdrec</YOD_PLUGIN>").c_str()), 0);
    ASSERT_EQ(wub->yodEnabled, 1);
    // wubexit ends the child process with status 0; the empty pattern accepts any error output.
    // The parent's own director is stopped in TearDown.
    EXPECT_EXIT(wubexit(106), ::testing::ExitedWithCode(0), "");
}

TEST_F(Director, DebugDump)
{
    wub_service_t *s = addNew({});
    addInstance(s, INSTANCE_RUN, "node2");
    modeltest::newAllocation(s, "a1");
    dump_wub(wub);
    // The dump accepts a null pointer and answers with the single line checked last.
    dump_wub(nullptr);
    std::vector<std::string> lines;
    for (const auto &[level, line] : log_.lines()) {
        // rfind with position 0 tests for a prefix, so lines from other sources are passed over.
        if (line.rfind("dump_", 0) != 0)
            continue;
        EXPECT_EQ(level, 3) << line;
        lines.push_back(line);
    }
    // The instance counts are zero although a running instance was added: the dump prints the
    // counters stored in the service and does not count its list.
    std::vector<std::string> want = {
        "dump_wub(): begin to dump sbList of wub",
        "dump_service(): the definition file name of service <svc1> is <>",
        "dump_service(): the state of service <svc1> is <DEFINED>",
        "dump_service(): the state count of instances of service <svc1> are NULL: <0>; START: <0>; RUN: <0>; "
        "SUSPEND: <0>; FINISH: <0>; UNKNOWN: <0>; HANG: <0>; ERROR: <0>",
        "dump_service(): begin to dump siList of service <svc1>",
        "dump_instance(): begin to dump instance of service <svc1>",
    };
    ASSERT_GE(lines.size(), want.size() + 2);
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_EQ(lines[i], want[i]);
    // Just the beginning is compared; what follows the opening of the container field is left
    // open.
    EXPECT_EQ(lines[6].rfind("dump_instance(): the info of instance are, state: <RUN>; host: <node2>; container: <", 0), 0u);
    EXPECT_EQ(lines[7], "dump_service(): the last terminate time of service <svc1> is <0>");
    EXPECT_EQ(lines[8], "dump_service(): begin to dump alloc of service <svc1>");
    EXPECT_EQ(lines[9], "dump_alloc(): begin to dump wub_allocation_t <a1> of service <svc1>");
    EXPECT_EQ(lines[10], "dump_wub(): begin to dump delcbList of wub");
    EXPECT_EQ(lines[11], "dump_wub(): wub is NULL");
}

}  // namespace
