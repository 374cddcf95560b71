// A scripted controller on loopback for the client-library and kivsvc tests, on the
// scripted peer of tests/client/peer.h (the same framing): the logon exchange with
// the server half of the sample security plug-in, the logoff, the pushes of
// operations 20 and 21, and the per-test configuration (kiv.conf, a user file of
// mode 0600 with a password made for the test, the controller's address).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "channel/secplugin.h"
#include "controller/libwub.h"
#include "tests/client/peer.h"

#ifndef KIV_SEC_PLUGIN_DIR
#define KIV_SEC_PLUGIN_DIR ""
#endif

namespace wubtest {

using clienttest::Body;
using clienttest::Conn;
using clienttest::Message;

constexpr const char *kUser = "alice";

// The header and body of a received message as the bytes that travelled.
inline std::string rawBytes(const Message &m)
{
    char head[DAK_HEADER_LEN];
    header h = m.hdr;
    XDR x;
    xdrmem_create(&x, head, DAK_HEADER_LEN, XDR_ENCODE);
    EXPECT_TRUE(xdr_header(&x, &h));
    xdr_destroy(&x);
    return std::string(head, DAK_HEADER_LEN) + m.body;
}

inline std::string hexOf(const std::string &bytes)
{
    static const char *digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty())
            out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline std::string randomPassword()
{
    std::random_device rd;
    std::string s;
    for (int i = 0; i < 16; i++)
        s += "abcdefghijklmnopqrstuvwxyz0123456789"[rd() % 36];
    return s;
}

inline const kivtest::TempDir &processDir()
{
    static kivtest::TempDir dir;
    return dir;
}

// The configuration of one test: kiv.conf under KIV_ENVDIR (read time-out 5 s), a
// hosts file under KIV_CONFDIR naming hostA 127.0.0.1, the sample plug-in under
// KIV_LIBDIR with the user file as its parameter, and KIV_SC_HOST and KIV_SC_PORT
// naming the controller on 127.0.0.1:port.
class Env {
public:
    explicit Env(int port)
    {
        for (const char *k : {"KIV_SC_HOST", "KIV_SC_PORT", "KIV_SEC_PLUGIN", "KIV_TRANSPORT_SECURITY",
                              "KIV_CLIENT_TS_PARAMS", "KIV_READ_TIMEOUT", "KIV_CONNECT_TIMEOUT",
                              "KIV_MASTER_LIST", "KIV_KD_PORT", "SEC_PLUGIN_NAME", "SEC_PLUGIN_PARAM",
                              "KIVSVC_PASSWORD", "KIV_ENABLE_SUPPORT_IPV6"})
            env.unset(k);
        password = randomPassword();
        // The plug-in keeps the path it was loaded with for the life of the process:
        // the file is made afresh for every test at one path of the process.
        userFile = processDir().file("users");
        unlink(userFile.c_str());
        int fd = open(userFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        std::string line = std::string(kUser) + ":" + password + "\n";
        EXPECT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        close(fd);
        dir.write("hosts", "127.0.0.1 hostA\n");
        env.set("KIV_ENVDIR", dir.path());
        env.set("KIV_CONFDIR", dir.path());
        env.set("KIV_LIBDIR", KIV_SEC_PLUGIN_DIR);
        env.set("KIV_SEC_CONF", userFile);
        writeConf("");
        pointAt(port);
    }
    void pointAt(int port)
    {
        env.set("KIV_SC_HOST", "127.0.0.1");
        env.set("KIV_SC_PORT", std::to_string(port));
    }
    // kiv.conf with the read time-out of 5 s (unless more sets one) and more.
    void writeConf(const std::string &more)
    {
        std::string text = more;
        if (more.find("KIV_READ_TIMEOUT") == std::string::npos)
            text += "KIV_READ_TIMEOUT=5\n";
        dir.write("kiv.conf", text);
    }
    // A logon record of the test's user; its strings are the record's own.
    wub_logon_info *logon()
    {
        clearLogon();
        logon_.user = strdup(kUser);
        logon_.password = strdup(password.c_str());
        return &logon_;
    }
    wub_logon_info &last() { return logon_; }
    void clearLogon()
    {
        free(logon_.user);
        free(logon_.password);
        free(logon_.credential);
        logon_ = wub_logon_info{};
    }
    ~Env() { clearLogon(); }

    kivtest::TempDir dir;
    kivtest::EnvGuard env;
    std::string password;
    std::string userFile;

private:
    wub_logon_info logon_{};
};

// Loads the sample plug-in into this process for the server half, when nothing has
// loaded one yet (the client library of this process loads the same one).
inline void loadServerPlugin(const Env &env)
{
    if (kiv::secPluginCount() > 0)
        return;
    std::string path = std::string(KIV_SEC_PLUGIN_DIR) + "/sec_kiv_default.so";
    ASSERT_EQ(sec_initialize(path.c_str(), env.userFile.c_str()), SEC_OK);
}

// The server side of a logon: answers operations 12 until the plug-in has decided.
// The plug-in's last result (9 success, 11 failure).
inline int serveLogon(Conn &c)
{
    sec_ctx *ctx = nullptr;
    int rc = SEC_CONTINUE;
    while (rc != SEC_AUTH_OK && rc != SEC_AUTH_FAILED) {
        Message m = c.expect(12);
        if (m.hdr.operation != 12)
            break;
        dak_lendata in{};
        XDR x;
        xdrmem_create(&x, m.body.data(), static_cast<u_int>(m.body.size()), XDR_DECODE);
        EXPECT_TRUE(xdr_dak_lendata(&x, &in, &m.hdr));
        xdr_destroy(&x);
        char *out = nullptr;
        int outLen = 0;
        if (ctx == nullptr) {
            EXPECT_EQ(sec_server_initialize(&ctx, nullptr), SEC_OK);
            rc = sec_server_start(ctx, in.data, in.length, &out, &outLen);
        } else {
            rc = sec_server_step(ctx, in.data, in.length, &out, &outLen);
        }
        free(in.data);
        dak_lendata reply{outLen, out};
        c.send(13, 0, Body().with([&](XDR *xs) { return xdr_dak_lendata(xs, &reply, nullptr) != 0; }));
        free(out);
    }
    if (ctx != nullptr)
        sec_server_finalize(&ctx);
    return rc;
}

inline void serveLogoff(Conn &c)
{
    c.expect(14);
    c.send(15, 0, "");
}

// One logged-on request: the logon, the request of operation op answered with status
// and body, the logoff and the close. The request as it came.
inline Message serveLoggedOn(Conn &c, int op, int status, const std::string &body = "")
{
    EXPECT_EQ(serveLogon(c), SEC_AUTH_OK);
    Message m = c.expect(op);
    c.send(op + 1, status, body);
    serveLogoff(c);
    EXPECT_TRUE(c.closedByClient());
    return m;
}

// Answers the subscription (operation 16) with status.
inline void serveSubscribe(Conn &c, int status = 0)
{
    c.expect(16);
    c.send(17, status, "");
}

inline std::string serviceChange(const char *name, int prev, int next, const char *alloc)
{
    return Body().s(name).i(prev).i(next).s(alloc);
}

inline std::string instanceChange(const char *name, int index, const char *host, int prev, int next,
                                  const char *container, const char *error)
{
    return Body().s(name).i(index).s(host).i(prev).i(next).s(container).s(error);
}

// A one-way gate between the test and a peer script.
class Gate {
public:
    void open()
    {
        std::lock_guard<std::mutex> l(m_);
        open_ = true;
        cv_.notify_all();
    }
    // Whether the gate opened within 10 s; closes it again.
    bool pass()
    {
        std::unique_lock<std::mutex> l(m_);
        bool ok = cv_.wait_for(l, std::chrono::seconds(10), [this] { return open_; });
        open_ = false;
        return ok;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

}  // namespace wubtest
