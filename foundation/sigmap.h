// Protocol signal numbers: the master daemon, the execution daemons and their clients
// exchange signals by these numbers, which are the same on every host whatever the
// local numbering. Protocol numbers 0 to 32 have a row of their own; 33 to 48 pass
// through unchanged.
#pragma once

#include <span>

extern "C" {

// Protocol number of a local signal: a negative number unchanged; a local signal
// without a row 0 below 33 and unchanged from 33 up.
int dak_encodesig(int local);

// Local number of a protocol signal: negative and 33 to 48 unchanged, 49 and above 0,
// and 0 for a row whose signal this host lacks.
int dak_decodesig(int protocol);

// Local number of a signal given as a decimal number or by its short or full name
// ("TERM", "SIGTERM", "15"; case matters); -1 when it names nothing this host has.
int dak_getsignal(const char *text);

// Short name of a protocol signal ("" for 0), "UNKNOWN" outside 0 to 32.
const char *dak_getsigname(int protocol);

}  // extern "C"

namespace kiv::daksig {

struct Row {
    int local;  // this host's number; 0 where the host lacks the signal
    const char *name;
    const char *shortName;
};

// The rows of protocol numbers 0 to 32, indexed by protocol number.
std::span<const Row> sigMap();

}  // namespace kiv::daksig
