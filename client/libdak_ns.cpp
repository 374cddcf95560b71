#include "client/libdak_ns.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include "foundation/kivconf.h"

namespace {

// One kiv.conf key as the client library reads its keys: the file in $KIV_ENVDIR,
// else in $KIV_CONFDIR, else the reader's default, with a one-key table, so that an
// environment variable of the same name overrides the file. A new string, or null.
char *confValue(const char *key)
{
    std::string path;
    if (const char *d = getenv("KIV_ENVDIR"))
        path = std::string(d) + "/kiv.conf";
    else if (const char *c = getenv("KIV_CONFDIR"))
        path = std::string(c) + "/kiv.conf";
    struct kivconf_param table[] = {{key, nullptr}, {nullptr, nullptr}};
    initkivenv(path.empty() ? nullptr : path.c_str(), table);
    char *value = table[0].value;
    table[0].value = nullptr;
    return value;
}

// Runs exactly once, also when several threads make their first call together; the
// others wait until it has finished.
void setUpNameService()
{
    char *confDir = confValue("KIV_CONFDIR");
    char *mask = confValue("KIV_PREFERRED_IP_MASK");
    nsInitParams params{};
    params.confDir = confDir;
    params.preferredIPMask = mask;
    kivns_init_(&params);
    free(confDir);
    free(mask);
}

std::once_flag gSetUp;

}  // namespace

extern "C" {

struct addrinfo *dak_getAddrinfoByName(const char *name)
{
    std::call_once(gSetUp, setUpNameService);
    return kivns_getAddrinfoByName_(name);
}

}
