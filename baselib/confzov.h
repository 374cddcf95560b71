// The configuration taken from the master zov (request 19): the text of the master's
// kiv.conf or qrm.conf, merged into the names the local files left unset.
#pragma once

#include "baselib/params.h"

extern "C" {

// Retries after the first request (90; a positive KIV_GETCONF_MAX replaces it).
extern int getzovconfTries;
// Cleared when the master's text sets QRM_ENABLE_KIV to "N".
extern int masterKivEnabled;

// Fetches and merges; 0, or -1 with vqerrno (109 or 116 when the master cannot be
// asked or does not answer, 83 for a reply without content, 23, or the first
// malformed line's error). A master whose kiv switch differs from this host's is
// logged and refused with -1.
int readzovconfenv(confParam *table1, confParam *table2);

}

namespace kiv::base {
// The wait between two requests (seconds); null restores sleep(3). Tests record it.
void setConfSleep(void (*sleeper)(unsigned seconds));
// Restores the retry limit, the master flag and the sleep (tests).
void resetConfZov();
}  // namespace kiv::base
