// Interim locked name-service calls of the client library, until the locked
// instance exists: they run on the core instance, and there is no proxy file.
#pragma once

#include <netdb.h>

#include "nameservice/nsinit.h"

extern "C" {

// Sets the instance up from the record (configuration directory, preferred masks).
int kivns_init_(nsInitParams *params);

// Address list of a host name, its first entry carrying the canonical name; null
// when the name does not resolve. Free it with kivns_freeaddrinfo.
struct addrinfo *kivns_getAddrinfoByName_(const char *name);

// Frees a list from kivns_getAddrinfoByName_; null is ignored.
void kivns_freeaddrinfo(struct addrinfo *ai);

// 0 with no proxy (*proxyHost null, *proxyPort 0, *errText null).
int kivns_getProxy_(const char *host, int port, char **proxyHost, int *proxyPort, char **errText);

// *text becomes null: there is no last error.
void kivns_getProxyLastError_(char **text);

}
