// The allocation section of a definition, read twice: into the classic request and into the
// multi-dimensional one with its scheduling properties.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "controller/definitions/sdxml.h"
#include "controller/definitions/wubsd.h"
#include "controller/wubkit.h"
#include "controller/wubschema.h"
#include "foundation/conf.h"
#include "foundation/libsyslog.h"
#include "wire/mdkit.h"
#include "wire/recordkit.h"

using kiv::sd::attrText;
using kiv::sd::isElement;
using kiv::sd::nodeText;

namespace {

// The first occurrence of an element wins, even an empty one.
struct Seen {
    // Each flag records that the element was met, not that it gave a value, so a first element
    // without text still shuts out later ones.
    bool consumer = false;
    bool keep = false;
    bool resource = false;
};

void alreadyDefined(const char *fn, xmlNodePtr n)
{
    dak_syslog(4, "%s: %s has already defined, ignoring ...", fn, reinterpret_cast<const char *>(n->name));
}

void firstWins(const char *fn, xmlDocPtr doc, xmlNodePtr n, char **field)
{
    // The field itself is the mark here: while it is null the next occurrence is taken, so an
    // element for which nodeText gives null does not block a later one. The field must therefore
    // start out null, which the calloc of the requests and metrics provides.
    if (*field != nullptr) {
        dak_syslog(4, "%s: %s has already defined as <%s>, ignoring ...", fn,
                   reinterpret_cast<const char *>(n->name), *field);
        return;
    }
    *field = nodeText(doc, n);
}

bool resourceTypeValid(const char *fn, xmlNodePtr n, int *code)
{
    char *type = attrText(n, "ResourceType");
    // A missing attribute is refused like a wrong one, and the comparison is exact, including
    // case.
    bool ok = type != nullptr && std::strcmp(type, KIV_NS_COMPUTE_ELEMENT) == 0;
    std::free(type);
    if (!ok) {
        dak_syslog(3, "%s: Invalid ResourceType, refused. It should be %s", fn, KIV_NS_COMPUTE_ELEMENT);
        *code = 41;
    }
    return ok;
}

// ConsumerID and KeepBlockHostList of either request. true when the element was one
// of them.
bool readRequestHead(const char *fn, xmlDocPtr doc, xmlNodePtr n, Seen *seen, char **consumer, int *flags)
{
    if (isElement(n, "ConsumerID")) {
        if (seen->consumer)
            alreadyDefined(fn, n);
        else
            *consumer = nodeText(doc, n);
        // Set on both paths, even when nodeText gave null, so the consumer then stays null and
        // validation decides on it.
        seen->consumer = true;
        return true;
    }
    if (isElement(n, "KeepBlockHostList")) {
        if (seen->keep) {
            alreadyDefined(fn, n);
        } else {
            char *text = nodeText(doc, n);
            // Only the exact text TRUE sets the flag. With "true" followed by a second element
            // "TRUE" the flag stays clear, since the first element has already counted.
            if (text != nullptr && std::strcmp(text, "TRUE") == 0)
                *flags |= DAK_ALLOC_KEEP_BLOCKED;
            std::free(text);
        }
        seen->keep = true;
        return true;
    }
    // Tells walkAllocation to go on and try the element as a resource specification.
    return false;
}

// The walk both readings of the allocation section share: ConsumerID,
// KeepBlockHostList and the first resource element, whose type is checked
// before readSpec reads it. 0 or -1.
template <class Req, class ReadSpec>
int walkAllocation(const char *fn, xmlDocPtr doc, xmlNodePtr node, Req *req, int *code, ReadSpec &&readSpec)
{
    Seen seen;
    for (xmlNodePtr n = node->children; n != nullptr; n = n->next) {
        if (readRequestHead(fn, doc, n, &seen, &req->consumer, &req->flags))
            continue;
        if (!isElement(n, "ResourceSpecification"))
            continue;
        if (seen.resource) {
            alreadyDefined(fn, n);
            continue;
        }
        // Set before the type check, though a bad type ends the walk anyway. A section without any
        // resource element leaves the loop normally and returns 0, so what is missing is left to
        // the request's validation.
        seen.resource = true;
        if (!resourceTypeValid(fn, n, code))
            return -1;
        // readSpec sets the error code itself where it has one; here only the section is logged
        // and the walk stopped.
        if (readSpec(n) < 0) {
            dak_syslog(3, "%s: found error at %s section", fn, "ResourceSpecification");
            return -1;
        }
    }
    return 0;
}

// Gives the context an array of its own strings, so that it and the queue can be released
// independently. An empty or null queue gives null with a count of 0.
char **copyQueue(link_t *q, int *count)
{
    *count = 0;
    if (q == nullptr || q->count == 0)
        return nullptr;
    // Sized from the queue's own count, so the traversal below must not yield more entries than
    // that.
    auto **names = static_cast<char **>(std::calloc(q->count, sizeof(char *)));
    if (names == nullptr)
        return nullptr;
    link_t *cursor = nullptr;
    traverseInit(q, &cursor);
    while (void *d = traverseLink(&cursor))
        names[(*count)++] = strdup(static_cast<const char *>(d));
    return names;
}

void freeQueue(link_t **q)
{
    freeLink(*q, nullptr);
    *q = nullptr;
}

}  // namespace

extern "C" {

// The queue takes a copy of the name and the caller keeps its own, which parseAffinityRequirements
// frees right after the call. If the copy cannot be queued it is freed here, so a result of -1
// leaves nothing behind.
int addAffinityTarget(link_t *queue, const char *name)
{
    char *copy = strdup(name);
    if (copy == nullptr)
        return -1;
    if (enqueueLink(queue, copy) < 0) {
        std::free(copy);
        return -1;
    }
    return 0;
}

// Fills four queues on the service, then mirrors them into the string arrays of its context. The
// arrays are replaced only once every element has been read, so an error return leaves them as
// they were while the queues have already been renewed.
int parseAffinityRequirements(xmlDocPtr doc, xmlNodePtr node, wub_service_t *service, int, int *code)
{
    static const char fn[] = "parseAffinityRequirements()";
    link_t **queues[] = {&service->affinityHard, &service->affinitySoft, &service->antiAffinityHard,
                         &service->antiAffinitySoft};
    // All four queues are renewed before any element is read, so a second reading for the same
    // service replaces the earlier targets instead of adding to them.
    for (link_t **q : queues) {
        freeQueue(q);
        *q = initLink();
        if (*q == nullptr) {
            *code = 2;
            return -1;
        }
    }
    for (xmlNodePtr n = node->children; n != nullptr; n = n->next) {
        bool affinity = isElement(n, "Affinity");
        if (!affinity && !isElement(n, "AntiAffinity")) {
            dak_syslog(6, "%s: Ignoring invalid affinity requirement element <%s>.", fn,
                       reinterpret_cast<const char *>(n->name));
            continue;
        }
        char *type = attrText(n, "type");
        // An element without a type attribute counts as hard.
        bool hard = type == nullptr || std::strcmp(type, "hard") == 0;
        bool soft = type != nullptr && std::strcmp(type, "soft") == 0;
        // A null type has already counted as hard, so type is a real string whenever this branch
        // logs it.
        if (!hard && !soft) {
            dak_syslog(3, "%s: Unrecognized affinity type <%s> was used in affinity requirement.", fn, type);
            std::free(type);
            *code = 140;
            return -1;
        }
        std::free(type);
        char *text = nodeText(doc, n);
        if (text != nullptr)
            _stripSpaces_(text);
        if (text == nullptr || text[0] == '\0') {
            dak_syslog(6, "%s: Ignoring affinity requirement without any service or service group defined.", fn);
        } else {
            // Exactly one of hard and soft is true by now, so two choices select the queue: an
            // AntiAffinity element with type "soft" goes to antiAffinitySoft.
            link_t *q = affinity ? (hard ? service->affinityHard : service->affinitySoft)
                                 : (hard ? service->antiAffinityHard : service->antiAffinitySoft);
            if (addAffinityTarget(q, text) < 0) {
                std::free(text);
                *code = 2;
                return -1;
            }
        }
        std::free(text);
    }
    wub_service_context *ctx = service->context;
    // The old arrays are released before the pointers and counts are overwritten below; otherwise
    // a repeated parse would lose them.
    kiv::wub::clearStringList(&ctx->affinityHardCount, &ctx->affinityHard);
    kiv::wub::clearStringList(&ctx->affinitySoftCount, &ctx->affinitySoft);
    kiv::wub::clearStringList(&ctx->antiAffinityHardCount, &ctx->antiAffinityHard);
    kiv::wub::clearStringList(&ctx->antiAffinitySoftCount, &ctx->antiAffinitySoft);
    ctx->affinityHard = copyQueue(service->affinityHard, &ctx->affinityHardCount);
    ctx->affinitySoft = copyQueue(service->affinitySoft, &ctx->affinitySoftCount);
    ctx->antiAffinityHard = copyQueue(service->antiAffinityHard, &ctx->antiAffinityHardCount);
    ctx->antiAffinitySoft = copyQueue(service->antiAffinitySoft, &ctx->antiAffinitySoftCount);
    return 0;
}

// The group name and requirement go into the request and keep their first value, while affinity
// goes to the service. A repeated AffinityRequirements element is parsed again and replaces what
// the previous one gave. Other elements are passed over silently.
int xmlParseRS(xmlDocPtr doc, xmlNodePtr node, dak_allocreq *req, wub_service_t *service, int strict, int *code)
{
    static const char fn[] = "xmlParseRS()";
    for (xmlNodePtr n = node->children; n != nullptr; n = n->next) {
        if (isElement(n, "ResourceGroupName"))
            firstWins(fn, doc, n, &req->groupName);
        else if (isElement(n, "ResourceRequirement"))
            firstWins(fn, doc, n, &req->resourceRequirement);
        else if (isElement(n, "AffinityRequirements")
                 && parseAffinityRequirements(doc, n, service, strict, code) < 0)
            return -1;
    }
    return 0;
}

// Returns a request the caller owns, or null. Affinity read before a failure is not part of the
// request and stays with the service.
dak_allocreq *xmlParseAS(xmlDocPtr doc, xmlNodePtr node, wub_service_t *service, int strict, int *code)
{
    static const char fn[] = "xmlParseAS()";
    auto *req = static_cast<dak_allocreq *>(std::calloc(1, sizeof(dak_allocreq)));
    if (req == nullptr) {
        *code = 2;
        return nullptr;
    }
    // Validation runs only when the walk succeeded, and either failure releases the request with
    // everything read into it so far.
    if (walkAllocation(fn, doc, node, req, code, [&](xmlNodePtr n) { return xmlParseRS(doc, n, req, service, strict, code); }) < 0
        || validAllocReq(req) < 0) {
        dak_free_allocreq(req);
        return nullptr;
    }
    return req;
}

// The caller owns the returned metric. An absent MetricName leaves the name null and an absent
// MetricValue leaves the value 0. Null means failure, with the code set to 2 for memory or 182 for
// a bad value.
resource_metric *parseMetric(xmlDocPtr doc, xmlNodePtr node, int, int *code)
{
    static const char fn[] = "parseMetric()";
    auto *m = static_cast<resource_metric *>(std::calloc(1, sizeof(resource_metric)));
    if (m == nullptr) {
        *code = 2;
        return nullptr;
    }
    for (xmlNodePtr n = node->children; n != nullptr; n = n->next) {
        if (isElement(n, "MetricName")) {
            firstWins(fn, doc, n, &m->metricName);
        } else if (isElement(n, "MetricValue")) {
            char *text = nodeText(doc, n);
            if (text == nullptr)
                continue;
            // Zero stands for "not set yet", so a later value is ignored, unchecked, only after a
            // non-zero one.
            if (m->metricValue != 0.0) {
                dak_syslog(4, "%s: %s has already defined as <%f>, ignoring ...", fn, "MetricValue", m->metricValue);
                std::free(text);
                continue;
            }
            // A plain decimal number: no exponent, hexadecimal or named value.
            char *end = nullptr;
            double v = std::strtod(text, &end);
            bool plain = std::strspn(text, "+-.0123456789") == std::strlen(text);
            // The tests complement each other: "1e3" converts whole but fails the character set,
            // "1-2" passes the set but conversion stops at the "-", and "1.234" passes both and
            // fails on its decimals.
            if (end == text || *end != '\0' || !plain || !validMetricValue(text)) {
                dak_syslog(3, "%s: invaild metric value\n", fn);
                std::free(text);
                *code = 182;
                // The metric is not attached to anything yet, so its name and the struct have to
                // be freed here.
                std::free(m->metricName);
                std::free(m);
                return nullptr;
            }
            m->metricValue = v;
            std::free(text);
        }
    }
    return m;
}

// Replaces any properties the context already holds. The new struct is attached before it is
// filled, so on an error the context owns whatever was read and nothing is freed here.
int parseMdsProperties(xmlDocPtr doc, xmlNodePtr node, wub_service_t *service, int strict, int *code)
{
    wub_service_context *ctx = service->context;
    if (ctx->MdsProperties != nullptr) {
        kiv::releaseMembers<xdr_mds_properties>(ctx->MdsProperties);
        std::free(ctx->MdsProperties);
    }
    auto *props = static_cast<mds_properties *>(std::calloc(1, sizeof(mds_properties)));
    // Stored before the null check, so that a failed allocation leaves null in the context rather
    // than the pointer just freed.
    ctx->MdsProperties = props;
    if (props == nullptr) {
        *code = 2;
        return -1;
    }
    for (xmlNodePtr n = node->children; n != nullptr; n = n->next) {
        if (isElement(n, "ResourcePlanName")) {
            // Here the last occurrence wins, unlike the fields read through firstWins: the earlier
            // name is freed and replaced.
            std::free(props->resourcePlanName);
            props->resourcePlanName = nodeText(doc, n);
        } else if (isElement(n, "ResourceMetric")) {
            resource_metric *m = parseMetric(doc, n, strict, code);
            if (m == nullptr)
                return -1;
            // Once appended, the metric belongs to the properties; until then it is freed here.
            if (!kiv::wub::appendPointer(&props->metricCount, &props->metrics, m)) {
                std::free(m->metricName);
                std::free(m);
                *code = 2;
                return -1;
            }
        }
    }
    return 0;
}

int xmlParseRS_md(xmlDocPtr doc, xmlNodePtr node, kiv_allocreq_md *req, wub_service_t *service, int strict,
                  int *code)
{
    static const char fn[] = "xmlParseRS_md()";
    // Relies on xmlParseAS_md having attached the single demand before the walk begins. The
    // requirement goes into that demand, the scheduling properties into the service's context.
    kiv_alloc_sub_demand_md *demand = req->subDemands[0];
    for (xmlNodePtr n = node->children; n != nullptr; n = n->next) {
        if (isElement(n, "ResourceRequirement"))
            firstWins(fn, doc, n, &demand->resourceRequirement);
        else if (isElement(n, "MdsProperties") && parseMdsProperties(doc, n, service, strict, code) < 0)
            return -1;
    }
    return 0;
}

// A consumer is mandatory, while a missing resource requirement is filled in, so this check also
// changes the request.
int validAllocReq_md(kiv_allocreq_md *req, int *)
{
    static const char fn[] = "validAllocReq_md()";
    if (req == nullptr)
        return -1;
    if (req->consumer == nullptr) {
        dak_syslog(3, "%s: Undefined or invalid ConsumerID, refused", fn);
        return -1;
    }
    for (int i = 0; i < req->subDemandCount; i++) {
        kiv_alloc_sub_demand_md *d = req->subDemands[i];
        if (d != nullptr && d->resourceRequirement == nullptr) {
            // A heap copy rather than the literal, so the field is owned like one filled from
            // nodeText.
            d->resourceRequirement = strdup("");
            dak_syslog(7, "%s: Undefined or invalid ResourceRequirement, setting to default <\"%s\">", fn, "");
        }
    }
    return 0;
}

kiv_allocreq_md *xmlParseAS_md(xmlDocPtr doc, xmlNodePtr node, wub_service_t *service, int strict, int *code)
{
    static const char fn[] = "xmlParseAS_md()";
    auto *req = static_cast<kiv_allocreq_md *>(std::calloc(1, sizeof(kiv_allocreq_md)));
    auto **demands = static_cast<kiv_alloc_sub_demand_md **>(std::calloc(1, sizeof(kiv_alloc_sub_demand_md *)));
    auto *demand = static_cast<kiv_alloc_sub_demand_md *>(std::calloc(1, sizeof(kiv_alloc_sub_demand_md)));
    // The three allocations are checked together before any is linked to another, so each is freed
    // singly; freeing a null pointer does nothing.
    if (req == nullptr || demands == nullptr || demand == nullptr) {
        std::free(req);
        std::free(demands);
        std::free(demand);
        *code = 2;
        return nullptr;
    }
    // Every request has its single demand, with or without a resource element.
    demands[0] = demand;
    req->subDemands = demands;
    req->subDemandCount = 1;
    if (walkAllocation(fn, doc, node, req, code,
                       [&](xmlNodePtr n) { return xmlParseRS_md(doc, n, req, service, strict, code); }) < 0
        || validAllocReq_md(req, code) < 0) {
        // The demand and its array now hang off the request, so it is released as a whole.
        kiv_free_allocreq_md(req, 1);
        return nullptr;
    }
    return req;
}

// Accepts at most two significant decimals, judged on the text because a double cannot hold most
// decimal fractions exactly. It checks nothing else about the format; parseMetric does that.
int validMetricValue(const char *text)
{
    if (text == nullptr || text[0] == '\0')
        return 0;
    const char *dot = std::strchr(text, '.');
    if (dot == nullptr)
        return 1;
    const char *last = nullptr;
    // Finds the last non-zero digit, so that trailing zeros do not count as decimals.
    for (const char *p = text; *p != '\0'; p++)
        if (*p >= '1' && *p <= '9')
            last = p;
    // "1.2300" passes, as its 3 lies two places after the dot; "1.234" fails with three. In
    // "100.000" the last non-zero digit stands before the dot, and "0.000" has none, so both pass.
    return last == nullptr || last < dot || last - dot <= 2 ? 1 : 0;
}

}  // extern "C"
