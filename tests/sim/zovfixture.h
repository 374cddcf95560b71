// Running stand-in load-information daemons for tests: a hosts file naming zova
// (127.0.0.1), zovb (127.0.0.2) and zovc (127.0.0.3), the name service started on it
// with this host being zova, and up to three zov-sim child processes that share one
// port P, which the base library is told through QRM_ZOV_PORT. Header-only, so every
// test binary that talks to zov can include it.
#pragma once

#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "baselib/chan/basechan.h"
#include "baselib/params.h"
#include "nameservice/nsinit.h"
#include "tests/sim/childdaemon.h"
#include "tests/support/fakeresolver.h"
#include "tests/support/support.h"

#ifndef KIV_ZOV_SIM
#define KIV_ZOV_SIM "zov-sim"
#endif

namespace kivtest {

// One zov-sim child process.
class ZovSim : public ChildDaemon {
public:
    ZovSim() : ChildDaemon(KIV_ZOV_SIM, "zov.json", "zov.err") {}

    std::string journalFile() const { return dir().file("journal"); }

    // The configuration of a daemon called name on address and port (0: a free one);
    // `extra` is spliced in as further top-level keys (",\"docker\": true").
    std::string conf(const std::string &name, const std::string &address, int port,
                     const std::string &extra = "") const
    {
        return "{\"name\": \"" + name + "\", \"address\": \"" + address
            + "\", \"port\": " + std::to_string(port) + ", \"port_file\": \"" + portFile()
            + "\", \"control\": \"" + socket() + "\", \"journal\": \"" + journalFile() + "\""
            + extra + "}";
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

    // The journal once it holds n lines, or as it stands after ms: for a daemon that
    // does not answer, whose line the client cannot wait for.
    std::vector<std::string> journalOf(size_t n, int ms = 2000) const
    {
        std::vector<std::string> lines = journal();
        for (int i = 0; i < ms / 10 && lines.size() < n; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            lines = journal();
        }
        return lines;
    }

    // The value of key in a journal line ("" when absent), with the daemon's escapes
    // of a newline, carriage return and backslash (\n, \r, \\) undone.
    static std::string field(const std::string &line, const std::string &key)
    {
        std::string k = " " + key + "=";
        std::string padded = " " + line;
        size_t at = padded.find(k);
        if (at == std::string::npos)
            return "";
        at += k.size();
        size_t end = padded.find(' ', at);
        return unescape(padded.substr(at, end == std::string::npos ? std::string::npos : end - at));
    }

    static std::string unescape(const std::string &text)
    {
        std::string out;
        for (size_t i = 0; i < text.size(); i++) {
            if (text[i] != '\\' || i + 1 == text.size()) {
                out += text[i];
                continue;
            }
            char c = text[++i];
            out += c == 'n' ? '\n' : c == 'r' ? '\r' : c;
        }
        return out;
    }
};

// The cluster tables of the information requests, spliced into a daemon's
// configuration: hosts hostA (2 slots) and hostB (1 slot) of cluster "sim1", their
// types, models, resources, shared resources and administrators.
inline const char *kZovInfoConf =
    ",\"hosts\": [{\"name\": \"hostA\", \"type\": \"X86_64\", \"model\": \"m2\", \"slots\": 2,"
    " \"resources\": [\"gpu\", \"ssd\"], \"address\": \"127.0.0.4\"},"
    " {\"name\": \"hostB\", \"type\": \"ARM64\", \"model\": \"m1\", \"slots\": 1,"
    " \"resources\": [\"ssd\"], \"address\": \"127.0.0.5\"}],"
    " \"types\": [\"X86_64\", \"ARM64\"], \"models\": {\"m1\": 1.0, \"m2\": 2.5},"
    " \"resources\": [{\"name\": \"r15s\", \"description\": \"run queue\", \"flags\": 6, \"interval\": 15},"
    " {\"name\": \"gpu\", \"description\": \"has a GPU\", \"flags\": 1, \"interval\": 0},"
    " {\"name\": \"ssd\", \"description\": \"solid disk\", \"flags\": 1, \"interval\": 0},"
    " {\"name\": \"mem\", \"description\": \"free memory\", \"flags\": 7, \"interval\": 30}],"
    " \"shared\": [{\"name\": \"licA\", \"instances\": [{\"value\": \"4\", \"hosts\": [\"hostA\", \"hostB\"]}]},"
    " {\"name\": \"abcdefghijklmnopqrstuvwxyz0123456789AB\", \"instances\": [{\"value\": \"1\","
    " \"hosts\": [\"hostA\"]}]}],"
    " \"admins\": [\"qrmadmin\", \"ops\"], \"manager\": \"qrmadmin\"";

// The hosts of kZovInfoConf for the hosts file.
inline const std::vector<std::pair<std::string, std::string>> kZovInfoHosts = {
    {"hostA", "127.0.0.4"}, {"hostB", "127.0.0.5"}};

// A host tree as the GPU requests answer it: a Host node (name "zova") with two PCI
// Device nodes, each with its GPU's bus id (key 11) and one GPU (key 12).
inline const char *kZovGpuTree =
    "{\"type\": 2, \"index\": 0, \"attrs\": [{\"key\": 1, \"value\": \"zova\"}], \"children\": ["
    "{\"type\": 10, \"index\": 0, \"attrs\": [{\"key\": 11, \"value\": \"0000:3b:00.0\"},"
    " {\"key\": 12, \"value\": 1}]},"
    " {\"type\": 10, \"index\": 1, \"attrs\": [{\"key\": 11, \"value\": \"0000:af:00.0\"},"
    " {\"key\": 12, \"value\": 1}]}]}";

// The processor and GPU keys of zova, spliced into its configuration: its tree, the
// binding lists (the batch master's main thread on processors 0 to 2, zov's UDP
// thread on 4), and hosts zova (two GPUs, the first with two NVLink masks, and the
// tree) and hostB (no GPUs). zovb's configuration has none of them.
inline const std::string kZovGpuConf = std::string(",\"gpu_topology\": ") + kZovGpuTree
    + ", \"cpu_bind\": [{\"daemon\": 1, \"tag\": 0, \"cpus\": [0, 1, 2]},"
      " {\"daemon\": 3, \"tag\": 5, \"cpus\": [4]}],"
      " \"hosts\": [{\"name\": \"zova\", \"gpu_topology\": " + kZovGpuTree + ", \"gpus\": ["
      "{\"aNum\": 0, \"aText1\": \"GPU-0\", \"aText4\": \"0000:3b:00.0\", \"aValue\": 16.0,"
      " \"nvlink\": [1, 2], \"lNum\": 0, \"lValue1\": 0.5, \"lState\": 1, \"lText\": \"ok\","
      " \"lInt1\": 3, \"lInt2\": 4, \"lValue4\": 70.0},"
      " {\"aNum\": 1, \"aText1\": \"GPU-1\", \"lNum\": 1}]},"
      " {\"name\": \"hostB\"}]";

// The three-host cluster: zova, zovb, zovc on one port.
class ZovCluster {
public:
    static constexpr const char *kNames[3] = {"zova", "zovb", "zovc"};
    static constexpr const char *kAddrs[3] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};

    // Writes the hosts file (the three daemons' hosts and the further hosts given as
    // {name, address}), makes this host zova, starts the name service on it and sets up
    // the base library's channel table.
    explicit ZovCluster(const std::vector<std::pair<std::string, std::string>> &more = {})
    {
        std::string hosts = "127.0.0.1 zova\n127.0.0.2 zovb\n127.0.0.3 zovc\n";
        for (const auto &[name, addr] : more) {
            hosts += addr + " " + name + "\n";
            fake_.addHost(name, {addr});
        }
        dir_.write("hosts", hosts);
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
    // configuration, and sets QRM_ZOV_PORT to their port. The first takes a free
    // port; when another address has that port in use already, all start again on a
    // new one. False when they cannot be started.
    bool start(int n, const std::vector<std::string> &extra = {})
    {
        for (int attempt = 0; attempt < 20; attempt++) {
            if (startOnce(n, extra)) {
                savedPort_ = genParams_[kiv::gp::QRM_ZOV_PORT].value;
                genParams_[kiv::gp::QRM_ZOV_PORT].value = putstr_(std::to_string(port_).c_str());
                return true;
            }
            if (sims_.empty())
                return false;  // the first one cannot start at all
            sims_.clear();
            port_ = 0;
        }
        return false;
    }

    ZovSim &sim(int i) { return *sims_.at(static_cast<size_t>(i)); }
    // What the daemon that could not start said.
    const std::string &error() const { return lastError_; }
    int port() const { return port_; }
    const TempDir &dir() const { return dir_; }
    // A file in the shared directory, for the daemons' "files".
    std::string file(const std::string &name, const std::string &text) const
    {
        return dir_.write(name, text);
    }

private:
    bool startOnce(int n, const std::vector<std::string> &extra)
    {
        for (int i = 0; i < n && i < 3; i++) {
            auto sim = std::make_unique<ZovSim>();
            std::string e = i < static_cast<int>(extra.size()) ? extra[i] : "";
            if (!sim->start(sim->conf(kNames[i], kAddrs[i], port_, e))) {
                lastError_ = sim->errText();
                return false;
            }
            port_ = sim->port();
            sims_.push_back(std::move(sim));
        }
        return true;
    }

    TempDir dir_;
    FakeResolver fake_;
    EnvGuard env_;
    nsInitParams params_{};
    std::vector<std::unique_ptr<ZovSim>> sims_;
    int port_ = 0;
    char *savedPort_ = nullptr;
    std::string lastError_;
};

}  // namespace kivtest
