// Writing where the reader may be gone without the process being killed by SIGPIPE:
// the signal is held for the calling thread around the write, and one that the
// write itself raised is taken before the mask is restored (a SIGPIPE already
// pending before stays pending).
#pragma once

#include <signal.h>

#include <cerrno>
#include <ctime>

namespace kiv {

template <class Write>
auto withSigpipeHeld(Write &&write) -> decltype(write())
{
    sigset_t pipeSet, old, pending;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    sigpending(&pending);
    bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    auto rc = write();
    int saved = errno;
    // A write that the reader cut short returns its partial count and still raises
    // the signal, so the pending set is asked, not errno.
    if (!wasPending) {
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) == 1) {
            struct timespec zero = {0, 0};
            sigtimedwait(&pipeSet, nullptr, &zero);
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return rc;
}

}  // namespace kiv
