// The base library's channel table: numbered slots that each hold one socket, its
// kind, its connection state and, for a buffered channel, a send and a receive queue
// of message buffers. Callers hold channel numbers, never descriptors. This layer is
// the base library's own and shares nothing with the controller's channel layer.
//
// The layer is not thread-safe: the table and the counters are process-wide.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>

#include "baselib/xdr/kivheader.h"

extern "C" {

enum chanState {
    CH_FREE = 0,
    CH_CREATED = 1,
    CH_CONNECTING = 2,
    CH_CONNECTED = 3,
    CH_LISTENING = 4,
    CH_INACTIVE = 5,
};

// Channel types.
#define CH_TYPE_UDP 0
#define CH_TYPE_TCP 1
#define CH_TYPE_PASSIVE 3

// Option bits of the socket makers.
#define CHAN_OP_PPORT 0x01
#define CHAN_OP_RAW 0x04
#define CHAN_OP_NONBLOCK 0x10
#define CHAN_OP_SOREUSE 0x40

// flag bits
#define CHAN_FLAG_IPV6 0x01
#define CHAN_FLAG_NOCLOSE 0x02

// One message buffer; a queue is a ring through a head that carries no data.
typedef struct baseChanBuffer {
    struct baseChanBuffer *forw;
    struct baseChanBuffer *back;
    char *data;
    uint32_t pos;
    uint32_t len;
    int stashed;
} baseChanBuffer;

typedef struct baseChannel {
    int handle;
    int type;
    int state;
    int prestate;
    int chanerr;
    baseChanBuffer *send;
    baseChanBuffer *recv;
    int revents2;
    int flag;
} baseChannel;

// The layer's own error number (2 no socket or connecting, 3 open failed, 4 no
// address, 5 no free channel, 6 join failed, 8 number out of range, 9 no or bad
// socket, 10 no complete message).
extern int cherrno;

int chanInit_(void);
int chanRealloc_(void);
int chanCleanup_(void);
int findAFreeChannel(void);
int getChanMaxSize_(void);
int chanIndex_(void);
int chanData_(baseChannel **table);
int chanSock_(int chan);
int checkChan_(int chan);
int chanInactivate_(int chan);
int chanActivate_(int chan);
int chanClose_(int chan);
int chanClose2_(int *chan);
void chanCloseAll_(void);
void chanCloseAllBut_(int chan);
void setUdpDaemonMode(int mode);
int getUdpDaemonMode(void);

baseChanBuffer *newBuf(void);
int chanAllocBuf_(baseChanBuffer **buf, int size);
int chanFreeBuf_(baseChanBuffer *buf);
int chanFreeStashedBuf_(baseChanBuffer *buf);
baseChanBuffer *enqueueTail_(baseChanBuffer *buf, baseChanBuffer *head);
baseChanBuffer *dequeue_(baseChanBuffer *buf);

int chanServSocket_(int type, unsigned short port, int backlog, int options);
int chanServSocketExt_(int type, unsigned short port, int backlog, int options);
int chanAddServSocket_(int fd, int type, int flagValue);
int chanClientSocket_(int family, int type, int options);
int chanClientSocketExt_(int family, int type, int protocol, int options);
int parseUDPPortRange(const char *text, unsigned short *low, unsigned short *high);

int chanConnect_(int chan, struct sockaddr_in *peer, int timeoutMs);
int chanConnectExt_(int chan, struct sockaddr *peer, int timeoutMs, int unused);

int chanSendDgram_(int chan, char *buf, int len, struct sockaddr_in *peer);
int chanSendDgramExt_(int chan, char *buf, int len, struct sockaddr *peer);
int chanRcvDgram_(int chan, char *buf, int len, struct sockaddr_in *from, int timeoutMs);
int chanRcvDgramExt_(int chan, char *buf, int len, struct sockaddr *from, int timeoutMs);

// Event back-end hooks: kept off in this system, they do nothing and answer 0.
int epoll_add_(int fd, int chan, int interest);
int epoll_add(int fd, int chan);
int epoll_del(int fd, int chan);
int epoll_mod(int fd, int chan, int interest);

// Buffered channels: queues, the reader and writer steps and the request/reply call.
int chanQueueOk_(int chan);
int chanEnqueue_(int chan, baseChanBuffer *buf);
int chanEnqueue2_(int chan, baseChanBuffer *buf);
int chanEnqueue3_(int chan, baseChanBuffer *buf, int join);
int chanDequeue_(int chan, baseChanBuffer **buf);
int chanNoMsg(int chan);
// The select loop's output triple: three sets of 65536 bits laid end to end (ready,
// writable, failed), bit k of a set being word k / 64, bit k mod 64. Null: report in
// the channel's revents2 instead.
#define CHAN_SET_WORDS 1024
void doread(int chan, uint64_t *sets, int more);
void dowrite(int chan, uint64_t *sets);
int chanReadMore(int chan, int max, void *unused, int timeoutMs);
int chanWriteMore(int chan, int max, uint64_t *sets);
int chanFlush_(int chan);
int chanSetMode_(int chan, int mode);
int chanRead_(int chan, char *buf, int n);
int chanWrite_(int chan, char *buf, int n);
int chanReadNonBlock_(int chan, char *buf, int n, int timeoutSec);
int chanRpc_(int chan, baseChanBuffer *req, baseChanBuffer *reply, KIVHeader *hdr,
             int timeoutMs);

// Forgets the load-information client's remembered channels (baselib/zov), called
// once every channel has been closed.
void resetZovChans_(void);

}

namespace kiv::basechan {
// The largest message body a channel accepts (64 MiB).
inline constexpr uint32_t kMaxBody = 64u * 1024 * 1024;

// Bit k of a select set (CHAN_SET_WORDS words).
inline bool testBit(const uint64_t *set, int k)
{
    return (set[k / 64] >> (k % 64)) & 1u;
}
inline void setBit(uint64_t *set, int k)
{
    set[k / 64] |= uint64_t{1} << (k % 64);
}
inline void clearBit(uint64_t *set, int k)
{
    set[k / 64] &= ~(uint64_t{1} << (k % 64));
}

// Marks the channel failed with the code in chanerr: its bit in the failed set of the
// output triple, or, without sets, revents2 8.
void markFailed(int chan, uint64_t *sets, int code);

// Makes whichever of the channel's two queue heads is missing; false when memory ran
// out (a head already made stays, so the caller may try again or close).
bool makeQueues(baseChannel &c);
// The descriptor numbers the high-descriptor accept reserved, one entry per slot
// (-1 free); null before chanInit_.
int *acceptFds();
// From now on chanClose_ releases the reserved number of the descriptor it closes.
void setAcceptDup();
// Frees the poll array and its map of the poll loop (chanCleanup_).
void freePollState();
}  // namespace kiv::basechan
