// The stand-in's processes: the supervised child daemon and the containers, which
// run as real local process groups.
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "foundation/libsyslog.h"
#include "sim/dakkd/sim.h"
#include "wire/container.h"
#include "wire/containerspec.h"
#include "wire/hosts.h"

namespace sim {

namespace {

// Set-up failures a container reports through its close-on-exec pipe.
constexpr int kReasonDirectory = 7;
constexpr int kReasonLimits = 5;
constexpr int kReasonUser = 6;
constexpr int kReasonFiles = 25;

// The position is the link to the request: entry i is the resource that slot i of the spec's
// rlimits sets, so the order must not change.
constexpr int kResource[DAK_RLIMIT_NUM] = {RLIMIT_CPU,  RLIMIT_FSIZE,  RLIMIT_DATA, RLIMIT_STACK,
                                           RLIMIT_CORE, RLIMIT_RSS, RLIMIT_NOFILE, RLIMIT_AS};

// Meant for the time between fork and exec. If the close_range call fails, for instance on a
// kernel that lacks it, the descriptors are closed one by one up to the open-file limit.
void closeFrom3()
{
    if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
        long max = sysconf(_SC_OPEN_MAX);
        for (long fd = 3; fd < max; fd++)
            close(static_cast<int>(fd));
    }
}

// Builds the null-terminated pointer array that execve wants. The pointers lead into the strings
// of v, so v must outlive the result and must not be changed meanwhile.
std::vector<char *> cvec(std::vector<std::string> &v)
{
    std::vector<char *> out;
    for (auto &s : v)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Asks for the whole name followed by '=', so "PATHX=1" does not count as PATH.
bool hasVar(const std::vector<std::string> &env, const char *name)
{
    size_t n = strlen(name);
    for (const auto &e : env)
        if (e.compare(0, n, name) == 0 && e.size() > n && e[n] == '=')
            return true;
    return false;
}

// Sends the reason to the parent, which takes a full int on the pipe as a failed set-up. _exit is
// used because exit would run the parent's exit handlers and flush its stdio buffers a second time
// in the forked copy.
[[noreturn]] void failSetup(int fd, int reason)
{
    ssize_t w = write(fd, &reason, sizeof(reason));
    (void)w;
    _exit(127);
}

int openOut(const char *path)
{
    if (path == nullptr || path[0] == '\0')
        return open("/dev/null", O_WRONLY);
    // Opened without blocking: a FIFO nobody reads would otherwise hold the container
    // between fork and exec, and the stand-in with it while it waits for the exec.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd >= 0) {
        int fl = fcntl(fd, F_GETFL);
        // Non-blocking mode was wanted for the open alone; the container's program would inherit
        // it and see failed writes on a full pipe.
        if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

// Records the end of a container from its raw wait status. The shell's own codes come first: 127,
// command not found, gives 17 and 126, not executable, gives 18, even when a kill had been sent;
// otherwise a sent kill gives 8. The container may be erased before this returns, so the caller
// must not touch k afterwards.
void finishContainer(Server &s, Client &c, Container &k, int status)
{
    k.state = DAK_CONTAINER_FINISH;
    k.exitStatus = status;
    int reason = 0;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
        reason = 17;
    else if (WIFEXITED(status) && WEXITSTATUS(status) == 126)
        reason = 18;
    else if (k.killSent)
        reason = 8;
    // The upper 16 bits of the last signal request's flags travel with the reason: flags
    // 0x00020001 and reason 8 give 0x00020008.
    k.exitReason = reason | (k.signalFlags & static_cast<int>(0xFFFF0000));
    simLog(LOG_INFO, "container %s of %s finished: status %d reason %d", k.id.c_str(),
           c.name.c_str(), status, k.exitReason);
    // Behind an unreachable host the end is kept until the host comes back.
    if (k.hidden)
        return;
    pushContainerEvent(s, c, k);
    forgetFinished(c, k.id);
}

}  // namespace

// Erases from c.containers, so a caller that walks this list has to stop or to collect the ids
// first.
void forgetFinished(Client &c, const std::string &id)
{
    // The client saw the end; the container is of no more use to anyone.
    if (c.conn == nullptr)
        return;
    for (auto it = c.containers.begin(); it != c.containers.end(); ++it)
        if (it->id == id) {
            // Remembered so that a later signal is told "already ended" (16) and not "unknown"
            // (6). It comes before the erase because id may be the string inside the very
            // container that goes.
            c.finished.insert(id);
            c.containers.erase(it);
            break;
        }
}

// Milliseconds on the monotonic clock, so a change of the wall clock moves no timer. The values
// serve only for comparing with each other, unlike the startTime of a container.
int64_t nowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Forks the container's shell and waits until it has either reached exec or reported a set-up
// failure. Returns -1, with k untouched, only when the pipe or the fork fails; a failed set-up
// returns 0, because the client learns of it through the pushed event.
int containerStart(Server &s, Client &c, Container &k, const dak_container_spec *spec)
{
    // Everything the child needs is prepared here: after fork only plain system calls.
    std::vector<std::string> env;
    // Entries without '=' are dropped.
    for (int i = 0; i < spec->envNum && spec->env != nullptr; i++)
        if (spec->env[i] != nullptr && strchr(spec->env[i], '=') != nullptr)
            env.emplace_back(spec->env[i]);
    std::string user = spec->execUser != nullptr ? spec->execUser : "";
    // Only root can take on another user. Otherwise the container keeps this process's identity,
    // and execUser still decides the HOME and USER defaults.
    bool switchUser = geteuid() == 0 && !user.empty();
    uid_t uid = geteuid();
    gid_t gid = getegid();
    std::string home = "/";
    bool userOk = true;
    // The user database is read before the fork because its functions may take locks or allocate
    // memory. An unknown user does not fail here: userOk carries the result into the child, which
    // reports it as reason 6 like the other set-up failures.
    if (struct passwd *pw = getpwnam(user.empty() ? "" : user.c_str()); pw != nullptr) {
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        home = pw->pw_dir;
    } else if (switchUser) {
        userOk = false;
    } else if (struct passwd *me = getpwuid(geteuid()); me != nullptr) {
        home = me->pw_dir;
        if (user.empty())
            user = me->pw_name;
    }
    if (!hasVar(env, "PATH"))
        env.emplace_back("PATH=/usr/local/bin:/usr/bin:/bin");
    if (!hasVar(env, "HOME"))
        env.push_back("HOME=" + home);
    if (!hasVar(env, "USER"))
        env.push_back("USER=" + user);
    if (!hasVar(env, "LOGNAME"))
        env.push_back("LOGNAME=" + user);
    // From here on env and argvS must stay as they are, since the arrays point into them.
    std::vector<char *> envp = cvec(env);
    std::string command = spec->command != nullptr ? spec->command : "";
    std::vector<std::string> argvS = {"/bin/sh", "-c", command};
    std::vector<char *> argv = cvec(argvS);
    const char *wd = spec->workingDir != nullptr && spec->workingDir[0] != '\0' ? spec->workingDir
                                                                                : nullptr;
    // A umask of 0 counts as not given and becomes 022.
    mode_t mask = spec->umask != 0 ? static_cast<mode_t>(spec->umask) : 022;
    dak_rlimit limits[DAK_RLIMIT_NUM];
    memcpy(limits, spec->rlimits, sizeof(limits));

    int pfd[2];
    // Close-on-exec makes the pipe the success signal: a working exec closes the child's end, and
    // the parent reads end of file.
    if (pipe2(pfd, O_CLOEXEC) != 0)
        return -1;
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        close(pfd[0]);
        close(pfd[1]);
        return -1;
    }
    if (pid == 0) {
        close(pfd[0]);
        // Done in the parent as well, so that the group exists whichever of the two runs first; a
        // kill of the group could otherwise miss.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that died before the prctl call would never trigger the signal, so the child
        // compares the parent's pid and ends itself.
        if (getppid() != parent)
            _exit(127);
        // An exec resets caught signals but keeps ignored ones and the signal mask, so both are
        // put back to their defaults here.
        for (int sig = 1; sig < NSIG; sig++)
            signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        umask(mask);
        if (wd != nullptr && chdir(wd) != 0)
            failSetup(pfd[1], kReasonDirectory);
        for (int i = 0; i < DAK_RLIMIT_NUM; i++) {
            // -1 means "not set". If only one half is set, the other keeps its current value: soft
            // 1024 and hard -1 over a current 256/4096 give 1024/4096.
            if (limits[i].soft == -1 && limits[i].hard == -1)
                continue;
            struct rlimit cur;
            getrlimit(kResource[i], &cur);
            struct rlimit rl = cur;
            if (limits[i].soft != -1)
                rl.rlim_cur = static_cast<rlim_t>(limits[i].soft);
            if (limits[i].hard != -1)
                rl.rlim_max = static_cast<rlim_t>(limits[i].hard);
            if (setrlimit(kResource[i], &rl) != 0)
                failSetup(pfd[1], kReasonLimits);
        }
        int out = openOut(spec->stdOutFile);
        int err = openOut(spec->stdErrFile);
        int in = open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0)
            failSetup(pfd[1], kReasonFiles);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (!userOk)
            failSetup(pfd[1], kReasonUser);
        // The order matters: after setuid the process no longer has the right to change its
        // groups.
        if (switchUser
            && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
            failSetup(pfd[1], kReasonUser);
        // Every other descriptor, the pipe too, goes with the exec.
        if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
            _exit(127);
        // If the exec fails, the pipe closes without a reason. The parent then counts the
        // container as running, and the exit code 127 becomes reason 17 when it is reaped.
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // The parent's copy of the write end must go first, or the read below would never see end of
    // file.
    close(pfd[1]);
    setpgid(pid, pid);
    int reason = 0;
    ssize_t r;
    // Blocks until the child has passed exec or failed, and begins again when a signal interrupts
    // it.
    do
        r = read(pfd[0], &reason, sizeof(reason));
    while (r < 0 && errno == EINTR);
    close(pfd[0]);
    k.pid = pid;
    k.pgid = pid;
    k.startTime = time(nullptr);
    // A whole int means a failed set-up. The child is reaped here, so reapChildren will not meet
    // this pid.
    if (r == static_cast<ssize_t>(sizeof(reason))) {
        int status = 0;
        waitpid(pid, &status, 0);
        k.state = DAK_CONTAINER_FINISH;
        k.exitStatus = status;
        k.exitReason = reason;
        simLog(LOG_INFO, "container %s of %s could not be set up: reason %d", k.id.c_str(),
               c.name.c_str(), reason);
        pushContainerEvent(s, c, k);
        return 0;
    }
    k.state = DAK_CONTAINER_RUN;
    simLog(LOG_INFO, "container %s of %s runs as pid %d", k.id.c_str(), c.name.c_str(),
           static_cast<int>(pid));
    pushContainerEvent(s, c, k);
    return 0;
}

// Collects every ended child without blocking and returns when none is ready or none is left.
// waitpid(-1) takes the supervised child and containers alike, so both are sorted out here.
void reapChildren(Server &s)
{
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0)
            return;
        if (pid == s.childPid) {
            // Only a time is set here; containerTimers does the start once the delay has passed. A
            // child stopped on request, or ended during shutdown, gets no new time.
            s.childPid = 0;
            simLog(LOG_INFO, "child %d ended with status %d", static_cast<int>(pid), status);
            if (!s.stopping && !s.childStopped) {
                if (s.childRestarts < s.conf.child.maxRestarts) {
                    s.childRestartAtMs = nowMs() + s.conf.child.restartDelayMs;
                } else {
                    simLog(LOG_ERR, "child restarted %d times; not restarted again",
                           s.childRestarts);
                }
            }
            saveState(s);
            continue;
        }
        for (auto &c : s.clients) {
            bool found = false;
            // The state is compared too, because the system reuses pids and a finished record may
            // still carry the same number.
            for (auto &k : c.containers)
                if (k.pid == pid && k.state != DAK_CONTAINER_FINISH) {
                    // May erase k from the list being walked; the break below is needed for that
                    // reason.
                    finishContainer(s, c, k, status);
                    found = true;
                    break;
                }
            if (found)
                break;
        }
        saveState(s);
    }
}

// Does the work that is due by now. A time of 0 means that no timer runs, and each time is cleared
// when it is used, so it acts once.
void containerTimers(Server &s)
{
    int64_t now = nowMs();
    for (auto &c : s.clients)
        for (auto &k : c.containers)
            if (k.killAtMs != 0 && now >= k.killAtMs && k.state != DAK_CONTAINER_FINISH) {
                kill(-k.pgid, SIGKILL);
                k.killAtMs = 0;
            }
    // Nothing starts while childPid is set, so a due time never yields a second child.
    if (s.conf.haveChild && s.childPid == 0 && s.childRestartAtMs != 0 && now >= s.childRestartAtMs
        && !s.stopping && !s.childStopped) {
        s.childRestartAtMs = 0;
        s.childRestarts++;
        childStart(s);
    }
}

// Only sends the signal: the records stay until reapChildren sees the ends. The test for pgid
// above 0 matters, because kill with 0 would hit this process's own group.
void killClientContainers(Server &s, Client &c)
{
    for (auto &k : c.containers)
        if (k.state != DAK_CONTAINER_FINISH && k.pgid > 0)
            kill(-k.pgid, SIGKILL);
}

void killAllContainers(Server &s)
{
    for (auto &c : s.clients)
        killClientContainers(s, c);
}

// Does nothing without a configured child or while one is running, so calling it twice is
// harmless.
void childStart(Server &s)
{
    if (!s.conf.haveChild || s.childPid != 0)
        return;
    // The child must dial this stand-in: the configured environment cannot name
    // another master, so its own two settings are left out and ours come last.
    std::vector<std::string> env;
    // The TLS settings are passed on only when the configuration asks for them and a TLS port is
    // open.
    bool tls = s.conf.child.tls && s.tlsPort > 0;
    for (const auto &kv : s.conf.child.env)
        if (kv.first != "KIV_MASTER_LIST" && kv.first != "KIV_KD_PORT"
            && (!tls || (kv.first != "KIV_TRANSPORT_SECURITY" && kv.first != "KIV_KD_TS_PORT")))
            env.push_back(kv.first + "=" + kv.second);
    // The sanitizers' settings of the run reach the child as well, unless the
    // configuration gives its own: without them a ThreadSanitizer child would report
    // into its output file only and go on, and no test would notice.
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char *v = getenv(name); v != nullptr && !hasVar(env, name))
            env.push_back(std::string(name) + "=" + v);
    env.emplace_back("KIV_MASTER_LIST=localhost");
    env.push_back("KIV_KD_PORT=" + std::to_string(s.port));
    if (tls) {
        env.emplace_back("KIV_TRANSPORT_SECURITY=SSL");
        env.push_back("KIV_KD_TS_PORT=" + std::to_string(s.tlsPort));
    }
    std::vector<char *> envp = cvec(env);
    // A copy, because cvec needs strings it may point into without const.
    std::vector<std::string> args = s.conf.child.argv;
    std::vector<char *> argv = cvec(args);
    const std::string &cwd = s.conf.child.cwd;
    const std::string &output = s.conf.child.output;
    pid_t pid = fork();
    if (pid < 0) {
        simLog(LOG_ERR, "cannot fork the child: %s", strerror(errno));
        // A failed fork is tried again by containerTimers after the normal delay.
        s.childRestartAtMs = nowMs() + s.conf.child.restartDelayMs;
        return;
    }
    if (pid == 0) {
        for (int sig = 1; sig < NSIG; sig++)
            signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int in = open("/dev/null", O_RDONLY);
        int out = output.empty() ? open("/dev/null", O_WRONLY)
                                 : open(output.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW,
                                        0600);
        if (in < 0 || out < 0)
            _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        // Besides the spare copies from the dup2 calls, this closes the inherited listeners and
        // client sockets, which would otherwise stay open for as long as the child lives.
        closeFrom3();
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(127);
        // execve does not search PATH, so the first configured argument must be a path. A failed
        // exec shows up only as exit code 127.
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    s.childPid = pid;
    simLog(LOG_INFO, "child started as pid %d", static_cast<int>(pid));
    saveState(s);
}

// Without wait it only sends SIGTERM and leaves childPid to reapChildren. With wait it polls every
// 20 ms for up to 10 seconds, then sends SIGKILL and blocks until the child is gone.
void childStop(Server &s, bool wait)
{
    if (s.childPid == 0)
        return;
    kill(s.childPid, SIGTERM);
    if (!wait)
        return;
    int64_t end = nowMs() + 10000;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(s.childPid, &status, WNOHANG);
        // ECHILD means the child has been reaped already, which is as good as seeing it end.
        if (r == s.childPid || (r < 0 && errno == ECHILD))
            break;
        if (nowMs() >= end) {
            kill(s.childPid, SIGKILL);
            waitpid(s.childPid, &status, 0);
            break;
        }
        struct timespec ts{0, 20 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    simLog(LOG_INFO, "child %d stopped", static_cast<int>(s.childPid));
    s.childPid = 0;
}

// Clears childStopped, so that later ends lead to restarts again, and waits for the old child,
// because childStart refuses while childPid is set. A pending restart time is dropped, since the
// start happens here.
void childRestartNow(Server &s)
{
    s.childStopped = false;
    if (s.childPid != 0)
        childStop(s, true);
    s.childRestartAtMs = 0;
    childStart(s);
}

}  // namespace sim
