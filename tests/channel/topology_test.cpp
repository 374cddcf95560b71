// Topology plug-in front end against the sample plug-in and its variants.
#include "channel/topology.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace {

std::string plugin(const char *stem)
{
    return std::string(KIV_BINARY_DIR) + "/plugins/" + stem + ".so";
}

// The sample's call counter, reached through the loaded module.
int *counter(const char *stem, const char *name)
{
    // RTLD_NOLOAD returns a handle only if the module is already loaded, so this never loads a
    // plug-in by itself and gives null when none is there.
    void *h = dlopen(plugin(stem).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h == nullptr)
        return nullptr;
    auto *p = static_cast<int *>(dlsym(h, name));
    // This drops just the reference taken above. The pointer stays usable while the topology code
    // keeps the plug-in loaded, so it must not be used after topology_finalize.
    dlclose(h);
    return p;
}

// Copies a result of n entries and frees each string and then the array, so the caller's pointer
// is dead afterwards. A null entry becomes "(null)", because a std::string cannot be built from a
// null pointer.
std::vector<std::string> take(char **texts, int n)
{
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) {
        v.emplace_back(texts[i] != nullptr ? texts[i] : "(null)");
        std::free(texts[i]);
    }
    std::free(texts);
    return v;
}

struct Topology : testing::Test {
    // Runs even when an ASSERT ends a test early, so a plug-in left loaded cannot make the next
    // topology_initialize keep the old one.
    void TearDown() override { topology_finalize(); }
};

}  // namespace

TEST_F(Topology, EveryOperationNeedsALoadedPlugin)
{
    // The first round runs before anything was loaded, the second after a load and a finalize;
    // both must give the same refusals.
    for (int round = 0; round < 2; ++round) {
        char **r = nullptr;
        const char *h[] = {"h1"};
        // A non-null marker, so the check below proves that a refused call still resets the output
        // to null.
        char *ns = reinterpret_cast<char *>(0x1);
        int x = 0;
        EXPECT_EQ(topology_resolve("ns1", h, 1, &r), -2);
        EXPECT_EQ(topology_getns(&r), -2);
        EXPECT_EQ(topology_getdefaultns(&ns), -2);
        EXPECT_EQ(ns, nullptr);
        EXPECT_EQ(topology_getdefaultns(nullptr), -2);
        EXPECT_EQ(topology_getmaxsearch(&x), -2);
        EXPECT_EQ(topology_get_L1_nodes(&x, &x, &x, &x), -2);
        EXPECT_EQ(topology_get_lvl_conf(&x, &x), -2);
        EXPECT_EQ(topology_invalidcache("h1"), -2);
        if (round == 0) {
            ASSERT_EQ(topology_initialize(plugin("topo_sample").c_str(), nullptr, nullptr, 0), 0);
            EXPECT_EQ(topology_finalize(), 0);
        }
    }
    // Finalizing with nothing loaded still answers 0, which TearDown relies on.
    EXPECT_EQ(topology_finalize(), 0);
}

TEST_F(Topology, LoadingRefusals)
{
    kivtest::TempDir dir;
    struct Case {
        std::string path;
        int want;
    };
    const Case cases[] = {
        {dir.file("missing.so"), -1},
        {dir.path(), -1},
        {dir.write("junk.so", "not a library"), -3},
        {std::string(KIV_BINARY_DIR) + "/plugins/evrec.so", -7},
        {plugin("topo_sample_noresolve"), -8},
        {plugin("topo_sample_badns"), -8},
    };
    EXPECT_EQ(topology_initialize(nullptr, nullptr, nullptr, 0), -1);
    for (const Case &c : cases) {
        EXPECT_EQ(topology_initialize(c.path.c_str(), nullptr, nullptr, 0), c.want) << c.path;
        // -2 is the answer when no plug-in is loaded, so each failed load leaves the state empty.
        // Otherwise the next case would get 0 for keeping the earlier plug-in instead of its own
        // error.
        EXPECT_EQ(topology_invalidcache(nullptr), -2) << "nothing kept: " << c.path;
    }
}

TEST_F(Topology, CachedResolutionAsksOnlyForNewHosts)
{
    ASSERT_EQ(topology_initialize(plugin("topo_sample").c_str(), nullptr, nullptr, 0), 0);
    // A second initialisation keeps the first plug-in and mode.
    EXPECT_EQ(topology_initialize(plugin("topo_sample_short").c_str(), nullptr, nullptr, 1), 0);
    int *calls = counter("topo_sample", "topo_sample_calls");
    int *hosts = counter("topo_sample", "topo_sample_hosts");
    ASSERT_NE(calls, nullptr);

    char **r = nullptr;
    const char *first[] = {"h1", "h2"};
    ASSERT_EQ(topology_resolve("ns1", first, 2, &r), 2);
    EXPECT_EQ(take(r, 2), (std::vector<std::string>{"loc-h1", "loc-h2"}));
    EXPECT_EQ(*calls, 1);
    EXPECT_EQ(*hosts, 2);
    const char *second[] = {"h2", "h3", "h3"};
    // h2 comes from the cache, while h3 is passed on once per occurrence: one more call and two
    // more hosts, giving 2 calls and 4 hosts.
    ASSERT_EQ(topology_resolve("ns1", second, 3, &r), 3);
    EXPECT_EQ(take(r, 3), (std::vector<std::string>{"loc-h2", "loc-h3", "loc-h3"}));
    EXPECT_EQ(*calls, 2);
    EXPECT_EQ(*hosts, 4);  // h3 collected twice, cached once, no leak
    // Both hosts are cached by now, so the call count stays at 2.
    ASSERT_EQ(topology_resolve("ns1", first, 2, &r), 2);
    take(r, 2);
    EXPECT_EQ(*calls, 2);

    // Name spaces are separate caches; an unlisted one is refused without a call.
    ASSERT_EQ(topology_resolve("ns2", first, 2, &r), 2);
    take(r, 2);
    EXPECT_EQ(*calls, 3);
    EXPECT_EQ(topology_resolve("ns3", first, 2, &r), -1);
    EXPECT_EQ(topology_resolve(nullptr, first, 2, &r), -1);
    EXPECT_EQ(*calls, 3);

    // A null host is accepted but drops nothing. Had it emptied the caches, the final host count
    // would be 10 instead of 8.
    EXPECT_EQ(topology_invalidcache(nullptr), 0);
    EXPECT_EQ(topology_invalidcache("h2"), 0);
    // Dropping h2 affected both name spaces, so this resolution and the next each ask for h2
    // alone: 3 + 2 makes 5 calls and 6 + 2 makes 8 hosts. The answers still come back in request
    // order.
    ASSERT_EQ(topology_resolve("ns1", first, 2, &r), 2);
    EXPECT_EQ(take(r, 2), (std::vector<std::string>{"loc-h1", "loc-h2"}));
    ASSERT_EQ(topology_resolve("ns2", first, 2, &r), 2);
    take(r, 2);
    EXPECT_EQ(*calls, 5);
    EXPECT_EQ(*hosts, 8);
}

TEST_F(Topology, UncachedModeAndForwarding)
{
    // The last argument, 1, turns caching off. The same host then costs a call each time, and a
    // name space the plug-in does not list, "any", is accepted.
    ASSERT_EQ(topology_initialize(plugin("topo_sample").c_str(), nullptr, nullptr, 1), 0);
    int *calls = counter("topo_sample", "topo_sample_calls");
    ASSERT_NE(calls, nullptr);
    char **r = nullptr;
    const char *h[] = {"h1"};
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(topology_resolve("any", h, 1, &r), 1);
        EXPECT_EQ(take(r, 1), (std::vector<std::string>{"loc-h1"}));
    }
    EXPECT_EQ(*calls, 2);

    char *ns = nullptr;
    // With a plug-in loaded a null output pointer gives -6; without one the same call gives -2.
    EXPECT_EQ(topology_getdefaultns(nullptr), -6);
    EXPECT_EQ(topology_getdefaultns(&ns), 0);
    EXPECT_STREQ(ns, "ns1");
    int x = 0;
    // The return value and the output are checked separately: 7 is the result of the call and 4 is
    // what it stored.
    EXPECT_EQ(topology_getmaxsearch(&x), 7);
    EXPECT_EQ(x, 4);
    // Empty slots answer 0.
    EXPECT_EQ(topology_get_L1_nodes(&x, &x, &x, &x), 0);
    EXPECT_EQ(topology_get_lvl_conf(&x, &x), 0);
    char **names = nullptr;
    ASSERT_EQ(topology_getns(&names), 3);
    // The list is passed on as it is, including the repeated "ns1".
    EXPECT_EQ(take(names, 3), (std::vector<std::string>{"ns1", "ns1", "ns2"}));
}

TEST_F(Topology, AShortAnswerFailsAndCachesNothing)
{
    ASSERT_EQ(topology_initialize(plugin("topo_sample_short").c_str(), nullptr, nullptr, 0), 0);
    // A marker that no call would return, so the check after the failed resolution proves that the
    // output was left untouched. It must not be given to take.
    char **r = reinterpret_cast<char **>(0x1);
    const char *h[] = {"h1", "h2"};
    EXPECT_EQ(topology_resolve("ns1", h, 2, &r), -1);
    EXPECT_EQ(r, reinterpret_cast<char **>(0x1));
    int *calls = counter("topo_sample_short", "topo_sample_calls");
    ASSERT_NE(calls, nullptr);
    EXPECT_EQ(topology_resolve("ns1", h, 2, &r), -1);
    // The repeated request reached the plug-in again, so nothing from the first short answer was
    // cached, not even for one host.
    EXPECT_EQ(*calls, 2);
}
