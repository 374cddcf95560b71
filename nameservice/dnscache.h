// The DNS cache file ".hosts.dnscache": what the core name service learnt from the
// resolver, kept across restarts in the format of the cluster hosts file. It is
// loaded once and rewritten through a swap file, and only in daemon mode with the
// file enabled by the parameter record. Also the rebuilding of the caches, the
// refresh of a list of hosts and the replacement of one host's address.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <ctime>

#include "foundation/baselibtable.h"

extern "C" {

// The file's path in buf (size bytes); empty when no directory is known or the
// path does not fit. Returns buf.
char *getDNSCachingFilePath(char *buf, int size);
void loadQRMDnsCacheFile(void);
// Writes the resolver-learnt part of the name cache to the file. 0 done or nothing to
// do, -1 the file was not written (the previous file stays).
int flushHostDNSNameCacheToFile(void);
// Flushes when more than the interval (seconds, decimal text; null: 86400) has passed
// since the last flush. Returns its argument.
const char *checkDNSCacheFlush(const char *interval);
void setDNSCacheFlushTime(time_t t);
time_t getDNSCacheFlushTime(void);
// Removes the file of a daemon whose file is switched off.
void delDnsCacheFile(void);
// Frees an alias table with its keys and the record; returns its argument.
h_tab_t *freeAliasNameTbl(h_tab_t *tbl);
// Forgets everything learnt and starts again from the cluster hosts file.
void *ns_rebuildHostCache(void *arg);
// Refreshes each named host from the resolver. Returns names.
char **ns_addHostCacheEntrys(char **names, int count);
// Replaces the cached address of a host: 1 replaced, 0 unchanged, -1 not found or failed.
int ns_updateAddrInfoByName(const char *name, const struct sockaddr *sa);
int setDaemonMode(int on);
int getDaemonMode(void);
int setCacheMasterNameFlag(int on);
int getCacheMasterNameFlag(void);

}
