// Interim stand-ins for the registered-hosts cache file and the DNS cache file,
// which are not built yet: the map finds nothing, no file path is known, no file
// ever changes, the DNS cache file is never loaded and the master-name switch is on.
// This whole file goes away when those modules land.
#include "nameservice/nsengine.h"

namespace kiv::ns {

void initRegHostHashTable(Instance &) {}

void destroyRegHostHashTable(Instance &) {}

const char *getRegHostsCacheFilePath(Instance &) { return nullptr; }

int setLastModifiedTime4RegHostsCache(Instance &, const char *) { return 0; }

struct addrinfo *getAddrFromRegHostsCacheFilebyName(Instance &, const char *) { return nullptr; }

int getNiFromRegHostsCacheFileBySockaddr(Instance &, const struct sockaddr *, char *, int) { return -1; }

void loadQRMDnsCacheFile(Instance &) {}

int cacheMasterNameFlag(Instance &) { return 1; }

}  // namespace kiv::ns
