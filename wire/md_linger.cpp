/*
 * Codes lingering container groups, the report that carries one, and the requests to view and kill
 * them. The group codec is the centre: it handles the marker bit that lets a holder keep a group
 * through a release, and the report codec calls it for its nested group. The report and the two
 * requests use the held form, so a free pass empties them but leaves the record for the holder to
 * free. The size functions follow the codecs' framing, element by element.
 */
#include "wire/md_linger.h"

#include "wire/mdkit.h"

using kiv::XdrList;
using kiv::xdrsizeString;

namespace {

// Everything except KIV_LINGER_KEEP: 0x80000005 masked with this gives 5.
constexpr int kLingerNumberMask = 0x7FFFFFFF;

bool lingerKept(const kiv_linger_md *g)
{
    // Bit 31 is the sign bit of an int, so a marked group's number1 reads as negative; the test is
    // made on the unsigned value.
    return (static_cast<unsigned>(g->number1) & KIV_LINGER_KEEP) != 0;
}

}  // namespace

extern "C" {

bool_t xdr_kiv_linger_md(XDR *xdrs, kiv_linger_md **linger, struct header *hdr)
{
    // The pointer is tested here too, because the next checks read *linger before any helper sees
    // it.
    if (xdrs == nullptr || linger == nullptr)
        return 0;
    if (xdrs->x_op == XDR_ENCODE && *linger == nullptr)
        return 1;
    // Reports success although nothing is released, so that a surrounding free pass carries on.
    if (xdrs->x_op == XDR_FREE && *linger != nullptr && lingerKept(*linger))
        return 1;
    return kiv::xdrPointer(xdrs, linger, [&](kiv_linger_md *g) {
        // The marker bit stays with the holder: neither sent nor taken from a peer.
        int number = g->number1 & kLingerNumberMask;
        // The number passes through the local copy. A marked group 7, held as 0x80000007, is sent
        // as 7 and keeps its mark in memory; the same bits arriving from a peer are stored as 7. A
        // free pass leaves number1 unchanged.
        if (!xdr_string2(xdrs, &g->text1) || !xdr_string2(xdrs, &g->text2)
            || !xdr_string2(xdrs, &g->text3) || !xdr_int(xdrs, &number))
            return false;
        if (xdrs->x_op == XDR_DECODE)
            g->number1 = number & kLingerNumberMask;
        // Both counts travel before both lists.
        return xdr_int(xdrs, &g->tagCount) && xdr_int(xdrs, &g->nameCount)
            && kiv::xdrListEntries<xdr_kiv_linger_tag_md>(xdrs, &g->tagCount, &g->tags, hdr,
                                                          XdrList::Elements)
            && kiv::xdrElement<xdr_dak_container_spec>(xdrs, &g->spec, hdr)
            && kiv::xdrListEntries<xdr_string2>(xdrs, &g->nameCount, &g->names, hdr,
                                                XdrList::Bare)
            && kiv::xdrElement<xdr_kiv_unit_md>(xdrs, &g->unit, hdr);
    });
}

bool_t xdr_dak_lingerinfo_md(XDR *xdrs, dak_lingerinfo_md **info, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    return kiv::xdrHeldPointer(xdrs, info, [&](dak_lingerinfo_md *r) {
        return xdr_int(xdrs, &r->number1) && xdr_string2(xdrs, &r->text1)
            && xdr_string2(xdrs, &r->text2) && xdr_string2(xdrs, &r->text3)
            && xdr_string2(xdrs, &r->text4)
            && kiv::xdrElement<xdr_kiv_linger_md>(xdrs, &r->linger, hdr);
    });
}

bool_t xdr_kiv_linger_viewreq_md(XDR *xdrs, kiv_linger_viewreq_md **req, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    // Both counts are coded before either list, so a decode knows both lengths before it reads the
    // first string. Moving a count next to its list would change the wire format.
    return kiv::xdrHeldPointer(xdrs, req, [&](kiv_linger_viewreq_md *r) {
        return xdr_string2(xdrs, &r->text1) && xdr_string2(xdrs, &r->text2)
            && xdr_string2(xdrs, &r->text3) && xdr_int(xdrs, &r->textCount)
            && xdr_int(xdrs, &r->nameCount)
            && kiv::xdrListEntries<xdr_string2>(xdrs, &r->textCount, &r->texts, hdr,
                                                XdrList::Bare)
            && kiv::xdrListEntries<xdr_string2>(xdrs, &r->nameCount, &r->names, hdr,
                                                XdrList::Bare);
    });
}

bool_t xdr_dak_linger_killreq_md(XDR *xdrs, dak_linger_killreq_md **req, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    return kiv::xdrHeldPointer(xdrs, req, [&](dak_linger_killreq_md *r) {
        // text3 travels before text2.
        return xdr_int(xdrs, &r->nameCount) && xdr_string2(xdrs, &r->text1)
            && xdr_string2(xdrs, &r->text3) && xdr_string2(xdrs, &r->text2)
            && xdr_int(xdrs, &r->number1)
            && kiv::xdrListEntries<xdr_string2>(xdrs, &r->nameCount, &r->names, hdr,
                                                XdrList::Bare);
    });
}

int xdrsize_kiv_linger_md(const kiv_linger_md *linger)
{
    if (linger == nullptr)
        return 0;
    const kiv_linger_md *g = linger;
    // The 20 bytes are number1 and the two counts, 12 together, plus 4 each for the element words
    // of spec and unit. Tags add 4 apiece as elements, while names are bare strings and add only
    // their string sizes.
    return xdrsizeString(g->text1) + xdrsizeString(g->text2) + xdrsizeString(g->text3) + 20
        + kiv::xdrsizeElements(g->tags, g->tagCount, xdrsize_kiv_linger_tag_md)
        + xdrsize_dak_container_spec(g->spec) + kiv::xdrsizeStrings(g->names, g->nameCount)
        + xdrsize_kiv_unit_md(g->unit);
}

int xdrsize_dak_lingerinfo_md(const dak_lingerinfo_md *info)
{
    if (info == nullptr)
        return 0;
    // One 4 is number1, the other the element word around the group, which is counted even when
    // the group is null.
    return 4 + xdrsizeString(info->text1) + xdrsizeString(info->text2)
        + xdrsizeString(info->text3) + xdrsizeString(info->text4)
        + xdrsize_kiv_linger_md(info->linger) + 4;
}

int xdrsize_kiv_linger_viewreq_md(const kiv_linger_viewreq_md *req)
{
    if (req == nullptr)
        return 0;
    return 8 + xdrsizeString(req->text1) + xdrsizeString(req->text2) + xdrsizeString(req->text3)
        + kiv::xdrsizeStrings(req->texts, req->textCount)
        + kiv::xdrsizeStrings(req->names, req->nameCount);
}

int xdrsize_dak_linger_killreq_md(const dak_linger_killreq_md *req)
{
    if (req == nullptr)
        return 0;
    // The 8 bytes are nameCount and number1; the names are bare, so they bring no element words.
    return 8 + xdrsizeString(req->text1) + xdrsizeString(req->text2) + xdrsizeString(req->text3)
        + kiv::xdrsizeStrings(req->names, req->nameCount);
}

kiv_linger_md **free_kiv_linger_md(kiv_linger_md **linger)
{
    if (linger != nullptr && *linger != nullptr) {
        // The fresh header carries the library's own protocol version, so the release does not
        // depend on which peer the group came from.
        header hdr = kiv::freshHeader();
        kiv::xdrFree<xdr_kiv_linger_md>(linger, &hdr);
    }
    return linger;
}

}  // extern "C"
