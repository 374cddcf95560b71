// Dependency cycles over services and service groups. The walks over dependencies
// (enabling antecedents, stopping dependents) assume there is none: at start-up each
// cycle is broken by removing a service of it, at run time a definition that would
// close one is refused. Both rest on one depth-first search over the conditional
// antecedents; a group's edges lead to its members in member order.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "controller/server/wubsrvgrp.h"
#include "foundation/libsyslog.h"

namespace {

using kiv::model::nameOf;

constexpr int kVisitBuckets = 101;

// Marks of the visited table: on the current path; on the path and reached again
// (the cycle closes there); finished, so a dead end for every later path.
constexpr intptr_t kOnPath = 1;
constexpr intptr_t kReachedAgain = 2;
constexpr intptr_t kFinished = 3;

intptr_t markOf(hash_t *visited, const char *name)
{
    return visited != nullptr ? reinterpret_cast<intptr_t>(hashlookup(visited, name)) : 0;
}

void setMark(hash_t *visited, const char *name, intptr_t mark)
{
    if (visited == nullptr)
        return;
    if (hashlookup(visited, name) != nullptr)
        hashrm(visited, name);
    hashinstall(visited, name, reinterpret_cast<void *>(mark));
}

// "name" or "name(group)".
std::string step(const char *name, const char *group)
{
    std::string t = name;
    if (group != nullptr) {
        t += "(";
        t += group;
        t += ")";
    }
    return t;
}

char *copyText(const std::string &t)
{
    return kiv::server::gstrdup(t.c_str());
}

struct Search {
    hash_t *visited;
    wub_service_t **culprit;
    const char *start;

    // A way back was found at antecedent a: a service on the path (or the start).
    bool closes(const char *a) const
    {
        if (std::strcmp(a, start) == 0)
            return true;
        intptr_t m = markOf(visited, a);
        return m == kOnPath || m == kReachedAgain;
    }
    bool finished(const char *a) const { return markOf(visited, a) == kFinished; }

    // The cycle closes at s when s was reached again and no culprit is known yet.
    void blame(wub_service_t *s, const char *name) const
    {
        if (culprit != nullptr && *culprit == nullptr && markOf(visited, name) == kReachedAgain)
            *culprit = s;
    }

    // The way back at antecedent a: a reached again, and the text "here->a".
    char *closeAt(wub_service_t *s, const char *here, const char *a, const std::string &tail) const
    {
        if (markOf(visited, a) != 0)
            setMark(visited, a, kReachedAgain);
        blame(s, nameOf(s));
        return copyText(here + std::string("->") + tail);
    }

    // Wraps the text found below s: unchanged once the culprit is known, else with
    // s's own step in front.
    char *wrap(wub_service_t *s, const char *here, char *inner) const
    {
        if (culprit != nullptr && *culprit != nullptr)
            return inner;
        blame(s, nameOf(s));
        char *t = copyText(here + std::string("->") + inner);
        std::free(inner);
        return t;
    }

    // Member m of group g, reached from s; null when it leads nowhere.
    char *member(wub_service_t *s, const std::string &here, wub_srvgrp_t *g, const char *m) const
    {
        if (closes(m))
            return closeAt(s, here.c_str(), m, step(m, g->name));
        if (finished(m))
            return nullptr;
        wub_service_t *ms = getService(m);
        if (ms == nullptr)
            return nullptr;
        char *inner = ckeckCircularDependency(ms, visited, culprit, start, g->name);
        return inner != nullptr ? wrap(s, here.c_str(), inner) : nullptr;
    }

    char *group(wub_service_t *s, const std::string &here, wub_srvgrp_t *g) const
    {
        static const char fn[] = "ckeckCircularDependency()";
        list_t *l = g->ServiceList;
        auto *end = reinterpret_cast<wub_service_name_t *>(l);
        for (auto *e = reinterpret_cast<wub_service_name_t *>(l->forw), *next = e->forw; e != end;
             e = next, next = e->forw) {
            if (e->name == nullptr)
                continue;
            if (!closes(e->name) && getService(e->name) == nullptr) {
                dak_syslog(4, "%s: service <%s> in service group <%s> does not exist", fn, e->name, g->name);
                kiv::server::removeMember(g, e->name);
                continue;
            }
            if (char *t = member(s, here, g, e->name))
                return t;
        }
        return nullptr;
    }

    char *run(wub_service_t *s, const char *group) const
    {
        static const char fn[] = "ckeckCircularDependency()";
        if (s == nullptr || s->policy == nullptr || s->policy->dependency == nullptr)
            return nullptr;
        const char *name = nameOf(s);
        setMark(visited, name, kOnPath);
        const wub_service_dependency *d = s->policy->dependency;
        const std::string here = step(name, group);
        char *found = nullptr;
        for (int i = 0; found == nullptr && d->conditional != nullptr && i < d->conditionalCount; i++) {
            const char *a = d->conditional[i].name;
            if (a == nullptr)
                continue;
            if (closes(a)) {
                found = closeAt(s, here.c_str(), a, a);
            } else if (finished(a)) {
                continue;
            } else if (wub_service_t *as = getService(a)) {
                if (char *inner = ckeckCircularDependency(as, visited, culprit, start, nullptr))
                    found = wrap(s, here.c_str(), inner);
            } else if (wub_srvgrp_t *g = getServiceGroup(a)) {
                found = this->group(s, here, g);
            } else {
                dak_syslog(3, "%s: service or service group <%s> does not exist, but <%s> is defined as its dependent "
                              "service",
                           fn, a, name);
            }
        }
        if (found == nullptr && markOf(visited, name) == kOnPath)
            setMark(visited, name, kFinished);
        return found;
    }
};

void dropGroupsOf(wub_service_t *s)
{
    static const char fn[] = "checkServiceCircularDependency()";
    if (s->groupNames == nullptr)
        return;
    list_t *l = s->groupNames;
    for (auto *e = reinterpret_cast<wub_service_name_t *>(l->forw); e != reinterpret_cast<wub_service_name_t *>(l);
         e = e->forw) {
        if (e->name == nullptr || getServiceGroup(e->name) == nullptr)
            continue;
        dak_syslog(3,
                   "%s: A circular service dependency has been detected. Service group <%s> will be unregistered "
                   "because its service <%s> has been unregistered.",
                   fn, e->name, nameOf(s));
        deleteServiceGroup(e->name);
    }
}

}  // namespace

extern "C" {

char *ckeckCircularDependency(wub_service_t *service, hash_t *visited, wub_service_t **culprit, const char *start,
                              const char *group)
{
    if (start == nullptr)
        return nullptr;
    return Search{visited, culprit, start}.run(service, group);
}

void checkServiceCircularDependency(void)
{
    static const char fn[] = "checkServiceCircularDependency()";
    if (wub == nullptr)
        return;
    list_t *l = wub->serviceList;
    auto *end = reinterpret_cast<wub_service_t *>(l);
    for (auto *s = reinterpret_cast<wub_service_t *>(l->forw); s != end;) {
        auto *next = s->forw;
        if (s->policy != nullptr && s->policy->dependency != nullptr && isDepended(s, nullptr)) {
            hash_t *visited = hashmake(kVisitBuckets);
            wub_service_t *culprit = nullptr;
            char *path = ckeckCircularDependency(s, visited, &culprit, nameOf(s), nullptr);
            if (path != nullptr && culprit != nullptr) {
                dak_syslog(3, "%s: Found circular dependency for service <%s>: %s", fn, nameOf(culprit), path);
                if (culprit == next)
                    next = next->forw;
                hashrm(wub->services, nameOf(culprit));
                listrm(wub->serviceList, culprit);
                kiv::model::serviceRemovals++;
                kiv::model::dependentsChanged();
                dak_syslog(3, "%s: Removed service <%s> to resolve circular dependency", fn, nameOf(culprit));
                dropGroupsOf(culprit);
                wub_free_service(culprit);
            }
            std::free(path);
            hashreffree(visited);
        }
        s = next;
    }
}

int isCircularDependIntroducedBy(wub_service_t *service)
{
    static const char fn[] = "isCircularDependIntroducedBy()";
    if (service == nullptr)
        return 0;
    hash_t *visited = hashmake(kVisitBuckets);
    if (visited == nullptr) {
        dak_syslog(3, "%s:no memory", fn);
        return -1;
    }
    int found = 0;
    if (service->policy != nullptr && service->policy->dependency != nullptr && isDepended(service, nullptr)) {
        wub_service_t *culprit = nullptr;
        char *path = ckeckCircularDependency(service, visited, &culprit, nameOf(service), nullptr);
        if (path != nullptr && culprit != nullptr) {
            dak_syslog(3, "Found circular dependency for service <%s>: %s", nameOf(culprit), path);
            found = 1;
        }
        std::free(path);
    }
    hashreffree(visited);
    return found;
}

}  // extern "C"
