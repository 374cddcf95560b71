// The process-wide time source. Everything that stamps or ages data by wall-clock
// seconds (logs, audit records, caches, time windows) reads it here, so tests can
// replace the clock instead of sleeping.
#pragma once

#include <ctime>

namespace kiv {

using ClockFn = time_t (*)();

// Current time in whole seconds from the installed source (the system clock by default).
time_t clockNow();

// Installs a time source; null restores the system clock. Safe against concurrent readers.
void clockSet(ClockFn fn);

}  // namespace kiv
