// Cleanup commands started when a service is removed, the choice of hosts whose
// cleanup must run after a requirement change, the allocation bounds of freeze and
// unfreeze, the slot and unit maxima that follow a new maximum of instances, and the
// rewrite of MinInstances and MaxInstances in a definition file.
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "client/libmem.h"
#include "controller/definitions/wubsd.h"
#include "controller/model/wubgrant.h"
#include "controller/model/wubsm.h"
#include "controller/server/wub.h"
#include "foundation/clock.h"
#include "foundation/libsyslog.h"

using kiv::model::master;
using kiv::model::nameOf;

namespace {

// Runs a service's cleanup commands on its hosts and keeps its resource request in step with its
// instance limits. prepareCleanup4Srv compares the matching hosts with the host records, moves
// records to cleanupState 1 and fills cleanupHosts; startCleanupDirectly launches the commands
// itself through startCleanupCommand and enters a started container in wub->containers. Both act
// on the wub_hostStat_t records of s->hostStats, so cleanupState is what ties them together. When
// unfreezing, adjustAllocation first has one of the two adjustMaxRes functions recompute the
// stored maximum and then requests it. updateMinMaxInstances stands apart and edits the definition
// file.
constexpr int kDefaultCleanupWait = 120;

using kiv::model::orEmpty;

// The activity of the service's definition for a host type, or null.
dak_container_spec *activityFor(wub_service_t *s, const char *hostType)
{
    // A negative index, one past instanceDefCount and an empty slot all come out as null, so
    // callers need a single test for a host type without an activity.
    int i = getSiDef(s, hostType);
    if (i < 0 || s->context == nullptr || i >= s->context->instanceDefCount || s->context->instanceDefs[i] == nullptr)
        return nullptr;
    return s->context->instanceDefs[i]->activity;
}

// An empty cleanupCommand counts as none, and so does a null activity, which lets callers pass the
// result of activityFor straight in.
bool hasCleanup(const dak_container_spec *act)
{
    return act != nullptr && act->cleanupCommand != nullptr && act->cleanupCommand[0] != '\0';
}

std::vector<wub_hostStat_t *> statsOf(wub_service_t *s)
{
    // The pointers are copied out so that the hash walk has ended before a caller starts
    // containers or changes records. The records still belong to s->hostStats and must not be
    // freed through the vector.
    std::vector<wub_hostStat_t *> v;
    if (s->hostStats == nullptr)
        return v;
    hash_walk_t w;
    hashwalkstart(s->hostStats, &w);
    while (auto *st = static_cast<wub_hostStat_t *>(hashwalk(&w)))
        v.push_back(st);
    hashwalkend(&w);
    return v;
}

// The holder of a cleanup container just started: known only by its id, host,
// name, the supervisor allocation and its deadline. Null when memory runs out.
wub_container_t *cleanupHolder(const char *id, const char *host, const std::string &name, int waitPeriod)
{
    // Both records start zeroed, so a copy that fails shows up as null in the one combined check
    // at the end, and a half-filled holder is given up instead of being returned.
    auto *holder = static_cast<wub_container_t *>(std::calloc(1, sizeof(wub_container_t)));
    if (holder == nullptr)
        return nullptr;
    auto *c = static_cast<dak_container_t *>(std::calloc(1, sizeof(dak_container_t)));
    holder->container = c;
    holder->id = strdup(id);
    if (c != nullptr) {
        c->containerId = strdup(id);
        c->hostName = strdup(host);
        c->tag = strdup(name.c_str());
        c->allocId = strdup(orEmpty(wub->supervisorAllocId));
        // The kill pass and the result handler pick the classic client by this name.
        c->clientName = strdup("KIV_SERVICE_CONTROLLER");
        c->state = DAK_CONTAINER_START;
        c->startTime = kiv::clockNow();
        // A waitPeriod of 0 is a real value and puts the deadline at the start time; a negative
        // one means the default, so -1 with a start at 1000 gives 1120.
        c->limitTime = c->startTime + (waitPeriod >= 0 ? waitPeriod : kDefaultCleanupWait);
    }
    if (holder->id == nullptr || c == nullptr || c->containerId == nullptr || c->hostName == nullptr
        || c->tag == nullptr || c->allocId == nullptr || c->clientName == nullptr)
        return wub_free_container(holder);
    return holder;
}

void logSlotOverflow(const char *fn)
{
    dak_syslog(3,
               "                   %s: Max slot overflow, please make sure maxInstances*(N of "
               "instanceToSlotRatio) is less than max int.",
               fn);
}

// The number of slots for m instances at a:b, or -1 (logged) for a ratio that is
// neither N:1 nor 1:M, or a result beyond an int.
long long slotsForRatio(int m, int a, int b, const char *fn)
{
    double slots;
    // A ratio of 1:1 takes this branch. With m = 10 and a = 4 the division gives 2.5, and the
    // rounding up yields 3 slots, so the last two instances get a slot too.
    if (a >= 1 && b == 1)
        slots = std::ceil(static_cast<double>(m) / a);
    else if (b > 1 && a == 1)
        slots = static_cast<double>(m) * b;
    else {
        dak_syslog(3, "                   %s: Invalid instance to slot ratio.", fn);
        return -1;
    }
    // The product was formed as a double, so it can pass INT_MAX without wrapping and be caught
    // here, before the conversion to a whole number.
    if (slots > INT_MAX) {
        logSlotOverflow(fn);
        return -1;
    }
    return static_cast<long long>(slots);
}

// Rounds up in whole numbers: 10 by 4 is (10 + 3) / 4 = 3. A divisor of 0 or less returns n
// unchanged instead of dividing.
long long ceilDiv(long long n, long long d)
{
    return d > 0 ? (n + d - 1) / d : n;
}

// Writes a limit into the element's content: "%.2f%%" for a percentage, else the
// value cut to a whole number.
void writeLimit(xmlNodePtr node, float value, int flags)
{
    // The buffer is shared between calls. That works because xmlNodeSetContent copies the text
    // into the node before the next call overwrites it.
    static char buf[100];
    if (flags & 0x1)
        std::snprintf(buf, sizeof buf, "%.2f%%", static_cast<double>(value));
    else
        std::snprintf(buf, sizeof buf, "%d", kiv::sd::countOf(value));
    xmlNodeSetContent(node, reinterpret_cast<const xmlChar *>(buf));
}

// The node type is tested first because the blanks between elements appear among the children as
// text nodes.
bool named(xmlNodePtr node, const char *name)
{
    return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, reinterpret_cast<const xmlChar *>(name)) == 0;
}

}  // namespace

extern "C" {

void startCleanupDirectly(wub_service_t *s)
{
    static const char *const fn = "startCleanupDirectly";
    // A function set in kiv::model::doubles takes over the whole call, ahead of the null checks.
    if (auto dbl = kiv::model::doubles.startCleanupDirectly) {
        dbl(s);
        return;
    }
    if (s == nullptr || wub == nullptr)
        return;
    for (wub_hostStat_t *st : statsOf(s)) {
        // State 2 becomes 5 and a 5 stays as it is. Such a host gets no second container, and its
        // cleanupContainerId is kept.
        if (st->cleanupState == 2 || st->cleanupState == 5) {
            // A cleanup runs there already.
            st->cleanupState = 5;
            continue;
        }
        dak_container_spec *act = activityFor(s, st->type);
        if (!hasCleanup(act) || st->host == nullptr)
            continue;
        char *id = nullptr;
        // The result -1 means that no container spec could be created, which ends the pass for the
        // remaining hosts as well. A start that fails on one host returns 0 with a null id, so the
        // loop goes on with the next host.
        if (kiv::model::startCleanupCommand(fn, s, st->host, act, &id) == -1)
            return;
        if (id == nullptr)
            continue;
        std::string name = kiv::model::cleanupName(s, st->host);
        dak_syslog(6, "%s: started cleanup command container <%s> on host <%s> successfully", fn, id, st->host);
        wub_container_t *holder = cleanupHolder(id, st->host, name, act->cleanupFinishWaitPeriod);
        // The holder and the host record each own a copy of the id, so one can be freed without
        // the other. The id from the start call is released here whether or not the copies
        // succeeded.
        char *kept = holder != nullptr ? strdup(id) : nullptr;
        std::free(id);
        if (kept == nullptr) {
            wub_free_container(holder);
            dak_syslog(3, "%s: failed to allocate memory, %m", fn);
            return;
        }
        // The host moves to state 5 after its container is in the table, so the id stored in
        // cleanupContainerId can be looked up there.
        hashinstall(wub->containers, holder->id, holder);
        st->cleanupState = 5;
        std::free(st->cleanupContainerId);
        st->cleanupContainerId = kept;
    }
}

// The array names the hosts that match now. With a null array or a count of 0 nothing is marked,
// and each record that has a host name and a cleanup command is put on the list.
int prepareCleanup4Srv(wub_service_t *s, int count, dak_hostinfo *hosts)
{
    if (s == nullptr)
        return -1;
    std::vector<wub_hostStat_t *> stats = statsOf(s);
    for (int i = 0; hosts != nullptr && i < count; i++) {
        if (hosts[i].hostName == nullptr || s->hostStats == nullptr)
            continue;
        if (auto *st = static_cast<wub_hostStat_t *>(hashlookup(s->hostStats, hosts[i].hostName)))
            st->cleanupMark = 1;
    }
    // The list is rebuilt from nothing on each call. Its entries are strdup copies owned by the
    // list, so they are freed as they are popped.
    if (s->cleanupHosts != nullptr)
        while (void *h = popLink(s->cleanupHosts))
            std::free(h);
    else
        s->cleanupHosts = initLink();
    time_t now = kiv::clockNow();
    for (wub_hostStat_t *st : stats) {
        if (hasCleanup(activityFor(s, st->type)) && st->host != nullptr) {
            // A host goes on the list when it no longer matches, or when it is in state 2 or 4
            // even though it matches.
            if (!st->cleanupMark || st->cleanupState == 2 || st->cleanupState == 4) {
                if (char *copy = strdup(st->host); copy != nullptr && s->cleanupHosts != nullptr)
                    pushLink(s->cleanupHosts, copy);
                else
                    std::free(copy);
                // A host already in state 1 is not stamped again: if it got there at time 100, a
                // second call at 160 leaves idleSince at 100.
                if (st->cleanupState == 0 || st->cleanupState == 3) {
                    st->cleanupState = 1;
                    st->idleSince = now;
                }
            } else if (st->cleanupState == 1) {
                // The host matches again before its cleanup ran.
                st->cleanupState = 0;
            }
        }
        // The mark counts for one call. If it stayed set, the host would pass as matching the next
        // time, even when missing from the array.
        st->cleanupMark = 0;
    }
    kiv::model::snapshotHosts();
    return 0;
}

// Stores the slot maximum in the allocation request and returns the slots held now, 0 without an
// allocation. On -1 the request keeps its old maximum.
int adjustMaxResByMaxInstanceForSBS(wub_service_t *s, int maxInstances)
{
    static const char *const fn = "adjustMaxResByMaxInstanceForSBS()";
    if (s == nullptr || s->context == nullptr || s->context->AllocationSpecification == nullptr)
        return -1;
    wub_service_context *ctx = s->context;
    int a = 0;
    int b = 0;
    long long slots;
    const char *ratio = ctx->InstanceToSlotRatio;
    // Without a usable per-slot count each instance takes a slot of its own.
    int perSlot = ctx->MaxInstancesPerSlot > 0 ? ctx->MaxInstancesPerSlot : 1;
    if (ratio != nullptr && ratio[0] != '\0') {
        parseRatio(ratio, &a, &b);
        slots = slotsForRatio(maxInstances, a, b, fn);
        if (slots < 0)
            return -1;
    } else {
        // Here b stays 0, so the per-host step below takes its division branch with perSlot as the
        // divisor.
        a = perSlot;
        slots = ceilDiv(maxInstances, perSlot);
    }
    int perHost = ctx->MaxInstancesPerHost;
    if (perHost > 0) {
        // The slots one fully used host takes: 4 instances per host at a = 1, b = 2 need 8, while
        // 8 per host at a = 4, b = 1 need 2.
        long long full = b > 1 ? static_cast<long long>(perHost) * b : ceilDiv(perHost, a > 0 ? a : perSlot);
        // The allocation asks for whole hosts.
        if (full > 0 && slots % full != 0)
            slots = full * ceilDiv(maxInstances, perHost);
        // The limit is tested again because rounding up to whole hosts can raise a count that
        // passed before. For 10 instances at a = 4, b = 1 with 8 per host, 3 slots is no multiple
        // of 2 and becomes 2 * 2 = 4.
        if (slots > INT_MAX) {
            logSlotOverflow(fn);
            return -1;
        }
    }
    ctx->AllocationSpecification->maxslots = static_cast<int>(slots);
    return s->allocation != nullptr ? s->allocation->allocatedSlots : 0;
}

int adjustMaxResByMaxInstanceForMDS(wub_service_t *s, int maxInstances)
{
    kiv_allocreq_md *md = s != nullptr && s->context != nullptr ? s->context->allocationRequestMd : nullptr;
    if (md == nullptr || md->subDemandCount < 1 || md->subDemands == nullptr || md->subDemands[0] == nullptr)
        return -1;
    // One unit is counted per instance, so the maximum is taken over unchanged, and just the first
    // sub-demand is set.
    md->subDemands[0]->maxUnits = maxInstances;
    return s->allocation != nullptr ? s->allocation->allocatedUnits : 0;
}

// Bit 0 of mode selects freezing, otherwise the allocation is opened up to the current
// maxInstances. A failure gives 52, but a surplus that could not be reconfigured still returns 0
// and is left to the SERVICE_STATUS_RECONFIG flag.
int adjustAllocation(wub_service_t *s, int mode)
{
    static const char *const fn = "adjustAllocation()";
    if (auto dbl = kiv::model::doubles.adjustAllocation)
        return dbl(s, mode);
    if (s == nullptr || s->context == nullptr || s->allocation == nullptr)
        return 52;
    bool freeze = (mode & 0x1) != 0;
    wub_service_context *ctx = s->context;
    if (isMDService(s)) {
        int rc = 0;
        if (freeze) {
            rc = reallocMDRes(s, 0, nullptr);
        } else {
            if (adjustMaxResByMaxInstanceForMDS(s, ctx->maxInstances) == -1)
                return 52;
            kiv_allocreq_md *copy = kiv_dup_allocreq_md(ctx->allocationRequestMd);
            if (copy == nullptr)
                return 0;
            // The requirement is dropped from the copy alone, so the service's own request still
            // holds it afterwards.
            if (copy->subDemandCount > 0 && copy->subDemands != nullptr && copy->subDemands[0] != nullptr) {
                std::free(copy->subDemands[0]->resourceRequirement);
                copy->subDemands[0]->resourceRequirement = nullptr;
            }
            rc = adjustDynamicReconfig(s, copy, 0);
            kiv_free_allocreq_md(copy, 1);
        }
        if (rc != 0) {
            dak_syslog(3, "%s: cannot realloc allocation <%s> when resource is reclaimed: %s", fn,
                       orEmpty(s->allocation->allocId), dak_strerror(dak_errno));
            return 52;
        }
        return 0;
    }
    dak_reallocreq req{};
    req.allocId = s->allocation->allocId;
    req.minslots = 0;
    if (freeze) {
        // Freezing caps the allocation at what it holds: with 7 slots the request runs from 0 to
        // 7, and it cannot grow.
        req.maxslots = s->allocation->allocatedSlots;
    } else {
        if (adjustMaxResByMaxInstanceForSBS(s, ctx->maxInstances) == -1 || ctx->AllocationSpecification == nullptr)
            return 52;
        req.maxslots = ctx->AllocationSpecification->maxslots;
        if (req.maxslots < s->allocation->allocatedSlots) {
            // The service holds more than it may now: let the reconfiguration stop
            // the surplus instead of capping the allocation below its slots.
            dak_allocreq *copy = wub_dup_allocRequet(ctx->AllocationSpecification);
            // With 10 slots held and a new maximum of 6, the copy carries 10 while
            // AllocationSpecification keeps the 6.
            if (copy != nullptr) {
                copy->maxslots = s->allocation->allocatedSlots;
                std::free(copy->resourceRequirement);
                copy->resourceRequirement = strdup("");
            }
            if (copy == nullptr || adjustDynamicReconfig(s, copy, 0) != 0) {
                dak_syslog(4, "%s: Failed to adjust dynamic reconfiguration for service <%s>", fn, nameOf(s));
                s->flags |= SERVICE_STATUS_RECONFIG;
            }
            dak_free_allocreq(copy);
            return 0;
        }
    }
    if (wub != nullptr && wub->WUB_HOLD_SLOT_FOR_JOB_CONTROLLER)
        req.flags |= 2;
    if (master.realloc(wub != nullptr ? wub->dakHandle : nullptr, &req) != 0) {
        dak_syslog(3, "%s: cannot realloc allocation <%s>, new MaxSlot <%d>, new MinSlot <%d>: %s", fn,
                   orEmpty(req.allocId), req.maxslots, req.minslots, dak_strerror(dak_errno));
        return 52;
    }
    return 0;
}

// Rewrites limits that are already present as direct children of the root; a missing element is
// not added, and a limit of 0 or less leaves its element untouched.
int updateMinMaxInstances(wub_service_t *s, float max, int maxFlags, float min, int minFlags)
{
    static const char *const fn = "updateMinMaxInstances";
    if (s == nullptr || s->defFile == nullptr)
        return -1;
    // Definitions are local files: nothing is fetched over the network.
    xmlDocPtr doc = xmlReadFile(s->defFile, nullptr, XML_PARSE_NONET);
    if (doc == nullptr) {
        dak_syslog(3, "%s: error parsing file %s", fn, s->defFile);
        return -1;
    }
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (root == nullptr) {
        dak_syslog(3, "%s: file %s is empty", fn, s->defFile);
        xmlFreeDoc(doc);
        return -1;
    }
    if (!named(root, "ServiceDefinition")) {
        dak_syslog(3, "%s: no %s section in %s", fn, "ServiceDefinition", s->defFile);
        xmlFreeDoc(doc);
        return -1;
    }
    for (xmlNodePtr n = root->children; n != nullptr; n = n->next) {
        if (max > 0 && named(n, "MaxInstances"))
            writeLimit(n, max, maxFlags);
        else if (min > 0 && named(n, "MinInstances"))
            writeLimit(n, min, minFlags);
    }
    if (kiv::sd::saveDocument(doc, s->defFile, fn) != 0) {
        dak_syslog(3, "%s: error saving file %s", fn, s->defFile);
        xmlFreeDoc(doc);
        return -1;
    }
    // The text kept with the service is renewed only once the file is saved, so a failed save
    // leaves the earlier text in place.
    kiv::sd::keepDocumentText(doc, s);
    xmlFreeDoc(doc);
    return 0;
}

}  // extern "C"

namespace kiv::model {

// The parts are joined without a separator: service web on host h1 gives cleanup-webh1. The host
// must not be null.
std::string cleanupName(wub_service_t *s, const char *host)
{
    return std::string("cleanup-") + nameOf(s) + host;
}

dak_container_spec *cleanupActivity(wub_service_t *s, const char *hostType)
{
    dak_container_spec *act = activityFor(s, hostType);
    return hasCleanup(act) ? act : nullptr;
}

// Returns -1 only when no spec could be created. Otherwise the result is 0 and *id tells the
// outcome: null for a failed start, else a string that the caller frees.
int startCleanupCommand(const char *fn, wub_service_t *s, const char *host, const dak_container_spec *act, char **id)
{
    *id = nullptr;
    dak_container_spec *spec = dak_create_containerSpec();
    if (spec == nullptr) {
        dak_syslog(3, "%s: failed to create spec on host <%s>, error <%s> ", fn, orEmpty(wub->hostName),
                   dak_strerror(dak_errno));
        return -1;
    }
    // Borrowed from the activity; taken off again before the container record is freed.
    spec->command = act->cleanupCommand;
    spec->execUser = act->execUser;
    spec->workingDir = act->workingDir;
    spec->envNum = act->envNum;
    spec->env = act->env;
    spec->umask = 18;
    std::string name = cleanupName(s, host);
    dak_container_start_req req{};
    req.allocId = wub->supervisorAllocId;
    req.hostName = const_cast<char *>(host);
    req.tag = name.data();
    req.spec = spec;
    int rc = master.startContainer(wub->dakHandle, &req, id);
    // The error code is saved at once because the calls that follow may change dak_errno; it is
    // put back after a failed start for the caller to read.
    int err = dak_errno;
    spec->command = nullptr;
    spec->execUser = nullptr;
    spec->workingDir = nullptr;
    spec->envNum = 0;
    spec->env = nullptr;
    dak_free_containerSpec(spec);
    if (rc != 0 || *id == nullptr) {
        dak_syslog(3, "%s: failed to start cleanup command on host <%s> : <%s>", fn, host, dak_strerror(err));
        std::free(*id);
        *id = nullptr;
        dak_errno = err;
    }
    return 0;
}

}  // namespace kiv::model
