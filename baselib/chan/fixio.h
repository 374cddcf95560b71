// Exact-length reads and writes on plain descriptors, in a blocking and a non-blocking
// flavour, connects with a time-out, the readiness waits, an accept with signals held
// off and the signal-mask helpers they use. Results are reported through errno and,
// for some outcomes, vqerrno.
//
// No write here raises SIGPIPE: sockets are written with MSG_NOSIGNAL and other
// descriptors with SIGPIPE held, so a gone reader shows as EPIPE.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

extern "C" {

// The count, or 0: end of file gives errno ECONNRESET; a failure or the try limit
// leaves errno as the failing read set it.
int b_read_fix(int fd, char *buf, int count);
// The count, or 0 with vqerrno 7.
int b_write_fix(int fd, char *buf, int count);
// Non-blocking exact reads and writes: the count, or 0; errno ETIMEDOUT once the
// time-out (getIOTimeOut, or the argument in ms) has passed without completion; the
// writes set vqerrno 42 when the peer is gone.
int nb_read_fix(int fd, char *buf, int count);
int nb_read_fix2(int fd, char *buf, int count, int timeoutMs);
int nb_write_fix(int fd, char *buf, int count);
int nb_write_fix2(int fd, char *buf, int count, int timeoutMs);
// Receives count bytes, each wait for readability limited to the seconds given: the
// count, or 0 (vqerrno 12 on a time-out, 71 on a failed wait, errno ECONNRESET at end
// of file).
int nb_read_timeout(int sock, char *buf, int count, int timeoutSec);

// Connects with a time-out in whole seconds (0: none): 0, or -1 with errno
// (ETIMEDOUT when the time ran out). The socket is back in its own mode afterwards.
int b_connect_(int sock, const struct sockaddr *addr, socklen_t len, int timeoutSec);
// Connects and waits for completion (negative time-out: no limit): 0, or -1; a
// completed connect that failed gives its errno and vqerrno 70.
int nb_connect(int sock, const struct sockaddr *addr, socklen_t len, int timeoutSec);

// Readiness of one descriptor: mask bits 1 readable, 2 writable, 4 exceptional, in and
// out. The count of ready descriptors, 0 on time-out, or -1 (vqerrno 3 for bad
// arguments).
int fd_select(int fd, int *events, struct timeval *timeout);
int rd_select_(int fd, struct timeval *timeout);
// 0 when readable within the seconds given (0: no limit); -1 with vqerrno 12 or 71.
int detectTimeout_(int fd, int timeoutSec);

int b_accept_(int sock, struct sockaddr *addr, socklen_t *len);

// Blocks every signal except sig (when not 0) and the fatal and terminal ones.
int blockSigs_(int sig, sigset_t *newMask, sigset_t *oldMask);
void unblocksig(int sig);

// The I/O time-out in ms: QRM_IO_TIMEOUT seconds when above 0, else 2000; kept.
int getIOTimeOut(void);
void alarmer_(int sig);

}

namespace kiv::basechan {
// write(2) that never raises SIGPIPE: MSG_NOSIGNAL on sockets, SIGPIPE held (and a
// signal this write raised taken) on other descriptors.
long writeNoSigpipe(int fd, const void *buf, unsigned long n);
// Waits for readability for a time-out in ms (0 or less: no limit): 0 when readable,
// else -1 with vqerrno 71 (failed wait) or 12 (time-out).
int waitReadableMs(int fd, int timeoutMs);
void setCloexec(int fd);
// Forgets the kept I/O time-out (tests).
void resetIOTimeOut();
}  // namespace kiv::basechan
