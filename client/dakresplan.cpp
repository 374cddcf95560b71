// Resource plans (requests 104, 341, 339, 343, 273), the plan reader and the
// share-by-use table of a multi-dimensional demand.
#include "client/dakresplan.h"

#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <syslog.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "client/copykit.h"
#include "client/dakxpath.h"
#include "foundation/libsyslog.h"

namespace {

using kiv::Call;
using kiv::Reply;
using kiv::setErr;

// Exchanges resource plans with the master and works on their content. The setting and deleting
// calls check their arguments and send one record; the getting calls hand the plan text to the
// caller, and kiv_getresourceplan2 parses that text as XML into a list of resource names. Bad
// arguments mostly go through refused, which sets error 1. Apart from the exchanges,
// convertSubRatioToShareUseTable turns ratios into a table of thresholds and running sums, using
// saturating arithmetic.
constexpr Call kSetTree{104, 105, kiv::kCallExchangeErr25};
constexpr Call kSetPlan{341, 342, kiv::kCallExchangeErr25};
constexpr Call kDelPlan{339, 340, kiv::kCallExchangeErr25};
constexpr Call kGetPlan{343, 344, kiv::kCallExchangeErr25};
constexpr Call kPlanInSlots{273, 274, kiv::kCallExchangeErr25};

// The request fields the master reads from these release words on.
constexpr unsigned kPlanTypeRelease = 0x20000;
constexpr unsigned kPlanIntsRelease = 0x30100;

// Returns its argument unchanged, so a check and its error number fit into one condition.
bool refused(bool bad)
{
    if (bad)
        setErr(1);
    return bad;
}

// The setting calls' path rule: it begins with "/"; a trailing "/" after more is
// cut off in place. False (error 1) for a path without the leading "/".
bool trimPlanPath(char *path)
{
    if (refused(path[0] != '/'))
        return false;
    // "/a/" becomes "/a", "/a//" becomes "/a/" because one slash is cut, and "/" stays. The
    // caller's buffer is changed, so it must be writable.
    size_t n = std::strlen(path);
    if (n > 1 && path[n - 1] == '/')
        path[n - 1] = '\0';
    return true;
}

// The one string of a reply as a new string for the caller.
bool takeReplyText(Reply &reply, char **text)
{
    // *text is written on success alone, and the decoded string then belongs to the caller.
    char *got = nullptr;
    if (!kiv::decodeReply(reply, [&](XDR *x, header *) { return xdr_dak_csmtree_reply(x, &got) != 0; }))
        return false;
    *text = got;
    return true;
}

// A float result as an int: truncated toward zero, saturated at the int range (not
// a number counts as too large).
int saturate(double v)
{
    // The range is tested before the cast, because converting a double outside the int range is
    // undefined.
    if (std::isnan(v) || v >= 2147483647.0)
        return INT_MAX;
    if (v <= -2147483648.0)
        return INT_MIN;
    return static_cast<int>(v);
}

int saturatingAdd(int a, int b)
{
    // Added in 64 bits, where two ints cannot overflow, and clamped afterwards: INT_MAX plus 1
    // stays INT_MAX.
    long long s = static_cast<long long>(a) + b;
    return s > INT_MAX ? INT_MAX : s < INT_MIN ? INT_MIN : static_cast<int>(s);
}

// Frees the first n entries and the array; a caller that failed at entry i passes i.
void freeEntries(kiv_share_by_use_entry **entries, int n)
{
    for (int i = 0; i < n; i++)
        std::free(entries[i]);
    std::free(entries);
}

}  // namespace

namespace kiv {

// Returns null for a failed evaluation and for an empty match alike, so a result has at least one
// node. The caller frees it with xmlXPathFreeObject; the nodes still belong to doc, which must
// outlive their use.
xmlXPathObjectPtr xpathGetNodeSet(xmlDocPtr doc, const char *expression, const char *prefix, const char *uri)
{
    xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
    if (ctx == nullptr) {
        dak_syslog(LOG_DEBUG, "%s: error in creating xmlXPathContext.", "xpathGetNodeSet");
        return nullptr;
    }
    xmlXPathObjectPtr result = nullptr;
    if (xmlXPathRegisterNs(ctx, BAD_CAST prefix, BAD_CAST uri) == 0)
        result = xmlXPathEvalExpression(BAD_CAST expression, ctx);
    xmlXPathFreeContext(ctx);
    if (result == nullptr) {
        dak_syslog(LOG_DEBUG, "%s: error in xmlXPathEvalExpression.", "xpathGetNodeSet");
        return nullptr;
    }
    if (result->nodesetval != nullptr && result->nodesetval->nodeNr > 0 && result->nodesetval->nodeTab != nullptr)
        return result;
    xmlXPathFreeObject(result);
    return nullptr;
}

// Collects the content of the first child of each matching element. One element without a child
// fails the whole parse, and info is filled on success alone.
int parseResPlan(xmlDocPtr doc, kiv_resplan_info_t *info)
{
    xmlXPathObjectPtr found = xpathGetNodeSet(doc, "//kiv:ConsumableResource", "kiv", KIV_NS_RESOURCE_PLAN);
    if (found == nullptr)
        return -1;
    xmlNodeSetPtr nodes = found->nodesetval;
    int n = nodes->nodeNr;
    char **names = newPointerArray<char>(n);
    bool ok = names != nullptr;
    for (int i = 0; ok && i < n; i++) {
        xmlNodePtr child = nodes->nodeTab[i]->children;
        // The first child counts, so a blank text node in front would be taken as the name;
        // kiv_getresourceplan2 therefore parses with XML_PARSE_NOBLANKS.
        xmlChar *content = child != nullptr ? xmlNodeGetContent(child) : nullptr;
        ok = content != nullptr && dupStr(&names[i], reinterpret_cast<const char *>(content));
        xmlFree(content);
    }
    xmlXPathFreeObject(found);
    if (!ok) {
        // The loop runs over the full array after a partial fill and so relies on unfilled entries
        // being null.
        for (int i = 0; names != nullptr && i < n; i++)
            std::free(names[i]);
        std::free(names);
        return -1;
    }
    info->count = n;
    info->resources = names;
    return 0;
}

// Sorts by falling threshold: 12 comes before 4. Comparing instead of subtracting avoids overflow
// between far apart values.
int firstIntCmp(const void *a, const void *b)
{
    int x = (*static_cast<kiv_share_by_use_entry *const *>(a))->threshold;
    int y = (*static_cast<kiv_share_by_use_entry *const *>(b))->threshold;
    return x == y ? 0 : x < y ? 1 : -1;
}

}  // namespace kiv

extern "C" {

int dak_setresourceplan(dak_handle_t *h, char *path, char *document)
{
    // The null checks must come first, since trimPlanPath reads the path at once. It may also
    // shorten the caller's path.
    if (refused(h == nullptr || path == nullptr || document == nullptr) || !trimPlanPath(path))
        return -1;
    dak_setcsmtree req{path, document, nullptr, 0};
    return kiv::exchangeRecord<xdr_dak_setcsmtree>(h, kSetTree, &req, xdrsize_dak_set_consumertree_req(&req));
}

int kiv_setresourceplan(dak_handle_t *h, char *path, char *document, int flag)
{
    if (refused(h == nullptr || path == nullptr || document == nullptr) || !trimPlanPath(path))
        return -1;
    // flag is reduced to 0 or 1; a value of 2 is sent as 0.
    kiv_setcsmtree req{path, document, nullptr, 0, flag == 1 ? 1 : 0};
    return kiv::exchangeRecord<xdr_kiv_setcsmtree>(h, kSetPlan, &req, xdrsize_kiv_set_consumertree_req(&req));
}

// Sends the caller's own record with request 104, the same as dak_setresourceplan, after trimming
// its path in place.
int kiv_setresourceplan_md(dak_handle_t *h, dak_setcsmtree *req)
{
    if (refused(h == nullptr || req == nullptr || req->consumerPath == nullptr || req->text == nullptr)
        || !trimPlanPath(req->consumerPath))
        return -1;
    return kiv::exchangeRecord<xdr_dak_setcsmtree>(h, kSetTree, req, xdrsize_dak_set_consumertree_req(req));
}

int kiv_delresourceplan_md(dak_handle_t *h, kiv_del_resplan_req *req)
{
    if (refused(h == nullptr || req == nullptr || req->planName == nullptr))
        return -1;
    return kiv::exchangeRecord<xdr_kiv_del_resplan_req>(h, kDelPlan, req, xdrsize_kiv_del_resplan_req(req));
}

int kiv_getresourceplan(dak_handle_t *h, kiv_resplanreq *req, char **text)
{
    if (refused(h == nullptr || req == nullptr || text == nullptr))
        return -1;
    // The fields this release sends; the strings stay the caller's.
    kiv_resplanreq copy{req->planName, nullptr, 0, 0};
    // Both tests are cumulative: release word 0x20000 sends schedulerName with both options at 0,
    // and 0x30100 sends all three.
    if (dak_header_version >= kPlanTypeRelease)
        copy.schedulerName = req->schedulerName;
    if (dak_header_version >= kPlanIntsRelease) {
        copy.option = req->option;
        copy.option2 = req->option2;
    }
    Reply reply;
    if (kiv::exchangeWith(h, kGetPlan, xdrsize_kiv_resplanreq(&copy),
                          [&](XDR *x, header *hdr) { return xdr_kiv_resplanreq(x, &copy, hdr) != 0; }, &reply)
        < 0)
        return -1;
    return takeReplyText(reply, text) ? 0 : -1;
}

int dak_getresourceplan(dak_handle_t *h, kiv_resplanreq *req, char **text)
{
    // h and text are checked by kiv_getresourceplan; req must be checked here because it is read
    // first. option2 stays 0 on this route.
    if (refused(req == nullptr))
        return -1;
    kiv_resplanreq copy{req->planName, nullptr, 0, 0};
    if (dak_header_version >= kPlanTypeRelease)
        copy.schedulerName = req->schedulerName;
    if (dak_header_version >= kPlanIntsRelease)
        copy.option = req->option;
    return kiv_getresourceplan(h, &copy, text);
}

// *info is null until the parse has succeeded, so a failure after that point leaves no half-filled
// record with the caller.
int kiv_getresourceplan2(dak_handle_t *h, kiv_resplanreq *req, kiv_resplan_info_t **info)
{
    if (info == nullptr)
        return -1;
    *info = nullptr;
    char *text = nullptr;
    int rc = kiv_getresourceplan(h, req, &text);
    if (rc < 0)
        return rc;
    auto *parsed = static_cast<kiv_resplan_info_t *>(std::calloc(1, sizeof(kiv_resplan_info_t)));
    // Blank nodes are dropped for this document only: the process-wide default
    // stays what the other readers of the process rely on.
    xmlDocPtr doc = parsed != nullptr && text != nullptr
        ? xmlReadDoc(BAD_CAST text, nullptr, nullptr, XML_PARSE_NOBLANKS)
        : nullptr;
    rc = doc != nullptr ? kiv::parseResPlan(doc, parsed) : -1;
    if (doc != nullptr)
        xmlFreeDoc(doc);
    std::free(text);
    // Freeing the record alone is enough, since parseResPlan attaches nothing to it when it fails.
    if (rc < 0) {
        std::free(parsed);
        return -1;
    }
    *info = parsed;
    return 0;
}

// Frees the contents but not the record, which stays with its owner. The pointers are set to null,
// so a second call frees nothing more.
int kiv_free_resplan_info(kiv_resplan_info_t *info)
{
    if (info == nullptr)
        return 0;
    std::free(info->name);
    info->name = nullptr;
    if (info->resources != nullptr) {
        for (int i = 0; i < info->count; i++) {
            std::free(info->resources[i]);
            info->resources[i] = nullptr;
        }
        std::free(info->resources);
        info->resources = nullptr;
    }
    return 0;
}

int dak_getResPlanInSlots(dak_handle_t *h, dak_resplan_inslots_req *req, char **text)
{
    if (refused(h == nullptr || req == nullptr || text == nullptr))
        return -1;
    Reply reply;
    if (kiv::exchangeWith(h, kPlanInSlots, xdrsize_dak_resplan_inslots_req(req),
                          [&](XDR *x, header *) { return xdr_dak_resplan_inslots_req(x, req) != 0; }, &reply)
        < 0)
        return -1;
    return takeReplyText(reply, text) ? 0 : -1;
}

// Each ratio gets the threshold first / second * secondTotal, rounded up. Entries are sorted by
// it, equal ones merged, and their amounts replaced by the sums of the entries before them. The
// result and its entries are new memory for the caller; null for n below 1, a null ratio or no
// memory.
kiv_alloc_share_by_use_table *convertSubRatioToShareUseTable(kiv_sub_ratio **ratios, int n)
{
    if (n < 1 || ratios == nullptr)
        return nullptr;
    int secondTotal = 0;
    int firstTotal = 0;
    for (int i = 0; i < n; i++) {
        if (ratios[i] == nullptr)
            return nullptr;
        secondTotal = saturatingAdd(secondTotal, ratios[i]->second);
        firstTotal = saturatingAdd(firstTotal, ratios[i]->first);
    }
    auto *table = static_cast<kiv_alloc_share_by_use_table *>(std::calloc(1, sizeof(kiv_alloc_share_by_use_table)));
    kiv_share_by_use_entry **entries = kiv::newPointerArray<kiv_share_by_use_entry>(n);
    if (table == nullptr || entries == nullptr) {
        std::free(table);
        std::free(entries);
        return nullptr;
    }
    for (int i = 0; i < n; i++) {
        entries[i] = static_cast<kiv_share_by_use_entry *>(std::malloc(sizeof(kiv_share_by_use_entry)));
        if (entries[i] == nullptr) {
            freeEntries(entries, i);
            std::free(table);
            return nullptr;
        }
        // Single precision, as the master computes its side of the table.
        float share = static_cast<float>(ratios[i]->first) / static_cast<float>(ratios[i]->second)
            * static_cast<float>(secondTotal);
        // A second of 0 gives infinity, or not a number when first or secondTotal is 0 as well;
        // saturate turns both into INT_MAX, which sorts to the front.
        entries[i]->threshold = saturate(std::ceil(static_cast<double>(share)));
        entries[i]->secondBefore = ratios[i]->second;
        entries[i]->firstBefore = ratios[i]->first;
    }
    std::qsort(entries, static_cast<size_t>(n), sizeof(*entries), kiv::firstIntCmp);

    // w is the last kept entry and j the one examined. Ratios 2/1 and 4/2 with secondTotal 3 both
    // have threshold 6 and merge into first 6, second 3.
    int w = 0;
    for (int j = 1; j < n; j++) {
        if (entries[j]->threshold == entries[w]->threshold) {
            entries[w]->secondBefore = saturatingAdd(entries[w]->secondBefore, entries[j]->secondBefore);
            entries[w]->firstBefore = saturatingAdd(entries[w]->firstBefore, entries[j]->firstBefore);
            std::free(entries[j]);
        } else {
            w++;
            entries[w] = entries[j];
        }
        // The entry was merged and freed or moved down to w, so its old slot must not keep a
        // second pointer. When j equals w it stayed in place.
        if (j != w)
            entries[j] = nullptr;
    }
    int count = w + 1;

    int secondSum = 0;
    int firstSum = 0;
    for (int i = 0; i < count; i++) {
        kiv_share_by_use_entry *e = entries[i];
        // The entry's own amounts are saved before the running sums overwrite them, as the next
        // entry's sums need them.
        int second = e->secondBefore;
        int first = e->firstBefore;
        e->secondBefore = secondSum;
        e->firstBefore = firstSum;
        secondSum = saturatingAdd(secondSum, second);
        firstSum = saturatingAdd(firstSum, first);
        // The factor is the part of secondTotal not covered by earlier entries. For ratios 6/2 and
        // 2/2 the totals are 8 and 4 and the thresholds 12 and 4. The first entry keeps 0 + 12 * 4
        // / 4 = 12; the second, with sums 6 and 2 before it, gets 6 + 4 * 2 / 4 = 8.
        float rest = static_cast<float>(e->threshold)
            * static_cast<float>(static_cast<long long>(secondTotal) - e->secondBefore)
            / static_cast<float>(secondTotal);
        e->threshold = saturate(static_cast<double>(e->firstBefore) + std::ceil(static_cast<double>(rest)));
    }
    // Merged entries make this smaller than n; the slots behind it are null.
    table->entryCount = count;
    table->secondTotal = secondTotal;
    table->firstTotal = firstTotal;
    table->entries = entries;
    return table;
}

}  // extern "C"
