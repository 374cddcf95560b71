/*
 * Codes resource plans, plug-in groups, their filters, requests and replies to and from an XDR
 * stream, computes their wire sizes and frees them. Each codec serves encode, decode and free
 * alike, with the stream's x_op choosing the operation, so the order of the calls in its && chain
 * is the wire order. Replies hand each entry to the plan or group codec, and a group hands its
 * attributes to codeGroupAttributes once both counts are known. The size functions follow the
 * codecs field by field and must change with them; the client release functions free records
 * through the same codecs.
 */
#include "wire/resplan.h"

#include <cstdlib>

#include "wire/mdkit.h"

using kiv::XdrList;
using kiv::xdrsizeString;

namespace {

// Both filter types consist of a field number and a value, so one template serves them. The number
// is coded before the string.
template <class Filter>
bool_t codeFilter(XDR *xdrs, Filter **filter)
{
    return kiv::xdrPointerOrDefault(xdrs, filter, [&](Filter *f) {
        return xdr_enum(xdrs, &f->field) && xdr_string2(xdrs, &f->value);
    });
}

// A present filter takes 4 bytes for the number plus its string. Null does not give 0, since
// codeFilter sends a default filter in its place.
template <class Filter>
int sizeFilter(const Filter *filter)
{
    return filter == nullptr ? 16 : 4 + xdrsizeString(filter->value);
}

// Frees what the value holds before the record itself, since the members are reached through it,
// and nulls the slot so that a repeated free finds nothing.
void freeValue(kiv_value **v)
{
    if (*v != nullptr) {
        kiv::releaseMembers<xdr_kiv_value>(*v);
        std::free(*v);
        *v = nullptr;
    }
}

// The attributes of a group: per attribute an element with its name, one with its
// first value and one with its second. The three arrays are parallel.
bool codeGroupAttributes(XDR *xdrs, kiv_rpi_group *g, header *hdr)
{
    // xdr_kiv_rpi_group has already coded the count, so on decode n is the peer's number,
    // unchecked until the fit test below.
    const int n = g->attributeCount;
    switch (xdrs->x_op) {
    // Freeing is finished inside this case; encode and decode break out of the switch to share the
    // loop at the end.
    case XDR_FREE:
        // A failed decode may leave the peer's count without arrays.
        for (int i = 0; i < n && (g->attributeNames != nullptr || g->attributeFirstValues != nullptr
                                  || g->attributeSecondValues != nullptr);
             i++) {
            // Each array is tested on its own because a decode can fail after only some of the
            // three were allocated.
            if (g->attributeNames != nullptr)
                kiv::freeString(&g->attributeNames[i]);
            if (g->attributeFirstValues != nullptr)
                freeValue(&g->attributeFirstValues[i]);
            if (g->attributeSecondValues != nullptr)
                freeValue(&g->attributeSecondValues[i]);
        }
        std::free(g->attributeNames);
        std::free(g->attributeFirstValues);
        std::free(g->attributeSecondValues);
        g->attributeNames = nullptr;
        g->attributeFirstValues = nullptr;
        g->attributeSecondValues = nullptr;
        g->attributeCount = 0;
        return true;
    case XDR_ENCODE:
        // A count of 0 or less needs no arrays, as the coding loop then does not run.
        if (n > 0
            && (g->attributeNames == nullptr || g->attributeFirstValues == nullptr
                || g->attributeSecondValues == nullptr))
            return false;
        break;
    case XDR_DECODE:
        if (n <= 0)
            return true;
        // Three elements of at least 4 bytes each per attribute.
        if (!kiv::xdrFits(xdrs, n, 12))
            return false;
        // The fit test comes before these allocations so that a bogus count cannot ask for huge
        // arrays: 1000 attributes need at least 12000 bytes of stream. calloc leaves unfilled
        // slots null, which lets a free after a partial decode skip them.
        g->attributeNames = static_cast<char **>(std::calloc(n, sizeof(char *)));
        g->attributeFirstValues = static_cast<kiv_value **>(std::calloc(n, sizeof(kiv_value *)));
        g->attributeSecondValues = static_cast<kiv_value **>(std::calloc(n, sizeof(kiv_value *)));
        if (g->attributeNames == nullptr || g->attributeFirstValues == nullptr
            || g->attributeSecondValues == nullptr)
            return false;
        for (int i = 0; i < n; i++) {
            // The value codec fills an existing record, so both records must exist before the
            // coding loop. The names need none, because their codec gets the address of the
            // pointer.
            g->attributeFirstValues[i] = static_cast<kiv_value *>(std::calloc(1, sizeof(kiv_value)));
            g->attributeSecondValues[i] =
                static_cast<kiv_value *>(std::calloc(1, sizeof(kiv_value)));
            if (g->attributeFirstValues[i] == nullptr || g->attributeSecondValues[i] == nullptr)
                return false;
        }
        break;
    }
    // Attributes are interleaved on the wire: for n = 2, name 0, first 0, second 0, name 1, first
    // 1, second 1. The null test matters on encode, where the caller's arrays may have gaps;
    // decode has just filled every value slot.
    for (int i = 0; i < n; i++) {
        kiv_value *first = g->attributeFirstValues[i];
        kiv_value *second = g->attributeSecondValues[i];
        if (first == nullptr || second == nullptr
            || !kiv::xdrElement<xdr_string_md>(xdrs, &g->attributeNames[i], hdr)
            || !kiv::xdrElement<xdr_kiv_value>(xdrs, first, hdr)
            || !kiv::xdrElement<xdr_kiv_value>(xdrs, second, hdr))
            return false;
    }
    return true;
}

}  // namespace

extern "C" {

bool_t xdr_kiv_resplan_filter_spec(XDR *xdrs, kiv_resplan_filter_spec **filter,
                                   struct header *hdr)
{
    return xdrs != nullptr && codeFilter(xdrs, filter);
}

bool_t xdr_kiv_rpi_group_filter_spec(XDR *xdrs, kiv_rpi_group_filter_spec **filter,
                                     struct header *hdr)
{
    return xdrs != nullptr && codeFilter(xdrs, filter);
}

bool_t xdr_kiv_resource_plan(XDR *xdrs, kiv_resource_plan **plan, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    return kiv::xdrPointer(xdrs, plan, [&](kiv_resource_plan *p) {
        return xdr_string2(xdrs, &p->text1) && xdr_string2(xdrs, &p->text2)
            && xdr_string2(xdrs, &p->text3) && xdr_string2(xdrs, &p->text4);
    });
}

// The wire order differs from the structure's: number1 comes after all six strings, and the string
// list follows the three numbers. A field that an older peer lacks is left out, not sent empty, so
// dropping a version test on one side alone would make everything after it be read from the wrong
// position.
bool_t xdr_kiv_rpi_group(XDR *xdrs, kiv_rpi_group **group, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    return kiv::xdrPointer(xdrs, group, [&](kiv_rpi_group *g) {
        // Both counts travel before either list.
        return xdr_string2(xdrs, &g->name)
            && (!kiv::xdrPeerHas(xdrs, hdr, 10) || xdr_string2(xdrs, &g->text2))
            && xdr_string2(xdrs, &g->text3) && xdr_string2(xdrs, &g->text4)
            && xdr_string2(xdrs, &g->text5) && xdr_string2(xdrs, &g->text6)
            && xdr_int(xdrs, &g->stringCount) && xdr_int(xdrs, &g->attributeCount)
            && (!kiv::xdrPeerHas(xdrs, hdr, 10) || xdr_int(xdrs, &g->number1))
            && xdr_int(xdrs, &g->number2) && xdr_int(xdrs, &g->number3)
            && kiv::xdrListEntries<xdr_string_md>(xdrs, &g->stringCount, &g->strings, hdr,
                                                  XdrList::Elements)
            && codeGroupAttributes(xdrs, g, hdr);
    });
}

// A null request is left to xdrRecord here, whereas the group and delete requests settle it
// themselves.
bool_t xdr_kiv_resplansinforeq(XDR *xdrs, kiv_resplansinforeq *req, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    return kiv::xdrRecord(xdrs, req, [&] {
        return xdr_kiv_resplan_filter_spec(xdrs, &req->filter, hdr);
    });
}

bool_t xdr_kiv_rpigroupinforeq_md(XDR *xdrs, kiv_rpigroupinforeq_md_t *req, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    // Null is fine to free, but it gives nothing to encode and nowhere to decode into.
    if (req == nullptr)
        return xdrs->x_op == XDR_FREE;
    // The consumer travels first; the filter codec is handed the request itself,
    // whose first field is the filter location.
    return kiv::xdrRecord(xdrs, req, [&] {
        return xdr_string2(xdrs, &req->consumer)
            && xdr_kiv_rpi_group_filter_spec(xdrs, &req->filter, hdr);
    });
}

bool_t xdr_kiv_del_resplan_req(XDR *xdrs, kiv_del_resplan_req *req, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    if (req == nullptr)
        return xdrs->x_op == XDR_FREE;
    return kiv::xdrRecord(xdrs, req, [&] { return xdr_string2(xdrs, &req->planName); });
}

bool_t xdr_kiv_resplan_info_reply(XDR *xdrs, kiv_resplan_info_reply *reply, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    return kiv::xdrRecord(xdrs, reply, [&] {
        return kiv::xdrCountedList<xdr_kiv_resource_plan>(xdrs, &reply->planCount,
                                                          &reply->plans, hdr, XdrList::Elements);
    });
}

bool_t xdr_kiv_rpi_group_info_reply(XDR *xdrs, kiv_rpi_group_info_reply *reply,
                                    struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    if (reply == nullptr)
        return xdrs->x_op == XDR_FREE;
    return kiv::xdrRecord(xdrs, reply, [&] {
        return kiv::xdrCountedList<xdr_kiv_rpi_group>(xdrs, &reply->groupCount, &reply->groups,
                                                      hdr, XdrList::Elements);
    });
}

int xdrsize_kiv_resplan_filter_spec(const kiv_resplan_filter_spec *filter)
{
    return sizeFilter(filter);
}

int xdrsize_kiv_rpi_group_filter_spec(const kiv_rpi_group_filter_spec *filter)
{
    return sizeFilter(filter);
}

int xdrsize_kiv_resplansinforeq(const kiv_resplansinforeq *req)
{
    if (req == nullptr)
        return 0;
    // Without a filter the result is 16 + 4 = 20, because a default filter is still sent.
    return xdrsize_kiv_resplan_filter_spec(req->filter) + 4;
}

int xdrsize_kiv_rpigroupinforeq_md(const kiv_rpigroupinforeq_md_t *req)
{
    if (req == nullptr)
        return 0;
    return xdrsizeString(req->consumer) + xdrsize_kiv_rpi_group_filter_spec(req->filter) + 4;
}

int xdrsize_kiv_del_resplan_req(const kiv_del_resplan_req *req)
{
    if (req == nullptr)
        return 0;
    return xdrsizeString(req->planName);
}

int xdrsize_kiv_resource_plan(const kiv_resource_plan *plan)
{
    if (plan == nullptr)
        return 0;
    return xdrsizeString(plan->text1) + xdrsizeString(plan->text2) + xdrsizeString(plan->text3)
        + xdrsizeString(plan->text4);
}

int xdrsize_kiv_resplan_info_reply(const kiv_resplan_info_reply *reply)
{
    if (reply == nullptr)
        return 0;
    // The leading 4 is the plan count.
    return 4 + kiv::xdrsizeElements(reply->plans, reply->planCount, xdrsize_kiv_resource_plan);
}

int xdrsize_kiv_rpi_group(const kiv_rpi_group *group)
{
    if (group == nullptr)
        return 0;
    const kiv_rpi_group *g = group;
    // The 20 is five 4-byte integers: the two counts and number1 to number3. No header is at hand
    // to tell the peer's version, so text2 and number1 are counted regardless; for a peer below
    // version 10 the result exceeds the bytes sent by those two fields.
    int total = xdrsizeString(g->name) + xdrsizeString(g->text2) + xdrsizeString(g->text3)
        + xdrsizeString(g->text4) + xdrsizeString(g->text5) + xdrsizeString(g->text6) + 20
        + kiv::xdrsizeStringElements(g->strings, g->stringCount);
    for (int i = 0; i < g->attributeCount; i++) {
        // A missing array is sized as null entries, although codeGroupAttributes refuses to encode
        // it.
        const char *name = g->attributeNames != nullptr ? g->attributeNames[i] : nullptr;
        const kiv_value *first =
            g->attributeFirstValues != nullptr ? g->attributeFirstValues[i] : nullptr;
        const kiv_value *second =
            g->attributeSecondValues != nullptr ? g->attributeSecondValues[i] : nullptr;
        // Each of the three elements adds 4 bytes to its contents, so an attribute costs 12 plus
        // its name and two values.
        total += xdrsizeString(name) + 4 + xdrsize_kiv_value(first) + 4
            + xdrsize_kiv_value(second) + 4;
    }
    return total;
}

int xdrsize_kiv_rpi_group_info_reply(const kiv_rpi_group_info_reply *reply)
{
    if (reply == nullptr)
        return 0;
    return 4 + kiv::xdrsizeElements(reply->groups, reply->groupCount, xdrsize_kiv_rpi_group);
}

kiv_resource_plan *kiv_free_resource_plan(kiv_resource_plan *plan)
{
    // The plan's own codec does the freeing, so a string added to xdr_kiv_resource_plan is
    // released here as well.
    kiv::releasePointer<xdr_kiv_resource_plan>(plan);
    return nullptr;
}

// The caller gives up the array along with the plans. When n is 0 the array is not freed and stays
// with the caller.
kiv_resource_plan **kiv_free_resource_plan_array(kiv_resource_plan **plans, int n)
{
    if (plans == nullptr || n == 0)
        return nullptr;
    for (int i = 0; i < n; i++)
        kiv_free_resource_plan(plans[i]);
    std::free(plans);
    return nullptr;
}

kiv_rpi_group *kiv_free_rpi_group(kiv_rpi_group *group)
{
    // The group codec also releases the strings and attributes, going by the counts stored in the
    // group, so these must still match the arrays.
    kiv::releasePointer<xdr_kiv_rpi_group>(group);
    return nullptr;
}

// Takes a counted array such as the one in a group reply. No terminator is looked for, so n must
// not exceed the number of slots.
kiv_rpi_group **kiv_free_rpi_group_array(kiv_rpi_group **groups, int n)
{
    if (groups == nullptr || n <= 0)
        return nullptr;
    for (int i = 0; i < n; i++)
        kiv_free_rpi_group(groups[i]);
    std::free(groups);
    return nullptr;
}

}  // extern "C"
