// Exact-length I/O on descriptors, connects with time-outs and readiness waits.
#include "baselib/chan/fixio.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <initializer_list>

#include "baselib/baselog.h"
#include "baselib/os/basesignal.h"
#include "baselib/params.h"
#include "baselib/vqerrno.h"
#include "foundation/baselogclass.h"
#include "foundation/sigpipe.h"

using namespace kiv::baselc;

namespace {

// Time-out in ms that getIOTimeOut works out on first use and then keeps. A value below 1 means it
// is not yet known, which is how resetIOTimeOut makes the next call read the parameter again.
int ioTimeOutMs = 0;

// The product is formed in long long because seconds since 1970 times 1000000 do not fit a 32-bit
// int.
long long nowUsec()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// SO_TYPE is asked for only to see whether the call succeeds; the type itself is dropped.
bool isSocket(int fd)
{
    int type = 0;
    socklen_t len = sizeof(type);
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
}

// The non-blocking exact loop shared by the reads and the writes: sleeps timeout /
// divisor ms after every attempt that leaves bytes, ETIMEDOUT after the time-out.
template <typename Step>
int nbFix(int count, int timeoutMs, int divisor, bool reading, Step step)
{
    // The clock starts before the first attempt and progress does not restart it, so the time-out
    // covers the whole transfer, not each piece.
    long long start = nowUsec();
    int done = 0;
    for (;;) {
        long n = step(done, count - done);
        // With count 10 and a first step that moves 4 bytes, done becomes 4 and the next step is
        // called with offset 4 and length 6.
        if (n > 0) {
            done += static_cast<int>(n);
            if (done == count)
                return count;
        } else if (n == 0 && reading) {
            // End of file sets no errno of its own, so one is supplied here. A write that returns
            // 0 goes on to the time check and is tried again.
            errno = ECONNRESET;
            return 0;
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            if (!reading && errno == EPIPE)
                vqerrno = 42;
            return 0;
        }
        // Checked after the attempt, so even a time-out of 0 gets one try. The caller also sees 0
        // when part of the bytes had already moved.
        if (nowUsec() - start > static_cast<long long>(timeoutMs) * 1000) {
            errno = ETIMEDOUT;
            return 0;
        }
        // The divisor sets the pace: 2000 ms with divisor 20 sleeps 100 ms between attempts, while
        // divisor 2 sleeps half the time-out each time.
        millisleep_(timeoutMs / divisor);
    }
}

}  // namespace

namespace kiv::basechan {

long writeNoSigpipe(int fd, const void *buf, unsigned long n)
{
    if (isSocket(fd)) {
        long rc = send(fd, buf, n, MSG_NOSIGNAL);
        // Only ENOTSOCK goes on to the plain write; other failures of send, EPIPE among them, are
        // returned with errno as send left it.
        if (rc >= 0 || errno != ENOTSOCK)
            return rc;
    }
    return kiv::withSigpipeHeld([&] { return static_cast<long>(::write(fd, buf, n)); });
}

int waitReadableMs(int fd, int timeoutMs)
{
    // tv_usec must stay below a million, so 2500 ms is split into 2 s and 500000 microseconds.
    struct timeval tv = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    int rc = rd_select_(fd, timeoutMs > 0 ? &tv : nullptr);
    if (rc < 0) {
        vqerrno = 71;
        return -1;
    }
    if (rc == 0) {
        vqerrno = 12;
        return -1;
    }
    return 0;
}

void setCloexec(int fd)
{
    // The present flags are read first so that setting FD_CLOEXEC keeps the others; if they cannot
    // be read, nothing is changed and nothing reported.
    int f = fcntl(fd, F_GETFD);
    if (f >= 0)
        fcntl(fd, F_SETFD, f | FD_CLOEXEC);
}

void resetIOTimeOut()
{
    ioTimeOutMs = 0;
}

}  // namespace kiv::basechan

using kiv::basechan::writeNoSigpipe;

extern "C" {

int b_read_fix(int fd, char *buf, int count)
{
    // The limit counts read calls, not time, and partial or interrupted reads use it up too. 3000
    // tries for 3072000 bytes need 1024 bytes per read on average; larger counts get the higher
    // limit.
    long tries = count <= 3072000 ? 3000 : 30000000;
    int left = count;
    while (left > 0 && tries-- > 0) {
        ssize_t n = read(fd, buf, left);
        if (n > 0) {
            buf += n;
            left -= static_cast<int>(n);
        } else if (n == 0) {
            errno = ECONNRESET;
            return 0;
        } else if (errno != EINTR) {
            // EAGAIN ends the read here as well, so a descriptor in non-blocking mode belongs with
            // nb_read_fix instead.
            return 0;
        }
    }
    return left == 0 ? count : 0;
}

int b_write_fix(int fd, char *buf, int count)
{
    int left = count;
    // Short writes, writes of 0 bytes and interrupted ones each use one of the 3000 tries,
    // whatever the count.
    for (int tries = 0; left > 0 && tries < 3000; tries++) {
        long n = writeNoSigpipe(fd, buf, left);
        if (n > 0) {
            buf += n;
            left -= static_cast<int>(n);
        } else if (n < 0 && errno != EINTR) {
            vqerrno = 7;
            return 0;
        }
    }
    if (left > 0) {
        vqerrno = 7;
        if (logclass & LC_COMM)
            vq_syslog(9, "b_write_fix(): sent %d bytes out of %d bytes", count - left, count);
        return 0;
    }
    return count;
}

int nb_write_fix(int fd, char *buf, int count)
{
    return nbFix(count, getIOTimeOut(), 20, false,
                 [&](int at, int n) { return writeNoSigpipe(fd, buf + at, n); });
}

int nb_write_fix2(int fd, char *buf, int count, int timeoutMs)
{
    return nbFix(count, timeoutMs, 2, false,
                 [&](int at, int n) { return writeNoSigpipe(fd, buf + at, n); });
}

int nb_read_fix(int fd, char *buf, int count)
{
    if (logclass & LC_TRACE)
        vq_syslog(7, "nb_read_fix: Entering this routine...");
    return nbFix(count, getIOTimeOut(), 20, true,
                 [&](int at, int n) { return static_cast<long>(read(fd, buf + at, n)); });
}

int nb_read_fix2(int fd, char *buf, int count, int timeoutMs)
{
    if (logclass & LC_TRACE)
        vq_syslog(7, "nb_read_fix: Entering this routine...");
    return nbFix(count, timeoutMs, 2, true,
                 [&](int at, int n) { return static_cast<long>(read(fd, buf + at, n)); });
}

int nb_read_timeout(int sock, char *buf, int count, int timeoutSec)
{
    int left = count;
    while (left > 0) {
        // Built anew for each wait because fd_select may change it. Each piece therefore gets the
        // full seconds: data arriving in two halves may take nearly twice timeoutSec.
        struct timeval tv = {timeoutSec, 0};
        int rc = rd_select_(sock, &tv);
        if (rc < 0) {
            vqerrno = 71;
            return 0;
        }
        if (rc == 0) {
            vqerrno = 12;
            return 0;
        }
        // A socket reported readable can still have nothing to give, so EAGAIN and EINTR lead back
        // to the wait instead of ending the read.
        ssize_t n = recv(sock, buf, left, 0);
        if (n > 0) {
            buf += n;
            left -= static_cast<int>(n);
        } else if (n == 0) {
            errno = ECONNRESET;
            return 0;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return 0;
        }
    }
    return count;
}

int fd_select(int fd, int *events, struct timeval *timeout)
{
    if (events == nullptr || fd < 0) {
        vqerrno = 3;
        return -1;
    }
    int want = *events;
    int rc;
    // An fd_set has room only for descriptors below FD_SETSIZE, and FD_SET beyond that would write
    // outside it, so higher numbers go to poll.
    if (fd < FD_SETSIZE) {
        struct timeval entry = timeout != nullptr ? *timeout : timeval{0, 0};
        fd_set rs, ws, es;
        // select overwrites the sets and may overwrite the time-out, so both are set up again
        // after a signal; the interrupted wait then starts over with its full time.
        do {
            FD_ZERO(&rs);
            FD_ZERO(&ws);
            FD_ZERO(&es);
            if (want & 1)
                FD_SET(fd, &rs);
            if (want & 2)
                FD_SET(fd, &ws);
            if (want & 4)
                FD_SET(fd, &es);
            if (timeout != nullptr)
                *timeout = entry;
            rc = select(fd + 1, &rs, &ws, &es, timeout);
        } while (rc < 0 && errno == EINTR);
        if (rc < 0)
            return -1;
        *events = (FD_ISSET(fd, &rs) ? 1 : 0) | (FD_ISSET(fd, &ws) ? 2 : 0) |
                  (FD_ISSET(fd, &es) ? 4 : 0);
        return rc;
    }
    if (logclass & LC_TRACE)
        vq_syslog(7, "fd_select: fd <%d>, rweEvent <%d>, using poll()", fd, want);
    // poll reports errors, hang-ups and bad descriptors without being asked, so bit 4 needs no
    // request here and may come back even when the caller did not want it.
    struct pollfd p = {fd, 0, 0};
    if (want & 1)
        p.events |= POLLIN;
    if (want & 2)
        p.events |= POLLOUT;
    int ms = timeout != nullptr ? static_cast<int>(timeout->tv_sec) * 1000 : -1;
    do {
        p.revents = 0;
        rc = poll(&p, 1, ms);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0)
        return -1;
    *events = ((p.revents & POLLIN) ? 1 : 0) | ((p.revents & POLLOUT) ? 2 : 0) |
              ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) ? 4 : 0);
    return rc;
}

int rd_select_(int fd, struct timeval *timeout)
{
    int events = 1;
    return fd_select(fd, &events, timeout);
}

int detectTimeout_(int fd, int timeoutSec)
{
    return kiv::basechan::waitReadableMs(fd, timeoutSec > 0 ? timeoutSec * 1000 : 0);
}

// Threads share the alarm, so the connect waits with poll instead: non-blocking
// connect, one wait of the time-out, the pending error, and the socket's own mode
// put back.
int b_connect_(int sock, const struct sockaddr *addr, socklen_t len, int timeoutSec)
{
    int flags = fcntl(sock, F_GETFL);
    if (flags < 0)
        return -1;
    if (fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0)
        return -1;
    int rc = connect(sock, addr, len);
    int err = rc == 0 ? 0 : errno;
    // Only EINPROGRESS leads to the wait; success at once and other errors go straight to putting
    // the mode back.
    if (rc < 0 && err == EINPROGRESS) {
        struct pollfd p = {sock, POLLOUT, 0};
        int ms = timeoutSec > 0 ? timeoutSec * 1000 : -1;
        long long deadline = nowUsec() + static_cast<long long>(ms) * 1000;
        for (;;) {
            rc = poll(&p, 1, ms);
            if (rc >= 0 || errno != EINTR)
                break;
            // After a signal only the rest of the time is waited, rounded up so as not to stop
            // early: 1500 microseconds left give 2 ms. Past the deadline poll gets 0 and just
            // looks once more.
            if (timeoutSec > 0) {
                long long left = deadline - nowUsec();
                ms = left > 0 ? static_cast<int>((left + 999) / 1000) : 0;
            }
        }
        if (rc < 0) {
            err = errno;
        } else if (rc == 0) {
            err = ETIMEDOUT;
        } else {
            // Writable says that the connect has ended, not how; SO_ERROR puts 0 or the cause of
            // the failure into err.
            socklen_t elen = sizeof(err);
            if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &elen) < 0)
                err = errno;
        }
    }
    // Done before errno is set, since fcntl could overwrite it.
    fcntl(sock, F_SETFL, flags);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

int nb_connect(int sock, const struct sockaddr *addr, socklen_t len, int timeoutSec)
{
    if (sock < 0 || addr == nullptr || len < 1) {
        vqerrno = 3;
        return -1;
    }
    // The socket's mode is not changed here: on a blocking socket connect itself waits and
    // timeoutSec has no effect.
    if (connect(sock, addr, len) == 0)
        return 0;
    if (errno != EINPROGRESS)
        return -1;
    // 6 is writable (2) plus exceptional (4).
    int events = 6;
    struct timeval tv = {timeoutSec, 0};
    int rc = fd_select(sock, &events, timeoutSec >= 0 ? &tv : nullptr);
    if (rc == 0) {
        vqerrno = 12;
        return -1;
    }
    if (rc < 0) {
        vqerrno = 71;
        return -1;
    }
    // A refused connect shows as writable, so only the pending error tells.
    int err = 0;
    socklen_t elen = sizeof(err);
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &elen) < 0)
        err = errno;
    if (err != 0) {
        errno = err;
        vqerrno = 70;
        return -1;
    }
    return (events & 4) ? -1 : 0;
}

int b_accept_(int sock, struct sockaddr *addr, socklen_t *len)
{
    sigset_t newMask, oldMask;
    blockSigs_(0, &newMask, &oldMask);
    socklen_t size = len != nullptr ? *len : 0;
    int rc = accept(sock, addr, len != nullptr ? &size : nullptr);
    // Kept across the mask change so that the caller sees the error of accept.
    int saved = errno;
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    errno = saved;
    return rc;
}

int blockSigs_(int sig, sigset_t *newMask, sigset_t *oldMask)
{
    // The set starts full and the exceptions are taken out. SIG_BLOCK only adds to the thread's
    // mask, so an excepted signal that was blocked before stays blocked.
    sigfillset(newMask);
    if (sig != 0)
        sigdelset(newMask, sig);
    for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGFPE, SIGBUS, SIGSEGV, SIGPIPE,
                  SIGTERM})
        sigdelset(newMask, s);
    return pthread_sigmask(SIG_BLOCK, newMask, oldMask);
}

void unblocksig(int sig)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

int getIOTimeOut(void)
{
    // A parameter of 5 gives 5000 ms; a missing, zero or non-numeric one gives 2000. Later changes
    // of the parameter are not seen until resetIOTimeOut.
    if (ioTimeOutMs < 1) {
        const char *v = kiv::genParam(kiv::gp::QRM_IO_TIMEOUT);
        int secs = v != nullptr ? atoi(v) : 0;
        ioTimeOutMs = secs > 0 ? secs * 1000 : 2000;
    }
    return ioTimeOutMs;
}

void alarmer_(int)
{
}

}
