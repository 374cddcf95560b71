// Resource grants worked off in request batches with their start results, the end
// of a failover fencing command, the end of a released or stopped instance, and the
// handlers' allocation functions.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "controller/model/wubgrant.h"
#include "controller/model/wubsm.h"
#include "controller/server/wub.h"
#include "controller/server/wubserver.h"
#include "foundation/check.h"
#include "foundation/event.h"
#include "foundation/libsyslog.h"
#include "wire/container.h"

using kiv::model::dropHolder;
using kiv::model::nameOf;

namespace {

const char *orEmpty(const char *s)
{
    return s != nullptr ? s : "";
}

constexpr int kReleaseMarks = SI_FLAG_RELEASE_GONE | SI_FLAG_RELEASE | SI_FLAG_RELEASE_BLOCKED;

}  // namespace

namespace kiv::server {

bool listed(const wub_service_t *s, const wub_serviceInstance_t *si)
{
    if (s == nullptr || s->siList == nullptr)
        return false;
    auto *end = reinterpret_cast<const wub_serviceInstance_t *>(s->siList);
    for (auto *p = reinterpret_cast<const wub_serviceInstance_t *>(s->siList->forw); p != end; p = p->forw)
        if (p == si)
            return true;
    return false;
}

}  // namespace kiv::server

namespace kiv::server {

void *gcalloc(size_t n, size_t size)
{
    KIV_CHECK(n > 0 && size > 0);
    void *p = std::calloc(n, size);
    if (p == nullptr) {
        dak_syslog(0,
                   "gcalloc: calloc failed %m. The number of members to be allocated from memory is %d. The size "
                   "of each member is %d byte(s).",
                   static_cast<int>(n), static_cast<int>(size));
        std::exit(1);
    }
    return p;
}

char *gstrdup(const char *text)
{
    if (text == nullptr)
        return nullptr;
    size_t n = strlen(text) + 1;
    auto *copy = static_cast<char *>(gcalloc(n, 1));
    std::memcpy(copy, text, n);
    return copy;
}

}  // namespace kiv::server

extern "C" {

int handleServiceFailoverFencingResult(wub_serviceInstance_t *si, containerstatechg *change)
{
    static const char fn[] = "handleServiceFailoverFencingResult()";
    if (si == nullptr || change == nullptr || si->fencingContainer == nullptr || si->service == nullptr)
        return 0;
    wub_container_t *fencing = si->fencingContainer;
    switch (change->state) {
    case DAK_CONTAINER_START:
    case DAK_CONTAINER_RUN:
    case DAK_CONTAINER_UNKNOWN:
        if (fencing->container != nullptr)
            fencing->container->state = change->state;
        return 0;
    case DAK_CONTAINER_FINISH:
        break;
    default:
        return 0;
    }
    wub_service_t *s = si->service;
    std::string fencingId = orEmpty(fencing->id);
    fencing->instance = nullptr;
    si->fencingContainer = nullptr;
    dropHolder(fencing);
    const char *host = wub != nullptr ? orEmpty(wub->hostName) : "";
    int exitCode = (change->exitStatus >> 8) & 0xff;
    if ((change->exitReason & 0xffff) == 0 && exitCode == 0) {
        dak_syslog(6,
                   "%s: On host <%s>, fencing <%s> for service instance <%d> of service <%s> finished successfully. "
                   "Started failover of service instance",
                   fn, host, fencingId.c_str(), si->seqno, nameOf(s));
        releaseInstance(si, 2);
        return 0;
    }
    dak_syslog(3,
               "%s: On host <%s>, fencing <%s> for service instance <%d> of service <%s> terminated, reason <%s>, "
               "status <%d>. Kill the service instance <%d> belonging to service <%s>",
               fn, host, fencingId.c_str(), si->seqno, nameOf(s), dak_strexitreason(change->exitReason & 0xffff),
               exitCode, si->seqno, nameOf(s));
    event_trigger_msg("kiv_sc", 21,
                      "Service instance <%s:%d> on host <%s> in cluster <%s> failed to fail over because fencing "
                      "finished with exit value of non-zero",
                      nameOf(s), si->seqno, orEmpty(si->host), wub != nullptr ? orEmpty(wub->clusterName) : "");
    hash_t *table = hashmake(101);
    std::string index = std::to_string(si->seqno);
    hashinstall(table, index.c_str(), si->host);
    std::string name = nameOf(s);
    killSI(name.c_str(), table);
    hashfree(table, [](void *) {});
    return 0;
}

int handleSignalResp(wub_serviceInstance_t *si, int flag)
{
    if (si == nullptr)
        return 0;
    si->lastError = 0;
    si->restartCount = 0;
    int old = si->state;
    wub_service_t *s = si->service;
    // The caller frees the container record.
    if (si->container != nullptr) {
        si->container->instance = nullptr;
        si->container = nullptr;
    }
    if (si->flags & (SI_FLAG_RELEASE | SI_FLAG_RELEASE_BLOCKED)) {
        setServiceInstanceState(si, INSTANCE_FINISH);
        checkServiceInstances(s, si, old);
        // A deallocation that ended with this count has freed the instance already.
        if (!kiv::server::listed(s, si))
            return 0;
        if (s->isMD)
            checkReleaseToKivMDS(si, flag);
        else
            checkReleaseToKiv(si, flag);
        return 0;
    }
    si->flags &= ~kReleaseMarks;
    if (si->flags & SI_FLAG_KILL) {
        si->flags &= ~SI_FLAG_KILL;
        setServiceInstanceState(si, INSTANCE_HOLD);
    } else {
        si->flags &= ~SI_FLAG_STOPPED;
        setServiceInstanceState(si, INSTANCE_NULL);
    }
    checkServiceInstances(s, si, old);
    return 0;
}

}  // extern "C"
