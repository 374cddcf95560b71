// Host-cache dumps of the core name service: one line per host key to the daemon log
// (through the name service's log function) or appended to a file, or a table of the
// cached entries as text. The host name "ALL_HOSTS" stands for the whole cache. Also
// the setter of the debug classes and the log line of the address and cache settings.
#pragma once

#include "nameservice/hostcache.h"

extern "C" {

// file: an empty text for the log, else a file to append to. 0 logged, -1 failed.
int ns_logHostCache(const char *host, const char *file);
int logAllHostCache(const char *file);
// mode: 1 single host, 2 first key of all hosts, 0 further keys.
int logOneHostCache(hostCacheData *value, const char *key, const char *file, int mode);
// Appends at most count characters of text to the heap buffer buf whose size is
// *size, growing it when needed. The buffer (possibly moved), or null after a
// failure, which frees the buffer.
char *stringCat(char *buf, const char *text, int count, int *size);
// The table of the host's (or every host's) cached entries in a new buffer placed in
// *out (the caller frees it). The text's length, or -1 with *out null.
int ns_getHostCacheStr(const char *host, char **out);
int getAllHostCacheStr_(char **buf, int *size, int *len);
int getOneHostCacheStr_(hostCacheData *value, const char *key, char **buf, int *size, int *len);
int ns_setLogClass(int mask);
void ns_logIPv6Options(void);

}
