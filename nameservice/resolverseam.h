// The one place where the name service reaches the system resolver. Every host
// look-up (forward, reverse, and the probes of the resolver process) goes through
// this pair of functions and the release routine that belongs to the forward one,
// so a test can replace all of them at once. The table is a plain process-wide
// value, so a forked resolver process inherits whatever is installed.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

namespace kiv::ns {

struct ResolverFns {
    int (*getaddrinfo)(const char *node, const char *service, const struct addrinfo *hints,
                       struct addrinfo **res);
    void (*freeaddrinfo)(struct addrinfo *res);
    int (*getnameinfo)(const struct sockaddr *sa, socklen_t salen, char *host, socklen_t hostlen,
                       char *serv, socklen_t servlen, int flags);
};

// The functions in use (the platform's unless replaced).
const ResolverFns &resolver();

// Installs a replacement; null restores the platform's functions.
void resolverSet(const ResolverFns *fns);

}  // namespace kiv::ns
