// Thin wrappers over POSIX threads and semaphores, allocation calls that log their
// failure, and small process utilities. Each wrapper returns the POSIX result.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <cstddef>

extern "C" {

int dak_mutex_create(pthread_mutex_t *m);
int dak_mutex_lock(pthread_mutex_t *m);
int dak_mutex_unlock(pthread_mutex_t *m);
int dak_mutex_destroy(pthread_mutex_t *m);

int dak_thread_create(pthread_t *tid, void *(*start)(void *), void *arg);
int dak_thread_join(pthread_t tid, void **result);
void dak_thread_exit(void *result);

int dak_cond_create(pthread_cond_t *c);
int dak_cond_signal(pthread_cond_t *c);

int dak_tls_init(pthread_key_t *key);
int dak_tls_destroy(pthread_key_t key);
int dak_tls_get(pthread_key_t key, void **value);
int dak_tls_set(pthread_key_t key, const void *value);

// Auto-reset event: at most one pending signal; a wait takes it.
int dak_event_create(sem_t *ev);
int dak_event_wait(sem_t *ev);
int dak_event_trigger(sem_t *ev);
int dak_event_destroy(sem_t *ev);

void *log_malloc(int size, const char *caller);
void *log_realloc(void *mem, int size, const char *caller);
void *log_calloc(int count, int size, const char *caller);

int put_env(const char *name, const char *value);
// Syncs the source, renames it over the target (retried), then syncs the target's
// directory so that the new name survives a power cut; a failure of that last sync
// is logged as a warning and does not fail the rename. 0 or -1.
int saferename(const char *source, const char *target);
char *strlwr(char *s);


}

namespace kiv {
// String length that treats a null pointer as the empty string.
inline size_t nstrlen(const char *s)
{
    return s ? __builtin_strlen(s) : 0;
}

// The call saferename makes on the open directory of its target once the rename has
// succeeded (fsync by default); null restores it. A seam for tests, which cannot cut
// the power.
using DirSyncFn = int (*)(int fd);
void setDirSync(DirSyncFn fn);
}  // namespace kiv
