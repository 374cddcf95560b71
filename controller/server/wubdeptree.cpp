// Walks over a service's conditional dependencies for the request handlers: the
// control permission over the antecedents that would be started on the user's
// behalf, their automatic start, and whether any service depends on a given one;
// and the two cross-references of services and service groups. The dependency
// graph has no cycles (definitions that would make one are refused), so the
// recursive walks carry no visited set. Main thread only.
#include <cstdlib>
#include <cstring>

#include "controller/server/wub.h"
#include "controller/model/wubsm.h"
#include "foundation/libsyslog.h"

namespace {

using kiv::model::nameOf;

constexpr int kNoAntecedent = 108;
constexpr int kNoControlOfAntecedents = 109;
constexpr int kNoGroupView = 128;
constexpr int kNoPrivilege = 129;
constexpr const char *kControl = "KIV_SERVICE_CONTROL";

// A result that is not null promises at least one item and a valid array, so callers index from 0
// to conditionalCount - 1 without further tests.
const wub_service_dependency *conditionalOf(const wub_service_t *s)
{
    const wub_service_dependency *d = s->policy != nullptr ? s->policy->dependency : nullptr;
    return d != nullptr && d->conditionalCount > 0 && d->conditional != nullptr ? d : nullptr;
}

// Whether a permission check refused (rather than could not be made).
bool refused(int rc, int allowed)
{
    // Example: code 0 or 129 with allowed 0 is a refusal, while any other code is not, so callers
    // can pass it on as it is.
    return (rc == 0 || rc == kNoPrivilege) && !allowed;
}

const char *whoOf(chanRecord *chan)
{
    return chan != nullptr ? chan->who : "";
}

// Calls fn(member name) for each member of the group in order until it returns
// false; false when fn stopped the walk.
template <class Fn>
bool eachMember(wub_srvgrp_t *g, Fn fn)
{
    if (g->ServiceList == nullptr)
        return true;
    list_t *l = g->ServiceList;
    // The next link is read after fn returns, so fn must not remove the current member from the
    // group.
    for (auto *m = reinterpret_cast<wub_service_name_t *>(l->forw); m != reinterpret_cast<wub_service_name_t *>(l);
         m = m->forw)
        if (m->name != nullptr && !fn(m->name))
            return false;
    return true;
}

bool groupHolds(wub_srvgrp_t *g, const char *name)
{
    // Asks the group's hash table, while eachMember walks its list; a change of membership has to
    // keep both in step.
    return hashlookup(g->serviceHash, name) != nullptr;
}

void logMissing(const char *fn, const char *antecedent, const wub_service_t *s)
{
    dak_syslog(3, "%s: service <%s> does not exist, but service <%s> depends on it ", fn, antecedent, nameOf(s));
}

void logNoControl(const char *fn, chanRecord *chan, const char *antecedent, const wub_service_t *s)
{
    dak_syslog(4, "%s: client<%s> does not have permission to control service <%s>, but service <%s> depends on it",
               fn, whoOf(chan), antecedent, nameOf(s));
}

// Enables a DEFINED service, then starts its own tree.
int enableAndStartTree(const char *fn, wub_service_t *s)
{
    // The service is enabled before its antecedents are looked at. If one of them fails later,
    // this service stays enabled and the caller gets the error.
    if (enableService(s) != 0) {
        dak_syslog(3, "%s: failed to enable service <%s>", fn, nameOf(s));
        return -1;
    }
    return autoStartInDependencyTree(s);
}

// The walk over a service's conditional items in document order: group(name) for
// each group item with automatic start, service(item, antecedent) for each service
// item, whose antecedent must exist (else 108, whatever its start). The first
// nonzero result ends the walk and is returned; what was done before stays done.
template <class Group, class Service>
int eachAntecedent(const char *fn, wub_service_t *s, Group group, Service service)
{
    const wub_service_dependency *d = conditionalOf(s);
    if (d == nullptr)
        return 0;
    for (int i = 0; i < d->conditionalCount; i++) {
        const wub_service_depCondSrc &c = d->conditional[i];
        // A group item without automatic start is skipped before its name is looked up, so a
        // missing group does no harm there. A service item without it still goes through the
        // lookup below.
        if (c.name == nullptr || (c.isServiceGroup && !c.autoStart))
            continue;
        int rc;
        if (c.isServiceGroup) {
            rc = group(c.name);
        } else if (wub_service_t *a = getService(c.name)) {
            rc = service(c, a);
        } else {
            logMissing(fn, c.name, s);
            rc = kNoAntecedent;
        }
        if (rc != 0)
            return rc;
    }
    return 0;
}

}  // namespace

extern "C" {

// Checks the automatically started antecedents depth first, whatever state they are in, although
// the start itself touches only DEFINED services. The return code and *allowed belong together:
// after a nonzero code *allowed has no settled value.
int checkPermissionInDependencyTree(chanRecord *chan, wub_service_t *service, int *allowed)
{
    static const char fn[] = "checkPermissionInDependencyTree()";
    int rc = eachAntecedent(
        fn, service, [&](const char *group) { return checkPermission4ServiceGroupInDependencyTree(chan, group, allowed); },
        [&](const wub_service_depCondSrc &c, wub_service_t *a) {
            // Nothing is started for such an item on the user's behalf, so neither it nor its own
            // antecedents need permission.
            if (!c.autoStart)
                return 0;
            *allowed = 0;
            // A refusal is the refusal of the antecedents; a check that could not
            // be made keeps its own code.
            int r = checkRbacPermission(chan, &a, 1, kControl, allowed);
            if (r == 0)
                r = checkPermissionInDependencyTree(chan, a, allowed);
            if (refused(r, *allowed)) {
                logNoControl(fn, chan, c.name, service);
                return kNoControlOfAntecedents;
            }
            // A 109 from deeper down is neither 0 nor 129, so it passes up unchanged and is not
            // logged again at this level.
            return r;
        });
    // Also reached when the service has no conditional items: with nothing to start, the walk
    // allows the request.
    if (rc == 0)
        *allowed = 1;
    return rc;
}

// Requires the view permission on groups first, then control of each existing member and of that
// member's antecedents. A missing group gives 108, a missing view permission 128 and a refused
// member 109; a check that fails with another code keeps that code. A null name is allowed.
int checkPermission4ServiceGroupInDependencyTree(chanRecord *chan, const char *groupName, int *allowed)
{
    static const char fn[] = "checkPermission4ServiceGroupInDependencyTree()";
    if (groupName == nullptr) {
        *allowed = 1;
        return 0;
    }
    wub_srvgrp_t *g = getServiceGroup(groupName);
    if (g == nullptr) {
        dak_syslog(4, "%s: service group <%s> does not exist", fn, groupName);
        return kNoAntecedent;
    }
    int view = 0;
    int rc = checkSrvgrpPermission(chan, "KIV_SERVICEGROUP_VIEW", &view);
    if (rc != 0) {
        dak_syslog(3, "%s: failed to check user permission on service group <%s>", fn, groupName);
        return rc;
    }
    if (!view) {
        dak_syslog(3, "%s: user does not have <%s> permission for service group <%s>", fn, "KIV_SERVICEGROUP_VIEW",
                   groupName);
        return kNoGroupView;
    }
    int result = 0;
    // eachMember only tells whether the walk was stopped, so the reason travels out through
    // result.
    eachMember(g, [&](const char *name) {
        wub_service_t *m = getService(name);
        // A member that does not exist is passed over, unlike a missing service antecedent, which
        // ends the walk with 108.
        if (m == nullptr)
            return true;
        *allowed = 0;
        int r = checkRbacPermission(chan, &m, 1, kControl, allowed);
        // Tested before going down the member's tree, because that walk sets *allowed to 1 when it
        // succeeds and would cover this refusal.
        if (refused(r, *allowed)) {
            dak_syslog(3, "%s: client <%s> does not have permission to control service <%s> in service group <%s>", fn,
                       whoOf(chan), name, groupName);
            r = kNoControlOfAntecedents;
        }
        if (r != 0) {
            result = r;
            return false;
        }
        r = checkPermissionInDependencyTree(chan, m, allowed);
        if (r != 0 || !*allowed) {
            result = r != 0 ? r : kNoControlOfAntecedents;
            return false;
        }
        return true;
    });
    if (result != 0)
        return result;
    *allowed = 1;
    return 0;
}

// Example: if A depends on B and B on C, both with automatic start and DEFINED, starting from A
// enables B, then C; A itself is not touched. No permission is checked here, and a failure does
// not undo services already enabled.
int autoStartInDependencyTree(wub_service_t *service)
{
    static const char fn[] = "autoStartInDependencyTree()";
    return eachAntecedent(
        fn, service,
        [&](const char *group) {
            // The group's error ends the walk: 108 when the group is missing, -1 when a service
            // could not be enabled.
            int rc = autoStart4ServiceGroupInDependencyTree(group);
            if (rc != 0)
                dak_syslog(3, "%s: Failed to automatically start service in service group <%s> but service <%s> "
                              "depends on it",
                           fn, group, nameOf(service));
            return rc;
        },
        [&](const wub_service_depCondSrc &c, wub_service_t *a) {
            // An antecedent already on its way is left alone, and so are its own.
            return c.autoStart && a->state == SERVICE_DEFINED ? enableAndStartTree(fn, a) : 0;
        });
}

int autoStart4ServiceGroupInDependencyTree(const char *groupName)
{
    static const char fn[] = "autoStart4ServiceGroupInDependencyTree()";
    if (groupName == nullptr)
        return 0;
    wub_srvgrp_t *g = getServiceGroup(groupName);
    if (g == nullptr) {
        dak_syslog(4, "%s: service group <%s> does not exist", fn, groupName);
        return kNoAntecedent;
    }
    int result = 0;
    eachMember(g, [&](const char *name) {
        wub_service_t *m = getService(name);
        // A missing member is ignored. One that has left DEFINED is skipped together with its
        // antecedents.
        if (m == nullptr || m->state != SERVICE_DEFINED)
            return true;
        result = enableAndStartTree(fn, m);
        // The first failure stops the walk: later members stay DEFINED, earlier ones stay enabled.
        return result == 0;
    });
    return result;
}

// Scans all services and stops at the first dependent in list order. *dependent is written only
// when the result is 1. The service itself is not left out, so one that names itself, or a group
// holding it, counts as its own dependent.
int isDepended(wub_service_t *service, wub_service_t **dependent)
{
    if (service == nullptr || wub == nullptr)
        return 0;
    const char *name = nameOf(service);
    list_t *l = wub->serviceList;
    for (auto *s = reinterpret_cast<wub_service_t *>(l->forw); s != reinterpret_cast<wub_service_t *>(l);
         s = s->forw) {
        // A service being removed no longer holds its antecedents.
        if (s->flags & SERVICE_STATUS_REMOVING)
            continue;
        const wub_service_dependency *d = conditionalOf(s);
        if (d == nullptr)
            continue;
        for (int i = 0; i < d->conditionalCount; i++) {
            const char *a = d->conditional[i].name;
            if (a == nullptr)
                continue;
            wub_srvgrp_t *g = nullptr;
            // Example: if T depends on group G and S is a member of G, S counts as depended on and
            // *dependent becomes T. Automatic start plays no part in this.
            if (std::strcmp(a, name) == 0 || ((g = getServiceGroup(a)) != nullptr && groupHolds(g, name))) {
                if (dependent != nullptr)
                    *dependent = s;
                return 1;
            }
        }
    }
    return 0;
}

// Equal names are not looked for: adding a group twice makes two entries, and rmSgInfofromSrv
// takes away one per call. The entry and its copied name belong to the list.
int addSgInfotoSrv(wub_service_t *service, const char *groupName)
{
    if (service->groupNames == nullptr || groupName == nullptr)
        return -1;
    auto *e = static_cast<wub_service_name_t *>(kiv::server::gcalloc(1, sizeof(wub_service_name_t)));
    e->name = kiv::server::gstrdup(groupName);
    listpush(service->groupNames, e);
    return 0;
}

int rmSgInfofromSrv(wub_service_t *service, const char *groupName)
{
    list_t *l = service->groupNames;
    if (l == nullptr || groupName == nullptr)
        return -1;
    for (auto *e = reinterpret_cast<wub_service_name_t *>(l->forw); e != reinterpret_cast<wub_service_name_t *>(l);
         e = e->forw)
        if (e->name != nullptr && std::strcmp(e->name, groupName) == 0) {
            // The entry is unlinked before it is freed, and the function returns at once because
            // the loop would otherwise read the freed entry's link.
            listrm(l, e);
            wub_free_service_name(e);
            return 0;
        }
    return -1;
}

// Operation 0 adds the group to the service's list and 1 removes it; other values give -1. Only
// the service's side changes here, so the group's member list has to be updated separately.
int updateSrvgrp4Srv(int operation, const char *serviceName, const char *groupName)
{
    if (serviceName == nullptr || groupName == nullptr)
        return -1;
    wub_service_t *s = getService(serviceName);
    if (s == nullptr)
        return -1;
    if (operation == 0)
        return addSgInfotoSrv(s, groupName);
    if (operation == 1)
        return rmSgInfofromSrv(s, groupName);
    return -1;
}

// Adds (0) or removes (1) the service as a dependent of the groups it names. The groups are read
// from the definition the service holds now, so a removal has to run before that definition is
// replaced. Every path returns 0, even for an invalid operation.
int handleDependencyOnGroup(wub_service_t *service, int operation)
{
    if (service == nullptr || (operation != 0 && operation != 1))
        return 0;
    const wub_service_dependency *d = conditionalOf(service);
    if (d == nullptr)
        return 0;
    for (int i = 0; i < d->conditionalCount; i++) {
        const wub_service_depCondSrc &c = d->conditional[i];
        if (!c.isServiceGroup || c.name == nullptr)
            continue;
        wub_srvgrp_t *g = getServiceGroup(c.name);
        // A group that does not exist has nowhere to record the dependent, so it is skipped and
        // the remaining items are still handled.
        if (g == nullptr)
            continue;
        if (operation == 0)
            addDependentSrv2Srvgrp(nameOf(service), g);
        else
            rmDependentSrv4Srvgrp(nameOf(service), g);
    }
    return 0;
}

}  // extern "C"
