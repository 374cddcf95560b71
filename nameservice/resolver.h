// The time-limited resolver process. With a look-up time-out set, every resolver
// call is first tried by a forked child that only answers whether the name or
// address resolves; a late or negative answer fails the look-up with EAI_NONAME
// without the caller touching the resolver. The child is reused between requests.
#pragma once

#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

extern "C" {

int ns_setNSLookupTimeout(int ms);
int nb_my_getaddrinfo_(const char *host, int port, int flags, int family, int socktype,
                       struct addrinfo **out);
int nb_getnameinfo(const struct sockaddr *sa, socklen_t salen, char *host, socklen_t hostlen, char *serv,
                   socklen_t servlen, int flags);
int ns_getnameinfo(const struct sockaddr *sa, socklen_t salen, char *host, socklen_t hostlen, char *serv,
                   socklen_t servlen, int flags);
// 0 resolved in time, 1 not resolvable, 2 no answer in time, 3 system failure.
int resolveHostByDNS(const char *text, int kind, int timeoutMs);
int my_b_read_fix(int fd, void *buf, int n);
int my_b_write_fix(int fd, const void *buf, int n);
int my_rd_select_(int fd, struct timeval *timeout);
void (*my_Signal_(int sig, void (*handler)(int)))(int);

}
