// Starting the name service from genParams_: on demand before the first request to
// zov, and once more at the end of the first initenv_ with the final settings.
#pragma once

namespace kiv::base {

// Starts the name service once (nothing when the DNS cache is switched off).
void nsInitWrapper();
// The start made by initenv_: the KIV_ side of every pair (mirrored by then).
void nsStartFromInitenv();
// 1 once a start was made or skipped.
int nsInitCalled();
// Forgets the start (tests).
void resetNsStart();

}  // namespace kiv::base
