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

#include "bench/echo.h"
#include "bench/pairs.h"
#include "channel/chan_internal.h"
#include "channel/channel.h"

namespace kivbench {

namespace {

constexpr int kBody = 16;
constexpr int kFrame = DAK_HEADER_LEN + kBody;
constexpr int kRequestOp = 1234;
constexpr int kWaitMs = 5000;  // longest wait for anything on loopback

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
