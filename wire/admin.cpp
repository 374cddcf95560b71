/*
 * Moves the administrative records through an XDR stream, bounds their encoded size and releases
 * the memory they own. The stream's x_op picks the direction, and a field list is written once
 * where encode and decode can share it, so the order of its calls is the wire order. The debug
 * request differs in allocating its own record, and the parameter list in coding its two parallel
 * arrays by hand. A size function and a clear function follow the same fields as their coder, so a
 * new field has to be added to all of them. Counts and arrays must agree on entry, because the
 * loops trust the count.
 */
#include "wire/admin.h"

#include "wire/codecparts.h"

using kiv::xdrsizeString;
using kiv::XdrList;
using kiv::freeString;

namespace {

// Shared by encode and decode. It stops at the first field that fails and cleans up nothing, so
// after a failed decode the caller has to clear the partly filled record.
bool debugreqFields(XDR *xdrs, dak_debugreq *r, header *hdr)
{
    // The cast below lets xdr_enum read and write an int through an enum_t pointer; with different
    // sizes it would touch the wrong number of bytes.
    static_assert(sizeof(enum_t) == sizeof(int), "the kind travels as an XDR enum");
    return xdr_enum(xdrs, reinterpret_cast<enum_t *>(&r->kind)) && xdr_int(xdrs, &r->value1)
        && xdr_int(xdrs, &r->value2) && xdr_string2(xdrs, &r->text2)
        && xdr_string2(xdrs, &r->text1) && xdr_string2(xdrs, &r->text3)
        && kiv::xdrCountedList<xdr_dak_debugobj>(xdrs, &r->objectCount, &r->objects, hdr,
                                                 XdrList::Elements, 4);
}

// Adds 4 to the size of each item. Two debug objects whose strings are all null (8 each) give 2 *
// (16 + 4) = 40. A null array gives 0 whatever the count says, which matters after a clear that
// keeps the count.
template <class T>
int sizeItems(const T *items, int count, int (*itemSize)(const T *))
{
    int total = 0;
    if (items != nullptr)
        for (int i = 0; i < count; i++)
            total += itemSize(&items[i]) + 4;
    return total;
}

}  // namespace

extern "C" {

bool_t xdr_dak_debugobj(XDR *xdrs, dak_debugobj *obj, struct header *hdr)
{
    return kiv::xdrRecord(xdrs, obj, [&] {
        return xdr_string2(xdrs, &obj->objectClass) && xdr_string2(xdrs, &obj->objectName);
    });
}

bool_t xdr_dak_debugreq(XDR *xdrs, dak_debugreq **req, struct header *hdr)
{
    if (xdrs == nullptr || req == nullptr || hdr == nullptr)
        return 0;
    switch (xdrs->x_op) {
    case XDR_FREE:
        // Freeing a request that is already null succeeds, so a repeated free does no harm.
        if (*req != nullptr) {
            // The strings and the object array go first, since the record holds the pointers to
            // them.
            dak_clear_debugreq(*req);
            std::free(*req);
            *req = nullptr;
        }
        return 1;
    case XDR_ENCODE:
        // No presence marker is sent ahead of the fields, so a null request has no encoding and
        // fails.
        return *req != nullptr && debugreqFields(xdrs, *req, hdr);
    case XDR_DECODE: {
        // The caller's pointer receives the record only once it is complete.
        auto *rec = static_cast<dak_debugreq *>(std::calloc(1, sizeof(dak_debugreq)));
        // The record comes from calloc so that, if decoding stops early, the pointers not yet
        // reached are null when the clear below looks at them.
        if (rec == nullptr)
            return 0;
        if (debugreqFields(xdrs, rec, hdr)) {
            *req = rec;
            return 1;
        }
        dak_clear_debugreq(rec);
        std::free(rec);
        return 0;
    }
    }
    // Reached when x_op is none of the three known operations.
    return 0;
}

bool_t xdr_dak_startupreq(XDR *xdrs, char **text)
{
    if (xdrs == nullptr || text == nullptr)
        return 0;
    return xdr_string2(xdrs, text);
}

bool_t xdr_dak_get_avail_resources_for_consumer_req(XDR *xdrs, char **first, char **second,
                                                    struct header *hdr)
{
    if (xdrs == nullptr || first == nullptr || second == nullptr)
        return 0;
    // Both strings are released unconditionally here, so the second does not depend on the outcome
    // of the first.
    if (xdrs->x_op == XDR_FREE) {
        freeString(first);
        freeString(second);
        return 1;
    }
    if (xdr_string2(xdrs, first) && xdr_string2(xdrs, second))
        return 1;
    // The first string may already be decoded when the second fails, so both are released. If the
    // first fails, the second still holds what the caller passed in, so both pointers must be null
    // or owned strings on entry.
    if (xdrs->x_op == XDR_DECODE) {
        freeString(first);
        freeString(second);
    }
    return 0;
}

bool_t xdr_dak_get_avail_resources_for_consumer_reply(XDR *xdrs,
                                                      dak_get_avail_resources_for_consumer_reply *reply)
{
    if (xdrs == nullptr || reply == nullptr)
        return 0;
    // With the record zeroed, the fields after a failed read are 0 rather than leftovers from an
    // earlier reply.
    if (xdrs->x_op == XDR_DECODE)
        *reply = dak_get_avail_resources_for_consumer_reply{};
    return xdr_int(xdrs, &reply->value1) && xdr_int(xdrs, &reply->value2) && xdr_int(xdrs, &reply->value3)
        && xdr_int(xdrs, &reply->value4);
}

int xdrsize_dak_get_avail_resources_for_consumer_req(const char *consumer, const char *second)
{
    if (consumer == nullptr)
        return 0;
    return xdrsizeString(consumer) + xdrsizeString(second);
}

// A failed decode keeps the number of complete pairs in paramCount, with every
// string and both arrays released.
bool_t xdr_dak_params(XDR *xdrs, dak_params *list, struct header *hdr)
{
    if (xdrs == nullptr || list == nullptr)
        return 0;
    switch (xdrs->x_op) {
    case XDR_FREE:
        // One count bounds both arrays, so it must still be the value they were filled with.
        kiv::freeStringArray(&list->paramNames, list->paramCount);
        kiv::freeStringArray(&list->paramValues, list->paramCount);
        return 1;
    case XDR_ENCODE:
        // The count goes out before the arrays are checked, so a failed encode can leave it in the
        // stream. A negative count is sent as it is, with no pairs after it.
        if (!xdr_int(xdrs, &list->paramCount))
            return 0;
        if (list->paramCount > 0 && (list->paramNames == nullptr || list->paramValues == nullptr))
            return 0;
        // Names and values alternate on the wire: name 0, value 0, name 1, value 1.
        for (int i = 0; i < list->paramCount; i++)
            if (!xdr_string2(xdrs, &list->paramNames[i])
                || !xdr_string2(xdrs, &list->paramValues[i]))
                return 0;
        return 1;
    case XDR_DECODE:
        break;
    }

    kiv::parts::zero(list);
    int count = 0;
    if (!xdr_int(xdrs, &count))
        return 0;
    // A count of zero or less is kept as received and accepted as an empty list with null arrays.
    list->paramCount = count;
    if (count <= 0)
        return 1;
    // Each pair takes at least two empty strings on the wire.
    if (!kiv::xdrListAlloc(xdrs, count, &list->paramNames, 8)
        || !kiv::xdrListAlloc(xdrs, count, &list->paramValues, 8)) {
        // The name array may exist when the value array could not be allocated. It holds no
        // strings yet, so freeing the array is enough, and the reset also takes the count back to
        // 0.
        std::free(list->paramNames);
        kiv::parts::zero(list);
        return 0;
    }
    // Counts whole pairs only. With count 3, if pair 0 arrives and the value of pair 1 fails,
    // complete is 1 although name 1 was decoded.
    int complete = 0;
    while (complete < count && xdr_string2(xdrs, &list->paramNames[complete])
           && xdr_string2(xdrs, &list->paramValues[complete]))
        complete++;
    if (complete == count)
        return 1;
    // The failed pair's name may be decoded; every string goes, the count says how
    // many pairs were whole.
    kiv::freeStringArray(&list->paramNames, count);
    kiv::freeStringArray(&list->paramValues, count);
    // Set after the arrays are released, as a report to the caller and not a usable length:
    // encoding this record with a count above 0 fails on the null arrays.
    list->paramCount = complete;
    return 0;
}

bool_t xdr_dak_activatehostreq(XDR *xdrs, dak_activatehostreq *req)
{
    if (xdrs == nullptr)
        return 0;
    return kiv::xdrRecord(xdrs, req, [&] {
        return xdr_string2(xdrs, &req->hostName) && xdr_int(xdrs, &req->value1)
            && xdr_int(xdrs, &req->value2) && xdr_string2(xdrs, &req->text);
    });
}

bool_t xdr_dak_metadata_info(XDR *xdrs, dak_metadata_info *item, struct header *hdr)
{
    return kiv::xdrRecord(xdrs, item, [&] {
        return xdr_string2(xdrs, &item->key) && xdr_string2(xdrs, &item->value);
    });
}

bool_t xdr_dak_metadata_req(XDR *xdrs, dak_metadata_req *req, struct header *hdr)
{
    return kiv::xdrRecord(xdrs, req, [&] {
        return xdr_int(xdrs, &req->kind)
            && kiv::xdrCountedList<xdr_dak_metadata_info>(xdrs, &req->itemCount, &req->items, hdr,
                                                          XdrList::Elements, 4);
    });
}

bool_t xdr_dak_metadata_reply(XDR *xdrs, dak_metadata_reply *reply, struct header *hdr)
{
    return kiv::xdrRecord(xdrs, reply, [&] {
        return kiv::xdrCountedList<xdr_dak_metadata_info>(xdrs, &reply->itemCount, &reply->items,
                                                          hdr, XdrList::Elements, 4);
    });
}

bool_t xdr_dak_cluster_admin_info_reply(XDR *xdrs, dak_cluster_admin_info_reply *reply,
                                        struct header *hdr)
{
    return kiv::xdrRecord(xdrs, reply, [&] {
        return xdr_int(xdrs, &reply->value)
            && kiv::parts::xdrStrings(xdrs, &reply->adminCount, &reply->adminNames);
    });
}

int xdrsize_dak_debugobj(const dak_debugobj *obj)
{
    if (obj == nullptr)
        return 0;
    return xdrsizeString(obj->objectClass) + xdrsizeString(obj->objectName);
}

int xdrsize_dak_debugreq(const dak_debugreq *req)
{
    if (req == nullptr)
        return 0;
    // The 16 covers four ints: kind, value1, value2 and the object count. With null texts and no
    // objects the bound is 16 + 3 * 8 = 40.
    return 16 + xdrsizeString(req->text1) + xdrsizeString(req->text2)
        + xdrsizeString(req->text3)
        + sizeItems(req->objects, req->objectCount, xdrsize_dak_debugobj);
}

int xdrsize_dak_activatehostreq(const dak_activatehostreq *req)
{
    if (req == nullptr)
        return 0;
    // The 8 covers value1 and value2.
    return xdrsizeString(req->hostName) + xdrsizeString(req->text) + 8;
}

int xdrsize_dak_metadata_info(const dak_metadata_info *item)
{
    if (item == nullptr)
        return 0;
    return xdrsizeString(item->key) + xdrsizeString(item->value);
}

int xdrsize_dak_metadata_req(const dak_metadata_req *req)
{
    if (req == nullptr)
        return 0;
    // The 8 covers kind and the item count. A cleared request that kept a count of 3 still sizes
    // to 8, because its array is null.
    return 8 + sizeItems(req->items, req->itemCount, xdrsize_dak_metadata_info);
}

int xdrsize_dak_metadata_reply(const dak_metadata_reply *reply)
{
    if (reply == nullptr)
        return 0;
    return 4 + sizeItems(reply->items, reply->itemCount, xdrsize_dak_metadata_info);
}

int xdrsize_dak_cluster_admin_info_reply(const dak_cluster_admin_info_reply *reply)
{
    if (reply == nullptr)
        return 0;
    // The 8 covers value and the administrator count.
    return 8 + kiv::xdrsizeStrings(reply->adminNames, reply->adminCount);
}

dak_debugreq *dak_clear_debugreq(dak_debugreq *req)
{
    if (req == nullptr)
        return nullptr;
    req->kind = 1;
    req->value1 = 0;
    req->value2 = 0;
    freeString(&req->text2);
    freeString(&req->text1);
    freeString(&req->text3);
    if (req->objects != nullptr) {
        // The objects lie inside one array, so their strings are freed one by one and the array
        // once. The count is reset only afterwards because this loop needs it.
        for (int i = 0; i < req->objectCount; i++) {
            freeString(&req->objects[i].objectClass);
            freeString(&req->objects[i].objectName);
        }
        std::free(req->objects);
        req->objects = nullptr;
    }
    req->objectCount = 0;
    return req;
}

dak_activatehostreq *dak_clear_activatehostreq(dak_activatehostreq *req)
{
    if (req == nullptr)
        return nullptr;
    freeString(&req->hostName);
    freeString(&req->text);
    req->value2 = 0;
    return req;
}

dak_metadata_info *dak_clear_metadata_info(dak_metadata_info *item)
{
    if (item == nullptr)
        return nullptr;
    freeString(&item->key);
    freeString(&item->value);
    return item;
}

dak_metadata_req *dak_clear_metadata_req(dak_metadata_req *req)
{
    if (req == nullptr)
        return nullptr;
    // The null check makes a second clear harmless: itemCount is still set, but the loop that
    // would use it is skipped.
    if (req->items != nullptr) {
        for (int i = 0; i < req->itemCount; i++)
            dak_clear_metadata_info(&req->items[i]);
        std::free(req->items);
        req->items = nullptr;
    }
    return req;
}

dak_metadata_reply *dak_clear_metadata_reply(dak_metadata_reply *reply)
{
    if (reply == nullptr)
        return nullptr;
    if (reply->items != nullptr) {
        // The strings of each item must go before the array, which holds the pointers to them.
        for (int i = 0; i < reply->itemCount; i++)
            dak_clear_metadata_info(&reply->items[i]);
        std::free(reply->items);
        reply->items = nullptr;
    }
    return reply;
}

dak_cluster_admin_info_reply *dak_clear_cluster_admin_info_reply(
    dak_cluster_admin_info_reply *reply)
{
    if (reply == nullptr)
        return nullptr;
    kiv::freeStringArray(&reply->adminNames, reply->adminCount);
    return reply;
}

}  // extern "C"
