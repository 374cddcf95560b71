// The sample cluster of make run, end to end: the stand-in master starts kivsc on
// the samples of examples/ (laid out by scripts/run-sample), raw clients and the
// admin command talk to its port, and each way of ending it is tried.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "controller/libwub.h"
#include "controller/wuberr.h"
#include "controller/wubproto.h"
#include "tests/sim/rawclient.h"
#include "tests/sim/simdump.h"
#include "tests/sim/simfixture.h"

namespace {

using kivtest::waitFor;

const std::string kScript = std::string(KIV_SOURCE_DIR) + "/scripts/run-sample";

// A port nobody listens on right now.
int freePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

int run(const std::string &cmd, std::string *out = nullptr)
{
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    char buf[4096];
    size_t n;
    while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0)
        if (out != nullptr)
            out->append(buf, n);
    int status = p != nullptr ? pclose(p) : -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

size_t count(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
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

    void startAndWait(int started = 1, const std::function<void(cJSON *)> &edit = {})
    {
        start(edit);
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

    // Requests whose handlers come later are refused, never left unanswered.
    for (int op : {0, 54}) {
        ASSERT_TRUE(c.send(op));
        m = c.read();
        EXPECT_EQ(m.hdr.operation, op + 1);
        EXPECT_EQ(m.hdr.status, 4) << op;
    }
    // A service request without a log-on: 15 ("Not logged on").
    for (int op : {2, 8, 26}) {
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
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        setenv("KIV_RUN_DIR", (dir + "/run").c_str(), 1);
        setenv("KIV_RUN_PORT", std::to_string(port).c_str(), 1);
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        execl(kScript.c_str(), kScript.c_str(), "run", KIV_BINARY_DIR, static_cast<char *>(nullptr));
        _exit(127);
    }
    setpgid(pid, pid);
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

    void SetUp() override
    {
        layout();
        env.set("KIV_ENVDIR", dir);
        env.set("KIV_SC_HOST", "localhost");
        env.set("KIV_SC_PORT", std::to_string(port));
        env.set("KIVSVC_PASSWORD", passwordOf(userName()));
        startAndWait(1, [this](cJSON *j) { configure(j); });
        ASSERT_TRUE(waitFor([&] { return bothRegistered(); }, 30000));
    }
    // Changes the stand-in's configuration before it starts.
    virtual void configure(cJSON *) {}
    void TearDown() override
    {
        if (watchPid > 0) {
            kill(watchPid, SIGTERM);
            waitpid(watchPid, nullptr, 0);
        }
    }

    static std::string userName()
    {
        std::string out;
        run("id -un", &out);
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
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
        return kivtest::findByName(kivtest::get(c, "allocations"), "consumer", "/SampleApplications/Sleeper");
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
}

}  // namespace

namespace {

// An administrator restarts, stops and migrates the sample's instances through the
// client library; the stand-in has a second host h2 to migrate to.
class InstanceControl : public SampleService {
protected:
    void configure(cJSON *j) override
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
