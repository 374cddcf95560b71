// One descriptor held back for the moments the process has run out of them: a
// file that must be opened even then (the log, the lock) takes its place.
#pragma once

#include <functional>

namespace kiv {

// Runs open (a call that returns a new descriptor or -1 with errno); when it fails
// for want of descriptors, gives the held one back and runs it once more. The held
// descriptor is taken again on a later call, once one is free.
int openSpared(const std::function<int()> &open);

}  // namespace kiv
