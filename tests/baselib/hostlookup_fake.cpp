/*
 * Answers forward and reverse IPv4 host look-ups from in-memory tables, so a test can script what
 * the resolver knows. Constructing the fake clears one global state, records the current process
 * as owner and installs the function pair; destroying it passes null to the seam and clears the
 * state again. A look-up counts itself in the owner process, sleeps in any other, then copies the
 * matching host into static storage. Because that state is shared, tables must be filled after
 * construction, and an answer must be read before the next successful look-up overwrites it.
 */
#include "tests/baselib/hostlookup_fake.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <map>

#include "baselib/hosts/hostseam.h"

namespace kivtest {

namespace {

struct Host {
    std::string official;
    std::vector<std::string> addrs;
    std::vector<std::string> aliases;
};

struct State {
    std::map<std::string, Host> hosts;
    std::map<std::string, std::string> reverse;  // address -> name
    int childDelayMs = 0;
    // The process that built the fake. A forked child inherits this value but has another pid,
    // which is how the two are told apart.
    pid_t owner = 0;
    int byName = 0;
    int byAddr = 0;
    // The answer's storage, like the platform's static entry.
    struct hostent ent{};
    std::string name;
    std::vector<std::string> aliasText;
    std::vector<char *> aliases;
    std::vector<std::string> addrBytes;
    std::vector<char *> addrs;
};

State gState;

void delayInChild()
{
    if (gState.childDelayMs <= 0 || getpid() == gState.owner)
        return;
    struct timespec ts = {gState.childDelayMs / 1000, (gState.childDelayMs % 1000) * 1000000L};
    // When a signal interrupts the sleep, nanosleep writes the unslept time back into ts, so the
    // loop waits for just the rest. A delay of 1500 ms starts as 1 s and 500000000 ns.
    while (nanosleep(&ts, &ts) != 0) {
    }
}

struct hostent *answer(const Host &h)
{
    State &s = gState;
    s.name = h.official;
    s.aliasText = h.aliases;
    s.aliases.clear();
    // By reference, since the stored pointers must lead into the strings kept in the state;
    // pointers into loop copies would dangle.
    for (auto &a : s.aliasText)
        s.aliases.push_back(a.data());
    s.aliases.push_back(nullptr);
    s.addrBytes.clear();
    for (auto &a : h.addrs)
        s.addrBytes.push_back(addrBytes(a));
    s.addrs.clear();
    for (auto &a : s.addrBytes)
        s.addrs.push_back(a.data());
    s.addrs.push_back(nullptr);
    s.ent = {s.name.data(), s.aliases.data(), AF_INET, 4, s.addrs.data()};
    return &s.ent;
}

struct hostent *byName(const char *name)
{
    if (getpid() == gState.owner)
        gState.byName++;
    delayInChild();
    auto it = gState.hosts.find(name ? name : "");
    return it == gState.hosts.end() ? nullptr : answer(it->second);
}

struct hostent *byAddr(const void *addr, socklen_t len, int type)
{
    if (getpid() == gState.owner)
        gState.byAddr++;
    delayInChild();
    char text[INET_ADDRSTRLEN] = "";
    if (len != 4 || type != AF_INET || inet_ntop(AF_INET, addr, text, sizeof(text)) == nullptr)
        return nullptr;
    auto r = gState.reverse.find(text);
    if (r == gState.reverse.end())
        return nullptr;
    // The reverse table holds just a name, so an address is answered only if that name was also
    // given to addHost.
    auto it = gState.hosts.find(r->second);
    return it == gState.hosts.end() ? nullptr : answer(it->second);
}

constexpr kiv::basehosts::HostLookupFns kFake = {byName, byAddr};

}  // namespace

FakeHostLookup::FakeHostLookup()
{
    gState = State{};
    gState.owner = getpid();
    kiv::basehosts::hostLookupSet(&kFake);
}

FakeHostLookup::~FakeHostLookup()
{
    kiv::basehosts::hostLookupSet(nullptr);
    gState = State{};
}

void FakeHostLookup::addHost(const std::string &name, const std::vector<std::string> &addrs,
                             const std::vector<std::string> &aliases, const std::string &official)
{
    gState.hosts[name] = Host{official.empty() ? name : official, addrs, aliases};
}

void FakeHostLookup::addReverse(const std::string &addr, const std::string &name) { gState.reverse[addr] = name; }

void FakeHostLookup::setChildDelayMs(int ms) { gState.childDelayMs = ms; }

int FakeHostLookup::byNameCalls() const { return gState.byName; }

int FakeHostLookup::byAddrCalls() const { return gState.byAddr; }

std::vector<std::string> addrTexts(char **list)
{
    std::vector<std::string> out;
    for (; list != nullptr && *list != nullptr; list++) {
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, *list, text, sizeof(text));
        out.push_back(text);
    }
    return out;
}

std::string addrBytes(const std::string &dotted)
{
    struct in_addr a{};
    inet_pton(AF_INET, dotted.c_str(), &a);
    return std::string(reinterpret_cast<const char *>(&a), 4);
}

}  // namespace kivtest
