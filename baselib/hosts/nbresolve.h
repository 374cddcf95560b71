// Time-limited system resolution of the base library's older host cache. With a
// look-up time limit set, every look-up first asks a resolver process, forked once and
// kept, whether the name or address resolves within the limit, and only then calls
// the system resolver itself; a late or negative answer fails the look-up. Without a
// limit (the default) the system resolver is called directly.
#pragma once

#include <netdb.h>
#include <sys/types.h>

extern "C" {

// Look-up time limit in ms; below 0 (the default -1): none.
extern int libHostLookupTimeout;

// The system resolver's entry (its own storage, valid until its next call), or null.
struct hostent *nb_gethostbyname(const char *name);
// addr: 4 bytes of an IPv4 address in network order.
struct hostent *nb_gethostbyaddr(const void *addr);

}

namespace kiv::basehosts {

// Asks the resolver process about a name (kind non-zero) or a dotted IPv4 address
// (kind 0): 0 resolved in time, 1 unknown (also for a text over 1019 characters,
// which is never sent), 2 no answer in time, 3 the pipes, the process or a transfer
// failed.
int resolveHostByDNS(const char *text, int kind, int timeoutMs);

// The resolver process's id, -1 when there is none.
pid_t resolverPid();

}  // namespace kiv::basehosts
