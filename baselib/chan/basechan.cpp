// The channel table, its buffers, and the unbuffered socket operations: server and
// client sockets, connect, datagrams, close.
#include "baselib/chan/basechan.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "baselib/baselog.h"
#include "baselib/chan/basesock.h"
#include "baselib/chan/chandump.h"
#include "baselib/chan/fixio.h"
#include "baselib/numtext.h"
#include "baselib/os/i18n.h"
#include "baselib/params.h"
#include "baselib/portsw.h"
#include "baselib/vqerrno.h"
#include "foundation/baselogclass.h"
#include "nameservice/ipmask.h"
#include "nameservice/sockaddr.h"

using namespace kiv::baselc;
using kiv::basechan::setCloexec;
using kiv::basechan::waitReadableMs;

namespace {

// Null before chanInit_ and after chanCleanup_. chanRealloc_ may move the table, so pointers and
// references into it must not be kept across that call.
baseChannel *channels = nullptr;
int chanMaxSize = 0;
int chanAllocSize = 0;
// One past the highest slot handed out so far. Closing a channel does not lower it, and the scans
// over open channels stop here.
int chanIndex = 0;
bool channels_first = true;
// Runs parallel to the channel table and is grown with it; chanClose_ searches it only while
// acceptdup is set.
int *fds = nullptr;
int acceptdup = 0;
int udpDaemonMode = 0;
// The next privileged port to try, kept between calls so that successive sockets start at
// different ports. It counts down from 1023 to 512 and then starts over; 0 means not yet used.
unsigned short extPrivPort = 0;
unsigned short v4PrivPort = 0;

constexpr int kMaxChannels = 65535;

// Gives the table size: the soft descriptor limit, held to kMaxChannels, or 256 when the limit is
// unknown, unlimited or 0. A limit of 1024 gives 1024 slots, one of 1000000 gives 65535.
int descriptorLimit()
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur == 0)
        return 256;
    return rl.rlim_cur > static_cast<rlim_t>(kMaxChannels) ? kMaxChannels
                                                           : static_cast<int>(rl.rlim_cur);
}

// The queue pointers are dropped without being freed, so the slot must have gone through
// chanClose_ or never have had queues. type and flag are left alone: the socket makers set the
// type, and chanClose_ clears the flag.
void resetSlot(baseChannel &c)
{
    c.handle = -1;
    c.state = CH_FREE;
    c.send = nullptr;
    c.recv = nullptr;
    c.chanerr = 0;
    c.revents2 = 0;
}

// Takes buffers off the front until the head points to itself, which is the empty ring, then frees
// the head. The stashed mark is ignored here, unlike in chanFreeBuf_.
void freeQueue(baseChanBuffer *head)
{
    if (head == nullptr)
        return;
    while (head->forw != head) {
        baseChanBuffer *b = head->forw;
        dequeue_(b);
        free(b->data);
        free(b);
    }
    free(head);
}


// For a socket not yet stored in its slot. errno is set after close because close may change it,
// and the caller should see the bind error.
void giveUp(baseChannel &c, int sock, int err)
{
    close(sock);
    c.handle = -1;
    errno = err;
    vqerrno = 7;
}

// An address that cannot be converted gives an empty text, so the result can go straight to a %s.
const char *peerText(const struct sockaddr *sa, char *buf, int size)
{
    if (sockaddr_ntop_address(sa, buf, size, 1) == nullptr)
        buf[0] = '\0';
    return buf;
}


// Connects a created stream or datagram channel; a negative time-out on a stream
// channel connects blocking without limit.
int connectChan(int chan, const struct sockaddr *peer, socklen_t len, int timeoutMs)
{
    baseChannel &c = channels[chan];
    // Connecting a datagram socket only fixes its peer and does not wait, so the time-out plays no
    // part. For a stream it is divided by 1000 first: 2500 is passed on as 2.
    if (c.type == CH_TYPE_UDP) {
        if (connect(c.handle, peer, len) < 0) {
            vqerrno = 70;
            return -1;
        }
    } else if (b_connect_(c.handle, peer, len, timeoutMs >= 0 ? timeoutMs / 1000 : 0) < 0) {
        vqerrno = errno == ETIMEDOUT ? 12 : 70;
        return -1;
    }
    c.state = CH_CONNECTED;
    return 0;
}

// A free channel for a client socket of the type, or -1 with vqerrno 83 (family not
// taken) or 81 (table full).
int takeClientChannel(bool familyOk, int type)
{
    if (!familyOk) {
        vqerrno = 83;
        return -1;
    }
    // The slot is not reserved yet: it counts as free until a descriptor is stored in handle. A
    // caller that fails before that has nothing to undo.
    int chan = findAFreeChannel();
    if (chan < 0) {
        vqerrno = 81;
        return -1;
    }
    channels[chan].type = type == SOCK_STREAM ? CH_TYPE_TCP : CH_TYPE_UDP;
    return chan;
}

// Storing the descriptor is what claims the slot. A datagram server is marked listening too,
// although listen is not called for it; not being connected, it receives with recvfrom. flagValue
// is kept for datagram sockets only.
int serverChannel(int chan, int sock, int type, int flagValue)
{
    baseChannel &c = channels[chan];
    c.handle = sock;
    c.state = CH_LISTENING;
    c.type = type == SOCK_DGRAM ? CH_TYPE_UDP : CH_TYPE_PASSIVE;
    c.flag = type == SOCK_DGRAM ? flagValue : 0;
    c.revents2 = 0;
    epoll_add(sock, chan);
    return chan;
}

void reuseIfAsked(int sock, int options)
{
    if (options & CHAN_OP_SOREUSE) {
        int one = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    }
}

// Listens when a backlog is given (a datagram server has none) and fills the channel:
// the channel, or -3 with vqerrno 7 when listen failed.
int listenChannel(int chan, int sock, int type, int backlog, int flagValue)
{
    if (backlog > 0 && listen(sock, backlog) < 0) {
        close(sock);
        vqerrno = 7;
        return -3;
    }
    return serverChannel(chan, sock, type, flagValue);
}

// Shared body of the two datagram receivers. Success is 0, not the number of bytes, and on a
// connected channel the sender's address is not filled in.
int rcvDgram(int chan, char *buf, int len, struct sockaddr *from, int timeoutMs,
             const char *fn, bool ext)
{
    baseChannel &c = channels[chan];
    if (c.type != CH_TYPE_UDP) {
        vqerrno = 83;
        return -1;
    }
    if (logclass & (LC_TRACE | LC_COMM))
        vq_syslog(9, "%s: Receive on chan %d timeout=%d", fn, chan, timeoutMs);
    // A negative time-out skips the wait and goes directly to the receive call, which then blocks
    // if the socket is a blocking one.
    if (timeoutMs >= 0 && waitReadableMs(c.handle, timeoutMs) < 0)
        return -1;
    // The kernel may write up to this many bytes to from, so the size must match the structure the
    // calling variant promises.
    socklen_t flen = ext ? sizeof(struct sockaddr_storage) : sizeof(struct sockaddr_in);
    ssize_t n = c.state == CH_CONNECTED ? recv(c.handle, buf, len, 0)
                                        : recvfrom(c.handle, buf, len, 0, from, &flen);
    if (n < 0) {
        // On a connected datagram socket a refused connection means the peer host reported that
        // nothing listens on the port. That gets its own code 5, but only when a time-out was
        // given.
        vqerrno = timeoutMs >= 0 && c.state == CH_CONNECTED && errno == ECONNREFUSED ? 5 : 2;
        return -1;
    }
    // A connected channel is left out because recv did not fill in from.
    if (timeoutMs < 0 && (logclass & (LC_COMM | LC_XDR)) && c.state != CH_CONNECTED) {
        char text[INET6_ADDRSTRLEN + 16];
        if (ext) {
            if (sockaddr_ntop_address(from, text, sizeof(text), 1) == nullptr)
                strcpy(text, "<unknown>");
            vq_syslog(7, "chanRcvDgramExt_: datagram comes from <%s>", text);
        } else {
            const auto *in = reinterpret_cast<const sockaddr_in *>(from);
            inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
            vq_syslog(7, "chanRcvDgram_: datagram is from <%s>", text);
        }
    }
    return 0;
}

}  // namespace

extern "C" {

int cherrno = 0;

int chanInit_(void)
{
    // Repeated calls succeed without touching the table, so channels already open survive them.
    if (!channels_first)
        return 0;
    channels_first = false;
    chanMaxSize = descriptorLimit();
    channels = static_cast<baseChannel *>(calloc(chanMaxSize, sizeof(baseChannel)));
    fds = static_cast<int *>(malloc(sizeof(int) * chanMaxSize));
    // Either allocation may have worked, so both are released, and the first-time flag is set
    // again to let a later call retry.
    if (channels == nullptr || fds == nullptr) {
        free(channels);
        free(fds);
        channels = nullptr;
        fds = nullptr;
        chanMaxSize = 0;
        channels_first = true;
        return -1;
    }
    // Descriptor 0 is valid, so the zeroed memory would look like slots in use; -1 is the mark for
    // free.
    for (int i = 0; i < chanMaxSize; i++) {
        channels[i].handle = -1;
        fds[i] = -1;
    }
    chanIndex = 0;
    chanAllocSize = chanMaxSize;
    return 0;
}

// Only ever grows the table, after the process has raised its descriptor limit. A limit that is
// lower or the same counts as success.
int chanRealloc_(void)
{
    int size = descriptorLimit();
    if (size <= chanMaxSize)
        return 0;
    auto *t = static_cast<baseChannel *>(realloc(channels, sizeof(baseChannel) * size));
    if (t == nullptr)
        return -1;
    // Stored at once because realloc has already released the old block, even if growing fds fails
    // further on.
    channels = t;
    memset(channels + chanMaxSize, 0, sizeof(baseChannel) * (size - chanMaxSize));
    for (int i = chanMaxSize; i < size; i++)
        channels[i].handle = -1;
    auto *f = static_cast<int *>(realloc(fds, sizeof(int) * size));
    if (f == nullptr) {
        // The table keeps the old size: both arrays stay usable for it.
        return -1;
    }
    fds = f;
    for (int i = chanMaxSize; i < size; i++)
        fds[i] = -1;
    // The sizes change last, when both arrays have the new length, since index checks against
    // chanMaxSize guard both.
    chanAllocSize = chanMaxSize = size;
    return 0;
}

// Channels are closed while the table still exists, and the first-time flag is set again so that
// chanInit_ can start afresh. The daemon mode and the two port counters keep their values.
int chanCleanup_(void)
{
    if (channels != nullptr)
        chanCloseAll_();
    free(channels);
    free(fds);
    channels = nullptr;
    fds = nullptr;
    kiv::basechan::freePollState();
    chanMaxSize = chanIndex = chanAllocSize = 0;
    acceptdup = 0;
    channels_first = true;
    return 0;
}

// Returns the lowest slot without a descriptor. With chanIndex 3 and only slot 1 free it returns
// 1; with all three in use it returns 3 and chanIndex becomes 4. Until the caller stores a handle,
// the next call returns the same slot.
int findAFreeChannel(void)
{
    if (channels == nullptr)
        return -1;
    int i = 0;
    while (i < chanIndex && channels[i].handle != -1)
        i++;
    if (i == chanIndex)
        chanIndex++;
    // The table is full: chanIndex was just raised past the end and is put back, so that scans
    // stay inside the table.
    if (i >= chanMaxSize) {
        chanIndex = chanMaxSize;
        return -1;
    }
    resetSlot(channels[i]);
    return i;
}

int getChanMaxSize_(void)
{
    return chanMaxSize;
}

int chanIndex_(void)
{
    return chanIndex;
}

int chanData_(baseChannel **table)
{
    if (channels == nullptr)
        return -1;
    *table = channels;
    return 0;
}

int chanSock_(int chan)
{
    if (chan < 0 || chan >= chanMaxSize) {
        vqerrno = 82;
        return -1;
    }
    return channels[chan].handle;
}

int checkChan_(int chan)
{
    if (chan < 0 || chan >= chanMaxSize) {
        vqerrno = 83;
        return -1;
    }
    baseChannel &c = channels[chan];
    // A free or inactive slot passes the check without a look at its socket.
    if (c.state == CH_FREE || c.state == CH_INACTIVE)
        return 0;
    if (c.handle >= 0) {
        int err = 0;
        socklen_t len = sizeof(err);
        // Only the success of the call counts, which shows that the descriptor is still a socket.
        // The pending error it fetches is not examined, and fetching clears it in the socket.
        if (getsockopt(c.handle, SOL_SOCKET, SO_ERROR, &err, &len) == 0)
            return 0;
        if (logclass & LC_COMM)
            vq_syslog(7, "%s: Channel (%d) has bad socket (%d) errno (%d).", "checkChan_", chan,
                      c.handle, errno);
    }
    cherrno = 9;
    return -1;
}

int chanInactivate_(int chan)
{
    if (chan < 0 || chan >= chanMaxSize)
        return chan;
    baseChannel &c = channels[chan];
    // Without this test a second call would save CH_INACTIVE as the previous state, and
    // chanActivate_ could no longer restore the real one. A connected channel goes from 3 to 5
    // here and back to 3 there.
    if (c.state != CH_INACTIVE) {
        c.prestate = c.state;
        c.state = CH_INACTIVE;
        epoll_del(c.handle, chan);
    }
    return chan;
}

int chanActivate_(int chan)
{
    if (chan < 0 || chan >= chanMaxSize)
        return chan;
    baseChannel &c = channels[chan];
    if (c.state == CH_INACTIVE) {
        c.state = c.prestate;
        epoll_add(c.handle, chan);
    }
    return chan;
}

// Releases the descriptor and both queues and makes the slot available again. A slot without a
// descriptor is refused with cherrno 9 and left as it is.
int chanClose_(int chan)
{
    if (chan < 0 || chan >= chanMaxSize) {
        vqerrno = 83;
        return -1;
    }
    baseChannel &c = channels[chan];
    if (logclass & LC_COMM)
        dump_channel(chan, 7, "chanClose_");
    if (c.handle < 0) {
        cherrno = 9;
        return -1;
    }
    // With this flag the descriptor stays open and registered, because it belongs to somebody
    // else; the slot and its queues are still released.
    if (!(c.flag & CHAN_FLAG_NOCLOSE)) {
        // Frees the entry that reserved this descriptor number. The search covers the whole array,
        // since the entry's index need not equal the channel number.
        if (acceptdup) {
            for (int i = 0; i < chanMaxSize; i++)
                if (fds[i] == c.handle) {
                    fds[i] = -1;
                    break;
                }
        }
        epoll_del(c.handle, chan);
        close(c.handle);
    }
    freeQueue(c.send);
    // chanFreeBuf_ skips a stashed buffer, so the mark is cleared first; otherwise the buffer
    // would leak once it is off the queue.
    if (c.recv != nullptr) {
        while (c.recv->forw != c.recv) {
            baseChanBuffer *b = c.recv->forw;
            dequeue_(b);
            b->stashed = 0;
            chanFreeBuf_(b);
        }
        free(c.recv);
    }
    c.state = CH_FREE;
    c.handle = -1;
    c.send = c.recv = nullptr;
    c.revents2 = 0;
    // Must be cleared here, as resetSlot does not do it and the next user of the slot would
    // inherit the no-close or IPv6 mark.
    c.flag = 0;
    return 0;
}

// The caller's number becomes -1 even when closing fails, so a second call returns 0 and cannot
// hit a slot that has since been reused.
int chanClose2_(int *chan)
{
    if (chan == nullptr)
        return -1;
    if (*chan == -1)
        return 0;
    int rc = chanClose_(*chan);
    *chan = -1;
    return rc;
}

void chanCloseAll_(void)
{
    for (int i = 0; i < chanIndex && channels != nullptr; i++)
        if (channels[i].state != CH_FREE)
            chanClose_(i);
    // Comes last, when the remembered channel numbers no longer refer to open channels.
    resetZovChans_();
}

void chanCloseAllBut_(int chan)
{
    for (int i = 0; i < chanIndex && channels != nullptr; i++)
        if (i != chan && channels[i].state != CH_FREE)
            chanClose_(i);
}

// Only mode 1 has an effect in the socket makers: chanClientSocketExt_ then binds unprivileged
// datagram sockets within the configured port range.
void setUdpDaemonMode(int mode)
{
    udpDaemonMode = mode;
}

int getUdpDaemonMode(void)
{
    return udpDaemonMode;
}

// The buffer is linked to itself, which makes it an empty ring when used as a queue head.
// enqueueTail_ and dequeue_ therefore need no null checks.
baseChanBuffer *newBuf(void)
{
    auto *b = static_cast<baseChanBuffer *>(calloc(1, sizeof(baseChanBuffer)));
    if (b != nullptr)
        b->forw = b->back = b;
    return b;
}

int chanAllocBuf_(baseChanBuffer **buf, int size)
{
    *buf = nullptr;
    baseChanBuffer *b = newBuf();
    if (b == nullptr)
        return -1;
    // A size of 0 or less still gets one byte, so a null pointer here can only mean that memory
    // ran out.
    b->data = static_cast<char *>(calloc(size > 0 ? size : 1, 1));
    if (b->data == nullptr) {
        free(b);
        return -1;
    }
    *buf = b;
    return 0;
}

// A stashed buffer is left alone and 0 is returned all the same; chanFreeStashedBuf_ is the way to
// release it. The buffer must be off its queue first, because its neighbours' links are not
// repaired.
int chanFreeBuf_(baseChanBuffer *buf)
{
    if (buf == nullptr || buf->stashed)
        return 0;
    free(buf->data);
    free(buf);
    return 0;
}

int chanFreeStashedBuf_(baseChanBuffer *buf)
{
    if (buf == nullptr)
        return -1;
    buf->stashed = 0;
    return chanFreeBuf_(buf);
}

baseChanBuffer *enqueueTail_(baseChanBuffer *buf, baseChanBuffer *head)
{
    // The old tail is reached through head->back, so that link is overwritten last. Adding B to a
    // ring of H and A sets B between A and H; in an empty ring the old tail is H itself.
    buf->back = head->back;
    buf->forw = head;
    head->back->forw = buf;
    head->back = buf;
    return buf;
}

// Neither frees the buffer nor resets its own links, so it must not be taken off a second time.
baseChanBuffer *dequeue_(baseChanBuffer *buf)
{
    buf->back->forw = buf->forw;
    buf->forw->back = buf->back;
    return buf;
}

// The return value tells the failed step: -1 for no free channel or no socket, -2 for bind, -3 for
// listen. No failure leaves the slot claimed.
int chanServSocket_(int type, unsigned short port, int backlog, int options)
{
    int chan = findAFreeChannel();
    if (chan < 0) {
        vqerrno = 81;
        return -1;
    }
    int sock = socket(AF_INET, type, 0);
    if (sock < 0) {
        vqerrno = 7;
        return -1;
    }
    // Address reuse has to be set before bind, which is the call that checks for a conflict.
    reuseIfAsked(sock, options);
    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    sin.sin_port = htons(port);
    if (bind(sock, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) < 0) {
        close(sock);
        vqerrno = 7;
        return -2;
    }
    return listenChannel(chan, sock, type, backlog, 0);
}

int chanServSocketExt_(int type, unsigned short port, int backlog, int options)
{
    int chan = findAFreeChannel();
    if (chan < 0) {
        vqerrno = 81;
        return -1;
    }
    int family = ipv6enabled() == 1 ? AF_INET6 : AF_INET;
    struct addrinfo *res = nullptr;
    // A null host with AI_PASSIVE yields the wildcard address, so the server accepts on all
    // interfaces of the chosen family.
    int rc = my_getaddrinfo_(nullptr, port, AI_PASSIVE, family, type, &res);
    if (rc != 0) {
        vq_syslog(3, _i18n_msg_get(vq_catd, 33, 4, "%s: %s() failed, %s."), "chanServSocketExt_",
                  "getaddrinfo", gai_strerror(rc));
        return -1;
    }
    int sock = -1;
    int bound = AF_INET;
    for (struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
        sock = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (sock < 0)
            continue;
        reuseIfAsked(sock, options);
        if (bind(sock, ai->ai_addr, ai->ai_addrlen) == 0) {
            bound = ai->ai_family;
            break;
        }
        close(sock);
        // Reset so that after the loop a negative value means no address could be bound.
        sock = -1;
        vqerrno = 7;
    }
    hqy_freeaddrinfo(res);
    if (sock < 0) {
        vqerrno = 7;
        return -1;
    }
    // chanSendDgramExt_ relies on this flag to know that IPv4 peers must be mapped. The family was
    // copied out of the result list because the list is already freed.
    return listenChannel(chan, sock, type, backlog, bound == AF_INET6 ? CHAN_FLAG_IPV6 : 0);
}

// Adopts a descriptor the caller has already prepared; neither bind nor listen is called. From
// then on chanClose_ closes it, unless it is a datagram socket whose flagValue holds
// CHAN_FLAG_NOCLOSE.
int chanAddServSocket_(int fd, int type, int flagValue)
{
    if (fd < 0)
        return -1;
    int chan = findAFreeChannel();
    if (chan < 0) {
        vqerrno = 81;
        return -1;
    }
    return serverChannel(chan, fd, type, flagValue);
}

int parseUDPPortRange(const char *text, unsigned short *low, unsigned short *high)
{
    if (text == nullptr)
        return 0;
    *low = *high = 0;
    parseTuvoPortRange(text, low, high);
    // Both ends must lie above the privileged ports and be in order: 5000 to 5010 gives 1, while
    // 1000 to 2000 gives 0. The outputs keep the parsed values even when the answer is 0.
    return *low > 1023 && *high >= *low && *high != 0 ? 1 : 0;
}

int chanClientSocketExt_(int family, int type, int protocol, int options)
{
    static const char *fn = "chanClientSocketExt_";
    int chan = takeClientChannel(family == AF_INET || family == AF_INET6, type);
    if (chan < 0)
        return -1;
    baseChannel &c = channels[chan];
    if (nonPrivilegedPorts() && (options & CHAN_OP_PPORT) && !overrideNonPriPortsSetting())
        options &= ~CHAN_OP_PPORT;
    // Runs after the removal above, so enforcement wins over the non-privileged setting.
    if (enforcePPort())
        options |= CHAN_OP_PPORT;
    if (logclass & (LC_TRACE | LC_COMM))
        vq_syslog(9, "%s: Enter. options <0x%x>", fn, options);
    int sock = socket(family, type, protocol);
    if (sock < 0) {
        int err = errno;
        if (logclass & LC_COMM)
            vq_syslog(7, _i18n_msg_get(vq_catd, 33, 2, "%s: %s() failed, %m."), fn, "socket");
        errno = err;
        vqerrno = 7;
        return -1;
    }
    // Numbers 0 to 2 are the standard streams. A socket there would receive whatever the program
    // prints or be read as its input, so another one is requested.
    if (sock < 3) {
        close(sock);
        sock = nonStdSocket(family, type, protocol);
        if (sock < 0) {
            vqerrno = 7;
            return -1;
        }
    }
    bool priv = options & CHAN_OP_PPORT;
    if (priv && (extPrivPort == 0 || extPrivPort < 512))
        extPrivPort = 1023;
    struct sockaddr_storage local {};
    local.ss_family = static_cast<sa_family_t>(family);
    sockaddr_setaddrspecial(reinterpret_cast<sockaddr *>(&local), 2);
    socklen_t llen = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    auto *sa = reinterpret_cast<sockaddr *>(&local);
    unsigned short low = 0, high = 0;
    bool useRange = !priv && c.type == CH_TYPE_UDP && udpDaemonMode == 1 &&
                    parseUDPPortRange(kiv::genParam(kiv::gp::QRM_UDP_PORT_RANGE), &low, &high);
    if (useRange) {
        // The counter is wider than a port number: with high at 65535 an unsigned short would wrap
        // to 0 and the loop would not end.
        for (unsigned p = low; p <= high; p++) {
            sockaddr_setport(sa, static_cast<int>(p));
            if (bind(sock, sa, llen) == 0) {
                c.handle = sock;
                c.state = CH_CREATED;
                c.revents2 = 0;
                setCloexec(sock);
                epoll_add_(sock, chan, 1);
                return chan;
            }
            if (logclass & LC_COMM)
                vq_syslog(7, _i18n_msg_get(vq_catd, 33, 9, "%s: %s(%d) failed, %m."), fn,
                          "bind#2", static_cast<int>(p));
        }
        int err = errno;
        vq_syslog(3,
                  "%s: All ports in the range <%d-%d> are in use. Set a different port range "
                  "with the QRM_UDP_PORT_RANGE parameter in the qrm.conf file.",
                  fn, low, high);
        giveUp(c, sock, err);
        return -1;
    }
    int err = 0;
    // Ports 1023 down to 512 are 512 numbers, so a privileged request tries each once, wherever
    // the shared counter starts. An unprivileged one binds port 0, letting the system choose, and
    // makes a single attempt.
    for (int attempt = 0; attempt < 512; attempt++) {
        int port = 0;
        if (priv)
            port = extPrivPort--;
        sockaddr_setport(sa, port);
        if (bind(sock, sa, llen) == 0) {
            c.handle = sock;
            c.state = CH_CREATED;
            c.revents2 = 0;
            setCloexec(sock);
            epoll_add_(sock, chan, c.type == CH_TYPE_TCP ? 5 : 1);
            return chan;
        }
        // Saved before the log call, which may change errno.
        err = errno;
        if (logclass & LC_COMM)
            vq_syslog(7, _i18n_msg_get(vq_catd, 33, 39, "%s: %s(%d, %d) failed, %m."), fn,
                      "bind#1", sock, port);
        // Only a port in use or not available makes the next one worth trying. Other errors, such
        // as missing permission, would recur for each port.
        if (!priv || (err != EADDRINUSE && err != EADDRNOTAVAIL)) {
            giveUp(c, sock, err);
            return -1;
        }
        if (extPrivPort < 512)
            extPrivPort = 1023;
    }
    if (logclass & LC_COMM)
        vq_syslog(7, "%s: Failed: all ports are in use", fn);
    giveUp(c, sock, err);
    return -1;
}

// The IPv4-only maker. Unlike chanClientSocketExt_ it fills the slot before binding, so its
// failure paths can use chanClose_, and they restore errno afterwards.
int chanClientSocket_(int family, int type, int options)
{
    int chan = takeClientChannel(family == AF_INET, type);
    if (chan < 0)
        return -1;
    baseChannel &c = channels[chan];
    if (nonPrivilegedPorts())
        options &= ~CHAN_OP_PPORT;
    int sock = nonStdSocket(AF_INET, type, 0);
    if (sock < 0) {
        vqerrno = 7;
        return -1;
    }
    c.handle = sock;
    c.state = CH_CREATED;
    c.revents2 = 0;
    bool priv = options & CHAN_OP_PPORT;
    if (priv && (v4PrivPort == 0 || v4PrivPort < 512))
        v4PrivPort = 1023;
    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    for (int attempt = 0; attempt < 512; attempt++) {
        sin.sin_port = htons(priv ? v4PrivPort-- : 0);
        if (bind(sock, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) == 0) {
            setCloexec(sock);
            epoll_add(sock, chan);
            return chan;
        }
        int err = errno;
        if (!priv || (err != EADDRINUSE && err != EADDRNOTAVAIL)) {
            chanClose_(chan);
            errno = err;
            vqerrno = 7;
            return -1;
        }
        if (v4PrivPort < 512)
            v4PrivPort = 1023;
    }
    int err = errno;
    chanClose_(chan);
    errno = err;
    vqerrno = 7;
    return -1;
}

int chanConnectExt_(int chan, struct sockaddr *peer, int timeoutMs, int)
{
    // Only a channel fresh from a client socket maker may connect; a second attempt on a connected
    // one is refused with 83. The channel number itself must be within the table.
    if (channels[chan].state != CH_CREATED) {
        vqerrno = 83;
        return -1;
    }
    if (logclass & LC_COMM) {
        char text[INET6_ADDRSTRLEN + 16];
        vq_syslog(9, "chanConnectExt_: Connecting chan=%d to peer %s timeout %d", chan,
                  peerText(peer, text, sizeof(text)), timeoutMs);
    }
    socklen_t len = peer->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    return connectChan(chan, peer, len, timeoutMs);
}

int chanConnect_(int chan, struct sockaddr_in *peer, int timeoutMs)
{
    if (channels[chan].state != CH_CREATED) {
        vqerrno = 83;
        return -1;
    }
    if (logclass & (LC_TRACE | LC_COMM)) {
        char text[INET6_ADDRSTRLEN + 16];
        vq_syslog(9, "chanConnect_: Connecting chan=%d to peer %s timeout %d", chan,
                  peerText(reinterpret_cast<sockaddr *>(peer), text, sizeof(text)), timeoutMs);
    }
    return connectChan(chan, reinterpret_cast<sockaddr *>(peer), sizeof(sockaddr_in), timeoutMs);
}

int chanSendDgramExt_(int chan, char *buf, int len, struct sockaddr *peer)
{
    baseChannel &c = channels[chan];
    if (logclass & (LC_TRACE | LC_COMM)) {
        char text[INET6_ADDRSTRLEN + 16];
        vq_syslog(10, "chanSendDgramExt_: Sending message size=%d peer=%s chan=%d", len,
                  peer != nullptr ? peerText(peer, text, sizeof(text)) : "", chan);
    }
    if (c.type != CH_TYPE_UDP) {
        vqerrno = 83;
        return -1;
    }
    if (c.state != CH_CONNECTED && peer == nullptr) {
        vqerrno = 83;
        return -1;
    }
    struct sockaddr_storage mapped;
    const struct sockaddr *to = peer;
    // An IPv6 socket cannot send to a plain IPv4 address, so the peer is rewritten in the ::ffff:
    // form. The caller's structure stays unchanged.
    if (c.state != CH_CONNECTED && peer != nullptr && peer->sa_family == AF_INET &&
        (c.flag & CHAN_FLAG_IPV6)) {
        if (convertToIPv4MappedIPv6_r(peer, &mapped) != 0)
            return -1;
        to = reinterpret_cast<sockaddr *>(&mapped);
    }
    // MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE that would
    // end the process. A connected channel ignores the peer argument.
    ssize_t n;
    if (c.state == CH_CONNECTED)
        n = send(c.handle, buf, len, MSG_NOSIGNAL);
    else
        n = sendto(c.handle, buf, len, MSG_NOSIGNAL, to,
                   to->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    if (n < 0) {
        vqerrno = 2;
        return -1;
    }
    return 0;
}

int chanSendDgram_(int chan, char *buf, int len, struct sockaddr_in *peer)
{
    baseChannel &c = channels[chan];
    if (logclass & (LC_TRACE | LC_COMM)) {
        char text[INET6_ADDRSTRLEN + 16];
        vq_syslog(10, "chanSendDgram_: Sending message size=%d peer=%s chan=%d", len,
                  peerText(reinterpret_cast<sockaddr *>(peer), text, sizeof(text)), chan);
    }
    if (c.type != CH_TYPE_UDP) {
        vqerrno = 83;
        return -1;
    }
    if (c.state != CH_CONNECTED && peer == nullptr) {
        vqerrno = 83;
        return -1;
    }
    ssize_t n = c.state == CH_CONNECTED
                    ? send(c.handle, buf, len, MSG_NOSIGNAL)
                    : sendto(c.handle, buf, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(peer),
                             sizeof(sockaddr_in));
    if (n < 0) {
        vqerrno = 2;
        return -1;
    }
    return 0;
}

// from must have room for a sockaddr_storage, since an address of either family may be written
// there.
int chanRcvDgramExt_(int chan, char *buf, int len, struct sockaddr *from, int timeoutMs)
{
    return rcvDgram(chan, buf, len, from, timeoutMs, "chanRcvDgramExt_", true);
}

int chanRcvDgram_(int chan, char *buf, int len, struct sockaddr_in *from, int timeoutMs)
{
    return rcvDgram(chan, buf, len, reinterpret_cast<sockaddr *>(from), timeoutMs,
                    "chanRcvDgram_", false);
}

// The callers here ignore the answers of these hooks.
int epoll_add_(int, int, int)
{
    return 0;
}

int epoll_add(int, int)
{
    return 0;
}

int epoll_del(int, int)
{
    return 0;
}

int epoll_mod(int, int, int)
{
    return 0;
}

}

namespace kiv::basechan {

// A queue that already exists keeps its buffers, so repeated calls do no harm.
bool makeQueues(baseChannel &c)
{
    if (c.send == nullptr)
        c.send = newBuf();
    if (c.recv == nullptr)
        c.recv = newBuf();
    return c.send != nullptr && c.recv != nullptr;
}

// chanRealloc_ may move the array, so fetch the pointer again after the table has grown.
int *acceptFds()
{
    return fds;
}

// Stays set until chanCleanup_. While it is off, chanClose_ saves itself the search through the
// reserved numbers.
void setAcceptDup()
{
    acceptdup = 1;
}

}  // namespace kiv::basechan
