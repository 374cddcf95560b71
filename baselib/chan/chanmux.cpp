// The select and poll loops over the channel table, and the event back-end switches.
#include "baselib/chan/chanmux.h"

#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "baselib/baselog.h"
#include "baselib/os/i18n.h"
#include "baselib/vqerrno.h"
#include "foundation/baselogclass.h"

using namespace kiv::baselc;
using kiv::basechan::clearBit;
using kiv::basechan::markFailed;
using kiv::basechan::setBit;
using kiv::basechan::testBit;

namespace {

constexpr int W = CHAN_SET_WORDS;
constexpr int kSetBits = W * 64;

int useEPoll = 0;
int ePfd = -1;

// Poll state, made on first use and made anew whenever it is smaller than the table
// (or than the caller's entries on top of every channel, so a poll never writes past
// its array).
struct pollfd *pool = nullptr;
int *pool2chanMap = nullptr;
int poolSize = 0;
int *readyList = nullptr;
int readySize = 0;

baseChannel *table()
{
    baseChannel *t = nullptr;
    chanData_(&t);
    return t;
}

bool buffered(const baseChannel &c)
{
    return c.send != nullptr && c.recv != nullptr;
}

bool sendPending(const baseChannel &c)
{
    return c.send != nullptr && c.send->forw != c.send;
}

// Takes part in the loops: a datagram channel only as a server, a stream connection
// only while connecting or with queues (a blocking client socket or a descriptor
// adopted without queues never does), a listening stream socket always.
bool eligible(const baseChannel &c)
{
    if (c.state == CH_INACTIVE || c.state == CH_FREE || c.handle < 0)
        return false;
    if (c.type == CH_TYPE_UDP && c.state != CH_LISTENING)
        return false;
    if (c.type == CH_TYPE_TCP && c.state != CH_CONNECTING && c.send == nullptr &&
        c.recv == nullptr)
        return false;
    return true;
}

// A pending connect that the system reported on. On Linux a refused connect shows as
// writable (and readable, POLLERR, POLLHUP), never in the exception set, so the
// socket's pending error decides: 0 connects the channel with its queues; any other
// value marks it failed with code 3. Queues that cannot be made mark it failed with
// code 23 and leave it connecting, so the next round tries again.
bool finishConnect(int chan, uint64_t *out)
{
    baseChannel &c = table()[chan];
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(c.handle, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        err = errno;
    if (err != 0) {
        markFailed(chan, out, 3);
        return false;
    }
    if (!kiv::basechan::makeQueues(c)) {
        markFailed(chan, out, 23);
        return false;
    }
    c.state = CH_CONNECTED;
    return true;
}

int pollMs(const struct timeval *tv)
{
    if (tv == nullptr)
        return -1;
    long long ms = static_cast<long long>(tv->tv_sec) * 1000 + tv->tv_usec / 1000;
    if (ms < 0)
        return 0;
    return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

// Room for n caller entries on top of every channel; false when memory ran out.
bool pollRoom(int n)
{
    int need = getChanMaxSize_();
    if (n + chanIndex_() > need)
        need = n + chanIndex_();
    if (pool != nullptr && poolSize >= need)
        return true;
    kiv::basechan::freePollState();
    pool = static_cast<struct pollfd *>(calloc(need > 0 ? need : 1, sizeof(struct pollfd)));
    pool2chanMap = static_cast<int *>(calloc(need > 0 ? need : 1, sizeof(int)));
    if (pool == nullptr || pool2chanMap == nullptr) {
        kiv::basechan::freePollState();
        return false;
    }
    poolSize = need;
    return true;
}

}  // namespace

namespace kiv::basechan {

void freePollState()
{
    free(pool);
    free(pool2chanMap);
    pool = nullptr;
    pool2chanMap = nullptr;
    poolSize = 0;
}

}  // namespace kiv::basechan

extern "C" {

void doread_more(int chan, uint64_t *out)
{
    doread(chan, out, 1);
    uint64_t *failed = out + 2 * W;
    if (testBit(failed, chan))
        return;
    int fd = table()[chan].handle;
    for (int i = 0; i < 100; i++) {
        // What select would report on the descriptor alone: end of file and errors
        // count as readable, urgent data as an exception.
        struct pollfd p = {fd, POLLIN | POLLPRI, 0};
        if (poll(&p, 1, 0) <= 0)
            return;
        if (p.revents & POLLPRI) {
            setBit(failed, chan);
            return;
        }
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR)))
            return;
        doread(chan, out, 1);
    }
}

int chanSelectLocal_(int bounded, uint64_t *in, uint64_t *out, uint64_t *readMore,
                     struct timeval *timeout)
{
    uint64_t *rd = in;
    uint64_t *wr = in + W;
    uint64_t *ex = in + 2 * W;
    memset(wr, 0, sizeof(uint64_t) * W);
    memset(ex, 0, sizeof(uint64_t) * W);
    baseChannel *t = table();
    int index = t != nullptr ? chanIndex_() : 0;
    int maxfd = -1;
    for (int chan = 0; chan < index; chan++) {
        baseChannel &c = t[chan];
        if (c.state == CH_INACTIVE || c.handle < 0)
            continue;
        if (c.state == CH_FREE) {
            vq_syslog(3, _i18n_msg_get(vq_catd, 23, 5001, "%s: channel %d has socket %d but in %s state!"),
                      "chanSelect_", chan, c.handle, "CH_FREE");
            continue;
        }
        if ((c.type != CH_TYPE_UDP || c.state == CH_LISTENING) && (logclass & LC_COMM))
            vq_syslog(10, "chanSelect_: Considering channel %d handle %d state %d type %d", chan,
                      c.handle, c.state, c.type);
        if (!eligible(c) || c.handle >= kSetBits)
            continue;
        if (c.state == CH_CONNECTING) {
            setBit(wr, c.handle);
        } else {
            if (logclass & LC_COMM)
                vq_syslog(10, "chanSelect_: Adding channel %d handle %d ", chan, c.handle);
            setBit(rd, c.handle);
            setBit(ex, c.handle);
            if (sendPending(c))
                setBit(wr, c.handle);
        }
        if (c.handle > maxfd)
            maxfd = c.handle;
    }
    int nfds = bounded ? maxfd + 1 : kSetBits;
    // The sets are passed to the system as they are: the kernel takes a set of any
    // width up to its descriptor table, so no fd_set macro (1024 bits) is involved.
    int n = select(nfds, reinterpret_cast<fd_set *>(rd), reinterpret_cast<fd_set *>(wr),
                   reinterpret_cast<fd_set *>(ex), timeout);
    if (n < 0)
        return n;
    // The system did not look at descriptors from nfds on: none of them is ready.
    for (int fd = nfds; fd < kSetBits && fd % 64 != 0; fd++)
        clearBit(rd, fd);
    for (int w = (nfds + 63) / 64; w < W; w++)
        rd[w] = 0;
    if (n == 0)
        return 0;
    memset(out, 0, sizeof(uint64_t) * 3 * W);
    uint64_t *ready = out;
    uint64_t *writable = out + W;
    uint64_t *failed = out + 2 * W;
    for (int chan = 0; chan < index; chan++) {
        baseChannel &c = t[chan];
        if (!eligible(c) || c.handle >= kSetBits)
            continue;
        int fd = c.handle;
        bool own = buffered(c) || c.state == CH_CONNECTING;
        if (testBit(ex, fd)) {
            setBit(failed, chan);
        } else if (c.state == CH_CONNECTING) {
            if (testBit(wr, fd) && finishConnect(chan, out))
                setBit(writable, chan);
        } else if (own) {
            if (testBit(rd, fd)) {
                if (readMore != nullptr && testBit(readMore, chan))
                    doread_more(chan, out);
                else
                    doread(chan, out, 0);
                if (!testBit(ready, chan) && !testBit(failed, chan))
                    n--;
            }
            if (sendPending(c) && testBit(wr, fd))
                dowrite(chan, out);
            setBit(writable, chan);
        } else {
            if (testBit(rd, fd))
                setBit(ready, chan);
            if (testBit(wr, fd))
                setBit(writable, chan);
        }
        if (own) {
            clearBit(rd, fd);
            clearBit(wr, fd);
            clearBit(ex, fd);
        }
    }
    return n;
}

int chanSelect_(uint64_t *in, uint64_t *out, struct timeval *timeout)
{
    return chanSelectLocal_(0, in, out, nullptr, timeout);
}

int chanSelect2_(uint64_t *in, uint64_t *out, struct timeval *timeout)
{
    return chanSelectLocal_(1, in, out, nullptr, timeout);
}

int chanSelectReadMore(uint64_t *in, uint64_t *out, uint64_t *readMore, struct timeval *timeout)
{
    return chanSelectLocal_(0, in, out, readMore, timeout);
}

int chanPoll2_(struct pollfd *fds, int n, baseChannel **tablep, int *count, int *ready,
               struct timeval *timeout)
{
    if (useEPoll)
        return chanEPoll_(fds, n, tablep, count, ready, timeout);
    if (n < 0 || (n > 0 && fds == nullptr))
        n = 0;
    if (!pollRoom(n)) {
        vqerrno = 98;
        return -1;
    }
    baseChannel *t = table();
    int index = t != nullptr ? chanIndex_() : 0;
    int m = 0;
    for (int i = 0; i < n; i++) {
        if (fds[i].fd < 0)
            continue;
        pool[m] = {fds[i].fd, fds[i].events, 0};
        pool2chanMap[m++] = -(i + 1);
    }
    for (int chan = 0; chan < index; chan++)
        t[chan].revents2 = 0;
    for (int chan = 0; chan < index; chan++) {
        baseChannel &c = t[chan];
        if (!eligible(c))
            continue;
        short events = c.state == CH_CONNECTING ? POLLOUT
                                                : static_cast<short>(POLLIN | (sendPending(c) ? POLLOUT : 0));
        pool[m] = {c.handle, events, 0};
        pool2chanMap[m++] = chan;
    }
    int nlist = 0;
    auto list = [&](int chan) {
        if (ready != nullptr)
            ready[nlist] = chan;
        nlist++;
    };
    if (count != nullptr)
        *count = 0;
    if (tablep != nullptr)
        *tablep = t;
    if (m == 0)
        return 0;
    int nready = poll(pool, static_cast<nfds_t>(m), pollMs(timeout));
    if (nready <= 0)
        return nready;
    for (int z = 0; z < m; z++) {
        int key = pool2chanMap[z];
        short rev = pool[z].revents;
        if (key < 0) {
            fds[-key - 1].revents = rev;
            continue;
        }
        baseChannel &c = t[key];
        if (c.handle < 0)
            continue;
        if (rev != 0 && (logclass & LC_COMM))
            vq_syslog(7, "%s: max %d nready %d chan %d z %d revents %d", "chanPoll2_()",
                      getChanMaxSize_(), nready, key, z, rev);
        if (c.state == CH_CONNECTING) {
            if ((rev & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) && !finishConnect(key, nullptr)) {
                list(key);
                continue;
            }
            c.revents2 |= 4;
            continue;
        }
        if (rev & (POLLHUP | POLLERR | POLLNVAL)) {
            // A peer that sends its last message and hangs up at once: the message is
            // read first and reported ready beside the failure, so it is not lost; a
            // whole message already waiting is reported too. A descriptor in error (or
            // no longer open) is marked failed now as a failed read would be, or the
            // loop would find it again on every round without ever reading it.
            if ((rev & POLLIN) && !(rev & POLLNVAL)) {
                if (buffered(c))
                    doread(key, nullptr, 0);
                else
                    c.revents2 |= 1;
            }
            int waiting = (c.revents2 & 1) | (buffered(c) && chanNoMsg(key) == 0 ? 1 : 0);
            if (rev & (POLLERR | POLLNVAL))
                markFailed(key, nullptr, 11);
            c.revents2 = waiting | 8;
            list(key);
            continue;
        }
        bool listed = false;
        if (buffered(c)) {
            if (rev & POLLIN) {
                doread(key, nullptr, 0);
                if (c.revents2 & (1 | 8)) {
                    list(key);
                    listed = true;
                } else {
                    nready--;
                }
            }
            if ((rev & POLLOUT) && sendPending(c)) {
                dowrite(key, nullptr);
                if ((c.revents2 & 8) && !listed)
                    list(key);
            }
            c.revents2 |= 4;
        } else {
            if (rev & POLLIN) {
                c.revents2 |= 1;
                list(key);
            }
            if (rev & POLLOUT)
                c.revents2 |= 4;
        }
    }
    if (count != nullptr)
        *count = nlist;
    return nready;
}

int chanPoll_(struct pollfd *fds, int n, baseChannel **tablep, struct timeval *timeout)
{
    int need = getChanMaxSize_() > 0 ? getChanMaxSize_() : 1;
    if (readyList == nullptr || readySize < need) {
        free(readyList);
        readySize = 0;
        readyList = static_cast<int *>(calloc(need, sizeof(int)));
        if (readyList == nullptr) {
            vqerrno = 98;
            return -1;
        }
        readySize = need;
    }
    int listed = 0;
    return chanPoll2_(fds, n, tablep, &listed, readyList, timeout);
}

void setUseEPoll(int)
{
    useEPoll = 0;
}

int chanEPoll_(struct pollfd *, int, baseChannel **, int *, int *, struct timeval *)
{
    return 0;
}

void closeEPollSocket(void)
{
    if (ePfd >= 0)
        close(ePfd);
    ePfd = -1;
}

}
