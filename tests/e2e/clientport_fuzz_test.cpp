// Hostile traffic on the controller's client port, end to end: the sample cluster
// with two running services under the stand-in master, and every operation 0 to 57
// sent seeded random, mutated, truncated and oversized bodies and headers, without
// a log-on and logged on as a user who holds rights on the other service only. Between
// rounds a fresh connection's query must be answered at once, the running instances
// and the definition files must be as they were, and the sanitizers of the daemon
// must have reported nothing. A small fixed corpus runs beside the random part.
//
// The seed is printed with every failure; KIV_FUZZ_SEED sets it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "controller/libwub.h"
#include "controller/wuberr.h"
#include "controller/wubproto.h"
#include "tests/sim/rawclient.h"
#include "tests/sim/simdump.h"
#include "tests/sim/simfixture.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/freeport.h"

namespace {

using Clock = std::chrono::steady_clock;
using kivtest::loopbackConnect;
using kivtest::waitFor;
using kive2e::run;
using kive2e::userName;
using kive2e::has;

const std::string kScript = std::string(KIV_SOURCE_DIR) + "/scripts/run-sample";

// Bounds of the random part: rounds, frames per operation and mode, and the time
// it may take in all (well below the suite's limit under the sanitizers).
constexpr int kRounds = 12;
constexpr int kFramesPerOp = 4;
constexpr auto kRandomBudget = std::chrono::seconds(12);

// A body written by the codec fn.
std::string encoded(const std::function<bool(XDR *, header *)> &fn)
{
    std::vector<char> buf(1 << 16);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    header h;
    initheader(&h);
    bool ok = fn(&x, &h);
    u_int len = xdr_getpos(&x);
    xdr_destroy(&x);
    return ok ? std::string(buf.data(), len) : std::string();
}

std::string nameBody(const char *name)
{
    char *n = const_cast<char *>(name);
    return encoded([&](XDR *x, header *) { return xdr_string2(x, &n) != 0; });
}

std::string configBody(const char *service, int max)
{
    wub_config_service_req req{};
    req.serviceName = const_cast<char *>(service);
    req.maxInstances = max;
    req.MaxInstances = static_cast<float>(max);
    return encoded([&](XDR *x, header *h) { return xdr_wub_config_service_req(x, &req, h) != 0; });
}

// A raw socket to the controller; reads are drained and dropped.
class Raw {
public:
    explicit Raw(int port) : fd_(loopbackConnect(port)) {}
    // Takes over a logged-on connection of the client library.
    explicit Raw(wub_handle_t *h) : handle_(h), fd_(h->sock) {}
    ~Raw()
    {
        if (handle_ != nullptr)
            closeHandle(handle_);
        else if (fd_ >= 0)
            close(fd_);
    }
    Raw(const Raw &) = delete;
    Raw &operator=(const Raw &) = delete;

    bool alive() const { return fd_ >= 0 && !closed_; }
    bool send(const std::string &bytes)
    {
        size_t off = 0;
        while (alive() && off < bytes.size()) {
            ssize_t w = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w > 0) {
                off += static_cast<size_t>(w);
                continue;
            }
            if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                drain(10);
                continue;
            }
            closed_ = true;
        }
        return alive();
    }
    // The status of the next reply of operation op within ms; false when none came.
    bool reply(int op, int *status, int ms)
    {
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        std::string in;
        while (alive() && Clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) != 1)
                continue;
            char buf[4096];
            ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
            if (r <= 0) {
                closed_ = true;
                break;
            }
            in.append(buf, static_cast<size_t>(r));
            while (in.size() >= 28) {
                uint32_t w[7];
                std::memcpy(w, in.data(), sizeof w);
                size_t length = ntohl(w[2]);
                if (in.size() < 28 + length)
                    break;
                if (static_cast<int>(ntohl(w[1])) == op) {
                    *status = static_cast<int>(ntohl(w[4]));
                    return true;
                }
                in.erase(0, 28 + length);
            }
        }
        return false;
    }
    // Reads what came within ms; notes a close by the controller.
    void drain(int ms)
    {
        char buf[65536];
        while (alive()) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, ms) != 1)
                return;
            ssize_t r = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (r <= 0) {
                if (r == 0 || (errno != EAGAIN && errno != EINTR))
                    closed_ = true;
                return;
            }
            ms = 0;
        }
    }

private:
    wub_handle_t *handle_ = nullptr;
    int fd_ = -1;
    bool closed_ = false;
};

class ClientPortFuzz : public ::testing::Test {
protected:
    kivtest::SimDaemon sim;
    kivtest::EnvGuard env;
    int port = kivtest::freePort();
    std::string dir = sim.dir().path();
    std::string user = userName();
    unsigned seed = 0;
    std::mt19937 rng;

    void SetUp() override
    {
        const char *given = std::getenv("KIV_FUZZ_SEED");
        seed = given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 0))
                                : static_cast<unsigned>(std::random_device{}());
        rng.seed(seed);
        std::printf("client-port fuzz seed %u (KIV_FUZZ_SEED)\n", seed);
        RecordProperty("seed", std::to_string(seed));

        std::string out;
        ASSERT_EQ(run(kScript + " layout '" + dir + "' '" KIV_BINARY_DIR "' " + std::to_string(port), &out), 0) << out;
        // A second service for the visitor, on a consumer and a host of its own.
        std::string sleeper = kivtest::readFile(dir + "/wub/conf/services/sleeper.xml");
        std::string spare = replace(replace(replace(sleeper, "ServiceName=\"sleeper\"", "ServiceName=\"spare\""),
                                            "/Samples/Sleeper", "/C"),
                                    "<sc:MaxInstances>2<", "<sc:MaxInstances>1<");
        spare = replace(spare, "<kiv:ResourceGroupName>SampleHosts<", "<kiv:ResourceGroupName>SpareHosts<");
        sim.dir().write("wub/conf/services/spare.xml", spare);
        kivtest::Json j(kivtest::readFile(dir + "/dakkd-sim.json"));
        cJSON *h2 = cJSON_CreateObject();
        cJSON_AddStringToObject(h2, "name", "h2");
        cJSON_AddNumberToObject(h2, "slots", 1);
        cJSON_AddItemToArray(kivtest::get(j.root, "hosts"), h2);
        cJSON *spareHosts = cJSON_AddArrayToObject(kivtest::get(j.root, "resource_groups"), "SpareHosts");
        cJSON_AddItemToArray(spareHosts, cJSON_CreateString("h2"));
        cJSON_AddItemToArray(kivtest::get(j.root, "consumers"), cJSON_CreateString("/C"));
        cJSON *visitor = cJSON_CreateObject();
        cJSON_AddStringToObject(visitor, "user", "visitor");
        cJSON_AddStringToObject(visitor, "permission", "*");
        cJSON_AddItemToArray(cJSON_AddArrayToObject(visitor, "consumers"), cJSON_CreateString("/C"));
        cJSON_AddItemToArray(kivtest::get(j.root, "access"), visitor);
        kive2e::reportSanitizersInto(j.root, dir);
        char *text = cJSON_Print(j.root);
        std::string conf = text;
        cJSON_free(text);

        env.set("KIV_ENVDIR", dir);
        env.set("KIV_SC_HOST", "localhost");
        env.set("KIV_SC_PORT", std::to_string(port));
        ASSERT_TRUE(sim.start(conf)) << sim.errText();
        ASSERT_TRUE(waitFor([&] { return has(wubLog(), "KIVSC started"); }, 30000)) << wubLog() << sim.logText();
        visitorPassword = passwordOf("visitor");
    }

    static std::string replace(std::string text, const std::string &from, const std::string &to)
    {
        size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    }

    std::string passwordOf(const std::string &who) const
    {
        for (const std::string &l : kivtest::readLines(dir + "/users"))
            if (l.rfind(who + ":", 0) == 0)
                return l.substr(who.size() + 1);
        return "";
    }

    std::string wubLog() const { return filesStartingWith(dir + "/wub/log", "wub.log."); }

    static std::string filesStartingWith(const std::string &in, const std::string &prefix)
    {
        std::string out;
        DIR *d = opendir(in.c_str());
        if (d == nullptr)
            return out;
        while (struct dirent *e = readdir(d))
            if (std::string(e->d_name).rfind(prefix, 0) == 0)
                out += kivtest::readFile(in + "/" + e->d_name);
        closedir(d);
        return out;
    }

    // What the sanitizers of the daemon reported.
    std::string sanitizerReports() const { return filesStartingWith(dir, "sanitizer"); }

    // The definition files, by name.
    std::map<std::string, std::string> definitions() const
    {
        std::map<std::string, std::string> out;
        for (const std::string sub : {"/wub/conf/services", "/wub/conf"}) {
            DIR *d = opendir((dir + sub).c_str());
            while (struct dirent *e = d != nullptr ? readdir(d) : nullptr) {
                std::string n = e->d_name;
                if (n.size() > 4 && n.compare(n.size() - 4, 4, ".xml") == 0)
                    out[sub + "/" + n] = kivtest::readFile(dir + sub + "/" + n);
            }
            if (d != nullptr)
                closedir(d);
        }
        return out;
    }

    // The controller's pid and its containers in the stand-in: id and process.
    std::pair<int, std::set<std::string>> running() const
    {
        kivtest::Json j(sim.ctl({"dump"}));
        std::set<std::string> out;
        cJSON *c = kivtest::findByName(kivtest::get(j.root, "clients"), "name", "KIV_SERVICE_CONTROLLER");
        cJSON *k;
        cJSON_ArrayForEach(k, kivtest::get(c, "containers"))
        out.insert(std::string(kivtest::get(k, "id")->valuestring) + " pid "
                   + std::to_string(kivtest::get(k, "pid")->valueint));
        cJSON *pid = kivtest::get(kivtest::get(j.root, "child"), "pid");
        return {cJSON_IsNumber(pid) ? pid->valueint : 0, out};
    }

    // A fresh connection's query is answered within 2 s.
    bool answersAtOnce() const
    {
        kivtest::SimConn c(port);
        char *name = const_cast<char *>("sleeper");
        if (!c.send(8, [&](XDR *x, header *) { return xdr_string2(x, &name) != 0; }))
            return false;
        kivtest::SimMsg m = c.read(2000);
        return m.ok && m.hdr.operation == 9;
    }

    std::unique_ptr<Raw> logOn(const std::string &who, const std::string &password)
    {
        char *credential = nullptr;
        wub_handle_t *h = wub_logon(who.c_str(), password.c_str(), &credential);
        std::free(credential);
        EXPECT_NE(h, nullptr) << who << ": " << wuberrno;
        return h != nullptr ? std::make_unique<Raw>(h) : nullptr;
    }

    int call(const std::string &who, const std::function<int(wub_logon_info *)> &fn)
    {
        std::string password = passwordOf(who);
        wub_logon_info logon{const_cast<char *>(who.c_str()), password.data(), nullptr};
        int rc = fn(&logon);
        std::free(logon.credential);
        return rc == 0 ? 0 : wuberrno;
    }

    // ---- Hostile frames ----------------------------------------------------------

    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

    std::string randomBytes(int n)
    {
        std::string s(static_cast<size_t>(n), '\0');
        for (char &c : s)
            c = static_cast<char>(uniform(0, 255));
        return s;
    }

    // A plausible body of the operation, naming the sample service (on which the
    // visitor holds no right) wherever a service is named.
    std::string seedBody(int op)
    {
        switch (op) {
        case 0:
        case 22:
            return nameBody(sleeperText.c_str());
        case 12: {
            dak_lendata tok{4, const_cast<char *>("abcd")};
            return encoded([&](XDR *x, header *h) { return xdr_dak_lendata(x, &tok, h) != 0; });
        }
        case 26: {
            wub_service_filter filter{};
            filter.serviceName = const_cast<char *>("sleeper");
            int limit = 0;
            return encoded(
                [&](XDR *x, header *h) { return xdr_wub_service_filter(x, &filter, h) && xdr_int(x, &limit); });
        }
        case 32:
            return configBody("sleeper", uniform(0, 1) != 0 ? INT_MAX : uniform(INT_MIN, INT_MAX));
        default:
            return nameBody("sleeper");
        }
    }

    std::string mutate(std::string body)
    {
        int edits = uniform(1, 8);
        for (int i = 0; i < edits && !body.empty(); i++) {
            size_t at = static_cast<size_t>(uniform(0, static_cast<int>(body.size()) - 1));
            switch (uniform(0, 3)) {
            case 0:
                body[at] = static_cast<char>(uniform(0, 255));
                break;
            case 1:
                body.resize(at);
                break;
            case 2: {
                // A count or length word of the body made huge or negative.
                uint32_t w = htonl(static_cast<uint32_t>(uniform(0, 1) != 0 ? uniform(INT_MIN, -1) : 0x7ffffff0));
                body.replace(at & ~static_cast<size_t>(3), std::min<size_t>(4, body.size() - (at & ~3u)),
                             reinterpret_cast<const char *>(&w), 4);
                break;
            }
            default:
                body.insert(at, randomBytes(uniform(1, 16)));
            }
        }
        return body;
    }

    // One hostile frame of the operation; *cut is set when the frame is only a part
    // of what its header announces (the connection then goes).
    std::string hostile(int op, bool *cut)
    {
        *cut = false;
        std::string body;
        int length = -1;
        int version = 12;
        int status = 0;
        int flags = 0;
        switch (uniform(0, 6)) {
        case 0:
            body = randomBytes(uniform(0, 300));
            break;
        case 1:
        case 2:
            body = mutate(seedBody(op));
            break;
        case 3:
            // Oversized, with random content.
            body = randomBytes(uniform(4096, 70000));
            break;
        case 4:
            // The length word lies: more than follows.
            body = seedBody(op);
            length = static_cast<int>(body.size()) + uniform(1, 1 << 20);
            *cut = true;
            break;
        case 5:
            // A header with odd words, the body as it should be.
            body = seedBody(op);
            version = uniform(0, 1) != 0 ? uniform(INT_MIN, INT_MAX) : uniform(0, 20);
            status = uniform(INT_MIN, INT_MAX);
            flags = uniform(INT_MIN, INT_MAX);
            break;
        default:
            // A length word that is negative or beyond any message.
            body = randomBytes(uniform(0, 64));
            length = uniform(0, 1) != 0 ? uniform(INT_MIN, -1) : uniform(64 << 20, INT_MAX);
            *cut = true;
        }
        std::string f = kivtest::wireFrame(op, body, length, version, status, flags);
        if (!*cut && uniform(0, 9) == 0) {
            // A partial frame.
            f.resize(static_cast<size_t>(uniform(1, static_cast<int>(f.size()) - 1)));
            *cut = true;
        }
        return f;
    }

    // Sends every operation its hostile frames on conn, replaced by a fresh one
    // (made by fresh) whenever a frame ends it.
    void sweep(const std::function<std::unique_ptr<Raw>()> &fresh)
    {
        std::unique_ptr<Raw> conn = fresh();
        for (int op = 0; op <= 57; op++) {
            for (int i = 0; i < kFramesPerOp; i++) {
                if (conn == nullptr || !conn->alive())
                    conn = fresh();
                if (conn == nullptr)
                    return;
                bool cut = false;
                conn->send(hostile(op, &cut));
                conn->drain(0);
                if (cut)
                    conn = nullptr;
            }
        }
        if (conn != nullptr)
            conn->drain(20);
    }

    // Many connections at once, some with half a header, all closed.
    void storm()
    {
        std::vector<std::unique_ptr<Raw>> conns;
        for (int i = 0; i < 40; i++) {
            conns.push_back(std::make_unique<Raw>(port));
            if (uniform(0, 1) != 0)
                conns.back()->send(kivtest::wireFrame(uniform(0, 57), "").substr(0, static_cast<size_t>(uniform(1, 27))));
        }
    }

    // What must hold after every round.
    void checkUnharmed(const char *after)
    {
        SCOPED_TRACE(after);
        EXPECT_TRUE(answersAtOnce()) << "a fresh connection's query waited";
        EXPECT_EQ(running(), before) << sim.ctl({"dump"});
        EXPECT_EQ(definitions(), files);
        EXPECT_EQ(sanitizerReports(), "");
    }

    std::string visitorPassword;
    std::string sleeperText;
    std::pair<int, std::set<std::string>> before;
    std::map<std::string, std::string> files;
};

TEST_F(ClientPortFuzz, HostileTrafficHarmsNothing)
{
    SCOPED_TRACE("seed " + std::to_string(seed) + " (set KIV_FUZZ_SEED to run it again)");
    sleeperText = kivtest::readFile(dir + "/wub/conf/services/sleeper.xml");
    ASSERT_EQ(call(user, [](wub_logon_info *l) { return wub_enableservice("sleeper", l); }), 0);
    ASSERT_EQ(call("visitor", [](wub_logon_info *l) { return wub_enableservice("spare", l); }), 0);
    ASSERT_TRUE(waitFor([&] { return running().second.size() == 3; }, 40000)) << sim.ctl({"dump"}) << wubLog();
    before = running();
    files = definitions();
    ASSERT_GT(before.first, 0);

    // ---- The fixed corpus ----------------------------------------------------------
    {
        // The largest maximum from the user with the right on that one service, then a
        // freeze and an unfreeze of it: the same arithmetic both times.
        std::unique_ptr<Raw> visitor = logOn("visitor", visitorPassword);
        ASSERT_NE(visitor, nullptr);
        int rc = call("visitor", [](wub_logon_info *l) {
            wub_config_service_req req{};
            req.serviceName = const_cast<char *>("spare");
            req.maxInstances = INT_MAX;
            req.MaxInstances = static_cast<float>(INT_MAX);
            return wub_configService(&req, l);
        });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(call("visitor", [](wub_logon_info *l) { return wub_freezeservice("spare", l); }), 0);
        EXPECT_EQ(call("visitor", [](wub_logon_info *l) { return wub_unfreezeservice("spare", l); }), 0);
        std::string spare = kivtest::readFile(dir + "/wub/conf/services/spare.xml");
        EXPECT_TRUE(has(spare, "<sc:MaxInstances>2147483647</sc:MaxInstances>")) << spare;
        files = definitions();
        checkUnharmed("the largest maximum");

        // A lying length word on a connection that stays open, and a slow writer:
        // neither holds anyone else.
        Raw liar(port);
        ASSERT_TRUE(liar.send(kivtest::wireFrame(8, nameBody("sleeper"), 100000)));
        Raw slow(port);
        std::string request = kivtest::wireFrame(8, nameBody("sleeper"));
        for (size_t i = 0; i < request.size(); i++) {
            ASSERT_TRUE(slow.send(request.substr(i, 1)));
            if (i % 8 == 0) {
                EXPECT_TRUE(answersAtOnce()) << "while a writer is slow, byte " << i;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        checkUnharmed("a lying length word and a slow writer");
        EXPECT_TRUE(liar.alive());
    }

    // A percentage of a resource group the master does not know: the visitor's create
    // waits for its slot-size answers, and everyone else is served meanwhile.
    std::unique_ptr<Raw> waiting = logOn("visitor", visitorPassword);
    ASSERT_NE(waiting, nullptr);
    std::string percent = replace(replace(replace(sleeperText, "ServiceName=\"sleeper\"", "ServiceName=\"pct\""),
                                          "<sc:MaxInstances>2<", "<sc:MaxInstances>50%<"),
                                  "<kiv:ResourceGroupName>SampleHosts<", "<kiv:ResourceGroupName>NoSuchGroup<");
    ASSERT_TRUE(waiting->send(kivtest::wireFrame(0, nameBody(percent.c_str()))));
    ASSERT_TRUE(waitFor([&] { return has(wubLog(), "get group(NoSuchGroup) info failed"); }, 10000)) << wubLog();
    checkUnharmed("a create that waits for the master");

    // ---- The random part -------------------------------------------------------------
    auto start = Clock::now();
    int rounds = 0;
    for (; rounds < kRounds && Clock::now() - start < kRandomBudget && !HasFailure(); rounds++) {
        sweep([&] { return std::make_unique<Raw>(port); });
        sweep([&] { return logOn("visitor", visitorPassword); });
        storm();
        checkUnharmed(("round " + std::to_string(rounds)).c_str());
    }
    EXPECT_GE(rounds, 1);
    std::printf("client-port fuzz: %d round(s) in %lld ms\n", rounds,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
    // The create that waited is refused once its last try has failed.
    int status = -1;
    EXPECT_TRUE(waiting->reply(1, &status, 30000));
    EXPECT_EQ(status, 38);
    EXPECT_EQ(running().first, before.first) << "the controller never restarted";
    EXPECT_EQ(sanitizerReports(), "");
}

}  // namespace
