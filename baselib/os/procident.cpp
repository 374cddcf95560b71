/*
 * Reserves a run of sockets at known descriptor numbers and answers, from that run and the
 * library's other connections, whether a descriptor is taken. opensocks_ publishes the run in
 * totsockets_ and currentsocket_, which vq_fdbusy then reads. The remaining functions switch user
 * ids, start a command or record it, and do not depend on the sockets.
 */
#include "baselib/os/procident.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "baselib/baselog.h"
#include "baselib/chan/basechan.h"
#include "baselib/chan/basesock.h"
#include "baselib/chan/fixio.h"
#include "baselib/hosts/conntbl.h"
#include "baselib/os/i18n.h"
#include "baselib/os/identity.h"
#include "baselib/params.h"
#include "baselib/vqerrno.h"
#include "baselib/zov/zovclient.h"
#include "baselib/zov/zovstate.h"
#include "foundation/baselogclass.h"

using namespace kiv::baselc;

namespace {

constexpr int kFirstReserved = 20;
constexpr int kDefaultSockets = 15;
constexpr int kMaxSockets = 256;

bool isOpen(int fd)
{
    // F_GETFD reads the descriptor's flags without changing them and fails on a number that is not
    // open.
    return fcntl(fd, F_GETFD) != -1;
}

}  // namespace

extern "C" {

int totsockets_ = 0;
int currentsocket_ = 0;
char rootuid_ = 0;
int cli_tuvo_fd = -1;

int opensocks_(int n)
{
    static const char *fn = "opensocks_";
    // Out-of-range requests get the default instead of an error: 0 or 300 gives 15, while 256 is
    // taken as it stands.
    int count = n < 1 || n > kMaxSockets ? kDefaultSockets : n;
    totsockets_ = count;
    if (logclass & LC_COMM)
        vq_syslog(7, "%s: try to allocate num <%d> of socks", fn, n);
    int made = 0;
    for (int i = 0; i < count; i++, made++) {
        int target = kFirstReserved + i;
        int s = CreateSock_(getMyAddressFamily(), SOCK_STREAM);
        if (s < 0) {
            if (logclass & LC_COMM)
                vq_syslog(7, "%s: CreateSock_ failed, iter:<%d> %s", fn, i, strerror(errno));
            break;
        }
        if (s == target)
            continue;
        // Whatever the caller keeps at the target stays: the block ends before it.
        if (isOpen(target)) {
            if (logclass & LC_COMM)
                vq_syslog(7, "%s: descriptor <%d> already open, iter:<%d>", fn, target, i);
            close(s);
            vqerrno = 7;
            break;
        }
        // dup2 would silently close whatever is at the target, hence the test above. The copy does
        // not inherit close-on-exec, so it is set again, and the original is closed to give its
        // number back.
        if (dup2(s, target) < 0) {
            if (logclass & LC_COMM)
                vq_syslog(7, "%s: dup2() failed, old:<%d>, new<%d>, iter:<%d>  %s", fn, s, target, i,
                          strerror(errno));
            close(s);
            vqerrno = 7;
            break;
        }
        kiv::basechan::setCloexec(target);
        close(s);
    }
    // A short block still counts as success: when 23 is already open, 20 to 22 are kept,
    // totsockets_ becomes 3 and 3 is returned.
    if (made < count) {
        totsockets_ = made;
        if (made == 0)
            return -1;
    }
    currentsocket_ = kFirstReserved;
    if (logclass & LC_COMM)
        vq_syslog(7, "%s: returning num=<%d>", fn, totsockets_);
    return totsockets_;
}

int vq_fdbusy(int fd)
{
    // Rejected first because cli_tuvo_fd is -1 while unset and would otherwise match.
    if (fd < 0)
        return 0;
    for (int slot : {ZOV_PRIMARY, ZOV_MASTER, ZOV_UNBOUND}) {
        int chan = kiv::zov::st.chans[slot];
        if (chan >= 0 && chanSock_(chan) == fd)
            return 1;
    }
    if (fd == cli_tuvo_fd || kiv::conntbl::holdsSocket(fd))
        return 1;
    // The range is half open: a block of 3 covers 20 to 22.
    if (rootuid_ && fd >= currentsocket_ && fd < kFirstReserved + totsockets_)
        return 1;
    return 0;
}

int qrmSetXUid(int, uid_t realId, uid_t effectiveId, int, qrmXUidFunc setter)
{
    if (logclass & LC_TRACE)
        vq_syslog(10, "%s: entering...", "qrmSetXUid");
    // The pointer is only compared, not called, because its type differs from the real signatures;
    // each call is made by name with its proper arguments.
    if (setter == reinterpret_cast<qrmXUidFunc>(&setuid))
        return setuid(realId);
    if (setter == reinterpret_cast<qrmXUidFunc>(&seteuid))
        return seteuid(effectiveId);
    if (setter == reinterpret_cast<qrmXUidFunc>(&setreuid))
        return setreuid(realId, effectiveId);
    return 0;
}

int qrmExecX(const char *path, char *const argv[], qrmExecFn fn)
{
    return fn(path, argv);
}

void qrmExecLog(const char *command)
{
    const char *mls = kiv::genParam(kiv::gp::QRM_MLS_LOG);
    if (mls == nullptr || (mls[0] != 'y' && mls[0] != 'Y'))
        return;
    char user[40] = "";
    // A failed lookup leaves the user name empty and the record is still written.
    if (getQRMUser_(user, sizeof(user)) != 0)
        user[0] = '\0';
    syslog(LOG_INFO, _i18n_msg_get(vq_catd, 23, 6259, "%s: user - %s cmd - '%s'"), "qrmExecLog", user,
           command != nullptr ? command : "");
}

void qrmSetPgid(void)
{
    if (setpgid(0, getpid()) < 0)
        vq_syslog(3, _i18n_msg_get(vq_catd, 33, 2, "%s: %s() failed, %m."), "qrmSetPgid", "setpgid");
}

int qrmNewLabel(void *)
{
    return 0;
}

int qrmVerifyMac(int, void *, void *, void *)
{
    return 0;
}

void qrmChcap(void *) {}

}  // extern "C"
