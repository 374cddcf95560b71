/*
 * Creates mutexes on first use by checking a flag before and after taking one private mutex, and
 * sleeps through select, starting over after a signal.
 */
#include "foundation/libstate.h"

#include <sys/select.h>

#include <cerrno>

#include "foundation/libthread.h"

extern "C" {

int threadSafeLibrary = 1;
int vCluster = 0;
char *vHostname = nullptr;

namespace {
pthread_mutex_t gThreadSafeMutex = PTHREAD_MUTEX_INITIALIZER;
}

int dak_threadsafe(int *flag, pthread_mutex_t *mutex)
{
    int on = __atomic_load_n(&threadSafeLibrary, __ATOMIC_ACQUIRE);
    if (!on || flag == nullptr || mutex == nullptr)
        return on;
    if (__atomic_load_n(flag, __ATOMIC_ACQUIRE) == 0) {
        pthread_mutex_lock(&gThreadSafeMutex);
        // Looked at again under the lock: two threads can both have read 0 above, and the second
        // must not create anew a mutex the first may already hold.
        if (__atomic_load_n(flag, __ATOMIC_ACQUIRE) == 0) {
            dak_mutex_create(mutex);
            __atomic_store_n(flag, 1, __ATOMIC_RELEASE);
        }
        pthread_mutex_unlock(&gThreadSafeMutex);
    }
    return on;
}

int _millisleep_(int ms)
{
    for (;;) {
        // select may change the time-out, so every attempt gets the full time again.
        struct timeval tv;
        tv.tv_sec = ms / 1000;
        tv.tv_usec = (ms % 1000) * 1000;
        if (select(0, nullptr, nullptr, nullptr, &tv) == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

}  // extern "C"
