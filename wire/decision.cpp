/*
 * Codes and sizes the decision queries, their replies and the decision update. Except for the
 * filter, which is handled through a pointer to a pointer, the records belong to the caller and
 * are filled or emptied in place inside xdrFreedRecord. Arrays of records go through
 * xdrPointerElements together with their count. Nothing here tests the peer version; the header is
 * only passed on to the element codecs.
 */
#include "wire/decision.h"

#include "wire/codecparts.h"

using kiv::xdrsizeString;
using kiv::parts::xdrFreedRecord;
using kiv::parts::xdrPointerElements;

namespace {

// Serves both query types, which need only share the members filterCount and filters. The callers
// have already ruled out a null stream or request.
template <class R>
bool_t inforeq(XDR *xdrs, R *req, header *hdr)
{
    return xdrFreedRecord(xdrs, req, [&] {
        return xdrPointerElements<xdr_kiv_decision_filter_spec>(xdrs, &req->filterCount,
                                                                &req->filters, hdr);
    });
}

// A null array leaves the total at 8 whatever the count says. Two null entries in a real array
// give 8 + 2 * (16 + 4) = 48, since a null filter is sized as 16.
template <class R>
int inforeqSize(const R *req)
{
    if (req == nullptr)
        return 0;
    int total = 8;
    if (req->filters != nullptr)
        for (int i = 0; i < req->filterCount; i++)
            total += xdrsize_kiv_decision_filter_spec(req->filters[i]) + 4;
    return total;
}

}  // namespace

extern "C" {

bool_t xdr_kiv_decision_filter_spec(XDR *xdrs, kiv_decision_filter_spec **filter,
                                    struct header *hdr)
{
    return kiv::xdrPointerOrDefault(xdrs, filter, [&](kiv_decision_filter_spec *f) {
        // The cast below lets xdr_enum work on the field through an enum_t pointer, which relies
        // on enum_t being as wide as an int.
        static_assert(sizeof(enum_t) == sizeof(int), "the field travels as an XDR enum");
        return xdr_enum(xdrs, reinterpret_cast<enum_t *>(&f->field))
            && xdr_string2(xdrs, &f->value);
    });
}

bool_t xdr_kiv_decisioninforeq_md(XDR *xdrs, kiv_decisioninforeq_md *req, struct header *hdr)
{
    if (xdrs == nullptr || req == nullptr)
        return 0;
    return inforeq(xdrs, req, hdr);
}

bool_t xdr_kiv_decisioninforeq(XDR *xdrs, kiv_decisioninforeq *req, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    // Freeing a null request succeeds, while encoding or decoding one fails.
    // xdr_kiv_decisioninforeq_md differs: it fails for null in every direction.
    if (req == nullptr)
        return xdrs->x_op == XDR_FREE;
    return inforeq(xdrs, req, hdr);
}

bool_t xdr_kiv_decision_info_reply(XDR *xdrs, kiv_decision_info_reply *reply, struct header *hdr)
{
    if (xdrs == nullptr || reply == nullptr)
        return 0;
    return xdrFreedRecord(xdrs, reply, [&] {
        // The result is kept in a variable because decisionCount may only be reset after
        // xdrPointerElements has used it. If the texts fail, the decisions are not attempted.
        bool ok = kiv::parts::xdrStrings(xdrs, &reply->textCount, &reply->texts)
            && xdrPointerElements<xdr_kiv_decision_md>(xdrs, &reply->decisionCount,
                                                       &reply->decisions, hdr);
        // Unlike the requests, the reply's free direction empties both counts.
        if (xdrs->x_op == XDR_FREE)
            reply->decisionCount = 0;
        return ok;
    });
}

bool_t xdr_kiv_dak_decision_info_reply(XDR *xdrs, kiv_dak_decision_info_reply *reply,
                                       struct header *hdr)
{
    if (xdrs == nullptr || reply == nullptr)
        return 0;
    return xdrFreedRecord(xdrs, reply, [&] {
        return xdrPointerElements<xdr_kiv_host>(xdrs, &reply->hostCount, &reply->hosts, hdr);
    });
}

bool_t xdr_kiv_updatedecisionreq(XDR *xdrs, kiv_updatedecisionreq *req, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    if (req == nullptr)
        return xdrs->x_op == XDR_FREE;
    // xdr_int does nothing in the free direction, so the numbers are cleared by hand; the strings
    // are left to xdr_string2 below.
    if (xdrs->x_op == XDR_FREE) {
        req->number1 = 0;
        req->number2 = 0;
    }
    return xdrFreedRecord(xdrs, req, [&] {
        return xdr_string2(xdrs, &req->allocationId) && xdr_string2(xdrs, &req->decisionId)
            && xdr_string2(xdrs, &req->text3) && xdr_string2(xdrs, &req->text4)
            && xdr_int(xdrs, &req->number1) && xdr_int(xdrs, &req->number2);
    });
}

int xdrsize_kiv_decision_filter_spec(const kiv_decision_filter_spec *filter)
{
    if (filter == nullptr)
        return 16;
    return 4 + xdrsizeString(filter->value);
}

int xdrsize_kiv_decisioninforeq_md(const kiv_decisioninforeq_md *req)
{
    return inforeqSize(req);
}

int xdrsize_kiv_decisioninforeq(const kiv_decisioninforeq *req)
{
    return inforeqSize(req);
}

int xdrsize_kiv_decision_info_reply(const kiv_decision_info_reply *reply)
{
    if (reply == nullptr)
        return 0;
    int total = 8 + kiv::xdrsizeStrings(reply->texts, reply->textCount);
    // The null test matters because a positive count with no array would otherwise be indexed.
    if (reply->decisions != nullptr)
        for (int i = 0; i < reply->decisionCount; i++)
            total += xdrsize_kiv_decision_md(reply->decisions[i]) + 4;
    return total;
}

int xdrsize_kiv_dak_decision_info_reply(const kiv_dak_decision_info_reply *reply)
{
    if (reply == nullptr)
        return 0;
    // Three hosts of 20 bytes each would give 4 + 3 * (20 + 4) = 76.
    int total = 4;
    if (reply->hosts != nullptr)
        for (int i = 0; i < reply->hostCount; i++)
            total += xdrsize_kiv_host(reply->hosts[i]) + 4;
    return total;
}

int xdrsize_kiv_updatedecisionreq(const kiv_updatedecisionreq *req)
{
    if (req == nullptr)
        return 0;
    // The closing 8 bytes are number1 and number2.
    return xdrsizeString(req->allocationId) + xdrsizeString(req->decisionId)
        + xdrsizeString(req->text3) + xdrsizeString(req->text4) + 8;
}

}  // extern "C"
