/*
 * Codes, sizes and releases linger records in the master daemon's protocol. A linger information
 * record holds one linger, which holds tags and a container spec, and the codecs nest the same
 * way. One codec per record serves encode, decode and free, so its member order is the wire order
 * and the release functions name no members. The size functions repeat that layout by hand and
 * must change with it.
 */
#include "wire/linger.h"

#include <iterator>

#include "wire/recordkit.h"

namespace {

// Releases a record through its codec; none of the linger records has fields of its
// own that depend on the header (the nested container spec follows its own rules).
template <auto Codec, class T>
void releaseThrough(T *rec)
{
    header hdr{};
    hdr.version = DAK_PROTOCOL_VERSION;
    // The pointer-form codec gets the address of this function's own parameter, so it frees the
    // record but nulls only that copy. The caller's pointer keeps the old address and must not be
    // used again.
    kiv::xdrFree<Codec>(&rec, &hdr);
}

}  // namespace

extern "C" {

bool_t xdr_dak_lingertag(XDR *xdrs, dak_lingertag **tag, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    return kiv::xdrPointer(xdrs, tag, [&](dak_lingertag *t) {
        return xdr_string2(xdrs, &t->tag1) && xdr_string2(xdrs, &t->tag2);
    });
}

bool_t xdr_dak_linger(XDR *xdrs, dak_linger **linger, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    return kiv::xdrPointer(xdrs, linger, [&](dak_linger *l) {
        return xdr_int(xdrs, &l->number1) && xdr_string2(xdrs, &l->text1)
            && xdr_string2(xdrs, &l->text2) && xdr_int(xdrs, &l->number2)
            && kiv::xdrCountedList<xdr_dak_lingertag>(xdrs, &l->tagCount, &l->tags, hdr,
                                                      kiv::XdrList::Elements)
            && kiv::xdrElement<xdr_dak_container_spec>(xdrs, &l->spec, hdr)
            && kiv::xdrCountedList<xdr_string2>(xdrs, &l->nameCount, &l->names, hdr,
                                                kiv::XdrList::Bare)
            && xdr_string2(xdrs, &l->text3);
    });
}

bool_t xdr_dak_lingerinfo(XDR *xdrs, dak_lingerinfo **info, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    // An element of length 4 decodes successfully without running its codec, so linger can be null
    // in a decoded record. Encoding such a record fails, because the pointer form requires one.
    return kiv::xdrPointer(xdrs, info, [&](dak_lingerinfo *r) {
        return xdr_int(xdrs, &r->number1) && xdr_int(xdrs, &r->number2)
            && xdr_int(xdrs, &r->number3) && xdr_string2(xdrs, &r->text)
            && kiv::xdrCountedList<xdr_string2>(xdrs, &r->nameCount, &r->names, hdr,
                                                kiv::XdrList::Bare)
            && kiv::xdrElement<xdr_dak_linger>(xdrs, &r->linger, hdr);
    });
}

int xdrsize_dak_lingertag(const dak_lingertag *tag)
{
    if (tag == nullptr)
        return 0;
    return kiv::xdrsizeString(tag->tag1) + kiv::xdrsizeString(tag->tag2);
}

int xdrsize_dak_linger(const dak_linger *linger)
{
    if (linger == nullptr)
        return 0;
    // The 16 is four ints: number1, number2, tagCount and nameCount.
    int total = kiv::xdrsizeString(linger->text1) + kiv::xdrsizeString(linger->text2)
        + kiv::xdrsizeString(linger->text3) + 16
        + kiv::xdrsizeStrings(linger->names, linger->nameCount);
    // Each tag adds 4 for its element's length word: with strings "abc" and null it counts 12 + 8
    // + 4 = 24.
    if (linger->tags != nullptr)
        for (int i = 0; i < linger->tagCount; i++)
            total += xdrsize_dak_lingertag(linger->tags[i]) + 4;
    return total + xdrsize_dak_container_spec(linger->spec) + 4;
}

int xdrsize_dak_lingerinfo(const dak_lingerinfo *info)
{
    if (info == nullptr)
        return 0;
    return kiv::xdrsizeString(info->text) + 16 + kiv::xdrsizeStrings(info->names, info->nameCount)
        + xdrsize_dak_linger(info->linger) + 4;
}

const char *lingerstate2str(int state)
{
    if (state < 0 || state >= static_cast<int>(std::size(kiv::kLingerStates)))
        return "unknown state";
    return kiv::kLingerStates[state];
}

void dak_free_linger(dak_linger *linger)
{
    releaseThrough<xdr_dak_linger>(linger);
}

void dak_free_lingerinfo(dak_lingerinfo *info)
{
    releaseThrough<xdr_dak_lingerinfo>(info);
}

}  // extern "C"
