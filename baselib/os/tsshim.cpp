/*
 * Answers thread calls with stubs that, apart from ts_thread_once, ignore their arguments. A
 * caller may therefore pass any address as a lock, as the profiler does with a plain int, and
 * results asked for through a pointer are left unwritten.
 */
#include "baselib/os/tsshim.h"

#include <cerrno>

extern "C" {

int ts_mutex_create(void *) { return 0; }
int ts_mutexRecursive_create(void *) { return 0; }
int ts_mutex_init(void *, void *) { return 0; }
int ts_mutex_lock(void *) { return 0; }
int ts_mutex_unlock(void *) { return 0; }
int ts_mutex_destroy(void *) { return 0; }
int ts_thread_create(void *, void *(*)(void *), void *) { return 0; }
int ts_thread_join(long, void **) { return 0; }
int ts_thread_detach(long) { return 0; }
void ts_thread_exit(void *) {}

void ts_thread_once(ts_once_t *once, void (*fn)(void))
{
    // The control is marked before fn runs, so a nested call with it returns at once; a null fn
    // uses it up too.
    if (once == nullptr || *once != 0)
        return;
    *once = 1;
    if (fn != nullptr)
        fn();
}

int ts_thread_atfork(void (*)(void), void (*)(void), void (*)(void)) { return 0; }
int ts_thread_sigmask(int, const sigset_t *, sigset_t *) { return 0; }
// One id for the whole process, so tables kept per thread hold a single entry.
int ts_current_thread_id(void) { return 0; }
int ts_cond_init(void *) { return 0; }
int ts_cond_destroy(void *) { return 0; }
int ts_cond_wait(void *, void *) { return ENOTSUP; }
int ts_cond_timedwait(void *, void *, int) { return ENOTSUP; }
int ts_cond_signal(void *) { return 0; }
int ts_cond_broadcast(void *) { return 0; }
int ts_event_create(void *) { return 0; }
int ts_event_destroy(void *) { return 0; }
int ts_event_trigger(void *) { return 0; }
int ts_event_wait(void *) { return ENOTSUP; }
void ts_block_signals(int) {}

}
