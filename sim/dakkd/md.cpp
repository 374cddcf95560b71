// The stand-in's multi-dimensional allocations: requests 310, 317, 319, 321, 323 and
// 326, the grant pushes 312, the unit update push 325 and the recovery lists.
// A decision takes one slot of its host; its unit is carried, never checked.
#include <signal.h>

#include <algorithm>
#include <memory>

#include "channel/channel.h"
#include "client/libdak.h"
#include "sim/dakkd/sim.h"
#include "wire/container.h"
#include "wire/md_alloc.h"
#include "wire/md_control.h"
#include "wire/md_events.h"

namespace sim {

namespace {

// Lends the string's own buffer to a wire record, whose fields are plain char pointers. Nothing is
// copied: the string must outlive the record and must not be moved or changed meanwhile, and a
// record filled this way must not go through xdrFree, which would try to release memory it does
// not own.
char *cs(const std::string &s)
{
    return const_cast<char *>(s.c_str());
}

header codecHeader()
{
    header h{};
    initheader(&h);
    return h;
}

// A unit in its wire form, so that copies need no deep-copy code of their own.
std::string encodeUnit(kiv_unit_md *u)
{
    // The buffer holds 65536 bytes. A unit that does not fit fails to encode and comes back as an
    // empty string, which decodeUnit turns into a null unit.
    std::vector<char> buf(1 << 16);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    header h = codecHeader();
    bool ok = xdr_kiv_unit_md(&x, &u, &h) != 0;
    u_int len = xdr_getpos(&x);
    xdr_destroy(&x);
    return ok ? std::string(buf.data(), len) : std::string();
}

// A decoded unit is a tree allocated by the XDR routines, so it has to be released through its
// codec and not with delete. The codec works on a pointer to the pointer, hence the address of u.
struct UnitFree {
    void operator()(kiv_unit_md *u) const
    {
        header h = codecHeader();
        kiv::xdrFree<xdr_kiv_unit_md>(&u, &h);
    }
};
using UnitPtr = std::unique_ptr<kiv_unit_md, UnitFree>;

// Rebuilds a unit from the bytes encodeUnit made. Empty input and bytes that do not decode both
// give a null pointer, so callers have one case to handle for a missing unit.
UnitPtr decodeUnit(const std::string &wire)
{
    kiv_unit_md *u = nullptr;
    if (!wire.empty()) {
        XDR x;
        xdrmem_create(&x, const_cast<char *>(wire.data()), static_cast<u_int>(wire.size()),
                      XDR_DECODE);
        header h = codecHeader();
        if (!xdr_kiv_unit_md(&x, &u, &h)) {
            // A decode that fails halfway may have allocated part of the tree, which is released
            // here before the pointer is cleared.
            kiv::xdrFree<xdr_kiv_unit_md>(&u, &h);
            u = nullptr;
        }
        xdr_destroy(&x);
    }
    return UnitPtr(u);
}

// Text fields with nothing to say point at this string, which lives as long as the program, and so
// are not left null.
const std::string kEmpty;

// Wire records of a set of decisions with one attribute list per distinct host, in
// order of first appearance. Holds everything the records point to.
struct DecisionSet {
    std::vector<UnitPtr> units;
    // Records are held by pointer so that their addresses stay put while the vector grows; ptrs
    // keeps those raw addresses in the same order.
    std::vector<std::unique_ptr<kiv_decision_md>> recs;
    std::vector<kiv_decision_md *> ptrs;
    std::vector<std::string> hostOrder;
    std::vector<std::unique_ptr<kiv_attribute_md>> attrStore;
    // When the outer vector grows, the inner ones are moved and keep their heap buffers, so the
    // attribute pointers already stored in hostAttrs remain valid.
    std::vector<std::vector<kiv_attribute_md *>> attrLists;
    std::vector<std::unique_ptr<kiv_hostattr_md>> hostAttrs;
    std::vector<kiv_hostattr_md *> hostAttrPtrs;
    std::vector<std::unique_ptr<char *[]>> textStore;

    // Appends one decision and, the first time its host turns up, that host's attributes. The
    // record borrows the strings of a and d, so both must stay alive and unchanged until the set
    // has been encoded. A non-null unit is used in place of the decision's own.
    void add(Server &s, const MdAllocation &a, const Decision &d, const std::string *unit = nullptr,
             int number1 = 0, int number3 = 0, bool ownIdText = false)
    {
        units.push_back(decodeUnit(unit != nullptr ? *unit : d.unit));
        auto r = std::make_unique<kiv_decision_md>();
        *r = kiv_decision_md{};
        r->decisionId = cs(d.id);
        r->allocId = cs(a.id);
        r->text1 = cs(kEmpty);
        r->number1 = number1;
        r->hostName = cs(d.host);
        r->text2 = cs(kEmpty);
        r->text3 = cs(kEmpty);
        r->unit = units.back().get();
        r->number3 = number3;
        if (ownIdText) {
            // The wire field is an array of strings, so a one-element array is allocated to hold
            // the decision's id. textStore owns the array, while the id itself is still borrowed
            // from d.
            textStore.emplace_back(new char *[1]{cs(d.id)});
            r->textCount = 1;
            r->texts = textStore.back().get();
        }
        ptrs.push_back(r.get());
        recs.push_back(std::move(r));
        // Three decisions on h1, h2 and h1 give three records but two attribute lists, h1 first
        // and then h2.
        if (std::find(hostOrder.begin(), hostOrder.end(), d.host) == hostOrder.end()) {
            hostOrder.push_back(d.host);
            addHostAttrs(s, d.host);
        }
    }

    // A host that is not in the configuration still gets an entry, with zero attributes. Without
    // it the lists would shift against hostOrder, and since no host name is set on the record
    // here, position is what ties a list to its host.
    void addHostAttrs(Server &s, const std::string &host)
    {
        std::vector<kiv_attribute_md *> list;
        if (const HostConf *hc = findHost(s, host)) {
            // Name and value are both borrowed, so put must be given strings that outlive the set.
            // Those from hc belong to the server's configuration.
            auto put = [&](const std::string &k, const std::string &v) {
                auto at = std::make_unique<kiv_attribute_md>();
                *at = kiv_attribute_md{};
                at->name = cs(k);
                at->value.type = DAK_VALUE_STRING;
                at->value.value.str = cs(v);
                list.push_back(at.get());
                attrStore.push_back(std::move(at));
            };
            put(kType, hc->type);
            put(kRgroup, hc->rgroup);
            for (const auto &kv : hc->attrs)
                put(kv.first, kv.second);
        }
        attrLists.push_back(std::move(list));
        auto ha = std::make_unique<kiv_hostattr_md>();
        ha->attributeCount = static_cast<int>(attrLists.back().size());
        ha->attributes = attrLists.back().data();
        hostAttrPtrs.push_back(ha.get());
        hostAttrs.push_back(std::move(ha));
    }

    // The names are kept as static strings because a literal passed to put would become a
    // temporary, and cs would leave the record pointing into it after it was destroyed.
    static inline const std::string kType = "type";
    static inline const std::string kRgroup = "rgroup";
};

// An allocation reply (311, 312, an entry of 316) over a decision set.
kiv_allocreply_md allocReply(const MdAllocation &a, const Client &c, DecisionSet *ds)
{
    // With a null ds the counts stay 0 and the lists null. That form answers a new allocation and
    // closes an allocation's entries in push 316.
    kiv_allocreply_md r{};
    r.allocId = cs(a.id);
    r.text1 = cs(a.consumer);
    r.clientName = const_cast<char *>(c.name.c_str());
    if (ds != nullptr) {
        // The array addresses are taken here, so the set must be complete: a later add could move
        // ptrs or hostAttrPtrs and leave the reply pointing at freed memory.
        r.decisionCount = static_cast<int>(ds->ptrs.size());
        r.decisions = ds->ptrs.data();
        r.hostAttrCount = static_cast<int>(ds->hostAttrPtrs.size());
        r.hostAttrs = ds->hostAttrPtrs.data();
    }
    return r;
}

void sendAllocReply(Server &s, chanRecord *ch, int op, kiv_allocreply_md r)
{
    kiv_allocreply_md *rp = &r;
    BodyFn body = [&](XDR *x, header *hh) { return xdr_kiv_allocreply_md(x, &rp, hh) != 0; };
    reply(s, ch, op, 0, &body);
}

int heldOn(const MdAllocation &a, const std::string &host)
{
    return static_cast<int>(std::count_if(a.decisions.begin(), a.decisions.end(),
                                          [&](const Decision &d) { return d.host == host; }));
}

// Everything one allocation holds, as the registration reply and request 317 list it.
struct AllocationRec {
    DecisionSet ds;
    kiv_allocreq_md req{};
    kiv_allocation_md rec{};
    // rec points at req and ds inside this same object, so the object must not be moved or copied
    // once filled. AllocationList therefore keeps each one behind its own pointer.
    void fill(Server &s, MdAllocation &a, Client &c)
    {
        // The decisions go in before the pointers are taken below, since growing the set can move
        // its arrays.
        for (const auto &d : a.decisions)
            ds.add(s, a, d);
        req.name = cs(a.name);
        req.consumer = cs(a.consumer);
        req.resourcePlanName = cs(a.plan);
        req.maxUnitsPerHost = a.maxUnitsPerHost;
        rec.allocId = cs(a.id);
        rec.request = &req;
        rec.decisionCount = static_cast<int>(ds.ptrs.size());
        rec.decisions = ds.ptrs.data();
        rec.hostAttrCount = static_cast<int>(ds.hostAttrPtrs.size());
        rec.hostAttrs = ds.hostAttrPtrs.data();
        rec.text1 = cs(a.consumer);
        rec.text2 = cs(c.name);
    }
};

struct AllocationList {
    std::vector<std::unique_ptr<AllocationRec>> recs;
    std::vector<kiv_allocation_md *> ptrs;
    void add(Server &s, MdAllocation &a, Client &c)
    {
        recs.push_back(std::make_unique<AllocationRec>());
        recs.back()->fill(s, a, c);
        ptrs.push_back(&recs.back()->rec);
    }
    // The result points into ptrs and holds until the next add or the end of the list.
    kiv_allocation_md_info_reply reply()
    {
        return kiv_allocation_md_info_reply{static_cast<int>(ptrs.size()), ptrs.data()};
    }
};

// Decisions taken back, in the form a client acts on: kind 1 (number1), marked
// reclaimed (number3), each naming itself as the one sub-decision to stop.
void addReclaimed(Server &s, DecisionSet &ds, const MdAllocation &a, const Decision &d)
{
    ds.add(s, a, d, nullptr, 1, 1, true);
}

// Push 315 of decisions of one allocation.
void pushMdReclaim(Server &s, Client &c, const MdAllocation &a, const std::vector<Decision> &ds)
{
    // Nothing is queued for a client without a connection. A reclaim that injectMdReclaim recorded
    // stays in a.reclaims, where encodeMdReclaims finds it.
    if (c.conn == nullptr || ds.empty())
        return;
    DecisionSet set;
    for (const auto &d : ds)
        addReclaimed(s, set, a, d);
    kiv_allocreclaim_md r{static_cast<int>(set.ptrs.size()), set.ptrs.data(), cs(c.name), 0};
    BodyFn body = [&](XDR *x, header *hh) { return xdr_kiv_allocreclaim_md(x, &r, hh) != 0; };
    sendMsg(s, c.conn, 315, 0, &body);
}

// Push 312 of decisions of one allocation.
void pushMdGrant(Server &s, Client &c, const MdAllocation &a, const std::vector<Decision> &ds)
{
    if (c.conn == nullptr || ds.empty())
        return;
    DecisionSet set;
    for (const auto &d : ds)
        set.add(s, a, d);
    kiv_allocreply_md r = allocReply(a, c, &set);
    kiv_allocreply_md *rp = &r;
    BodyFn body = [&](XDR *x, header *hh) { return xdr_kiv_allocreply_md(x, &rp, hh) != 0; };
    sendMsg(s, c.conn, 312, 0, &body);
}

// Released decisions pay off the reclaims that asked for them.
void settleMdReclaims(MdAllocation &a, const std::string &decision)
{
    // One decision can be owed to several reclaims. With {d1, d2} and {d2} outstanding, releasing
    // d2 leaves {d1} and {}, and the empty one is then dropped so that it is not listed as
    // outstanding.
    for (auto &r : a.reclaims)
        r.erase(std::remove(r.begin(), r.end(), decision), r.end());
    a.reclaims.erase(std::remove_if(a.reclaims.begin(), a.reclaims.end(),
                                    [](const auto &r) { return r.empty(); }),
                     a.reclaims.end());
}

// Decodes a request on one allocation; take reads what it needs before the request
// is released. The allocation, or null once the refusal has gone out (3 when the
// body does not decode, 4 for an unknown allocation).
template <auto Codec, class Take>
MdAllocation *allocRequest(Server &s, chanRecord *ch, Client &c, chanBuffer *b, header &h,
                           Take take)
{
    kiv::XdrRecordOf<Codec> rq{};
    bool ok = decodeBody(b, h, [&](XDR *x) { return Codec(x, &rq, &h) != 0; });
    // The id is copied out because rq, which owns the text, is released a few lines further down.
    // The same holds for whatever take wants to keep.
    std::string id = ok && rq.allocId != nullptr ? rq.allocId : "";
    if (ok)
        take(rq);
    // Released on failure too, as a body that breaks off midway can leave fields already
    // allocated.
    kiv::xdrFree<Codec>(&rq, &h);
    if (!ok) {
        reply(s, ch, 110, 3);
        return nullptr;
    }
    // The search covers this client's allocations, so an id that belongs to another client is
    // refused like an unknown one. The result points into c.mdAllocations and is good until an
    // allocation is added or erased there.
    MdAllocation *a = findMdAlloc(c, id);
    if (a == nullptr)
        reply(s, ch, h.operation + 1, 4);
    return a;
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
// Fills each allocation up to its target, taking hosts in configuration order and using up one
// before going to the next. Earlier allocations are served first. What cannot be placed stays as
// the gap between target and decisions, for a later pass to try again.
void mdGrantPass(Server &s, Client &c)
{
    if (c.conn == nullptr)
        return;
    for (auto &a : c.mdAllocations) {
        // Marks where the new decisions begin, so that the push carries those alone and an
        // allocation that gained nothing is neither pushed nor saved.
        size_t before = a.decisions.size();
        for (const auto &hc : s.conf.hosts) {
            // Worked out again for each host, as the previous one may have covered part of it.
            // With target 5 and 2 held, 3 are wanted; a host with 4 slots and 3 in use gives 1,
            // and the next host is asked for 2.
            int want = a.target - static_cast<int>(a.decisions.size());
            if (want <= 0)
                break;
            if (hc.state != kHostOk)
                continue;
            int n = std::min(want, hc.slots - usedSlots(s, hc.name));
            // A negative maxUnitsPerHost means no limit, while 0 keeps the allocation off every
            // host. n may drop to zero or below, and then the loop adds nothing.
            if (a.maxUnitsPerHost >= 0)
                n = std::min(n, a.maxUnitsPerHost - heldOn(a, hc.name));
            for (int i = 0; i < n; i++)
                a.decisions.push_back(
                    Decision{"d" + std::to_string(s.nextDecision++), hc.name, a.unit});
        }
        if (a.decisions.size() == before)
            continue;
        pushMdGrant(s, c, a, std::vector<Decision>(a.decisions.begin() + before, a.decisions.end()));
        saveState(s);
    }
}
#pragma GCC diagnostic pop

// Records a new allocation and answers with its id but no decisions; those follow as pushes. A
// refused request changes no state and uses up no allocation number.
void onMdAlloc(Server &s, chanRecord *ch, Client &c, chanBuffer *b, header &h)
{
    kiv_allocreq_md rq{};
    bool ok = decodeBody(b, h, [&](XDR *x) { return xdr_kiv_allocreq_md(x, &rq, &h); });
    MdAllocation a;
    if (ok) {
        a.name = rq.name != nullptr ? rq.name : "";
        a.consumer = rq.consumer != nullptr ? rq.consumer : "";
        a.plan = rq.resourcePlanName != nullptr ? rq.resourcePlanName : "";
        a.maxUnitsPerHost = rq.maxUnitsPerHost;
        for (int i = 0; i < rq.subDemandCount && rq.subDemands != nullptr; i++) {
            const kiv_alloc_sub_demand_md *d = rq.subDemands[i];
            if (d == nullptr)
                continue;
            // The sub-demands are merged into one target, negative counts adding nothing: 3, -1
            // and 2 give 5. The first unit that encodes to something stands for the whole
            // allocation.
            a.target += std::max(0, d->maxUnits);
            if (a.unit.empty())
                a.unit = encodeUnit(d->unit);
        }
    }
    kiv::xdrFree<xdr_kiv_allocreq_md>(&rq, &h);
    if (!ok) {
        reply(s, ch, 110, 3);
        return;
    }
    if (a.plan.empty()) {
        reply(s, ch, h.operation + 1, 181);
        return;
    }
    a.id = "A" + std::to_string(s.nextAlloc++);
    c.mdAllocations.push_back(a);
    // The reply is built from the stored copy. It goes out before grantPass, so the client learns
    // the allocation's id before a grant can name it.
    sendAllocReply(s, ch, h.operation + 1, allocReply(c.mdAllocations.back(), c, nullptr));
    saveState(s);
    grantPass(s);
}

void onMdFree(Server &s, chanRecord *ch, Client &c, chanBuffer *b, header &h)
{
    MdAllocation *a = allocRequest<xdr_kiv_allocfreereq_md>(s, ch, c, b, h, [](auto &) {});
    if (a == nullptr)
        return;
    std::string id = a->id;
    // The id is copied and the containers are killed while the allocation is still in the list.
    killAllocContainers(c, id);
    // The pointer is turned into an index, so the third allocation gives 2. After the erase, a no
    // longer refers to the freed allocation and must not be used.
    c.mdAllocations.erase(c.mdAllocations.begin() + (a - c.mdAllocations.data()));
    reply(s, ch, h.operation + 1, 0);
    saveState(s);
    grantPass(s);
}

void onMdRealloc(Server &s, chanRecord *ch, Client &c, chanBuffer *b, header &h)
{
    int more = 0;
    MdAllocation *a = allocRequest<xdr_kiv_reallocreq_md>(s, ch, c, b, h, [&](auto &rq) {
        for (int i = 0; i < rq.subDemandCount && rq.subDemands != nullptr; i++)
            if (rq.subDemands[i] != nullptr)
                more += std::max(0, rq.subDemands[i]->maxUnits);
    });
    if (a == nullptr)
        return;
    // The new demand replaces what was still open and is not added to it. An allocation holding 3
    // with target 5 that asks for 4 more ends at 7, not 9; asking for 0 cancels the open part.
    a->target = static_cast<int>(a->decisions.size()) + more;
    reply(s, ch, h.operation + 1, 0);
    saveState(s);
    grantPass(s);
}

// Takes decisions back from the client. The answer has a single status for the whole request, so
// 183 means at least one id was not held, not that nothing was released. An id named twice is
// released once and then counts as unknown.
void onMdRelease(Server &s, chanRecord *ch, Client &c, chanBuffer *b, header &h)
{
    std::vector<std::string> ids;
    MdAllocation *a = allocRequest<xdr_kiv_releasereq_md>(s, ch, c, b, h, [&](auto &rq) {
        for (int i = 0; i < rq.decisionIdCount && rq.decisionIds != nullptr; i++)
            ids.emplace_back(rq.decisionIds[i] != nullptr ? rq.decisionIds[i] : "");
    });
    if (a == nullptr)
        return;
    // The known decisions go even when the request also names an unknown one.
    int status = 0;
    for (const auto &d : ids) {
        auto it = std::find_if(a->decisions.begin(), a->decisions.end(),
                               [&](const Decision &x) { return x.id == d; });
        if (it == a->decisions.end()) {
            simLog(LOG_INFO, "allocation %s holds no decision %s to give back", a->id.c_str(), d.c_str());
            status = 183;
            continue;
        }
        // Logged before the erase, which invalidates the iterator the host name is read through.
        simLog(LOG_INFO, "decision %s of allocation %s on %s given back", d.c_str(), a->id.c_str(),
               it->host.c_str());
        a->decisions.erase(it);
        // The target falls along with the decision, otherwise the grantPass below would see a gap
        // and could grant a replacement at once. Holding 5 of 5 and giving back 2 leaves 3 of 3.
        a->target = std::max(0, a->target - 1);
        settleMdReclaims(*a, d);
    }
    reply(s, ch, h.operation + 1, status);
    saveState(s);
    grantPass(s);
}

// Answers in two steps: the plain reply acknowledges a request on a known allocation, and push 325
// then carries the outcome under the client's requestId. An unknown decision therefore shows up as
// status 183 in the push, not in the reply.
void onMdUpdateUnit(Server &s, chanRecord *ch, Client &c, chanBuffer *b, header &h)
{
    std::string did, reqId, unit;
    MdAllocation *a = allocRequest<xdr_kiv_updateunitreq_md>(s, ch, c, b, h, [&](auto &rq) {
        did = rq.decisionId != nullptr ? rq.decisionId : "";
        reqId = rq.requestId != nullptr ? rq.requestId : "";
        unit = encodeUnit(rq.unit);
    });
    if (a == nullptr)
        return;
    reply(s, ch, h.operation + 1, 0);
    auto it = std::find_if(a->decisions.begin(), a->decisions.end(),
                           [&](const Decision &x) { return x.id == did; });
    DecisionSet ds;
    kiv_unitupdatereply_md r{};
    r.requestId = cs(reqId);
    r.status = 183;
    if (it != a->decisions.end()) {
        // The unit is stored before the record is made, so the push shows the decision with its
        // new unit.
        it->unit = unit;
        ds.add(s, *a, *it);
        r.decision = ds.ptrs.back();
        r.status = 0;
    }
    BodyFn body = [&](XDR *x, header *hh) { return xdr_kiv_unitupdatereply_md(x, &r, hh) != 0; };
    sendMsg(s, ch, 325, 0, &body);
    saveState(s);
}

// Unlike the other requests here, this one looks across the allocations of all clients. The filter
// value is compared with both the allocation id and the client name, and an empty or absent one
// selects everything. No match still gives a normal reply, with an empty list.
void onMdInfo(Server &s, chanRecord *ch, chanBuffer *b, header &h)
{
    kiv_allocinforeq_md rq{};
    bool ok = decodeBody(b, h, [&](XDR *x) { return xdr_kiv_allocinforeq_md(x, &rq, &h); });
    std::string want = ok && rq.filter != nullptr && rq.filter->value != nullptr
        ? rq.filter->value
        : "";
    kiv::xdrFree<xdr_kiv_allocinforeq_md>(&rq, &h);
    if (!ok) {
        reply(s, ch, 110, 3);
        return;
    }
    AllocationList list;
    for (auto &c : s.clients)
        for (auto &a : c.mdAllocations)
            if (want.empty() || want == a.id || want == c.name)
                list.add(s, a, c);
    kiv_allocation_md_info_reply r = list.reply();
    BodyFn body = [&](XDR *x, header *hh) {
        return xdr_kiv_allocation_md_info_reply(x, &r, hh) != 0;
    };
    reply(s, ch, h.operation + 1, 0, &body);
}

// Writes one client's allocations onto a stream the caller has set up. A client without
// allocations yields a list with count 0.
bool encodeMdAllocations(Server &s, Client &c, XDR *x, header *h)
{
    AllocationList list;
    for (auto &a : c.mdAllocations)
        list.add(s, a, c);
    kiv_allocation_md_info_reply r = list.reply();
    return kiv::xdrElement<xdr_kiv_allocation_md_info_reply>(x, &r, h) != 0;
}

bool encodeMdReclaims(Server &s, Client &c, XDR *x, header *h)
{
    // One record per outstanding reclaim: the allocation's id, and the decisions it
    // still owes as the reclaim push carried them.
    std::vector<std::unique_ptr<DecisionSet>> sets;
    std::vector<std::unique_ptr<kiv_reclaim_md>> recs;
    std::vector<kiv_reclaim_md *> ptrs;
    for (auto &a : c.mdAllocations)
        for (const auto &owed : a.reclaims) {
            sets.push_back(std::make_unique<DecisionSet>());
            // A reclaim stores ids alone, so host and unit are looked up among the decisions still
            // held. An id that is no longer there adds no record, which is why the count below
            // comes from the set and not from owed.
            for (const auto &id : owed)
                for (const auto &d : a.decisions)
                    if (d.id == id)
                        addReclaimed(s, *sets.back(), a, d);
            auto r = std::make_unique<kiv_reclaim_md>();
            *r = kiv_reclaim_md{};
            r->text1 = cs(a.id);
            r->decisionCount = static_cast<int>(sets.back()->ptrs.size());
            r->decisions = sets.back()->ptrs.data();
            ptrs.push_back(r.get());
            recs.push_back(std::move(r));
        }
    kiv_reclaim_md_info_reply rr{static_cast<int>(ptrs.size()), ptrs.data()};
    return kiv::xdrElement<xdr_kiv_reclaim_md_info_reply>(x, &rr, h) != 0;
}

// Control command: args[1] is the allocation and the decision ids start at args[2], so the caller
// must pass at least two entries. An empty result means success, other text is the error. The
// decisions stay in the allocation and keep their slots until the client releases them through
// onMdRelease.
std::string injectMdReclaim(Server &s, const std::vector<std::string> &args)
{
    for (auto &c : s.clients) {
        MdAllocation *a = findMdAlloc(c, args[1]);
        if (a == nullptr)
            continue;
        std::vector<Decision> taken;
        std::vector<std::string> ids;
        for (size_t i = 2; i < args.size(); i++) {
            auto it = std::find_if(a->decisions.begin(), a->decisions.end(),
                                   [&](const Decision &d) { return d.id == args[i]; });
            // An unknown id ends the command before anything is recorded or pushed, so a reclaim
            // is made in full or not at all.
            if (it == a->decisions.end())
                return "allocation " + a->id + " holds no decision " + args[i];
            // An id given twice is taken once, so the push does not name the same decision two
            // times.
            if (std::find(ids.begin(), ids.end(), it->id) == ids.end()) {
                taken.push_back(*it);
                ids.push_back(it->id);
            }
        }
        // Recorded before the push, so the reclaim is kept even if the client has no connection
        // right now.
        a->reclaims.push_back(ids);
        pushMdReclaim(s, c, *a, taken);
        saveState(s);
        return "";
    }
    return "no such allocation";
}

// Registers a returning client and brings its view in line with the master's. The request is
// decoded and copied, the client is bound, the reply goes out, and then the differences are pushed
// as grants and reclaims.
void onMdReRegister(Server &s, chanRecord *ch, Conn &cn, chanBuffer *b, header &h)
{
    dak_registerreq rq{};
    kiv_recoveryinfo_md info{};
    // The body holds two records back to back, so they have to be decoded in this order.
    bool ok = decodeBody(b, h, [&](XDR *x) {
        return kiv::xdrElement<xdr_dak_registerreq>(x, &rq, &h)
            && kiv::xdrElement<xdr_kiv_recoveryinfo_md>(x, &info, &h);
    });
    // What the client says it holds: per allocation in its order, its decisions.
    std::vector<MdAllocation> listed;
    for (int i = 0; ok && i < info.allocationCount && info.allocations != nullptr; i++) {
        const kiv_allocation_md *la = info.allocations[i];
        if (la == nullptr || la->allocId == nullptr)
            continue;
        // Just the id and the decisions are filled in, which is what the comparison and
        // pushMdReclaim need. The texts are copies, so they survive the release of info.
        MdAllocation l;
        l.id = la->allocId;
        for (int j = 0; j < la->decisionCount && la->decisions != nullptr; j++) {
            const kiv_decision_md *d = la->decisions[j];
            if (d != nullptr && d->decisionId != nullptr)
                l.decisions.push_back(Decision{d->decisionId,
                                                     d->hostName != nullptr ? d->hostName : "",
                                                     encodeUnit(d->unit)});
        }
        listed.push_back(std::move(l));
    }
    // This has to run before rq is released, because it reads the request.
    Client *c = ok ? bindRegistration(s, ch, cn, rq, h.operation + 1) : nullptr;
    kiv::xdrFree<xdr_dak_registerreq>(&rq, &h);
    kiv::xdrFree<xdr_kiv_recoveryinfo_md>(&info, &h);
    if (!ok) {
        reply(s, ch, 110, 3);
        return;
    }
    if (c == nullptr)
        return;
    ContainerList cl(*c);
    BodyFn body = [&](XDR *x, header *hh) { return cl.encode(x, hh); };
    reply(s, ch, h.operation + 1, 0, &body);

    // The master's record holds: what the client lacks is granted again, what it
    // lists and the master no longer holds is taken back.
    auto holds = [](const MdAllocation &a, const std::string &id) {
        return std::any_of(a.decisions.begin(), a.decisions.end(),
                           [&](const Decision &d) { return d.id == id; });
    };
    // If the master holds d1 and d2 and the client lists d2 and d3, then d1 goes out in a 312 and
    // d3 in a 315. An allocation the client did not list has its decisions all granted again.
    for (auto &a : c->mdAllocations) {
        auto l = std::find_if(listed.begin(), listed.end(),
                              [&](const MdAllocation &x) { return x.id == a.id; });
        std::vector<Decision> missing, gone;
        for (const auto &d : a.decisions)
            if (l == listed.end() || !holds(*l, d.id))
                missing.push_back(d);
        if (l != listed.end())
            for (const auto &d : l->decisions)
                if (!holds(a, d.id))
                    gone.push_back(d);
        pushMdGrant(s, *c, a, missing);
        // These are not added to a.reclaims: the master does not hold them, so there is no release
        // to wait for.
        pushMdReclaim(s, *c, a, gone);
    }
    // For an allocation the master does not know, the client's own listing stands in as the record
    // the push is built from.
    for (const auto &l : listed)
        if (findMdAlloc(*c, l.id) == nullptr)
            pushMdReclaim(s, *c, l, l.decisions);
    registrationDone(s, cn, *c);
}

void pushMdRecovery(Server &s, Client &c)
{
    if (c.conn == nullptr || c.mdAllocations.empty())
        return;
    // Each allocation's decisions, then a closing entry without decisions that names
    // it: the client counts its recovery down on that entry and only then asks for
    // more units. An allocation without decisions has the closing entry alone.
    std::vector<std::unique_ptr<DecisionSet>> sets;
    // Entries are stored by value and move as the vector grows, so their addresses are taken only
    // after the last one is in.
    std::vector<kiv_allocreply_md> entries;
    for (auto &a : c.mdAllocations) {
        if (!a.decisions.empty()) {
            sets.push_back(std::make_unique<DecisionSet>());
            for (const auto &d : a.decisions)
                sets.back()->add(s, a, d);
            entries.push_back(allocReply(a, c, sets.back().get()));
        }
        entries.push_back(allocReply(a, c, nullptr));
    }
    // The client walks the entries from the last one down.
    std::vector<kiv_allocreply_md *> ptrs;
    // For A1 with decisions and A2 without, entries holds A1 full, A1 closing, A2 closing.
    // Reversed, the client's backward walk meets A1's decisions before the entry that closes A1.
    for (auto e = entries.rbegin(); e != entries.rend(); ++e)
        ptrs.push_back(&*e);
    kiv_recoveryreply_md r{static_cast<int>(ptrs.size()), ptrs.data()};
    BodyFn body = [&](XDR *x, header *hh) { return xdr_kiv_recoveryreply_md(x, &r, hh) != 0; };
    sendMsg(s, c.conn, 316, 0, &body);
}

}  // namespace sim
