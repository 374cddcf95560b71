// The name-service engine. All of its state lives in one instance record, and every
// operation works on the instance it is given, so the process can run independent
// instances from the same code. The exported ns_ calls work on the core instance, the
// kivns_ calls on the locked instance, whose look-up and cache rules differ where the
// engine tests Instance::locked. Nothing here takes a lock: an instance is used by one
// thread at a time, and an instance that serves several threads serialises its calls
// at its own entry points.
#pragma once

#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <ctime>
#include <string>
#include <vector>

#include "foundation/baselibtable.h"
#include "nameservice/hostcache.h"
#include "nameservice/nsinit.h"

namespace kiv::ns {

struct Instance {
    // The locked instance: no registered-hosts or DNS cache file, no master-name
    // switch; cached entries expire by their lifetimes whatever their source, hosts-file
    // entries never do, and stores always replace an entry's addresses.
    bool locked = false;

    // Settings from the parameter record.
    char *configDir = nullptr;
    int pttl = 86400;  // positive cache lifetime, seconds
    int nttl = 60;     // negative cache lifetime, seconds
    int hostCacheDisable = 0;
    int dhcpEnv = 0;
    int aiOptions = 0;  // bit 0: prefer IPv6
    char *preferIPMask = nullptr;
    ns_log_fn logFunc = nullptr;
    int logClass = 0;
    char *sharedDir = nullptr;
    int lookupRegHostsCache = 0;
    int lookupRegHostsCacheFloat = 0;
    int nonShared = 0;
    const char *tmpDir = nullptr;  // borrowed
    int disableDnsCacheFile = 1;
    const char *daemonLogMsg = nullptr;
    char *clusterName = nullptr;
    int virtualCluster = 0;
    char *virtHostname = nullptr;
    int ignoreHostNameCheck = 0;
    ns_hostattrib_fn hostAttribFn = nullptr;
    int threadInfoInitialized = 0;

    // Caches.
    int initFlag = 0;
    h_tab_t nameCache{};
    h_tab_t addrCache{};
    int lastEai = 0;  // getaddrinfo_getnameinfo_err

    // Hosts file and host names.
    char *stripDomain = nullptr;  // length-prefixed domains ending with a zero byte
    int hostFileLoaded = 0;
    char myHostName[NS_NAME_MAX + 1] = {};

    // Resolver process.
    int lookupTimeout = -1;  // milliseconds; negative: no resolver process
    pid_t serverPid = -1;
    int connected = 0;
    int toChild = -1;    // caller's end of the request pipe
    int fromChild = -1;  // caller's end of the reply pipe
    std::vector<pid_t> detached;  // children left to end by themselves, reaped later

    // Registered-hosts cache file (core instance only).
    h_tab_t regMap{};  // unified host name -> "address" or "address\ttag"
    int regInited = 0;
    time_t regModifiedTime = 0;  // modification time of the file as last read
    char regPath[4096] = {};     // fixed by the first call that finds a path

    // DNS cache file (core instance only).
    int daemonMode = 0;
    int dnsCacheFileLoaded = 0;
    time_t dnsCacheFlushTime = 0;
    int cacheMasterName = 1;  // forward look-ups consult and fill the name cache
};

// The instance behind the exported ns_ calls.
Instance &core();
// The instance behind the kivns_ calls; its state is guarded by the kivns_ mutex.
Instance &lockedInstance();

// Logging through the instance's log function. cls gives the debug classes that
// gate a message (0: always).
void log(Instance &I, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void logc(Instance &I, int cls, int level, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
void mySyslog(Instance &I, int level, const char *msg);
inline bool hasClass(const Instance &I, int cls) { return (I.logClass & cls) != 0; }
// The class of the cache-store and address-dump messages: LC_COMM in the core,
// LC_TRACE in the locked instance.
int cacheClass(const Instance &I);

// Entry and exit hooks of the public look-ups. They do nothing: the operations nest
// (a hook holding a plain lock would deadlock on itself), so an instance that needs a
// lock takes it at its own entry points instead.
struct Hooks {
    explicit Hooks(Instance &) {}
};

// Set-up.
nsInitParams *init(Instance &I, nsInitParams *p);
int initializeHostCache(Instance &I);
int destroyDnsCache(Instance &I);
int cleanupInit(Instance &I);
int getHostAttrib(Instance &I, const char *name, int ttl);

// Caches.
std::string shortKey(const char *name);
std::string addrKey(const struct sockaddr *sa);  // the address-cache key
char *unifyOfficialName(Instance &I, const char *name);
struct addrinfo *dupAddrinfo(Instance &I, const struct addrinfo *list, int *failed);
void putAiInNameCache(Instance &I, const char *name, const struct addrinfo *ai, h_ent_t *ent, int isNew,
                      int source);
void putNameInAddrCache(Instance &I, const struct sockaddr *sa, const char *name, int source);
void dumpAddrinfo(Instance &I, const struct addrinfo *list, const char *caller, int level, const char *header);
void updateCache(Instance &I);
struct addrinfo *refreshEntryByName(Instance &I, const char *name);
struct addrinfo *refreshEntryBySockaddr(Instance &I, const struct sockaddr *sa);
void deleteEntryByName(Instance &I, const char *key);
struct addrinfo *setHostEntry(Instance &I, const struct addrinfo *list);
void freeHostCacheEntry(hostCacheEntry *e);
void freeCacheData(hostCacheData *d);
// Appends a zeroed entry carrying name to d; null when memory runs out, logged for fn
// (the calloc failure with a closing period when callocPeriod is set, as each caller
// has always worded it).
hostCacheEntry *appendCacheEntry(Instance &I, hostCacheData *d, const char *name, const char *fn,
                                 bool callocPeriod);
// Calls fn on every entry of the name cache.
template <class Fn>
void forEachNameCacheEntry(Instance &I, Fn fn)
{
    h_cursor_t c;
    for (h_ent_t *ent = h_firstEnt_(&I.nameCache, &c); ent != nullptr; ent = h_nextEnt_(&c)) {
        auto *d = static_cast<hostCacheData *>(ent->data);
        if (d == nullptr)
            continue;
        for (int i = 0; i < d->count; i++)
            if (d->array[i] != nullptr)
                fn(d->array[i]);
    }
}

enum class Validity { Positive, Negative, Stale };
Validity forwardValidity(const Instance &I, const hostCacheEntry *e, bool refresh, time_t now);
// lifetimesZero is set for a DHCP host (both lifetimes 0).
Validity reverseValidity(const Instance &I, const addrCacheEntry *e, time_t now, bool *lifetimesZero);

// Look-ups.
struct addrinfo *getAddrinfoByNameEx(Instance &I, const char *name, int flags);
struct addrinfo *resolveByName(Instance &I, const char *name);  // _getAddrinfoByName_
char *getHostNameByName(Instance &I, const char *name, char *buf, int len);
char *getHostNameByNameNoCache(Instance &I, const char *name, char *buf, int len);
int isValidHost(Instance &I, const char *name);
char *getHostNameBySockaddrEx(Instance &I, const struct sockaddr *sa, char *buf, int len, int flags);
struct addrinfo *getAddrinfoBySockaddrEx(Instance &I, const struct sockaddr *sa, int flags);
const char *getMyHostName(Instance &I);
struct addrinfo *getAi(Instance &I, const char *name, int flags);
int getNi(Instance &I, const struct sockaddr *sa, char *buf, int len, int flags);
// Orders a list by the instance's masks and family option and unifies the first
// canonical name.
void orderAndUnify(Instance &I, struct addrinfo **list);
// Copies at most len - 1 characters of src into buf and terminates it.
void copyName(char *buf, int len, const char *src);
// The address as text with its port, or "<unknown>".
std::string addrWithPort(const struct sockaddr *sa);

// Hosts file.
// A node owning a zeroed address storage, large enough for any parsed address; null,
// logged for fn, when memory runs out.
struct addrinfo *newAddrNode(Instance &I, const char *fn);
std::string hostsFilePath(const Instance &I);
struct addrinfo *getAiFromHostFile(Instance &I, const char *name);
int getNiFromHostFile(Instance &I, const struct sockaddr *sa, char *buf, int len);
int makeNameCacheFromFile(Instance &I, const char *path, int source);
void makeNameCacheFromHostFile(Instance &I);
hostCacheEntry *insertCacheEntry(Instance &I, hostCacheEntry *e, struct addrinfo *node, const char *official);
int sameHost(Instance &I, const char *a, const char *b);
int setStripDomain(Instance &I, const char *text);
struct addrinfo *gethostbyport(Instance &I, const struct sockaddr *sa, const unsigned short *port,
                               unsigned short defPort);

// Range expressions.
int checkRangeSyntax(Instance &I, const char *expr);
int chkRangeField(Instance &I, char *bound);
int nodeInAlphaNumericRange(Instance &I, const char *name, const char *expr);
char *nextAlphaNumericRange(Instance &I, char *buf, const char *expr);

// Resolver process.
int nbGetaddrinfo(Instance &I, const char *host, int port, int flags, int family, int socktype,
                  struct addrinfo **out);
int nbGetnameinfo(Instance &I, const struct sockaddr *sa, socklen_t salen, char *host, socklen_t hostlen,
                  char *serv, socklen_t servlen, int flags);
int resolveHostByDNS(Instance &I, const char *text, int kind, int timeoutMs);
void stopResolver(Instance &I);

// Registered-hosts cache file.
void initRegHostHashTable(Instance &I);
void destroyRegHostHashTable(Instance &I);
const char *getRegHostsCacheFilePath(Instance &I);
int setLastModifiedTime4RegHostsCache(Instance &I, const char *path);
void loadRegHostsCacheFile(Instance &I, const char *path);
int updateRegHostsCacheFileMapItem(Instance &I, const char *name, const char *addr, const char *tag);
struct addrinfo *getAddrFromRegHostsCacheFilebyName(Instance &I, const char *name);
int getNiFromRegHostsCacheFileBySockaddr(Instance &I, const struct sockaddr *sa, char *buf, int len);
int existInRegHostsCahe(Instance &I, const char *name);
int dumpRegHostsCacheFile(Instance &I);

// DNS cache file.
void loadQRMDnsCacheFile(Instance &I);
int cacheMasterNameFlag(Instance &I);
void logIPv6Options(Instance &I);

}  // namespace kiv::ns
