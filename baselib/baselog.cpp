/*
 * Writes log messages of three kinds to a file each, to stderr or to the system log. An opener
 * picks the directory, mask and destination and stores them in process-wide variables; each write
 * then opens its file by path, appends one message and closes it again, falling back to the system
 * log when that fails. Until an opener or vq_setlogmask sets a mask, messages are dropped. A
 * recursive mutex guards the writes and the larger state changes, while several small getters and
 * setters work without it. The remaining functions rotate the main log and find the administrator
 * who is to own new files.
 */
#include "baselib/baselog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "baselib/errlog.h"
#include "baselib/etcpath.h"
#include "baselib/logmask.h"
#include "baselib/os/identity.h"
#include "baselib/os/osshim.h"
#include "baselib/params.h"
#include "foundation/baselogclass.h"
#include "foundation/clock.h"
#include "foundation/kivconf.h"
#include "nameservice/lookup.h"

namespace {

constexpr size_t kPathSize = 1024;
constexpr size_t kSysMsgSize = 32768;

// The values index kLayout, so both must keep the same order. The three parts of a layout are
// directory, program name and host name.
enum Kind { kMain = 0, kPerf = 1, kQuery = 2 };
const char *const kLayout[] = {"%s/%s.log.%s", "%s/%s.perflog.%s", "%s/%s.querylog.%s"};

char logfile[kPathSize];
char perflogfile[kPathSize];
char querylogfile[kPathSize];
char dirpath[kPathSize];
char openerIdent[256];
char logident[10];
// 0 stands for the system log, 1 for a file and 2 for stderr. The three kinds share this one
// value.
int log_dest = 0;
// Bit n enables level n, so a mask of 7 lets levels 0 to 2 through.
int logmask = 0;
int logmaxsize = 0;
int logbackup = 0;
time_t lastRotateTime = 0;
char lastMsg[kSysMsgSize];
int counter = 0;
char argBuffer[128];

// Recursive: the owner look-up under it may itself log.
pthread_mutex_t sysLogCs = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

// Holds the lock for the lifetime of the object, so each early return releases it. Copying is
// forbidden because a copy would unlock a second time.
struct Section {
    Section() { pthread_mutex_lock(&sysLogCs); }
    ~Section() { pthread_mutex_unlock(&sysLogCs); }
    Section(const Section &) = delete;
    Section &operator=(const Section &) = delete;
};

void systemOpen(const char *ident, int option, int facility)
{
    openlog(ident, option, facility);
}
void systemSend(int priority, const char *text)
{
    // The text is passed as an argument, so a percent sign in it is not taken for a conversion.
    syslog(priority, "%s", text);
}
void systemClose()
{
    closelog();
}
void systemSetMask(int mask)
{
    // The system log knows only priorities 0 to 7, while logmask may carry higher bits. If the low
    // eight bits are all clear, setlogmask leaves the current mask unchanged.
    setlogmask(mask & 0xff);
}
const kiv::SysLogCalls systemCalls = {systemOpen, systemSend, systemClose, systemSetMask};
const kiv::SysLogCalls *sys = &systemCalls;

char *pathBuffer(int kind)
{
    return kind == kPerf ? perflogfile : kind == kQuery ? querylogfile : logfile;
}

bool levelOn(int level)
{
    // The upper bound keeps the shift within a signed int.
    return level >= 0 && level < 31 && (logmask & (1 << level)) != 0;
}

bool buildPath(char *out, int kind, const char *dir, const char *ident, const char *host)
{
    int n = snprintf(out, kPathSize, kLayout[kind], dir, ident, host);
    // A path that does not fit is emptied rather than left cut short, because an empty path means
    // that there is no file to write to.
    if (n < 0 || static_cast<size_t>(n) >= kPathSize) {
        out[0] = '\0';
        return false;
    }
    return true;
}

// The outcome of opening a log path for appending.
enum class Open { ok, unusable, failed };

// Opens the path for appending without following a link and without waiting on a
// FIFO; a missing file is created exclusively and given to the administrator. Only a
// regular file with one link is used (in the temporary directory also one owned by
// this user or the administrator); a link at the path counts as such an unusable file.
// *created tells whether the file is new; errno is kept for a failure.
Open openAppend(const char *path, bool inTempDir, int *fdOut, bool *created)
{
    constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    *created = false;
    *fdOut = -1;
    if (strlen(path) >= kPathSize)
        return Open::failed;
    int fd = open(path, kFlags);
    if (fd < 0 && errno == ENOENT) {
        fd = open(path, kFlags | O_CREAT | O_EXCL, 0644);
        *created = fd >= 0;
    }
    // A link (ELOOP), a FIFO without a reader (ENXIO) or a directory at the path is
    // a file that exists and is not a regular one.
    if (fd < 0)
        return errno == ELOOP || errno == ENXIO || errno == EISDIR ? Open::unusable : Open::failed;
    // The administrator is looked up only when needed: the look-up may log itself.
    struct stat st;
    uid_t adminUid = static_cast<uid_t>(-1);
    gid_t adminGid = static_cast<gid_t>(-1);
    // The checks run on the open descriptor, not on the path, so they hold for the very file that
    // will be written even if the path is replaced meanwhile.
    bool usable = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
    if (usable && inTempDir && st.st_uid != geteuid())
        usable = getAdminID_r(&adminUid, &adminGid) == 0 && st.st_uid == adminUid;
    if (!usable) {
        close(fd);
        return Open::unusable;
    }
    // O_NONBLOCK was needed only to keep the open from waiting, so it is dropped here.
    fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
    if (*created) {
        // The umask may have taken bits away from the mode given to open; this sets exactly 0644.
        fchmod(fd, 0644);
        if (getuid() == 0 && getAdminID_r(&adminUid, &adminGid) == 0 &&
            fchown(fd, adminUid, adminGid) != 0) {
            // The file stays root's; it can still be written.
        }
    }
    *fdOut = fd;
    return Open::ok;
}

const char *tempDir()
{
    // The directory is looked up once and kept in vqTmpDir_. If the copy cannot be allocated,
    // "/tmp" is used and the next call tries again.
    if (vqTmpDir_ == nullptr)
        vqTmpDir_ = strdup(getTempDir_());
    return vqTmpDir_ != nullptr ? vqTmpDir_ : "/tmp";
}

void openSystemLog(const char *ident)
{
    // openlog may keep the pointer instead of copying the name, so ident must be a buffer that
    // outlives the call. The callers pass openerIdent or logident.
    sys->open(ident, LOG_PID, LOG_DAEMON);
    sys->setMask(logmask);
}

// The system-log path: repeats of one message are sent only every eleventh time.
void sendToSystemLog(int level, int savedErrno, const char *format, va_list ap)
{
    // Higher numbers would run into the facility bits of the priority: 10 would be read as
    // facility 1 with priority 2.
    if (level > LOG_DEBUG)
        level = LOG_DEBUG;
    // Both buffers are static and shared, so the caller must hold the lock.
    static char expanded[kSysMsgSize];
    static char message[kSysMsgSize];
    const char *fmt = kiv::expandErrorFormat(savedErrno, format, expanded, sizeof(expanded));
    errno = savedErrno;
    vsnprintf(message, sizeof(message), fmt, ap);
    // Only the text is compared, so the same text at another level counts as a repeat. After the
    // first sending, ten repeats are just counted, and the eleventh is sent and restarts the
    // count.
    if (strcmp(message, lastMsg) != 0) {
        sys->send(level, message);
        memcpy(lastMsg, message, sizeof(lastMsg));
        counter = 0;
    } else if (++counter > 10) {
        sys->send(level, message);
        counter = 0;
    }
    sys->close();
}

void writeLine(int kind, int level, FILE *stream, const char *format, va_list ap)
{
    if (kind == kQuery)
        verrlogQuery_(stream, format, ap);
    else
        verrlog_(level, stream, format, ap);
}

void commonWrite(int kind, int level, const char *format, va_list ap)
{
    // The caller's errno is kept because the format may refer to it and the file calls below
    // change it; it is put back on each way out. Each way also uses ap just once, since a va_list
    // cannot be read twice.
    int savedErrno = errno;
    if (format == nullptr)
        return;
    char *path = pathBuffer(kind);
    // Tested before the lock is taken, so a disabled level costs almost nothing.
    if (!levelOn(level))
        return;
    Section section;
    // Only the main log goes to stderr; the other kinds carry on to their own path or the system
    // log.
    if (log_dest == 2 && kind == kMain) {
        errno = savedErrno;
        verrlog_(level, stderr, format, ap);
        errno = savedErrno;
        return;
    }
    if (path[0] != '\0') {
        int fd;
        bool created;
        bool inTemp = strcmp(dirpath, tempDir()) == 0;
        if (openAppend(path, inTemp, &fd, &created) == Open::ok) {
            FILE *stream = fdopen(fd, "a");
            if (stream != nullptr) {
                // The stream stays open across a rotation, so the line that triggered
                // it lands in the file now named F.1.
                if (!created && kiv::clockNow() >= lastRotateTime + 1)
                    vq_rotatelog();
                // The file can be written again after a spell in the system log, so that
                // connection is closed and the destination switched back.
                if (log_dest == 0) {
                    sys->close();
                    log_dest = 1;
                }
                errno = savedErrno;
                writeLine(kind, level, stream, format, ap);
                fclose(stream);
                errno = savedErrno;
                return;
            }
            // Without a stream nothing else owns the descriptor; on the normal way fclose closes
            // it.
            close(fd);
        }
        // Only the first failure opens the system log under the program's name. Later messages
        // still try the file first.
        if (log_dest == 1) {
            log_dest = 0;
            openSystemLog(logident);
        }
    }
    sendToSystemLog(level, savedErrno, format, ap);
    errno = savedErrno;
}

// Opens the log of a kind: the log directory, else the temporary directory, else the
// system log. Only the mask warning is logged, after the log is set up.
void commonOpen(int kind, const char *programName, const char *logDir, int toStderr,
                const char *maskName)
{
    Section section;
    char *path = pathBuffer(kind);
    const char *base = programName != nullptr ? programName : "";
    if (const char *slash = strrchr(base, '/'))
        base = slash + 1;
    snprintf(openerIdent, sizeof(openerIdent), "%s", base);
    char *warning = nullptr;
    auto fallback = [&]() {
        log_dest = 0;
        // With the path empty, later writes of this kind skip the file and go straight to the
        // system log.
        path[0] = '\0';
        openSystemLog(openerIdent);
        if (warning != nullptr)
            vq_syslog(LOG_ERR, "%s", warning);
    };
    if (logDir != nullptr && strlen(logDir) > kPathSize) {
        fallback();
        return;
    }
    // Keeps at most nine characters, so a ten-letter program name loses its last one here. The
    // file name is built from the longer openerIdent.
    strncpy(logident, openerIdent, sizeof(logident) - 1);
    logident[sizeof(logident) - 1] = '\0';
    logmask = getLogMask(&warning, maskName);
    if (toStderr) {
        log_dest = 2;
        return;
    }
    if (logDir == nullptr || logDir[0] == '\0') {
        fallback();
        return;
    }
    snprintf(dirpath, sizeof(dirpath), "%s", logDir);
    const char *host = vq_getmyhostname2();
    if (host == nullptr) {
        fallback();
        return;
    }
    int fd = -1;
    bool created;
    Open result = Open::failed;
    if (buildPath(path, kind, dirpath, openerIdent, host))
        result = openAppend(path, false, &fd, &created);
    // Only a failed open or an overlong path leads to the temporary directory. An unusable file at
    // the path goes directly to the system log.
    if (result == Open::failed) {
        snprintf(dirpath, sizeof(dirpath), "%s", tempDir());
        if (buildPath(path, kind, dirpath, openerIdent, host))
            result = openAppend(path, true, &fd, &created);
    }
    if (result != Open::ok) {
        fallback();
        return;
    }
    // The open only proved that the file can be used, creating it if missing; commonWrite opens it
    // anew for each message.
    close(fd);
    log_dest = 1;
    if (warning != nullptr)
        vq_syslog(LOG_ERR, "%s", warning);
}

// The openers run with the real user id, so a set-id program cannot create or append
// to a log file its user could not.
void openAsRealUser(int kind, const char *programName, const char *logDir, int toStderr,
                    const char *maskName)
{
    uid_t effective = geteuid();
    // The switch is temporary: the effective id is restored after the open, and it is skipped when
    // both ids are already equal.
    bool switched = effective != getuid() && seteuid(getuid()) == 0;
    commonOpen(kind, programName, logDir, toStderr, maskName);
    if (switched && seteuid(effective) != 0) {
        // Nothing to recover: the process keeps the real user id.
    }
}

// Owner and group of an existing configuration file in the directory.
int ownerOfConf(const char *dir, const char *file, uid_t *uid, gid_t *gid)
{
    // The result tells two failures apart: -1 for an overlong directory, 1 for a file that cannot
    // be examined. getAdminID_r goes on to its next source only after a 1.
    if (strlen(dir) > kPathSize)
        return -1;
    std::string path = std::string(dir) + "/" + file;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return 1;
    *uid = st.st_uid;
    *gid = st.st_gid;
    return 0;
}

}  // namespace

namespace kiv {

void setSysLogCalls(const SysLogCalls *calls)
{
    Section section;
    // Only the pointer is kept, so the table must stay valid while it is in use. Null brings back
    // the real system calls.
    sys = calls != nullptr ? calls : &systemCalls;
}

void resetBaseLog()
{
    Section section;
    // Clears the paths, the mask, the rotation settings and the repeat count, but leaves the
    // system-log call table and the remembered temporary directory alone.
    logfile[0] = perflogfile[0] = querylogfile[0] = dirpath[0] = '\0';
    openerIdent[0] = logident[0] = '\0';
    log_dest = logmask = logmaxsize = logbackup = 0;
    lastRotateTime = 0;
    lastMsg[0] = '\0';
    counter = 0;
}

}  // namespace kiv

extern "C" {

void vq_syslog(int level, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    commonWrite(kMain, level, format, ap);
    va_end(ap);
}

void vq_perflog(int level, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    commonWrite(kPerf, level, format, ap);
    va_end(ap);
}

void vq_querylog(int level, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    commonWrite(kQuery, level, format, ap);
    va_end(ap);
}

void _vq_openlog(const char *programName, const char *logDir, int toStderr, const char *maskName)
{
    openAsRealUser(kMain, programName, logDir, toStderr, maskName);
}

void _vq_openperflog(const char *programName, const char *logDir, int toStderr, const char *maskName)
{
    openAsRealUser(kPerf, programName, logDir, toStderr, maskName);
}

void _vq_openquerylog(const char *programName, const char *logDir, int toStderr,
                      const char *maskName)
{
    openAsRealUser(kQuery, programName, logDir, toStderr, maskName);
}

void vq_closelog(void)
{
    Section section;
    // Files are closed after each message, so only a system-log connection can still be open.
    if (log_dest == 0)
        sys->close();
}

void vq_closelog_ext(void)
{
    Section section;
    // Empties only the main path; unless log_dest is 2, the next main message therefore goes to
    // the system log.
    logfile[0] = '\0';
}

void vq_setlogmask(int mask)
{
    Section section;
    logmask = mask;
    sys->setMask(mask);
}

void vq_setlogRotation(int sizeLimitMB, int backups)
{
    Section section;
    // Both values must be positive, otherwise the earlier settings stay. Rotation is off until
    // this has succeeded once, and it cannot be turned off again here.
    if (sizeLimitMB > 0 && backups > 0) {
        logmaxsize = sizeLimitMB;
        logbackup = backups;
    }
}

int vq_rotatelog(void)
{
    Section section;
    // Works on the main log only, even when a write to another kind triggered it. The lock may
    // already be held by commonWrite.
    return vq_rotatelog_r(logfile, logmaxsize, logbackup, dirpath, logident, &lastRotateTime);
}

int vq_rotatelog_r(const char *path, int sizeLimitMB, int backups, const char *, const char *,
                   time_t *lastCheck)
{
    // Stamped before any test, so commonWrite waits about a second before the next check even if
    // nothing is rotated now.
    if (lastCheck != nullptr)
        *lastCheck = kiv::clockNow();
    if (path == nullptr || access(path, F_OK) != 0 || sizeLimitMB <= 0 || backups <= 0)
        return 0;
    struct stat st;
    if (lstat(path, &st) != 0)
        return -1;
    // The product is formed in 64 bits because 2048 MB would already overflow an int. A file
    // exactly at the limit is not rotated yet.
    if (static_cast<long long>(st.st_size) <= static_cast<long long>(sizeLimitMB) * 1048576LL)
        return 0;
    std::string base(path);
    auto numbered = [&](int k) { return base + "." + std::to_string(k); };
    // Runs from the oldest down so that no backup is overwritten before it has moved. With 3
    // backups, F.3 is deleted, F.2 becomes F.3, F.1 becomes F.2 and F becomes F.1. A missing
    // number only makes its rename fail, which is ignored.
    unlink(numbered(backups).c_str());
    for (int k = backups; k >= 2; k--)
        rename(numbered(k - 1).c_str(), numbered(k).c_str());
    rename(path, numbered(1).c_str());
    return 0;
}

int _vq_getSysLogInfo(char *file, char *ident, char *dir, int *sizeLimitMB, int *backups)
{
    // Null pointers are skipped. The file and dir buffers must hold 1024 bytes and ident 10, as no
    // sizes are passed.
    Section section;
    if (file != nullptr)
        snprintf(file, kPathSize, "%s", logfile);
    if (ident != nullptr)
        snprintf(ident, sizeof(logident), "%s", logident);
    if (dir != nullptr)
        snprintf(dir, kPathSize, "%s", dirpath);
    if (sizeLimitMB != nullptr)
        *sizeLimitMB = logmaxsize;
    if (backups != nullptr)
        *backups = logbackup;
    return 0;
}

char *getLogFile(void)
{
    // Hands out the shared buffer itself, so its content changes with later opens and setLogFile
    // calls.
    return logfile;
}

void setLogFile(const char *path)
{
    Section section;
    // Only the path changes; dirpath and log_dest keep their values. Null empties the path, and a
    // text over 1023 characters is cut.
    snprintf(logfile, sizeof(logfile), "%s", path != nullptr ? path : "");
}

void setLogVersion(const char *version)
{
    LOG_VERSION = version;
}

int getCurLogClass(void)
{
    return logclass;
}

int getCurLogMask(void)
{
    return logmask;
}

void setEstimatorLogMode(int on)
{
    // The mask is looked at only now: 2 when bit 7 is set, else 1. A later mask change does not
    // alter estMode.
    estMode = on == 0 ? 0 : (logmask & 128) != 0 ? 2 : 1;
}

int checkLogMask(int level)
{
    // The limit of 29 keeps 1 << (level + 1) within an int. For level 2 the mask must be at least
    // 7; the comparison is numeric, not bit by bit.
    if (level < 0 || level > 29)
        return 0;
    return logmask >= (1 << (level + 1)) - 1 ? 1 : 0;
}

void setLog_dest(int dest)
{
    log_dest = dest;
}

int getLog_dest(void)
{
    return log_dest;
}

// Leaving a debug mask behind: the next write closes the system-log connection first.
// The file's mode is set through a descriptor opened without following a link.
void vq_changeVopLog(int flag)
{
    Section section;
    if (flag != 1 || logfile[0] == '\0' || (logmask >= 255 && logmask <= 2047))
        return;
    int fd = open(logfile, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
            fchmod(fd, 0644);
        close(fd);
    }
    log_dest = 0;
}

int getAdminID_r(uid_t *uid, gid_t *gid)
{
    if (uid == nullptr || gid == nullptr)
        return -1;
    const char *owner = kiv::genParam(kiv::gp::KIV_LOGFILE_OWNER);
    if (owner == nullptr)
        owner = kiv::genParam(kiv::gp::QRM_LOGFILE_OWNER);
    // The sources are tried in order: the configured owner, the owner of kiv.conf unless
    // QRM_ENABLE_KIV is "n" in either case, then the owner of qrm.conf. A configured name without
    // an account falls through to the files.
    if (owner != nullptr) {
        const char *user = stripDomainFromUsrName(owner);
        struct passwd *pw = getpwqrmuser_(user != nullptr ? user : owner);
        if (pw != nullptr) {
            *uid = pw->pw_uid;
            *gid = pw->pw_gid;
            return 0;
        }
    }
    const char *enable = kiv::genParam(kiv::gp::QRM_ENABLE_KIV);
    std::string etc = kiv::etcPath("/etc");
    if (enable == nullptr || strcasecmp(enable, "n") != 0) {
        const char *dir = kiv::dirEnv("KIV_CONFDIR");
        int got = ownerOfConf(dir != nullptr ? dir : etc.c_str(), "kiv.conf", uid, gid);
        // Stops on success and on an overlong directory; only a kiv.conf that cannot be examined
        // leads on to qrm.conf.
        if (got <= 0)
            return got;
    }
    const char *dir = kiv::dirEnv("QRM_ENVDIR");
    return ownerOfConf(dir != nullptr ? dir : etc.c_str(), "qrm.conf", uid, gid) == 0 ? 0 : -1;
}

char *argvmsg_(int count, char **argv)
{
    size_t n = 0;
    // Joins the arguments with blanks and cuts the result at 127 characters, which leaves the last
    // byte for the terminator. The buffer is shared, so the next call overwrites the text.
    for (int i = 0; i < count && argv != nullptr && argv[i] != nullptr && n < 127; i++) {
        if (i > 0)
            argBuffer[n++] = ' ';
        for (const char *p = argv[i]; *p != '\0' && n < 127; p++)
            argBuffer[n++] = *p;
    }
    argBuffer[n] = '\0';
    return argBuffer;
}

int localCopyFile(const char *source, const char *target)
{
    if (source == nullptr || target == nullptr || source == target)
        return -1;
    FILE *in = fopen(source, "r");
    if (in == nullptr)
        return -1;
    FILE *out = fopen(target, "w");
    if (out == nullptr) {
        fclose(in);
        return -1;
    }
    int result = 0;
    char block[512];
    size_t got;
    while ((got = fread(block, 1, sizeof(block), in)) > 0) {
        if (fwrite(block, 1, got, out) != got) {
            result = -1;
            break;
        }
    }
    fclose(in);
    // Buffered data may reach the disk only at the close, so a full disk can show up first here. A
    // failed copy leaves the partial target in place.
    if (fclose(out) != 0)
        result = -1;
    return result;
}

int createFile(void)
{
    return -100;
}

// This function and the three after it do no work and return constants.
int vq_CC_openAudit(void)
{
    return 2;
}

int vq_CC_doAudit(void)
{
    return 0;
}

int vq_CC_logEvent(void)
{
    return 0;
}

int vq_CC_bkConfig(void)
{
    return 0;
}

}
