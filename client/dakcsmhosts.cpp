// Consumer hosts summed up the tree, and the allocations of a consumer.
#include "client/dakcsmhosts.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "client/dak_internal.h"

namespace {

using kiv::Call;
using kiv::missing;
using kiv::Reply;
using kiv::setErr;

constexpr int kAggregateBuckets = 17;
constexpr int kHostBuckets = 11;

// Paths compared part by part, so that /A, /A/X, /A-B sort in this order: an
// ancestor comes first and every subtree is one run.
int chostcmp(const char *a, const char *b)
{
    // A null path compares like an empty one and so sorts before any named consumer.
    const char *p = a != nullptr ? a : "";
    const char *q = b != nullptr ? b : "";
    for (;;) {
        if (*p == '/')
            p++;
        if (*q == '/')
            q++;
        // The path that ends first is the ancestor and sorts first: /A against /A/X gives 0 - 1 =
        // -1, and two paths ending together give 0.
        if (*p == '\0' || *q == '\0')
            return (*p == '\0' ? 0 : 1) - (*q == '\0' ? 0 : 1);
        size_t lp = std::strcspn(p, "/");
        size_t lq = std::strcspn(q, "/");
        // Comparing whole strings would put /A-B before /A/X, because "-" is smaller than "/", and
        // so split the subtree of /A. By parts, "A" is compared with "A-B" and comes first.
        int c = std::strcmp(std::string(p, lp).c_str(), std::string(q, lq).c_str());
        if (c != 0)
            return c;
        p += lp;
        q += lq;
    }
}

bool pathBefore(const dak_consumerhosts &a, const dak_consumerhosts &b)
{
    return chostcmp(a.consumerName, b.consumerName) < 0;
}

// Adds a record's hosts into a host table, summing the counts of a host.
int processleafhost(const dak_consumerhosts *rec, hash_t *hosts)
{
    for (int k = 0; rec->hosts != nullptr && k < rec->hostCount; k++) {
        const dak_host &in = rec->hosts[k];
        const char *name = in.hostName != nullptr ? in.hostName : "";
        // A host met again, in this record or in another one of the subtree, adds up: 4 slots and
        // then 2 give one entry with 6.
        if (auto *known = static_cast<dak_host *>(hashlookup(hosts, name))) {
            known->slots += in.slots;
            continue;
        }
        auto *e = static_cast<dak_host *>(calloc(1, sizeof(dak_host)));
        // Skipped when the record could not be allocated, so the one test below covers both
        // failures.
        char *copy = e != nullptr ? strdup(name) : nullptr;
        if (copy == nullptr) {
            free(e);
            return -1;
        }
        e->hostName = copy;
        e->slots = in.slots;
        hashinstall(hosts, name, e);
    }
    return 0;
}

// Frees an aggregate: the names of its stored hosts and its path, which it owns,
// then the table and the record.
void releaseAggregate(dak_hocinfo *e)
{
    hash_walk_t w;
    hashwalkstart(e->hosts, &w);
    while (auto *host = static_cast<dak_host *>(hashwalk(&w)))
        dak_clear_host(host);
    hashwalkend(&w);
    free(e->consumerName);
    dak_free_hocinfo(e);
}

// Adds a record into the aggregate of path, making the aggregate when it is new.
int processleaf(const dak_consumerhosts *rec, hash_t *table, const std::string &path)
{
    if (auto *known = static_cast<dak_hocinfo *>(hashlookup(table, path.c_str())))
        return processleafhost(rec, known->hosts);
    auto *e = static_cast<dak_hocinfo *>(calloc(1, sizeof(dak_hocinfo)));
    if (e == nullptr || (e->consumerName = strdup(path.c_str())) == nullptr) {
        free(e);
        return -1;
    }
    e->hosts = hashmake(kHostBuckets);
    if (processleafhost(rec, e->hosts) != 0) {
        // Hosts stored before the failure are released with the aggregate, which is not in the
        // table yet.
        releaseAggregate(e);
        return -1;
    }
    // Installed only once its first record is in, so on failure the table holds no aggregate that
    // was just released.
    hashinstall(table, path.c_str(), e);
    return 0;
}

// Frees one aggregate of the table with its path and hosts.
void freeAggregate(void *value)
{
    releaseAggregate(static_cast<dak_hocinfo *>(value));
}

// One result record per aggregate, its hosts copied from the host table. False
// when memory runs out (what was made is released by the caller through count).
bool buildResult(hash_t *table, dak_consumerhosts *out, int *made)
{
    hash_walk_t w;
    hashwalkstart(table, &w);
    bool ok = true;
    while (auto *e = static_cast<dak_hocinfo *>(hashwalk(&w))) {
        dak_consumerhosts &r = out[*made];
        r.consumerName = strdup(e->consumerName);
        int n = e->hosts->count;
        r.hosts = n > 0 ? static_cast<dak_host *>(calloc(static_cast<size_t>(n), sizeof(dak_host))) : nullptr;
        (*made)++;
        // The record is already counted in *made at this point, so the caller's cleanup also
        // reaches one that was only half built.
        if (r.consumerName == nullptr || (n > 0 && r.hosts == nullptr)) {
            ok = false;
            break;
        }
        hash_walk_t hw;
        hashwalkstart(e->hosts, &hw);
        while (auto *host = static_cast<dak_host *>(hashwalk(&hw))) {
            // hostCount grows only after the name is copied, so it never includes a host without a
            // name.
            if ((r.hosts[r.hostCount].hostName = strdup(host->hostName)) == nullptr) {
                ok = false;
                break;
            }
            r.hosts[r.hostCount++].slots = host->slots;
        }
        hashwalkend(&hw);
        if (!ok)
            break;
    }
    hashwalkend(&w);
    return ok;
}

// Shared by both allocation calls; Codec chooses the reply's layout. The array passes to the
// caller on success, while a failed decode releases whatever had been filled in.
template <auto Codec>
int allocinfo(dak_handle_t *h, char **consumer, dak_allocation **allocations, int op)
{
    if (missing({h, consumer, allocations}))
        return -1;
    *allocations = nullptr;
    // The reply's number is the request's plus one, so 100 waits for 101 and 217 for 218.
    Reply r;
    if (kiv::stringsRequest(h, Call{op, op + 1}, {*consumer}, &r) < 0)
        return -1;
    dak_allocation_info_reply info{};
    if (!kiv::decodeReplyInto<Codec>(r, &info)) {
        dak_clear_allocationInfoReply(&info);
        return -1;
    }
    *allocations = info.allocations;
    // A count of 0 is a valid answer, so the error number is cleared to tell it from a failure.
    setErr(0);
    return info.allocationCount;
}

}  // namespace

extern "C" {

// Returns one record per consumer path, ancestors up to the requested path included, each with the
// slots of its whole subtree summed by host. With h1 having 2 slots in /A/X and 3 in /A/Y, an
// empty root gives /A with 5, /A/X with 2 and /A/Y with 3.
int dak_getconsumerhosts(dak_handle_t *h, char **path, dak_consumerhosts **consumers)
{
    if (missing({h, path, consumers}))
        return -1;
    *consumers = nullptr;
    std::string root = *path != nullptr ? *path : "";
    Reply r;
    if (kiv::stringsRequest(h, Call{72, 73}, {root.c_str()}, &r) < 0)
        return -1;
    dak_consumerhosts *rec = nullptr;
    int n = 0;
    if (!kiv::decodeReply(r, [&](XDR *x, header *hdr) { return xdr_dak_consumerhosts_reply(x, &rec, &n, hdr) != 0; })
        || n < 0) {
        setErr(3);
        dak_clear_consumerhosts_reply(&rec, n);
        return -1;
    }
    // The scan below depends on this order: the records of a subtree must stand together with the
    // ancestor first.
    std::stable_sort(rec, rec + n, pathBefore);
    hash_t *table = hashmake(kAggregateBuckets);
    bool ok = true;
    for (int i = 0; ok && i < n; i++) {
        std::string s = rec[i].consumerName != nullptr ? rec[i].consumerName : "";
        // Climbs from the record's path towards the root and stops at the first path already in
        // the table, because the climb that made it also made those above it.
        while (ok && !s.empty() && hashlookup(table, s.c_str()) == nullptr) {
            // Starting at i is enough: an earlier record below s would already have put s into the
            // table.
            for (int j = i; ok && j < n; j++) {
                const char *p = rec[j].consumerName != nullptr ? rec[j].consumerName : "";
                // The character after the prefix must end the path or start a new part; otherwise
                // /A would also take in /A-B. The first record outside the subtree ends its run.
                if (std::strncmp(p, s.c_str(), s.size()) != 0 || (p[s.size()] != '\0' && p[s.size()] != '/'))
                    break;
                ok = processleaf(&rec[j], table, s) == 0;
            }
            // Tested after the aggregate is made, so the requested path is itself in the result
            // and nothing above it is.
            if (s == root)
                break;
            // Cuts the last part, as in /A/X, then /A, then the empty string, which ends the loop.
            s.erase(s.rfind('/') == std::string::npos ? 0 : s.rfind('/'));
        }
    }
    int count = ok ? table->count : 0;
    dak_consumerhosts *out = nullptr;
    int made = 0;
    if (ok && count > 0) {
        out = static_cast<dak_consumerhosts *>(calloc(static_cast<size_t>(count), sizeof(dak_consumerhosts)));
        ok = out != nullptr && buildResult(table, out, &made);
    }
    // The result has its own copies of paths and host names, so the table and the decoded records
    // can go before success is checked.
    hashfree(table, freeAggregate);
    dak_clear_consumerhosts_reply(&rec, n);
    if (!ok) {
        // Only the records counted in made are released, not the full count that was allocated.
        dak_clear_consumerhosts_reply(&out, made);
        setErr(2);
        return -1;
    }
    // Walking the hash table gives no path order, so the result is sorted again. With no consumers
    // the range is empty and *consumers stays null.
    std::sort(out, out + count, pathBefore);
    *consumers = out;
    setErr(0);
    return count;
}

int dak_getconsumerallocinfo(dak_handle_t *h, char **consumer, dak_allocation **allocations)
{
    return allocinfo<xdr_dak_allocation_info_reply>(h, consumer, allocations, 100);
}

int dak_getconsumerallocinfo2(dak_handle_t *h, char **consumer, dak_allocation_ext **allocations)
{
    return allocinfo<xdr_dak_allocation_info_reply_ext>(h, consumer, allocations, 217);
}

}  // extern "C"
