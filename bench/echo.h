// The poll echo server that the figures of the channel and of the controller's
// client port are measured against, and the server thread both servers run on.
// Everything listens on 127.0.0.1 only.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kivbench {

// What a server reports of itself at a point in time.
struct Snapshot {
    double cpuNs = 0;
    unsigned long polls = 0;
    unsigned long reads = 0;
    unsigned long sends = 0;
    int connections = 0;
};

// CPU time of the calling thread.
double threadCpuNs();

struct sockaddr_in loopbackAddr(int port);

// A non-blocking listening socket on 127.0.0.1 and a port the system picks.
int listenLoopback(int *port);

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
void makeReply(char *frame);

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

    void serveOnce() override;
    Snapshot counts() override;

private:
    int listener_ = -1;
    std::vector<pollfd> fds_;
    std::vector<std::unique_ptr<Conn>> conns_;
    unsigned long polls_ = 0;
    unsigned long reads_ = 0;
    unsigned long sends_ = 0;
};

}  // namespace kivbench
