// The locked name-service instance behind the kivns_ calls: the same engine as the
// core instance on a state of its own (settings, caches, hosts-file flag, resolver
// process, last error), serialised by one non-recursive mutex that every call holds
// for its whole run, resolver waits included. Threads of the client library call it
// concurrently. The log function and the host-attribute function run with the mutex
// held and must not call back into kivns_ calls (nor into the daemon log, whose mutex
// is taken before this one).
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include "nameservice/nsinit.h"

extern "C" {

// Reads only the first ten fields of the record; null changes nothing. Always 0.
int kivns_init_(nsInitParams *params);
// Every list handed out is the caller's, freed with kivns_freeaddrinfo.
struct addrinfo *kivns_getAddrinfoByName_(const char *name);
struct addrinfo *kivns_getAddrinfoBySockaddr_(const struct sockaddr *sa);
void kivns_freeaddrinfo(struct addrinfo *list);
char *kivns_getHostNameByName_(const char *name, char *buf, int len);
char *kivns_getHostNameBySockaddr_(const struct sockaddr *sa, char *buf, int len);
int kivns_isValidHost_(const char *name);
struct addrinfo *kivns_refreshEntryByName_(const char *name);
struct addrinfo *kivns_refreshEntryBySockaddr_(const struct sockaddr *sa);
// Stores the caller's list under its first canonical name and answers a forward
// look-up of that name; the caller keeps its list.
struct addrinfo *kivns_setHostEntry_(const struct addrinfo *list);
void kivns_updateCache(void);
struct addrinfo *kivns_gethostbyport_(const struct sockaddr *sa, const unsigned short *port,
                                      unsigned short defPort);
int kivns_getLastEAI_(void);
char *kivns_getDupOfStripDomain_(void);
void kivns_logIPv6Options(void);
void kivns_setLogClass(int mask);
void kivns_setNSLookupTimeout(int ms);
void kivns_setSyslogFuncPointer(ns_log_fn fn);
void kivns_setVirtualCluster_(int flag, const char *name);
void kivns_setGetHostAttribFuncPointer_(ns_hostattrib_fn fn);

}

namespace kiv::ns {

// Holds the locked instance's mutex for a scope; never nested.
class LockedScope {
public:
    LockedScope();
    ~LockedScope();
    LockedScope(const LockedScope &) = delete;
    LockedScope &operator=(const LockedScope &) = delete;
};

}  // namespace kiv::ns
