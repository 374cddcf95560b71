// The base library's thread interface. The library runs single-threaded: its locks,
// conditions and events cost nothing and a thread asked for is never started. What
// would make a caller wait for another thread (a condition or event wait) answers
// ENOTSUP instead of pretending to have been woken.
#pragma once

#include <signal.h>

extern "C" {

// Once control: 0 until the function has run.
typedef int ts_once_t;

int ts_mutex_create(void *mutex);
int ts_mutexRecursive_create(void *mutex);
int ts_mutex_init(void *mutex, void *attributes);
int ts_mutex_lock(void *mutex);
int ts_mutex_unlock(void *mutex);
int ts_mutex_destroy(void *mutex);
// 0; the start function is not run.
int ts_thread_create(void *thread, void *(*start)(void *), void *arg);
int ts_thread_join(long thread, void **result);
int ts_thread_detach(long thread);
// Returns to the caller.
void ts_thread_exit(void *result);
// Runs fn once per control.
void ts_thread_once(ts_once_t *once, void (*fn)(void));
int ts_thread_atfork(void (*prepare)(void), void (*parent)(void), void (*child)(void));
// 0; the signal mask is unchanged.
int ts_thread_sigmask(int how, const sigset_t *set, sigset_t *old);
int ts_current_thread_id(void);
int ts_cond_init(void *cond);
int ts_cond_destroy(void *cond);
int ts_cond_wait(void *cond, void *mutex);
int ts_cond_timedwait(void *cond, void *mutex, int timeout);
int ts_cond_signal(void *cond);
int ts_cond_broadcast(void *cond);
int ts_event_create(void *event);
int ts_event_destroy(void *event);
int ts_event_trigger(void *event);
int ts_event_wait(void *event);
void ts_block_signals(int sig);

}
