// What the instance control requests ask for: restarting instances, stopping and
// holding them, stopping one for good, migrating a service off hosts and taking a
// host off a service's block list. The held instances are kept at the master as the
// allocation's metadata, so that a restarted controller holds them again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "controller/definitions/wubsd.h"
#include "controller/model/wubgrant.h"
#include "controller/model/wubsm.h"
#include "controller/server/wub.h"
#include "controller/server/wubserver.h"
#include "foundation/libsyslog.h"

using kiv::model::dropHolder;
using kiv::model::instancesOf;
using kiv::model::master;
using kiv::model::nameOf;
using kiv::model::orEmpty;
using kiv::server::listed;

namespace {

// Codes handed back to the caller, with 0 for an accepted request. The batch calls migrateHost,
// stopSI4Service and killSI also return 0 when single entries were skipped, so the log is where a
// skipped host shows up.
constexpr int kBadArguments = 1;
constexpr int kNoService = 6;
constexpr int kDeallocating = 7;
constexpr int kNoInstance = 24;
constexpr int kNotAllocated = 25;
constexpr int kNoAllocation = 29;
constexpr int kNotBlocked = 30;
constexpr int kUnblockFailed = 31;
constexpr int kFrozenMigrate = 56;
constexpr int kAllFinished = 58;
// Either flag marks an instance whose release is already under way. killSI then does not ask for a
// second delayed release and ends the container directly.
constexpr int kHolding = SI_FLAG_RELEASE | SI_FLAG_RELEASE_BLOCKED;
// Room for the host name that getHostFromHashTab writes back, passed along with its size.
constexpr int kNameSize = 1024;

bool empty(const char *s)
{
    return s == nullptr || s[0] == '\0';
}

bool holdSlot()
{
    return wub->WUB_HOLD_SLOT_FOR_JOB_CONTROLLER != 0;
}

// The service's instances from the newest to the oldest; the walk may free them.
std::vector<wub_serviceInstance_t *> newestFirst(wub_service_t *s)
{
    std::vector<wub_serviceInstance_t *> v;
    // The list header itself, cast to an instance, is the end mark, which needs the link fields at
    // the front of the instance. An empty list, whose back pointer leads to its own header, gives
    // an empty vector.
    for (auto *si = reinterpret_cast<wub_serviceInstance_t *>(s->siList->back);
         si != reinterpret_cast<wub_serviceInstance_t *>(s->siList); si = si->back)
        v.push_back(si);
    return v;
}

// The service named so, found by walking the service list.
wub_service_t *walkFor(const char *name)
{
    // The list is a ring closed by its header, so the loop ends on returning there. The first
    // service with an equal name wins.
    list_t *l = wub->serviceList;
    for (auto *s = reinterpret_cast<wub_service_t *>(l->forw); s != reinterpret_cast<wub_service_t *>(l); s = s->forw)
        if (std::strcmp(nameOf(s), name) == 0)
            return s;
    return nullptr;
}

// The checks a batch of restarts or stops starts with: 0, 6 or 7.
int usable(const char *fn, const char *name, wub_service_t *s)
{
    // The null test comes first because the state test reads the service. Callers pass the lookup
    // result in unchecked and return any non-zero code as their own.
    if (s == nullptr) {
        dak_syslog(3, "%s: BAD service name <%s>", fn, orEmpty(name));
        return kNoService;
    }
    if (s->state == SERVICE_DEALLOCATING) {
        dak_syslog(3, "%s: service <%s> is in DEALLOCATING state", fn, nameOf(s));
        return kDeallocating;
    }
    return 0;
}

// Stops an instance that the next service check starts again; an instance that had
// given up (ERROR, or FINISH out of restarts) announces itself once it runs.
void restart(wub_service_t *s, wub_serviceInstance_t *si)
{
    // The state is saved before the stop can change it, since checkServiceInstances is given the
    // state the instance came from.
    int old = si->state;
    // Without a policy the limit is 0, so a finished instance counts as out of restarts even at a
    // restartCount of 0. With MaxRestarts 3, a finished instance at count 2 is not flagged and one
    // at count 3 is.
    int maxRestarts = s->policy != nullptr ? s->policy->MaxRestarts : 0;
    // This has to precede the stop, because it judges the instance by the state it is in now.
    if ((si->state == INSTANCE_FINISH && si->restartCount >= maxRestarts) || si->state == INSTANCE_ERROR)
        si->flags |= SI_FLAG_ANNOUNCE;
    stopServiceInstance(si);
    checkServiceInstances(s, si, old);
}

void block(wub_allocation_t *a, const char *host)
{
    // The stored 1 carries no meaning; it is only a non-null value, so that a later hashlookup can
    // tell a present host from an absent one. A host already on the list is left alone, and
    // without a table nothing is recorded.
    if (a->blockedHosts != nullptr && hashlookup(a->blockedHosts, host) == nullptr)
        hashinstall(a->blockedHosts, host, reinterpret_cast<void *>(static_cast<intptr_t>(1)));
}

// Cuts the link in both directions, so that the container can be disposed of without either side
// pointing at the other. The caller keeps its own pointer to the container, as the instance no
// longer leads to it.
void detach(wub_serviceInstance_t *si, wub_container_t *holder)
{
    holder->instance = nullptr;
    si->container = nullptr;
}

}  // namespace

extern "C" {

// ---- Host predicates --------------------------------------------------------------

int hasHoldSI4Host(wub_allocatedHost_t *h)
{
    // One held instance is enough to give 1, and a host without instances gives 0. migrateHost
    // uses this to leave such hosts where they are.
    for (wub_serviceInstance_t *si : instancesOf(h))
        if (si->state == INSTANCE_HOLD)
            return 1;
    return 0;
}

int hasUnknownSI4Host(wub_allocatedHost_t *h)
{
    for (wub_serviceInstance_t *si : instancesOf(h))
        if (si->state == INSTANCE_UNKNOWN)
            return 1;
    return 0;
}

// Refuses only a host that has instances and has all of them finished. FINISH and RUN together
// give 1, FINISH and FINISH give 0, and a host with no instances may go.
int isAllowMigrate4Host(wub_allocatedHost_t *h)
{
    std::vector<wub_serviceInstance_t *> all = instancesOf(h);
    if (all.empty())
        return 1;
    for (wub_serviceInstance_t *si : all)
        if (si->state != INSTANCE_FINISH)
            return 1;
    return 0;
}

// ---- One service ----------------------------------------------------------------------

int stopSIOfService(const char *name, const char *index, int flags, int kind)
{
    // With kind 3 the index picks one instance by its seqno; any other kind covers all of the
    // service's instances and ignores the index. WUB_LOCATION_STOP takes instances away through
    // adjustServiceMaxByOne, while other flags restart them.
    static const char fn[] = "stopSIOfService()";
    if (empty(name) || (kind == 3 && empty(index)))
        return kBadArguments;
    wub_service_t *s = getService(name);
    if (int rc = usable(fn, name, s))
        return rc;
    long want = kind == 3 ? std::strtol(index, nullptr, 10) : 0;
    int rc = 0;
    bool found = false;
    // Works on a copy of the list, since handling one instance may remove others from the list
    // being walked.
    for (wub_serviceInstance_t *si : newestFirst(s)) {
        // The listed test stands first so that the seqno of an instance freed by an earlier pass
        // is not read.
        if (!listed(s, si) || (kind == 3 && si->seqno != want))
            continue;
        found = true;
        if (flags == WUB_LOCATION_STOP) {
            int old = si->state;
            rc = adjustServiceMaxByOne(s, si);
            // No instance is passed here, unlike in restart, so nothing relies on si still
            // existing after the adjustment.
            if (rc == 0)
                checkServiceInstances(s, nullptr, old);
        } else {
            restart(s, si);
        }
        if (kind == 3)
            break;
    }
    // Only the request for a single instance can miss. Asking for all instances of a service that
    // has none is a success.
    if (kind == 3 && !found) {
        dak_syslog(3, "%s: BAD instance seqno <%s>", fn, index);
        return kNoInstance;
    }
    return rc;
}

// With the migrate bit set the host leaves the service and is blocked; without it only the
// service's instances on that host are stopped. The last argument is not used.
int stopSIOnHost(const char *host, const char *name, int flags, int)
{
    static const char fn[] = "stopSIOnHost()";
    if (empty(host) || empty(name))
        return kBadArguments;
    wub_service_t *s = walkFor(name);
    if (s == nullptr) {
        dak_syslog(3, "%s: BAD service name <%s>", fn, name);
        return kNoService;
    }
    wub_allocation_t *a = s->allocation;
    if (a == nullptr) {
        dak_syslog(3, "%s: No such allocated hostname <%s> of service <%s>", fn, host, name);
        return kNotAllocated;
    }
    char matched[kNameSize] = "";
    // The lookup also fills in the name the host is stored under. The removal from the table and
    // the block list use that name rather than the spelling in the request.
    wub_allocatedHost_t *h = getHostFromHashTab(a->hosts, host, matched, sizeof matched);
    if (h == nullptr) {
        dak_syslog(3, "%s: No such allocated hostname<%s> of service<%s>", fn, host, name);
        return kNotAllocated;
    }
    // Tested as a bit, so other flags may be set along with it; stopSIOfService compares its flags
    // as a whole.
    if (flags & WUB_LOCATION_MIGRATE) {
        if (s->state == SERVICE_FROZEN)
            return kFrozenMigrate;
        if (!isAllowMigrate4Host(h)) {
            dak_syslog(3,
                       "%s: Fail to migrate host <%s> of service <%s> because all service instances are in FINSIH "
                       "state on the host",
                       fn, host, name);
            return kAllFinished;
        }
        if (holdSlot()) {
            // The host goes back, blocked, as its instances end.
            delayReleaseHostInstance(s, h, SI_FLAG_RELEASE_BLOCKED, 1);
            return 0;
        }
        // The order matters: the instances go first, then the host leaves the table and is
        // blocked, and only then is it handed back. The host is freed last because releaseHost
        // still needs it.
        releaseHostInstance(s, h);
        hashrm(a->hosts, matched);
        block(a, matched);
        releaseHost(s, h, HOST_RELEASE_BLOCKED);
        if (s->isMD)
            updMDSubdemand(s);
        wub_free_allocatedHost(h);
        return 0;
    }
    for (wub_serviceInstance_t *si : instancesOf(h)) {
        if (holdSlot()) {
            // With slot holding on, the end of the instance is left to the delayed release, so
            // neither a stop nor a check is made here.
            delayReleaseInstance(si, SI_FLAG_RELEASE_GONE, 1);
        } else {
            int old = si->state;
            stopServiceInstance(si);
            checkServiceInstances(s, si, old);
        }
    }
    return 0;
}

int removeBhostFromSalloc(const char *name, const char *host, int)
{
    static const char fn[] = "removeBhostFromSalloc";
    if (empty(host) || empty(name))
        return kBadArguments;
    wub_service_t *s = getService(name);
    if (s == nullptr) {
        dak_syslog(3, "%s: service <%s> does not exist", fn, name);
        return kNoService;
    }
    wub_allocation_t *a = s->allocation;
    if (a == nullptr) {
        dak_syslog(3, "%s: service <%s> has no allocation", fn, name);
        return kNoAllocation;
    }
    char matched[kNameSize] = "";
    // Looking the host up first spares the master a request for a host that is not blocked, and
    // yields the stored name that both the master and the local table are given.
    if (getHostFromHashTab(a->blockedHosts, host, matched, sizeof matched) == nullptr) {
        dak_syslog(6, "%s: host <%s> was not in the block list of the service <%s> alloc", fn, host, name);
        return kNotBlocked;
    }
    // The list of names ends with a null pointer, so this one holds a single host.
    char *names[2] = {matched, nullptr};
    // The master is asked before the local entry goes. If it refuses, the local block list still
    // has the host and both sides agree.
    if (master.unblock4alloc(wub->dakHandle, a->allocId, names) != 0) {
        dak_syslog(3, "%s: remove host <%s> from allocation <%s> of service <%s> error, reason <%s>", fn, matched,
                   orEmpty(a->allocId), name, dak_strerror(dak_errno));
        return kUnblockFailed;
    }
    hashrm(a->blockedHosts, matched);
    return 0;
}

// ---- Batches of one service ----------------------------------------------------------

int migrateHost(wub_service_instance_control_req *req)
{
    static const char fn[] = "migrateHost()";
    // Only the first location has to exist, since the service name is taken from it alone. The
    // later ones add just their host names.
    if (req == nullptr || req->count < 1 || req->locations == nullptr || req->locations[0] == nullptr)
        return kBadArguments;
    // With no services at all the request counts as done, and the name is not even looked at.
    if (wub->serviceList->count == 0) {
        dak_syslog(7, "%s:No service in SC to stop", fn);
        return 0;
    }
    const char *name = orEmpty(req->locations[0]->serviceName);
    wub_service_t *s = walkFor(name);
    if (s == nullptr) {
        dak_syslog(3, "%s: BAD service name <%s>", fn, name);
        return kNoService;
    }
    wub_allocation_t *a = s->allocation;
    if (a == nullptr) {
        dak_syslog(3, "%s: No such allocated resource of service <%s>", fn, name);
        return kNotAllocated;
    }
    if (s->state == SERVICE_FROZEN)
        return kFrozenMigrate;
    // Read once, so that all hosts of the batch take the same path.
    bool hold = holdSlot();
    std::vector<wub_allocatedHost_t *> taken;  // out of the host table, to be freed
    std::vector<wub_allocatedHost_t *> back;   // to be given back blocked
    int migrated = 0;
    for (int i = 0; i < req->count; i++) {
        wub_service_instance_location *loc = req->locations[i];
        const char *host = loc != nullptr ? orEmpty(loc->hostName) : "";
        char matched[kNameSize] = "";
        wub_allocatedHost_t *h = getHostFromHashTab(a->hosts, host, matched, sizeof matched);
        // A host that is not found is logged and passed over, and the rest of the batch goes on.
        // On the immediate path this also catches a host named twice, as its first turn took it
        // out of the table.
        if (h == nullptr) {
            dak_syslog(3, "%s: No such allocated hostname<%s> of service<%s>", fn, host, name);
            continue;
        }
        if (hasHoldSI4Host(h)) {
            dak_syslog(3,
                       "%s: Fail to migrate host <%s> of service <%s> because there are hold service instances "
                       "running on it",
                       fn, host, name);
            continue;
        }
        if (!isAllowMigrate4Host(h)) {
            dak_syslog(3,
                       "%s: Fail to migrate host <%s> of service <%s> because all service instances are in FINSIH "
                       "state on the host",
                       fn, host, name);
            continue;
        }
        if (hold) {
            delayReleaseHostInstance(s, h, SI_FLAG_RELEASE_BLOCKED, 1);
            // A decision host holds no slots; it stays until the release check of
            // its last instance has given its decisions back.
            if (!s->isMD && h->slots == 0) {
                hashrm(a->hosts, matched);
                taken.push_back(h);
            }
        } else {
            releaseHostInstance(s, h);
            hashrm(a->hosts, matched);
            // The total drops by the whole host here, for example from 10 to 6 for a host with 4
            // slots. The host's own count stays as it is, because the release request below reads
            // it. Multi-dimensional services lower their units by decision count instead.
            if (!s->isMD)
                a->allocatedSlots -= h->slots;
            taken.push_back(h);
            back.push_back(h);
        }
        // Reached in both modes, so the host is on the block list before any release request of
        // this call goes out.
        block(a, matched);
        migrated++;
    }
    if (!back.empty()) {
        if (s->isMD) {
            // Decisions belong to one host, so each host gets its own request.
            for (wub_allocatedHost_t *h : back) {
                std::vector<std::string> ids = kiv::model::decisionIds(h);
                std::vector<char *> idp;
                for (std::string &id : ids)
                    idp.push_back(id.data());
                kiv_releasereq_md rq{};
                rq.allocId = a->allocId;
                rq.number1 = 3;
                rq.decisionIdCount = static_cast<int>(idp.size());
                rq.decisionIds = idp.empty() ? nullptr : idp.data();
                a->allocatedUnits -= rq.decisionIdCount;
                if (master.releaseMd(wub->dakHandleMD, &rq) != 0)
                    dak_syslog(3, "        %s: cannot release host from allocation <%s>: %s", fn,
                               orEmpty(a->allocId), dak_strerror(dak_errno));
            }
            updMDSubdemand(s);
        } else {
            // Classic services return all their hosts in one request. The entries borrow the host
            // names, so the hosts must outlive the call.
            std::vector<dak_host> hosts;
            for (wub_allocatedHost_t *h : back)
                hosts.push_back(dak_host{h->name, h->slots});
            dak_releasereq rq{};
            rq.allocId = a->allocId;
            rq.flags = 2;
            rq.hostCount = static_cast<int>(hosts.size());
            rq.hosts = hosts.data();
            if (master.release(wub->dakHandle, &rq) != 0)
                dak_syslog(3, "    %s: cannot release host from allocation <%s>: %s", fn, orEmpty(a->allocId),
                           dak_strerror(dak_errno));
        }
    }
    // Freed only now, since the requests above still used the hosts' names, slots and decisions.
    for (wub_allocatedHost_t *h : taken)
        wub_free_allocatedHost(h);
    if (migrated > 0)
        updateMetadata(s);
    return 0;
}

int stopSI4Service(const char *name, hash_t *indexes)
{
    static const char fn[] = "stopSI4Service()";
    if (empty(name))
        return kBadArguments;
    // An empty choice succeeds before the service is looked up, so an unknown name goes unreported
    // in that case.
    if (indexes == nullptr || indexes->count == 0)
        return 0;
    wub_service_t *s = getService(name);
    if (int rc = usable(fn, name, s))
        return rc;
    bool unheld = false;
    for (wub_serviceInstance_t *si : newestFirst(s)) {
        std::string key = std::to_string(si->seqno);
        if (!listed(s, si) || hashlookup(indexes, key.c_str()) == nullptr)
            continue;
        // Noted before the restart, which moves the instance out of its present state.
        bool held = si->state == INSTANCE_HOLD;
        restart(s, si);
        // From here on only the copied key is used, because the restart may have freed the
        // instance. Dropping it from indexHash ends its record as a held instance.
        if (held && hashlookup(s->indexHash, key.c_str()) != nullptr) {
            hashrm(s->indexHash, key.c_str());
            unheld = true;
        }
    }
    // Saved once after the walk, and only if a held instance was let go.
    if (unheld)
        updateMetadata(s);
    return 0;
}

// Puts the chosen instances on hold, looked up by seqno as decimal text. Depending on the
// container this happens at once, or later when its end is reported; instances already held are
// passed over.
int killSI(const char *name, hash_t *indexes)
{
    static const char fn[] = "killSI()";
    wub_service_t *s = getService(name);
    if (int rc = usable(fn, name, s))
        return rc;
    dak_handle_t *handle = getDAKHandleFromSrv(s);
    for (wub_serviceInstance_t *si : newestFirst(s)) {
        std::string key = std::to_string(si->seqno);
        if (indexes == nullptr || !listed(s, si) || hashlookup(indexes, key.c_str()) == nullptr)
            continue;
        if (si->state == INSTANCE_HOLD)
            continue;
        if (si->state != INSTANCE_RUN && si->state != INSTANCE_UNKNOWN && si->state != INSTANCE_TENTATIVE) {
            dak_syslog(3,
                       "%s: Fail to hold service instance seqno <%d>: only service instance with RUN or UNKNOWN or "
                       "TENTATIVE status can be hold",
                       fn, si->seqno);
            continue;
        }
        si->restartCount = 0;
        si->startTime = 0;
        // Recorded before the container has ended, so that the metadata update at the end of this
        // call finds instances that are still stopping too. An existing entry is kept.
        if (hashlookup(s->indexHash, key.c_str()) == nullptr)
            hashinstall(s->indexHash, key.c_str(), si);
        if (holdSlot() && !(si->flags & kHolding)) {
            // The mark is set before the delayed release is asked for, so the release already
            // finds it there.
            si->flags |= SI_FLAG_KILL;
            delayReleaseInstance(si, SI_FLAG_RELEASE_GONE, 1);
            si->lastError = 0;
            continue;
        }
        int old = si->state;
        wub_container_t *holder = si->container;
        int err = 0;
        // Without a container there is nothing to end, and the instance goes straight to HOLD
        // below.
        if (holder != nullptr) {
            if (terminateContainer(handle, holder->id, 0) == 0) {
                // The instance holds once its container's end is reported.
                si->flags |= SI_FLAG_KILL;
                checkServiceInstances(s, si, old);
                continue;
            }
            // Copied at once, as later library calls may overwrite dak_errno.
            err = dak_errno;
            // On this code the container is queued on chunkLink, created at first use. It stays
            // tied to its instance, whose state is left as it is.
            if (err == 118) {
                if (chunkLink == nullptr)
                    chunkLink = initLink();
                enqueueLink(chunkLink, holder);
                continue;
            }
            // For the other errors the instance is held without waiting for its container. Codes 6
            // and 16 drop the container right away; the rest put it on the delete list.
            detach(si, holder);
            if (err == 6 || err == 16) {
                dak_syslog(4, "%s: cannot terminate container <%s> for seqno <%d>: %s", fn, orEmpty(holder->id),
                           si->seqno, dak_strerror(err));
                dropHolder(holder);
            } else {
                addToDelList(holder);
            }
        }
        si->lastError = 0;
        setServiceInstanceState(si, INSTANCE_HOLD);
        checkServiceInstances(s, si, old);
    }
    updateMetadata(s);
    return 0;
}

}  // extern "C"
