// The default evaluation context over RPI resource records, and the section entry
// points: select, order (sorting and sort keys) and consume.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "foundation/hash.h"
#include "foundation/libthread.h"
#include "reqlang/resreq_internal.h"
#include "wire/libmisc.h"

using namespace kiv::reqlang;

namespace {

// Gives operands their meaning for a resource record and applies the parsed sections to such
// records. The callbacks for operands, bundled in defEvalCtx, run inside resreq_evalQ under
// resreqLock and look their attributes up through findRPIRsrcAttribute. The section functions work
// from the other side: they hand postfix queues to resreq_evalQ, or consume entries to the
// context, and turn the outcome into an int, a sorted array or sort keys. A sort passes its
// expressions to the comparator through woQ, so it holds sortLock while resreqLock is taken and
// released for each evaluation.
constexpr const char *DynamicRPIAttr[] = {"vcpuConsumed", "memSizeConsumed", "vcpuRequest",
                                          "memSizeRequest", nullptr};

// The order expressions of the sort that is running; sortLock keeps sorts one at a
// time and is taken before resreqLock.
link_t *woQ = nullptr;
// qsort gives its comparator no argument of its own, so the expressions have to be global; without
// the lock a second sort would replace them under a running one.
std::mutex sortLock;

// An exact, case-sensitive search that stops at the closing null, so a new name goes before it.
// The name must not be null.
bool isDynamicName(const char *name)
{
    for (const char *const *p = DynamicRPIAttr; *p != nullptr; ++p)
        if (strcmp(*p, name) == 0)
            return true;
    return false;
}

// Types other than the two numeric ones keep their value in value.str, which may still be null.
bool isText(const kiv_rpiattribute *a)
{
    return a->type != KIV_RPI_ATTR_INT64 && a->type != KIV_RPI_ATTR_DOUBLE;
}

kiv_rpiresource *asResource(void *p)
{
    return static_cast<kiv_rpiresource *>(p);
}

}  // namespace

extern "C" {

EvalCtx defEvalCtx = {
    asRPIRsrcDouble, asRPIRsrcString, evalRPIRsrcSym, evalRPIRsrcConsume, orderRPIRsrcCmp, nullptr,
};

// Tries the hash index first and then scans the array, where the first entry of that name wins.
// The result is the resource's own record, not a copy.
kiv_rpiattribute *findRPIRsrcAttribute(kiv_rpiresource *resource, const char *name)
{
    if (resource == nullptr || name == nullptr)
        return nullptr;
    if (auto *a = static_cast<kiv_rpiattribute *>(hashlookup(resource->attributeIndex, name)))
        return a;
    if (resource->attributes == nullptr)
        return nullptr;
    for (int i = 0; i < resource->attributeCount; ++i) {
        kiv_rpiattribute *a = resource->attributes[i];
        if (a != nullptr && a->name != nullptr && strcmp(a->name, name) == 0)
            return a;
    }
    return nullptr;
}

double asRPIRsrcDouble(void *resource, const char *name, int *error)
{
    *error = 0;
    kiv_rpiattribute *a = findRPIRsrcAttribute(asResource(resource), name);
    if (a == nullptr) {
        *error = 1;
        return 0.0;
    }
    switch (a->type) {
    case KIV_RPI_ATTR_INT64: return static_cast<double>(a->value.i64);
    case KIV_RPI_ATTR_DOUBLE: return a->value.d;
    case 2:
    case 3:
        if (a->value.str == nullptr) {
            *error = 2;
            return 0.0;
        }
        // The whole text has to be one number: "12" gives 12, while the list "1,2" sets the error.
        return fullmatof(a->value.str, error);
    default: return 0.0;
    }
}

// A number attribute is error 2, not a printed number, so a text operator that asks for one fails
// the evaluation.
char *asRPIRsrcString(void *resource, const char *name, int *error)
{
    *error = 0;
    kiv_rpiattribute *a = findRPIRsrcAttribute(asResource(resource), name);
    if (a == nullptr) {
        *error = 1;
        return nullptr;
    }
    if (a->type == 2 || a->type == 3) {
        if (a->value.str != nullptr)
            return a->value.str;
        *error = 2;
        return nullptr;
    }
    if (a->type == KIV_RPI_ATTR_INT64 || a->type == KIV_RPI_ATTR_DOUBLE)
        *error = 2;
    return nullptr;
}

// Leaves kind and value in the item, from which the evaluator picks the form of the operator. The
// first fitting rule wins: matching host, attribute, name in DynamicRPIAttr, undefined variable,
// literal. A text or dynamic kind with value 1 stands for a matching host or an attribute whose
// content is fetched later; a text kind with value 0 is a literal whose name is the text.
int evalRPIRsrcSym(resreq_item_t *item, void *resource)
{
    kiv_rpiresource *r = asResource(resource);
    *item->value = 0.0;
    // A bare host name or host type is true for the matching host.
    if (r != nullptr && r->resourceType != nullptr && strcmp(r->resourceType, "host") == 0) {
        kiv_rpiattribute *type = findRPIRsrcAttribute(r, "type");
        if ((r->resourceName != nullptr && equalhost(item->name, r->resourceName))
            || (type != nullptr && isText(type) && type->value.str != nullptr
                && strcmp(type->value.str, item->name) == 0)) {
            item->kind = RESREQ_KIND_STRING;
            *item->value = 1.0;
            return 0;
        }
    }
    // In an expression with variables a plain word is its own text, even if the resource has an
    // attribute of that name.
    if ((item->flags & RESREQ_LITERAL) == 0) {
        if (kiv_rpiattribute *a = findRPIRsrcAttribute(r, item->name)) {
            switch (a->type) {
            case 2: item->kind = RESREQ_KIND_STRING; *item->value = 1.0; break;
            case 3: item->kind = RESREQ_KIND_DYNAMIC; *item->value = 1.0; break;
            case KIV_RPI_ATTR_INT64:
                item->kind = RESREQ_KIND_NUMBER;
                *item->value = static_cast<double>(a->value.i64);
                break;
            default: item->kind = RESREQ_KIND_NUMBER; *item->value = a->value.d; break;
            }
            return 0;
        }
        // Without this rule such a name would become a literal text when the resource lacks the
        // attribute; here it counts as the number 0.
        if (isDynamicName(item->name)) {
            item->kind = RESREQ_KIND_NUMBER;
            return 0;
        }
        if (item->flags & RESREQ_VARIABLE)
            return 0;
    }
    // A literal: a number, or else a text.
    int err = 0;
    // "100" becomes the number 100, while "LINUX" becomes a text with value 0.
    double v = fullmatof(item->name, &err);
    if (err == 0) {
        item->kind = RESREQ_KIND_NUMBER;
        *item->value = v;
    } else {
        item->kind = RESREQ_KIND_STRING;
    }
    return 0;
}

// Returns 1 when the amount fits into value minus consumed, and books nothing. With value 8 and 6
// consumed, an amount of 2 gives 1 and 3 gives 0. A missing attribute or one of type 2 refuses;
// type 3 accepts.
int evalRPIRsrcConsume(void *resource, const char *name, double amount)
{
    kiv_rpiattribute *a = findRPIRsrcAttribute(asResource(resource), name);
    if (a == nullptr)
        return 0;
    switch (a->type) {
    case KIV_RPI_ATTR_INT64: {
        // Converting a double outside the int range is undefined, hence the clamp. The cast then
        // drops the fraction, so 2.5 is checked as 2.
        double clamped = amount < INT_MIN ? INT_MIN : amount > INT_MAX ? INT_MAX : amount;
        return a->value.i64 - a->consumed.i64 < static_cast<int32_t>(clamped) ? 0 : 1;
    }
    case KIV_RPI_ATTR_DOUBLE: return a->value.d - a->consumed.d < amount ? 0 : 1;
    case 2: return 0;
    default: return 1;
    }
}

// Ascending by each order expression in turn; a resource whose expression does not
// evaluate sorts after every one that does.
int orderRPIRsrcCmp(const void *a, const void *b)
{
    // qsort passes the addresses of two array slots, and the slots hold the resource pointers.
    void *ra = *static_cast<void *const *>(a);
    void *rb = *static_cast<void *const *>(b);
    link_t *cursor;
    traverseInit(woQ, &cursor);
    while (auto *q = static_cast<link_t *>(traverseLink(&cursor))) {
        double va, vb;
        // Ascending keys let an expression such as 0-mem put the largest mem first: 200 gives
        // -200, which sorts before -100. resreq_evalQ takes resreqLock itself, so a sort must not
        // start with that lock held.
        int okA = resreq_evalQ(&defEvalCtx, q, ra, &va) == 0;
        int okB = resreq_evalQ(&defEvalCtx, q, rb, &vb) == 0;
        if (okA != okB)
            return okA ? -1 : 1;
        // Both failed, which is a tie here; the next expression decides.
        if (!okA)
            continue;
        if (va > vb)
            return 1;
        if (va < vb)
            return -1;
    }
    return 0;
}

int kiv_evalselect(resreq_t *req, void *resource)
{
    return resreq_evalselect(req, resource);
}

// An absent section selects the resource and a failed evaluation rejects it. Otherwise the value
// is cut to an int, so 0.5 becomes 0, and a value beyond the int range becomes the limit on its
// side.
int resreq_evalselect(resreq_t *req, void *resource)
{
    if (req == nullptr || req->selectQ == nullptr || req->selectQ->count == 0)
        return 1;
    double v;
    int rc = resreq_evalQ(req->evalCtx, req->selectQ, resource, &v);
    if (rc != 0)
        return 0;
    if (!(v > INT_MIN - 1.0 && v < INT_MAX + 1.0))
        return v > 0 ? INT_MAX : INT_MIN;
    return static_cast<int>(v);
}

resreq_t *kiv_evalorder(resreq_t *req, void **items, int count)
{
    return resreq_evalorder(req, items, count);
}

// Reorders the caller's pointer array in place and returns req whether or not it sorted. Resources
// that compare equal may end up in either order, as qsort is not stable.
resreq_t *resreq_evalorder(resreq_t *req, void **items, int count)
{
    if (req == nullptr || req->orderQ == nullptr || req->evalCtx == nullptr
        || req->evalCtx->orderCmp == nullptr || items == nullptr || count < 2)
        return req;
    std::lock_guard<std::mutex> guard(sortLock);
    woQ = req->orderQ;
    qsort(items, static_cast<size_t>(count), sizeof(void *), req->evalCtx->orderCmp);
    woQ = nullptr;
    return req;
}

double kiv_evalOrderVal(resreq_t *req, void *resource)
{
    return resreq_evalOrderVal(req, resource);
}

double resreq_evalOrderVal(resreq_t *req, void *resource)
{
    if (req == nullptr || req->orderQ == nullptr)
        return 0.0;
    auto *q = static_cast<link_t *>(visitLink(req->orderQ));
    if (q == nullptr)
        return 0.0;
    double v;
    // The return code can be ignored because a failure stores RESREQ_EVAL_FAILED in v.
    resreq_evalQ(req->evalCtx, q, resource, &v);
    return v;
}

double *kiv_evalOrderVals(resreq_t *req, void *resource, int *count)
{
    return resreq_evalOrderVals(req, resource, count);
}

double *resreq_evalOrderVals(resreq_t *req, void *resource, int *count)
{
    if (count != nullptr)
        *count = 0;
    if (req == nullptr || req->orderQ == nullptr || req->orderQ->count == 0)
        return nullptr;
    auto *values = static_cast<double *>(calloc(static_cast<size_t>(req->orderQ->count), sizeof(double)));
    if (values == nullptr)
        return nullptr;
    int n = 0;
    link_t *cursor;
    traverseInit(req->orderQ, &cursor);
    // A failed expression still fills its slot, with RESREQ_EVAL_FAILED, so the index of a value
    // stays the index of its expression.
    while (auto *q = static_cast<link_t *>(traverseLink(&cursor)))
        resreq_evalQ(req->evalCtx, q, resource, &values[n++]);
    if (count != nullptr)
        *count = n;
    return values;
}

int resreq_evalOrderNums(resreq_t *req)
{
    return req != nullptr && req->orderQ != nullptr ? req->orderQ->count : 0;
}

int kiv_evalconsume(resreq_t *req, void *resource)
{
    return resreq_evalconsume(req, resource);
}

// A null resource refuses even when nothing is asked for. Entries are tested one by one against
// what is left, and the first refusal ends the loop.
int resreq_evalconsume(resreq_t *req, void *resource)
{
    if (req == nullptr || resource == nullptr)
        return 0;
    if (req->consumeQ == nullptr || req->evalCtx == nullptr || req->evalCtx->canConsume == nullptr)
        return 1;
    link_t *cursor;
    traverseInit(req->consumeQ, &cursor);
    while (auto *e = static_cast<resreq_consume_t *>(traverseLink(&cursor)))
        if (req->evalCtx->canConsume(resource, e->name, e->amount) == 0)
            return 0;
    return 1;
}

}  // extern "C"
