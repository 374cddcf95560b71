// The base library's error number: one process-wide code that a base-library call sets
// together with its -1 or null result, with the table of its texts.
#pragma once

extern "C" {
extern int vqerrno;

// Number of codes (0 .. vq_nerr - 1) and their texts; codes without a text of their
// own hold null and read "Error %d".
extern int vq_nerr;
extern const char *vq_errmsg[];

// Set by the load-information client while the master daemon is found down; code 5
// then reads as the master's text.
extern int masterZovDown;

// Text of the current vqerrno (errno of the caller for the codes of failed system
// calls); static storage valid until the next call.
const char *vq_sysmsg(void);
// Prints "prefix: " (when not null), the text of vqerrno and a newline to stderr.
void vq_perror(const char *prefix);
}

namespace kiv {
inline constexpr int kVqErrCount = 152;
}  // namespace kiv
