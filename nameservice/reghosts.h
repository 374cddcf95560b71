// The registered-hosts cache file: hosts that join the cluster dynamically, one line
// each of a host name, its numeric address and an optional tag. The core name service
// merges the file into a map whenever its modification time moves on, and answers
// floating hosts (first) or reverse look-ups (last) from it.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

extern "C" {

// Creates the map once.
void initRegHostHashTable(void);
// The file's path (a process-wide buffer, fixed by the first call that finds one), or
// null when neither registered-hosts switch is on or no directory gives a path.
const char *getRegHostsCacheFilePath(void);
// 1 when the file is newer than when last read and has been merged into the map, else 0.
int setLastModifiedTime4RegHostsCache(const char *path);
// Merges the file into the map; items of earlier reads stay unless a line displaces them.
void loadRegHostsCacheFile(const char *path);
// Stores an address (and tag) under the unified name; an address belongs to one name
// only. 1 already present, 0 stored, -1 refused (the name holds another tag).
int updateRegHostsCacheFileMapItem(const char *name, const char *addr, const char *tag);
// A one-node list for the name used as the key exactly as passed; free it with
// ns_freeaddrinfo. Null when the map does not hold the name.
struct addrinfo *getAddrFromRegHostsCacheFilebyName(const char *name);
// 0 with the name of the first item holding exactly this address text, or -1.
int getNiFromRegHostsCacheFileBySockaddr(const struct sockaddr *sa, char *buf, int len);
int existInRegHostsCahe(const char *name);
// Writes the map back to the file in place. 0, or -1.
int dumpRegHostsCacheFile(void);

}
