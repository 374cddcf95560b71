// Pushed events of the multi-dimensional generation and their decoders, the
// recovery information, the container transfer request and decision records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "tests/wire/decode_check.h"
#include "tests/wire/md_support.h"
#include "tests/wire/records_support.h"
#include "wire/containerspec.h"
#include "wire/md_events.h"

using namespace mdtest;

namespace {

// Runs an allocating decoder over bytes (copied into a buffer of exactly their size).
template <class T>
T *decodeNew(T *(*decoder)(XDR *, header *), const Bytes &bytes, int version = 12)
{
    char *buf = static_cast<char *>(std::malloc(bytes.empty() ? 1 : bytes.size()));
    if (!bytes.empty())
        std::memcpy(buf, bytes.data(), bytes.size());
    XDR x;
    xdrmem_create(&x, buf, static_cast<u_int>(bytes.size()), XDR_DECODE);
    header hdr = peerHeader(version);
    T *out = decoder(&x, &hdr);
    xdr_destroy(&x);
    std::free(buf);
    return out;
}

// Every truncation of a body gives null from the decoder and leaves nothing behind.
template <class T>
void expectTruncationsGiveNull(T *(*decoder)(XDR *, header *), const Bytes &body)
{
    for (size_t n = 0; n < body.size(); n++) {
        size_t before = heapInUse();
        T *out = decodeNew(decoder, Bytes(body.begin(), body.begin() + static_cast<long>(n)));
        EXPECT_EQ(out, nullptr) << "truncated to " << n;
        EXPECT_EQ(heapInUse(), before) << "truncated to " << n;
    }
}

dak_container_t *container(const char *id, const char *host)
{
    dak_container_t *c = make<dak_container_t>();
    c->containerId = dup(id);
    c->hostName = dup(host);
    c->allocId = dup("a1");
    c->state = 2;
    c->spec = dak_create_containerSpec();
    c->spec->command = dup("run");
    c->decisionId = dup("d1");
    return c;
}

kiv_recoveryinfo_md recoveryInfo()
{
    kiv_recoveryinfo_md info{};
    info.allocationCount = 1;
    info.allocations = slots({allocation("a1", allocRequest("svc1"), {fullDecision("d1", "hA")})});
    info.containerCount = 2;
    info.containers = slots({container("c1", "hA"), container("c2", "hB")});
    info.reclaimCount = 1;
    info.reclaims = slots({reclaim("a1", {fullDecision("d2", "hB")})});
    return info;
}

}  // namespace

TEST(MdUnitUpdateReply, DecisionFirstWithoutAnElementWordThenRequestIdThenStatus)
{
    kiv_unitupdatereply_md reply{};
    reply.decision = decision("d1", "a1", "h1", unitOf({1.0, 2048.0}));
    reply.status = 3;
    reply.requestId = dup("1700000000");
    Bytes wire = encodeBody<xdr_kiv_unitupdatereply_md>(&reply);
    Bytes expected = fixture("md_decision_unit2.hex");
    Bytes tail = hex("0000000a 31373030 30303030 30300000 00000003");
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(hexOf(wire), hexOf(expected));
    EXPECT_GE(static_cast<size_t>(xdrsize_kiv_unitupdatereply_md(&reply)), wire.size());

    kiv_unitupdatereply_md *back = decodeNew(xdr_unitupdatereply_md_a, wire);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->status, 3);
    EXPECT_STREQ(back->requestId, "1700000000");
    EXPECT_STREQ(back->decision->decisionId, "d1");
    EXPECT_EQ(kiv_free_unitupdatereply_md(back), nullptr);
    expectTruncationsGiveNull(xdr_unitupdatereply_md_a, wire);

    roundTripsAndHostile<xdr_kiv_unitupdatereply_md>(
        &reply, {10, 12}, {.lengthWords = {0, 8, 16, 24}, .countWords = {40}});
    release<xdr_kiv_unitupdatereply_md>(&reply);
    EXPECT_EQ(reply.decision, nullptr);
    EXPECT_EQ(reply.status, 0);

    // Without a decision the reply carries an empty one.
    kiv_unitupdatereply_md bare{};
    EXPECT_EQ(encodeBody<xdr_kiv_unitupdatereply_md>(&bare).size(), 48u + 4 + 4);
}

TEST(MdRecoveryReply, TheGoldenEventAndATruncatedSecondReply)
{
    kiv_recoveryreply_md reply{};
    reply.allocationCount = 2;
    reply.allocations = slots({allocReply("a1", {decision("d1", "a1", "h1", unitOf({1.0, 2048.0}))}),
                               allocReply("a2", {})});
    Bytes message = encodeMessage<xdr_kiv_recoveryreply_md>(316, &reply);
    Bytes golden = fixture("md_recoveryreply_316.hex");
    EXPECT_EQ(hexOf(message), hexOf(golden));
    EXPECT_GE(static_cast<size_t>(xdrsize_kiv_recoveryreply_md(&reply)), message.size() - 28);

    Bytes body = bodyOf(golden);
    kiv_recoveryreply_md *back = decodeNew(xdr_recoveryreply_md_a, body);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->allocationCount, 2);
    EXPECT_STREQ(back->allocations[1]->allocId, "a2");
    EXPECT_EQ(back->allocations[0]->decisions[0]->unit->valueCount, 2);
    EXPECT_EQ(kiv_free_recoveryreply_md(back), nullptr);

    // Cut inside the second allocation reply (it starts at byte 140).
    for (size_t cut : {size_t{150}, body.size() - 4}) {
        size_t before = heapInUse();
        EXPECT_EQ(decodeNew(xdr_recoveryreply_md_a,
                            Bytes(body.begin(), body.begin() + static_cast<long>(cut))),
                  nullptr);
        EXPECT_EQ(heapInUse(), before);
    }
    expectTruncationsGiveNull(xdr_recoveryreply_md_a, body);
    kivtest::checkHostileDecodes<xdr_kiv_recoveryreply_md>(
        body, {.lengthWords = {4, 8, 16, 20, 36, 140, 144}, .countWords = {0, 32, 132, 136}});
    roundTripsAndHostile<xdr_kiv_recoveryreply_md>(&reply, {10, 12});
    release<xdr_kiv_recoveryreply_md>(&reply);
}

TEST(MdAllocReplyEvent, TheGrantDecoderGivesTheRecordOrNull)
{
    Bytes body = bodyOf(fixture("md_allocreply_312.hex"));
    kiv_allocreply_md *r = decodeNew(xdr_allocreply_md_a, body);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->allocId, "a1");
    // The client library releases a grant through the pointer-form codec.
    release<xdr_kiv_allocreply_md>(&r);
    EXPECT_EQ(r, nullptr);
    expectTruncationsGiveNull(xdr_allocreply_md_a, body);
}

TEST(MdReclaimEvent, NoDecisionsAClientNameAndAType)
{
    kiv_allocreclaim_md *r = decodeNew(xdr_allocreclaim_md_a,
                                       hex("00000000 00000005 6b697673 63000000 00000007"));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->decisionCount, 0);
    EXPECT_EQ(r->decisions, nullptr);
    EXPECT_STREQ(r->clientName, "kivsc");
    EXPECT_EQ(r->reclaimType, 7);
    kiv_free_allocreclaim_md(r);

    // A null client name is sent as the empty string and decodes as an allocated one.
    kiv_allocreclaim_md ev{};
    ev.decisionCount = 2;
    ev.decisions = slots({fullDecision("d1", "hA"), fullDecision("d2", "hB")});
    ev.reclaimType = 1;
    Bytes wire = encodeBody<xdr_kiv_allocreclaim_md>(&ev);
    EXPECT_EQ(hexOf(Bytes(wire.end() - 8, wire.end())), "00000000 00000001");
    r = decodeNew(xdr_allocreclaim_md_a, wire);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(r->clientName, nullptr);
    EXPECT_STREQ(r->clientName, "");
    EXPECT_STREQ(r->decisions[1]->hostName, "hB");
    EXPECT_EQ(kiv_free_allocreclaim_md(r), nullptr);
    expectTruncationsGiveNull(xdr_allocreclaim_md_a, wire);

    expectBound<xdr_kiv_allocreclaim_md>(&ev, xdrsize_kiv_allocreclaim_md(&ev));
    roundTripsAndHostile<xdr_kiv_allocreclaim_md>(&ev, {10, 11, 12}, {.countWords = {0}});
    release<xdr_kiv_allocreclaim_md>(&ev);
    EXPECT_EQ(ev.reclaimType, 0);
    EXPECT_EQ(ev.decisions, nullptr);
}

TEST(MdRecoveryInfo, OneAllocationTwoContainersOneReclaimReleasedOnce)
{
    kiv_recoveryinfo_md info = recoveryInfo();
    expectBound<xdr_kiv_recoveryinfo_md>(&info, xdrsize_kiv_recoveryinfo_md(&info));
    Bytes wire = encodeBody<xdr_kiv_recoveryinfo_md>(&info);

    size_t before = heapInUse();
    kiv_recoveryinfo_md *back = make<kiv_recoveryinfo_md>();
    ASSERT_TRUE(decodeBody<xdr_kiv_recoveryinfo_md>(wire, back));
    ASSERT_EQ(back->allocationCount, 1);
    EXPECT_STREQ(back->allocations[0]->request->name, "svc1");
    ASSERT_EQ(back->containerCount, 2);
    EXPECT_STREQ(back->containers[1]->containerId, "c2");
    EXPECT_STREQ(back->containers[0]->spec->command, "run");
    ASSERT_EQ(back->reclaimCount, 1);
    EXPECT_STREQ(back->reclaims[0]->decisions[0]->decisionId, "d2");
    EXPECT_EQ(kiv_free_recoveryinfo_md(back), nullptr);
    EXPECT_EQ(heapInUse(), before);
    EXPECT_EQ(kiv_free_recoveryinfo_md(nullptr), nullptr);

    roundTripsAndHostile<xdr_kiv_recoveryinfo_md>(&info, {10, 12});
    release<xdr_kiv_recoveryinfo_md>(&info);
    EXPECT_EQ(info.containers, nullptr);
    EXPECT_EQ(info.containerCount, 0);
}

TEST(MdRecoveryInfo, NoContainersNoReclaimsAndATooLongContainerElement)
{
    kiv_recoveryinfo_md info{};
    info.allocationCount = 1;
    info.allocations = slots({allocation("a1", nullptr, {})});
    Bytes wire = encodeBody<xdr_kiv_recoveryinfo_md>(&info);
    kiv_allocation_md_info_reply list{info.allocationCount, info.allocations};
    Bytes allocations = encodeBody<xdr_kiv_allocation_md_info_reply>(&list);
    allocations.insert(allocations.end(), 8, 0);
    EXPECT_EQ(hexOf(wire), hexOf(allocations));
    release<xdr_kiv_recoveryinfo_md>(&info);

    // A newer peer's container element carries 8 more bytes: they are skipped and
    // the next container is read from the element that follows.
    kiv_recoveryinfo_md two{};
    two.containerCount = 2;
    two.containers = slots({container("c1", "hA"), container("c2", "hB")});
    wire = encodeBody<xdr_kiv_recoveryinfo_md>(&two);
    size_t at = 8;  // after allocationCount and containerCount
    int len = wire[at] << 24 | wire[at + 1] << 16 | wire[at + 2] << 8 | wire[at + 3];
    Bytes extra = hex("deadbeef cafef00d");
    wire.insert(wire.begin() + static_cast<long>(at + len), extra.begin(), extra.end());
    len += 8;
    for (int i = 0; i < 4; i++)
        wire[at + i] = static_cast<unsigned char>(len >> (24 - 8 * i));
    kiv_recoveryinfo_md back{};
    ASSERT_TRUE(decodeBody<xdr_kiv_recoveryinfo_md>(wire, &back));
    ASSERT_EQ(back.containerCount, 2);
    EXPECT_STREQ(back.containers[0]->hostName, "hA");
    EXPECT_STREQ(back.containers[1]->containerId, "c2");
    EXPECT_STREQ(back.containers[1]->hostName, "hB");
    release<xdr_kiv_recoveryinfo_md>(&back);
    release<xdr_kiv_recoveryinfo_md>(&two);
}

TEST(MdTransferAndDecisionRecords, RoundTrips)
{
    kiv_transcontainerreq_md t{};
    t.containerId = dup("c1");
    t.target = dup("hostB");
    Bytes wire = encodeBody<xdr_kiv_transcontainerreq_md>(&t);
    EXPECT_EQ(hexOf(wire), hexOf(hex("00000002 63310000 00000005 686f7374 42000000")));
    EXPECT_EQ(xdrsize_kiv_transcontainerreq_md(&t), 8 + 12);
    roundTripsAndHostile<xdr_kiv_transcontainerreq_md>(&t, {12}, {.lengthWords = {0, 8}});
    release<xdr_kiv_transcontainerreq_md>(&t);

    decision_rec_req req{};
    req.number = 1;
    req.text = dup("q");
    req.time = 0x100000002;
    req.recordCount = 2;
    decision_rec *r1 = make<decision_rec>();
    r1->text1 = dup("a");
    r1->text4 = dup("d");
    req.records = slots({r1, make<decision_rec>()});
    wire = encodeBody<xdr_decision_rec_req>(&req);
    EXPECT_EQ(hexOf(Bytes(wire.begin(), wire.begin() + 24)),
              hexOf(hex("00000001 00000001 71000000 00000002 00000001 00000002")));
    expectBound<xdr_decision_rec_req>(&req, xdrsize_decision_rec_req(&req));
    roundTripsAndHostile<xdr_decision_rec_req>(&req, {12},
                                               {.lengthWords = {4, 24, 28}, .countWords = {20}});
    expectBound<xdr_decision_rec>(&req.records[0], xdrsize_decision_rec(req.records[0]));
    roundTripsAndHostile<xdr_decision_rec>(&req.records[0], {12}, {.lengthWords = {0, 8, 12, 16}});
    release<xdr_decision_rec_req>(&req);
    EXPECT_EQ(req.records, nullptr);

    for (int size : {xdrsize_kiv_allocreclaim_md(nullptr), xdrsize_kiv_transcontainerreq_md(nullptr),
                     xdrsize_kiv_unitupdatereply_md(nullptr), xdrsize_kiv_recoveryinfo_md(nullptr),
                     xdrsize_kiv_recoveryreply_md(nullptr), xdrsize_decision_rec(nullptr),
                     xdrsize_decision_rec_req(nullptr)})
        EXPECT_EQ(size, 0);
    EXPECT_EQ(kiv_free_allocreclaim_md(nullptr), nullptr);
    EXPECT_EQ(kiv_free_unitupdatereply_md(nullptr), nullptr);
    EXPECT_EQ(kiv_free_recoveryreply_md(nullptr), nullptr);
}
