/*
 * Holds one process-wide pair of look-up functions, starting as the platform's. hostLookupSet
 * copies the caller's struct, so that struct need not outlive the call.
 */
#include "baselib/hosts/hostseam.h"

namespace kiv::basehosts {

namespace {

struct hostent *platformByName(const char *name) { return ::gethostbyname(name); }

struct hostent *platformByAddr(const void *addr, socklen_t len, int type)
{
    return ::gethostbyaddr(addr, len, type);
}

constexpr HostLookupFns kPlatform = {platformByName, platformByAddr};

HostLookupFns gLookup = kPlatform;

}  // namespace

const HostLookupFns &hostLookup() { return gLookup; }

void hostLookupSet(const HostLookupFns *fns) { gLookup = fns ? *fns : kPlatform; }

}  // namespace kiv::basehosts
