/*
 * Turns the requests that query and change an allocation into XDR and back, and releases what they
 * own. Each codec lists its fields once, in wire order, and the stream's x_op decides whether that
 * list encodes, decodes or frees, so reordering a list changes the protocol in both directions.
 * The && chains stop at the first field that fails. The xdrsize functions mirror the codecs and
 * add up the bytes a request may need, so a field added to a codec has to be counted there too.
 */
#include "wire/md_control.h"

#include "wire/mdkit.h"

using kiv::XdrList;
using kiv::xdrsizeString;

extern "C" {

bool_t xdr_kiv_allocation_filter_spec(XDR *xdrs, kiv_allocation_filter_spec **filter,
                                      struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    return kiv::xdrPointerOrDefault(xdrs, filter, [&](kiv_allocation_filter_spec *f) {
        return xdr_enum(xdrs, &f->field) && xdr_string2(xdrs, &f->value);
    });
}

bool_t xdr_kiv_allocinforeq_md(XDR *xdrs, kiv_allocinforeq_md *req, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    return kiv::xdrRecord(xdrs, req, [&] {
        // The filter is coded in line, without an element word, so its own codec has to supply the
        // bytes for a null filter.
        return xdr_kiv_allocation_filter_spec(xdrs, &req->filter, hdr);
    });
}

bool_t xdr_kiv_allocfreereq_md(XDR *xdrs, kiv_allocfreereq_md *req, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    return kiv::xdrRecord(xdrs, req, [&] { return xdr_string2(xdrs, &req->allocId); });
}

bool_t xdr_kiv_reallocreq_md(XDR *xdrs, kiv_reallocreq_md *req, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    return kiv::xdrRecord(xdrs, req, [&] {
        return xdr_string2(xdrs, &req->allocId) && xdr_int(xdrs, &req->number1)
            && xdr_int(xdrs, &req->number2) && xdr_int(xdrs, &req->number3)
            && xdr_string2(xdrs, &req->lastDecisionId)
            && kiv::xdrCountedList<xdr_kiv_alloc_sub_demand_md>(
                xdrs, &req->subDemandCount, &req->subDemands, hdr, XdrList::Elements);
    });
}

bool_t xdr_kiv_updateunitreq_md(XDR *xdrs, kiv_updateunitreq_md *req, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    bool_t ok = kiv::xdrRecord(xdrs, req, [&] {
        return xdr_string2(xdrs, &req->allocId) && xdr_string2(xdrs, &req->decisionId)
            && xdr_int(xdrs, &req->number1) && xdr_int(xdrs, &req->number2)
            && xdr_string2(xdrs, &req->text1) && xdr_string2(xdrs, &req->requestId)
            && xdr_kiv_unit_md(xdrs, &req->unit, hdr);
    });
    // xdr_int does nothing in the free direction, so number1 is cleared by hand once the members
    // are released.
    if (ok && xdrs->x_op == XDR_FREE)
        req->number1 = 0;
    return ok;
}

bool_t xdr_kiv_releasereq_md(XDR *xdrs, kiv_releasereq_md *req, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    bool_t ok = kiv::xdrRecord(xdrs, req, [&] {
        // For a peer without version 11 the record ends after the texts: the negated test makes
        // the chain succeed with no linger coded.
        return xdr_string2(xdrs, &req->allocId) && xdr_int(xdrs, &req->number1)
            && kiv::xdrCountedList<xdr_string_md>(xdrs, &req->decisionIdCount,
                                                  &req->decisionIds, hdr, XdrList::Elements)
            && kiv::xdrCountedList<xdr_string_md>(xdrs, &req->textCount, &req->texts, hdr,
                                                  XdrList::Elements)
            && (!kiv::xdrPeerHas(xdrs, hdr, 11)
                || kiv::xdrCountedList<xdr_kiv_linger_md>(xdrs, &req->lingerCount,
                                                          &req->lingers, hdr, XdrList::Elements));
    });
    if (ok && xdrs->x_op == XDR_FREE)
        req->number1 = 0;
    return ok;
}

int xdrsize_kiv_allocation_filter_spec(const kiv_allocation_filter_spec *filter)
{
    if (filter == nullptr)
        return 16;
    return xdrsizeString(filter->value) + 4;
}

int xdrsize_kiv_allocinforeq_md(const kiv_allocinforeq_md *req)
{
    if (req == nullptr)
        return 0;
    // A request without a filter counts 16 + 4 = 20; only a null request counts 0.
    return xdrsize_kiv_allocation_filter_spec(req->filter) + 4;
}

int xdrsize_kiv_allocfreereq_md(const kiv_allocfreereq_md *req)
{
    if (req == nullptr)
        return 0;
    return xdrsizeString(req->allocId) + 4;
}

int xdrsize_kiv_reallocreq_md(const kiv_reallocreq_md *req)
{
    if (req == nullptr)
        return 0;
    // The three numbers and the count take 16 of the 20 bytes. Each sub-demand adds its own size
    // plus 4, so two of them add 8 beyond their sizes.
    return xdrsizeString(req->allocId) + xdrsizeString(req->lastDecisionId) + 20
        + kiv::xdrsizeElements(req->subDemands, req->subDemandCount,
                               xdrsize_kiv_alloc_sub_demand_md);
}

int xdrsize_kiv_updateunitreq_md(const kiv_updateunitreq_md *req)
{
    if (req == nullptr)
        return 0;
    return xdrsizeString(req->allocId) + xdrsizeString(req->decisionId)
        + xdrsizeString(req->text1) + xdrsizeString(req->requestId) + 8
        + xdrsize_kiv_unit_md(req->unit) + 4;
}

int xdrsize_kiv_releasereq_md(const kiv_releasereq_md *req)
{
    if (req == nullptr)
        return 0;
    // No header reaches this function, so lingers are counted whatever the peer's version and the
    // result can exceed what an older peer is sent. Each string element adds 4: three decision ids
    // add 12 beyond their string sizes.
    return xdrsizeString(req->allocId) + 20
        + kiv::xdrsizeStringElements(req->decisionIds, req->decisionIdCount)
        + kiv::xdrsizeStringElements(req->texts, req->textCount)
        + kiv::xdrsizeElements(req->lingers, req->lingerCount, xdrsize_kiv_linger_md);
}

}  // extern "C"
