// Process-level helpers for programs that start commands for users: a block of
// reserved sockets at fixed descriptors (20 upwards), the test whether a descriptor
// is the library's own, exec and user-switch calls through a platform function the
// caller picks, the execution record in the system log, process-group leadership and
// the security-label hooks, which do nothing on this platform.
#pragma once

#include <sys/types.h>

extern "C" {

// Number of reserved sockets, and the lowest descriptor of the block (20 once made).
extern int totsockets_;
extern int currentsocket_;
// When set, vq_fdbusy also counts the reserved block; nothing here sets it.
extern char rootuid_;
// The network I/O client connection's descriptor; -1, nothing here sets it.
extern int cli_tuvo_fd;

// Reserves n sockets (15 when n is below 1 or above 256) at descriptors 20, 21, ...,
// each close-on-exec. Stops at the first socket that cannot be made or placed; a
// target descriptor that is already open is never replaced (vqerrno 7). The number
// reserved, or -1 when none.
int opensocks_(int n);
// 1 when the library uses fd: a load-information client channel, cli_tuvo_fd, a
// socket of the per-host connection table, or (with rootuid_) the reserved block.
int vq_fdbusy(int fd);

// The platform call qrmSetXUid makes, passed by address: setuid, seteuid or setreuid.
typedef void (*qrmXUidFunc)(void);
// Calls the setter: setuid with the real id, seteuid with the effective id, setreuid
// with both; its result, errno passed through. Any other function changes nothing:
// 0. The first and fourth arguments are not consulted.
int qrmSetXUid(int unused, uid_t realId, uid_t effectiveId, int unused2, qrmXUidFunc setter);

typedef int (*qrmExecFn)(const char *path, char *const argv[]);
// Calls fn(path, argv); returns only when the exec failed, with its result.
int qrmExecX(const char *path, char *const argv[], qrmExecFn fn);
// With QRM_MLS_LOG beginning with "y" or "Y": one LOG_INFO record in the system log
// naming the process's cluster user and the command.
void qrmExecLog(const char *command);
// Makes the process the leader of its own process group (a failure is only logged).
void qrmSetPgid(void);

int qrmNewLabel(void *label);
int qrmVerifyMac(int mode, void *a, void *b, void *c);
void qrmChcap(void *cap);
}
