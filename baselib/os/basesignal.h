// The base library's signal routines: BSD-style masks over the POSIX signal sets,
// handler installation with sigaction (no restart, handler kept, the signal itself
// blocked while it runs), the protocol signal numbers with their names, and a
// millisecond sleep.
//
// The mask calls and the installer carry a base_ prefix: under the libc names they
// would replace libc's routines for all code linked into the program.
#pragma once

#include <signal.h>

extern "C" {

typedef void (*SIGFUNCTYPE)(int);

// Protocol signal rows (0 to 31).
#define NSIG_MAP 32

// Bit n - 1 stands for signal n (1 to 32); 0 outside that range.
int base_sigmask(int sig);
// Adds the mask to the blocked signals; returns the signals 1 to 32 blocked before.
int base_sigblock(int mask);
// Makes the mask the whole blocked set (signals above 32 unblocked); returns the
// signals 1 to 32 blocked before.
int base_sigsetmask(int mask);
// Waits for a signal with the mask as the temporary blocked set.
int BSDsigpause(int mask);

// Installs the handler; the previous one, or SIG_ERR.
SIGFUNCTYPE base_signal(int sig, SIGFUNCTYPE handler);
SIGFUNCTYPE Signal_(int sig, SIGFUNCTYPE handler);
// As Signal_, also blocking sig2 while the handler runs.
SIGFUNCTYPE Signal_mask(int sig, SIGFUNCTYPE handler, int sig2);

// Blocks every signal but SIGTRAP; set receives the set built, old the mask before.
int blockALL_SIGS_(sigset_t *set, sigset_t *old);

int sig_encode(int sig);
int sig_decode(int protocol);
// A number (at most 49) or a row's name with or without "SIG"; -1 for anything else.
int getSigVal(const char *text);
// The names of rows 1 to 31, each followed by a blank, in a buffer the next call
// overwrites.
char *getSigSymbolList(void);
// The name of a row, or "UNKNOWN", in a buffer the next call overwrites.
char *getSigSymbol(int protocol);

// One wait of ms milliseconds (nothing below 1); a signal ends it early.
void millisleep_(int ms);

}
