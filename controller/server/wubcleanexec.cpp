// The end of a cleanup container run in the supervisor allocation: the host's
// cleanup is done, timed out, missing its command or failed, as the state and exit
// of the container say.
#include <cstdlib>
#include <cstring>
#include <string>

#include "controller/model/wubgrant.h"
#include "controller/server/wub.h"
#include "foundation/libsyslog.h"
#include "wire/container.h"

using kiv::model::nameOf;
using kiv::model::orEmpty;

namespace {

constexpr char kCleanup[] = "handleCleanupExecutionResult()";

// The service whose statistics of the host name this container as its cleanup.
wub_service_t *ownerOf(const char *host, const char *containerId, wub_hostStat_t **stat)
{
    // The list is circular and its head serves as the end marker, so the walk stops when it comes
    // back to the head and an empty list runs the body zero times.
    list_t *l = wub->serviceList;
    for (auto *s = reinterpret_cast<wub_service_t *>(l->forw); s != reinterpret_cast<wub_service_t *>(l);
         s = s->forw) {
        auto *st = static_cast<wub_hostStat_t *>(hashlookup(s->hostStats, host));
        // Host and container id must both match. A late message for a container whose id was
        // already cleared or replaced therefore finds no owner and changes nothing.
        if (st != nullptr && st->cleanupContainerId != nullptr && std::strcmp(st->cleanupContainerId, containerId) == 0) {
            *stat = st;
            return s;
        }
    }
    return nullptr;
}

void clearContainer(wub_hostStat_t *st)
{
    std::free(st->cleanupContainerId);
    // The null id makes ownerOf() skip this record from now on, and it keeps a second call from
    // freeing the text twice.
    st->cleanupContainerId = nullptr;
}

// The first copy of the host name leaves the service's cleanup list.
void unlist(wub_service_t *s, const char *host)
{
    if (s->cleanupHosts == nullptr)
        return;
    for (link_t *n = s->cleanupHosts->next; n != nullptr; n = n->next)
        if (n->ptr != nullptr && std::strcmp(static_cast<char *>(n->ptr), host) == 0) {
            char *copy = static_cast<char *>(n->ptr);
            // The link goes before the text is freed, so the list does not hold a dangling
            // pointer. The return that follows matters too, since n may not be followed once its
            // link is removed.
            rmLink(s->cleanupHosts, copy);
            std::free(copy);
            return;
        }
}

void unblock(wub_service_t *s, wub_hostStat_t *st, const std::string &host)
{
    // The flag makes the call repeatable: the host is taken out of the block only while it is
    // marked, and the mark is then reset.
    if (st->blocked != 1)
        return;
    removeBhostFromSalloc(nameOf(s), host.c_str(), 0);
    st->blocked = 0;
}

}  // namespace

extern "C" {

void handleCleanupExecutionResult(wub_container_t *holder, containerstatechg *c)
{
    if (holder == nullptr || c == nullptr || wub == nullptr)
        return;
    std::string id = orEmpty(c->containerId);
    dak_syslog(7,
               "%s: handle cleanup command execution result for the super container <%s>,new state <%s>,exit "
               "reason <%d>,exit status <%d>",
               kCleanup, id.c_str(), containerstate2str(c->state), c->exitReason, c->exitStatus);
    if (holder->container == nullptr || holder->container->hostName == nullptr) {
        dak_syslog(3, "%s: unknown host info for handling cleanup container <%s> status changed", kCleanup, id.c_str());
        return;
    }
    std::string host = holder->container->hostName;
    wub_hostStat_t *st = nullptr;
    wub_service_t *s = ownerOf(host.c_str(), id.c_str(), &st);
    if (s == nullptr)
        return;
    // With the host lost the cleanup did not finish, so the host stays in the cleanup list and
    // stays blocked. A repeated message finds state 4 and leaves before logging again.
    if (c->state == DAK_CONTAINER_UNKNOWN || c->state == DAK_CONTAINER_ZOMBIE) {
        if (st->cleanupState == 4)
            return;
        dak_syslog(6, "%s: cleanup command execution aborted as the host<%s> is lost,container id <%s>", kCleanup,
                   host.c_str(), id.c_str());
        st->cleanupState = 4;
        clearContainer(st);
        kiv::model::snapshotHosts();
        return;
    }
    if (c->state != DAK_CONTAINER_FINISH)
        return;
    // The reason sits in the low 16 bits; simulateReleaseInstanceResult() in wubcontainer.cpp
    // shows the upper ones carrying an exit value.
    int reason = c->exitReason & 0xffff;
    // Exit status 0 alone is not success: with reason 8 the end falls through to the branches
    // below.
    if (c->exitStatus == 0 && reason != 8) {
        dak_syslog(6, "%s:cleanup command execution successfully on the host<%s>,container id<%s>", kCleanup,
                   host.c_str(), id.c_str());
        // The list entry and the block go first because unblock() still reads and writes the
        // record that is freed at the end of this branch.
        unlist(s, host.c_str());
        unblock(s, st, host);
        hashrm(s->hostStats, host.c_str());
        wub_free_hostStat(st);
    } else if (st->cleanupState == 3) {
        // State 3 is tested before the reason, so a timed-out cleanup gives the host back whatever
        // reason the container reports. The record stays, without its container id.
        dak_syslog(3, "%s:cleanup command execution timeout for the super container <%s>,service alloc id <%s>",
                   kCleanup, id.c_str(), orEmpty(holder->container->allocId));
        unlist(s, host.c_str());
        unblock(s, st, host);
        clearContainer(st);
    } else if (reason == 17) {
        st->cleanupState = 0;
        dak_syslog(3, "%s:cleanup command doesn't exist for the super container <%s>", kCleanup, id.c_str());
        unlist(s, host.c_str());
        unblock(s, st, host);
        clearContainer(st);
    } else {
        // This failure keeps the host listed and blocked, unlike the three outcomes above.
        st->cleanupState = 4;
        clearContainer(st);
    }
    kiv::model::snapshotHosts();
}

}  // extern "C"
