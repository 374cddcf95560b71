// The library error number: one int per thread (one process-wide cell when the
// library is not thread-safe), set by every library call that fails together with
// a -1 or null result, and its table of texts.
#pragma once

extern "C" {

int *__dak_errno_location(void);

// Number of rows of dak_errlist: error numbers 0 to 228.
#define DAK_NERR 229

extern const char *dak_errlist[DAK_NERR];

const char *dak_strerror(int err);
void dak_perror(const char *prefix);

void init_dak_errno(void);
void dak_delete_thread_key(void);

}

#define dak_errno (*__dak_errno_location())
