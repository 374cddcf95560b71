// The sample cluster of make run, end to end: the stand-in master starts kivsc on
// the samples of examples/ (laid out by scripts/run-sample), raw clients and the
// admin command talk to its port, and each way of ending it is tried.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "controller/libwub.h"
#include "controller/wuberr.h"
#include "controller/wubproto.h"
#include "nameservice/lookup.h"
#include "tests/controller/group_text.h"
#include "tests/sim/rawclient.h"
#include "tests/sim/simdump.h"
#include "tests/sim/simfixture.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/freeport.h"
#include "wire/container.h"

namespace {

using kivtest::waitFor;

const std::string kScript = std::string(KIV_SOURCE_DIR) + "/scripts/run-sample";

using kivtest::freePort;
using kive2e::run;
using kive2e::userName;
using kive2e::count;
using kive2e::has;

// `run-sample run` on the samples laid out in runDir, with the controller on port,
// in a process group of its own; its output (both streams) goes to the file out.
pid_t startRunSample(const std::string &runDir, int port, const std::string &out)
{
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        setenv("KIV_RUN_DIR", runDir.c_str(), 1);
        setenv("KIV_RUN_PORT", std::to_string(port).c_str(), 1);
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        execl(kScript.c_str(), kScript.c_str(), "run", KIV_BINARY_DIR, static_cast<char *>(nullptr));
        _exit(127);
    }
    setpgid(pid, pid);
    return pid;
}

bool alive(pid_t pid)
{
    return pid > 0 && kill(pid, 0) == 0;
}

class SampleCluster : public ::testing::Test {
protected:
    kivtest::SimDaemon sim;
    int port = freePort();
    std::string dir = sim.dir().path();

    // Lays the samples out in the stand-in's directory.
    void layout()
    {
        std::string out;
        ASSERT_EQ(run(kScript + " layout '" + dir + "' '" KIV_BINARY_DIR "' " + std::to_string(port), &out), 0)
            << out;
    }

    // Starts the stand-in on the laid-out configuration, changed by edit first, and
    // waits until kivsc has started.
    void start(const std::function<void(cJSON *)> &edit = {})
    {
        std::string text = kivtest::readFile(dir + "/dakkd-sim.json");
        if (edit) {
            kivtest::Json j(text);
            edit(j.root);
            char *s = cJSON_Print(j.root);
            text = s;
            cJSON_free(s);
        }
        ASSERT_TRUE(sim.start(text)) << sim.errText();
    }

    // A derived fixture's changes to the stand-in's configuration before its start.
    virtual void editSim(cJSON *) {}

    void startAndWait(int started = 1)
    {
        start([this](cJSON *root) { editSim(root); });
        ASSERT_TRUE(waitFor([&] { return count(wubLog(), "KIVSC started") >= static_cast<size_t>(started); }, 30000))
            << wubLog() << sim.logText();
    }

    std::string wubLog() const
    {
        std::string out;
        DIR *d = opendir((dir + "/wub/log").c_str());
        if (d == nullptr)
            return out;
        while (struct dirent *e = readdir(d))
            if (std::string(e->d_name).rfind("wub.log.", 0) == 0)
                out += kivtest::readFile(dir + "/wub/log/" + e->d_name);
        closedir(d);
        return out;
    }

    // The pid of the stand-in's child, 0 when none runs.
    pid_t childPid() const
    {
        kivtest::Json j(sim.ctl({"dump"}));
        cJSON *pid = kivtest::get(kivtest::get(j.root, "child"), "pid");
        return cJSON_IsNumber(pid) ? static_cast<pid_t>(pid->valueint) : 0;
    }

    bool bothRegistered() const
    {
        kivtest::Json j(sim.ctl({"dump"}));
        cJSON *clients = kivtest::get(j.root, "clients");
        for (const char *name : {"KIV_SERVICE_CONTROLLER", "KIV_SERVICE_CONTROLLER_MD"}) {
            cJSON *c = kivtest::findByName(clients, "name", name);
            if (c == nullptr || !cJSON_IsTrue(kivtest::get(c, "connected")))
                return false;
        }
        return true;
    }

    // The operations the stand-in received, in order.
    std::vector<int> receivedOps() const
    {
        std::vector<int> ops;
        std::string text = sim.logText();
        std::regex re(" recv conn=[0-9]+ op=([0-9]+) ");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
            ops.push_back(std::stoi((*it)[1]));
        return ops;
    }
};

TEST_F(SampleCluster, StartsAsTheMastersChildAndRegisters)
{
    layout();
    startAndWait();
    EXPECT_TRUE(has(wubLog(), "KIVSC started. USAGE INFORMATION: number of services registered: <1>."));
    ASSERT_TRUE(waitFor([&] { return bothRegistered(); }));

    // Name, classic registration, supervisor allocation, multi-dimensional
    // registration.
    std::vector<int> ops = receivedOps();
    std::vector<int> firsts;
    for (int op : {0, 4, 8, 313}) {
        auto it = std::find(ops.begin(), ops.end(), op);
        ASSERT_NE(it, ops.end()) << op;
        firsts.push_back(static_cast<int>(it - ops.begin()));
    }
    EXPECT_TRUE(std::is_sorted(firsts.begin(), firsts.end())) << sim.logText();

    kivtest::Json j(sim.ctl({"dump"}));
    cJSON *clients = kivtest::get(j.root, "clients");
    cJSON *c = kivtest::findByName(clients, "name", "KIV_SERVICE_CONTROLLER");
    ASSERT_NE(c, nullptr);
    std::string desc = kivtest::get(c, "description")->valuestring;
    EXPECT_TRUE(std::regex_match(desc, std::regex("url=[^:]+:" + std::to_string(port)))) << desc;
    EXPECT_EQ(kivtest::get(c, "flags")->valueint, 2);
    EXPECT_EQ(kivtest::get(c, "minutes")->valueint, 5256000);
    cJSON *allocs = kivtest::get(c, "allocations");
    ASSERT_EQ(cJSON_GetArraySize(allocs), 1);
    cJSON *a = cJSON_GetArrayItem(allocs, 0);
    EXPECT_STREQ(kivtest::get(a, "consumer")->valuestring, "KIVClusterServices");
    EXPECT_STREQ(kivtest::get(a, "group")->valuestring, "InternalResourceGroup");
    EXPECT_EQ(kivtest::get(a, "flags")->valueint, 16);
    EXPECT_NE(kivtest::findByName(clients, "name", "KIV_SERVICE_CONTROLLER_MD"), nullptr);

    // A restarted controller finds its supervisor allocation in the registration
    // reply and asks for no second one.
    sim.ctl({"child", "restart"});
    ASSERT_TRUE(waitFor([&] { return count(wubLog(), "KIVSC started") >= 2 && bothRegistered(); }, 30000))
        << wubLog();
    ops = receivedOps();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), 8), 1) << sim.logText();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), 313), 2);
}

TEST_F(SampleCluster, ClientPortRequests)
{
    layout();
    startAndWait();
    kivtest::SimConn c(port);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(16));
    kivtest::SimMsg m = c.read();
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.hdr.operation, 17);
    EXPECT_EQ(m.hdr.status, 0);
    ASSERT_TRUE(c.send(16));
    m = c.read();
    EXPECT_EQ(m.hdr.operation, 17);
    EXPECT_EQ(m.hdr.status, 27) << "subscribed already";

    // A reply code, a query reply code and the heartbeats get nothing back: the next
    // message is the answer to the subscription sent after them.
    for (int op : {1, 9, 10, 11})
        ASSERT_TRUE(c.send(op));
    ASSERT_TRUE(c.send(16));
    m = c.read();
    EXPECT_EQ(m.hdr.operation, 17) << "no reply in between, the connection still up";
    EXPECT_TRUE(waitFor([&] { return has(wubLog(), "processMsg: Unknown request type <1>"); })) << wubLog();
    EXPECT_TRUE(has(wubLog(), "processMsg: Unknown request type <9>"));

    // A service request without a log-on: 15 ("Not logged on").
    for (int op : {0, 2, 8, 26, 54}) {
        char *name = const_cast<char *>("sleeper");
        wub_service_filter filter{};
        filter.serviceName = name;
        int limit = 0;
        ASSERT_TRUE(c.send(op, [&](XDR *x, header *h) {
            return op == 26 ? xdr_wub_service_filter(x, &filter, h) && xdr_int(x, &limit) : xdr_string2(x, &name) != 0;
        }));
        m = c.read();
        EXPECT_EQ(m.hdr.operation, op + 1);
        EXPECT_EQ(m.hdr.status, 15) << op;
    }

    // A log-on token the plug-in rejects is still answered with status 0 and the
    // plug-in's own token.
    dak_lendata bad{3, const_cast<char *>("xyz")};
    ASSERT_TRUE(c.send(12, [&](XDR *x, header *h) { return xdr_dak_lendata(x, &bad, h) != 0; }));
    m = c.read();
    EXPECT_EQ(m.hdr.operation, 13);
    EXPECT_EQ(m.hdr.status, 0);
    EXPECT_GT(m.hdr.length, 0);

    // The subscription goes with the connection: the next one may subscribe.
    c.closeNow();
    ASSERT_TRUE(waitFor([&] {
        kivtest::SimConn d(port);
        if (!d.send(16))
            return false;
        kivtest::SimMsg r = d.read();
        return r.ok && r.hdr.operation == 17 && r.hdr.status == 0;
    }));
}

TEST_F(SampleCluster, LogonWithoutPluginIsNotImplemented)
{
    layout();
    std::string conf = kivtest::readFile(dir + "/kiv.conf");
    std::string empty = dir + "/noplugins";
    mkdir(empty.c_str(), 0755);
    conf = std::regex_replace(conf, std::regex("KIV_LIBDIR=.*"), "KIV_LIBDIR=" + empty);
    sim.dir().write("kiv.conf", conf);
    startAndWait();
    EXPECT_TRUE(has(wubLog(), "security_init: failed to initialize security module.  Working without security features"))
        << wubLog();
    kivtest::SimConn c(port);
    dak_lendata tok{3, const_cast<char *>("abc")};
    ASSERT_TRUE(c.send(12, [&](XDR *x, header *h) { return xdr_dak_lendata(x, &tok, h) != 0; }));
    kivtest::SimMsg m = c.read();
    EXPECT_EQ(m.hdr.operation, 13);
    EXPECT_EQ(m.hdr.status, 4);
    ASSERT_TRUE(c.send(14));
    m = c.read();
    EXPECT_EQ(m.hdr.operation, 15);
    EXPECT_EQ(m.hdr.status, 4);
}

TEST_F(SampleCluster, SignalAndLostMasterEndWithStatusZero)
{
    layout();
    startAndWait();
    struct Case {
        const char *what;
        std::function<void(pid_t)> cause;
        const char *line;
    } cases[] = {
        {"SIGTERM", [](pid_t pid) { kill(pid, SIGTERM); }, "wubexit: terminated by signal - KIVSC on host <"},
        {"drop", [&](pid_t) { sim.ctl({"drop", "KIV_SERVICE_CONTROLLER"}); },
         "wubexit: The communication between DAKKD and KIVSC on host <"},
    };
    for (const Case &k : cases) {
        ASSERT_TRUE(waitFor([&] { return bothRegistered(); }, 30000)) << k.what;
        pid_t pid = childPid();
        ASSERT_GT(pid, 0);
        k.cause(pid);
        std::string ended = "child " + std::to_string(pid) + " ended with status 0";
        EXPECT_TRUE(waitFor([&] { return has(sim.logText(), ended); }, 20000)) << k.what << sim.logText();
        EXPECT_TRUE(has(wubLog(), k.line)) << k.what << wubLog();
    }
}

TEST_F(SampleCluster, ParentGoneWhileTheMasterStaysUp)
{
    layout();
    // A child that starts kivsc and leaves once it runs: the controller's parent is
    // gone, its master connection is not.
    std::string script = "'" KIV_BINARY_DIR "/daemon/kivsc' & while ! grep -qs 'KIVSC started' '" + dir
        + "'/wub/log/wub.log.*; do sleep 0.1; done";
    start([&](cJSON *root) {
        cJSON *child = kivtest::get(root, "child");
        cJSON_ReplaceItemInObject(child, "argv", cJSON_CreateStringArray(
                                                     std::vector<const char *>{"/bin/sh", "-c", script.c_str()}.data(), 3));
        cJSON_AddNumberToObject(child, "max_restarts", 0);
    });
    EXPECT_TRUE(waitFor([&] { return has(wubLog(), "wubexit: DAKKD on host <"); }, 30000)) << wubLog();
    EXPECT_TRUE(has(wubLog(), "> down - KIVSC exiting"));
    EXPECT_FALSE(has(wubLog(), "wubexit: The communication between DAKKD and KIVSC"));
}

// What make run does, with Ctrl-C at the end: the watch subscribes, sees the
// enabled service change state, and nothing is left running.
TEST_F(SampleCluster, MakeRunWatchesEnablesAndStopsOnInterrupt)
{
    std::string out = dir + "/run.out";
    pid_t pid = startRunSample(dir + "/run", port, out);
    EXPECT_TRUE(waitFor([&] { return has(kivtest::readFile(out), "kivsvc watch: subscribed"); }, 60000))
        << kivtest::readFile(out);
    EXPECT_TRUE(waitFor([&] { return has(kivtest::readFile(out), "service sleeper DEFINED -> INIT"); }))
        << kivtest::readFile(out);
    std::string state;
    run("'" KIV_DAKKD_SIM "' ctl '" + dir + "/run/ctl.sock' dump", &state);
    kivtest::Json j(state);
    cJSON *childPid = kivtest::get(kivtest::get(j.root, "child"), "pid");
    pid_t kivsc = cJSON_IsNumber(childPid) ? childPid->valueint : 0;
    EXPECT_TRUE(alive(kivsc)) << state;

    kill(-pid, SIGINT);
    int status = 0;
    bool ended = waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30000);
    if (!ended) {
        kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(ended) << kivtest::readFile(out);
    EXPECT_FALSE(alive(kivsc));
    EXPECT_TRUE(waitFor([&] { return kill(-pid, 0) != 0; })) << "a process of the run is left";
}

}  // namespace

namespace {

// A service credential the master does not accept ends the start with cause 101
// (status 1), and the stand-in does not start it again.
TEST_F(SampleCluster, RefusedServiceCredentialIsFatal)
{
    layout();
    start([](cJSON *root) {
        cJSON *child = kivtest::get(root, "child");
        cJSON_AddStringToObject(kivtest::get(child, "env"), "KIV_SERVICE_CREDENTIAL", "1.0.00.00");
        cJSON_AddNumberToObject(child, "max_restarts", 0);
    });
    EXPECT_TRUE(waitFor([&] { return has(wubLog(), "dying; fatal error - see above messages for reason"); }, 30000))
        << wubLog();
    EXPECT_TRUE(has(wubLog(), "logondak(): cannot log on : ")) << wubLog();
    EXPECT_FALSE(has(wubLog(), "KIVSC started"));
    EXPECT_TRUE(waitFor([&] { return has(sim.logText(), "ended with status 256"); })) << sim.logText();
    EXPECT_FALSE(has(wubLog(), "1.0.00.00")) << "the credential is never logged";
}

// Without a master the daemon keeps trying once a second before it loads any
// service (its context is read already, so the -d directory was found); a signal
// still ends it.
TEST(Standalone, WaitsForTheMasterAndStopsOnASignal)
{
    kivtest::TempDir dir;
    std::string run = dir.path();
    std::string out;
    ASSERT_EQ(::run(kScript + " layout '" + run + "' '" KIV_BINARY_DIR "' " + std::to_string(freePort()), &out), 0)
        << out;
    std::string err = run + "/kivsc.err";
    int nobody = freePort();
    pid_t pid = fork();
    if (pid == 0) {
        unsetenv("KIV_ENVDIR");
        setenv("KIV_MASTER_LIST", "localhost", 1);
        setenv("KIV_KD_PORT", std::to_string(nobody).c_str(), 1);
        int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        // kiv.conf from the -d directory, its one trailing "/" dropped; -p is ignored.
        std::string confDir = run + "/";
        execl(KIV_BINARY_DIR "/daemon/kivsc", "kivsc", "-2", "-p", "x", "-d", confDir.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    EXPECT_TRUE(waitFor([&] { return count(kivtest::readFile(err), "opendak(): failed to open dak") >= 2; }, 20000))
        << kivtest::readFile(err);
    std::string text = kivtest::readFile(err);
    EXPECT_FALSE(has(text, "loadServiceDefinition")) << "no service before the master answers";
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_TRUE(waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20000));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(has(kivtest::readFile(err), "wubexit: terminated by signal - KIVSC on host <"));
}

}  // namespace

namespace {

// The road of one enable request under the stand-in: kivsvc watch sees every
// state change, the grant becomes two running sample processes, and a disable
// gives everything back.
class SampleService : public SampleCluster {
protected:
    kivtest::EnvGuard env;
    pid_t watchPid = 0;
    std::string watchOut;

    // A derived fixture's changes to the laid-out samples before the start.
    virtual void prepare() {}

    void SetUp() override
    {
        layout();
        prepare();
        if (HasFatalFailure())
            return;
        environment();
        startAndWait();
        ASSERT_TRUE(waitFor([&] { return bothRegistered(); }, 30000));
    }
    // What kivsvc and the client library of the test need to find the controller.
    void environment()
    {
        env.set("KIV_ENVDIR", dir);
        env.set("KIV_SC_HOST", "localhost");
        env.set("KIV_SC_PORT", std::to_string(port));
        env.set("KIVSVC_PASSWORD", passwordOf(userName()));
    }
    void TearDown() override
    {
        if (watchPid > 0) {
            kill(watchPid, SIGTERM);
            waitpid(watchPid, nullptr, 0);
        }
    }

    std::string passwordOf(const std::string &user) const
    {
        for (const std::string &l : kivtest::readLines(dir + "/users"))
            if (l.rfind(user + ":", 0) == 0)
                return l.substr(user.size() + 1);
        return "";
    }

    int kivsvc(const std::string &args, std::string *out = nullptr)
    {
        return run("'" KIV_BINARY_DIR "/tools/kivsvc' " + args, out);
    }

    // kivsvc watch as a child, its standard output in watchOut; true once subscribed.
    bool startWatch()
    {
        watchOut = dir + "/watch.out";
        std::string err = dir + "/watch.err";
        watchPid = fork();
        if (watchPid == 0) {
            int o = open(watchOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(o, 1);
            dup2(e, 2);
            execl(KIV_BINARY_DIR "/tools/kivsvc", "kivsvc", "watch", static_cast<char *>(nullptr));
            _exit(127);
        }
        return waitFor([&] { return has(kivtest::readFile(err), "kivsvc watch: subscribed"); }, 20000);
    }
    std::string watched() const { return kivtest::readFile(watchOut); }

    // The containers of the controller in the stand-in's dump: id and pid.
    std::vector<std::pair<std::string, pid_t>> containers() const
    {
        std::vector<std::pair<std::string, pid_t>> out;
        kivtest::Json j(sim.ctl({"dump"}));
        cJSON *c = kivtest::findByName(kivtest::get(j.root, "clients"), "name", "KIV_SERVICE_CONTROLLER");
        cJSON *k;
        cJSON_ArrayForEach(k, kivtest::get(c, "containers"))
        out.emplace_back(kivtest::get(k, "id")->valuestring, static_cast<pid_t>(kivtest::get(k, "pid")->valueint));
        return out;
    }
    // The allocation of the sample's consumer in the dump; null when there is none.
    static cJSON *sleeperAllocation(const kivtest::Json &j)
    {
        cJSON *c = kivtest::findByName(kivtest::get(j.root, "clients"), "name", "KIV_SERVICE_CONTROLLER");
        return kivtest::findByName(kivtest::get(c, "allocations"), "consumer", "/Samples/Sleeper");
    }

    // Position of the first sim log line matching re at or after from; npos when none.
    static size_t lineAt(const std::string &log, const std::string &re, size_t from = 0)
    {
        std::smatch m;
        std::string rest = log.substr(std::min(from, log.size()));
        if (!std::regex_search(rest, m, std::regex(re)))
            return std::string::npos;
        return from + static_cast<size_t>(m.position(0));
    }
};

TEST_F(SampleService, EnableRunsTheSampleAndDisableStopsIt)
{
    ASSERT_TRUE(startWatch());
    std::string out;
    ASSERT_EQ(kivsvc("enable sleeper", &out), 0) << out;
    ASSERT_TRUE(waitFor([&] { return count(watched(), " START -> RUN ") >= 2 && has(watched(), "-> STARTED"); }, 60000))
        << watched() << wubLog();

    // The master's side, in order: the permission question, the allocation, its
    // grant, the starts in one batch, each container's start push and process.
    std::string log = sim.logText();
    size_t asked = lineAt(log, " recv conn=[0-9]+ op=231 ");
    size_t alloc = lineAt(log, " recv conn=[0-9]+ op=8 ", asked);
    // The supervisor allocation came first; the sample's is the next one.
    ASSERT_NE(asked, std::string::npos) << log;
    ASSERT_NE(alloc, std::string::npos) << log;
    size_t granted = lineAt(log, " send conn=[0-9]+ op=27 ", alloc);
    size_t batch = lineAt(log, " recv conn=[0-9]+ op=206 ", granted);
    ASSERT_NE(granted, std::string::npos) << log;
    ASSERT_NE(batch, std::string::npos) << log;
    EXPECT_EQ(lineAt(log, " recv conn=[0-9]+ op=14 "), std::string::npos) << "starts only inside the batch";
    std::vector<std::pair<std::string, pid_t>> conts = containers();
    ASSERT_EQ(conts.size(), 2u) << sim.ctl({"dump"});
    for (const auto &[id, pid] : conts) {
        EXPECT_NE(lineAt(log, " send conn=[0-9]+ op=51 ", batch), std::string::npos);
        EXPECT_TRUE(has(log, "container " + id + " of KIV_SERVICE_CONTROLLER runs as pid " + std::to_string(pid)))
            << id;
    }
    {
        kivtest::Json j(sim.ctl({"dump"}));
        cJSON *a = sleeperAllocation(j);
        ASSERT_NE(a, nullptr) << sim.ctl({"dump"});
        EXPECT_EQ(kivtest::get(a, "maxslots")->valueint, 2);
        cJSON *h1 = kivtest::get(kivtest::get(a, "hosts"), "h1");
        ASSERT_TRUE(cJSON_IsNumber(h1));
        EXPECT_EQ(h1->valueint, 2);
    }

    // What the watch printed, in order.
    std::string w = watched();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(w, m, std::regex("service sleeper INIT -> ALLOCATING alloc ([^ \n]+)\n"))) << w;
    std::string allocId = m[1];
    size_t init = w.find("service sleeper DEFINED -> INIT\n");
    size_t allocating = w.find("service sleeper INIT -> ALLOCATING alloc " + allocId);
    size_t started = w.find("service sleeper ALLOCATING -> STARTED alloc " + allocId);
    EXPECT_LT(init, allocating) << w;
    size_t firstRun = w.size();
    for (int n : {1, 2}) {
        std::regex start("instance sleeper:" + std::to_string(n) + " NULL -> START host h1 container ([^ \n]+)");
        ASSERT_TRUE(std::regex_search(w, m, start)) << w;
        size_t at = static_cast<size_t>(m.position(0));
        size_t runs = w.find("instance sleeper:" + std::to_string(n) + " START -> RUN host h1 container " +
                             m[1].str());
        ASSERT_NE(runs, std::string::npos) << w;
        EXPECT_LT(allocating, at);
        EXPECT_LT(at, runs);
        firstRun = std::min(firstRun, runs);
    }
    ASSERT_NE(started, std::string::npos) << w;
    EXPECT_LT(firstRun, started) << w;

    // The two sample processes know who they are.
    std::vector<std::string> seqnos;
    for (const auto &[id, pid] : conts) {
        std::string env = kivtest::readFile("/proc/" + std::to_string(pid) + "/environ");
        std::replace(env.begin(), env.end(), '\0', '\n');
        EXPECT_TRUE(has(env, "\nKIVSC_SERVICE_NAME=sleeper\n") || env.rfind("KIVSC_SERVICE_NAME=sleeper\n", 0) == 0)
            << id;
        std::smatch s;
        if (std::regex_search(env, s, std::regex("KIVSC_INSTANCE_SEQNO=([0-9]+)")))
            seqnos.push_back(s[1]);
    }
    std::sort(seqnos.begin(), seqnos.end());
    EXPECT_EQ(seqnos, (std::vector<std::string>{"1", "2"}));

    out.clear();
    ASSERT_EQ(kivsvc("view sleeper", &out), 0) << out;
    EXPECT_TRUE(has(out, "service sleeper state STARTED\n")) << out;
    EXPECT_EQ(count(out, " RUN host h1"), 2u) << out;

    // Disabling gives the allocation back and leaves no process.
    out.clear();
    ASSERT_EQ(kivsvc("disable sleeper", &out), 0) << out;
    EXPECT_TRUE(waitFor([&] { return has(watched(), "service sleeper DEALLOCATING -> DEFINED"); }, 60000))
        << watched() << wubLog();
    w = watched();
    EXPECT_LT(w.find("service sleeper STARTED -> DEALLOCATING"), w.find("service sleeper DEALLOCATING -> DEFINED"));
    EXPECT_TRUE(waitFor([&] { return lineAt(sim.logText(), " recv conn=[0-9]+ op=10 ", batch) != std::string::npos; }))
        << sim.logText();
    for (const auto &[id, pid] : conts)
        EXPECT_TRUE(waitFor([&, pid = pid] { return !alive(pid); }, 20000)) << id;
}

TEST_F(SampleService, RefusalsReachTheUser)
{
    std::string out;
    EXPECT_EQ(kivsvc("enable nosuch", &out), 1);
    EXPECT_TRUE(has(out, "kivsvc enable: Service does not exist")) << out;

    // A user who may log on but holds no right on the sample's consumer.
    kivtest::EnvGuard visitor;
    visitor.set("KIVSVC_PASSWORD", passwordOf("visitor"));
    out.clear();
    EXPECT_EQ(kivsvc("-u visitor enable sleeper", &out), 1);
    EXPECT_TRUE(has(out, "kivsvc enable: No privileges to perform this action\n")) << out;
    out.clear();
    EXPECT_EQ(kivsvc("-u visitor view sleeper", &out), 1);
    EXPECT_TRUE(has(out, "kivsvc view: No privileges to perform this action\n")) << out;

    // Freezing is only for a running service.
    std::string user = userName(), password = passwordOf(user);
    wub_logon_info logon{const_cast<char *>(user.c_str()), const_cast<char *>(password.c_str()), nullptr};
    EXPECT_EQ(wub_freezeservice("sleeper", &logon), -1);
    EXPECT_EQ(wuberrno, 53);
    std::free(logon.credential);  // the log-on handed one back
    EXPECT_TRUE(has(wubLog(), "KIVSC started"));
}

}  // namespace

namespace {

// A controller killed under the stand-in comes back by itself and adopts what runs:
// no container is started or ended, and a frozen service stays frozen.
class KilledController : public SampleService {
protected:
    struct Seen {
        std::string view;
        std::string allocId;
        std::vector<std::pair<std::string, pid_t>> containers;
    };

    // Waits until the sample's view shows the state with both instances running.
    bool viewShows(const std::string &state, std::string *view, int ms)
    {
        return waitFor(
            [&] {
                view->clear();
                kivsvc("view sleeper", view);
                return has(*view, "state " + state + "\n") && count(*view, " RUN host h1") == 2;
            },
            ms);
    }

    // The sample enabled and running its two instances.
    Seen running()
    {
        Seen s;
        std::string out;
        EXPECT_EQ(kivsvc("enable sleeper", &out), 0) << out;
        EXPECT_TRUE(viewShows("STARTED", &s.view, 60000)) << s.view << wubLog();
        std::smatch m;
        if (std::regex_search(s.view, m, std::regex("\nallocation ([^\n]+)\n")))
            s.allocId = m[1];
        s.containers = containers();
        std::sort(s.containers.begin(), s.containers.end());
        return s;
    }

    // SIGKILL of the controller; returns the offset of the stand-in's log from which
    // on everything belongs to the restarted one, once it has registered again.
    size_t killAndWait()
    {
        pid_t old = childPid();
        EXPECT_GT(old, 0);
        size_t from = sim.logText().size();
        EXPECT_EQ(kill(old, SIGKILL), 0);
        EXPECT_TRUE(waitFor([&] { pid_t now = childPid(); return now > 0 && now != old; }, 30000)) << sim.ctl({"dump"});
        EXPECT_TRUE(waitFor([&] { return count(wubLog(), "KIVSC started") >= 2 && bothRegistered(); }, 30000))
            << wubLog();
        return from;
    }

    std::vector<int> opsFrom(size_t from) const
    {
        std::vector<int> ops;
        std::string text = sim.logText().substr(from);
        std::regex re(" recv conn=[0-9]+ op=([0-9]+) ");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
            ops.push_back(std::stoi((*it)[1]));
        return ops;
    }

    static bool holds(const std::vector<int> &ops, int op)
    {
        return std::find(ops.begin(), ops.end(), op) != ops.end();
    }

    // The instance lines of a view: "instance <n> <state> host <h> container <id>".
    static std::vector<std::string> instanceLines(const std::string &view)
    {
        std::vector<std::string> v;
        std::regex re("instance [0-9]+ [A-Z]+ host [^\n]+");
        for (auto it = std::sregex_iterator(view.begin(), view.end(), re); it != std::sregex_iterator(); ++it)
            v.push_back(it->str());
        std::sort(v.begin(), v.end());
        return v;
    }
};

TEST_F(KilledController, TheRestartedControllerAdoptsEveryContainerAndStartsNone)
{
    Seen before = running();
    ASSERT_EQ(before.containers.size(), 2u) << sim.ctl({"dump"});
    ASSERT_FALSE(before.allocId.empty()) << before.view;
    size_t from = killAndWait();

    std::string view;
    ASSERT_TRUE(viewShows("STARTED", &view, 30000)) << view << wubLog();
    EXPECT_TRUE(has(view, "\nallocation " + before.allocId + "\n")) << view;
    EXPECT_EQ(instanceLines(view), instanceLines(before.view)) << view;

    std::vector<int> ops = opsFrom(from);
    for (int op : {4, 313, 213})
        EXPECT_TRUE(holds(ops, op)) << op << "\n" << sim.logText().substr(from);
    for (int op : {14, 206, 8, 10})
        EXPECT_FALSE(holds(ops, op)) << op << "\n" << sim.logText().substr(from);

    std::vector<std::pair<std::string, pid_t>> after = containers();
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before.containers);
    for (const auto &[id, pid] : after)
        EXPECT_TRUE(alive(pid)) << id;
}

TEST_F(KilledController, AFrozenServiceStaysFrozenAfterTheRestart)
{
    Seen before = running();
    ASSERT_FALSE(before.allocId.empty()) << before.view;
    std::string user = userName(), password = passwordOf(user);
    wub_logon_info logon{const_cast<char *>(user.c_str()), const_cast<char *>(password.c_str()), nullptr};
    int frozen = wub_freezeservice("sleeper", &logon);
    // The call keeps the credential it logged on with.
    std::free(logon.credential);
    ASSERT_EQ(frozen, 0) << wuberrno;
    // The frozen state is stored under the allocation's id.
    ASSERT_TRUE(waitFor(
        [&] {
            kivtest::Json j(sim.ctl({"dump"}));
            cJSON *c = kivtest::findByName(kivtest::get(j.root, "clients"), "name", "KIV_SERVICE_CONTROLLER");
            cJSON *v = kivtest::get(kivtest::get(c, "metadata"), before.allocId.c_str());
            return cJSON_IsString(v) && std::string(v->valuestring) == "0 7 0";
        },
        20000))
        << sim.ctl({"dump"});
    size_t from = killAndWait();

    std::string view;
    ASSERT_TRUE(viewShows("FROZEN", &view, 30000)) << view << wubLog();
    std::vector<int> ops = opsFrom(from);
    for (int op : {14, 206, 45})
        EXPECT_FALSE(holds(ops, op)) << op << "\n" << sim.logText().substr(from);
    std::vector<std::pair<std::string, pid_t>> after = containers();
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before.containers);

    // The restarted controller counted the adopted instances: the unfreeze finds
    // them running, the service is STARTED at once and nothing is started.
    from = sim.logText().size();
    wub_logon_info again{const_cast<char *>(user.c_str()), const_cast<char *>(password.c_str()), nullptr};
    int unfrozen = wub_unfreezeservice("sleeper", &again);
    std::free(again.credential);
    ASSERT_EQ(unfrozen, 0) << wuberrno;
    view.clear();
    kivsvc("view sleeper", &view);
    EXPECT_TRUE(has(view, "state STARTED\n")) << view;
    EXPECT_EQ(count(view, " RUN host h1"), 2) << view;
    ops = opsFrom(from);
    for (int op : {14, 206})
        EXPECT_FALSE(holds(ops, op)) << op << "\n" << sim.logText().substr(from);
}

}  // namespace

namespace {

// Text inserted into a laid-out file before the first occurrence of before.
void insertBefore(const std::string &path, const std::string &before, const std::string &text)
{
    std::string content = kivtest::readFile(path);
    size_t at = content.find(before);
    ASSERT_NE(at, std::string::npos) << path << ":\n" << content;
    content.insert(at, text);
    FILE *f = fopen(path.c_str(), "we");
    ASSERT_NE(f, nullptr) << path;
    EXPECT_EQ(fwrite(content.data(), 1, content.size(), f), content.size());
    EXPECT_EQ(fclose(f), 0);
}

// The controller of the run directory keeps its status files below work, made here.
void useWorkDirectory(const std::string &run, const std::string &work)
{
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    insertBefore(run + "/wub/conf/kivsc_conf.xml", "</ServiceControllerConfiguration>",
                 "  <WUB_WORKDIR>" + work + "</WUB_WORKDIR>\n");
}

// With a work directory the controller keeps its instances' usage totals on disk: a
// controller killed with SIGKILL is followed by one that takes its lock over and
// goes on counting where it left off.
class PersistentController : public KilledController {
protected:
    std::string work = dir + "/work";

    void prepare() override
    {
        ASSERT_NO_FATAL_FAILURE(useWorkDirectory(dir, work));
        insertBefore(dir + "/wub/conf/services/sleeper.xml", "  <sc:AllocationSpecification>",
                     "  <sc:CollectUsage>TRUE</sc:CollectUsage>\n");
    }

    // Instance index's usage time total as the service query gives it; -2 when the
    // query fails or the instance is not there.
    int64_t usageTime(int index)
    {
        std::string user = userName(), password = passwordOf(user);
        wub_logon_info logon{const_cast<char *>(user.c_str()), const_cast<char *>(password.c_str()), nullptr};
        wub_service_info_reply reply{};
        int rc = wub_sec_queryservice("sleeper", &reply, &logon);
        std::free(logon.credential);
        int64_t total = -2;
        if (rc == 0 && reply.count == 1)
            for (int i = 0; i < reply.infos[0].instanceCount; i++)
                if (reply.infos[0].instances[i].index == index)
                    total = reply.infos[0].instances[i].rusage.usageTimeTotal;
        wub_clear_serviceInfoReply(&reply);
        return total;
    }

    // Sends a usage report of container c with time t and waits for instance 1's
    // total to become want.
    bool report(const std::string &c, int t, int64_t want)
    {
        std::string answer = sim.ctl({"usage", c, std::to_string(t)});
        EXPECT_TRUE(has(answer, "\"ok\":true")) << answer;
        int64_t got = -2;
        bool ok = waitFor([&] { return (got = usageTime(1)) == want; }, 20000);
        EXPECT_TRUE(ok) << "usage " << c << " " << t << ": total " << got << ", not " << want;
        return ok;
    }

    // Instance 1's running container in the view, empty when it runs none.
    std::string runningContainerOfFirst()
    {
        std::string view;
        kivsvc("view sleeper", &view);
        std::smatch m;
        if (std::regex_search(view, m, std::regex("instance 1 RUN host [^ \n]+ container ([^ \n]+)")))
            return m[1];
        return "";
    }
};

TEST_F(PersistentController, UsageTotalsOutliveAKilledControllerThatTakesTheLockOver)
{
    Seen before = running();
    ASSERT_EQ(before.containers.size(), 2u) << sim.ctl({"dump"});
    std::string c1 = runningContainerOfFirst();
    ASSERT_FALSE(c1.empty()) << before.view;

    // Reports of one container replace each other's figure.
    ASSERT_TRUE(report(c1, 10, 10));
    ASSERT_TRUE(report(c1, 15, 15));

    // The sample process ends; the instance starts again in another container, whose
    // figures add to what the first one left.
    pid_t pid1 = 0;
    for (const auto &[id, pid] : before.containers)
        if (id == c1)
            pid1 = pid;
    ASSERT_GT(pid1, 0) << c1;
    ASSERT_EQ(kill(-pid1, SIGKILL), 0);
    std::string c2;
    ASSERT_TRUE(waitFor([&] { return !(c2 = runningContainerOfFirst()).empty() && c2 != c1; }, 60000))
        << wubLog() << sim.logText();
    ASSERT_TRUE(report(c2, 4, 19));

    // The total reaches the instance status file before the controller is killed.
    std::string status = work + "/kivsc/serviceinstance/status";
    std::regex written("\n \"sleeper\" 1 19 0 0 \"" + c2 + "\" 4 0 0\n");
    ASSERT_TRUE(waitFor([&] { return std::regex_search(kivtest::readFile(status), written); }, 20000))
        << kivtest::readFile(status);

    pid_t old = childPid();
    killAndWait();
    pid_t now = childPid();
    EXPECT_TRUE(has(wubLog(), "last owner of lock file was on this host with pid <" + std::to_string(old)
                                  + ">; attempting to take over lock file"))
        << wubLog();
    // Without the status files the total would start again from this report.
    ASSERT_TRUE(waitFor([&] { return runningContainerOfFirst() == c2; }, 30000)) << wubLog();
    EXPECT_TRUE(report(c2, 6, 21));

    // The lock names the new controller, with no line end, mode 0644.
    std::string lock = work + "/kivsc/#status.lock";
    EXPECT_EQ(kivtest::readFile(lock), std::string(vq_getmyhostname2()) + ":" + std::to_string(now));
    struct stat st{};
    ASSERT_EQ(stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(kivtest::readFile(status).rfind("#4 ", 0), 0u) << kivtest::readFile(status);
}

}  // namespace

namespace {

// The sample's service in its multi-dimensional form: the stand-in grants each
// instance a decision of one unit of its plan, one slot of h1 each. The controller
// is stopped and started again through the stand-in's control socket.
class RestartedMdController : public SampleService {
protected:
    struct Ran {
        std::string id, decision, host;
        pid_t pid = 0;
        bool finished = false;
    };

    void prepare() override
    {
        std::string text = kivtest::readFile(dir + "/wub/conf/services/sleeper.xml");
        size_t at = text.find("ServiceName=\"sleeper\"");
        ASSERT_NE(at, std::string::npos) << text;
        text.replace(at, std::strlen("ServiceName=\"sleeper\""), "ServiceName=\"mdsleeper\"");
        // A multi-dimensional request names a plan instead of a resource group.
        const std::string group = "<kiv:ResourceGroupName>SampleHosts</kiv:ResourceGroupName>";
        at = text.find(group);
        ASSERT_NE(at, std::string::npos) << text;
        text.erase(at, group.size());
        at = text.find("</sc:ResourceSpecification>");
        ASSERT_NE(at, std::string::npos) << text;
        // One metric for each dimension of the stand-in's plan.
        std::string props = "  <sc:MdsProperties>\n        <sc:ResourcePlanName>default</sc:ResourcePlanName>\n";
        const std::pair<std::string, std::string> metrics[] = {{"slots", "1"}, {"ncpus", "1"}, {"maxmem", "64"}};
        for (const auto &[name, value] : metrics)
            props += "        <sc:ResourceMetric><sc:MetricName>" + name + "</sc:MetricName><sc:MetricValue>" + value
                + "</sc:MetricValue></sc:ResourceMetric>\n";
        text.insert(at, props + "      </sc:MdsProperties>\n    ");
        std::string path = dir + "/wub/conf/services/mdsleeper.xml";
        FILE *f = fopen(path.c_str(), "we");
        ASSERT_NE(f, nullptr) << path;
        EXPECT_EQ(fwrite(text.data(), 1, text.size(), f), text.size());
        EXPECT_EQ(fclose(f), 0);
    }

    void editSim(cJSON *root) override
    {
        cJSON *plans = cJSON_AddObjectToObject(root, "plans");
        cJSON_AddStringToObject(plans, "default", KIV_SOURCE_DIR "/sim/dakkd/run/plan-default.xml");
    }

    // The containers of the multi-dimensional client in the stand-in's dump.
    std::vector<Ran> mdContainers() const
    {
        std::vector<Ran> out;
        kivtest::Json j(sim.ctl({"dump"}));
        cJSON *c = kivtest::findByName(kivtest::get(j.root, "clients"), "name", "KIV_SERVICE_CONTROLLER_MD");
        cJSON *k;
        cJSON_ArrayForEach(k, kivtest::get(c, "containers"))
        {
            Ran r;
            r.id = kivtest::get(k, "id")->valuestring;
            r.decision = kivtest::get(k, "decisionId")->valuestring;
            r.host = kivtest::get(k, "host")->valuestring;
            r.pid = static_cast<pid_t>(kivtest::get(k, "pid")->valueint);
            r.finished = kivtest::get(k, "state")->valueint == DAK_CONTAINER_FINISH;
            out.push_back(r);
        }
        return out;
    }

    std::vector<Ran> runningMd() const
    {
        std::vector<Ran> v;
        for (const Ran &r : mdContainers())
            if (!r.finished)
                v.push_back(r);
        return v;
    }

    // The decisions the master holds for the service's allocation ("id@host") and the
    // allocation's id.
    std::vector<std::string> heldDecisions(std::string *allocId = nullptr) const
    {
        std::vector<std::string> out;
        kivtest::Json j(sim.ctl({"dump"}));
        cJSON *c = kivtest::findByName(kivtest::get(j.root, "clients"), "name", "KIV_SERVICE_CONTROLLER_MD");
        cJSON *a = cJSON_GetArrayItem(kivtest::get(c, "mdAllocations"), 0);
        if (a == nullptr)
            return out;
        if (allocId != nullptr)
            *allocId = kivtest::get(a, "id")->valuestring;
        cJSON *d;
        cJSON_ArrayForEach(d, kivtest::get(a, "decisions"))
        out.push_back(std::string(kivtest::get(d, "id")->valuestring) + "@" + kivtest::get(d, "host")->valuestring);
        std::sort(out.begin(), out.end());
        return out;
    }

    // The running containers' decisions, "id@host", sorted.
    std::vector<std::string> runningDecisions() const
    {
        std::vector<std::string> v;
        for (const Ran &r : runningMd())
            v.push_back(r.decision + "@" + r.host);
        std::sort(v.begin(), v.end());
        return v;
    }

    bool viewRuns(size_t instances, std::string *view)
    {
        view->clear();
        kivsvc("view mdsleeper", view);
        return has(*view, "state STARTED\n") && count(*view, " RUN host h1") == instances;
    }
};

// A decision the master reclaims while the controller is down is listed at the next
// registration: the restarted controller gives it back once, ends the container that
// ran on it, and neither starts anything on it nor gives it back again later. Once the
// master's replay has closed the allocation's recovery, the service asks for the unit
// it lacks and runs an instance on the new decision.
TEST_F(RestartedMdController, ADecisionReclaimedWhileDownIsGivenBackOnceAndItsContainerEnds)
{
    std::string out;
    ASSERT_EQ(kivsvc("enable mdsleeper", &out), 0) << out << wubLog();
    std::string view;
    ASSERT_TRUE(waitFor([&] { return viewRuns(2, &view) && runningMd().size() == 2; }, 60000))
        << view << wubLog() << sim.ctl({"dump"});
    std::string allocId;
    std::vector<std::string> before = heldDecisions(&allocId);
    ASSERT_EQ(before.size(), 2u) << sim.ctl({"dump"});
    EXPECT_EQ(runningDecisions(), before);
    Ran reclaimed = runningMd()[0];
    Ran kept = runningMd()[1];

    // The controller stops; the master takes one decision back meanwhile.
    ASSERT_TRUE(has(sim.ctl({"child", "stop"}), "\"ok\":true"));
    ASSERT_TRUE(waitFor([&] { return childPid() == 0 && !bothRegistered(); }, 20000)) << sim.ctl({"dump"});
    ASSERT_TRUE(alive(reclaimed.pid)) << "the containers outlive the controller";
    std::string answer = sim.ctl({"reclaim-md", allocId, reclaimed.decision});
    ASSERT_TRUE(has(answer, "\"ok\":true")) << answer;
    size_t from = sim.logText().size();
    ASSERT_TRUE(has(sim.ctl({"child", "restart"}), "\"ok\":true"));
    ASSERT_TRUE(waitFor([&] { return count(wubLog(), "KIVSC started") >= 2 && bothRegistered(); }, 30000))
        << wubLog();
    // The master's replay of the decisions it holds has been handled.
    ASSERT_TRUE(waitFor(
        [&] { return has(wubLog(), "do_recoverResource_md(): KIVSC MDS client recovery is finished."); }, 30000))
        << wubLog();

    // The container of the reclaimed decision ends and nothing runs on that decision.
    // The service is out of recovery: it asks for the unit it lacks, and the master's
    // new decision runs the second instance. What runs is what the master holds.
    EXPECT_TRUE(waitFor([&] { return !alive(reclaimed.pid); }, 20000)) << sim.ctl({"dump"});
    ASSERT_TRUE(waitFor([&] { return viewRuns(2, &view) && runningMd().size() == 2 && heldDecisions().size() == 2; },
                        30000))
        << view << sim.ctl({"dump"}) << wubLog();
    std::vector<std::string> held = heldDecisions();
    EXPECT_EQ(std::count(held.begin(), held.end(), reclaimed.decision + "@" + reclaimed.host), 0) << sim.ctl({"dump"});
    EXPECT_EQ(std::count(held.begin(), held.end(), kept.decision + "@" + kept.host), 1) << sim.ctl({"dump"});
    EXPECT_EQ(runningDecisions(), held);
    {
        kivtest::Json j(sim.ctl({"dump"}));
        cJSON *h1 = kivtest::findByName(kivtest::get(j.root, "hosts"), "name", "h1");
        EXPECT_EQ(kivtest::get(h1, "used")->valueint, 2) << sim.ctl({"dump"});
    }
    EXPECT_FALSE(has(wubLog(), "it's not allowed to allocate")) << wubLog();
    std::string log = sim.logText().substr(from);
    EXPECT_EQ(count(log, "decision " + reclaimed.decision + " of allocation " + allocId + " on h1 given back"), 1u)
        << log;

    // The instance kept from before the restart starts again on its own decision when
    // its process ends; nothing tries the one given back.
    Ran left;
    for (const Ran &r : runningMd())
        if (r.decision == kept.decision)
            left = r;
    ASSERT_EQ(left.id, kept.id) << sim.ctl({"dump"});
    ASSERT_EQ(kill(-left.pid, SIGKILL), 0);
    ASSERT_TRUE(waitFor(
        [&] {
            std::vector<Ran> now = runningMd();
            return now.size() == 2
                && std::any_of(now.begin(), now.end(),
                               [&](const Ran &r) { return r.id != left.id && r.decision == left.decision; })
                && viewRuns(2, &view);
        },
        30000))
        << view << sim.ctl({"dump"}) << wubLog();

    // Ending the service gives its allocation back; the decision given back already
    // is not asked for again.
    out.clear();
    ASSERT_EQ(kivsvc("disable mdsleeper", &out), 0) << out;
    ASSERT_TRUE(waitFor(
        [&] {
            view.clear();
            kivsvc("view mdsleeper", &view);
            return has(view, "state DEFINED\n");
        },
        60000))
        << view << wubLog();
    EXPECT_TRUE(waitFor([&] { return runningMd().empty(); }, 20000)) << sim.ctl({"dump"});
    log = sim.logText().substr(from);
    EXPECT_EQ(count(log, "decision " + reclaimed.decision + " of allocation"), 1u) << log;
    // A start on a decision given back, or a second give-back, is answered 183 (no
    // such decision); the second would take the controller's count of units below 0.
    EXPECT_FALSE(std::regex_search(log, std::regex(" send conn=[0-9]+ op=[0-9]+ status=183 "))) << log;
    EXPECT_FALSE(has(log, "holds no decision")) << log;
}

}  // namespace

namespace {

// A symbolic link where the lock file belongs ends the start with status 1; what it
// points to stays as it is.
TEST_F(SampleCluster, ALinkAsLockFileEndsTheStart)
{
    layout();
    std::string work = dir + "/work";
    ASSERT_NO_FATAL_FAILURE(useWorkDirectory(dir, work));
    ASSERT_EQ(mkdir((work + "/kivsc").c_str(), 0755), 0);
    std::string target = sim.dir().write("target", "keep me");
    ASSERT_EQ(symlink(target.c_str(), (work + "/kivsc/#status.lock").c_str()), 0);
    start([](cJSON *root) { cJSON_AddNumberToObject(kivtest::get(root, "child"), "max_restarts", 0); });
    EXPECT_TRUE(waitFor([&] { return has(sim.logText(), "ended with status 256"); }, 30000)) << sim.logText()
                                                                                              << wubLog();
    EXPECT_TRUE(has(wubLog(), "getlock: failed to open existing lock file <" + work + "/kivsc/#status.lock>"))
        << wubLog();
    EXPECT_FALSE(has(wubLog(), "KIVSC started"));
    EXPECT_EQ(kivtest::readFile(target), "keep me");
}

}  // namespace

namespace {

// A host that goes down under the stand-in: its instances turn UNKNOWN and, after
// the service's HostFailoverInterval, fail over to the other host, behind the
// service's fencing command when it has one.
class Failover : public SampleService {
protected:
    bool fencing = true;
    std::string self;

    void prepare() override
    {
        char name[256] = {};
        gethostname(name, sizeof name - 1);
        self = name;
        ASSERT_NO_FATAL_FAILURE(insertBefore(dir + "/wub/conf/kivsc_conf.xml", "</ServiceControllerConfiguration>",
                                             "  <WUB_CHECK_INTERVAL>1</WUB_CHECK_INTERVAL>\n"));
        std::string policy = "    <sc:HostFailoverInterval>PT10S</sc:HostFailoverInterval>\n";
        if (fencing)
            policy += "    <sc:ServiceFailoverFencing>\n"
                      "      <kiv:Attribute name=\"hostType\" type=\"xsd:string\">all</kiv:Attribute>\n"
                      "      <kiv:ActivitySpecification><kiv:Command>exit 0</kiv:Command></kiv:ActivitySpecification>\n"
                      "    </sc:ServiceFailoverFencing>\n";
        insertBefore(dir + "/wub/conf/services/sleeper.xml", "  </sc:ControlPolicy>", policy);
    }
    void editSim(cJSON *root) override
    {
        cJSON *hosts = kivtest::get(root, "hosts");
        for (auto [name, slots] : {std::pair<std::string, int>{"h2", 2}, {self, 0}}) {
            cJSON *h = cJSON_CreateObject();
            cJSON_AddStringToObject(h, "name", name.c_str());
            cJSON_AddNumberToObject(h, "slots", slots);
            cJSON_AddItemToArray(hosts, h);
        }
        cJSON_AddItemToArray(kivtest::get(kivtest::get(root, "resource_groups"), "SampleHosts"),
                             cJSON_CreateString("h2"));
    }

    struct Seen {
        std::string id, host, tag;
    };
    std::vector<Seen> dumped() const
    {
        std::vector<Seen> out;
        kivtest::Json j(sim.ctl({"dump"}));
        cJSON *c = kivtest::findByName(kivtest::get(j.root, "clients"), "name", "KIV_SERVICE_CONTROLLER");
        cJSON *k;
        cJSON_ArrayForEach(k, kivtest::get(c, "containers"))
        out.push_back({kivtest::get(k, "id")->valuestring, kivtest::get(k, "host")->valuestring,
                       kivtest::get(k, "tag")->valuestring});
        return out;
    }
    std::vector<Seen> on(const std::string &host) const
    {
        std::vector<Seen> v;
        for (const Seen &k : dumped())
            if (k.host == host)
                v.push_back(k);
        return v;
    }

    // Both instances running on h1 with the watch subscribed; their containers.
    std::vector<Seen> runningOnH1()
    {
        EXPECT_TRUE(startWatch());
        std::string out;
        EXPECT_EQ(kivsvc("enable sleeper", &out), 0) << out;
        EXPECT_TRUE(waitFor([&] { return count(watched(), " START -> RUN host h1") >= 2; }, 60000))
            << watched() << wubLog();
        return on("h1");
    }

    // After h1 went down: the replacements run on h2 and the watch shows it.
    void replacedOnH2(size_t from)
    {
        EXPECT_TRUE(waitFor([&] { return count(watched(), " START -> RUN host h2") >= 2; }, 60000))
            << watched() << wubLog() << sim.logText();
        std::string log = sim.logText();
        size_t released = lineAt(log, " recv conn=[0-9]+ op=47 ", from);
        ASSERT_NE(released, std::string::npos) << log.substr(from);
        size_t granted = lineAt(log, " send conn=[0-9]+ op=27 ", released);
        ASSERT_NE(granted, std::string::npos) << log.substr(from);
        EXPECT_NE(lineAt(log, " recv conn=[0-9]+ op=206 ", granted), std::string::npos) << log.substr(from);
        EXPECT_EQ(on("h2").size(), 2u) << sim.ctl({"dump"});
    }
};

TEST_F(Failover, ADownHostIsFencedFirstThenItsInstancesRunOnTheOtherHost)
{
    std::vector<Seen> before = runningOnH1();
    ASSERT_EQ(before.size(), 2u) << sim.ctl({"dump"});
    size_t from = sim.logText().size();
    time_t t0 = time(nullptr);
    ASSERT_EQ(sim.ctl({"host", "h1", "unavail"}).find("error"), std::string::npos);
    ASSERT_TRUE(waitFor([&] { return count(watched(), " RUN -> UNKNOWN host h1") >= 2; }, 20000)) << watched();

    // One fencing container per instance runs on the controller's own host (op 14,
    // outside any batch), none before the interval; then the replacements.
    ASSERT_TRUE(waitFor([&] { return count(wubLog(), "startFencing: Successfully started fencing <") >= 2; }, 40000))
        << wubLog();
    EXPECT_GE(time(nullptr) - t0, 10);
    size_t firstStart = lineAt(sim.logText(), " recv conn=[0-9]+ op=14 ", from);
    ASSERT_NE(firstStart, std::string::npos) << sim.logText().substr(from);
    std::string w = wubLog();
    for (int n : {1, 2}) {
        std::smatch m;
        std::regex started("startFencing: Successfully started fencing <([^>]+)> on host <" + self
                           + "> for service instance <" + std::to_string(n) + "> belonging to service <sleeper>");
        ASSERT_TRUE(std::regex_search(w, m, started)) << w;
        EXPECT_TRUE(waitFor([&] { return has(sim.logText(), "container " + m[1].str() + " of KIV_SERVICE_CONTROLLER "
                                                            "finished: status 0"); }))
            << sim.logText();
    }
    replacedOnH2(firstStart);
}

class FailoverWithoutFencing : public Failover {
protected:
    void prepare() override
    {
        fencing = false;
        Failover::prepare();
    }
};

TEST_F(FailoverWithoutFencing, TheWholeHostGoesBackAtTheFirstCheckAfterTheInterval)
{
    ASSERT_EQ(runningOnH1().size(), 2u) << sim.ctl({"dump"});
    size_t from = sim.logText().size();
    time_t t0 = time(nullptr);
    ASSERT_EQ(sim.ctl({"host", "h1", "unavail"}).find("error"), std::string::npos);
    ASSERT_TRUE(waitFor([&] { return lineAt(sim.logText(), " recv conn=[0-9]+ op=47 ", from) != std::string::npos; },
                        40000))
        << wubLog();
    EXPECT_GE(time(nullptr) - t0, 10);
    std::string log = sim.logText().substr(from);
    EXPECT_EQ(count(log, " op=47 "), 1u) << log;
    EXPECT_EQ(lineAt(log, " recv conn=[0-9]+ op=14 "), std::string::npos) << "no fencing";
    EXPECT_TRUE(has(wubLog(), "checkSI(): release the host <h1> from service <sleeper>, because si <")) << wubLog();
    replacedOnH2(from);
}

}  // namespace

namespace {

// Service groups of the sample cluster: the sample group loads with the samples, an
// administrator changes the groups through the client library, and the file keeps
// them across a restart of the controller.
class SampleGroups : public SampleService {
protected:
    void prepare() override
    {
        std::string sleeper = kivtest::readFile(dir + "/wub/conf/services/sleeper.xml");
        std::string web = std::regex_replace(sleeper, std::regex("ServiceName=\"sleeper\""), "ServiceName=\"web\"");
        web = std::regex_replace(web, std::regex("/Samples/Sleeper"), "/C/D");
        FILE *f = std::fopen((dir + "/wub/conf/services/web.xml").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(web.c_str(), f);
        std::fclose(f);
    }
    void editSim(cJSON *root) override
    {
        cJSON *consumers = kivtest::get(root, "consumers");
        for (const char *c : {"/C", "/C/D"})
            cJSON_AddItemToArray(consumers, cJSON_CreateString(c));
        // The group permissions are rights on no object in particular.
        cJSON *entry = cJSON_CreateObject();
        cJSON_AddStringToObject(entry, "user", userName().c_str());
        cJSON_AddStringToObject(entry, "permission", "*");
        cJSON *objects = cJSON_AddArrayToObject(entry, "consumers");
        for (const char *c : {"", "/C/D"})
            cJSON_AddItemToArray(objects, cJSON_CreateString(c));
        cJSON_AddItemToArray(kivtest::get(root, "access"), entry);
    }

    std::string user = userName();
    std::string password;
    wub_logon_info logon{};
    wub_logon_info *asAdmin()
    {
        password = passwordOf(user);
        std::free(logon.credential);
        logon = wub_logon_info{const_cast<char *>(user.c_str()), const_cast<char *>(password.c_str()), nullptr};
        return &logon;
    }
    void TearDown() override
    {
        std::free(logon.credential);
        SampleService::TearDown();
    }

    // The groups the controller lists: "name:member,member".
    std::vector<std::string> groups()
    {
        wub_service_group_info_reply reply{};
        if (wub_queryservicegroups("", &reply, asAdmin()) != 0)
            return {"error " + std::to_string(wuberrno)};
        std::vector<std::string> out = grouptest::groupTexts(reply);
        wub_clear_srvgrp_info_reply(&reply);
        return out;
    }
};

TEST_F(SampleGroups, GroupsLoadChangeAndOutliveARestart)
{
    EXPECT_EQ(groups(), std::vector<std::string>{"samples:sleeper"});

    // Enabling the group asks the master for the sleeper's allocation.
    wub_srv_info_reply names{};
    ASSERT_EQ(wub_enableservicebygroup("samples", asAdmin(), &names), 0) << wuberrno;
    EXPECT_TRUE(waitFor([&] { return sleeperAllocation(kivtest::Json(sim.ctl({"dump"}))) != nullptr; }, 30000))
        << sim.logText();

    // A description the file could not carry back is refused; the one kept reads back.
    const char *members[] = {"web"};
    const std::string described = "caf\xc3\xa9\t\r\n\xf0\x9d\x84\x9e";
    wub_service_group_info bad{};
    bad.name = const_cast<char *>("bad");
    bad.description = const_cast<char *>("g\x01\x02\x1bg");
    wub_service_group_info failure{};
    EXPECT_EQ(wub_addservicegroup(&bad, &failure, asAdmin()), -1);
    EXPECT_EQ(wuberrno, 1);
    wub_clear_srvgrp_info(&failure);
    wub_service_group_info g2{};
    g2.name = const_cast<char *>("g2");
    g2.description = const_cast<char *>(described.c_str());
    g2.memberCount = 1;
    g2.members = const_cast<char **>(members);
    ASSERT_EQ(wub_addservicegroup(&g2, &failure, asAdmin()), 0) << wuberrno;
    wub_clear_srvgrp_info(&failure);
    std::string file = kivtest::readFile(dir + "/wub/conf/ServiceGroups.xml");
    EXPECT_TRUE(has(file, "<ServiceGroupConfiguration xmlns=\"urn:kiv:schema:base\" "
                          "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                          "xsi:schemaLocation=\"urn:kiv:schema:base ../kiv.xsd\">"))
        << file;
    EXPECT_LT(file.find("name=\"samples\""), file.find("name=\"g2\"")) << file;
    EXPECT_TRUE(has(file, "<ServiceEntry ServiceID=\"web\"/>")) << file;

    // The consumer's short name is found in the master's consumer tree.
    wub_service_group_exec_info result{};
    ASSERT_EQ(wub_enableConsumerService("D", asAdmin(), &result), 0) << wuberrno;
    ASSERT_EQ(result.count, 1);
    EXPECT_STREQ(result.names[0], "web");
    EXPECT_EQ(result.results[0], 0);
    wub_clear_service_group_exec_info(&result);

    sim.ctl({"child", "restart"});
    ASSERT_TRUE(waitFor([&] { return count(wubLog(), "KIVSC started") >= 2 && bothRegistered(); }, 30000))
        << wubLog();
    EXPECT_EQ(groups(), (std::vector<std::string>{"samples:sleeper", "g2:web"}));
    wub_service_group_info_reply reply{};
    ASSERT_EQ(wub_queryservicegroups("g2", &reply, asAdmin()), 0) << wuberrno;
    ASSERT_EQ(reply.count, 1);
    ASSERT_NE(reply.groups[0].description, nullptr);
    EXPECT_EQ(reply.groups[0].description, described);
    wub_clear_srvgrp_info_reply(&reply);
    ASSERT_EQ(wub_deleteservicegroup("g2", &failure, asAdmin()), 0) << wuberrno;
    wub_clear_srvgrp_info(&failure);
    EXPECT_EQ(groups(), std::vector<std::string>{"samples:sleeper"});
}

}  // namespace

namespace {

// Services created, changed and removed at run time through the client library, on
// the sample cluster with a second host h2 and a consumer /C for them.
class ServiceLifecycle : public SampleService {
protected:
    std::string user, password;
    wub_logon_info logon{};

    void SetUp() override
    {
        layout();
        environment();
        start([](cJSON *root) {
            cJSON *h2 = cJSON_CreateObject();
            cJSON_AddStringToObject(h2, "name", "h2");
            cJSON_AddNumberToObject(h2, "slots", 2);
            cJSON_AddItemToArray(kivtest::get(root, "hosts"), h2);
            cJSON_AddItemToArray(kivtest::get(kivtest::get(root, "resource_groups"), "SampleHosts"),
                                 cJSON_CreateString("h2"));
            cJSON_AddItemToArray(kivtest::get(root, "consumers"), cJSON_CreateString("/C"));
            cJSON *access = cJSON_GetArrayItem(kivtest::get(root, "access"), 0);
            cJSON_AddItemToArray(kivtest::get(access, "consumers"), cJSON_CreateString("/C"));
        });
        ASSERT_TRUE(waitFor([&] { return has(wubLog(), "KIVSC started"); }, 30000)) << wubLog() << sim.logText();
        ASSERT_TRUE(waitFor([&] { return bothRegistered(); }, 30000));
        user = userName();
        password = passwordOf(user);
        logon = {user.data(), password.data(), nullptr};
    }
    void TearDown() override
    {
        std::free(logon.credential);
        SampleService::TearDown();
    }

    std::string services() const { return dir + "/wub/conf/services/"; }
    // The definition "web": the sample's, MANUAL, on consumer /C, with the maximum
    // given and edited further by the pairs of texts.
    std::string web(int max, std::vector<std::pair<std::string, std::string>> edits = {}) const
    {
        std::string t = kivtest::readFile(services() + "sleeper.xml");
        edits.insert(edits.begin(), {{"ServiceName=\"sleeper\"", "ServiceName=\"web\""},
                                     {"/Samples/Sleeper", "/C"},
                                     {"<sc:MaxInstances>2<", "<sc:MaxInstances>" + std::to_string(max) + "<"}});
        for (auto &[from, to] : edits) {
            size_t at = t.find(from);
            EXPECT_NE(at, std::string::npos) << from;
            if (at != std::string::npos)
                t.replace(at, from.size(), to);
        }
        return t;
    }
    int create(const std::string &text) { return wub_createservice(text.c_str(), &logon) == 0 ? 0 : wuberrno; }
    int update(const std::string &text) { return wub_updateservice(text.c_str(), &logon) == 0 ? 0 : wuberrno; }
    std::string view()
    {
        std::string out;
        kivsvc("view web", &out);
        return out;
    }
    bool runs(size_t n, int ms = 60000)
    {
        return waitFor([&] { return count(view(), " RUN host ") == n; }, ms);
    }
    int ops(int op) const
    {
        std::vector<int> v = receivedOps();
        return static_cast<int>(std::count(v.begin(), v.end(), op));
    }
    // The allocation of /C in the stand-in's dump: its maximum and the slots held.
    std::pair<int, int> allocation() const
    {
        kivtest::Json j(sim.ctl({"dump"}));
        cJSON *c = kivtest::findByName(kivtest::get(j.root, "clients"), "name", "KIV_SERVICE_CONTROLLER");
        cJSON *a = kivtest::findByName(kivtest::get(c, "allocations"), "consumer", "/C");
        if (a == nullptr)
            return {-1, -1};
        int held = 0;
        cJSON *h;
        cJSON_ArrayForEach(h, kivtest::get(a, "hosts"))
        held += h->valueint;
        return {kivtest::get(a, "maxslots")->valueint, held};
    }
    std::string maxInFile(const std::string &file) const
    {
        std::smatch m;
        std::string t = kivtest::readFile(services() + file);
        return std::regex_search(t, m, std::regex("<sc:MaxInstances>([^<]*)<")) ? m[1].str() : "";
    }
};

TEST_F(ServiceLifecycle, CreateEnableGrowShrinkAndRemove)
{
    ASSERT_EQ(create(web(2)), 0) << wubLog();
    std::string file = kivtest::readFile(services() + "web.xml");
    // The writer's form: both namespaces bound on the root, the values as read.
    EXPECT_TRUE(has(file, "xmlns:kiv=\"urn:kiv:schema:base\"")) << file;
    EXPECT_TRUE(has(file, "ServiceName=\"web\"")) << file;
    EXPECT_EQ(maxInFile("web.xml"), "2");
    EXPECT_TRUE(has(view(), "service web state DEFINED\n")) << view();
    EXPECT_EQ(create(web(2)), 5);

    std::string out;
    ASSERT_EQ(kivsvc("enable web", &out), 0) << out;
    ASSERT_TRUE(runs(2)) << view() << wubLog();

    int reallocs = ops(45);
    ASSERT_EQ(update(web(3)), 0) << wubLog();
    EXPECT_EQ(maxInFile("web.xml"), "3");
    EXPECT_TRUE(waitFor([&] { return ops(45) > reallocs && allocation().first == 3; }, 20000)) << sim.logText();
    ASSERT_TRUE(runs(3)) << view() << sim.ctl({"dump"});
    EXPECT_EQ(allocation().second, 3);

    std::smatch m;
    std::string v = view();
    ASSERT_TRUE(std::regex_search(v, m, std::regex("instance 3 RUN host [^ ]+ container ([^\n]+)\n"))) << v;
    std::string third = m[1];
    reallocs = ops(45);
    int signals = ops(16), releases = ops(47);
    std::string three = "3";
    char *index = three.data();
    wub_config_service_req req{};
    req.serviceName = const_cast<char *>("web");
    req.maxInstances = 2;
    req.stopIndexCount = 1;
    req.stopIndexes = &index;
    req.MaxInstances = 2;
    ASSERT_EQ(wub_configService(&req, &logon), 0) << wuberrno << wubLog();
    EXPECT_EQ(maxInFile("web.xml"), "2");
    EXPECT_TRUE(waitFor([&] { return allocation() == std::make_pair(2, 2); }, 20000)) << sim.ctl({"dump"});
    EXPECT_GT(ops(45), reallocs);
    EXPECT_GT(ops(16), signals);
    EXPECT_GT(ops(47), releases);
    EXPECT_TRUE(waitFor(
        [&] {
            for (const auto &[id, pid] : containers())
                if (id == third)
                    return false;
            return true;
        },
        20000))
        << sim.ctl({"dump"});
    EXPECT_TRUE(waitFor([&] { std::string w = view(); return count(w, " RUN host ") == 2 && !has(w, "instance 3 "); },
                        20000))
        << view();

    int frees = ops(10);
    wub_cleanup_activity_info cleanup{};
    ASSERT_EQ(wub_removeservice2("web", &cleanup, &logon), 0) << wuberrno;
    EXPECT_EQ(cleanup.count, 0);
    wub_clear_cleanup_activity_info(&cleanup);
    EXPECT_FALSE(std::filesystem::exists(services() + "web.xml"));
    EXPECT_TRUE(waitFor([&] { return ops(10) > frees; }, 30000)) << sim.logText();
    EXPECT_TRUE(waitFor(
        [&] {
            out.clear();
            return kivsvc("view web", &out) == 1 && has(out, "kivsvc view: Service does not exist");
        },
        30000))
        << out;
}

TEST_F(ServiceLifecycle, RefusalsAndWhatARunningServiceAccepts)
{
    EXPECT_EQ(create(web(2, {{"<sc:Priority>5<", "<sc:Priority>-1<"}})), 47);
    EXPECT_EQ(create(web(2, {{"<sc:MaxRestarts>", "<sc:Dependency type=\"conditional\" satisfy=\"STARTED\">nobody"
                                                  "</sc:Dependency><sc:MaxRestarts>"}})),
              81);
    EXPECT_EQ(create(web(2, {{"<sc:Priority>", "<sc:NeedCredential>TRUE</sc:NeedCredential><sc:Impersonate>" + user
                                                   + "</sc:Impersonate><sc:Priority>"}})),
              199);
    // A taken file name gets a counter.
    const std::string sleeper = kivtest::readFile(services() + "sleeper.xml");
    ASSERT_EQ(create(web(2, {{"ServiceName=\"web\"", "ServiceName=\"web\" ServiceFileName=\"sleeper\""}})), 0);
    EXPECT_TRUE(std::filesystem::exists(services() + "sleeper0.xml"));
    ASSERT_EQ(create(web(2, {{"ServiceName=\"web\"", "ServiceName=\"web2\" ServiceFileName=\"sleeper\""}})), 0);
    EXPECT_TRUE(std::filesystem::exists(services() + "sleeper1.xml"));
    EXPECT_EQ(kivtest::readFile(services() + "sleeper.xml"), sleeper);

    // Never logged on: refused before anything is read or asked of the master.
    int verifies = ops(61);
    kivtest::SimConn c(port);
    std::string text = web(2);
    char *t = text.data();
    ASSERT_TRUE(c.send(0, [&](XDR *x, header *) { return xdr_string2(x, &t) != 0; }));
    kivtest::SimMsg m = c.read();
    EXPECT_EQ(m.hdr.operation, 1);
    EXPECT_EQ(m.hdr.status, 15);
    EXPECT_EQ(ops(61), verifies);

    // The running service, its activity in a "cgroups" container.
    const std::string limits = "<kiv:Container type=\"cgroups\"><kiv:CPULimit>50</kiv:CPULimit></kiv:Container>";
    const std::pair<std::string, std::string> container{"</kiv:ActivitySpecification>",
                                                        limits + "</kiv:ActivitySpecification>"};
    const std::pair<std::string, std::string> named{"ServiceName=\"web\"",
                                                    "ServiceName=\"web\" ServiceFileName=\"sleeper\""};
    ASSERT_EQ(update(web(2, {named, container})), 0);
    std::string out;
    ASSERT_EQ(kivsvc("enable web", &out), 0) << out;
    ASSERT_TRUE(runs(2)) << view() << wubLog();
    const std::string before = kivtest::readFile(services() + "sleeper0.xml");
    EXPECT_EQ(update(web(2, {named, container, {"<sc:Priority>5<", "<sc:Priority>6<"}})), 35);
    EXPECT_EQ(kivtest::readFile(services() + "sleeper0.xml"), before);

    int modifies = ops(360);
    EXPECT_EQ(update(web(2, {named, {"</kiv:ActivitySpecification>",
                                     "<kiv:Container type=\"cgroups\"><kiv:CPULimit>80</kiv:CPULimit></kiv:Container>"
                                     "</kiv:ActivitySpecification>"}})),
              0);
    EXPECT_TRUE(waitFor([&] { return ops(360) == modifies + 2; }, 20000)) << sim.logText();

    ASSERT_EQ(wub_freezeservice("web", &logon), 0) << wuberrno;
    int reallocs = ops(45);
    EXPECT_EQ(update(web(3, {named, container})), 0);
    EXPECT_EQ(maxInFile("sleeper0.xml"), "3");
    EXPECT_EQ(ops(45), reallocs);
}

}  // namespace

namespace {

// An administrator restarts, stops and migrates the sample's instances through the
// client library; the stand-in has a second host h2 to migrate to.
class InstanceControl : public SampleService {
protected:
    void editSim(cJSON *j) override
    {
        cJSON *h2 = cJSON_CreateObject();
        cJSON_AddStringToObject(h2, "name", "h2");
        cJSON_AddNumberToObject(h2, "slots", 2);
        cJSON_AddItemToArray(kivtest::get(j, "hosts"), h2);
        cJSON_AddItemToArray(kivtest::get(kivtest::get(j, "resource_groups"), "SampleHosts"),
                             cJSON_CreateString("h2"));
    }

    // The sample enabled with both instances running on h1; its allocation id.
    std::string runningOnH1()
    {
        std::string out;
        EXPECT_EQ(kivsvc("enable sleeper", &out), 0) << out;
        std::string view;
        EXPECT_TRUE(waitFor(
            [&] {
                view.clear();
                kivsvc("view sleeper", &view);
                return has(view, "state STARTED\n") && count(view, " RUN host h1") == 2;
            },
            60000))
            << view << wubLog();
        std::smatch m;
        return std::regex_search(view, m, std::regex("\nallocation ([^\n]+)\n")) ? m[1].str() : "";
    }

    // A call of the client library logged on as the sample's user: 0 or wuberrno.
    int call(const std::function<int(wub_logon_info *)> &fn)
    {
        std::string user = userName(), password = passwordOf(user);
        wub_logon_info logon{const_cast<char *>(user.c_str()), const_cast<char *>(password.c_str()), nullptr};
        int rc = fn(&logon);
        std::free(logon.credential);
        return rc == 0 ? 0 : wuberrno;
    }
    int control(const char *host, const char *index, int flags)
    {
        wub_service_instance_location loc{const_cast<char *>(host), const_cast<char *>("sleeper"),
                                          const_cast<char *>(index), flags};
        return call([&](wub_logon_info *l) { return wub_controlinstance(&loc, l); });
    }
    int control2(int type, const char *index)
    {
        wub_service_instance_location loc{nullptr, const_cast<char *>("sleeper"), const_cast<char *>(index), 0};
        wub_service_instance_location *p = &loc;
        wub_service_instance_control_req req{0, 1, type, &p};
        return call([&](wub_logon_info *l) { return wub_controlinstance2(&req, l); });
    }

    cJSON *allocationOf(const kivtest::Json &j, const std::string &id) const
    {
        cJSON *c = kivtest::findByName(kivtest::get(j.root, "clients"), "name", "KIV_SERVICE_CONTROLLER");
        return kivtest::findByName(kivtest::get(c, "allocations"), "id", id);
    }
    bool blocked(const std::string &allocId, const char *host) const
    {
        kivtest::Json j(sim.ctl({"dump"}));
        cJSON *b;
        cJSON_ArrayForEach(b, kivtest::get(allocationOf(j, allocId), "blocked"))
        if (cJSON_IsString(b) && std::string(b->valuestring) == host)
            return true;
        return false;
    }
    std::string metadataOf(const std::string &allocId) const
    {
        kivtest::Json j(sim.ctl({"dump"}));
        cJSON *c = kivtest::findByName(kivtest::get(j.root, "clients"), "name", "KIV_SERVICE_CONTROLLER");
        cJSON *v = kivtest::get(kivtest::get(c, "metadata"), allocId.c_str());
        return cJSON_IsString(v) ? v->valuestring : "";
    }
    size_t recvCount(size_t from, int op) const
    {
        std::string text = sim.logText().substr(from);
        std::regex re(" recv conn=[0-9]+ op=" + std::to_string(op) + " ");
        return static_cast<size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), re),
                                                 std::sregex_iterator()));
    }
};

TEST_F(InstanceControl, RestartStopMigrateAndUnblockUnderTheStandIn)
{
    ASSERT_TRUE(startWatch());
    std::string allocId = runningOnH1();
    ASSERT_FALSE(allocId.empty());

    // Restart of instance 1: one batch with one termination, then a start of its own.
    size_t from = sim.logText().size();
    ASSERT_EQ(control2(WUB_CONTROL_RESTART, "1"), 0);
    EXPECT_TRUE(waitFor([&] { return count(watched(), "instance sleeper:1 START -> RUN host h1") >= 2; }, 60000))
        << watched() << wubLog();
    std::string log = sim.logText();
    size_t batch = lineAt(log, " recv conn=[0-9]+ op=206 ", from);
    ASSERT_NE(batch, std::string::npos) << log.substr(from);
    EXPECT_EQ(recvCount(from, 206), 1u) << log.substr(from);
    size_t item = lineAt(log, " item conn=[0-9]+ op=16 ", batch);
    EXPECT_NE(item, std::string::npos) << log.substr(from);
    EXPECT_EQ(lineAt(log, " item conn=[0-9]+ op=16 ", item + 1), std::string::npos) << "one termination";
    EXPECT_NE(lineAt(log, " recv conn=[0-9]+ op=14 ", batch), std::string::npos) << "started again alone";

    // Stop of instance 2: it holds, and the master keeps it in the metadata.
    ASSERT_EQ(control2(WUB_CONTROL_STOP, "2"), 0);
    EXPECT_TRUE(waitFor([&] { return has(watched(), "instance sleeper:2 RUN -> HOLD"); }, 30000)) << watched();
    EXPECT_TRUE(waitFor([&] { return std::regex_match(metadataOf(allocId), std::regex("0 3 1 2 h1 [^ ]+")); }, 20000))
        << sim.ctl({"dump"});

    // Migrating off h1: h1 goes back blocked and the service runs on h2.
    from = sim.logText().size();
    ASSERT_EQ(control("h1", nullptr, WUB_LOCATION_MIGRATE), 0);
    EXPECT_TRUE(waitFor([&] { return blocked(allocId, "h1"); }, 20000)) << sim.ctl({"dump"});
    EXPECT_GE(recvCount(from, 47), 1u);
    EXPECT_TRUE(waitFor([&] { return has(watched(), " START -> RUN host h2"); }, 60000)) << watched() << wubLog();

    // Unblocking h1 once; the second time it is not blocked any more.
    from = sim.logText().size();
    EXPECT_EQ(control("h1", nullptr, WUB_LOCATION_UNBLOCK), 0);
    EXPECT_EQ(recvCount(from, 59), 1u);
    EXPECT_FALSE(blocked(allocId, "h1"));
    EXPECT_EQ(control("h1", nullptr, WUB_LOCATION_UNBLOCK), 30);
}

TEST_F(InstanceControl, RefusalsAndAReclaimedSlot)
{
    std::string allocId = runningOnH1();
    ASSERT_FALSE(allocId.empty());
    EXPECT_EQ(control(nullptr, "9", 0), 24);
    size_t from = sim.logText().size();
    ASSERT_NE(sim.ctl({"reclaim", allocId, "h1", "1"}).find("\"ok\":true"), std::string::npos);
    // One instance ends in one batch, then its slot goes back (and the master may
    // grant it again at once).
    EXPECT_TRUE(waitFor([&] { return lineAt(sim.logText(), " recv conn=[0-9]+ op=47 ", from) != std::string::npos; },
                        30000))
        << sim.logText().substr(from);
    std::string log = sim.logText();
    size_t batch = lineAt(log, " recv conn=[0-9]+ op=206 ", from);
    size_t released = lineAt(log, " recv conn=[0-9]+ op=47 ", from);
    ASSERT_NE(batch, std::string::npos) << log.substr(from);
    size_t item = lineAt(log, " item conn=[0-9]+ op=16 ", batch);
    EXPECT_LT(item, released) << log.substr(from);
    EXPECT_GT(lineAt(log, " item conn=[0-9]+ op=16 ", item + 1), released) << "one termination before the release";
    EXPECT_LT(batch, released);

    ASSERT_EQ(call([](wub_logon_info *l) { return wub_freezeservice("sleeper", l); }), 0);
    EXPECT_EQ(control("h1", nullptr, WUB_LOCATION_MIGRATE), 187);
    EXPECT_FALSE(blocked(allocId, "h1"));
}

}  // namespace

namespace {

// make run as a newcomer meets it: scripts/run-sample run in its own process group,
// its output in one file, on the laid-out samples in dir/run (or runDir).
class MakeRun : public SampleCluster {
protected:
    pid_t script = 0;
    std::string out = dir + "/run.out";
    std::string runDir = dir + "/run";

    void TearDown() override
    {
        if (script > 0 && waitpid(script, nullptr, WNOHANG) == 0) {
            kill(-script, SIGKILL);
            waitpid(script, nullptr, 0);
        }
    }

    void startScript()
    {
        script = startRunSample(runDir, port, out);
    }
    std::string output() const { return kivtest::readFile(out); }

    // The exit status once the script has ended by itself within ms, else -1.
    int endsWithin(int ms)
    {
        int status = 0;
        if (!waitFor([&] { return waitpid(script, &status, WNOHANG) == script; }, ms))
            return -1;
        script = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Ctrl-C: SIGINT to the whole group; true when the script ended on it.
    bool interrupt()
    {
        pid_t group = script;
        kill(-group, SIGINT);
        return endsWithin(30000) >= 0;
    }
    // True when no process of the script's group is left (the sample's containers
    // are stopped by the stand-in: their absence shows in the stand-in's dump).
    static bool groupGone(pid_t group)
    {
        return waitFor([&] { return kill(-group, 0) != 0; });
    }

    // A command in a shell that took the export lines of "run-sample env".
    int withEnv(const std::string &cmd, std::string *text)
    {
        return run("export KIV_RUN_DIR='" + runDir + "'; eval \"$('" + kScript + "' env)\" && " + cmd, text);
    }
    int kivsvcFromEnv(const std::string &args, std::string *text) { return withEnv("kivsvc " + args, text); }

    std::string ctl(const std::string &cmd) const
    {
        std::string text;
        run("'" KIV_DAKKD_SIM "' ctl '" + runDir + "/ctl.sock' " + cmd, &text);
        return text;
    }
    pid_t controllerPid() const
    {
        kivtest::Json j(ctl("dump"));
        cJSON *pid = kivtest::get(kivtest::get(j.root, "child"), "pid");
        return cJSON_IsNumber(pid) ? static_cast<pid_t>(pid->valueint) : 0;
    }
    std::string standInLog() const
    {
        std::string text;
        for (const auto &e : std::filesystem::directory_iterator(runDir))
            if (e.path().filename().string().rfind("dakkd-sim.log.", 0) == 0)
                text += kivtest::readFile(e.path().string());
        return text;
    }
};

// Killing the controller's process: the watch says so in one line, waits for the
// stand-in to start it again and watches on; the restarted controller adopts both
// running instances, starts none, and Ctrl-C still stops everything.
TEST_F(MakeRun, TheWatchOutlivesAKilledControllerThatAdoptsTheInstances)
{
    startScript();
    ASSERT_TRUE(waitFor([&] { return count(output(), " START -> RUN ") >= 2 && has(output(), "-> STARTED"); }, 90000))
        << output();
    std::string before;
    ASSERT_EQ(kivsvcFromEnv("view sleeper", &before), 0) << before;
    ASSERT_TRUE(has(before, "service sleeper state STARTED")) << before;
    std::regex instance("instance [0-9]+ RUN host h1 container [^\n]+");
    ASSERT_EQ(std::distance(std::sregex_iterator(before.begin(), before.end(), instance), std::sregex_iterator()), 2)
        << before;

    pid_t old = controllerPid();
    ASSERT_GT(old, 0);
    size_t logFrom = standInLog().size();
    size_t outFrom = output().size();
    ASSERT_EQ(kill(old, SIGKILL), 0);
    EXPECT_TRUE(waitFor([&] { return has(output(), "run-sample: kivsc is back; watching again"); }, 60000))
        << output();
    std::string after = output().substr(outFrom);
    EXPECT_EQ(count(after, "run-sample: connection to kivsc lost; waiting for it to come back\n"), 1u) << after;
    EXPECT_FALSE(has(after, "kivsvc watch:")) << after;
    EXPECT_FALSE(has(after, "NULL -> START")) << after;
    pid_t restarted = controllerPid();
    EXPECT_GT(restarted, 0);
    EXPECT_NE(restarted, old);

    std::string view;
    EXPECT_TRUE(waitFor([&] { return kivsvcFromEnv("view sleeper", &view) == 0 && view == before; }, 30000))
        << before << view;
    std::regex starts(" recv conn=[0-9]+ op=(14|206) ");
    std::string log = standInLog().substr(logFrom);
    EXPECT_FALSE(std::regex_search(log, starts)) << log;

    // The watch goes on: a disable is printed to its end.
    std::string text;
    EXPECT_EQ(kivsvcFromEnv("disable sleeper", &text), 0) << text;
    EXPECT_TRUE(waitFor([&] { return has(output(), "service sleeper DEALLOCATING -> DEFINED"); }, 60000)) << output();

    pid_t group = script;
    EXPECT_TRUE(interrupt()) << output();
    EXPECT_FALSE(alive(restarted));
    EXPECT_TRUE(groupGone(group)) << "a process of the run is left";
    EXPECT_TRUE(has(output(), "run-sample: stopped; logs in ")) << output();
}

// The export lines of "run-sample env" reach the sample as its user, and the
// visitor line they print logs on as visitor, who may not control the sample.
TEST_F(MakeRun, EnvPrintsTheSecondTerminalsSettings)
{
    std::string text;
    EXPECT_NE(run("KIV_RUN_DIR='" + runDir + "' '" + kScript + "' env", &text), 0);
    EXPECT_TRUE(has(text, "run-sample: no sample in " + runDir)) << text;

    startScript();
    ASSERT_TRUE(waitFor([&] { return has(output(), "kivsvc watch: subscribed"); }, 90000)) << output();
    std::string lines;
    ASSERT_EQ(run("KIV_RUN_DIR='" + runDir + "' '" + kScript + "' env", &lines), 0) << lines;
    EXPECT_TRUE(has(lines, "export KIV_ENVDIR=" + runDir + " KIV_SC_HOST=localhost KIV_SC_PORT=" + std::to_string(port)
                               + "\n"))
        << lines;
    EXPECT_TRUE(has(lines, "export KIVSVC_PASSWORD=")) << lines;
    EXPECT_TRUE(has(lines, "export PATH=" KIV_BINARY_DIR "/tools:\"$PATH\"\n")) << lines;
    EXPECT_EQ(kivsvcFromEnv("list", &text), 0) << text;
    EXPECT_TRUE(has(text, "sleeper ")) << text;

    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines, m, std::regex("# as visitor: ([^\n]+)"))) << lines;
    EXPECT_EQ(withEnv(m[1].str(), &text), 1) << text;
    EXPECT_TRUE(has(text, "kivsvc enable: No privileges to perform this action")) << text;
    EXPECT_TRUE(interrupt());
}

// When the stand-in or the controller cannot start, make run ends by itself with the
// reason from their own output or log and a hint, and leaves nothing running.
TEST_F(MakeRun, AFailedStartEndsWithItsReason)
{
    struct Case {
        const char *what;
        std::string reason, hint;
    };
    int held = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(held, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(held, 5), 0);
    std::string longDir = dir + "/" + std::string(110, 'r');
    for (const Case &c : {
             Case{"port taken", "run-sample: kivsc ended: wub_init(): cannot initialize the listening TCP port "
                                    + std::to_string(port) + "\n",
                  "run-sample: port " + std::to_string(port) + " is in use; choose another with KIV_RUN_PORT"},
             Case{"stand-in", "run-sample: dakkd-sim ended: dakkd-sim: control socket path is empty or too long\n",
                  "run-sample: see " + longDir + "/dakkd-sim.out"},
         }) {
        SCOPED_TRACE(c.what);
        if (std::string(c.what) == "stand-in")
            runDir = longDir;
        startScript();
        pid_t group = script;
        EXPECT_EQ(endsWithin(30000), 1) << output();
        EXPECT_TRUE(has(output(), c.reason)) << output();
        EXPECT_TRUE(has(output(), c.hint)) << output();
        EXPECT_TRUE(has(output(), "run-sample: stopped; logs in ")) << output();
        EXPECT_TRUE(groupGone(group)) << "a process of the run is left";
        TearDown();
    }
    close(held);
}

}  // namespace
