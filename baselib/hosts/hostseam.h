// The one place where the base library's older host cache reaches the system
// resolver: a look-up by name and a look-up by address. The time-limited resolver
// process and the filtered look-up both go through this pair, so a test can replace
// the system resolver at once. The pair is a plain process-wide value, so a forked
// resolver process inherits whatever is installed.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

namespace kiv::basehosts {

struct HostLookupFns {
    struct hostent *(*byName)(const char *name);
    struct hostent *(*byAddr)(const void *addr, socklen_t len, int type);
};

// The functions in use (the platform's unless replaced).
const HostLookupFns &hostLookup();

// Installs a replacement; null restores the platform's functions.
void hostLookupSet(const HostLookupFns *fns);

}  // namespace kiv::basehosts
