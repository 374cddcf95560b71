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
#include "nameservice/resolverseam.h"
#include "nameservice/sockaddr.h"

using kiv::baselc::LC_TRACE;

namespace kiv::ns {

namespace {

constexpr int kTextBuf = 1024;

void closeEnds(Instance &I)
{
    if (I.toChild >= 0)
        close(I.toChild);
    if (I.fromChild >= 0)
        close(I.fromChild);
    I.toChild = I.fromChild = -1;
    I.connected = 0;
}

// Reaps children that were left to end by themselves, as far as they have.
void reapDetached(Instance &I)
{
    auto &d = I.detached;
    for (size_t i = 0; i < d.size();) {
        pid_t r = waitpid(d[i], nullptr, WNOHANG);
        if (r == d[i] || (r < 0 && errno != EINTR)) {
            d[i] = d.back();
            d.pop_back();
        } else {
            i++;
        }
    }
}

// A child whose pipes were closed ends when it reads end of file. It keeps its
// process id until a new child replaces it (then it is reaped once it has ended) or
// a call without time-out stops it; one that has already ended is reaped now.
void detach(Instance &I)
{
    closeEnds(I);
    if (I.serverPid > 0) {
        pid_t r = waitpid(I.serverPid, nullptr, WNOHANG);
        if (r == I.serverPid || (r < 0 && errno == ECHILD))
            I.serverPid = -1;
    }
}

void killAndReap(Instance &I)
{
    if (I.serverPid > 0) {
        kill(I.serverPid, SIGTERM);
        while (waitpid(I.serverPid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    I.serverPid = -1;
}

// Writes to a pipe whose reader may be gone without the process being killed by
// SIGPIPE: the signal is held for the calling thread and a signal this write raised
// is taken before the mask is restored.
int writeNoSigpipe(int fd, const void *buf, int n)
{
    return kiv::withSigpipeHeld([&] { return my_b_write_fix(fd, buf, n); });
}

// The resolver process: answers requests until its request pipe fails. It never logs
// (a lock held by another thread at fork time would block it for ever) and ends with
// _exit, so nothing of the parent's exit handling runs twice.
[[noreturn]] void serve(int in, int out)
{
    for (int sig = 1; sig <= 48; sig++)
        my_Signal_(sig, SIG_DFL);
    sigset_t all;
    sigemptyset(&all);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
    for (;;) {
        int len = 0;
        if (my_b_read_fix(in, &len, 4) != 4 || len < 0 || len >= kTextBuf)
            break;
        char text[kTextBuf];
        memset(text, 0, sizeof(text));
        if (my_b_read_fix(in, text, len) != len)
            break;
        char reply = '0';
        if (strstr(text, "NAME") != nullptr) {
            struct addrinfo *res = nullptr;
            if (my_getaddrinfo_(text + 4, -1, AI_CANONNAME, 0, SOCK_STREAM, &res) == 0) {
                resolver().freeaddrinfo(res);
                reply = '1';
            }
        } else {
            union {
                struct sockaddr_storage ss;
                char bytes[256];
            } u;
            memset(&u, 0, sizeof(u));
            char host[1025];
            const struct sockaddr *sa = reinterpret_cast<struct sockaddr *>(&u.ss);
            if (sockaddr_pton(&u.ss, text + 4) == 0 &&
                resolver().getnameinfo(sa, static_cast<socklen_t>(sockaddr_size(sa)), host, sizeof(host), nullptr, 0,
                                       NI_NAMEREQD) == 0)
                reply = '1';
        }
        if (my_b_write_fix(out, &reply, 1) != 1)
            break;
    }
    close(in);
    close(out);
    _exit(255);
}

}  // namespace

void stopResolver(Instance &I)
{
    closeEnds(I);
    killAndReap(I);
    reapDetached(I);
}

int resolveHostByDNS(Instance &I, const char *text, int kind, int timeoutMs)
{
    const char *fn = "resolveHostByDNS";
    logc(I, LC_TRACE, 7, "%s: Entering ...", fn);
    if (text == nullptr)
        return 3;
    reapDetached(I);

    if (I.connected) {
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
        int in[2], out[2];
        if (pipe(in) != 0) {
            log(I, 3, "%s: %s() failed, %s", fn, "pipe(in)", strerror(errno));
            return 3;
        }
        if (pipe(out) != 0) {
            log(I, 3, "%s: %s() failed, %s", fn, "pipe(out)", strerror(errno));
            close(in[0]);
            close(in[1]);
            return 3;
        }
        if (I.serverPid > 0) {
            // A detached process from an earlier probe: reaped once it has ended.
            I.detached.push_back(I.serverPid);
            I.serverPid = -1;
        }
        pid_t pid = fork();
        if (pid < 0) {
            log(I, 3, "%s: %s() failed, %s", fn, "fork", strerror(errno));
            close(in[0]);
            close(in[1]);
            close(out[0]);
            close(out[1]);
            return 3;
        }
        if (pid == 0) {
            close(in[1]);
            close(out[0]);
            serve(in[0], out[1]);
        }
        I.serverPid = pid;
        close(in[0]);
        close(out[1]);
        I.toChild = in[1];
        I.fromChild = out[0];
        I.connected = 1;
        log(I, 6, "%s: new name resolution server <%d> created", fn, static_cast<int>(pid));
    }

    char request[kTextBuf];
    snprintf(request, sizeof(request), kind == 1 ? "NAME%s" : "ADDR%s", text);
    int len = static_cast<int>(strlen(request));
    int cc = writeNoSigpipe(I.toChild, &len, 4);
    bool sent = cc == 4;
    if (sent) {
        cc = writeNoSigpipe(I.toChild, request, len);
        sent = cc == len;
    }
    if (!sent) {
        log(I, 3, "%s: my_b_write_fix <%s> failed, cc=%d: %s", fn, request, cc, strerror(errno));
        detach(I);
        return 3;
    }
    logc(I, LC_TRACE, 7, "%s: my_b_write_fix <%s> ok", fn, text);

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
        if (cc != 1) {
            log(I, 3, "%s: my_b_read_fix failed, cc=%d: %s", fn, cc, strerror(errno));
            result = 3;
        } else if (reply == '0') {
            logc(I, LC_TRACE, 6, "%s: host <%s> resolution failed, in time", fn, text);
            return 1;
        } else {
            logc(I, LC_TRACE, 7, "%s: host <%s> successfully resolved in time", fn, text);
            return 0;
        }
    }
    closeEnds(I);
    killAndReap(I);
    return result;
}

int nbGetaddrinfo(Instance &I, const char *host, int port, int flags, int family, int socktype,
                  struct addrinfo **out)
{
    logc(I, LC_TRACE, 7, "%s: Entering ... for %s", "nb_my_getaddrinfo_()", host ? host : "");
    if (host != nullptr) {
        if (I.lookupTimeout < 0) {
            stopResolver(I);
        } else {
            int r = resolveHostByDNS(I, host, 1, I.lookupTimeout);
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

int my_b_read_fix(int fd, void *buf, int n)
{
    if (n <= 0)
        return n;
    auto *p = static_cast<char *>(buf);
    int done = 0;
    int attempts = n > 3072000 ? 300000 : 3000;
    while (done < n && attempts-- > 0) {
        ssize_t r = read(fd, p + done, static_cast<size_t>(n - done));
        if (r > 0) {
            done += static_cast<int>(r);
        } else if (r == 0) {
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
    int ms = -1;
    if (timeout != nullptr) {
        long long t = static_cast<long long>(timeout->tv_sec) * 1000 + timeout->tv_usec / 1000;
        ms = t > 2147483647LL ? 2147483647 : static_cast<int>(t < 0 ? 0 : t);
    }
    struct pollfd p = {fd, POLLIN, 0};
    for (;;) {
        int r = poll(&p, 1, ms);
        if (r < 0 && errno == EINTR)
            continue;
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
    act.sa_flags = 0;
    sigemptyset(&act.sa_mask);
    sigaddset(&act.sa_mask, sig);
    if (sigaction(sig, &act, &old) != 0)
        return SIG_ERR;
    return old.sa_handler;
}

}
