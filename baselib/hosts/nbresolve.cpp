/*
 * Puts a time limit on system host look-ups by trying each one first in a separate process.
 * nb_gethostbyname and nb_gethostbyaddr give the host's text to resolveHostByDNS, which sends it
 * to that process and waits for one character of reply. The reply carries no host data, so after a
 * success the calling process repeats the look-up to get the hostent. The process is shared
 * through probe and reused while it answers in time.
 */
#include "baselib/hosts/nbresolve.h"

#include <arpa/inet.h>
#include <sys/time.h>
#include <sys/times.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "baselib/baselog.h"
#include "baselib/chan/fixio.h"
#include "baselib/hosts/hostseam.h"
#include "baselib/os/basesignal.h"
#include "baselib/os/i18n.h"
#include "baselib/os/profiler.h"
#include "baselib/params.h"
#include "foundation/baselogclass.h"
#include "nameservice/probeproc.h"

using kiv::baselc::LC_TRACE;

// The name service's plain exact-length read and write (nameservice/resolver.h, whose
// C-linkage resolveHostByDNS may not meet this file's namesake in one unit).
extern "C" int my_b_read_fix(int fd, void *buf, int n);
extern "C" int my_b_write_fix(int fd, const void *buf, int n);

extern "C" {
// In milliseconds. Negative means no limit and no resolver process; zero still takes the process
// route.
int libHostLookupTimeout = -1;
}

namespace kiv::basehosts {

namespace {

// At this limit four kind letters, 1019 characters and the closing null fill the 1024-byte request
// exactly, so snprintf never cuts a host text short.
constexpr int kHostTextMax = kiv::probe::kTextMax - 5;  // 1019: "NAME" and the buffer's last byte

// State of the one resolver process, kept across calls: connected decides whether resolveHostByDNS
// reuses it, and serverPid whether guardedLookup has one to stop.
struct Probe {
    pid_t serverPid = -1;
    int connected = 0;
    int toChild = -1;
    int fromChild = -1;
    std::vector<pid_t> detached;
};

Probe probe;

// One profile slot per timed call site.
int profileByName = 0;
int profileByAddr = 0;

const char *failedCall() { return _i18n_msg_get(vq_catd, 33, 2, "%s: %s() failed, %m."); }

void trace(const char *format, const char *a, const char *b = nullptr)
{
    if (logclass & LC_TRACE)
        vq_syslog(7, format, a, b);
}

bool readFix(int fd, void *buf, int n) { return b_read_fix(fd, static_cast<char *>(buf), n) == n; }
bool writeFix(int fd, const void *buf, int n)
{
    return b_write_fix(fd, static_cast<char *>(const_cast<void *>(buf)), n) == n;
}

// The resolver process's answer to one request: '1' when the system resolver
// knows the name or address after the four-letter kind.
char answer(const char *text)
{
    if (strstr(text, "NAME") != nullptr)
        return hostLookup().byName(text + 4) != nullptr ? '1' : '0';
    struct in_addr a;
    if (inet_pton(AF_INET, text + 4, &a) != 1)
        return '0';
    return hostLookup().byAddr(&a, 4, AF_INET) != nullptr ? '1' : '0';
}

// The child moves its bytes with the name service's plain exact-length read and
// write, which never log.
[[noreturn]] void serve(int in, int out)
{
    kiv::probe::serveProbes(
        in, out, 5, kiv::probe::kTextMax, [](int fd, void *b, int n) { return my_b_read_fix(fd, b, n) == n; },
        [](int fd, const void *b, int n) { return my_b_write_fix(fd, b, n) == n; }, answer);
}

// Runs the system look-up, timed when a timing level or the profiler asks for it.
template <class Call>
struct hostent *timedCall(int *site, const char *label, Call call)
{
    bool profiling = funcProfile_trackTime(0) != 0;
    // clockticks is a divisor below, so without a positive value the call runs untimed.
    if (clockticks <= 0 || !(timinglevel > 0 || profiling))
        return call();
    if (profiling)
        funcProfile_enterFunc(site);
    struct timeval w0, w1;
    struct tms c0, c1;
    gettimeofday(&w0, nullptr);
    times(&c0);
    struct hostent *h = call();
    gettimeofday(&w1, nullptr);
    times(&c1);
    // The microsecond part may be negative, and the sums below absorb it: from 10.9 s to 11.1 s
    // gives 1 and -800000, together 200000 microseconds.
    long wallSec = w1.tv_sec - w0.tv_sec, wallUsec = w1.tv_usec - w0.tv_usec;
    long uTicks = static_cast<long>(c1.tms_utime - c0.tms_utime);
    long sTicks = static_cast<long>(c1.tms_stime - c0.tms_stime);
    // Multiplying before dividing keeps fractions of a second: 5 ticks at 100 per second give
    // 50000 microseconds, where dividing first would give 0.
    if (profiling)
        funcProfile_leaveFunc(site, label, wallSec * 1000000 + wallUsec, uTicks * 1000000 / clockticks,
                              sTicks * 1000000 / clockticks);
    if (timinglevel > 0)
        vq_syslog(6, "L%d %s rtime %.2f ms, utime %.2f ms, stime %.2f ms", 0, label,
                  wallSec * 1000.0 + wallUsec / 1000.0, uTicks * 1000.0 / clockticks, sTicks * 1000.0 / clockticks);
    return h;
}

}  // namespace

// Returns 0 when the host is known, 1 when it is unknown or the text is null or too long, 2 on
// timeout and 3 when the process could not be asked. A nonzero kind means a name, zero a dotted
// address.
int resolveHostByDNS(const char *text, int kind, int timeoutMs)
{
    const char *fn = "resolveHostByDNS";
    trace("%s: Entering ...", fn);
    if (text == nullptr || strlen(text) > static_cast<size_t>(kHostTextMax))
        return 1;
    kiv::probe::reapDetached(probe);

    // An idle process has nothing to say, so a readable descriptor means it has ended or left a
    // stray byte. Reading that as the next reply would give a wrong answer, so the process is
    // dropped.
    if (probe.connected) {
        struct timeval zero = {0, 0};
        int r = rd_select_(probe.fromChild, &zero);
        if (r > 0) {
            vq_syslog(3, "%s: got exception", "rd_select_");
            kiv::probe::detach(probe);
        } else if (r < 0) {
            vq_syslog(3, failedCall(), fn, "rd_select_");
            kiv::probe::detach(probe);
        }
    }

    // Tested afresh instead of through an else, so a process dropped just above is replaced within
    // the same call.
    if (!probe.connected) {
        auto fail = [&](const char *what) { vq_syslog(3, failedCall(), fn, what); };
        auto setDefault = [](int sig) { Signal_(sig, SIG_DFL); };
        if (kiv::probe::startProbe(probe, fail, setDefault, serve) != 0)
            return 3;
        vq_syslog(6, "%s: new name resolution server <%d> created", fn, static_cast<int>(probe.serverPid));
    }

    char request[kiv::probe::kTextMax];
    snprintf(request, sizeof(request), kind != 0 ? "NAME%s" : "ADDR%s", text);
    // The length goes first as a four-byte int, then the text without its null: "NAMEalpha" is
    // sent as 9 and nine bytes.
    int len = static_cast<int>(strlen(request));
    if (!writeFix(probe.toChild, &len, 4)) {
        vq_syslog(3, "%s: b_write_fix <%s> failed, cc=%d: %m", fn, request, 0);
        kiv::probe::detach(probe);
        return 3;
    }
    if (!writeFix(probe.toChild, request, len)) {
        vq_syslog(3, "%s: b_write_fix <%s> failed, cc=%d, %m", fn, request, 0);
        kiv::probe::detach(probe);
        return 3;
    }
    trace("%s: b_write_fix <%s> ok", fn, text);

    // 2500 ms becomes 2 s and 500000 microseconds, keeping the second field below one million.
    struct timeval tv = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    int r = rd_select_(probe.fromChild, &tv);
    int result;
    if (r == 0) {
        vq_syslog(3, "%s: failed to resolve host <%s>: communication timeout", fn, text);
        result = 2;
    } else if (r < 0) {
        vq_syslog(3, failedCall(), fn, "rd_select");
        result = 3;
    } else {
        char reply = 0;
        if (!readFix(probe.fromChild, &reply, 1)) {
            vq_syslog(3, "%s: b_read_fix failed, cc=%d: %m", fn, 0);
            result = 3;
        } else if (reply == '0') {
            // Both answered cases return here, past the clean-up below, so the process stays ready
            // for the next request.
            vq_syslog(6, "%s: host <%s> resolution failed, in time", fn, text);
            return 1;
        } else {
            trace("%s: host <%s> successfully resolved in time", fn, text);
            return 0;
        }
    }
    // After a timeout the old reply could still arrive and be taken for the next request's, so the
    // process is ended and the next call starts another.
    kiv::probe::closeEnds(probe);
    kiv::probe::killAndReap(probe);
    return result;
}

pid_t resolverPid() { return probe.serverPid; }

namespace {

// The system look-up behind the resolver process: without a limit it is called
// directly (and no resolver process is kept); with one, only when the process found
// the host in time or could not be asked.
template <class Call>
struct hostent *guardedLookup(const char *text, int kind, int *site, const char *label, Call call)
{
    if (libHostLookupTimeout < 0) {
        if (probe.serverPid > 0)
            kiv::probe::stopProbe(probe);
        kiv::probe::reapDetached(probe);
        return call();
    }
    int r = resolveHostByDNS(text, kind, libHostLookupTimeout);
    // Unknown and timed out both look like "not found" to the caller. A 3 goes on to the look-up
    // below, which then runs without a time limit.
    if (r == 1 || r == 2)
        return nullptr;
    return timedCall(site, label, call);
}

}  // namespace

}  // namespace kiv::basehosts

using namespace kiv::basehosts;

extern "C" {

// With the platform's functions the result lies in the C library's static storage, so a later
// look-up may overwrite it.
struct hostent *nb_gethostbyname(const char *name)
{
    trace("%s: Entering ... for %s", "nb_gethostbyname()", name ? name : "");
    if (name == nullptr)
        return nullptr;
    return guardedLookup(name, 1, &profileByName, "gethostbyname", [name] { return hostLookup().byName(name); });
}

struct hostent *nb_gethostbyaddr(const void *addr)
{
    // Stays empty for a null address, so the trace line can be written before the null check.
    char dotted[INET_ADDRSTRLEN] = "";
    if (addr != nullptr)
        inet_ntop(AF_INET, addr, dotted, sizeof(dotted));
    trace("%s: Entering ... for %s", "nb_gethostbyaddr()", dotted);
    if (addr == nullptr)
        return nullptr;
    return guardedLookup(dotted, 0, &profileByAddr, "gethostbyaddr",
                         [addr] { return hostLookup().byAddr(addr, 4, AF_INET); });
}

}
