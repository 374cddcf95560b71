/*
 * Codes the event records sent about hosts, containers and data changes, decodes names, policies,
 * consumers, host groups and clients, and turns host states into text. For an event, one codec
 * serves both directions, a size function bounds its encoding, and an allocating variant decodes
 * into a new zeroed record. Lists are read as a count followed by the entries: allocEntries checks
 * the count against the input and allocates, and decodeEach fills the entries or releases them
 * all. Because memory starts zeroed, the release functions can take a record whose decoding
 * stopped halfway.
 */
#include "wire/events.h"

#include <syslog.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/check.h"
#include "foundation/libsyslog.h"
#include "wire/codecparts.h"
#include "wire/recordkit.h"

namespace {

using kiv::freeString;
using kiv::logText;
using kiv::xdrsizeString;
using kiv::parts::xdrClearedRecord;

// Smallest wire sizes of list entries (every string empty, no policy).
constexpr u_int kMinConsumer = 16;
// Two empty strings, the number and the count of an empty consumer list, at 4 bytes each.
constexpr u_int kMinHostgroup = 16;
// Three empty strings and four ints make seven words of 4 bytes.
constexpr u_int kMinClient = 28;

// A new zeroed record decoded by Codec, or null (the record freed); only a decoding
// stream gives one.
template <auto Codec>
kiv::XdrRecordOf<Codec> *decodeNew(XDR *xdrs, header *hdr)
{
    // The stream is tested for null first because its direction is read through the same pointer.
    if (xdrs == nullptr || xdrs->x_op != XDR_DECODE)
        return nullptr;
    return kiv::xdrDecodeNew<Codec>(xdrs, hdr);
}

// Nine ints and two doubles, 52 bytes on the wire. A policy holds no pointers, so nothing has to
// be released when one of them fails. It takes no header because its layout is the same for every
// peer.
bool_t codePolicy(XDR *xdrs, policy *p)
{
    return xdr_int(xdrs, &p->num1) && xdr_double(xdrs, &p->num2) && xdr_int(xdrs, &p->num3)
        && xdr_int(xdrs, &p->num4) && xdr_int(xdrs, &p->num5) && xdr_double(xdrs, &p->num6)
        && xdr_int(xdrs, &p->num7) && xdr_int(xdrs, &p->num8) && xdr_int(xdrs, &p->num9)
        && xdr_int(xdrs, &p->num10) && xdr_int(xdrs, &p->num11);
}

// The policy is optional and announced by a flag; without it c->policy stays null from the zeroed
// list. An entry with empty strings takes 16 bytes without a policy and 68 with one. On failure
// the partly filled entry is left for decodeEach to release.
bool decodeConsumer(XDR *xdrs, consumer *c, header *hdr)
{
    bool_t hasPolicy = 0;
    if (!(xdr_string2(xdrs, &c->text1) && xdr_string2(xdrs, &c->text2)
          && xdr_bool(xdrs, &hasPolicy)))
        return false;
    if (hasPolicy && (c->policy = xdr_policy_a(xdrs, hdr)) == nullptr)
        return false;
    return xdr_int(xdrs, &c->number);
}

// Allocates count entries of T for a peer's count (at least one, so that an empty
// list is a real array), bounded by the bytes left; null for a negative count.
template <class T>
T *allocEntries(XDR *xdrs, int count, u_int minBytes)
{
    // A negative count is refused before it could turn into a huge size_t in the allocation.
    if (count < 0 || !kiv::xdrFits(xdrs, count, minBytes))
        return nullptr;
    // A count of 0 still allocates one zeroed entry, so callers can take a null result as failure
    // and not as an empty list.
    return static_cast<T *>(std::calloc(static_cast<size_t>(std::max(count, 1)), sizeof(T)));
}

// Decodes the n entries of a list from allocEntries one by one; a failure releases
// the entries so far, the failed one included, with the list and gives null.
template <class T, class Entry>
T *decodeEach(T *list, int n, Entry &&entry, void (*release)(T *, int))
{
    if (list == nullptr)
        return nullptr;
    for (int i = 0; i < n; i++)
        if (!entry(&list[i])) {
            // The failed entry is included because it may already own strings; its unread members
            // are still null from calloc. With entry 2 failing, three entries are released.
            release(list, i + 1);
            return nullptr;
        }
    return list;
}

}  // namespace

extern "C" {

bool_t xdr_hoststatechange(XDR *xdrs, hoststatechange *r, struct header *hdr)
{
    return xdrClearedRecord(xdrs, r, dak_clear_hoststatechange, [&] {
        return xdr_string2(xdrs, &r->hostName) && xdr_int(xdrs, &r->state)
            && xdr_string2(xdrs, &r->allocId) && xdr_string2(xdrs, &r->text1)
            && xdr_string2(xdrs, &r->text2) && xdr_int(xdrs, &r->number);
    });
}

int xdrsize_hoststatechange(const hoststatechange *r)
{
    if (r == nullptr)
        return 0;
    // The 8 stands for the two ints, state and number.
    return xdrsizeString(r->hostName) + xdrsizeString(r->allocId) + xdrsizeString(r->text1)
        + xdrsizeString(r->text2) + 8;
}

hoststatechange *xdr_hoststatechange_a(XDR *xdrs, struct header *hdr)
{
    return decodeNew<xdr_hoststatechange>(xdrs, hdr);
}

// Fields were added at the end in two groups, each with its own version test. A peer that passes
// the test for 9 but not for 11 exchanges info1 to info4 and stops before pid and startTime; on
// decode the absent fields aren't written.
bool_t xdr_containerstatechg(XDR *xdrs, containerstatechg *r, struct header *hdr)
{
    return xdrClearedRecord(xdrs, r, dak_clear_containerstatechg, [&] {
        return xdr_string2(xdrs, &r->containerId) && xdr_int(xdrs, &r->state)
            && xdr_string2(xdrs, &r->allocId) && xdr_string2(xdrs, &r->text1)
            && xdr_int(xdrs, &r->exitStatus) && xdr_int(xdrs, &r->exitReason)
            && (!kiv::xdrPeerHas(xdrs, hdr, 9)
                || (xdr_int(xdrs, &r->info1) && xdr_int(xdrs, &r->info2)
                    && xdr_int(xdrs, &r->info3) && xdr_int(xdrs, &r->info4)))
            && (!kiv::xdrPeerHas(xdrs, hdr, 11)
                || (xdr_int(xdrs, &r->pid) && xdr_dak_time_t(xdrs, &r->startTime)));
    });
}

int xdrsize_containerstatechg(const containerstatechg *r)
{
    if (r == nullptr)
        return 0;
    // Eight ints take 32 of the 40 bytes and startTime the other 8. Both version-dependent groups
    // are counted, since no header is at hand to rule them out.
    return xdrsizeString(r->containerId) + xdrsizeString(r->allocId) + xdrsizeString(r->text1)
        + 40;
}

containerstatechg *xdr_containerstatechg_a(XDR *xdrs, struct header *hdr)
{
    return decodeNew<xdr_containerstatechg>(xdrs, hdr);
}

// Logs the fields before encoding but after decoding, because on decode they only hold the peer's
// values once the codec has succeeded. Null arguments skip the logging and are passed on to
// xdrClearedRecord.
bool_t xdr_containerUserInfoUpdate(XDR *xdrs, containerUserInfoUpdate *r, struct header *hdr)
{
    if (xdrs != nullptr && r != nullptr && xdrs->x_op == XDR_ENCODE) {
        dak_syslog(LOG_DEBUG,
                   "xdr_containerUserInfoUpdate:XDR_ENCODE: containerUserInfoUpd->containerId is %s",
                   logText(r->containerId));
        dak_syslog(LOG_DEBUG,
                   "xdr_containerUserInfoUpdate:XDR_ENCODE: containerUserInfoUpd->clientName is %s",
                   logText(r->clientName));
        dak_syslog(LOG_DEBUG,
                   "xdr_containerUserInfoUpdate:XDR_ENCODE: containerUserInfoUpd->userInfo is %s",
                   logText(r->userInfo));
    }
    bool_t ok = xdrClearedRecord(xdrs, r, dak_clear_containerinfoUpdate, [&] {
        return xdr_string2(xdrs, &r->containerId) && xdr_string2(xdrs, &r->clientName)
            && xdr_string2(xdrs, &r->userInfo);
    });
    if (xdrs != nullptr && r != nullptr && xdrs->x_op == XDR_DECODE) {
        if (ok) {
            dak_syslog(LOG_DEBUG,
                       "xdr_containerUserInfoUpdate:XDR_DECODE: containerUserInfoUpd->containerId "
                       "is %s",
                       logText(r->containerId));
            dak_syslog(LOG_DEBUG,
                       "xdr_containerUserInfoUpdate:XDR_DECODE: containerUserInfoUpd->clientName "
                       "is %s",
                       logText(r->clientName));
            dak_syslog(LOG_DEBUG, "xdr_containerUserInfoUpdate:XDR_DECODE: is %s",
                       logText(r->userInfo));
        } else {
            dak_syslog(LOG_DEBUG, "xdr_containerUserInfoUpdate: failed to decode");
        }
    }
    return ok;
}

int xdrsize_containersUserInfoUpdate(const containerUserInfoUpdate *r)
{
    if (r == nullptr)
        return 0;
    return xdrsizeString(r->containerId) + xdrsizeString(r->clientName)
        + xdrsizeString(r->userInfo);
}

// Doesn't test the stream's direction as decodeNew does, so the caller has to pass a decoding
// stream.
containerUserInfoUpdate *xdr_containerUserInfoUpdate_a(XDR *xdrs, struct header *hdr)
{
    if (xdrs == nullptr)
        return nullptr;
    auto *r = static_cast<containerUserInfoUpdate *>(std::calloc(1, sizeof(containerUserInfoUpdate)));
    if (r == nullptr) {
        dak_syslog(LOG_DEBUG, "xdr_containerUserInfoUpdate_a: failed to alloc mem");
        return nullptr;
    }
    if (!xdr_containerUserInfoUpdate(xdrs, r, hdr)) {
        dak_syslog(LOG_DEBUG,
                   "xdr_containerUserInfoUpdate_a: failed to call xdr_containerUserInfoUpdate()");
        // Only the record is freed here; its strings are left to the codec, which hands
        // dak_clear_containerinfoUpdate to xdrClearedRecord for that purpose.
        std::free(r);
        return nullptr;
    }
    return r;
}

bool_t xdr_datachgnotify(XDR *xdrs, datachgnotify *r, struct header *hdr)
{
    return xdrClearedRecord(xdrs, r, dak_clear_datachgnotify,
                            [&] { return xdr_int(xdrs, &r->changeCode); });
}

int xdrsize_datachgnotify(const datachgnotify *r)
{
    return r != nullptr ? 4 : 0;
}

datachgnotify *xdr_clientdatanotify_a(XDR *xdrs, struct header *hdr)
{
    return decodeNew<xdr_datachgnotify>(xdrs, hdr);
}

// Failure to allocate ends in KIV_CHECK, while a failed read releases the partial name and gives
// null.
dakname *xdr_dakname_a(XDR *xdrs, struct header *hdr)
{
    if (xdrs == nullptr)
        return nullptr;
    auto *n = static_cast<dakname *>(std::calloc(1, sizeof(dakname)));
    KIV_CHECK(n != nullptr);
    // shortNumber is read from version 4 on, and also when there is no header at all. For a
    // version 3 peer it isn't on the wire and stays 0; reading it anyway would consume bytes of
    // whatever follows.
    if (xdr_string2(xdrs, &n->clusterName) && xdr_string2(xdrs, &n->text1)
        && xdr_float(xdrs, &n->number)
        && (hdr == nullptr || hdr->version < 4 || xdr_u_short(xdrs, &n->shortNumber)))
        return n;
    dak_free_uname(n);
    return nullptr;
}

policy *xdr_policy_a(XDR *xdrs, struct header *hdr)
{
    if (xdrs == nullptr)
        return nullptr;
    return kiv::xdrDecodeNew<codePolicy>(xdrs, hdr);
}

// Null means failure; an empty list gives a real array with *count 0, to be freed like any other.
// *count receives the peer's number as soon as it is read, so after a failure it may be nonzero
// and must not be used.
consumer *xdr_consumer_a(XDR *xdrs, int *count, struct header *hdr)
{
    if (xdrs == nullptr || count == nullptr || xdrs->x_op != XDR_DECODE)
        return nullptr;
    if (!xdr_int(xdrs, count))
        return nullptr;
    return decodeEach(
        allocEntries<consumer>(xdrs, *count, kMinConsumer), *count,
        [&](consumer *c) { return decodeConsumer(xdrs, c, hdr); }, dak_free_consumer);
}

hostgroup *xdr_hostgroup_a(XDR *xdrs, int *count, struct header *hdr)
{
    if (xdrs == nullptr || count == nullptr || xdrs->x_op != XDR_DECODE)
        return nullptr;
    if (!xdr_int(xdrs, count))
        return nullptr;
    // A consumer list that fails has released itself and left a null pointer.
    return decodeEach(
        allocEntries<hostgroup>(xdrs, *count, kMinHostgroup), *count,
        [&](hostgroup *g) {
            return xdr_string2(xdrs, &g->text1) && xdr_string2(xdrs, &g->text2)
                && xdr_int(xdrs, &g->number)
                && (g->consumers = xdr_consumer_a(xdrs, &g->consumerCount, hdr)) != nullptr;
        },
        dak_free_hostgroup);
}

// Reports through *count, unlike the other list readers: -1 with null is a failure, 0 with null is
// an empty list, and a positive number comes with an array. Callers have to look at *count before
// treating null as an error.
clients *xdr_clients_a(XDR *xdrs, int *count)
{
    if (count == nullptr)
        return nullptr;
    *count = -1;
    if (xdrs == nullptr || xdrs->x_op != XDR_DECODE)
        return nullptr;
    // The peer's count goes into a local so that *count stays -1 until the whole list has been
    // decoded.
    int n = 0;
    if (!xdr_int(xdrs, &n))
        return nullptr;
    if (n == 0) {
        *count = 0;
        return nullptr;
    }
    clients *list = decodeEach(
        allocEntries<clients>(xdrs, n, kMinClient), n,
        [&](clients *c) {
            return xdr_string2(xdrs, &c->text1) && xdr_string2(xdrs, &c->text2)
                && xdr_int(xdrs, &c->number1) && xdr_int(xdrs, &c->number2)
                && xdr_int(xdrs, &c->number3) && xdr_string2(xdrs, &c->text3)
                && xdr_int(xdrs, &c->number4);
        },
        dak_free_clients);
    if (list != nullptr)
        *count = n;
    return list;
}

// Values outside the table, negative ones included, give "UNKNOWN" instead of reading past its
// ends.
const char *hoststate2str(int state)
{
    if (state < 0 || static_cast<size_t>(state) >= kiv::kHostStates.size())
        return "UNKNOWN";
    return kiv::kHostStates[static_cast<size_t>(state)];
}

// Joins the texts of the set bits with "; ", in the order of the table and not of the bit numbers,
// or gives "None" if no row matches. The result lies in one static buffer that the next call
// overwrites, so a caller that needs it longer, or calls from several threads, must copy it or
// serialize the calls.
const char *hostsbit2str(int mask)
{
    static char buf[1024];
    std::string text;
    for (const kiv::HostStatusBit &row : kiv::kHostStatusBits) {
        // The shift binds tighter than the mask with 1, so this tests a single bit; a mask of 5
        // selects the rows for bits 0 and 2. Bits without a row are ignored.
        if ((static_cast<unsigned>(mask) >> row.bit & 1u) == 0)
            continue;
        if (!text.empty())
            text += "; ";
        text += row.text;
    }
    if (text.empty())
        text = "None";
    // snprintf cuts the text at 1023 characters and always terminates it.
    std::snprintf(buf, sizeof(buf), "%s", text.c_str());
    return buf;
}

// Each string member has to be listed here; one that is added to the record but not named would
// leak, both here and in dak_free_hoststatechange.
hoststatechange *dak_clear_hoststatechange(hoststatechange *r)
{
    return kiv::clearStrings(r, &hoststatechange::hostName, &hoststatechange::allocId,
                             &hoststatechange::text1, &hoststatechange::text2);
}

void dak_free_hoststatechange(hoststatechange *r)
{
    // Relies on the clear function returning the record it was given, as do the other event
    // destructors.
    std::free(dak_clear_hoststatechange(r));
}

containerstatechg *dak_clear_containerstatechg(containerstatechg *r)
{
    return kiv::clearStrings(r, &containerstatechg::containerId, &containerstatechg::allocId,
                             &containerstatechg::text1);
}

void dak_free_containerstatechg(containerstatechg *r)
{
    std::free(dak_clear_containerstatechg(r));
}

containerUserInfoUpdate *dak_clear_containerinfoUpdate(containerUserInfoUpdate *r)
{
    return kiv::clearStrings(r, &containerUserInfoUpdate::containerId,
                             &containerUserInfoUpdate::clientName,
                             &containerUserInfoUpdate::userInfo);
}

void dak_free_containerinfoUpdate(containerUserInfoUpdate *r)
{
    std::free(dak_clear_containerinfoUpdate(r));
}

// The record owns no memory, so there is nothing to clear; the function exists to fit the same
// codec and destructor pattern as the other events.
datachgnotify *dak_clear_datachgnotify(datachgnotify *r)
{
    return r;
}

void dak_free_datachgnotify(datachgnotify *r)
{
    std::free(dak_clear_datachgnotify(r));
}

void dak_free_uname(dakname *name)
{
    if (name == nullptr)
        return;
    freeString(&name->clusterName);
    freeString(&name->text1);
    std::free(name);
}

// n must be the decoded count, since the array doesn't record its length. Each group's consumers
// are released with that group's own consumerCount.
void dak_free_hostgroup(hostgroup *groups, int n)
{
    if (groups == nullptr)
        return;
    for (int i = 0; i < n; i++) {
        freeString(&groups[i].text1);
        freeString(&groups[i].text2);
        // A group whose consumer list failed to decode may hold a nonzero count with a null
        // pointer, so the pointer decides.
        if (groups[i].consumers != nullptr)
            dak_free_consumer(groups[i].consumers, groups[i].consumerCount);
        groups[i].consumers = nullptr;
    }
    std::free(groups);
}

void dak_free_consumer(consumer *consumers, int n)
{
    if (consumers == nullptr)
        return;
    for (int i = 0; i < n; i++) {
        freeString(&consumers[i].text1);
        freeString(&consumers[i].text2);
        // The policy is a separate allocation made by xdr_policy_a and is null for entries that
        // came without one.
        free_policy(consumers[i].policy);
        consumers[i].policy = nullptr;
    }
    std::free(consumers);
}

void free_policy(policy *p)
{
    std::free(p);
}

// Also called by decodeEach with the number of entries reached so far, so it must cope with an
// entry whose later strings are still null.
void dak_free_clients(clients *list, int n)
{
    if (list == nullptr)
        return;
    for (int i = 0; i < n; i++) {
        freeString(&list[i].text1);
        freeString(&list[i].text2);
        freeString(&list[i].text3);
    }
    std::free(list);
}

}  // extern "C"
