/*
 * Keeps one table of resolver functions that look-ups read through resolver(); nothing locks it,
 * so install a replacement before other threads resolve.
 */
#include "nameservice/resolverseam.h"

namespace kiv::ns {

namespace {

int platformGetaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                        struct addrinfo **res)
{
    return ::getaddrinfo(node, service, hints, res);
}

void platformFreeaddrinfo(struct addrinfo *res)
{
    // POSIX leaves freeaddrinfo of null undefined, so an empty result stops here.
    if (res != nullptr)
        ::freeaddrinfo(res);
}

int platformGetnameinfo(const struct sockaddr *sa, socklen_t salen, char *host, socklen_t hostlen,
                        char *serv, socklen_t servlen, int flags)
{
    return ::getnameinfo(sa, salen, host, hostlen, serv, servlen, flags);
}

constexpr ResolverFns kPlatform = {platformGetaddrinfo, platformFreeaddrinfo, platformGetnameinfo};

ResolverFns gResolver = kPlatform;

}  // namespace

const ResolverFns &resolver() { return gResolver; }

// Copied, so the caller's table need not outlive the call.
void resolverSet(const ResolverFns *fns) { gResolver = fns ? *fns : kPlatform; }

}  // namespace kiv::ns
