/*
 * Filters messages by level, formats them and writes them to standard error, a log file named
 * after the host, or the system log. A call such as dak_syslog goes through dak_vloggerlog, which
 * takes the log lock, to log_logger_log, which hands the event to syslog_append. There repeats are
 * folded, openSyslog picks the destination, and writeFile checks for rotation before it writes.
 * The process has one current logger and appender, replaced at each opening. An opening call has
 * to come first: until then messages are dropped and rotation limits have nowhere to be kept.
 */
#include "foundation/libsyslog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "foundation/liberr.h"
#include "foundation/clock.h"
#include "foundation/spare.h"
#include "foundation/kivconf.h"
#include "foundation/libstate.h"
#include "foundation/libthread.h"
#include "foundation/logclass.h"

extern "C" {
// Highest level number still logged; larger numbers are less severe. At 4, WARN (4) and ERROR (3)
// pass while NOTICE (5) is dropped. dak_openlog2 sets it anew from its mask name.
int dakthreshold = 4;
}

namespace {

constexpr size_t kMsgSize = 16384;
constexpr size_t kPathSize = 1024;
constexpr size_t kHostSize = 1025;
// Seconds since the last identical text, not since the one written: each repeat moves the window
// on. A text written at 0 and seen again at 300 and 800 is only counted; at 1400 the gap is
// exactly 600, so it is written, after a line in the file that tells of 2 repeats.
constexpr time_t kRepeatWindow = 600;
constexpr long long kMegabyte = 1048576;

struct LevelName {
    const char *mask;
    const char *word;
};

// Indexed by level.
constexpr LevelName kLevels[] = {
    {"LOG_EMERG", "EMERG"}, {"LOG_ALERT", "ALERT"},     {"LOG_CRIT", "CRIT"},
    {"LOG_ERR", "ERROR"},   {"LOG_WARNING", "WARN"},    {"LOG_NOTICE", "NOTICE"},
    {"LOG_INFO", "INFO"},   {"LOG_DEBUG", "DEBUG"},     {"LOG_TRACE", "TRACE"},
};
static_assert(sizeof(kLevels) / sizeof(kLevels[0]) == 9);

// Usable only once gMutexInitialized is 1; dak_openlog creates it, and closing the log leaves it
// in place. Until then logLock only marks the thread as holder.
pthread_mutex_t gMutex;
std::atomic<int> gMutexInitialized{0};
std::once_flag gMutexOnce;
thread_local bool tHeld = false;

log_logger_t *syslogger = nullptr;
log_appender_t *sysappender = nullptr;
// Time of the last rotation check, whether or not it moved a file; writeFile uses it to check at
// most once a second.
time_t lastRotateTime = 0;
char myhname[kHostSize];
std::once_flag gHostOnce;
std::atomic<kiv::LogHostNameLookup> gHostLookup{nullptr};

// $TMPDIR when it names an existing directory, else /tmp.
std::string getTempDir()
{
    const char *t = kiv::dirEnv("TMPDIR");
    struct stat st;
    if (t != nullptr && *t != '\0' && stat(t, &st) == 0 && S_ISDIR(st.st_mode))
        return t;
    return "/tmp";
}

// Owner and group of kiv.conf in the configuration directory, for new log files.
int getAdminID(uid_t *uid, gid_t *gid)
{
    const char *dir = kiv::dirEnv("KIV_ENVDIR");
    if (dir == nullptr)
        dir = kiv::dirEnv("KIV_CONFDIR");
    if (dir == nullptr)
        dir = "/etc";
    if (strlen(dir) >= 1025)
        return -1;
    std::string path = std::string(dir) + "/kiv.conf";
    struct stat st;
    // lstat takes the ids of the name itself, so a kiv.conf that is a symbolic link gives the
    // link's owner, not its target's.
    if (lstat(path.c_str(), &st) != 0)
        return -1;
    *uid = st.st_uid;
    *gid = st.st_gid;
    return 0;
}

// Opens <dir>/<name>.log.<host> for appending. The path is never followed through a
// symbolic link, and only a regular file with exactly one link is written to, so a
// name planted in a shared directory cannot redirect the log. A new file is created
// exclusively; its mode and owner are set through the descriptor. Null when the path
// does not fit or cannot be used.
FILE *openLogPath(const char *dir, const char *name, const char *host)
{
    char path[kPathSize];
    int n = snprintf(path, sizeof(path), "%s/%s.log.%s", dir, name, host);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(path))
        return nullptr;
    // O_NONBLOCK keeps a FIFO at the path from blocking the open; it is dropped again
    // for the regular file.
    constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    bool created = false;
    int fd = -1;
    // The second turn settles a race: the first finds no file, its exclusive create meets EEXIST
    // because another process was quicker, and the next turn opens that file as an existing one,
    // with created still false.
    for (int attempt = 0; attempt < 2 && fd < 0; attempt++) {
        fd = open(path, kFlags);
        if (fd >= 0 || errno != ENOENT)
            break;
        fd = open(path, kFlags | O_CREAT | O_EXCL, 0644);
        created = fd >= 0;
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return nullptr;
    struct stat st;
    // Checked on the descriptor, not the path, so the answer is about the very file that will be
    // written, whatever happens to the name meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        close(fd);
        return nullptr;
    }
    fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
    if (created) {
        // The umask may have cut the 0644 given to open; this sets it in full.
        fchmod(fd, 0644);
        uid_t uid;
        gid_t gid;
        if (getAdminID(&uid, &gid) == 0 && fchown(fd, uid, gid) != 0) {
            // Only an administrator can give the file away; the file stays usable.
        }
    }
    FILE *fp = fdopen(fd, "a");
    if (fp == nullptr)
        close(fd);
    return fp;
}

// Chooses the destination of the appender: nothing to do for standard error; for
// files the log directory, else the temporary directory, else (for good) the system
// log. Run at creation, before every message not written to a kept-open file, and
// after a rotation.
int openSyslog(syslog_state_t *s)
{
    if (s->flags & LOGF_STDERR)
        return 0;
    const int entryFlags = s->flags;
    char host[kHostSize] = "";
    // The host name is part of the file name, so without one the appender turns to the system log.
    // Nothing clears that flag again during the appender's life.
    if (s->flags & LOGF_FILE) {
        getFQHostName(host, sizeof(host));
        if (host[0] == '\0')
            s->flags |= LOGF_SYSLOG;
    }
    if ((s->flags & LOGF_FILE) && !(s->flags & LOGF_SYSLOG)) {
        if (s->fp != nullptr) {
            fclose(s->fp);
            s->fp = nullptr;
        }
        FILE *fp = nullptr;
        // dirInUse records where the live file is: 0 the log directory, 1 the temporary one, -1
        // neither. syslog_rotate rebuilds the path from it, so it has to match the file just
        // opened.
        if (s->logDir != nullptr) {
            s->dirInUse = 0;
            fp = openLogPath(s->logDir, s->name, host);
            // Running out of descriptors passes: the file is kept.
            if (fp == nullptr && kiv::outOfDescriptors())
                return -1;
        }
        if (fp == nullptr) {
            s->dirInUse = 1;
            fp = openLogPath(s->tmpDir, s->name, host);
        }
        if (fp != nullptr) {
            s->fp = fp;
            return 0;
        }
        if (kiv::outOfDescriptors())
            return -1;
        s->dirInUse = -1;
        s->flags |= LOGF_SYSLOG;
        if (entryFlags & LOGF_SYSLOG)
            return 0;
    }
    // openlog may keep the pointer instead of a copy, so s->name has to stay allocated until
    // closelog; dak_destroySyslogAppender keeps to that order.
    if (s->flags & LOGF_SYSLOG)
        openlog(s->name, LOG_PID | LOG_NOWAIT, LOG_DAEMON);
    return 0;
}

// Moves <live>.<n-1> to <live>.<n> down to <live> itself to <live>.1 once the live
// file has passed the size limit, dropping the oldest; then reopens the destination.
int syslog_rotate(syslog_state_t *s)
{
    lastRotateTime = kiv::clockNow();
    if (s->rotateSize < 1 || s->rotateCount < 1)
        return 0;
    char host[kHostSize];
    getFQHostName(host, sizeof(host));
    if (host[0] == '\0')
        return -1;
    const char *dir = nullptr;
    if (s->dirInUse == 0 && s->logDir != nullptr)
        dir = s->logDir;
    else if (s->dirInUse == 1 && s->tmpDir != nullptr)
        dir = s->tmpDir;
    if (dir == nullptr)
        return -1;

    char live[kPathSize];
    int n = snprintf(live, sizeof(live), "%s/%s.log.%s", dir, s->name, host);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(live))
        return -1;
    if (access(live, F_OK) != 0)
        return 0;
    struct stat st;
    if (lstat(live, &st) != 0)
        return -1;
    // With rotateSize 10 the limit is 10485760 bytes: a file of exactly that size stays, one byte
    // more rotates. The widening keeps the product from overflowing an int.
    if (static_cast<long long>(st.st_size) <= static_cast<long long>(s->rotateSize) * kMegabyte)
        return 0;

    // Every rotated name must fit; a cut name would rename the wrong file.
    auto numbered = [&](char *out, int k) {
        int m = snprintf(out, kPathSize, "%s/%s.log.%s.%d", dir, s->name, host, k);
        return m >= 0 && static_cast<size_t>(m) < kPathSize;
    };
    char from[kPathSize];
    char to[kPathSize];
    // The highest number gives the longest name, so if it fits the others do too. This is settled
    // before anything is removed or renamed.
    if (!numbered(to, s->rotateCount))
        return -1;
    unlink(to);
    // Goes from the oldest down, so that each target name is already free. With rotateCount 3, .3
    // has been unlinked, .2 becomes .3, .1 becomes .2, and the live file becomes .1 below. A gap
    // in the numbers only makes one rename fail, which is ignored.
    for (int k = s->rotateCount; k >= 2; k--) {
        if (numbered(from, k - 1) && numbered(to, k))
            rename(from, to);
    }
    if (s->fp != nullptr) {
        fclose(s->fp);
        s->fp = nullptr;
    }
    if (numbered(to, 1))
        rename(live, to);
    return openSyslog(s);
}

// Position of the first "%<c>" conversion in fmt ("%%" is a literal percent), or null.
const char *findConversion(const char *fmt, char c)
{
    // Matches c only directly after the percent sign, so "%5m" is not found. Stepping over both
    // characters of "%%" keeps "%%m", a literal percent and an m, from matching.
    for (const char *p = fmt; *p != '\0'; p++) {
        if (*p != '%')
            continue;
        if (p[1] == c)
            return p;
        if (p[1] == '%')
            p++;
        else if (p[1] == '\0')
            break;
    }
    return nullptr;
}

// A pending repeat count goes out first, stamped with the time of the last repeat rather than of
// this event. The flush puts the lines out even when the stream stays open.
void writeLines(FILE *fp, const log_event_t *ev, int count, time_t lastTime)
{
    char stamp[64];
    const int pid = static_cast<int>(getpid());
    const unsigned long tid = static_cast<uint32_t>(gettid());
    if (count > 0) {
        fprintf(fp, "%s [%d:%lu] ", kiv::my_ctime(lastTime, stamp, sizeof(stamp)), pid, tid);
        fprintf(fp, "Last message repeated %d time(s).\n", count);
    }
    fprintf(fp, "%s %s [%d:%lu] ", kiv::my_ctime(ev->time, stamp, sizeof(stamp)), kiv::strlevel(ev->level), pid,
            tid);
    fprintf(fp, "%s\n", ev->text);
    fflush(fp);
}

void writeSystemLog(const log_event_t *ev)
{
    // The system log has no TRACE, so level 8 is sent as LOG_DEBUG, as is a negative one.
    int priority = ev->level;
    if (priority > LOG_DEBUG || priority < 0)
        priority = LOG_DEBUG;
    syslog(priority, "%s", ev->text);
}

// Writes to the open log file after the rotation check. A rotation that leaves no
// file (the destination fell back to the system log) sends the text there instead.
int writeFile(syslog_state_t *s, const log_event_t *ev)
{
    if (kiv::clockNow() >= lastRotateTime + 1 && syslog_rotate(s) < 0)
        return -1;
    if (s->fp == nullptr) {
        if (!(s->flags & LOGF_SYSLOG))
            return -1;
        writeSystemLog(ev);
        return 0;
    }
    writeLines(s->fp, ev, s->repeatCount, s->lastTime);
    return 0;
}

// Takes null and a half-filled state, whose unset pointers calloc left null. It does not close fp;
// that is up to the caller.
void freeState(syslog_state_t *s)
{
    if (s == nullptr)
        return;
    free(s->logDir);
    free(s->tmpDir);
    free(s->name);
    free(s);
}

// Releases the logger, its appender and the debug-object table; the caller holds the
// log lock.
void closeLocked()
{
    kiv::debugObjTabFree();
    if (syslogger != nullptr) {
        // Unlinked before it is destroyed, so that the logger's list holds no freed appender. Both
        // calls accept the null sysappender left when creating one failed.
        log_logger_delappender(syslogger, sysappender);
        dak_destroySyslogAppender(sysappender);
        log_logger_destroy(syslogger);
        sysappender = nullptr;
        syslogger = nullptr;
    }
}

// Runs once per process, so the virtual host name and the lookup have to be set before the first
// getFQHostName. A virtual name is taken as given; otherwise the name from gethostname goes
// through the lookup, with "localhost" when that fails. If gethostname fails the name stays empty,
// and getFQHostName returns -1 from then on.
void computeHostName()
{
    myhname[0] = '\0';
    if (vCluster && vHostname != nullptr && *vHostname != '\0') {
        snprintf(myhname, sizeof(myhname), "%s", vHostname);
        return;
    }
    char local[kHostSize];
    if (gethostname(local, sizeof(local)) != 0)
        return;
    local[sizeof(local) - 1] = '\0';
    kiv::LogHostNameLookup lookup = gHostLookup.load(std::memory_order_acquire);
    if (lookup == nullptr)
        snprintf(myhname, sizeof(myhname), "%s", local);
    else if (!lookup(local, myhname, sizeof(myhname)) || myhname[0] == '\0')
        snprintf(myhname, sizeof(myhname), "%s", "localhost");
    strlwr(myhname);
}

}  // namespace

namespace kiv {

void setLogHostNameLookup(LogHostNameLookup lookup)
{
    gHostLookup.store(lookup, std::memory_order_release);
}

const char *strlevel(int level)
{
    if (level < 0 || level > 8)
        return "UNKNOWN";
    return kLevels[level].word;
}

// The result is the row number, so "LOG_INFO" gives 6. A null, unknown or differently cased name
// gives 4.
int getLogThreshold(const char *maskName)
{
    if (maskName != nullptr) {
        for (int i = 0; i <= 8; i++) {
            if (strcmp(maskName, kLevels[i].mask) == 0)
                return i;
        }
    }
    return 4;
}

// Returns buf itself, so a call can stand among the arguments of fprintf. The ".000" is literal
// text, as a time_t has whole seconds only. When the result does not fit, strftime leaves the
// content undefined, so buf is emptied.
char *my_ctime(time_t t, char *buf, size_t size)
{
    if (buf == nullptr || size == 0)
        return buf;
    buf[0] = '\0';
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr)
        return buf;
    if (strftime(buf, size, "%Y-%m-%d %H:%M:%S.000 %Z", &tm) == 0)
        buf[0] = '\0';
    return buf;
}

void logLock()
{
    if (gMutexInitialized.load(std::memory_order_acquire))
        pthread_mutex_lock(&gMutex);
    tHeld = true;
}

void logUnlock()
{
    tHeld = false;
    if (gMutexInitialized.load(std::memory_order_acquire))
        pthread_mutex_unlock(&gMutex);
}

bool logHeldByMe()
{
    return tHeld;
}

// Drops the text when this thread already holds the log lock, since dak_syslog would ask for that
// lock again from inside the logging code.
void logCheckFailure(const char *text)
{
    if (text == nullptr || logHeldByMe())
        return;
    dak_syslog(3, "%s", text);
}

}  // namespace kiv

extern "C" {

int getFQHostName(char *buf, int size)
{
    if (buf == nullptr || size <= 0)
        return -1;
    std::call_once(gHostOnce, computeHostName);
    snprintf(buf, static_cast<size_t>(size), "%s", myhname);
    return myhname[0] != '\0' ? 0 : -1;
}

// Adds two conversions to those of printf: "%M", the text of the library error number, and "%m",
// the text of errno. One occurrence is expanded, the first "%M" or, when there is none, the first
// "%m". The result is that of vsnprintf, the length the full text needs, so size or more means it
// was cut.
int my_vsnprintf(char *buf, int size, const char *fmt, va_list ap)
{
    // Taken first, because the calls below may change errno before "%m" is looked up.
    const int savedErrno = errno;
    if (buf == nullptr || size <= 0)
        return -1;
    buf[size - 1] = '\0';
    if (fmt == nullptr) {
        buf[0] = '\0';
        return 0;
    }

    const char *at = findConversion(fmt, 'M');
    const char *insert = nullptr;
    char number[32];
    if (at != nullptr) {
        insert = dak_strerror(dak_errno);
    } else if ((at = findConversion(fmt, 'm')) != nullptr) {
        insert = strerrordesc_np(savedErrno);
        if (insert == nullptr) {
            snprintf(number, sizeof(number), "error %d", savedErrno);
            insert = number;
        }
    }

    const char *use = fmt;
    char expanded[kMsgSize];
    if (at != nullptr) {
        // The inserted text is taken literally (its "%" doubled), and so is every other
        // "%m", which the C library would expand too. The expanded format stops at
        // 16383 characters, never inside a "%" pair.
        constexpr size_t kMax = kMsgSize - 1;
        size_t n = 0;
        auto add = [&](const char *text, size_t len) {
            if (n + len > kMax)
                return false;
            memcpy(expanded + n, text, len);
            n += len;
            return true;
        };
        bool room = true;
        // "open: %m, %d" becomes "open: ", the errno text and ", %d", so the arguments in ap still
        // line up. An inserted "50% done" goes in as "50%% done" and comes out unchanged.
        for (const char *p = fmt; room && *p != '\0'; p++) {
            if (p == at) {
                for (const char *q = insert; room && *q != '\0'; q++)
                    room = *q == '%' ? add("%%", 2) : add(q, 1);
                p++;
            } else if (*p == '%' && (p[1] == '%' || p[1] == 'm')) {
                room = p[1] == '%' ? add("%%", 2) : add("%%m", 3);
                p++;
            } else if (*p == '%' && p[1] == '\0') {
                room = add("%%", 2);
            } else {
                room = add(p, 1);
            }
        }
        expanded[n] = '\0';
        use = expanded;
    }
    return vsnprintf(buf, static_cast<size_t>(size), use, ap);
}

// The level comes back whether or not the message was written, so callers cannot tell a dropped
// one. errno is the same on return as on entry, so a message can stand between a failing call and
// the test of its errno.
int dak_vloggerlog(int level, int objectClass, const char *objectName, const char *fmt, va_list ap)
{
    if (level > dakthreshold)
        return level;
    const int savedErrno = errno;
    kiv::logLock();
    if (syslogger != nullptr && fmt != nullptr && match_debug_objclass(objectClass, objectName)) {
        char msg[kMsgSize];
        errno = savedErrno;
        my_vsnprintf(msg, sizeof(msg), fmt, ap);
        log_logger_log(syslogger, level, msg);
    }
    kiv::logUnlock();
    errno = savedErrno;
    return level;
}

int dak_syslogv(int level, const char *fmt, va_list ap)
{
    return dak_vloggerlog(level, 0, nullptr, fmt, ap);
}

int dak_syslog(int level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    dak_vloggerlog(level, 0, nullptr, fmt, ap);
    va_end(ap);
    return level;
}

int dak_logerr(int level, int libraryError, const char *fmt, ...)
{
    if (level > dakthreshold)
        return level;
    const int savedErrno = errno;
    char msg[kMsgSize];
    va_list ap;
    va_start(ap, fmt);
    my_vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    // 31 is the table's "System error", so the errno text says more. The message "open" with
    // ENOENT reads "open due to system error, No such file or directory"; with library error 2 it
    // reads "open, Cannot allocate memory". msg is passed as an argument, so a percent sign in it
    // is not read a second time.
    if (libraryError == 31) {
        errno = savedErrno;
        dak_syslog(level, "%s due to system error, %m", msg);
    } else {
        dak_syslog(level, "%s, %s", msg, dak_strerror(libraryError));
    }
    errno = savedErrno;
    return level;
}

void dnscache_syslog(int level, const char *text)
{
    if (text != nullptr)
        dak_syslog(level, "%s", text);
}

log_logger_t *log_logger_new(void)
{
    auto *logger = static_cast<log_logger_t *>(calloc(1, sizeof(log_logger_t)));
    if (logger == nullptr)
        return nullptr;
    logger->appenders = initLink();
    if (logger->appenders == nullptr) {
        free(logger);
        return nullptr;
    }
    return logger;
}

void log_logger_destroy(log_logger_t *logger)
{
    if (logger == nullptr)
        return;
    finLink(logger->appenders);
    free(logger);
}

int log_logger_addappender(log_logger_t *logger, log_appender_t *appender)
{
    if (logger == nullptr || appender == nullptr)
        return -1;
    return inLink(logger->appenders, appender) == 0 ? 0 : -1;
}

int log_logger_delappender(log_logger_t *logger, log_appender_t *appender)
{
    if (logger == nullptr || appender == nullptr)
        return -1;
    rmLink(logger->appenders, appender);
    return 0;
}

// Each appender gets the same event with the same time. The event lives only for this call, so an
// appender that keeps the text has to copy it, as syslog_append does into lastText.
void log_logger_log(log_logger_t *logger, int level, const char *text)
{
    if (logger == nullptr)
        return;
    log_event_t ev{kiv::clockNow(), level, text};
    link_t *cursor;
    traverseInit(logger->appenders, &cursor);
    while (auto *a = static_cast<log_appender_t *>(traverseLink(&cursor))) {
        if (a->append != nullptr)
            a->append(a, &ev);
    }
}

log_appender_t *dak_newSyslogAppender(const char *name, const char *logDir, int flags)
{
    if (name == nullptr)
        return nullptr;
    auto *a = static_cast<log_appender_t *>(calloc(1, sizeof(log_appender_t)));
    auto *s = static_cast<syslog_state_t *>(calloc(1, sizeof(syslog_state_t)));
    if (a == nullptr || s == nullptr)
        goto err;
    a->name = strdup("SYSLOG");
    s->name = strdup(name);
    s->tmpDir = strdup(getTempDir().c_str());
    if (a->name == nullptr || s->name == nullptr || s->tmpDir == nullptr)
        goto err;
    if (logDir != nullptr && *logDir != '\0') {
        s->logDir = strdup(logDir);
        if (s->logDir == nullptr)
            goto err;
    }
    s->flags = flags;
    s->dirInUse = 0;
    a->append = syslog_append;
    a->state = s;

    // The result is not needed: with no file open, syslog_append chooses the destination again for
    // each message.
    openSyslog(s);
    // Without LOGF_KEEPOPEN the file is reopened for every message.
    if ((s->flags & LOGF_FILE) && !(s->flags & LOGF_KEEPOPEN) && s->fp != nullptr) {
        fclose(s->fp);
        s->fp = nullptr;
    }
    return a;

err:
    freeState(s);
    if (a != nullptr)
        free(a->name);
    free(a);
    return nullptr;
}

void dak_destroySyslogAppender(log_appender_t *appender)
{
    if (appender == nullptr)
        return;
    auto *s = static_cast<syslog_state_t *>(appender->state);
    if (s != nullptr) {
        if (s->fp != nullptr)
            fclose(s->fp);
        // openSyslog may have added this flag as a fallback, so it can be set although the caller
        // asked for a file.
        if (s->flags & LOGF_SYSLOG)
            closelog();
        freeState(s);
    }
    free(appender->name);
    free(appender);
}

int syslog_append(log_appender_t *appender, log_event_t *event)
{
    if (appender == nullptr || event == nullptr || appender->state == nullptr || event->text == nullptr)
        return -1;
    auto *s = static_cast<syslog_state_t *>(appender->state);
    const bool repeat = s->flags & LOGF_REPEAT;

    if (repeat && strcmp(event->text, s->lastText) == 0 && event->time - s->lastTime < kRepeatWindow) {
        s->repeatCount++;
        s->lastTime = event->time;
        return 0;
    }

    if (s->flags & LOGF_STDERR) {
        writeLines(stderr, event, s->repeatCount, s->lastTime);
    } else if ((s->flags & LOGF_KEEPOPEN) && s->fp != nullptr) {
        if (writeFile(s, event) < 0)
            return -1;
    } else {
        // Out of descriptors the line is still written, in the place of the spare:
        // the warnings of that moment are the ones most needed.
        kiv::SpareDescriptor spare(false);
        int opened = openSyslog(s);
        if (opened < 0 && kiv::outOfDescriptors() && spare.give())
            opened = openSyslog(s);
        if (opened < 0)
            return -1;
        if (s->flags & LOGF_SYSLOG) {
            writeSystemLog(event);
        } else {
            if (s->fp == nullptr)
                return -1;
            int rc = writeFile(s, event);
            if (!(s->flags & LOGF_KEEPOPEN) && s->fp != nullptr) {
                fclose(s->fp);
                s->fp = nullptr;
            }
            if (rc < 0)
                return -1;
        }
    }

    // Reached only after the message was handed on: the early returns above leave lastText and
    // repeatCount alone, so a pending count is kept for a later message.
    if (repeat) {
        snprintf(s->lastText, sizeof(s->lastText), "%s", event->text);
        s->repeatCount = 0;
        s->lastTime = event->time;
    }
    return 0;
}

const char *dak_openlog2(const char *name, const char *logDir, int flags, const char *maskName)
{
    kiv::logLock();
    // Opening again without closing first must not leak the previous logger.
    closeLocked();
    syslogger = log_logger_new();
    if (syslogger != nullptr) {
        // Folding of repeats is added here for every destination. If the appender cannot be made,
        // the logger stays without one and messages go nowhere.
        sysappender = dak_newSyslogAppender(name, logDir, flags | LOGF_REPEAT);
        dakthreshold = kiv::getLogThreshold(maskName);
        if (sysappender != nullptr && log_logger_addappender(syslogger, sysappender) != 0) {
            dak_destroySyslogAppender(sysappender);
            sysappender = nullptr;
        }
    }
    kiv::logUnlock();
    return name;
}

const char *dak_openlog(const char *name, const char *logDir, int toStderr, const char *maskName)
{
    // Without a mutex the log still works, unlocked.
    std::call_once(gMutexOnce, [] {
        if (dak_mutex_create(&gMutex) == 0)
            gMutexInitialized.store(1, std::memory_order_release);
    });
    int flags;
    if (toStderr) {
        flags = LOGF_STDERR;
    } else {
        flags = LOGF_FILE;
        // Only the exact name "LOG_DEBUG" keeps the file open between messages. With other masks,
        // "LOG_TRACE" included, it is reopened each time, so a file moved away by another program
        // is created anew at the next message.
        if (maskName != nullptr && strcmp(maskName, "LOG_DEBUG") == 0)
            flags |= LOGF_KEEPOPEN;
    }
    return dak_openlog2(name, logDir, flags, maskName);
}

const char *dak_openlog_syslog(const char *name, const char *maskName)
{
    return dak_openlog2(name, nullptr, LOGF_SYSLOG, maskName);
}

void dak_closelog(void)
{
    kiv::logLock();
    closeLocked();
    kiv::logUnlock();
}

// Has to follow the opening call: the limits live in the appender, which starts with both at 0,
// meaning no rotation, and is replaced at each opening. Values below 1 change nothing, and sizeMB
// is returned either way.
int dak_setRotationParams(int sizeMB, int count)
{
    kiv::logLock();
    if (sysappender != nullptr && sizeMB > 0 && count > 0) {
        auto *s = static_cast<syslog_state_t *>(sysappender->state);
        s->rotateSize = sizeMB;
        s->rotateCount = count;
    }
    kiv::logUnlock();
    return sizeMB;
}

int dak_getlogmask(void)
{
    return dakthreshold;
}

}  // extern "C"
