#include "baselib/mastercand.h"

namespace {
int thisHostIsCandidate = 0;
}

extern "C" {

int getIsMasterCandidate_(void)
{
    return thisHostIsCandidate;
}

}

namespace kiv::base {

void setIsMasterCandidate(int flag)
{
    thisHostIsCandidate = flag != 0 ? 1 : 0;
}

}  // namespace kiv::base
