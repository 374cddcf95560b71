/*
 * Applies a parameter record to an instance, and gives that instance its log channel and the
 * set-up and tear-down of its caches. init serves both instances: the locked one leaves it early,
 * the core goes on to the cluster, registered-hosts and DNS cache file settings. Messages pass
 * from log or logc through vlogc, which tests the class before formatting, to mySyslog and the
 * hook, so nothing is heard until a hook is stored. The exported calls at the end only forward to
 * the core instance or set its fields.
 */
#include "nameservice/nsinit.h"

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/baselogclass.h"
#include "nameservice/hostfile.h"
#include "nameservice/ipmask.h"
#include "nameservice/nsengine.h"

using kiv::baselc::LC_TRACE;
using kiv::baselc::LC_COMM;

namespace kiv::ns {

namespace {

constexpr const char *kWarningMessage = "KIV_PREFERRED_IP_MASK is malformed/not valid";
constexpr int kCacheSize = 5120;

bool yes(const char *s) { return s != nullptr && (s[0] == 'y' || s[0] == 'Y'); }

char *copyOrNull(const char *s) { return s ? strdup(s) : nullptr; }

// The old text is freed before the new one is copied, so s must not point into the slot's own
// string. A null s empties the slot.
void replace(char *&slot, const char *s)
{
    free(slot);
    slot = copyOrNull(s);
}

// Digits up to the first non-digit after optional blanks and a sign; the previous
// value stays when no digit was read or the value is negative. Values beyond the
// int range are held at its limit.
void readLifetime(const char *text, int deflt, int &slot)
{
    // A missing text resets the lifetime to its default, whereas an unreadable one such as "abc"
    // leaves the earlier value in place.
    if (text == nullptr) {
        slot = deflt;
        return;
    }
    const char *p = text;
    while (isspace(static_cast<unsigned char>(*p)))
        p++;
    bool neg = false;
    if (*p == '+' || *p == '-')
        neg = *p++ == '-';
    if (!isdigit(static_cast<unsigned char>(*p)))
        return;
    long long v = 0;
    // Accumulation stops once v has passed INT_MAX, so a long digit string cannot overflow the
    // long long. "12abc" gives 12.
    for (; isdigit(static_cast<unsigned char>(*p)); p++)
        if (v <= INT_MAX)
            v = v * 10 + (*p - '0');
    // "-5" keeps the previous value, but "-0" is taken as 0.
    if (neg && v != 0)
        return;
    slot = v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

std::string vformat(const char *fmt, va_list ap)
{
    // The first vsnprintf uses up its argument list, so it works on a copy and ap stays fresh for
    // the second pass with the exact size.
    va_list copy;
    va_copy(copy, ap);
    char small[512];
    int n = vsnprintf(small, sizeof(small), fmt, copy);
    va_end(copy);
    if (n < 0)
        return std::string();
    // n excludes the terminator: 511 characters still fit in the 512 bytes, 512 need the heap
    // string.
    if (static_cast<size_t>(n) < sizeof(small))
        return std::string(small, static_cast<size_t>(n));
    std::string s(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(s.data(), s.size(), fmt, ap);
    s.resize(static_cast<size_t>(n));
    return s;
}

// The message goes out only when the instance has a log function and, for cls other
// than 0, one of the classes cls names is enabled.
void vlogc(Instance &I, int cls, int level, const char *fmt, va_list ap)
{
    // Tested before formatting, so a disabled message costs no text building.
    if (I.logFunc == nullptr || (cls != 0 && !hasClass(I, cls)))
        return;
    std::string msg = vformat(fmt, ap);
    mySyslog(I, level, msg.c_str());
}

}  // namespace

Instance &core()
{
    // Built on the first call, so code running during static initialisation already gets a
    // complete instance.
    static Instance instance;
    return instance;
}

void mySyslog(Instance &I, int level, const char *msg)
{
    // No class test here: a caller that comes directly has its text delivered whatever logClass
    // says. Empty texts, including those vformat gives on a format error, are dropped.
    if (I.logFunc != nullptr && msg != nullptr && *msg != '\0')
        I.logFunc(level, msg);
}

void log(Instance &I, int level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlogc(I, 0, level, fmt, ap);
    va_end(ap);
}

void logc(Instance &I, int cls, int level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlogc(I, cls, level, fmt, ap);
    va_end(ap);
}

int initializeHostCache(Instance &I)
{
    // initFlag makes repeated calls harmless; without it a second call would initialise tables
    // already filled.
    if (I.initFlag == 0) {
        logc(I, LC_TRACE, 7,
             "%s: hostCacheDisable = <%d> dhcpEnv =<%d> hostCachePttl = <%d> hostCacheNttl = <%d>",
             "initializeHostCache", I.hostCacheDisable, I.dhcpEnv, I.pttl, I.nttl);
        h_initTab_(&I.nameCache, kCacheSize);
        h_initTab_(&I.addrCache, kCacheSize);
        I.initFlag = 1;
    }
    return 0;
}

int destroyDnsCache(Instance &I)
{
    // Name-cache entries own nested data and need freeCacheData for each one. Clearing initFlag at
    // the end lets the next initializeHostCache set up both tables again.
    h_freeTab_(&I.nameCache, [](void *d) { freeCacheData(static_cast<hostCacheData *>(d)); });
    h_delTab_(&I.addrCache);
    destroyRegHostHashTable(I);
    I.initFlag = 0;
    return 0;
}

int cleanupInit(Instance &I)
{
    // The pointers are nulled so that a second call, or the replace in a later init, frees null
    // and not a dead block.
    free(I.configDir);
    I.configDir = nullptr;
    free(I.sharedDir);
    I.sharedDir = nullptr;
    return 0;
}

int getHostAttrib(Instance &I, const char *name, int ttl)
{
    // Without a hook the answer is -1, the same value the hook uses for nothing known.
    return I.hostAttribFn ? I.hostAttribFn(name, ttl) : -1;
}

int cacheClass(const Instance &I) { return I.locked ? LC_TRACE : LC_COMM; }

// The locked instance reads only the first ten fields of the record (a caller may
// fill no more) and queues no warning for a rejected mask text.
nsInitParams *init(Instance &I, nsInitParams *p)
{
    if (p == nullptr)
        return nullptr;
    replace(I.configDir, p->confDir);
    readLifetime(p->hostCachePttl, 86400, I.pttl);
    readLifetime(p->hostCacheNttl, 60, I.nttl);
    I.hostCacheDisable = yes(p->hostCacheDisable) ? 1 : 0;
    I.dhcpEnv = yes(p->dhcpEnv) ? 1 : 0;
    setStripDomain(I, p->stripDomain);
    if (yes(p->dualStackPreferIPv6))
        I.aiOptions |= 1;
    else
        I.aiOptions &= ~1;
    replace(I.preferIPMask, p->preferredIPMask);
    I.logFunc = p->logFunc;
    I.logClass = p->logClass;
    if (I.locked) {
        // A rejected mask is dropped at once, so preferIPMask is either null or a text that
        // hqy_validatemask accepted.
        if (I.preferIPMask != nullptr && hqy_validatemask(I.preferIPMask) != 0) {
            free(I.preferIPMask);
            I.preferIPMask = nullptr;
        }
        makeNameCacheFromHostFile(I);
        return p;
    }
    I.nonShared = p->nonShared;
    I.tmpDir = p->tmpDir;
    if (I.preferIPMask != nullptr && hqy_validatemask(I.preferIPMask) != 0) {
        // The warning is a constant string, kept for getLasLogMsg and not sent to the log; it must
        // not be freed.
        I.daemonLogMsg = kWarningMessage;
        free(I.preferIPMask);
        I.preferIPMask = nullptr;
    }
    replace(I.sharedDir, p->sharedDir);
    I.lookupRegHostsCache = yes(p->regHostsCache) ? 1 : 0;
    initRegHostHashTable(I);
    I.lookupRegHostsCacheFloat = yes(p->regFloatHosts) ? 1 : 0;
    // Zero does not switch the file off; it leaves the flag as it was, which is disabled in a new
    // instance.
    if (p->dnsCacheFile != 0)
        I.disableDnsCacheFile = 0;
    // The preloads come after the settings and the log hook are stored, so they run under the new
    // values.
    makeNameCacheFromHostFile(I);
    loadQRMDnsCacheFile(I);
    I.threadInfoInitialized = 1;
    return p;
}

}  // namespace kiv::ns

using kiv::ns::core;

extern "C" {

nsInitParams *ns_init_(nsInitParams *params) { return kiv::ns::init(core(), params); }

void ns_initThreadInfo(void)
{
    if (core().threadInfoInitialized == 0)
        core().threadInfoInitialized = 1;
}

int initializeHostCache(void) { return kiv::ns::initializeHostCache(core()); }
int destroyDnsCache(void) { return kiv::ns::destroyDnsCache(core()); }
int cleanupInit(void) { return kiv::ns::cleanupInit(core()); }

const char *ns_setP4RegHostsCache(const char *clusterName)
{
    kiv::ns::Instance &I = core();
    free(I.clusterName);
    // The name is copied before the path is requested on the next line. The caller gets its own
    // pointer back, not the copy.
    I.clusterName = clusterName ? strdup(clusterName) : nullptr;
    kiv::ns::setLastModifiedTime4RegHostsCache(I, kiv::ns::getRegHostsCacheFilePath(I));
    return clusterName;
}

int ns_setVirtualCluster_(int flag, const char *name)
{
    kiv::ns::Instance &I = core();
    I.virtualCluster = flag;
    free(I.virtHostname);
    I.virtHostname = name ? strdup(name) : nullptr;
    return flag;
}

ns_log_fn ns_setSyslogFuncPointer(ns_log_fn fn)
{
    // A null fn silences the core instance. The return value is the new hook, not the one it
    // replaces.
    core().logFunc = fn;
    return fn;
}

void my_syslog(int level, const char *msg) { kiv::ns::mySyslog(core(), level, msg); }

void *ns_setIgnoreHostNameCheck(void *arg)
{
    // The flag is set whatever arg holds; arg is only handed back.
    core().ignoreHostNameCheck = 1;
    return arg;
}

int ns_getIgnoreHostNameCheck(void) { return core().ignoreHostNameCheck; }

ns_hostattrib_fn ns_setGetHostAttribFuncPointer_(ns_hostattrib_fn fn)
{
    core().hostAttribFn = fn;
    return fn;
}

int getHostAttrib(const char *name, int ttl) { return kiv::ns::getHostAttrib(core(), name, ttl); }

int isInDHCPEnv2(void)
{
    // Sets up the cache tables as a side effect. The answer itself is the setting stored by
    // ns_init_, 0 until then.
    if (core().initFlag == 0)
        kiv::ns::initializeHostCache(core());
    return core().dhcpEnv;
}

const char *getLasLogMsg(void) { return core().daemonLogMsg; }

}
