// State changes of services and instances: the log line, the events of the event
// mode, the notifications to subscribed clients and the per-state instance counts.
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include <rpc/xdr.h>

#include "channel/chanlimits.h"
#include "controller/definitions/wubsd.h"
#include "controller/model/wubsm.h"
#include "controller/server/wub.h"
#include "foundation/clock.h"
#include "foundation/event.h"
#include "foundation/liberr.h"
#include "foundation/libsyslog.h"
#include "wire/container.h"

namespace {

constexpr char kSource[] = "kiv_sc";
// The notifications a subscriber may leave unread before it is let go.
constexpr long long kUnreadPushLimit = 32LL * 1024 * 1024;

using kiv::model::nameOf;

// Never null, so the event formats can print it with %s even before wub or its name is set.
const char *cluster()
{
    return wub != nullptr && wub->clusterName != nullptr ? wub->clusterName : "";
}

int instances(const wub_service_t *s)
{
    return s->siList != nullptr ? s->siList->count : 0;
}

// The ZEB code for services of type ZEB.
int code(const wub_service_t *s, int plain, int zeb)
{
    return isZebServiceContext(s->context) ? zeb : plain;
}

void svcUp(const wub_service_t *s)
{
    event_trigger_msg(kSource, code(s, 8, 23),
                      "Service <%s> started or restarted in cluster <%s>, USAGE INFORMATION: the current instance for this service is <%d>.",
                      nameOf(s), cluster(), instances(s));
}

void svcDown(const wub_service_t *s)
{
    event_trigger_msg(kSource, code(s, 7, 22),
                      "Service <%s> stopped in cluster <%s>, USAGE INFORMATION: the current instance for this service is <%d>.",
                      nameOf(s), cluster(), instances(s));
}

// Events that carry only the service and the cluster; the formats are this file's
// own literals.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void svcEvent(const wub_service_t *s, int plain, int zeb, const char *format)
{
    // The format must take exactly two strings, the service and then the cluster, because the
    // compiler's check is switched off here.
    event_trigger_msg(kSource, code(s, plain, zeb), format, nameOf(s), cluster());
}

// The format must take a string, an int and two strings, in the order service, seqno, host,
// cluster.
void raiseInstanceEvent(const wub_serviceInstance_t *si, int eventCode, const char *format)
{
    event_trigger_msg(kSource, eventCode, format, nameOf(si->service), si->seqno,
                      si->host != nullptr ? si->host : "", cluster());
}
#pragma GCC diagnostic pop

bool inStates(int state, const int *states, int count)
{
    for (int i = 0; i < count; i++)
        if (states[i] == state)
            return true;
    return false;
}

// Null unless the policy has a dependency with at least one condition, so callers can loop over
// the result without further checks.
const wub_service_dependency *conditions(const wub_service_t *s)
{
    if (s->policy == nullptr || s->policy->dependency == nullptr
        || s->policy->dependency->conditionalCount <= 0)
        return nullptr;
    return s->policy->dependency;
}

// A condition without satisfying states cannot match in raiseAntecedentEvents, so it does not
// count here; a single condition that has some is enough.
bool hasRequiredCondition(const wub_service_t *s)
{
    const wub_service_dependency *d = conditions(s);
    if (d == nullptr)
        return false;
    for (int i = 0; i < d->conditionalCount; i++)
        if (d->conditional[i].satisfyCount > 0)
            return true;
    return false;
}

// In the full mode the order of the branches matters. Leaving STARTED is tested before most new
// states, so STARTED to ALLOCATING raises only the stop event, while STARTED to DEALLOCATING
// raises 33 or 34 and then the stop event. A transition without a branch, such as INIT to ERROR,
// raises nothing.
void raiseServiceEvents(wub_service_t *s, int old, int now)
{
    if (eventType == WUB_EVENT_ALL) {
        if (now == SERVICE_STARTED) {
            if (old == SERVICE_FROZEN)
                svcEvent(s, 27, 28, "Service <%s> is unfrozen in cluster <%s>");
            else
                svcUp(s);
        } else if (old == SERVICE_STARTED && now == SERVICE_FROZEN) {
            svcEvent(s, 19, 24, "Service <%s> is frozen in cluster <%s>");
        } else if (old == SERVICE_STARTED) {
            if (now == SERVICE_DEALLOCATING)
                svcEvent(s, 33, 34, "Service <%s> is in deallocating state in cluster <%s>");
            svcDown(s);
        } else if (now == SERVICE_FROZEN) {
            svcEvent(s, 19, 24, "Service <%s> is frozen in cluster <%s>");
        } else if (now == SERVICE_INIT) {
            svcEvent(s, 29, 30, "Service <%s> is in init state in cluster <%s>");
        } else if (now == SERVICE_ALLOCATING) {
            // A service unfrozen into ALLOCATING raises two events, the unfreeze first.
            if (old == SERVICE_FROZEN)
                svcEvent(s, 27, 28, "Service <%s> is unfrozen in cluster <%s>");
            svcEvent(s, 31, 32, "Service <%s> is in allocating state in cluster <%s>");
            if (hasRequiredCondition(s))
                event_trigger_msg(kSource, 45,
                                  "The dependency conditions are satisfied for all of the antecedent services that service <%s> depends on in cluster <%s>",
                                  nameOf(s), cluster());
        } else if (now == SERVICE_TENTATIVE) {
            svcEvent(s, 35, 36, "Service <%s> is in tentative state in cluster <%s>");
        }
    } else if (eventType == WUB_EVENT_FAILURE) {
        // setServiceState sets the flag on entering ERROR, and one start event clears it. A first
        // start is therefore silent, while the path ERROR, ALLOCATING, STARTED gives one stop and
        // one start event.
        if (now == SERVICE_STARTED && (s->eventFlags & SERVICE_EVENT_WAS_ERROR)) {
            svcUp(s);
            s->eventFlags &= ~SERVICE_EVENT_WAS_ERROR;
        } else if (now == SERVICE_ERROR) {
            svcDown(s);
        }
    } else {
        dak_syslog(3, "%s: Event type <%d> is not valid; it should be <EVENT_ALL> or <EVENT_FAILURE>.",
                   "setServiceState()", eventType);
    }
}

// The dependents of each service: the services with a condition naming it, in the
// order of the service list, each once. Built by one walk of the list on first use
// after the list or a dependency changed, so that a state change looks only at the
// services whose condition can name it instead of at every service.
class DependentsIndex {
public:
    // Only marks the index stale; the rebuild waits for the next lookup, so many changes in a row
    // cost one walk.
    void invalidate() { built_ = false; }

    // Needs wub and its service list. The vector belongs to the index and holds until the next
    // build; null means that no service had a condition on this name.
    const std::vector<wub_service_t *> *of(const char *name)
    {
        // The count catches a list that grew or shrank, but not one service swapped for another or
        // an edited dependency. Those need dependentsChanged, or the vectors would keep outdated
        // pointers.
        if (!built_ || listCount_ != wub->serviceList->count)
            build();
        auto it = byName_.find(name);
        return it != byName_.end() ? &it->second : nullptr;
    }

private:
    void build()
    {
        byName_.clear();
        list_t *l = wub->serviceList;
        auto *end = reinterpret_cast<wub_service_t *>(l);
        for (auto *p = reinterpret_cast<wub_service_t *>(l->forw); p != end; p = p->forw) {
            const wub_service_dependency *d = conditions(p);
            if (d == nullptr)
                continue;
            for (int i = 0; i < d->conditionalCount; i++) {
                const char *name = d->conditional[i].name;
                if (name == nullptr)
                    continue;
                // The walk finishes one service before the next, so a repeated p can only be the
                // last entry and comparing with the tail is enough.
                std::vector<wub_service_t *> &v = byName_[name];
                // Two conditions of one dependent on the same name: listed once.
                if (v.empty() || v.back() != p)
                    v.push_back(p);
            }
        }
        listCount_ = l->count;
        built_ = true;
    }

    // The keys are copies of the names; the service pointers are borrowed from the service list.
    std::unordered_map<std::string, std::vector<wub_service_t *>> byName_;
    int listCount_ = 0;
    bool built_ = false;
};

DependentsIndex &dependents()
{
    static DependentsIndex index;
    return index;
}

// Tells the dependents whose condition on this service the new state satisfies.
void raiseAntecedentEvents(wub_service_t *s, int now)
{
    const std::vector<wub_service_t *> *found = dependents().of(nameOf(s));
    if (found == nullptr)
        return;
    for (wub_service_t *p : *found) {
        const wub_service_dependency *d = conditions(p);
        if (d == nullptr)
            continue;
        // The index finds dependents by name only, so each condition is compared again and its
        // satisfying states are checked. Two matching conditions of one dependent raise two
        // events. The event mode plays no part here.
        for (int i = 0; i < d->conditionalCount; i++) {
            const wub_service_depCondSrc &c = d->conditional[i];
            if (c.name != nullptr && std::strcmp(c.name, nameOf(s)) == 0
                && inStates(now, c.satisfy, c.satisfyCount))
                event_trigger_msg(kSource, 44,
                                  "The dependency condition is satisfied for the state change to <%s>  for service <%s> that service <%s> depends on in cluster <%s>.",
                                  servicestate2str(now), nameOf(s), nameOf(p), cluster());
        }
    }
}

void instUp(const wub_serviceInstance_t *si)
{
    raiseInstanceEvent(si, 10, "Service instance <%s:%d> started or restarted on host <%s> in cluster <%s>");
}
void instDown(const wub_serviceInstance_t *si)
{
    raiseInstanceEvent(si, 9, "Service instance <%s:%d> went down on host <%s> in cluster <%s>");
}
void instStop(const wub_serviceInstance_t *si)
{
    raiseInstanceEvent(si, 18, "Service instance <%s:%d> stopped by admin on host <%s> in cluster <%s>");
}

// Runs after the new state is written, so a failed DNS call is only logged and does not undo the
// change.
void updateLocations(wub_serviceInstance_t *si, int old, int now)
{
    static const char fn[] = "setServiceInstanceState()";
    const char *host = si->host != nullptr ? si->host : "";
    if (now == INSTANCE_RUN && dns_upServiceInstance(si, 1) != 0)
        dak_syslog(4, "%s: failed to add service instance location information. service: <%s>; host: <%s>",
                   fn, nameOf(si->service), host);
    if (old != INSTANCE_RUN)
        return;
    // For this one service name the DNS server on the host is shut down, in place of deleting a
    // location entry.
    if (std::strcmp(nameOf(si->service), "ServiceDirector") == 0) {
        if (dns_shutdownSDDNSServer(host) != 0)
            dak_syslog(4, "%s: failed to finalize SD DNS Server. SD DNS Server is running on host <%s>", fn, host);
    } else if (dns_upServiceInstance(si, 0) != 0) {
        dak_syslog(4, "%s: failed to delete service instance location information. service: <%s>; host: <%s>",
                   fn, nameOf(si->service), host);
    }
}

bool subscribers()
{
    return notifyChanTab != nullptr && notifyChanTab->count > 0;
}

// Encodes one push (header with the operation, then the record) and queues a copy
// on every subscribed channel.
template <class Rec, bool_t (*Codec)(XDR *, Rec *)>
int push(const char *fn, int operation, Rec *rec, int size)
{
    // Needs a non-null notifyChanTab, which both callers ensure through subscribers(). The size
    // passed in covers the record alone, so the header's length is added before the buffer is
    // made.
    size += DAK_HEADER_LEN;
    char *buf = static_cast<char *>(std::calloc(1, static_cast<size_t>(size)));
    if (buf == nullptr) {
        dak_syslog(3, "%s: calloc failed (%m)", fn);
        return -1;
    }
    struct header hdr;
    initheader(&hdr);
    hdr.operation = operation;
    XDR x;
    xdrmem_create(&x, buf, static_cast<u_int>(size), XDR_ENCODE);
    // The encoder expects a function with a third argument, the header, which Codec does not take.
    // The lambda captures nothing, so it converts to a plain function pointer.
    dak_xdrproc_t tramp = [](XDR *xs, void *r, struct header *) -> bool_t {
        return Codec(xs, static_cast<Rec *>(r));
    };
    if (!xdr_encodemsg(&x, rec, &hdr, tramp)) {
        dak_syslog(3, "%s: failed to xdr encode %d bytes", fn, static_cast<int>(xdr_getpos(&x)));
        xdr_destroy(&x);
        std::free(buf);
        return -1;
    }
    // The position after encoding is the real message length, which may be below the size
    // allocated; it must be read before the stream is destroyed.
    int length = static_cast<int>(xdr_getpos(&x));
    xdr_destroy(&x);
    hash_walk_t w;
    // The result of each send is dropped, so one failing channel does not keep the push from the
    // others.
    hashwalkstart(notifyChanTab, &w);
    while (void *ch = hashwalk(&w))
        sendBuftoChan(static_cast<chanRecord *>(ch), buf, length);
    hashwalkend(&w);
    std::free(buf);
    return 0;
}

}  // namespace

namespace kiv::model {

void dependentsChanged()
{
    dependents().invalidate();
}

}  // namespace kiv::model

extern "C" {

// The state is written first, so that the events, the check of the dependents and the client push
// all work with the new one, the old one being passed along where it is needed. An unchanged state
// returns before any of this, so handlers can set their target without comparing. With wub null
// the state is not written either.
int setServiceState(wub_service_t *s, int state)
{
    if (wub == nullptr || s == nullptr || s->state == state)
        return 0;
    dak_syslog(7, "%s: service <%s> state transition (%s -> %s)", "setServiceState()", nameOf(s),
               servicestate2str(s->state), servicestate2str(state));
    int old = s->state;
    s->state = state;
    if (state == SERVICE_ERROR)
        s->eventFlags |= SERVICE_EVENT_WAS_ERROR;
    raiseServiceEvents(s, old, state);
    raiseAntecedentEvents(s, state);
    notifyServiceStateChg(s, old);
    return 0;
}

// Leaves the service's sistatecount alone: the old state has to go to checkServiceInstances as
// well, which moves the count and sends the status event.
int setServiceInstanceState(wub_serviceInstance_t *si, int state)
{
    static const char fn[] = "setServiceInstanceState()";
    if (si == nullptr || si->service == nullptr || si->state == state)
        return 0;
    dak_syslog(7, "%s: container <%s> state transition (%s -> %s)", fn,
               si->container != nullptr && si->container->id != nullptr ? si->container->id : "null",
               sinstancestate2str(si->state), sinstancestate2str(state));
    int old = si->state;
    si->state = state;
    wub_service_t *s = si->service;
    notifyServInstStateChg(s, si, old);
    if (eventType == WUB_EVENT_ALL) {
        if (state == INSTANCE_RUN)
            instUp(si);
        if (old == INSTANCE_RUN) {
            wub_clear_rusage_realtime_info(&si->rusage.usage);
            // With suppressEventLog set, an instance that is flagged stopped or killed, or whose
            // service is being deallocated, is told as stopped by admin. Otherwise leaving RUN is
            // told as going down.
            if (suppressEventLog
                && ((si->flags & (SI_FLAG_STOPPED | SI_FLAG_KILL)) || s->state == SERVICE_DEALLOCATING))
                instStop(si);
            else
                instDown(si);
        }
    } else if (eventType == WUB_EVENT_FAILURE) {
        // The flag allows one start event and is then cleared, so later starts stay silent until
        // it is set again.
        if (state == INSTANCE_RUN && (si->flags & SI_FLAG_ANNOUNCE)) {
            instUp(si);
            si->flags &= ~SI_FLAG_ANNOUNCE;
        }
        if (old == INSTANCE_RUN) {
            wub_clear_rusage_realtime_info(&si->rusage.usage);
            int startTime = wub->WUB_SERVICE_INSTANCE_START_TIME;
            // Without a policy the limit is -1, which a restart count of 0 already reaches.
            int maxRestarts = s->policy != nullptr ? s->policy->MaxRestarts : -1;
            // Say the start time is 30 and the limit 3. An instance that ran for 45 and was
            // neither stopped nor killed raises the down event. One that ran for 12 raises the
            // failed start at restartCount 3, but nothing at 2.
            if (kiv::clockNow() - si->startTime >= startTime
                && !(si->flags & (SI_FLAG_STOPPED | SI_FLAG_KILL)))
                instDown(si);
            else if (si->restartCount >= maxRestarts && !(si->flags & SI_FLAG_STOPPED))
                event_trigger_msg(kSource, code(s, 20, 25),
                                  "The service instance <%s:%d> failed to startup after <%d> retries on host <%s> in cluster <%s>",
                                  nameOf(s), si->seqno, si->restartCount, si->host != nullptr ? si->host : "",
                                  cluster());
        }
    } else {
        dak_syslog(3, "%s: Invalid event type: <%d>", fn, eventType);
        return 0;
    }
    updateLocations(si, old, state);
    return 0;
}

// The counts are brought up to date before the event because the handlers decide from them. In
// DEALLOCATING the event can end in dismantle, which frees the instances, so si must not be used
// after this call.
int checkServiceInstances(wub_service_t *s, wub_serviceInstance_t *si, int oldState)
{
    if (s == nullptr)
        return -1;
    dak_syslog(7, "checkServiceInstances: entering... ");
    if (si != nullptr) {
        dak_syslog(7, "checkServiceInstances: oldstate: %s,si->state: %s INSTANCE_MAX_STATE=%d",
                   containerstate2str(oldState), containerstate2str(si->state), INSTANCE_MAX_STATE);
        // With 3 in RUN and 0 in FINISH, one instance going from RUN to FINISH leaves 2 and 1. If
        // either state is out of range neither count moves, so the total is kept; the event is
        // still sent.
        if (oldState >= 0 && oldState < INSTANCE_MAX_STATE && si->state >= 0
            && si->state < INSTANCE_MAX_STATE) {
            dak_syslog(7, "checkServiceInstances: si != NULL: sp->sistatecount[oldstate]=%d ,sp->sistatecount[si->state]=%d",
                       s->sistatecount[oldState], s->sistatecount[si->state]);
            s->sistatecount[oldState]--;
            s->sistatecount[si->state]++;
            dak_syslog(7, "checkServiceInstances: si != NULL: sp->sistatecount[oldstate]=%d ,sp->sistatecount[si->state]=%d",
                       s->sistatecount[oldState], s->sistatecount[si->state]);
        }
    } else if (oldState == -1) {
        dak_syslog(7, "checkServiceInstances: else:entering...");
        // The recount starts from zero and passes over instances whose state is out of range, so
        // the sum can be below the list's count.
        std::memset(s->sistatecount, 0, sizeof s->sistatecount);
        list_t *l = s->siList;
        for (auto *p = reinterpret_cast<wub_serviceInstance_t *>(l->forw);
             p != reinterpret_cast<wub_serviceInstance_t *>(l); p = p->forw)
            if (p->state >= 0 && p->state < INSTANCE_MAX_STATE)
                s->sistatecount[p->state]++;
    } else if (oldState >= 0 && oldState < INSTANCE_MAX_STATE) {
        dak_syslog(7, "checkServiceInstances: oldstate != -1: sp->sistatecount[oldstate]=%d", s->sistatecount[oldState]);
        s->sistatecount[oldState]--;
        dak_syslog(7, "checkServiceInstances: oldstate != -1: sp->sistatecount[oldstate]=%d", s->sistatecount[oldState]);
    }
    // Sent even when no count changed. The handler's result is dropped, so a state that refuses
    // the event shows only in the log.
    serviceFSM(s, EVENT_INSTANCE_STATUS, 0, 0);
    return 0;
}

int notifyServiceStateChg(wub_service_t *s, int oldState)
{
    static const char fn[] = "notifyServiceStateChg";
    if (s == nullptr || !subscribers())
        return 0;
    // Null once the allocation has been dropped, as on the way to DEFINED.
    const char *allocId = s->allocation != nullptr ? s->allocation->allocId : nullptr;
    dak_syslog(6, "%s: the state of service<%s> for allocation <%s> has changed from %s to %s", fn,
               nameOf(s), allocId != nullptr ? allocId : "no alloc", servicestate2str(oldState),
               servicestate2str(s->state));
    // The record borrows its strings just for the encoding, so nothing in it is freed here.
    wub_service_statechange rec{};
    rec.serviceName = const_cast<char *>(nameOf(s));
    rec.previousState = oldState;
    rec.newState = s->state;
    rec.allocationId = const_cast<char *>(allocId);
    return push<wub_service_statechange, xdr_wub_service_statechange>(
        fn, 20, &rec, xdrsize_wub_service_statechange(&rec));
}

int notifyServInstStateChg(wub_service_t *s, wub_serviceInstance_t *si, int oldState)
{
    static const char fn[] = "notifyServInstStateChg";
    if (s == nullptr || si == nullptr || !subscribers())
        return 0;
    const char *cid = si->container != nullptr ? si->container->id : nullptr;
    dak_syslog(6, "%s: the instance<%d> of service<%s> on host <%s> corresponding to container <%s>has changed from %s to %s, errorNo <%d> ",
               fn, si->seqno, nameOf(s), si->host != nullptr ? si->host : "",
               cid != nullptr ? cid : "no containerid", sinstancestate2str(oldState),
               sinstancestate2str(si->state), si->lastError);
    wub_service_instance_statechange rec{};
    rec.serviceName = const_cast<char *>(nameOf(s));
    rec.index = si->seqno;
    rec.hostName = si->host;
    rec.previousState = oldState;
    rec.newState = si->state;
    rec.containerId = const_cast<char *>(cid);
    // An error number of 0 sends no text.
    rec.errorText = si->lastError != 0 ? const_cast<char *>(dak_strerror(si->lastError)) : nullptr;
    return push<wub_service_instance_statechange, xdr_wub_service_instance_statechange>(
        fn, 21, &rec, xdrsize_wub_service_instance_statechange(&rec));
}

int sendBuftoChan(chanRecord *chan, const char *buf, int size)
{
    if (chan == nullptr || buf == nullptr || size <= 0 || kiv::chanFailing(chan))
        return -1;
    // The queued message outlives the caller's buffer, which push frees after its walk, so each
    // channel needs its own copy.
    char *copy = static_cast<char *>(std::calloc(1, static_cast<size_t>(size)));
    if (copy == nullptr) {
        dak_syslog(3, "%s: calloc failed (%m)", "sendBuftoChan");
        return -1;
    }
    std::memcpy(copy, buf, static_cast<size_t>(size));
    if (_chanEnque_(chan, copy, size) < 0)
        return -1;
    // A subscriber that does not read its notifications is let go before they
    // fill the memory; the next poll pass closes it.
    if (kiv::chanQueued(chan) > kUnreadPushLimit) {
        // The limit is 32 * 1024 * 1024 = 33554432 bytes, and exactly that much is still allowed.
        // The message that crossed it is already queued, so the result stays 0.
        dak_syslog(4, "%s: subscriber %s closed: %lld bytes of notifications left unread", "sendBuftoChan",
                   chan->who, kiv::chanQueued(chan));
        // Closing is left to the poll pass, as push may still be walking notifyChanTab when this
        // runs.
        kiv::chanFailNext(chan);
    }
    return 0;
}

}  // extern "C"
