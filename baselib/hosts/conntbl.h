// Per-host connection table: the socket, a second number and the current sequence
// number of the connection held to each remote host, keyed by the host's official
// name, with an index from socket numbers back to the hosts.
#pragma once

extern "C" {

// A host's connection; -1 in a field means not set.
typedef struct hostConn {
    int sock;
    int sock2;
    int curseqno;
} hostConn;

// One entry of a listing; the name is the table's key.
typedef struct connList {
    char *hostName;
    int sock;
    int sock2;
} connList;

void inithostsock_(void);
void initconntbl_(void);
// Records the values given that are 0 or more for host (an official name); 0, or -1
// with vqerrno 23 when memory runs out (what was recorded before stays).
int connected_(const char *host, int sock, int sock2, int curseqno);
// Adds an index node for the socket (host: the table's key).
void hostIndex_(char *host, int sock);
// 0 when the newest node of the socket was removed, -1 when none has it.
int delhostbysock_(int sock);
// Copies the host of the socket into buf (at most 1024 characters): 0, or -1 with
// "QRM_HOST_NULL" in buf.
int gethostbysock_(int sock, char *buf);
// Look-ups by any name of the host; unknown hosts count as not connected.
hostConn *_gethostdata_(const char *host);
int _isconnected_(const char *host, int *sock, int *sock2);
int _getcurseqno_(const char *host);
void _setcurseqno_(const char *host, int seqno);
int vq_isconnected(const char *host);
// The host's socket after its entry and index nodes are removed, or -1.
int getConnectionNum_(const char *host);
// Lists every entry; the arrays are library storage, valid until the next listing or
// until a listed entry is removed.
int _findmyconnections_(connList **list);
char **vq_findmyconnections(void);
}

namespace kiv::conntbl {
// Whether any connection record holds fd as its sock or sock2 (not exported; leaves
// the listings alone).
bool holdsSocket(int fd);
}  // namespace kiv::conntbl
