// Process-wide switches of the library: whether it takes its own locks, the virtual
// cluster's host name, and the pause helper that every retry loop shares.
#pragma once

#include <pthread.h>

extern "C" {

// Process-wide thread-safety switch, 1 at start. When 0 the library takes none of
// its process-wide locks and the error number is one process-wide cell.
extern int threadSafeLibrary;

// Virtual-cluster switch and virtual host name: when both are set, the daemon log
// takes the virtual host name as the local host name. 0 and null at start.
extern int vCluster;
extern char *vHostname;

// Creates *mutex exactly once (setting *flag to 1) while the library is thread-safe;
// returns threadSafeLibrary. Callers lock the mutex only when the result is non-zero.
int dak_threadsafe(int *flag, pthread_mutex_t *mutex);

// Pauses the calling thread; an interrupting signal restarts the full wait.
// 0, or -1 when the wait fails for another reason.
int _millisleep_(int ms);

}
