// The base library's socket makers: client sockets bound to privileged ports,
// sockets never numbered 0 to 2, listening sockets on a port or a port range, the
// server-socket record, a TCP connect with a time-out, the blocking-mode switches and
// a reader of one whole message. Privileged source ports are a binding option only.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

extern "C" {

typedef struct svrsock {
    int sock;
    int port;
    struct sockaddr *addr;   // sizeof(struct sockaddr_storage) bytes, owned
    int backlog;
    int flags;
} svrsock;

int bindPrivPort(int sock, struct sockaddr *addr, socklen_t len);
int CreateSock2(int family, int type, int options);
int CreateSock_(int family, int type);
int CreateSockKelpa2(int family, int type, int options);
int CreateSockKelpa_(int family, int type);
int createSock2PortRange(int family, unsigned short low, unsigned short high);
int TcpCreate_(int family, int server, int port);
int Socket2(int family, int type, int protocol, int options);
int Socket_(int family, int type, int protocol);
int nonStdSocket(int family, int type, int protocol);
int get_nonstd_desc_(int fd);
int io_nonblock_(int fd);
int io_block_(int fd);
svrsock *svrsockCreate_(int port, int backlog, struct sockaddr *addr, int flags);
int svrsockAccept_(svrsock *s, int unused);
char *svrsockToString_(svrsock *s);
void svrsockDestroy_(svrsock *s);
// A connected non-blocking socket, or -1 with vqerrno (46 unknown host, 7, 86, 70
// refused or failed, 71, 12 time-out); no descriptor is left open on failure.
int TcpConnect_(const char *host, int port, struct timeval *timeout);
// The body of one message read from the socket (the caller frees it), or null;
// *length receives the header's length (-1 when no header was read).
char *getMsgBuffer_(int sock, int *length);

}
