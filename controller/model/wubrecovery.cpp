// Recovery after registration: rebuilding allocations, hosts, instances and
// container holders from what dakkd still holds for the controller, giving back
// what belongs to no service, ending containers that belong to nobody, restoring
// held instances and frozen states from the stored metadata, and settling every
// service into the state that matches what was found.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "client/dakmeta.h"
#include "client/libmem.h"
#include "controller/definitions/wubsd.h"
#include "controller/model/wubgrant.h"
#include "controller/model/wubsm.h"
#include "controller/server/wub.h"
#include "foundation/clock.h"
#include "foundation/event.h"
#include "foundation/libsyslog.h"

using kiv::model::master;
using kiv::model::nameOf;

namespace {

// Turns the lists received at registration back into allocations, hosts, instances and container
// holders. Allocations come first, because reclaims and containers find their service through
// wub->allocations; a fencing container is handled only after the container it fences has been
// adopted. Stored metadata then adds held instances and frozen states, and postRecovery settles
// each service. recovery does this in one go for classic services, while recovery_md may settle in
// two steps and leave the full one to handleRecoverEndEventMD. What no service claims is freed or
// terminated on the way.
constexpr int kTableSize = 101;
// Compared byte for byte with the name in an allocation's request, so the spelling has to stay as
// it is.
constexpr char kSupervisorAlloc[] = "KIVSC_SUPERVISIOR_ALLOC";

using kiv::model::orEmpty;

bool startsWith(const char *s, const char *prefix)
{
    return s != nullptr && std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

using kiv::model::copyOf;

// The exit-reason word of a container record: the reason in the low 16 bits, the
// instance flags in the high 16 bits.
int exitReason(const dak_container_t *c)
{
    return c->flags & 0xFFFF;
}

int instanceFlags(const dak_container_t *c)
{
    // Shifting as unsigned keeps a set top bit from spreading: 0x80010008 gives flags 0x8001 and
    // reason 8, where a signed shift would give a negative number.
    return static_cast<int>(static_cast<unsigned int>(c->flags) >> 16);
}

// The container's wait status is carried in its first value.
int exitCode(const dak_container_t *c)
{
    // Bits 8 to 15 hold the code, so a value of 256 means exit code 1 and the low byte is ignored.
    return (c->value1 >> 8) & 0xFF;
}

// Ends a container that nobody owns, on the client it belongs to.
int terminate(const dak_container_t *c)
{
    terminateContainer(getDAKHandleFromVC(const_cast<dak_container_t *>(c)), c->containerId, 0);
    // The fixed -1 lets callers end the container and report it as not recovered in a single
    // return.
    return -1;
}

// Tables that were made stay in the record when another one fails; the callers then clear the
// whole allocation.
bool makeTables(wub_allocation_t *a)
{
    a->hosts = hashmake(kTableSize);
    a->releaseHosts = hashmake(kTableSize);
    a->blockedReleaseHosts = hashmake(kTableSize);
    a->blockedHosts = hashmake(kTableSize);
    return a->hosts != nullptr && a->releaseHosts != nullptr && a->blockedReleaseHosts != nullptr
        && a->blockedHosts != nullptr;
}

// The service's allocation record, cleared for reuse or newly made; null when
// memory runs out.
wub_allocation_t *freshAllocation(wub_service_t *s, const char *allocId)
{
    wub_allocation_t *a = s->allocation;
    if (a != nullptr) {
        // The table entry is keyed by the old id, so it has to go before the record is cleared and
        // given another one. It is removed only if it points to this very record.
        if (a->allocId != nullptr && hashlookup(wub->allocations, a->allocId) == a)
            hashrm(wub->allocations, a->allocId);
        wub_clear_allocation(a);
    } else {
        a = static_cast<wub_allocation_t *>(std::calloc(1, sizeof(wub_allocation_t)));
        if (a == nullptr)
            return nullptr;
        s->allocation = a;
    }
    a->service = s;
    // The record is not yet in wub->allocations when it is returned. Callers install it once it is
    // filled, so getAllocation does not find a half-built one.
    a->allocId = strdup(allocId);
    if (a->allocId == nullptr) {
        wub_clear_allocation(a);
        return nullptr;
    }
    return a;
}

void blockHosts(wub_allocation_t *a, int count, char **names)
{
    // The stored 1 is only a mark that differs from null, which lookups read as not blocked. A
    // name listed twice is installed once.
    for (int i = 0; names != nullptr && i < count; i++)
        if (names[i] != nullptr && hashlookup(a->blockedHosts, names[i]) == nullptr)
            hashinstall(a->blockedHosts, names[i], reinterpret_cast<void *>(static_cast<intptr_t>(1)));
}

// The host attributes of the multi-dimensional interface in the classic form the
// host records are built from; the values stay the attribute list's.
struct Attrs {
    // rec.attrs points into this vector, so a copy of the struct would still point at the
    // original's storage. Names and values are borrowed from the attribute list, which must
    // outlive this object.
    std::vector<dak_attribute> list;
    dak_hostattr rec{};
    explicit Attrs(const kiv_hostattr_md *md)
    {
        for (int i = 0; md != nullptr && i < md->attributeCount; i++)
            if (md->attributes != nullptr && md->attributes[i] != nullptr)
                list.push_back(dak_attribute{md->attributes[i]->name, md->attributes[i]->value});
        rec.count = static_cast<int>(list.size());
        // Set only after the last push_back, because a growing vector moves its elements.
        rec.attrs = list.empty() ? nullptr : list.data();
    }
};

void setSupervisor(const char *fn, const char *allocId)
{
    dak_syslog(7, "%s: find supoervisor allocation <%s>", fn, allocId);
    std::free(wub->supervisorAllocId);
    wub->supervisorAllocId = strdup(allocId);
}

wub_container_t *newHolder(const dak_container_t *c);

// ---- Classic allocations and reclaims ---------------------------------------------

int assignAllocation(wub_service_t *s, dak_allocation *al)
{
    static const char *const fn = "assignAllocation()";
    wub_allocation_t *a = freshAllocation(s, al->allocId);
    if (a == nullptr)
        return -1;
    dak_free_allocreq(s->activeAllocReq);
    // The service keeps its own copy of the request. postRecovery later hands it to
    // adjustDynamicReconfig as the old request to compare the current definition with.
    s->activeAllocReq = wub_dup_allocRequet(al->request);
    if (s->activeAllocReq == nullptr || !makeTables(a)) {
        wub_clear_allocation(a);
        return -1;
    }
    for (int i = 0; al->hosts != nullptr && i < al->hostCount; i++) {
        dak_host *host = &al->hosts[i];
        if (host->hostName == nullptr)
            continue;
        a->allocatedSlots += host->slots;
        // A host may be listed more than once: entries with 2 and 3 slots become one record with
        // 5. The total was raised above for both cases.
        if (auto *h = static_cast<wub_allocatedHost_t *>(hashlookup(a->hosts, host->hostName))) {
            h->slots += host->slots;
            continue;
        }
        wub_allocatedHost_t *h = newAllocatedHost(host, al->hostAttrs != nullptr ? &al->hostAttrs[i] : nullptr);
        if (h == nullptr) {
            dak_syslog(3, "%s: cannot get allocated host <%s>", fn, host->hostName);
            // The slots were added before the record existed, so they are taken back when it
            // cannot be made; otherwise the service would expect instances on a host it does not
            // have.
            a->allocatedSlots -= host->slots;
            continue;
        }
        hashinstall(a->hosts, h->name, h);
        h->siDef = getSiDef(s, h->type);
    }
    blockHosts(a, al->blockedHostCount, al->blockedHosts);
    hashinstall(wub->allocations, a->allocId, a);
    return 0;
}

// The common rules of both clients' allocations: the supervisor allocation, one
// already known, one of a known service (assign), and one of nobody, given back.
template <class Allocation, class Assign>
int recoverAllocationOf(const char *fn, Allocation *al, const char *name, dak_handle_t *h,
                        int (*freeCall)(dak_handle_t *, char **), Assign assign)
{
    if (al == nullptr || al->allocId == nullptr)
        return 0;
    // Applies only while no supervisor allocation is known, so the first one listed is kept. A
    // later one of that name goes through the ordinary rules below.
    if (wub->supervisorAllocId == nullptr && name != nullptr && std::strcmp(name, kSupervisorAlloc) == 0) {
        setSupervisor(fn, al->allocId);
        return 0;
    }
    if (getAllocation(al->allocId) != nullptr) {
        dak_syslog(3, "%s: allocation <%s> exists, ignoring ...", fn, al->allocId);
        return -1;
    }
    if (wub_service_t *s = name != nullptr ? getService(name) : nullptr)
        return assign(s, al);
    if (name != nullptr)
        dak_syslog(3, "%s: cannot find service <%s> for allocation <%s>, free allocation", fn, name, al->allocId);
    else
        dak_syslog(3, "%s: cannot map allocation <%s> to any service, free allocation", fn, al->allocId);
    // The free call takes the address of a pointer, so it gets that of a local copy and the
    // reply's own field is not exposed to it.
    char *id = al->allocId;
    freeCall(h, &id);
    return -1;
}

int recoveryAllocation(dak_allocation *al)
{
    const char *name = al != nullptr && al->request != nullptr ? al->request->name : nullptr;
    return recoverAllocationOf("recoveryAllocation()", al, name, wub->dakHandle, master.allocfree, assignAllocation);
}

// Takes the reclaimed hosts out of the service's allocation first and then releases the same list
// to the master. If the master refuses, this is only logged and the local change stays.
int assignReclaim(wub_service_t *s, reclaim *e)
{
    static const char *const fn = "assignReclaim()";
    if (s == nullptr || e == nullptr || s->allocation == nullptr)
        return -1;
    for (int i = 0; e->hosts != nullptr && i < e->hostCount; i++)
        reclaimResource2Alloc(s->allocation, &e->hosts[i]);
    dak_releasereq req{};
    req.allocId = e->allocId;
    req.hostCount = e->hostCount;
    req.hosts = e->hosts;
    if (master.release(wub->dakHandle, &req) != 0)
        dak_syslog(3, "%s: cannot release host for allocation <%s>: %s", fn, e->allocId, dak_strerror(dak_errno));
    return 0;
}

int recoveryReclaim(reclaim *e)
{
    static const char *const fn = "recoveryReclaim()";
    if (e == nullptr || e->allocId == nullptr)
        return 0;
    // Works only after the allocations were recovered, since the service is reached through its
    // allocation. An unknown id is logged and nothing is released.
    if (wub_allocation_t *a = getAllocation(e->allocId))
        return assignReclaim(a->service, e);
    dak_syslog(3, "%s: allocation <%s> does not exist, ignoring ...", fn, e->allocId);
    return -1;
}

// ---- Multi-dimensional allocations and reclaims ------------------------------------

int updateMDRes(wub_service_t *s, kiv_allocation_md *al)
{
    static const char *const fn = "updateMDRes()";
    if (al == nullptr || s->allocation == nullptr)
        return -1;
    wub_allocation_t *a = s->allocation;
    // Each host met first in the decisions takes the next attribute list.
    hash_t *attrsOf = hashmake(7);
    if (attrsOf == nullptr)
        return -1;
    int next = 0;
    for (int i = 0; al->decisions != nullptr && i < al->decisionCount; i++) {
        kiv_decision_md *d = al->decisions[i];
        if (d == nullptr || d->hostName == nullptr || hashlookup(attrsOf, d->hostName) != nullptr)
            continue;
        if (al->hostAttrs != nullptr && next < al->hostAttrCount && al->hostAttrs[next] != nullptr)
            hashinstall(attrsOf, d->hostName, al->hostAttrs[next]);
        // Moves on even if this host got no list, so the hosts after it keep their own position.
        next++;
    }
    for (int i = 0; al->decisions != nullptr && i < al->decisionCount; i++) {
        kiv_decision_md *d = al->decisions[i];
        if (d == nullptr)
            continue;
        dak_syslog(7, "%s: recovered decision [%s].", fn, orEmpty(d->decisionId));
        if (d->hostName == nullptr)
            continue;
        if (auto *h = static_cast<wub_allocatedHost_t *>(hashlookup(a->hosts, d->hostName))) {
            addDecToHostMD(a, h, d);
            continue;
        }
        // Lives only for this turn of the loop, so the attribute record handed over is valid just
        // during the call that builds the host.
        Attrs attrs(static_cast<const kiv_hostattr_md *>(hashlookup(attrsOf, d->hostName)));
        if (wub_allocatedHost_t *h = newAllocatedHost_md(a, d, &attrs.rec)) {
            hashinstall(a->hosts, h->name, h);
            h->siDef = getSiDef(s, h->type);
        }
    }
    // The table held pointers to attribute lists that belong to the reply, and so only the table
    // is let go.
    hashreffree(attrsOf);
    return 0;
}

int assignAllocationMD(wub_service_t *s, kiv_allocation_md *al)
{
    // Set before anything can fail, so the service carries the mark after an error return too.
    s->inRecovery = 1;
    wub_allocation_t *a = freshAllocation(s, al->allocId);
    if (a == nullptr)
        return -1;
    if (al->request == nullptr || !makeTables(a)) {
        wub_clear_allocation(a);
        return -1;
    }
    // A failure here does not stop the recovery. The allocation is installed all the same, and
    // hosts missing from it can be added later by updateMDResFromContainer when a container runs
    // there.
    updateMDRes(s, al);
    blockHosts(a, al->textCount, al->texts);
    hashinstall(wub->allocations, a->allocId, a);
    return 0;
}

int recoveryAllocationMD(kiv_allocation_md *al)
{
    const char *name = al != nullptr && al->request != nullptr ? al->request->name : nullptr;
    return recoverAllocationOf("recoveryAllocationMD()", al, name, wub->dakHandleMD, master.allocfreeMd,
                               assignAllocationMD);
}

// Decision ids the registration listed as reclaimed and the recovery gave back. A
// container still running on one is ended rather than adopted, and the master's
// replay of one (it may have listed the decision before the release reached it)
// starts nothing: the decision is no longer the controller's. Kept until the
// replay has ended.
std::set<std::string> &givenBack()
{
    // Created on first use and shared by the reclaims, the container pass and
    // decisionGivenBackInRecovery. recovery_md empties it at the start, and
    // handleRecoverEndEventMD at the end.
    static std::set<std::string> ids;
    return ids;
}

// Gives the decision's ids back; *listed counts those that the allocations of the
// registration listed. An id goes back once, however often the reclaims list it,
// and only the ids the host held are taken off its counts: the others were never
// counted.
int recoveryReclaimDec(kiv_decision_md *d, int *listed)
{
    static const char *const fn = "recoveryReclaimDec()";
    if (d == nullptr || d->number1 != 1 || d->allocId == nullptr || d->hostName == nullptr)
        return -1;
    wub_allocation_t *a = getAllocation(d->allocId);
    auto *h = static_cast<wub_allocatedHost_t *>(a != nullptr ? hashlookup(a->hosts, d->hostName) : nullptr);
    if (h == nullptr)
        return -1;
    std::vector<char *> ids;
    // insert reports true only for an id it did not yet have, which filters duplicates within this
    // decision and across earlier reclaims. From d1, d1, d2 the list becomes d1, d2.
    for (int i = 0; d->texts != nullptr && i < d->textCount; i++)
        if (d->texts[i] != nullptr && givenBack().insert(d->texts[i]).second)
            ids.push_back(d->texts[i]);
    if (ids.empty())
        return 0;
    kiv_releasereq_md req{};
    req.allocId = a->allocId;
    req.decisionIdCount = static_cast<int>(ids.size());
    req.decisionIds = ids.data();
    int held = 0;
    for (char *id : ids) {
        // The id leaves the host's table, so that no release check of an instance
        // on it asks for it a second time.
        if (h->decisions != nullptr)
            if (auto *known = static_cast<kiv_decision_md *>(hashrm(h->decisions, id))) {
                kiv_free_decision_md(known);
                held++;
            }
        // The host's count is still unreduced at this point, and it has to be: stopSIFromHostMd
        // refuses a host whose count is 0 or less.
        stopSIFromHostMd(id, h);
    }
    *listed += held;
    h->decisionCount -= held;
    a->allocatedUnits -= held;
    if (master.releaseMd(wub->dakHandleMD, &req) != 0)
        dak_syslog(3, "%s: failed to release decisions for alloc<%s>: %s", fn, orEmpty(a->allocId),
                   dak_strerror(dak_errno));
    // A host without decisions has no place in the allocation. It leaves the table first, as its
    // name is the key and goes with the record.
    if (h->decisionCount <= 0) {
        hashrm(a->hosts, h->name);
        wub_free_allocatedHost(h);
    }
    return 0;
}

// ---- Containers --------------------------------------------------------------------

// A zeroed record with copies of the id, state, decision id and client name.
dak_container_t *cloneContainer(const dak_container_t *c)
{
    if (c == nullptr)
        return nullptr;
    auto *k = static_cast<dak_container_t *>(std::calloc(1, sizeof(dak_container_t)));
    if (k == nullptr)
        return nullptr;
    k->containerId = copyOf(c->containerId);
    k->state = c->state;
    k->decisionId = copyOf(c->decisionId);
    k->clientName = copyOf(c->clientName);
    // A copy counts as failed only if there was something to copy; a field that is null in the
    // source stays null.
    if ((c->containerId != nullptr && k->containerId == nullptr) || (c->decisionId != nullptr && k->decisionId == nullptr)
        || (c->clientName != nullptr && k->clientName == nullptr)) {
        dak_free_container(k);
        return nullptr;
    }
    return k;
}

// A holder with a clone of the record and a copy of the id, not yet installed.
wub_container_t *newHolder(const dak_container_t *c)
{
    auto *holder = static_cast<wub_container_t *>(std::calloc(1, sizeof(wub_container_t)));
    if (holder == nullptr)
        return nullptr;
    holder->container = cloneContainer(c);
    // The id stays null if the clone failed, so the single test below covers both failures. The
    // source must have an id, which the recovery functions check before they come here.
    if (holder->container != nullptr)
        holder->id = strdup(c->containerId);
    if (holder->id == nullptr)
        return wub_free_container(holder);
    return holder;
}

// Adds a stub host for a container on a host the allocation does not list. Only a failure to make
// that host gives -1, upon which the caller ends the container. A missing decision still returns
// 0, since the instance can be placed without it.
int updateMDResFromContainer(const dak_container_t *c, wub_service_t *s)
{
    static const char *const fn = "updateMDResFromContainer()";
    wub_allocation_t *a = s->allocation;
    wub_allocatedHost_t *h = newAllocatedHostStub_md(c->hostName);
    if (h == nullptr) {
        dak_syslog(3, "%s: cannot create host <%s> for container <%s>, terminate container", fn, orEmpty(c->hostName),
                   c->containerId);
        return -1;
    }
    hashinstall(a->hosts, h->name, h);
    if (c->decisionId == nullptr) {
        dak_syslog(4, "%s: decision id of dak container is NULL.", fn);
        return 0;
    }
    // The decision gets nothing but its id here, as a placeholder until the recovery callback
    // brings the rest.
    kiv_decision_md *d = kiv_alloc_decision_md();
    if (d != nullptr)
        d->decisionId = strdup(c->decisionId);
    if (d == nullptr || d->decisionId == nullptr) {
        kiv_free_decision_md(d);
        return 0;
    }
    hashinstall(h->decisions, d->decisionId, d);
    h->decisionCount++;
    dak_syslog(4, "%s: decision <%s> will be updated for host <%s> in recovery call back later", fn, d->decisionId,
               h->name);
    return 0;
}

int instanceStateOf(int containerState)
{
    switch (containerState) {
    case DAK_CONTAINER_START:
        return INSTANCE_START;
    case DAK_CONTAINER_RUN:
        return INSTANCE_RUN;
    case DAK_CONTAINER_SUSPEND:
        return INSTANCE_SUSPEND;
    case DAK_CONTAINER_UNKNOWN:
        return INSTANCE_UNKNOWN;
    case DAK_CONTAINER_TENTATIVE:
        return INSTANCE_TENTATIVE;
    default:
        // Finished, zombie and other states have no matching instance state. assignContainer then
        // logs the case and sets no state.
        return -1;
    }
}

// Makes the holder and the instance for a container and links them with each other, the service
// and the host. The service needs an allocation with its tables. Only lack of memory gives -1.
int assignContainer(wub_service_t *s, const dak_container_t *c)
{
    static const char *const fn = "assignContainer()";
    wub_container_t *holder = newHolder(c);
    if (holder == nullptr)
        return -1;
    hashinstall(wub->containers, holder->id, holder);
    // A zombie gets a holder but no instance and is queued for deletion. recoveryFencingContainer
    // relies on this: a fenced zombie without instance is ignored there and not treated as an
    // error.
    if (c->state == DAK_CONTAINER_ZOMBIE) {
        addToDelList(holder);
        return 0;
    }
    auto *si = static_cast<wub_serviceInstance_t *>(std::calloc(1, sizeof(wub_serviceInstance_t)));
    if (si == nullptr) {
        // The holder is already in the table, so it has to be removed there before it is freed.
        hashrm(wub->containers, holder->id);
        wub_free_container(holder);
        return -1;
    }
    time_t now = kiv::clockNow();
    holder->instance = si;
    si->container = holder;
    si->assignTime = now;
    dak_syslog(7, "%s:container ID<%s>,state<%s>", fn, c->containerId, containerstate2str(c->state));
    // The moment the contact was lost is not read from the record, so the unknown period counts
    // from the recovery.
    if (c->state == DAK_CONTAINER_UNKNOWN)
        si->beginUnknownTime = now;
    si->service = s;
    si->host = copyOf(c->hostName);
    // The tag carries the instance index. A missing tag, a word or a negative number becomes 1,
    // because index - 1 is used as a position in indexSet: tag 3 sets position 2.
    si->seqno = c->tag != nullptr ? std::atoi(c->tag) : 0;
    if (si->seqno < 1)
        si->seqno = 1;
    if (c->spec != nullptr && c->spec->vip != nullptr && c->spec->vip[0] != '\0')
        si->vip = strdup(c->spec->vip);
    si->indexPerHost = c->clientData;
    si->decisionId = copyOf(c->decisionId);
    si->flags |= instanceFlags(c);
    // An instance that was already leaving must enter releasingCount again, or the surplus
    // calculation would take it for one that stays. With both flags set it still counts once.
    if (si->flags & (SI_FLAG_RELEASE | SI_FLAG_RELEASE_BLOCKED))
        s->releasingCount++;
    addset(s->indexSet, si->seqno - 1);
    listpush(s->siList, si);
    auto *h = static_cast<wub_allocatedHost_t *>(hashlookup(s->allocation->hosts, orEmpty(c->hostName)));
    if (h != nullptr) {
        pushLink(h->instances, si);
        si->rgroup = copyOf(h->rgroup);
    }
    if (c->userInfo != nullptr && c->userInfo[0] != '\0')
        si->userInfo = strdup(c->userInfo);
    int state = instanceStateOf(c->state);
    // Comes after the instance has been entered in the service's list and the host's queue, so the
    // change of state acts on a fully linked instance.
    if (state >= 0)
        setServiceInstanceState(si, state);
    else
        dak_syslog(3, "%s: Does not expect container <%s> state <%s> for service <%s>", fn, c->containerId,
                   containerstate2str(c->state), nameOf(s));
    return 0;
}

// Keeps track of a cleanup command that runs under the supervisor allocation. It gets a holder
// without an instance, since it belongs to no service instance, and one in unknown state goes to
// the delete list at once.
int recoveryCleanupContainer(const dak_container_t *c)
{
    static const char *const fn = "recoveryCleanupContainer()";
    dak_syslog(7, "%s: recovery cleanup container <%s>, container state <%s>", fn, c->containerId,
               containerstate2str(c->state));
    wub_container_t *holder = newHolder(c);
    if (holder == nullptr)
        return -1;
    holder->container->hostName = copyOf(c->hostName);
    if (c->hostName != nullptr && holder->container->hostName == nullptr) {
        wub_free_container(holder);
        return -1;
    }
    hashinstall(wub->containers, holder->id, holder);
    if (c->state == DAK_CONTAINER_UNKNOWN)
        addToDelList(holder);
    return 0;
}

// Decides what becomes of one container: adopted by its service, ignored, or ended. The order of
// the tests matters, as the supervisor's containers have no service and would be ended by the
// allocation test. A result of -1 covers both ended and refused containers.
int recoveryContainer(const dak_container_t *c)
{
    static const char *const fn = "recoveryContainer()";
    if (c == nullptr || c->containerId == nullptr)
        return 0;
    if (c->allocId == nullptr) {
        dak_syslog(3, "%s: cannot map the container <%s> to any services, terminating it", fn, c->containerId);
        return terminate(c);
    }
    if (wub->supervisorAllocId != nullptr && std::strcmp(wub->supervisorAllocId, c->allocId) == 0) {
        dak_syslog(7, "%s: find supervisor allocation <%s> for container <%s>", fn, c->allocId, c->containerId);
        // Other containers of the supervisor are left alone here. Fencing ones are among them and
        // are picked up later by recoveryFencingContainer.
        return startsWith(c->tag, "cleanup-") ? recoveryCleanupContainer(c) : 0;
    }
    wub_allocation_t *a = getAllocation(c->allocId);
    if (a == nullptr || a->service == nullptr) {
        dak_syslog(6, "%s: cannot find allocation <%s> for container <%s>, it may be an old finished one.", fn,
                   c->allocId, c->containerId);
        return terminate(c);
    }
    if (c->state == DAK_CONTAINER_FINISH || c->state == DAK_CONTAINER_NULL) {
        dak_syslog(6, "%s: Ignore the container <%s> of allocation <%s> that already finished.", fn, c->containerId,
                   c->allocId);
        return 0;
    }
    if (getContainer(c->containerId) != nullptr) {
        // Listed twice: a kill by id would end the instance adopted from the first
        // listing, so the second one is only ignored.
        dak_syslog(3, "%s: container <%s> exists, ignoring ...", fn, c->containerId);
        return -1;
    }
    wub_service_t *s = a->service;
    bool md = isMDService(s) != 0;
    if (c->decisionId != nullptr) {
        // The copy is made before the old id is freed, so a lack of memory keeps the old one.
        // After the whole pass the allocation holds the id of the container handled last.
        if (char *id = strdup(c->decisionId)) {
            std::free(a->lastDecisionId);
            a->lastDecisionId = id;
        }
    } else if (md) {
        dak_syslog(4, "%s: there is no schedDecID for container <%s> of service <%s>.", fn, c->containerId, nameOf(s));
        return terminate(c);
    }
    if (c->hostName != nullptr && hashlookup(a->hosts, c->hostName) != nullptr)
        return assignContainer(s, c);
    // A multi-dimensional service may have a host the allocation did not list, which is added from
    // the container. A classic allocation lists all its hosts, so a container elsewhere has no
    // slot and is ended below.
    if (md)
        return updateMDResFromContainer(c, s) == 0 ? assignContainer(s, c) : terminate(c);
    dak_syslog(3, "%s: cannot find host <%s> for container <%s>, terminate container", fn, orEmpty(c->hostName),
               c->containerId);
    return terminate(c);
}

// The adoption of a fencing container by the instance it fences.
int adoptFencing(wub_serviceInstance_t *si, const dak_container_t *c)
{
    wub_container_t *holder = newHolder(c);
    if (holder == nullptr)
        return -1;
    si->fencingStartTime = kiv::clockNow();
    si->fencingContainer = holder;
    holder->instance = si;
    hashinstall(wub->containers, holder->id, holder);
    return 0;
}

// Puts one instance on hold through the daemon's hold call.
void holdInstance(wub_service_t *s, const char *seqno, const char *host)
{
    hash_t *t = hashmake(7);
    if (t == nullptr)
        return;
    // The table maps the instance index to its host and only borrows the host text, which
    // therefore must stay valid until killSI returns.
    hashinstall(t, seqno, const_cast<char *>(host));
    killSI(nameOf(s), t);
    hashreffree(t);
}

// Links a fencing container with the instance it fences, or acts on its result if it has ended. It
// must run after recoveryContainer has seen all containers, because the fenced one is looked up
// among the adopted holders. A container that already has a holder is skipped.
int recoveryFencingContainer(const dak_container_t *c)
{
    static const char *const fn = "recoveryFencingContainer()";
    if (c == nullptr || c->containerId == nullptr || c->state == DAK_CONTAINER_NULL || c->state == DAK_CONTAINER_ZOMBIE
        || getContainer(c->containerId) != nullptr || !startsWith(c->tag, "fencing"))
        return 0;
    // The id of the fenced container follows the word directly: the tag fencing42 means container
    // 42.
    const char *fenced = c->tag + std::strlen("fencing");
    wub_container_t *target = getContainer(fenced);
    if (target == nullptr) {
        dak_syslog(3, "%s: Cannot find service instance <%s> for service fencing container <%s>. Kill fencing container",
                   fn, fenced, c->containerId);
        return terminate(c);
    }
    wub_serviceInstance_t *si = target->instance;
    if (si == nullptr) {
        if (target->container != nullptr && target->container->state == DAK_CONTAINER_ZOMBIE) {
            dak_syslog(7, "%s: Container <%s> of service fencing container <%s> is Zombie. Ignore fencing container",
                       fn, fenced, c->containerId);
            return 0;
        }
        dak_syslog(3, "%s: Bad service instance <%s> for service fencing container <%s>. Kill fencing container", fn,
                   fenced, c->containerId);
        return terminate(c);
    }
    wub_service_t *s = si->service;
    if (si->state == INSTANCE_HOLD) {
        dak_syslog(7, "%s: Service Instance <%d> of service <%s> is already in HOLD state. Ignore fencing container <%s>",
                   fn, si->seqno, nameOf(s), c->containerId);
        return 0;
    }
    // An instance has one fencing at a time; the first one adopted stays and a second is ended.
    if (si->fencingContainer != nullptr) {
        dak_syslog(3,
                   "%s: Duplicate service fencing <%s> for service instance <%d> of service <%s>. Kill fencing container",
                   fn, c->containerId, si->seqno, nameOf(s));
        return terminate(c);
    }
    // Fencing matters only while the fenced container is out of contact. In any other state its
    // outcome is ignored, so a container that has come back is not released because of it.
    if (si->container == nullptr || si->container->container == nullptr
        || si->container->container->state != DAK_CONTAINER_UNKNOWN) {
        dak_syslog(7, "%s: Service Instance <%d> of service <%s> is not in UNKNOWN state. Ignore fencing container <%s>",
                   fn, si->seqno, nameOf(s), c->containerId);
        return 0;
    }
    switch (c->state) {
    case DAK_CONTAINER_FINISH:
        if (exitReason(c) == 8)
            return 0;
        // Success needs both a zero reason and a zero exit code. Only then is the instance
        // released so that it can be failed over.
        if (exitReason(c) == 0 && exitCode(c) == 0) {
            dak_syslog(6,
                       "%s: On host <%s>, fencing <%s> for service instance <%d> of service <%s> finished "
                       "successfully. Started failover of service instance",
                       fn, orEmpty(c->hostName), c->containerId, si->seqno, nameOf(s));
            releaseInstance(si, 2);
            return 0;
        }
        dak_syslog(3,
                   "%s: On host <%s>, fencing <%s> for service instance <%d> of service <%s> terminated, reason <%s>, "
                   "status <%d>. Kill the service instance <%d> belonging to service <%s>",
                   fn, orEmpty(c->hostName), c->containerId, si->seqno, nameOf(s), dak_strexitreason(exitReason(c)),
                   exitCode(c), si->seqno, nameOf(s));
        event_trigger_msg("kiv_sc", 21,
                          "Service instance <%s:%d> on host <%s> in cluster <%s> failed to fail over because fencing "
                          "finished with exit value of non-zero",
                          nameOf(s), si->seqno, orEmpty(si->host), orEmpty(wub->clusterName));
        // After a failed fencing the instance is held and not released, so no replacement is
        // started while the old one may still be running. The temporary string lives until the
        // call returns.
        holdInstance(s, std::to_string(si->seqno).c_str(), orEmpty(si->host));
        return 0;
    case DAK_CONTAINER_UNKNOWN:
        dak_syslog(7,
                   "%s: Activity <%s> of fencing belonging to service <%s>: <%d> becomes UNKNOWN. Leave it for house "
                   "keeping to start new fencing",
                   fn, c->containerId, nameOf(s), si->seqno);
        return adoptFencing(si, c);
    default:
        return adoptFencing(si, c);
    }
}

// ---- Metadata ----------------------------------------------------------------------

// A positive decimal number, as instance indexes are written.
bool isIndex(const std::string &t)
{
    // Nine digits always fit an int, so stoi below cannot overflow: 999999999 passes, while ten
    // digits are refused before conversion. Text such as 0 or 000 fails the last test.
    if (t.empty() || t.size() > 9)
        return false;
    for (char ch : t)
        if (!std::isdigit(static_cast<unsigned char>(ch)))
            return false;
    return std::stoi(t) > 0;
}

wub_serviceInstance_t *instanceOn(wub_allocatedHost_t *h, int seqno)
{
    for (link_t *n = h->instances != nullptr ? h->instances->next : nullptr; n != nullptr; n = n->next) {
        auto *si = static_cast<wub_serviceInstance_t *>(n->ptr);
        if (si->seqno == seqno)
            return si;
    }
    return nullptr;
}

// Brings back an instance that was on hold and has no container. The caller must have checked
// seqno with isIndex, because n - 1 is used as a position in indexSet. An unknown host or lack of
// memory gives -1.
int newHoldSI(wub_service_t *s, const char *seqno, const char *host, const char *rgroup)
{
    if (s == nullptr || s->allocation == nullptr || host == nullptr)
        return -1;
    auto *h = static_cast<wub_allocatedHost_t *>(hashlookup(s->allocation->hosts, host));
    if (h == nullptr)
        return -1;
    int n = std::atoi(seqno);
    // Containers are adopted before the metadata is read, so a running instance of this index can
    // already be on the host. It is put on hold itself, as a second record would count the index
    // twice.
    if (wub_serviceInstance_t *run = instanceOn(h, n); run != nullptr && run->state == INSTANCE_RUN) {
        // Its container survived although the instance was held.
        holdInstance(s, seqno, host);
        return 0;
    }
    auto *si = static_cast<wub_serviceInstance_t *>(std::calloc(1, sizeof(wub_serviceInstance_t)));
    if (si == nullptr)
        return -1;
    si->host = strdup(host);
    si->rgroup = copyOf(rgroup);
    if (si->host == nullptr || (rgroup != nullptr && si->rgroup == nullptr)) {
        // Nothing refers to the instance yet, so it can simply be freed; the links to service and
        // host follow only after this point.
        wub_free_serviceInstance(si);
        return -1;
    }
    si->state = INSTANCE_HOLD;
    si->seqno = n;
    si->assignTime = kiv::clockNow();
    si->service = s;
    addset(s->indexSet, n - 1);
    listpush(s->siList, si);
    pushLink(h->instances, si);
    if (hashlookup(s->indexHash, seqno) == nullptr)
        hashinstall(s->indexHash, seqno, si);
    return 0;
}

// Reads one stored value: a leading 0, the service state, a count, then index, host and group of
// each held instance. In "0 2 1 3 hostA groupA" the state is 2 and instance 3 is held on hostA. A
// value that starts otherwise is ignored.
void recoverEntry(const dak_metadata_info &item)
{
    static const char *const fn = "recoveryMetadata()";
    if (item.key == nullptr)
        return;
    wub_service_t *s = getServiceByAllocID(item.key);
    if (s == nullptr) {
        dak_syslog(3, "                                %s: fail to find allocation <%s>. Recovery info will be ignore...",
                   fn, item.key);
        return;
    }
    std::istringstream in(orEmpty(item.value));
    std::string tok;
    if (!(in >> tok) || tok != "0")
        return;
    if (!(in >> tok))
        return;
    int state = std::atoi(tok.c_str());
    if (state < 0 || state > 7) {
        dak_syslog(3, "                                %s: fail to recover service <%s>. Invalid service status.", fn,
                   nameOf(s));
        return;
    }
    // Only the frozen state is taken over; other states are left for postRecovery to work out from
    // what was found.
    if (state == SERVICE_FROZEN)
        setServiceState(s, SERVICE_FROZEN);
    if (!(in >> tok) || std::atoi(tok.c_str()) == 0)
        return;
    // Triples until the tokens run out; the count is not a bound.
    std::string seqno, host, rgroup;
    while (in >> seqno >> host >> rgroup) {
        // A bad index ends the reading, but instances restored from earlier triples stay. An
        // incomplete triple at the end fails the loop test and is dropped.
        if (!isIndex(seqno))
            return;
        newHoldSI(s, seqno.c_str(), host.c_str(), rgroup.c_str());
    }
}

void recoveryMetadata(int mds)
{
    static const char *const fn = "recoveryMetadata()";
    if (wub->allocations == nullptr || wub->allocations->count == 0)
        return;
    // Each client keeps the metadata of its own allocations.
    std::vector<dak_metadata_info> keys;
    // The walk only gathers keys, which lets a single request ask for all allocations. The keys
    // are borrowed from the allocation records, so these must not change until the reply has
    // arrived.
    hash_walk_t w;
    hashwalkstart(wub->allocations, &w);
    while (auto *a = static_cast<wub_allocation_t *>(hashwalk(&w)))
        if (a->allocId != nullptr && a->service != nullptr && (a->service->isMD != 0) == (mds != 0))
            keys.push_back(dak_metadata_info{a->allocId, nullptr});
    hashwalkend(&w);
    if (keys.empty())
        return;
    dak_metadata_req req{};
    req.itemCount = static_cast<int>(keys.size());
    req.items = keys.data();
    dak_metadata_reply reply{};
    if (master.getMetadata(mds ? wub->dakHandleMD : wub->dakHandle, &req, &reply) != 0) {
        dak_syslog(3, "%s: fail to retrieve meta data. %s", fn, dak_strerror(dak_errno));
        // Without the metadata the recovery still goes on; frozen states and held instances are
        // then simply not restored.
        return;
    }
    for (int i = 0; reply.items != nullptr && i < reply.itemCount; i++)
        recoverEntry(reply.items[i]);
    dak_clear_metadata_reply(&reply);
}

// ---- Settling -------------------------------------------------------------------------

int instanceTotal(const wub_service_t *s)
{
    return s->siList != nullptr ? s->siList->count : 0;
}

// Copies the services of one kind out of the ring that ends at its own header, so that settling a
// service cannot disturb the loop.
std::vector<wub_service_t *> servicesOf(int md)
{
    std::vector<wub_service_t *> v;
    auto *end = reinterpret_cast<wub_service_t *>(wub->serviceList);
    for (auto *s = reinterpret_cast<wub_service_t *>(wub->serviceList->forw); s != end; s = s->forw)
        if ((s->isMD != 0) == (md != 0))
            v.push_back(s);
    return v;
}

int recoveryForFrozenService(wub_service_t *s)
{
    if (s == nullptr || s->state != SERVICE_FROZEN || s->allocation == nullptr)
        return -1;
    // The hosts are copied first because starting instances can change the allocation while the
    // loop runs.
    std::vector<wub_allocatedHost_t *> hosts;
    hash_walk_t w;
    hashwalkstart(s->allocation->hosts, &w);
    while (auto *h = static_cast<wub_allocatedHost_t *>(hashwalk(&w)))
        hosts.push_back(h);
    hashwalkend(&w);
    bool md = isMDService(s) != 0;
    for (wub_allocatedHost_t *h : hosts) {
        int missing = getExpectedHostMaxInstanceNum(s, h) - (h->instances != nullptr ? h->instances->count : 0);
        if (md) {
            reallocMDRes(s, missing, nullptr);
            continue;
        }
        // A host with more instances than expected gives a negative number and the loop does
        // nothing, so no surplus is stopped here. A refusal with -2 gives up on this host only.
        for (int i = 0; i < missing; i++)
            if (acquireInstance(s, h, nullptr, 1) == -2)
                break;
    }
    return 0;
}

// Moves each service of one kind on to the state that fits what was recovered. With full at 0
// services are only counted and their size is left alone, because callbacks may still bring
// decisions; with 1 they are also fitted to their current definition.
void postRecovery(int full, int md)
{
    static const char *const fn = "postRecovery()";
    for (wub_service_t *s : servicesOf(md)) {
        dak_syslog(7, "%s: service <%s> has %d instance(s).", fn, nameOf(s), instanceTotal(s));
        int max = s->context != nullptr ? s->context->maxInstances : 0;
        int free = 0;
        // Finds the lowest unused index: with instances 1, 2 and 4 the positions 0, 1 and 3 are
        // set and the result is 2. If all are used it equals the maximum.
        while (free < max && testset(s->indexSet, free))
            free++;
        s->nextFreeIndex = free;
        if (s->allocation == nullptr || s->allocation->allocId == nullptr)
            continue;
        switch (s->state) {
        case SERVICE_DEFINED:
            // A service that is merely defined must be enabled before it can take the event for
            // its allocation; one in the init state needs only the event.
            enableService(s);
            serviceFSM(s, EVENT_ALLOCATED, 0, 0);
            break;
        case SERVICE_INIT:
            serviceFSM(s, EVENT_ALLOCATED, 0, 0);
            break;
        case SERVICE_FROZEN:
            // A frozen service keeps the bounds it had; only missing instances come
            // back. It is counted all the same (a frozen service ignores the count's
            // event), so that an unfreeze finds the instances that run.
            if (full)
                recoveryForFrozenService(s);
            checkServiceInstances(s, nullptr, -1);
            continue;
        case SERVICE_ALLOCATING:
        case SERVICE_STARTED:
            // Multi-dimensional services can be settled twice, and the first pass may already have
            // moved them to these states. Classic ones are settled once, so for them such a state
            // is logged and skipped.
            if (md)
                break;
            [[fallthrough]];
        default:
            dak_syslog(4, "%s: service <%s> state <%s> does not expect", fn, nameOf(s), servicestate2str(s->state));
            continue;
        }
        if (!full) {
            checkServiceInstances(s, nullptr, -1);
            continue;
        }
        // A multi-dimensional service keeps only the slot form of its request, so
        // it passes none: the requirement counts as unchanged.
        if (adjustDynamicReconfig(s, md ? nullptr : s->activeAllocReq, 0) != 0) {
            dak_syslog(4,
                       "%s: refuse to update service <%s> configuration, failed to adjust dynamic reconfiguration "
                       "parameters",
                       fn, nameOf(s));
            // The service stays with what it has and is marked as not fitted, and the loop goes on
            // with the next one.
            s->flags |= SERVICE_STATUS_RECONFIG;
        }
    }
}

}  // namespace

extern "C" {

// Stops at most one instance that runs on the given decision. It returns 0 even if none matched;
// -1 means a missing argument or a host that has no decisions left.
int stopSIFromHostMd(const char *decisionId, wub_allocatedHost_t *h)
{
    static const char *const fn = "stopSIFromHostMd";
    if (h == nullptr || decisionId == nullptr)
        return -1;
    if (h->decisionCount <= 0) {
        dak_syslog(4, "%s: there is no decision <%s> for host <%s>", fn, decisionId, h->name);
        return -1;
    }
    for (link_t *n = h->instances != nullptr ? h->instances->next : nullptr; n != nullptr; n = n->next) {
        auto *si = static_cast<wub_serviceInstance_t *>(n->ptr);
        if (si->flags & (SI_FLAG_RELEASE | SI_FLAG_RELEASE_BLOCKED))
            continue;
        if (si->decisionId == nullptr || std::strcmp(si->decisionId, decisionId) != 0)
            continue;
        if (wub != nullptr && wub->WUB_HOLD_SLOT_FOR_JOB_CONTROLLER)
            delayReleaseInstance(si, SI_FLAG_RELEASE, 1);
        else
            releaseInstance(si, 0);
        // Leaving at once is necessary, as the release may have removed the node this loop stands
        // on and reading its next link would then be invalid.
        break;
    }
    return 0;
}

// The order is fixed: allocations, reclaims, containers, metadata, settling, fencing. Reclaimed
// hosts go before containers are matched with hosts, and metadata comes after containers so that
// newHoldSI can see an instance that is still running.
int recovery(dak_allocation_info_reply *allocs, dak_container_info_reply *containers, dak_reclaim_info_reply *reclaims)
{
    if (wub == nullptr)
        return 0;
    for (int i = 0; allocs != nullptr && allocs->allocations != nullptr && i < allocs->allocationCount; i++)
        recoveryAllocation(&allocs->allocations[i]);
    for (int i = 0; reclaims != nullptr && reclaims->reclaims != nullptr && i < reclaims->reclaimCount; i++)
        recoveryReclaim(&reclaims->reclaims[i]);
    int n = containers != nullptr && containers->containers != nullptr ? containers->containerCount : 0;
    for (int i = 0; i < n; i++)
        recoveryContainer(&containers->containers[i]);
    recoveryMetadata(0);
    // Frozen states and held instances must already be in place here, or a frozen service would be
    // resized like any other.
    postRecovery(1, 0);
    // A second pass over the same list, so a fencing container may be listed before the one it
    // fences.
    for (int i = 0; i < n; i++)
        recoveryFencingContainer(&containers->containers[i]);
    return 0;
}

int recovery_md(kiv_recoveryinfo_md *info)
{
    static const char *const fn = "recovery_md()";
    if (wub == nullptr)
        return -1;
    wub->mdsRecoveryStart = kiv::clockNow();
    if (info == nullptr)
        return -1;
    hash_t *byDecision = hashmake(kTableSize);
    if (byDecision == nullptr)
        return -1;
    // One recovery callback is expected for each allocation; the branch without allocations below
    // sets this back to 0.
    wub->mdsRecoveryPending = info->allocationCount;
    dak_syslog(6, "%s: recovery info: <%d> allocation(s), <%d> reclaim(s) and <%d> container(s).", fn,
               info->allocationCount, info->reclaimCount, info->containerCount);
    int total = 0;
    for (int i = 0; info->allocations != nullptr && i < info->allocationCount; i++) {
        kiv_allocation_md *a = info->allocations[i];
        if (a == nullptr)
            continue;
        dak_syslog(6, "%s: recovering allocation [%s] with %d decision(s).", fn, orEmpty(a->allocId), a->decisionCount);
        total += a->decisionCount;
        recoveryAllocationMD(a);
    }
    // The reclaimed decisions go back before any container is adopted; their
    // containers are ended below and the decisions no longer count as recovered.
    givenBack().clear();
    int listedBack = 0;
    for (int i = 0; info->reclaims != nullptr && i < info->reclaimCount; i++) {
        kiv_reclaim_md *r = info->reclaims[i];
        for (int j = 0; r != nullptr && r->decisions != nullptr && j < r->decisionCount; j++)
            recoveryReclaimDec(r->decisions[j], &listedBack);
    }
    // With 5 decisions listed and 2 given back, 3 remain; if 2 containers are then taken up, the
    // log leaves 1 to the callbacks.
    total -= listedBack;
    // Of two containers on one decision the one listed last is recovered and the
    // earlier one ended; a container without decision runs for nobody and is ended
    // by the container rules.
    std::vector<dak_container_t *> undecided;
    for (int i = 0; info->containers != nullptr && i < info->containerCount; i++) {
        dak_container_t *c = info->containers[i];
        if (c == nullptr || c->containerId == nullptr)
            continue;
        if (c->decisionId == nullptr) {
            undecided.push_back(c);
            continue;
        }
        if (auto *old = static_cast<dak_container_t *>(hashlookup(byDecision, c->decisionId))) {
            // The old entry is removed before the new one goes in under the same key. If c1 and
            // later c2 are listed on one decision, c1 is ended and c2 stays.
            hashrm(byDecision, c->decisionId);
            terminate(old);
        }
        hashinstall(byDecision, c->decisionId, c);
    }
    for (dak_container_t *c : undecided)
        recoveryContainer(c);
    // Collected before any of them is handled, so the table is not being walked while containers
    // are adopted or ended. The order is that of the table, not of the reply.
    std::vector<dak_container_t *> listed;
    hash_walk_t w;
    hashwalkstart(byDecision, &w);
    while (auto *c = static_cast<dak_container_t *>(hashwalk(&w)))
        listed.push_back(c);
    hashwalkend(&w);
    std::vector<dak_container_t *> recovered;
    for (dak_container_t *c : listed) {
        dak_syslog(6, "%s: recovering container <%s> with schedDecId <%s> in state <%d>.", fn, c->containerId,
                   c->decisionId, c->state);
        if (givenBack().count(c->decisionId) != 0) {
            // Its decision went back with a reclaim: adopted, it would run on a slot
            // the master may grant again, and its end would give the decision back
            // a second time.
            dak_syslog(6, "%s: decision <%s> of container <%s> was given back, terminating the container", fn,
                       c->decisionId, c->containerId);
            terminate(c);
            continue;
        }
        recovered.push_back(c);
        recoveryContainer(c);
    }
    // Needs its own loop, because the table's order does not put a fenced container before its
    // fencing one. Containers ended above are left out.
    for (dak_container_t *c : recovered)
        recoveryFencingContainer(c);
    recoveryMetadata(1);
    int held = static_cast<int>(recovered.size());
    if (info->allocationCount > 0) {
        if (total == held)
            dak_syslog(6, "%s: All %d decision(s) are recovered, but wait recovery callback(s) for recovery end on KIV side.",
                       fn, total);
        else
            dak_syslog(6, "%s: %d decisions(s) are recovered and %d decision(s) will be handled in recovery callback(s).",
                       fn, held, total - held);
        // Only a light settling, since decisions without a container are still to come; resizing
        // now would treat their instances as missing. The full pass follows in
        // handleRecoverEndEventMD.
        postRecovery(0, 1);
    } else {
        dak_syslog(6, "%s: KIVSC MDS client recovery is finished.", fn);
        wub->mdsRecoveryPending = 0;
        // With no allocation there is no callback to wait for, so the full settling is done right
        // away.
        postRecovery(1, 1);
    }
    hashreffree(byDecision);
    return 0;
}

// Ends the recovery of multi-dimensional services. The ids given back are forgotten first, so from
// here on decisionGivenBackInRecovery answers 0, and then the services are fitted to their
// definitions.
int handleRecoverEndEventMD(void)
{
    givenBack().clear();
    if (wub != nullptr)
        postRecovery(1, 1);
    return 0;
}

// Answers 1 only from the moment a reclaim gave the id back until the recovery ends. A null id
// gives 0.
int decisionGivenBackInRecovery(const char *decisionId)
{
    return decisionId != nullptr && givenBack().count(decisionId) != 0 ? 1 : 0;
}

}  // extern "C"
