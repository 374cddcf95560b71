/*
 * Translates signal numbers between this host's numbering and the protocol's through one constant
 * table whose row index is the protocol number. Encoding searches the rows for a local number and
 * returns the index, while decoding indexes the table directly. The text lookup accepts a number
 * or searches the names, and yields a local number.
 */
#include "foundation/sigmap.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

using kiv::daksig::Row;

// Signals some hosts have and this one lacks get local 0, which no real signal uses:
// decoding gives "no signal" and no name or number finds them.
#ifdef SIGEMT
constexpr int kLocalEmt = SIGEMT;
#else
constexpr int kLocalEmt = 0;
#endif
#ifdef SIGLOST
constexpr int kLocalLost = SIGLOST;
#else
constexpr int kLocalLost = 0;
#endif

// The order of the rows is the protocol itself: moving or inserting one renumbers the signals
// exchanged with other hosts. The empty names of row 0 are never matched, because dak_getsignal
// turns empty text away first.
constexpr Row sig_map[] = {
    {0, "", ""},
    {SIGHUP, "SIGHUP", "HUP"},
    {SIGINT, "SIGINT", "INT"},
    {SIGQUIT, "SIGQUIT", "QUIT"},
    {SIGILL, "SIGILL", "ILL"},
    {SIGTRAP, "SIGTRAP", "TRAP"},
    {SIGIOT, "SIGIOT", "IOT"},
    {kLocalEmt, "SIGEMT", "EMT"},
    {SIGFPE, "SIGFPE", "FPE"},
    {SIGKILL, "SIGKILL", "KILL"},
    {SIGBUS, "SIGBUS", "BUS"},
    {SIGSEGV, "SIGSEGV", "SEGV"},
    {SIGSYS, "SIGSYS", "SYS"},
    {SIGPIPE, "SIGPIPE", "PIPE"},
    {SIGALRM, "SIGALRM", "ALRM"},
    {SIGTERM, "SIGTERM", "TERM"},
    {SIGSTOP, "SIGSTOP", "STOP"},
    {SIGTSTP, "SIGTSTP", "TSTP"},
    {SIGCONT, "SIGCONT", "CONT"},
    {SIGCHLD, "SIGCHLD", "CHLD"},
    {SIGTTIN, "SIGTTIN", "TTIN"},
    {SIGTTOU, "SIGTTOU", "TTOU"},
    {SIGIO, "SIGIO", "IO"},
    {SIGXCPU, "SIGXCPU", "XCPU"},
    {SIGXFSZ, "SIGXFSZ", "XFSZ"},
    {SIGVTALRM, "SIGVTALRM", "VTALRM"},
    {SIGPROF, "SIGPROF", "PROF"},
    {SIGWINCH, "SIGWINCH", "WINCH"},
    {SIGPWR, "SIGPWR", "PWR"},
    {kLocalLost, "SIGLOST", "LOST"},
    {SIGURG, "SIGURG", "URG"},
    {SIGUSR1, "SIGUSR1", "USR1"},
    {SIGUSR2, "SIGUSR2", "USR2"},
};

constexpr int NSIG_MAP = 33;
// The loops and bounds checks below rely on this count, so a row added or dropped without
// adjusting it does not compile.
static_assert(std::size(sig_map) == NSIG_MAP);

// Protocol numbers above the table that pass through unchanged.
constexpr int kLastPassThrough = 48;

}  // namespace

namespace kiv::daksig {

std::span<const Row> sigMap()
{
    return sig_map;
}

}  // namespace kiv::daksig

extern "C" {

int dak_encodesig(int local)
{
    if (local < 0)
        return local;
    // Where SIGSTOP is 19, as on x86 Linux, the search stops at row 16 and 16 is sent. Local 0
    // stops at row 0, before the rows of absent signals.
    for (int i = 0; i < NSIG_MAP; i++) {
        if (sig_map[i].local == local)
            return i;
    }
    // An unmatched number below 33 would be read by the receiver as the row of that index, so it
    // becomes 0.
    return local < NSIG_MAP ? 0 : local;
}

int dak_decodesig(int protocol)
{
    if (protocol < 0)
        return protocol;
    if (protocol < NSIG_MAP)
        return sig_map[protocol].local;
    if (protocol <= kLastPassThrough)
        return protocol;
    return 0;
}

int dak_getsignal(const char *text)
{
    if (text == nullptr || *text == '\0')
        return -1;
    char *end = nullptr;
    int saved = errno;
    // strtol reports overflow through errno, so it is cleared first and the caller's value put
    // back afterwards.
    errno = 0;
    long n = strtol(text, &end, 10);
    bool overflow = errno != 0 || n < INT_MIN || n > INT_MAX;
    errno = saved;
    // Only text that is numeric to its last character counts; "15x" goes on to the names and ends
    // as -1.
    if (end != text && *end == '\0')
        return overflow ? -1 : static_cast<int>(n);
    for (const Row &row : sig_map) {
        if (strcmp(text, row.shortName) == 0 || strcmp(text, row.name) == 0)
            return row.local != 0 ? row.local : -1;
    }
    return -1;
}

const char *dak_getsigname(int protocol)
{
    if (protocol < 0 || protocol >= NSIG_MAP)
        return "UNKNOWN";
    return sig_map[protocol].shortName;
}

}  // extern "C"
