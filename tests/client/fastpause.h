// The reconnection's pause between passes, shortened and counted for a test's life:
// every pass asks for 1000 ms and waits 20.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "client/dakrecover.h"

namespace clienttest {

class FastPause {
public:
    FastPause() : saved_(kiv::recoverPause)
    {
        pauses = 0;
        kiv::recoverPause = [](int ms) {
            EXPECT_EQ(ms, 1000);
            pauses++;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        };
    }
    ~FastPause() { kiv::recoverPause = saved_; }
    FastPause(const FastPause &) = delete;
    FastPause &operator=(const FastPause &) = delete;
    static inline std::atomic<int> pauses{0};

private:
    void (*saved_)(int);
};

}  // namespace clienttest
