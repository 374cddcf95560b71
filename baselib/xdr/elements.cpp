// Element helpers of the base library's record codecs.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "baselib/baselog.h"
#include "baselib/params.h"
#include "baselib/xdr/basexdr.h"
#include "wire/libxdr.h"

namespace {

// What xdr_arrayElement hands the shared element framing as its context: the base
// library's codec, its header and the caller's extra pointer.
struct ElementCall {
    // When extra is not null this must really be a four-parameter codec, because the trampoline
    // then calls it through that type.
    qrm_xdrproc_t codec;
    KIVHeader *hdr;
    void *extra;
};

// The framing's own header argument is ignored; the codec gets the KIVHeader carried in the
// context.
bool_t elementTrampoline(XDR *xdrs, void *record, header *, void *context)
{
    auto *call = static_cast<ElementCall *>(context);
    if (call->extra != nullptr)
        return reinterpret_cast<qrm_xdrproc_ctx_t>(reinterpret_cast<void (*)()>(call->codec))(
            xdrs, record, call->hdr, call->extra);
    return call->codec(xdrs, record, call->hdr);
}

// A missing header counts as version 0, so every version-dependent part of the codecs below is
// then left out.
int peerVersion(const KIVHeader *hdr)
{
    return hdr != nullptr ? hdr->version : 0;
}

// A string into a caller's buffer of max + 1 bytes; the free direction leaves the
// buffer alone (it is not the codec's to release).
bool_t stringIntoBuffer(XDR *xdrs, char *buf, int max)
{
    if (buf == nullptr || max < 0)
        return 0;
    if (xdrs->x_op == XDR_FREE)
        return 1;
    // If the decode fails before any byte arrives, the caller still finds a terminated, empty
    // string.
    if (xdrs->x_op == XDR_DECODE)
        buf[0] = '\0';
    return xdr_string(xdrs, &buf, static_cast<u_int>(max));
}

// Opaque of at most size bytes over a field in memory (a port, an address). Decoding
// clears the field first, so a shorter block fills only its leading bytes.
bool_t opaqueField(XDR *xdrs, void *field, u_int size)
{
    if (field == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE)
        return 1;
    if (xdrs->x_op == XDR_DECODE)
        std::memset(field, 0, size);
    // Because p is not null, xdr_bytes decodes straight into the field. The bytes travel in memory
    // order behind a length word: a 2-byte port takes 4 + 2 + 2 bytes of padding = 8.
    char *p = static_cast<char *>(field);
    u_int len = size;
    return xdr_bytes(xdrs, &p, &len, size);
}

// Shared working storage of xdr_debugReq.
char *debugHostBuf = nullptr;
// A decoded record's logClassStr points here, so it is valid only until the next xdr_debugReq that
// frees, or that decodes as far as this text, whichever record that call is given.
char *debugLogClassKept = nullptr;

void releaseKeptLogClass(debugReq *req)
{
    // Only a pointer to the kept text is cleared; a text the caller set itself stays in the
    // record. The comparison has to come before the free.
    if (req->logClassStr == debugLogClassKept)
        req->logClassStr = nullptr;
    std::free(debugLogClassKept);
    debugLogClassKept = nullptr;
}

}  // namespace

extern "C" {

bool_t xdr_arrayElement(XDR *xdrs, void *element, KIVHeader *hdr, qrm_xdrproc_t codec,
                        void *extra)
{
    if (codec == nullptr)
        return 0;
    // The call lives on this stack frame, so the framing may use it only until xdr_arrayelement
    // returns.
    ElementCall call{codec, hdr, extra};
    auto proc = reinterpret_cast<dak_xdrproc_t>(
        reinterpret_cast<void (*)()>(&elementTrampoline));
    return xdr_arrayelement(xdrs, element, nullptr, proc, &call);
}

// The caller provides the array of count pointers, and decoding fills them with heap strings that
// the free direction releases. Pointers already there are overwritten, not freed. A null entry or
// one longer than maxLen fails the encode.
bool_t xdr_array_string(XDR *xdrs, char **array, int maxLen, int count)
{
    // Decoding stages each string in a 512-byte buffer.
    if (array == nullptr || maxLen < 0 || maxLen > 511)
        return 0;
    for (int i = 0; i < count; i++) {
        switch (xdrs->x_op) {
        case XDR_FREE:
            std::free(array[i]);
            array[i] = nullptr;
            break;
        case XDR_ENCODE:
            if (array[i] == nullptr || !xdr_string(xdrs, &array[i], static_cast<u_int>(maxLen)))
                return 0;
            break;
        case XDR_DECODE: {
            char staging[512];
            char *p = staging;
            array[i] = nullptr;
            if (!xdr_string(xdrs, &p, static_cast<u_int>(maxLen))
                || (array[i] = putstr_(staging)) == nullptr) {
                // Entries before i are released and entry i is already null, but those after i
                // were never written and hold whatever the caller put there.
                for (int j = 0; j < i; j++) {
                    std::free(array[j]);
                    array[j] = nullptr;
                }
                return 0;
            }
            break;
        }
        }
    }
    return 1;
}

bool_t xdr_time_t(XDR *xdrs, time_t *value)
{
    static_assert(std::is_same_v<time_t, long>, "time values travel through xdrLong32");
    if (value == nullptr)
        return 0;
    // The cap is written back to the caller's variable as well: 2147483648 becomes 2147483647 in
    // memory and on the wire.
    if (xdrs->x_op == XDR_ENCODE && *value > INT32_MAX) {
        vq_syslog(6, "%s: The time value is not valid. Changing to the maximum allowed value (%d).",
                  "xdr_time_t", INT32_MAX);
        *value = INT32_MAX;
    }
    return kiv::xdrLong32(xdrs, value);
}

bool_t xdr_ulonglong(XDR *xdrs, unsigned long long *value)
{
    if (value == nullptr)
        return 0;
    // The low word goes first, unlike the standard XDR hyper, so 0x0000000100000002 travels as 2
    // and then 1. Both sides depend on this order.
    u_int low = static_cast<u_int>(*value);
    u_int high = static_cast<u_int>(*value >> 32);
    if (!xdr_u_int(xdrs, &low) || !xdr_u_int(xdrs, &high))
        return 0;
    if (xdrs->x_op == XDR_DECODE)
        *value = static_cast<unsigned long long>(high) << 32 | low;
    return 1;
}

bool_t xdr_portno(XDR *xdrs, unsigned short *port)
{
    return opaqueField(xdrs, port, sizeof(*port));
}

bool_t xdr_address(XDR *xdrs, unsigned int *address)
{
    return opaqueField(xdrs, address, sizeof(*address));
}

bool_t xdr_var_errMsg(XDR *xdrs, char **text)
{
    return xdr_string2(xdrs, text);
}

bool_t xdr_stringLen(XDR *xdrs, stringLen *s)
{
    return s != nullptr && stringIntoBuffer(xdrs, s->name, s->len);
}

// The name lives in the caller's buffer of len + 1 bytes. A name of 256 or more characters goes
// out as an empty inline string, with the full text in the string set that follows for peers of
// version 17 and up. Those peers get the set even when it is empty, so both sides must go by the
// same version.
bool_t xdr_stringLen2(XDR *xdrs, stringLen *s, KIVHeader *hdr)
{
    if (s == nullptr || s->name == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE)
        return 1;
    VarStringSet set{};
    bool ok;
    if (xdrs->x_op == XDR_ENCODE && std::strlen(s->name) >= 256) {
        char empty[] = "";
        char *e = empty;
        ok = xdr_string(xdrs, &e, 0) && add_VarStringSet(&set, VARSTR_LONG_HOSTNAME, s->name);
    } else {
        ok = stringIntoBuffer(xdrs, s->name, s->len);
    }
    if (ok && peerVersion(hdr) >= 17) {
        ok = xdr_id_VarStringSet(xdrs, &set);
        // A long name that the caller's buffer cannot hold fails the decode.
        if (ok && xdrs->x_op == XDR_DECODE && set.count > 0
            && set.entries[0].id == VARSTR_LONG_HOSTNAME && set.entries[0].str != nullptr) {
            // A text of exactly len characters still fits, as the buffer has one more byte for the
            // terminator.
            if (std::strlen(set.entries[0].str) > static_cast<size_t>(s->len))
                ok = false;
            else
                std::strcpy(s->name, set.entries[0].str);
        }
    }
    freeId_VarStringSet(&set);
    if (!ok && xdrs->x_op == XDR_DECODE)
        s->name[0] = '\0';
    return ok;
}

// Here the text is a heap block owned by the caller. If *text is not null on decode, it must hold
// at least 513 bytes and come from malloc, since the inline text is written into it and a long
// text may free and replace it.
bool_t xdr_stringLen3(XDR *xdrs, char **text, KIVHeader *hdr)
{
    if (text == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE) {
        std::free(*text);
        *text = nullptr;
        return 1;
    }
    VarStringSet set{};
    bool ok;
    bool allocated = false;
    if (xdrs->x_op == XDR_ENCODE) {
        char empty[] = "";
        ok = xdr_longer_stringNew(xdrs, *text != nullptr ? *text : empty, &set,
                                  VARSTR_LONG_TEXT, 512);
    } else {
        if (*text == nullptr) {
            *text = static_cast<char *>(std::calloc(513, 1));
            if (*text == nullptr)
                return 0;
            allocated = true;
        }
        ok = stringIntoBuffer(xdrs, *text, 512);
    }
    if (ok && peerVersion(hdr) >= 34) {
        ok = xdr_id_VarStringSet(xdrs, &set);
        if (ok && xdrs->x_op == XDR_DECODE) {
            // The count is capped so that the loop stays inside the entries array.
            int n = set.count < MAX_VARSTRINGSET ? set.count : MAX_VARSTRINGSET;
            for (int i = 0; i < n; i++) {
                if (set.entries[i].id != VARSTR_LONG_TEXT || set.entries[i].str == nullptr)
                    continue;
                std::free(*text);
                *text = set.entries[i].str;
                // The string now belongs to *text; clearing the entry keeps freeId_VarStringSet
                // from releasing it. If several entries match, the last one wins and the earlier
                // ones are freed.
                set.entries[i].str = nullptr;
                allocated = false;
            }
        }
    }
    freeId_VarStringSet(&set);
    // Only a block allocated here is released; one the caller passed in remains the caller's.
    if (!ok && allocated) {
        std::free(*text);
        *text = nullptr;
    }
    return ok;
}

bool_t xdr_qrmLimit(XDR *xdrs, qrmLimit *limit)
{
    return kiv::xdrRecord(xdrs, limit, [&] {
        // The order of these four words is the wire format, 16 bytes in all.
        return xdr_u_int(xdrs, &limit->curLow) && xdr_u_int(xdrs, &limit->curHigh)
            && xdr_u_int(xdrs, &limit->maxLow) && xdr_u_int(xdrs, &limit->maxHigh);
    });
}

bool_t xdr_debugReq(XDR *xdrs, debugReq *req, KIVHeader *hdr)
{
    if (req == nullptr)
        return 0;
    // The free direction releases the kept log-class text only: the inline text is
    // part of the record and the host-name buffer is shared by every decoded record.
    if (xdrs->x_op == XDR_FREE) {
        releaseKeptLogClass(req);
        return 1;
    }
    bool decode = xdrs->x_op == XDR_DECODE;
    auto fields = [&]() -> bool {
        if (!xdr_int(xdrs, &req->opCode) || !xdr_int(xdrs, &req->level)
            || !xdr_int(xdrs, &req->logClass) || !xdr_int(xdrs, &req->options))
            return false;
        if (decode) {
            if (debugHostBuf == nullptr
                && (debugHostBuf = static_cast<char *>(std::calloc(DEBUGREQ_HOST_LEN + 1, 1)))
                    == nullptr)
                return false;
            // Every decode reuses this buffer, so a caller that needs the host name beyond the
            // next decode must copy it.
            req->hostName = debugHostBuf;
            if (!stringIntoBuffer(xdrs, debugHostBuf, DEBUGREQ_HOST_LEN))
                return false;
        } else {
            char empty[] = "";
            if (!stringIntoBuffer(xdrs, req->hostName != nullptr ? req->hostName : empty,
                                  DEBUGREQ_HOST_LEN))
                return false;
        }
        if (!stringIntoBuffer(xdrs, req->logFileName, DEBUGREQ_TEXT_LEN))
            return false;
        // The tail depends on the peer: version 20 has neither extra field, version 30 has the
        // log-class text, and version 34 has the reserved word too.
        if (peerVersion(hdr) >= 24) {
            if (decode) {
                releaseKeptLogClass(req);
                if (!xdr_var_string(xdrs, &debugLogClassKept))
                    return false;
                req->logClassStr = debugLogClassKept;
            } else if (!xdr_var_string(xdrs, &req->logClassStr)) {
                return false;
            }
        } else if (decode) {
            releaseKeptLogClass(req);
            // An older peer sends no log-class text, so the record gets an empty heap string that
            // is kept and released like a received one.
            if ((debugLogClassKept = putstr_("")) == nullptr)
                return false;
            req->logClassStr = debugLogClassKept;
        }
        // Decoding from a peer below 34 leaves req->reserved as it was.
        return peerVersion(hdr) < 34 || xdr_int(xdrs, &req->reserved);
    };
    if (fields())
        return 1;
    // A failed decode keeps nothing of the message but the shared host-name buffer.
    if (decode) {
        releaseKeptLogClass(req);
        std::memset(static_cast<void *>(req), 0, sizeof(*req));
    }
    return 0;
}

// The block holds at most 65 bytes, and *len is its size going in and coming out. Decoding into a
// null *block allocates one that the caller frees; a block already there is filled in place and
// must have room for 65 bytes.
bool_t xdr_passwd(XDR *xdrs, char **block, int *len)
{
    if (block == nullptr || len == nullptr)
        return 0;
    if (xdrs->x_op == XDR_ENCODE && (*len < 0 || (*len > 0 && *block == nullptr)))
        return 0;
    bool hadBlock = *block != nullptr;
    u_int n = static_cast<u_int>(*len);
    if (!xdr_bytes(xdrs, block, &n, 65)) {
        // xdr_bytes can fail after allocating, so a block that was not there before the call is
        // released; *len is not changed.
        if (xdrs->x_op == XDR_DECODE && !hadBlock) {
            std::free(*block);
            *block = nullptr;
        }
        return 0;
    }
    *len = static_cast<int>(n);
    return 1;
}

int getXdrStrlen(const char *text)
{
    if (text == nullptr)
        return 4;
    // The length word plus the text padded to a multiple of 4: 5 characters give 4 + 8 = 12, and
    // an empty text gives 4, the same as null.
    return 4 + static_cast<int>((std::strlen(text) + 3) & ~static_cast<size_t>(3));
}

// What gets released is up to the codec's own free branch: xdr_stringLen3 frees its text, while
// xdr_stringLen2 leaves the caller's buffer alone.
void xdr_qrmfree(qrm_xdrproc_t codec, void *record, KIVHeader *hdr)
{
    kiv::xdrRunFree(codec, record, hdr);
}

}  // extern "C"
