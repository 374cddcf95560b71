/*
 * Checks that a mutex is set up once however many threads ask for it, that the threadSafeLibrary
 * switch turns this off, and that a sleep lasts its full time despite a signal.
 */
#include "foundation/libstate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "foundation/libthread.h"

TEST(ThreadSafe, CreatesTheMutexExactlyOnceUnderContention)
{
    int flag = 0;
    pthread_mutex_t m;
    std::atomic<int> go{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; i++)
        ts.emplace_back([&] {
            // Holds the threads here until all are started, so that their calls collide.
            while (!go.load()) {
            }
            EXPECT_EQ(dak_threadsafe(&flag, &m), 1);
        });
    go = 1;
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(pthread_mutex_lock(&m), 0);
    EXPECT_EQ(pthread_mutex_unlock(&m), 0);
    pthread_mutex_destroy(&m);
}

TEST(ThreadSafe, SwitchOffLeavesFlagAlone)
{
    int flag = 0;
    pthread_mutex_t m;
    threadSafeLibrary = 0;
    EXPECT_EQ(dak_threadsafe(&flag, &m), 0);
    // With the switch off the mutex is not set up, so it must not be locked or destroyed here.
    EXPECT_EQ(flag, 0);
    threadSafeLibrary = 1;
}

TEST(MilliSleep, SurvivesAnInterruptingSignal)
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = [](int) {};
    sigaction(SIGUSR1, &sa, nullptr);
    pthread_t self = pthread_self();
    std::thread t([self] {
        // The 50 ms let the main thread get into its 150 ms sleep before the signal arrives.
        struct timespec ts = {0, 50 * 1000 * 1000};
        nanosleep(&ts, nullptr);
        pthread_kill(self, SIGUSR1);
    });
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    EXPECT_EQ(_millisleep_(150), 0);
    clock_gettime(CLOCK_MONOTONIC, &b);
    t.join();
    double ms = (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
    // The wait restarts in full after the signal at ~50 ms.
    EXPECT_GE(ms, 150.0);
}
