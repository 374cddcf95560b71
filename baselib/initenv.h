// The base library's initialisation and the small services around genParams_.
#pragma once

#include "baselib/params.h"

extern "C" {

// Releases every value of genParams_ and sudoParams_; 0.
int cleanupConfParams4Base(void);
// Forgets the kept qrm.conf and kiv.conf paths; 0.
int free4initVar(void);
// 1 when genParams_ has the name: the value (or the empty text when it is unset or
// does not fit) in the buffer; 0 for an unknown name or a null name or buffer.
int getConfParam(const char *name, char *buffer, int size);
// 0 when genParams_ has the name (the value replaced by a copy, null clears); -1.
int setConfParam(const char *name, const char *value);

}

namespace kiv::base {
// Forgets the first call and its remembered failure (tests).
void resetInitenv();
}  // namespace kiv::base
