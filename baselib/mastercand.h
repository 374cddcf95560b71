// Whether this host is one of the master candidates. The candidate list itself is
// built by the configuration half of the library; until it runs the flag is 0.
#pragma once

extern "C" {

int getIsMasterCandidate_(void);

}

namespace kiv::base {
// Sets the this-host-is-candidate flag (the candidate list's builder, and tests).
void setIsMasterCandidate(int flag);
}  // namespace kiv::base
