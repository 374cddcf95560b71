/*
 * Manages the controller's in-memory service model, whose shared state is the name, allocation and
 * container hash tables and the priority-ordered service list held in the global wub. Look-ups
 * return null while wub is null. addService enters a service in both the hash and the list.
 * cleanupService takes it out of both, gives its allocation back and then frees the record, while
 * cleanupSI unhooks a single instance from every structure that points at it. The wub_free
 * functions only release memory, so a record still reachable through a table or list has to be
 * unlinked first.
 */
#include "controller/model/wubservice.h"
#include "controller/model/wubgrant.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <libxml/xmlmemory.h>
#include <libxml/xpathInternals.h>

#include "controller/server/wub.h"
#include "controller/wubkit.h"
#include "foundation/libsyslog.h"
#include "wire/allocreply.h"
#include "wire/events.h"
#include "wire/md_events.h"
#include "wire/usage.h"

namespace {

// Replaces the entry named exactly KIV_SERVICE_CREDENTIAL (the last entry moves into
// its place and the new one goes to the end), or appends one.
bool putCredential(dak_container_spec *spec, const std::string &entry)
{
    // The equals sign belongs to the compared prefix, so a variable whose name merely starts with
    // this one does not match. sizeof also counts the terminator, hence the minus one in the
    // comparison.
    static const char name[] = "KIV_SERVICE_CREDENTIAL=";
    char *copy = strdup(entry.c_str());
    if (copy == nullptr)
        return false;
    for (int i = 0; i < spec->envNum; i++) {
        if (spec->env[i] == nullptr || std::strncmp(spec->env[i], name, sizeof name - 1) != 0)
            continue;
        // The old credential is wiped before it is freed.
        explicit_bzero(spec->env[i], std::strlen(spec->env[i]));
        std::free(spec->env[i]);
        spec->env[i] = spec->env[spec->envNum - 1];
        // When the match is in the last slot, this and the line above write the same slot, so this
        // one has to come second for the new entry to stay. envNum is unchanged because one entry
        // replaces another.
        spec->env[spec->envNum - 1] = copy;
        return true;
    }
    if (kiv::wub::appendPointer(&spec->envNum, &spec->env, copy))
        return true;
    std::free(copy);
    return false;
}

// Frees a queue of owned texts.
void freeTexts(link_t **q)
{
    freeLink(*q, nullptr);
    *q = nullptr;
}

// This and the next four functions adapt typed destructors to the void pointer callback that
// hashfree and listfree take, dropping the returned null.
void freeDecision(void *d)
{
    kiv_free_decision_md(static_cast<kiv_decision_md *>(d));
}

void freeReleaseHost(void *e)
{
    wub_free_releaseHost(static_cast<wub_releaseHost_t *>(e));
}

void freeAllocatedHost(void *h)
{
    wub_free_allocatedHost(static_cast<wub_allocatedHost_t *>(h));
}

void freeHostStat(void *s)
{
    wub_free_hostStat(static_cast<wub_hostStat_t *>(s));
}

void freeInstance(void *i)
{
    wub_free_serviceInstance(static_cast<wub_serviceInstance_t *>(i));
}

void freeName(void *n)
{
    wub_free_service_name(static_cast<wub_service_name_t *>(n));
}

// Tells whether an instance keeps its per-host index taken. An instance in any other state,
// suspended and finished ones included, leaves its index open for reuse on that host.
bool liveOnHost(const wub_serviceInstance_t *si)
{
    return si->state == INSTANCE_NULL || si->state == INSTANCE_START || si->state == INSTANCE_RUN;
}

}  // namespace

namespace kiv::model {

Doubles doubles;
unsigned long serviceRemovals = 0;

namespace {

// Counts addService calls. With serviceRemovals it lets servicesInOrder notice that the list
// changed even when its length is the same again, as after one removal and one addition.
unsigned long serviceAdditions = 0;

}  // namespace

// Returns a reference to one static table, so a later call may refill what an earlier caller still
// holds. The table is reused only if both counters, the length and the two end elements match;
// otherwise the whole list is walked again.
const std::vector<wub_service_t *> &servicesInOrder()
{
    static std::vector<wub_service_t *> table;
    static unsigned long additions = 0;
    static unsigned long removals = 0;
    static bool built = false;
    list_t *l = ::wub != nullptr ? ::wub->serviceList : nullptr;
    if (l == nullptr) {
        table.clear();
        built = false;
        return table;
    }
    // The list header itself serves as the end marker: the list is circular, and the casts rely on
    // forw and back being the first two members of a service. In an empty list the first element
    // therefore equals end.
    auto *end = reinterpret_cast<wub_service_t *>(l);
    auto *first = reinterpret_cast<wub_service_t *>(l->forw);
    auto *last = reinterpret_cast<wub_service_t *>(l->back);
    bool same = built && additions == serviceAdditions && removals == serviceRemovals
        && table.size() == static_cast<size_t>(l->count)
        && (table.empty() ? first == end : table.front() == first && table.back() == last);
    if (!same) {
        table.clear();
        for (auto *s = first; s != end; s = s->forw)
            table.push_back(s);
        additions = serviceAdditions;
        removals = serviceRemovals;
        built = true;
    }
    return table;
}

void definitionChanged(wub_service_t *service)
{
    if (service == nullptr)
        return;
    for (int &bytes : service->definitionReplyBytes)
        bytes = 0;
}

// Takes a container holder out of the container table and the kill list before freeing it, so
// neither keeps a dangling pointer. The table entry goes only if it maps the id to this very
// holder; another holder registered under the same id stays.
void dropHolder(wub_container_t *holder)
{
    if (holder == nullptr)
        return;
    if (::wub != nullptr && holder->id != nullptr
        && hashlookup(::wub->containers, holder->id) == holder)
        hashrm(::wub->containers, holder->id);
    removeFromDelList(holder);
    wub_free_container(holder);
}

// Base 0 lets the text choose its radix: "0x10" gives 16 and "010" gives 8. Text after the number
// is ignored, so "12abc" gives 12. A stored -1 cannot be told apart from the error result.
int getXMLInt(xmlDocPtr doc, xmlNodePtr node)
{
    if (node == nullptr)
        return -1;
    xmlChar *text = xmlNodeListGetString(doc, node->children, 1);
    if (text == nullptr)
        return -1;
    char *end = nullptr;
    // strtoll sets errno on overflow but does not reset it on success, so a stale ERANGE would
    // make a good number look bad.
    errno = 0;
    long long value = std::strtoll(reinterpret_cast<char *>(text), &end, 0);
    // Has to be worked out before xmlFree, because end points into text.
    bool bad = end == reinterpret_cast<char *>(text) || errno == ERANGE;
    xmlFree(text);
    return bad ? -1 : static_cast<int>(value);
}

xmlXPathObjectPtr xpathGetNodeSet(xmlDocPtr doc, const char *expr, const char *prefix,
                                  const char *uri)
{
    static const char fn[] = "xpathGetNodeSet()";
    xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
    if (ctx == nullptr) {
        dak_syslog(7, "%s: error in creating xmlXPathContext.", fn);
        return nullptr;
    }
    if (prefix != nullptr && uri != nullptr)
        xmlXPathRegisterNs(ctx, BAD_CAST prefix, BAD_CAST uri);
    xmlXPathObjectPtr result = xmlXPathEvalExpression(BAD_CAST expr, ctx);
    // The result object outlives the context, but its nodes still belong to doc, so the document
    // must stay alive as long as the caller uses the result.
    xmlXPathFreeContext(ctx);
    if (result == nullptr) {
        dak_syslog(7, "%s: error in xmlXPathEvalExpression.", fn);
        return nullptr;
    }
    // Also true for a null node set, so an expression that yields a number, string or boolean
    // returns null just like one without matches.
    if (xmlXPathNodeSetIsEmpty(result->nodesetval)) {
        xmlXPathFreeObject(result);
        return nullptr;
    }
    return result;
}

}  // namespace kiv::model

extern "C" {

// ---- Look-ups ---------------------------------------------------------------------

wub_service_t *getService(const char *name)
{
    if (wub == nullptr || name == nullptr)
        return nullptr;
    return static_cast<wub_service_t *>(hashlookup(wub->services, name));
}

// Walks the whole service hash, as services are keyed by name and not by allocation id. A match
// leaves through break rather than return so that hashwalkend closes the walk on both paths.
wub_service_t *getServiceByAllocID(const char *allocId)
{
    if (wub == nullptr || allocId == nullptr)
        return nullptr;
    hash_walk_t w;
    hashwalkstart(wub->services, &w);
    wub_service_t *found = nullptr;
    while (void *v = hashwalk(&w)) {
        auto *s = static_cast<wub_service_t *>(v);
        if (s->allocation != nullptr && s->allocation->allocId != nullptr
            && std::strcmp(s->allocation->allocId, allocId) == 0) {
            found = s;
            break;
        }
    }
    hashwalkend(&w);
    return found;
}

wub_allocation_t *getAllocation(const char *allocId)
{
    if (wub == nullptr || allocId == nullptr)
        return nullptr;
    return static_cast<wub_allocation_t *>(hashlookup(wub->allocations, allocId));
}

wub_container_t *getContainer(const char *id)
{
    if (wub == nullptr || id == nullptr)
        return nullptr;
    return static_cast<wub_container_t *>(hashlookup(wub->containers, id));
}

// ---- Registration and removal -------------------------------------------------------

int addService(wub_service_t *service)
{
    // The name is the hash key, and the priority walk below reads the context of each listed
    // service, so a service without a context must not get into the list.
    if (wub == nullptr || service == nullptr || service->context == nullptr
        || service->context->ServiceName == nullptr)
        return -1;
    hashinstall(wub->services, service->context->ServiceName, service);
    kiv::model::dependentsChanged();
    kiv::model::serviceAdditions++;
    // Ahead of the first service of lower or equal priority, else at the end.
    list_t *l = wub->serviceList;
    // With priorities 50, 30, 10 in the list, a new 30 stops at the existing 30 and goes ahead of
    // it, while a new 5 finds no place and is pushed at the end.
    for (auto *p = reinterpret_cast<wub_service_t *>(l->forw);
         p != reinterpret_cast<wub_service_t *>(l); p = p->forw)
        if (p->context->Priority <= service->context->Priority) {
            listinsert(l, p, service);
            return 0;
        }
    listpush(l, service);
    return 0;
}

void cleanupService(wub_service_t *service)
{
    if (service == nullptr || service->context == nullptr || service->context->ServiceName == nullptr)
        return;
    // The identity check keeps a record that was never registered, or that shares its name with a
    // registered service, from unregistering the other one. Unlinking comes before the free
    // because the key lives in the service's context.
    if (wub != nullptr && hashlookup(wub->services, service->context->ServiceName) == service) {
        hashrm(wub->services, service->context->ServiceName);
        listrm(wub->serviceList, service);
        kiv::model::serviceRemovals++;
        kiv::model::dependentsChanged();
    }
    if (service->allocation != nullptr) {
        // Runs while the service record still exists, since the allocation carries a pointer back
        // to its service.
        releaseAllocation(service->allocation, service->isMD);
        wub_free_allocation(service->allocation);
        // wub_free_service frees the allocation too, so the pointer has to be null by then to
        // avoid a double free.
        service->allocation = nullptr;
    }
    wub_free_service(service);
    kiv::model::snapshotHosts();
}

// Undoes each link to the instance before freeing it: containers, index set, instance list, index
// hash and the host's queue. The key and host name are read from the instance, so the free comes
// last.
void cleanupSI(wub_serviceInstance_t *si)
{
    if (si == nullptr)
        return;
    // Clearing both directions detaches the holder instead of destroying it:
    // wub_free_serviceInstance would otherwise drop the container, whereas now it stays in the
    // container table without an instance.
    if (si->container != nullptr) {
        si->container->instance = nullptr;
        si->container = nullptr;
    }
    if (si->fencingContainer != nullptr) {
        si->fencingContainer->instance = nullptr;
        si->fencingContainer = nullptr;
    }
    if (wub_service_t *s = si->service) {
        // Returns the index to the pool. For seqno 3, bit 2 is cleared, and a nextFreeIndex of 5
        // drops to 2, which keeps the rule that no free index lies below it.
        if (si->seqno > 0) {
            rmset(s->indexSet, si->seqno - 1);
            if (si->seqno - 1 < s->nextFreeIndex)
                s->nextFreeIndex = si->seqno - 1;
        }
        listrm(s->siList, si);
        // An instance carrying both release flags is still counted once.
        if (si->flags & (SI_FLAG_RELEASE | SI_FLAG_RELEASE_BLOCKED))
            s->releasingCount--;
        std::string key = std::to_string(si->seqno);
        if (hashlookup(s->indexHash, key.c_str()) != nullptr)
            hashrm(s->indexHash, key.c_str());
        if (s->allocation != nullptr && si->host != nullptr) {
            auto *h = static_cast<wub_allocatedHost_t *>(hashlookup(s->allocation->hosts, si->host));
            if (h != nullptr)
                rmLink(h->instances, si);
        }
    }
    wub_free_serviceInstance(si);
    setNeedSnapshot(1);
}

// ---- Indices ----------------------------------------------------------------------

int newseqno(wub_service_t *s)
{
    if (s == nullptr || s->indexSet == nullptr || s->siList == nullptr)
        return -1;
    // Takes the remembered index, then moves the cursor to the next free one below maxInstances.
    // With bits 0, 1 and 3 set, nextFreeIndex 2 and a maximum of 5, bit 2 is taken, the cursor
    // passes 3 and rests at 4, and the caller gets 3.
    int taken = s->nextFreeIndex;
    addset(s->indexSet, taken);
    int max = s->context != nullptr ? s->context->maxInstances : 0;
    int cursor = taken;
    while (cursor < max && testset(s->indexSet, cursor))
        cursor++;
    s->nextFreeIndex = cursor;
    return taken + 1;
}

// Finds the lowest per-host index, counted from 1, that no live instance on the host uses: with 1,
// 2 and 4 in use it returns 3. A null host or an empty queue gives 1.
int newIndexPerHost(wub_allocatedHost_t *host)
{
    // Kept between calls; main thread only.
    static std::vector<int> marks(64);
    std::fill(marks.begin(), marks.end(), 0);
    if (host != nullptr && host->instances != nullptr)
        for (link_t *n = host->instances->next; n != nullptr; n = n->next) {
            auto *si = static_cast<wub_serviceInstance_t *>(n->ptr);
            if (!liveOnHost(si) || si->indexPerHost <= 0)
                continue;
            // Growing to twice the index keeps the marks already set and leaves room behind the
            // new one; index 64 in a table of 64 makes it 128.
            if (static_cast<size_t>(si->indexPerHost) >= marks.size())
                marks.resize(static_cast<size_t>(si->indexPerHost) * 2, 0);
            marks[static_cast<size_t>(si->indexPerHost)] = 1;
        }
    for (size_t i = 1; i < marks.size(); i++)
        if (!marks[i])
            return static_cast<int>(i);
    // Reached when each slot from 1 up is marked, so the table size is itself the first unused
    // index, for example 64 when 1 to 63 are taken.
    return static_cast<int>(marks.size());
}

int isIndexPerHostOccupied(wub_allocatedHost_t *host, wub_serviceInstance_t *si)
{
    if (host == nullptr || si == nullptr || host->instances == nullptr)
        return 0;
    for (link_t *n = host->instances->next; n != nullptr; n = n->next) {
        auto *o = static_cast<wub_serviceInstance_t *>(n->ptr);
        // The instance leaves itself out by seqno, not by pointer, so a different record with the
        // same seqno is skipped as well.
        if (o->seqno != si->seqno && o->indexPerHost == si->indexPerHost && liveOnHost(o))
            return 1;
    }
    return 0;
}

// ---- Destructors ------------------------------------------------------------------

wub_allocatedHost_t *wub_free_allocatedHost(wub_allocatedHost_t *h)
{
    if (h == nullptr)
        return h;
    std::free(h->name);
    std::free(h->type);
    finLink(h->instances);
    std::free(h->rgroup);
    hashfree(h->decisions, freeDecision);
    std::free(h);
    return nullptr;
}

wub_releaseHost_t *wub_free_releaseHost(wub_releaseHost_t *e)
{
    if (e == nullptr)
        return e;
    std::free(e->host);
    // The table's values are unused, so no destructor is passed for them.
    hashfree(e->decisions, nullptr);
    std::free(e);
    return nullptr;
}

wub_hostStat_t *wub_free_hostStat(wub_hostStat_t *st)
{
    if (st == nullptr)
        return st;
    std::free(st->host);
    std::free(st->type);
    std::free(st->cleanupContainerId);
    std::free(st);
    return nullptr;
}

// Nulls each pointer it frees and zeroes the counts, so the record can be filled again;
// wub_free_allocation builds on it and then frees the record itself.
wub_allocation_t *wub_clear_allocation(wub_allocation_t *a)
{
    if (a == nullptr)
        return a;
    std::free(a->allocId);
    a->allocId = nullptr;
    hashfree(a->hosts, freeAllocatedHost);
    a->hosts = nullptr;
    hashfree(a->releaseHosts, freeReleaseHost);
    a->releaseHosts = nullptr;
    hashfree(a->blockedReleaseHosts, freeReleaseHost);
    a->blockedReleaseHosts = nullptr;
    hashreffree(a->blockedHosts);
    a->blockedHosts = nullptr;
    std::free(a->lastDecisionId);
    a->lastDecisionId = nullptr;
    a->service = nullptr;
    a->allocatedSlots = 0;
    a->allocatedUnits = 0;
    return a;
}

wub_allocation_t *wub_free_allocation(wub_allocation_t *a)
{
    if (a == nullptr)
        return a;
    wub_clear_allocation(a);
    std::free(a);
    return nullptr;
}

// Does not unlink the holder. One that may still be in the container table or on the kill list has
// to go through dropHolder.
wub_container_t *wub_free_container(wub_container_t *c)
{
    if (c == nullptr)
        return c;
    std::free(c->id);
    dak_free_container(c->container);
    std::free(c);
    return nullptr;
}

// Destroys the containers still attached, in contrast to cleanupSI, which detaches them first. It
// does not touch the service's list, index set or hash, so it suits instances already unlinked or
// a list being freed as a whole.
wub_serviceInstance_t *wub_free_serviceInstance(wub_serviceInstance_t *si)
{
    if (si == nullptr)
        return si;
    kiv::model::dropHolder(si->container);
    kiv::model::dropHolder(si->fencingContainer);
    std::free(si->host);
    std::free(si->userInfo);
    std::free(si->decisionId);
    std::free(si->rgroup);
    std::free(si->logPath);
    std::free(si->vip);
    std::free(si->rusage.detail);
    std::free(si);
    return nullptr;
}

void wub_free_service_name(wub_service_name_t *n)
{
    if (n == nullptr)
        return;
    std::free(n->name);
    std::free(n);
}

wub_service_t *wub_free_service(wub_service_t *s)
{
    if (s == nullptr)
        return s;
    std::free(s->defFile);
    // The text was allocated by libxml2 and has to go back through its own deallocator.
    if (s->xmlText != nullptr)
        xmlFree(s->xmlText);
    wub_free_serviceContext(s->context);
    wub_free_servicePolicy(s->policy);
    wub_free_serviceNetworkPolicy(s->networkPolicy);
    wub_free_allocation(s->allocation);
    // Frees the instances through freeInstance and not cleanupSI, so nothing reaches back into the
    // allocation freed just above or into the index structures still to be freed.
    listfree(s->siList, freeInstance);
    hashreffree(s->indexHash);
    delset(s->indexSet);
    if (s->activeAllocReq != nullptr)
        dak_free_allocreq(s->activeAllocReq);
    listfree(s->groupNames, freeName);
    hashfree(s->hostStats, freeHostStat);
    freeTexts(&s->cleanupHosts);
    freeTexts(&s->affinityHard);
    freeTexts(&s->affinitySoft);
    freeTexts(&s->antiAffinityHard);
    freeTexts(&s->antiAffinitySoft);
    std::free(s);
    return nullptr;
}

// The type alone decides how the payload is cast, so it must match what was queued. For a type
// without a case the payload stays in place; otherwise msg becomes null, which makes a second call
// do nothing.
wub_message_t *wub_free_message(wub_message_t *m)
{
    if (m == nullptr || m->msg == nullptr)
        return m;
    switch (m->type) {
    case 1: dak_free_allocreply(static_cast<allocreply *>(m->msg)); break;
    case 2: dak_free_allocreclaim(static_cast<dak_allocreclaim *>(m->msg)); break;
    case 3: dak_free_containerstatechg(static_cast<containerstatechg *>(m->msg)); break;
    case 4: dak_free_hoststatechange(static_cast<hoststatechange *>(m->msg)); break;
    case 8: dak_free_containerinfoUpdate(static_cast<containerUserInfoUpdate *>(m->msg)); break;
    case 9: kiv_free_allocreply_md(static_cast<kiv_allocreply_md *>(m->msg)); break;
    case 11: kiv_free_allocreclaim_md(static_cast<kiv_allocreclaim_md *>(m->msg)); break;
    // The recovery reply would otherwise leak: no other owner frees it.
    case 12: kiv_free_recoveryreply_md(static_cast<kiv_recoveryreply_md *>(m->msg)); break;
    case 13: dak_free_containerusageupdate(static_cast<containerUsageUpdate *>(m->msg)); break;
    default: return m;
    }
    m->msg = nullptr;
    return m;
}

dak_allocreq *wub_dup_allocRequet(const dak_allocreq *r)
{
    if (r == nullptr)
        return nullptr;
    // Zeroed memory leaves the members not copied below null, so dak_free_allocreq can also take a
    // half-filled copy.
    auto *c = static_cast<dak_allocreq *>(std::calloc(1, sizeof(dak_allocreq)));
    if (c == nullptr)
        return nullptr;
    bool ok = true;
    auto dup = [&ok](const char *t) -> char * {
        if (t == nullptr)
            return nullptr;
        char *d = strdup(t);
        // Remembers a failure across the four copies, so one check afterwards is enough. A null
        // source string is copied as null and does not count as a failure.
        ok = ok && d != nullptr;
        return d;
    };
    c->name = dup(r->name);
    c->consumer = dup(r->consumer);
    c->groupName = dup(r->groupName);
    c->resourceRequirement = dup(r->resourceRequirement);
    c->minslots = r->minslots;
    c->maxslots = r->maxslots;
    c->flags = r->flags;
    c->number = r->number;
    if (!ok) {
        dak_free_allocreq(c);
        return nullptr;
    }
    return c;
}

wub_rusage *wub_clear_rusage_realtime_info(wub_rusage *u)
{
    if (u == nullptr)
        return u;
    u->usageGauge1 = -1.0f;
    u->usageLevel = -1;
    u->usageGauge2 = -1.0f;
    u->usageGauge3 = -1.0f;
    return u;
}

// A service that does not need the credential counts as success and is left alone. The loop stops
// at the first failure, so after -1 the earlier activities already hold the new credential and the
// later ones keep their old environment.
int updatecred(wub_service_t *service, const char *credential)
{
    if (service == nullptr || credential == nullptr || service->context == nullptr
        || !service->context->NeedCredential)
        return 0;
    std::string entry = std::string("KIV_SERVICE_CREDENTIAL=") + credential;
    wub_service_context *ctx = service->context;
    int rc = 0;
    for (int i = 0; i < ctx->instanceDefCount && rc == 0; i++) {
        wub_service_instance_def *def = ctx->instanceDefs[i];
        if (def != nullptr && def->activity != nullptr && !putCredential(def->activity, entry))
            rc = -1;
    }
    // Each activity got its own copy from putCredential, so this working copy of the credential
    // can be wiped, on failure as well.
    explicit_bzero(entry.data(), entry.size());
    return rc;
}

}  // extern "C"
