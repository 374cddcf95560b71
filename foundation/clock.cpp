/*
 * Holds the time source in one atomic pointer, loaded once per call; null means std::time.
 */
#include "foundation/clock.h"

#include <atomic>

namespace kiv {

namespace {
std::atomic<ClockFn> gClock{nullptr};
}

time_t clockNow()
{
    ClockFn fn = gClock.load(std::memory_order_acquire);
    return fn ? fn() : std::time(nullptr);
}

void clockSet(ClockFn fn)
{
    gClock.store(fn, std::memory_order_release);
}

}  // namespace kiv
