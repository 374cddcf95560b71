// Message header and XDR codecs of the master daemon's protocol (also used by the
// channel layer and the controller's client protocol).
//
// Every codec takes its direction from the stream (encode, decode or free) and
// returns 1 on success, 0 on failure. A failed decode releases what it allocated,
// so callers never clean up after it.
#pragma once

#include <arpa/inet.h>
#include <rpc/xdr.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <type_traits>

#include "foundation/libthread.h"

extern "C" {

// The 28-byte header in front of every message: seven XDR ints in this order.
struct header {
    int version;    // always 12 on what this side sends
    int operation;  // request, reply (request + 1) or pushed-event code
    int length;     // body bytes after the header
    int reserved1;  // sent as 0
    int status;     // reply status or error code
    int flags;      // sent as 0; nested-record context flags while a body is coded
    int reserved2;  // sent as 0
};

#define DAK_HEADER_LEN 28
#define DAK_PROTOCOL_VERSION 12

// Release number of the master-daemon protocol this client speaks; 0x30200 at load.
// Codecs and size routines compare it (unsigned) with fixed thresholds.
extern unsigned int dak_header_version;

// A record codec: (stream, record or location of a record pointer, header).
typedef bool_t (*dak_xdrproc_t)(XDR *xdrs, void *record, struct header *hdr);
// An element codec that also takes a context; handed to xdr_arrayelement cast to
// dak_xdrproc_t together with a non-null context (kiv::xdrElementCtx does both).
typedef bool_t (*dak_xdrproc_ctx_t)(XDR *xdrs, void *record, struct header *hdr, void *context);

// Zeroes the seven words and sets the version to 12; returns hdr.
struct header *initheader(struct header *hdr);

// Codes the seven header words in order; stops at the first failure.
bool_t xdr_header(XDR *xdrs, struct header *hdr);

// Lays header and body into an encode-direction memory stream that starts at 0.
// Forces hdr->version to 12 before the body codec runs and fills hdr->length.
// body may be null for a header-only message. On 1 the stream stands after the body.
bool_t xdr_encodemsg(XDR *xdrs, void *body, struct header *hdr, dak_xdrproc_t codec);

// Codes one length-prefixed element: an int L counting itself, then the item.
// Decoding skips whatever the codec did not read of the L bytes (fields a newer
// peer added); it fails for L < 4, an element reaching past the stream's end, or a
// codec that read past the element. A non-null context is passed on as the fourth
// argument, in which case codec must really be a dak_xdrproc_ctx_t.
bool_t xdr_arrayelement(XDR *xdrs, void *record, struct header *hdr, dak_xdrproc_t codec,
                        void *context);

// Releases what the record owns by running codec in the free direction with hdr.
void xdr_dakfree(dak_xdrproc_t codec, void *record, struct header *hdr);

// NULL-tolerant string: a null pointer travels as the empty string; decoding always
// yields an allocated string (or null after a failure).
bool_t xdr_string2(XDR *xdrs, char **sp);

// 64-bit values travel as two unsigned ints, the LOW word first.
bool_t xdr_dak_ulongint(XDR *xdrs, uint64_t *value);
bool_t xdr_dak_longint(XDR *xdrs, int64_t *value);
bool_t xdr_dak_time_t(XDR *xdrs, time_t *value);

// Counted byte buffer: int length, then the bytes as variable-length opaque.
typedef struct dak_lendata {
    int length;
    char *data;  // owned; allocated by decode
} dak_lendata;

bool_t xdr_dak_lendata(XDR *xdrs, dak_lendata *ld, struct header *hdr);
int xdrsize_dak_lendata(const dak_lendata *ld);

// Element codecs of string-list entries (classic and multi-dimensional records).
bool_t xdr_kiv_string(XDR *xdrs, char **sp);
bool_t xdr_string_md(XDR *xdrs, char **sp);

// Type tags of a tagged value; 0 and 14 upward cannot be coded.
enum dak_value_type : int {
    DAK_VALUE_CHAR = 1,
    DAK_VALUE_UCHAR = 2,
    DAK_VALUE_SHORT = 3,
    DAK_VALUE_USHORT = 4,
    DAK_VALUE_INT = 5,
    DAK_VALUE_UINT = 6,
    DAK_VALUE_INT64 = 7,
    DAK_VALUE_UINT64 = 8,
    DAK_VALUE_FLOAT = 9,
    DAK_VALUE_DOUBLE = 10,
    DAK_VALUE_BOOL = 11,
    DAK_VALUE_TIME = 12,
    DAK_VALUE_STRING = 13,
};

// A value with its type tag; the string of a tag-13 value belongs to the value.
typedef struct dak_value {
    enum dak_value_type type;
    union {
        char c;
        unsigned char uc;
        short s;
        unsigned short us;
        int i;
        unsigned int ui;
        int64_t ll;
        uint64_t ull;
        float f;
        double d;
        bool_t b;
        time_t t;
        char *str;
    } value;
} dak_value;

// A named value; name and a string value belong to the attribute.
typedef struct dak_attribute {
    char *name;
    dak_value value;
} dak_attribute;

bool_t xdr_dak_value(XDR *xdrs, dak_value *v);
bool_t xdr_dak_attribute(XDR *xdrs, dak_attribute *a, struct header *hdr);
int xdrsize_dak_value(const dak_value *v);
int xdrsize_dak_attribute(const dak_attribute *a);

}  // extern "C"

// Building blocks of every record codec. Record codecs are written as
//
//   bool_t xdr_foo(XDR *xdrs, foo *r, struct header *hdr)
//   {
//       return kiv::xdrRecord(xdrs, r, [&] {
//           return xdr_string2(xdrs, &r->name) && xdr_int(xdrs, &r->n)
//               && (!kiv::xdrPeerHas(xdrs, hdr, 7) || xdr_string2(xdrs, &r->newer))
//               && kiv::xdrCountedList<xdr_dak_attribute>(xdrs, &r->count, &r->attrs,
//                                                         hdr, kiv::XdrList::Elements);
//       });
//   }
//
// which gives the conventions for free: a null record fails, decode clears first,
// a failed decode releases everything decoded so far, the free direction releases
// every member present whatever the version, and peer counts are bounded by the
// bytes left before anything is allocated.
namespace kiv {

// Runs a codec in the free direction over a stream of its own, whatever its header
// type; a null codec does nothing.
template <class Hdr>
inline void xdrRunFree(bool_t (*codec)(XDR *, void *, Hdr *), void *record, Hdr *hdr)
{
    if (codec == nullptr)
        return;
    XDR xdrs;
    xdrmem_create(&xdrs, nullptr, 0, XDR_FREE);
    codec(&xdrs, record, hdr);
    xdr_destroy(&xdrs);
}

// Bytes left in an XDR memory stream. Any other kind of stream reports 0, so a
// decoder refuses every length it cannot bound.
u_int xdrBytesLeft(XDR *xdrs);

// Whether count entries of at least minBytes bytes each (1 at least) can still be
// in the stream; false for a negative count.
bool xdrFits(XDR *xdrs, long long count, u_int minBytes);

// Whether xdrs is one of the platform's XDR memory streams, whose position is a
// pointer into its buffer (x_private) with x_handy bytes left behind it.
bool xdrIsMemStream(const XDR *xdrs);

namespace detail {
// An element on a memory stream, item() coding what it holds: the length word is
// reserved by moving the position pointer and filled in behind the item, and read
// the same way, with the checks and results of xdr_arrayelement.
template <class Item>
bool_t memElement(XDR *xdrs, Item &&item)
{
    char *start = static_cast<char *>(xdrs->x_private);
    if (xdrs->x_op == XDR_ENCODE) {
        if (xdrs->x_handy < 4)
            return 0;
        xdrs->x_private = start + 4;
        xdrs->x_handy -= 4;
        if (!item())
            return 0;
        uint32_t len = htonl(static_cast<uint32_t>(static_cast<char *>(xdrs->x_private) - start));
        std::memcpy(start, &len, 4);
        return 1;
    }
    if (xdrs->x_handy < 4)
        return 0;
    uint32_t raw;
    std::memcpy(&raw, start, 4);
    xdrs->x_private = start + 4;
    xdrs->x_handy -= 4;
    int len = static_cast<int>(ntohl(raw));
    if (len < 4)
        return 0;
    if (len == 4)
        return 1;
    if (static_cast<u_int>(len) - 4 > xdrs->x_handy)
        return 0;
    char *end = start + len;
    if (!item())
        return 0;
    char *at = static_cast<char *>(xdrs->x_private);
    if (at > end)
        return 0;
    // Skips what a newer peer added at the end of the item.
    xdrs->x_handy -= static_cast<u_int>(end - at);
    xdrs->x_private = end;
    return 1;
}
}  // namespace detail

// xdr_int with a memory stream's step done in place: the same bytes, result and
// position; any other stream goes through xdr_int itself.
bool_t xdrInt(XDR *xdrs, int *value);

// An XDR "long" of the protocol: a 64-bit value travelling as one 32-bit signed
// unit, clamped to that range on encode and sign-extended on decode (never through
// xdr_long, whose width would follow the platform).
bool_t xdrLong32(XDR *xdrs, long *value);

// Peer-version gate: the field is coded when the header's version is at least
// `version`. The free direction always passes, so every member present is released.
inline bool xdrPeerHas(XDR *xdrs, const header *hdr, int version)
{
    return xdrs->x_op == XDR_FREE || (hdr != nullptr && hdr->version >= version);
}

// Release-number gate on dak_header_version (unsigned); open in the free direction.
inline bool xdrReleaseHas(XDR *xdrs, unsigned threshold)
{
    return xdrs->x_op == XDR_FREE || dak_header_version >= threshold;
}

// Size bound of a NULL-tolerant string: ((strlen + 1) with the two low bits
// cleared) + 8; 8 for a null string.
inline int xdrsizeString(const char *s)
{
    return static_cast<int>(((nstrlen(s) + 1) & ~static_cast<size_t>(3)) + 8);
}

// The templates below serve any protocol whose codecs take a header of their own
// type as the third argument (this one's header, the base library's KIVHeader). The
// element framing and the free pass of a header type are the overloads of
// xdrElementFrame and xdrFreeWith for it, found by argument-dependent look-up.
namespace detail {
template <class F>
struct CodecOf;
template <class T>
struct CodecOf<bool_t (*)(XDR *, T *)> {
    using Record = T;
    using Header = header;
    static constexpr bool takesHeader = false;
};
template <class T, class H>
struct CodecOf<bool_t (*)(XDR *, T *, H *)> {
    using Record = T;
    using Header = H;
    static constexpr bool takesHeader = true;
};
template <class T, class H, class C>
struct CodecOf<bool_t (*)(XDR *, T *, H *, C *)> {
    using Record = T;
    using Header = H;
    using Context = C;
};
}  // namespace detail

// The record type a codec works on (for pointer-form codecs, the pointer type).
template <auto Codec>
using XdrRecordOf = typename detail::CodecOf<decltype(Codec)>::Record;

// The header type a codec takes (this protocol's header for header-less codecs).
template <auto Codec>
using XdrHeaderOf = typename detail::CodecOf<decltype(Codec)>::Header;

// This protocol's element framing and free pass.
inline bool_t xdrElementFrame(XDR *xdrs, void *rec, header *hdr, dak_xdrproc_t proc)
{
    return xdr_arrayelement(xdrs, rec, hdr, proc, nullptr);
}
inline void xdrFreeWith(dak_xdrproc_t proc, void *rec, header *hdr)
{
    xdr_dakfree(proc, rec, hdr);
}

// Calls a codec of either form, (stream, record) or (stream, record, header).
template <auto Codec>
inline bool_t xdrCall(XDR *xdrs, XdrRecordOf<Codec> *rec, XdrHeaderOf<Codec> *hdr)
{
    if constexpr (detail::CodecOf<decltype(Codec)>::takesHeader)
        return Codec(xdrs, rec, hdr);
    else
        return Codec(xdrs, rec);
}

// A correctly typed dak_xdrproc_t (or the procedure type of the codec's header) for
// any codec, for the C-style interfaces.
template <auto Codec>
bool_t xdrProc(XDR *xdrs, void *rec, XdrHeaderOf<Codec> *hdr)
{
    return xdrCall<Codec>(xdrs, static_cast<XdrRecordOf<Codec> *>(rec), hdr);
}

template <auto Codec>
bool_t xdrProcCtx(XDR *xdrs, void *rec, XdrHeaderOf<Codec> *hdr, void *ctx)
{
    using C = typename detail::CodecOf<decltype(Codec)>::Context;
    return Codec(xdrs, static_cast<XdrRecordOf<Codec> *>(rec), hdr, static_cast<C *>(ctx));
}

// One element holding rec, coded by Codec: xdr_arrayelement, with the codec
// called directly where the stream is a memory stream or the direction free.
template <auto Codec>
inline bool_t xdrElement(XDR *xdrs, XdrRecordOf<Codec> *rec, XdrHeaderOf<Codec> *hdr)
{
    // The master daemon's elements on memory streams take the in-place path; other
    // headers and streams go through their own element framing.
    if constexpr (std::is_same_v<XdrHeaderOf<Codec>, header>) {
        if (xdrs == nullptr)
            return 0;
        if (xdrs->x_op == XDR_FREE)
            return xdrCall<Codec>(xdrs, rec, hdr);
        if (xdrIsMemStream(xdrs))
            return detail::memElement(xdrs, [&] { return xdrCall<Codec>(xdrs, rec, hdr); });
    }
    return xdrElementFrame(xdrs, rec, hdr, &xdrProc<Codec>);
}

// One element whose codec takes a context (ctx must not be null).
template <auto Codec>
inline bool_t xdrElementCtx(XDR *xdrs, XdrRecordOf<Codec> *rec, header *hdr,
                            typename detail::CodecOf<decltype(Codec)>::Context *ctx)
{
    // xdr_arrayelement calls it back through its real type because ctx is not null.
    auto proc = reinterpret_cast<dak_xdrproc_t>(
        reinterpret_cast<void (*)()>(&xdrProcCtx<Codec>));
    return xdr_arrayelement(xdrs, rec, hdr, proc, ctx);
}

// xdr_dakfree with a typed codec.
template <auto Codec>
inline void xdrFree(XdrRecordOf<Codec> *rec, XdrHeaderOf<Codec> *hdr)
{
    xdrFreeWith(&xdrProc<Codec>, rec, hdr);
}

namespace detail {
// Runs fields over a partly decoded record in the free direction. The stream's
// direction is switched for the pass: free directions never touch the stream.
template <class Fields>
void releaseDecoded(XDR *xdrs, Fields &&fields)
{
    xdr_op op = xdrs->x_op;
    xdrs->x_op = XDR_FREE;
    fields();
    xdrs->x_op = op;
}
}  // namespace detail

// Record form. fields() codes the members in wire order on the codec's own stream
// and returns true when all succeed; in the free direction every member codec
// returns 1. A failed decode leaves the record zeroed with nothing allocated; a
// failed encode leaves the stream where the failure happened.
template <class T, class Fields>
bool_t xdrRecord(XDR *xdrs, T *rec, Fields &&fields)
{
    static_assert(std::is_trivially_copyable_v<T>, "records are plain structs");
    if (rec == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE) {
        fields();
        return 1;
    }
    if (xdrs->x_op == XDR_DECODE)
        std::memset(static_cast<void *>(rec), 0, sizeof(T));
    if (fields())
        return 1;
    if (xdrs->x_op == XDR_DECODE) {
        detail::releaseDecoded(xdrs, fields);
        std::memset(static_cast<void *>(rec), 0, sizeof(T));
    }
    return 0;
}

// Pointer form. fields(T *) as for xdrRecord, given the record. Decode allocates a
// zeroed record into *loc (null again after a failure); free releases it and nulls
// *loc; encode requires a record.
template <class T, class Fields>
bool_t xdrPointer(XDR *xdrs, T **loc, Fields &&fields)
{
    static_assert(std::is_trivially_copyable_v<T>, "records are plain structs");
    if (loc == nullptr)
        return 0;
    switch (xdrs->x_op) {
    case XDR_FREE:
        if (*loc != nullptr) {
            fields(*loc);
            std::free(*loc);
            *loc = nullptr;
        }
        return 1;
    case XDR_DECODE: {
        T *rec = static_cast<T *>(std::calloc(1, sizeof(T)));
        *loc = rec;
        if (rec == nullptr)
            return 0;
        if (fields(rec))
            return 1;
        detail::releaseDecoded(xdrs, [&] { return fields(rec); });
        std::free(rec);
        *loc = nullptr;
        return 0;
    }
    case XDR_ENCODE:
        return *loc != nullptr && fields(*loc);
    }
    return 0;
}

// Allocating decoder: a new zeroed record decoded by a record-form codec, or null.
// The caller releases the members and frees the record.
template <auto Codec>
XdrRecordOf<Codec> *xdrDecodeNew(XDR *xdrs, XdrHeaderOf<Codec> *hdr)
{
    using T = XdrRecordOf<Codec>;
    T *rec = static_cast<T *>(std::calloc(1, sizeof(T)));
    if (rec == nullptr)
        return nullptr;
    if (!xdrCall<Codec>(xdrs, rec, hdr)) {
        std::free(rec);
        return nullptr;
    }
    return rec;
}

// How the entries of a counted list travel: one after the other, or each as an
// element.
enum class XdrList { Bare, Elements };

// Decode side of a counted list: for count > 0, checks count against the bytes
// left (each entry at least minEntryBytes) and allocates a zeroed array; a count of
// 0 or less allocates nothing. On failure *array stays null.
template <class E>
bool xdrListAlloc(XDR *xdrs, int count, E **array, u_int minEntryBytes = 4)
{
    *array = nullptr;
    if (count <= 0)
        return true;
    if (!xdrFits(xdrs, count, minEntryBytes))
        return false;
    // malloc and a clear rather than calloc: glibc's calloc bypasses its per-thread
    // cache, and decoding allocates one such array per list.
    size_t bytes = static_cast<size_t>(count) * sizeof(E);
    *array = static_cast<E *>(std::malloc(bytes));
    if (*array == nullptr)
        return false;
    std::memset(static_cast<void *>(*array), 0, bytes);
    return true;
}

// The entries of a counted list whose count is already coded (*count). Encode
// fails for a positive count without an array. Decode allocates as xdrListAlloc.
// Free releases each of the *count entries (when the array exists), frees the
// array, nulls it and sets *count to 0. Entries are record-form records in the
// array, or pointers for pointer-form codecs (E is then a pointer type).
template <auto Codec>
bool_t xdrListEntries(XDR *xdrs, int *count, XdrRecordOf<Codec> **array,
                      XdrHeaderOf<Codec> *hdr, XdrList form, u_int minEntryBytes = 4)
{
    using E = XdrRecordOf<Codec>;
    auto entry = [&](XDR *x, E *e) {
        return form == XdrList::Elements ? xdrElement<Codec>(x, e, hdr)
                                         : xdrCall<Codec>(x, e, hdr);
    };
    switch (xdrs->x_op) {
    case XDR_FREE:
        if (*array != nullptr) {
            for (int i = 0; i < *count; i++)
                entry(xdrs, &(*array)[i]);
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
    for (int i = 0; i < *count; i++)
        if (!entry(xdrs, &(*array)[i]))
            return 0;
    return 1;
}

// A counted list: the int count, then its entries (see xdrListEntries).
template <auto Codec>
bool_t xdrCountedList(XDR *xdrs, int *count, XdrRecordOf<Codec> **array,
                      XdrHeaderOf<Codec> *hdr, XdrList form, u_int minEntryBytes = 4)
{
    return xdrInt(xdrs, count)
        && xdrListEntries<Codec>(xdrs, count, array, hdr, form, minEntryBytes);
}

}  // namespace kiv
