// The instance control requests: operation 18 names one service with a host or an
// instance index, operation 24 several instances or hosts of one service, whose
// restarts and stops go to the master in one request batch. Both answer with a
// header-only reply; what happens to single instances or hosts is only logged.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "controller/model/wubgrant.h"
#include "controller/model/wubsm.h"
#include "controller/server/wub.h"
#include "controller/server/wubserver.h"
#include "controller/wuberr.h"
#include "foundation/auditlog.h"
#include "foundation/libsyslog.h"

using kiv::model::dropHolder;
using kiv::model::master;
using kiv::model::nameOf;
using kiv::model::orEmpty;

namespace {

constexpr char kControl[] = "do_controlInstance";
constexpr char kControl2[] = "do_controlInstance2";
constexpr int kXdr = 3;
constexpr int kNoService = 6;
constexpr int kDeallocating = 7;
constexpr int kMigrateConflict = 59;
constexpr int kFrozenMigrate = 56;
constexpr int kUnknownInstance = 87;
constexpr int kNoPrivilege = 129;
constexpr int kMigrateDisabled = 187;
constexpr int kRecovering = 192;

// While this parameter is 0, an instance whose container could not be terminated is detached and
// settled at once. Otherwise it keeps its container on the kill list or goes through
// simulateReleaseInstanceResult.
bool holdSlot()
{
    return wub->WUB_HOLD_SLOT_FOR_JOB_CONTROLLER != 0;
}

// Returns 0 only when the check was completed and allowed the client. A completed check without
// permission becomes 129, just like an explicit 129, and other codes pass through unchanged. The
// channel must not be null, since its client name is logged.
int checkControl(const char *fn, chanRecord *chan, wub_service_t *s)
{
    int allowed = 0;
    int status = checkRbacPermission(chan, &s, 1, "KIV_SERVICE_CONTROL", &allowed);
    if (status == kNoPrivilege || (status == 0 && !allowed)) {
        dak_syslog(4, "%s: client<%s> does not have permission to control service<%s>", fn, chan->who, nameOf(s));
        return kNoPrivilege;
    }
    return status;
}

// The index is compared as decimal text: "7" finds seqno 7, while "07" finds nothing. A null index
// matches no instance.
wub_serviceInstance_t *instanceOf(wub_service_t *s, const char *index)
{
    for (auto *si = reinterpret_cast<wub_serviceInstance_t *>(s->siList->forw);
         si != reinterpret_cast<wub_serviceInstance_t *>(s->siList); si = si->forw)
        if (index != nullptr && std::to_string(si->seqno) == index)
            return si;
    return nullptr;
}

// The instance leaves its container, which is freed or waits on the kill list.
void unlink(wub_serviceInstance_t *si, wub_container_t *holder, bool kill)
{
    // The instance may already point at another container, so only a link to this holder is cut.
    if (si->container == holder)
        si->container = nullptr;
    // Cut before the holder is handed on, so that whoever meets it later finds no instance to
    // change.
    holder->instance = nullptr;
    if (kill)
        addToDelList(holder);
    else
        dropHolder(holder);
}

void settle(wub_serviceInstance_t *si, int state)
{
    // The old state must be read before the change, because checkServiceInstances needs it beside
    // the instance's new state.
    int old = si->state;
    setServiceInstanceState(si, state);
    checkServiceInstances(si->service, si, old);
}

// A whole batch failed: every queued container waits for the kill pass.
void failBatch(int type)
{
    // Popping until null empties the queue, so no container of this batch can be paired with a
    // result of the next one.
    while (auto *holder = static_cast<wub_container_t *>(popLink(chunkLink))) {
        wub_serviceInstance_t *si = holder->instance;
        if (si == nullptr) {
            addToDelList(holder);
            continue;
        }
        si->lastError = 0;
        addToDelList(holder);
        // Without slot holding the instance is released now and ends in HOLD after a stop or in
        // NULL after a restart. With it, the instance keeps both its state and its container.
        if (!holdSlot()) {
            unlink(si, holder, true);
            settle(si, type == WUB_CONTROL_STOP ? INSTANCE_HOLD : INSTANCE_NULL);
        }
    }
}

// The end of the batch of restarts (type 0) or stops (type 2): one result for each
// container queued, in order.
void endControlBatch(dak_handle_t *handle, int type)
{
    const bool stop = type == WUB_CONTROL_STOP;
    dak_chunkret_t **rets = nullptr;
    int n = 0;
    int rc = master.endChunk(handle, &rets, &n);
    if (rc != 0) {
        // On error 119 the queue and its instances stay as they are; after other errors the whole
        // queue is failed.
        if (dak_errno != 119)
            failBatch(type);
        return;
    }
    int queued = chunkLink != nullptr ? chunkLink->count : 0;
    // Results carry no container id here and are matched by position alone, so a different count
    // makes all of them unusable. With 3 results for 4 queued containers, all 4 are treated as
    // failed, even those the master may have accepted.
    if (n != queued) {
        dak_syslog(3, "%s: %d results for %d queued container terminations", kControl2, n, queued);
        failBatch(type);
        dak_freechunkrets(rets, n);
        return;
    }
    for (int i = 0; i < n; i++) {
        // One container is popped for each result, including those that need no further work, or
        // the following results would be applied to the wrong containers.
        auto *holder = static_cast<wub_container_t *>(popLink(chunkLink));
        // A missing result counts as a failure with status 3.
        int status = rets[i] != nullptr ? rets[i]->status : 3;
        wub_serviceInstance_t *si = holder->instance;
        // A container that lost its instance has no state to settle; it only needs the kill list
        // if its termination failed.
        if (si == nullptr) {
            if (status != 0)
                addToDelList(holder);
            continue;
        }
        if (status == 0) {
            // The instance changes when the master reports the container's end.
            si->flags |= stop ? SI_FLAG_KILL : SI_FLAG_STOPPED;
            continue;
        }
        si->lastError = 0;
        // For these two statuses the container is dropped instead of being put on the kill list,
        // so its termination is not tried again from here.
        if (status == 6 || status == 16) {
            dak_syslog(4, "%s: cannot terminate container <%s> for seqno <%d>: %s", kControl2, orEmpty(holder->id),
                       si->seqno, dak_strerror(status));
            if (holdSlot()) {
                simulateReleaseInstanceResult(si, 16, 1);
            } else {
                unlink(si, holder, false);
                settle(si, stop ? INSTANCE_HOLD : INSTANCE_NULL);
            }
        } else if (stop && holdSlot()) {
            // The master's own status is passed on here, whereas the branch above reports 16 for
            // both 6 and 16.
            simulateReleaseInstanceResult(si, status, 1);
        } else if (holdSlot()) {
            // A restart leaves the instance attached and unsettled while its container waits on
            // the kill list.
            addToDelList(holder);
        } else {
            unlink(si, holder, true);
            settle(si, stop ? INSTANCE_HOLD : INSTANCE_NULL);
        }
    }
    dak_freechunkrets(rets, n);
}

void free_table(hash_t *t)
{
    // The values are locations owned by the request, so the table frees none of them;
    // wub_clear_service_instance_control_req does that afterwards.
    hashfree(t, [](void *) {});
}

}  // namespace

extern "C" {

// Returns 1 for an empty name, 6 for an unknown service and 59 when a migration is asked for while
// the service is already migrating. Without the migrate flag an existing service gives 0.
int checkHAErrorMigrateConflict(const char *name, int flags)
{
    if (name == nullptr || name[0] == '\0')
        return 1;
    wub_service_t *s = getService(name);
    if (s == nullptr) {
        dak_syslog(3, "%s: service <%s> does not exist", "checkHAErrorMigrateConflict", name);
        return kNoService;
    }
    if ((flags & WUB_LOCATION_MIGRATE) && (s->eventFlags & SERVICE_EVENT_MIGRATING))
        return kMigrateConflict;
    return 0;
}

// Builds the audit text, such as "svc[3]@hostA,svc[4]@-", where "-" stands for an instance that
// was not found or has no host. Returns -1 with a null text when the request has no first
// location; on success the caller frees the text with free.
int buildSIInfo(wub_service_instance_control_req *req, hash_t *, char **text)
{
    if (text == nullptr)
        return -1;
    *text = nullptr;
    if (req == nullptr || req->count < 1 || req->locations == nullptr || req->locations[0] == nullptr)
        return -1;
    // Every index is looked up in the service of the first location, even though each entry prints
    // its own service name.
    wub_service_t *s = getService(req->locations[0]->serviceName);
    std::string out;
    for (int i = 0; i < req->count; i++) {
        wub_service_instance_location *loc = req->locations[i];
        if (loc == nullptr)
            continue;
        wub_serviceInstance_t *si = s != nullptr ? instanceOf(s, loc->instanceIndex) : nullptr;
        // A stop lists just the instances in RUN, TENTATIVE or UNKNOWN state; other request types
        // list every location that is not null.
        if (req->type == WUB_CONTROL_STOP
            && (si == nullptr
                || (si->state != INSTANCE_RUN && si->state != INSTANCE_TENTATIVE && si->state != INSTANCE_UNKNOWN)))
            continue;
        out += std::string(orEmpty(loc->serviceName)) + "[" + orEmpty(loc->instanceIndex) + "]@"
            + (si != nullptr && si->host != nullptr ? si->host : "-");
        if (i < req->count - 1)
            out += ",";
    }
    *text = kiv::server::gstrdup(out.c_str());
    return 0;
}

// The checks form one chain: decoding, existence, recovery, permission. The first failure sets the
// status and skips the rest, and each path past the null-channel test sends one reply.
void do_controlInstance(XDR *xdrs, chanRecord *chan, struct header *hdr)
{
    if (chan == nullptr)
        return;
    dak_syslog(7, "%s: Entering ...", kControl);
    wub_service_instance_location loc{};
    int kind = 0;
    int status = 0;
    wub_service_t *s = nullptr;
    if (!xdr_wub_service_instance_location(xdrs, &loc, &kind, hdr)) {
        dak_syslog(3, "%s: xdr_wub_service_instance_location() failed", kControl);
        status = kXdr;
    } else if ((s = getService(loc.serviceName)) == nullptr) {
        dak_syslog(3, "%s: service <%s> does not exist", kControl, orEmpty(loc.serviceName));
        status = kNoService;
    } else if (s->inRecovery) {
        dak_syslog(4,
                   loc.flags == WUB_LOCATION_MIGRATE
                       ? "%s: it's not allowed to migrate instances of service <%s> during recovery"
                       : "%s: it's not allowed to restart instances of service <%s> during recovery",
                   kControl, nameOf(s));
        status = kRecovering;
    } else if ((status = checkControl(kControl, chan, s)) == 0) {
        bool migrate = (loc.flags & WUB_LOCATION_MIGRATE) != 0;
        // Tested before the kind is looked at, so a migration of a frozen or tentative service is
        // refused with 187 for every kind, even an unknown one.
        if ((s->state == SERVICE_FROZEN || s->state == SERVICE_TENTATIVE) && migrate) {
            status = kMigrateDisabled;
        } else {
            // Kinds 0 and 1 act on a host, 2 and 3 on an instance index, and 4 takes a host out of
            // the service's allocation.
            switch (kind) {
            case 0:
            case 1:
                // Only kind 1 is tested for a running migration; a conflict leaves status nonzero,
                // so stopSIOnHost is not called.
                if (kind == 1 && migrate)
                    status = checkHAErrorMigrateConflict(loc.serviceName, loc.flags);
                if (status == 0)
                    status = stopSIOnHost(loc.hostName, loc.serviceName, loc.flags, kind);
                break;
            case 2:
            case 3:
                status = stopSIOfService(loc.serviceName, loc.instanceIndex, loc.flags, kind);
                break;
            case 4:
                status = removeBhostFromSalloc(loc.serviceName, loc.hostName, loc.flags);
                break;
            default:
                status = kXdr;
                break;
            }
        }
    }
    if (kiv::server::replyStatus(chan, hdr, status) < 0)
        dak_syslog(3, "%s: failed to encode WUB_SERVICE_INSTANCE_STOP_REPLY", kControl);
    wub_clear_service_instance_location(&loc);
}

// Each step runs only while status is 0, so the first refusal is what the client gets. All checks
// of the whole request come before the first instance or host is touched.
void do_controlInstance2(XDR *xdrs, chanRecord *chan, struct header *hdr)
{
    if (chan == nullptr)
        return;
    dak_syslog(7, "%s: Entering ...", kControl2);
    int okAction = 55, failAction = 56;
    wub_service_instance_control_req req{};
    wub_service_t *s = nullptr;
    hash_t *indexes = nullptr;
    char *object = nullptr;
    int status = 0;
    const char *name = "";
    if (!xdr_wub_service_instance_control_req(xdrs, &req)) {
        dak_syslog(3, "%s: xdr_wub_service_instance_control_req() failed", kControl2);
        status = kXdr;
    } else {
        // The first location names the service for the whole request. The name points into req and
        // is used until the end, so req must be cleared last.
        name = req.count > 0 && req.locations != nullptr && req.locations[0] != nullptr
            ? orEmpty(req.locations[0]->serviceName)
            : "";
        if ((s = getService(name)) == nullptr) {
            dak_syslog(3, "%s: service <%s> does not exist", kControl2, name);
            status = kNoService;
        }
    }
    if (status == 0 && s->inRecovery) {
        static const char *const kRecoveryLines[] = {
            "%s: it's not allowed to restart instances of service <%s> during recovery",
            "%s: it's not allowed to migrate instances of service <%s> during recovery",
            "%s: it's not allowed to stop instances of service <%s> during recovery",
        };
        // The type comes from the client and indexes the table, hence the range test. Another type
        // gets no log line but the same status.
        if (req.type >= 0 && req.type <= 2)
            dak_syslog(4, kRecoveryLines[req.type], kControl2, name);
        status = kRecovering;
    }
    bool byIndex = req.type == WUB_CONTROL_RESTART || req.type == WUB_CONTROL_STOP;
    if (status == 0 && byIndex) {
        // A single instance in UNKNOWN state refuses the whole request with 87. An index that
        // matches no instance is passed over here.
        for (int i = 0; i < req.count && status == 0; i++) {
            wub_serviceInstance_t *si = req.locations[i] != nullptr ? instanceOf(s, req.locations[i]->instanceIndex)
                                                                    : nullptr;
            if (si != nullptr && si->state == INSTANCE_UNKNOWN)
                status = kUnknownInstance;
        }
    }
    if (status == 0 && req.type == WUB_CONTROL_MIGRATE) {
        // A host outside the allocation is only logged, while one host with an unknown instance
        // refuses the whole migration.
        for (int i = 0; i < req.count && status == 0; i++) {
            const char *host = req.locations[i] != nullptr ? orEmpty(req.locations[i]->hostName) : "";
            wub_allocatedHost_t *h = s->allocation != nullptr
                ? getHostFromHashTab(s->allocation->hosts, host, nullptr, 0)
                : nullptr;
            if (h == nullptr)
                dak_syslog(3, "%s: No such allocated hostname<%s> of service<%s>", kControl2, host, name);
            else if (hasUnknownSI4Host(h))
                status = kUnknownInstance;
        }
    }
    dak_handle_t *handle = status == 0 ? getDAKHandleFromSrv(s) : nullptr;
    if (status == 0 && byIndex) {
        indexes = hashmake(101);
        for (int i = 0; i < req.count; i++) {
            const char *index = req.locations[i] != nullptr ? req.locations[i]->instanceIndex : nullptr;
            // The first of several equal indexes wins, so the table holds each instance once
            // however often the client named it.
            if (index != nullptr && hashlookup(indexes, index) == nullptr)
                hashinstall(indexes, index, req.locations[i]);
        }
    }
    // Runs before the operation, because the text records the states and hosts that the operation
    // is about to change. It also precedes the permission check, so a refusal is logged with the
    // instances it concerned.
    if (status == 0 && wub->WUB_AUDIT_LOG) {
        if (byIndex && req.count > 0)
            buildSIInfo(&req, indexes, &object);
        if (req.type == WUB_CONTROL_RESTART) {
            okAction = 59;
            failAction = 60;
        } else if (req.type == WUB_CONTROL_STOP) {
            okAction = 57;
            failAction = 58;
        }
    }
    if (status == 0)
        status = checkControl(kControl2, chan, s);
    if (status == 0) {
        // Only the refusals of the whole request become the status.
        int rc = 0;
        switch (req.type) {
        case WUB_CONTROL_RESTART:
            // The chunk must be opened before the terminations are requested and closed by
            // endControlBatch, which settles the containers queued in between. It is closed
            // whatever rc is.
            master.startChunk(handle);
            rc = stopSI4Service(name, indexes);
            endControlBatch(handle, req.type);
            break;
        case WUB_CONTROL_MIGRATE:
            rc = migrateHost(&req);
            break;
        case WUB_CONTROL_STOP:
            master.startChunk(handle);
            rc = killSI(name, indexes);
            endControlBatch(handle, req.type);
            break;
        default:
            status = kXdr;
            break;
        }
        // Of the operation's results, only 7 and 56 reach the client. After any other nonzero rc
        // the reply still says 0.
        if (rc == kDeallocating || rc == kFrozenMigrate)
            status = rc;
    }
    if (wub->WUB_AUDIT_LOG) {
        char detail[256] = "";
        if (status != 0)
            std::snprintf(detail, sizeof detail, "DETAIL: %s", wub_strerror(status));
        log_audit(3, getuser(chan), 6, object != nullptr ? object : "", status == 0 ? okAction : failAction, detail);
    }
    if (kiv::server::replyStatus(chan, hdr, status) < 0)
        dak_syslog(3, "%s: failed to encode WUB_SERVICE_INSTANCE_CTRL2_REPLY", kControl2);
    std::free(object);
    // Freed before req is cleared, because the table's values point into it.
    if (indexes != nullptr)
        free_table(indexes);
    wub_clear_service_instance_control_req(&req);
}

}  // extern "C"
