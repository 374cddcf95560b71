// The channel layer: one table of TCP channels served by one poll loop on one
// thread. Listening channels, connections accepted on them and connections this
// process opens each carry framed messages (a 28-byte header whose third word is
// the body length, then the body), optionally over TLS and optionally
// authenticated and data-protected through a security plug-in.
//
// The layer never closes a channel by itself: a failure sets the channel's
// pollFlags to 8 and the owner of the poll loop closes it (with _chanClose_, or by
// setting state to CHAN_DORMANT); a closed record is recycled by the next pass.
// Everything that touches the table belongs to the poll-loop thread and takes no
// lock. The descriptor-level calls (client sockets, connects, readblock,
// writeblock, socktimer, the socket settings) may be used from any thread on
// descriptors that thread owns.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "channel/secplugin.h"
#include "channel/ssl.h"
#include "foundation/list.h"
#include "wire/libxdr.h"

extern "C" {

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

#define CHAN_MAX_AUTH 10

// Channel states.
#define CHAN_DORMANT 0         // free, or closed and waiting to be recycled
#define CHAN_OPEN 1
#define CHAN_CONNECTING 2      // asynchronous connect running
#define CHAN_SSL_CONNECTING 3  // TLS client handshake running
#define CHAN_AUTHENTICATING 4

// Results of a poll pass in chanRecord.pollFlags.
#define CHAN_POLL_READY 1   // a connection waits on a listener, or a whole message on recv
#define CHAN_POLL_FAILED 8  // the owner closes the channel

// Bits of chanRecord.flags.
#define CHAN_FLAG_CHUNK 0x1
#define CHAN_FLAG_AUTH 0x2
#define CHAN_FLAG_AUTH_CLIENT 0x4
#define CHAN_FLAG_AUTH_SERVER 0x8
#define CHAN_FLAG_AUTH_FAILED 0x40
#define CHAN_FLAG_PROTECTION_FAILED 0x80

// Negative operation codes of channel authentication and data protection.
#define CHAN_AUTH_TOKEN (-1)
#define CHAN_AUTH_DECLINED (-2)
#define CHAN_AUTH_PRINCIPAL_MISMATCH (-3)
#define CHAN_AUTH_WRAPPED (-4)
#define CHAN_AUTH_PROTECTION_FAILED (-5)
#define CHAN_AUTH_REQUEST (-6)

// A received body above this many bytes is refused before anything is allocated.
#define CHAN_MAX_BODY (64 * 1024 * 1024)

// One authentication entry of the parameters.
typedef struct chanAuthParams {
    int role;               // 1: this process is the security server; else the client
    char *plugin;           // security plug-in name
    char *pluginFile;       // out: the plug-in's file name
    char *clientPrincipal;  // may hold the marker "${host}"
    char *serverPrincipal;  // may hold the marker "${host}"
    char *param;            // plug-in parameter, may be null
} chanAuthParams;

// Parameters handed to _chanInit_; the caller zeroes the record and sets what it
// needs. The layer keeps its own copy.
typedef struct chanParams {
    int traceLog;      // non-zero: info lines on every accept and every poll pass
    int sockBufSize;   // > 0: SO_SNDBUF of every listening socket
    int sockBufSize2;  // > 0: set after sockBufSize, also as SO_SNDBUF
    int keepAlive;     // non-zero: SO_KEEPALIVE on accepted and opened channels
    int maxChannels;   // number of records; 0: open-file limit less 12, at most 65535
    int ipv6;          // stored, not read (listeners follow ipv6enabled())
    int (*opCheck)(struct header *hdr);  // 0 refuses a received operation code
    int writeBatch;    // a plain write turn stops after more than this many messages
    int portLow;       // client port range, both non-zero to be used
    int portHigh;
    chanAuthParams auth[CHAN_MAX_AUTH];
    int authCount;
} chanParams;

// One framed message on a channel list.
typedef struct chanBuffer {
    struct chanBuffer *forw;
    struct chanBuffer *back;
    char *data;    // encoded header and body; owned
    int position;  // bytes read or written so far
    int length;    // bytes of the whole message
} chanBuffer;

// One channel: a slot of the table, on exactly one of the lists "active" and
// "inactive". Records are never freed; their lists survive every close.
typedef struct chanRecord {
    struct chanRecord *forw;
    struct chanRecord *back;
    int sock;        // -1 when closed
    int state;       // CHAN_DORMANT .. CHAN_AUTHENTICATING
    int connected;   // 1 for a message channel, 0 for a listener
    list_t *send;    // queued messages: added at the front, written from the tail
    list_t *recv;    // at most one buffer: the message being read, or a whole one
    list_t *chunk;   // pieces of a body while in chunk mode
    struct sockaddr_storage peer;
    int clientPort;  // local port taken from the client port range; -1 otherwise
    char who[64];    // the peer as "port@address"
    int pollFlags;   // 0, CHAN_POLL_READY or CHAN_POLL_FAILED
    int secType;     // 0 plain, 1 TLS
    int sslFlags;    // TLS progress bits
    void *ssl;       // SSL on a message channel, SSL_CTX on a TLS listener
    char *sslParam;
    char *sslLocalName;
    char *sslPeerName;
    struct timeval deadline;  // end of an asynchronous connect; tv_sec 0: none
    void (*connectCallback)(struct chanRecord *ch, int ok);
    int flags;        // CHAN_FLAG_* bits
    int authStarted;
    list_t *authRecv;
    list_t *authSend;
    char *authPlugin;  // not owned
    sec_ctx *secCtx;
    char *remoteUser;  // owned by the plug-in
    sec_callback callbacks[3];
} chanRecord;

// Poll entries and descriptor-to-channel map of the current pass. Both are sized
// by the process's open-file limit, so every descriptor number has its slot.
extern struct pollfd *socks;
extern chanRecord **map;

// Table, listeners and the poll loop.
int _chanInit_(chanParams *params);
int _chanServerSocket2(int low, int high, chanRecord **out);
int _chanServerSocket_(int low, int high);
int chanSSLServerSocket(int port, const char *param, const char *localName);
chanRecord *_chanAccept_(chanRecord *listener);
chanRecord *_chanAccept2_(chanRecord *listener, const char *param, const char *localName);
int hasMoreAccept4Chan(chanRecord *listener);
int _chanPoll_(struct pollfd *fds, int n, list_t **out, int timeoutMs);
void _chanClose_(chanRecord *ch);
void connectNotify(chanRecord *ch, int ok);
char *chanwho(const struct sockaddr *sa, char *buf);
int chanSecurityType(chanRecord *ch);

// Framed queues.
int _chanEnque_(chanRecord *ch, char *data, int length);
int chanEnqueHeader(chanRecord *ch, int operation, int status);
int chanMerge(chanRecord *ch, int operation);
int _chanPeek_(chanRecord *ch, chanBuffer **out);
chanBuffer *_chanDequeue_(chanRecord *ch);
void _chanFreeBuf_(chanBuffer *buf);
int _doread_(chanRecord *ch);
int _dowrite_(chanRecord *ch);
int sslchanasyncread(chanRecord *ch);
int sslchanasyncwrite(chanRecord *ch, int all);

// Client connections and blocking I/O.
int _chanClientSocket_(int family, int port);
int _chanConnect_(int sock, const struct sockaddr *addr, int timeoutMs);
int _chanConnectAsync_(int sock, const struct sockaddr *addr);
chanRecord *_chanOpen_(const struct sockaddr *addr, int timeoutMs);
chanRecord *_chanOpenAsync_(const struct sockaddr *addr, int timeoutMs,
                            void (*callback)(chanRecord *ch, int ok));
int readblock(int fd, char *buf, int n);
int writeblock(int fd, char *buf, int n);
int writenonblock(int fd, char *buf, int n);
int chanWriteBlock(chanRecord *ch, char *buf, int n);
int socktimer(int fd, int timeoutMs);
int sockNoDelay(int sock);
int chanNoDelay(chanRecord *ch);
int sockfd_getport(int sock);
int sockfd_setkeepalive(int sock);
int _ioublock_(int fd);
int _ioblock_(int fd);
int dup2_(int fd);

// Authentication replies and token queue used by the plain reader.
int _chanauthErrorReply_(chanRecord *ch, int code);
int _chanAuthEnque_(chanRecord *ch, char *data, int length);

// Channel authentication and data protection (driven by the poll pass).
int ReadToken(chanRecord *ch);
int WriteToken(chanRecord *ch);
int doAuthentication(chanRecord *ch);
int dataWrap(chanRecord *ch, chanBuffer *buf);
int dataUnwrap(chanRecord *ch, chanBuffer *buf);
int _AuthClientInit_(const char *plugin, const char *param, char **pluginFile,
                     const char *clientPrincipal, const char *serverPrincipal);
int _AuthServerInit_(const char *plugin, const char *param, char **pluginFile,
                     const char *clientPrincipal, const char *serverPrincipal);

// TLS on channels: channel/ssl.h.

}  // extern "C"
