// Forward and reverse look-ups of the name service and the process's own official
// host name. A look-up returns null (or -1) on failure and leaves the reason in the
// last EAI error, cleared at the start of each look-up.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

extern "C" {

struct addrinfo *ns_getAddrinfoByNameEx_(const char *name, int flags);
struct addrinfo *ns_getAddrinfoByName_(const char *name);
// The resolver alone: ordered and unified, not cached.
struct addrinfo *_getAddrinfoByName_(const char *name, const char *caller);
char *ns_getHostNameByName_(const char *name, char *buf, int len);
char *ns_getHostNameByNameNoCache_(const char *name, char *buf, int len);
int ns_isValidHost_(const char *name);
char *ns_getHostNameBySockaddrEx_(const struct sockaddr *sa, char *buf, int len, int flags);
char *ns_getHostNameBySockaddr_(const struct sockaddr *sa, char *buf, int len);
struct addrinfo *ns_getAddrinfoBySockaddrEx_(const struct sockaddr *sa, int flags);
struct addrinfo *ns_getAddrinfoBySockaddr_(const struct sockaddr *sa);
// The own official host name (process-wide text, not to be freed), or null.
const char *vq_getmyhostname2(void);
int ns_getLastEAI_(void);
struct addrinfo *getAi(const char *name, int flags);
int getNi(const struct sockaddr *sa, char *buf, int len, int flags);

}
