/*
 * Appends audit records, one text line each, to a log file that is rotated by size. audit_init
 * must succeed first: it fills the shared g_audit state, without which log_audit and log_audit2
 * return silently. Those two filter by level and hand over to audit_log_dump, which runs the
 * rotation check, opens the file, writes the line and closes it again. Since no stream stays open
 * between records, rotation can simply rename files. Failures go to the daemon log through
 * dak_syslog.
 */
#include "foundation/auditlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "foundation/clock.h"
#include "foundation/libsyslog.h"

namespace kiv {

// Starts zeroed, so records are dropped and path is null until audit_init has run.
audit_state_t g_audit = {};
// Highest level number still written, as an index into audit_level_str: a lower number is more
// severe, and 3 admits ERR to INFO.
int auditthreshold = 3;

const char *const audit_level_str[5] = {"ERR", "WARNING", "NOTICE", "INFO", "DEBUG"};

const char *const audit_type_str[6] = {"CONFIG", "CONTROL", "SECURITY", "CONTROL", "QUERY",
                                       nullptr};

const char *const audit_obj_str[8] = {"HOST", "USER", "CONSUMER", "CPUPLAN", "SERVICE", "ROLE",
                                      "SERVICE INSTANCE", nullptr};

// The position is the action number callers pass, so repeated words must stay and new ones belong
// at the end. The daemon's start record passes 35, "configured". audit_log_dump passes the word
// count 69 by hand, which must grow with the table.
const char *const audit_action_str[70] = {
    "opened", "open_failed", "closed", "close_failed", "created", "create_failed",
    "modified", "modify_failed", "deleted", "delete_failed", "assigned", "assign_failed",
    "un-assigned", "un-assign_failed", "logon", "logoff", "logon_fail", "added",
    "add_failed", "modified", "modify_failed", "deleted", "delete_failed", "modified",
    "modify_failed", "deleted", "delete_failed", "started", "start_failed", "stopped",
    "stop_failed", "activated", "activate_failed", "closed and reclaimed",
    "close and reclaim failed", "configured", "configure_failed", "created",
    "create_failed", "modified", "modify_failed", "deleted", "delete_failed", "assigned",
    "assign_failed", "un-assigned", "un-assign_failed", "removed", "remove_failed",
    "frozen", "freeze_failed", "un-frozen", "un-freeze_failed", "configured",
    "configure_failed", "controlled", "control_failed", "killed", "kill_failed",
    "restarted", "restart_failed", "query", "query_failed", "permission_assigned",
    "permission_unassigned", "update_user_role_failed", "update_role_permission_failed",
    "is_allowed", "is_allowed_failed", nullptr};

}  // namespace kiv

namespace {

using kiv::g_audit;

constexpr size_t kNameMax = 511;

// The time of the last rotation check; the daemon log keeps its own.
time_t lastRotateTime = 0;
// Copies of the directory and the stem, to name rotated files.
char wubAuditDir[kNameMax + 1];
char wubFileName[kNameMax + 1];

// A word of a table of n words; an index outside it has none.
const char *word(const char *const *table, int n, int index)
{
    // The counts passed in leave out the closing null entry, so a null never reaches the %s of the
    // record.
    return index >= 0 && index < n ? table[index] : "UNKNOWN";
}

// One record is always one line: line ends inside a field become blanks.
std::string oneLine(const char *s, const char *none)
{
    // With a placeholder, null and empty both become it, so the column never vanishes from the
    // line; without one, null becomes an empty string.
    if (s == nullptr || (none != nullptr && *s == '\0'))
        return none != nullptr ? none : "";
    std::string out(s);
    for (char &c : out)
        if (c == '\n' || c == '\r')
            c = ' ';
    return out;
}

void copyName(char *dst, const char *src)
{
    snprintf(dst, kNameMax + 1, "%s", src != nullptr ? src : "");
}

// Opens an existing file for appending without following a link and sets its mode
// through the descriptor. *reported tells whether a failure was logged here.
FILE *openExisting(const char *path, bool *reported)
{
    *reported = false;
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, and O_CLOEXEC
    // keeps the descriptor out of programs the daemon executes.
    int fd = open(path, O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    if (fchmod(fd, 0600) != 0) {
        // Logging and closing can change errno, so it is saved and restored for the caller, which
        // decides by it whether to create the file.
        int e = errno;
        dak_syslog(3, "%s:chmod error, %s", "CreatesecureFile", path);
        close(fd);
        *reported = true;
        errno = e;
        return nullptr;
    }
    FILE *fp = fdopen(fd, "a+");
    if (fp == nullptr) {
        int e = errno;
        // Without a stream nothing else owns the descriptor; after a successful fdopen, fclose
        // closes it.
        close(fd);
        errno = e;
    }
    return fp;
}

// Creates a new audit file, refusing anything already at the path (a link included).
FILE *createNew(const char *path)
{
    // O_EXCL makes creation fail if anything appeared at the path since openExisting found it
    // missing.
    int fd = open(path, O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    FILE *fp = nullptr;
    if (fchmod(fd, 0600) == 0)  // the umask may have taken bits away
        fp = fdopen(fd, "a+");
    if (fp == nullptr) {
        int e = errno;
        close(fd);
        errno = e;
    }
    return fp;
}

void audit_log_dump(const char *fn, int level, int type, const char *user, int object,
                    const char *objectName, int action, const char *detail)
{
    time_t now = kiv::clockNow();
    struct tm tm;
    char stamp[128];
    localtime_r(&now, &tm);
    // On a zero return the buffer's contents are unspecified, so it is emptied before being
    // printed.
    if (strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S.000 %Z", &tm) == 0)
        stamp[0] = '\0';

    // Checks rotation at most once a second, and before opening, so the record lands in the fresh
    // file. A negative result drops the record.
    if (now - lastRotateTime >= 1 && rotate_audit_log() < 0)
        return;

    bool reported = false;
    FILE *fp = openExisting(g_audit.path, &reported);
    // Only a missing file leads to creation, as on the first record or just after a rotation. Any
    // other error, such as a link at the path, is reported instead.
    if (fp == nullptr && !reported && errno == ENOENT)
        fp = createNew(g_audit.path);
    if (fp == nullptr) {
        if (!reported)
            dak_syslog(3, "%s: open file %s error", fn, g_audit.path);
        return;
    }

    fprintf(fp, "%s %s %s %s %s %s %s. %s\n", stamp, word(kiv::audit_level_str, 5, level),
            word(kiv::audit_type_str, 5, type), oneLine(user, "-").c_str(),
            word(kiv::audit_obj_str, 7, object), oneLine(objectName, "-").c_str(),
            word(kiv::audit_action_str, 69, action), oneLine(detail, nullptr).c_str());
    // Flushing here brings out write errors, such as a full disk, while they can still be
    // reported. flushFailed limits that to one message per run of failures; the next success
    // rearms it.
    if (fflush(fp) == 0) {
        g_audit.flushFailed = 0;
    } else if (!g_audit.flushFailed) {
        dak_syslog(3, "%s: flush file %s error, %s", fn, g_audit.path, strerror(errno));
        g_audit.flushFailed = 1;
    }
    fclose(fp);
}

}  // namespace

extern "C" {

int audit_init(const char *stem, const char *directory, int inheritPermission)
{
    if (directory == nullptr || *directory == '\0') {
        dak_syslog(4,
                   "%s: audit logging is disabled because the log directory is not "
                   "specified or not valid. Check the parameter KIV_AUDIT_LOGDIR defined in "
                   "kiv.conf.",
                   "audit_init()");
        g_audit.initialized = 0;
        g_audit.enabled = 0;
        return -1;
    }
    // An existing directory is fine. mkdir creates only the last component, so the parent must
    // already exist.
    if (mkdir(directory, 0744) != 0 && errno != EEXIST) {
        dak_syslog(3, "%s: create directory %s fail", "audit_init()", directory);
        g_audit.initialized = 0;
        g_audit.enabled = 0;
        return -1;
    }
    char path[kNameMax + 1];
    snprintf(path, sizeof path, "%s/%s.log", directory,
             stem != nullptr && *stem != '\0' ? stem : "kiv.audit");
    // The copy is made before the old path is freed, so a repeated call that runs out of memory
    // leaves no dangling pointer.
    char *copy = strdup(path);
    if (copy == nullptr) {
        g_audit.initialized = 0;
        g_audit.enabled = 0;
        return -1;
    }
    free(g_audit.path);
    g_audit.path = copy;
    // The rotation size and count are not reset here, so they survive a repeated initialisation.
    g_audit.initialized = 1;
    g_audit.enabled = 1;
    g_audit.flushFailed = 0;
    g_audit.reserved = 0;
    g_audit.inheritPermission = inheritPermission;
    copyName(wubAuditDir, directory);
    // The raw stem is kept, empty when null; rotate_audit_log applies the same "kiv.audit"
    // fallback, so the rotated names match the live file.
    copyName(wubFileName, stem);
    return 0;
}

int audit_init2(const char *stem, const char *directory, int inheritPermission,
                const char *thresholdName)
{
    int rc = audit_init(stem, directory, inheritPermission);
    // Set even when initialisation failed; the return value reports only audit_init.
    kiv::auditthreshold = get_audit_log_threshold(thresholdName);
    return rc;
}

// Turns a syslog-style name into a level number: "LOG_WARNING" gives 1. The match is
// case-sensitive, and null or an unknown name gives 3.
int get_audit_log_threshold(const char *name)
{
    static constexpr const char *names[] = {"LOG_ERR", "LOG_WARNING", "LOG_NOTICE", "LOG_INFO",
                                            "LOG_DEBUG"};
    if (name != nullptr)
        for (int i = 0; i < 5; ++i)
            if (strcmp(name, names[i]) == 0)
                return i;
    return 3;
}

// Both values are taken or neither: one negative argument leaves the old pair. Zero for either
// turns rotation off. The return value is sizeMB in both cases.
int set_audit_rotation_params(int sizeMB, int count)
{
    if (sizeMB >= 0 && count >= 0) {
        g_audit.rotateSize = sizeMB;
        g_audit.rotateCount = count;
    }
    return sizeMB;
}

void log_audit(int type, const char *user, int object, const char *objectName, int action,
               const char *detail)
{
    // These records are written at level 3, so any threshold below that silences them.
    if (!g_audit.initialized || !g_audit.enabled || kiv::auditthreshold < 3)
        return;
    audit_log_dump("audit_log_dump", 3, type, user, object, objectName, action, detail);
}

void log_audit2(int level, int type, const char *user, int object, const char *objectName,
                int action, const char *detail)
{
    // With a threshold of 1, levels 0 and 1 are written and 2 to 4 are dropped.
    if (!g_audit.initialized || !g_audit.enabled || level > kiv::auditthreshold)
        return;
    audit_log_dump("audit_log_dump2", level, type, user, object, objectName, action, detail);
}

// Opens only a file that already exists and sets its mode to 0600; a missing file gives null. The
// caller closes the stream.
FILE *CreatsecureFile(const char *path, int inheritPermission)
{
    if (path == nullptr)
        return nullptr;
    bool reported;
    return openExisting(path, &reported);
}

int rotate_audit_log(void)
{
    // Noted before any test, so the once-a-second limit holds whatever the outcome.
    lastRotateTime = kiv::clockNow();
    if (g_audit.path == nullptr || access(g_audit.path, F_OK) != 0)
        return 0;
    if (!g_audit.initialized || !g_audit.enabled)
        return -1;
    if (g_audit.rotateSize < 1 || g_audit.rotateCount < 1)
        return 0;
    struct stat st;
    if (lstat(g_audit.path, &st) != 0)
        return -1;
    // Rotates only above the limit: with rotateSize 10, a file of exactly 10485760 bytes stays.
    // The cast comes before the multiplication so that large sizes do not overflow int.
    if (st.st_size <= static_cast<off_t>(g_audit.rotateSize) * 1048576)
        return 0;

    std::string base = std::string(wubAuditDir) + "/" +
                       (wubFileName[0] != '\0' ? wubFileName : "kiv.audit") + ".log.";
    auto old = [&base](int n) { return base + std::to_string(n); };
    unlink(old(g_audit.rotateCount).c_str());
    // Runs from the oldest down so that no file is overwritten before it has moved. With a count
    // of 3, .3 is deleted, .2 becomes .3, .1 becomes .2, and then the live file becomes .1. Gaps
    // in the series only make a rename fail, which is ignored.
    for (int n = g_audit.rotateCount; n >= 2; --n)
        rename(old(n - 1).c_str(), old(n).c_str());
    rename(g_audit.path, old(1).c_str());
    return 0;
}

}  // extern "C"
