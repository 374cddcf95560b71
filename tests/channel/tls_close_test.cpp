// The end of a TLS connection as an outside TLS peer sees it: the openssl command
// line tool, run as a real child process on loopback, must see our close_notify
// after a complete exchange and never report a truncated connection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel.h"
#include "foundation/liberr.h"
#include "tests/channel/chantest.h"
#include "tests/channel/tls_pki.h"

namespace {

using chantest::heapCopy;
using chantest::message;
using chantest::pump;
using kivtest::TestPki;

constexpr const char *kTruncated = "unexpected eof while reading";

// Waits for cond, checking every 10 ms, for at most ms milliseconds.
bool waitFor(const std::function<bool()> &cond, int ms = 10000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// `openssl args…` as a child process. Its standard input is a pipe held open until
// the end, so the tool never takes an end of its input for a reason to stop; what
// it writes on standard output and error is collected in a file.
class OpensslTool {
public:
    explicit OpensslTool(const std::vector<std::string> &args)
    {
        int in[2];
        if (pipe(in) != 0)
            return;
        std::string out = dir_.file("output");
        std::vector<std::string> argv = {"openssl"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char *> cargv;
        for (auto &a : argv)
            cargv.push_back(a.data());
        cargv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || dup2(in[0], 0) < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0)
                _exit(126);
            close(in[1]);
            execvp("openssl", cargv.data());
            _exit(127);
        }
        close(in[0]);
        stdin_ = in[1];
    }
    ~OpensslTool()
    {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (stdin_ >= 0)
            close(stdin_);
    }
    OpensslTool(const OpensslTool &) = delete;
    OpensslTool &operator=(const OpensslTool &) = delete;

    std::string output() const { return kivtest::readFile(dir_.file("output")); }
    bool contains(const std::string &text) const
    {
        return output().find(text) != std::string::npos;
    }
    // Whether the tool ended by itself within ms milliseconds.
    bool ends(int ms = 10000)
    {
        exited_ = pid_ > 0 && waitFor([&] {
            int status;
            return waitpid(pid_, &status, WNOHANG) == pid_;
        }, ms);
        return exited_;
    }

private:
    kivtest::TempDir dir_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    bool exited_ = false;
};

}  // namespace

TEST(TlsClose, OpensslClientSeesAnOrderlyEndWhenTheServerChannelCloses)
{
    chantest::init();
    const auto &pki = TestPki::get();
    int s = chanSSLServerSocket(0, pki.serverParam("hostA").c_str(), "hostA");
    ASSERT_GE(s, 0) << dak_errno;
    int port = sockfd_getport(s);
    auto *listener = reinterpret_cast<chanRecord *>(kiv::chanActive()->forw);

    OpensslTool client({"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-CAfile",
                        pki.caFile(), "-verify_return_error"});
    chanRecord *server = chantest::acceptOne(listener);
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(pump([&] { return server->sslFlags == 0; }));

    // A complete exchange: one message, wholly written and seen by the peer.
    std::string msg = message(6, "served over tls");
    ASSERT_EQ(_chanEnque_(server, heapCopy(msg), static_cast<int>(msg.size())), 0);
    ASSERT_TRUE(pump([&] { return server->send->count == 0; }));
    ASSERT_TRUE(waitFor([&] { return client.contains("served over tls"); })) << client.output();

    _chanClose_(server);
    ASSERT_TRUE(client.ends()) << client.output();
    EXPECT_FALSE(client.contains(kTruncated)) << client.output();
    EXPECT_TRUE(client.contains("closed")) << client.output();
}

TEST(TlsClose, OpensslServerSeesAnOrderlyEndWhenAClientConnectionIsFreed)
{
    const auto &pki = TestPki::get();
    OpensslTool server({"s_server", "-accept", "127.0.0.1:0", "-cert", pki.cert("hostA"), "-key",
                        pki.key("hostA"), "-naccept", "1"});
    std::string accept = "ACCEPT 127.0.0.1:";
    ASSERT_TRUE(waitFor([&] { return server.contains(accept); })) << server.output();
    std::string out = server.output();
    int port = std::stoi(out.substr(out.find(accept) + accept.size()));

    std::string param = pki.clientParam();
    SSL_CTX *ctx = chanSSLinit(param.c_str(), 0);
    ASSERT_NE(ctx, nullptr) << dak_errno;
    int sock = kivtest::connectLoopback(port);
    ASSERT_GE(sock, 0);
    SSL *ssl = nullptr;
    ASSERT_EQ(chanSSLConnect(ctx, &ssl, param.c_str(), "dakkd", "hostA", sock, 5000), 0)
        << dak_errno;
    std::string hello = "hello from the client\n";
    ASSERT_EQ(sslwriteblock(ssl, hello.data(), static_cast<int>(hello.size())),
              static_cast<int>(hello.size()));
    ASSERT_TRUE(waitFor([&] { return server.contains("hello from the client"); }))
        << server.output();

    chan_SSL_free(ssl);
    // The socket is still the caller's, and as blocking as it was handed over.
    EXPECT_EQ(fcntl(sock, F_GETFL) & O_NONBLOCK, 0);
    close(sock);
    chan_SSL_CTX_free(ctx);
    ASSERT_TRUE(server.ends()) << server.output();
    EXPECT_FALSE(server.contains(kTruncated)) << server.output();
    EXPECT_FALSE(server.contains("ERROR")) << server.output();
    EXPECT_TRUE(server.contains("DONE")) << server.output();
}
