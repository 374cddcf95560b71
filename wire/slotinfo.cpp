/*
 * Encodes, decodes, frees and measures the records of distance, slot and allocation queries in XDR
 * form. The direction comes from the stream's x_op, so one field sequence in each codec serves
 * encoding, decoding and freeing, and the order of calls in it is the wire order. Codecs of outer
 * records hand the codec of the inner record to a counted list, which carries the count ahead of
 * the entries. The size functions mirror that nesting and add up the bytes of strings, numbers and
 * counts. The clear functions release what a record owns but not the record itself, and several
 * codecs pass theirs to xdrClearedRecord.
 */
#include "wire/slotinfo.h"

#include "wire/codecparts.h"

using kiv::xdrsizeString;
using kiv::XdrList;
using kiv::freeString;
using kiv::parts::xdrClearedRecord;

namespace {

// One host's slots, bare inside its list: name, then two numbers. The list's own
// free and failure paths release the name.
bool_t xdrHostSlot(XDR *xdrs, dak_hostslotinfo *e)
{
    // The && chain stops at the first field that fails, so a broken stream is not read any further
    // for this entry.
    return xdr_string2(xdrs, &e->hostName) && xdr_int(xdrs, &e->value1)
        && xdr_int(xdrs, &e->value2);
}

// The 8 covers the two numbers, 4 bytes each. There is no null check because sumOf passes
// addresses of array elements.
int sizeHostSlot(const dak_hostslotinfo *e)
{
    return xdrsizeString(e->hostName) + 8;
}

// Smallest wire forms of list entries, which bound a peer's counts.
constexpr u_int kMinHostSlotBytes = 12;     // empty name, two numbers
// Each minimum adds up the words an entry cannot do without. Here the name's length word and the
// host count give 4 + 4; a group slot needs 4 + 4 + 4.
constexpr u_int kMinSlotGroupBytes = 8;     // empty name, no hosts
constexpr u_int kMinGroupSlotBytes = 12;    // two empty texts, a number
constexpr u_int kMinAllocInfoBytes = 8;     // empty name, no entries

// Adds up size() over an array of records held by value. A null array gives 0 whatever the count
// says, which matters because some clear functions null the array and leave the count standing. A
// zero or negative count also gives 0.
template <class T, class Size>
int sumOf(const T *items, int count, Size size)
{
    int total = 0;
    if (items != nullptr)
        for (int i = 0; i < count; i++)
            total += size(&items[i]);
    return total;
}

}  // namespace

extern "C" {

// Works on the address of a pointer, the form in which the distance request's list holds its
// pairs. The body only sees the record that xdrPointer passes to it.
bool_t xdr_dak_hostpair(XDR *xdrs, dak_hostpair **pair, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    return kiv::xdrPointer(xdrs, pair, [&](dak_hostpair *p) {
        return xdr_string2(xdrs, &p->host1) && xdr_string2(xdrs, &p->host2);
    });
}

// The pairs travel as elements, each behind its own length word, so 4 bytes is the least a pair
// can take and serves as the bound for the count.
bool_t xdr_dak_distancereq(XDR *xdrs, dak_distancereq *req, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    return kiv::xdrRecord(xdrs, req, [&] {
        return xdr_string2(xdrs, &req->text)
            && kiv::xdrCountedList<xdr_dak_hostpair>(xdrs, &req->pairCount, &req->pairs, hdr,
                                                     XdrList::Elements, 4);
    });
}

// The trailing number follows a list of variable length, so it can only be found once every host
// name has been read.
bool_t xdr_dak_hostslotinfo4group_req(XDR *xdrs, dak_hostslotinfo4group_req *req,
                                      struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    return kiv::xdrRecord(xdrs, req, [&] {
        return xdr_string2(xdrs, &req->groupName)
            && kiv::parts::xdrStrings(xdrs, &req->hostCount, &req->hostNames)
            && xdr_int(xdrs, &req->value);
    });
}

// The list is bare: the entries follow the count directly, with no length word of their own. The
// header argument is null because xdrHostSlot takes none. Two entries with empty names make a
// reply of 4 + 4 + 2 * 12 = 32 bytes.
bool_t xdr_dak_hostslotinfo4group_reply(XDR *xdrs, dak_hostslotinfo4group_reply *reply)
{
    if (xdrs == nullptr)
        return 0;
    return xdrClearedRecord(xdrs, reply, dak_clear_hostslotinfo4groupReply, [&] {
        return xdr_int(xdrs, &reply->value)
            && kiv::xdrCountedList<xdrHostSlot>(xdrs, &reply->entryCount, &reply->entries,
                                                nullptr, XdrList::Bare, kMinHostSlotBytes);
    });
}

// Serves as a codec of its own and as the entry codec of the second reply form. A change to its
// fields therefore changes that reply too, and must be matched in kMinSlotGroupBytes and in the
// size function.
bool_t xdr_dak_hostslotinfo4group(XDR *xdrs, dak_hostslotinfo4group *group)
{
    if (xdrs == nullptr)
        return 0;
    return xdrClearedRecord(xdrs, group, dak_clear_hostslotinfo4group, [&] {
        return xdr_string2(xdrs, &group->groupName)
            && kiv::xdrCountedList<xdrHostSlot>(xdrs, &group->entryCount, &group->entries,
                                                nullptr, XdrList::Bare, kMinHostSlotBytes);
    });
}

// Lists nest two deep here: each group brings its own host count and hosts. A group's length is
// thus known only after its hosts are read, and one failing host fails the whole reply.
bool_t xdr_dak_hostslotinfo4group2_reply(XDR *xdrs, dak_hostslotinfo4group2_reply *reply)
{
    if (xdrs == nullptr)
        return 0;
    return xdrClearedRecord(xdrs, reply, dak_clear_hostslotinfo4group2_reply, [&] {
        return xdr_int(xdrs, &reply->value)
            && kiv::xdrCountedList<xdr_dak_hostslotinfo4group>(xdrs, &reply->groupCount,
                                                               &reply->groups, nullptr,
                                                               XdrList::Bare, kMinSlotGroupBytes);
    });
}

bool_t xdr_dak_consumerhostallocinfo_req(XDR *xdrs, dak_consumerhostallocinfo_req *req)
{
    if (xdrs == nullptr)
        return 0;
    return xdrClearedRecord(xdrs, req, dak_clear_consumerhostallocinfo_req, [&] {
        return xdr_string2(xdrs, &req->consumerName) && xdr_int(xdrs, &req->value);
    });
}

// Entry codec of the consumer record's list. Its smallest form must stay in step with
// kMinGroupSlotBytes.
bool_t xdr_dak_hostgroupslotinfo(XDR *xdrs, dak_hostgroupslotinfo *e)
{
    if (xdrs == nullptr)
        return 0;
    return kiv::xdrRecord(xdrs, e, [&] {
        return xdr_string2(xdrs, &e->text1) && xdr_string2(xdrs, &e->text2)
            && xdr_int(xdrs, &e->value);
    });
}

bool_t xdr_dak_consumerhostallocinfo(XDR *xdrs, dak_consumerhostallocinfo *info)
{
    if (xdrs == nullptr)
        return 0;
    return xdrClearedRecord(xdrs, info, dak_clear_consumerhostallocinfo, [&] {
        return xdr_string2(xdrs, &info->consumerName)
            && kiv::xdrCountedList<xdr_dak_hostgroupslotinfo>(xdrs, &info->entryCount,
                                                              &info->entries, nullptr,
                                                              XdrList::Bare, kMinGroupSlotBytes);
    });
}

// The reply has no number ahead of its list, unlike the two slot replies, so its fixed part is
// just the 4-byte record count.
bool_t xdr_dak_consumerhostallocinfo_reply(XDR *xdrs, dak_consumerhostallocinfo_reply *reply)
{
    if (xdrs == nullptr)
        return 0;
    return xdrClearedRecord(xdrs, reply, dak_clear_consumerhostallocinfo_reply, [&] {
        return kiv::xdrCountedList<xdr_dak_consumerhostallocinfo>(
            xdrs, &reply->recordCount, &reply->records, nullptr, XdrList::Bare,
            kMinAllocInfoBytes);
    });
}

// The number goes first and the text second, the reverse of the consumer request; swapping them
// would break the wire form.
bool_t xdr_dak_resplan_inslots_req(XDR *xdrs, dak_resplan_inslots_req *req)
{
    if (xdrs == nullptr)
        return 0;
    return kiv::xdrRecord(xdrs, req, [&] {
        return xdr_int(xdrs, &req->value) && xdr_string2(xdrs, &req->text);
    });
}

bool_t xdr_dak_host_extend(XDR *xdrs, dak_host_extend *ext, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    return kiv::xdrRecord(xdrs, ext, [&] {
        if (!xdr_int(xdrs, &ext->present))
            return false;
        // Without the flag no text is on the wire, so encoding and decoding end here. Freeing goes
        // on regardless, so that a text held by a record whose flag is 0 is still released.
        if (ext->present == 0 && xdrs->x_op != XDR_FREE)
            return true;
        if (!xdr_string2(xdrs, &ext->text))
            return false;
        // Turns an empty text into null after decoding, so readers need to test only for null. The
        // first character may be read because the decode has just succeeded.
        if (xdrs->x_op == XDR_DECODE && ext->text[0] == '\0')
            freeString(&ext->text);
        return true;
    });
}

// Only a decoding stream is accepted; encoding and freeing streams get null. The pointer starts as
// null so that xdr_string2 is not given an indeterminate one to fill.
char *xdr_targethost_a(XDR *xdrs, struct header *hdr)
{
    if (xdrs == nullptr || xdrs->x_op != XDR_DECODE)
        return nullptr;
    char *host = nullptr;
    if (!xdr_string2(xdrs, &host))
        return nullptr;
    return host;
}

int xdrsize_dak_hostpair(const dak_hostpair *pair)
{
    if (pair == nullptr)
        return 0;
    return xdrsizeString(pair->host1) + xdrsizeString(pair->host2);
}

// The first 4 is the pair count, and the 4 in the loop is the length word of each element. A null
// pair adds just that word.
int xdrsize_dak_distancereq(const dak_distancereq *req)
{
    if (req == nullptr)
        return 0;
    int total = xdrsizeString(req->text) + 4;
    if (req->pairs != nullptr)
        for (int i = 0; i < req->pairCount; i++)
            total += xdrsize_dak_hostpair(req->pairs[i]) + 4;
    return total;
}

// One 4 stands for the host count and the other for the trailing number.
int xdrsize_dak_hostslotinfo4group_req(const dak_hostslotinfo4group_req *req)
{
    if (req == nullptr)
        return 0;
    return xdrsizeString(req->groupName) + 4
        + kiv::xdrsizeStrings(req->hostNames, req->hostCount) + 4;
}

// The 8 is the number and the entry count. With three hosts the total is 8, plus three times 8,
// plus the sizes of the three names.
int xdrsize_dak_hostslotinfo4group_reply(const dak_hostslotinfo4group_reply *reply)
{
    if (reply == nullptr)
        return 0;
    return 8 + sumOf(reply->entries, reply->entryCount, sizeHostSlot);
}

int xdrsize_dak_hostslotinfo4group(const dak_hostslotinfo4group *group)
{
    if (group == nullptr)
        return 0;
    return xdrsizeString(group->groupName) + 4
        + sumOf(group->entries, group->entryCount, sizeHostSlot);
}

// Uses the group's own size function as the callback, so a change to the group form is picked up
// here.
int xdrsize_dak_hostslotinfo4group2_reply(const dak_hostslotinfo4group2_reply *reply)
{
    if (reply == nullptr)
        return 0;
    return 8 + sumOf(reply->groups, reply->groupCount, xdrsize_dak_hostslotinfo4group);
}

int xdrsize_dak_consumerhostallocinfo_req(const dak_consumerhostallocinfo_req *req)
{
    if (req == nullptr)
        return 0;
    return xdrsizeString(req->consumerName) + 4;
}

int xdrsize_dak_hostgroupslotinfo(const dak_hostgroupslotinfo *e)
{
    if (e == nullptr)
        return 0;
    return xdrsizeString(e->text1) + xdrsizeString(e->text2) + 4;
}

int xdrsize_dak_consumerhostallocinfo(const dak_consumerhostallocinfo *info)
{
    if (info == nullptr)
        return 0;
    return xdrsizeString(info->consumerName) + 4
        + sumOf(info->entries, info->entryCount, xdrsize_dak_hostgroupslotinfo);
}

int xdrsize_dak_consumerhostallocinfo_reply(const dak_consumerhostallocinfo_reply *reply)
{
    if (reply == nullptr)
        return 0;
    return 4 + sumOf(reply->records, reply->recordCount, xdrsize_dak_consumerhostallocinfo);
}

int xdrsize_dak_resplan_inslots_req(const dak_resplan_inslots_req *req)
{
    if (req == nullptr)
        return 0;
    return xdrsizeString(req->text) + 4;
}

// The names have to go before the array that holds them, and the count is reset last because the
// loop needs it. A second call finds a null array and changes nothing more.
dak_hostslotinfo4group_reply *dak_clear_hostslotinfo4groupReply(
    dak_hostslotinfo4group_reply *reply)
{
    if (reply == nullptr)
        return nullptr;
    if (reply->entries != nullptr) {
        for (int i = 0; i < reply->entryCount; i++)
            freeString(&reply->entries[i].hostName);
        std::free(reply->entries);
        reply->entries = nullptr;
    }
    reply->entryCount = 0;
    return reply;
}

// The count left standing does no harm on a repeated call, since the loop runs only when the array
// is present. The group itself is not freed: it may sit inside a reply's array.
dak_hostslotinfo4group *dak_clear_hostslotinfo4group(dak_hostslotinfo4group *group)
{
    if (group == nullptr)
        return nullptr;
    freeString(&group->groupName);
    if (group->entries != nullptr) {
        for (int i = 0; i < group->entryCount; i++)
            freeString(&group->entries[i].hostName);
        std::free(group->entries);
        group->entries = nullptr;
    }
    return group;
}

// Groups are stored by value in one block, so each is cleared in place and the block is then freed
// once.
dak_hostslotinfo4group2_reply *dak_clear_hostslotinfo4group2_reply(
    dak_hostslotinfo4group2_reply *reply)
{
    if (reply == nullptr)
        return nullptr;
    if (reply->groups != nullptr) {
        for (int i = 0; i < reply->groupCount; i++)
            dak_clear_hostslotinfo4group(&reply->groups[i]);
        std::free(reply->groups);
        reply->groups = nullptr;
    }
    return reply;
}

dak_consumerhostallocinfo_req *dak_clear_consumerhostallocinfo_req(
    dak_consumerhostallocinfo_req *req)
{
    if (req == nullptr)
        return nullptr;
    freeString(&req->consumerName);
    return req;
}

// Expects entryCount to match the array, because both strings of each counted entry are released.
dak_consumerhostallocinfo *dak_clear_consumerhostallocinfo(dak_consumerhostallocinfo *info)
{
    if (info == nullptr)
        return nullptr;
    freeString(&info->consumerName);
    if (info->entries != nullptr) {
        for (int i = 0; i < info->entryCount; i++) {
            freeString(&info->entries[i].text1);
            freeString(&info->entries[i].text2);
        }
        std::free(info->entries);
        info->entries = nullptr;
    }
    return info;
}

// Goes down through the records, each of which releases its own entries, before the block that
// holds them is freed.
dak_consumerhostallocinfo_reply *dak_clear_consumerhostallocinfo_reply(
    dak_consumerhostallocinfo_reply *reply)
{
    if (reply == nullptr)
        return nullptr;
    if (reply->records != nullptr) {
        for (int i = 0; i < reply->recordCount; i++)
            dak_clear_consumerhostallocinfo(&reply->records[i]);
        std::free(reply->records);
        reply->records = nullptr;
    }
    return reply;
}

}  // extern "C"
