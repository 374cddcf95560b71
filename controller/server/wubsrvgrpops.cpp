// What the group requests are built from: the checks that refuse a change with the
// names at fault, the membership changes (refused when they would close a dependency
// ring), the group records of the query, and the binding of conditional dependencies
// to the groups they name.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "controller/server/wubsrvgrp.h"
#include "foundation/libsyslog.h"

namespace {

using kiv::model::nameOf;
using kiv::server::gcalloc;
using kiv::server::gstrdup;

// Decides whether a group change is allowed and carries it out on the records. Checks collect the
// names at fault in a Refusal, whose settle turns them into the 0 or 1 result and the record
// handed back. Adding and replacing members test for dependency rings when the group has
// dependents, by letting ckeckCircularDependency search the registered groups while the new names
// are tentatively in place, then commit or undo the whole change. Membership changes are mirrored
// on the service through updateSrvgrp4Srv. bindEntries fills the dependent lists on which these
// decisions rest.
constexpr int kUnregisteredMember = 115;
constexpr int kDependentNotDefined = 123;
constexpr int kDependents = 121;
constexpr int kNotMember = 122;
constexpr int kRing = 124;
constexpr int kBadArguments = 1;

// A refusal record: the group's name and room for n names.
struct Refusal {
    // There is no destructor: settle has to run exactly once on every path after construction, as
    // it either gives this record away or frees it. That is why the functions below make their
    // early returns before they build a Refusal.
    wub_service_group_info *info;
    Refusal(const char *group, int n)
    {
        info = static_cast<wub_service_group_info *>(gcalloc(1, sizeof(wub_service_group_info)));
        info->name = gstrdup(group != nullptr ? group : "");
        // At least one slot is asked for, so a count of zero does not become an allocation of zero
        // elements.
        info->members = static_cast<char **>(gcalloc(static_cast<size_t>(n > 0 ? n : 1), sizeof(char *)));
    }
    // Does not check the room left: n must be at least the number of names that can be added.
    // Callers pass the request's memberCount or the length of the dependent list and add at most
    // one name per entry.
    void add(const char *name) { info->members[info->memberCount++] = gstrdup(name); }
    bool any() const { return info->memberCount > 0; }
    // Hands the record to the caller when it names anything, else frees it.
    int settle(wub_service_group_info **out, int *status, int code)
    {
        // The result follows the checks, not the usual error style: 0 means refused, 1 means
        // nothing was at fault. *status is written only on a refusal.
        if (any()) {
            *out = info;
            *status = code;
            return 0;
        }
        wub_free_srvgrp_info(info);
        *out = nullptr;
        return 1;
    }
};

template <class Fn>
void eachName(list_t *l, Fn fn)
{
    if (l == nullptr)
        return;
    auto *end = reinterpret_cast<wub_service_name_t *>(l);
    // The successor is read before fn runs, so fn may unlink or free the entry it is given.
    for (auto *e = reinterpret_cast<wub_service_name_t *>(l->forw), *next = e->forw; e != end;
         e = next, next = e->forw)
        fn(e);
}

// The pointers are borrowed from the request and are valid only as long as it is. Null entries are
// left out, so the result can be shorter than memberCount.
std::vector<const char *> requested(const wub_service_group_info *r)
{
    std::vector<const char *> out;
    for (int i = 0; r->members != nullptr && i < r->memberCount; i++)
        if (r->members[i] != nullptr)
            out.push_back(r->members[i]);
    return out;
}

bool hasDependents(const wub_srvgrp_t *g)
{
    // A ring through a group needs a service that depends on the group; without one, the
    // membership changes skip the ring search.
    return g->dependentList != nullptr && g->dependentList->count > 0;
}

// The chain by which service would close a ring once it is a member, or null.
char *ringThrough(wub_service_t *service)
{
    // With no visited table, only a way back to the service itself counts. Say A depends on group
    // G and B depends on A: once B is in G, the search goes from B to A, through G to its members,
    // and meets B again.
    return ckeckCircularDependency(service, nullptr, nullptr, nameOf(service), nullptr);
}

void logRing(const char *fn, const char *service, const char *chain, const char *group)
{
    dak_syslog(3, "%s: service <%s> will lead to ring dependency <%s> after being added to service group <%s>", fn,
               service, chain, group);
}

// Tests name, just made a member of g's list, for a ring: true (logged, named in
// the refusal) when it closes one.
bool closesRing(const char *fn, wub_srvgrp_t *g, const char *name, Refusal &refusal)
{
    wub_service_t *s = getService(name);
    // A name without a registered service has no antecedents to follow, so it cannot be shown to
    // close a ring and is let through.
    if (s == nullptr)
        return false;
    char *chain = ringThrough(s);
    if (chain == nullptr)
        return false;
    logRing(fn, name, chain, g->name);
    // The chain is a new string made for the log line; the refusal carries just the service name.
    std::free(chain);
    refusal.add(name);
    return true;
}

void unlinkGroup(wub_srvgrp_t *g)
{
    hashrm(wub->serviceGroups, g->name);
    listrm(wub->serviceGroupList, g);
}

// Registers without the name checks of addServiceGroup. The caller must have unlinked any group of
// the same name first, as updateServiceInGroup does when it swaps two records.
void linkGroup(wub_srvgrp_t *g)
{
    listpush(wub->serviceGroupList, g);
    hashinstall(wub->serviceGroups, g->name, g);
}

// Binds to its group each conditional entry of every service that names a registered
// group (only) and, with onlyUnbound, is not bound yet.
void bindEntries(const wub_srvgrp_t *only, bool onlyUnbound)
{
    list_t *l = wub->serviceList;
    for (auto *s = reinterpret_cast<wub_service_t *>(l->forw); s != reinterpret_cast<wub_service_t *>(l);
         s = s->forw) {
        wub_service_dependency *d = s->policy != nullptr ? s->policy->dependency : nullptr;
        for (int i = 0; d != nullptr && d->conditional != nullptr && i < d->conditionalCount; i++) {
            wub_service_depCondSrc &c = d->conditional[i];
            // addDependentSrv2Srvgrp does not look for duplicates, so after start-up this test is
            // what keeps an entry that is already bound from being listed a second time.
            if (c.name == nullptr || (onlyUnbound && c.isServiceGroup))
                continue;
            wub_srvgrp_t *g = getServiceGroup(c.name);
            if (g == nullptr || (only != nullptr && g != only))
                continue;
            // The mark on the entry and the name in the group's dependentList are set together;
            // setting one alone would make the ring and delete checks disagree with the service's
            // policy.
            c.isServiceGroup = 1;
            addDependentSrv2Srvgrp(nameOf(s), g);
        }
    }
}

bool runsDocker(const wub_service_t *s)
{
    const wub_service_context *ctx = s->context;
    // One instance definition with a container is enough; null slots and definitions without an
    // activity are passed over.
    for (int i = 0; ctx != nullptr && ctx->instanceDefs != nullptr && i < ctx->instanceDefCount; i++) {
        const wub_service_instance_def *def = ctx->instanceDefs[i];
        if (def != nullptr && def->activity != nullptr && def->activity->dockerContainerNum > 0)
            return true;
    }
    return false;
}

constexpr const char *kTooLong = "is too long";
constexpr const char *kNotUtf8 = "is not valid UTF-8";

// The length of the UTF-8 sequence a lead byte opens; 0 for a byte that opens none.
size_t sequenceLength(unsigned lead)
{
    // Continuation bytes (0x80 to 0xBF) and 0xF8 upwards open nothing. Leads such as 0xC0 or 0xF5
    // do get a length here; groupTextFault refuses them later by the value they decode to.
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC0 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF7)
        return 4;
    return 0;
}

// The characters of the XML 1.0 Char production.
bool xmlCarries(uint32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD)
           || (c >= 0x10000 && c <= 0x10FFFF);
}

}  // namespace

namespace kiv::server {

const char *groupTextFault(const char *text, size_t limit, size_t *at)
{
    *at = 0;
    if (text == nullptr)
        return nullptr;
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    size_t n = std::strlen(text);
    // Exactly limit bytes still pass. The length is tested first, so an oversized text is reported
    // as such whatever bytes it holds.
    if (n > limit) {
        *at = limit;
        return kTooLong;
    }
    // The smallest code point each length may encode; anything below is overlong.
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    for (size_t i = 0; i < n;) {
        *at = i;
        unsigned lead = p[i];
        size_t len = sequenceLength(lead);
        // The second test catches a sequence cut off by the end of the text before its missing
        // bytes are read; i is below n here, so the subtraction cannot wrap.
        if (len == 0 || n - i < len)
            return kNotUtf8;
        // The shift leaves the payload bits of the lead: 0x1F, 0x0F or 0x07 for lengths 2, 3 and
        // 4. For the bytes C3 A9, the lead gives 3 and the loop makes 3 << 6 | 0x29 = 0xE9.
        uint32_t c = len == 1 ? lead : lead & (0x7Fu >> len);
        for (size_t k = 1; k < len; k++) {
            if ((p[i + k] & 0xC0) != 0x80)
                return kNotUtf8;
            c = c << 6 | (p[i + k] & 0x3Fu);
        }
        // Bytes C0 80 decode to 0, below the 0x80 that two bytes must reach, so they are overlong;
        // ED A0 80 decodes to 0xD800, a surrogate. Both are well formed byte by byte and are
        // caught only here.
        if (c < kLeast[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return kNotUtf8;
        if (!xmlCarries(c))
            return "holds a character that XML cannot carry";
        i += len;
    }
    return nullptr;
}

int descriptionRefusal(const char *fn, const wub_service_group_info *request)
{
    size_t at = 0;
    const char *why = groupTextFault(request->description, kMaxGroupDescription, &at);
    if (why == nullptr)
        return 0;
    // Compares pointers, not text, which works because groupTextFault returns this very constant;
    // returning an equal literal there would lead to the wrong message.
    if (why == kTooLong)
        dak_syslog(3, "%s: the description of service group <%s> %s: %zu bytes, more than %zu", fn, request->name,
                   why, std::strlen(request->description), kMaxGroupDescription);
    else
        dak_syslog(3, "%s: the description of service group <%s> %s at byte %zu", fn, request->name, why, at);
    return kBadArguments;
}

}  // namespace kiv::server

extern "C" {

int servicesIsValid(int mode, wub_service_group_info *request, wub_service_group_info **info, int *status)
{
    *info = nullptr;
    if (request == nullptr || request->memberCount <= 0)
        return 1;
    // In mode 1 an unknown group leaves g null, and then every name in the request is refused with
    // 122.
    wub_srvgrp_t *g = mode == 1 ? getServiceGroup(request->name) : nullptr;
    Refusal refusal(request->name, request->memberCount);
    for (const char *name : requested(request)) {
        bool ok = mode == 1 ? g != nullptr && hashlookup(g->serviceHash, name) != nullptr : getService(name) != nullptr;
        if (!ok)
            refusal.add(name);
    }
    return refusal.settle(info, status, mode == 1 ? kNotMember : kUnregisteredMember);
}

int canUpdateServiceGroup(wub_srvgrp_t *g, wub_service_group_info **info, int *status)
{
    static const char fn[] = "canUpdateServiceGroup()";
    *info = nullptr;
    if (g == nullptr || !hasDependents(g))
        return 1;
    Refusal refusal(g->name, g->dependentList->count);
    eachName(g->dependentList, [&](wub_service_name_t *e) {
        wub_service_t *s = getService(e->name);
        // A dependent that is no longer registered is logged and does not block the change.
        if (s == nullptr) {
            dak_syslog(4, "%s: service <%s> in service group <%s> does not exist", fn, kiv::model::orEmpty(e->name),
                       g->name);
            return;
        }
        if (s->state != SERVICE_DEFINED)
            refusal.add(e->name);
    });
    return refusal.settle(info, status, kDependentNotDefined);
}

int canDeleteServiceGroup(wub_srvgrp_t *g, wub_service_group_info **info, int *status)
{
    *info = nullptr;
    if (g == nullptr || !hasDependents(g))
        return 1;
    Refusal refusal(g->name, g->dependentList->count);
    // Unlike canUpdateServiceGroup, this looks at neither state nor registration: one name in the
    // list is enough to refuse the delete.
    eachName(g->dependentList, [&](wub_service_name_t *e) { refusal.add(e->name); });
    return refusal.settle(info, status, kDependents);
}

int addServiceToServiceGroup(wub_service_group_info *request, wub_service_group_info **info, int *status)
{
    static const char fn[] = "addServiceToServiceGroup()";
    *info = nullptr;
    wub_srvgrp_t *g = request != nullptr ? getServiceGroup(request->name) : nullptr;
    if (g == nullptr || request->memberCount <= 0)
        return 0;
    std::vector<const char *> names = requested(request);
    // No ring can run through this group, so the names are appended at once and cannot be refused
    // here.
    if (!hasDependents(g)) {
        for (const char *name : names)
            if (kiv::server::appendMember(g, name))
                updateSrvgrp4Srv(0, name, g->name);
        return 0;
    }
    // Each new name goes to the front of the list, outside the table, while its ring
    // is tested, so that the search sees it as a member.
    Refusal refusal(g->name, request->memberCount);
    // The table does not hold the tentative names yet, so this set is what stops a name given
    // twice in the request from being queued twice, or refused twice.
    std::set<std::string> taken;
    std::vector<wub_service_name_t *> front;
    for (const char *name : names) {
        if (hashlookup(g->serviceHash, name) != nullptr || !taken.insert(name).second)
            continue;
        auto *e = static_cast<wub_service_name_t *>(gcalloc(1, sizeof(wub_service_name_t)));
        e->name = gstrdup(name);
        listenque(g->ServiceList, e);
        if (closesRing(fn, g, name, refusal)) {
            listrm(g->ServiceList, e);
            wub_free_service_name(e);
            continue;
        }
        // Accepted names stay in the list while later ones are tested, so the search sees the
        // group as it would be after the change.
        front.push_back(e);
    }
    // Settled before anything is committed, which makes the change all or nothing: for B and C
    // where only C closes a ring, B is taken out again as well and the refusal names C alone.
    bool refused = refusal.settle(info, status, kRing) == 0;
    for (wub_service_name_t *e : front) {
        if (refused) {
            listrm(g->ServiceList, e);
            wub_free_service_name(e);
        } else {
            // The name now enters the table that membership look-ups use. Since entries were
            // queued at the front, B and C end up as C, B and then the old members, whereas the
            // branch without dependents appends them.
            hashinstall(g->serviceHash, e->name, reinterpret_cast<void *>(1));
            updateSrvgrp4Srv(0, e->name, g->name);
        }
    }
    return refused ? -1 : 0;
}

int updateServiceInGroup(wub_service_group_info *request, wub_service_group_info **info, int *status)
{
    static const char fn[] = "updateServiceInGroup()";
    *info = nullptr;
    wub_srvgrp_t *g = request != nullptr ? getServiceGroup(request->name) : nullptr;
    if (g == nullptr)
        return 0;
    std::vector<const char *> names = requested(request);
    if (hasDependents(g)) {
        // The new members are tried in a stand-in group of the same name, so that the
        // search follows them instead of the members of today.
        Refusal refusal(g->name, request->memberCount);
        wub_srvgrp_t *trial = kiv::server::newServiceGroup(g->name, nullptr);
        // The two records share one name and so one table key; the real group has to leave before
        // the trial one is linked. Until the swap back, getServiceGroup gives the trial group.
        unlinkGroup(g);
        linkGroup(trial);
        for (const char *name : names)
            if (kiv::server::appendMember(trial, name) && closesRing(fn, trial, name, refusal))
                kiv::server::removeMember(trial, name);
        unlinkGroup(trial);
        // The real group is restored before the verdict is read, so it is registered on both
        // outcomes. Linking appends it, so it moves to the end of serviceGroupList, and with it in
        // the file and the group query.
        linkGroup(g);
        wub_free_srvgrp(trial);
        if (refusal.settle(info, status, kRing) == 0)
            return -1;
    }
    // The old members are told first, because their names are freed with the list on the next
    // line.
    eachName(g->ServiceList, [&](wub_service_name_t *e) { updateSrvgrp4Srv(1, e->name, g->name); });
    listfree(g->ServiceList, [](void *e) { wub_free_service_name(static_cast<wub_service_name_t *>(e)); });
    hashreffree(g->serviceHash);
    g->ServiceList = listmake("service list");
    // The same bucket count as newServiceGroup uses; list and table are both started afresh so
    // that they agree again.
    g->serviceHash = hashmake(101);
    // appendMember is false for a name repeated in the request, so the service is told once. With
    // no names the group ends up empty.
    for (const char *name : names)
        if (kiv::server::appendMember(g, name))
            updateSrvgrp4Srv(0, name, g->name);
    return 0;
}

int removeServicesFromServiceGroup(wub_service_group_info *request)
{
    wub_srvgrp_t *g = request != nullptr ? getServiceGroup(request->name) : nullptr;
    if (g == nullptr)
        return 0;
    // Copies are needed: removeMember frees the entry that owns the name, and the name is still
    // used afterwards to update the service.
    std::vector<std::string> names;
    if (request->memberCount <= 0)
        eachName(g->ServiceList, [&](wub_service_name_t *e) { names.emplace_back(e->name); });
    else
        for (const char *name : requested(request))
            names.emplace_back(name);
    for (const std::string &name : names)
        if (kiv::server::removeMember(g, name.c_str()))
            updateSrvgrp4Srv(1, name.c_str(), g->name);
    return 0;
}

int fillSrvgrpInfo(wub_service_group_info *info, wub_srvgrp_t *g)
{
    *info = wub_service_group_info{};
    // The record is filled from scratch and gets its own copies of the strings; whatever it
    // pointed to before is not freed.
    info->name = gstrdup(g->name);
    info->description = gstrdup(g->Description);
    int n = g->ServiceList != nullptr ? g->ServiceList->count : 0;
    if (n > 0)
        info->members = static_cast<char **>(gcalloc(static_cast<size_t>(n), sizeof(char *)));
    wub_clear_rusage(&info->rusage);
    bool docker = false;
    eachName(g->ServiceList, [&](wub_service_name_t *e) {
        info->members[info->memberCount++] = gstrdup(e->name);
        // A member without a registered service is still listed by name but adds nothing to the
        // usage.
        if (wub_service_t *s = getService(e->name)) {
            updateUsageFromSrv(&info->rusage, s);
            docker = docker || runsDocker(s);
        }
    });
    // The usage of a docker container is not measured as a process's.
    if (docker) {
        // One docker member is enough to replace the group's sums for these four fields by -1,
        // even when other members contributed real figures.
        info->rusage.usageGauge1 = -1.0f;
        info->rusage.usageGauge2 = -1.0f;
        info->rusage.usageGauge3 = -1.0f;
        info->rusage.usageCounter1Total = -1;
    }
    return 0;
}

int fillSrvgrpReply(wub_service_group_info_reply *reply)
{
    *reply = wub_service_group_info_reply{};
    // Without groups the reply stays zeroed, with a null array and a count of 0, and nothing is
    // allocated.
    int n = wub->serviceGroupList->count;
    if (n == 0)
        return 0;
    reply->groups = static_cast<wub_service_group_info *>(gcalloc(static_cast<size_t>(n), sizeof(wub_service_group_info)));
    list_t *l = wub->serviceGroupList;
    for (auto *g = reinterpret_cast<wub_srvgrp_t *>(l->forw); g != reinterpret_cast<wub_srvgrp_t *>(l); g = g->forw)
        fillSrvgrpInfo(&reply->groups[reply->count++], g);
    return 0;
}

void fillDependentSrv2Srvgrp(void)
{
    // Binds entries whatever their mark says, so a second run would list each dependent twice; it
    // belongs once at start-up, after services and groups are loaded.
    if (wub != nullptr)
        bindEntries(nullptr, false);
}

void fillNewDependentSrv2Srvgrp(wub_srvgrp_t *group)
{
    // Skipping bound entries makes this repeatable for one group, which must already be
    // registered, since entries are matched through getServiceGroup.
    if (wub != nullptr && group != nullptr)
        bindEntries(group, true);
}

}  // extern "C"
