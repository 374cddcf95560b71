// Process helpers of the base library: environment variables, the dynamic-linker
// variables cleared before a program runs as root, wait-status texts, the switching
// of the effective user (with an estimator mode that never switches), the display
// variable, and the release of every cache the base library keeps.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

extern "C" {

// Sets name to value (the empty text for null), overwriting; the result of setenv.
// A null or empty name changes nothing: 0.
int putEnv(const char *name, const char *value);

// As root only: unsets LD_LIBRARY_PATH and LD_PRELOAD, so a program started next
// loads nothing from the caller's search path. 0; -1 or -2 when the first or the
// second cannot be removed.
int removeLDenvVariables(void);

// "Exited with code 1", "Terminated by signal 9", "Stopped by signal 19", "Core
// dump" or "Invalid status %d" (module buffer, the next call overwrites it).
char *exitStatus2str(int status);

void setBatchEstimatorMode(int mode);
int getBatchEstimatorMode(void);

// The callback of the user switches is told which step failed: 0 the effective id,
// 1 the real and effective ids back to root.
typedef void (*chuserFailFn)(int step);

// Makes id the effective user id, and for 0 also the real one; -1 after logging a
// failure (the callback called). In estimator mode nothing changes and the real user
// id is returned.
int chuserId(uid_t id, chuserFailFn onFail);
// Switches the effective user to id (through root when both ids are not root) unless
// keep is set or it is already; failures are logged and told to the callback. The
// effective id before the call (the real one in estimator mode); errno kept.
uid_t chuser_(uid_t id, int keep, chuserFailFn onFail);
// The user's group as effective group first, when the user is known; then chuser_.
void chuserAndGroup(uid_t id);

// A "DISPLAY=" entry whose display is local (":0.0", "unix:0", "localhost:10.0")
// rewritten to name this host (module buffer); any other entry itself.
char *chDisplay_(char *entry);

int Bind_(int sock, const struct sockaddr *addr, socklen_t len);

// Releases every cache of the base library and of the name service; 0.
int cleanup4Base(void);

void dumpmallinfo(int unused, void *unused2);

}
