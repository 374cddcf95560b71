/*
 * Gives C callers a name service that several threads can share: a call opens a LockedScope, hands
 * the locked instance to the kiv::ns engine and returns its answer. The scope ends after the
 * return value has been formed, so results, errors and copies are taken while the mutex is still
 * held. Setters write instance fields the same way, so a setting changes between look-ups and not
 * in the middle of one.
 */
#include "nameservice/kivns.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "nameservice/hostcache.h"
#include "nameservice/nsengine.h"

namespace kiv::ns {

namespace {

pthread_mutex_t mtx = PTHREAD_MUTEX_INITIALIZER;

}  // namespace

// Built on first use; the lambda sets locked before the instance can be seen, and the engine reads
// that flag to leave out the sources only the core instance has. The calls below reach it with the
// mutex held.
Instance &lockedInstance()
{
    static Instance instance = [] {
        Instance i;
        i.locked = true;
        return i;
    }();
    return instance;
}

LockedScope::LockedScope() { pthread_mutex_lock(&mtx); }

LockedScope::~LockedScope() { pthread_mutex_unlock(&mtx); }

}  // namespace kiv::ns

using kiv::ns::LockedScope;
using kiv::ns::lockedInstance;

extern "C" {

int kivns_init_(nsInitParams *params)
{
    LockedScope lock;
    kiv::ns::init(lockedInstance(), params);
    return 0;
}

struct addrinfo *kivns_getAddrinfoByName_(const char *name)
{
    LockedScope lock;
    return kiv::ns::getAddrinfoByNameEx(lockedInstance(), name, 0);
}

struct addrinfo *kivns_getAddrinfoBySockaddr_(const struct sockaddr *sa)
{
    LockedScope lock;
    return kiv::ns::getAddrinfoBySockaddrEx(lockedInstance(), sa, 0);
}

void kivns_freeaddrinfo(struct addrinfo *list)
{
    LockedScope lock;
    ns_freeaddrinfo(list);
}

char *kivns_getHostNameByName_(const char *name, char *buf, int len)
{
    LockedScope lock;
    return kiv::ns::getHostNameByName(lockedInstance(), name, buf, len);
}

char *kivns_getHostNameBySockaddr_(const struct sockaddr *sa, char *buf, int len)
{
    LockedScope lock;
    return kiv::ns::getHostNameBySockaddrEx(lockedInstance(), sa, buf, len, 0);
}

int kivns_isValidHost_(const char *name)
{
    LockedScope lock;
    return kiv::ns::isValidHost(lockedInstance(), name);
}

struct addrinfo *kivns_refreshEntryByName_(const char *name)
{
    LockedScope lock;
    return kiv::ns::refreshEntryByName(lockedInstance(), name);
}

struct addrinfo *kivns_refreshEntryBySockaddr_(const struct sockaddr *sa)
{
    LockedScope lock;
    return kiv::ns::refreshEntryBySockaddr(lockedInstance(), sa);
}

struct addrinfo *kivns_setHostEntry_(const struct addrinfo *list)
{
    LockedScope lock;
    return kiv::ns::setHostEntry(lockedInstance(), list);
}

void kivns_updateCache(void)
{
    LockedScope lock;
    kiv::ns::updateCache(lockedInstance());
}

struct addrinfo *kivns_gethostbyport_(const struct sockaddr *sa, const unsigned short *port, unsigned short defPort)
{
    LockedScope lock;
    return kiv::ns::gethostbyport(lockedInstance(), sa, port, defPort);
}

int kivns_getLastEAI_(void)
{
    LockedScope lock;
    // The error belongs to the instance, not to a thread: it is whatever the latest call on the
    // instance left there.
    return lockedInstance().lastEai;
}

char *kivns_getDupOfStripDomain_(void)
{
    LockedScope lock;
    const char *list = lockedInstance().stripDomain;
    // Duplicated under the mutex, so the caller's string does not depend on later changes of the
    // setting. The caller releases it with free; null means no list is set or memory ran out.
    return list ? strdup(list) : nullptr;
}

void kivns_logIPv6Options(void)
{
    LockedScope lock;
    kiv::ns::logIPv6Options(lockedInstance());
}

void kivns_setLogClass(int mask)
{
    LockedScope lock;
    lockedInstance().logClass = mask;
}

void kivns_setNSLookupTimeout(int ms)
{
    LockedScope lock;
    lockedInstance().lookupTimeout = ms;
}

void kivns_setSyslogFuncPointer(ns_log_fn fn)
{
    LockedScope lock;
    lockedInstance().logFunc = fn;
}

void kivns_setVirtualCluster_(int flag, const char *name)
{
    LockedScope lock;
    kiv::ns::Instance &I = lockedInstance();
    I.virtualCluster = flag;
    // The old name is owned by the instance and goes first. A null name leaves virtHostname null,
    // and getMyHostName then ignores the flag, since it wants both.
    free(I.virtHostname);
    I.virtHostname = name ? strdup(name) : nullptr;
}

void kivns_setGetHostAttribFuncPointer_(ns_hostattrib_fn fn)
{
    LockedScope lock;
    lockedInstance().hostAttribFn = fn;
}

}
