// A running stand-in master daemon for tests: dakkd-sim as a real child process, with
// the default configuration of the tests and its daemon log. Header-only, so other
// test binaries can include it.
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

#include "tests/sim/childdaemon.h"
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
class SimDaemon : public ChildDaemon {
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

    SimDaemon() : ChildDaemon(KIV_DAKKD_SIM, "sim.json", "sim.err") {}

    // Starts the stand-in with the given configuration text (the default when empty)
    // and waits for its port file. False when it exits or never writes one.
    bool start(const std::string &conf = "")
    {
        return ChildDaemon::start(conf.empty() ? defaultConf(dir()) : conf);
    }

    // The stand-in's daemon log.
    std::string logText() const
    {
        std::string out;
        DIR *d = opendir(dir().path().c_str());
        if (d == nullptr)
            return out;
        while (struct dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.rfind("dakkd-sim.log.", 0) == 0)
                out += readFile(dir().file(n));
        }
        closedir(d);
        return out;
    }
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
