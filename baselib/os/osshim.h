// The base library's thin layer over the operating system: one-time set-up, paths,
// the home directory, process liveness and the critical sections its log writer runs
// in. On this platform most calls pass their argument through.
#pragma once

#include <pthread.h>
#include <sys/types.h>

extern "C" {

// A critical section: a real mutex, since the name service logs from its own threads.
typedef struct critSect {
    pthread_mutex_t mutex;
} critSect;

// Once per process: clockticks and the channel table. 0, or -1 with vqerrno 23 when
// the channel table cannot be made (the next call tries again).
int osInit_(void);
const char *osPathName_(const char *path);
// The value of HOME, or null.
const char *osHomeEnvVar_(void);
// Backslashes become slashes (within the first 4096 characters), in place.
char *osConvertPath_(char *path);
void critSectInit_(critSect *section);
void critSectEnter_(critSect *section);
void critSectLeave_(critSect *section);
// 0 when the process exists and may be signalled, else -1 (errno says which).
int osProcAlive_(pid_t pid);
int osIsVista(void);

}
