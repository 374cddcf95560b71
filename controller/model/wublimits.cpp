// Container limits from the multi-dimensional scheduler: the resource plan an
// allocation was made from says what one slot is worth in CPUs, memory and swap,
// and a container's limits are tightened to what the service's slots are worth.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <libxml/parser.h>
#include <libxml/xpath.h>

#include "client/libmem.h"
#include "controller/model/wubgrant.h"
#include "controller/server/wub.h"
#include "foundation/libsyslog.h"

using kiv::model::master;

namespace {

// Finds the service's allocation among those the master reports, fetches the resource plan that
// allocation names as XML, and searches it for a slot mapping from the consumer upwards. The
// per-slot values found there are multiplied by the service's maxslots and merged into the
// caller's cgroup record. That record is written only in this last step, so a failure on the way
// leaves it as it was. The master calls go through the classic handle in the shared wub record.
constexpr const char *kFn = "getContainerLimitFromMDS";

// The path's non-empty components, top first.
std::vector<std::string> components(const std::string &path)
{
    std::vector<std::string> out;
    size_t from = 0;
    // The test is <= so that the last round may start at the end of the text; setting slash to the
    // size there pushes from past it and ends the loop. For "a//b/" the rounds give "a", nothing,
    // "b", nothing, so doubled and trailing slashes add no empty component.
    while (from <= path.size()) {
        size_t slash = path.find('/', from);
        if (slash == std::string::npos)
            slash = path.size();
        if (slash > from)
            out.push_back(path.substr(from, slash - from));
        from = slash + 1;
    }
    return out;
}

// The Resource nodes of the consumer's slot mapping, or null. A name holding both
// quote characters cannot be written as an XPath literal and matches nothing.
xmlXPathObjectPtr consumerMapping(xmlDocPtr doc, const std::string &consumer)
{
    // XPath 1.0 literals have no escape, so the quote is picked to suit the name: a'b is wrapped
    // in double quotes, any name without a single quote in single ones.
    char q = consumer.find('\'') == std::string::npos ? '\'' : '"';
    if (consumer.find(q) != std::string::npos)
        return nullptr;
    std::string expr = std::string("//kiv:Consumer[@ConsumerName=") + q + consumer + q
        + "]/kiv:SlotMapping/kiv:Dimension/kiv:Resource";
    // The match is on the consumer's name alone, at any depth of the tree. The caller owns the
    // result and has to free it.
    return kiv::model::xpathGetNodeSet(doc, expr.c_str(), "kiv", KIV_NS_RESOURCE_PLAN);
}

// A limit above 0 is lowered to the plan's value, an unset one takes it; 0 stays.
template <class T>
void tighten(T &limit, long long plan)
{
    // A plan value of 0 or below means nothing to apply. With a plan of 8, a limit of 16 becomes
    // 8, 4 stays 4, and -1 becomes 8.
    if (plan > 0 && ((limit > 0 && plan < limit) || limit < 0))
        limit = static_cast<T>(plan);
}

}  // namespace

extern "C" {

// Returns 0 when the limits were merged and also when there is nothing to merge, because the
// master reports no allocations or none with the service's id. Returns -1 on a missing argument or
// a failed step.
int getContainerLimitFromMDS(wub_serviceInstance_t *si, dak_cgroups *cg)
{
    dak_syslog(7, "%s: Starting...", kFn);
    if (si == nullptr || si->service == nullptr || si->service->allocation == nullptr || cg == nullptr
        || wub == nullptr)
        return -1;
    wub_service_t *s = si->service;
    kiv_allocinforeq_md infoReq{};
    kiv_allocation_md **allocs = nullptr;
    int n = master.getAllocInfoMd(wub->dakHandle, &infoReq, &allocs);
    if (n < 0) {
        dak_syslog(7, "%s: Failed to get allocation info for MDS", kFn);
        return -1;
    }
    dak_syslog(7, "%s: number of allocation for md is %d", kFn, n);
    // Starts as failure, so a goto out reports -1 unless rc was set to 0 first. The locals shared
    // with the exit path are declared ahead of the first goto because C++ forbids jumping forward
    // over an initialization in the same scope.
    int rc = -1;
    kiv_resplanreq *planReq = nullptr;
    char *planText = nullptr;
    xmlDocPtr doc = nullptr;
    xmlXPathObjectPtr nodes = nullptr;
    std::string plan, path, consumer;
    bool found = false;
    long long cpu = -1, mem = -1, swp = -1;
    int maxSlot = 0;
    if (n == 0) {
        rc = 0;
        goto out;
    }
    planReq = kiv_alloc_resplanreq();
    if (planReq == nullptr) {
        dak_syslog(7, "%s: Failed to prepare resPlanReq", kFn);
        goto out;
    }
    dak_syslog(7, "%s:looking up allocation id from MDS allocation...", kFn);
    for (int i = 0; i < n && !found; i++) {
        const kiv_allocation_md *am = allocs[i];
        dak_syslog(7, "%s:allocInfoMDS[i]->allocId: <%s>", kFn, am != nullptr && am->allocId ? am->allocId : "");
        dak_syslog(7, "%s:sp->alloc->id: <%s>", kFn, s->allocation->allocId ? s->allocation->allocId : "");
        if (am == nullptr || am->allocId == nullptr || s->allocation->allocId == nullptr
            || strcmp(am->allocId, s->allocation->allocId) != 0)
            continue;
        // Set even if the request is missing: the plan name then stays empty and the call ends
        // with -1 below, not with the 0 given to allocations that are not in the list.
        found = true;
        dak_syslog(7, "%s:found allocation id <%s> from MDS allocation info No. <%d>", kFn, am->allocId, i);
        if (am->request != nullptr) {
            plan = am->request->resourcePlanName != nullptr ? am->request->resourcePlanName : "";
            path = am->request->consumer != nullptr ? am->request->consumer : "";
        }
        dak_syslog(7, "%s:found resplan name <%s> ", kFn, plan.c_str());
        dak_syslog(7, "%s:found resplan consumer path <%s> ", kFn, path.c_str());
        // The leaf is what follows the last slash: "/A/B/C" gives "C", and a path without a slash
        // is taken whole.
        size_t slash = path.rfind('/');
        consumer = slash == std::string::npos ? path : path.substr(slash + 1);
    }
    if (!found) {
        dak_syslog(7, "%s: This is not a MDS plan allocation.", kFn);
        rc = 0;
        goto out;
    }
    if (plan.empty()) {
        dak_syslog(7, "%s: Failed to get MDS resource plan name", kFn);
        goto out;
    }
    dak_syslog(7, "%s: MDS resource plan name is %s", kFn, plan.c_str());
    // The request borrows its texts: its release function frees the record only.
    planReq->planName = plan.data();
    // The request now points into plan and at a literal, so plan must not be changed or go out of
    // scope while the request is in use.
    planReq->schedulerName = const_cast<char *>("md");
    planReq->option = 1;
    planReq->option2 = 0;
    if (master.getResourcePlan(wub->dakHandle, planReq, &planText) != 0 || planText == nullptr) {
        dak_syslog(7, "%s: Get resource plan information failed", kFn);
        goto out;
    }
    // XML_PARSE_NONET keeps the parser from fetching anything over the network while it reads the
    // plan.
    doc = xmlReadMemory(planText, static_cast<int>(strlen(planText)), nullptr, nullptr,
                        XML_PARSE_NOBLANKS | XML_PARSE_NONET);
    if (doc == nullptr) {
        dak_syslog(7, "%s: failed to get xml string for resPlanStr ", kFn);
        goto out;
    }
    {
        // The leaf first, then each consumer above it, then the plan's default.
        std::vector<std::string> parts = components(path);
        size_t level = parts.size();
        dak_syslog(7, "%s: filterConsumerName is %s  ", kFn, consumer.c_str());
        nodes = consumerMapping(doc, consumer);
        // For "/A/B/C" level starts at 3 and C has been tried already, so the rounds try B and
        // then A. The climb stops at the first lookup that does not return null.
        while (nodes == nullptr && level > 1) {
            dak_syslog(7, "%s:consumer path is now <%s> ", kFn, path.c_str());
            consumer = parts[--level - 1];
            nodes = consumerMapping(doc, consumer);
        }
        if (nodes == nullptr)
            dak_syslog(7, "%s: all consumer in consumer path are parsed", kFn);
    }
    if (nodes == nullptr) {
        dak_syslog(7, "%s: start searching default slotMapping...", kFn);
        nodes = kiv::model::xpathGetNodeSet(doc, "//kiv:DistributionTree/kiv:SlotMapping/kiv:Dimension/kiv:Resource",
                                            "kiv", KIV_NS_RESOURCE_PLAN);
    }
    if (nodes == nullptr || nodes->nodesetval == nullptr || nodes->nodesetval->nodeNr == 0) {
        dak_syslog(7, "%s:Error, get slot mapping for consumer <%s> failed", kFn, consumer.c_str());
        goto out;
    }
    dak_syslog(7, "%s: Got slot mapping for consumer <%s> ", kFn, consumer.c_str());
    for (int i = 0; i < nodes->nodesetval->nodeNr; i++) {
        xmlNodePtr node = nodes->nodesetval->nodeTab[i];
        dak_syslog(7, "%s: current node name is <%s>", kFn, reinterpret_cast<const char *>(node->name));
        // xmlGetProp returns a copy that nm points into, so it is freed only after the
        // comparisons. A node without a Name compares as empty and sets nothing.
        xmlChar *name = xmlGetProp(node, BAD_CAST "Name");
        const char *nm = name != nullptr ? reinterpret_cast<const char *>(name) : "";
        dak_syslog(7, "%s: current node property name is <%s> ", kFn, nm);
        long long value = kiv::model::getXMLInt(doc, node);
        dak_syslog(7, "%s: current node value is <%lld>", kFn, value);
        if (strcmp(nm, "ncpus") == 0)
            cpu = value;
        else if (strcmp(nm, "maxmem") == 0)
            mem = value;
        else if (strcmp(nm, "maxswp") == 0)
            swp = value;
        xmlFree(name);
    }
    // Without an allocation specification the slot count is 0, which turns the plan values into 0
    // below; the limits then stay unchanged and the call still returns 0.
    maxSlot = s->context != nullptr && s->context->AllocationSpecification != nullptr
        ? s->context->AllocationSpecification->maxslots
        : 0;
    dak_syslog(7, "%s: sp->context->allocReq->maxslots is <%d>", kFn, maxSlot);
    // A resource the plan does not mention keeps its -1 and is not multiplied. An ncpus of 2 with
    // 4 slots makes 8.
    for (long long *v : {&cpu, &mem, &swp})
        if (*v > 0)
            *v *= maxSlot;
    dak_syslog(7, "%s: cgroup->CPULimit : <%d>, cgroup->memoryLimit:<%d>,cgroup->memorySwapLimit:<%d>", kFn,
               cg->CPULimit, static_cast<int>(cg->memoryLimit), static_cast<int>(cg->memorySwapLimit));
    dak_syslog(7, "%s: cpuLimitMDSt : <%d>, memLimitMDS:<%d>,swapLimitMDS:<%d>", kFn, static_cast<int>(cpu),
               static_cast<int>(mem), static_cast<int>(swp));
    tighten(cg->CPULimit, cpu);
    // Memory has to be tightened before swap, since the swap step below reads the new memory
    // limit. With memory 1000, memory plus swap 3000 and plan totals of 500 and 800, memory
    // becomes 500, the swap share counts as 2500, and the combined limit becomes 1300.
    tighten(cg->memoryLimit, mem);
    // The swap limit counts memory and swap together.
    if (swp > 0 && ((cg->memorySwapLimit > 0 && swp < cg->memorySwapLimit - cg->memoryLimit) || cg->memorySwapLimit < 0))
        cg->memorySwapLimit = cg->memoryLimit + swp;
    dak_syslog(7,
               "%s:after comparing with MDS, cgroup->CPULimit: <%d>, cgroup->memoryLimit:<%d>,cgroup->memorySwapLimit:<%d>",
               kFn, cg->CPULimit, static_cast<int>(cg->memoryLimit), static_cast<int>(cg->memorySwapLimit));
    rc = 0;
out:
    // Early exits land here too, with pointers not yet obtained still null. The XPath result
    // refers to nodes of the document, so it is freed before it.
    if (nodes != nullptr)
        xmlXPathFreeObject(nodes);
    if (doc != nullptr)
        xmlFreeDoc(doc);
    std::free(planText);
    kiv_free_resplanreq(planReq);
    kiv_free_allocation_md_array(allocs, n);
    return rc;
}

}  // extern "C"
