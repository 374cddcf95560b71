// Shared pieces of the consumer, access-control, host-group, administration, slot and
// topology codecs: counted string lists, lists of separately allocated items, and the
// record shape whose free direction is the record's own clear function. The string
// releases and sizes they use are those of recordkit.h. Not exported; the building
// blocks of every codec are in libxdr.h.
#pragma once

#include <rpc/xdr.h>

#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "wire/libxdr.h"
#include "wire/recordkit.h"

namespace kiv::parts {

// Zeroes a plain record.
template <class T>
inline void zero(T *rec)
{
    static_assert(std::is_trivially_copyable_v<T>, "records are plain structs");
    std::memset(static_cast<void *>(rec), 0, sizeof(T));
}

// A record whose free direction is its clear function. Decode zeroes the record
// first; a failed decode clears what was decoded and leaves the record zeroed; a
// failed encode just fails. fields() codes the members in wire order.
template <class T, class Clear, class Fields>
bool_t xdrClearedRecord(XDR *xdrs, T *rec, Clear &&clear, Fields &&fields)
{
    if (xdrs == nullptr || rec == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE) {
        clear(rec);
        return 1;
    }
    if (xdrs->x_op == XDR_DECODE)
        zero(rec);
    if (fields())
        return 1;
    if (xdrs->x_op == XDR_DECODE) {
        clear(rec);
        zero(rec);
    }
    return 0;
}

// The entries of a list of separately allocated items whose count is already coded:
// decode checks the count against the bytes left (minEntryBytes per entry), then
// allocates a zeroed item for every slot before coding it; encode fails for a
// positive count without an array and for a missing item. Free clears and frees
// each present item and the array, and sets the count to 0.
template <auto ItemCodec, class Clear>
bool_t xdrItemEntries(XDR *xdrs, int *count, XdrRecordOf<ItemCodec> ***array, header *hdr,
                      XdrList form, Clear &&clearItem, u_int minEntryBytes = 4)
{
    using T = XdrRecordOf<ItemCodec>;
    switch (xdrs->x_op) {
    case XDR_FREE:
        if (*array != nullptr) {
            for (int i = 0; i < *count; i++) {
                if ((*array)[i] != nullptr) {
                    clearItem((*array)[i]);
                    std::free((*array)[i]);
                    (*array)[i] = nullptr;
                }
            }
            std::free(*array);
            *array = nullptr;
        }
        *count = 0;
        return 1;
    case XDR_ENCODE:
        if (*count > 0 && *array == nullptr)
            return 0;
        break;
    case XDR_DECODE:
        if (!xdrListAlloc(xdrs, *count, array, minEntryBytes)) {
            *count = 0;
            return 0;
        }
        break;
    }
    for (int i = 0; i < *count; i++) {
        T *&item = (*array)[i];
        if (xdrs->x_op == XDR_DECODE) {
            item = static_cast<T *>(std::calloc(1, sizeof(T)));
            if (item == nullptr)
                return 0;
        } else if (item == nullptr) {
            return 0;
        }
        bool ok = form == XdrList::Elements ? xdrElement<ItemCodec>(xdrs, item, hdr)
                                            : xdrCall<ItemCodec>(xdrs, item, hdr);
        if (!ok)
            return 0;
    }
    return 1;
}

// A counted list of bare NULL-tolerant strings: the int count, then the strings.
// A count of 0 or less is followed by nothing.
inline bool_t xdrStrings(XDR *xdrs, int *count, char ***array)
{
    return xdrCountedList<xdr_string2>(xdrs, count, array, nullptr, XdrList::Bare, 4);
}

// The strings of such a list whose count was coded elsewhere.
inline bool_t xdrStringEntries(XDR *xdrs, int *count, char ***array)
{
    return xdrListEntries<xdr_string2>(xdrs, count, array, nullptr, XdrList::Bare, 4);
}

// A counted list of pointer-form entries, each an element; an empty element decodes
// to a null entry. The free direction releases the entries and the array and leaves
// the count as it was.
template <auto Codec>
bool_t xdrPointerElements(XDR *xdrs, int *count, XdrRecordOf<Codec> **array, header *hdr)
{
    using E = XdrRecordOf<Codec>;
    switch (xdrs->x_op) {
    case XDR_FREE:
        if (*array != nullptr) {
            for (int i = 0; i < *count; i++)
                Codec(xdrs, &(*array)[i], hdr);
            std::free(*array);
            *array = nullptr;
        }
        return 1;
    case XDR_ENCODE:
        if (!xdr_int(xdrs, count) || (*count > 0 && *array == nullptr))
            return 0;
        break;
    case XDR_DECODE:
        *array = nullptr;
        if (!xdr_int(xdrs, count))
            return 0;
        if (!xdrListAlloc<E>(xdrs, *count, array, 4))
            return 0;
        break;
    }
    for (int i = 0; i < *count; i++)
        if (!xdrElement<Codec>(xdrs, &(*array)[i], hdr))
            return 0;
    return 1;
}

// A record whose free direction is fields() itself: decode zeroes the record first,
// a failed decode runs fields() in the free direction and leaves the record zeroed.
template <class T, class Fields>
bool_t xdrFreedRecord(XDR *xdrs, T *rec, Fields &&fields)
{
    if (xdrs->x_op == XDR_FREE) {
        fields();
        return 1;
    }
    if (xdrs->x_op == XDR_DECODE)
        zero(rec);
    if (fields())
        return 1;
    if (xdrs->x_op == XDR_DECODE) {
        xdr_op op = xdrs->x_op;
        xdrs->x_op = XDR_FREE;
        fields();
        xdrs->x_op = op;
        zero(rec);
    }
    return 0;
}

}  // namespace kiv::parts
