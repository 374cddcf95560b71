// dakkd-sim: a single-host stand-in for the master daemon, for tests and local runs.
#pragma once

#include <sys/types.h>
#include <syslog.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "wire/container.h"
#include "wire/libxdr.h"

struct chanRecord;
struct chanBuffer;
struct list_t;
struct sec_ctx;
struct dak_container_spec;
struct dak_registerreq;

namespace sim {

// Host states as the host query reports them.
enum HostState { kHostOk = 0, kHostUnavail = 1, kHostClosed = 2 };

struct HostConf {
    std::string name;
    int slots = 0;
    std::string type = "X86_64";
    std::string rgroup;
    std::vector<std::pair<std::string, std::string>> attrs;  // tag-13 string attributes
    int state = 0;                                           // a HostState
};

struct AccessEntry {
    std::string user;
    std::string permission;
    std::vector<std::string> consumers;
};

struct ChildConf {
    std::vector<std::string> argv;
    std::vector<std::pair<std::string, std::string>> env;
    std::string cwd;
    std::string output;
    int restartDelayMs = 1000;
    int maxRestarts = 10;
    bool tls = false;  // the child dials the TLS port
};

struct Conf {
    std::string cluster;
    int port = 0;
    std::string portFile;
    std::string logDir;
    std::string control;
    std::string stateFile;
    std::vector<HostConf> hosts;
    std::map<std::string, std::vector<std::string>> groups;
    std::string secPlugin;
    std::string secConf;
    std::string libdir;
    std::string impersonationFile;
    std::map<std::string, std::string> impersonation;  // credential to user
    std::vector<AccessEntry> access;
    bool haveChild = false;
    ChildConf child;
    int grantIntervalMs = 1000;
    std::map<std::string, std::string> plans;  // resource plan name to its XML text
    std::vector<std::string> consumers;        // consumer paths, "/a/b"
    int tlsPort = -1;                          // -1: no TLS listener
    std::string tlsParams;
    int usageIntervalS = 0;                    // 0: no periodic usage reports
};

// Reads and checks CONF; false with one line in err when it cannot be used.
bool loadConf(const std::string &path, Conf &conf, std::string &err);

// Slots the master asked back: scope 1 is the whole allocation, else `hosts` with
// what is still owed on each.
struct Reclaim {
    int scope = 0;
    std::vector<std::pair<std::string, int>> hosts;
};

struct Allocation {
    std::string id;
    std::string name;
    std::string consumer;
    std::string group;
    int maxslots = 0;
    int flags = 0;
    std::vector<std::pair<std::string, int>> held;  // host, slots in grant order
    std::set<std::string> blocked;
    std::vector<Reclaim> reclaims;  // outstanding, in the order they were pushed
    int heldSlots() const;
};

// One unit granted on one host; the unit is kept in its wire form.
struct Decision {
    std::string id;
    std::string host;
    std::string unit;
};

// A multi-dimensional allocation: one slot per decision, granted up to its target.
struct MdAllocation {
    std::string id;
    std::string name;
    std::string consumer;
    std::string plan;
    int maxUnitsPerHost = -1;  // -1: no limit
    int target = 0;
    std::string unit;  // wire form of the demand's unit
    std::vector<Decision> decisions;
    // Reclaims pushed and not yet paid back: the decision ids each still owes.
    std::vector<std::vector<std::string>> reclaims;
};

struct Container {
    std::string id;
    std::string allocId;
    std::string host;
    std::string tag;
    std::string decisionId;
    int clientData = 0;
    int flags = 0;                      // of the start request; 0x100: report usage
    std::vector<std::string> usageEnv;  // the entries a usage report names it by
    int state = 0;
    pid_t pid = 0;
    pid_t pgid = 0;
    time_t startTime = 0;
    int exitStatus = 0;
    int exitReason = 0;
    int signalFlags = 0;   // flags of the last signal request (high half goes to FINISH)
    bool killSent = false;
    int controlWait = 0;
    int64_t killAtMs = 0;  // a SIGKILL is due (flag 0x1 escalation)
    std::string userInfo;  // the last userinfo pushed
    bool hidden = false;   // its host is unreachable: the client was told UNKNOWN
    // What the last modify request (360) asked for: recorded, not applied.
    bool modified = false;
    std::string modType;
    std::string cgroupPath;
    int cpuLimit = 0;
    int64_t cpuQuota = 0;
    int64_t memoryLimit = 0;
    int dockerContainers = 0;
    std::string networkType;
};

struct Client {
    std::string name;
    std::string description;
    int flags = 0;
    int minutes = 0;
    bool extended = false;       // registered by 129: reclaims come in the extended form
    std::string user;            // bound at first registration by a logged-on user
    chanRecord *conn = nullptr;  // null while absent
    std::vector<Allocation> allocations;
    std::vector<MdAllocation> mdAllocations;  // creation order
    std::vector<Container> containers;
    std::map<std::string, std::string> metadata;
    std::set<std::string> finished;  // ids of finished containers already forgotten
};

struct Conn {
    int id = 0;
    std::string user;
    sec_ctx *ctx = nullptr;
    std::string client;  // registered name, empty when none
    std::vector<chanBuffer *> held;  // requests read just as the connection was silenced
};

// A fault injected by the control socket; count -1 holds until reset.
struct Fault {
    int status = 0;
    int count = -1;
};

// Replies and pushes to one connection are collected here while a batch runs.
struct Capture {
    chanRecord *ch = nullptr;
    bool replying = false;
    std::string *replies = nullptr;
    std::string *pushes = nullptr;
};

struct Server {
    Conf conf;
    std::string ownHost;
    int port = 0;
    int tlsPort = 0;  // 0: no TLS listener
    int tlsListenFd = -1;
    chanRecord *tlsListener = nullptr;  // known after the first poll pass
    int listenFd = -1;
    chanRecord *listener = nullptr;
    int ctlFd = -1;
    uint64_t msgSeq = 0;
    int nextConn = 1;
    int nextAlloc = 1;
    int nextContainer = 1;
    int nextDecision = 1;
    std::map<chanRecord *, Conn> conns;
    std::vector<Client> clients;  // creation order
    bool secReady = false;
    bool stopping = false;
    int64_t nextGrantMs = 0;
    int64_t nextUsageMs = 0;
    bool interleave = false;        // pushes of a batch item travel inside the 207
    std::map<int, Fault> errors;    // by request operation
    std::map<int, Fault> errors110; // answered with op 110 and the status
    std::map<int, Fault> delays;    // status holds the delay in ms
    std::set<int> duplicates;       // replies sent twice
    std::map<int, int> prepush;     // op-210 pushes before the reply
    int version = 0;                // 3 to 12: messages coded under it; 0: as usual
    bool refusing = false;          // listener closed
    int heldFd = -1;                // while refusing: the ports, bound but not listening
    int heldTlsFd = -1;
    std::set<std::string> silenced; // clients whose connection is neither read nor written
    bool silenceAll = false;
    std::vector<chanRecord *> parked;  // silenced connections, out of the poll set
    int currentOp = -1;             // the request being answered
    struct Held {
        int64_t dueMs;
        int conn;
        std::string bytes;
    };
    std::vector<Held> delayed;
    Capture capture;

    // the child process
    pid_t childPid = 0;
    int childRestarts = 0;
    int64_t childRestartAtMs = 0;
    bool childStopped = false;
};

int64_t nowMs();

// Protocol side (server.cpp).
bool serverStart(Server &s, std::string &err);
void serverOnMessage(Server &s, chanRecord *ch);
void serverOnClose(Server &s, chanRecord *ch);
void serverShutdown(Server &s);
// The TLS listener's record, found by its descriptor after each poll pass.
void serverAfterPoll(Server &s);
void grantPass(Server &s);
HostConf *findHost(Server &s, const std::string &name);
Client *findClient(Server &s, const std::string &name);
void dropClientConn(Server &s, const std::string &name);
void pushContainerEvent(Server &s, Client &c, Container &k);
// Tells the clients about a host's new state (the host command).
void hostStateChanged(Server &s, HostConf &hc);
// A finish the client has seen: the container is forgotten while it is connected.
void forgetFinished(Client &c, const std::string &id);
int usedSlots(Server &s, const std::string &host);
// The status of an injected error for op, used up by one; 0 when none applies.
int takeError(Server &s, int op);
int takeFault(std::map<int, Fault> &faults, int op);

// Message plumbing shared by the protocol files (server.cpp).
using BodyFn = std::function<bool(XDR *, header *)>;
void sendMsg(Server &s, chanRecord *ch, int op, int status, const BodyFn *body = nullptr);
// The reply to the request being served: injected faults apply to it.
void reply(Server &s, chanRecord *ch, int op, int status, const BodyFn *body = nullptr);
// Held replies whose time has come go out.
void flushDelayed(Server &s);
// Closes or reopens the listener (refuse, accept); false when it cannot listen.
bool setRefusing(Server &s, bool refuse);
void resetFaults(Server &s);
bool silenced(Server &s, chanRecord *ch);
// After each pass over the ready channels: a silenced connection leaves the channel
// list (active, as the poll pass handed it out), so it is neither read nor written
// and the loop does not wake for it; once no longer silenced it goes back, and the
// requests it had when silenced are served first, in order.
void silenceStep(Server &s, list_t *active);
bool decodeBody(chanBuffer *b, header &h, const std::function<bool(XDR *)> &fn);
// The client a registration names, bound to this connection; null once the refusal
// (replyOp with its status) has gone out.
Client *bindRegistration(Server &s, chanRecord *ch, Conn &cn, const dak_registerreq &rq,
                         int replyOp);
// After the registration reply: finishes it told are forgotten, the state saved.
void registrationDone(Server &s, Conn &cn, Client &c);
// The client's containers as one element of a container information reply.
struct ContainerList {
    explicit ContainerList(Client &c);
    bool encode(XDR *x, header *h);
    std::vector<dak_container_t> recs;
};
MdAllocation *findMdAlloc(Client &c, const std::string &id);
void killAllocContainers(Client &c, const std::string &allocId);

// Injections of the control socket; an error text, empty when done.
std::string injectReclaim(Server &s, const std::vector<std::string> &args);
// notify N, lose C, userinfo C TEXT.
std::string injectEvent(Server &s, const std::vector<std::string> &args);
// "set-slots ALLOC HOST N" (0 drops the host) and "forget ALLOC" (its containers
// killed and forgotten too): change what the master holds for a client without a
// word to it. An error text, or empty.
std::string changeAllocation(Server &s, const std::vector<std::string> &args);

// Usage reports (usage.cpp): usage C [T] pushes one 353 for container C, its third
// integer T (default 0) and its fourth 0; the timer one per client for its
// containers started with flag 0x100.
std::string injectUsage(Server &s, const std::vector<std::string> &args);
void usageTimer(Server &s);

// Multi-dimensional allocations (md.cpp).
void mdGrantPass(Server &s, Client &c);
void onMdAlloc(Server &s, chanRecord *ch, Client &c, chanBuffer *b, header &h);
void onMdFree(Server &s, chanRecord *ch, Client &c, chanBuffer *b, header &h);
void onMdRealloc(Server &s, chanRecord *ch, Client &c, chanBuffer *b, header &h);
void onMdUpdateUnit(Server &s, chanRecord *ch, Client &c, chanBuffer *b, header &h);
void onMdRelease(Server &s, chanRecord *ch, Client &c, chanBuffer *b, header &h);
void onMdInfo(Server &s, chanRecord *ch, chanBuffer *b, header &h);
// Re-registration with the client's own record of what it holds (332).
void onMdReRegister(Server &s, chanRecord *ch, Conn &cn, chanBuffer *b, header &h);
// Resource plans (343), the consumer tree (67), plan groups (337).
void onResourcePlan(Server &s, chanRecord *ch, chanBuffer *b, header &h);
void onConsumerTree(Server &s, chanRecord *ch, chanBuffer *b, header &h);
void onPlanGroups(Server &s, chanRecord *ch, chanBuffer *b, header &h);
// The consumer tree document of a set of consumer paths.
std::string consumerTreeXml(const std::vector<std::string> &paths);
// reclaim-md ALLOC DECISION…; an error text, empty when done.
std::string injectMdReclaim(Server &s, const std::vector<std::string> &args);
// Reply 314's allocation list and the recovery push 316 that follows it.
bool encodeMdAllocations(Server &s, Client &c, XDR *x, header *h);
bool encodeMdReclaims(Server &s, Client &c, XDR *x, header *h);
void pushMdRecovery(Server &s, Client &c);

// Processes (proc.cpp).
void childStart(Server &s);
void childStop(Server &s, bool wait);
void childRestartNow(Server &s);
int containerStart(Server &s, Client &c, Container &k, const dak_container_spec *spec);
void reapChildren(Server &s);
void containerTimers(Server &s);
void killAllContainers(Server &s);
void killClientContainers(Server &s, Client &c);

// Control socket, dump and state file (ctl.cpp).
bool ctlOpen(Server &s, std::string &err);
void ctlServe(Server &s);
std::string dumpJson(Server &s);
void saveState(Server &s);

void simLog(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace sim
