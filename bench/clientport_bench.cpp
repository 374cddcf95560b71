// Client-port figures: kivsc under the stand-in with 100, 1,000 and 10,000 MANUAL
// definitions on one consumer, in a group whose only host has no slot (an enable
// asks for an allocation; no container starts). Service queries (op 8) for one
// service and for all, from persistent raw connections (the view check is open to
// everyone), for one service from persistent connections logged on once through the
// library, and through the library logged on per call; enable and disable through the
// library, a log-on per call, from 1 and 16 processes. The baseline is the poll
// echo server with the same clients: the raw ones send it the same frames, the
// library's calls are replaced by the frames a logged-on call exchanges (log-on,
// the request, log-off, each answered) on a connection of their own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/cluster.h"
#include "bench/echo.h"
#include "bench/pairs.h"
#include "controller/libwub.h"
#include "controller/wuberr.h"
#include "controller/wubproto.h"

namespace kivbench {

namespace {

const int kCounts[] = {100, 1000, 10000};

// The echo server of these figures, for the whole program; made on first use.
EchoServer *echo()
{
    struct Running {
        EchoServer server;
        bool ok = false;
        Running()
        {
            if ((ok = server.listen()))
                server.start();
        }
        ~Running()
        {
            if (ok)
                server.stop();
        }
    };
    static Running r;
    return r.ok ? &r.server : nullptr;
}

// The server's CPU time so far: kivsc's process, or the echo server's thread.
double serverCpuNs(Cluster *c, pid_t pid, bool kiv)
{
    return kiv ? processCpuNs(pid) : echo()->snapshot().cpuNs;
}

Cluster *portCluster(benchmark::State &st, int n)
{
    std::string err;
    Cluster *c = clusterFor(ClusterSpec{n, 1, 0}, &err);
    if (c == nullptr)
        st.SkipWithError(err.c_str());
    return c;
}

std::string queryFrame(const std::string &name)
{
    return frameMessage(8, [&](XDR *x, header *) {
        char *s = const_cast<char *>(name.c_str());
        return xdr_string2(x, &s) != 0;
    });
}

// Persistent connections, each with one request out at a time; replies of any
// size are read and skipped.
class RawClients {
public:
    RawClients() = default;
    RawClients(const RawClients &) = delete;
    RawClients &operator=(const RawClients &) = delete;
    ~RawClients()
    {
        for (wub_handle_t *h : handles_)
            closeHandle(h);
    }

    bool open(int port, int n)
    {
        for (int i = 0; i < n; i++) {
            conns_.push_back(std::make_unique<RawConn>(port));
            if (!conns_.back()->ok())
                return false;
            fds_.push_back(conns_.back()->fd());
        }
        state_.assign(fds_.size(), Reading{});
        return true;
    }

    // n connections of the client library, each logged on once as the cluster's
    // user; their requests then go out raw.
    bool openLoggedOn(const Cluster *c, int n)
    {
        c->clientEnv();
        for (int i = 0; i < n; i++) {
            wub_handle_t *h = wub_logon(c->user().c_str(), c->password().c_str(), nullptr);
            if (h == nullptr || h->sock < 0) {
                closeHandle(h);
                return false;
            }
            handles_.push_back(h);
            int on = 1;
            setsockopt(h->sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
            fds_.push_back(h->sock);
        }
        state_.assign(fds_.size(), Reading{});
        return true;
    }

    // The echo server's side of a logged-on connection: one log-on frame answered.
    bool logOnEcho()
    {
        static const std::string logon = frameMessage(12, [](XDR *x, header *) {
            dak_lendata tok{64, const_cast<char *>(std::string(64, 't').c_str())};
            return xdr_dak_lendata(x, &tok, nullptr) != 0;
        });
        for (size_t i = 0; i < size(); i++)
            if (!send(i, logon))
                return false;
        std::vector<size_t> done;
        while (done.size() < size())
            if (!collect(12, done))
                return false;
        return true;
    }

    bool send(size_t i, const std::string &frame)
    {
        size_t off = 0;
        while (off < frame.size()) {
            ssize_t w = ::send(fds_[i], frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
            if (w <= 0)
                return false;
            off += static_cast<size_t>(w);
        }
        return true;
    }

    // Waits for replies; appends the connections whose reply is complete to done.
    // False on a time-out, a closed connection or a reply other than op + 1.
    bool collect(int op, std::vector<size_t> &done)
    {
        std::vector<pollfd> fds;
        for (int fd : fds_)
            fds.push_back(pollfd{fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), 60000) <= 0)
            return false;
        for (size_t i = 0; i < fds.size(); i++) {
            if (fds[i].revents == 0)
                continue;
            Reading &r = state_[i];
            ssize_t got = recv(fds[i].fd, scratch_.data(), scratch_.size(), MSG_DONTWAIT);
            if (got <= 0)
                return false;
            size_t at = 0;
            size_t n = static_cast<size_t>(got);
            while (at < n) {
                if (r.have < DAK_HEADER_LEN) {
                    size_t take = std::min(n - at, DAK_HEADER_LEN - r.have);
                    std::memcpy(r.head + r.have, scratch_.data() + at, take);
                    r.have += take;
                    at += take;
                    if (r.have < DAK_HEADER_LEN)
                        break;
                    uint32_t word[3];
                    std::memcpy(word, r.head, sizeof(word));
                    if (static_cast<int>(ntohl(word[1])) != op + 1)
                        return false;
                    r.left = ntohl(word[2]);
                }
                size_t skip = std::min(n - at, r.left);
                r.left -= skip;
                at += skip;
                if (r.left == 0) {
                    r = Reading{};
                    done.push_back(i);
                }
            }
        }
        return true;
    }

    size_t size() const { return fds_.size(); }

private:
    struct Reading {
        char head[DAK_HEADER_LEN];
        size_t have = 0;
        size_t left = 0;
    };
    std::vector<std::unique_ptr<RawConn>> conns_;
    std::vector<wub_handle_t *> handles_;
    std::vector<int> fds_;
    std::vector<Reading> state_;
    std::vector<char> scratch_ = std::vector<char>(1 << 20);
};

// Requests/s of one frame from conns connections, and the server's CPU per request;
// with logon, each connection logs on once before its first request.
void rawQueries(benchmark::State &st, int n, const std::string &name, int conns, bool kiv, bool logon = false)
{
    Cluster *c = portCluster(st, n);
    EchoServer *e = echo();
    if (c == nullptr || e == nullptr) {
        if (e == nullptr)
            st.SkipWithError("the echo server could not start");
        return;
    }
    std::string frame = queryFrame(name);
    if (kiv) {
        // The reply is a real one, not a refusal.
        kivtest::SimConn probe(c->port());
        kivtest::SimMsg m;
        if (!probe.sendRaw(frame.data(), frame.size()) || !(m = probe.read(60000)).ok || m.hdr.operation != 9
            || m.hdr.status != 0) {
            st.SkipWithError(("op 8 answered status " + std::to_string(m.hdr.status)).c_str());
            return;
        }
        st.counters["reply_bytes"] = static_cast<double>(m.body.size());
    }
    pid_t pid = c->childPid();
    RawClients clients;
    bool opened = !logon ? clients.open(kiv ? c->port() : e->port, conns)
        : kiv            ? clients.openLoggedOn(c, conns)
                         : clients.open(e->port, conns) && clients.logOnEcho();
    if (!opened) {
        st.SkipWithError("cannot connect");
        return;
    }
    double cpuBefore = serverCpuNs(c, pid, kiv);
    double t0 = monoSeconds();
    std::vector<size_t> done;
    for (size_t i = 0; i < clients.size(); i++)
        clients.send(i, frame);
    long long served = 0;
    for (auto _ : st) {
        while (done.empty())
            if (!clients.collect(8, done)) {
                st.SkipWithError("a reply did not come");
                return;
            }
        size_t i = done.back();
        done.pop_back();
        served++;
        clients.send(i, frame);
    }
    size_t inFlight = clients.size() - done.size();
    done.clear();
    while (done.size() < inFlight)
        if (!clients.collect(8, done))
            break;
    served += static_cast<long long>(inFlight);
    double elapsed = monoSeconds() - t0;
    double cpuAfter = serverCpuNs(c, pid, kiv);
    // Every reply over the whole time, the first requests and the last replies
    // included: with 16 large replies out at once the first one completes only when
    // most of the others are nearly sent, and a run may then be one iteration long.
    st.counters["items_per_second"] = static_cast<double>(served) / elapsed;
    st.counters[kCpuPerRt] = (cpuAfter - cpuBefore) / static_cast<double>(served);
}

// The frames of a logged-on call against the echo server, on a connection of its
// own: log-on (a token of the plug-in's size), the request, log-off.
bool echoCall(int port, const std::string &request)
{
    static const std::string logon = frameMessage(12, [](XDR *x, header *) {
        dak_lendata tok{64, const_cast<char *>(std::string(64, 't').c_str())};
        return xdr_dak_lendata(x, &tok, nullptr) != 0;
    });
    static const std::string logoff = frameMessage(14);
    kivtest::SimConn c(port);
    for (const std::string *f : {&logon, &request, &logoff})
        if (!c.sendRaw(f->data(), f->size()) || !c.read(60000).ok)
            return false;
    return true;
}

std::string nameFrame(int op, const std::string &name)
{
    return frameMessage(op, [&](XDR *x, header *) {
        char *s = const_cast<char *>(name.c_str());
        return xdr_string2(x, &s) != 0;
    });
}

// A logged-on call of the library; the credential it hands back is dropped, so
// every call logs on with the password.
struct Logon {
    std::string user;
    std::string password;
    wub_logon_info info{};
    wub_logon_info *get()
    {
        info.user = user.data();
        info.password = password.data();
        if (info.credential != nullptr) {
            std::memset(info.credential, 0, std::strlen(info.credential));
            std::free(info.credential);
        }
        info.credential = nullptr;
        return &info;
    }
};

// Calls per second of job(i) in `procs` worker processes at once (each iteration is
// one job in every worker).
void workerCalls(benchmark::State &st, Cluster *c, bool kiv, int procs, const std::function<bool(int)> &setup,
                 const std::function<bool(int)> &call)
{
    auto job = [call](int i, int) { return call(i) ? 0.0 : -1.0; };
    Workers w;
    if (!w.start(procs, setup, job)) {
        st.SkipWithError("a worker failed its set-up");
        return;
    }
    pid_t pid = c->childPid();
    double cpuBefore = serverCpuNs(c, pid, kiv);
    for (auto _ : st)
        if (!w.runAll()) {
            st.SkipWithError("a call failed");
            break;
        }
    double cpuAfter = serverCpuNs(c, pid, kiv);
    st.SetItemsProcessed(st.iterations() * procs);
    st.counters[kCpuPerRt] = (cpuAfter - cpuBefore) / static_cast<double>(std::max<int64_t>(1, st.iterations() * procs));
}

void loggedOnQuery(benchmark::State &st, int n, const std::string &name, bool kiv)
{
    Cluster *c = portCluster(st, n);
    EchoServer *e = echo();
    if (c == nullptr || e == nullptr)
        return;
    auto logon = std::make_shared<Logon>(Logon{c->user(), c->password()});
    std::string frame = nameFrame(8, name);
    int echoPort = e->port;
    workerCalls(
        st, c, kiv, 1,
        [c](int) {
            c->clientEnv();
            return true;
        },
        [=](int) {
            if (!kiv)
                return echoCall(echoPort, frame);
            wub_service_info_reply r{};
            int rc = wub_sec_queryservice(name.c_str(), &r, logon->get());
            bool ok = rc == 0 && r.count == (name.empty() ? n : 1);
            wub_clear_serviceInfoReply(&r);
            return ok;
        });
}

// Enable then disable of one service per process (service i for process i); an
// enable that meets the service still giving its allocation back is retried.
void enableDisable(benchmark::State &st, int n, int procs, bool kiv)
{
    Cluster *c = portCluster(st, n);
    EchoServer *e = echo();
    if (c == nullptr || e == nullptr)
        return;
    auto logon = std::make_shared<Logon>(Logon{c->user(), c->password()});
    int echoPort = e->port;
    workerCalls(
        st, c, kiv, procs,
        [c](int) {
            c->clientEnv();
            return true;
        },
        [=](int i) {
            std::string name = Cluster::serviceName(i);
            if (!kiv)
                return echoCall(echoPort, nameFrame(2, name)) && echoCall(echoPort, nameFrame(4, name));
            for (int op : {2, 4}) {
                int rc = -1;
                for (int tries = 0; tries < 1000 && rc != 0; tries++) {
                    rc = op == 2 ? wub_enableservice(name.c_str(), logon->get())
                                 : wub_disableservice(name.c_str(), logon->get());
                    // 7: the previous disable is still giving the allocation back.
                    if (rc != 0 && (op != 2 || wuberrno != 7))
                        return false;
                    if (rc != 0)
                        usleep(1000);
                }
                if (rc != 0)
                    return false;
            }
            return true;
        });
}

}  // namespace

std::vector<Pair> clientPortPairs()
{
    std::vector<Pair> out;
    Growth one{"port/op8-all/1conn per service", {}};
    Growth many{"port/op8-all/16conn per service", {}};
    for (int n : kCounts) {
        std::string at = "port/" + std::to_string(n) + "/";
        for (const auto &[what, name] : {std::pair<std::string, std::string>{"op8-one", "svc00000"}, {"op8-all", ""}})
            for (int conns : {1, 16}) {
                std::string figure = at + what + "/" + std::to_string(conns) + "conn";
                out.push_back(Pair{figure, Measure::RoundTrips,
                                   [=](benchmark::State &st) { rawQueries(st, n, name, conns, true); },
                                   [=](benchmark::State &st) { rawQueries(st, n, name, conns, false); }, 0.3});
                if (what == "op8-all")
                    (conns == 1 ? one : many).points.emplace_back(figure, n);
            }
        // The real path of a one-service query: connections logged on once.
        for (int conns : {1, 16})
            out.push_back(Pair{at + "op8-one-logon/" + std::to_string(conns) + "conn", Measure::RoundTrips,
                               [=](benchmark::State &st) { rawQueries(st, n, "svc00000", conns, true, true); },
                               [=](benchmark::State &st) { rawQueries(st, n, "svc00000", conns, false, true); },
                               0.3});
        for (const auto &[what, name] : {std::pair<std::string, std::string>{"logon-query-one", "svc00000"},
                                         {"logon-query-all", ""}})
            out.push_back(Pair{at + what, Measure::RoundTrips,
                               [=](benchmark::State &st) { loggedOnQuery(st, n, name, true); },
                               [=](benchmark::State &st) { loggedOnQuery(st, n, name, false); }, 0.3});
        for (int procs : {1, 16})
            out.push_back(Pair{at + "enable-disable/" + std::to_string(procs) + "proc", Measure::RoundTrips,
                               [=](benchmark::State &st) { enableDisable(st, n, procs, true); },
                               [=](benchmark::State &st) { enableDisable(st, n, procs, false); }, 0.3});
    }
    registerGrowth(one);
    registerGrowth(many);
    return out;
}

}  // namespace kivbench
