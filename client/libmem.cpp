// Cluster API records: constructors, release functions and deep copies.
#include "client/libmem.h"

#include <cstdlib>
#include <cstring>

#include "client/copykit.h"
#include "client/dak_internal.h"
#include "wire/md_linger.h"

namespace {

using kiv::dupStr;

// A zeroed record, or null with error 2.
template <class T>
T *newRecord()
{
    // calloc zeroes the record, so every pointer starts null and every count at 0. The
    // constructors and copies below depend on that: a half-built record can go straight to its
    // release function without a stray pointer being freed.
    T *r = static_cast<T *>(calloc(1, sizeof(T)));
    if (r == nullptr)
        kiv::setErr(2);
    return r;
}

// Frees one block and gives back a typed null, so a release function can end with "return
// freeShell(r)" and a caller can write p = release(p) and be left with no dangling pointer.
// Nothing the record points to is touched, so owned members must be released first.
template <class T>
T *freeShell(T *r)
{
    free(r);
    return nullptr;
}

// Takes the address of the field so that it can be set to null after the free. A second call on
// the same field is then harmless, because free(nullptr) does nothing.
void freeStr(char **s)
{
    free(*s);
    *s = nullptr;
}

void freeList(int *count, char ***list)
{
    // The null test sits in the loop condition so that a record whose count was set before its
    // list was allocated is still handled. Both list and count are reset afterwards, which keeps
    // the pair consistent if the record lives on.
    for (int i = 0; *list != nullptr && i < *count; i++)
        free((*list)[i]);
    free(*list);
    *list = nullptr;
    *count = 0;
}

// Each element of a pointer array through release, then the array; nothing for
// a null array or n <= 0 when strict.
template <class T, class F>
T **freeArray(T **array, int n, F &&release)
{
    if (array == nullptr)
        return nullptr;
    // With n <= 0 the loop does not run, but the array itself is still freed below. Several public
    // wrappers return before reaching this point when n <= 0, so for them the array stays
    // untouched; check which behaviour a caller needs before swapping one for the other.
    for (int i = 0; i < n; i++)
        release(array[i]);
    free(array);
    return nullptr;
}

// The type tag decides ownership: a string value holds a heap pointer, while the other types keep
// their data inside the union. Freeing value.str under another tag would pass unrelated bits to
// free, so the tag must be right when this runs.
void clearValue(kiv_value *v)
{
    if (v->type == DAK_VALUE_STRING)
        freeStr(&v->value.str);
}

using kiv::copyArray;

// withMembers chooses how deep the release goes. With 0 the attribute records, the pointer array
// and the list are freed, but names and string values are left for whoever else holds them; with 1
// those go as well.
kiv_hostattr_t *freeHostattr(kiv_hostattr_t *a, int withMembers)
{
    if (a == nullptr)
        return nullptr;
    for (int i = 0; a->attributes != nullptr && i < a->attributeCount; i++) {
        kiv_attribute_t *at = a->attributes[i];
        if (at != nullptr && withMembers) {
            freeStr(&at->name);
            clearValue(&at->value);
        }
        // Outside the withMembers test because the attribute record belongs to the list in both
        // modes. A null entry is fine here, as free accepts null.
        free(at);
    }
    free(a->attributes);
    free(a);
    return nullptr;
}

// Unlike freeArray, a count of zero or less leaves the outer array alone as well. Callers pass the
// host count as n, since there is one attribute list per host.
void freeHostattrArray(kiv_hostattr_t **lists, int n, int withMembers)
{
    if (lists == nullptr || n <= 0)
        return;
    for (int i = 0; i < n; i++)
        freeHostattr(lists[i], withMembers);
    free(lists);
}

// Releases a demand with everything below it. It also serves as the per-element callback of
// freeArray in kiv_free_reallocreq, so it has to accept null entries.
void freeDemand(dak_alloc_sub_demand_new *d)
{
    if (d == nullptr)
        return;
    free(d->name);
    free(d->text1);
    free(d->text2);
    free(d->text3);
    free(d->text4);
    // The hosts are separately allocated records, so each one goes in two steps: its name while
    // the record is still readable, then the record. The linger tags below follow the same order
    // with two strings each.
    for (int i = 0; d->preferHosts != nullptr && i < d->preferHostCount; i++) {
        if (d->preferHosts[i] != nullptr)
            free(d->preferHosts[i]->hostName);
        free(d->preferHosts[i]);
    }
    free(d->preferHosts);
    for (int i = 0; d->lingerTags != nullptr && i < d->lingerTagCount; i++) {
        if (d->lingerTags[i] != nullptr) {
            free(d->lingerTags[i]->tag1);
            free(d->lingerTags[i]->tag2);
        }
        free(d->lingerTags[i]);
    }
    free(d->lingerTags);
    // The policies have their own public release function, which also takes the nested topo with
    // it and returns early on a null entry.
    for (int i = 0; d->policies != nullptr && i < d->policyCount; i++)
        kiv_free_topo_policy(d->policies[i]);
    free(d->policies);
    free(d);
}

// One template serves the three filter types, which have in common an owned value pointer. The
// null test guards the member access; the free of f itself would accept null.
template <class F>
F *freeFilter(F *f)
{
    if (f != nullptr)
        free(f->value);
    free(f);
    return nullptr;
}

}  // namespace

extern "C" {

// ---- Constructors ---------------------------------------------------------------

kiv_getpossiblehost_req_t *kiv_alloc_getpossiblehost_req(void) { return newRecord<kiv_getpossiblehost_req_t>(); }
kiv_migratedecision_t *kiv_alloc_migratedecision(void) { return newRecord<kiv_migratedecision_t>(); }
kiv_migratedecision_withouttarget_t *kiv_alloc_migratedecision_withouttarget(void)
{
    return newRecord<kiv_migratedecision_withouttarget_t>();
}
kiv_hostgroupreq_t *kiv_alloc_hostgroupreq(void) { return newRecord<kiv_hostgroupreq_t>(); }
kiv_resplanreq *kiv_alloc_resplanreq(void) { return newRecord<kiv_resplanreq>(); }
kiv_policystat_t *kiv_alloc_policystat(void) { return newRecord<kiv_policystat_t>(); }
kiv_allocreq_t *kiv_alloc_allocreq(void) { return newRecord<kiv_allocreq_t>(); }
kiv_allocfreereq_t *kiv_alloc_allocfreereq(void) { return newRecord<kiv_allocfreereq_t>(); }
kiv_allocinforeq_t *kiv_alloc_allocinforeq(void) { return newRecord<kiv_allocinforeq_t>(); }
kiv_allocreply_md *kiv_alloc_allocreply_md(void) { return newRecord<kiv_allocreply_md>(); }
kiv_decision_md *kiv_alloc_decision_md(void) { return newRecord<kiv_decision_md>(); }
kiv_allocinforeq_md *kiv_alloc_allocinforeq_md(void) { return newRecord<kiv_allocinforeq_md>(); }
kiv_allocreq_md *kiv_alloc_allocreq_md(void) { return newRecord<kiv_allocreq_md>(); }
kiv_alloc_sub_demand_md *kiv_alloc_sub_demand_md_new(void) { return newRecord<kiv_alloc_sub_demand_md>(); }
kiv_allocreclaim_md *kiv_alloc_allocreclaim_md(void) { return newRecord<kiv_allocreclaim_md>(); }
kiv_unitupdatereply_md *kiv_alloc_unitupdatereqply_md(void) { return newRecord<kiv_unitupdatereply_md>(); }
kiv_resplansinforeq *kiv_alloc_resplansinforeq(void) { return newRecord<kiv_resplansinforeq>(); }
kiv_resource_plan *kiv_alloc_resource_plan(void) { return newRecord<kiv_resource_plan>(); }
kiv_updateunitreq_md *kiv_alloc_unitupdatereq_md(void) { return newRecord<kiv_updateunitreq_md>(); }
kiv_rpigroupinforeq_md_t *kiv_alloc_rpigroupinforeq_md(void) { return newRecord<kiv_rpigroupinforeq_md_t>(); }
kiv_decisioninforeq *kiv_decisioninforeq_new(void) { return newRecord<kiv_decisioninforeq>(); }
// A decision in the slot model is a kiv_host record, so it pairs with kiv_free_decision, which
// ends up in the host release.
kiv_host *kiv_alloc_decision(void) { return newRecord<kiv_host>(); }
kiv_reallocreq_t *kiv_alloc_reallocreq(void) { return newRecord<kiv_reallocreq_t>(); }

kiv_hostgroupconf_t *kiv_alloc_hostgroupconf(int n)
{
    auto *c = newRecord<kiv_hostgroupconf_t>();
    // Two cases share this exit: a failed allocation gives null with the error already set, and n
    // <= 0 gives a valid record with no hosts and a count of 0.
    if (c == nullptr || n <= 0)
        return c;
    c->hosts = kiv::newPointerArray<kiv_hostconf_t>(n);
    // The pointer array does not come from newRecord, so error 2 is set by hand here. A failing
    // element in the loop below needs no such line, because newRecord has set it.
    if (c->hosts == nullptr) {
        kiv::setErr(2);
        return kiv_free_hostgroupconf(c);
    }
    // The count is stored before the loop so that a failure part way releases what was built. With
    // n = 3 and the second host failing, the cleanup walks three entries: hosts[0] is freed,
    // hosts[1] is null, and hosts[2] has to be null from the start for this to work.
    c->hostCount = n;
    for (int i = 0; i < n; i++)
        if ((c->hosts[i] = newRecord<kiv_hostconf_t>()) == nullptr)
            return kiv_free_hostgroupconf(c);
    return c;
}

// The callbacks block is allocated together with the request, so a caller can fill it in directly.
// If that second allocation fails the request is dropped too, so a non-null result always carries
// callbacks.
kiv_registerreq *kiv_alloc_registerreq_md(void)
{
    auto *r = newRecord<kiv_registerreq>();
    if (r == nullptr)
        return nullptr;
    r->callbacks = newRecord<dak_callbacks_t>();
    if (r->callbacks == nullptr)
        return freeShell(r);
    return r;
}

kiv_registerreq_t *kiv_alloc_registerreq(void)
{
    auto *r = newRecord<kiv_registerreq_t>();
    if (r == nullptr)
        return nullptr;
    r->callbacks = newRecord<kiv_callbacks_t>();
    if (r->callbacks == nullptr)
        return freeShell(r);
    return r;
}

// ---- Slot-model releases --------------------------------------------------------

kiv_getpossiblehost_req_t *kiv_free_getpossiblehost_req(kiv_getpossiblehost_req_t *r) { return freeShell(r); }
// The one-line releases in this group free the record and nothing else. Whatever its fields may
// point to is left as it is and stays the caller's to release.
kiv_migratedecision_t *kiv_free_migratedecision(kiv_migratedecision_t *r) { return freeShell(r); }
kiv_migratedecision_withouttarget_t *kiv_free_migratedecision_withouttarget(
    kiv_migratedecision_withouttarget_t *r)
{
    return freeShell(r);
}
kiv_hostgroupreq_t *kiv_free_hostgroupreq(kiv_hostgroupreq_t *r) { return freeShell(r); }
kiv_resplanreq *kiv_free_resplanreq(kiv_resplanreq *r) { return freeShell(r); }
kiv_policystat_t *kiv_free_policystat(kiv_policystat_t *r) { return freeShell(r); }
kiv_allocfreereq_t *kiv_free_allocfreereq(kiv_allocfreereq_t *r) { return freeShell(r); }
kiv_allocinforeq_t *kiv_free_allocinforeq(kiv_allocinforeq_t *r) { return freeShell(r); }
// An allocation id is a single block of characters, so freeing it as a shell releases it
// completely.
char *kiv_free_allocation_id(char *id) { return freeShell(id); }

// withNames tells whether the host names belong to the array. The records and the array are freed
// in either mode, but for n <= 0 the call returns without freeing anything, which
// kiv_free_hostgroupconf_internal has to allow for.
kiv_hostconf_t **kiv_free_hostconf_array(kiv_hostconf_t **entries, int n, int withNames)
{
    if (entries == nullptr || n <= 0)
        return nullptr;
    return freeArray(entries, n, [&](kiv_hostconf_t *e) {
        if (e != nullptr && withNames)
            free(e->hostName);
        free(e);
    });
}

// The deep and the plain release share this body. withMembers covers the strings, the text list
// and the host names; the host records and their array are freed in both modes.
kiv_hostgroupconf_t *kiv_free_hostgroupconf_internal(kiv_hostgroupconf_t *c, int withMembers)
{
    if (c == nullptr)
        return nullptr;
    if (withMembers) {
        freeStr(&c->text1);
        freeStr(&c->text2);
        freeStr(&c->text3);
        freeList(&c->textCount, &c->texts);
        freeStr(&c->text4);
        freeStr(&c->text5);
    }
    // Covers the empty array that kiv_free_hostconf_array skips. The two calls never free the same
    // array: with hostCount 0 it is freed here and the next call returns at once, while with
    // hostCount 2 this test fails and the next call does the work.
    if (c->hosts != nullptr && c->hostCount <= 0)
        free(c->hosts);
    kiv_free_hostconf_array(c->hosts, c->hostCount, withMembers);
    free(c);
    return nullptr;
}

// Frees the structure but not its strings, which suits a configuration whose strings the caller
// set and still owns. kiv_alloc_hostgroupconf uses it for cleanup too, where no string has been
// set yet.
kiv_hostgroupconf_t *kiv_free_hostgroupconf(kiv_hostgroupconf_t *c)
{
    return kiv_free_hostgroupconf_internal(c, 0);
}

kiv_hostgroupinfo_t **kiv_free_hostgroupinfo_array(kiv_hostgroupinfo_t **infos, int n)
{
    if (infos == nullptr || n <= 0)
        return nullptr;
    return freeArray(infos, n, [](kiv_hostgroupinfo_t *g) {
        if (g == nullptr)
            return;
        // Here the configuration is released with its members, in contrast to
        // kiv_free_hostgroupconf, because the info record owns the strings inside it.
        kiv_free_hostgroupconf_internal(g->conf, 1);
        free(g->groupName);
        free(g->text1);
        free(g);
    });
}

// With withMembers at 0 the six strings survive the request, so the caller must keep its own
// pointers to them. kiv_free_allocation passes 1, since there the request is part of the
// allocation.
kiv_allocreq_t *kiv_free_allocreq_internal(kiv_allocreq_t *r, int withMembers)
{
    if (r == nullptr)
        return nullptr;
    if (withMembers)
        for (char **s : {&r->name, &r->consumer, &r->groupName, &r->resourceRequirement, &r->text1,
                         &r->text2})
            freeStr(s);
    free(r);
    return nullptr;
}

kiv_allocreq_t *kiv_free_allocreq(kiv_allocreq_t *r)
{
    return kiv_free_allocreq_internal(r, 0);
}

kiv_host *kiv_free_host_internal(kiv_host *h, int withMembers)
{
    if (h == nullptr)
        return nullptr;
    if (withMembers) {
        for (char **s : {&h->hostName, &h->extra1, &h->extra2, &h->extra3, &h->extra4})
            freeStr(s);
        h->slots = 0;
    }
    free(h);
    return nullptr;
}

// Passes withMembers on to each host. A null array or n <= 0 returns null with nothing freed, so
// the count must still hold its real value when this is called.
kiv_host **kiv_free_host_array(kiv_host **hosts, int n, int withMembers)
{
    if (hosts == nullptr || n <= 0)
        return nullptr;
    return freeArray(hosts, n, [&](kiv_host *h) { kiv_free_host_internal(h, withMembers); });
}

// Releases the whole tree below an allocation: strings, the original request, hosts, attribute
// lists and the text list. It returns null for null, which also makes it usable as the callback of
// kiv_free_allocation_array.
kiv_allocation_t *kiv_free_allocation(kiv_allocation_t *a)
{
    if (a == nullptr)
        return nullptr;
    freeStr(&a->allocId);
    freeStr(&a->text1);
    freeStr(&a->text2);
    a->request = kiv_free_allocreq_internal(a->request, 1);
    a->hosts = kiv_free_host_array(a->hosts, a->hostCount, 1);
    // hostCount sizes both the hosts and the attribute lists, so it may be reset only after both
    // are gone. Clearing it one line earlier would make this call return without freeing the
    // lists.
    freeHostattrArray(a->hostAttrs, a->hostCount, 1);
    a->hostCount = 0;
    freeList(&a->textCount, &a->texts);
    free(a);
    return nullptr;
}

kiv_allocation_t **kiv_free_allocation_array(kiv_allocation_t **as, int n)
{
    if (as == nullptr || n <= 0)
        return nullptr;
    return freeArray(as, n, kiv_free_allocation);
}

kiv_host *kiv_free_decision(kiv_host *d)
{
    return kiv_free_host_internal(d, 1);
}

kiv_host **kiv_free_decision_array(kiv_host **ds, int n)
{
    return kiv_free_host_array(ds, n, 1);
}

kiv_reallocreq_t *kiv_free_reallocreq(kiv_reallocreq_t *r)
{
    if (r == nullptr)
        return nullptr;
    for (char **s : {&r->allocId, &r->text1, &r->text2, &r->text3})
        freeStr(s);
    // freeArray also frees a demand array whose count is 0, so no separate branch is needed for an
    // empty one.
    freeArray(r->demands, r->demandCount, freeDemand);
    free(r);
    return nullptr;
}

// The callbacks block goes in both modes because the constructor allocates it. The name and
// description are freed only when mode is exactly 1; another non-zero value leaves them alone.
kiv_registerreq_t *kiv_free_registerreq_internal(kiv_registerreq_t *r, int mode)
{
    if (r == nullptr)
        return nullptr;
    if (mode == 1) {
        freeStr(&r->name);
        freeStr(&r->description);
    }
    free(r->callbacks);
    free(r);
    return nullptr;
}

kiv_registerreq_t *kiv_free_registerreq(kiv_registerreq_t *r)
{
    return kiv_free_registerreq_internal(r, 0);
}

// The reply owns its hosts and attribute lists in full, so both are released with their members,
// and both use hostCount as their length.
kiv_allocreply_t *kiv_free_allocreply(kiv_allocreply_t *r)
{
    if (r == nullptr)
        return nullptr;
    freeStr(&r->allocId);
    freeStr(&r->text1);
    kiv_free_host_array(r->hosts, r->hostCount, 1);
    freeHostattrArray(r->hostAttrs, r->hostCount, 1);
    freeStr(&r->text2);
    free(r);
    return nullptr;
}

// withMembers applies to the hosts as well as to the reclaim's own strings, so both levels are
// always released to the same depth.
kiv_reclaim_t *kiv_free_reclaim(kiv_reclaim_t *r, int withMembers)
{
    if (r == nullptr)
        return nullptr;
    kiv_free_host_array(r->hosts, r->hostCount, withMembers);
    if (withMembers) {
        freeStr(&r->allocId);
        freeStr(&r->text1);
    }
    free(r);
    return nullptr;
}

kiv_reclaim_t **kiv_free_reclaim_array(kiv_reclaim_t **rs, int n, int withMembers)
{
    if (rs == nullptr || n <= 0)
        return nullptr;
    return freeArray(rs, n, [&](kiv_reclaim_t *r) { kiv_free_reclaim(r, withMembers); });
}

kiv_allocreclaim_t *kiv_free_allocreclaim(kiv_allocreclaim_t *r)
{
    if (r == nullptr)
        return nullptr;
    freeArray(r->reclaims, r->reclaimCount, [](kiv_reclaim_t *x) { kiv_free_reclaim(x, 1); });
    r->reclaimCount = 0;
    freeStr(&r->text1);
    free(r);
    return nullptr;
}

// Empties the record but keeps it, for a caller that holds it on the stack or wants to reuse it.
// Every pointer is set to null and every array count to 0, so clearing it twice is harmless.
kiv_recoveryinfo_t *kiv_clear_recoveryinfo(kiv_recoveryinfo_t *ri)
{
    if (ri == nullptr)
        return nullptr;
    ri->allocations = kiv_free_allocation_array(ri->allocations, ri->allocationCount);
    ri->allocationCount = 0;
    ri->containers = kiv_free_container_array(ri->containers, ri->containerCount);
    ri->containerCount = 0;
    ri->reclaims = kiv_free_reclaim_array(ri->reclaims, ri->reclaimCount, 1);
    ri->reclaimCount = 0;
    free(ri->reclaimNumbers);
    ri->reclaimNumbers = nullptr;
    return ri;
}

kiv_recoveryinfo_t *kiv_free_recoveryinfo(kiv_recoveryinfo_t *ri)
{
    // The clear step hands back its argument, or null for null, so the two calls chain without a
    // separate test.
    return freeShell(kiv_clear_recoveryinfo(ri));
}

kiv_containerstatechange_t *kiv_free_containerstatechange(kiv_containerstatechange_t *c)
{
    if (c == nullptr)
        return nullptr;
    for (char **s : {&c->containerId, &c->text1, &c->text2})
        freeStr(s);
    return freeShell(c);
}

kiv_hoststatechange_t *kiv_free_hoststatechange(kiv_hoststatechange_t *h)
{
    if (h == nullptr)
        return nullptr;
    for (char **s : {&h->hostName, &h->text1, &h->text2, &h->text3})
        freeStr(s);
    return freeShell(h);
}

// The payload is an untyped pointer, so type alone selects the cast and the matching release. The
// two must agree, and type must not be changed before this call.
kiv_message_t *kiv_free_message(kiv_message_t *m)
{
    if (m == nullptr)
        return nullptr;
    switch (m->type) {
    case DAK_MSG_ALLOCREPLY:
        kiv_free_allocreply(static_cast<kiv_allocreply_t *>(m->data));
        break;
    // Both kinds of reclaim message carry the same payload structure, so they share one release.
    case DAK_MSG_RECLAIM:
    case DAK_MSG_RECLAIM_BACKUP:
        kiv_free_allocreclaim(static_cast<kiv_allocreclaim_t *>(m->data));
        break;
    case DAK_MSG_CONTAINER_STATE:
        kiv_free_containerstatechange(static_cast<kiv_containerstatechange_t *>(m->data));
        break;
    case DAK_MSG_HOST_STATE:
        kiv_free_hoststatechange(static_cast<kiv_hoststatechange_t *>(m->data));
        break;
    // For any other type the payload is not freed, because its layout is not known here; just the
    // message record goes.
    default:
        break;
    }
    m->type = 0;
    m->data = nullptr;
    return freeShell(m);
}

kiv_containerspec_t *kiv_free_containerspec(kiv_containerspec_t *s, int withMembers)
{
    if (s == nullptr)
        return nullptr;
    // The limits are released whatever withMembers says; the flag governs just the strings and the
    // environment list. The array has a fixed length of KIV_RLIMIT_PAIRS instead of a stored
    // count, and unused entries may be null.
    if (s->rlimits != nullptr) {
        for (int i = 0; i < KIV_RLIMIT_PAIRS; i++)
            free(s->rlimits[i]);
        free(s->rlimits);
    }
    if (withMembers) {
        for (char **p : {&s->command, &s->text1, &s->text2, &s->jobController, &s->text3, &s->text4,
                         &s->text5})
            freeStr(p);
        freeList(&s->envCount, &s->env);
    }
    return freeShell(s);
}

kiv_container_t *kiv_free_container(kiv_container_t *c)
{
    if (c == nullptr)
        return nullptr;
    for (char **s : {&c->containerId, &c->tag, &c->allocId, &c->text1, &c->hostName, &c->text2,
                     &c->clientName, &c->text3})
        freeStr(s);
    kiv_free_containerspec(c->spec, 1);
    // The usage record owns two plain arrays, which must go before it. The null test is needed
    // because its fields are read here, while rusage below is a single block that free accepts
    // even when null.
    if (c->usage != nullptr) {
        free(c->usage->processes);
        free(c->usage->numbers);
        free(c->usage);
    }
    free(c->rusage);
    return freeShell(c);
}

kiv_container_t **kiv_free_container_array(kiv_container_t **cs, int n)
{
    // There is no test on n, so an array with a count of 0 is freed too, unlike in the host and
    // reclaim array releases.
    return freeArray(cs, n, kiv_free_container);
}

// The clear functions take the address of the caller's pointer and set it to null, where the free
// functions leave that to an assignment of their result. A null address or an already null pointer
// is ignored.
void kiv_clear_host(kiv_host **h)
{
    if (h == nullptr || *h == nullptr)
        return;
    *h = kiv_free_host_internal(*h, 1);
}

void kiv_clear_hostattr(kiv_hostattr_t **h)
{
    if (h == nullptr || *h == nullptr)
        return;
    *h = freeHostattr(*h, 1);
}

// Does the work of a release with members, but also frees the host array when hostCount is 0, a
// case that kiv_free_host_array would skip.
void kiv_clear_reclaim(kiv_reclaim_t **r)
{
    if (r == nullptr || *r == nullptr)
        return;
    kiv_reclaim_t *x = *r;
    freeStr(&x->allocId);
    freeStr(&x->text1);
    for (int i = 0; x->hosts != nullptr && i < x->hostCount; i++)
        kiv_clear_host(&x->hosts[i]);
    x->hostCount = 0;
    x->flags = 0;
    free(x->hosts);
    free(x);
    *r = nullptr;
}

// ---- Multi-dimensional and query releases ---------------------------------------

kiv_alloc_prefer_host_md *kiv_free_alloc_prefer_host_md(kiv_alloc_prefer_host_md *h)
{
    if (h != nullptr)
        free(h->hostName);
    return freeShell(h);
}

kiv_alloc_prefer_host_md **kiv_free_alloc_prefer_host_array_md(kiv_alloc_prefer_host_md **hs, int n)
{
    return freeArray(hs, n, kiv_free_alloc_prefer_host_md);
}

kiv_attribute_md *kiv_free_kiv_attribute(kiv_attribute_md *a)
{
    if (a == nullptr)
        return nullptr;
    freeStr(&a->name);
    clearValue(&a->value);
    return freeShell(a);
}

kiv_reqattr_md *kiv_free_reqattr(kiv_reqattr_md *r)
{
    if (r == nullptr)
        return nullptr;
    freeArray(r->attributes, r->attributeCount, kiv_free_kiv_attribute);
    return freeShell(r);
}

kiv_reqattr_md *kiv_free_kiv_reqattr_md(kiv_reqattr_md *r)
{
    return kiv_free_reqattr(r);
}

// Drops the allocations and keeps the reply, which belongs to the caller. Resetting the count
// along with the pointer leaves an empty reply that can be cleaned again or refilled.
kiv_allocation_md_info_reply *kiv_clean_allocation_md_info_reply(kiv_allocation_md_info_reply *r)
{
    if (r == nullptr)
        return nullptr;
    r->allocations = kiv_free_allocation_md_array(r->allocations, r->allocationCount);
    r->allocationCount = 0;
    return r;
}

kiv_registerreq *kiv_free_registerreq_md(kiv_registerreq *r)
{
    if (r != nullptr)
        free(r->callbacks);
    return freeShell(r);
}

dak_container_t *dak_clean_container(dak_container_t *c)
{
    return dak_clear_container(c);
}

// This array holds the containers by value in one block, not as pointers. Each element is
// therefore cleaned in place and the block is freed once; freeing single elements would corrupt
// the heap.
dak_container_t *dak_free_container_array(dak_container_t *cs, int n)
{
    if (cs == nullptr)
        return nullptr;
    for (int i = 0; i < n; i++)
        dak_clean_container(&cs[i]);
    return freeShell(cs);
}

kiv_allocation_filter_spec *kiv_free_allocation_filter_spec(kiv_allocation_filter_spec *f) { return freeFilter(f); }
kiv_resplan_filter_spec *kiv_free_resplan_filter_spec(kiv_resplan_filter_spec *f) { return freeFilter(f); }
kiv_decision_filter_spec *kiv_free_decision_filter_spec(kiv_decision_filter_spec *f) { return freeFilter(f); }

kiv_allocinforeq_md *kiv_free_allocinforeq_md(kiv_allocinforeq_md *r)
{
    if (r != nullptr)
        kiv_free_allocation_filter_spec(r->filter);
    return freeShell(r);
}

kiv_resplansinforeq *kiv_free_resplansinforeq(kiv_resplansinforeq *r)
{
    if (r != nullptr)
        kiv_free_resplan_filter_spec(r->filter);
    return freeShell(r);
}

kiv_decisioninforeq *kiv_free_decisioninforeq(kiv_decisioninforeq *r)
{
    // The filters are a pointer array, unlike the single filter of the two requests above, so each
    // one is released before the array.
    if (r != nullptr)
        freeArray(r->filters, r->filterCount, kiv_free_decision_filter_spec);
    return freeShell(r);
}

kiv_rpigroupinforeq_md_t *kiv_free_rpigroupinforeq_md(kiv_rpigroupinforeq_md_t *r)
{
    return freeShell(r);
}

kiv_updateunitreq_md *kiv_free_unitupdatereq_md(kiv_updateunitreq_md *r)
{
    if (r == nullptr)
        return nullptr;
    for (char **s : {&r->allocId, &r->decisionId, &r->text1, &r->requestId})
        freeStr(s);
    kiv_free_kiv_unit(r->unit);
    return freeShell(r);
}

kiv_schedpluginlist *kiv_free_schedpluginlist(kiv_schedpluginlist *l)
{
    if (l == nullptr)
        return nullptr;
    freeArray(l->plugins, l->pluginCount, [](kiv_schedplugin *p) {
        if (p == nullptr)
            return;
        free(p->text1);
        free(p->text2);
        free(p->text3);
        // Needs the plugin record intact, since it writes the reset count and pointer back into
        // it, so it has to run before p is freed.
        freeList(&p->listCount, &p->list);
        free(p);
    });
    l->pluginCount = 0;
    return freeShell(l);
}

kiv_topo *kiv_free_topo(kiv_topo *t)
{
    if (t == nullptr)
        return nullptr;
    freeStr(&t->text1);
    freeStr(&t->text2);
    t->number1 = t->number2 = 0;
    return freeShell(t);
}

// Called directly and also for the policies nested in demands and in inter-sub-demand policies, so
// a change here affects all of those releases.
kiv_topo_policy *kiv_free_topo_policy(kiv_topo_policy *p)
{
    if (p == nullptr)
        return nullptr;
    p->topo = kiv_free_topo(p->topo);
    p->number1 = p->number2 = 0;
    return freeShell(p);
}

kiv_inter_sub_demand_policy *kiv_free_inter_sub_demand_policy(kiv_inter_sub_demand_policy *p)
{
    if (p == nullptr)
        return nullptr;
    freeList(&p->stringCount, &p->strings);
    p->policy = kiv_free_topo_policy(p->policy);
    return freeShell(p);
}

// ---- Copies ---------------------------------------------------------------------

kiv_alloc_prefer_host_md *kiv_copy_prefer_host_md(const kiv_alloc_prefer_host_md *h)
{
    if (h == nullptr)
        return nullptr;
    auto *c = static_cast<kiv_alloc_prefer_host_md *>(calloc(1, sizeof(kiv_alloc_prefer_host_md)));
    if (c == nullptr)
        return nullptr;
    c->number = h->number;
    if (!dupStr(&c->hostName, h->hostName))
        return kiv_free_alloc_prefer_host_md(c);
    return c;
}

// Fills an existing value and returns 0 or -1. An old string in dst is overwritten without being
// freed, so dst should be fresh or already cleared.
int copyKivAttr(kiv_value *dst, const kiv_value *src)
{
    if (dst == nullptr || src == nullptr)
        return -1;
    dst->type = src->type;
    // Non-string data lives inside the union, so plain assignment copies it. A string needs its
    // own duplicate; sharing the pointer would lead to a double free when both values are cleared.
    if (src->type != DAK_VALUE_STRING) {
        dst->value = src->value;
        return 0;
    }
    if (!dupStr(&dst->value.str, src->value.str)) {
        kiv::setErr(2);
        return -1;
    }
    return 0;
}

kiv_value *kiv_copy_value(const kiv_value *v)
{
    if (v == nullptr)
        return nullptr;
    auto *c = static_cast<kiv_value *>(calloc(1, sizeof(kiv_value)));
    if (c == nullptr)
        return nullptr;
    // A failure here means the string was not duplicated, so the record owns nothing yet and
    // freeing the shell is enough.
    if (copyKivAttr(c, v) != 0)
        return freeShell(c);
    return c;
}

kiv_unit_md *kiv_copy_unit_md(const kiv_unit_md *u)
{
    if (u == nullptr)
        return nullptr;
    auto *c = static_cast<kiv_unit_md *>(calloc(1, sizeof(kiv_unit_md)));
    if (c == nullptr)
        return nullptr;
    if (!copyArray(&c->valueCount, &c->values, u->valueCount, u->values, kiv_copy_value))
        return kiv_free_kiv_unit(c);
    // A negative source count may be carried over into the copy; it is normalised to 0 so that
    // later loops and writers see a plain empty unit.
    if (c->valueCount < 0)
        c->valueCount = 0;
    return c;
}

kiv_linger_tag_md *kiv_copy_linger_tag_md(const kiv_linger_tag_md *t)
{
    if (t == nullptr)
        return nullptr;
    auto *c = static_cast<kiv_linger_tag_md *>(calloc(1, sizeof(kiv_linger_tag_md)));
    if (c == nullptr)
        return nullptr;
    c->number1 = t->number1;
    bool ok = dupStr(&c->text1, t->text1);
    // The nested tag is optional: without one, ok keeps the result of the text copy and c->tag
    // stays null. The && chain also makes sure that c->tag is not used when its own allocation has
    // failed.
    if (ok && t->tag != nullptr) {
        c->tag = static_cast<dak_lingertag *>(calloc(1, sizeof(dak_lingertag)));
        ok = c->tag != nullptr && dupStr(&c->tag->tag1, t->tag->tag1)
            && dupStr(&c->tag->tag2, t->tag->tag2);
    }
    // The partial copy is taken apart by hand. Zeroed allocation means that strings not reached
    // yet are null, so freeing them is harmless.
    if (!ok) {
        free(c->text1);
        if (c->tag != nullptr) {
            free(c->tag->tag1);
            free(c->tag->tag2);
            free(c->tag);
        }
        return freeShell(c);
    }
    return c;
}

// A null result has two meanings, no table in the source or no memory, so success is reported
// through ok. It is left untouched for a null source, which is why the caller must start it at
// true.
static kiv_alloc_share_by_use_table *copyShareTable(const kiv_alloc_share_by_use_table *t, bool *ok)
{
    if (t == nullptr)
        return nullptr;
    auto *c = static_cast<kiv_alloc_share_by_use_table *>(calloc(1, sizeof(*t)));
    if (c == nullptr) {
        *ok = false;
        return nullptr;
    }
    c->secondTotal = t->secondTotal;
    c->firstTotal = t->firstTotal;
    *ok = copyArray(&c->entryCount, &c->entries, t->entryCount, t->entries,
                    [](const kiv_share_by_use_entry *e) {
                        // malloc is enough here because the assignment below overwrites the entire
                        // entry, so there is nothing to zero first.
                        auto *n = static_cast<kiv_share_by_use_entry *>(malloc(sizeof(*e)));
                        if (n != nullptr)
                            *n = *e;
                        return n;
                    });
    // The table is returned even when copying its entries failed and ok is false. The caller
    // stores it in the new sub-demand first, so that the cleanup there can reach it.
    return c;
}

kiv_alloc_sub_demand_md *kiv_copy_sub_demand_md(const kiv_alloc_sub_demand_md *d)
{
    if (d == nullptr)
        return nullptr;
    auto *c = static_cast<kiv_alloc_sub_demand_md *>(calloc(1, sizeof(kiv_alloc_sub_demand_md)));
    if (c == nullptr)
        return nullptr;
    c->maxUnits = d->maxUnits;
    c->number1 = d->number1;
    c->number2 = d->number2;
    c->number3 = d->number3;
    c->number4 = d->number4;
    c->number5 = d->number5;
    c->number6 = d->number6;
    bool tableOk = true;
    // The chain stops at the first failure, leaving the later fields null for the release. For the
    // optional unit, a null source counts as success and a null copy of a real unit as failure.
    // The share table uses the comma operator: the result is stored first, and tableOk then
    // decides whether to go on.
    bool ok = dupStr(&c->name, d->name) && dupStr(&c->resourceRequirement, d->resourceRequirement)
        && copyArray(&c->preferHostCount, &c->preferHosts, d->preferHostCount, d->preferHosts,
                     kiv_copy_prefer_host_md)
        && (d->unit == nullptr || (c->unit = kiv_copy_unit_md(d->unit)) != nullptr)
        && copyArray(&c->lingerTagCount, &c->lingerTags, d->lingerTagCount, d->lingerTags,
                     kiv_copy_linger_tag_md)
        && ((c->shareByUseTable = copyShareTable(d->shareByUseTable, &tableOk)), tableOk)
        && kiv::copyStringList(&c->textCount, &c->texts, d->textCount, d->texts);
    if (!ok)
        return kiv_free_subdemand_md(c);
    return c;
}

kiv_decision_md *kiv_copy_decision(const kiv_decision_md *d)
{
    if (d == nullptr)
        return nullptr;
    auto *c = static_cast<kiv_decision_md *>(calloc(1, sizeof(kiv_decision_md)));
    if (c == nullptr)
        return nullptr;
    c->number1 = d->number1;
    c->number2 = d->number2;
    c->number3 = d->number3;
    // Numbers are copied before this point because they cannot fail. Everything that allocates is
    // in one chain, so a single exit below handles any failure, for instance a host name that
    // could not be duplicated after two ids were.
    bool ok = dupStr(&c->decisionId, d->decisionId) && dupStr(&c->allocId, d->allocId)
        && dupStr(&c->text1, d->text1) && dupStr(&c->hostName, d->hostName)
        && dupStr(&c->text2, d->text2) && dupStr(&c->text3, d->text3)
        && (d->unit == nullptr || (c->unit = kiv_copy_unit_md(d->unit)) != nullptr)
        && kiv::copyStringList(&c->textCount, &c->texts, d->textCount, d->texts);
    if (!ok)
        return kiv_free_decision_md(c);
    return c;
}

// The deepest copy on the reply side: each decision goes through kiv_copy_decision, which in turn
// copies its unit and values. The result shares no decision with the source, so either can be
// released first.
kiv_allocation_md *kiv_copy_allocation_md(const kiv_allocation_md *a)
{
    if (a == nullptr)
        return nullptr;
    auto *c = static_cast<kiv_allocation_md *>(calloc(1, sizeof(kiv_allocation_md)));
    if (c == nullptr)
        return nullptr;
    bool ok = dupStr(&c->allocId, a->allocId)
        && copyArray(&c->decisionCount, &c->decisions, a->decisionCount, a->decisions,
                     kiv_copy_decision)
        && dupStr(&c->text1, a->text1) && dupStr(&c->text2, a->text2);
    if (!ok)
        return kiv_free_allocation_md(c);
    return c;
}

kiv_attribute_md *kiv_copy_attribute(const kiv_attribute_md *a)
{
    if (a == nullptr)
        return nullptr;
    auto *c = static_cast<kiv_attribute_md *>(calloc(1, sizeof(kiv_attribute_md)));
    if (c == nullptr)
        return nullptr;
    if (!dupStr(&c->name, a->name) || copyKivAttr(&c->value, &a->value) != 0)
        return kiv_free_kiv_attribute(c);
    return c;
}

kiv_reqattr_md *kiv_copy_reqattr(const kiv_reqattr_md *r)
{
    if (r == nullptr)
        return nullptr;
    auto *c = static_cast<kiv_reqattr_md *>(calloc(1, sizeof(kiv_reqattr_md)));
    if (c == nullptr)
        return nullptr;
    if (!copyArray(&c->attributeCount, &c->attributes, r->attributeCount, r->attributes,
                   kiv_copy_attribute))
        return kiv_free_kiv_reqattr_md(c);
    return c;
}

// Duplicates a whole request, with sub-demands, dimension names and required attributes, so the
// copy can outlive the original.
kiv_allocreq_md *kiv_dup_allocreq_md(const kiv_allocreq_md *r)
{
    if (r == nullptr)
        return nullptr;
    kiv_allocreq_md *c = kiv_alloc_allocreq_md();
    if (c == nullptr)
        return nullptr;
    c->flags = r->flags;
    c->maxUnitsPerHost = r->maxUnitsPerHost;
    c->number1 = r->number1;
    c->number2 = r->number2;
    bool ok = dupStr(&c->name, r->name) && dupStr(&c->consumer, r->consumer)
        && dupStr(&c->resourcePlanName, r->resourcePlanName)
        && copyArray(&c->subDemandCount, &c->subDemands, r->subDemandCount, r->subDemands,
                     kiv_copy_sub_demand_md)
        && kiv::copyStringList(&c->dimensionCount, &c->dimensionNames, r->dimensionCount,
                               r->dimensionNames)
        && (r->reqAttr == nullptr || (c->reqAttr = kiv_copy_reqattr(r->reqAttr)) != nullptr);
    if (!ok) {
        // Many of the nested copies fail without setting an error, so it is set here once for
        // whichever step failed. The release then runs with its second argument at 1, since the
        // strings in c are duplicates made here.
        kiv::setErr(2);
        return kiv_free_allocreq_md(c, 1);
    }
    return c;
}

kiv_topo *kiv_copy_topo(const kiv_topo *t)
{
    if (t == nullptr)
        return nullptr;
    auto *c = newRecord<kiv_topo>();
    if (c == nullptr)
        return nullptr;
    c->number1 = t->number1;
    c->number2 = t->number2;
    if (!dupStr(&c->text1, t->text1) || !dupStr(&c->text2, t->text2)) {
        // newRecord sets the error for the record itself, but not for the strings, hence the
        // explicit call.
        kiv::setErr(2);
        return kiv_free_topo(c);
    }
    return c;
}

kiv_topo_policy *kiv_copy_topo_policy(const kiv_topo_policy *p)
{
    if (p == nullptr)
        return nullptr;
    auto *c = newRecord<kiv_topo_policy>();
    if (c == nullptr)
        return nullptr;
    c->number1 = p->number1;
    c->number2 = p->number2;
    // No error is set on this path because kiv_copy_topo has already done so. A policy without a
    // topo skips the copy and succeeds.
    if (p->topo != nullptr && (c->topo = kiv_copy_topo(p->topo)) == nullptr)
        return kiv_free_topo_policy(c);
    return c;
}

kiv_inter_sub_demand_policy *kiv_copy_inter_sub_demand_policy(const kiv_inter_sub_demand_policy *p)
{
    if (p == nullptr)
        return nullptr;
    auto *c = newRecord<kiv_inter_sub_demand_policy>();
    if (c == nullptr)
        return nullptr;
    if (!kiv::copyStringList(&c->stringCount, &c->strings, p->stringCount, p->strings)
        || (p->policy != nullptr && (c->policy = kiv_copy_topo_policy(p->policy)) == nullptr)) {
        kiv::setErr(2);
        return kiv_free_inter_sub_demand_policy(c);
    }
    return c;
}

// ---- Container usage reports ----------------------------------------------------

int dak_copy_containerrusage_rpt(dak_container_rusage_rpt *dst, const dak_container_rusage_rpt *src)
{
    if (dst == nullptr || src == nullptr)
        return -1;
    // A negative variable count is treated as 0. The conditional turns the true or false of the
    // two copies into the 0 or -1 that the rest of the function works with.
    int rc = kiv::copyStringList(&dst->envNum, &dst->envVariables, src->envNum < 0 ? 0 : src->envNum,
                                 src->envVariables) && dupStr(&dst->containerId, src->containerId)
        ? 0
        : -1;
    if (rc == 0)
        rc = dak_copy_containerRusage(&dst->containerUsage, &src->containerUsage);
    // Docker usage is copied only from this header version on, and only when there is a positive
    // count with an actual array. In other cases the step is skipped and the result stays 0.
    if (rc == 0 && dak_header_version >= 0x30200 && src->dockerUsageNum > 0
        && src->dockerUsages != nullptr) {
        dst->dockerUsages = static_cast<dak_dockerContainerRusage *>(
            calloc(static_cast<size_t>(src->dockerUsageNum), sizeof(dak_dockerContainerRusage)));
        if (dst->dockerUsages == nullptr) {
            rc = -1;
        } else {
            // Set once the array exists and before the elements are copied, so a failure in the
            // loop leaves a count that matches the allocated length. Elements not reached are
            // still zero from calloc.
            dst->dockerUsageNum = src->dockerUsageNum;
            for (int i = 0; i < src->dockerUsageNum && rc == 0; i++)
                rc = dak_copy_dockerContainerRusage(&dst->dockerUsages[i], &src->dockerUsages[i]);
        }
    }
    // One exit for failures at any stage, so the caller gets either a complete report or one that
    // has been cleared.
    if (rc != 0)
        dak_clear_containerrusage_rpt(dst);
    return rc;
}

int dak_copy_containerrusage_rpts(dak_container_rusage_rpts *dst, const dak_container_rusage_rpts *src)
{
    if (dst == nullptr || src == nullptr)
        return -1;
    // A negative count is read as empty: with rptCount -1, n becomes 0, dst is left with no
    // reports and the call returns 0. A positive count with a null array ends the same way.
    int n = src->rptCount < 0 ? 0 : src->rptCount;
    // Overwrites dst without freeing what it held, so a used record has to be cleared by the
    // caller first. In return dst is well defined on every later exit.
    dst->rptCount = 0;
    dst->rpts = nullptr;
    if (n == 0 || src->rpts == nullptr)
        return 0;
    dst->rpts = static_cast<dak_container_rusage_rpt *>(calloc(static_cast<size_t>(n),
                                                              sizeof(dak_container_rusage_rpt)));
    if (dst->rpts == nullptr)
        return -1;
    // Stored before the loop so that the clear on failure covers the full array. If report 2 of 5
    // fails, the first is released, and the later three are still zeroed.
    dst->rptCount = n;
    for (int i = 0; i < n; i++)
        if (dak_copy_containerrusage_rpt(&dst->rpts[i], &src->rpts[i]) != 0) {
            dak_clear_containerrusage_rpts(dst);
            return -1;
        }
    return 0;
}

containerUsageUpdate *dak_dup_containerusageupdate(const containerUsageUpdate *u)
{
    if (u == nullptr)
        return nullptr;
    auto *c = static_cast<containerUsageUpdate *>(calloc(1, sizeof(containerUsageUpdate)));
    if (c == nullptr)
        return nullptr;
    dupStr(&c->text1, u->text1);
    // The reports sit inside the update record by value, so they are filled in place. Their count
    // and pointer are reset by the callee before anything is copied.
    dak_copy_containerrusage_rpts(&c->reports, &u->reports);
    return c;
}

}  // extern "C"
