// zov-sim: a stand-in for the load-information daemon zov, for tests and local runs.
// One instance is one daemon on one address: a UDP socket and a TCP listener on the
// same port, a control socket, and a journal of every request it received.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "baselib/xdr/kivheader.h"

namespace zovsim {

// The container-image report the daemon answers request 44 with.
struct DockerVersion {
    std::string version;
    std::vector<int> bitmap;
};
struct DockerImage {
    std::string name;
    std::vector<DockerVersion> versions;
};

// A node of a topology tree: its type and number, typed attributes and children.
struct SimAttr {
    int key = 0;
    int type = 0;  // XDATA_*
    long long i = 0;
    double f = 0;
    std::string s;
};
struct SimNode {
    int type = 0;
    int index = 0;
    std::vector<SimAttr> attrs;
    std::vector<SimNode> children;
};
// One processor-binding entry.
struct SimBind {
    int daemon = 0;
    int tag = 0;
    std::vector<int> cpus;
};
// One GPU: its attribute and load fields.
struct SimGpu {
    int aNum = 0;
    std::string aText1, aText2, aText3, aText4;
    double aValue = 0;
    std::vector<int> nvlink;
    int lNum = 0;
    double lValue1 = 0;
    int lState = 0;
    std::string lText;
    int lInt1 = 0, lInt2 = 0;
    double lValue2 = 0, lValue3 = 0, lValue4 = 0;
};
// The processor and GPU description of the daemon's own host or of a hosts entry.
struct SimGpuKeys {
    bool hasTopology = false;
    SimNode topology;
    std::vector<SimBind> cpuBind;
    std::vector<SimGpu> gpus;
};

// The cluster's hosts and tables the information requests answer from.
struct SimHost {
    std::string name, type, model, address;
    int slots = 1;
    std::vector<std::string> resources;
    SimGpuKeys gpu;
};
struct SimResource {
    std::string name, description;
    int flags = 0;
    int interval = 0;
};
struct SimShared {
    std::string name;
    std::vector<std::pair<std::string, std::vector<std::string>>> instances;  // value, hosts
};

struct Conf {
    std::string name = "zov-sim";
    std::string address = "127.0.0.1";
    int port = 0;
    std::string portFile;
    std::string control;
    std::string journal;
    int version = KIV_HEADER_VERSION;
    bool strict = false;
    std::string cluster = "sim1";
    std::vector<std::string> clusters;  // empty: the cluster alone
    std::string masterName;             // empty: this daemon
    std::string masterAddress;
    int masterTcpPort = 0;              // 0: this daemon's port
    bool docker = false;
    std::vector<std::string> dockerHosts;
    std::vector<DockerImage> dockerImages;
    std::map<std::string, std::string> files;  // base name -> path
    std::vector<std::string> strings;
    std::vector<std::string> reject;
    std::vector<SimHost> hosts;
    std::vector<std::string> types;
    std::vector<std::pair<std::string, float>> models;
    std::vector<SimResource> resources;
    std::vector<SimShared> shared;
    std::vector<std::string> admins;
    std::string manager;
    SimGpuKeys gpu;
};

// The whole text of a regular file (never through a symbolic link); false with errno.
bool readFileText(const std::string &path, std::string &out);

// Reads and checks CONF; false with one line in err when it cannot be used.
bool loadConf(const std::string &path, Conf &conf, std::string &err);

// A fault injected by the control socket; count -1 holds until reset.
struct Fault {
    bool on = false;
    int count = -1;
    int op = -1;     // reply: the request code it applies to, -1 for all
    int code = 0;    // reply: the reply code; delay: milliseconds
    std::string name, address;
    int port = 0;
};

// A reply held back by the delay fault.
struct Held {
    int64_t dueMs;
    bool udp;
    int fd;  // TCP connection
    struct sockaddr_storage to;
    std::string bytes;
};

struct Server {
    Conf conf;
    int port = 0;
    int udpChan = -1;
    int tcpFd = -1;
    int ctlFd = -1;
    std::vector<int> conns;
    bool stopping = false;
    uint64_t seq = 0;
    std::vector<std::string> journal;
    int version = KIV_HEADER_VERSION;
    bool strict = false;
    bool tcpOpen = true;
    Fault silent, drop, delay, stale, reply, wrongmaster, spoof, tcpclose;
    std::vector<Held> held;
};

// Protocol side (server.cpp).
bool serverStart(Server &s, std::string &err);
void serveUdp(Server &s);
void serveTcpAccept(Server &s);
// Serves one request on a connection; false when the connection is to be closed.
bool serveTcp(Server &s, int fd);
void flushHeld(Server &s);
bool setTcp(Server &s, bool open);
void resetFaults(Server &s);
int64_t nowMs();

// The answer to an information request (info.cpp): reply code, body and room, and the
// decoded request for the journal line.
struct InfoAnswer {
    int code = 1;
    std::function<bool(XDR *, KIVHeader *)> body;
    size_t room = 65536;
    std::string note;
};
// False when op is not an information request.
bool answerInfo(const Server &s, const KIVHeader &h, const std::string &body, InfoAnswer &a);
// Decodes the decision request of a host query into the journal note and the CONF
// hosts it names; false with the reply code set.
bool decisionHosts(const Conf &c, const KIVHeader &h, const std::string &body, InfoAnswer &a,
                   std::vector<const SimHost *> &hosts, int &wanted, int &options);

// The processor and GPU requests (gpu.cpp): the topology tree (41), the binding
// lists (42) and the hosts' GPU information (210).
void gpuTopologyAnswer(const Conf &c, InfoAnswer &a);
void cpuBindAnswer(const Conf &c, const KIVHeader &h, const std::string &body, InfoAnswer &a);
void hostGpuAnswer(const Conf &c, const KIVHeader &h, const std::string &body, InfoAnswer &a);

// Control socket and journal (ctl.cpp).
bool ctlOpen(Server &s, std::string &err);
void ctlServe(Server &s);
void journalAdd(Server &s, const std::string &line);

}  // namespace zovsim
