// The bookkeeping of a forked look-up probe process, shared by the name service's
// resolver process and the base library's: starting it with its two pipes, closing
// the caller's ends, terminating it, and reaping every child that was terminated or
// left to end by itself, so no zombie stays behind. P is any record with the members
// serverPid, connected, toChild, fromChild (descriptors, -1 when closed) and detached
// (a vector of process ids of children left to end at end of file).
//
// The child side reads length-prefixed requests and answers one byte each; it never
// logs (a lock held by another thread at fork time would block it for ever) and ends
// with _exit, so nothing of the parent's exit handling runs twice.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kiv::probe {

// The probe child's request buffer: the longest text it takes, and its terminator.
inline constexpr int kTextMax = 1024;

template <class P>
void closeEnds(P &p)
{
    if (p.toChild >= 0)
        close(p.toChild);
    if (p.fromChild >= 0)
        close(p.fromChild);
    p.toChild = p.fromChild = -1;
    p.connected = 0;
}

// Reaps the children that were left to end by themselves, as far as they have.
template <class P>
void reapDetached(P &p)
{
    auto &d = p.detached;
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

// Closes the pipes of a child that ends when it reads end of file. It keeps its
// process id until a new child replaces it (then it is reaped once it has ended) or
// stopProbe is called; one that has already ended is reaped now.
template <class P>
void detach(P &p)
{
    closeEnds(p);
    if (p.serverPid > 0) {
        pid_t r = waitpid(p.serverPid, nullptr, WNOHANG);
        if (r == p.serverPid || (r < 0 && errno == ECHILD))
            p.serverPid = -1;
    }
}

template <class P>
void killAndReap(P &p)
{
    if (p.serverPid > 0) {
        kill(p.serverPid, SIGTERM);
        while (waitpid(p.serverPid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    p.serverPid = -1;
}

// Closes the pipes, terminates the child and reaps every detached one.
template <class P>
void stopProbe(P &p)
{
    closeEnds(p);
    killAndReap(p);
    reapDetached(p);
}

// Forks a new child with its request and reply pipes. fail(what) is told which call
// failed ("pipe(in)", "pipe(out)", "fork"; errno as it left it) before -1 is
// returned. The child resets its signals with setDefault(sig) for 1 to 48 (those
// the platform refuses stay as they are), unblocks all and runs serve(in, out),
// which must not return. The parent keeps its ends and the child's id: 0.
template <class P, class Fail, class SetDefault, class Serve>
int startProbe(P &p, Fail fail, SetDefault setDefault, Serve serve)
{
    int in[2], out[2];
    if (pipe(in) != 0) {
        fail("pipe(in)");
        return -1;
    }
    if (pipe(out) != 0) {
        int saved = errno;
        close(in[0]);
        close(in[1]);
        errno = saved;
        fail("pipe(out)");
        return -1;
    }
    if (p.serverPid > 0) {
        // A child left to end by itself: reaped once it has ended.
        p.detached.push_back(p.serverPid);
        p.serverPid = -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        int saved = errno;
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        errno = saved;
        fail("fork");
        return -1;
    }
    if (pid == 0) {
        close(in[1]);
        close(out[0]);
        for (int sig = 1; sig <= 48; sig++)
            setDefault(sig);
        sigset_t none;
        sigemptyset(&none);
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        serve(in[0], out[1]);
        _exit(255);
    }
    p.serverPid = pid;
    close(in[0]);
    close(out[1]);
    p.toChild = in[1];
    p.fromChild = out[0];
    p.connected = 1;
    return 0;
}

// The child's loop: a length word in the machine's byte order, that many bytes of
// text, one answer byte. readFix and writeFix move exactly n bytes and return false
// otherwise; a length outside minLen..maxLen (at most kTextMax) or a failed transfer
// ends the child with status 255. answer(text) gives the byte for a text.
template <class ReadFix, class WriteFix, class Answer>
[[noreturn]] void serveProbes(int in, int out, int minLen, int maxLen, ReadFix readFix, WriteFix writeFix,
                              Answer answer)
{
    for (;;) {
        int len = 0;
        if (!readFix(in, &len, 4) || len < minLen || len > maxLen || len > kTextMax)
            break;
        char text[kTextMax + 1];
        memset(text, 0, sizeof(text));
        if (!readFix(in, text, len))
            break;
        char reply = answer(text);
        if (!writeFix(out, &reply, 1))
            break;
    }
    close(in);
    close(out);
    _exit(255);
}

}  // namespace kiv::probe
