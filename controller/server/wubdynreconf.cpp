// What a running service accepts of a new definition: a walk over the two
// definitions in a fixed order that stops at the first change the running instances
// could not follow, and the small comparisons the update handler shares with it.
#include <cstring>

#include "controller/server/wub.h"
#include "controller/server/wubcreate.h"
#include "foundation/libsyslog.h"

namespace {

constexpr const char kFn[] = "checkDynamicReconfig";
// The status for a change that running instances cannot follow. It differs from the 1 that
// checkDynamicReconfig returns when a service or its context is missing.
constexpr int kRefused = 35;

// For log arguments only: a null pointer must not reach a %s. Comparisons use the raw pointers, so
// null and the word NULL still count as different there.
const char *text(const char *s)
{
    return s != nullptr ? s : "NULL";
}

// A forbidden difference of an int or a text field: logged, true.
bool intDiffers(const char *name, int oldValue, int newValue)
{
    if (oldValue == newValue)
        return false;
    dak_syslog(3, "%s: %s is conflicted, old value <%d>, new value <%d>", kFn, name, oldValue, newValue);
    return true;
}

// Null and "" count as different. A field going from null to "" is refused and logged with old
// value <NULL> and new value <>.
bool textDiffers(const char *name, const char *oldValue, const char *newValue)
{
    if (wubstrcmp_(oldValue, newValue) == 0)
        return false;
    dak_syslog(3, "%s: %s is conflicted, old value <%s>, new value <%s>", kFn, name, text(oldValue), text(newValue));
    return true;
}

// The activity form of intDiffers: the line also carries the host type, since one definition can
// hold several activities. The default for what suits fields of the activity itself; fields kept
// beside it pass another word.
bool activityIntDiffers(const char *type, const char *name, int oldValue, int newValue,
                        const char *what = "ActivitySpecification")
{
    if (oldValue == newValue)
        return false;
    dak_syslog(3, "%s: in %s %s, %s is conflicted, old value <%d>, new value <%d>", kFn, what, text(type), name,
               oldValue, newValue);
    return true;
}

bool activityTextDiffers(const char *type, const char *name, const char *oldValue, const char *newValue,
                         const char *what = "ActivitySpecification")
{
    if (wubstrcmp_(oldValue, newValue) == 0)
        return false;
    dak_syslog(3, "%s: in %s %s, %s is conflicted, old value <%s>, new value <%s>", kFn, what, text(type), name,
               text(oldValue), text(newValue));
    return true;
}

bool isEmpty(const char *s)
{
    return s == nullptr || s[0] == '\0';
}

// The environment of an activity may change freely; the changes are reported.
void compareEnvironment(const char *type, const dak_container_spec *o, const dak_container_spec *n, int *accepted)
{
    // The count test catches pure additions, which the loop below cannot see because it looks only
    // for old entries. From {x} to {x, y} each old entry is found, and just the count sets the
    // bit.
    if (o->envNum != n->envNum) {
        dak_syslog(7, "%s: in %s %s, the number of %s is being updated, old value <%d>, new value <%d>", kFn,
                   "ActivitySpecification", text(type), "EnvironmentVariable", o->envNum, n->envNum);
        *accepted |= WUB_RECONF_ENV;
    }
    // Entries are compared whole and in any position. From {x, y} to {x, z} the counts agree, but
    // y is not found, so the bit is set. Nothing here refuses the update.
    for (int i = 0; i < o->envNum; i++) {
        bool found = false;
        for (int j = 0; !found && j < n->envNum; j++)
            found = wubstrcmp_(o->env[i], n->env[j]) == 0;
        if (!found) {
            dak_syslog(7, "%s: in %s %s, the %s %s is not found, it is being updated.", kFn, "ActivitySpecification",
                       text(type), "EnvironmentVariable", text(o->env[i]));
            *accepted |= WUB_RECONF_ENV;
        }
    }
}

// The container type and its limits: true when the change is refused.
bool containerRefused(const dak_container_spec *o, const dak_container_spec *n)
{
    const char *ot = o->containerType;
    const char *nt = n->containerType;
    // With no old type, only a new type of jobObject is refused; another new type, or none,
    // passes.
    if (ot == nullptr) {
        if (nt != nullptr && std::strcmp(nt, "jobObject") == 0) {
            dak_syslog(3, "%s: Dynamically adding %s with type %s is not allowed, stop the service and try again!", kFn,
                       "Container", "jobObject");
            return true;
        }
        return false;
    }
    if (ot[0] == '\0')
        return false;
    // For jobObject both the type and the limits must stay the same. For the other types below
    // only the type is compared, so a change in their cgroup limits passes without a refusal.
    if (std::strcmp(ot, "jobObject") == 0) {
        if (wubstrcmp_(ot, nt) != 0 || cgroupChanged(o->cgroup, n->cgroup) != 0) {
            dak_syslog(3, "%s: Dynamically change %s is not allowed, stop the service and try again!", kFn,
                       "jobObject");
            return true;
        }
        return false;
    }
    // Must come before the strcmp below, which needs two real strings.
    if (nt == nullptr) {
        dak_syslog(3, "%s: %s type is changed from %s to NULL , stop the service and try again!", kFn, "Container", ot);
        return true;
    }
    if (std::strcmp(ot, nt) != 0) {
        dak_syslog(3, "%s: %s type is changed from %s to %s , stop the service and try again", kFn, "Container", ot,
                   nt);
        return true;
    }
    return false;
}

// One old instance definition against its new partner of the same host type.
bool instanceDefRefused(const wub_service_instance_def *od, const wub_service_context *nc, int *accepted)
{
    // Partners are found by host type, not by index, so reordering the definitions alone is no
    // conflict.
    const wub_service_instance_def *nd = kiv::server::pairedInstanceDef(od, nc);
    if (nd == nullptr) {
        dak_syslog(3, "%s: the %s with %s <%s> is not found", kFn, "ActivitySpecification", "Attribute",
                   text(od->hostType));
        return true;
    }
    const char *type = od->hostType;
    const dak_container_spec *o = od->activity;
    const dak_container_spec *n = nd->activity;
    if (o == nullptr || n == nullptr) {
        // At least one of the two is null here, so unequal pointers mean exactly one activity is
        // present. Two nulls are equal and go on to the log path test.
        if (o != n) {
            dak_syslog(3, "%s: %s is conflicted, one has and one doesn't has", kFn, "ActivitySpecification");
            return true;
        }
    } else {
        // The chain stops at the first difference, so one conflict is logged even when several
        // fields changed. The later tests in this function follow the same rule.
        if (activityTextDiffers(type, "CleanupCommand", o->cleanupCommand, n->cleanupCommand)
            || activityIntDiffers(type, "CleanupFinishWaitPeriod", o->cleanupFinishWaitPeriod,
                                  n->cleanupFinishWaitPeriod)
            || activityIntDiffers(type, "InactivityPeriod", o->inactivityPeriod, n->inactivityPeriod)
            || activityTextDiffers(type, "Command", o->command, n->command)
            || activityTextDiffers(type, "WorkingDirectory", o->workingDir, n->workingDir)
            || activityTextDiffers(type, "JobController", o->jobController, n->jobController)
            || activityTextDiffers(type, "ExecutionUser", o->execUser, n->execUser))
            return true;
        // Kept apart from activityIntDiffers for the sake of the octal output: a mask of 18 is
        // logged as 022.
        if (o->umask != n->umask) {
            dak_syslog(3, "%s: in %s %s, %s is conflicted, old value <%#o>, new value <%#o>", kFn,
                       "ActivitySpecification", text(type), "Umask", o->umask, n->umask);
            return true;
        }
        // The limits are compared as one block of bytes, so the log can say that they differ but
        // not which one.
        if (std::memcmp(o->rlimits, n->rlimits, sizeof o->rlimits) != 0) {
            dak_syslog(3, "%s: in %s %s, %s is conflicted", kFn, "ActivitySpecification", text(type), "Rlimit");
            return true;
        }
        if (activityIntDiffers(type, "ControlWaitPeriod", o->controlWaitPeriod, n->controlWaitPeriod))
            return true;
        // Runs only after the activity's fixed fields have matched. It may set bits even though
        // the log path or container test below still refuses the update.
        compareEnvironment(type, o, n, accepted);
    }
    // The log path belongs to the instance definition rather than its activity, so it is compared
    // even when both activities are null, and is logged under the other name.
    if (activityTextDiffers(type, "LogPath", od->logPath, nd->logPath, "ActivityDescription"))
        return true;
    // The null tests cover the case where neither side has an activity: there is then no container
    // to compare, and the definition is accepted.
    return o != nullptr && n != nullptr && containerRefused(o, n);
}

// Adds the log line to affinityChanged. The names are not logged, only which of the lists changed,
// such as Affinity with type=hard.
bool affinityRefused(const char *what, const char *kind, int oc, char **on, int nc, char **nn)
{
    if (affinityChanged(oc, on, nc, nn) == 0)
        return false;
    dak_syslog(3, "%s: %s with attribute %s=%s is changed, try stopping service before update", kFn, what, "type",
               kind);
    return true;
}

// When this returns false, both pointers are null or both are set. The callers rely on that and
// test only the old pointer before reading through the two.
bool presenceDiffers(const char *name, const void *a, const void *b)
{
    if ((a == nullptr) == (b == nullptr))
        return false;
    dak_syslog(3, "%s: %s is conflicted, one has and one doesn't has", kFn, name);
    return true;
}

// Both policies missing is no conflict; one missing is. Otherwise the restart limit, the exit
// values and the failover interval must all match.
bool policyRefused(const wub_service_policy *op, const wub_service_policy *np)
{
    if (presenceDiffers("ControlPolicy", op, np))
        return true;
    if (op == nullptr)
        return false;
    if (intDiffers("MaxRestarts", op->MaxRestarts, np->MaxRestarts))
        return true;
    if (op->blockHostExitValueCount != np->blockHostExitValueCount) {
        dak_syslog(3, "%s: the number of %s is conflicted, old value <%d>, new value <%d>", kFn, "ExitValue",
                   op->blockHostExitValueCount, np->blockHostExitValueCount);
        return true;
    }
    // The order of the exit values does not matter: {1, 2} against {2, 1} passes, while {1, 2}
    // against {1, 3} is refused because 2 is not found.
    for (int i = 0; i < op->blockHostExitValueCount; i++) {
        bool found = false;
        for (int j = 0; !found && j < np->blockHostExitValueCount; j++)
            found = op->BlockHostExitValues[i] == np->BlockHostExitValues[j];
        if (!found) {
            dak_syslog(3, "%s: %s <%d> is not found", kFn, "ExitValue", op->BlockHostExitValues[i]);
            return true;
        }
    }
    return intDiffers("HostFailoverInterval", op->HostFailoverInterval, np->HostFailoverInterval);
}

// Works from the outside in: the policy, then its virtual IP settings, then the two texts. Each
// level is checked for presence on both sides before it is read.
bool networkRefused(const wub_service_network_policy *o, const wub_service_network_policy *n)
{
    if (presenceDiffers("NetworkPolicy", o, n))
        return true;
    if (o == nullptr)
        return false;
    if (presenceDiffers("VirtualIPSettings", o->vipSettings, n->vipSettings))
        return true;
    if (o->vipSettings == nullptr)
        return false;
    return textDiffers("BaseVirtualIP", o->vipSettings->BaseVirtualIP, n->vipSettings->BaseVirtualIP)
        || textDiffers("Netmask", o->vipSettings->Netmask, n->vipSettings->Netmask);
}

// Used in place of an absent AllocationSpecification, so its fields can be compared without null
// tests. Being static and const, it can be pointed to by both sides at once.
const dak_allocreq emptyRequest{};

}  // namespace

extern "C" {

// A strcmp that accepts null: two nulls are equal, and null sorts before any string, "" included.
// So (null, "") gives -1, ("", null) gives 1 and (null, null) gives 0.
int wubstrcmp_(const char *a, const char *b)
{
    if (a == nullptr && b == nullptr)
        return 0;
    if (b == nullptr)
        return 1;
    if (a == nullptr)
        return -1;
    return std::strcmp(a, b);
}

// Returns 1 for a change and 0 for none. Equal counts are required first, then each name of A is
// searched for in B, so order does not matter: {h1, h2} against {h2, h1} gives 0.
int affinityChanged(int countA, char **namesA, int countB, char **namesB)
{
    if (countA != countB)
        return 1;
    for (int i = 0; i < countA; i++) {
        bool found = false;
        for (int j = 0; !found && j < countB; j++)
            found = wubstrcmp_(namesA[i], namesB[j]) == 0;
        if (!found)
            return 1;
    }
    return 0;
}

}  // extern "C"

namespace kiv::server {

// Returns the first definition in nc with the same host type, or null when there is none. Two null
// host types match each other. The result points into nc and is valid only as long as nc is.
const wub_service_instance_def *pairedInstanceDef(const wub_service_instance_def *od, const wub_service_context *nc)
{
    if (od == nullptr || nc == nullptr || nc->instanceDefs == nullptr)
        return nullptr;
    for (int j = 0; j < nc->instanceDefCount; j++)
        if (nc->instanceDefs[j] != nullptr && wubstrcmp_(od->hostType, nc->instanceDefs[j]->hostType) == 0)
            return nc->instanceDefs[j];
    return nullptr;
}

}  // namespace kiv::server

extern "C" {

// Returns 0 when both are null or all compared fields agree, and 1 otherwise. It only reports a
// difference; whether that refuses an update is for the caller to decide, as containerRefused does
// for jobObject.
int cgroupChanged(const dak_cgroups *o, const dak_cgroups *n)
{
    if (o == nullptr && n == nullptr)
        return 0;
    if (o == nullptr || n == nullptr)
        return 1;
    // Equal disk limit counts are part of this test, and the loop below runs only while same
    // holds. One index is therefore valid for the arrays of both sides.
    bool same = o->CPULimit == n->CPULimit && o->memoryLimit == n->memoryLimit
        && o->memorySwapLimit == n->memorySwapLimit && o->diskLimitNumber == n->diskLimitNumber
        && o->priorityClass == n->priorityClass && wubstrcmp_(o->NetworkClassID, n->NetworkClassID) == 0;
    // Disk limits are compared by position, unlike the affinity lists: the same limits in another
    // order count as a change.
    for (int i = 0; same && i < o->diskLimitNumber; i++)
        same = wubstrcmp_(o->diskLimitDevIDs[i], n->diskLimitDevIDs[i]) == 0
            && wubstrcmp_(o->diskLimitOperation[i], n->diskLimitOperation[i]) == 0
            && o->diskLimitBps[i] == n->diskLimitBps[i];
    if (same)
        return 0;
    // A removal is a limit of at least 1 becoming negative, or a class ID becoming null or "". A
    // memoryLimit going from 512 to -1 is logged as one; from 512 to 0 is a plain change without
    // the message. Both return 1.
    bool removes = (o->CPULimit >= 1 && n->CPULimit < 0) || (o->memoryLimit >= 1 && n->memoryLimit < 0)
        || (o->memorySwapLimit >= 1 && n->memorySwapLimit < 0) || (o->diskLimitNumber >= 1 && n->diskLimitNumber < 0)
        || (!isEmpty(o->NetworkClassID) && isEmpty(n->NetworkClassID));
    if (removes)
        dak_syslog(4, "%s: Removing Cgroups will not take effect until the activity is stopped", "cgroupChanged");
    return 1;
}

// Returns 0 for no change and 1 for a change. The plan name and metric count must agree, and then
// each old metric needs a partner with the same name and an equal value, at any position.
int mdsPropertiesChanged(const mds_properties *o, const mds_properties *n)
{
    if (o == nullptr && n == nullptr)
        return 0;
    if (o == nullptr || n == nullptr)
        return 1;
    if (wubstrcmp_(o->resourcePlanName, n->resourcePlanName) != 0 || o->metricCount != n->metricCount)
        return 1;
    for (int i = 0; i < o->metricCount; i++) {
        const resource_metric *om = o->metrics[i];
        bool found = false;
        for (int j = 0; !found && j < n->metricCount; j++) {
            const resource_metric *nm = n->metrics[j];
            // Null entries are allowed: a null metric matches only another null one, and names are
            // read only when both are set.
            found = (om == nullptr && nm == nullptr)
                || (om != nullptr && nm != nullptr && wubstrcmp_(om->metricName, nm->metricName) == 0
                    && om->metricValue == nm->metricValue);
        }
        if (!found)
            return 1;
    }
    return 0;
}

// Returns 0 when the update can be applied, 1 when a service or context is missing, and 35 at the
// first refused change. Bits in accepted mark permitted changes seen so far and are not cleared on
// a refusal, so they describe the whole update only when the result is 0.
int checkDynamicReconfig(wub_service_t *oldService, wub_service_t *newService, int *accepted)
{
    // Cleared before the first return, so a caller never reads a stale value, even when a service
    // is missing.
    if (accepted != nullptr)
        *accepted = 0;
    if (oldService == nullptr || newService == nullptr || oldService->context == nullptr
        || newService->context == nullptr)
        return 1;
    // Takes the bits when the caller passes no accepted, so the code below and compareEnvironment
    // can write without testing for null.
    int ignored = 0;
    int *bits = accepted != nullptr ? accepted : &ignored;
    const wub_service_context *o = oldService->context;
    const wub_service_context *n = newService->context;
    if (intDiffers("MaxInstancesPerHost", o->MaxInstancesPerHost, n->MaxInstancesPerHost)
        || intDiffers("MaxInstancesPerSlot", o->MaxInstancesPerSlot, n->MaxInstancesPerSlot))
        return kRefused;
    if (o->NeedCredential != n->NeedCredential) {
        dak_syslog(3, "%s: %s is conflicted, old value <%s>, new value <%s>", kFn, "NeedCredential",
                   o->NeedCredential ? "TRUE" : "FALSE", n->NeedCredential ? "TRUE" : "FALSE");
        return kRefused;
    }
    // A missing specification is compared as an empty one. Adding one that names a consumer is
    // thus refused as a ConsumerID change, while adding one that differs only in its resource
    // requirement is accepted below.
    const dak_allocreq *oa = o->AllocationSpecification != nullptr ? o->AllocationSpecification : &emptyRequest;
    const dak_allocreq *na = n->AllocationSpecification != nullptr ? n->AllocationSpecification : &emptyRequest;
    if (intDiffers("Priority", o->Priority, n->Priority)
        || textDiffers("InstanceToSlotRatio", o->InstanceToSlotRatio, n->InstanceToSlotRatio)
        || textDiffers("Type", o->Type, n->Type) || intDiffers("CollectUsage", o->CollectUsage, n->CollectUsage)
        || textDiffers("ConsumerID", oa->consumer, na->consumer))
        return kRefused;
    // Unlike the fields above, a new resource requirement is permitted: it is logged at level 7
    // and recorded as a bit, and the walk goes on.
    if (wubstrcmp_(oa->resourceRequirement, na->resourceRequirement) != 0) {
        dak_syslog(7, "%s: %s is being updated, old value <%s>, new value <%s>", kFn, "ResourceRequirement",
                   text(oa->resourceRequirement), text(na->resourceRequirement));
        *bits |= WUB_RECONF_RESREQ;
    }
    // Needed because the loop below starts from the old definitions only: a definition added with
    // a new host type would otherwise go unnoticed.
    if (o->instanceDefCount != n->instanceDefCount) {
        dak_syslog(3, "%s: the number of %s is conflicted, old value <%d>, new value <%d>", kFn, "ActivityDescription",
                   o->instanceDefCount, n->instanceDefCount);
        return kRefused;
    }
    // Null old entries are skipped. The whole new context is passed, since the partner may stand
    // at another index.
    for (int i = 0; i < o->instanceDefCount; i++)
        if (o->instanceDefs[i] != nullptr && instanceDefRefused(o->instanceDefs[i], n, bits))
            return kRefused;
    // Hard and soft lists are compared separately, so moving a name from hard to soft is refused
    // even though the names taken together stay the same.
    if (affinityRefused("Affinity", "hard", o->affinityHardCount, o->affinityHard, n->affinityHardCount,
                        n->affinityHard)
        || affinityRefused("Affinity", "soft", o->affinitySoftCount, o->affinitySoft, n->affinitySoftCount,
                           n->affinitySoft)
        || affinityRefused("AntiAffinity", "hard", o->antiAffinityHardCount, o->antiAffinityHard,
                           n->antiAffinityHardCount, n->antiAffinityHard)
        || affinityRefused("AntiAffinity", "soft", o->antiAffinitySoftCount, o->antiAffinitySoft,
                           n->antiAffinitySoftCount, n->antiAffinitySoft))
        return kRefused;
    // The control and network policies hang on the service itself, not on its context, so they are
    // taken from the two service records.
    if (policyRefused(oldService->policy, newService->policy))
        return kRefused;
    if (networkRefused(oldService->networkPolicy, newService->networkPolicy))
        return kRefused;
    if (mdsPropertiesChanged(o->MdsProperties, n->MdsProperties) != 0) {
        dak_syslog(3, " %s: %s is changed, try stopping service before update", kFn, "MdsProperties");
        return kRefused;
    }
    return 0;
}

}  // extern "C"
