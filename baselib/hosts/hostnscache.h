// The base library's own, older host-name cache: 6000 slots searched linearly, filled
// from the cluster hosts file and the time-limited system resolver, replaced least
// recently used, with DHCP handling and a host-attribute hook. It shares no state
// with the name service. A slot handed out stays the cache's: valid until it is
// reloaded, replaced or the cache is cleaned up; callers never free it.
#pragma once

#include <netdb.h>
#include <netinet/in.h>

#include <ctime>

extern "C" {

// A slot; its first five fields are a struct hostent, so it can be handed out as one.
// A null name marks a free slot.
typedef struct hostNSCacheEnt {
    char *h_name;
    char **h_aliases;
    int h_addrtype;
    int h_length;
    char **h_addr_list;
    time_t loadTime;
    time_t lastUsed;
    int attrib;
} hostNSCacheEnt;

typedef struct hostNSCache {
    hostNSCacheEnt *entries;
    int numEntries;
    int fixedTTL;
    int defaultTTL;
    time_t attribUpdateTime;
} hostNSCache;

// Look-up options.
#define HOST_CACHE_FILE_ONLY 0x1  // never ask the system resolver
#define HOST_CACHE_CURRENT 0x2    // in a DHCP environment, reload an expired entry
#define HOST_CACHE_RELOAD 0x4     // reload even when not expired
#define HOST_CACHE_NO_LOAD 0x8    // a hit is touched; a miss claims an empty slot

// Attribute bits of the hook.
#define HOST_ATTR_FIXED_TTL 0x1
#define HOST_ATTR_NO_ADDR 0x2
#define HOST_ATTR_FIXED_NO_EMPTY 0x8

// The peer record of Gethostbyport_: six bytes not read, then the port (host order).
typedef struct hostPortPeer {
    char reserved[6];
    unsigned short port;
} hostPortPeer;

// (host name, lifetime in seconds) -> attribute bits or -1.
extern int (*getHostAttribFuncP)(const char *name, int ttl);
extern int daemonId;
extern int virtualCluster;
extern char *myVirtualHostname;
extern unsigned int nPERF_FindHostInCacheByNameCnt;

// Cache core. Results of the searches: 0 found, 1 a free slot exists, 2 full, 3 no
// slot in use.
int initHostNSCache(void);
hostNSCacheEnt *getHostNSEntByName(const char *name, int options);
hostNSCacheEnt *getHostNSEntByAddr(const void *addr, int options);
int findHostInCacheByName(const char *name, int *found, int *lru, int *freeSlot);
int findHostInCacheByAddr(const void *addr, int *found, int *lru, int *freeSlot);
hostNSCacheEnt *moveHostEntToCache(hostNSCacheEnt *rec, int result, int lru, int freeSlot);
int loadHostEntByName(const char *name, int options, hostNSCacheEnt *rec);
int loadHostEntByAddr(const void *addr, int options, hostNSCacheEnt *rec);
int packHostEnt(const struct hostent *src, hostNSCacheEnt *rec);
int makeHostEntWithoutAddr(char *name, int attrib, hostNSCacheEnt *rec);
int cpHostent(struct hostent *dst, const struct hostent *src);
void freeHp(hostNSCacheEnt *rec);
char *stripDomain_(char *name);
hostNSCacheEnt *setHostEntry_(const struct hostent *h);
void updateHostCacheAttrib_(void);
int cleanupHostCache(void);
int whichDaemonAmI(void);
int isInDHCPEnv(void);

// Public look-ups (addresses: 4 bytes of IPv4, network order).
struct hostent *Gethostbyname_ex_(const char *name, int options);
struct hostent *Gethostbyname_(const char *name);
int isValidHost_(const char *name);
char *getHostOfficialByName_(const char *name);
char *getHostOfficialByAddr_(const void *addr);
char *getHostFirstAddr_(const char *name);
struct hostent *getHostEntryByName_(const char *name);
struct hostent *getHostEntryByAddr_(const void *addr);
char *refreshHostAddr_(const char *name);
char *refreshHostName_(const void *addr);
struct hostent *Gethostbyaddr_(const void *addr, int len, int type);

// The own host name: VIRTUAL_HOSTNAME when set (never in a set-id process), else the
// system's host name made official once; null when it cannot be found (or is 128
// characters or more).
char *vq_getmyhostname(void);
// The address's slot with its official name rewritten to carry ":port" unless the
// port (the peer's when given, else the address's) is the standard one.
struct hostent *Gethostbyport_(const struct sockaddr_in *addr, const hostPortPeer *peer,
                               unsigned short standardPort);

}

namespace kiv::basehosts {
// The official name normalised: the first matching strip domain removed (only where
// a "." precedes it) and lower-cased; a heap text, or null with vqerrno 23.
char *unifyOfficialName(const char *name);
// The hook's bits, or -1 without a hook.
int getHostAttrib(const char *name, int ttl);
// The slot array (null before the first look-up), for inspection.
hostNSCacheEnt *hostCacheSlots();
}  // namespace kiv::basehosts
