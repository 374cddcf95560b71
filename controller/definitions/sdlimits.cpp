// Effective instance limits and the slot size of a service's resource group, which
// percentages are taken of, kept fresh from the master daemon through a small
// cache of host-group answers.
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "client/libdak.h"
#include "controller/definitions/wubsd.h"
#include "controller/server/wub.h"
#include "controller/wubproto.h"
#include "foundation/liberr.h"
#include "foundation/libsyslog.h"

namespace {

// Maps a group name, a blank and the select section of a resource requirement to a CachedGroups
// record. Pointers that gethostgroupinfo hands out point into these records, so they hold only
// until resetHostGroupInfoCache empties the table.
hash_t *hostGroupInfoCache = nullptr;

void sleepMs(int ms)
{
    usleep(static_cast<useconds_t>(ms) * 1000);
}

// A cached answer: the array and its length, freed together.
struct CachedGroups {
    kiv_hostgroupinfo_t **infos;
    int count;
};

void freeCached(void *p)
{
    auto *c = static_cast<CachedGroups *>(p);
    kiv_free_hostgroupinfo_array(c->infos, c->count);
    std::free(c);
}

// Without the percent flag the value is the count itself. With it, the value is a share of the
// slots scaled by instances per slot: 50 percent of 15 slots at n 1 and m 0 gives 7.5, rounded up
// to 8.
int effectiveCount(const wub_service_context *ctx, float value, int flags)
{
    if (!(flags & WUB_INSTANCES_PERCENT))
        return kiv::sd::countOf(value);
    // These defaults mean one instance per slot. InstanceToSlotRatio wins over
    // MaxInstancesPerSlot, which is looked at only when no ratio is given.
    int n = 1;
    int m = 0;
    if (ctx->InstanceToSlotRatio != nullptr)
        parseRatio(ctx->InstanceToSlotRatio, &n, &m);
    else if (ctx->MaxInstancesPerSlot != 0)
        n = ctx->MaxInstancesPerSlot;
    // Single precision for the products, as the limits have always been computed;
    // only the ceiling is taken in double precision.
    float r;
    // Here several slots share one instance, so the ratio divides: 50 percent of 100 slots with n
    // 1 and m 4 gives 12.5, then 13.
    if (m > 1 && n == 1)
        r = value * static_cast<float>(ctx->eslotSize) / static_cast<float>(m) / 100.0f;
    else
        r = value * static_cast<float>(ctx->eslotSize) * static_cast<float>(n) / 100.0f;
    return kiv::sd::countOf(std::ceil(static_cast<double>(r)));
}

}  // namespace

namespace kiv::sd {

// Converting a NaN or an out-of-range double to int is undefined in C++, so those cases are
// settled before the cast. Other values are cut towards zero: 2.9 gives 2.
int countOf(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (value <= static_cast<double>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(value);
}

void (*hostGroupRetryWait)(int ms) = sleepMs;
// While this is set, gethostgroupinfo records a needed wait here and returns -1 instead of
// sleeping.
HostGroupRetry *hostGroupRetry = nullptr;

bool hostGroupRetryDue()
{
    return hostGroupRetry != nullptr && hostGroupRetry->due;
}

// Repeats a postponed request. True means it is finished, with the answer in the cache or the
// retries used up; false means the caller has to wait and ask again.
bool askHostGroupAgain(HostGroupRetry *retry)
{
    // The previous pointer is put back after the call, so a retry already in effect for an outer
    // caller is not lost.
    HostGroupRetry *kept = hostGroupRetry;
    hostGroupRetry = retry;
    retry->due = false;
    kiv_hostgroupinfo_t *info = nullptr;
    // The 0 is only a fallback: a retry->left that is not negative replaces it. The returned info
    // is dropped, because the cached answer is what a later request picks up.
    int rc = gethostgroupinfo(retry->group.c_str(), retry->hasResreq ? retry->resreq.c_str() : nullptr, 0, &info);
    hostGroupRetry = kept;
    // A failure that asked for no further wait is final. The flag makes the next request under
    // this retry fail at once instead of asking the daemon again.
    if (rc < 0 && !retry->due)
        retry->exhausted = true;
    return !retry->due;
}

}  // namespace kiv::sd

extern "C" {

int wub_get_maxinstance(wub_service_context *ctx)
{
    return ctx != nullptr ? effectiveCount(ctx, ctx->MaxInstances, ctx->MaxInstancesFlags) : 0;
}

int wub_get_mininstance(wub_service_context *ctx)
{
    return ctx != nullptr ? effectiveCount(ctx, ctx->MinInstances, ctx->MinInstancesFlags) : 0;
}

// Cuts the select section out up to its matching parenthesis: "select(type(a)) order(b)" gives
// "select(type(a))". The result may lie in a static buffer that the next call overwrites, so copy
// it before calling again. An unbalanced or absent section gives an empty text.
const char *getSelectFromResreq(const char *resreq)
{
    static char buffer[1024];
    const char *sel = resreq != nullptr ? std::strstr(resreq, "select") : nullptr;
    if (sel == nullptr)
        return "";
    // With a second "select" the text is not cut at all; everything from the first one on is
    // returned, pointing into the caller's string.
    if (std::strstr(sel + 6, "select") != nullptr)
        return sel;
    std::strncpy(buffer, sel, sizeof buffer - 1);
    buffer[sizeof buffer - 1] = '\0';
    int depth = 0;
    for (char *p = buffer; *p != '\0'; p++) {
        // Quoted runs are jumped over, so a parenthesis inside quotes does not change the depth.
        // An unclosed quote ends the scan with an empty result.
        if (*p == '"' || *p == '\'') {
            char *close = std::strchr(p + 1, *p);
            if (close == nullptr)
                break;
            p = close;
        } else if (*p == '(') {
            depth++;
        } else if (*p == ')') {
            if (depth == 0)
                return "";
            if (depth == 1) {
                p[1] = '\0';
                return buffer;
            }
            depth--;
        }
    }
    return "";
}

// The first call only creates the table. Later calls free every record but keep the table, and any
// info pointer obtained earlier is dangling afterwards.
void resetHostGroupInfoCache(void)
{
    if (hostGroupInfoCache == nullptr) {
        hostGroupInfoCache = hashmake(11);
        return;
    }
    while (void *v = hashpop(hostGroupInfoCache))
        freeCached(v);
}

// On 0, *info belongs to the cache and must not be freed by the caller. On -1 it is left
// untouched.
int gethostgroupinfo(const char *group, const char *resreq, int retries, kiv_hostgroupinfo_t **info)
{
    static const char fn[] = "gethostgroupinfo()";
    if (hostGroupInfoCache == nullptr)
        resetHostGroupInfoCache();
    // Only the select section enters the key, so requirements that differ elsewhere share one
    // cached answer.
    std::string key = std::string(group != nullptr ? group : "") + " " + getSelectFromResreq(resreq);
    if (key.size() > 1023)
        key.resize(1023);
    if (auto *c = static_cast<CachedGroups *>(hashlookup(hostGroupInfoCache, key.c_str()))) {
        *info = c->infos[0];
        return 0;
    }
    kiv_hostgroupreq_t *req = kiv_alloc_hostgroupreq();
    char *names[1] = {const_cast<char *>(resreq != nullptr ? resreq : "")};
    if (req == nullptr) {
        dak_syslog(3, "%s: allocat kiv_hostgroupreq_t structure failed", fn);
        return -1;
    }
    req->groupName = const_cast<char *>(group);
    req->nameCount = 1;
    req->names = names;
    dak_handle_t *h = wub != nullptr ? wub->dakHandle : nullptr;
    kiv_hostgroupinfo_t **got = nullptr;
    int n;
    // A request asked again after its wait goes on with the retries it had left;
    // one that has none left fails as its last try did.
    kiv::sd::HostGroupRetry *later = kiv::sd::hostGroupRetry;
    if (later != nullptr && later->exhausted) {
        kiv_free_hostgroupreq(req);
        return -1;
    }
    if (later != nullptr && later->left >= 0)
        retries = later->left;
    // Without a HostGroupRetry, retries 2 means up to three tries with two blocking waits between
    // them.
    for (;;) {
        got = nullptr;
        n = kiv_gethostgroupinfo(h, req, &got);
        // Only an answer of exactly one group is accepted. Several groups are released and count
        // as a failed try, just like an error.
        if (n == 1)
            break;
        if (n > 1)
            kiv_free_hostgroupinfo_array(got, n);
        dak_syslog(4, "%s: get group(%s) info failed, resreq %s retry left %d", fn, group, resreq, retries);
        // No handle can never answer: waiting for it would only hold the main thread.
        if (retries <= 0 || h == nullptr) {
            kiv_free_hostgroupreq(req);
            return -1;
        }
        retries--;
        if (later != nullptr) {
            // The caller waits without holding the main thread, then asks again.
            later->left = retries;
            later->due = true;
            later->group = group != nullptr ? group : "";
            later->hasResreq = resreq != nullptr;
            later->resreq = resreq != nullptr ? resreq : "";
            kiv_free_hostgroupreq(req);
            return -1;
        }
        kiv::sd::hostGroupRetryWait(kiv::sd::kHostGroupRetryWaitMs);
    }
    kiv_free_hostgroupreq(req);
    auto *c = static_cast<CachedGroups *>(std::malloc(sizeof(CachedGroups)));
    if (c == nullptr) {
        kiv_free_hostgroupinfo_array(got, n);
        return -1;
    }
    c->infos = got;
    c->count = n;
    // From here the cache owns the array, and freeCached releases it together with its record.
    hashinstall(hostGroupInfoCache, key.c_str(), c);
    *info = got[0];
    return 0;
}

// Returns 0 with the slot size untouched when no group is named, and a negative value when the
// lookup fails, which also keeps the old size. *changed becomes 1 only when a different size was
// stored.
int updEslotSize(wub_service_context *ctx, int retries, int *changed)
{
    static const char fn[] = "updEslotSize()";
    *changed = 0;
    if (ctx == nullptr || ctx->AllocationSpecification == nullptr)
        return -1;
    dak_allocreq *req = ctx->AllocationSpecification;
    if (req->groupName == nullptr || req->groupName[0] == '\0')
        return 0;
    kiv_hostgroupinfo_t *info = nullptr;
    int rc = gethostgroupinfo(req->groupName, req->resourceRequirement, retries, &info);
    if (rc < 0)
        return rc;
    int slots = info->number1 + info->number2;
    if (slots != ctx->eslotSize) {
        *changed = 1;
        ctx->eslotSize = slots;
        dak_syslog(6, "%s:updated eslot from dakkd successfully, eslotsize %d, hgroup %s resreq %s", fn, slots,
                   req->groupName, req->resourceRequirement != nullptr ? req->resourceRequirement : "NULL");
    }
    return 0;
}

int isZebServiceContext(wub_service_context *ctx)
{
    return ctx != nullptr && ctx->Type != nullptr && std::strcmp(ctx->Type, "ZEB") == 0;
}

int isDiriganServiceContext(wub_service_context *ctx)
{
    return ctx != nullptr && ctx->Type != nullptr && std::strcmp(ctx->Type, "DIRIGAN") == 0;
}

int isMDService(wub_service_t *service)
{
    return service != nullptr && service->isMD == 1;
}

}  // extern "C"
