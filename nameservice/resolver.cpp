/*
 * Puts a time limit on host look-ups by first asking a separate resolver process whether a name or
 * address resolves. nbGetaddrinfo and nbGetnameinfo send the question through resolveHostByDNS; on
 * a yes they repeat the look-up in their own process to get the data, and on a no or a time-out
 * they return EAI_NONAME. The process is kept for further questions, with its pipe ends, pid and
 * connected flag in the Instance. A request is a four-byte length and a text, the reply a single
 * character, and the two sides must stay in step, so a failed exchange gives the process up and
 * the next question starts a new one.
 */
#include "nameservice/resolver.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "foundation/baselogclass.h"
#include "foundation/sigpipe.h"
#include "nameservice/nsengine.h"
#include "nameservice/probeproc.h"
#include "nameservice/resolverseam.h"
#include "nameservice/sockaddr.h"

using kiv::baselc::LC_TRACE;

namespace kiv::ns {

namespace {

constexpr int kTextBuf = 1024;

using kiv::probe::closeEnds;
using kiv::probe::detach;
using kiv::probe::killAndReap;
using kiv::probe::reapDetached;

// Writes to a pipe whose reader may be gone without the process being killed by
// SIGPIPE: the signal is held for the calling thread and a signal this write raised
// is taken before the mask is restored.
int writeNoSigpipe(int fd, const void *buf, int n)
{
    return kiv::withSigpipeHeld([&] { return my_b_write_fix(fd, buf, n); });
}

// The resolver process's answer to one request text: '1' when it resolves.
char answer(const char *text)
{
    // Requests start with the four letters NAME or ADDR, which text + 4 skips. Only success or
    // failure matters here, so the address list is freed at once.
    if (strstr(text, "NAME") != nullptr) {
        struct addrinfo *res = nullptr;
        if (my_getaddrinfo_(text + 4, -1, AI_CANONNAME, 0, SOCK_STREAM, &res) != 0)
            return '0';
        resolver().freeaddrinfo(res);
        return '1';
    }
    union {
        struct sockaddr_storage ss;
        char bytes[256];
    } u;
    memset(&u, 0, sizeof(u));
    char host[1025];
    const struct sockaddr *sa = reinterpret_cast<struct sockaddr *>(&u.ss);
    // NI_NAMEREQD makes an address without a name an error; otherwise getnameinfo would succeed by
    // returning the numeric text.
    if (sockaddr_pton(&u.ss, text + 4) == 0 &&
        resolver().getnameinfo(sa, static_cast<socklen_t>(sockaddr_size(sa)), host, sizeof(host), nullptr, 0,
                               NI_NAMEREQD) == 0)
        return '1';
    return '0';
}

[[noreturn]] void serve(int in, int out)
{
    // The two lambdas turn the byte counts of the read and write helpers into success or failure.
    // kTextBuf - 1 is 1023, the longest text resolveHostByDNS can send from its buffer.
    kiv::probe::serveProbes(
        in, out, 0, kTextBuf - 1, [](int fd, void *b, int n) { return my_b_read_fix(fd, b, n) == n; },
        [](int fd, const void *b, int n) { return my_b_write_fix(fd, b, n) == n; }, answer);
}

}  // namespace

void stopResolver(Instance &I) { kiv::probe::stopProbe(I); }

// Returns 0 when the text resolves, 1 when it does not, 2 on a time-out, and 3 when the question
// could not be put or answered, which says nothing about the host. Kind 1 asks for a name, any
// other kind for an address.
int resolveHostByDNS(Instance &I, const char *text, int kind, int timeoutMs)
{
    const char *fn = "resolveHostByDNS";
    logc(I, LC_TRACE, 7, "%s: Entering ...", fn);
    if (text == nullptr)
        return 3;
    reapDetached(I);

    if (I.connected) {
        // Each reply is read before the next request goes out, so an idle pipe has nothing to
        // read. If it is readable, the process has ended or left a stray byte that would be taken
        // for the next answer; both cases give the process up. The zero time-out makes this a
        // check without waiting.
        struct timeval zero = {0, 0};
        int r = my_rd_select_(I.fromChild, &zero);
        if (r > 0) {
            log(I, 3, "%s: got exception", "my_rd_select_");
            detach(I);
        } else if (r < 0) {
            logc(I, LC_TRACE, 3, "%s: %s() failed, %s", fn, "my_rd_select_", strerror(errno));
            detach(I);
        }
    }

    if (!I.connected) {
        auto fail = [&](const char *what) { log(I, 3, "%s: %s() failed, %s", fn, what, strerror(errno)); };
        auto setDefault = [](int sig) { my_Signal_(sig, SIG_DFL); };
        if (kiv::probe::startProbe(I, fail, setDefault, serve) != 0)
            return 3;
        pid_t pid = I.serverPid;
        log(I, 6, "%s: new name resolution server <%d> created", fn, static_cast<int>(pid));
    }

    char request[kTextBuf];
    snprintf(request, sizeof(request), kind == 1 ? "NAME%s" : "ADDR%s", text);
    // The terminating null is not sent. For name web1 the text is NAMEweb1, so the process gets
    // the number 8 in four bytes and then eight characters.
    int len = static_cast<int>(strlen(request));
    int cc = writeNoSigpipe(I.toChild, &len, 4);
    bool sent = cc == 4;
    if (sent) {
        cc = writeNoSigpipe(I.toChild, request, len);
        sent = cc == len;
    }
    // After a partial request the process would take the next one for the missing rest, so it is
    // not used again.
    if (!sent) {
        log(I, 3, "%s: my_b_write_fix <%s> failed, cc=%d: %s", fn, request, cc, strerror(errno));
        detach(I);
        return 3;
    }
    logc(I, LC_TRACE, 7, "%s: my_b_write_fix <%s> ok", fn, text);

    // 2500 ms becomes 2 s and 500000 microseconds, which my_rd_select_ turns back into 2500. A
    // negative value ends up as 0 there and does not wait at all.
    struct timeval tv = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    int r = my_rd_select_(I.fromChild, &tv);
    int result;
    if (r == 0) {
        log(I, 3, "%s: failed to resolve host <%s>: communication  timeout", fn, text);
        result = 2;
    } else if (r < 0) {
        log(I, 3, "%s: %s() failed, %s", fn, "rd_select", strerror(errno));
        result = 3;
    } else {
        char reply = 0;
        cc = my_b_read_fix(I.fromChild, &reply, 1);
        // The pipe also counts as readable when the process has died; the read then finds the end
        // of the pipe and the result is 3.
        if (cc != 1) {
            log(I, 3, "%s: my_b_read_fix failed, cc=%d: %s", fn, cc, strerror(errno));
            result = 3;
        } else if (reply == '0') {
            logc(I, LC_TRACE, 6, "%s: host <%s> resolution failed, in time", fn, text);
            // A complete exchange returns directly, here and below, and leaves the process running
            // for the next question.
            return 1;
        } else {
            logc(I, LC_TRACE, 7, "%s: host <%s> successfully resolved in time", fn, text);
            return 0;
        }
    }
    // Reached after a time-out or a broken exchange. A late reply to this question must not be
    // read as the answer to the next, so the pipes and the process both go.
    closeEnds(I);
    killAndReap(I);
    return result;
}

int nbGetaddrinfo(Instance &I, const char *host, int port, int flags, int family, int socktype,
                  struct addrinfo **out)
{
    logc(I, LC_TRACE, 7, "%s: Entering ... for %s", "nb_my_getaddrinfo_()", host ? host : "");
    if (host != nullptr) {
        // A negative time-out means no limit: the resolver process is stopped and the look-up is
        // made directly.
        if (I.lookupTimeout < 0) {
            stopResolver(I);
        } else {
            int r = resolveHostByDNS(I, host, 1, I.lookupTimeout);
            // Result 3 is left out on purpose: it is a failure of the helper, not of the host, so
            // the direct look-up below still gets its chance.
            if (r == 1 || r == 2) {
                if (out != nullptr)
                    *out = nullptr;
                return EAI_NONAME;
            }
        }
    }
    return my_getaddrinfo_(host, port, flags, family, socktype, out);
}

int nbGetnameinfo(Instance &I, const struct sockaddr *sa, socklen_t salen, char *host, socklen_t hostlen,
                  char *serv, socklen_t servlen, int flags)
{
    char text[46];
    const char *t = sockaddr_ntop_address(sa, text, sizeof(text), 0);
    logc(I, LC_TRACE, 7, "%s: Entering ... for %s", "nb_getnameinfo()", t ? t : "<unknown>");
    if (I.lookupTimeout < 0) {
        stopResolver(I);
    } else {
        // If the address could not be turned into text, t is null, resolveHostByDNS returns 3, and
        // the direct call below decides the outcome.
        int r = resolveHostByDNS(I, t, 0, I.lookupTimeout);
        if (r == 1 || r == 2)
            return EAI_NONAME;
    }
    return resolver().getnameinfo(sa, salen, host, hostlen, serv, servlen, flags);
}

}  // namespace kiv::ns

using kiv::ns::core;

extern "C" {

int ns_setNSLookupTimeout(int ms)
{
    // Takes effect at the next look-up; a running resolver process is not stopped here even when
    // the value is negative.
    core().lookupTimeout = ms;
    return ms;
}

int nb_my_getaddrinfo_(const char *host, int port, int flags, int family, int socktype, struct addrinfo **out)
{
    return kiv::ns::nbGetaddrinfo(core(), host, port, flags, family, socktype, out);
}

int nb_getnameinfo(const struct sockaddr *sa, socklen_t salen, char *host, socklen_t hostlen, char *serv,
                   socklen_t servlen, int flags)
{
    return kiv::ns::nbGetnameinfo(core(), sa, salen, host, hostlen, serv, servlen, flags);
}

int ns_getnameinfo(const struct sockaddr *sa, socklen_t salen, char *host, socklen_t hostlen, char *serv,
                   socklen_t servlen, int flags)
{
    return nb_getnameinfo(sa, salen, host, hostlen, serv, servlen, flags);
}

int resolveHostByDNS(const char *text, int kind, int timeoutMs)
{
    return kiv::ns::resolveHostByDNS(core(), text, kind, timeoutMs);
}

// Reads exactly n bytes, joining short reads, and returns n or -1; bytes already taken are lost to
// the caller on failure. A count of 0 or less comes straight back.
int my_b_read_fix(int fd, void *buf, int n)
{
    if (n <= 0)
        return n;
    auto *p = static_cast<char *>(buf);
    int done = 0;
    // Bounds the number of read calls, interrupted ones included. 3000 calls cover 3072000 bytes
    // at an average of 1024 each; larger requests get 300000.
    int attempts = n > 3072000 ? 300000 : 3000;
    while (done < n && attempts-- > 0) {
        ssize_t r = read(fd, p + done, static_cast<size_t>(n - done));
        if (r > 0) {
            done += static_cast<int>(r);
        } else if (r == 0) {
            // The end of the stream sets no errno, so one is supplied for callers that print
            // strerror.
            errno = ECONNRESET;
            return -1;
        } else if (errno != EINTR) {
            return -1;
        }
    }
    return done == n ? n : -1;
}

int my_b_write_fix(int fd, const void *buf, int n)
{
    if (n <= 0)
        return n;
    const auto *p = static_cast<const char *>(buf);
    int done = 0;
    int attempts = 3000;
    // Short writes, writes of 0 bytes and interrupted calls are tried again, each using up an
    // attempt; any other error ends the loop at once.
    while (done < n && attempts-- > 0) {
        ssize_t w = write(fd, p + done, static_cast<size_t>(n - done));
        if (w > 0)
            done += static_cast<int>(w);
        else if (w < 0 && errno != EINTR)
            return -1;
    }
    return done == n ? n : -1;
}

// Waits with poll, so any descriptor number is safe; an interrupting signal restarts
// the wait with the same time-out.
int my_rd_select_(int fd, struct timeval *timeout)
{
    // A null time-out waits without limit, which poll expresses as -1.
    int ms = -1;
    if (timeout != nullptr) {
        long long t = static_cast<long long>(timeout->tv_sec) * 1000 + timeout->tv_usec / 1000;
        // Keeps the value within what poll's int can hold: 3000000 seconds would be 3000000000 ms
        // and is cut to 2147483647. Negative times become 0 so that they cannot turn into an
        // endless wait.
        ms = t > 2147483647LL ? 2147483647 : static_cast<int>(t < 0 ? 0 : t);
    }
    struct pollfd p = {fd, POLLIN, 0};
    for (;;) {
        int r = poll(&p, 1, ms);
        if (r < 0 && errno == EINTR)
            continue;
        // poll reports a descriptor that is not open as an event with a positive result; here it
        // becomes a failure with EBADF, as select would give.
        if (r > 0 && (p.revents & POLLNVAL)) {
            errno = EBADF;
            return -1;
        }
        return r;
    }
}

void (*my_Signal_(int sig, void (*handler)(int)))(int)
{
    struct sigaction act, old;
    memset(&act, 0, sizeof(act));
    act.sa_handler = handler;
    // Without SA_RESTART a caught signal can interrupt a blocking read or write with EINTR, which
    // the loops above handle. The handler also stays installed after it has run.
    act.sa_flags = 0;
    sigemptyset(&act.sa_mask);
    sigaddset(&act.sa_mask, sig);
    if (sigaction(sig, &act, &old) != 0)
        return SIG_ERR;
    return old.sa_handler;
}

}
