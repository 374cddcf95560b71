/*
 * Translates between int signal masks, protocol signal numbers, names and the platform's own
 * signals, and installs handlers. The mask calls turn an int into a sigset_t, make the POSIX call
 * and turn the old set back into an int, so signals above 32 cannot be expressed. Encoding,
 * decoding and name lookup all read the sigRows table, whose row order is the protocol numbering
 * and must not change. The two symbol functions return static buffers shared by all threads.
 */
#include "baselib/os/basesignal.h"

#include <sys/select.h>

#include <cstdio>
#include <cstring>

#include "baselib/numtext.h"

namespace {

struct SigRow {
    const char *name;
    int sig;  // 0: none on this platform
};

// Protocol number = row index. This platform has no SIGEMT; IOT is SIGABRT.
constexpr SigRow sigRows[NSIG_MAP] = {
    {"", 0},          {"HUP", SIGHUP},     {"INT", SIGINT},       {"QUIT", SIGQUIT},
    {"ILL", SIGILL},  {"TRAP", SIGTRAP},   {"IOT", SIGIOT},       {"EMT", 0},
    {"FPE", SIGFPE},  {"KILL", SIGKILL},   {"BUS", SIGBUS},       {"SEGV", SIGSEGV},
    {"SYS", SIGSYS},  {"PIPE", SIGPIPE},   {"ALRM", SIGALRM},     {"TERM", SIGTERM},
    {"STOP", SIGSTOP}, {"TSTP", SIGTSTP},  {"CONT", SIGCONT},     {"CHLD", SIGCHLD},
    {"TTIN", SIGTTIN}, {"TTOU", SIGTTOU},  {"IO", SIGIO},         {"XCPU", SIGXCPU},
    {"XFSZ", SIGXFSZ}, {"VTALRM", SIGVTALRM}, {"PROF", SIGPROF},  {"WINCH", SIGWINCH},
    {"PWR", SIGPWR},  {"URG", SIGURG},     {"USR1", SIGUSR1},     {"USR2", SIGUSR2},
};

// The 31 names have at most 6 characters, so with their blanks they need no more than 217 bytes
// and strcat stays inside.
char symbolList[512];
char symbolBuf[30];

void setFromMask(sigset_t *set, int mask)
{
    sigemptyset(set);
    // Mask 5 has bits 0 and 2 set and stands for signals 1 and 3. The shift is unsigned because
    // signal 32 uses the top bit.
    for (int sig = 1; sig <= 32; sig++)
        if (static_cast<unsigned>(mask) & (1u << (sig - 1)))
            sigaddset(set, sig);
}

int maskFromSet(const sigset_t *set)
{
    unsigned mask = 0;
    for (int sig = 1; sig <= 32; sig++)
        if (sigismember(set, sig) == 1)
            mask |= 1u << (sig - 1);
    return static_cast<int>(mask);
}

int changeMask(int how, int mask)
{
    sigset_t set, old;
    setFromMask(&set, mask);
    // Emptied first, so that a failing sigprocmask yields 0 rather than stray bits.
    sigemptyset(&old);
    sigprocmask(how, &set, &old);
    return maskFromSet(&old);
}

SIGFUNCTYPE install(int sig, SIGFUNCTYPE handler, int sig2, bool clearOld)
{
    struct sigaction act, old;
    std::memset(&act, 0, sizeof(act));
    if (clearOld)
        std::memset(&old, 0, sizeof(old));
    act.sa_handler = handler;
    // Without SA_RESTART a blocking call that the signal interrupts can fail with EINTR, which
    // callers must handle.
    act.sa_flags = 0;
    sigemptyset(&act.sa_mask);
    sigaddset(&act.sa_mask, sig);
    if (sig2 > 0)
        sigaddset(&act.sa_mask, sig2);
    if (sigaction(sig, &act, &old) == -1)
        return SIG_ERR;
    return old.sa_handler;
}

}  // namespace

extern "C" {

int base_sigmask(int sig)
{
    // Computed directly: the platform refuses to add some of signals 1 to 32 to a set.
    return sig >= 1 && sig <= 32 ? static_cast<int>(1u << (sig - 1)) : 0;
}

int base_sigblock(int mask)
{
    return changeMask(SIG_BLOCK, mask);
}

int base_sigsetmask(int mask)
{
    return changeMask(SIG_SETMASK, mask);
}

int BSDsigpause(int mask)
{
    sigset_t set;
    setFromMask(&set, mask);
    // Swapping the mask and waiting are one atomic step, so no signal slips in between. The former
    // mask is back on return, and the result is -1 with errno EINTR.
    return sigsuspend(&set);
}

SIGFUNCTYPE base_signal(int sig, SIGFUNCTYPE handler)
{
    return install(sig, handler, 0, false);
}

SIGFUNCTYPE Signal_(int sig, SIGFUNCTYPE handler)
{
    return install(sig, handler, 0, true);
}

SIGFUNCTYPE Signal_mask(int sig, SIGFUNCTYPE handler, int sig2)
{
    return install(sig, handler, sig2, false);
}

int blockALL_SIGS_(sigset_t *set, sigset_t *old)
{
    // The set also holds SIGKILL and SIGSTOP, but the system silently leaves those two unblocked.
    sigfillset(set);
    sigdelset(set, SIGTRAP);
    return sigprocmask(SIG_BLOCK, set, old);
}

int sig_decode(int protocol)
{
    if (protocol < 0)
        return protocol;
    // Rows go through the table: 10 gives SIGBUS whatever its number here, and 7 gives 0. From 32
    // to 48 the number is passed through.
    if (protocol < NSIG_MAP)
        return sigRows[protocol].sig;
    return protocol <= 48 ? protocol : 0;
}

int sig_encode(int sig)
{
    if (sig < 0)
        return sig;
    // The first match wins, so signal 0 gives row 0 and not the EMT row, which also holds 0.
    for (int row = 0; row < NSIG_MAP; row++)
        if (sigRows[row].sig == sig)
            return row;
    return sig >= 32 ? sig : 0;
}

int getSigVal(const char *text)
{
    if (text == nullptr || *text == '\0')
        return -1;
    if (isint_(text)) {
        // The bounds are exclusive: "49" gives 49, while "50" gives INT_MAX and so -1. A number is
        // returned as it stands, without sig_decode.
        int v = my_atoi(text, 50, -2147483647);
        return v <= 49 ? v : -1;
    }
    char full[32];
    for (int row = 0; row < NSIG_MAP; row++) {
        snprintf(full, sizeof(full), "%s%s", "SIG", sigRows[row].name);
        // A row without a signal on this platform names nothing (row 0 excepted).
        if (std::strcmp(text, sigRows[row].name) == 0 || std::strcmp(text, full) == 0)
            return row == 0 || sigRows[row].sig != 0 ? sigRows[row].sig : -1;
    }
    return -1;
}

char *getSigSymbolList(void)
{
    symbolList[0] = '\0';
    for (int row = 1; row < NSIG_MAP; row++) {
        std::strcat(symbolList, sigRows[row].name);
        std::strcat(symbolList, " ");
    }
    return symbolList;
}

char *getSigSymbol(int protocol)
{
    snprintf(symbolBuf, sizeof(symbolBuf), "%s",
             protocol >= 0 && protocol < NSIG_MAP ? sigRows[protocol].name : "UNKNOWN");
    return symbolBuf;
}

void millisleep_(int ms)
{
    if (ms < 1)
        return;
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    // The microseconds must stay below one million, hence the split: 1500 ms becomes 1 s and
    // 500000 us.
    tv.tv_usec = (ms % 1000) * 1000;
    select(0, nullptr, nullptr, nullptr, &tv);
}

}
