// The dynamic loader wrappers and the empty thread interface.
#include "baselib/os/dynload.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "baselib/os/tsshim.h"

TEST(DynLoad, OpensLooksUpAndCloses)
{
    std::string lib = std::string(KIV_BINARY_DIR) + "/plugins/libkivid.so";
    void *h = soOpen_(lib.c_str());
    ASSERT_NE(h, nullptr) << soError_();
    EXPECT_NE(soSym_(h, "getOSUserName_"), nullptr);
    EXPECT_EQ(soSym_(h, "no_such_symbol"), nullptr);
    EXPECT_NE(soError_(), nullptr);
    soClose_(h);
    soClose_(nullptr);

    // A path that does not exist never reaches the loader, so it reports no new error.
    soError_();
    EXPECT_EQ(soOpen_("/nonexistent/libnothing.so"), nullptr);
    EXPECT_EQ(soError_(), nullptr);
    EXPECT_EQ(soOpen_(nullptr), nullptr);
    // A file that is there but no library: the loader refuses it.
    EXPECT_EQ(soOpen_("/etc/passwd"), nullptr);
    EXPECT_NE(soError_(), nullptr);
}

namespace {
int runs = 0;
void once()
{
    runs++;
}
void *neverRun(void *)
{
    runs = 100;
    return nullptr;
}
}  // namespace

TEST(ThreadShim, EverythingRunsOnTheCallingThread)
{
    int m = 0;
    EXPECT_EQ(ts_mutex_create(&m), 0);
    EXPECT_EQ(ts_mutexRecursive_create(&m), 0);
    EXPECT_EQ(ts_mutex_init(&m, nullptr), 0);
    EXPECT_EQ(ts_mutex_lock(&m), 0);
    EXPECT_EQ(ts_mutex_lock(&m), 0);  // no real lock: no deadlock
    EXPECT_EQ(ts_mutex_unlock(&m), 0);
    EXPECT_EQ(ts_mutex_destroy(&m), 0);

    long tid = 0;
    EXPECT_EQ(ts_thread_create(&tid, neverRun, nullptr), 0);
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(ts_thread_join(tid, nullptr), 0);
    EXPECT_EQ(ts_thread_detach(tid), 0);
    ts_thread_exit(nullptr);
    EXPECT_EQ(ts_current_thread_id(), 0);

    // The once control runs its function the first time only.
    ts_once_t control = 0, other = 0;
    ts_thread_once(&control, once);
    ts_thread_once(&control, once);
    ts_thread_once(&other, once);
    EXPECT_EQ(runs, 2);

    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigset_t before, after;
    sigprocmask(SIG_SETMASK, nullptr, &before);
    EXPECT_EQ(ts_thread_sigmask(SIG_BLOCK, &set, &old), 0);
    sigprocmask(SIG_SETMASK, nullptr, &after);
    EXPECT_EQ(sigismember(&after, SIGUSR1), sigismember(&before, SIGUSR1));
    EXPECT_EQ(ts_thread_atfork(nullptr, nullptr, nullptr), 0);
    ts_block_signals(SIGUSR1);

    // A wait that no other thread could end answers ENOTSUP at once.
    int c = 0, e = 0;
    EXPECT_EQ(ts_cond_init(&c), 0);
    EXPECT_EQ(ts_cond_signal(&c), 0);
    EXPECT_EQ(ts_cond_broadcast(&c), 0);
    EXPECT_EQ(ts_cond_wait(&c, &m), ENOTSUP);
    EXPECT_EQ(ts_cond_timedwait(&c, &m, 10), ENOTSUP);
    EXPECT_EQ(ts_cond_destroy(&c), 0);
    EXPECT_EQ(ts_event_create(&e), 0);
    EXPECT_EQ(ts_event_trigger(&e), 0);
    EXPECT_EQ(ts_event_wait(&e), ENOTSUP);
    EXPECT_EQ(ts_event_destroy(&e), 0);
}
