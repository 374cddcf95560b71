// BSD-style masks, the handler installer, protocol signal numbers and names, and the
// millisecond sleep.
#include "baselib/os/basesignal.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Checks the signal calls against the kernel's own view: masks are read back with sigprocmask,
// handlers with sigaction, and signals are really raised in the test process. Masks and handlers
// outlive a case, so the cases that change the mask hold a MaskGuard, and those that install
// handlers end by putting SIG_DFL back. countSignal adds to this counter, which a case sets to
// zero before it counts.
volatile sig_atomic_t delivered = 0;
void countSignal(int)
{
    delivered = delivered + 1;
}

bool blocked(int sig)
{
    // With a null new set sigprocmask changes nothing and only reports the current mask.
    sigset_t cur;
    sigprocmask(SIG_SETMASK, nullptr, &cur);
    return sigismember(&cur, sig) == 1;
}

// Restores the signal mask of the test process when a case ends.
class MaskGuard {
public:
    MaskGuard() { sigprocmask(SIG_SETMASK, nullptr, &saved_); }
    ~MaskGuard() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

private:
    sigset_t saved_;
};

}  // namespace

TEST(BaseSignal, BsdMasks)
{
    // Signal n has bit n - 1, so 32 takes the top bit and turns the int negative, hence the cast.
    // Numbers outside 1 to 32 have no bit and give 0.
    EXPECT_EQ(base_sigmask(1), 1);
    EXPECT_EQ(static_cast<unsigned>(base_sigmask(32)), 0x80000000u);
    EXPECT_EQ(base_sigmask(33), 0);
    EXPECT_EQ(base_sigmask(0), 0);

    MaskGuard guard;
    base_sigsetmask(0);
    sigset_t high;
    sigemptyset(&high);
    // This signal lies above 32 on Linux and has no bit in a BSD mask, so it has to be blocked
    // with sigprocmask.
    sigaddset(&high, SIGRTMIN + 2);
    sigprocmask(SIG_BLOCK, &high, nullptr);

    // The result is the mask from before the call. It is 0 even though the real-time signal is
    // blocked, because that one cannot be expressed.
    EXPECT_EQ(base_sigblock(base_sigmask(SIGUSR1)), 0);
    EXPECT_TRUE(blocked(SIGUSR1));
    // sigblock(0) blocks nothing more and reports signals 1 to 32 only.
    EXPECT_EQ(base_sigblock(0), base_sigmask(SIGUSR1));
    EXPECT_TRUE(blocked(SIGRTMIN + 2));
    EXPECT_EQ(base_sigsetmask(base_sigmask(SIGUSR2)), base_sigmask(SIGUSR1));
    EXPECT_FALSE(blocked(SIGUSR1));
    EXPECT_TRUE(blocked(SIGUSR2));
    // Signals above 32 are unblocked by a set mask.
    EXPECT_FALSE(blocked(SIGRTMIN + 2));
    EXPECT_EQ(base_sigsetmask(0), base_sigmask(SIGUSR2));

    sigset_t set, old;
    // Everything checked is blocked except SIGTRAP, and old receives the mask from before. Nothing
    // here puts old back; the guard does that at the end of the case.
    ASSERT_EQ(blockALL_SIGS_(&set, &old), 0);
    EXPECT_FALSE(blocked(SIGTRAP));
    EXPECT_TRUE(blocked(SIGTERM));
    EXPECT_TRUE(blocked(SIGRTMIN));
    EXPECT_EQ(sigismember(&old, SIGTERM), 0);
}

TEST(BaseSignal, InstalledHandlersStayAndDoNotRestart)
{
    MaskGuard guard;
    base_sigsetmask(0);
    // Each installer returns the handler it replaces, so the first call also relies on no earlier
    // code having left a handler for SIGUSR1.
    EXPECT_EQ(Signal_(SIGUSR1, countSignal), SIG_DFL);
    EXPECT_EQ(base_signal(SIGUSR1, countSignal), countSignal);
    struct sigaction act;
    sigaction(SIGUSR1, nullptr, &act);
    EXPECT_EQ(act.sa_flags & (SA_RESTART | SA_RESETHAND | SA_SIGINFO), 0);
    EXPECT_EQ(sigismember(&act.sa_mask, SIGUSR1), 1);

    // libc's signal sets SA_RESTART; ours leaves it clear.
    ::signal(SIGUSR2, countSignal);
    sigaction(SIGUSR2, nullptr, &act);
    EXPECT_NE(act.sa_flags & SA_RESTART, 0);
    // The third argument names a further signal to hold back while the handler runs, which shows
    // up in sa_mask.
    EXPECT_EQ(Signal_mask(SIGUSR2, countSignal, SIGUSR1), countSignal);
    sigaction(SIGUSR2, nullptr, &act);
    EXPECT_EQ(act.sa_flags & SA_RESTART, 0);
    EXPECT_EQ(sigismember(&act.sa_mask, SIGUSR1), 1);

    // The handler stays after it has run, and an interrupted read fails with EINTR.
    delivered = 0;
    // If the handler were reset after its first run, the second raise would end the test process
    // by the default action.
    raise(SIGUSR1);
    raise(SIGUSR1);
    EXPECT_EQ(delivered, 2);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    base_signal(SIGALRM, countSignal);
    struct itimerval tv{};
    // The alarm fires once, after 50 ms, because it_interval stays zero. The pipe is empty and its
    // write end is still open here, so read can only wait until the signal breaks it off; a
    // restarted read would never return.
    tv.it_value.tv_usec = 50000;
    setitimer(ITIMER_REAL, &tv, nullptr);
    char c;
    errno = 0;
    EXPECT_EQ(read(fds[0], &c, 1), -1);
    EXPECT_EQ(errno, EINTR);
    close(fds[0]);
    close(fds[1]);

    // A signal held back by the mask is taken while BSDsigpause waits with mask 0.
    base_sigblock(base_sigmask(SIGUSR1));
    // The signal stays pending while blocked. Zeroing the counter after the raise means the 1
    // below can only come from a delivery during the wait, after which the old mask is back in
    // force.
    raise(SIGUSR1);
    delivered = 0;
    errno = 0;
    EXPECT_EQ(BSDsigpause(0), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(delivered, 1);
    EXPECT_TRUE(blocked(SIGUSR1));

    // SIGKILL cannot be caught and -1 is no signal, so both come back as SIG_ERR.
    EXPECT_EQ(base_signal(SIGKILL, countSignal), SIG_ERR);
    EXPECT_EQ(Signal_(-1, countSignal), SIG_ERR);
    base_signal(SIGUSR1, SIG_DFL);
    base_signal(SIGUSR2, SIG_DFL);
    base_signal(SIGALRM, SIG_DFL);
}

TEST(BaseSignal, ProtocolNumbersAndNames)
{
    // Protocol 1 to 31 go through a table, and 0 marks a number with no local signal, such as 7.
    // From 32 to 48 a number stands for itself, 49 gives 0 and negative numbers pass unchanged.
    struct {
        int protocol, local;
    } rows[] = {{0, 0},         {1, SIGHUP},    {6, SIGABRT},    {7, 0},
                {9, SIGKILL},   {16, SIGSTOP},  {17, SIGTSTP},   {19, SIGCHLD},
                {22, SIGIO},    {28, SIGPWR},   {30, SIGUSR1},   {31, SIGUSR2},
                {32, 32},       {40, 40},       {48, 48},        {49, 0},
                {-3, -3}};
    for (auto &r : rows)
        EXPECT_EQ(sig_decode(r.protocol), r.local) << r.protocol;
    EXPECT_EQ(sig_encode(SIGUSR1), 30);
    EXPECT_EQ(sig_encode(SIGSTOP), 16);
    EXPECT_EQ(sig_encode(SIGSTKFLT), 0);  // no row on this platform
    EXPECT_EQ(sig_encode(64), 64);
    EXPECT_EQ(sig_encode(-2), -2);
    // Wherever a protocol number has a local signal, the way back must give the same number: 19
    // decodes to SIGCHLD, which has to encode to 19. Numbers that decode to 0 have no way back and
    // are skipped.
    for (int p = 1; p < NSIG_MAP; p++) {
        if (sig_decode(p) != 0) {
            EXPECT_EQ(sig_encode(sig_decode(p)), p) << p;
        }
    }

    // Names match with or without SIG and only in capitals. As numbers 49 is accepted and 50
    // refused, while a negative one passes through. The 0 for a bare "SIG" is a valid result, not
    // the -1 of an unknown name.
    struct {
        const char *text;
        int value;
    } texts[] = {{"TERM", SIGTERM}, {"SIGTERM", SIGTERM}, {"term", -1}, {"49", 49},
                 {"50", -1},        {"-4", -4},           {"SIG", 0},   {"", -1},
                 {"EMT", -1},       {"SIGEMT", -1},       {"IOT", SIGABRT}, {"USR1", SIGUSR1},
                 {"BOGUS", -1}};
    for (auto &t : texts)
        EXPECT_EQ(getSigVal(t.text), t.value) << t.text;
    EXPECT_EQ(getSigVal(nullptr), -1);

    // The argument is a protocol number: 16 is STOP there, although SIGSTOP has another number on
    // Linux.
    EXPECT_STREQ(getSigSymbol(16), "STOP");
    EXPECT_STREQ(getSigSymbol(0), "");
    EXPECT_STREQ(getSigSymbol(32), "UNKNOWN");
    EXPECT_STREQ(getSigSymbol(-1), "UNKNOWN");
    std::string list = getSigSymbolList();
    EXPECT_EQ(list.rfind("HUP INT QUIT ", 0), 0u);
    // The distance from the last match to the end equals the length of the match, so the list has
    // to end with these names and a space. One space after each name makes 31 names.
    EXPECT_EQ(list.size() - list.rfind("USR1 USR2 "), std::string("USR1 USR2 ").size());
    EXPECT_EQ(std::count(list.begin(), list.end(), ' '), 31);
}

TEST(BaseSignal, MillisecondSleep)
{
    // The monotonic clock is not moved by changes of the system time. The nanosecond part may be
    // negative and still adds up: from 1.9 s to 2.1 s gives 1000 - 800 = 200.
    auto elapsedMs = [](int ms) {
        timespec a, b;
        clock_gettime(CLOCK_MONOTONIC, &a);
        millisleep_(ms);
        clock_gettime(CLOCK_MONOTONIC, &b);
        return (b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000;
    };
    EXPECT_LT(elapsedMs(0), 1000);
    EXPECT_LT(elapsedMs(-5), 1000);
    EXPECT_GE(elapsedMs(30), 30);

    // A signal ends the sleep early.
    base_signal(SIGALRM, countSignal);
    struct itimerval tv{};
    // The alarm comes after 20 ms; a sleep that went on for the rest of its time after the signal
    // would take the full 5 s and miss the 4 s bound.
    tv.it_value.tv_usec = 20000;
    setitimer(ITIMER_REAL, &tv, nullptr);
    EXPECT_LT(elapsedMs(5000), 4000);
    base_signal(SIGALRM, SIG_DFL);
}
