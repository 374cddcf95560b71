// Helpers of the name-service tests: address lists built the way the name service
// builds them, and a recorder for its log function.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "nameservice/hostcache.h"
#include "nameservice/nsengine.h"
#include "nameservice/lookup.h"
#include "nameservice/nsinit.h"
#include "nameservice/resolver.h"
#include "nameservice/sockaddr.h"
#include "tests/support/fakeresolver.h"
#include "tests/support/support.h"

namespace nstest {

// Each node, address and canonical name its own allocation ("" gives no name), so
// ns_freeaddrinfo or freeList releases it.
inline struct addrinfo *makeNamedList(const std::vector<std::pair<std::string, std::string>> &nodes)
{
    // tail holds the address of the link to fill next, first head and then the last node's
    // ai_next, so the nodes keep the order of the vector and the first needs no special case. An
    // empty vector gives null.
    struct addrinfo *head = nullptr, **tail = &head;
    for (auto &n : nodes) {
        // The zeroed node ends the list by itself, and its ai_canonname stays null when the pair
        // has no name.
        auto *ai = static_cast<struct addrinfo *>(calloc(1, sizeof(struct addrinfo)));
        struct sockaddr_storage ss = kivtest::sockAddr(n.first);
        ai->ai_family = ss.ss_family;
        ai->ai_socktype = SOCK_STREAM;
        // Every family but AF_INET gets the IPv6 size. Both sizes fit in sockaddr_storage, so the
        // copy below does not read past ss.
        ai->ai_addrlen = ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        ai->ai_addr = static_cast<struct sockaddr *>(malloc(ai->ai_addrlen));
        memcpy(ai->ai_addr, &ss, ai->ai_addrlen);
        if (!n.second.empty())
            ai->ai_canonname = strdup(n.second.c_str());
        *tail = ai;
        tail = &ai->ai_next;
    }
    return head;
}

// The nodes get no canonical name, so canons() shows "" for each of them.
inline struct addrinfo *makeList(const std::vector<std::string> &addrs)
{
    std::vector<std::pair<std::string, std::string>> nodes;
    for (auto &a : addrs)
        nodes.emplace_back(a, "");
    return makeNamedList(nodes);
}

// Three separate blocks go per node, which suits lists from makeNamedList. A list from the
// system's getaddrinfo may be laid out otherwise and belongs to freeaddrinfo. A null list is
// accepted.
inline void freeList(struct addrinfo *ai)
{
    while (ai != nullptr) {
        // Read before the node is freed, as ai_next is gone afterwards.
        struct addrinfo *next = ai->ai_next;
        free(ai->ai_canonname);
        free(ai->ai_addr);
        free(ai);
        ai = next;
    }
}

// The port is left out. Null gives "", and a family inet_ntop does not know gives "?", so a broken
// node shows up in a comparison instead of stopping the case.
inline std::string addrText(const struct sockaddr *sa)
{
    if (sa == nullptr)
        return "";
    char buf[INET6_ADDRSTRLEN] = {};
    const void *a = sa->sa_family == AF_INET
                        ? static_cast<const void *>(&reinterpret_cast<const sockaddr_in *>(sa)->sin_addr)
                        : static_cast<const void *>(&reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr);
    return inet_ntop(sa->sa_family, a, buf, sizeof(buf)) ? buf : "?";
}

// One text per node in list order, duplicates included, so a case compares order and count at
// once. A null list gives an empty vector.
inline std::vector<std::string> addrs(const struct addrinfo *ai)
{
    std::vector<std::string> out;
    for (; ai != nullptr; ai = ai->ai_next)
        out.push_back(addrText(ai->ai_addr));
    return out;
}

// A missing name and an empty one both come out as "", so a comparison cannot tell them apart.
inline std::vector<std::string> canons(const struct addrinfo *ai)
{
    std::vector<std::string> out;
    for (; ai != nullptr; ai = ai->ai_next)
        out.push_back(ai->ai_canonname ? ai->ai_canonname : "");
    return out;
}

// Collects every message the name service logs.
struct LogRecorder {
    // The log function is a plain function pointer with no context argument, so the messages go to
    // one list for the whole process, which SetUp empties.
    static std::vector<std::pair<int, std::string>> &lines()
    {
        static std::vector<std::pair<int, std::string>> l;
        return l;
    }
    static void fn(int level, const char *msg) { lines().emplace_back(level, msg ? msg : "(null)"); }
    static bool has(const std::string &text)
    {
        for (auto &l : lines())
            if (l.second.find(text) != std::string::npos)
                return true;
        return false;
    }
    // The first message that contains the text decides. -1 means that none does.
    static int levelOf(const std::string &text)
    {
        for (auto &l : lines())
            if (l.second.find(text) != std::string::npos)
                return l.first;
        return -1;
    }
    static std::string all()
    {
        std::string s;
        for (auto &l : lines())
            s += std::to_string(l.first) + " " + l.second + "\n";
        return s;
    }
    static void clear() { lines().clear(); }
};

// A fresh name service per case (every case runs in its own process): a fake
// resolver, a fake clock, a configuration directory and a log recorder.
struct NameService : ::testing::Test {
    // The members are built before SetUp and destroyed after TearDown, so the fakes still stand
    // while TearDown stops the resolver.
    kivtest::FakeResolver fake;
    kivtest::FakeClock clock{kivtest::utc(2026, 1, 1, 0, 0, 0)};
    kivtest::TempDir dir;
    kivtest::EnvGuard env;
    nsInitParams params{};

    void SetUp() override
    {
        LogRecorder::clear();
        // Cases start with IPv6 support off, and some count on it: a name held with an IPv6
        // address then gives no list.
        controlSupport4IPv6(0);
        env.unset("VIRTUAL_HOSTNAME");
        // Reset first and the log function set after it, as the reset would wipe it.
        params = nsInitParams{};
        params.logFunc = LogRecorder::fn;
    }

    void TearDown() override
    {
        // A negative time-out alone takes effect only at the next resolver call, so the process is
        // also stopped outright, before the caches and settings go.
        ns_setNSLookupTimeout(-1);
        kiv::ns::stopResolver(kiv::ns::core());
        destroyDnsCache();
        cleanupInit();
    }

    // Writes the hosts file and points the configuration directory at it.
    void hosts(const std::string &content)
    {
        // Call this before init(), which hands params to the name service.
        dir.write("hosts", content);
        params.confDir = dir.path().c_str();
    }

    // A failed ASSERT leaves only this function, not the case that called it.
    void init() { ASSERT_EQ(ns_init_(&params), &params); }

    static kiv::ns::Instance &ns() { return kiv::ns::core(); }

    // The entries kept under a name-cache key, or null.
    static hostCacheData *nameKey(const std::string &key)
    {
        h_ent_t *e = h_getEnt_(&ns().nameCache, key.c_str());
        return e ? static_cast<hostCacheData *>(e->data) : nullptr;
    }

    // Empty slots are skipped, and the name must match exactly, case included. The entry still
    // belongs to the cache.
    static hostCacheEntry *nameEntry(const std::string &key, const std::string &name)
    {
        hostCacheData *d = nameKey(key);
        for (int i = 0; d && i < d->count; i++)
            if (d->array[i] && name == d->array[i]->name)
                return d->array[i];
        return nullptr;
    }

    // The key comes from the service's own addrKey, so the helper does not depend on its format.
    static addrCacheEntry *addrEntry(const std::string &addr)
    {
        struct sockaddr_storage s = kivtest::sockAddr(addr);
        h_ent_t *e = h_getEnt_(&ns().addrCache, kiv::ns::addrKey(kivtest::sa(s)).c_str());
        return e ? static_cast<addrCacheEntry *>(e->data) : nullptr;
    }

    // "(null)" stands for a failed look-up, which keeps it apart from an empty name. The result is
    // copied before buf goes out of scope.
    static std::string hostName(const char *name)
    {
        char buf[1025];
        const char *r = ns_getHostNameByName_(name, buf, sizeof(buf));
        return r ? r : "(null)";
    }

    static std::string hostNameOf(const std::string &addr)
    {
        struct sockaddr_storage s = kivtest::sockAddr(addr);
        char buf[1025];
        const char *r = ns_getHostNameBySockaddr_(kivtest::sa(s), buf, sizeof(buf));
        return r ? r : "(null)";
    }
};

}  // namespace nstest
