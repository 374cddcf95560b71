// Service-group records: construction, destruction, registration in the context and
// the group's members and dependents.
#include "controller/server/wubsrvgrp.h"

#include <cstdlib>
#include <cstring>

#include "foundation/libsyslog.h"

namespace {

// Keeps two pairs of containers in step. Within a group, ServiceList holds the members in order
// and serviceHash answers whether a name is one of them; within the context, serviceGroupList and
// serviceGroups hold the same record pointers, so a record leaves both before it is freed.
// appendMember and removeMember change the group alone, and telling the service, as through
// updateSrvgrp4Srv, is left to the caller. dependentList is separate: it names services whose
// conditional entries refer to the group.
constexpr int kGroupBuckets = 101;

void freeName(void *n)
{
    wub_service_name_t *e = static_cast<wub_service_name_t *>(n);
    wub_free_service_name(e);
}

wub_service_name_t *newName(const char *name)
{
    auto *e = static_cast<wub_service_name_t *>(kiv::server::gcalloc(1, sizeof(wub_service_name_t)));
    e->name = kiv::server::gstrdup(name);
    return e;
}

// The list is a ring whose header doubles as the end mark, so an empty list ends the loop at once.
// Gives the first match; a null list or name finds nothing, which lets rmDependentSrv4Srvgrp pass
// dependentList untested.
wub_service_name_t *findName(list_t *l, const char *name)
{
    if (l == nullptr || name == nullptr)
        return nullptr;
    for (auto *e = reinterpret_cast<wub_service_name_t *>(l->forw); e != reinterpret_cast<wub_service_name_t *>(l);
         e = e->forw)
        if (e->name != nullptr && std::strcmp(e->name, name) == 0)
            return e;
    return nullptr;
}

}  // namespace

namespace kiv::server {

wub_srvgrp_t *newServiceGroup(const char *name, const char *description)
{
    auto *g = static_cast<wub_srvgrp_t *>(gcalloc(1, sizeof(wub_srvgrp_t)));
    g->name = gstrdup(name);
    g->Description = gstrdup(description);
    g->ServiceList = listmake("service list");
    g->serviceHash = hashmake(kGroupBuckets);
    g->dependentList = listmake("dependent service list");
    return g;
}

bool appendMember(wub_srvgrp_t *group, const char *name)
{
    if (group == nullptr || name == nullptr || hashlookup(group->serviceHash, name) != nullptr)
        return false;
    listpush(group->ServiceList, newName(name));
    // The table's value is a mere mark: hashlookup has to give non-null for a member, and the 1
    // itself carries no data.
    hashinstall(group->serviceHash, name, reinterpret_cast<void *>(1));
    return true;
}

bool removeMember(wub_srvgrp_t *group, const char *name)
{
    wub_service_name_t *e = group != nullptr ? findName(group->ServiceList, name) : nullptr;
    if (e == nullptr)
        return false;
    hashrm(group->serviceHash, name);
    listrm(group->ServiceList, e);
    wub_free_service_name(e);
    return true;
}

}  // namespace kiv::server

extern "C" {

void wub_clear_srvgrp(wub_srvgrp_t *g)
{
    if (g == nullptr)
        return;
    std::free(g->name);
    std::free(g->Description);
    listfree(g->ServiceList, freeName);
    hashreffree(g->serviceHash);
    listfree(g->dependentList, freeName);
    // The record outlives this call when the caller is not wub_free_srvgrp, so it must not keep
    // pointers to freed memory.
    g->name = nullptr;
    g->Description = nullptr;
    g->ServiceList = nullptr;
    g->serviceHash = nullptr;
    g->dependentList = nullptr;
}

void wub_free_srvgrp(wub_srvgrp_t *g)
{
    wub_clear_srvgrp(g);
    std::free(g);
}

wub_srvgrp_t *getServiceGroup(const char *name)
{
    if (wub == nullptr || name == nullptr || wub->serviceGroups == nullptr)
        return nullptr;
    return static_cast<wub_srvgrp_t *>(hashlookup(wub->serviceGroups, name));
}

int addServiceGroup(wub_srvgrp_t *g)
{
    // A refused record is neither linked nor freed and the result is still 0; readGroup therefore
    // tests the name against groups and services itself before it calls.
    if (g == nullptr || g->name == nullptr || getServiceGroup(g->name) != nullptr || getService(g->name) != nullptr)
        return 0;
    listpush(wub->serviceGroupList, g);
    hashinstall(wub->serviceGroups, g->name, g);
    return 0;
}

int deleteServiceGroup(const char *name)
{
    wub_srvgrp_t *g = getServiceGroup(name);
    if (g == nullptr)
        return 0;
    list_t *l = g->ServiceList;
    for (auto *m = reinterpret_cast<wub_service_name_t *>(l->forw); m != reinterpret_cast<wub_service_name_t *>(l);
         m = m->forw)
        updateSrvgrp4Srv(1, m->name, g->name);
    // The key is g->name, so the table entry goes before the record that owns the string is freed.
    hashrm(wub->serviceGroups, g->name);
    listrm(wub->serviceGroupList, g);
    wub_free_srvgrp(g);
    return 0;
}

int addDependentSrv2Srvgrp(const char *serviceName, wub_srvgrp_t *group)
{
    static const char fn[] = "addDependentSrv2Srvgrp()";
    if (serviceName == nullptr || group == nullptr) {
        dak_syslog(3, "%s: parameter is not valid", fn);
        return -1;
    }
    if (group->dependentList == nullptr)
        return 0;
    // There is no test for an entry already present: two calls with one name leave two entries,
    // and rmDependentSrv4Srvgrp takes off one per call.
    listpush(group->dependentList, newName(serviceName));
    dak_syslog(7, "%s: dependent service <%s> added into service group <%s>", fn, serviceName,
               kiv::model::orEmpty(group->name));
    return 0;
}

int rmDependentSrv4Srvgrp(const char *serviceName, wub_srvgrp_t *group)
{
    static const char fn[] = "rmDependentSrv4Srvgrp()";
    if (serviceName == nullptr || group == nullptr) {
        dak_syslog(3, "%s: parameter is not valid", fn);
        return -1;
    }
    if (wub_service_name_t *e = findName(group->dependentList, serviceName)) {
        listrm(group->dependentList, e);
        wub_free_service_name(e);
        dak_syslog(7, "%s: dependent service <%s> removed from service group <%s>", fn, serviceName,
                   kiv::model::orEmpty(group->name));
    }
    return 0;
}

}  // extern "C"
