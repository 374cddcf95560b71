// The host caches: the name cache maps short host names to address lists, the
// address cache maps socket addresses to host names; both remember failures too.
// Every address list the name service hands out is a deep copy (node, socket
// address and canonical name separately allocated) released with ns_freeaddrinfo.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <ctime>

#include "foundation/baselibtable.h"

// Sources of a cache entry.
#define NS_SOURCE_RESOLVER 0
#define NS_SOURCE_HOSTFILE 1
#define NS_SOURCE_REGHOSTS 2

// Bit 0 of the look-up flags: cached entries are not trusted.
#define NS_LOOKUP_REFRESH 1

#define NS_NAME_MAX 1024

extern "C" {

typedef struct hostCacheEntry {
    char name[NS_NAME_MAX + 1];  // the host name as stored (full, unified)
    time_t updateTime;           // last store; 0 for a DHCP placeholder
    time_t attribTime;           // last attribute fetch; 0 when no attribute function answers
    struct addrinfo *ai;         // owned; null marks a negative entry
    int attribFlags;
    int err;                     // last EAI error stored with the entry
    int source;
} hostCacheEntry;

// Value of a name-cache key: every host name that shares the short name. Slots may
// be null after removals.
typedef struct hostCacheData {
    int count;
    hostCacheEntry **array;
} hostCacheData;

typedef struct addrCacheEntry {
    time_t updateTime;
    time_t attribTime;
    char name[NS_NAME_MAX + 1];  // empty marks a negative entry
    int attribFlags;
    int err;
    int source;
} addrCacheEntry;

void putAiInNameCache(const char *name, struct addrinfo *ai, h_ent_t *ent, int isNew, int source);
void putNameInAddrCache(const struct sockaddr *sa, const char *name, int source);
// The address-cache key in a process-wide buffer overwritten by the next call.
const char *sockaddrKey(const struct sockaddr *sa);
// A new lower-case copy with the first matching strip domain cut off; the caller frees it.
char *unifyOfficialName(const char *name);
struct addrinfo *makeAiStructWithoutAddr(const char *name);
struct addrinfo *dupAddrinfo(const struct addrinfo *list, int *failed);
struct addrinfo *ns_freeaddrinfo(struct addrinfo *list);
void *freeCacheArray(void *value);
void *ns_updateCache(void *arg);
struct addrinfo *ns_refreshEntryByName_(const char *name);
struct addrinfo *ns_refreshEntryBySockaddr_(const struct sockaddr *sa);
const char *ns_deleteEntryByName_(const char *key);
struct addrinfo *ns_setHostEntry_(const struct addrinfo *list);
void dumpAddrinfo(const struct addrinfo *list, const char *caller, int level, const char *header);

}
