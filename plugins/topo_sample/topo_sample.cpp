// Sample topology plug-in: name spaces ns1, ns1 (listed twice on purpose) and ns2;
// resolve answers "loc-<host>" and counts its calls and the hosts asked for.
// Variants by define: TOPO_BAD_NS (negative name-space count), TOPO_NO_RESOLVE
// (slot 2 empty), TOPO_SHORT (resolve answers one host short).
#include <cstdlib>
#include <cstring>
#include <string>

#include "channel/topology.h"

extern "C" {
int topo_sample_calls = 0;
int topo_sample_hosts = 0;
}

namespace {

[[maybe_unused]] int resolve(const char *, const char **hosts, int count, char ***locations)
{
    ++topo_sample_calls;
    topo_sample_hosts += count;
#ifdef TOPO_SHORT
    --count;
#endif
    auto **out = static_cast<char **>(std::calloc(count > 0 ? count : 1, sizeof(char *)));
    for (int i = 0; i < count; ++i)
        out[i] = strdup(("loc-" + std::string(hosts[i])).c_str());
    *locations = out;
    return count;
}

int getns(char ***names)
{
#ifdef TOPO_BAD_NS
    *names = nullptr;
    return -1;
#else
    const char *ns[] = {"ns1", "ns1", "ns2"};
    auto **out = static_cast<char **>(std::calloc(3, sizeof(char *)));
    for (int i = 0; i < 3; ++i)
        out[i] = strdup(ns[i]);
    *names = out;
    return 3;
#endif
}

int getdefaultns(char **ns)
{
    *ns = const_cast<char *>("ns1");
    return 0;
}

int getmaxsearch(void *a)
{
    *static_cast<int *>(a) = 4;
    return 7;
}

}  // namespace

extern "C" int topology_plugin_initialize(topology_plugin_utils *, const char *,
                                          topology_plugin_table *table)
{
    topo_sample_calls = 0;
    topo_sample_hosts = 0;
    table->data = std::malloc(16);
#ifndef TOPO_NO_RESOLVE
    table->resolve = resolve;
#endif
    table->getns = getns;
    table->getdefaultns = getdefaultns;
    table->getmaxsearch = getmaxsearch;
    return 0;
}
