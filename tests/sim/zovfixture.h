// Running stand-in load-information daemons for tests: a hosts file naming zova
// (127.0.0.1), zovb (127.0.0.2) and zovc (127.0.0.3), the name service started on it
// with this host being zova, and up to three zov-sim child processes that share one
// port P, which the base library is told through QRM_ZOV_PORT. Header-only, so every
// test binary that talks to zov can include it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "baselib/chan/basechan.h"
#include "baselib/params.h"
#include "nameservice/nsinit.h"
#include "tests/support/fakeresolver.h"
#include "tests/support/support.h"

#ifndef KIV_ZOV_SIM
#define KIV_ZOV_SIM "zov-sim"
#endif

namespace kivtest {

// One zov-sim child process.
class ZovSim {
public:
    ZovSim() = default;
    ~ZovSim() { stop(SIGKILL); }
    ZovSim(const ZovSim &) = delete;
    ZovSim &operator=(const ZovSim &) = delete;

    const TempDir &dir() const { return dir_; }
    int port() const { return port_; }
    std::string socket() const { return dir_.file("ctl.sock"); }
    std::string journalFile() const { return dir_.file("journal"); }

    // The configuration of a daemon called name on address and port (0: a free one);
    // `extra` is spliced in as further top-level keys (",\"docker\": true").
    std::string conf(const std::string &name, const std::string &address, int port,
                     const std::string &extra = "") const
    {
        return "{\"name\": \"" + name + "\", \"address\": \"" + address
            + "\", \"port\": " + std::to_string(port) + ", \"port_file\": \"" + dir_.file("port")
            + "\", \"control\": \"" + socket() + "\", \"journal\": \"" + journalFile() + "\""
            + extra + "}";
    }

    // Starts zov-sim on the configuration text and waits for its port file; false
    // when it exits first or never writes one.
    bool start(const std::string &confText)
    {
        std::string path = dir_.write("zov.json", confText);
        unlink(dir_.file("port").c_str());
        std::string err = dir_.file("zov.err");
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            execl(KIV_ZOV_SIM, KIV_ZOV_SIM, "-c", path.c_str(), static_cast<char *>(nullptr));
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

    // Runs `zov-sim ctl SOCK args…`; the printed answer, its exit status in rc.
    std::string ctl(const std::vector<std::string> &args, int *rc = nullptr) const
    {
        std::string cmd = std::string(KIV_ZOV_SIM) + " ctl '" + socket() + "'";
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

    // The journal lines written so far.
    std::vector<std::string> journal() const
    {
        std::vector<std::string> out;
        std::ifstream in(journalFile());
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

    // The value of key in a journal line ("" when absent).
    static std::string field(const std::string &line, const std::string &key)
    {
        std::string k = " " + key + "=";
        std::string padded = " " + line;
        size_t at = padded.find(k);
        if (at == std::string::npos)
            return "";
        at += k.size();
        size_t end = padded.find(' ', at);
        return padded.substr(at, end == std::string::npos ? std::string::npos : end - at);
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

    // Waits up to ms for the daemon to exit by itself; the wait status, or -1.
    int waitExit(int ms)
    {
        for (int i = 0; i < ms / 10 && pid_ > 0; i++) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                exitStatus_ = status;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return pid_ > 0 ? -1 : exitStatus_;
    }

    std::string errText() const { return readFile(dir_.file("zov.err")); }

private:
    TempDir dir_;
    pid_t pid_ = 0;
    int port_ = 0;
    int exitStatus_ = -1;
};

// The three-host cluster: zova, zovb, zovc on one port.
class ZovCluster {
public:
    static constexpr const char *kNames[3] = {"zova", "zovb", "zovc"};
    static constexpr const char *kAddrs[3] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};

    // Writes the hosts file, makes this host zova, starts the name service on it and
    // sets up the base library's channel table.
    ZovCluster()
    {
        dir_.write("hosts", "127.0.0.1 zova\n127.0.0.2 zovb\n127.0.0.3 zovc\n");
        for (int i = 0; i < 3; i++)
            fake_.addHost(kNames[i], {kAddrs[i]});
        env_.set("VIRTUAL_HOSTNAME", "zova");
        params_.confDir = dir_.path().c_str();
        ns_init_(&params_);
        chanInit_();
    }
    ~ZovCluster()
    {
        for (auto &s : sims_)
            s->stop(SIGKILL);
        free(genParams_[kiv::gp::QRM_ZOV_PORT].value);
        genParams_[kiv::gp::QRM_ZOV_PORT].value = savedPort_;
    }
    ZovCluster(const ZovCluster &) = delete;
    ZovCluster &operator=(const ZovCluster &) = delete;

    // Starts the first n daemons (1 to 3), daemon i with extra[i] spliced into its
    // configuration, and sets QRM_ZOV_PORT to their port. False when one fails.
    bool start(int n, const std::vector<std::string> &extra = {})
    {
        for (int i = 0; i < n && i < 3; i++) {
            auto sim = std::make_unique<ZovSim>();
            std::string e = i < static_cast<int>(extra.size()) ? extra[i] : "";
            if (!sim->start(sim->conf(kNames[i], kAddrs[i], port_, e)))
                return false;
            port_ = sim->port();
            sims_.push_back(std::move(sim));
        }
        savedPort_ = genParams_[kiv::gp::QRM_ZOV_PORT].value;
        genParams_[kiv::gp::QRM_ZOV_PORT].value = putstr_(std::to_string(port_).c_str());
        return true;
    }

    ZovSim &sim(int i) { return *sims_.at(static_cast<size_t>(i)); }
    int port() const { return port_; }
    const TempDir &dir() const { return dir_; }
    // A file in the shared directory, for the daemons' "files".
    std::string file(const std::string &name, const std::string &text) const
    {
        return dir_.write(name, text);
    }

private:
    TempDir dir_;
    FakeResolver fake_;
    EnvGuard env_;
    nsInitParams params_{};
    std::vector<std::unique_ptr<ZovSim>> sims_;
    int port_ = 0;
    char *savedPort_ = nullptr;
};

}  // namespace kivtest
