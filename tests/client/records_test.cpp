// The records the library hands out (cluster API records, usage reports, backup
// events) and the classic recovery backup, under the sanitizers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "client/dak_internal.h"
#include "client/dakevent.h"
#include "client/dakrecover.h"
#include "client/libmem.h"
#include "foundation/vector.h"
#include "tests/wire/md_support.h"
#include "wire/md_linger.h"

namespace {

using kivtest::dup;

// The linger must not travel with the copy: both records are released below, and a linger pointer
// held by both would be freed twice.
TEST(Records, ADecisionCopyCarriesNoLinger)
{
    kiv_decision_md *d = mdtest::fullDecision("d1", "h1");
    kiv_decision_md *c = kiv_copy_decision(d);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->linger, nullptr);
    EXPECT_STREQ(c->decisionId, "d1");
    EXPECT_STREQ(c->text3, "t3");
    EXPECT_EQ(c->number3, 13);
    ASSERT_EQ(c->textCount, 2);
    EXPECT_STREQ(c->texts[1], "e2");
    ASSERT_EQ(c->unit->valueCount, 2);
    // Different addresses show that the unit's values were duplicated one by one; a copied pointer
    // would pass the count check and then be freed by both releases.
    EXPECT_NE(c->unit->values[0], d->unit->values[0]);
    // Each release frees its own members; the linger goes once, with the original.
    EXPECT_EQ(kiv_free_decision_md(c), nullptr);
    EXPECT_EQ(kiv_free_decision_md(d), nullptr);
    EXPECT_EQ(kiv_copy_decision(nullptr), nullptr);
}

// Each copy is released on its own, apart from its source, so a member that the two shared would
// show up as a second free.
TEST(Records, ValueUnitAndSubDemandCopies)
{
    // Zeroed apart from its type, so this is a string value without a string. The copy has to keep
    // the type and leave the pointer null.
    kiv_value v{};
    v.type = DAK_VALUE_STRING;
    kiv_value *c = kiv_copy_value(&v);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->type, DAK_VALUE_STRING);
    EXPECT_EQ(c->value.str, nullptr);
    kiv_free_kiv_value(c);
    EXPECT_EQ(copyKivAttr(nullptr, &v), -1);

    // The source lives on the stack and has no values, so only the copy is released. An empty unit
    // copies to a record with a null array, not to a null result.
    kiv_unit_md empty{};
    kiv_unit_md *u = kiv_copy_unit_md(&empty);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->valueCount, 0);
    EXPECT_EQ(u->values, nullptr);
    kiv_free_kiv_unit(u);

    kiv_alloc_sub_demand_md *d = mdtest::fullDemand();
    // Two neighbouring numbers get different values, so a copy that drops one or swaps them fails.
    d->number5 = 5;
    d->number6 = 6;
    kiv_alloc_sub_demand_md *dc = kiv_copy_sub_demand_md(d);
    ASSERT_NE(dc, nullptr);
    EXPECT_EQ(dc->number5, 5);
    EXPECT_EQ(dc->number6, 6);
    EXPECT_EQ(dc->subRatioCount, 0);
    EXPECT_EQ(dc->subRatios, nullptr);
    EXPECT_STREQ(dc->name, d->name);
    EXPECT_EQ(dc->lingerTagCount, d->lingerTagCount);
    // The table is optional: the copy is compared only when the fixture's demand has one.
    if (d->shareByUseTable != nullptr) {
        ASSERT_NE(dc->shareByUseTable, nullptr);
        EXPECT_EQ(dc->shareByUseTable->entryCount, d->shareByUseTable->entryCount);
    }
    kiv_free_subdemand_md(dc);

    // The request is separate from the demand above and brings its own single sub-demand, named
    // after the argument. The copy goes first and the original after it, so anything shared would
    // be freed twice.
    kiv_allocreq_md *req = mdtest::allocRequest("svc");
    kiv_allocreq_md *rc = kiv_dup_allocreq_md(req);
    ASSERT_NE(rc, nullptr);
    EXPECT_STREQ(rc->resourcePlanName, "rp");
    ASSERT_EQ(rc->subDemandCount, 1);
    EXPECT_STREQ(rc->subDemands[0]->name, "svc");
    EXPECT_STREQ(rc->dimensionNames[1], "mem");
    kiv_free_allocreq_md(rc, 1);
    kiv_free_allocreq_md(req, 1);
    // The source demand goes last, long after its copy, and so must still own all its members.
    kiv_free_subdemand_md(d);
}

// Pairs each way of building a record with its release, and pins down who owns what afterwards:
// some releases take the members along, others leave them to the caller.
TEST(Records, ConstructorsAndReleaseByAddress)
{
    // A count of 0 still gives a record that has to be released; just its host array is absent.
    kiv_hostgroupconf_t *none = kiv_alloc_hostgroupconf(0);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->hostCount, 0);
    EXPECT_EQ(none->hosts, nullptr);
    kiv_free_hostgroupconf(none);
    kiv_hostgroupconf_t *three = kiv_alloc_hostgroupconf(3);
    ASSERT_EQ(three->hostCount, 3);
    // The constructor allocates the elements as well as the pointer array, so the lines below can
    // write into hosts[1] straight away.
    for (int i = 0; i < 3; i++)
        ASSERT_NE(three->hosts[i], nullptr);
    three->hosts[1]->hostName = dup("kept-by-caller");
    // Saved before the release, because the element that holds the pointer is gone afterwards and
    // the string could no longer be reached.
    char *name = three->hosts[1]->hostName;
    kiv_free_hostgroupconf(three);  // without members: the name stays the caller's
    free(name);

    // The request comes with a callback table of its own, all the caller has to fill in. Nothing
    // here frees the table separately, so the request's release must do it.
    kiv_registerreq *reg = kiv_alloc_registerreq_md();
    ASSERT_NE(reg, nullptr);
    ASSERT_NE(reg->callbacks, nullptr);
    EXPECT_EQ(reg->callbacks->usageUpdate, nullptr);
    kiv_free_registerreq_md(reg);

    // Built by hand with calloc, so every member not set below is null or 0 when the release walks
    // the record.
    kiv_reclaim_t *r = static_cast<kiv_reclaim_t *>(calloc(1, sizeof(kiv_reclaim_t)));
    r->allocId = dup("a1");
    r->hostCount = 3;
    r->hosts = static_cast<kiv_host **>(calloc(3, sizeof(kiv_host *)));
    for (int i = 0; i < 3; i++) {
        // The array holds pointers, so each host is an allocation of its own, and the release has
        // to free the strings, the three hosts, the array and the record.
        r->hosts[i] = kiv_alloc_decision();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
        r->hosts[i]->hostName = dup(("h" + std::to_string(i)).c_str());
#pragma GCC diagnostic pop
        r->hosts[i]->extra4 = dup("x");
    }
    kiv_clear_reclaim(&r);
    EXPECT_EQ(r, nullptr);
    // The first call set r to null through its address. Repeating it passes a valid address of a
    // null pointer, and the next call passes no address at all; both must do nothing.
    kiv_clear_reclaim(&r);
    kiv_clear_reclaim(nullptr);

    kiv_message_t *m = static_cast<kiv_message_t *>(calloc(1, sizeof(kiv_message_t)));
    // On the stack on purpose: a release that also freed the payload would be freeing memory that
    // never came from the heap.
    datachgnotify payload{7};
    m->type = 7;
    m->data = &payload;
    EXPECT_EQ(kiv_free_message(m), nullptr);  // the payload stays with the caller
    EXPECT_EQ(payload.changeCode, 7);

    kiv_host **hosts = static_cast<kiv_host **>(calloc(1, sizeof(kiv_host *)));
    EXPECT_EQ(kiv_free_host_array(hosts, 0, 1), nullptr);  // n of 0 releases nothing
    // The call above left the array alone too, so it is still the test's to free.
    free(hosts);
}

// A usage report with three docker entries.
dak_container_rusage_rpt *dockerReport()
{
    // The caller owns the result. The update test hangs it into a containerUsageUpdate, whose
    // clear then releases it with everything allocated here, so each count has to match its array.
    auto *r = static_cast<dak_container_rusage_rpt *>(calloc(1, sizeof(dak_container_rusage_rpt)));
    r->envNum = 2;
    r->envVariables = kivtest::dupArray({"KIVSC_SERVICE_NAME=s", "KIVSC_INSTANCE_SEQNO=1"});
    r->containerId = dup("c1");
    r->containerUsage.numberCount = 1;
    r->containerUsage.numbers = static_cast<int *>(calloc(1, sizeof(int)));
    r->dockerUsageNum = 3;
    r->dockerUsages = static_cast<dak_dockerContainerRusage *>(calloc(3, sizeof(dak_dockerContainerRusage)));
    for (int i = 0; i < 3; i++)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
        r->dockerUsages[i].name = dup(("d" + std::to_string(i)).c_str());
#pragma GCC diagnostic pop
    return r;
}

// The release set with dak_initialize_int decides whether a duplicate carries the docker entries.
// The two versions lie on either side of the limit: 0x30200 is the first that copies them, and
// 0x301ff, one less, is the last that does not.
TEST(Records, UsageUpdateDuplicatesCarryDockerUsageFromRelease0x30200)
{
    // The version is global, so it is remembered here and put back after the loop.
    int saved = dak_header_version;
    for (int version : {0x30200, 0x301ff}) {
        SCOPED_TRACE(version);
        dak_initialize_int(version);
        // The update itself is on the stack and its members are on the heap, which is why it is
        // cleared at the end of the pass while the duplicate is freed.
        containerUsageUpdate u{};
        u.text1 = dup("lead");
        u.reports.rptCount = 1;
        dak_container_rusage_rpt *r = dockerReport();
        u.reports.rpts = r;
        containerUsageUpdate *d = dak_dup_containerusageupdate(&u);
        ASSERT_NE(d, nullptr);
        EXPECT_STREQ(d->text1, "lead");
        ASSERT_EQ(d->reports.rptCount, 1);
        // Refers into the duplicate, so it is valid only until d is freed below.
        const dak_container_rusage_rpt &c = d->reports.rpts[0];
        EXPECT_STREQ(c.envVariables[1], "KIVSC_INSTANCE_SEQNO=1");
        EXPECT_STREQ(c.containerId, "c1");
        if (version >= 0x30200) {
            ASSERT_EQ(c.dockerUsageNum, 3);
            EXPECT_STREQ(c.dockerUsages[2].name, "d2");
        } else {
            // The source has three entries here as well. Both the count and the pointer must be
            // empty, since a count of 3 with a null array would send a reader through null.
            EXPECT_EQ(c.dockerUsageNum, 0);
            EXPECT_EQ(c.dockerUsages, nullptr);
        }
        dak_free_containerusageupdate(d);
        dak_clear_containerusageupdate(&u);
    }
    dak_initialize_int(saved);

    // A negative count is treated as an empty list: the copy succeeds and stores 0, so -4 never
    // reaches an allocation size or a later release loop.
    dak_container_rusage_rpt neg{};
    neg.envNum = -4;
    dak_container_rusage_rpt out{};
    EXPECT_EQ(dak_copy_containerrusage_rpt(&out, &neg), 0);
    EXPECT_EQ(out.envNum, 0);
    dak_clear_containerrusage_rpt(&out);
    EXPECT_EQ(dak_copy_containerrusage_rpt(nullptr, &neg), -1);
    EXPECT_EQ(dak_dup_containerusageupdate(nullptr), nullptr);
}

// The two events differ in layout: code 16 carries an array of reclaim records, code 17 an array
// of pointers to separately allocated ones, so the second has one more level to free.
TEST(Records, BackupEventRecordsReleaseEveryElement)
{
    auto *r = static_cast<dak_allocreclaim *>(calloc(1, sizeof(dak_allocreclaim)));
    r->reclaimCount = 2;
    r->reclaims = static_cast<reclaim *>(calloc(2, sizeof(reclaim)));
    for (int i = 0; i < 2; i++) {
        r->reclaims[i].allocId = dup("a");
        r->reclaims[i].hostCount = 1;
        r->reclaims[i].hosts = static_cast<dak_host *>(calloc(1, sizeof(dak_host)));
        r->reclaims[i].hosts[0].hostName = dup("h");
        r->reclaims[i].hosts[0].extra3 = dup("x");
    }
    // The message is on the stack, so it is cleared: the content goes and its pointer becomes
    // null. The second message is allocated and is freed together with its content.
    dak_message_t m{16, r};
    dak_clear_message(&m);  // leak-checked
    EXPECT_EQ(m.content, nullptr);

    auto *x = static_cast<dak_allocreclaim_ext *>(calloc(1, sizeof(dak_allocreclaim_ext)));
    x->reclaimCount = 1;
    x->reclaims = static_cast<reclaim_ext **>(calloc(1, sizeof(reclaim_ext *)));
    // Each element needs its own allocation here, unlike the reclaims of the first record, which
    // lie side by side in one block.
    x->reclaims[0] = static_cast<reclaim_ext *>(calloc(1, sizeof(reclaim_ext)));
    x->reclaims[0]->allocId = dup("a");
    x->reclaims[0]->nameCount = 1;
    x->reclaims[0]->names = kivtest::dupArray({"n"});
    dak_message_t *q = static_cast<dak_message_t *>(calloc(1, sizeof(dak_message_t)));
    *q = dak_message_t{17, x};
    dak_free_message(q);
}

// A handle with only a recovery record, for the backup functions.
class Backup : public ::testing::Test {
protected:
    // The handle is never opened. It gets a zeroed recovery record, the five hash tables and a
    // mutex, which is enough to call the backup functions directly.
    Backup()
    {
        h.recovery = static_cast<dak_recovery_t *>(calloc(1, sizeof(dak_recovery_t)));
        for (hash_t **t : tables())
            *t = hashmake(17);
        pthread_mutex_init(&h.mutex, nullptr);
    }
    ~Backup() override
    {
        // Each table is released with the function for its own kind of entry, and all of them
        // before the record that points to them. A table added to tables() needs a line here too.
        hashfree(h.recovery->allocBackups, kiv::freeAllocationRecover);
        hashfree(h.recovery->containerBackups, kiv::freeContainerRecover);
        hashfree(h.recovery->hostIndex, kiv::freeHostRecover);
        hashfree(h.recovery->mdAllocBackups, kiv::freeAllocatinRecoverMD);
        hashfree(h.recovery->pendingUnitUpdates, kiv::freeUnitUpdateReqRecover);
        free(h.recovery);
        pthread_mutex_destroy(&h.mutex);
    }
    // Gives the addresses of the table pointers, not their values, so the constructor can store
    // the new tables through them.
    std::vector<hash_t **> tables()
    {
        dak_recovery_t *r = h.recovery;
        return {&r->allocBackups, &r->containerBackups, &r->hostIndex, &r->mdAllocBackups,
                &r->pendingUnitUpdates};
    }
    void grant(const char *allocId, const char *host, int slots)
    {
        // The reply and its host array live only for this call, so the backup has to copy what it
        // keeps; hostsOf reads the hosts after they are gone.
        dak_host hosts[1] = {};
        hosts[0].hostName = const_cast<char *>(host);
        hosts[0].slots = slots;
        allocreply g{};
        g.allocId = const_cast<char *>(allocId);
        g.text1 = const_cast<char *>("/C");
        g.hostCount = 1;
        g.hosts = hosts;
        EXPECT_EQ(kiv::addAllocBackup(&h, &g), 0);
    }
    void giveBack(const char *allocId, const char *host, int slots, int whole)
    {
        dak_host hosts[1] = {};
        hosts[0].hostName = const_cast<char *>(host);
        hosts[0].slots = slots;
        // Without a host the count is 0 and the array is ignored. Such a call is used with whole
        // set to 1 and gives back the entire allocation.
        reclaim e{const_cast<char *>(allocId), nullptr, host != nullptr ? 1 : 0, hosts, whole};
        dak_allocreclaim r{1, &e, nullptr, 0};
        EXPECT_EQ(kiv::reclaimAllocBackup(&h, &r), 0);
    }
    // "host=slots,..." of a backup, or "-" when it is not backed up.
    std::string hostsOf(const char *allocId)
    {
        auto *b = static_cast<dak_allocrecover_t *>(hashlookup(h.recovery->allocBackups, allocId));
        if (b == nullptr)
            return "-";
        std::string s;
        for (int i = 0; i < Vector_size(b->hosts); i++)
            s += std::string(i ? "," : "") + b->hosts[i].hostName + "=" + std::to_string(b->hosts[i].slots);
        return s;
    }
    // Returns -1 when the index has no entry for the host, which tells a removed entry from one
    // left behind with an empty list.
    int listed(const char *host)
    {
        auto *e = static_cast<dak_hostrecover_t *>(hashlookup(h.recovery->hostIndex, host));
        return e != nullptr ? Vector_size(e->allocs) : -1;
    }

    dak_handle_t h{};
};

TEST_F(Backup, GrantsMergeByHostAndReleasesTakeSlotsOff)
{
    grant("A1", "h1", 2);
    grant("A1", "H1.example.com", 1);  // the same host, qualified
    grant("A1", "h2", 1);
    grant("A2", "h2", 3);
    EXPECT_EQ(hostsOf("A1"), "h1=3,h2=1");
    // A1 was granted on h1 twice, under two spellings, yet the index lists it once: 2 + 1 slots
    // merge into one host with 3.
    EXPECT_EQ(listed("h1"), 1);
    EXPECT_EQ(listed("h2"), 2);  // two allocations share the entry

    struct Step {
        const char *host;
        int slots;
        const char *a1;
    };
    // The steps build on each other: h1 goes from 3 to 2, stays there, then 2 - 2 removes it.
    // Giving back 5 of h2's single slot must not leave a negative count.
    const Step steps[] = {
        {"h1", 1, "h1=2,h2=1"},  // fewer: subtracted
        {"h9", 1, "h1=2,h2=1"},  // a host it does not list: ignored
        {"h1.example.com", 2, "h2=1"},  // exactly what it holds: the host goes
        {"h2", 5, "-"},          // more: the last host goes and the backup with it
    };
    for (const Step &s : steps) {
        giveBack("A1", s.host, s.slots, 0);
        EXPECT_EQ(hostsOf("A1"), s.a1) << s.host;
    }
    EXPECT_EQ(listed("h1"), -1);
    EXPECT_EQ(listed("h2"), 1);  // still lists A2
    // A2 holds 3 slots on h2. Giving it back whole names no host, and still has to clear h2's
    // index entry, which lists nothing else by now.
    giveBack("A2", nullptr, 0, 1);
    EXPECT_EQ(hostsOf("A2"), "-");
    EXPECT_EQ(listed("h2"), -1);
}

// A container is backed up from its first state other than 0, updated in place by later ones and
// dropped again at state 0. A host state is kept only inside an allocation that is backed up.
TEST_F(Backup, ContainerAndHostStates)
{
    containerstatechg c{};
    c.containerId = const_cast<char *>("c1");
    c.allocId = const_cast<char *>("A1");
    c.state = 0;
    EXPECT_EQ(kiv::containerStateChgBackup(&h, &c), 0);  // unknown and state 0: nothing
    EXPECT_EQ(hashlookup(h.recovery->containerBackups, "c1"), nullptr);
    c.state = 2;
    kiv::containerStateChgBackup(&h, &c);
    c.state = 3;
    kiv::containerStateChgBackup(&h, &c);
    auto *cb = static_cast<dak_containerrecover_t *>(hashlookup(h.recovery->containerBackups, "c1"));
    ASSERT_NE(cb, nullptr);
    EXPECT_EQ(cb->state, 3);
    EXPECT_STREQ(cb->allocId, "A1");
    c.state = 0;
    kiv::containerStateChgBackup(&h, &c);
    // Looked up afresh, because cb points to the entry that was just removed.
    EXPECT_EQ(hashlookup(h.recovery->containerBackups, "c1"), nullptr);

    hoststatechange hs{};
    hs.hostName = const_cast<char *>("h1.example.com");
    hs.allocId = const_cast<char *>("A1");
    hs.state = 2;
    EXPECT_EQ(kiv::hostStateChgBackup(&h, &hs), -1);  // not backed up
    grant("A1", "h1", 1);
    EXPECT_EQ(kiv::hostStateChgBackup(&h, &hs), 0);
    auto *b = static_cast<dak_allocrecover_t *>(hashlookup(h.recovery->allocBackups, "A1"));
    // The states run parallel to the hosts: index 0 is h1, found although the event used the
    // qualified name.
    EXPECT_EQ(b->hostStates[0], 2);
}

// Follows allocation X through its life in the backup: grant, unit update, reclaim, release of one
// decision and free of the whole. Each step relies on the state the previous one left.
TEST_F(Backup, MultiDimensionalDecisionsFollowGrantsUpdatesReclaimsAndReleases)
{
    kiv_decision_md *skipped = mdtest::decision("d0", "X", "h1", nullptr);
    // A decision with this value in number1 is left out of the backup, while its two neighbours in
    // the same grant are taken.
    skipped->number1 = 4;
    kiv_decision_md *d1 = mdtest::decision("d1", "X", "h1", mdtest::unitOf({1.0}));
    // text1 names the update request that this decision answers, which is how the grant finds and
    // removes the pending req-1.
    d1->text1 = dup("req-1");
    kiv_allocreply_md *g = mdtest::allocReply("X", {skipped, d1, mdtest::decision("d2", "X", "h2", nullptr)});
    // The pending update answered by d1's grant goes; req-2 stays until its reply.
    for (const char *id : {"req-1", "req-2"}) {
        kiv_updateunitreq_md *u = kiv_alloc_unitupdatereq_md();
        u->requestId = dup(id);
        // The table takes the request over: an entry that no reply removes is released by the
        // fixture's destructor.
        hashinstall(h.recovery->pendingUnitUpdates, id, u);
    }
    EXPECT_EQ(kiv::addAllocBackupMD(&h, g), 0);
    // This frees d0, d1 and d2 as well, so the lookups below work only if the backup made its own
    // copies.
    kiv_free_allocreply_md(g);
    EXPECT_EQ(hashlookup(h.recovery->pendingUnitUpdates, "req-1"), nullptr);
    auto *b = static_cast<dak_mdallocrecover_t *>(hashlookup(h.recovery->mdAllocBackups, "X"));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(hashlookup(b->decisions, "d0"), nullptr);
    ASSERT_NE(hashlookup(b->decisions, "d1"), nullptr);

    kiv_unitupdatereply_md reply{mdtest::decision("d1", "X", "h1", mdtest::unitOf({4.0})), 5,
                                 dup("req-2")};
    kiv::updateAllocBackupMD(&h, &reply);  // a failed update changes nothing
    EXPECT_NE(hashlookup(h.recovery->pendingUnitUpdates, "req-2"), nullptr);
    // The same reply again, now successful: it replaces d1's unit value 1.0 by 4.0 and removes
    // req-2.
    reply.status = 0;
    kiv::updateAllocBackupMD(&h, &reply);
    EXPECT_EQ(hashlookup(h.recovery->pendingUnitUpdates, "req-2"), nullptr);
    auto *held = static_cast<kiv_decision_md *>(hashlookup(b->decisions, "d1"));
    EXPECT_DOUBLE_EQ(held->unit->values[0]->value.d, 4.0);
    header fh;
    // The reply is on the stack, so only its members are released, by way of its XDR routine.
    kiv::xdrFree<xdr_kiv_unitupdatereply_md>(&reply, initheader(&fh));

    kiv_decision_md *r = mdtest::decision("r", "X", "h1", nullptr);
    r->textCount = 1;
    // The decisions to take back are named in texts; r's own id plays no part. d2 stays in the
    // backup and is only marked, through the lowest bit of number3.
    r->texts = kivtest::dupArray({"d2"});
    kiv_allocreclaim_md reclaim{1, &r, nullptr, 0};
    kiv::reclaimAllocBackupMD(&h, &reclaim);
    kiv_free_decision_md(r);
    EXPECT_EQ(static_cast<kiv_decision_md *>(hashlookup(b->decisions, "d2"))->number3 & 1, 1);

    char *ids[] = {const_cast<char *>("d1")};
    kiv_releasereq_md rel{};
    rel.allocId = const_cast<char *>("X");
    rel.decisionIdCount = 1;
    rel.decisionIds = ids;
    // A release, unlike the reclaim above, removes the named decision at once and leaves the
    // others in place.
    kiv::doAllocMDReleaseBackup(&h, &rel);
    EXPECT_EQ(hashlookup(b->decisions, "d1"), nullptr);
    EXPECT_NE(hashlookup(b->decisions, "d2"), nullptr);
    kiv_allocfreereq_md fr{const_cast<char *>("X")};
    // Drops the allocation with its remaining decision d2, so b must not be used after this.
    kiv::doAllocMDFreeBackup(&h, &fr);
    EXPECT_EQ(hashlookup(h.recovery->mdAllocBackups, "X"), nullptr);
}

}  // namespace
