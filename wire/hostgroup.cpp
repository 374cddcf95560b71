/*
 * Encodes, decodes, sizes and releases the host-group and consumer-host records. A record codec
 * hands one field list to a shared helper together with a clear function, so the directions keep
 * the same field order and a failed decode gives back what it had allocated. The two array replies
 * switch on the direction themselves and share decodeArrayReply, which builds the array privately
 * before the caller gets it. Consumer hosts can also be encoded straight from nested hash tables,
 * in the layout the array codec reads. The peer version in the header decides whether the later
 * fields travel, so sizes computed without it are upper bounds.
 */
#include "wire/hostgroup.h"

#include <cstdint>

#include "wire/codecparts.h"

using kiv::xdrPeerHas;
using kiv::xdrsizeString;
using kiv::XdrList;
using kiv::freeString;
using kiv::parts::xdrClearedRecord;

namespace {

// Smallest wire forms, which bound a peer's counts: a host is a name and a slot
// count; a consumer's entry a name and a host count.
constexpr u_int kMinHostBytes = 8;
constexpr u_int kMinConsumerHostsBytes = 8;

// Number of values a walk of the table yields. A table whose walk ends early (a
// stored null value) would send a count the entries do not match.
int walkCount(hash_t *table)
{
    hash_walk_t w;
    hashwalkstart(table, &w);
    int n = 0;
    while (hashwalk(&w) != nullptr)
        n++;
    return n;
}

// A null table counts as empty, so a consumer without a host table goes out as its name and a 0.
int tableCount(hash_t *table)
{
    return table != nullptr ? table->count : 0;
}

bool encodeHocinfo(XDR *xdrs, dak_hocinfo *info, header *hdr)
{
    int hosts = tableCount(info->hosts);
    // The check comes before this consumer's first word, but the consumer count and earlier
    // consumers may already be on the stream, so after a failure the stream holds an unfinished
    // reply. Example: a count of 3 with a null value met second walks to 1 and is refused.
    if (hosts != 0 && walkCount(info->hosts) != hosts)
        return false;
    if (!xdr_string2(xdrs, &info->consumerName) || !xdr_int(xdrs, &hosts))
        return false;
    // Has to return before the walk starts, because info->hosts may be null here.
    if (hosts == 0)
        return true;
    hash_walk_t w;
    hashwalkstart(info->hosts, &w);
    while (auto *host = static_cast<dak_host *>(hashwalk(&w)))
        if (!xdr_dak_host(xdrs, host, hdr))
            return false;
    return true;
}

// The array replies: the count goes into the caller's count, the array into the
// caller's pointer only once every entry decoded.
template <class T, class Entry, class Release>
bool_t decodeArrayReply(XDR *xdrs, T **array, int *count, u_int minEntryBytes, Entry &&entry,
                        Release &&release)
{
    *array = nullptr;
    // The number goes directly into the caller's count, so after a later failure *count can be 5
    // while *array is null; callers must go by the result.
    if (!xdr_int(xdrs, count))
        return 0;
    T *items = nullptr;
    // minEntryBytes limits the count by what the stream can still hold: at 8 bytes an entry, 80
    // bytes left allow at most 10. A count of 0 or less gives no array and skips the loop.
    if (!kiv::xdrListAlloc(xdrs, *count, &items, minEntryBytes))
        return 0;
    for (int i = 0; i < *count; i++) {
        if (!entry(&items[i])) {
            // Covers all *count entries, also those not reached yet, so the entries must start out
            // empty. The failed entry may be cleared twice, which the release functions bear
            // because they null what they free.
            release(items, *count);
            return 0;
        }
    }
    *array = items;
    return 1;
}

// Field order is wire order. flags must be read before text3, whose presence depends on it, and
// the fields of version 7 stay last so that an older peer's record is a plain prefix.
bool hostgroupconfFields(XDR *xdrs, dak_hostgroupconf *c, header *hdr)
{
    if (!xdr_string2(xdrs, &c->groupName) || !xdr_string2(xdrs, &c->text1)
        || !xdr_int(xdrs, &c->value1) || !xdr_int(xdrs, &c->flags)
        || !xdr_string2(xdrs, &c->text2))
        return false;
    if (!kiv::xdrCountedList<xdr_dak_hostconf>(xdrs, &c->hostCount, &c->hosts, hdr,
                                               XdrList::Elements, 4))
        return false;
    // Tests the bit, not equality: flags 2 and 3 both bring text3, flags 1 does not.
    if ((c->flags & DAK_HOSTGROUPCONF_TEXT3) != 0 && !xdr_string2(xdrs, &c->text3))
        return false;
    // An older peer's record ends here, which is a success; after a decode the list and text4 stay
    // empty.
    if (!xdrPeerHas(xdrs, hdr, 7))
        return true;
    return kiv::parts::xdrStrings(xdrs, &c->listCount, &c->list)
        && xdr_string2(xdrs, &c->text4);
}

// Frees rec and hands back its address, which callers may only compare (to tell a
// released record from a null argument), never follow.
template <class T>
T *releasedAddress(T *rec)
{
    // The address is taken as an integer before the free, since a pointer's value may no longer be
    // used once its block is released.
    auto address = reinterpret_cast<uintptr_t>(rec);
    std::free(rec);
    return reinterpret_cast<T *>(address);
}

// Leaves the entry empty but usable, so it can run again on the same entry, as happens when an
// element fails to decode and the whole array is then released.
void releaseInfo(dak_hostgroupinfo *info)
{
    freeString(&info->groupName);
    freeString(&info->members);
    info->value1 = 0;
    info->value2 = 0;
    dak_free_hostgroupconf(info->conf);
    info->conf = nullptr;
}

}  // namespace

extern "C" {

bool_t xdr_consumerhosts_reply(XDR *xdrs, hash_t *table, struct header *hdr)
{
    if (xdrs == nullptr || table == nullptr || hdr == nullptr || xdrs->x_op != XDR_ENCODE)
        return 0;
    int consumers = table->count;
    // Made before the count is written, so a mismatch in the outer table leaves the stream
    // untouched.
    if (consumers != 0 && walkCount(table) != consumers)
        return 0;
    if (!xdr_int(xdrs, &consumers))
        return 0;
    hash_walk_t w;
    hashwalkstart(table, &w);
    // The table's keys are not sent; the peer gets the consumerName stored in the record.
    while (auto *info = static_cast<dak_hocinfo *>(hashwalk(&w)))
        if (!encodeHocinfo(xdrs, info, hdr))
            return 0;
    return 1;
}

int xdrsize_consumerhosts_reply(hash_t *table)
{
    if (table == nullptr)
        return 0;
    int total = 4;
    hash_walk_t w;
    hashwalkstart(table, &w);
    while (auto *info = static_cast<dak_hocinfo *>(hashwalk(&w))) {
        // The 4 is the host count, present even without hosts: two consumers with no hosts take 4
        // + 2 * 4 bytes plus their names.
        total += xdrsizeString(info->consumerName) + 4;
        if (info->hosts == nullptr)
            continue;
        hash_walk_t hw;
        hashwalkstart(info->hosts, &hw);
        // xdrsize_dak_host counts the version-dependent strings too, so the total is an upper
        // bound for older peers.
        while (auto *host = static_cast<dak_host *>(hashwalk(&hw)))
            total += xdrsize_dak_host(host);
    }
    return total;
}

bool_t xdr_dak_consumerhosts(XDR *xdrs, dak_consumerhosts *ch, struct header *hdr)
{
    return xdrClearedRecord(xdrs, ch, dak_clear_consumerhosts, [&] {
        // The hosts follow one another without element length words, as encodeHocinfo writes them;
        // the two must change together.
        return xdr_string2(xdrs, &ch->consumerName)
            && kiv::xdrCountedList<xdr_dak_host>(xdrs, &ch->hostCount, &ch->hosts, hdr,
                                                 XdrList::Bare, kMinHostBytes);
    });
}

bool_t xdr_dak_consumerhosts_reply(XDR *xdrs, dak_consumerhosts **array, int *count,
                                   struct header *hdr)
{
    if (xdrs == nullptr || array == nullptr || count == nullptr)
        return 0;
    switch (xdrs->x_op) {
    case XDR_FREE:
        // *count must still match the array here, as it tells how many records own strings; it is
        // not reset.
        dak_clear_consumerhosts_reply(array, *count);
        return 1;
    case XDR_ENCODE:
        // A count of 0 or less goes out alone and needs no array. The null check follows the
        // write, so a refusal leaves the count on the stream.
        if (!xdr_int(xdrs, count) || (*count > 0 && *array == nullptr))
            return 0;
        for (int i = 0; i < *count; i++)
            if (!xdr_dak_consumerhosts(xdrs, &(*array)[i], hdr))
                return 0;
        return 1;
    case XDR_DECODE:
        return decodeArrayReply(
            xdrs, array, count, kMinConsumerHostsBytes,
            [&](dak_consumerhosts *e) { return xdr_dak_consumerhosts(xdrs, e, hdr) != 0; },
            [](dak_consumerhosts *items, int n) { dak_clear_consumerhosts_reply(&items, n); });
    }
    return 0;
}

// A count above 0 without names is refused: the peer would read names that are
// not there.
bool_t xdr_dak_hostgroupreq(XDR *xdrs, kiv_hostgroupreq_t *req, struct header *hdr)
{
    // The version decides whether names travel, so a header is required in all directions,
    // including free.
    if (hdr == nullptr)
        return 0;
    return xdrClearedRecord(
        xdrs, req, [&](kiv_hostgroupreq_t *r) { dak_clear_dak_hostgroupreq(r, hdr); },
        [&] {
            // Before version 9 the group name is the whole request, and the names are silently
            // left out.
            return xdr_string2(xdrs, &req->groupName)
                && (!xdrPeerHas(xdrs, hdr, 9)
                    || kiv::parts::xdrStrings(xdrs, &req->nameCount, &req->names));
        });
}

int xdrsize_dak_hostgroupreq(const kiv_hostgroupreq_t *req, const struct header *hdr)
{
    if (req == nullptr)
        return 0;
    int total = xdrsizeString(req->groupName);
    // The 4 is the nameCount word. Without a header the names are not counted, so a caller sending
    // to a version 9 peer must pass one.
    if (hdr != nullptr && hdr->version >= 9)
        total += 4 + kiv::xdrsizeStrings(req->names, req->nameCount);
    return total;
}

bool_t xdr_dak_hostconf(XDR *xdrs, dak_hostconf *host, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    // Reset by hand because xdr_int leaves its value alone in the free direction.
    if (host != nullptr && xdrs->x_op == XDR_FREE)
        host->value = 0;
    return kiv::xdrRecord(xdrs, host, [&] {
        return xdr_string2(xdrs, &host->hostName) && xdr_int(xdrs, &host->value);
    });
}

bool_t xdr_dak_hostgroupconf(XDR *xdrs, dak_hostgroupconf *conf, struct header *hdr)
{
    if (hdr == nullptr)
        return 0;
    return xdrClearedRecord(xdrs, conf, dak_clear_hostgroupconf,
                            [&] { return hostgroupconfFields(xdrs, conf, hdr); });
}

int xdrsize_dak_hostgroupconf(const dak_hostgroupconf *c)
{
    if (c == nullptr)
        return 0;
    // The 12 covers value1, flags and hostCount. text3 is counted whatever flags says, and list
    // and text4 below whatever the version.
    int total = xdrsizeString(c->groupName) + xdrsizeString(c->text1) + xdrsizeString(c->text2)
        + xdrsizeString(c->text3) + 12;
    // The 8 is an element length word plus value: three hosts add 24 bytes besides their names.
    if (c->hosts != nullptr)
        for (int i = 0; i < c->hostCount; i++)
            total += xdrsizeString(c->hosts[i].hostName) + 8;
    return total + 4 + kiv::xdrsizeStrings(c->list, c->listCount) + xdrsizeString(c->text4);
}

// The entry owns its configuration, so the free direction and a failed decode
// release it too (the reply's release function does the same without the codec).
bool_t xdr_dak_hostgroupinfo(XDR *xdrs, dak_hostgroupinfo *info, struct header *hdr)
{
    return xdrClearedRecord(xdrs, info, releaseInfo, [&] {
        // The nested codec fills an existing record, so one must be in place before the fields are
        // read. It hangs on info from the start, which lets releaseInfo free it when a later field
        // fails.
        if (xdrs->x_op == XDR_DECODE) {
            info->conf =
                static_cast<dak_hostgroupconf *>(std::calloc(1, sizeof(dak_hostgroupconf)));
            if (info->conf == nullptr)
                return false;
        }
        return xdr_string2(xdrs, &info->groupName) && xdr_string2(xdrs, &info->members)
            && xdr_int(xdrs, &info->value1) && xdr_int(xdrs, &info->value2)
            && xdr_dak_hostgroupconf(xdrs, info->conf, hdr);
    });
}

int xdrsize_dak_hostgroup(const dak_hostgroupinfo *info)
{
    if (info == nullptr)
        return 0;
    // The 12 is the entry's element length word, value1 and value2.
    return xdrsizeString(info->groupName) + xdrsizeString(info->members)
        + xdrsize_dak_hostgroupconf(info->conf) + 12;
}

bool_t xdr_dak_hostgroupinfo_reply(XDR *xdrs, dak_hostgroupinfo **array, int *count,
                                   struct header *hdr)
{
    if (xdrs == nullptr || array == nullptr || count == nullptr || hdr == nullptr)
        return 0;
    switch (xdrs->x_op) {
    case XDR_FREE:
        dak_free_hostgroupinfo_reply(*array, *count);
        *array = nullptr;
        return 1;
    case XDR_ENCODE:
        if (!xdr_int(xdrs, count) || (*count > 0 && *array == nullptr))
            return 0;
        // Entries are framed with a length word here, unlike consumer hosts, so a reader can skip
        // fields a newer peer appended.
        for (int i = 0; i < *count; i++)
            if (!kiv::xdrElement<xdr_dak_hostgroupinfo>(xdrs, &(*array)[i], hdr))
                return 0;
        return 1;
    case XDR_DECODE:
        // The minimum of 4 is just the length word, as an element may be empty: 40 bytes left
        // allow up to 10 entries. An empty one stays zeroed, with a null conf.
        return decodeArrayReply(
            xdrs, array, count, 4,
            [&](dak_hostgroupinfo *e) {
                return kiv::xdrElement<xdr_dak_hostgroupinfo>(xdrs, e, hdr) != 0;
            },
            [](dak_hostgroupinfo *items, int n) { dak_free_hostgroupinfo_reply(items, n); });
    }
    return 0;
}

// Take consumerName out before the call: it is not freed here, and the record holding it is gone
// afterwards.
dak_hocinfo *dak_free_hocinfo(dak_hocinfo *info)
{
    if (info == nullptr)
        return nullptr;
    // The stored hosts go with plain free: their strings belong to whoever stored
    // them, who releases them first.
    hashfree(info->hosts, nullptr);
    return releasedAddress(info);
}

dak_consumerhosts *dak_clear_consumerhosts(dak_consumerhosts *ch)
{
    if (ch == nullptr)
        return nullptr;
    freeString(&ch->consumerName);
    // hostCount keeps its value; the nulled array pointer is what makes a second call skip the
    // hosts.
    if (ch->hosts != nullptr) {
        for (int i = 0; i < ch->hostCount; i++)
            dak_clear_host(&ch->hosts[i]);
        std::free(ch->hosts);
        ch->hosts = nullptr;
    }
    return ch;
}

dak_consumerhosts **dak_clear_consumerhosts_reply(dak_consumerhosts **array, int count)
{
    if (array == nullptr || *array == nullptr)
        return array;
    for (int i = 0; i < count; i++)
        dak_clear_consumerhosts(&(*array)[i]);
    std::free(*array);
    *array = nullptr;
    return array;
}

kiv_hostgroupreq_t *dak_clear_dak_hostgroupreq(kiv_hostgroupreq_t *req, const struct header *)
{
    if (req == nullptr)
        return nullptr;
    freeString(&req->groupName);
    // nameCount must still be the number of names allocated when this runs.
    kiv::freeStringArray(&req->names, req->nameCount);
    return req;
}

dak_hostgroupconf *dak_clear_hostgroupconf(dak_hostgroupconf *c)
{
    if (c == nullptr)
        return nullptr;
    freeString(&c->groupName);
    freeString(&c->text1);
    c->value1 = 0;
    c->flags = 0;
    freeString(&c->text2);
    // hostCount bounds the loop and so is zeroed after it; the same order holds for listCount and
    // the list below.
    if (c->hosts != nullptr) {
        for (int i = 0; i < c->hostCount; i++) {
            freeString(&c->hosts[i].hostName);
            c->hosts[i].value = 0;
        }
        std::free(c->hosts);
        c->hosts = nullptr;
    }
    c->hostCount = 0;
    freeString(&c->text3);
    kiv::freeStringArray(&c->list, c->listCount);
    c->listCount = 0;
    freeString(&c->text4);
    return c;
}

void dak_free_hostgroupconf(dak_hostgroupconf *conf)
{
    if (conf == nullptr)
        return;
    dak_clear_hostgroupconf(conf);
    std::free(conf);
}

dak_hostgroupinfo *dak_free_hostgroupinfo_reply(dak_hostgroupinfo *array, int count)
{
    if (array == nullptr)
        return nullptr;
    // Entries lie inside one block, so they are emptied in place and the block is freed once,
    // after the loop.
    for (int i = 0; i < count; i++)
        releaseInfo(&array[i]);
    return releasedAddress(array);
}

}  // extern "C"
