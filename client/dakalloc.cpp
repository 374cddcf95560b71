// Classic slot allocation requests. Every check runs before anything is sent, and
// the caller's records stay as they were (but for the default name of dak_alloc).
#include "client/dakalloc.h"

#include <strings.h>

#include <cstring>
#include <vector>

#include "client/dakevent.h"
#include "wire/allocreply.h"

namespace {

// Checks slot allocation requests and sends them through kiv::exchangeWith. Each public call first
// refuses a multi-dimensional handle, then missing arguments, and then whatever its flags and the
// library release bring into play. Open, change and release fill a zeroed copy of the caller's
// record, so a field that was not selected goes out as null or zero, and pass an encoder over that
// copy together with a size bound. A failed call sets the error number and returns -1; only
// opening an allocation decodes a reply body.
bool refusedMD(const dak_handle_t *h)
{
    if (h != nullptr && kiv::isMDAPI(h)) {
        kiv::setErr(192);
        return true;
    }
    return false;
}

// The checks a reallocation and a release start with: 192 for a multi-dimensional
// handle, 1 for a missing handle or request, 23 for a missing allocation id.
bool refusedChange(const dak_handle_t *h, const void *req, const char *allocId)
{
    // The order decides the error number: a multi-dimensional handle gets 192 even when the
    // request is null too. Callers pass a null allocId for a null request, which is then reported
    // as 1 and not as 23.
    if (refusedMD(h))
        return true;
    int err = h == nullptr || req == nullptr ? 1 : allocId == nullptr ? 23 : 0;
    if (err != 0)
        kiv::setErr(err);
    return err != 0;
}

bool nonEmpty(const char *s)
{
    return s != nullptr && *s != '\0';
}

// True for a count of zero or less, whatever tags is, since the loop does not run; with a positive
// count a null array fails like a null entry.
bool tagsComplete(dak_lingertag *const *tags, int count)
{
    for (int i = 0; i < count; i++)
        if (tags == nullptr || tags[i] == nullptr || !nonEmpty(tags[i]->tag1) || !nonEmpty(tags[i]->tag2))
            return false;
    return true;
}

// Checks the demands and sums their slots: 0, or the error number. preferFlag is
// the flag that forbids preferred hosts together with linger tags.
int checkDemands(dak_alloc_sub_demand *const *demands, int count, int flags, int preferFlag, long long *total)
{
    *total = 0;
    // The sum is kept in a long long so that large slot counts do not wrap before the caller
    // compares it with maxslots. After an error it is only a partial sum and must not be used.
    for (int i = 0; i < count; i++) {
        const dak_alloc_sub_demand *d = demands != nullptr ? demands[i] : nullptr;
        if (d == nullptr)
            return 1;
        *total += d->slots;
        // Host preferences and linger tags are looked at only above release 0x10205; up to it a
        // demand only has to be present.
        if (dak_header_version > 0x10205) {
            if (d->preferHostCount > 0 && d->lingerTagCount > 0 && (flags & preferFlag))
                return 1;
            if (!tagsComplete(d->lingerTags, d->lingerTagCount))
                return 1;
        }
    }
    return 0;
}

}  // namespace

namespace kiv {

// Compares each input host with the entries kept so far, so the first occurrence fixes the order
// and the spelling of the name. Without texts, a with 2 slots, A with 3 and b with 1 become a with
// 5 and b with 1.
bool collapseReleaseHosts(const dak_releasereq *req, dak_host **hosts, int *count)
{
    *hosts = nullptr;
    *count = 0;
    // No hosts is a success with a null list and count 0.
    if (req->hostCount <= 0 || req->hosts == nullptr)
        return true;
    auto *out = static_cast<dak_host *>(calloc(static_cast<size_t>(req->hostCount), sizeof(dak_host)));
    if (out == nullptr)
        return false;
    // n cannot pass hostCount, so the array sized for the unmerged list has room for each new
    // entry.
    int n = 0;
    for (int i = 0; i < req->hostCount; i++) {
        const dak_host &in = req->hosts[i];
        bool merged = false;
        for (int j = 0; j < n && !merged; j++) {
            // A host without a name matches nothing and stays an entry of its own.
            if (in.hostName == nullptr || out[j].hostName == nullptr || strcasecmp(in.hostName, out[j].hostName) != 0)
                continue;
            if (in.extra1 == nullptr) {
                out[j].slots += in.slots;
                merged = true;
            } else if (out[j].extra1 != nullptr && strcmp(out[j].extra1, in.extra1) == 0) {
                // Same name and same text: the repeat is dropped without adding its slots. With
                // another text the search goes on, and the host may become a new entry.
                merged = true;
            }
        }
        if (!merged) {
            out[n] = dak_host{};
            out[n].hostName = in.hostName;
            out[n].slots = in.slots;
            out[n].extra1 = in.extra1;
            n++;
        }
    }
    *hosts = out;
    *count = n;
    return true;
}

}  // namespace kiv

extern "C" {

int dak_alloc(dak_handle_t *h, dak_allocreq *req, char **allocId)
{
    if (refusedMD(h))
        return -1;
    if (h == nullptr || req == nullptr || allocId == nullptr) {
        kiv::setErr(1);
        return -1;
    }
    // The default is stored in the caller's record before the remaining checks, so it stays there
    // even when the call fails later.
    if (req->name == nullptr) {
        req->name = strdup("dakkd");
        if (req->name == nullptr) {
            kiv::setErr(2);
            return -1;
        }
    }
    if (req->consumer == nullptr) {
        kiv::setErr(1);
        return -1;
    }
    // The copy borrows the caller's strings and arrays.
    dak_allocreq copy{};
    copy.name = req->name;
    copy.consumer = req->consumer;
    copy.groupName = req->groupName;
    copy.resourceRequirement = req->resourceRequirement;
    copy.minslots = req->minslots;
    copy.maxslots = req->maxslots;
    copy.flags = req->flags;
    copy.number = req->number;
    if (req->flags & DAK_ALLOC_DEMANDS) {
        copy.demandCount = req->demandCount;
        copy.demands = req->demands;
    }
    // Fields tied to a later release are copied only when dak_header_version reaches it; otherwise
    // the copy keeps its null or zero.
    if (dak_header_version >= 0x20000)
        copy.text1 = req->text1;
    if (dak_header_version >= 0x30100) {
        copy.text2 = req->text2;
        copy.policyCount = req->policyCount;
        copy.policies = req->policies;
    }
    if (req->flags & DAK_ALLOC_DEMANDS) {
        long long total;
        int err = checkDemands(req->demands, req->demandCount, req->flags, DAK_ALLOC_PREFER_HOSTS, &total);
        // Flag 0x4000 is accepted only together with DAK_ALLOC_PREFER_HOSTS.
        if (err == 0 && (req->flags & 0x4000) && !(req->flags & DAK_ALLOC_PREFER_HOSTS))
            err = 1;
        // The text "prs" lifts the limit on the sum: demands of 3 and 4 slots against maxslots 5
        // fail with 39, but with "prs" they go out with maxslots 7.
        bool prs = req->text2 != nullptr && strcmp(req->text2, "prs") == 0;
        if (err == 0 && total > req->maxslots && !prs)
            err = 39;
        if (err != 0) {
            kiv::setErr(err);
            return -1;
        }
        // The sum of the demands replaces the caller's maximum: demands of 2 and 3 with maxslots 8
        // are sent as 5.
        copy.maxslots = static_cast<int>(total);
    }
    kiv::Reply reply;
    auto encode = [&](XDR *x, header *hdr) { return xdr_dak_allocreq_ext(x, &copy, hdr) != 0; };
    if (kiv::exchangeWith(h, kiv::Call{8, 9}, xdrsize_dak_allocreq_ext(&copy), encode, &reply) < 0)
        return -1;
    auto *r = static_cast<allocreply *>(calloc(1, sizeof(allocreply)));
    if (r == nullptr) {
        kiv::setErr(2);
        return -1;
    }
    // Decoding may stop after filling part of the record, so the failure path frees it with
    // dak_free_allocreply and not with a plain free.
    if (!kiv::decodeReply(reply, [&](XDR *x, header *hdr) { return xdr_allocreply(x, r, hdr) != 0; })) {
        dak_free_allocreply(r);
        return -1;
    }
    *allocId = r->allocId;
    // The id now belongs to the caller; clearing the field keeps dak_free_allocreply from
    // releasing it.
    r->allocId = nullptr;
    dak_free_allocreply(r);
    return 0;
}

// Follows the scheme of dak_alloc, but demands that add up to more than maxslots fail with 39
// whatever text2 says. The reply body is not decoded; only the outcome of the exchange counts.
int dak_realloc(dak_handle_t *h, dak_reallocreq *req)
{
    if (refusedChange(h, req, req != nullptr ? req->allocId : nullptr))
        return -1;
    dak_reallocreq copy{};
    copy.allocId = req->allocId;
    copy.minslots = req->minslots;
    copy.maxslots = req->maxslots;
    copy.flags = req->flags;
    if (req->flags & DAK_ALLOC_DEMANDS) {
        copy.demandCount = req->demandCount;
        copy.demands = req->demands;
        long long total;
        int err = checkDemands(req->demands, req->demandCount, req->flags, DAK_REALLOC_DEMAND_ELEMENTS, &total);
        if (err == 0 && (req->flags & 0x80) && !(req->flags & DAK_REALLOC_DEMAND_ELEMENTS))
            err = 1;
        if (err == 0 && total > req->maxslots)
            err = 39;
        if (err != 0) {
            kiv::setErr(err);
            return -1;
        }
        copy.maxslots = static_cast<int>(total);
    }
    if (dak_header_version >= 0x20000) {
        copy.resourceRequirement = req->resourceRequirement;
        copy.text3 = req->text3;
        copy.text2 = req->text2;
    }
    copy.stringCount = req->stringCount;
    copy.strings = req->strings;
    kiv::Reply reply;
    auto encode = [&](XDR *x, header *hdr) { return xdr_dak_reallocreq(x, &copy, hdr) != 0; };
    return kiv::exchangeWith(h, kiv::Call{45, 46, kiv::kCallExchangeErr25}, xdrsize_dak_reallocreq(&copy), encode,
                             &reply);
}

// Checks linger records and host texts against the caller's unmerged hosts first and builds the
// merged list after that, so a refused request has no array to free.
int dak_release(dak_handle_t *h, dak_releasereq *req)
{
    if (refusedChange(h, req, req != nullptr ? req->allocId : nullptr))
        return -1;
    int hostCount = req->hosts != nullptr ? req->hostCount : 0;
    if (dak_header_version > 0x10205 && req->lingerCount > 0) {
        // Holds what each host entry still has to give; every linger record takes number2 slots
        // from it. With 4 slots on a host, records of 3 and 2 leave 1 and then -1, which fails
        // with 1.
        std::vector<long long> left;
        for (int i = 0; i < hostCount; i++)
            left.push_back(req->hosts[i].slots);
        for (int l = 0; l < req->lingerCount; l++) {
            const dak_linger *g = req->lingers != nullptr ? req->lingers[l] : nullptr;
            int at = -1;
            // The name must match exactly, case included. A null record or an unlisted host leaves
            // at negative, which refuses the request.
            for (int i = 0; g != nullptr && g->text2 != nullptr && i < hostCount && at < 0; i++)
                if (req->hosts[i].hostName != nullptr && strcmp(req->hosts[i].hostName, g->text2) == 0)
                    at = i;
            // The test of at comes first because it guards the index into left. The subtraction
            // inside the condition is stored, so the next record for that host sees the reduced
            // rest.
            bool ok = at >= 0 && (left[static_cast<size_t>(at)] -= g->number2) >= 0 && g->tagCount > 0
                && tagsComplete(g->tags, g->tagCount) && g->nameCount > 0 && g->names != nullptr;
            for (int t = 0; ok && t < g->nameCount; t++)
                ok = nonEmpty(g->names[t]);
            if (!ok) {
                kiv::setErr(1);
                return -1;
            }
        }
    }
    // From release 0x20000 on texts are all or none: two hosts of which one has a text fail with
    // 1.
    if (dak_header_version > 0x1ffff) {
        int withText = 0;
        for (int i = 0; i < hostCount; i++)
            withText += req->hosts[i].extra1 != nullptr;
        if (withText != 0 && withText != hostCount) {
            kiv::setErr(1);
            return -1;
        }
    }
    dak_releasereq sent{};
    sent.allocId = req->allocId;
    sent.flags = req->flags;
    if (!kiv::collapseReleaseHosts(req, &sent.hosts, &sent.hostCount)) {
        kiv::setErr(2);
        return -1;
    }
    if (req->flags & DAK_ALLOC_DEMANDS) {
        sent.demandCount = req->demandCount;
        sent.demands = req->demands;
    }
    if (dak_header_version > 0x10205 && req->lingerCount > 0) {
        sent.lingerCount = req->lingerCount;
        sent.lingers = req->lingers;
    }
    kiv::Reply reply;
    auto encode = [&](XDR *x, header *hdr) { return xdr_dak_releasereq(x, &sent, hdr) != 0; };
    int rc = kiv::exchangeWith(h, kiv::Call{47, 48, kiv::kCallExchangeErr25}, xdrsize_dak_releasereq(&sent), encode,
                               &reply);
    // Runs whether or not the exchange worked. Only the array is freed, as its strings are
    // borrowed from req.
    free(sent.hosts);
    return rc;
}

int dak_allocfree(dak_handle_t *h, char **allocId)
{
    if (refusedMD(h))
        return -1;
    if (h == nullptr || allocId == nullptr || *allocId == nullptr) {
        kiv::setErr(1);
        return -1;
    }
    // The encoder needs the address of a char pointer, so it gets a local one; the caller's id is
    // neither freed nor cleared here.
    char *id = *allocId;
    kiv::Reply reply;
    auto encode = [&](XDR *x, header *) { return xdr_string2(x, &id) != 0; };
    return kiv::exchangeWith(h, kiv::Call{10, 11, kiv::kCallExchangeErr25}, kiv::xdrsizeString(id), encode, &reply);
}

}  // extern "C"
