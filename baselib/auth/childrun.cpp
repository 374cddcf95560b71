/*
 * Runs a program in a forked child under another user's ids and tells the parent whether the
 * program was really started. The child holds the write end of a close-on-exec status pipe: a
 * failed step writes a record into it, while a successful exec closes it, so end of file means
 * success. startChild therefore blocks until one of the two has happened. The user is looked up
 * with runAsUid before the fork, and the caller later reaps the returned pid with waitChild.
 */
#include "baselib/auth/childrun.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "baselib/auth/siteprog.h"
#include "baselib/baselog.h"
#include "baselib/chan/fixio.h"
#include "baselib/os/basesignal.h"
#include "baselib/os/i18n.h"
#include "baselib/os/procident.h"
#include "baselib/procutil.h"
#include "baselib/vqerrno.h"

extern char **environ;

namespace kiv::auth {

namespace {

// What the child reports through its status pipe when a step fails; the pipe closes
// unread when the program is executed.
enum Step : int { kGroup = 1, kGroups, kUser, kExec };

// Far smaller than PIPE_BUF, so it reaches the parent in one piece.
struct Report {
    int step;
    int err;
};

[[noreturn]] void fail(int fd, Step step, int err)
{
    Report r{step, err};
    ssize_t n = write(fd, &r, sizeof r);
    (void)n;
    // _exit rather than exit: the child still has the parent's exit handlers and unflushed stdio
    // buffers, which must not run or be written a second time.
    _exit(255);
}

// The user's ids and groups, set and checked; a caller that is not root can only
// be the user already.
void becomeUser(int statusFd, const RunAs &who)
{
    if (geteuid() != 0) {
        if (getuid() != who.uid || geteuid() != who.uid)
            fail(statusFd, kUser, EPERM);
        return;
    }
    // The group steps come before the user step because a process that has given up root may no
    // longer change its groups. EPERM stands in when the call succeeded but the ids read back
    // differ.
    if (setgid(who.gid) != 0 || getgid() != who.gid || getegid() != who.gid)
        fail(statusFd, kGroup, errno != 0 ? errno : EPERM);
    if (setgroups(who.groups.size(), who.groups.data()) != 0)
        fail(statusFd, kGroups, errno);
    // Cleared so that a stale error is not reported when the setter succeeds but the ids read back
    // are not the wanted ones.
    errno = 0;
    auto *setter = reinterpret_cast<qrmXUidFunc>(&setuid);
    if (qrmSetXUid(0, who.uid, who.uid, -1, setter) != 0 || getuid() != who.uid
        || geteuid() != who.uid)
        fail(statusFd, kUser, errno != 0 ? errno : EPERM);
}

// Every LD_* variable the child inherited: the loader must not take a library or a
// search path from the caller's environment into a program run as another user.
void dropLoaderVariables()
{
    removeLDenvVariables();
    // The names are gathered first and removed afterwards, because unsetenv rearranges the array
    // this loop is walking.
    std::vector<std::string> names;
    for (char **e = environ; e != nullptr && *e != nullptr; e++) {
        if (strncmp(*e, "LD_", 3) == 0) {
            const char *eq = strchr(*e, '=');
            names.emplace_back(*e, eq != nullptr ? static_cast<size_t>(eq - *e) : strlen(*e));
        }
    }
    for (const auto &n : names)
        unsetenv(n.c_str());
}

[[noreturn]] void runChild(const ChildSpec &spec, int statusFd)
{
    becomeUser(statusFd, *spec.who);
    // Exec resets caught signals by itself but keeps ignored ones ignored, so the program would
    // otherwise inherit the caller's ignored signals.
    for (int sig = 1; sig <= 48; sig++)
        Signal_(sig, SIG_DFL);
    alarm(0);
    // Moved above 2 first, so that neither is overwritten by the other's dup2.
    int in = spec.stdinFd >= 0 ? fcntl(spec.stdinFd, F_DUPFD, 3) : -1;
    int out = spec.stdoutFd >= 0 ? fcntl(spec.stdoutFd, F_DUPFD, 3) : -1;
    if (in >= 0)
        dup2(in, 0);
    if (out >= 0)
        dup2(out, 1);
    // The two ranges spare the status descriptor, which is needed until the exec and closes with
    // it. When it is 3 the first range runs from 3 to 2 and closes nothing.
    close_range(3, static_cast<unsigned>(statusFd - 1), 0);
    close_range(static_cast<unsigned>(statusFd + 1), ~0U, 0);
    // Done before the record is exported, so that only inherited variables are removed.
    dropLoaderVariables();
    if (spec.env != nullptr)
        setKelpaEnvVars(const_cast<kelpaEnvVars *>(spec.env));
    const char *execUser = getenv("QRB_JOB_EXECUSER");
    if (spec.execUser != nullptr && (execUser == nullptr || execUser[0] == '\0'))
        putEnv("QRB_JOB_EXECUSER", spec.execUser);
    qrmSetPgid();
    qrmExecX(spec.path, spec.argv, execv);
    // Reached only when the exec did not replace the process.
    fail(statusFd, kExec, errno);
}

void logFailure(const ChildSpec &spec, const Report &r)
{
    // %m prints errno, so the child's error is put there before each message and restored after
    // it, as logging may change it.
    errno = r.err;
    switch (r.step) {
    case kGroup:
        vq_syslog(3, _i18n_msg_get(vq_catd, 33, 2, "%s: %s() failed, %m."), spec.caller, "setgid");
        break;
    case kGroups:
        vq_syslog(3, _i18n_msg_get(vq_catd, 33, 2, "%s: %s() failed, %m."), spec.caller,
                  "initgroups");
        break;
    case kUser:
        vq_syslog(3, _i18n_msg_get(vq_catd, 33, 9, "%s: %s(%d) failed, %m."), spec.caller, "setuid",
                  static_cast<int>(spec.who->uid));
        break;
    default:
        vq_syslog(3, _i18n_msg_get(vq_catd, 33, 6, "%s: %s(%s) failed, %m."), spec.caller, "execv",
                  spec.path);
        break;
    }
    errno = r.err;
}

}  // namespace

bool runAsUid(uid_t uid, RunAs &who)
{
    struct passwd pw;
    struct passwd *found = nullptr;
    std::vector<char> buf(16384);
    // The name must fit with its terminator, so 63 characters is the longest accepted; a cut name
    // could be another user's.
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr
        || strlen(pw.pw_name) >= sizeof who.name) {
        vqerrno = 29;
        return false;
    }
    who.uid = uid;
    who.gid = pw.pw_gid;
    snprintf(who.name, sizeof who.name, "%s", pw.pw_name);
    int n = 32;
    for (int tries = 0; tries < 8; tries++) {
        who.groups.assign(static_cast<size_t>(n), 0);
        int want = n;
        if (getgrouplist(pw.pw_name, pw.pw_gid, who.groups.data(), &want) >= 0) {
            who.groups.resize(static_cast<size_t>(want));
            return true;
        }
        // When the array is too small, getgrouplist normally leaves the needed count in want: a
        // user in 40 groups fails with 32 and succeeds with 40. Doubling covers a count that did
        // not grow, and eight tries bound the loop.
        n = want > n ? want : n * 2;
    }
    vqerrno = 29;
    return false;
}

pid_t startChild(const ChildSpec &spec)
{
    int status[2];
    if (pipe2(status, O_CLOEXEC) != 0) {
        vqerrno = 76;
        return -1;
    }
    // The write end above 2, where the child's dup2 onto 0 and 1 cannot reach it.
    if (status[1] < 3) {
        int moved = fcntl(status[1], F_DUPFD_CLOEXEC, 3);
        close(status[1]);
        if (moved < 0) {
            close(status[0]);
            vqerrno = 76;
            return -1;
        }
        status[1] = moved;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(status[0]);
        runChild(spec, status[1]);
    }
    // Must precede the read: while the parent holds a write end, end of file would never arrive
    // and a successful start would hang.
    close(status[1]);
    if (pid < 0) {
        close(status[0]);
        vqerrno = 75;
        return -1;
    }
    Report r{};
    ssize_t n;
    do {
        n = read(status[0], &r, sizeof r);
    } while (n < 0 && errno == EINTR);
    close(status[0]);
    if (n == 0)
        return pid;
    waitChild(pid);
    // A read error or a cut record says nothing about the step, so it is reported as an exec
    // failure with EIO.
    if (n != static_cast<ssize_t>(sizeof r))
        r = Report{kExec, EIO};
    logFailure(spec, r);
    vqerrno = r.step == kExec ? 77 : 29;
    return -1;
}

int writeToChild(int fd, const char *buf, int len)
{
    int done = 0;
    while (done < len) {
        int piece = len - done < PIPE_BUF ? len - done : PIPE_BUF;
        if (b_write_fix(fd, const_cast<char *>(buf) + done, piece) != piece)
            break;
        // Only whole pieces are counted. With a PIPE_BUF of 4096, 5000 bytes go as 4096 and 904,
        // and a failure of the second returns 4096.
        done += piece;
    }
    return done;
}

int waitChild(pid_t pid)
{
    int st = 0;
    pid_t got;
    do {
        got = waitpid(pid, &st, 0);
    } while (got < 0 && errno == EINTR);
    return got == pid ? st : -1;
}

}  // namespace kiv::auth
