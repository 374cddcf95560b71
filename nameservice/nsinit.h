// Name-service set-up: the parameter record handed to ns_init_, the setters and
// getters of the process-wide settings, the log hook through which every
// name-service message leaves, the host-attribute hook and the caches' life.
#pragma once

extern "C" {

// Receives every message of the name service as finished text (never a format).
typedef void (*ns_log_fn)(int level, const char *msg);
// Host attributes of a name for a lifetime: a bit set, or -1 when nothing is known.
typedef int (*ns_hostattrib_fn)(const char *name, int ttl);

// Text fields are borrowed; ns_init_ copies what it keeps, except tmpDir, whose
// pointer it keeps (the caller's string must outlive the name service). Yes-switches
// are on when their text begins with "y" or "Y".
typedef struct nsInitParams {
    const char *confDir;
    const char *hostCachePttl;        // seconds, default 86400
    const char *hostCacheNttl;        // seconds, default 60
    const char *hostCacheDisable;     // yes-switch
    const char *dhcpEnv;              // yes-switch
    const char *stripDomain;          // colon-separated domain suffixes
    const char *dualStackPreferIPv6;  // yes-switch
    const char *preferredIPMask;      // blank-separated address masks
    ns_log_fn logFunc;
    int logClass;                     // LC_EXEC, LC_TRACE, LC_COMM of baselib/logclass.h
    const char *sharedDir;
    const char *regHostsCache;        // yes-switch
    const char *regFloatHosts;        // yes-switch
    int nonShared;
    const char *tmpDir;
    int dnsCacheFile;                 // nonzero enables the DNS cache file
} nsInitParams;

// Applies every field; returns params, or null for a null record.
nsInitParams *ns_init_(nsInitParams *params);
void ns_initThreadInfo(void);
int initializeHostCache(void);
int destroyDnsCache(void);
int cleanupInit(void);
const char *ns_setP4RegHostsCache(const char *clusterName);
int ns_setVirtualCluster_(int flag, const char *name);
ns_log_fn ns_setSyslogFuncPointer(ns_log_fn fn);
// Hands a finished message to the log function; nothing for a null or empty text.
void my_syslog(int level, const char *msg);
void *ns_setIgnoreHostNameCheck(void *arg);
int ns_getIgnoreHostNameCheck(void);
ns_hostattrib_fn ns_setGetHostAttribFuncPointer_(ns_hostattrib_fn fn);
int getHostAttrib(const char *name, int ttl);
int isInDHCPEnv2(void);
// The warning ns_init_ left for a rejected mask text, or null.
const char *getLasLogMsg(void);

}
