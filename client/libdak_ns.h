// Host look-ups of the master-daemon client library, through the locked name-service
// instance.
#pragma once

#include <netdb.h>

#include "nameservice/kivns.h"

extern "C" {

// The address list of a host name, its first entry carrying the canonical name; null
// when the name does not resolve. Free it with kivns_freeaddrinfo. The first call in
// the process sets the locked name service up once from the kiv.conf keys
// KIV_CONFDIR and KIV_PREFERRED_IP_MASK (an environment variable of the same name
// overriding the file), with default lifetimes and no log function.
struct addrinfo *dak_getAddrinfoByName(const char *name);

}
