/*
 * Translates between cluster user names and operating-system users, and looks up and caches
 * password entries. The five identity calls pass through checkInit, which fills a process-wide
 * table of function pointers on first use, and slotResult, which turns a slot's return code into
 * -1 plus vqerrno. The password look-ups build on that: they map the cluster name with
 * getOSUserName_ and then ask the platform by the resulting name. getpwqrmuserEnh and
 * initUserTable share one cache keyed by operating-system name. The built-in slot functions call
 * back into the domain helpers at the end.
 */
#include "baselib/os/identity.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "baselib/baselog.h"
#include "baselib/numtext.h"
#include "baselib/os/basesignal.h"
#include "baselib/os/dynload.h"
#include "baselib/os/i18n.h"
#include "baselib/params.h"
#include "baselib/vqerrno.h"
#include "foundation/baselibtable.h"
#include "foundation/baselogclass.h"
#include "foundation/clock.h"

using kiv::baselc::LC_EXEC;
using kiv::baselc::LC_TRACE;

namespace {

constexpr const char *kFailedCall = "%s: %s() failed, %m.";
// Lifetimes in seconds. An unknown user expires much sooner, so an account created after a failed
// look-up is noticed within about a minute instead of a day.
constexpr time_t kFoundTtl = 86400;
constexpr time_t kNotFoundTtl = 60;
// Doubling in getpwqrmuser_r stops once the size reaches this: from 1024, ten doublings give
// 1048576, which is the last size tried.
constexpr size_t kMaxPwBuffer = 1 << 20;

typedef int (*GetQRMUserFn)(char *, int);
typedef int (*GetQRMUserByNameFn)(const char *, char *, int);
typedef int (*GetQRMUserByUidFn)(uid_t, char *, int);
typedef int (*GetOSUserNameFn)(const char *, char *, int);
typedef int (*GetOSUidFn)(const char *, uid_t *);

// Process-wide and zeroed at start. Once loaded is 1, the five slots come all from the library,
// all from the defaults, or are all null with failed set; the code does not mix library and
// default functions.
struct IdLib {
    int loaded;
    int failed;
    void *handle;
    GetQRMUserFn getQRMUser;
    GetQRMUserByNameFn getQRMUserByName;
    GetQRMUserByUidFn getQRMUserByUid;
    GetOSUserNameFn getOSUserName;
    GetOSUidFn getOSUid;
} idLib;

// Retries after the first attempt. The first call of my_getpwnamRetry may replace the 3 from the
// configuration and clears the flag below, so later changes of the parameter have no effect.
int getpwnamRetrytimes = 3;
int getpwnamRetrytimesFirst = 1;

// Owned by the cache. Only pw_name, pw_dir, pw_uid and pw_gid of the entry are filled; the other
// fields stay zero from calloc, so readers of a cached entry must not count on a shell or password
// field.
struct UserCacheRecord {
    time_t updated;
    struct passwd *entry;  // owned copy, or null: the user was not found
};

// Keyed by operating-system name, not cluster name, so "CORP\ann" and "ann" share a record when
// both map to "ann". The table may be used only after h_initTab_, which initFlag records.
h_tab_t userCache;
int initFlag = 0;

void logFailed(const char *who, const char *call)
{
    vq_syslog(3, _i18n_msg_get(vq_catd, 33, 2, kFailedCall), who, call);
}

// Copies text into buf when it fits with its terminator: 0, else 3.
int copyOut(const char *text, char *buf, int len)
{
    // The sign is tested first because a negative len cast to size_t would become huge and pass
    // the comparison. "ann" needs len 4 or more.
    if (len < 0 || static_cast<size_t>(len) < std::strlen(text) + 1)
        return 3;
    std::strcpy(buf, text);
    return 0;
}

void emptyBuf(char *buf, int len)
{
    if (buf != nullptr && len > 0)
        buf[0] = '\0';
}

// The domain is put in front only when the switch is 1 and QRM_EXECUTE_DOMAIN is also listed in
// QRM_USER_DOMAIN. With CORP in both, user ann becomes "CORP\ann"; otherwise the result is plain
// "ann". A result that does not fit leaves buf empty and gives 3.
int defGetQRMUserByUid(uid_t uid, char *buf, int len)
{
    emptyBuf(buf, len);
    struct passwd *pw = getpwuid(uid);
    if (pw == nullptr)
        return 29;
    const char *domain = keepDomain4BaseCmd == 1 ? getenv("QRM_EXECUTE_DOMAIN") : nullptr;
    int rc;
    std::string name;
    if (domain != nullptr && domainInUsrDomain_(domain) == 1)
        name = std::string(domain) + "\\" + pw->pw_name;
    else
        name = pw->pw_name;
    rc = copyOut(name.c_str(), buf, len);
    if (logclass & LC_TRACE) {
        vq_syslog(7, "%s QRM_EXECUTE_DOMAIN=%s", "defGetQRMUser",
                  domain != nullptr ? domain : "not defined");
        vq_syslog(7, "%s (unix) qrmUserName is %s", "defGetQRMUser", name.c_str());
    }
    return rc;
}

int defGetQRMUser(char *buf, int len)
{
    emptyBuf(buf, len);
    return defGetQRMUserByUid(getuid(), buf, len);
}

// Copies the name unchanged, without asking the password database whether such a user exists.
int defGetQRMUserByName(const char *name, char *buf, int len)
{
    emptyBuf(buf, len);
    return name != nullptr ? copyOut(name, buf, len) : 29;
}

// With QRM_USER_DOMAIN "CORP:LAB", "CORP\ann" gives "ann", while "OTHER\ann" keeps its full text
// because OTHER is not listed. A name without a backslash passes through unchanged; one with a
// backslash gives 29 when no domains are configured.
int defGetOSUserName(const char *name, char *buf, int len)
{
    emptyBuf(buf, len);
    if (name == nullptr)
        return 29;
    // The shift-JIS aware search matters because a trail byte can have the same value as a
    // backslash, and a plain strchr could cut a character in two.
    const char *slash = hqy_strchr(name, '\\');
    if (slash == nullptr)
        return copyOut(name, buf, len);
    if (kiv::genParam(kiv::gp::QRM_USER_DOMAIN) == nullptr)
        return 29;
    if (isUsrInUsrDomain_(name) == 0)
        return copyOut(name, buf, len);
    return copyOut(slash + 1, buf, len);
}

// Sets *uid to -1 before the look-up, so a failed call does not leave an earlier user's id in the
// caller's variable. The null test must come before stripDomainFromUsrName, which searches the
// name at once.
int defGetOSUid(const char *name, uid_t *uid)
{
    *uid = static_cast<uid_t>(-1);
    struct passwd *pw =
        name != nullptr ? getpwnamEnforceRetry(stripDomainFromUsrName(name)) : nullptr;
    if (pw == nullptr)
        return 29;
    *uid = pw->pw_uid;
    return 0;
}

void initIdLibDefaults()
{
    idLib.getQRMUser = defGetQRMUser;
    idLib.getQRMUserByName = defGetQRMUserByName;
    idLib.getQRMUserByUid = defGetQRMUserByUid;
    idLib.getOSUserName = defGetOSUserName;
    idLib.getOSUid = defGetOSUid;
}

// Defaults means that there is no usable library and the built-ins take over; Failed means that
// one was refused or is incomplete, and identity calls stay disabled.
enum class Load { Library, Defaults, Failed };

// Opens the library file once and checks that descriptor, so that the file checked is
// the file loaded: a symbolic link is refused by the open itself, and the loader is
// handed the same open file through /proc.
Load loadLibrary(const char *path)
{
    const char *who = "initIdLib";
    // O_NONBLOCK keeps the open from hanging if the path is a FIFO, and O_CLOEXEC keeps the
    // descriptor out of programs started meanwhile.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // Only ELOOP, the error O_NOFOLLOW gives for a link, is refused here. Other open errors,
        // such as a missing file, go on with fd -1 and end in Defaults.
        if (errno == ELOOP) {
            vq_syslog(4,
                      _i18n_msg_get(vq_catd, 23, 6354, "%s: Library %s must not be a symbolic link"),
                      who, path);
            return Load::Failed;
        }
        if (logclass & (LC_EXEC | LC_TRACE))
            vq_syslog(7, _i18n_msg_get(vq_catd, 33, 2, kFailedCall), who, "stat");
    } else {
        struct stat st;
        if (fstat(fd, &st) != 0) {
            if (logclass & (LC_EXEC | LC_TRACE))
                vq_syslog(7, _i18n_msg_get(vq_catd, 33, 2, kFailedCall), who, "stat");
        } else if (S_ISREG(st.st_mode)) {
            const char *problem = nullptr;
            // Either condition ends in Failed, not in Defaults. A root-owned file with mode 0755
            // passes; with mode 0775 the group write bit gets it refused.
            if (st.st_uid != 0)
                problem = _i18n_msg_get(vq_catd, 23, 6352, "%s: Library %s must be owned by root");
            else if (st.st_mode & (S_IWGRP | S_IWOTH))
                problem = _i18n_msg_get(vq_catd, 23, 6353,
                                        "%s: Library %s must not be writable by group or other");
            if (problem != nullptr) {
                vq_syslog(4, problem, who, path);
                close(fd);
                return Load::Failed;
            }
        }
    }
    if (logclass & LC_TRACE)
        vq_syslog(7, "%s: Loading library from path %s", who, path);
    // Only a regular file is handed to the loader; anything else counts as no library.
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char fdPath[64];
        snprintf(fdPath, sizeof(fdPath), "/proc/self/fd/%d", fd);
        idLib.handle = soOpen_(fdPath);
    } else {
        // Gives the trace message below a definite error when the loader was not called.
        errno = ENOENT;
    }
    // Saved before close, which may change errno; the trace message needs the loader's error.
    int openErrno = errno;
    if (fd >= 0)
        close(fd);
    if (idLib.handle == nullptr) {
        if (logclass & LC_TRACE) {
            errno = openErrno;
            vq_syslog(7, "%s: No id library loaded (%k), using defaults", who);
        }
        return Load::Defaults;
    }
    // Slot addresses let one loop fill five pointers of different types. The first missing name
    // ends in Failed, with earlier slots already set; initIdLib clears them.
    struct {
        const char *name;
        void **slot;
    } symbols[] = {
        {"getQRMUser_", reinterpret_cast<void **>(&idLib.getQRMUser)},
        {"getQRMUserByName_", reinterpret_cast<void **>(&idLib.getQRMUserByName)},
        {"getQRMUserByUid_", reinterpret_cast<void **>(&idLib.getQRMUserByUid)},
        {"getOSUserName_", reinterpret_cast<void **>(&idLib.getOSUserName)},
        {"getOSUid_", reinterpret_cast<void **>(&idLib.getOSUid)},
    };
    for (auto &s : symbols) {
        *s.slot = soSym_(idLib.handle, s.name);
        if (*s.slot == nullptr) {
            vq_syslog(3,
                      _i18n_msg_get(vq_catd, 23, 6351,
                                    "%s: Error loading symbol %s from library %s: %k"),
                      who, s.name, path);
            return Load::Failed;
        }
    }
    return Load::Library;
}

// Marks the table as loaded before doing anything else, so the outcome, good or bad, is decided
// once and not tried again.
void initIdLib()
{
    idLib.loaded = 1;
    const char *dir = kiv::genParam(kiv::gp::QRM_SERVERDIR);
    if (dir == nullptr) {
        if (logclass & LC_TRACE)
            vq_syslog(7, "%s: No id library found, using defaults", "initIdLib");
        initIdLibDefaults();
        return;
    }
    // sizeof counts the slash and the terminator: for "/opt/q" that is 6 + 13 = 19 bytes, exactly
    // what snprintf needs below.
    size_t n = std::strlen(dir) + sizeof("/libkivid.so");
    char *path = static_cast<char *>(std::malloc(n));
    // Starting from Failed makes an allocation failure disable identity calls rather than fall
    // back to the defaults.
    Load result = Load::Failed;
    if (path == nullptr) {
        logFailed("initIdLib", "malloc");
    } else {
        snprintf(path, n, "%s/%s", dir, "libkivid.so");
        result = loadLibrary(path);
    }
    std::free(path);
    if (result == Load::Defaults)
        initIdLibDefaults();
    if (result == Load::Failed) {
        idLib.failed = 1;
        idLib.getQRMUser = nullptr;
        idLib.getQRMUserByName = nullptr;
        idLib.getQRMUserByUid = nullptr;
        idLib.getOSUserName = nullptr;
        idLib.getOSUid = nullptr;
    }
}

// Must run before a slot is used: until initIdLib has run, and after a failure, the slots are
// null.
bool checkInit()
{
    if (!idLib.loaded)
        initIdLib();
    if (idLib.failed) {
        vqerrno = 83;
        return false;
    }
    return true;
}

// Slots return 0 or an error number, while the public calls return 0 or -1. A 3 from copyOut thus
// becomes -1 with vqerrno 3. Library functions have to follow the same convention, since their
// result is stored in vqerrno unchanged.
int slotResult(int rc)
{
    if (rc == 0)
        return 0;
    vqerrno = rc;
    return -1;
}

// Maps a cluster name to its operating-system name in a 40-byte buffer.
bool osNameOf(const char *qrmName, char *buf, int len)
{
    // Replaces whatever code the mapping left, so callers see 83 even for a name that was merely
    // too long.
    if (getOSUserName_(qrmName, buf, len) != 0) {
        vqerrno = 83;
        return false;
    }
    return true;
}

// The platform's entry of the operating-system user a cluster name maps to; null with
// vqerrno 83 (no mapping) or 29 (no such user).
struct passwd *byOsName(const char *qrmName, bool clearErrno,
                        struct passwd *(*lookup)(const char *))
{
    // Room for 39 bytes and the terminator. With the built-in mapping a longer name gives 3,
    // reported as 83.
    char osName[40];
    if (!osNameOf(qrmName, osName, sizeof(osName)))
        return nullptr;
    // getpwnam need not set errno for an unknown user; clearing it keeps an older error out of the
    // %m text that my_getpwnamRetry logs.
    if (clearErrno)
        errno = 0;
    struct passwd *pw = lookup(osName);
    if (pw == nullptr)
        vqerrno = 29;
    return pw;
}

// Also the callback that h_freeTab_ gets. It accepts null because initUserTable calls it when no
// record could be allocated.
void freeUserCacheEntry(void *data)
{
    auto *rec = static_cast<UserCacheRecord *>(data);
    if (rec == nullptr)
        return;
    if (rec->entry != nullptr) {
        std::free(rec->entry->pw_name);
        std::free(rec->entry->pw_dir);
        std::free(rec->entry);
    }
    std::free(rec);
}

// Stores copies of pw, or turns the record into a "not found" one when pw is null. An existing
// entry is reused in place, so pointers handed out earlier see the new values, but their old
// strings are freed. For the same reason pw must not be the record's own entry: its strings would
// be freed before being copied.
int updateUserCacheEntry(UserCacheRecord *rec, const struct passwd *pw)
{
    if (rec == nullptr)
        return 3;
    if (pw != nullptr) {
        if (rec->entry == nullptr) {
            rec->entry = static_cast<struct passwd *>(std::calloc(1, sizeof(struct passwd)));
            if (rec->entry == nullptr) {
                vq_syslog(3, kFailedCall, "updateUserCacheEntry", "calloc");
                return 98;
            }
        }
        std::free(rec->entry->pw_name);
        std::free(rec->entry->pw_dir);
        rec->entry->pw_name = putstr_(pw->pw_name);
        rec->entry->pw_dir = putstr_(pw->pw_dir);
        rec->entry->pw_uid = pw->pw_uid;
        rec->entry->pw_gid = pw->pw_gid;
    } else if (rec->entry != nullptr) {
        std::free(rec->entry->pw_name);
        std::free(rec->entry->pw_dir);
        std::free(rec->entry);
        rec->entry = nullptr;
    }
    rec->updated = kiv::clockNow();
    return 0;
}

void traceUserTable(const char *format, const char *who, const char *arg = nullptr)
{
    if (logclass & LC_TRACE)
        vq_syslog(10, format, who, arg);
}

}  // namespace

extern "C" {

int keepDomain4BaseCmd = 0;
// Counts calls, not users: a getpwqrmuserEnh cache hit adds 1, a miss adds 2 because it goes on to
// getpwqrmuser_. getpwdirqrmuser_ is not counted.
int nPERF_Getpwqrmuser = 0;

int getQRMUser_(char *buf, int len)
{
    return checkInit() ? slotResult(idLib.getQRMUser(buf, len)) : -1;
}

int getQRMUserByName_(const char *osName, char *buf, int len)
{
    return checkInit() ? slotResult(idLib.getQRMUserByName(osName, buf, len)) : -1;
}

int getQRMUserByUid_(uid_t uid, char *buf, int len)
{
    return checkInit() ? slotResult(idLib.getQRMUserByUid(uid, buf, len)) : -1;
}

int getOSUserName_(const char *qrmName, char *buf, int len)
{
    return checkInit() ? slotResult(idLib.getOSUserName(qrmName, buf, len)) : -1;
}

int getOSUid_(const char *qrmName, uid_t *uid)
{
    return checkInit() ? slotResult(idLib.getOSUid(qrmName, uid)) : -1;
}

struct passwd *getpwqrmuser_(const char *qrmName)
{
    nPERF_Getpwqrmuser++;
    return byOsName(qrmName, true, getpwnamEnforceRetry);
}

struct passwd *getpwqrmuser_r(const char *qrmName)
{
    nPERF_Getpwqrmuser++;
    char osName[40];
    if (!osNameOf(qrmName, osName, sizeof(osName)))
        return nullptr;
    long max = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the platform has no hint; 1024 is then the starting size.
    size_t size = max > 0 ? static_cast<size_t>(max) : 1024;
    // A database entry larger than the platform's hint is retried with a doubled
    // buffer, up to 1 MiB.
    for (;;) {
        char *buf = static_cast<char *>(std::calloc(1, size));
        if (buf == nullptr) {
            vqerrno = 98;
            return nullptr;
        }
        struct passwd entry, *found = nullptr;
        int rc = getpwnam_r(osName, &entry, buf, size, &found);
        struct passwd *copy = nullptr;
        // The strings of found lie in buf, so the copy has to be made before buf is freed.
        if (rc == 0 && found != nullptr && (copy = duppw(found)) == nullptr)
            vqerrno = 98;
        std::free(buf);
        if (rc == ERANGE && size < kMaxPwBuffer) {
            size *= 2;
            continue;
        }
        if (rc != 0 || found == nullptr)
            vqerrno = 29;
        return copy;
    }
}

// Asks the platform once, without the immediate second try of getpwqrmuser_, and leaves errno
// uncleared.
struct passwd *getpwdirqrmuser_(const char *qrmName)
{
    return byOsName(qrmName, false, getpwnam);
}

// A hit returns the cache's own entry, a miss the platform's static one; the caller frees neither.
// A cached entry can change at a later refresh and is gone after initUserTable rebuilds the table,
// so keep a copy if it must last.
struct passwd *getpwqrmuserEnh(const char *qrmName)
{
    nPERF_Getpwqrmuser++;
    char osName[40];
    if (!osNameOf(qrmName, osName, sizeof(osName)))
        return nullptr;
    if (!initFlag) {
        traceUserTable("%s: initFlag, h_initTab", "getpwqrmuserEnh");
        h_initTab_(&userCache, 10000);
        initFlag = 1;
    }
    int isNew = 0;
    h_ent_t *ent = h_addEnt_(&userCache, osName, &isNew);
    time_t now = kiv::clockNow();
    // A found user stored at time 1000 is served up to 87399 and looked up again from 87400; an
    // unknown one is served up to 1059. An entry without a record, left by a failed allocation,
    // counts as a miss.
    if (ent != nullptr && !isNew && ent->data != nullptr) {
        auto *rec = static_cast<UserCacheRecord *>(ent->data);
        if (rec->entry != nullptr && now < rec->updated + kFoundTtl)
            return rec->entry;
        if (rec->entry == nullptr && now < rec->updated + kNotFoundTtl)
            return nullptr;
    }
    struct passwd *pw = getpwqrmuser_(qrmName);
    if (ent == nullptr) {
        // Caching is optional here: without a table entry or a record, the fresh result is still
        // returned.
        vq_syslog(3, "%s: h_addEnt_() failed", "getpwqrmuserEnh");
    } else if (ent->data == nullptr) {
        auto *rec = static_cast<UserCacheRecord *>(std::calloc(1, sizeof(UserCacheRecord)));
        if (rec == nullptr) {
            logFailed("getpwqrmuserEnh", "calloc");
            vqerrno = 98;
        } else {
            ent->data = rec;
            updateUserCacheEntry(rec, pw);
        }
    } else {
        updateUserCacheEntry(static_cast<UserCacheRecord *>(ent->data), pw);
    }
    return pw;
}

struct passwd *my_getpwnamRetry(const char *qrmName, const char *caller)
{
    if (getpwnamRetrytimesFirst) {
        getpwnamRetrytimesFirst = 0;
        const char *v = kiv::genParam(kiv::gp::QRM_GETPWNAM_RETRY);
        if (v != nullptr && isint_(v)) {
            // 0 turns retries off; a negative number goes back to 3.
            getpwnamRetrytimes = static_cast<int>(strtol(v, nullptr, 10));
            if (getpwnamRetrytimes < 0)
                getpwnamRetrytimes = 3;
        }
    }
    struct passwd *pw = getpwqrmuser_(qrmName);
    // With 3 retries there are up to 4 calls of getpwqrmuser_, each asking the platform up to
    // twice, so an unknown user costs up to 8 look-ups and about 3 seconds of blocking.
    for (int failed = 1; pw == nullptr && failed <= getpwnamRetrytimes; failed++) {
        if (logclass & LC_EXEC)
            vq_syslog(8, "%s: getpwqrmuser_(%s) failed %d times:%m", caller, qrmName, failed);
        millisleep_(1000);
        pw = getpwqrmuser_(qrmName);
    }
    return pw;
}

struct passwd *getpwnamEnforceRetry(const char *osName)
{
    struct passwd *pw = getpwnam(osName);
    return pw != nullptr ? pw : getpwnam(osName);
}

struct group *getgrnamEnforceRetry(const char *groupName)
{
    struct group *gr = getgrnam(groupName);
    return gr != nullptr ? gr : getgrnam(groupName);
}

// Copies only the name, user id and group id; pw_dir and the rest stay null. A string field added
// here must also be released in freepw.
struct passwd *duppw(const struct passwd *entry)
{
    if (entry == nullptr)
        return nullptr;
    auto *copy = static_cast<struct passwd *>(std::calloc(1, sizeof(struct passwd)));
    if (copy == nullptr || (copy->pw_name = putstr_(entry->pw_name)) == nullptr) {
        std::free(copy);
        logFailed("duppw", "calloc");
        return nullptr;
    }
    copy->pw_uid = entry->pw_uid;
    copy->pw_gid = entry->pw_gid;
    return copy;
}

void freepw(struct passwd *copy)
{
    if (copy == nullptr)
        return;
    std::free(copy->pw_name);
    std::free(copy);
}

int initUserTable(void)
{
    const char *who = "initUserTable";
    if (initFlag) {
        traceUserTable("%s: rebuild userCache", who);
        // Invalidates every entry pointer that getpwqrmuserEnh has handed out from the cache.
        h_freeTab_(&userCache, freeUserCacheEntry);
    } else {
        traceUserTable("%s: initFlag, h_initTab", who);
    }
    h_initTab_(&userCache, 10000);
    initFlag = 1;
    // Rewinds the database, so the walk starts at the first entry even if an earlier one stopped
    // midway.
    setpwent();
    traceUserTable("%s: getpwent(), all table start", who);
    int rc = 0;
    for (struct passwd *pw; (pw = getpwent()) != nullptr;) {
        traceUserTable("%s: getpwent() ent=%s", who, pw->pw_name);
        int isNew = 0;
        h_ent_t *ent = h_addEnt_(&userCache, pw->pw_name, &isNew);
        // A repeated name keeps its first record. A null ent does not continue here but falls
        // through to the failure path below.
        if (ent != nullptr && !isNew)
            continue;
        auto *rec = ent != nullptr
            ? static_cast<UserCacheRecord *>(std::calloc(1, sizeof(UserCacheRecord)))
            : nullptr;
        // The record is not yet attached to the table, so it is freed here. Users added before the
        // failure stay cached, and endpwent still runs after the break.
        if (rec == nullptr || updateUserCacheEntry(rec, pw) != 0) {
            freeUserCacheEntry(rec);
            logFailed(who, "calloc");
            rc = -1;
            break;
        }
        ent->data = rec;
    }
    if (rc == 0)
        traceUserTable("%s: getpwent(), all table over", who);
    endpwent();
    return rc;
}

// The 3 for a bad argument can be told from a previous setting as long as the switch holds only 0
// or 1.
int setUseDomainName_(int on)
{
    if (on != 0 && on != 1)
        return 3;
    int previous = keepDomain4BaseCmd;
    keepDomain4BaseCmd = on;
    return previous;
}

// Compares whole words, ignoring case: with "CORP:LAB sales", "lab" matches and "la" does not.
// When memory runs out the answer is 0, as for an unlisted domain.
int domainInUsrDomain_(const char *domain)
{
    const char *list = kiv::genParam(kiv::gp::QRM_USER_DOMAIN);
    if (domain == nullptr || list == nullptr)
        return 0;
    // strtok_r writes terminators into its input, so it works on a copy and leaves the parameter's
    // text intact.
    char *copy = strdup(list);
    if (copy == nullptr) {
        vq_syslog(3, _i18n_msg_get(vq_catd, 33, 50, "No enough memory.\n"));
        return 0;
    }
    int found = 0;
    char *save = nullptr;
    for (char *w = strtok_r(copy, ": ", &save); w != nullptr && !found;
         w = strtok_r(nullptr, ": ", &save))
        found = strcasecmp(w, domain) == 0 ? 1 : 0;
    std::free(copy);
    return found;
}

// Tests the part before the backslash, skipping leading ones: "CORP\ann" tests "CORP". Without a
// backslash the whole name is tested as a domain, so callers here first make sure there is one.
// Only the first 79 bytes are considered.
int isUsrInUsrDomain_(const char *name)
{
    if (name == nullptr)
        return 0;
    char buf[80];
    snprintf(buf, sizeof(buf), "%s", name);
    char *p = buf;
    while (*p == '\\')
        p++;
    char *end = std::strchr(p, '\\');
    if (end != nullptr)
        *end = '\0';
    return domainInUsrDomain_(p);
}

// Returns a pointer into name, not a new string: it lives as long as name and must not be freed.
// name must not be null.
char *stripDomainFromUsrName(const char *name)
{
    const char *slash = hqy_strchr(name, '\\');
    if (slash != nullptr && isUsrInUsrDomain_(name) == 1)
        return const_cast<char *>(slash + 1);
    return const_cast<char *>(name);
}

}
