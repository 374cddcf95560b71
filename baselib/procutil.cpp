/*
 * Prepares a process's environment and identity, turns wait statuses into text, localises display
 * entries and releases the library's caches. The user switches build on each other:
 * chuserAndGroup() sets the group and calls chuser_(), which calls chuserId() once or twice. They
 * share estimatorMode, which while 1 makes chuser_() and chuserId() return the real user id
 * without switching. exitStatus2str() and a rewriting chDisplay_() answer from static buffers, so
 * their results must be used before the next call and not freed.
 */
#include "baselib/procutil.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "baselib/auth/tasklist.h"
#include "baselib/baselog.h"
#include "baselib/chan/basechan.h"
#include "baselib/conflines.h"
#include "baselib/hosts/hostnscache.h"
#include "baselib/initenv.h"
#include "baselib/os/i18n.h"
#include "baselib/os/procident.h"
#include "baselib/zov/inforec.h"
#include "baselib/zov/placement.h"
#include "baselib/zov/zovclient.h"
#include "nameservice/lookup.h"
#include "nameservice/nsinit.h"

namespace {

char statusText[128];
char displayEntry[266];
int estimatorMode = 0;

void switchFailed(const char *call, uid_t id)
{
    vq_syslog(3, _i18n_msg_get(vq_catd, 33, 9, "%s: %s(%d) failed, %m."), "chuserId", call,
              static_cast<int>(id));
}

}  // namespace

extern "C" {

int putEnv(const char *name, const char *value)
{
    if (name == nullptr || *name == '\0')
        return 0;
    return setenv(name, value != nullptr ? value : "", 1);
}

int removeLDenvVariables(void)
{
    if (getuid() != 0)
        return 0;
    bool preload = getenv("LD_PRELOAD") != nullptr;
    if (getenv("LD_LIBRARY_PATH") != nullptr && unsetenv("LD_LIBRARY_PATH") != 0)
        return -1;
    if (preload && unsetenv("LD_PRELOAD") != 0)
        return -2;
    return 0;
}

char *exitStatus2str(int status)
{
    // The low byte tells how the process ended, the next one carries the code or stop signal:
    // 0x0100 gives "Exited with code 1", 0x137f gives "Stopped by signal 19".
    int low = status & 0xff;
    int high = (status >> 8) & 0xff;
    if (low == 0)
        snprintf(statusText, sizeof statusText, "Exited with code %d", high);
    else if (high == 0)
        snprintf(statusText, sizeof statusText, "Terminated by signal %d", low & 0x7f);
    else if (low == 0x7f)
        snprintf(statusText, sizeof statusText, "Stopped by signal %d", high);
    else if (low & 0x80)
        snprintf(statusText, sizeof statusText, "Core dump");
    else
        snprintf(statusText, sizeof statusText, "Invalid status %d", status);
    return statusText;
}

void setBatchEstimatorMode(int mode) { estimatorMode = mode; }

int getBatchEstimatorMode(void) { return estimatorMode; }

int chuserId(uid_t id, chuserFailFn onFail)
{
    if (estimatorMode == 1)
        return static_cast<int>(getuid());
    if (qrmSetXUid(0, static_cast<uid_t>(-1), id, -1, reinterpret_cast<qrmXUidFunc>(&seteuid)) < 0) {
        switchFailed("setresuid/seteuid", id);
        if (onFail != nullptr)
            onFail(0);
        return -1;
    }
    // For any other id the real id is left alone, so a process started by root can still come back
    // through chuserId(0).
    if (id == 0
        && qrmSetXUid(0, 0, 0, -1, reinterpret_cast<qrmXUidFunc>(&setreuid)) < 0) {
        switchFailed("setresuid/setreuid", id);
        if (onFail != nullptr)
            onFail(1);
        return -1;
    }
    return 0;
}

uid_t chuser_(uid_t id, int keep, chuserFailFn onFail)
{
    // The id calls and the logging may change errno, and callers may switch users in the middle of
    // their own error handling.
    int savedErrno = errno;
    if (estimatorMode == 1)
        return getuid();
    uid_t current = geteuid();
    if (keep != 0 || id == current) {
        errno = savedErrno;
        return current;
    }
    // One ordinary user cannot become another directly: 1001 to 1002 goes 1001, 0, 1002. From or
    // to root a single step is enough.
    if (current != 0 && id != 0)
        chuserId(0, onFail);
    chuserId(id, onFail);
    errno = savedErrno;
    return current;
}

void chuserAndGroup(uid_t id)
{
    // The group goes first, because after the switch to an ordinary user the process may lack the
    // right to change it.
    if (struct passwd *pw = getpwuid(id))
        (void)setegid(pw->pw_gid);
    chuser_(id, 0, nullptr);
}

char *chDisplay_(char *entry)
{
    if (entry == nullptr)
        return entry;
    const char *eq = strchr(entry, '=');
    if (eq == nullptr)
        return entry;
    const char *value = eq + 1;
    // Ends up at the colon: "DISPLAY=localhost:10.0" leaves ":10.0", and on host h the result is
    // "DISPLAY=h:10.0".
    const char *display = value;
    if (strncmp(value, "unix:", 5) == 0)
        display = value + 4;
    else if (strncmp(value, "localhost:", 10) == 0)
        display = value + 9;
    if (*display != ':')
        return entry;
    const char *host = vq_getmyhostname2();
    if (host == nullptr)
        return entry;
    snprintf(displayEntry, sizeof displayEntry, "%s=%s%s", "DISPLAY", host, display);
    return displayEntry;
}

int Bind_(int sock, const struct sockaddr *addr, socklen_t len) { return bind(sock, addr, len); }

int cleanup4Base(void)
{
    cleanupHostCache();
    chanCleanup_();
    destroyDnsCache();
    free4hostinfo();
    free4words();
    free4initVar();
    cleanupTaskTabs();
    cleanupInit();
    cleanupMasterList();
    cleanupPlacement();
    return 0;
}

void dumpmallinfo(int, void *) {}

}
