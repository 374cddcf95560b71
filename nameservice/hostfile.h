// The cluster hosts file "hosts" in the configuration directory: lines of a numeric
// address, the official name and aliases (each may be a range expression), "#"
// starting a comment. Direct look-ups read the file afresh; the preload puts it into
// the name cache once.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include "nameservice/hostcache.h"

extern "C" {

struct addrinfo *getAiFromQRMHostFileByName(const char *name);
int getNiFromQRMHostFileBySockaddr(const struct sockaddr *sa, char *buf, int len);
// The loader shared by the hosts file (source 1) and the DNS cache file (source 0).
int makeNameCacheFromFile(const char *path, int source);
void makeNameCacheFromQRMHostFile(void);
hostCacheEntry *insertCacheEntry(hostCacheEntry *e, struct addrinfo *node, const char *official);
// A short name equals its qualified forms; case is ignored.
int equalHost_(const char *a, const char *b);
int sameHost_(const char *a, const char *b);
int setStripDomain_(const char *text);
char *ns_getDupOfStripDomain_(void);
int my_vq_strcat(char *buf, int size, const char *text);
// The host of a socket address, its first canonical name carrying ":port" when the
// port (from *port when given, else from the address) differs from defPort.
struct addrinfo *ns_gethostbyport_(const struct sockaddr *sa, const unsigned short *port,
                                   unsigned short defPort);

}
