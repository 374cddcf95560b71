// The multi-dimensional allocation interface (requests 310 to 350). Every check runs
// before anything is sent.
#include "client/dakmd.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "client/copykit.h"
#include "client/dakevent.h"
#include "client/dakrecover.h"
#include "client/dakresplan.h"
#include "client/libmem.h"
#include "foundation/clock.h"
#include "wire/allocreply.h"

namespace {

using kiv::Call;
using kiv::Reply;
using kiv::setErr;

// Third member of Call in the requests below that change, free or release something; the 310
// request and the queries leave it out, so a new call has to choose on purpose.
constexpr unsigned kErr25 = kiv::kCallExchangeErr25;

// A zero err leaves the error number as it was. Callers pass a chain of conditions, so the first
// one that holds picks the number, and null pointers have to be tested before the fields behind
// them.
bool fails(int err)
{
    if (err != 0)
        setErr(err);
    return err != 0;
}

// -1 with the error number.
int failsWith(int err)
{
    setErr(err);
    return -1;
}

// The changing calls' first check: a handle that is not a multi-dimensional client.
bool refusedClassic(const dak_handle_t *h)
{
    // A null handle is not refused here but falls through to the caller's own check, which gives
    // it error 1; 192 is for a handle that exists but is of the other kind.
    return h != nullptr && !kiv::isMDAPI(h) && fails(192);
}

// The share-by-use tables of the demands with share ratios, for the time of a send.
class ShareTables {
public:
    // Only borrows the caller's demand array, which has to stay in place until this object is
    // destroyed.
    ShareTables(kiv_alloc_sub_demand_md **demands, int count) : demands_(demands), count_(count) {}
    // Runs on every way out of the calling function, so tables made before a failed build are
    // released as well as those of a finished send.
    ~ShareTables()
    {
        for (int i = 0; demands_ != nullptr && i < count_; i++)
            if (demands_[i] != nullptr)
                freeShareUseTable(&demands_[i]->shareByUseTable);
    }
    // A copy's destructor would strip the tables from the demands while the original still needs
    // them for the send.
    ShareTables(const ShareTables &) = delete;
    ShareTables &operator=(const ShareTables &) = delete;

    // False with error 2 when a table cannot be made.
    bool build()
    {
        for (int i = 0; demands_ != nullptr && i < count_; i++) {
            kiv_alloc_sub_demand_md *d = demands_[i];
            if (d == nullptr)
                continue;
            // Drops a table left on the demand before deciding whether it needs one, so a demand
            // without ratios travels with none and a replaced table does not leak.
            freeShareUseTable(&d->shareByUseTable);
            if (d->subRatioCount < 1 || d->subRatios == nullptr)
                continue;
            d->shareByUseTable = convertSubRatioToShareUseTable(d->subRatios, d->subRatioCount);
            if (d->shareByUseTable == nullptr) {
                // Tables already made for earlier demands stay in place here; the destructor frees
                // them when the caller returns.
                setErr(2);
                return false;
            }
        }
        return true;
    }

private:
    kiv_alloc_sub_demand_md **demands_;
    int count_;
};

// A query: the request coded by ReqCodec, the reply decoded into a record by
// ReplyCodec; take hands the decoded reply over. Error number 0 on success.
template <auto ReqCodec, auto ReplyCodec, class Req, class Take>
int query(dak_handle_t *h, const Call &call, Req *req, int bound, Take &&take)
{
    Reply reply;
    if (kiv::exchangeRecord<ReqCodec>(h, call, req, bound, &reply) < 0)
        return -1;
    // Starts zeroed, so the decoder meets null pointers and zero counts rather than stack
    // contents.
    kiv::XdrRecordOf<ReplyCodec> out{};
    if (!kiv::decodeReplyInto<ReplyCodec>(reply, &out))
        return -1;
    // Nothing here frees what the decoder allocated: ownership passes through take, which has to
    // hand on the pointers. Its return value becomes the result of the whole query.
    int n = take(out);
    setErr(0);
    return n;
}

// An array query: *result is null until the reply's array is handed over.
template <auto ReqCodec, auto ReplyCodec, class Req, class T, class Pick>
int arrayQuery(dak_handle_t *h, const Call &call, Req *req, int bound, T ***result, Pick &&pick)
{
    // With bad arguments *result is not touched; after this check it is cleared, so a failed
    // exchange or decode leaves the caller with null and -1.
    if (fails(h == nullptr || req == nullptr || result == nullptr ? 1 : 0))
        return -1;
    *result = nullptr;
    return query<ReqCodec, ReplyCodec>(h, call, req, bound, [&](auto &out) {
        auto [count, array] = pick(out);
        *result = array;
        return count;
    });
}

}  // namespace

namespace kiv {

// Safe to call from several threads without a lock. With last at 1000 and the clock at 1005 the id
// is 1005; with the clock still at 1000 it is 1001.
int nextUnitUpdateId()
{
    static std::atomic<int> last{0};
    int now = static_cast<int>(clockNow());
    int prev = last.load();
    int id;
    do {
        id = now > prev ? now : prev + 1;
    } while (!last.compare_exchange_weak(prev, id));
    return id;
}

}  // namespace kiv

extern "C" {

int kiv_alloc_md(dak_handle_t *h, kiv_allocreq_md *req, char **allocId)
{
    // The second check passes a bool, and true converts to 1, so each missing argument gives error
    // 1. The order of the tests keeps req->consumer from being read through a null req.
    if (refusedClassic(h) || fails(h == nullptr || req == nullptr || allocId == nullptr || req->consumer == nullptr))
        return -1;
    if (req->name == nullptr && !kiv::dupStr(&req->name, ""))
        return failsWith(2);
    // Built before the size is taken and the request coded, so both see the demands with their
    // tables. The object lives until the function returns, which covers the send.
    ShareTables tables(req->subDemands, req->subDemandCount);
    if (!tables.build())
        return -1;
    Reply reply;
    if (kiv::exchangeRecord<xdr_kiv_allocreq_md>(h, Call{310, 311}, req, xdrsize_kiv_allocreq_md(req), &reply) < 0)
        return -1;
    kiv_allocreply_md *got = nullptr;
    if (!kiv::decodeReply(reply, [&](XDR *x, header *hdr) { return xdr_kiv_allocreply_md(x, &got, hdr) != 0; }))
        return -1;
    // The caller gets its own copy of the id because the decoded reply is freed as a whole right
    // after, whether or not the copy worked.
    bool copied = kiv::dupStr(allocId, got->allocId);
    kiv_free_allocreply_md(got);
    return copied ? 0 : failsWith(2);
}

int kiv_realloc_md(dak_handle_t *h, kiv_reallocreq_md *req)
{
    // A missing allocation id has its own number, 23, while a null handle or request gives 1.
    if (refusedClassic(h) || fails(h == nullptr || req == nullptr ? 1 : req->allocId == nullptr ? 23 : 0))
        return -1;
    ShareTables tables(req->subDemands, req->subDemandCount);
    if (!tables.build())
        return -1;
    return kiv::exchangeRecord<xdr_kiv_reallocreq_md>(h, Call{321, 322, kErr25}, req, xdrsize_kiv_reallocreq_md(req));
}

// The copy is needed because the request stays pending after the caller's call has returned.
// update must not be null: it is read without a test, and kiv_updateallocunit_md checks it first.
kiv_updateunitreq_md *kivConvertAllocUnitUpdateReqMD(const kiv_updateunitreq_md *update)
{
    kiv_updateunitreq_md *req = kiv_alloc_unitupdatereq_md();
    if (req == nullptr)
        return nullptr;
    // The longest int text, "-2147483648", takes 12 bytes with its terminator, so 16 is enough.
    char id[16];
    std::snprintf(id, sizeof(id), "%d", kiv::nextUnitUpdateId());
    req->number1 = update->number1;
    req->number2 = update->number2;
    // Stops at the first copy that fails, and the half-filled record is freed below. A missing
    // unit is allowed; only a unit that is there and cannot be copied counts as a failure.
    bool ok = kiv::dupStr(&req->allocId, update->allocId) && kiv::dupStr(&req->decisionId, update->decisionId)
        && kiv::dupStr(&req->text1, update->text1) && kiv::dupStr(&req->requestId, id)
        && (update->unit == nullptr || (req->unit = kiv_copy_unit_md(update->unit)) != nullptr);
    if (!ok) {
        kiv_free_unitupdatereq_md(req);
        setErr(2);
        return nullptr;
    }
    return req;
}

int kiv_updateallocunit_md(dak_handle_t *h, kiv_updateunitreq_md *update, char **requestId)
{
    if (refusedClassic(h)
        || fails(h == nullptr || update == nullptr ? 1
                 : update->allocId == nullptr      ? 23
                 : update->decisionId == nullptr   ? 182
                                                   : 0))
        return -1;
    kiv_updateunitreq_md *req = kivConvertAllocUnitUpdateReqMD(update);
    if (req == nullptr)
        return -1;
    // Copied before the request becomes pending, so running out of memory ends the call with
    // nothing sent and no table entry to undo.
    char *idCopy = nullptr;
    if (requestId != nullptr && !kiv::dupStr(&idCopy, req->requestId)) {
        kiv_free_unitupdatereq_md(req);
        return failsWith(2);
    }
    // The request is pending before it goes out: the receiving thread may deliver
    // the master's answer as soon as the exchange lets go of the handle.
    hash_t *pending = h->recovery->pendingUnitUpdates;
    {
        // The table is shared with the receiving thread, hence the handle mutex. The block drops
        // it again before the exchange starts.
        kiv::MutexLock lock(&h->mutex);
        hashinstall(pending, req->requestId, req);
    }
    if (kiv::exchangeRecord<xdr_kiv_updateunitreq_md>(h, Call{323, 324, kErr25}, req, xdrsize_kiv_updateunitreq_md(req))
        < 0) {
        void *gone;
        {
            kiv::MutexLock lock(&h->mutex);
            // Once the entry is out of the table the receiving thread can no longer find it, so
            // the request can be freed after the lock is dropped.
            gone = hashrm(pending, req->requestId);
        }
        kiv::freeUnitUpdateReqRecover(gone);
        // The id never reaches the caller on failure; *requestId keeps its old value.
        free(idCopy);
        return -1;
    }
    // Uses the copy made earlier, not req->requestId: after a successful exchange the answer may
    // already have been delivered and the pending request may be gone.
    if (requestId != nullptr)
        *requestId = idCopy;
    return 0;
}

int kiv_release_md(dak_handle_t *h, kiv_releasereq_md *req)
{
    if (refusedClassic(h) || fails(h == nullptr || req == nullptr ? 1 : req->allocId == nullptr ? 23 : 0))
        return -1;
    return kiv::exchangeRecord<xdr_kiv_releasereq_md>(h, Call{326, 327, kErr25}, req, xdrsize_kiv_releasereq_md(req));
}

int kiv_allocfree_md(dak_handle_t *h, char **allocId)
{
    // Unlike the other changing calls, a missing id gives error 1 here, since it is the argument
    // itself and not a field of a request.
    if (refusedClassic(h) || fails(h == nullptr || allocId == nullptr || *allocId == nullptr ? 1 : 0))
        return -1;
    // The record lives on the stack and borrows the caller's string, so there is nothing to free;
    // *allocId still belongs to the caller afterwards.
    kiv_allocfreereq_md req{*allocId};
    return kiv::exchangeRecord<xdr_kiv_allocfreereq_md>(h, Call{319, 320, kErr25}, &req, xdrsize_kiv_allocfreereq_md(&req));
}

int kiv_transfercontainer(dak_handle_t *h, kiv_transcontainerreq_md *req)
{
    // No check for the kind of client here or in kiv_update_decision, so neither gives 192 itself.
    // A missing container id counts as a bad argument, error 1.
    if (fails(h == nullptr || req == nullptr || req->containerId == nullptr ? 1 : 0))
        return -1;
    return kiv::exchangeRecord<xdr_kiv_transcontainerreq_md>(h, Call{330, 331, kErr25}, req,
                                                        xdrsize_kiv_transcontainerreq_md(req));
}

int kiv_update_decision(dak_handle_t *h, kiv_updatedecisionreq *req)
{
    // The order decides the number when several things are missing: null pointers first, then the
    // allocation id (23), then the decision id (182).
    if (fails(h == nullptr || req == nullptr      ? 1
              : req->allocationId == nullptr      ? 23
              : req->decisionId == nullptr        ? 182
                                                  : 0))
        return -1;
    return kiv::exchangeRecord<xdr_kiv_updatedecisionreq>(h, Call{349, 350, kErr25}, req,
                                                     xdrsize_kiv_updatedecisionreq(req));
}

int kiv_getallocinfo_md(dak_handle_t *h, kiv_allocinforeq_md *req, kiv_allocation_md ***allocations)
{
    return arrayQuery<xdr_kiv_allocinforeq_md, xdr_kiv_allocation_md_info_reply>(
        h, Call{317, 318}, req, xdrsize_kiv_allocinforeq_md(req), allocations,
        [](kiv_allocation_md_info_reply &r) { return std::pair{r.allocationCount, r.allocations}; });
}

int kiv_getdecisioninfo_md(dak_handle_t *h, kiv_decisioninforeq_md *req, kiv_decision_info_reply *reply)
{
    if (fails(h == nullptr || req == nullptr || reply == nullptr ? 1 : 0))
        return -1;
    // The reply is copied member by member, so the pointers in it pass to the caller, who owns
    // them from then on. On failure the caller's record is not written.
    return query<xdr_kiv_decisioninforeq_md, xdr_kiv_decision_info_reply>(
        h, Call{328, 329}, req, xdrsize_kiv_decisioninforeq_md(req), [&](kiv_decision_info_reply &r) {
            *reply = r;
            return 0;
        });
}

int kiv_getrpigroupinfo_md(dak_handle_t *h, kiv_rpigroupinforeq_md_t *req, kiv_rpi_group ***groups)
{
    return arrayQuery<xdr_kiv_rpigroupinforeq_md, xdr_kiv_rpi_group_info_reply>(
        h, Call{337, 338}, req, xdrsize_kiv_rpigroupinforeq_md(req), groups,
        [](kiv_rpi_group_info_reply &r) { return std::pair{r.groupCount, r.groups}; });
}

int kiv_getresplans(dak_handle_t *h, kiv_resplansinforeq *req, kiv_resource_plan ***plans)
{
    return arrayQuery<xdr_kiv_resplansinforeq, xdr_kiv_resplan_info_reply>(
        h, Call{335, 336}, req, xdrsize_kiv_resplansinforeq(req), plans,
        [](kiv_resplan_info_reply &r) { return std::pair{r.planCount, r.plans}; });
}

int kiv_getdecisioninfo(dak_handle_t *h, kiv_decisioninforeq *req, kiv_host ***hosts)
{
    return arrayQuery<xdr_kiv_decisioninforeq, xdr_kiv_dak_decision_info_reply>(
        h, Call{345, 346}, req, xdrsize_kiv_decisioninforeq(req), hosts,
        [](kiv_dak_decision_info_reply &r) { return std::pair{r.hostCount, r.hosts}; });
}

int kiv_topo_get_trees(dak_handle_t *h, kiv_topo_req *req, kiv_topo_tree ***trees)
{
    // The caller's pointer is left alone until the trees are there.
    if (fails(h == nullptr || req == nullptr || trees == nullptr ? 1 : 0))
        return -1;
    // Does not go through arrayQuery, because that clears the result pointer before sending.
    return query<xdr_kiv_topo_req, xdr_kiv_topo_reply>(h, Call{347, 348}, req, xdrsize_kiv_topo_req(req),
                                                       [&](kiv_topo_reply &r) {
                                                           *trees = r.trees;
                                                           return r.treeCount;
                                                       });
}

int dak_setenv(char *text)
{
    // putenv keeps the pointer instead of copying, so a later write to text changes the
    // environment too.
    return putenv(text);
}

}  // extern "C"
