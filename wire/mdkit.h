// Helpers shared by the multi-dimensional record modules and the resource-plan
// records. Not exported.
#pragma once

#include <rpc/xdr.h>

#include <cstdlib>

#include "wire/libxdr.h"
#include "wire/recordkit.h"

namespace kiv {

// The header the release functions free with: a fresh one of version 12, as the
// client library's own headers are.
inline header freshHeader()
{
    header hdr{};
    hdr.version = DAK_PROTOCOL_VERSION;
    return hdr;
}

// Releases a pointer-form record through its codec with a fresh header.
template <auto Codec, class T>
void releasePointer(T *rec)
{
    header hdr = freshHeader();
    xdrFree<Codec>(&rec, &hdr);
}

// Releases what a record-form record owns through its codec with a fresh header.
template <auto Codec, class T>
void releaseMembers(T *rec)
{
    header hdr = freshHeader();
    xdrFree<Codec>(rec, &hdr);
}

// A list of pointers to records that a record-form codec codes, each entry an
// element. Decode allocates each zeroed record just before its element is decoded
// into it (an empty element leaves it zeroed); free releases each present record's
// members through the codec, then the record, then the array, and sets the count to
// 0. The count is already coded.
template <auto Codec>
bool_t xdrRecordSlots(XDR *xdrs, int *count, XdrRecordOf<Codec> ***array, header *hdr)
{
    using T = XdrRecordOf<Codec>;
    switch (xdrs->x_op) {
    case XDR_FREE:
        if (*array != nullptr) {
            for (int i = 0; i < *count; i++) {
                if ((*array)[i] != nullptr) {
                    xdrCall<Codec>(xdrs, (*array)[i], hdr);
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
        for (int i = 0; i < *count; i++)
            if ((*array)[i] == nullptr || !xdrElement<Codec>(xdrs, (*array)[i], hdr))
                return 0;
        return 1;
    case XDR_DECODE:
        if (!xdrListAlloc(xdrs, *count, array)) {
            *count = 0;
            return 0;
        }
        for (int i = 0; i < *count; i++) {
            (*array)[i] = static_cast<T *>(std::calloc(1, sizeof(T)));
            if ((*array)[i] == nullptr || !xdrElement<Codec>(xdrs, (*array)[i], hdr))
                return 0;
        }
        return 1;
    }
    return 0;
}

// Pointer form whose free direction releases the members but leaves the record to
// whoever holds the pointer. Decode allocates the record; a failed decode frees it
// again and leaves the pointer null, so a holder that frees its pointer after a
// failure frees nothing twice.
template <class T, class Fields>
bool_t xdrHeldPointer(XDR *xdrs, T **loc, Fields &&fields)
{
    if (loc == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE) {
        if (*loc != nullptr)
            fields(*loc);
        return 1;
    }
    return xdrPointer(xdrs, loc, fields);
}

// A record-form record held through a pointer and coded in line (no element word):
// encoding a null pointer codes a zeroed record, decode allocates the record before
// decoding into it, free releases the members and the record. On a failed decode the
// record stays allocated (zeroed) for the container's own release pass.
template <auto Codec>
bool_t xdrOwnedRecord(XDR *xdrs, XdrRecordOf<Codec> **loc, header *hdr)
{
    using T = XdrRecordOf<Codec>;
    switch (xdrs->x_op) {
    case XDR_ENCODE:
        if (*loc == nullptr) {
            T zero{};
            return xdrCall<Codec>(xdrs, &zero, hdr);
        }
        return xdrCall<Codec>(xdrs, *loc, hdr);
    case XDR_DECODE:
        *loc = static_cast<T *>(std::calloc(1, sizeof(T)));
        return *loc != nullptr && xdrCall<Codec>(xdrs, *loc, hdr);
    case XDR_FREE:
        if (*loc != nullptr) {
            xdrCall<Codec>(xdrs, *loc, hdr);
            std::free(*loc);
            *loc = nullptr;
        }
        return 1;
    }
    return 0;
}

// Sum of (bound + 4) over the present entries of an array of record pointers.
template <class T, class Size>
int xdrsizeElements(T *const *array, int count, Size &&size)
{
    int total = 0;
    if (array != nullptr)
        for (int i = 0; i < count; i++)
            total += size(array[i]) + 4;
    return total;
}

// Sum of (string bound + 4) over a list of strings sent as elements.
inline int xdrsizeStringElements(char *const *array, int count)
{
    return xdrsizeStrings(array, count) + (array != nullptr && count > 0 ? 4 * count : 0);
}

}  // namespace kiv
