// The cluster hosts file as the base library's older host cache reads it: a hash
// cache built once from the whole file, line scans by name and by address, the host
// network filter that ranks addresses, and the filtered system look-up by name.
// Lines hold an IPv4 address, the official name and aliases (each alias may be a
// name-range expression); "#" starts a comment. Nothing here is shared with the name
// service's reading of the same file.
#pragma once

#include <netdb.h>

extern "C" {

// Builds the hash cache at most once per process (unless a hosts-cache-disable key
// is set); a build that runs out of memory leaves it empty for good (vqerrno 23).
void mkHashCache(void);
// The cache's entry of exactly that name, or null.
struct hostent *getHashCacheEnt(const char *name);
// Grows the null-terminated list of count addresses by the new heap address (taken
// over), ordered by the filter rank; an address the filter refuses is dropped. The
// grown list, or null when memory runs out (the old list then unchanged).
char **insertNewAddr(char **list, int count, char *addr);
void freeHostTabHData(void);

// The hash cache's entry, or the best-ranked matching line of the file (static
// storage, overwritten by the next scan by name); null when nothing matches.
struct hostent *my_gethostbyname(const char *name);
// The first line with this address (4 bytes, network order) and a name; static
// storage overwritten by the next scan by address.
struct hostent *my_gethostbyaddr(const void *addr);
// Position of the first filter entry that holds the dotted address; 0 for an empty
// filter; -1 when none holds it (or for a null or empty text).
int matchAddrWithQrmHostNetFilter(const char *addr);
// The time-limited system look-up, its addresses reordered by the preferred masks;
// under a filter, a static entry with the best-ranked address alone. Null when
// nothing resolves or no address passes the filter.
struct hostent *filteredGetHostByName(const char *name);

// From the configuration half of the library: non-zero when the address text lies
// in one of the blank-separated ranges of the list.
int withinAddrRange(const char *rangeList, const char *addr);

}

namespace kiv::basehosts {
// Empties the hash cache and lets the next look-up build it again (tests, reloads).
void resetHashCache();
}  // namespace kiv::basehosts
