// A running stand-in master daemon for tests: writes its configuration into a
// temporary directory, starts dakkd-sim as a real child process, reads the port it
// listens on, runs control commands and stops it. Header-only, so other test
// binaries can include it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.h"

#ifndef KIV_DAKKD_SIM
#define KIV_DAKKD_SIM "dakkd-sim"
#endif
#ifndef KIV_SEC_PLUGIN_DIR
#define KIV_SEC_PLUGIN_DIR ""
#endif

namespace kivtest {

// The client library sets up its name service once per process, with the hosts
// file of its first look-up, and reads the proxy file once per process too. Tests of
// one binary that reach a stand-in through the library therefore all use the same
// hosts file (the sim tests name it "m1" of the one clienttest::Config writes), or
// they pass only when each runs in a process of its own.
class SimDaemon {
public:
    // The default configuration: cluster "sim1", hosts h1 (2 slots) and h2 (1) in
    // resource group "rg". `extra` is spliced in as further top-level keys
    // (",\"child\": {...}").
    static std::string defaultConf(const TempDir &dir, const std::string &extra = "")
    {
        return "{\"cluster\": \"sim1\", \"port\": 0, \"port_file\": \"" + dir.file("port")
            + "\", \"log_dir\": \"" + dir.path() + "\", \"control\": \"" + dir.file("ctl.sock")
            + "\", \"state_file\": \"" + dir.file("state.json")
            + "\", \"libdir\": \"" KIV_SEC_PLUGIN_DIR "\", \"grant_interval_ms\": 200,"
              " \"hosts\": [{\"name\": \"h1\", \"slots\": 2, \"attrs\": {\"rgroup\": \"rg\"}},"
              " {\"name\": \"h2\", \"slots\": 1, \"attrs\": {\"rgroup\": \"rg\"}}]"
            + extra + "}";
    }

    // A copy of the sec_kiv_default user file of the tests (alice:wonderland,
    // bob:builder), private to its owner as the plug-in demands.
    static std::string userFile(const TempDir &dir)
    {
        std::string to = dir.file("users");
        std::string text = readFile(std::string(KIV_SOURCE_DIR) + "/tests/sim/fixtures/users");
        int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return "";
        bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
        return ok && chmod(to.c_str(), 0600) == 0 ? to : "";
    }

    // The child script of the tests, for "child" argv.
    static std::string childScript()
    {
        return std::string(KIV_SOURCE_DIR) + "/tests/sim/fixtures/child.sh";
    }

    SimDaemon() = default;
    ~SimDaemon() { stop(SIGKILL); }
    SimDaemon(const SimDaemon &) = delete;
    SimDaemon &operator=(const SimDaemon &) = delete;

    const TempDir &dir() const { return dir_; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string socket() const { return dir_.file("ctl.sock"); }

    // Starts the stand-in with the given configuration text (the default when empty)
    // and waits for its port file. False when it exits or never writes one.
    bool start(const std::string &conf = "")
    {
        std::string path = dir_.write("sim.json", conf.empty() ? defaultConf(dir_) : conf);
        unlink(dir_.file("port").c_str());
        std::string err = dir_.file("sim.err");
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            execl(KIV_DAKKD_SIM, KIV_DAKKD_SIM, "-c", path.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 1000; i++) {
            std::ifstream in(dir_.file("port"));
            if (in >> port_ && port_ > 0)
                return true;
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exitStatus_ = status;
                pid_ = 0;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Runs `dakkd-sim ctl SOCK args…`; the printed answer, and its exit status in rc.
    std::string ctl(const std::vector<std::string> &args, int *rc = nullptr) const
    {
        std::string cmd = std::string(KIV_DAKKD_SIM) + " ctl '" + socket() + "'";
        for (const auto &a : args)
            cmd += " '" + a + "'";
        FILE *p = popen(cmd.c_str(), "r");
        std::string out;
        char buf[4096];
        size_t n;
        while (p != nullptr && (n = fread(buf, 1, sizeof(buf), p)) > 0)
            out.append(buf, n);
        int status = p != nullptr ? pclose(p) : -1;
        if (rc != nullptr)
            *rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return out;
    }

    // Sends a signal and waits for the exit; the wait status (-1 when not running).
    int stop(int sig = SIGTERM)
    {
        if (pid_ <= 0)
            return exitStatus_;
        kill(pid_, sig);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = 0;
        exitStatus_ = status;
        return status;
    }

    // What the stand-in wrote on standard error and standard output.
    std::string errText() const { return readFile(dir_.file("sim.err")); }

    // The stand-in's daemon log.
    std::string logText() const
    {
        std::string out;
        DIR *d = opendir(dir_.path().c_str());
        if (d == nullptr)
            return out;
        while (struct dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.rfind("dakkd-sim.log.", 0) == 0)
                out += readFile(dir_.file(n));
        }
        closedir(d);
        return out;
    }

private:
    TempDir dir_;
    pid_t pid_ = 0;
    int port_ = 0;
    int exitStatus_ = -1;
};

// Polls cond every 10 ms until it holds or ms have passed; its last value.
inline bool waitFor(const std::function<bool()> &cond, int ms = 10000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

// The record fields the codecs take are char *; tests fill them from literals.
inline char *cs(const char *s)
{
    return const_cast<char *>(s);
}

}  // namespace kivtest
