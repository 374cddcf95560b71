/*
 * Converts the small query and control records between C structs and their XDR wire form, and
 * sizes and releases them. Apart from the registration request and the single host, the codecs
 * hand a field-coding lambda and a clear function to xdrClearedRecord; the lambdas share
 * codeStrings, codePairs and allocArray for counted data. A count is coded before its array and
 * later drives sizing and release, so clear functions free the entries before they reset the
 * count. The host-information reply adds one dependency: each host has as many values as the reply
 * has index names, so the names must be coded before the hosts.
 */
#include "wire/register.h"

#include <cstdlib>
#include <cstring>

#include "wire/codecparts.h"
#include "wire/recordkit.h"

namespace {

using kiv::freeString;
using kiv::freeStringArray;
using kiv::xdrsizeString;
using kiv::xdrsizeStrings;
using kiv::parts::xdrClearedRecord;

// Smallest wire sizes of list entries: a string, a tagged value, a string and int
// pair, a logged-on user (three strings), an element (its length word).
constexpr u_int kMinString = 4;
constexpr u_int kMinValue = 8;
constexpr u_int kMinPair = 8;
constexpr u_int kMinUser = 12;
constexpr u_int kMinElement = 4;

// Decode side of an array of count entries of at least minBytes each, bounded by
// the bytes left; extra zeroed slots follow (a null end mark). A count below 1
// allocates nothing; a negative count fails when negativeFails is set.
template <class E>
bool allocArray(XDR *xdrs, int count, E **array, u_int minBytes, int extra = 0,
                bool negativeFails = false)
{
    *array = nullptr;
    // Without negativeFails a negative count passes as an empty list: the array stays null and
    // later loops up to the count do nothing.
    if (count < 0)
        return !negativeFails;
    // Zero skips the extra slots too, so an empty list has a null array rather than a lone end
    // mark; readers must look at the count or the pointer first.
    if (count == 0)
        return true;
    // The count comes off the wire, so it is checked before it sizes an allocation. With minBytes
    // 8 and 40 bytes left, a count of 6 would need 48 and is refused.
    if (!kiv::xdrFits(xdrs, count, minBytes))
        return false;
    *array = static_cast<E *>(std::calloc(static_cast<size_t>(count) + extra, sizeof(E)));
    return *array != nullptr;
}

// The count entries of a bare string list whose count is already coded.
bool codeStrings(XDR *xdrs, int count, char ***array, int extra = 0, bool negativeFails = false)
{
    // The slots start out null, so when a string fails part-way the clear function can still walk
    // the whole list.
    if (xdrs->x_op == XDR_DECODE) {
        if (!allocArray(xdrs, count, array, kMinString, extra, negativeFails))
            return false;
    } else if (count > 0 && *array == nullptr) {
        // A positive count without an array would make the loop below index a null pointer.
        return false;
    }
    for (int i = 0; i < count; i++)
        if (!xdr_string2(xdrs, &(*array)[i]))
            return false;
    return true;
}

// A table of count name and int pairs.
bool codePairs(XDR *xdrs, int *count, char ***names, int **values)
{
    if (!xdr_int(xdrs, count))
        return false;
    if (xdrs->x_op == XDR_DECODE) {
        // Both checks run before any pair is read, so each measures whole pairs: 3 pairs need 24
        // bytes left, for the names and again for the values.
        if (!allocArray(xdrs, *count, names, kMinPair)
            || !allocArray(xdrs, *count, values, kMinPair))
            return false;
    } else if (*count > 0 && (*names == nullptr || *values == nullptr)) {
        return false;
    }
    // Names and values alternate on the wire, although in memory they are two parallel arrays.
    for (int i = 0; i < *count; i++)
        if (!(xdr_string2(xdrs, &(*names)[i]) && xdr_int(xdrs, &(*values)[i])))
            return false;
    return true;
}

void freePairs(int *count, char ***names, int **values)
{
    // Needs the count as it was coded, so the count is zeroed last.
    freeStringArray(names, *count);
    std::free(*values);
    *values = nullptr;
    *count = 0;
}

// Releases the string of each tagged value of a host entry, then the value array.
void freeValues(dak_value **values, int n)
{
    if (*values == nullptr)
        return;
    // The tag decides what is released: str is touched only for a string value, so type must still
    // be intact here.
    for (int i = 0; i < n; i++)
        if ((*values)[i].type == DAK_VALUE_STRING)
            freeString(&(*values)[i].value.str);
    std::free(*values);
    *values = nullptr;
}

int sizeValues(const dak_value *values, int n)
{
    int total = 0;
    // A missing array adds nothing, even when n is above 0.
    if (values != nullptr)
        for (int i = 0; i < n; i++)
            total += xdrsize_dak_value(&values[i]);
    return total;
}

// Serves the free direction of the request. The callbacks pointer is dropped without a free
// because the table belongs to the client library; minutes keeps its value.
dak_registerreq *clearRegisterreq(dak_registerreq *r)
{
    freeString(&r->name);
    freeString(&r->description);
    r->callbacks = nullptr;
    r->flags = 0;
    return r;
}

dak_hostinforeq *clearHostinforeq(dak_hostinforeq *r)
{
    freeString(&r->requirement);
    // hostCount covers the names only; the end mark of a decoded list is null and needs no
    // release.
    freeStringArray(&r->hosts, r->hostCount);
    r->hostCount = 0;
    return r;
}

dak_hostinfo_reply *clearHostinfoReply(dak_hostinfo_reply *r)
{
    // Every host holds indexCount values, so the number is saved before indexCount is reset; a
    // negative count becomes 0.
    int values = r->indexCount > 0 ? r->indexCount : 0;
    freeStringArray(&r->indexNames, r->indexCount);
    if (r->hosts != nullptr) {
        // After a decode that stopped part-way the later hosts are still zeroed, and releasing
        // their null members does nothing.
        for (int i = 0; i < r->hostCount; i++) {
            freeString(&r->hosts[i].hostName);
            freeValues(&r->hosts[i].values, values);
        }
        std::free(r->hosts);
        r->hosts = nullptr;
    }
    r->indexCount = 0;
    r->hostCount = 0;
    return r;
}

dak_linger_control *clearLingerControl(dak_linger_control *r)
{
    freeStringArray(&r->firstNames, r->firstCount);
    freeStringArray(&r->secondNames, r->secondCount);
    r->firstCount = 0;
    r->secondCount = 0;
    return r;
}

setpass_req *clearSetpass(setpass_req *r)
{
    freeString(&r->user);
    if (r->data != nullptr) {
        // The wipe goes by length, not by strlen as wipeString does, so bytes after an embedded
        // zero are overwritten too. It must come before the free and before length is reset.
        if (r->length > 0)
            explicit_bzero(r->data, static_cast<size_t>(r->length));
        std::free(r->data);
        r->data = nullptr;
    }
    r->length = 0;
    return r;
}

// The decode of a registration request fills the holder's record without zeroing
// it (the client library's callback table stays); a failure releases what it read.
bool_t codeRegisterreq(XDR *xdrs, dak_registerreq *r)
{
    // Without this, a failure in the first string would free whatever description pointed to
    // before. Strings the record already held are dropped, not freed, so the holder must release
    // them beforehand.
    if (xdrs->x_op == XDR_DECODE) {
        r->name = nullptr;
        r->description = nullptr;
    }
    // Both ints are coded whatever flags says, so minutes takes its word even when flag 0x2 is not
    // set.
    if (xdr_string2(xdrs, &r->name) && xdr_string2(xdrs, &r->description)
        && xdr_int(xdrs, &r->flags) && xdr_int(xdrs, &r->minutes))
        return 1;
    // Releases by hand instead of calling clearRegisterreq, which would also null the callbacks
    // pointer that has to survive a failed decode.
    if (xdrs->x_op == XDR_DECODE) {
        freeString(&r->name);
        freeString(&r->description);
        r->flags = 0;
        r->minutes = 0;
    }
    return 0;
}

// The client entry and the logged-on user: three strings, in order.
template <class T>
bool_t codeThreeTexts(XDR *xdrs, T *r, T *(*clear)(T *))
{
    // Only the member names matter, so one template fits both records; each caller supplies the
    // clear function of its own type.
    return xdrClearedRecord(xdrs, r, clear, [&] {
        return xdr_string2(xdrs, &r->text1) && xdr_string2(xdrs, &r->text2)
            && xdr_string2(xdrs, &r->text3);
    });
}

template <class T>
int sizeThreeTexts(const T *r)
{
    if (r == nullptr)
        return 0;
    return xdrsizeString(r->text1) + xdrsizeString(r->text2) + xdrsizeString(r->text3);
}

}  // namespace

extern "C" {

bool_t xdr_dak_registerreq(XDR *xdrs, dak_registerreq *r, struct header *hdr)
{
    if (xdrs == nullptr || r == nullptr)
        return 0;
    // Freeing is settled here because codeRegisterreq only encodes and decodes.
    if (xdrs->x_op == XDR_FREE) {
        clearRegisterreq(r);
        return 1;
    }
    return codeRegisterreq(xdrs, r);
}

int xdrsize_dak_registerreq(const dak_registerreq *r)
{
    if (r == nullptr)
        return 0;
    // The 8 is flags and minutes, 4 bytes each.
    return xdrsizeString(r->name) + xdrsizeString(r->description) + 8;
}

bool_t xdr_dak_masterlist(XDR *xdrs, dak_masterlist *r, struct header *hdr)
{
    // The last argument of codeStrings makes a negative host count fail the decode, so a decoded
    // hostCount is 0 or more.
    return xdrClearedRecord(xdrs, r, dak_clear_masterlist, [&] {
        return xdr_string2(xdrs, &r->text1) && xdr_int(xdrs, &r->hostCount)
            && codeStrings(xdrs, r->hostCount, &r->hosts, 0, true);
    });
}

int xdrsize_dak_masterlist(const dak_masterlist *r)
{
    if (r == nullptr)
        return 0;
    // The 4 is the word of hostCount.
    return xdrsizeString(r->text1) + 4 + xdrsizeStrings(r->hosts, r->hostCount);
}

bool_t xdr_dak_hosttypes(XDR *xdrs, dak_hosttypes *r, struct header *hdr)
{
    // No extra slot is asked for, so the decoded list has no end mark and must be read by
    // typeCount.
    return xdrClearedRecord(xdrs, r, dak_clear_hosttypes, [&] {
        return xdr_int(xdrs, &r->typeCount) && codeStrings(xdrs, r->typeCount, &r->types, 0, true);
    });
}

int xdrsize_dak_hosttypes(const dak_hosttypes *r)
{
    if (r == nullptr)
        return 0;
    return 4 + xdrsizeStrings(r->types, r->typeCount);
}

// A decoded host list has one slot more than hostCount, left null as its end mark.
bool_t xdr_dak_hostinforeq(XDR *xdrs, dak_hostinforeq *r, struct header *hdr)
{
    // The end mark exists in memory only: 2 hosts give 3 slots, but 2 strings on the wire.
    return xdrClearedRecord(xdrs, r, clearHostinforeq, [&] {
        return xdr_string2(xdrs, &r->requirement) && xdr_int(xdrs, &r->hostCount)
            && codeStrings(xdrs, r->hostCount, &r->hosts, 1, true);
    });
}

// Counts the hostCount entries that are sent.
int xdrsize_dak_hostinforeq(const dak_hostinforeq *r)
{
    if (r == nullptr)
        return 0;
    return xdrsizeString(r->requirement) + 4 + xdrsizeStrings(r->hosts, r->hostCount);
}

bool_t xdr_dak_hostinfo(XDR *xdrs, dak_hostinfo *r, struct header *hdr, dak_hostinfo_reply *reply)
{
    if (xdrs == nullptr || r == nullptr || reply == nullptr)
        return 0;
    // A host does not carry its own value count. With an indexCount of 3 it is a name, a number
    // and 3 tagged values; a negative count is taken as 0.
    const int n = reply->indexCount > 0 ? reply->indexCount : 0;
    auto clear = [&] {
        freeString(&r->hostName);
        freeValues(&r->values, n);
    };
    if (xdrs->x_op == XDR_FREE) {
        clear();
        return 1;
    }
    bool ok = xdr_string2(xdrs, &r->hostName) && xdr_int(xdrs, &r->number);
    // Decoding makes n zeroed values, or a null array when n is 0. Encoding refuses a missing
    // array only when there are values to send.
    if (ok && xdrs->x_op == XDR_DECODE)
        ok = allocArray(xdrs, n, &r->values, kMinValue);
    else if (ok && n > 0 && r->values == nullptr)
        ok = false;
    for (int i = 0; ok && i < n; i++)
        ok = xdr_dak_value(xdrs, &r->values[i]);
    // Only a decode cleans up; after a failed encode the record still belongs to the caller and
    // stays as it was.
    if (!ok && xdrs->x_op == XDR_DECODE)
        clear();
    return ok;
}

bool_t xdr_dak_hostinfo_reply(XDR *xdrs, dak_hostinfo_reply *r, struct header *hdr)
{
    return xdrClearedRecord(xdrs, r, clearHostinfoReply, [&] {
        // The index names go first, since their count tells how many values to read for each host.
        if (!(xdr_int(xdrs, &r->indexCount)
              && codeStrings(xdrs, r->indexCount, &r->indexNames, 1, true)
              && xdr_int(xdrs, &r->hostCount)))
            return false;
        if (xdrs->x_op == XDR_DECODE) {
            // Each host travels as an element, so its length word alone sets the 4-byte minimum.
            // The one extra slot becomes the zeroed end record.
            if (!allocArray(xdrs, r->hostCount, &r->hosts, kMinElement, 1, true))
                return false;
        } else if (r->hostCount > 0 && r->hosts == nullptr) {
            return false;
        }
        // The reply itself is passed along as context; xdr_dak_hostinfo takes indexCount from it.
        for (int i = 0; i < r->hostCount; i++)
            if (!kiv::xdrElementCtx<xdr_dak_hostinfo>(xdrs, &r->hosts[i], hdr, r))
                return false;
        return true;
    });
}

int xdrsize_dak_hostinfo_reply(const dak_hostinfo_reply *r)
{
    if (r == nullptr)
        return 0;
    // The 8 is the two counts.
    int total = 8 + xdrsizeStrings(r->indexNames, r->indexCount);
    // The 8 for each host is its element length word and its number, so 2 hosts add 16 bytes
    // besides their names and values.
    if (r->hosts != nullptr)
        for (int i = 0; i < r->hostCount; i++)
            total += xdrsizeString(r->hosts[i].hostName) + 8
                + sizeValues(r->hosts[i].values, r->indexCount);
    return total;
}

bool_t xdr_dak_hostsummary(XDR *xdrs, dak_hostsummary *r, struct header *hdr)
{
    return xdrClearedRecord(xdrs, r, dak_clear_hostsummary, [&] {
        return xdr_int(xdrs, &r->number)
            && codePairs(xdrs, &r->firstCount, &r->firstNames, &r->firstValues)
            && codePairs(xdrs, &r->secondCount, &r->secondNames, &r->secondValues);
    });
}

int xdrsize_dak_hostsummary(const dak_hostsummary *r)
{
    if (r == nullptr)
        return 0;
    // The 12 is number and the two counts. With 2 first pairs and 3 second pairs the values add 8
    // and 12, giving 32 plus the strings.
    int total = 12 + xdrsizeStrings(r->firstNames, r->firstCount)
        + xdrsizeStrings(r->secondNames, r->secondCount);
    // codePairs accepts a negative count when decoding, and such a count must not lower the total.
    if (r->firstCount > 0)
        total += 4 * r->firstCount;
    if (r->secondCount > 0)
        total += 4 * r->secondCount;
    return total;
}

bool_t xdr_dak_linger_control(XDR *xdrs, struct dak_linger_control *r, struct header *hdr)
{
    // Both counts travel ahead of both lists, which is why codeStrings expects its count to be
    // coded already. Here a negative count is accepted and means an empty list.
    return xdrClearedRecord(xdrs, r, clearLingerControl, [&] {
        return xdr_int(xdrs, &r->action) && xdr_int(xdrs, &r->firstCount)
            && xdr_int(xdrs, &r->secondCount)
            && codeStrings(xdrs, r->firstCount, &r->firstNames)
            && codeStrings(xdrs, r->secondCount, &r->secondNames);
    });
}

int xdrsize_dak_linger_control(const struct dak_linger_control *r)
{
    if (r == nullptr)
        return 0;
    return 12 + xdrsizeStrings(r->firstNames, r->firstCount)
        + xdrsizeStrings(r->secondNames, r->secondCount);
}

bool_t xdr_dak_controlhostreq(XDR *xdrs, dak_controlhostreq *r, struct header *hdr)
{
    return xdrClearedRecord(xdrs, r, dak_clear_controlhostreq, [&] {
        return xdr_string2(xdrs, &r->hostName) && xdr_int(xdrs, &r->operation)
            && xdr_string2(xdrs, &r->text1);
    });
}

int xdrsize_dak_controlhostreq(const dak_controlhostreq *r)
{
    if (r == nullptr)
        return 0;
    // The 4 is the operation word.
    return xdrsizeString(r->hostName) + xdrsizeString(r->text1) + 4;
}

// The password bytes travel as fixed-length opaque data after their count.
bool_t xdr_setpass_req(XDR *xdrs, setpass_req *r, struct header *hdr)
{
    return xdrClearedRecord(xdrs, r, clearSetpass, [&] {
        if (!(xdr_string2(xdrs, &r->user) && xdr_int(xdrs, &r->length)))
            return false;
        if (xdrs->x_op == XDR_DECODE) {
            // Asks whether one entry of length bytes is left. A decoded password must have at
            // least one byte.
            if (r->length < 1 || !kiv::xdrFits(xdrs, 1, static_cast<u_int>(r->length)))
                return false;
            // The extra zero byte ends the data, so it can also be read as a C string.
            r->data = static_cast<char *>(std::calloc(static_cast<size_t>(r->length) + 1, 1));
            if (r->data == nullptr)
                return false;
        } else if (r->length > 0 && r->data == nullptr) {
            return false;
        }
        // When encoding, a length of 0 or less sends the count word and no data.
        return r->length <= 0 || xdr_opaque(xdrs, r->data, static_cast<u_int>(r->length));
    });
}

int xdrsize_setpass_req(const setpass_req *r)
{
    if (r == nullptr)
        return 0;
    int total = xdrsizeString(r->user) + 4;
    // Opaque data is padded to XDR's 4-byte unit: a length of 5 counts as 8, a length of 8 stays
    // 8.
    if (r->length > 0)
        total += (r->length + 3) & ~3;
    return total;
}

bool_t xdr_dak_clientinfo(XDR *xdrs, dak_clientinfo *r, struct header *hdr)
{
    return codeThreeTexts(xdrs, r, dak_clear_clientinfo);
}

int xdrsize_dak_clientinfo(const dak_clientinfo *r)
{
    return sizeThreeTexts(r);
}

bool_t xdr_dak_client_info_reply(XDR *xdrs, dak_client_info_reply *r, struct header *hdr)
{
    // The header is required in every direction, the free one included; dak_clear_clientInfoReply
    // releases a reply without one.
    if (hdr == nullptr)
        return 0;
    return xdrClearedRecord(xdrs, r, dak_clear_clientInfoReply, [&] {
        return kiv::xdrCountedList<xdr_dak_clientinfo>(xdrs, &r->clientCount, &r->clientInfos, hdr,
                                                       kiv::XdrList::Elements, kMinElement);
    });
}

int xdrsize_dak_client_info_reply(const dak_client_info_reply *r)
{
    if (r == nullptr)
        return 0;
    int total = 4;
    // Clients are sent as elements, hence 4 more bytes each for the length word.
    if (r->clientInfos != nullptr)
        for (int i = 0; i < r->clientCount; i++)
            total += xdrsize_dak_clientinfo(&r->clientInfos[i]) + 4;
    return total;
}

bool_t xdr_dak_logon_user4win(XDR *xdrs, dak_logon_user4win *r, struct header *hdr)
{
    return codeThreeTexts(xdrs, r, dak_clearlogonuser);
}

int xdrsize_dak_logon_user4win(const dak_logon_user4win *r)
{
    return sizeThreeTexts(r);
}

// Every user is a record of its own, allocated before it is decoded.
bool_t xdr_dak_logon_user4win_reply(XDR *xdrs, dak_logon_user4win_reply *r, struct header *hdr)
{
    if (hdr == nullptr)
        return 0;
    return xdrClearedRecord(xdrs, r, dak_clearlogonuserreply, [&] {
        // Users follow the count in bare form, without length words, so the smallest entry is
        // three empty strings, or 12 bytes.
        return xdr_int(xdrs, &r->userCount)
            && kiv::parts::xdrItemEntries<xdr_dak_logon_user4win>(
                   xdrs, &r->userCount, &r->users, hdr, kiv::XdrList::Bare, dak_clearlogonuser,
                   kMinUser);
    });
}

int xdrsize_dak_logon_users4win_reply(const dak_logon_user4win_reply *r)
{
    if (r == nullptr)
        return 0;
    int total = 4;
    // Nothing is added per user beyond its strings, because bare entries have no length word.
    if (r->users != nullptr)
        for (int i = 0; i < r->userCount; i++)
            total += xdrsize_dak_logon_user4win(r->users[i]);
    return total;
}

bool_t xdr_dak_logon_user4win_req(XDR *xdrs, dak_logon_user4win_req *r, struct header *hdr)
{
    if (hdr == nullptr)
        return 0;
    return xdrClearedRecord(xdrs, r, dak_clearlogonuserreq, [&] {
        return xdr_string2(xdrs, &r->text1) && xdr_string2(xdrs, &r->text2);
    });
}

int xdrsize_dak_logon_user4win_req(const dak_logon_user4win_req *r)
{
    if (r == nullptr)
        return 0;
    return xdrsizeString(r->text1) + xdrsizeString(r->text2);
}

dak_controlhostreq *dak_clear_controlhostreq(dak_controlhostreq *r)
{
    return kiv::clearStrings(r, &dak_controlhostreq::hostName, &dak_controlhostreq::text1);
}

dak_clientinfo *dak_clear_clientinfo(dak_clientinfo *r)
{
    return kiv::clearStrings(r, &dak_clientinfo::text1, &dak_clientinfo::text2,
                             &dak_clientinfo::text3);
}

void dak_free_clientinfo_array(dak_clientinfo **array, int count)
{
    if (array == nullptr || *array == nullptr)
        return;
    // The records lie inside the array itself, so each is cleared but not freed; one free below
    // releases them all.
    for (int i = 0; i < count; i++)
        dak_clear_clientinfo(&(*array)[i]);
    std::free(*array);
    *array = nullptr;
}

dak_client_info_reply *dak_clear_clientInfoReply(dak_client_info_reply *r)
{
    if (r == nullptr)
        return nullptr;
    dak_free_clientinfo_array(&r->clientInfos, r->clientCount);
    r->clientCount = 0;
    return r;
}

dak_logon_user4win_req *dak_clearlogonuserreq(dak_logon_user4win_req *r)
{
    return kiv::clearStrings(r, &dak_logon_user4win_req::text1, &dak_logon_user4win_req::text2);
}

void dak_freelogonuserreq(dak_logon_user4win_req *r)
{
    // Null is accepted: the clear function returns it and free ignores it.
    std::free(dak_clearlogonuserreq(r));
}

dak_logon_user4win *dak_clearlogonuser(dak_logon_user4win *r)
{
    return kiv::clearStrings(r, &dak_logon_user4win::text1, &dak_logon_user4win::text2,
                             &dak_logon_user4win::text3);
}

void dak_freelogonuser(dak_logon_user4win *r)
{
    std::free(dak_clearlogonuser(r));
}

dak_logon_user4win_reply *dak_clearlogonuserreply(dak_logon_user4win_reply *r)
{
    if (r == nullptr)
        return nullptr;
    if (r->userCount > 0 && r->users != nullptr) {
        // Slots that are still null, as after an incomplete decode, pass through dak_freelogonuser
        // without effect.
        for (int i = 0; i < r->userCount; i++)
            dak_freelogonuser(r->users[i]);
        r->userCount = 0;
        std::free(r->users);
        r->users = nullptr;
    }
    return r;
}

void dak_freelogonuserreply(dak_logon_user4win_reply *r)
{
    std::free(dak_clearlogonuserreply(r));
}

dak_masterlist *dak_clear_masterlist(dak_masterlist *r)
{
    if (r == nullptr)
        return nullptr;
    freeString(&r->text1);
    freeStringArray(&r->hosts, r->hostCount);
    r->hostCount = 0;
    return r;
}

dak_hosttypes *dak_clear_hosttypes(dak_hosttypes *r)
{
    if (r == nullptr)
        return nullptr;
    freeStringArray(&r->types, r->typeCount);
    r->typeCount = 0;
    return r;
}

dak_hostsummary *dak_clear_hostsummary(dak_hostsummary *r)
{
    if (r == nullptr)
        return nullptr;
    r->number = 0;
    freePairs(&r->firstCount, &r->firstNames, &r->firstValues);
    freePairs(&r->secondCount, &r->secondNames, &r->secondValues);
    return r;
}

void dak_free_hostinfo(dak_hostinfo *hosts, int count, char **attrNames)
{
    // Counts the names while freeing them, since no index count is passed in. Names "a", "b" and a
    // null give 2, so the array must be null-ended and match the values of each host.
    int names = 0;
    if (attrNames != nullptr) {
        while (attrNames[names] != nullptr)
            std::free(attrNames[names++]);
        std::free(attrNames);
    }
    // The names are already released at this point, so they go even when there are no hosts.
    if (hosts == nullptr)
        return;
    for (int i = 0; i < count; i++) {
        freeString(&hosts[i].hostName);
        freeValues(&hosts[i].values, names);
    }
    // Both arrays were passed by value, so the caller's own pointers are stale after this and must
    // not be used again.
    std::free(hosts);
}

}  // extern "C"
