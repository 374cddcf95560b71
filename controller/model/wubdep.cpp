// Start and keep checks of a service's dependencies, run by the periodic check.
#include <cstring>
#include <string>

#include "controller/model/wubsm.h"
#include "controller/server/wub.h"
#include "foundation/event.h"
#include "foundation/libsyslog.h"

namespace {

using kiv::model::nameOf;

// Decides whether a service may start and whether a started one may go on, from the states of the
// services it depends on. initService goes through the onStart names first and the conditional
// entries next, and asks for an allocation once nothing holds the service back. keepService looks
// at the conditional entries alone and disables the service for a restart when an antecedent has
// left its keep states. Both change the service's state through serviceFSM, and both look
// antecedents up by name on each call, so no pointer to another service is kept between checks.
bool inStates(int state, const int *states, int count)
{
    for (int i = 0; i < count; i++)
        if (states[i] == state)
            return true;
    return false;
}

// Entries without a name are passed over by both checks and do not count as missing services.
bool empty(const char *t)
{
    return t == nullptr || t[0] == '\0';
}

// Calls fn(member name) for each member of the group in list order until it
// returns false; false when fn stopped the walk.
template <class Fn>
bool eachMember(wub_srvgrp_t *g, Fn fn)
{
    // A group without a list counts as fully walked, so it neither holds back a start nor stops a
    // running service.
    if (g->ServiceList == nullptr)
        return true;
    // The list is a ring whose head is not a member; reaching the head again ends the walk. Since
    // m->forw is read after fn returns, fn must not remove the member it is given.
    list_t *l = g->ServiceList;
    for (auto *m = reinterpret_cast<wub_service_name_t *>(l->forw);
         m != reinterpret_cast<wub_service_name_t *>(l); m = m->forw)
        if (m->name != nullptr && !fn(m->name))
            return false;
    return true;
}

// Returns -1 so that a caller can raise the error event and leave in one statement.
int setError(wub_service_t *s)
{
    serviceFSM(s, EVENT_ERROR, 0, 0);
    return -1;
}

// The keep states as "A,B" (at most 1023 characters).
std::string keepText(const wub_service_depCondSrc &c)
{
    std::string t;
    for (int i = 0; i < c.keepCount; i++) {
        if (i > 0)
            t += ",";
        t += servicestate2str(c.keep[i]);
    }
    if (t.size() > 1023)
        t.resize(1023);
    return t;
}

// The group of a group entry; a missing group is logged (the caller sets the error).
wub_srvgrp_t *groupOf(const char *fn, const wub_service_depCondSrc &c, const wub_service_t *s)
{
    wub_srvgrp_t *g = getServiceGroup(c.name);
    if (g == nullptr)
        dak_syslog(3, "%s: service group <%s> does not exist, dependent service <%s> is set as error", fn, c.name,
                   nameOf(s));
    return g;
}

// Null stands for a service without a policy or without dependencies, and callers then skip their
// dependency checks.
const wub_service_dependency *dependencyOf(const wub_service_t *s)
{
    return s->policy != nullptr ? s->policy->dependency : nullptr;
}

}  // namespace

extern "C" {

int initService(wub_service_t *s)
{
    static const char fn[] = "initService()";
    if (s == nullptr)
        return -1;
    // A service that already holds an allocation is turned away, so a repeated call cannot acquire
    // a second one.
    if (s->state != SERVICE_INIT || s->allocation != nullptr) {
        dak_syslog(3, "%s: service <%s> is in wrong state", fn, nameOf(s));
        return -1;
    }
    const wub_service_dependency *d = dependencyOf(s);
    if (d != nullptr)
        for (int i = 0; i < d->onStartCount; i++) {
            const char *name = d->onStart[i];
            if (empty(name))
                continue;
            wub_service_t *a = getService(name);
            if (a == nullptr) {
                dak_syslog(3, "%s: service <%s> does not exist, dependent service <%s> is set as error",
                           fn, name, nameOf(s));
                return setError(s);
            }
            // The first antecedent that is not started ends this call, so they are brought up one
            // after another in list order. With A started, B defined and C defined, this call
            // enables B; C is not looked at until B is started.
            if (a->state == SERVICE_STARTED)
                continue;
            if (a->state == SERVICE_DEFINED && enableService(a) == 0)
                dak_syslog(7, "%s: service <%s> is enabled by dependent service <%s>", fn, name, nameOf(s));
            else
                dak_syslog(6, "%s: service <%s> is not started <%d>, dependent service <%s> is waiting", fn,
                           name, a->state, nameOf(s));
            // Waiting is not an error: the service stays as it is, and a later call goes through
            // the list again from the beginning.
            return 0;
        }
    if (d != nullptr && d->conditionalCount > 0) {
        dak_syslog(7, "initService: checking dependency for condition satisfy,dep->depCondition->serviceCount=%d",
                   d->conditionalCount);
        for (int i = 0; i < d->conditionalCount; i++) {
            const wub_service_depCondSrc &c = d->conditional[i];
            if (empty(c.name))
                continue;
            if (c.isServiceGroup) {
                wub_srvgrp_t *g = groupOf(fn, c, s);
                if (g == nullptr)
                    return setError(s);
                // The walk ends at the first member outside the satisfy states, so the group is
                // met only when each member that exists is in one of them. A member that does not
                // exist is logged and passed over, unlike a missing single service, which puts the
                // dependent in error.
                bool held = !eachMember(g, [&](const char *member) {
                    wub_service_t *m = getService(member);
                    if (m == nullptr) {
                        dak_syslog(3, "                                         %s: service <%s> in service group <%s> does not exist",
                                   fn, member, c.name);
                        return true;
                    }
                    dak_syslog(7, "%s: checking dependency for condition satisfy,providing is:%s(%s), state is: %s",
                               fn, member, c.name, servicestate2str(m->state));
                    if (inStates(m->state, c.satisfy, c.satisfyCount))
                        return true;
                    dak_syslog(7, "%s :satisfied=%d", fn, 0);
                    if (m->state == SERVICE_DEFINED)
                        dak_syslog(4, " %s: service <%s> in <%s> is in state <%s>, condition is not satisfied, dependent service <%s> is waiting",
                                   fn, member, c.name, servicestate2str(m->state), nameOf(s));
                    return false;
                });
                if (held)
                    return -1;
                continue;
            }
            wub_service_t *a = getService(c.name);
            if (a == nullptr) {
                dak_syslog(3, "%s: service <%s> does not exist, dependent service <%s> is set as error", fn,
                           c.name, nameOf(s));
                return setError(s);
            }
            dak_syslog(7, "initService: checking dependency for condition satisfy,providing s is:%s, state is: %s",
                       c.name, servicestate2str(a->state));
            // A single service that is not ready gives 0 here, while a group that is not ready
            // gives -1 above; in both cases the state of s is left alone.
            if (!inStates(a->state, c.satisfy, c.satisfyCount)) {
                dak_syslog(7, "initService:satisfied=%d", 0);
                if (a->state == SERVICE_DEFINED)
                    dak_syslog(4, "%s: service <%s> is in state <%s>, condition is not satisfied, dependent service <%s> is waiting",
                               fn, c.name, servicestate2str(a->state), nameOf(s));
                return 0;
            }
        }
    }
    // Reached only when no dependency holds the service back. A result of 0 moves it on and -2
    // puts it in error; with another result no event is raised, so the service keeps its state and
    // can try again on a later call.
    int rc = acquireAllocation(s);
    if (rc == 0)
        serviceFSM(s, EVENT_ALLOCATED, 0, 0);
    else if (rc == -2)
        serviceFSM(s, EVENT_ERROR, 0, 0);
    return 0;
}

// The onStart entries are not looked at here: they matter for the start alone, and an antecedent
// of that kind may stop later without affecting the dependent.
int keepService(wub_service_t *s)
{
    static const char fn[] = "keepService()";
    if (s == nullptr) {
        dak_syslog(3, "%s: invalid parameter", fn);
        return -1;
    }
    dak_syslog(7, "keepService: Entering....service is %s", nameOf(s));
    const wub_service_dependency *d = dependencyOf(s);
    if (d == nullptr || d->conditionalCount <= 0)
        return 0;
    dak_syslog(7, "keepService: checking dependency for condition keep, dep->depCondition->serviceCount=%d",
               d->conditionalCount);
    // Stops the dependent for the first antecedent that left its keep states.
    auto stop = [&](const wub_service_depCondSrc &c, const char *antecedent, bool group) {
        event_trigger_msg("kiv_sc", 43,
                          "The dependency condition is no longer satisfied for the state to be <%s> for service <%s> that service <%s> depends on in cluster <%s>.",
                          keepText(c).c_str(), antecedent, nameOf(s),
                          wub != nullptr && wub->clusterName != nullptr ? wub->clusterName : "");
        // Both flags are set before the event, so they are already in place when serviceFSM
        // handles EVENT_DISABLE.
        s->flags |= SERVICE_STATUS_DISABLED | SERVICE_STATUS_NEEDRESTART;
        serviceFSM(s, EVENT_DISABLE, 0, 0);
        if (group)
            dak_syslog(7, "%s: exiting with service state: %s", fn, servicestate2str(s->state));
        else
            dak_syslog(7, "keepService: exiting with service state: %s", servicestate2str(s->state));
        return 0;
    };
    for (int i = 0; i < d->conditionalCount; i++) {
        const wub_service_depCondSrc &c = d->conditional[i];
        if (empty(c.name))
            continue;
        if (c.isServiceGroup) {
            wub_srvgrp_t *g = groupOf(fn, c, s);
            if (g == nullptr)
                return setError(s);
            // The walk's own result is not used; failed carries the outcome and also the name for
            // the message. It stays null when the members that exist are in their keep states.
            wub_service_t *failed = nullptr;
            eachMember(g, [&](const char *member) {
                wub_service_t *m = getService(member);
                if (m == nullptr) {
                    dak_syslog(3, "%s: service <%s> in service group <%s> does not exist", fn, member, c.name);
                    return true;
                }
                dak_syslog(7, "%s: checking dependency for condition keep,providing s is:%s(%s), state is: %s", fn,
                           member, c.name, servicestate2str(m->state));
                // A keepCount of 0 sets no keep condition, so no state of the member can stop the
                // dependent. Without this test, inStates would find nothing in the empty list and
                // the service would be stopped.
                if (c.keepCount > 0 && !inStates(m->state, c.keep, c.keepCount)) {
                    dak_syslog(4, "%s: service <%s>(%s) is in state <%s>, condition for keep is not satisfied, dependent service <%s> is being restarted",
                               fn, member, c.name, servicestate2str(m->state), nameOf(s));
                    failed = m;
                    return false;
                }
                return true;
            });
            if (failed != nullptr)
                return stop(c, nameOf(failed), true);
            continue;
        }
        wub_service_t *a = getService(c.name);
        if (a == nullptr) {
            dak_syslog(3, "%s: service <%s> does not exist, dependent service <%s> is set as error", fn, c.name,
                       nameOf(s));
            return setError(s);
        }
        dak_syslog(7, "%s: checking dependency for condition keep,providing service is:%s, state is: %s", fn,
                   c.name, servicestate2str(a->state));
        if (c.keepCount > 0 && !inStates(a->state, c.keep, c.keepCount)) {
            dak_syslog(4, "%s: service <%s> is in state <%s>, condition for keep is not satisfied, dependent service <%s> is being restarted",
                       fn, c.name, servicestate2str(a->state), nameOf(s));
            // The first broken condition ends the check, so one call raises at most one disable
            // event.
            return stop(c, c.name, false);
        }
    }
    return 0;
}

}  // extern "C"
