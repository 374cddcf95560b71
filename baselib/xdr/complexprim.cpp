// The value types of the metadata-driven XDR engine: the nullable string and opaque
// codecs with their sizes, and the seven primitive descriptors.
#include <cJSON.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "baselib/baselog.h"
#include "baselib/os/i18n.h"
#include "baselib/xdr/basexdr.h"
#include "baselib/xdr/complex.h"
#include "wire/libxdr.h"

namespace {

void failed(const char *fn, const char *call)
{
    vq_syslog(3, _i18n_msg_get(vq_catd, 33, 1, "%s: %s() failed."), fn, call);
}

// Each adapter receives the address of the value, so for a string v is a char ** and the codec can
// replace the pointer. The type in the cast must be the one whose sizeof stands in the descriptor
// below, since array elements lie that many bytes apart.
bool_t codeString(XDR *x, void *v) { return xdr_STRING_(x, static_cast<char **>(v)); }
bool_t codeInt(XDR *x, void *v) { return xdr_int(x, static_cast<int *>(v)); }
bool_t codeLong(XDR *x, void *v) { return xdr_ulonglong(x, static_cast<unsigned long long *>(v)); }
bool_t codeTime(XDR *x, void *v) { return xdr_time_t(x, static_cast<time_t *>(v)); }
bool_t codeFloat(XDR *x, void *v) { return xdr_float(x, static_cast<float *>(v)); }
bool_t codeOpaque(XDR *x, void *v) { return xdr_OPAQUEDATA_(x, static_cast<OPAQUEDATA *>(v)); }
bool_t codeDouble(XDR *x, void *v) { return xdr_double(x, static_cast<double *>(v)); }

int sizeString(const void *v) { return xdrsize_STRING_(static_cast<char **>(const_cast<void *>(v))); }
int sizeOpaque(const void *v) { return xdrsize_OPAQUEDATA_(static_cast<const OPAQUEDATA *>(v)); }

// Copying with memcpy means the value needs no particular alignment. A double holds integers
// exactly only up to 2^53, so the 64-bit value 9007199254740993 comes out as 9007199254740992. A
// null argument gives null, which the JSON walk takes as nothing to add.
template <class T>
cJSON *number(const void *value)
{
    if (value == nullptr)
        return nullptr;
    T v;
    std::memcpy(&v, value, sizeof(v));
    return cJSON_CreateNumber(static_cast<double>(v));
}

}  // namespace

extern "C" {

// The extern declarations in complex.h give these const objects external linkage. An xdrsize of -1
// needs a sizefn beside it; the fixed sizes carry none.
const xdr_prim xdr_prim_string = {"string", sizeof(char *), codeString, -1, sizeString,
                                  xdr_prim2json_string};
const xdr_prim xdr_prim_int = {"int", sizeof(int), codeInt, 4, nullptr, xdr_prim2json_int};
const xdr_prim xdr_prim_long = {"long", sizeof(long long), codeLong, 8, nullptr,
                                xdr_prim2json_long};
const xdr_prim xdr_prim_time = {"time_t", sizeof(time_t), codeTime, 8, nullptr,
                                xdr_prim2json_time};
const xdr_prim xdr_prim_float = {"float", sizeof(float), codeFloat, 8, nullptr,
                                 xdr_prim2json_float};
// Having no tojson, opaque fields are left out of the JSON tree.
const xdr_prim xdr_prim_opaque = {"opaque", sizeof(OPAQUEDATA), codeOpaque, -1, sizeOpaque,
                                  nullptr};
const xdr_prim xdr_prim_double = {"double", sizeof(double), codeDouble, 8, nullptr,
                                  xdr_prim2json_double};

bool_t xdr_STRING_(XDR *xdrs, char **text)
{
    if (xdrs == nullptr || text == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE) {
        std::free(*text);
        *text = nullptr;
        return 1;
    }
    if (xdrs->x_op == XDR_ENCODE) {
        if (*text == nullptr) {
            // -1 has the same 32 bits as the length 0xFFFFFFFF, which is how the decoder below
            // tells a null text from an empty one, whose length is 0.
            int none = -1;
            return kiv::xdrInt(xdrs, &none);
        }
        size_t len = std::strlen(*text);
        // A length of UINT_MAX would read as the null marker and would also make len + 1 wrap to
        // 0.
        if (len >= UINT_MAX || !xdr_string(xdrs, text, static_cast<u_int>(len + 1))) {
            failed("xdr_STRING_", "xdr_string");
            return 0;
        }
        return 1;
    }
    *text = nullptr;
    // The length is read once to recognise the null marker and size the buffer; then the stream
    // goes back to start, because xdr_string reads the length again itself.
    u_int start = xdr_getpos(xdrs);
    u_int len = 0;
    if (!xdr_u_int(xdrs, &len))
        return 0;
    if (len == 0xFFFFFFFFu)
        return 1;
    // The bytes must be there before the text is allocated.
    if (len > kiv::xdrBytesLeft(xdrs) || !xdr_setpos(xdrs, start))
        return 0;
    char *buf = static_cast<char *>(std::calloc(static_cast<size_t>(len) + 1, 1));
    if (buf == nullptr)
        return 0;
    // The buffer is not null, so xdr_string fills it instead of allocating. *text is set only
    // after success and stays null on every failed decode.
    if (!xdr_string(xdrs, &buf, len + 1)) {
        failed("xdr_STRING_", "xdr_string");
        std::free(buf);
        return 0;
    }
    *text = buf;
    return 1;
}

// The result is never below what the codec writes: 5 characters give (6 & ~3) + 8 = 12, and null
// gives 4 for the marker alone.
int xdrsize_STRING_(char **text)
{
    if (text == nullptr || *text == nullptr)
        return 4;
    size_t len = std::strlen(*text);
    size_t size = ((len + 1) & ~static_cast<size_t>(3)) + 8;
    return size > INT_MAX ? INT_MAX : static_cast<int>(size);
}

bool_t xdr_OPAQUEDATA_(XDR *xdrs, OPAQUEDATA *od)
{
    if (xdrs == nullptr || od == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE) {
        std::free(od->data);
        od->data = nullptr;
        od->len = 0;
        return 1;
    }
    // The old pointer is dropped, not freed, so that a failure further down cannot leave it in the
    // record.
    if (xdrs->x_op == XDR_DECODE)
        od->data = nullptr;
    if (!kiv::xdrInt(xdrs, &od->len)) {
        if (xdrs->x_op == XDR_DECODE)
            od->len = 0;
        return 0;
    }
    // An empty block is its length word alone. A negative length is accepted too and is kept in
    // len with null data.
    if (od->len < 1) {
        if (xdrs->x_op == XDR_DECODE)
            od->data = nullptr;
        return 1;
    }
    if (xdrs->x_op == XDR_ENCODE) {
        if (od->data == nullptr || !xdr_opaque(xdrs, od->data, static_cast<u_int>(od->len))) {
            failed("xdr_OPAQUEDATA_", "xdr_opaque");
            return 0;
        }
        return 1;
    }
    // The length comes from the sender, so it is checked against the stream before it decides an
    // allocation.
    if (!kiv::xdrFits(xdrs, od->len, 1)) {
        od->len = 0;
        return 0;
    }
    od->data = static_cast<char *>(std::calloc(static_cast<size_t>(od->len), 1));
    if (od->data == nullptr) {
        failed("xdr_OPAQUEDATA_", "calloc");
        od->len = 0;
        return 0;
    }
    if (!xdr_opaque(xdrs, od->data, static_cast<u_int>(od->len))) {
        failed("xdr_OPAQUEDATA_", "xdr_opaque");
        std::free(od->data);
        od->data = nullptr;
        od->len = 0;
        return 0;
    }
    return 1;
}

int xdrsize_OPAQUEDATA_(const OPAQUEDATA *od)
{
    if (od == nullptr || od->len <= 0)
        return 8;
    // The product is formed in 64 bits because 4 * len can pass INT_MAX: 10 bytes give 48, while
    // 600000000 bytes would give 2400000008 and are capped.
    long long size = 4LL * od->len + 8;
    return size > INT_MAX ? INT_MAX : static_cast<int>(size);
}

cJSON *xdr_prim2json_int(const void *value) { return number<int>(value); }
cJSON *xdr_prim2json_float(const void *value) { return number<float>(value); }
cJSON *xdr_prim2json_long(const void *value) { return number<long long>(value); }
cJSON *xdr_prim2json_time(const void *value) { return number<time_t>(value); }
cJSON *xdr_prim2json_double(const void *value) { return number<double>(value); }

// The argument is the address of a char *, not the text. A null text yields no JSON item, so its
// member is missing rather than a JSON null.
cJSON *xdr_prim2json_string(const void *value)
{
    if (value == nullptr)
        return nullptr;
    const char *text;
    std::memcpy(&text, value, sizeof(text));
    return text != nullptr ? cJSON_CreateString(text) : nullptr;
}

}  // extern "C"
