#include "wire/libxdr.h"

#include <arpa/inet.h>
#include <syslog.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "foundation/libsyslog.h"

extern "C" {
unsigned int dak_header_version = 0x30200;

struct header *initheader(struct header *hdr)
{
    if (hdr == nullptr)
        return nullptr;
    std::memset(hdr, 0, sizeof(*hdr));
    hdr->version = DAK_PROTOCOL_VERSION;
    return hdr;
}
}

namespace {

// The operation tables of XDR memory streams (one for aligned, one for unaligned
// buffers), learnt once from two probe streams: only for these streams is x_handy
// the count of bytes left.
struct MemStreamOps {
    decltype(XDR::x_ops) aligned;
    decltype(XDR::x_ops) unaligned;
};

const MemStreamOps &memStreamOps()
{
    static const MemStreamOps ops = [] {
        alignas(8) static char probe[8];
        XDR a;
        XDR u;
        xdrmem_create(&a, probe, 4, XDR_DECODE);
        xdrmem_create(&u, probe + 1, 4, XDR_DECODE);
        return MemStreamOps{a.x_ops, u.x_ops};
    }();
    return ops;
}

bool isMemStream(const XDR *xdrs)
{
    const MemStreamOps &ops = memStreamOps();
    return xdrs->x_ops == ops.aligned || xdrs->x_ops == ops.unaligned;
}

// Direct access to a memory stream, whose position is a pointer (x_private) with
// x_handy bytes left behind it. Each step does what the stream's own operation
// does, in the same order, so bytes, results and where a failed step leaves the
// stream are the same; only the calls through the operation table are saved.
struct MemCursor {
    XDR *x;

    char *at() const { return static_cast<char *>(x->x_private); }

    void skip(u_int n)
    {
        x->x_private = at() + n;
        x->x_handy -= n;
    }

    bool putWord(uint32_t v)
    {
        if (x->x_handy < 4)
            return false;
        v = htonl(v);
        std::memcpy(at(), &v, 4);
        skip(4);
        return true;
    }

    bool getWord(uint32_t *v)
    {
        if (x->x_handy < 4)
            return false;
        std::memcpy(v, at(), 4);
        *v = ntohl(*v);
        skip(4);
        return true;
    }

    // Variable-length opaque data without its length word: the bytes, then zero
    // padding to a multiple of 4, each a step of its own as in xdr_opaque.
    bool putOpaque(const char *data, u_int n)
    {
        if (x->x_handy < n)
            return false;
        std::memcpy(at(), data, n);
        skip(n);
        u_int pad = (4 - (n & 3)) & 3;
        if (pad == 0)
            return true;
        if (x->x_handy < pad)
            return false;
        std::memset(at(), 0, pad);
        skip(pad);
        return true;
    }

    bool getOpaque(char *data, u_int n)
    {
        if (x->x_handy < n)
            return false;
        std::memcpy(data, at(), n);
        skip(n);
        u_int pad = (4 - (n & 3)) & 3;
        if (x->x_handy < pad)
            return false;
        skip(pad);
        return true;
    }
};

// A signed 64-bit value travels as its two's-complement bits, low word first.
template <class T>
bool_t xdrSigned64(XDR *xdrs, T *value)
{
    if (xdrs == nullptr || value == nullptr)
        return 0;
    uint64_t u = xdrs->x_op == XDR_ENCODE ? static_cast<uint64_t>(*value) : 0;
    if (!xdr_dak_ulongint(xdrs, &u))
        return 0;
    if (xdrs->x_op == XDR_DECODE)
        *value = static_cast<T>(u);
    return 1;
}

}  // namespace

namespace kiv {

bool xdrIsMemStream(const XDR *xdrs)
{
    return isMemStream(xdrs);
}

u_int xdrBytesLeft(XDR *xdrs)
{
    if (xdrs == nullptr || !isMemStream(xdrs))
        return 0;
    return xdrs->x_handy;
}

bool xdrFits(XDR *xdrs, long long count, u_int minBytes)
{
    if (count < 0)
        return false;
    if (minBytes == 0)
        minBytes = 1;
    return static_cast<unsigned long long>(count) * minBytes <= xdrBytesLeft(xdrs);
}

bool_t xdrInt(XDR *xdrs, int *value)
{
    // An int owns nothing: xdr_int's free direction only succeeds.
    if (xdrs->x_op == XDR_FREE)
        return 1;
    if (!isMemStream(xdrs))
        return xdr_int(xdrs, value);
    MemCursor m{xdrs};
    if (xdrs->x_op == XDR_ENCODE)
        return m.putWord(static_cast<uint32_t>(*value));
    uint32_t raw;
    if (!m.getWord(&raw))
        return 0;
    *value = static_cast<int>(raw);
    return 1;
}

bool_t xdrLong32(XDR *xdrs, long *value)
{
    if (xdrs == nullptr || value == nullptr)
        return 0;
    int32_t unit = 0;
    if (xdrs->x_op == XDR_ENCODE)
        unit = static_cast<int32_t>(std::clamp<long>(*value, INT32_MIN, INT32_MAX));
    if (!xdr_int32_t(xdrs, &unit))
        return 0;
    if (xdrs->x_op == XDR_DECODE)
        *value = unit;
    return 1;
}

}  // namespace kiv

extern "C" {

bool_t xdr_header(XDR *xdrs, struct header *hdr)
{
    if (xdrs == nullptr || hdr == nullptr)
        return 0;
    return xdr_int(xdrs, &hdr->version) && xdr_int(xdrs, &hdr->operation)
        && xdr_int(xdrs, &hdr->length) && xdr_int(xdrs, &hdr->reserved1)
        && xdr_int(xdrs, &hdr->status) && xdr_int(xdrs, &hdr->flags)
        && xdr_int(xdrs, &hdr->reserved2);
}

bool_t xdr_encodemsg(XDR *xdrs, void *body, struct header *hdr, dak_xdrproc_t codec)
{
    if (xdrs == nullptr || hdr == nullptr)
        return 0;
    if (body != nullptr && codec == nullptr)
        return 0;

    // A failed position change would put header or body at the wrong offset.
    if (!xdr_setpos(xdrs, DAK_HEADER_LEN)) {
        dak_syslog(LOG_ERR,
                   "xdr_encodemsg: XDR_SETPOS failed, xdrs->x_base is %p and pos is hdrlen "
                   "with value %d",
                   static_cast<void *>(xdrs->x_base), DAK_HEADER_LEN);
        return 0;
    }
    // The body codec sees version 12 and so sends every field of the newest form.
    hdr->version = DAK_PROTOCOL_VERSION;
    if (body != nullptr && !codec(xdrs, body, hdr))
        return 0;

    u_int end = xdr_getpos(xdrs);
    hdr->length = static_cast<int>(end - DAK_HEADER_LEN);
    if (!xdr_setpos(xdrs, 0)) {
        dak_syslog(LOG_ERR, "xdr_encodemsg: XDR_SETPOS failed, xdrs->x_base is %p and pos is 0",
                   static_cast<void *>(xdrs->x_base));
        return 0;
    }
    if (!xdr_header(xdrs, hdr))
        return 0;
    if (!xdr_setpos(xdrs, end)) {
        dak_syslog(LOG_ERR,
                   "xdr_encodemsg: XDR_SETPOS failed, xdrs->x_base is %p and pos is len with "
                   "value %d",
                   static_cast<void *>(xdrs->x_base), static_cast<int>(end));
        return 0;
    }
    return 1;
}

bool_t xdr_arrayelement(XDR *xdrs, void *record, struct header *hdr, dak_xdrproc_t codec,
                        void *context)
{
    if (xdrs == nullptr || codec == nullptr)
        return 0;
    auto item = [&]() -> bool_t {
        if (context != nullptr)
            return reinterpret_cast<dak_xdrproc_ctx_t>(reinterpret_cast<void (*)()>(codec))(
                xdrs, record, hdr, context);
        return codec(xdrs, record, hdr);
    };

    if (xdrs->x_op == XDR_FREE)
        return item();
    if (isMemStream(xdrs))
        return kiv::detail::memElement(xdrs, item);

    switch (xdrs->x_op) {
    case XDR_FREE:
        return item();

    case XDR_ENCODE: {
        u_int start = xdr_getpos(xdrs);
        if (!xdr_setpos(xdrs, start + 4))
            return 0;
        if (!item())
            return 0;
        u_int end = xdr_getpos(xdrs);
        int len = static_cast<int>(end - start);
        if (!xdr_setpos(xdrs, start) || !xdr_int(xdrs, &len))
            return 0;
        return xdr_setpos(xdrs, end);
    }

    case XDR_DECODE: {
        u_int start = xdr_getpos(xdrs);
        int len;
        if (!xdr_int(xdrs, &len) || len < 4)
            return 0;
        if (len == 4)
            return 1;
        // The whole element must be in the stream before the item is read; the
        // stream is never moved backwards.
        if (static_cast<u_int>(len) - 4 > kiv::xdrBytesLeft(xdrs))
            return 0;
        u_int end = start + static_cast<u_int>(len);
        if (!item())
            return 0;
        if (xdr_getpos(xdrs) > end)
            return 0;
        // Skips what a newer peer added at the end of the item.
        return xdr_setpos(xdrs, end);
    }
    }
    return 0;
}

void xdr_dakfree(dak_xdrproc_t codec, void *record, struct header *hdr)
{
    kiv::xdrRunFree(codec, record, hdr);
}

bool_t xdr_string2(XDR *xdrs, char **sp)
{
    if (xdrs == nullptr || sp == nullptr)
        return 0;
    switch (xdrs->x_op) {
    case XDR_FREE:
        std::free(*sp);
        *sp = nullptr;
        return 1;

    case XDR_ENCODE: {
        // The string is measured once; its length word and bytes are what
        // xdr_string would write for a maximum size of that length plus one.
        char empty[] = "";
        char *s = *sp != nullptr ? *sp : empty;
        size_t len = std::strlen(s);
        if (len >= UINT_MAX)
            return 0;
        u_int n = static_cast<u_int>(len);
        if (isMemStream(xdrs)) {
            MemCursor m{xdrs};
            return m.putWord(n) && m.putOpaque(s, n);
        }
        return xdr_u_int(xdrs, &n) && xdr_opaque(xdrs, s, n);
    }

    case XDR_DECODE: {
        *sp = nullptr;
        int n;
        const bool mem = isMemStream(xdrs);
        MemCursor m{xdrs};
        if (mem) {
            uint32_t raw;
            if (!m.getWord(&raw))
                return 0;
            n = static_cast<int>(raw);
        } else if (!xdr_int(xdrs, &n)) {
            return 0;
        }
        // The peer's length is bounded by the bytes left before anything is
        // allocated; a negative one (0xFFFFFFFF would make N + 1 wrap to 0) fails.
        if (n < 0 || static_cast<u_int>(n) > (mem ? xdrs->x_handy : kiv::xdrBytesLeft(xdrs)))
            return 0;
        // A decoded string is always an allocated text, the empty one included;
        // the bytes are copied over it, so only the terminator is set here.
        char *buf = static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1));
        if (buf == nullptr)
            return 0;
        bool ok = mem ? m.getOpaque(buf, static_cast<u_int>(n))
                      : xdr_opaque(xdrs, buf, static_cast<u_int>(n)) != 0;
        if (!ok) {
            std::free(buf);
            return 0;
        }
        buf[n] = '\0';
        *sp = buf;
        return 1;
    }
    }
    return 0;
}

bool_t xdr_dak_ulongint(XDR *xdrs, uint64_t *value)
{
    if (xdrs == nullptr || value == nullptr)
        return 0;
    u_int low = 0;
    u_int high = 0;
    if (xdrs->x_op == XDR_ENCODE) {
        low = static_cast<u_int>(*value & 0xFFFFFFFFu);
        high = static_cast<u_int>(*value >> 32);
    }
    if (!xdr_u_int(xdrs, &low) || !xdr_u_int(xdrs, &high))
        return 0;
    if (xdrs->x_op == XDR_DECODE)
        *value = (static_cast<uint64_t>(high) << 32) | low;
    return 1;
}

bool_t xdr_dak_longint(XDR *xdrs, int64_t *value)
{
    return xdrSigned64(xdrs, value);
}

bool_t xdr_dak_time_t(XDR *xdrs, time_t *value)
{
    return xdrSigned64(xdrs, value);
}

bool_t xdr_dak_lendata(XDR *xdrs, dak_lendata *ld, struct header *hdr)
{
    if (xdrs == nullptr || ld == nullptr)
        return 0;
    const bool decode = xdrs->x_op == XDR_DECODE;
    switch (xdrs->x_op) {
    case XDR_FREE:
        std::free(ld->data);
        ld->data = nullptr;
        ld->length = 0;
        return 1;
    case XDR_ENCODE:
        if (ld->length < 0 || (ld->length > 0 && ld->data == nullptr))
            return 0;
        break;
    case XDR_DECODE:
        ld->data = nullptr;
        ld->length = 0;
        break;
    }

    if (!xdr_int(xdrs, &ld->length))
        return 0;
    if (decode) {
        if (ld->length < 0 || static_cast<u_int>(ld->length) > kiv::xdrBytesLeft(xdrs)) {
            ld->length = 0;
            return 0;
        }
        ld->data = static_cast<char *>(std::malloc(ld->length > 0 ? ld->length : 1));
        if (ld->data == nullptr) {
            ld->length = 0;
            return 0;
        }
    }
    // The length travels a second time as the opaque's own count, which must not
    // exceed the first.
    u_int n = static_cast<u_int>(ld->length);
    if (!xdr_bytes(xdrs, &ld->data, &n, static_cast<u_int>(ld->length))) {
        if (decode) {
            std::free(ld->data);
            ld->data = nullptr;
            ld->length = 0;
        }
        return 0;
    }
    if (decode)
        ld->length = static_cast<int>(n);
    return 1;
}

int xdrsize_dak_lendata(const dak_lendata *ld)
{
    if (ld == nullptr)
        return 0;
    return (ld->length & ~3) + 12;
}

bool_t xdr_kiv_string(XDR *xdrs, char **sp)
{
    return xdr_string2(xdrs, sp);
}

bool_t xdr_string_md(XDR *xdrs, char **sp)
{
    return xdr_string2(xdrs, sp);
}

bool_t xdr_dak_value(XDR *xdrs, dak_value *v)
{
    if (xdrs == nullptr || v == nullptr)
        return 0;
    // An enum travels as an int (xdr_enum is xdr_int on an int-sized enum_t).
    int tag = xdrs->x_op == XDR_DECODE ? 0 : v->type;
    if (!kiv::xdrInt(xdrs, &tag))
        return 0;
    if (xdrs->x_op == XDR_DECODE)
        v->type = static_cast<dak_value_type>(tag);

    switch (v->type) {
    case DAK_VALUE_CHAR:
        return xdr_char(xdrs, &v->value.c);
    case DAK_VALUE_UCHAR:
        return xdr_u_char(xdrs, &v->value.uc);
    case DAK_VALUE_SHORT:
        return xdr_short(xdrs, &v->value.s);
    case DAK_VALUE_USHORT:
        return xdr_u_short(xdrs, &v->value.us);
    case DAK_VALUE_INT:
        return kiv::xdrInt(xdrs, &v->value.i);
    case DAK_VALUE_UINT:
        return xdr_u_int(xdrs, &v->value.ui);
    case DAK_VALUE_INT64:
        return xdr_dak_longint(xdrs, &v->value.ll);
    case DAK_VALUE_UINT64:
        return xdr_dak_ulongint(xdrs, &v->value.ull);
    case DAK_VALUE_FLOAT:
        return xdr_float(xdrs, &v->value.f);
    case DAK_VALUE_DOUBLE:
        return xdr_double(xdrs, &v->value.d);
    case DAK_VALUE_BOOL:
        return xdr_bool(xdrs, &v->value.b);
    case DAK_VALUE_TIME:
        return xdr_dak_time_t(xdrs, &v->value.t);
    case DAK_VALUE_STRING:
        return xdr_string2(xdrs, &v->value.str);
    }
    // An uncodable tag owns nothing, so releasing it succeeds.
    return xdrs->x_op == XDR_FREE;
}

bool_t xdr_dak_attribute(XDR *xdrs, dak_attribute *a, struct header *hdr)
{
    return kiv::xdrRecord(xdrs, a, [&] {
        return xdr_string2(xdrs, &a->name) && xdr_dak_value(xdrs, &a->value);
    });
}

int xdrsize_dak_value(const dak_value *v)
{
    if (v == nullptr)
        return 0;
    switch (v->type) {
    case DAK_VALUE_CHAR:
    case DAK_VALUE_UCHAR:
    case DAK_VALUE_SHORT:
    case DAK_VALUE_USHORT:
    case DAK_VALUE_INT:
    case DAK_VALUE_UINT:
    case DAK_VALUE_BOOL:
        return 8;
    case DAK_VALUE_INT64:
    case DAK_VALUE_UINT64:
    case DAK_VALUE_FLOAT:
    case DAK_VALUE_DOUBLE:
    case DAK_VALUE_TIME:
        return 12;
    case DAK_VALUE_STRING:
        return 4 + kiv::xdrsizeString(v->value.str);
    }
    return 4;
}

int xdrsize_dak_attribute(const dak_attribute *a)
{
    if (a == nullptr)
        return 0;
    return kiv::xdrsizeString(a->name) + xdrsize_dak_value(&a->value);
}

}  // extern "C"
