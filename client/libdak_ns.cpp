#include "client/libdak_ns.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "client/libdak.h"
#include "foundation/liberr.h"
#include "foundation/libsyslog.h"

namespace {

// Runs exactly once, also when several threads make their first call together; the
// others wait until it has finished. An absent key is no failure of the look-up, so
// the caller's error number is kept.
void setUpNameService()
{
    int saved = dak_errno;
    char *confDir = dak_getconfparam("KIV_CONFDIR", nullptr);
    char *mask = dak_getconfparam("KIV_PREFERRED_IP_MASK", nullptr);
    nsInitParams params{};
    params.confDir = confDir;
    params.preferredIPMask = mask;
    kivns_init_(&params);
    free(confDir);
    free(mask);
    dak_errno = saved;
}

std::once_flag gSetUp;

// The daemon log names its file after the canonical local host name, which only
// this layer can resolve.
bool canonicalLocalName(const char *local, char *out, size_t size)
{
    struct addrinfo *ai = dak_getAddrinfoByName(local);
    bool found = ai != nullptr && ai->ai_canonname != nullptr && *ai->ai_canonname != '\0';
    if (found)
        snprintf(out, size, "%s", ai->ai_canonname);
    kivns_freeaddrinfo(ai);
    return found;
}

[[gnu::constructor]] void installLogHostNameLookup()
{
    kiv::setLogHostNameLookup(canonicalLocalName);
}

}  // namespace

extern "C" {

struct addrinfo *dak_getAddrinfoByName(const char *name)
{
    std::call_once(gSetUp, setUpNameService);
    return kivns_getAddrinfoByName_(name);
}

}
