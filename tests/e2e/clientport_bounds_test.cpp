// The bounds of the controller's client port end to end: the sample cluster under
// the stand-in master, which starts kivsc with few descriptors. A client that sends
// many queries at once without reading finds them waiting, unread, in the socket
// of the controller's end while its first reply waits for it, and then gets every
// reply in order; a client not logged on that announces a body of 1 MiB is cut off;
// a fresh client is served while the table is full of connections that never log
// on; and a controller out of descriptors pauses its listener quietly, without
// spinning, and serves again once descriptors free.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "controller/libwub.h"
#include "controller/wuberr.h"
#include "controller/wubproto.h"
#include "tests/controller/queryreply.h"
#include "tests/e2e/e2e_support.h"
#include "tests/sim/childdaemon.h"
#include "tests/sim/rawclient.h"
#include "tests/sim/simdump.h"
#include "tests/sim/simfixture.h"
#include "tests/support/freeport.h"

namespace {

using Clock = std::chrono::steady_clock;
using kive2e::run;
using kive2e::userName;
using kive2e::count;
using kive2e::has;
using kivtest::waitFor;

const std::string kScript = std::string(KIV_SOURCE_DIR) + "/scripts/run-sample";

// The descriptors the stand-in, and so kivsc, starts with (soft and hard).
constexpr int kStartLimit = 64;
constexpr int kQueries = 32;
// Bytes after the name in each pipelined query: together the queries are more than
// the controller reads ahead of a request, so most of them stay in its socket.
constexpr size_t kQueryPadding = 1024;


// A query of one service (all of them for ""): the name as XDR codes a string.
std::string query(const std::string &name, size_t padding = 0)
{
    std::string b(4, '\0');
    uint32_t n = htonl(static_cast<uint32_t>(name.size()));
    std::memcpy(b.data(), &n, 4);
    b += name;
    b.append((4 - name.size() % 4) % 4, '\0');
    b.append(padding, '\0');
    return kivtest::wireFrame(8, b);
}

int localPort(int fd)
{
    sockaddr_storage a{};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&a)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in *>(&a)->sin_port);
}

// The receive queue of the controller's end of the connection from clientPort to
// port, as the kernel lists it; -1 when it is not listed.
long receiveQueue(int port, int clientPort)
{
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string slot, local, remote, state, queues;
            f >> slot >> local >> remote >> state >> queues;
            auto portOf = [](const std::string &addr) {
                size_t colon = addr.rfind(':');
                return colon == std::string::npos ? -1 : static_cast<int>(std::stol(addr.substr(colon + 1), nullptr, 16));
            };
            if (portOf(local) == port && portOf(remote) == clientPort) {
                size_t colon = queues.find(':');
                return colon == std::string::npos ? -1 : std::stol(queues.substr(colon + 1), nullptr, 16);
            }
        }
    }
    return -1;
}

// User and system CPU time of a process, in clock ticks.
long long cpuTicks(pid_t pid)
{
    std::string text = kivtest::readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream f(text.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    // After the name: state, then fields 4 to 13; utime and stime are 14 and 15.
    for (int i = 3; i <= 15 && f >> field; i++) {
        if (i == 14)
            utime = std::stoll(field);
        if (i == 15)
            stime = std::stoll(field);
    }
    return utime + stime;
}

// The soft and hard limits of open files of a process, as it lists them.
std::pair<long, long> fileLimits(pid_t pid)
{
    for (const std::string &l : kivtest::readLines("/proc/" + std::to_string(pid) + "/limits"))
        if (l.rfind("Max open files", 0) == 0) {
            std::istringstream f(l.substr(std::strlen("Max open files")));
            long soft = -1, hard = -1;
            f >> soft >> hard;
            return {soft, hard};
        }
    return {-1, -1};
}

// The last lines of a log, for a failure's message.
std::string tail(const std::string &log, size_t lines = 20)
{
    size_t at = log.size();
    for (size_t n = 0; n <= lines && at != std::string::npos && at > 0; n++)
        at = log.rfind('\n', at - 1);
    return at == std::string::npos ? log : log.substr(at + 1);
}

int openDescriptors(pid_t pid)
{
    int n = 0;
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    while (struct dirent *e = d != nullptr ? readdir(d) : nullptr)
        n += e->d_name[0] != '.';
    if (d != nullptr)
        closedir(d);
    return n;
}

// A connection to the controller, raw or logged on through the client library.
class Conn {
public:
    explicit Conn(int port) : fd_(kivtest::loopbackConnect(port)) {}
    explicit Conn(wub_handle_t *h) : handle_(h), fd_(h->sock) {}
    ~Conn()
    {
        if (handle_ != nullptr)
            closeHandle(handle_);
        else if (fd_ >= 0)
            close(fd_);
    }
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;

    int fd() const { return fd_; }

    // Sends all of bytes within ms; false when the peer went or time ran out.
    bool send(const std::string &bytes, int ms = 5000)
    {
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        size_t off = 0;
        while (off < bytes.size() && Clock::now() < end) {
            ssize_t w = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w > 0) {
                off += static_cast<size_t>(w);
                continue;
            }
            if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                return false;
            pollfd p{fd_, POLLOUT, 0};
            poll(&p, 1, 50);
        }
        return off == bytes.size();
    }

    // The next count messages, read within ms; fewer when they did not come.
    std::vector<kivtest::SimMsg> read(size_t count, int ms)
    {
        std::vector<kivtest::SimMsg> out;
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (out.size() < count && Clock::now() < end) {
            if (cut(&out))
                continue;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            char buf[65536];
            ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
            if (r <= 0)
                break;
            pending_.append(buf, static_cast<size_t>(r));
        }
        return out;
    }

    // Whether the controller ends the connection within ms (what it sends is read
    // and dropped).
    bool endedWithin(int ms)
    {
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            char buf[4096];
            ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
            if (r == 0 || (r < 0 && errno == ECONNRESET))
                return true;
        }
        return false;
    }

private:
    bool cut(std::vector<kivtest::SimMsg> *out)
    {
        kivtest::SimMsg m;
        if (!kivtest::cutMessage(&pending_, &m))
            return false;
        out->push_back(std::move(m));
        return true;
    }

    wub_handle_t *handle_ = nullptr;
    int fd_ = -1;
    std::string pending_;
};

using kivtest::serviceNames;

// The stand-in, started through a shell that gives it kStartLimit descriptors; its
// child kivsc inherits them.
std::string limitedSim(const kivtest::TempDir &dir)
{
    return dir.write("dakkd-sim-limited",
                     "#!/bin/sh\n"
                     "ulimit -S -n " + std::to_string(kStartLimit) + " && ulimit -H -n " + std::to_string(kStartLimit)
                         + " || exit 97\n"
                           "exec '" KIV_DAKKD_SIM "' \"$@\"\n");
}

class ClientPortBounds : public ::testing::Test {
protected:
    kivtest::TempDir tools;
    std::string simExe = limitedSim(tools);
    kivtest::ChildDaemon sim{simExe, "sim.json", "sim.err"};
    kivtest::EnvGuard env;
    int port = kivtest::freePort();
    std::string dir = sim.dir().path();
    std::string user = userName();

    void SetUp() override
    {
        ASSERT_EQ(chmod(simExe.c_str(), 0700), 0);
        std::string out;
        ASSERT_EQ(run(kScript + " layout '" + dir + "' '" KIV_BINARY_DIR "' " + std::to_string(port), &out), 0) << out;
        // A second service whose definition is larger than the socket buffers of
        // both ends can hold: the reply to a query of every service cannot be
        // written whole while its client reads nothing.
        std::string sleeper = kivtest::readFile(dir + "/wub/conf/services/sleeper.xml");
        std::string bulky = replace(sleeper, "ServiceName=\"sleeper\"", "ServiceName=\"bulky\"");
        bulky = replace(bulky, "<sc:Description>A sample service",
                        "<sc:Description>" + std::string(bulkyBytes(), 'b'));
        sim.dir().write("wub/conf/services/bulky.xml", bulky);
        if (statusDirectory) {
            ASSERT_EQ(mkdir((dir + "/work").c_str(), 0755), 0);
            std::string conf = kivtest::readFile(dir + "/wub/conf/kivsc_conf.xml");
            sim.dir().write("wub/conf/kivsc_conf.xml",
                            replace(conf, "<WUB_LOG_MASK>", "<WUB_WORKDIR>" + dir + "/work</WUB_WORKDIR><WUB_LOG_MASK>"));
        }

        kivtest::Json j(kivtest::readFile(dir + "/dakkd-sim.json"));
        kive2e::reportSanitizersInto(j.root, dir);
        char *text = cJSON_Print(j.root);
        std::string conf = text;
        cJSON_free(text);

        env.set("KIV_ENVDIR", dir);
        env.set("KIV_SC_HOST", "localhost");
        env.set("KIV_SC_PORT", std::to_string(port));
        ASSERT_TRUE(sim.start(conf)) << sim.errText();
        ASSERT_TRUE(waitFor([&] { return has(wubLog(), "KIVSC started"); }, 60000)) << wubLog() << sim.errText();
        pid = kivsc();
        ASSERT_GT(pid, 0);
    }

    void TearDown() override { EXPECT_EQ(sanitizerReports(), ""); }

    // Larger than the most the kernel lets the controller's send buffer grow to and
    // a client's receive buffer start with, whatever this machine's settings.
    static size_t bulkyBytes()
    {
        long wmem[3] = {0, 0, 4 << 20};
        long rmem[3] = {0, 128 << 10, 0};
        std::ifstream("/proc/sys/net/ipv4/tcp_wmem") >> wmem[0] >> wmem[1] >> wmem[2];
        std::ifstream("/proc/sys/net/ipv4/tcp_rmem") >> rmem[0] >> rmem[1] >> rmem[2];
        return static_cast<size_t>(wmem[2] + 2 * rmem[1]) + (1 << 20);
    }

    static std::string replace(std::string text, const std::string &from, const std::string &to)
    {
        size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    }

    std::string files(const std::string &in, const std::string &prefix) const
    {
        std::string out;
        DIR *d = opendir(in.c_str());
        while (struct dirent *e = d != nullptr ? readdir(d) : nullptr)
            if (std::string(e->d_name).rfind(prefix, 0) == 0)
                out += kivtest::readFile(in + "/" + e->d_name);
        if (d != nullptr)
            closedir(d);
        return out;
    }
    std::string wubLog() const { return files(dir + "/wub/log", "wub.log."); }
    std::string sanitizerReports() const { return files(dir, "sanitizer"); }

    pid_t kivsc() const
    {
        kivtest::Json j(sim.ctl({"dump"}));
        cJSON *p = kivtest::get(kivtest::get(j.root, "child"), "pid");
        return cJSON_IsNumber(p) ? static_cast<pid_t>(p->valueint) : 0;
    }

    std::string passwordOf(const std::string &who) const
    {
        for (const std::string &l : kivtest::readLines(dir + "/users"))
            if (l.rfind(who + ":", 0) == 0)
                return l.substr(who.size() + 1);
        return "";
    }

    std::unique_ptr<Conn> logOn()
    {
        char *credential = nullptr;
        wub_handle_t *h = wub_logon(user.c_str(), passwordOf(user).c_str(), &credential);
        std::free(credential);
        EXPECT_NE(h, nullptr) << wuberrno;
        return h != nullptr ? std::make_unique<Conn>(h) : nullptr;
    }

    // A fresh connection's query is answered within ms.
    bool answers(int ms = 3000)
    {
        Conn c(port);
        if (!c.send(query("sleeper")))
            return false;
        std::vector<kivtest::SimMsg> m = c.read(1, ms);
        return m.size() == 1 && m[0].hdr.operation == 9;
    }

    // Runs kivsc out of descriptors with client connections, holds it there for 2 s
    // and lets the connections go.
    void runOutOfDescriptors()
    {
        // kivsc starts with the stand-in's descriptors and needs few of them at rest.
        EXPECT_EQ(fileLimits(pid), std::make_pair(static_cast<long>(kStartLimit), static_cast<long>(kStartLimit)));
        const int idle = openDescriptors(pid);
        EXPECT_LE(idle, 12) << "descriptors at rest";
        std::printf("kivsc at rest: %d descriptors of %d\n", idle, kStartLimit);

        // Its table of connections is sized from the limit, with room left beside it:
        // connections alone fill the table before the descriptors. Taking the limit
        // down afterwards makes the descriptors the first to run out.
        const int limit = idle + 16;
        rlimit lower{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
        ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &lower, nullptr), 0);

        // Connections, each answered, until one is not: the controller is out of
        // descriptors.
        std::vector<std::unique_ptr<Conn>> held;
        bool full = false;
        for (int i = 0; i < 2 * limit && !full; i++) {
            held.push_back(std::make_unique<Conn>(port));
            ASSERT_TRUE(held.back()->send(query("sleeper")));
            full = held.back()->read(1, 2000).size() != 1;
        }
        ASSERT_TRUE(full) << held.size() << " connections all served";
        EXPECT_EQ(openDescriptors(pid), limit);
        EXPECT_GE(held.size(), 10u);

        // At the limit it does not spin: over 2 s it uses well under a fifth of a CPU.
        const long long ticksPerSecond = sysconf(_SC_CLK_TCK);
        const long long before = cpuTicks(pid);
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const long long used = cpuTicks(pid) - before;
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_LT(static_cast<double>(used) / ticksPerSecond, 0.2 * wall) << used << " ticks in " << wall << " s";
        EXPECT_EQ(kivsc(), pid) << "the controller never restarted";

        // Once the connections are gone a new client is served, and the log has one
        // warning for each episode and the end of it, however often accepting was
        // tried again meanwhile. A descriptor the controller holds for a moment of its
        // own can end an episode before the last connection came, so there may be more
        // than one.
        held.clear();
        EXPECT_TRUE(waitFor([&] { return answers(1000); }, 10000));
        const auto ended = [&] {
            const std::string log = wubLog();
            const size_t n = count(log, "cannot accept connections on socket ");
            return n > 0 && count(log, "accepting connections on socket ") == n;
        };
        EXPECT_TRUE(waitFor(ended, 5000)) << tail(wubLog());
        const std::string log = wubLog();
        const size_t episodes = count(log, "cannot accept connections on socket ");
        EXPECT_GE(episodes, 1u) << tail(log);
        EXPECT_EQ(count(log, " (Too many open files); accepting pauses until descriptors free"), episodes) << tail(log);
        EXPECT_EQ(count(log, "accepting connections on socket "), episodes) << tail(log);
        EXPECT_EQ(kivsc(), pid);
    }

    pid_t pid = 0;
    bool statusDirectory = false;
};

TEST_F(ClientPortBounds, PipelinedQueriesWaitUnreadInTheControllersSocketAndAreAnsweredInOrder)
{
    std::unique_ptr<Conn> c = logOn();
    ASSERT_NE(c, nullptr);
    // Queries of every service and of one, by turns, sent at once.
    std::string burst;
    for (int i = 0; i < kQueries; i++)
        burst += query(i % 2 == 0 ? "" : "sleeper", kQueryPadding);
    ASSERT_TRUE(c->send(burst));
    int unsent = -1;
    ASSERT_TRUE(waitFor([&] { return ioctl(c->fd(), SIOCOUTQ, &unsent) == 0 && unsent == 0; }, 10000))
        << unsent << " bytes not taken by the controller's socket";

    // While the first reply waits for the client, the others' requests wait in the
    // controller's socket, and nothing more of them is read, whatever else it serves.
    const int clientPort = localPort(c->fd());
    // The controller settles once a reply it cannot write holds the connection:
    // until then it may still read and answer the next requests.
    long first = -1;
    int unchanged = 0;
    ASSERT_TRUE(waitFor([&] {
        long now = receiveQueue(port, clientPort);
        unchanged = now > 0 && now == first ? unchanged + 1 : 0;
        first = now;
        return unchanged >= 30;
    }, 10000)) << first;
    EXPECT_GT(first, static_cast<long>(burst.size() / 2)) << "no more than the first request and what is read "
                                                             "ahead of it leave the socket";
    for (int i = 0; i < 5; i++) {
        EXPECT_TRUE(answers()) << "another client, round " << i;
        EXPECT_EQ(receiveQueue(port, clientPort), first) << "round " << i;
    }

    // Reading, the client gets every reply, each whole and in the order asked.
    std::vector<kivtest::SimMsg> replies = c->read(kQueries, 120000);
    ASSERT_EQ(replies.size(), static_cast<size_t>(kQueries));
    std::set<std::string> all;
    for (const std::string &n : serviceNames(replies[0]))
        all.insert(n);
    EXPECT_EQ(all, (std::set<std::string>{"bulky", "sleeper"}));
    EXPECT_EQ(serviceNames(replies[1]), std::vector<std::string>{"sleeper"});
    EXPECT_GT(replies[0].body.size(), bulkyBytes());
    for (int i = 0; i < kQueries; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(replies[i].hdr.operation, 9);
        EXPECT_EQ(replies[i].hdr.status, 0);
        EXPECT_TRUE(replies[i].body == replies[i % 2].body);
    }
    EXPECT_EQ(receiveQueue(port, clientPort), 0);
    EXPECT_EQ(kivsc(), pid) << "the controller never restarted";
}

TEST_F(ClientPortBounds, AClientNotLoggedOnAnnouncingAMiBBodyIsCutOff)
{
    Conn c(port);
    const std::string who = std::to_string(localPort(c.fd())) + "@127.0.0.1";
    std::string f = query(std::string((1 << 20) - 4, 'n'));
    ASSERT_TRUE(c.send(f.substr(0, DAK_HEADER_LEN + 1000)));
    EXPECT_TRUE(c.endedWithin(5000));
    const std::string warning = "connection of " + who
        + " closed: a body of 1048576 bytes was announced, over its limit of 262144 bytes";
    EXPECT_TRUE(waitFor([&] { return count(wubLog(), warning) == 1; }, 5000)) << tail(wubLog());
    EXPECT_TRUE(answers());
    EXPECT_EQ(kivsc(), pid);
}

TEST_F(ClientPortBounds, AFreshClientIsServedWhileTheTableIsFullOfConnectionsThatNeverLoggedOn)
{
    // Twice as many connections as the controller has descriptors, none of which
    // ever sends a byte: once its table is full, each one more makes the one idle
    // longest give way.
    std::vector<std::unique_ptr<Conn>> idle;
    for (int i = 0; i < 2 * kStartLimit; i++)
        idle.push_back(std::make_unique<Conn>(port));
    // The listener's backlog (the queue of a listening socket, whose peer port is
    // 0) empties once the controller has taken every one of them.
    ASSERT_TRUE(waitFor([&] { return receiveQueue(port, 0) == 0; }, 30000)) << receiveQueue(port, 0);

    // A fresh client logs on and is answered; the first of the silent ones are gone,
    // the last is still there.
    std::unique_ptr<Conn> fresh = logOn();
    ASSERT_NE(fresh, nullptr);
    ASSERT_TRUE(fresh->send(query("sleeper")));
    std::vector<kivtest::SimMsg> m = fresh->read(1, 10000);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].hdr.operation, 9);
    EXPECT_EQ(m[0].hdr.status, 0);
    EXPECT_TRUE(idle.front()->endedWithin(5000));
    EXPECT_FALSE(idle.back()->endedWithin(100));
    const std::string room = "closed to make room for a new connection: every record is in use and it has not logged on";
    EXPECT_GE(count(wubLog(), room), static_cast<size_t>(kStartLimit)) << tail(wubLog());

    // More silent ones come: the logged-on client, silent meanwhile, keeps its place.
    const size_t before = count(wubLog(), room);
    for (int i = 0; i < kStartLimit; i++)
        idle.push_back(std::make_unique<Conn>(port));
    ASSERT_TRUE(waitFor([&] { return receiveQueue(port, 0) == 0; }, 30000)) << receiveQueue(port, 0);
    EXPECT_EQ(count(wubLog(), room), before + kStartLimit) << tail(wubLog());
    ASSERT_TRUE(fresh->send(query("sleeper")));
    m = fresh->read(1, 10000);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].hdr.status, 0);

    const std::string log = wubLog();
    EXPECT_EQ(count(log, "_chanAccept_() failed"), 0u) << tail(log);
    EXPECT_EQ(count(log, "connection refused on socket"), 0u) << tail(log);
    EXPECT_EQ(kivsc(), pid) << "the controller never restarted";
}

TEST_F(ClientPortBounds, OutOfDescriptorsTheListenerPausesQuietlyAndServesAgainOnceTheyFree)
{
    runOutOfDescriptors();
}

// The same with a status directory, whose lock the controller renews every second.
class ClientPortBoundsWithStatusDirectory : public ClientPortBounds {
protected:
    ClientPortBoundsWithStatusDirectory() { statusDirectory = true; }
};

TEST_F(ClientPortBoundsWithStatusDirectory, OutOfDescriptorsTheControllerKeepsRunningAndServesAgain)
{
    ASSERT_TRUE(has(kivtest::readFile(dir + "/wub/conf/kivsc_conf.xml"), "<WUB_WORKDIR>"));
    runOutOfDescriptors();
}

}  // namespace
