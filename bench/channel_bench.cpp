// Channel figures: one _chanPoll_ loop serving N loopback clients that each send a
// framed request (28-byte header, 16-byte body) and wait for its equal-sized reply,
// against a minimal poll echo server with the same framing and the same clients.
// Both servers run on threads of their own; the benchmark thread drives the
// clients. Everything listens and connects on 127.0.0.1 only, every wait is
// bounded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/pairs.h"
#include "channel/chan_internal.h"
#include "channel/channel.h"

namespace kivbench {

namespace {

constexpr int kBody = 16;
constexpr int kFrame = DAK_HEADER_LEN + kBody;
constexpr int kRequestOp = 1234;
constexpr int kWaitMs = 5000;  // longest wait for anything on loopback

// What a server reports of itself at a point in time.
struct Snapshot {
    double cpuNs = 0;
    unsigned long polls = 0;
    unsigned long reads = 0;
    unsigned long sends = 0;
    int connections = 0;
};

double threadCpuNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

struct sockaddr_in loopbackAddr(int port)
{
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A non-blocking listening socket on 127.0.0.1 and a port the system picks.
int listenLoopback(int *port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    struct sockaddr_in a = loopbackAddr(0);
    socklen_t len = sizeof(a);
    if (s < 0 || bind(s, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) != 0
        || listen(s, 1024) != 0
        || getsockname(s, reinterpret_cast<struct sockaddr *>(&a), &len) != 0) {
        if (s >= 0)
            close(s);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return s;
}

// A server on a thread of its own, woken through an eventfd to run calls that
// the benchmark thread hands it (set-up, snapshots) between its passes.
class ServerThread {
public:
    virtual ~ServerThread() = default;

    void start()
    {
        wake_ = eventfd(0, EFD_NONBLOCK);
        thread_ = std::thread([this] {
            while (!stop_.load())
                serveOnce();
        });
    }

    void stop()
    {
        call([this] { stop_ = true; });
        thread_.join();
        close(wake_);
    }

    // Runs f on the server thread and waits for it.
    void call(std::function<void()> f)
    {
        std::unique_lock<std::mutex> lock(mu_);
        pending_ = std::move(f);
        uint64_t one = 1;
        if (write(wake_, &one, sizeof(one)) != sizeof(one))
            return;
        cv_.wait(lock, [this] { return !pending_; });
    }

    Snapshot snapshot()
    {
        Snapshot s;
        call([&] {
            s = counts();
            s.cpuNs = threadCpuNs();
        });
        return s;
    }

protected:
    // One pass of the server's loop; it must watch wake_ for reading and call
    // runCall() when it is readable.
    virtual void serveOnce() = 0;
    virtual Snapshot counts() = 0;

    void runCall()
    {
        uint64_t v;
        if (read(wake_, &v, sizeof(v)) < 0)
            return;
        std::lock_guard<std::mutex> lock(mu_);
        if (pending_) {
            pending_();
            pending_ = nullptr;
            cv_.notify_all();
        }
    }

    int wake_ = -1;

private:
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    std::function<void()> pending_;
};

// The answer to a request: the same frame with the reply's operation code.
void makeReply(char *frame)
{
    uint32_t op;
    memcpy(&op, frame + 4, 4);
    op = htonl(ntohl(op) + 1);
    memcpy(frame + 4, &op, 4);
}

// The channel layer's side: a _chanPoll_ loop that answers every request. Its
// channels are opened towards the clients' listener (the layer's own listeners
// bind every address; the benchmark stays on loopback).
class ChannelServer : public ServerThread {
public:
    // Opens n channels to 127.0.0.1:port; false when one cannot be opened.
    bool open(int port, int n)
    {
        bool ok = true;
        call([&] {
            struct sockaddr_in a = loopbackAddr(port);
            for (int i = 0; i < n && ok; i++)
                ok = _chanOpen_(reinterpret_cast<struct sockaddr *>(&a), kWaitMs) != nullptr;
        });
        return ok;
    }

protected:
    void serveOnce() override
    {
        struct pollfd w = {wake_, POLLIN, 0};
        list_t *out = nullptr;
        int cc = _chanPoll_(&w, 1, &out, 100);
        if (cc > 0 && (socks[0].revents & POLLIN))
            runCall();
        if (out == nullptr)
            return;
        for (auto *ch = reinterpret_cast<chanRecord *>(out->forw);
             ch != reinterpret_cast<chanRecord *>(out); ch = ch->forw) {
            if (ch->state == CHAN_DORMANT)
                continue;
            if (ch->pollFlags == CHAN_POLL_READY) {
                chanBuffer *b = _chanDequeue_(ch);
                if (b == nullptr)
                    continue;
                char *data = b->data;
                int length = b->length;
                b->data = nullptr;
                _chanFreeBuf_(b);
                makeReply(data);
                if (_chanEnque_(ch, data, length) != 0)
                    free(data);
            } else if (ch->pollFlags == CHAN_POLL_FAILED) {
                _chanClose_(ch);
            }
        }
    }

    Snapshot counts() override
    {
        Snapshot s;
        const kiv::ChanIoCounts &c = kiv::chanIoCounts();
        s.polls = c.polls;
        s.reads = c.reads;
        s.sends = c.writes;
        list_t *active = kiv::chanActive();
        for (auto *ch = reinterpret_cast<chanRecord *>(active->forw);
             ch != reinterpret_cast<chanRecord *>(active); ch = ch->forw)
            if (ch->state != CHAN_DORMANT)
                s.connections++;
        return s;
    }
};

// The baseline: a minimal poll echo server with the same framing.
class EchoServer : public ServerThread {
public:
    int port = 0;

    bool listen() { return (listener_ = listenLoopback(&port)) >= 0; }

protected:
    struct Conn {
        int fd;
        size_t have = 0;
        char buf[65536];
    };

    void serveOnce() override
    {
        fds_.resize(2 + conns_.size());
        fds_[0] = {wake_, POLLIN, 0};
        fds_[1] = {listener_, POLLIN, 0};
        for (size_t i = 0; i < conns_.size(); i++)
            fds_[2 + i] = {conns_[i]->fd, POLLIN, 0};
        polls_++;
        if (poll(fds_.data(), fds_.size(), 100) <= 0)
            return;
        if (fds_[0].revents & POLLIN)
            runCall();
        if (fds_[1].revents & POLLIN) {
            int s;
            while ((s = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK)) >= 0)
                conns_.push_back(std::make_unique<Conn>(Conn{s}));
        }
        for (size_t i = 0; i + 2 < fds_.size(); i++) {
            Conn &c = *conns_[i];
            if (fds_[2 + i].revents == 0)
                continue;
            reads_++;
            ssize_t r = read(c.fd, c.buf + c.have, sizeof(c.buf) - c.have);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
                close(c.fd);
                c.fd = -1;
                continue;
            }
            c.have += r > 0 ? static_cast<size_t>(r) : 0;
            size_t at = 0;
            while (c.have - at >= DAK_HEADER_LEN) {
                uint32_t len;
                memcpy(&len, c.buf + at + 8, 4);
                size_t frame = DAK_HEADER_LEN + ntohl(len);
                if (c.have - at < frame)
                    break;
                makeReply(c.buf + at);
                sends_++;
                if (send(c.fd, c.buf + at, frame, MSG_NOSIGNAL) != static_cast<ssize_t>(frame))
                    break;
                at += frame;
            }
            memmove(c.buf, c.buf + at, c.have - at);
            c.have -= at;
        }
        std::erase_if(conns_, [](const std::unique_ptr<Conn> &c) { return c->fd < 0; });
    }

    Snapshot counts() override
    {
        return {0, polls_, reads_, sends_, static_cast<int>(conns_.size())};
    }

private:
    int listener_ = -1;
    std::vector<pollfd> fds_;
    std::vector<std::unique_ptr<Conn>> conns_;
    unsigned long polls_ = 0;
    unsigned long reads_ = 0;
    unsigned long sends_ = 0;
};

// The servers live for the whole program; made on first use.
struct Servers {
    ChannelServer channel;
    EchoServer echo;
    int clientListener = -1;  // where the channel server's channels connect to
    int clientPort = 0;
    bool ok = false;

    Servers()
    {
        chanParams p{};
        p.maxChannels = 1024;
        if (_chanInit_(&p) != 0 || !echo.listen()
            || (clientListener = listenLoopback(&clientPort)) < 0)
            return;
        channel.start();
        echo.start();
        ok = true;
    }

    ~Servers()
    {
        if (!ok)
            return;
        channel.stop();
        echo.stop();
    }
};

Servers &servers()
{
    static Servers s;
    return s;
}

// The clients of one run: each sends a request and reads its reply.
class Clients {
public:
    ~Clients()
    {
        for (Client &c : clients_)
            close(c.fd);
        if (ep_ >= 0)
            close(ep_);
    }

    bool add(int fd)
    {
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        clients_.push_back(Client{fd});
        if (ep_ < 0)
            ep_ = epoll_create1(0);
        struct epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = static_cast<uint32_t>(clients_.size() - 1);
        return epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) == 0;
    }

    size_t size() const { return clients_.size(); }

    bool send(size_t i)
    {
        char frame[kFrame];
        uint32_t w[7] = {htonl(DAK_PROTOCOL_VERSION), htonl(kRequestOp), htonl(kBody), 0, 0, 0, 0};
        memcpy(frame, w, sizeof(w));
        memset(frame + DAK_HEADER_LEN, 'b', kBody);
        return ::send(clients_[i].fd, frame, kFrame, MSG_NOSIGNAL) == kFrame;
    }

    // Waits for replies and appends the clients whose reply is complete to done;
    // false on a time-out, a closed connection or a wrong reply.
    bool collect(std::deque<size_t> &done)
    {
        struct epoll_event evs[256];
        int n = epoll_wait(ep_, evs, 256, kWaitMs);
        if (n <= 0)
            return false;
        for (int k = 0; k < n; k++) {
            Client &c = clients_[evs[k].data.u32];
            ssize_t r = read(c.fd, c.in + c.got, kFrame - c.got);
            if (r <= 0)
                return r < 0 && errno == EAGAIN;
            c.got += static_cast<size_t>(r);
            if (c.got < kFrame)
                continue;
            uint32_t op;
            memcpy(&op, c.in + 4, 4);
            if (ntohl(op) != kRequestOp + 1)
                return false;
            c.got = 0;
            done.push_back(evs[k].data.u32);
        }
        return true;
    }

    // Sends a request on every client and waits for every reply.
    bool roundTripAll()
    {
        for (size_t i = 0; i < size(); i++)
            if (!send(i))
                return false;
        std::deque<size_t> done;
        while (done.size() < size())
            if (!collect(done))
                return false;
        return true;
    }

private:
    struct Client {
        int fd;
        size_t got = 0;
        char in[kFrame];
    };
    std::vector<Client> clients_;
    int ep_ = -1;
};

bool connectClients(Clients &clients, int n, bool viaChannel)
{
    Servers &s = servers();
    if (viaChannel) {
        if (!s.channel.open(s.clientPort, n))
            return false;
        for (int i = 0; i < n; i++) {
            struct pollfd p = {s.clientListener, POLLIN, 0};
            int fd = poll(&p, 1, kWaitMs) == 1 ? accept(s.clientListener, nullptr, nullptr) : -1;
            if (fd < 0 || !clients.add(fd))
                return false;
        }
        return true;
    }
    struct sockaddr_in a = loopbackAddr(s.echo.port);
    for (int i = 0; i < n; i++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) != 0
            || !clients.add(fd)) {
            if (fd >= 0)
                close(fd);
            return false;
        }
    }
    return true;
}

// Waits (bounded) until the server has closed every connection of a run.
void waitClosed(ServerThread &server)
{
    for (int i = 0; i < 5000 && server.snapshot().connections > 0; i++)
        usleep(1000);
}

void roundTrips(benchmark::State &st, int n, bool viaChannel)
{
    Servers &s = servers();
    if (!s.ok) {
        st.SkipWithError("servers could not start");
        return;
    }
    ServerThread &server = viaChannel ? static_cast<ServerThread &>(s.channel)
                                      : static_cast<ServerThread &>(s.echo);
    long long served = 0;
    Snapshot before;
    Snapshot after;
    {
        Clients clients;
        if (!connectClients(clients, n, viaChannel) || !clients.roundTripAll()) {
            st.SkipWithError("clients could not connect");
            return;
        }
        before = server.snapshot();
        for (size_t i = 0; i < clients.size(); i++)
            clients.send(i);
        std::deque<size_t> done;
        bool ok = true;
        for (auto _ : st) {
            while (done.empty() && (ok = clients.collect(done)))
                ;
            if (!ok) {
                st.SkipWithError("a reply did not come");
                break;
            }
            size_t i = done.front();
            done.pop_front();
            clients.send(i);
        }
        size_t inFlight = clients.size() - done.size();
        done.clear();
        while (ok && done.size() < inFlight)
            ok = clients.collect(done);
        after = server.snapshot();
        served = st.iterations() + n;
    }
    waitClosed(server);

    auto per = [&](double v) { return benchmark::Counter(v / static_cast<double>(served)); };
    st.SetItemsProcessed(st.iterations());
    st.counters[kCpuPerRt] = per(after.cpuNs - before.cpuNs);
    st.counters["poll/rt"] = per(static_cast<double>(after.polls - before.polls));
    st.counters["read/rt"] = per(static_cast<double>(after.reads - before.reads));
    st.counters["send/rt"] = per(static_cast<double>(after.sends - before.sends));
}

}  // namespace

std::vector<Pair> channelPairs()
{
    std::vector<Pair> out;
    for (int n : {1, 16, 256}) {
        Pair p{"chan/roundtrip/" + std::to_string(n) + "clients", Measure::RoundTrips,
               [n](benchmark::State &st) { roundTrips(st, n, true); },
               [n](benchmark::State &st) { roundTrips(st, n, false); }, 0.2};
        out.push_back(std::move(p));
    }
    return out;
}

}  // namespace kivbench
