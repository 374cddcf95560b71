// Generic codecs of the base library's protocol.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "baselib/params.h"
#include "baselib/xdr/basexdr.h"
#include "wire/libxdr.h"
#include "wire/recordkit.h"

namespace {

bool authCarriesBlock(int kind)
{
    // The test relies on the block kinds being consecutive values, so a new block kind has to lie
    // between these two constants or be added here. Coding, freeing and sizing of the credential
    // ask this one function and so agree.
    return kind >= QRM_AUTH_BLOCK2 && kind <= QRM_AUTH_BLOCK4;
}

// A byte block of exactly the announced length at most, decoded into a fresh buffer
// of that length (bounded by the bytes left first). On a failed decode the buffer is
// released and *data is null again.
bool_t lengthBoundBlock(XDR *xdrs, int len, char **data)
{
    switch (xdrs->x_op) {
    case XDR_FREE:
        std::free(*data);
        *data = nullptr;
        return 1;
    case XDR_ENCODE:
        // A null pointer is acceptable only with length 0, because xdr_bytes would otherwise read
        // from it.
        if (len < 0 || (len > 0 && *data == nullptr))
            return 0;
        break;
    case XDR_DECODE:
        *data = nullptr;
        if (len < 0 || !kiv::xdrFits(xdrs, len, 1))
            return 0;
        // At least one byte is allocated, so null can only mean failure even for length 0. Since
        // *data is not null afterwards, xdr_bytes fills this buffer instead of allocating its own.
        if ((*data = static_cast<char *>(std::malloc(len > 0 ? len : 1))) == nullptr)
            return 0;
        break;
    }
    u_int n = static_cast<u_int>(len);
    // xdr_bytes writes a count word of its own, so the length travels twice when the caller has
    // already sent it. A block of 5 bytes goes out as the word 5, the word 5 again and 8 bytes of
    // padded data. On decode the inner count may not exceed len.
    if (xdr_bytes(xdrs, data, &n, static_cast<u_int>(len)))
        return 1;
    if (xdrs->x_op == XDR_DECODE) {
        std::free(*data);
        *data = nullptr;
    }
    return 0;
}

// Adapts xdr_int to the (stream, item, header) shape that kiv::xdrElement takes as its template
// argument. The header does not matter for a plain int.
bool_t intElement(XDR *xdrs, int *value, KIVHeader *)
{
    return xdr_int(xdrs, value);
}

bool_t paramEntryElement(XDR *xdrs, param_entry *entry, KIVHeader *)
{
    return xdr_param_entry(xdrs, entry);
}

// One stat member as one XDR int: cut to its low 32 bits on encode, sign-extended to
// the member's width on decode.
template <class M>
bool statMember(XDR *xdrs, M *member)
{
    // The detour through unsigned types makes the cut independent of the member's signedness. A
    // 32-bit uid of 4294967294 travels as -2, and the decode turns it back into 4294967294.
    int v = static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(*member)));
    if (!xdr_int(xdrs, &v))
        return false;
    if (xdrs->x_op == XDR_DECODE)
        *member = static_cast<M>(static_cast<long long>(v));
    return true;
}

}  // namespace

extern "C" {

// A null text has no wire form here, so encoding one fails. A record with an optional text must
// send a flag first and skip this call, as xdr_param_entry does.
bool_t xdr_var_string(XDR *xdrs, char **text)
{
    if (text == nullptr || (xdrs->x_op == XDR_ENCODE && *text == nullptr))
        return 0;
    return xdr_string2(xdrs, text);
}

bool_t xdr_var_string4CallZov(XDR *xdrs, char **text)
{
    return xdr_var_string(xdrs, text);
}

bool_t xdr_lenData(XDR *xdrs, lenData *ld)
{
    if (ld == nullptr)
        return 0;
    // Freeing goes by the pointer alone and ignores len, so it also works on a record whose length
    // is 0.
    if (xdrs->x_op == XDR_FREE) {
        std::free(ld->data);
        ld->data = nullptr;
        return 1;
    }
    if (!xdr_int(xdrs, &ld->len))
        return 0;
    // An empty block is the length word alone, without the second count that lengthBoundBlock
    // would add. Both directions have to take this shortcut, or the reader would be one word off.
    if (ld->len == 0) {
        if (xdrs->x_op == XDR_DECODE)
            ld->data = nullptr;
        return 1;
    }
    return lengthBoundBlock(xdrs, ld->len, &ld->data);
}

// The wire order is uid, gid, name, kind, credential, options. The kind decides whether the
// credential is a counted block or a single word, so it has to be coded before it.
bool_t xdr_qrmAuth(XDR *xdrs, qrmAuth *auth, KIVHeader *hdr)
{
    if (auth == nullptr)
        return 0;
    // Without a free direction of its own the block could not be released by the
    // generic free pass; it releases the credential bytes of kinds 2 to 4, wiped
    // first since they are a secret.
    if (xdrs->x_op == XDR_FREE) {
        if (authCarriesBlock(auth->kind)) {
            if (auth->kelpa.data != nullptr && auth->kelpa.len > 0)
                explicit_bzero(auth->kelpa.data, static_cast<size_t>(auth->kelpa.len));
            std::free(auth->kelpa.data);
            auth->kelpa.data = nullptr;
        }
        return 1;
    }
    bool decode = xdrs->x_op == XDR_DECODE;
    // The pointer is cleared before anything is read, so that the cleanup at the end frees null,
    // not a stale address, when the decode fails early.
    if (decode) {
        auth->qrmUserName[0] = '\0';
        auth->kelpa.data = nullptr;
    }
    // xdr_string wants the address of a pointer. As this one is not null, a decode writes into the
    // array itself, which therefore needs QRM_USER_NAME_LEN + 1 bytes for the closing NUL.
    char *name = auth->qrmUserName;
    int kind = auth->kind;
    bool ok = xdr_int(xdrs, &auth->uid) && xdr_int(xdrs, &auth->gid)
        && xdr_string(xdrs, &name, QRM_USER_NAME_LEN) && xdr_int(xdrs, &kind);
    if (ok) {
        auth->kind = static_cast<qrmAuthKind>(kind);
        if (authCarriesBlock(kind)) {
            if (decode)
                auth->kelpa.data = nullptr;
            ok = xdr_int(xdrs, &auth->kelpa.len)
                && lengthBoundBlock(xdrs, auth->kelpa.len, &auth->kelpa.data);
        } else {
            ok = kiv::xdrElement<intElement>(xdrs, &auth->kelpa.authWord, hdr);
        }
    }
    if (ok) {
        if (xdrs->x_op == XDR_ENCODE) {
            // Encoding sets this bit in the caller's record too, not just on the wire.
            auth->options |= 2;
            ok = xdr_int(xdrs, &auth->options);
        } else if (hdr != nullptr && hdr->version < 6) {
            auth->options = -1;
        } else {
            ok = xdr_int(xdrs, &auth->options);
        }
    }
    // The options word follows the block, so when it fails a complete block is still held and has
    // to be released here. If lengthBoundBlock itself failed, the pointer is already null.
    if (!ok && decode && authCarriesBlock(auth->kind)) {
        std::free(auth->kelpa.data);
        auth->kelpa.data = nullptr;
    }
    return ok;
}

int xdr_qrmAuthSize(const qrmAuth *auth)
{
    if (auth == nullptr)
        return 0;
    // Rounding down is made up for by the constants: a name of 5 characters counts as 4 here but
    // takes 8 bytes on the wire. The result is thus an upper estimate for sizing a buffer, not the
    // exact length.
    int name = static_cast<int>(strnlen(auth->qrmUserName, QRM_USER_NAME_LEN + 1)) & ~3;
    if (authCarriesBlock(auth->kind))
        return name + (auth->kelpa.len & ~3) + 48;
    return name + 44;
}

bool_t xdr_QRMlong(XDR *xdrs, long long *value)
{
    if (value == nullptr)
        return 0;
    // The high half goes first and carries the sign, the low half is unsigned. 5000000000 travels
    // as 1 and 705032704, and -2 as -1 and 4294967294. An unsigned low half keeps its top bit from
    // spreading into the high half when the two are joined.
    int high = static_cast<int>(*value >> 32);
    u_int low = static_cast<u_int>(*value);
    if (!xdr_int(xdrs, &high) || !xdr_u_int(xdrs, &low))
        return 0;
    if (xdrs->x_op == XDR_DECODE)
        *value = static_cast<long long>(static_cast<uint64_t>(static_cast<int64_t>(high)) << 32
                                        | low);
    return 1;
}

bool_t my_xdr_float(XDR *xdrs, float *value)
{
    return value != nullptr && xdr_float(xdrs, value);
}

bool_t xdr_ktext(XDR *xdrs, ktext *kt)
{
    if (kt == nullptr)
        return 0;
    // The bytes are an array inside the record, so there is nothing to release; xdr_bytes in its
    // free direction would call free on that array.
    if (xdrs->x_op == XDR_FREE)
        return 1;
    if (!xdr_int(xdrs, &kt->length))
        return 0;
    if (kt->length != 0) {
        char *dat = reinterpret_cast<char *>(kt->dat);
        u_int n = static_cast<u_int>(kt->length);
        // The ticket field holds 1250 bytes; a longer (or negative) length is refused
        // before anything is read into it.
        if (kt->length < 0 || kt->length > KTEXT_MAX_LEN
            || !xdr_bytes(xdrs, &dat, &n, static_cast<u_int>(kt->length))) {
            std::fprintf(stderr, "xdr_ktext: failed length %d\n", kt->length);
            return 0;
        }
    }
    if (xdrs->x_op == XDR_DECODE)
        kt->trailer = 0;
    return 1;
}


// Eleven words, 44 bytes, in this fixed order. Members not listed, such as st_blksize and
// st_blocks, are not sent, and a decode leaves them as they were.
bool_t xdr_stat(XDR *xdrs, struct stat *st)
{
    if (st == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE)
        return 1;
    return statMember(xdrs, &st->st_dev) && statMember(xdrs, &st->st_ino)
        && statMember(xdrs, &st->st_mode) && statMember(xdrs, &st->st_nlink)
        && statMember(xdrs, &st->st_uid) && statMember(xdrs, &st->st_gid)
        && statMember(xdrs, &st->st_rdev) && statMember(xdrs, &st->st_size)
        && statMember(xdrs, &st->st_atime) && statMember(xdrs, &st->st_mtime)
        && statMember(xdrs, &st->st_ctime);
}

int add_VarStringSet(VarStringSet *set, int id, const char *text)
{
    if (set == nullptr || set->count >= MAX_VARSTRINGSET || set->count < 0)
        return 0;
    // The set is append-only: an id that is already present gets a second entry. putstr_ supplies
    // the string that freeId_VarStringSet later releases.
    idString &e = set->entries[set->count++];
    e.id = id;
    e.str = putstr_(text);
    return e.str != nullptr ? 1 : 0;
}

void freeId_VarStringSet(VarStringSet *set)
{
    if (set == nullptr)
        return;
    // The clamp keeps the loop inside the array if count is damaged; a negative count simply frees
    // nothing.
    if (set->count > MAX_VARSTRINGSET)
        set->count = MAX_VARSTRINGSET;
    for (int i = 0; i < set->count; i++)
        kiv::freeString(&set->entries[i].str);
}

bool_t xdr_id_VarStringSet(XDR *xdrs, VarStringSet *set)
{
    if (set == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE) {
        freeId_VarStringSet(set);
        return 1;
    }
    // Clearing gives the entries null strings, so the cleanup after a partial decode can walk the
    // full count. It also forgets old pointers, so a set that still owns strings must be freed
    // before it is decoded into.
    if (xdrs->x_op == XDR_DECODE)
        std::memset(static_cast<void *>(set), 0, sizeof(*set));
    if (xdrs->x_op == XDR_ENCODE && (set->count < 0 || set->count > MAX_VARSTRINGSET))
        return 0;
    if (!xdr_int(xdrs, &set->count))
        return 0;
    // Each entry takes 8 bytes at least (its id and an empty string).
    if (xdrs->x_op == XDR_DECODE
        && (set->count < 0 || set->count > MAX_VARSTRINGSET
            || !kiv::xdrFits(xdrs, set->count, 8))) {
        set->count = 0;
        return 0;
    }
    for (int i = 0; i < set->count; i++) {
        if (!xdr_int(xdrs, &set->entries[i].id) || !xdr_var_string(xdrs, &set->entries[i].str)) {
            if (xdrs->x_op == XDR_DECODE) {
                freeId_VarStringSet(set);
                std::memset(static_cast<void *>(set), 0, sizeof(*set));
            }
            return 0;
        }
    }
    return 1;
}

// Codes a text inline if it is shorter than limit; otherwise an empty string takes its place and
// the text goes into the set under id. With limit 256, 255 characters stay inline and 256 move to
// the set. The set must therefore be encoded after the texts that may spill into it, and a full
// set fails the encode. Decoding does not consult the set: the caller has to look up id there.
bool_t xdr_longer_stringNew(XDR *xdrs, char *text, VarStringSet *set, int id, int limit)
{
    if (text == nullptr || limit < 0)
        return 0;
    switch (xdrs->x_op) {
    case XDR_FREE:
        // The text is the caller's own buffer, which xdr_string would try to free.
        return 1;
    case XDR_ENCODE:
        if (std::strlen(text) >= static_cast<size_t>(limit)) {
            char empty[] = "";
            char *e = empty;
            return add_VarStringSet(set, id, text)
                && xdr_string(xdrs, &e, static_cast<u_int>(limit));
        }
        return xdr_string(xdrs, &text, static_cast<u_int>(limit));
    case XDR_DECODE:
        text[0] = '\0';
        return xdr_string(xdrs, &text, static_cast<u_int>(limit));
    }
    return 0;
}

bool_t xdr_longer_string(XDR *xdrs, char *text, VarStringSet *set, int id)
{
    return xdr_longer_stringNew(xdrs, text, set, id, 256);
}

bool_t xdr_param_entry(XDR *xdrs, param_entry *entry)
{
    return kiv::xdrRecord(xdrs, entry, [&] {
        // The flags are rebuilt from the pointers, so whatever the caller stored there is
        // overwritten. An entry with a value and no extra sends just PARAM_HAS_VALUE, and the
        // reader then expects one string after the key. The key has no flag and must not be null
        // on encode.
        if (xdrs->x_op == XDR_ENCODE)
            entry->flags = (entry->value != nullptr ? PARAM_HAS_VALUE : 0)
                | (entry->extra != nullptr ? PARAM_HAS_EXTRA : 0);
        return xdr_int(xdrs, &entry->flags) && xdr_var_string(xdrs, &entry->key)
            && (!kiv::xdrWhen(xdrs, entry->flags & PARAM_HAS_VALUE)
                || xdr_var_string(xdrs, &entry->value))
            && (!kiv::xdrWhen(xdrs, entry->flags & PARAM_HAS_EXTRA)
                || xdr_var_string(xdrs, &entry->extra));
    });
}

int xdrsize_param_entry(const param_entry *entry)
{
    if (entry == nullptr)
        return 0;
    return 4 + kiv::xdrsizeString(entry->key) + kiv::xdrsizeString(entry->value)
        + kiv::xdrsizeString(entry->extra);
}

bool_t xdr_PKVPs(XDR *xdrs, PKVPs *p, KIVHeader *hdr)
{
    // Each entry is at least a length word, the flags and an empty key.
    return kiv::xdrRecord(xdrs, p, [&] {
        return xdr_int(xdrs, &p->count) && xdr_var_string(xdrs, &p->name)
            && kiv::xdrListEntries<paramEntryElement>(xdrs, &p->count, &p->entries, hdr,
                                                      kiv::XdrList::Elements, 12);
    });
}

int xdrsize_PKVPs(const PKVPs *p)
{
    if (p == nullptr)
        return 0;
    int total = kiv::xdrsizeString(p->name) + 4;
    // The 4 added per entry is the length word in front of a list element, and the 4 above is the
    // count. A null array counts as empty whatever count says.
    for (int i = 0; p->entries != nullptr && i < p->count; i++)
        total += xdrsize_param_entry(&p->entries[i]) + 4;
    return total;
}

}  // extern "C"
