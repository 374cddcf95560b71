/*
 * Answers forward and reverse look-ups from tables in one file-wide state, which the FakeResolver
 * methods fill and read. The constructor empties that state and then installs the three fake
 * functions; the destructor takes them out again before emptying it. A forward call tries the
 * table, then numeric text, and returns a linked list that must go back through the matching free
 * function. Since the state belongs to the process and not to an object, only one FakeResolver
 * should be alive at a time. A forked child works on its own copy, so its calls never show in the
 * parent's counters.
 */
#include "tests/support/fakeresolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <stdexcept>

#include "nameservice/resolverseam.h"

namespace kivtest {

namespace {

// A nonzero eai wins over the addresses. An entry with no addresses and eai 0 still fails, with
// EAI_NONAME.
struct Host {
    std::vector<std::string> addrs;
    std::string canon;
    int eai = 0;
};

struct State {
    std::map<std::string, Host> hosts;
    std::map<std::string, std::string> reverse;
    int childDelayMs = 0;
    // The process that last cleared the state. A fork copies this value while getpid() changes,
    // which is how a child is recognised.
    pid_t owner = 0;
    int forward = 0;
    int back = 0;
    std::string service;
    int family = 0;
    int flags = 0;
};

State gState;

void pause(int ms)
{
    // Split so that tv_nsec stays below one second: 1500 ms becomes 1 s and 500000000 ns.
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    // An interrupted nanosleep writes the time left back into ts, so the loop sleeps only the
    // remainder. ms must not be negative, or the call would fail each time and the loop would not
    // end; delayInChild passes positive values only.
    while (nanosleep(&ts, &ts) != 0) {
    }
}

void delayInChild()
{
    if (gState.childDelayMs > 0 && getpid() != gState.owner)
        pause(gState.childDelayMs);
}

// One node per address, address and node in one allocation, like the platform's.
struct addrinfo *makeNode(const std::string &text, const struct addrinfo *hints)
{
    // Throws on text that is not numeric, so a bad address given to addHost shows up at look-up
    // time, not when it is added.
    struct sockaddr_storage ss = sockAddr(text);
    socklen_t len = ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    // Zeroed memory leaves ai_next and ai_canonname null, which the list building and
    // fakeFreeaddrinfo rely on.
    auto *ai = static_cast<struct addrinfo *>(calloc(1, sizeof(struct addrinfo) + sizeof(ss)));
    ai->ai_family = ss.ss_family;
    ai->ai_socktype = hints && hints->ai_socktype ? hints->ai_socktype : SOCK_STREAM;
    ai->ai_protocol = ai->ai_socktype == SOCK_DGRAM ? IPPROTO_UDP : IPPROTO_TCP;
    ai->ai_addrlen = len;
    ai->ai_addr = reinterpret_cast<struct sockaddr *>(ai + 1);
    memcpy(ai->ai_addr, &ss, len);
    return ai;
}

int fakeGetaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                    struct addrinfo **res)
{
    delayInChild();
    // Counted before any outcome is known, so failed look-ups count too.
    gState.forward++;
    gState.service = service ? service : "";
    gState.family = hints ? hints->ai_family : 0;
    gState.flags = hints ? hints->ai_flags : 0;
    *res = nullptr;
    if (node == nullptr)
        return EAI_NONAME;
    Host h;
    auto it = gState.hosts.find(node);
    if (it != gState.hosts.end()) {
        h = it->second;
    } else {
        // Scratch space for the syntax check only; in6_addr is large enough for either family.
        struct in6_addr a;
        if (inet_pton(AF_INET, node, &a) != 1 && inet_pton(AF_INET6, node, &a) != 1)
            return EAI_NONAME;
        // Numeric text without a table entry resolves to itself, so tests need not register plain
        // addresses.
        h.addrs = {node};
        h.canon = node;
    }
    if (h.eai != 0)
        return h.eai;
    int family = hints ? hints->ai_family : AF_UNSPEC;
    struct addrinfo *head = nullptr, **tail = &head;
    for (auto &a : h.addrs) {
        struct addrinfo *n = makeNode(a, hints);
        // Nodes of an unwanted family are dropped. If none remain, the call ends in EAI_NONAME
        // below, as for an unknown name.
        if (family != AF_UNSPEC && n->ai_family != family) {
            free(n);
            continue;
        }
        if (service != nullptr) {
            // Only numeric services give a port: "80" becomes 80, while a word becomes 0.
            uint16_t port = htons(static_cast<uint16_t>(atoi(service)));
            if (n->ai_family == AF_INET)
                reinterpret_cast<sockaddr_in *>(n->ai_addr)->sin_port = port;
            else
                reinterpret_cast<sockaddr_in6 *>(n->ai_addr)->sin6_port = port;
        }
        *tail = n;
        // tail addresses the last node's ai_next, so nodes keep the order of the table.
        tail = &n->ai_next;
    }
    if (head == nullptr)
        return EAI_NONAME;
    // Only the first node gets the name, in its own allocation that fakeFreeaddrinfo releases
    // separately.
    if (hints && (hints->ai_flags & AI_CANONNAME))
        head->ai_canonname = strdup(h.canon.empty() ? node : h.canon.c_str());
    *res = head;
    return 0;
}

void fakeFreeaddrinfo(struct addrinfo *res)
{
    while (res != nullptr) {
        // Read before the free, since the link lives inside the node being released.
        struct addrinfo *next = res->ai_next;
        free(res->ai_canonname);
        free(res);
        res = next;
    }
}

int fakeGetnameinfo(const struct sockaddr *sa, socklen_t, char *host, socklen_t hostlen, char *,
                    socklen_t, int flags)
{
    delayInChild();
    gState.back++;
    char text[INET6_ADDRSTRLEN] = {};
    const void *a = sa->sa_family == AF_INET
                        ? static_cast<const void *>(&reinterpret_cast<const sockaddr_in *>(sa)->sin_addr)
                        : static_cast<const void *>(&reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr);
    if (inet_ntop(sa->sa_family, a, text, sizeof(text)) == nullptr)
        return EAI_FAMILY;
    // The key is the text inet_ntop produces, so addReverse needs that same spelling:
    // "2001:db8::1" matches, "2001:DB8::1" does not.
    auto it = gState.reverse.find(text);
    std::string name;
    if (it != gState.reverse.end())
        name = it->second;
    else if (flags & NI_NAMEREQD)
        return EAI_NONAME;
    else
        name = text;
    if (host != nullptr && hostlen > 0) {
        // Equality fails as well because of the terminating null: a name of 5 characters needs
        // hostlen 6.
        if (name.size() >= hostlen)
            return EAI_OVERFLOW;
        memcpy(host, name.c_str(), name.size() + 1);
    }
    return 0;
}

constexpr kiv::ns::ResolverFns kFake = {fakeGetaddrinfo, fakeFreeaddrinfo, fakeGetnameinfo};

}  // namespace

struct sockaddr_storage sockAddr(const std::string &text, int port)
{
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    // Both pointers view the same storage; the family that parses decides which layout is filled
    // in.
    auto *s4 = reinterpret_cast<sockaddr_in *>(&ss);
    auto *s6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    if (inet_pton(AF_INET, text.c_str(), &s4->sin_addr) == 1) {
        s4->sin_family = AF_INET;
        s4->sin_port = htons(static_cast<uint16_t>(port));
    } else if (inet_pton(AF_INET6, text.c_str(), &s6->sin6_addr) == 1) {
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(static_cast<uint16_t>(port));
    } else {
        throw std::invalid_argument("not a numeric address: " + text);
    }
    return ss;
}

FakeResolver::FakeResolver()
{
    clear();
    kiv::ns::resolverSet(&kFake);
}

FakeResolver::~FakeResolver()
{
    kiv::ns::resolverSet(nullptr);
    clear();
}

void FakeResolver::clear()
{
    // Drops the tables, counters and delay together. The owner must be set again afterwards,
    // because a fresh State holds 0 and every process would then pass for a child.
    gState = State{};
    gState.owner = getpid();
}

void FakeResolver::addHost(const std::string &name, const std::vector<std::string> &addrs,
                           const std::string &canon)
{
    // Replaces any earlier entry for the name, including a failure set by failName.
    gState.hosts[name] = Host{addrs, canon, 0};
}

void FakeResolver::failName(const std::string &name, int eai) { gState.hosts[name] = Host{{}, "", eai}; }

void FakeResolver::addReverse(const std::string &addr, const std::string &name) { gState.reverse[addr] = name; }

void FakeResolver::setChildDelayMs(int ms) { gState.childDelayMs = ms; }

int FakeResolver::forwardCalls() const { return gState.forward; }
int FakeResolver::reverseCalls() const { return gState.back; }
std::string FakeResolver::lastService() const { return gState.service; }
int FakeResolver::lastFamily() const { return gState.family; }
int FakeResolver::lastFlags() const { return gState.flags; }

}  // namespace kivtest
