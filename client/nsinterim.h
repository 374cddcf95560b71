// Interim host-name look-up for the client library, until the locked name service
// exists: the platform's resolver, asking for the canonical name.
#pragma once

#include <netdb.h>

extern "C" {

// Address list of a host name, its first entry carrying the canonical name; null
// when the name does not resolve. Free it with kivns_freeaddrinfo.
struct addrinfo *dak_getAddrinfoByName(const char *name);

// Frees a list from dak_getAddrinfoByName; null is ignored.
void kivns_freeaddrinfo(struct addrinfo *ai);

}
