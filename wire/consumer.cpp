/*
 * Codes consumer-tree, resource-plan and consumer-property messages to and from XDR, bounds their
 * encoded size and releases what the records own. Most codecs pass a clear function and a field
 * lambda to xdrClearedRecord; the lambda runs for encode and decode only, so releasing never
 * depends on the peer's version. Members the peer's version lacks are skipped in both directions
 * and stay zero after a decode. Consumer properties nest: the reply holds a list of extended
 * records, each a property record followed by four numbers, and the size and clear functions
 * follow the same nesting.
 */
#include "wire/consumer.h"

#include "wire/codecparts.h"

using kiv::xdrPeerHas;
using kiv::xdrsizeString;
using kiv::freeString;
using kiv::freeStringArray;
using kiv::xdrsizeStrings;

namespace {

// The smallest wire form of an extended consumer property record: an empty name,
// three empty lists, an empty text, two values and the four additional numbers.
constexpr u_int kMinPropExtBytes = 44;

// The fields both resource-plan requests share; option2 only in the newer form.
template <class R>
bool resplanFields(XDR *xdrs, R *r, header *hdr, int *option2)
{
    // The chain codes the members in wire order and stops at the first failure. With a version 8
    // peer it codes planName and schedulerName and skips both options; from version 9 option
    // follows, then option2 if the caller passed its address.
    return xdr_string2(xdrs, &r->planName)
        && (!xdrPeerHas(xdrs, hdr, 7) || xdr_string2(xdrs, &r->schedulerName))
        && (!xdrPeerHas(xdrs, hdr, 9)
            || (xdr_int(xdrs, &r->option) && (option2 == nullptr || xdr_int(xdrs, option2))));
}

template <class R>
bool_t resplanCodec(XDR *xdrs, R *r, header *hdr, int *option2)
{
    // option2 is used only inside the field lambda, which runs after the record's null check. Free
    // releases the two strings and leaves the numbers as they were.
    return kiv::parts::xdrClearedRecord(
        xdrs, r,
        [](R *rec) {
            freeString(&rec->planName);
            freeString(&rec->schedulerName);
        },
        [&] { return resplanFields(xdrs, r, hdr, option2); });
}

// The fields both set-consumer-tree requests share. The caller hands a zeroed record
// to decode; it is zeroed here all the same, so that a free after an older peer's
// request (which carries no auxText) never meets a stale pointer.
template <class R>
bool_t setcsmtreeCodec(XDR *xdrs, R *r, header *hdr, int *auxValue2)
{
    return kiv::parts::xdrClearedRecord(
        xdrs, r,
        [](R *rec) {
            freeString(&rec->consumerPath);
            freeString(&rec->text);
            freeString(&rec->auxText);
        },
        [&] {
            // A peer below version 9 exchanges just the first two strings. A null auxValue2 marks
            // the older record form, which ends after auxValue; the newer form adds one more
            // integer.
            return xdr_string2(xdrs, &r->consumerPath) && xdr_string2(xdrs, &r->text)
                && (!xdrPeerHas(xdrs, hdr, 9)
                    || (xdr_string2(xdrs, &r->auxText) && xdr_int(xdrs, &r->auxValue)
                        && (auxValue2 == nullptr || xdr_int(xdrs, auxValue2))));
        });
}

}  // namespace

extern "C" {

bool_t xdr_dak_consumertreereq(XDR *xdrs, dak_consumertreereq *req, struct header *hdr)
{
    // Free resets selector alone and keeps sortConsumers, while a failed decode zeroes both,
    // because the helper wipes the whole record after clearing it.
    return kiv::parts::xdrClearedRecord(
        xdrs, req, [](dak_consumertreereq *r) { r->selector = 0; },
        [&] {
            return xdr_int(xdrs, &req->selector)
                && (!xdrPeerHas(xdrs, hdr, 9) || xdr_int(xdrs, &req->sortConsumers));
        });
}

bool_t xdr_dak_consumerreq(XDR *xdrs, dak_consumerreq *req, struct header *hdr)
{
    return kiv::parts::xdrClearedRecord(
        xdrs, req, [](dak_consumerreq *r) { r->selector = 0; },
        [&] { return xdr_int(xdrs, &req->selector); });
}

bool_t xdr_dak_resplanreq(XDR *xdrs, dak_resplanreq *req, struct header *hdr)
{
    return resplanCodec(xdrs, req, hdr, nullptr);
}

bool_t xdr_kiv_resplanreq(XDR *xdrs, kiv_resplanreq *req, struct header *hdr)
{
    // The member's address may be formed only for a present record; a null request goes on to the
    // shared codec, which rejects it.
    return resplanCodec(xdrs, req, hdr, req != nullptr ? &req->option2 : nullptr);
}

bool_t xdr_dak_csmtree_reply(XDR *xdrs, char **text)
{
    if (xdrs == nullptr || text == nullptr)
        return 0;
    // xdr_string2 frees the text in the free direction and leaves it null after a
    // failed decode.
    return xdr_string2(xdrs, text);
}

bool_t xdr_dak_setcsmtree(XDR *xdrs, dak_setcsmtree *req, struct header *hdr)
{
    return setcsmtreeCodec(xdrs, req, hdr, nullptr);
}

bool_t xdr_kiv_setcsmtree(XDR *xdrs, kiv_setcsmtree *req, struct header *hdr)
{
    return setcsmtreeCodec(xdrs, req, hdr, req != nullptr ? &req->auxValue2 : nullptr);
}

bool_t xdr_dak_consumer_prop(XDR *xdrs, dak_consumer_prop *p, struct header *hdr)
{
    using kiv::parts::xdrStrings;
    return kiv::parts::xdrClearedRecord(xdrs, p, dak_clear_consumerprop, [&] {
        // This order is the wire format. A version 8 peer exchanges text2 but neither list4 nor
        // list5, so after decoding from it both counts are 0 and both arrays null.
        return xdr_string2(xdrs, &p->consumerName) && xdrStrings(xdrs, &p->list1Count, &p->list1)
            && xdrStrings(xdrs, &p->list2Count, &p->list2)
            && xdrStrings(xdrs, &p->list3Count, &p->list3) && xdr_string2(xdrs, &p->text1)
            && xdr_int(xdrs, &p->value1) && xdr_int(xdrs, &p->value2)
            && (!xdrPeerHas(xdrs, hdr, 7) || xdr_string2(xdrs, &p->text2))
            && (!xdrPeerHas(xdrs, hdr, 10)
                || (xdrStrings(xdrs, &p->list4Count, &p->list4)
                    && xdrStrings(xdrs, &p->list5Count, &p->list5)));
    });
}

bool_t xdr_dak_consumer_additional_prop(XDR *xdrs, dak_consumer_additional_prop *a)
{
    if (xdrs == nullptr || a == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE)
        return 1;
    if (xdrs->x_op == XDR_DECODE)
        *a = dak_consumer_additional_prop{};
    if (xdr_int(xdrs, &a->extra1) && xdr_int(xdrs, &a->extra2) && xdr_int(xdrs, &a->extra3)
        && xdr_int(xdrs, &a->extra4))
        return 1;
    // A read that fails at extra3 has already stored extra1 and extra2, so the record is zeroed
    // again to leave no half-read values.
    if (xdrs->x_op == XDR_DECODE)
        *a = dak_consumer_additional_prop{};
    return 0;
}

bool_t xdr_dak_consumer_prop_ext(XDR *xdrs, dak_consumer_prop_ext *p, struct header *hdr)
{
    return kiv::parts::xdrClearedRecord(xdrs, p, dak_clear_consumerprop_ext, [&] {
        // When this decode fails, prop has already been cleared and zeroed by its own codec, so
        // the outer clear finds nothing left to release in it.
        if (!xdr_dak_consumer_prop(xdrs, &p->prop, hdr))
            return false;
        if (xdrs->x_op == XDR_DECODE) {
            // The wire has no presence marker for the additional numbers, so decode needs a record
            // to read into. It is allocated with calloc because dak_clear_consumerprop_ext
            // releases it with std::free.
            p->additional = static_cast<dak_consumer_additional_prop *>(
                std::calloc(1, sizeof(dak_consumer_additional_prop)));
            if (p->additional == nullptr)
                return false;
        }
        // Encoding a record without additional fails only here, after prop has been written, so
        // the stream may hold partial output.
        return p->additional != nullptr
            && xdr_dak_consumer_additional_prop(xdrs, p->additional) != 0;
    });
}

bool_t xdr_dak_consumer_reply(XDR *xdrs, dak_consumer_reply *reply, struct header *hdr)
{
    return kiv::parts::xdrClearedRecord(xdrs, reply, dak_clear_consumer_reply, [&] {
        // The minimum of 44 bytes per entry is 4 for the name, 12 for three counts, 4 for text1, 8
        // for two values and 16 for the additional numbers. It leaves out text2, list4 and list5,
        // which older peers do not send; counting them would give 56 and exceed a valid short
        // entry.
        return xdr_int(xdrs, &reply->value)
            && kiv::xdrCountedList<xdr_dak_consumer_prop_ext>(xdrs, &reply->propCount,
                                                              &reply->props, hdr,
                                                              kiv::XdrList::Bare,
                                                              kMinPropExtBytes);
    });
}

int xdrsize_dak_consumertreereq(const dak_consumertreereq *)
{
    // Two integers of 4 bytes; sortConsumers is counted even though peers below version 9 do not
    // get it.
    return 8;
}

int xdrsize_dak_consumerreq(const dak_consumerreq *)
{
    return 4;
}

int xdrsize_dak_resplanreq(const dak_resplanreq *req)
{
    if (req == nullptr)
        return 0;
    // Without a header the peer's version is unknown, so schedulerName and option are counted
    // regardless, which makes this an upper bound for older peers.
    return xdrsizeString(req->planName) + xdrsizeString(req->schedulerName) + 4;
}

int xdrsize_kiv_resplanreq(const kiv_resplanreq *req)
{
    if (req == nullptr)
        return 0;
    return xdrsizeString(req->planName) + xdrsizeString(req->schedulerName) + 8;
}

int xdrsize_dak_set_consumertree_req(const dak_setcsmtree *req)
{
    if (req == nullptr)
        return 0;
    return xdrsizeString(req->consumerPath) + xdrsizeString(req->auxText)
        + xdrsizeString(req->text) + 4;
}

int xdrsize_kiv_set_consumertree_req(const kiv_setcsmtree *req)
{
    if (req == nullptr)
        return 0;
    return xdrsizeString(req->consumerPath) + xdrsizeString(req->auxText)
        + xdrsizeString(req->text) + 8;
}

int xdrsize_dak_consumer_prop(const dak_consumer_prop *p)
{
    if (p == nullptr)
        return 0;
    // 28 is the seven integers the codec sends beside the strings: five list counts, value1 and
    // value2.
    return xdrsizeString(p->consumerName) + 28 + xdrsizeStrings(p->list1, p->list1Count)
        + xdrsizeStrings(p->list2, p->list2Count) + xdrsizeStrings(p->list3, p->list3Count)
        + xdrsizeStrings(p->list4, p->list4Count) + xdrsizeStrings(p->list5, p->list5Count)
        + xdrsizeString(p->text1) + xdrsizeString(p->text2);
}

int xdrsize_dak_consumer_prop_ext(const dak_consumer_prop_ext *p)
{
    if (p == nullptr)
        return 0;
    // The 16 bytes of the four numbers are added even when additional is null, although such a
    // record cannot be encoded.
    return xdrsize_dak_consumer_prop(&p->prop) + 16;
}

int xdrsize_dak_consumer_reply(const dak_consumer_reply *reply)
{
    if (reply == nullptr)
        return 0;
    int total = 8;
    // The array is tested because a cleared reply keeps its propCount with null props; the result
    // is then just the 8 bytes of value and propCount.
    if (reply->props != nullptr)
        for (int i = 0; i < reply->propCount; i++)
            total += xdrsize_dak_consumer_prop_ext(&reply->props[i]);
    return total;
}

dak_consumer_prop *dak_clear_consumerprop(dak_consumer_prop *p)
{
    if (p == nullptr)
        return nullptr;
    freeString(&p->consumerName);
    // Each release needs the old count to reach every string, so the count is zeroed only
    // afterwards. A count left positive would describe entries that no longer exist.
    freeStringArray(&p->list1, p->list1Count);
    p->list1Count = 0;
    freeStringArray(&p->list2, p->list2Count);
    p->list2Count = 0;
    freeStringArray(&p->list3, p->list3Count);
    p->list3Count = 0;
    freeString(&p->text1);
    freeString(&p->text2);
    freeStringArray(&p->list4, p->list4Count);
    p->list4Count = 0;
    freeStringArray(&p->list5, p->list5Count);
    p->list5Count = 0;
    return p;
}

dak_consumer_prop_ext *dak_clear_consumerprop_ext(dak_consumer_prop_ext *p)
{
    if (p == nullptr)
        return nullptr;
    dak_clear_consumerprop(&p->prop);
    std::free(p->additional);
    // Nulling the pointer lets the record be cleared again, since std::free ignores null.
    p->additional = nullptr;
    return p;
}

dak_consumer_reply *dak_clear_consumer_reply(dak_consumer_reply *reply)
{
    if (reply == nullptr)
        return nullptr;
    if (reply->props != nullptr) {
        // The entries lie inside the one array, so each is cleared in place, not freed, and this
        // must happen before the array itself goes.
        for (int i = 0; i < reply->propCount; i++)
            dak_clear_consumerprop_ext(&reply->props[i]);
        std::free(reply->props);
        reply->props = nullptr;
    }
    return reply;
}

}  // extern "C"
