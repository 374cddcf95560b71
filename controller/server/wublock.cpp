// The single-instance lock file of the status directory: its content names the
// holder ("<host>:<pid>", no line end) and its modification time is the holder's
// heartbeat. Every open refuses a symbolic link, and a file opened at this fixed path
// must be a regular one before it is written, so nothing planted there can redirect
// or hang the daemon.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "controller/server/wubstat.h"
#include "foundation/libstate.h"
#include "foundation/libsyslog.h"
#include "foundation/spare.h"
#include "nameservice/lookup.h"
#include "wire/libmisc.h"

namespace {

constexpr const char *kLockName = "#status.lock";
constexpr int kPollMs = 2000;
constexpr int kDeadPolls = 6;

char *lockfile = nullptr;
const char *myhostname = nullptr;
int gotlock = 0;

// Blocks SIGCHLD for the calling thread for a scope.
class NoChild {
public:
    NoChild()
    {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGCHLD);
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~NoChild() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    NoChild(const NoChild &) = delete;
    NoChild &operator=(const NoChild &) = delete;

private:
    sigset_t old_;
};

bool sameTime(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The holder named by the file: 1 when it is a process of this host that no longer
// exists, 0 when it may still be alive or lives elsewhere (or the content is not
// understood).
int holderIsGone(const char *fn, const char *content)
{
    const char *colon = std::strchr(content, ':');
    if (colon == nullptr)
        return 0;
    std::string host(content, static_cast<size_t>(colon - content));
    int pid = std::atoi(colon + 1);
    if (!equalhost(host.c_str(), myhostname)) {
        dak_syslog(7, "%s: previous dakkd ran on another host %s, let's give it some time", fn,
                   host.c_str());
        return 0;
    }
    // Only "no such process" means the holder is gone: a process we may not signal is
    // alive all the same.
    if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) {
        dak_syslog(4, "%s: last owner of lock file was on this host with pid <%d>; attempting to take over lock file",
                   fn, pid);
        return 1;
    }
    return 0;
}

// Waits until the holder stops refreshing the file: 0 to take it over, -1.
int waitForHolder(const char *fn)
{
    struct stat st;
    if (lstat(lockfile, &st) != 0) {
        if (errno == ENOENT)
            return 0;
        dak_syslog(3, "%s: failed to get stat of lock file %s", fn, lockfile);
        return -1;
    }
    struct timespec last = st.st_mtim;
    int unchanged = 0;
    bool told = false;
    for (;;) {
        kiv::server::statSleep(kPollMs);
        if (lstat(lockfile, &st) != 0) {
            if (errno == ENOENT)
                return 0;
            dak_syslog(3, "%s: failed to get stat of lock file %s", fn, lockfile);
            return -1;
        }
        if (sameTime(st.st_mtim, last)) {
            if (++unchanged >= kDeadPolls) {
                dak_syslog(4, "%s: previous kivsc appears to be dead; attempting to take over lock file", fn);
                return 0;
            }
            continue;
        }
        if (!told) {
            dak_syslog(3, "%s: another kivsc is accessing lock file; waiting...", fn);
            told = true;
        }
        last = st.st_mtim;
        unchanged = 0;
    }
}

}  // namespace

namespace kiv::server {

int (*statSleep)(int ms) = _millisleep_;

void resetLock()
{
    std::free(lockfile);
    lockfile = nullptr;
    gotlock = 0;
    myhostname = nullptr;
}

}  // namespace kiv::server

extern "C" {

int createlockfile(const char *path, int takeOver)
{
    int fd;
    if (takeOver == 0) {
        fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    } else {
        fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
        struct stat st;
        if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ftruncate(fd, 0) != 0)) {
            close(fd);
            return -1;
        }
    }
    if (fd < 0)
        return -1;
    // The mode is set through the descriptor, whatever the umask.
    fchmod(fd, 0644);
    char content[1100];
    int len = std::snprintf(content, sizeof content, "%s:%d", myhostname != nullptr ? myhostname : "",
                            static_cast<int>(getpid()));
    ssize_t n = write(fd, content, static_cast<size_t>(len));
    int e = errno;
    close(fd);
    errno = e;
    return n == len ? 0 : -1;
}

int getlock(void)
{
    static const char *fn = "getlock";
    const char *dir = getstatusdir();
    if (dir == nullptr)
        return 0;
    std::free(lockfile);
    size_t size = std::strlen(dir) + std::strlen(kLockName) + 2;
    lockfile = static_cast<char *>(std::malloc(size));
    if (lockfile == nullptr)
        return -1;
    std::snprintf(lockfile, size, "%s/%s", dir, kLockName);
    myhostname = vq_getmyhostname2();
    if (myhostname == nullptr) {
        dak_syslog(3, "%s: vq_getmyhostname2() failed", fn);
        return -1;
    }
    if (createlockfile(lockfile, 0) != 0) {
        if (errno != EEXIST) {
            dak_syslog(3, "%s: failed to create lock file %s (%m)", fn, lockfile);
            return -1;
        }
        int fd = open(lockfile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        char content[1024] = {};
        if (fd < 0 && errno != ENOENT) {
            dak_syslog(3, "%s: failed to open existing lock file <%s> (%m)", fn, lockfile);
            return -1;
        }
        int gone = 0;
        if (fd >= 0) {
            struct stat st;
            if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
                ssize_t n = read(fd, content, sizeof content - 1);
                content[n > 0 ? n : 0] = '\0';
            }
            close(fd);
            gone = holderIsGone(fn, content);
        } else {
            gone = 1;  // removed meanwhile
        }
        if (!gone && waitForHolder(fn) != 0)
            return -1;
        if (createlockfile(lockfile, 1) != 0)
            return -1;
    }
    dak_syslog(6, "%s: get lock file %s", fn, lockfile);
    gotlock = 1;
    return 0;
}

int refreshlock(void)
{
    static const char *fn = "refreshlock";
    if (!gotlock)
        return 0;
    NoChild block;
    // Out of descriptors the lock is refreshed all the same, in the place of the
    // spare; when even that fails the lock is still ours until the next second.
    kiv::SpareDescriptor spare;
    constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = open(lockfile, kFlags);
    if (fd < 0 && kiv::outOfDescriptors() && spare.give())
        fd = open(lockfile, kFlags);
    if (fd < 0) {
        bool transient = kiv::outOfDescriptors();
        dak_syslog(3, "%s: failed to open lock file %s (%m)", fn, lockfile);
        return transient ? 0 : -1;
    }
    int rc = -1;
    char c;
    ssize_t n;
    if (lseek(fd, 0, SEEK_SET) < 0) {
        dak_syslog(3, "%s: lseek() failed on lock file %s (%m)", fn, lockfile);
    } else if ((n = read(fd, &c, 1)) < 0) {
        dak_syslog(3, "%s: failed to read from lock file %s (%m)", fn, lockfile);
    } else if (n == 0) {
        dak_syslog(3, "%s: failed to read from lock file %s", fn, lockfile);
    } else if (lseek(fd, 0, SEEK_SET) < 0) {
        dak_syslog(3, "%s: lseek() failed on lock file %s (%m)", fn, lockfile);
    } else if ((n = write(fd, &c, 1)) < 0) {
        dak_syslog(3, "%s: failed to write to lock file %s (%m)", fn, lockfile);
    } else if (n == 0) {
        dak_syslog(3, "%s: failed to write to lock file %s", fn, lockfile);
    } else {
        rc = 0;
    }
    if (close(fd) != 0 && rc == 0) {
        dak_syslog(3, "%s: the system failed to close lock file %s (%m)", fn, lockfile);
        rc = -1;
    }
    return rc;
}

void releaselock(void)
{
    if (gotlock && lockfile != nullptr)
        unlink(lockfile);
    gotlock = 0;
}

}  // extern "C"
