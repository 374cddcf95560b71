/*
 * Drives a service through its nine states on events. The lifecycle calls check the state, set
 * flags and send an event to serviceFSM, which picks the handler by the state's number. Handlers
 * weigh the per-state instance counts against the context's minimum and maximum, deal with the
 * allocation, and change state through setServiceState. A shutdown gives back the allocation or
 * terminates the instances, then waits in DEALLOCATING until instance status events show that none
 * is in the way, when dismantle frees the rest and returns the service to DEFINED. The counts must
 * be current before a status event is sent.
 */
#include "controller/model/wubsm.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "controller/definitions/wubsd.h"
#include "controller/server/wub.h"
#include "foundation/clock.h"
#include "foundation/event.h"
#include "foundation/liberr.h"
#include "foundation/libsyslog.h"
#include "wire/container.h"

namespace {

using kiv::model::nameOf;

int count(const wub_service_t *s)
{
    return s->siList != nullptr ? s->siList->count : 0;
}

// Without a context the minimum is 0, so R >= Min holds at once and evaluate settles on STARTED.
int minOf(const wub_service_t *s)
{
    return s->context != nullptr ? s->context->minInstances : 0;
}

int maxOf(const wub_service_t *s)
{
    return s->context != nullptr ? s->context->maxInstances : 0;
}

bool holdSlot()
{
    return wub != nullptr && wub->WUB_HOLD_SLOT_FOR_JOB_CONTROLLER != 0;
}

int n(const wub_service_t *s, int state)
{
    return s->sistatecount[state];
}

// Every instance is out of the way: NULL, FINISH, ERROR or HOLD.
bool instancesGone(const wub_service_t *s)
{
    // With three instances, two in FINISH and one in RUN give 2 >= 3, so the service still waits.
    // With no instances and zero counts, 0 >= 0 holds and nothing is in the way.
    return n(s, INSTANCE_NULL) + n(s, INSTANCE_FINISH) + n(s, INSTANCE_ERROR) + n(s, INSTANCE_HOLD)
        >= count(s);
}

void stampTerminate(wub_service_t *s)
{
    s->lastTerminateTime = kiv::clockNow();
}

void clearCounts(wub_service_t *s)
{
    std::memset(s->sistatecount, 0, sizeof s->sistatecount);
}

int refuse(const char *fn, wub_service_t *s, int event)
{
    dak_syslog(3, "%s: unexpected event %d for service %s in %s state", fn, event, nameOf(s),
               servicestate2str(s->state));
    return -1;
}

// The release step of INIT, ALLOCATING and STARTED. True when the allocation was
// given back to the master.
bool releaseStep(wub_service_t *s, int event)
{
    if (s->allocation == nullptr)
        return false;
    bool released = false;
    // Held slots come before a defined cleanup: the instances are terminated, the allocation stays
    // with the service and the result is false. With no instances to terminate, one of the other
    // two branches runs.
    if (holdSlot() && count(s) > 0) {
        terminateSIList(s);
    } else if (event == EVENT_REMOVE && hasDefinedCleanup(s)) {
        if (count(s) > 0)
            terminateSIList(s);
        startCleanupDirectly(s);
    } else {
        // s->allocation stays set after this call; serviceINIT or dismantle frees the record and
        // clears the pointer later.
        releaseAllocation(s->allocation, s->isMD);
        released = true;
    }
    stampTerminate(s);
    return released;
}

// Terminates with a delayed release when slots are held, else gives the allocation back.
void releaseOrTerminate(wub_service_t *s)
{
    // Unlike releaseStep, this does not start a defined cleanup, so serviceERROR starts it
    // beforehand on a removal.
    if (s->allocation == nullptr)
        return;
    if (holdSlot() && count(s) > 0)
        terminateSIList(s);
    else
        releaseAllocation(s->allocation, s->isMD);
    stampTerminate(s);
}

bool hashEmpty(hash_t *t)
{
    return t == nullptr || t->count == 0;
}

// Frees every instance (zombie containers go to the kill list), makes the pending
// releases when asked, gives the allocation back when asked, and ends in DEFINED.
void dismantle(wub_service_t *s, bool pending, bool release)
{
    list_t *l = s->siList;
    // The list is circular and its header marks the end, so for an empty list l->forw equals end
    // and the loop body is skipped.
    auto *end = reinterpret_cast<wub_serviceInstance_t *>(l);
    // next is read before the body runs because cleanupSI disposes of si, whose links cannot be
    // followed afterwards.
    for (auto *si = reinterpret_cast<wub_serviceInstance_t *>(l->forw), *next = si->forw; si != end;
         si = next, next = si->forw) {
        if (wub_container_t *h = si->container) {
            if (h->container != nullptr && h->container->state == DAK_CONTAINER_ZOMBIE) {
                addToDelList(h);
                h->instance = nullptr;
            } else {
                // The table entry goes only when it maps to this very record; another container
                // registered under the same id keeps its entry.
                if (wub != nullptr && h->id != nullptr && hashlookup(wub->containers, h->id) == h)
                    hashrm(wub->containers, h->id);
                removeFromDelList(h);
                wub_free_container(h);
            }
            si->container = nullptr;
        }
        cleanupSI(si);
    }
    wub_allocation_t *a = s->allocation;
    // The pending host releases need allocId and the two host tables, so they go out before the
    // record is freed below. An empty or missing table sends nothing.
    if (pending && a != nullptr) {
        if (!hashEmpty(a->blockedReleaseHosts))
            dorelease(a->allocId, a->blockedReleaseHosts, 2, s->isMD);
        if (!hashEmpty(a->releaseHosts))
            dorelease(a->allocId, a->releaseHosts, 0, s->isMD);
    }
    stampTerminate(s);
    clearCounts(s);
    if (a != nullptr) {
        if (release)
            releaseAllocation(a, s->isMD);
        wub_free_allocation(a);
        // Cleared before the state change, so the notification for DEFINED carries no allocation
        // id.
        s->allocation = nullptr;
    }
    setServiceState(s, SERVICE_DEFINED);
}

// After a release step: dismantle at once when no instance is in the way, else wait
// in DEALLOCATING for the instances to end.
void dismantleOrWait(wub_service_t *s, bool pending, bool release)
{
    // When it waits, the next EVENT_INSTANCE_STATUS reaches serviceDEALLOCATING, which tries again
    // through cleanupServiceInstance.
    if (instancesGone(s))
        dismantle(s, pending, release);
    else
        setServiceState(s, SERVICE_DEALLOCATING);
}

// The instance evaluation of ALLOCATING and STARTED.
void evaluate(wub_service_t *s, int otherwise)
{
    int R = n(s, INSTANCE_RUN), H = n(s, INSTANCE_HOLD), G = n(s, INSTANCE_HANG);
    int T = n(s, INSTANCE_TENTATIVE), U = n(s, INSTANCE_UNKNOWN);
    int FE = n(s, INSTANCE_FINISH) + n(s, INSTANCE_ERROR);
    int Min = minOf(s);
    int next = otherwise;
    // Take Min 2, Max 4, one RUN and one HOLD. If tentative is possible, R is 1 and R + T + H + U
    // is 2, so the service becomes TENTATIVE; if not, R + H is 2 and it becomes STARTED.
    if (isTentativePossible(s)) {
        if (R >= Min)
            next = SERVICE_STARTED;
        else if (R + T + H + U >= Min)
            next = SERVICE_TENTATIVE;
        else if (R + G >= Min)
            next = SERVICE_HANG;
        else if (FE == maxOf(s))
            next = SERVICE_ERROR;
    } else {
        // The first match wins, and ERROR needs the full maximum to have ended: with Max 4, three
        // in FINISH and one in ERROR qualify, three ended instances alone do not.
        if (R + H >= Min)
            next = SERVICE_STARTED;
        else if (R + G >= Min)
            next = SERVICE_HANG;
        else if (FE == maxOf(s))
            next = SERVICE_ERROR;
    }
    setServiceState(s, next);
}

// A service without an allocation answers 0 and keeps its state, so 0 does not prove that it is
// FROZEN. A non-zero result of adjustAllocation goes to the caller and also leaves the state
// alone.
int freeze(wub_service_t *s)
{
    if (s->allocation == nullptr)
        return 0;
    int rc = adjustAllocation(s, 1);
    if (rc == 0)
        setServiceState(s, SERVICE_FROZEN);
    return rc;
}

int unfreeze(wub_service_t *s)
{
    int rc = adjustAllocation(s, 2);
    if (rc != 0)
        return rc;
    // serviceFROZEN ignores status events, but checkServiceInstances keeps the counts going, so
    // the state is worked out from them here. With Min 2, one RUN and one HOLD give STARTED, one
    // RUN and one TENTATIVE give TENTATIVE, and one RUN alone gives ALLOCATING.
    int R = n(s, INSTANCE_RUN), Min = minOf(s);
    if (R + n(s, INSTANCE_HOLD) >= Min) {
        setServiceState(s, SERVICE_STARTED);
    } else if (R + n(s, INSTANCE_TENTATIVE) >= Min) {
        dak_syslog(7, "serviceALLOCATING: case EVENT_INSTANCE_STATUS: setting service state to SERVICE_TENTATIVE");
        setServiceState(s, SERVICE_TENTATIVE);
        dak_syslog(7, "serviceALLOCATING: case EVENT_INSTANCE_STATUS: done setting service state to SERVICE_TENTATIVE");
    } else {
        setServiceState(s, SERVICE_ALLOCATING);
    }
    return 0;
}

bool nonEmpty(const char *t)
{
    return t != nullptr && t[0] != '\0';
}

using Handler = int (*)(wub_service_t *, int, int, int);
// The state's number is the index, so the order must follow the SERVICE_ values; the assertion
// below checks only the length.
constexpr Handler stateFuncs[] = {
    serviceDEFINED, serviceINIT,  serviceALLOCATING, serviceSTARTED,  serviceDEALLOCATING,
    serviceERROR,   serviceHANG,  serviceFROZEN,     serviceTENTATIVE,
};
static_assert(sizeof stateFuncs / sizeof stateFuncs[0] == 9);

}  // namespace

extern "C" {

int serviceFSM(wub_service_t *s, int event, int arg1, int arg2)
{
    if (s == nullptr)
        return -1;
    dak_syslog(7, "serviceSFM:s->state is %d , event is %d ", s->state, event);
    // EVENT_REMOVE in DEFINED frees the service, so nothing after this call may read s.
    return stateFuncs[s->state](s, event, arg1, arg2);
}

// One matching activity decides for the whole service, and the answer picks the branch in
// evaluate. Missing definitions or activities are passed over.
int isTentativePossible(wub_service_t *s)
{
    if (s == nullptr || s->context == nullptr)
        return 0;
    const wub_service_context *ctx = s->context;
    for (int i = 0; i < ctx->instanceDefCount; i++) {
        const wub_service_instance_def *def = ctx->instanceDefs[i];
        if (def == nullptr || def->activity == nullptr)
            continue;
        const dak_container_spec *a = def->activity;
        if (nonEmpty(a->jobMonitor) || nonEmpty(a->preCommand) || nonEmpty(a->postCommand))
            return 1;
    }
    return 0;
}

int serviceDEFINED(wub_service_t *s, int event, int, int)
{
    if (s == nullptr)
        return -1;
    switch (event) {
    case EVENT_ENABLE:
        s->eventFlags &= ~SERVICE_EVENT_MIGRATING;
        setServiceState(s, SERVICE_INIT);
        s->enableTime = kiv::clockNow();
        return 0;
    case EVENT_DISABLE:
        return 0;
    case EVENT_REMOVE:
        // The service is freed here; callers never touch it afterwards.
        startCleanupDirectly(s);
        cleanupService(s);
        return 0;
    default:
        return refuse("serviceDEFINED()", s, event);
    }
}

int serviceINIT(wub_service_t *s, int event, int, int)
{
    if (s == nullptr)
        return -1;
    switch (event) {
    case EVENT_ALLOCATED:
        if (s->allocation == nullptr)
            return -1;
        setServiceState(s, SERVICE_ALLOCATING);
        return 0;
    case EVENT_ERROR:
        // The allocation record stays attached in ERROR; a later disable or removal there frees it
        // through dismantle.
        releaseOrTerminate(s);
        setServiceState(s, SERVICE_ERROR);
        return 0;
    case EVENT_DISABLE:
    case EVENT_REMOVE: {
        // False also when the step only terminated instances or started the cleanup. The
        // allocation is then still held and must be given back below, because its record is freed
        // in this same case.
        bool released = releaseStep(s, event);
        stampTerminate(s);
        clearCounts(s);
        if (s->allocation != nullptr) {
            // Freeing the record does not tell the master: give a kept allocation back first.
            if (!released)
                releaseAllocation(s->allocation, s->isMD);
            wub_free_allocation(s->allocation);
            s->allocation = nullptr;
        }
        setServiceState(s, SERVICE_DEFINED);
        return 0;
    }
    default:
        return refuse("serviceINIT()", s, event);
    }
}

int serviceALLOCATING(wub_service_t *s, int event, int, int)
{
    static const char fn[] = "serviceALLOCATING()";
    if (s == nullptr)
        return -1;
    switch (event) {
    case EVENT_INSTANCE_STATUS:
        dak_syslog(7, "wub.sm:serviceALLOCATING: case EVENT_INSTANCE_STATUS:");
        dak_syslog(7, "sp->sistatecount[INSTANCE_RUN]: %d,sp->sistatecount[INSTANCE_HOLD]: %d,sp->context->minInstances: %d",
                   n(s, INSTANCE_RUN), n(s, INSTANCE_HOLD), minOf(s));
        dak_syslog(7, "sp->sistatecount[INSTANCE_TENTATIVE]: %d", n(s, INSTANCE_TENTATIVE));
        dak_syslog(7, "sp->sistatecount[INSTANCE_FINISH]: %d ,sp->sistatecount[INSTANCE_ERROR]: %d",
                   n(s, INSTANCE_FINISH), n(s, INSTANCE_ERROR));
        dak_syslog(7, "sp->sistatecount[INSTANCE_UNKNOWN]: %d", n(s, INSTANCE_UNKNOWN));
        if (isTentativePossible(s))
            dak_syslog(7, "%s: TENTATIVE state is possible for service", fn);
        // As the fallback, ALLOCATING changes nothing here, since setServiceState ignores an
        // unchanged state. In serviceSTARTED the same argument sends a service that lost its
        // minimum back to ALLOCATING.
        evaluate(s, SERVICE_ALLOCATING);
        return 0;
    case EVENT_DISABLE:
    case EVENT_REMOVE:
        releaseStep(s, event);
        dismantleOrWait(s, true, true);
        return 0;
    case EVENT_FREEZE:
        return freeze(s);
    default:
        return refuse(fn, s, event);
    }
}

int serviceSTARTED(wub_service_t *s, int event, int, int)
{
    if (s == nullptr)
        return -1;
    switch (event) {
    case EVENT_INSTANCE_STATUS:
        evaluate(s, SERVICE_ALLOCATING);
        return 0;
    case EVENT_DISABLE:
    case EVENT_REMOVE:
        releaseStep(s, event);
        // Set even when nothing is left to wait for, so subscribers see the step;
        // cleanupServiceInstance can then go on to DEFINED within the same call.
        setServiceState(s, SERVICE_DEALLOCATING);
        cleanupServiceInstance(s);
        return 0;
    case EVENT_FREEZE:
        return freeze(s);
    default:
        return refuse("serviceSTARTED ()", s, event);
    }
}

int serviceDEALLOCATING(wub_service_t *s, int event, int, int)
{
    if (s == nullptr)
        return -1;
    switch (event) {
    case EVENT_INSTANCE_STATUS:
        cleanupServiceInstance(s);
        return 0;
    // The shutdown is already under way, so a further request is accepted without doing anything.
    case EVENT_DISABLE:
    case EVENT_REMOVE:
        return 0;
    default:
        return refuse("serviceDEALLOCATING ()", s, event);
    }
}

int serviceERROR(wub_service_t *s, int event, int, int)
{
    if (s == nullptr)
        return -1;
    switch (event) {
    case EVENT_INSTANCE_STATUS:
        // With Max 3 and all three ended the service stays in ERROR. Once one of them runs again
        // the sum is 2 and it returns to ALLOCATING, provided it still has an allocation.
        if (n(s, INSTANCE_FINISH) + n(s, INSTANCE_ERROR) != maxOf(s) && s->allocation != nullptr)
            setServiceState(s, SERVICE_ALLOCATING);
        return 0;
    case EVENT_DISABLE:
    case EVENT_REMOVE:
        if (event == EVENT_REMOVE && hasDefinedCleanup(s)) {
            if (count(s) > 0)
                terminateSIList(s);
            startCleanupDirectly(s);
        }
        releaseOrTerminate(s);
        dismantleOrWait(s, true, true);
        return 0;
    default:
        return refuse("serviceERROR ()", s, event);
    }
}

int serviceHANG(wub_service_t *s, int event, int, int)
{
    if (s == nullptr)
        return -1;
    switch (event) {
    case EVENT_INSTANCE_STATUS: {
        // HOLD counts with RUN here whether or not tentative is possible. With Min 2, one RUN and
        // one HANG reach the empty branch, which keeps the service in HANG.
        int R = n(s, INSTANCE_RUN), Min = minOf(s);
        if (R + n(s, INSTANCE_HOLD) >= Min)
            setServiceState(s, SERVICE_STARTED);
        else if (R + n(s, INSTANCE_HANG) >= Min)
            ;
        else if (n(s, INSTANCE_FINISH) + n(s, INSTANCE_ERROR) == maxOf(s))
            setServiceState(s, SERVICE_ERROR);
        else
            setServiceState(s, SERVICE_ALLOCATING);
        return 0;
    }
    case EVENT_DISABLE:
    case EVENT_REMOVE:
        if (s->allocation != nullptr) {
            releaseAllocation(s->allocation, s->isMD);
            stampTerminate(s);
        }
        setServiceState(s, SERVICE_DEALLOCATING);
        return 0;
    default:
        return refuse("serviceHANG ()", s, event);
    }
}

int serviceFROZEN(wub_service_t *s, int event, int, int)
{
    if (s == nullptr)
        return -1;
    switch (event) {
    case EVENT_INSTANCE_STATUS:
        return 0;
    case EVENT_DISABLE:
    case EVENT_REMOVE:
        releaseOrTerminate(s);
        setServiceState(s, SERVICE_DEALLOCATING);
        cleanupServiceInstance(s);
        return 0;
    case EVENT_UNFREEZE:
        return unfreeze(s);
    default:
        return refuse("serviceFROZEN ()", s, event);
    }
}

int serviceTENTATIVE(wub_service_t *s, int event, int, int)
{
    if (s == nullptr)
        return -1;
    switch (event) {
    case EVENT_INSTANCE_STATUS: {
        // HOLD does not count towards STARTED here. With Min 2 and Max 3, one RUN and one HOLD
        // reach the empty branch and stay TENTATIVE; when the held one moves to RUN, the service
        // is STARTED.
        int R = n(s, INSTANCE_RUN), Min = minOf(s);
        if (R >= Min)
            setServiceState(s, SERVICE_STARTED);
        else if (n(s, INSTANCE_FINISH) + n(s, INSTANCE_ERROR) == maxOf(s))
            setServiceState(s, SERVICE_ERROR);
        else if (R + n(s, INSTANCE_HANG) >= Min)
            setServiceState(s, SERVICE_HANG);
        else if (R + n(s, INSTANCE_TENTATIVE) + n(s, INSTANCE_HOLD) >= Min)
            ;
        else
            setServiceState(s, SERVICE_ALLOCATING);
        return 0;
    }
    case EVENT_DISABLE:
    case EVENT_REMOVE:
        if (s->allocation != nullptr) {
            if (event == EVENT_REMOVE && hasDefinedCleanup(s)) {
                if (count(s) > 0)
                    terminateSIList(s);
                startCleanupDirectly(s);
            }
            releaseAllocation(s->allocation, s->isMD);
            stampTerminate(s);
        }
        // releaseAllocation has just been called for an existing allocation, so a direct dismantle
        // is told not to call it again.
        dismantleOrWait(s, false, false);
        return 0;
    case EVENT_FREEZE:
        return freeze(s);
    default:
        return refuse("serviceTENTATIVE()", s, event);
    }
}

// Does not look at the state itself; the handlers here call it only in DEALLOCATING. Instances and
// allocation are freed but the service is kept, so the returned pointer stays usable.
wub_service_t *cleanupServiceInstance(wub_service_t *s)
{
    if (s == nullptr)
        return nullptr;
    dak_syslog(7, " cleanupServiceInstance : entering...");
    // Instances with a delayed release are still outstanding.
    if (holdSlot() && s->releasingCount > 0)
        return s;
    if (instancesGone(s))
        dismantle(s, false, true);
    dak_syslog(7, " cleanupServiceInstance : existing...");
    return s;
}

// ---- Lifecycle calls ----------------------------------------------------------------

int enableService(wub_service_t *s)
{
    dak_syslog(7, "enableService: Entering...");
    if (s == nullptr)
        return -1;
    dak_syslog(7, "enableService: service state is %d", s->state);
    // A service still shutting down is refused until it has reached DEFINED. The remaining states
    // answer 0 with nothing sent.
    if (s->state == SERVICE_DEALLOCATING)
        return -1;
    if (s->state == SERVICE_DEFINED) {
        s->flags &= ~(SERVICE_STATUS_DISABLED | SERVICE_STATUS_NEEDRESTART);
        serviceFSM(s, EVENT_ENABLE, 0, 0);
    }
    return 0;
}

int disableService(wub_service_t *s)
{
    dak_syslog(7, "disableService entering.....");
    if (s == nullptr)
        return -1;
    // Set in whatever state the service is. The handler's result is dropped, so 0 means only that
    // the request was passed on.
    s->flags |= SERVICE_STATUS_DISABLED;
    serviceFSM(s, EVENT_DISABLE, 0, 0);
    // A DEFINED service is never freed by a disable, so its state can be read.
    dak_syslog(7, "disableService exiting.... service state is %d", s->state);
    return 0;
}

int removeService(wub_service_t *s)
{
    if (s == nullptr)
        return -1;
    s->flags |= SERVICE_STATUS_REMOVING;
    // The file goes first because the event may free the service, after which defFile cannot be
    // read. A failed unlink is only logged and the removal goes on.
    if (s->defFile != nullptr && unlink(s->defFile) != 0)
        dak_syslog(3, "%s: can not delete service <%s> definition file (errno = %d)", "removeService()",
                   nameOf(s), errno);
    // In DEFINED the service is freed by the event.
    serviceFSM(s, EVENT_REMOVE, 0, 0);
    return 0;
}

// Outside DEFINED nothing is sent and the result is still 0, so 0 does not tell that the service
// is gone.
int deleteService(wub_service_t *s)
{
    if (s == nullptr)
        return -1;
    if (s->state == SERVICE_DEFINED)
        serviceFSM(s, EVENT_REMOVE, 0, 0);
    return 0;
}

int freezeService(wub_service_t *s)
{
    if (s == nullptr)
        return -1;
    // Freezing twice is accepted, while a state with no freeze case gives 53. The serviceFSM
    // result can also be non-zero, when adjustAllocation fails.
    switch (s->state) {
    case SERVICE_FROZEN:
        return 0;
    case SERVICE_ALLOCATING:
    case SERVICE_STARTED:
    case SERVICE_TENTATIVE:
        return serviceFSM(s, EVENT_FREEZE, 0, 0);
    default:
        return 53;
    }
}

int unfreezeService(wub_service_t *s)
{
    if (s == nullptr)
        return -1;
    // Unlike a repeated freeze, unfreezing a service that is not frozen is an error.
    if (s->state != SERVICE_FROZEN)
        return 54;
    return serviceFSM(s, EVENT_UNFREEZE, 0, 0);
}

}  // extern "C"
