// The checks every definition passes, with the defaults and derived values they
// fill in: effective instance limits, slot limits, dimensions of a
// multi-dimensional request, the credential in the instances' environment.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <strings.h>
#include <vector>

#include "client/dakresplan.h"
#include "controller/definitions/wubsd.h"
#include "controller/server/wub.h"
#include "controller/wubkit.h"
#include "controller/wubproto.h"
#include "foundation/conf.h"
#include "foundation/liberr.h"
#include "foundation/libsyslog.h"

namespace {

// The length of an environment entry's name part: up to and including its first
// "=", or the whole entry without one.
size_t envNameLength(const char *entry)
{
    // The "=" counts as part of the name, so "A=" does not match a later "AB=2": without it a
    // short name would collide with longer ones that start the same way.
    const char *eq = std::strchr(entry, '=');
    return eq != nullptr ? static_cast<size_t>(eq - entry) + 1 : std::strlen(entry);
}

// For each environment entry, whether a later entry begins with its name part.
// The entries that begin with a text lie together in sorted order, from the first
// one not below it; so the entries are walked from the last, each looked up among
// those after it: a definition may hold thousands of entries, and comparing every
// pair would hold the main thread for seconds.
std::vector<bool> laterEntryWithName(char **env, int count)
{
    // The count must not be negative, since the cast would turn it into a huge size.
    // validContainerSpec calls this under envNum > 0, and after a pass that refuses null entries,
    // which strchr could not take.
    const size_t n = static_cast<size_t>(count);
    std::vector<bool> later(n, false);
    // The views point into the caller's strings, so nothing is copied; the set must not outlive
    // env, and it ends with this function.
    std::set<std::string_view> after;
    // For "A=1", "AB=2", "A=3" the walk starts at "A=3" with an empty set, giving false. "AB="
    // then finds nothing at or above it, again false. "A=" lands on "A=3", which begins with it,
    // giving true. The result is true, false, false: the earlier of two duplicates carries the
    // mark.
    for (size_t i = n; i-- > 0;) {
        const std::string_view name(env[i], envNameLength(env[i]));
        auto first = after.lower_bound(name);
        // One lookup is enough: if any stored entry begins with the name, the first entry not
        // below the name does. substr cuts at the entry's end, so an entry shorter than the name
        // compares unequal instead of reading past it.
        later[i] = first != after.end() && first->substr(0, name.size()) == name;
        after.insert(env[i]);
    }
    return later;
}

// The largest int, held as a double so that slot products can be formed and compared in floating
// point before they are narrowed. The same products in int could overflow before the test was
// reached.
constexpr double kIntMax = 2147483647.0;

// The class mask of an address by its first number; null outside classes A to C.
const char *classMask(int first)
{
    if (first >= 1 && first <= 126)
        return "255.0.0.0";
    if (first >= 128 && first <= 191)
        return "255.255.0.0";
    if (first >= 192 && first <= 223)
        return "255.255.255.0";
    return nullptr;
}

int firstNumber(const char *ip)
{
    return std::atoi(ip);
}

// Number of virtual IPs a service takes: 1 for a percentage, else MaxInstances.
int vipRange(const wub_service_context *ctx)
{
    // A percentage has no fixed instance count to reserve addresses for, so it stands for a single
    // address in the range checks.
    return (ctx->MaxInstancesFlags & WUB_INSTANCES_PERCENT) ? 1 : kiv::sd::countOf(ctx->MaxInstances);
}

void freePlan(kiv_resplan_info_t **plan)
{
    // The struct's contents and the struct itself are released separately. The caller's pointer is
    // then cleared, which lets validServiceDefinition call this once after the request is built
    // and again at its common exit without freeing twice.
    if (*plan != nullptr) {
        kiv_free_resplan_info(*plan);
        std::free(*plan);
        *plan = nullptr;
    }
}

// Step 7: the scheduling properties against the resource plan held by the master.
int checkMdsProperties(wub_service_t *service, int *code, kiv_resplan_info_t **plan)
{
    static const char fn[] = "validServiceDefinition()";
    // The local tests come first, so a definition that is malformed by itself is refused without
    // asking for the plan. On success the plan stays in *plan for mdRequest, and the caller has to
    // free it, also when the comparison at the end fails.
    mds_properties *props = service->context->MdsProperties;
    if (props->resourcePlanName == nullptr || props->resourcePlanName[0] == '\0') {
        dak_syslog(3, "%s: Undefined resource plan name or define a blank resource plan name", fn);
        *code = 178;
        return -1;
    }
    if (props->metrics == nullptr || props->metricCount == 0) {
        dak_syslog(3, "%s: Undefined resource metrics or define blank resource metrics", fn);
        *code = 180;
        return -1;
    }
    // Null entries are skipped here but still count in metricCount, so they show up later as
    // missing names. With three entries of which one is null, named is 2, which is below 3, and
    // the definition is refused with code 183.
    int named = 0, negative = 0, positive = 0;
    for (int i = 0; i < props->metricCount; i++) {
        resource_metric *m = props->metrics[i];
        if (m == nullptr)
            continue;
        if (m->metricName != nullptr && m->metricName[0] != '\0')
            named++;
        if (m->metricValue < 0.0)
            negative++;
        else if (m->metricValue > 0.0)
            positive++;
    }
    if (named == 0) {
        dak_syslog(3, "%s: Undefined resource metrics or define blank resource metrics", fn);
        *code = 180;
        return -1;
    }
    if (named < props->metricCount) {
        dak_syslog(3, "%s: define some blank resource metric", fn);
        *code = 183;
        return -1;
    }
    // Zero is allowed for single metrics as long as another is above zero: 4 and 0 pass, while 0
    // and 0 or 4 and -1 are refused.
    if (positive == 0 || negative > 0) {
        dak_syslog(3, "%s: define invalid resource metric value", fn);
        *code = 182;
        return -1;
    }
    kiv_resplanreq req{};
    req.planName = props->resourcePlanName;
    req.schedulerName = const_cast<char *>("md");
    req.option = 1;
    req.option2 = 0;
    int fetched = kiv_getresourceplan2(wub != nullptr ? wub->dakHandleMD : nullptr, &req, plan);
    // The pointer is cleared so that the caller's freePlan has nothing to release after a failed
    // fetch. Error 191 is reported as a plan that does not exist, with code 179; any other failure
    // leaves *code as the caller had it.
    if (fetched < 0) {
        *plan = nullptr;
        if (dak_errno == 191) {
            dak_syslog(3, "%s: define non-existing resource plan", fn);
            *code = 179;
        } else {
            dak_syslog(3, "%s: failed to get resource plan <%s>: %s", fn, props->resourcePlanName,
                       dak_strerror(dak_errno));
        }
        return -1;
    }
    // The counts must agree and each plan dimension must occur among the metrics, in any order.
    // Comparing the counts first is what catches a metric the plan does not know, since the loop
    // searches from the plan's side alone. Names are compared with case here.
    bool same = (*plan)->count == props->metricCount;
    for (int d = 0; same && d < (*plan)->count; d++) {
        bool found = false;
        for (int i = 0; i < props->metricCount && !found; i++)
            found = props->metrics[i] != nullptr && props->metrics[i]->metricName != nullptr
                 && std::strcmp(props->metrics[i]->metricName, (*plan)->resources[d]) == 0;
        same = found;
    }
    if (!same) {
        dak_syslog(3, "%s: Resource metrics differ from dimensions defined in resource plan", fn);
        *code = 181;
        return -1;
    }
    return 0;
}

// Step 18: the slot limits of a classic request.
int classicSlotLimits(wub_service_context *ctx, int *code)
{
    static const char fn[] = "validServiceDefinition()";
    dak_allocreq *req = ctx->AllocationSpecification;
    int n = 0;
    int m = 0;
    double slots = 0;
    // A ratio n:m means n instances share one slot when m is 1, or one instance takes m slots when
    // n is 1. Other forms, such as 2:3, are refused with code 146. Both numbers start at 0, so a
    // ratio that sets neither is refused too.
    if (ctx->InstanceToSlotRatio != nullptr) {
        parseRatio(ctx->InstanceToSlotRatio, &n, &m);
        if (n >= 1 && m == 1) {
            slots = ctx->maxInstances / n;
        } else if (n == 1 && m > 1) {
            // Widened before multiplying, because maxInstances times m may exceed an int; the test
            // against kIntMax below then sees the true product.
            slots = static_cast<double>(ctx->maxInstances) * m;
        } else {
            dak_syslog(3, "                    %s: Invalid instance to slot ratio specified", fn);
            *code = 146;
            return -1;
        }
    } else {
        // validServiceDefinition has already raised MaxInstancesPerSlot to at least 1, so the
        // divisions by n are defined. m stays 0, which sends the per-host step down its dividing
        // branch.
        n = ctx->MaxInstancesPerSlot;
        slots = ctx->maxInstances / n;
    }
    // Rounds up, as the division above was in integers: 10 instances at 4 per slot give 2, and the
    // remainder of 2 needs a third slot. With a ratio of 1:m, n is 1 and nothing is added.
    if (ctx->maxInstances % n != 0)
        slots += 1;
    if (slots > kIntMax) {
        dak_syslog(3,
                   "               %s: Max slot overflow, please make sure maxInstances*(N of instanceToSlotRatio) "
                   "is less than max int",
                   fn);
        *code = 147;
        return -1;
    }
    // A per-host limit can raise the total, because slots are rounded up on each host. Take 10
    // instances, 2 per slot, at most 3 per host: a host needs 2 slots and 4 hosts are needed, so
    // the total becomes 8 instead of 5. An unlimited service carries -1 here and keeps the first
    // figure.
    if (ctx->MaxInstancesPerHost > 0) {
        int perHost;
        if (m > 1) {
            // With m above 1 the ratio is 1:m, so the slots of a host are a plain product: 3
            // instances of 4 slots each make 12. It is checked before narrowing to int.
            double v = static_cast<double>(ctx->MaxInstancesPerHost) * m;
            if (v > kIntMax) {
                dak_syslog(3,
                           "                        %s: Max slot overflow, please make sure maxInstances,          "
                           "               maxInstancesPerHost and instanceToSlotRatio are correctly set",
                           fn);
                *code = 147;
                return -1;
            }
            perHost = static_cast<int>(v);
        } else {
            perHost = ctx->MaxInstancesPerHost / n + (ctx->MaxInstancesPerHost % n != 0 ? 1 : 0);
        }
        // req is not tested here; the caller refuses a classic service without an allocation
        // request before calling.
        req->number = perHost;
        int hosts = ctx->maxInstances / ctx->MaxInstancesPerHost
                  + (ctx->maxInstances % ctx->MaxInstancesPerHost != 0 ? 1 : 0);
        slots = static_cast<double>(perHost) * hosts;
        if (slots > kIntMax) {
            dak_syslog(3,
                       "                    %s: Max slot overflow, please make sure maxInstances*(N of "
                       "instanceToSlotRatio) is less than max int",
                       fn);
            *code = 147;
            return -1;
        }
    }
    // The cast is within range, because both ways of computing slots were compared with kIntMax
    // above.
    req->maxslots = static_cast<int>(slots);
    return 0;
}

// Step 19: the multi-dimensional request of the service, with one dimension per
// dimension of the plan in plan order.
void mdRequest(wub_service_context *ctx, kiv_resplan_info_t *plan)
{
    kiv_allocreq_md *req = ctx->allocationRequestMd;
    req->flags |= KIV_ALLOC_SERVICE;
    req->maxUnitsPerHost = ctx->MaxInstancesPerHost;
    // The request owns its strings: the old text is freed and replaced by a copy, so it shares no
    // memory with MdsProperties. The sub-demand's name below is handled in the same way.
    free(req->resourcePlanName);
    req->resourcePlanName = strdup(ctx->MdsProperties->resourcePlanName);
    if (req->subDemandCount > 0 && req->subDemands[0] != nullptr) {
        kiv_alloc_sub_demand_md *d = req->subDemands[0];
        d->maxUnits = ctx->maxInstances;
        free(d->name);
        d->name = strdup(ctx->ServiceName);
    }
    // Without a plan there is no order to follow, so the dimensions already in the request are
    // left as they are.
    if (plan == nullptr)
        return;
    std::vector<char *> names;
    std::vector<double> values;
    mds_properties *props = ctx->MdsProperties;
    // The outer loop runs over the plan, which gives the result the plan's order whatever order
    // the metrics were written in. A plan of "cpu", "mem" with metrics mem=512, cpu=2 yields
    // cpu=2, mem=512.
    for (int d = 0; d < plan->count; d++)
        for (int i = 0; i < props->metricCount; i++) {
            resource_metric *m = props->metrics[i];
            if (m != nullptr && m->metricName != nullptr && strcasecmp(m->metricName, plan->resources[d]) == 0) {
                // Names and values are pushed together so that their positions match. The name is
                // a borrowed pointer, which is enough because setDimensionsToReq makes its own
                // copy.
                names.push_back(m->metricName);
                values.push_back(m->metricValue);
                // Stops at the first match, so a metric named twice cannot add two entries for one
                // plan dimension.
                break;
            }
        }
    setDimensionsToReq(req, static_cast<int>(names.size()), names.data(), values.data());
}

// Step 23: the service's virtual-IP range inside its subnet and apart from every
// other service's range.
int checkVipRanges(wub_service_t *service, int *code)
{
    static const char fn[] = "validServiceDefinition()";
    wub_service_context *ctx = service->context;
    wub_service_vip_settings *vip = service->networkPolicy->vipSettings;
    // The address becomes an integer with its first number in the top byte, so ranges can be
    // tested with ordinary addition and comparison. All ones is the mark for text that could not
    // be read.
    unsigned int address = fractionalIpToBinary(vip->BaseVirtualIP);
    if (address == 0xffffffffu) {
        dak_syslog(3, "%s: invalid ip or netmask in service %s", fn, ctx->ServiceName);
        *code = 130;
        return -1;
    }
    const char *mask = vip->Netmask;
    if (mask == nullptr) {
        mask = classMask(firstNumber(vip->BaseVirtualIP));
        if (mask == nullptr) {
            dak_syslog(3, "%s: invalid ip or netmask in service %s", fn, ctx->ServiceName);
            *code = 130;
            return -1;
        }
        dak_syslog(7, "%s: netmask doesn't set in profile of service %s, use the default value %s", fn,
                   ctx->ServiceName, mask);
    }
    uint32_t m = fractionalIpToBinary(mask);
    uint32_t last = address | ~m;
    int range = vipRange(ctx);
    // In 64 bits: a range that runs past the end of the address space must not wrap
    // round to an address inside the subnet.
    if (static_cast<int64_t>(address) + range - 1 > static_cast<int64_t>(last)) {
        dak_syslog(3,
                   "%s: the range of the virtual IP %s (range:%d) in service %s is out of bound of the subnet with "
                   "netmask %s",
                   fn, vip->BaseVirtualIP, range, ctx->ServiceName, mask);
        *code = 133;
        return -1;
    }
    // Without a controller object there is no service table to compare with, and the subnet test
    // alone decides.
    if (wub == nullptr)
        return 0;
    hash_walk_t walk;
    hashwalkstart(wub->services, &walk);
    // The result is kept in rc and the loop left with break, so that hashwalkend closes the walk
    // on the conflict path too.
    int rc = 0;
    while (auto *other = static_cast<wub_service_t *>(hashwalk(&walk))) {
        wub_service_context *oc = other->context;
        // The entry of the same name holds the range of the service being updated; comparing with
        // it would refuse most updates for overlapping themselves.
        if (std::strcmp(oc->ServiceName, ctx->ServiceName) == 0) {
            dak_syslog(6, "%s: the same service %s which means this is updating operation, check the next service",
                       fn, oc->ServiceName);
            continue;
        }
        if (other->networkPolicy == nullptr || other->networkPolicy->vipSettings == nullptr)
            continue;
        wub_service_vip_settings *ov = other->networkPolicy->vipSettings;
        unsigned int base = fractionalIpToBinary(ov->BaseVirtualIP);
        // A range whose base cannot be read has no place among the addresses, so it is passed over
        // instead of being compared as 255.255.255.255.
        if (base == 0xffffffffu)
            continue;
        int orange = vipRange(oc);
        // Some address of the other range lies in ours: the two ranges overlap.
        uint64_t lo = address;
        uint64_t hi = static_cast<uint64_t>(address) + range - 1;
        uint64_t olo = base;
        uint64_t ohi = static_cast<uint64_t>(base) + orange - 1;
        // Two closed ranges overlap when each starts no later than the other ends. With ours at 10
        // to 14, one at 12 to 16 conflicts and one starting at 15 does not. A range of zero
        // addresses is left out first, because its computed end would lie before its start.
        if (orange > 0 && olo <= hi && ohi >= lo) {
            dak_syslog(3,
                       "%s: the range of the virtual IP %s (range:%d) is dup with service %s with IP range %s "
                       "(range:%d)",
                       fn, vip->BaseVirtualIP, range, oc->ServiceName, ov->BaseVirtualIP, orange);
            *code = 134;
            rc = -1;
            break;
        }
    }
    hashwalkend(&walk);
    return rc;
}

}  // namespace

extern "C" {

int isValidIPv4(const char *text, int parts[4])
{
    static const char fn[] = "isValidIPv4()";
    bool ok = text != nullptr;
    size_t len = ok ? std::strlen(text) : 0;
    ok = ok && len >= 7 && len <= 15;
    int v[4] = {0, 0, 0, 0};
    const char *p = text;
    for (int i = 0; ok && i < 4; i++) {
        if (!std::isdigit(static_cast<unsigned char>(*p)) || (p[0] == '0' && std::isdigit(static_cast<unsigned char>(p[1])))) {
            ok = false;
            break;
        }
        int n = 0;
        int digits = 0;
        // Reads at most four digits, one more than is allowed. That keeps n small and still lets
        // the test below notice a part such as "0001" or "1234" by its length.
        while (std::isdigit(static_cast<unsigned char>(*p)) && digits < 4) {
            n = n * 10 + (*p - '0');
            p++;
            digits++;
        }
        if (n > 255 || digits > 3) {
            ok = false;
            break;
        }
        v[i] = n;
        if (i < 3) {
            if (*p != '.') {
                ok = false;
                break;
            }
            // Steps over the dot between parts. After the fourth part the text must end, so
            // "1.2.3.4.5" is refused.
            p++;
        } else if (*p != '\0') {
            ok = false;
        }
    }
    if (!ok) {
        dak_syslog(3, "%s: [%s] is invalid IPv4", fn, text != nullptr ? text : "");
        return -1;
    }
    // The caller's array is written on success alone; after a failure it holds what it held
    // before.
    for (int i = 0; i < 4; i++)
        parts[i] = v[i];
    return 0;
}

unsigned int fractionalIpToBinary(const char *text)
{
    if (text == nullptr)
        return 0xffffffffu;
    unsigned int a[4];
    char tail;
    // sscanf's %u would accept leading blanks and signs, so anything but digits and dots is turned
    // away first.
    for (const char *p = text; *p != '\0'; p++)
        if (!std::isdigit(static_cast<unsigned char>(*p)) && *p != '.')
            return 0xffffffffu;
    // The fifth conversion catches trailing text: "1.2.3.4." would fill tail and return 5, and a
    // text with too few numbers returns less than 4. Exactly 4 means the whole text was used.
    if (std::sscanf(text, "%u.%u.%u.%u%c", &a[0], &a[1], &a[2], &a[3], &tail) != 4)
        return 0xffffffffu;
    return (a[0] << 24) + (a[1] << 16) + (a[2] << 8) + a[3];
}

char *trimCleanupCmd(char *text)
{
    if (text == nullptr)
        return nullptr;
    char *p = text;
    // Spaces alone are trimmed; tabs and newlines stay. A text of nothing but spaces becomes
    // empty, which validContainerSpec then refuses.
    while (*p == ' ')
        p++;
    size_t len = std::strlen(p);
    while (len > 0 && p[len - 1] == ' ')
        len--;
    // The text is shifted to the start of its own buffer, so the pointer the owner holds stays the
    // one to free. Source and target overlap, which memmove allows and memcpy does not.
    std::memmove(text, p, len);
    text[len] = '\0';
    return text;
}

int setDimensionsToReq(kiv_allocreq_md *req, int n, char **names, double *values)
{
    if (req == nullptr || n <= 0)
        return 0;
    // All new memory is obtained before the request's lists are replaced. calloc matters here:
    // slots not yet filled are null, so the failure path can free both arrays in full, however far
    // the loop came.
    auto **copies = static_cast<char **>(std::calloc(n, sizeof(char *)));
    auto *unit = static_cast<kiv_unit_md *>(std::calloc(1, sizeof(kiv_unit_md)));
    auto **vals = static_cast<kiv_value **>(std::calloc(n, sizeof(kiv_value *)));
    bool ok = copies != nullptr && unit != nullptr && vals != nullptr;
    for (int i = 0; ok && i < n; i++) {
        copies[i] = strdup(names[i]);
        vals[i] = static_cast<kiv_value *>(std::calloc(1, sizeof(kiv_value)));
        ok = copies[i] != nullptr && vals[i] != nullptr;
        if (ok) {
            vals[i]->type = DAK_VALUE_DOUBLE;
            vals[i]->value.d = values[i];
        }
    }
    if (!ok) {
        for (int i = 0; i < n; i++) {
            if (copies != nullptr)
                std::free(copies[i]);
            if (vals != nullptr)
                std::free(vals[i]);
        }
        std::free(copies);
        std::free(vals);
        std::free(unit);
        req->dimensionCount = 0;
        return -1;
    }
    // The old names are released while the old count still describes them; the new array and its
    // count go in afterwards.
    kiv::wub::clearStringList(&req->dimensionCount, &req->dimensionNames);
    req->dimensionNames = copies;
    req->dimensionCount = n;
    unit->values = vals;
    unit->valueCount = n;
    kiv_alloc_sub_demand_md *d = req->subDemandCount > 0 ? req->subDemands[0] : nullptr;
    // The names are kept even if there is no sub-demand to hold the values. The unit then has no
    // owner and must be freed here, and the call still counts as a success.
    if (d == nullptr) {
        kiv_free_kiv_unit(unit);
        return 0;
    }
    // The earlier unit goes before the new one takes its place. From here the request owns the
    // unit and its values.
    kiv_free_kiv_unit(d->unit);
    d->unit = unit;
    return 0;
}

int validAllocReq(dak_allocreq *req)
{
    static const char fn[] = "validAllocReq()";
    if (req == nullptr)
        return -1;
    if (req->consumer == nullptr) {
        dak_syslog(3, "%s: Undefined or invalid ConsumerID, refused", fn);
        return -1;
    }
    // A missing requirement is replaced by an empty string, while a missing consumer above is
    // refused, as no default exists for it.
    if (req->resourceRequirement == nullptr) {
        req->resourceRequirement = strdup("");
        dak_syslog(7, "%s: Undefined or invalid ResourceRequirement, setting to default <\"%s\">", fn, "");
    }
    return 0;
}

int validSIDefinition(wub_service_instance_def *def, int strict, int *, wub_service_context *)
{
    static const char fn[] = "validSIDefinition()";
    if (def == nullptr)
        return -1;
    if (def->hostType == nullptr) {
        // strict decides about a missing host type: refused when set, filled in as "all"
        // otherwise. An activity is required in both cases.
        if (strict) {
            dak_syslog(3, "%s: Undefined Attribute of ActivityDescription, refused", fn);
            return -1;
        }
        def->hostType = strdup("all");
        dak_syslog(7, "%s: Set Attribute of ActivityDescription as %s", fn, "all");
    }
    if (def->activity == nullptr) {
        dak_syslog(3, "%s: no ActivitySpecification specified", fn);
        return -1;
    }
    return 0;
}

int validateControlPolicy(wub_service_policy *policy, int *, wub_service_context *)
{
    static const char fn[] = "validateControlPolicy()";
    if (policy == nullptr)
        return -1;
    if (policy->StartType == -1) {
        dak_syslog(3, "%s: Invalid StartType, refused", fn);
        return -1;
    }
    // Any negative number is folded into -1, so that later code has a single value for "no limit".
    // The failover interval and the fencing wait are treated the same way.
    if (policy->MaxRestarts < 0) {
        policy->MaxRestarts = -1;
        dak_syslog(7, "%s: Undefined or invalid MaxRestarts, setting to default <INFINIT>", fn);
    }
    if (policy->HostFailoverInterval < 0) {
        policy->HostFailoverInterval = -1;
        dak_syslog(7, "%s: Undefined or invalid HostFailoverInterval, setting to default <INFINIT>", fn);
    }
    wub_service_dependency *dep = policy->dependency;
    if (dep != nullptr && dep->onStartCount > 0) {
        // The count and the list must agree: a positive count with no list, or with a null or
        // empty name in it, is refused.
        bool bad = dep->onStart == nullptr;
        for (int i = 0; !bad && i < dep->onStartCount; i++)
            bad = dep->onStart[i] == nullptr || dep->onStart[i][0] == '\0';
        if (bad) {
            dak_syslog(3, "%s: Service dependency is wrong", fn);
            return -1;
        }
    }
    if (policy->ServiceFailoverFencingrWaitPeriod < 0) {
        policy->ServiceFailoverFencingrWaitPeriod = -1;
        dak_syslog(7, "%s: Undefined or invalid fencingWaitPeriod, setting to default <INFINIT>", fn);
    } else if (policy->fencingCount == 0) {
        policy->ServiceFailoverFencingrWaitPeriod = -1;
        dak_syslog(4, "%s: ServiceFailoverFencing is not defined, ignoring ServiceFailoverFencingrWaitPeriod", fn);
    }
    return 0;
}

int validContainerSpec(dak_container_spec *spec, int *code, wub_service_context *)
{
    static const char fn[] = "validContainerSpec()";
    if (spec == nullptr)
        return -1;
    // Docker counts as defined when both the number and the pointer are set. Exactly one of Docker
    // and command must be present: both give code 85, neither gives code 188.
    bool docker = spec->dockerContainerNum > 0 && spec->docker != nullptr;
    bool hasCommand = spec->command != nullptr && spec->command[0] != '\0';
    if (docker && hasCommand) {
        dak_syslog(3, "%s", "When Docker is defined for the activity, the activity command cannot be set. The built-in "
                            "DockerController will run as the activity command");
        *code = 85;
        return -1;
    }
    if (!docker && !hasCommand) {
        dak_syslog(3, "%s: Mandatory parameter Command is blank", fn);
        *code = 188;
        return -1;
    }
    if (spec->envNum > 0) {
        if (spec->env == nullptr) {
            dak_syslog(3, "%s: Fail to validate envV", fn);
            return -1;
        }
        // The whole list is checked for null and empty entries before the duplicate search,
        // because that search reads each string.
        for (int i = 0; i < spec->envNum; i++)
            if (spec->env[i] == nullptr || spec->env[i][0] == '\0') {
                dak_syslog(3, "%s: Fail to validate envV[%d]", fn, i);
                return -1;
            }
        // Computed once for the list, so the loop below just looks up its answer. An entry without
        // "=" gets a warning but is not refused for that.
        const std::vector<bool> duplicated = laterEntryWithName(spec->env, spec->envNum);
        for (int i = 0; i < spec->envNum; i++) {
            size_t nameLen = envNameLength(spec->env[i]);
            if (std::strchr(spec->env[i], '=') == nullptr)
                dak_syslog(4, "%s: No value configured for environment variable [%s].", fn, spec->env[i]);
            if (duplicated[static_cast<size_t>(i)]) {
                std::string name(spec->env[i], nameLen);
                dak_syslog(3, "%s: Duplicated environment variable <%s> defined", fn, name.c_str());
                *code = 75;
                return -1;
            }
            if (std::strncmp(spec->env[i], "MEMLOCK_ENV=", 12) == 0) {
                // 12 is the length of "MEMLOCK_ENV=". The test applies to values containing a
                // comma, and strtoll stops there, so the number before it is judged: "-5,10" is
                // refused with code 42, and "-1,10" passes.
                const char *value = spec->env[i] + 12;
                if (std::strchr(value, ',') != nullptr && std::strtoll(value, nullptr, 10) < -1) {
                    dak_syslog(3, "%s: The MEMLOCK resource limit specified is not supported. Specify a value from 0 "
                                  "to 2^63-1.", fn);
                    *code = 42;
                    return -1;
                }
            }
        }
    }
    if (spec->workingDir == nullptr) {
        spec->workingDir = strdup("");
        dak_syslog(7, "%s: Undefined or invalid WorkingDirectory, setting to default <%s>", fn, "");
    }
    if (spec->controlWaitPeriod < 0 || spec->controlWaitPeriod > 3600) {
        dak_syslog(3, "%s: Invalid controlWaitPeriod, refused", fn);
        *code = 37;
        return -1;
    }
    if (spec->jobMonitorMaxUpdateInterval < 0) {
        dak_syslog(3, "    %s: Invalid jobMonitorMaxUpdateInterval, refused", fn);
        *code = 62;
        return -1;
    }
    // Comes after the range test, so the period is known to be 0 to 3600. A period of 0 needs no
    // job controller; a positive one does.
    if (spec->controlWaitPeriod > 0 && spec->jobController == nullptr) {
        dak_syslog(3, "%s: Conflict parameters, controlWaitPeriod is defined but JobController is not defined, refused",
                   fn);
        *code = 37;
        return -1;
    }
    // The default must be set before the range test below, which would refuse -1. The upper bound
    // 511 is octal 0777, the full set of permission bits.
    if (spec->umask == -1) {
        spec->umask = 077;
        dak_syslog(7, "%s: Undefined Umask, setting to default <%#o>", fn, spec->umask);
    }
    if (spec->umask < 0 || spec->umask > 511) {
        dak_syslog(3, "%s: Invalid Umask, refused", fn);
        return -1;
    }
    for (int i = 0; i < DAK_RLIMIT_NUM; i++)
        if (spec->rlimits[i].soft == -2) {
            dak_syslog(3, "%s: Invalid resource limit %s, refused", fn, putXMLEnum(i, RlimitType));
            *code = 42;
            return -1;
        }
    if (spec->cleanupCommand != nullptr) {
        // Trimmed before the test, so a command made up of spaces is seen as empty and refused
        // with code 143.
        trimCleanupCmd(spec->cleanupCommand);
        if (spec->cleanupCommand[0] == '\0') {
            dak_syslog(3, "    %s: Please enter a valid cleanup command, which should not be fully composed of blank "
                          "spaces", fn);
            *code = 143;
            return -1;
        }
    }
    // A negative period becomes -1, and otherwise 1 to 3599 is accepted. The pairing tests further
    // down compare with -1 exactly, so they depend on this step having run. The cleanup wait
    // period follows the same ranges.
    if (spec->inactivityPeriod < 0) {
        spec->inactivityPeriod = -1;
        dak_syslog(7, "%s: Undefined or invalid inactivityPeriod, setting to default <INFINIT>", fn);
    } else if (spec->inactivityPeriod == 0 || spec->inactivityPeriod >= 3600) {
        dak_syslog(3, "%s: Please enter a valid inactivity period, which range is from zero seconds to one hour", fn);
        *code = 141;
        return -1;
    }
    if (spec->cleanupFinishWaitPeriod < 0) {
        spec->cleanupFinishWaitPeriod = -1;
        dak_syslog(7, "%s: Undefined or invalid cleanup wait period, setting to default <INFINIT>", fn);
    } else if (spec->cleanupFinishWaitPeriod == 0 || spec->cleanupFinishWaitPeriod >= 3600) {
        dak_syslog(3,
                   "%s: Please enter a valid the waiting period for cleanup command finish, which range is from zero "
                   "seconds to one hour",
                   fn);
        *code = 142;
        return -1;
    }
    // A cleanup command and an inactivity period must come together. This test refuses a command
    // without a period, with code 144; the next refuses a period without a command, with code 143.
    if (spec->cleanupCommand != nullptr && spec->inactivityPeriod == -1) {
        dak_syslog(3, "%s: Please enter the inactivity period when specified the cleanup command", fn);
        *code = 144;
        return -1;
    }
    if (spec->cleanupCommand == nullptr && spec->inactivityPeriod != -1) {
        dak_syslog(3, "%s: Please enter a valid cleanup command, which should not be fully composed of blank spaces",
                   fn);
        *code = 143;
        return -1;
    }
    // Here the docker pointer alone is tested, whatever dockerContainerNum says.
    if (spec->docker != nullptr && spec->jobController != nullptr) {
        dak_syslog(3, "%s:Job controller cannot be set for an activity with Docker defined.", fn);
        *code = 160;
        return -1;
    }
    return 0;
}

int validateVipSettings(wub_service_vip_settings *vip, int *code)
{
    static const char fn[] = "validateVipSettings()";
    if (vip == nullptr || vip->BaseVirtualIP == nullptr) {
        dak_syslog(3, "%s: BaseVirtualIP is mandatory", fn);
        *code = 130;
        return -1;
    }
    dak_syslog(7, "%s: original IP is [%s]", fn, vip->BaseVirtualIP);
    // Edits the stored text itself, so the strict IPv4 test below and later readers of the
    // definition see the stripped form.
    _stripSpaces_(vip->BaseVirtualIP);
    dak_syslog(7, "%s: formatted IP is [%s]", fn, vip->BaseVirtualIP);
    int ip[4];
    if (isValidIPv4(vip->BaseVirtualIP, ip) < 0) {
        dak_syslog(3, "%s: ip %s is invalid ipv4", fn, vip->BaseVirtualIP);
        *code = 130;
        return -1;
    }
    const char *mask = nullptr;
    if (vip->Netmask != nullptr) {
        _stripSpaces_(vip->Netmask);
        int nm[4];
        if (isValidIPv4(vip->Netmask, nm) < 0) {
            dak_syslog(3, "%s: netmask %s is invalid ipv4", fn, vip->Netmask);
            *code = 131;
            return -1;
        }
        uint32_t m = fractionalIpToBinary(vip->Netmask);
        uint32_t inverted = ~m;
        if ((inverted & (inverted + 1)) != 0) {
            dak_syslog(3, "%s: netmask %s is invalid netmask", fn, vip->Netmask);
            *code = 131;
            return -1;
        }
        struct {
            int low, high, ones;
            const char *cls;
        } classes[] = {{1, 126, 1, "A"}, {128, 191, 2, "B"}, {192, 223, 3, "C"}};
        bool known = false;
        for (auto &c : classes) {
            if (ip[0] < c.low || ip[0] > c.high)
                continue;
            known = true;
            for (int i = 0; i < c.ones; i++)
                if (nm[i] != 255) {
                    dak_syslog(3, "%s: ip %s is class %s, but netmask %s not", fn, vip->BaseVirtualIP, c.cls,
                               vip->Netmask);
                    *code = 132;
                    return -1;
                }
        }
        if (!known) {
            dak_syslog(3, "%s: ip %s is not address of class A, B or C", fn, vip->BaseVirtualIP);
            *code = 130;
            return -1;
        }
        mask = vip->Netmask;
    } else {
        dak_syslog(7, "%s: netmask empty, will use the default netmask according to the network class", fn);
        mask = classMask(ip[0]);
        if (mask == nullptr) {
            dak_syslog(3, "%s: ip %s is not address of class A, B or C", fn, vip->BaseVirtualIP);
            *code = 130;
            return -1;
        }
    }
    uint32_t address = fractionalIpToBinary(vip->BaseVirtualIP);
    if ((address & fractionalIpToBinary(mask)) == address) {
        dak_syslog(3, "%s: ip %s is the first address in the subnet with netmask %s", fn, vip->BaseVirtualIP, mask);
        *code = 132;
        return -1;
    }
    return 0;
}

// Accepts any policy and leaves *code alone; the address rules are in validateVipSettings and
// checkVipRanges.
int validateNetworkPolicy(wub_service_network_policy *, int *)
{
    return 0;
}

int validServiceDefinition(wub_service_t *service, int *code)
{
    static const char fn[] = "validServiceDefinition()";
    if (service == nullptr || service->context == nullptr)
        return -1;
    wub_service_context *ctx = service->context;
    dak_allocreq *req = ctx->AllocationSpecification;
    // Declared at the top, like rc, because the jumps to out may not pass an initialised variable
    // that is still in scope there. rc stays -1 until the last check has passed, so each jump
    // means refusal. The plain returns below are taken before a plan can have been fetched.
    kiv_resplan_info_t *plan = nullptr;
    int rc = -1;
    bool minPct = ctx->MinInstancesFlags & WUB_INSTANCES_PERCENT;
    bool maxPct = ctx->MaxInstancesFlags & WUB_INSTANCES_PERCENT;

    if (ctx->ServiceName == nullptr || ctx->ServiceName[0] == '\0') {
        dak_syslog(3, "%s: Undefined service name or define a blank service name", fn);
        return -1;
    }
    if (!isLegalServiceName(ctx->ServiceName)) {
        dak_syslog(3, "%s:service name(%s) consists of illegal char or length exceeds", fn, ctx->ServiceName);
        return -1;
    }
    if (ctx->Description == nullptr)
        ctx->Description = strdup("NO DESCRIPTION");
    if (ctx->instanceDefCount < 1 || ctx->instanceDefs == nullptr) {
        dak_syslog(3, "%s: no ActivityDescription specified", fn);
        return -1;
    }
    if ((ctx->MaxInstancesFlags | ctx->MinInstancesFlags) & WUB_INSTANCES_BAD_SUFFIX) {
        dak_syslog(3, "%s: The format of MinInstances or MaxInstance is wrong, refused", fn);
        *code = 38;
        return -1;
    }
    if (req != nullptr && req->groupName != nullptr && ctx->MdsProperties != nullptr) {
        dak_syslog(3, "%s: Both MdsProperties and ResourceGroupName cannot be defined simultaneously for a service.",
                   fn);
        *code = 177;
        return -1;
    }
    // Derived afresh from the presence of MdsProperties, so a value already in the service has no
    // influence. The later steps branch on it between the classic and the multi-dimensional
    // request.
    service->isMD = 0;
    if (ctx->MdsProperties != nullptr) {
        service->isMD = 1;
        if (checkMdsProperties(service, code, &plan) < 0)
            goto out;
    }
    if ((minPct || maxPct) && service->isMD) {
        dak_syslog(3, "%s: MinInstances or MaxInstance is set as percentage, but the resource group is set as a MDS "
                      "rg, refused", fn);
        *code = 168;
        goto out;
    }
    // A group name of one space counts as not set. A percentage needs a group, since it is a share
    // of that group's slots.
    if ((minPct || maxPct)
        && (req == nullptr || req->groupName == nullptr || std::strcmp(req->groupName, " ") == 0)) {
        dak_syslog(3, "%s: MinInstances or MaxInstance is set as percentage, but the resource group is not set, "
                      "refused", fn);
        *code = 138;
        goto out;
    }
    // Written as a negated range so that a NaN, for which both comparisons are false, is refused
    // as well. Exactly 100 is accepted and 0 is not.
    if (maxPct && !(ctx->MaxInstances > 0.0f && ctx->MaxInstances <= 100.0f)) {
        dak_syslog(3, "%s: The maximum percentage of available slots in the resource group that the service is using "
                      "must be between 0%% and 100%%. Specify a percentage greater than 0%% and less than 100%%.", fn);
        *code = 139;
        goto out;
    }
    if (minPct && !(ctx->MinInstances > 0.0f && ctx->MinInstances <= 100.0f)) {
        dak_syslog(3, "%s: The minimum percentage of available slots in the resource group that the service is using "
                      "must be between 0%% and 100%%. Specify a percentage greater than 0%% and less than 100%%.", fn);
        *code = 139;
        goto out;
    }
    if (minPct || maxPct) {
        int changed = 0;
        // The group's size is brought up to date before the effective limits are read below,
        // because percentages depend on it. A failure refuses the definition with code 38 in
        // either case; just the log line is conditional.
        if (updEslotSize(ctx, 5, &changed) < 0) {
            // A client's definition waiting for the next try is not refused yet.
            if (!kiv::sd::hostGroupRetryDue())
                dak_syslog(3, "%s: Can not get resource group size from dakkd, refused", fn);
            *code = 38;
            goto out;
        }
    }
    ctx->minInstances = wub_get_mininstance(ctx);
    ctx->maxInstances = wub_get_maxinstance(ctx);
    {
        // The inner block ends the scope of why before out, which lets the earlier jumps pass over
        // its initialisation.
        const char *why = nullptr;
        // A count of 0 is refused for plain numbers alone, as a percentage of a small group may
        // come to 0. Minimum and maximum are compared when both are of one kind: two percentages
        // as written, two counts by their effective values. A mixed pair is not compared.
        if (ctx->minInstances == 0 && !minPct)
            why = "%s: MinInstances is undefined or MinInstances is set as 0, refused";
        else if (ctx->minInstances < 0)
            why = "%s: Invalid MinInstances";
        else if (ctx->maxInstances == 0 && !maxPct)
            why = "%s: MaxInstances is undefined or MaxInstances is set as 0, refused";
        else if (minPct && maxPct && ctx->MaxInstances < ctx->MinInstances)
            why = "%s: Invalid MaxInstances less than MinInstances when both are percentage";
        else if (!minPct && !maxPct && ctx->maxInstances < ctx->minInstances)
            why = "%s: Invalid MaxInstances less than MinInstances";
        if (why != nullptr) {
            // why is used as the format, so each text assigned to it must contain exactly one %s,
            // for fn.
            dak_syslog(3, why, fn);
            *code = 38;
            goto out;
        }
    }
    // Changes the effective limits after they were checked, and before the slot limits are
    // computed from them.
    if (std::strcmp(ctx->ServiceName, "ServiceDirector") == 0 && ctx->maxInstances > 1) {
        ctx->minInstances = 1;
        ctx->maxInstances = 1;
        dak_syslog(4, "%s: MaxInstances of SD DNS server should not be more than 1, setting to 1", fn);
    }
    if (ctx->Priority == 0) {
        ctx->Priority = 1;
        dak_syslog(7, "%s: Undefined Priority specified, setting to default <%d>", fn, 1);
    } else if (ctx->Priority < 0) {
        dak_syslog(3, "%s: Invalid Priority less than zero, refused", fn);
        goto out;
    }
    // Zero and negative values both become 1. This must precede classicSlotLimits, which divides
    // by this number when no ratio is given.
    if (ctx->MaxInstancesPerSlot == 0) {
        ctx->MaxInstancesPerSlot = 1;
        dak_syslog(7, "%s: MaxInstancesPerSlot is undefined or MaxInstancesPerSlot is set as 0, setting to default <%d>",
                   fn, 1);
    } else if (ctx->MaxInstancesPerSlot < 0) {
        ctx->MaxInstancesPerSlot = 1;
        dak_syslog(3, "%s: The specified value for MaxInstancesPerSlot is not within the range of 1 to 2147483647. The "
                      "system will use the default value of %d instead", fn, 1);
    }
    // -1 stands for no limit per host; classicSlotLimits applies the limit when it is above 0. The
    // normalised value also goes into the multi-dimensional request.
    if (ctx->MaxInstancesPerHost == 0) {
        ctx->MaxInstancesPerHost = -1;
        dak_syslog(7, "%s: MaxInstancesPerHost is undefined or MaxInstancesPerHost is set as 0, setting to default <%d>",
                   fn, -1);
    } else if (ctx->MaxInstancesPerHost < 0) {
        ctx->MaxInstancesPerHost = -1;
        dak_syslog(7, "%s:Invalid MaxInstancesPerHost less than zero", fn);
    }
    // Which request is required depends on the kind of service. The two steps that follow use
    // theirs without testing it for null.
    if ((!service->isMD && req == nullptr) || (service->isMD && ctx->allocationRequestMd == nullptr)) {
        dak_syslog(3, "%s: no AllocationSpecification specified", fn);
        goto out;
    }
    if (!service->isMD && classicSlotLimits(ctx, code) < 0)
        goto out;
    if (service->isMD)
        mdRequest(ctx, plan);
    // mdRequest has copied what it needs, so the plan can go now. The call at out then finds a
    // null pointer.
    freePlan(&plan);
    if (service->policy == nullptr) {
        dak_syslog(3, "%s: no ControlPolicy specified", fn);
        goto out;
    }
    if (ctx->NeedCredential == 1) {
        // Without a credential the later checks still run: a definition is
        // refused for the same faults whether or not the controller holds one.
        const char *cred = wub != nullptr ? wub->serviceCredential : nullptr;
        if (cred == nullptr) {
            dak_syslog(6, "%s: there is no credential available", fn);
        } else if (updatecred(service, cred) < 0) {
            dak_syslog(3, "%s: updatecred() failed, no memory", fn);
            *code = 2;
            goto out;
        }
    }
    // A missing type is accepted. A given one must match one of the three names exactly, including
    // case.
    if (ctx->Type != nullptr && std::strcmp(ctx->Type, "ZEB") != 0 && std::strcmp(ctx->Type, "DIRIGAN") != 0
        && std::strcmp(ctx->Type, "Default") != 0) {
        dak_syslog(3, "%s: Invalid service Type in service %s", fn, ctx->ServiceName);
        *code = 137;
        goto out;
    }
    if (service->networkPolicy != nullptr && service->networkPolicy->vipSettings != nullptr
        && checkVipRanges(service, code) < 0)
        goto out;
    for (int i = 0; i < ctx->instanceDefCount; i++) {
        dak_container_spec *a = ctx->instanceDefs[i] != nullptr ? ctx->instanceDefs[i]->activity : nullptr;
        // The limit was normalised above, so an unset one is -1 here and is refused as well: a
        // definition with a cleanup command has to state MaxInstancesPerHost as 1. Null
        // definitions and null activities are skipped by this test.
        if (ctx->MaxInstancesPerHost != 1 && a != nullptr && a->cleanupCommand != nullptr
            && a->cleanupCommand[0] != '\0') {
            dak_syslog(3, "%s:when you specify %s for the service %s, you must make sure %s value of this sevice is 1",
                       fn, "CleanupCommand", ctx->ServiceName, "MaxInstancesPerHost");
            *code = 148;
            goto out;
        }
    }
    rc = 0;
out:
    freePlan(&plan);
    return rc;
}

}  // extern "C"
