// The configuration file readers and their file search.
#include "baselib/conffiles.h"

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
#include "baselib/conflines.h"
#include "baselib/confzov.h"
#include "baselib/etcpath.h"
#include "baselib/logmask.h"
#include "baselib/portsw.h"
#include "baselib/switches.h"
#include "baselib/vqerrno.h"
#include "foundation/kivconf.h"

namespace {

// These two spellings select the sudoers handling by exact comparison, so another path to the same
// file, such as one with a doubled slash, is read as an ordinary configuration file.
constexpr const char *kKivSudoers = "/etc/kiv.sudoers";
constexpr const char *kQrmSudoers = "/etc/qrm.sudoers";
constexpr size_t kPathMax = 256;

int allowOverride = -1;
// Good for one read: readconfenv_ copies and clears it on entry, before any check can fail, so the
// mark never leaks into a later read.
int calledFromInitenv = 0;
// While set, readconfenv_ takes QRM_ENABLE_KIV from slot 0 of its first table and not from
// genParams_.
int calledByvq_readconfenv = 0;
// Heap copies made by the first search and handed out without copying, so callers must not free
// them.
char *qrmConfPath = nullptr;
char *kivConfPath = nullptr;
// errno of the last failed open in readfileconfenv.
int lastOpenErrno = 0;

bool isSudoersPath(const char *path)
{
    return path != nullptr && (strcmp(path, kKivSudoers) == 0 || strcmp(path, kQrmSudoers) == 0);
}

// Only a successful stat counts, so a directory of that name passes and a dangling link does not.
bool exists(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

// "<dir>/<file>" cut to the 256-character buffer the paths have always had.
std::string compose(const char *dir, const char *file)
{
    char buf[kPathMax];
    snprintf(buf, sizeof(buf), "%s/%s", dir, file);
    return buf;
}

// A directory named by the environment: a set-id process takes none, so that its
// caller cannot choose the files it reads.
const char *envDir(const char *name)
{
    return kiv::dirEnv(name);
}

bool isNo(const char *v)
{
    return v != nullptr && strcasecmp(v, "N") == 0;
}

bool hasValue(const confParam *table)
{
    for (const confParam *p = table; p != nullptr && p->name != nullptr; p++) {
        if (p->value != nullptr)
            return true;
    }
    return false;
}

// Called after qrm.conf was read without a prefix filter: KIV_ values that matchKIVInQRMPara does
// not accept are taken out again, which leaves their slots null for kiv.conf to fill.
void dropForeignKiv(confParam *table)
{
    for (confParam *p = table; p != nullptr && p->name != nullptr; p++) {
        if (p->value != nullptr && strncmp(p->name, "KIV_", 4) == 0 && !matchKIVInQRMPara(p->name)) {
            kiv::releaseValue(p->name, p->value);
            p->value = nullptr;
        }
    }
}

// Opens a sudoers file and checks the open file: owned by the expected owner (root),
// nothing for group and others. vqerrno 93 or 94 and null when refused.
FILE *openSudoers(const char *path)
{
    std::string real = kiv::etcPath(path);
    int fd = open(real.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        lastOpenErrno = errno;
        vqerrno = 93;
        return nullptr;
    }
    // The check uses the open descriptor and not the path, so the file examined is the very one
    // that is read, even if the path is replaced meanwhile.
    struct stat st;
    if (fstat(fd, &st) < 0) {
        close(fd);
        vqerrno = 93;
        return nullptr;
    }
    // Mode 0600 passes; 0640 leaves 040 after the mask and is refused with 94.
    if (st.st_uid != kiv::etcOwner() || (st.st_mode & 077) != 0) {
        close(fd);
        vqerrno = 94;
        return nullptr;
    }
    FILE *f = fdopen(fd, "r");
    // Until fdopen succeeds the descriptor has no other owner and must be closed here; afterwards
    // fclose does it.
    if (f == nullptr) {
        close(fd);
        vqerrno = 93;
    }
    return f;
}

// Decides allowOverride from QRM_ENV_OVERRIDE of "/etc/qrm.conf".
int getOverride_()
{
    if (allowOverride != -1)
        return 1;
    // Both switches are put aside for the nested read. With kivEnabled 0 it stops at qrm.conf, and
    // with calledFromInitenv 0 it uses the given directory; otherwise it would go through
    // getQrmConfPath_, which calls this function again while allowOverride is still -1.
    int savedKiv = kivEnabled;
    int savedInitenv = calledFromInitenv;
    kivEnabled = 0;
    calledFromInitenv = 0;
    confParam table[] = {{"QRM_ENV_OVERRIDE", nullptr}, {nullptr, nullptr}};
    std::string etc = kiv::etcPath("/etc");
    int rc = readconfenv_(table, nullptr, etc.c_str());
    int err = vqerrno;
    kivEnabled = savedKiv;
    calledFromInitenv = savedInitenv;
    // A qrm.conf that cannot be opened forbids nothing, so overriding is allowed.
    if (rc < 0 && err == 24) {
        allowOverride = 1;
        std::free(table[0].value);
        return -1;
    }
    // Only "N" in either case forbids overriding. An absent name gives null and therefore 1, and a
    // value stored before or after a malformed line still counts although that read failed.
    allowOverride = isNo(table[0].value) ? 0 : 1;
    std::free(table[0].value);
    return 1;
}

// Steps of a configuration read that come after the files: the base log is opened
// under "zov" and the master's configuration merged.
int fetchFromZov(confParam *table1, confParam *table2)
{
    using namespace kiv::gp;
    bool kivMode = isKivMode() != 0;
    const char *envLog = getenv(kivMode ? "KIV_LOGDIR" : "QRM_LOGDIR");
    kiv::mirrorPair(QRM_DEBUG_ZOV, KIV_DEBUG_ZOV);
    kiv::mirrorPair(QRM_TIME_ZOV, KIV_TIME_ZOV);
    kiv::mirrorPair(QRM_ZOV_DEBUG, KIV_ZOV_DEBUG);
    getLogClass_(kiv::genParam(KIV_DEBUG_ZOV), kiv::genParam(KIV_TIME_ZOV));
    int dirPos = kivMode ? KIV_LOGDIR : QRM_LOGDIR;
    int maskPos = kivMode ? KIV_LOG_MASK : QRM_LOG_MASK;
    // A log directory from the environment wins over the configured one and is also written back
    // into genParams_, so later readers of the parameter see the directory really in use.
    if (envLog != nullptr) {
        const char *debug = kiv::genParam(KIV_ZOV_DEBUG);
        int level = debug != nullptr ? atoi(debug) : 0;
        char *copy = putstr_(envLog);
        // The old value is freed only once the copy exists; when memory runs out the parameter
        // keeps its former text.
        if (copy != nullptr) {
            std::free(genParams_[dirPos].value);
            genParams_[dirPos].value = copy;
        }
        _vq_openlog("zov", envLog, level == 2 ? 1 : 0, kiv::genParam(maskPos));
    } else {
        _vq_openlog("zov", kiv::genParam(dirPos), 1, kiv::genParam(maskPos));
    }
    return readzovconfenv(table1, table2);
}

}  // namespace

namespace kiv::base {

int walkSettingLines(const std::function<char *(int *lineNum)> &next,
                     const std::function<bool(const char *name, const char *value)> &onSetting)
{
    errLineNum_ = 0;
    int lineNum = 0;
    int firstError = 0;
    for (char *line = next(&lineNum); line != nullptr; line = next(&lineNum)) {
        char *name = nullptr;
        char *value = nullptr;
        if (parseLine(line, &name, &value) < 0) {
            // Later errors are passed over, so that errLineNum_ and the result describe the same
            // line.
            if (firstError == 0) {
                firstError = vqerrno;
                errLineNum_ = lineNum;
            }
            continue;
        }
        if (!onSetting(name, value))
            return -1;
    }
    return firstError;
}

void setInitenvMode(int on)
{
    calledFromInitenv = on;
}

// Pointers obtained earlier from getQrmConfPath_ or getKivConfPath_ are dead after this.
// allowOverride is kept, so the next search follows the same decision.
void forgetConfPaths()
{
    std::free(qrmConfPath);
    std::free(kivConfPath);
    qrmConfPath = kivConfPath = nullptr;
}

void resetConfFiles()
{
    forgetConfPaths();
    allowOverride = -1;
    calledFromInitenv = calledByvq_readconfenv = 0;
    errOfOpenQrmConf = 0;
    confFullPath[0] = '\0';
}

}  // namespace kiv::base

extern "C" {

int errOfOpenQrmConf = 0;
char confFullPath[256] = "";

int getAllowOverride(void)
{
    // The result can be ignored, because getOverride_ leaves 0 or 1 in allowOverride on both of
    // its outcomes.
    if (allowOverride == -1)
        getOverride_();
    return allowOverride;
}

// Searches QRM_ENVDIR, then dir, then "/etc", and the first directory that has the file wins. The
// answer is kept, so dir has no effect on later calls until forgetConfPaths.
int getQrmConfPath_(const char *dir, char **path)
{
    if (qrmConfPath == nullptr) {
        getOverride_();
        std::string found;
        // With overriding forbidden even the caller's dir is passed over and "/etc" is the only
        // candidate.
        if (allowOverride == 1) {
            const char *env = envDir("QRM_ENVDIR");
            if (env != nullptr && exists(compose(env, "qrm.conf").c_str()))
                found = compose(env, "qrm.conf");
            else if (dir != nullptr && exists(compose(dir, "qrm.conf").c_str()))
                found = compose(dir, "qrm.conf");
        }
        // The fallback is not tested for existence; a missing file shows up later as error 24 of
        // the read.
        if (found.empty())
            found = compose(kiv::etcPath("/etc").c_str(), "qrm.conf");
        qrmConfPath = strdup(found.c_str());
        if (qrmConfPath == nullptr) {
            vqerrno = 23;
            return -1;
        }
    }
    if (path != nullptr)
        *path = qrmConfPath;
    return 0;
}

int getKivConfPath_(const char *dir, char **path)
{
    if (kivConfPath == nullptr) {
        // The order is the precedence. QRM_KIV_ENVDIR comes from genParams_, so it can only have
        // an effect if it was filled before the first search, for instance by the qrm.conf read.
        const char *dirs[] = {envDir("KIV_ENVDIR"), envDir("KIV_CONFDIR"),
                              kiv::genParam(kiv::gp::QRM_KIV_ENVDIR), dir};
        std::string found;
        for (const char *d : dirs) {
            if (d != nullptr && exists(compose(d, "kiv.conf").c_str())) {
                found = compose(d, "kiv.conf");
                break;
            }
        }
        if (found.empty())
            found = compose(kiv::etcPath("/etc").c_str(), "kiv.conf");
        kivConfPath = strdup(found.c_str());
        if (kivConfPath == nullptr) {
            vqerrno = 23;
            return -1;
        }
    }
    if (path != nullptr)
        *path = kivConfPath;
    return 0;
}

// Values from good lines stay in the tables even when the result is -1, so the caller has to
// release them in both cases.
int readfileconfenv(confParam *table1, confParam *table2, const char *path, const char *prefix)
{
    if (path == nullptr) {
        vqerrno = 3;
        return -1;
    }
    bool sudoers = isSudoersPath(path);
    FILE *f = nullptr;
    if (sudoers) {
        f = openSudoers(path);
        if (f == nullptr)
            return -1;
    } else {
        f = fopen(path, "re");
        if (f == nullptr) {
            lastOpenErrno = errno;
            vqerrno = 24;
            return -1;
        }
    }
    size_t prefixLen = prefix != nullptr ? strlen(prefix) : 0;
    vqerrno = 0;
    int err = kiv::base::walkSettingLines(
        [f](int *lineNum) {
            vqerrno = 0;  // left at 23 when the reader runs out of memory
            return getNextLineC_(f, lineNum, 1);
        },
        [&](const char *name, const char *value) {
            // Returning true here means "carry on": a filtered or unknown name is not an error.
            if (prefix != nullptr && strncmp(name, prefix, prefixLen) == 0)
                return true;
            if (!matchEnv(name, table1) && !matchEnv(name, table2))
                return true;
            return setConfEnv(name, value, table1) && setConfEnv(name, value, table2);
        });
    // The callback clears vqerrno before each read, so 23 at this point means that the reader
    // itself ran out of memory, and -1 means that a value could not be stored. Both outrank a
    // malformed line found earlier.
    int firstError = err < 0 || vqerrno == 23 ? 23 : err;
    fclose(f);
    // The parse buffers still hold text of a file that only its owner may read, so they are wiped
    // on success and on failure alike.
    if (sudoers)
        kiv::wipeParseBuffers();
    if (firstError != 0) {
        vqerrno = firstError;
        return -1;
    }
    return 0;
}

int readconfenv_(confParam *table1, confParam *table2, const char *path)
{
    int fromInitenv = calledFromInitenv;
    calledFromInitenv = 0;
    // Refused before anything is read, so values already held by the caller are neither
    // overwritten nor mixed with file contents.
    if (hasValue(table1) || hasValue(table2)) {
        vqerrno = 3;
        return -1;
    }

    if (isSudoersPath(path)) {
        // A failure of either read stays in vqerrno for the caller to inspect.
        int err = 0;
        // The kiv file is read only when its own path was asked for and kivEnabled is set; the qrm
        // file is read for both paths. Each skips names with the other's prefix.
        if (strcmp(path, kKivSudoers) == 0 && kivEnabled
            && readfileconfenv(table1, table2, kKivSudoers, "QRM_") < 0)
            err = vqerrno;
        // When the second read works, the first one's error is put back: a refused kiv file (94)
        // followed by a good qrm file returns 0 with vqerrno 94. When the second fails, its own
        // error stays.
        if (readfileconfenv(table1, table2, kQrmSudoers, "KIV_") == 0)
            vqerrno = err;
        setEnableSupport4IPv6();
        return 0;
    }

    std::string qrmPath;
    if (fromInitenv || path == nullptr) {
        char *found = nullptr;
        if (getQrmConfPath_(path, &found) < 0)
            return -1;
        qrmPath = found;
    } else {
        qrmPath = compose(path, "qrm.conf");
    }
    int rc = readfileconfenv(table1, table2, qrmPath.c_str(), nullptr);
    // Saved at once, because the calls below may change vqerrno before the failure is reported.
    int err = vqerrno;
    if (rc < 0 && err == 24)
        errOfOpenQrmConf = lastOpenErrno;

    // vq_readconfenv reads QRM_ENABLE_KIV into its own first table.
    const char *enableKiv = calledByvq_readconfenv && table1 != nullptr
                                ? table1[0].value
                                : kiv::genParam(kiv::gp::QRM_ENABLE_KIV);
    // "N" only switches kivEnabled off; no other value switches it on here.
    if (isNo(enableKiv))
        kivEnabled = 0;
    dropForeignKiv(table1);
    dropForeignKiv(table2);

    // In kiv mode a qrm.conf that cannot be opened is tolerated and kiv.conf must supply the
    // values; a malformed line or lack of memory still ends the read.
    if (rc < 0 && !(isKivMode() && err == 24)) {
        if (err == 24)
            snprintf(confFullPath, sizeof(confFullPath), "%s", qrmPath.c_str());
        vqerrno = err;
        return -1;
    }

    if (kivEnabled) {
        std::string kivPath;
        // The given directory is taken directly only in kiv mode. Otherwise it is just the last
        // candidate before "/etc" in getKivConfPath_.
        if (!fromInitenv && path != nullptr && isKivMode()) {
            kivPath = compose(path, "kiv.conf");
        } else {
            char *found = nullptr;
            if (getKivConfPath_(path, &found) < 0)
                return -1;
            kivPath = found;
        }
        if (readfileconfenv(table1, table2, kivPath.c_str(), "QRM_") < 0) {
            // The codes of kiv.conf are moved to values of their own, so a caller can tell which
            // file failed: 24, 25 and 68 stand for qrm.conf, 113, 114 and 115 for kiv.conf.
            // Others, such as 23, pass unchanged.
            switch (vqerrno) {
            case 24:
                vqerrno = 113;
                snprintf(confFullPath, sizeof(confFullPath), "%s", kivPath.c_str());
                break;
            case 25: vqerrno = 114; break;
            case 68: vqerrno = 115; break;
            default: break;
            }
            return -1;
        }
        errOfOpenQrmConf = 0;
    }

    setEnableSupport4IPv6();
    if (getConfFromZov() && kiv::genParam(kiv::gp::QRM_SERVER_HOSTS) != nullptr)
        return fetchFromZov(table1, table2);
    return 0;
}

int vq_readconfenv(confParam *table, const char *dir)
{
    calledByvq_readconfenv = 1;
    getAllowOverride();
    // QRM_ENABLE_KIV must stay in slot 0, where readconfenv_ looks while calledByvq_readconfenv is
    // set.
    confParam local[] = {{"QRM_ENABLE_KIV", nullptr}, {nullptr, nullptr}};
    int rc = -1;
    // With overriding forbidden dir is not tried and the "/etc" read below is the only one.
    if (allowOverride == 1)
        rc = readconfenv_(local, table, dir);
    if (allowOverride != 1 || rc < 0) {
        std::string etc = kiv::etcPath("/etc");
        rc = readconfenv_(local, table, etc.c_str());
    }
    calledByvq_readconfenv = 0;
    // Only the local switch value is released; what landed in table belongs to the caller.
    std::free(local[0].value);
    return rc;
}

}
