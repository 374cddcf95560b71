// The classic allocation request, its demands and topology policies.
#include "wire/allocreq.h"

#include <gtest/gtest.h>

#include "wire/libxdr.h"
#include "tests/wire/records_support.h"
#include "tests/wire/wire_test_support.h"

using kivtest::Bytes;
using kivtest::dup;
using kivtest::dupArray;
using kivtest::encodesInto;
using kivtest::hex;
using kivtest::hexOf;
using kivtest::zeroed;

namespace {

// Checks what allocation records look like on the wire: exact bytes and sizes, which parts appear
// under which request flags, peer version and release number, and what the free functions release.
// The builders fill requests and demands with heap memory; a test encodes such a record, often in
// both the plain and the extended form, decodes the bytes into a second record and compares.
// Source and decoded record own separate memory, so each is released on its own. The size
// functions are held against real encodings, since a bound that is too small would make encoding
// into the client's buffer fail.
kiv_topo_policy *makeTopoPolicy(int n)
{
    kiv_topo_policy *p = zeroed<kiv_topo_policy>(1);
    p->number1 = n;
    p->number2 = n + 1;
    p->topo = zeroed<kiv_topo>(1);
    p->topo->text1 = dup("rack");
    p->topo->text2 = dup("switch");
    p->topo->number1 = 7;
    return p;
}

// A demand with every list filled.
dak_alloc_sub_demand *makeDemand(int slots)
{
    // The texts differ from one another, so a string sent in the wrong place shows in the bytes.
    // Each list holds one element, which keeps the size sums in the tests short.
    dak_alloc_sub_demand *d = zeroed<dak_alloc_sub_demand>(1);
    d->name = dup("demand");
    d->text1 = dup("t1");
    d->number1 = 11;
    // The caller's number is what tells two demands of one request apart; the other fields are the
    // same in each.
    d->slots = slots;
    d->text2 = dup("t2");
    d->text3 = dup("t3");
    d->number2 = 22;
    d->policyCount = 1;
    d->policies = zeroed<kiv_topo_policy *>(1);
    d->policies[0] = makeTopoPolicy(1);
    d->preferHostCount = 1;
    d->preferHosts = zeroed<dak_alloc_prefer_host *>(1);
    d->preferHosts[0] = zeroed<dak_alloc_prefer_host>(1);
    d->preferHosts[0]->hostName = dup("node7");
    // The host's number2 stays zero from the zeroed allocation, yet it still takes four bytes on
    // the wire.
    d->preferHosts[0]->number1 = 3;
    d->lingerTagCount = 1;
    d->lingerTags = zeroed<dak_lingertag *>(1);
    d->lingerTags[0] = zeroed<dak_lingertag>(1);
    d->lingerTags[0]->tag1 = dup("lt1");
    d->lingerTags[0]->tag2 = dup("lt2");
    d->text4 = dup("t4");
    return d;
}

// Returns the request by value, but its strings, demands and policies are on the heap, so the
// caller has to release it. The flags are stored and do not change what is filled in: two demands
// exist even for flags 0, which lets a test see that a part was left out of the encoding and not
// merely missing from the source.
dak_allocreq makeRequest(int flags)
{
    dak_allocreq r{};
    r.name = dup("svc");
    r.consumer = dup("/c1");
    r.groupName = dup("rg");
    r.resourceRequirement = dup("select[x]");
    r.minslots = 1;
    r.maxslots = 5;
    r.flags = flags;
    r.demandCount = 2;
    r.demands = zeroed<dak_alloc_sub_demand *>(2);
    r.demands[0] = makeDemand(2);
    r.demands[1] = makeDemand(3);
    r.policyCount = 1;
    r.policies = zeroed<kiv_inter_sub_demand_policy *>(1);
    r.policies[0] = zeroed<kiv_inter_sub_demand_policy>(1);
    r.policies[0]->stringCount = 2;
    r.policies[0]->strings = dupArray({"demand", "other"});
    // The number 5 sets this policy apart from those inside the demands, which are built with 1.
    r.policies[0]->policy = makeTopoPolicy(5);
    r.text1 = dup("x1");
    r.text2 = dup("x2");
    return r;
}

TEST(AllocReq, SupervisorRequestGoldenMessage)
{
    dak_allocreq r{};
    r.name = dup("KIVSC_SUPERVISIOR_ALLOC");
    r.consumer = dup("KIVClusterServices");
    r.groupName = dup("InternalResourceGroup");
    r.flags = DAK_ALLOC_SUPERVISOR;
    // The literal 132 also sizes the buffer below, so a changed bound has to stop the test here.
    ASSERT_EQ(xdrsize_dak_allocreq_ext(&r), 132);

    // The client library's buffer: the bound plus the header.
    Bytes buf(132 + DAK_HEADER_LEN);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(buf.data()), static_cast<u_int>(buf.size()),
                  XDR_ENCODE);
    header hdr;
    initheader(&hdr);
    hdr.operation = 8;
    ASSERT_TRUE(xdr_encodemsg(&x, &r, &hdr, &kiv::xdrProc<xdr_dak_allocreq_ext>));
    // The position is the number of bytes written, and it is read while the stream still exists.
    u_int size = xdr_getpos(&x);
    xdr_destroy(&x);
    ASSERT_EQ(size, 140u);
    // The buffer was sized for the bound, so its unused tail is cut off before the comparison with
    // the fixture.
    buf.resize(size);
    EXPECT_EQ(hexOf(buf), hexOf(kivtest::fixture("supervisor_allocreq.hex")));
    kiv::releaseAllocreq(&r);
}

// Flags 0 leaves out the demand list together with its count, although the request holds two
// demands. The decoded request therefore shows count 0 and a null list, while text2, which comes
// after the demands on the wire, still reads correctly.
TEST(AllocReq, FlagsZeroCarriesNoDemands)
{
    dak_allocreq r = makeRequest(0);
    Bytes plain = kivtest::expectRoundTrip<xdr_dak_allocreq>(&r, 12);
    // With one policy the list costs 80 bytes: 4 for its count and 76 for the element, so 72 bytes
    // become 152. A string inside the element takes 16 because it has an extra word in front: for
    // "demand" that is 4, then 4 for the length and 8 for the padded text.
    Bytes ext = kivtest::expectRoundTrip<xdr_dak_allocreq_ext>(&r, 12);
    // Four strings (8 + 8 + 8 + 16), four ints, text1 and text2 (8 each); the
    // extended form adds the policy list.
    EXPECT_EQ(plain.size(), 40u + 16 + 16);
    // The policy element: length, stringCount, two string elements of 16, and the
    // topology policy (two ints, "switch", two ints, "rack").
    EXPECT_EQ(ext.size(), plain.size() + 4 + (4 + 4 + 32 + 36));

    dak_allocreq out = kivtest::decodeAt<xdr_dak_allocreq>(plain, 12);
    EXPECT_EQ(out.demands, nullptr);
    EXPECT_EQ(out.demandCount, 0);
    EXPECT_STREQ(out.text2, "x2");
    kivtest::release<xdr_dak_allocreq>(&out);
    kiv::releaseAllocreq(&r);
}

TEST(AllocReq, OlderPeersAndTheirDefaults)
{
    // Each request below is encoded and decoded with the same older version. The source has both
    // texts, the demands and a policy, so whatever is missing from a result was dropped by a
    // version gate.
    dak_allocreq r = makeRequest(DAK_ALLOC_DEMANDS);

    // Plain form from a version-6 peer: no texts, and they stay null.
    dak_allocreq v6 = kivtest::decodeAt<xdr_dak_allocreq>(
        kivtest::encodeBody<xdr_dak_allocreq>(&r, kivtest::peerHeader(6)), 6);
    EXPECT_EQ(v6.text1, nullptr);
    EXPECT_EQ(v6.text2, nullptr);
    ASSERT_EQ(v6.demandCount, 2);
    EXPECT_STREQ(v6.demands[0]->text4, "t4");
    kivtest::release<xdr_dak_allocreq>(&v6, 6);

    // Extended form from a version-8 peer: text1 read, text2 an empty string, no
    // policies; its demands have empty names and no topology policies.
    dak_allocreq v8 = kivtest::decodeAt<xdr_dak_allocreq_ext>(
        kivtest::encodeBody<xdr_dak_allocreq_ext>(&r, kivtest::peerHeader(8)), 8);
    EXPECT_STREQ(v8.text1, "x1");
    EXPECT_STREQ(v8.text2, "");
    EXPECT_EQ(v8.policyCount, 0);
    EXPECT_EQ(v8.policies, nullptr);
    ASSERT_EQ(v8.demandCount, 2);
    EXPECT_STREQ(v8.demands[1]->name, "");
    EXPECT_STREQ(v8.demands[1]->text1, "");
    // A policy list that did not travel is null, not an allocated empty array.
    EXPECT_EQ(v8.demands[1]->policies, nullptr);
    kivtest::release<xdr_dak_allocreq_ext>(&v8, 8);

    // Extended form from a version-6 peer: both texts are empty strings.
    dak_allocreq ev6 = kivtest::decodeAt<xdr_dak_allocreq_ext>(
        kivtest::encodeBody<xdr_dak_allocreq_ext>(&r, kivtest::peerHeader(6)), 6);
    // The source holds "x1" and "x2", so these empty strings are defaults set by the extended
    // decoder. The plain decoder left null at the same version, and code that reads a request has
    // to cope with both.
    EXPECT_STREQ(ev6.text1, "");
    EXPECT_STREQ(ev6.text2, "");
    kivtest::release<xdr_dak_allocreq_ext>(&ev6, 6);

    // Below version 6 the demands carry neither linger tags nor their last string.
    dak_allocreq v5 = kivtest::decodeAt<xdr_dak_allocreq>(
        kivtest::encodeBody<xdr_dak_allocreq>(&r, kivtest::peerHeader(5)), 5);
    ASSERT_EQ(v5.demandCount, 2);
    EXPECT_EQ(v5.demands[0]->lingerTags, nullptr);
    EXPECT_EQ(v5.demands[0]->text4, nullptr);
    // text3 belongs to the oldest demand form, so it arrives even at version 5.
    EXPECT_STREQ(v5.demands[0]->text3, "t3");
    kivtest::release<xdr_dak_allocreq>(&v5, 5);
    kiv::releaseAllocreq(&r);
}

TEST(AllocReq, RoundTripsOnBothSidesOfEveryGate)
{
    // makeDemand adds a preferred host whatever the flags, so the first value tests that the host
    // is left out and the second that it is kept.
    for (int flags : {DAK_ALLOC_DEMANDS, DAK_ALLOC_DEMANDS | DAK_ALLOC_PREFER_HOSTS}) {
        dak_allocreq r = makeRequest(flags);
        // The versions lie on both sides of the gates: linger tags and text4 appear at 6, text1
        // after 6, text2 and the policies after 8.
        for (int version : {5, 6, 7, 8, 9, 12}) {
            SCOPED_TRACE(::testing::Message() << "flags " << flags << " version " << version);
            Bytes plain = kivtest::expectRoundTrip<xdr_dak_allocreq>(&r, version);
            Bytes ext = kivtest::expectRoundTrip<xdr_dak_allocreq_ext>(&r, version);
            // The size functions take no header, so one bound has to cover each peer version.
            // Older forms are shorter, which is why the check is for at most and not for equal.
            EXPECT_LE(plain.size(), static_cast<size_t>(xdrsize_dak_allocreq(&r)));
            EXPECT_LE(ext.size(), static_cast<size_t>(xdrsize_dak_allocreq_ext(&r)));
        }
        // The full decode keeps every part.
        dak_allocreq out = kivtest::decodeAt<xdr_dak_allocreq_ext>(
            kivtest::encodeBody<xdr_dak_allocreq_ext>(&r), 12);
        ASSERT_EQ(out.demandCount, 2);
        // The second demand is the better witness: it reads correctly if the first was consumed to
        // its exact length.
        dak_alloc_sub_demand *d = out.demands[1];
        EXPECT_EQ(d->slots, 3);
        EXPECT_STREQ(d->name, "demand");
        EXPECT_STREQ(d->lingerTags[0]->tag2, "lt2");
        EXPECT_STREQ(d->policies[0]->topo->text1, "rack");
        if (flags & DAK_ALLOC_PREFER_HOSTS) {
            ASSERT_EQ(d->preferHostCount, 1);
            EXPECT_STREQ(d->preferHosts[0]->hostName, "node7");
        } else {
            EXPECT_EQ(d->preferHosts, nullptr);
        }
        ASSERT_EQ(out.policyCount, 1);
        EXPECT_STREQ(out.policies[0]->strings[1], "other");
        EXPECT_EQ(out.policies[0]->policy->number1, 5);
        kivtest::release<xdr_dak_allocreq_ext>(&out);
        kiv::releaseAllocreq(&r);
    }
}

// The bound is the buffer the client library allocates.
TEST(AllocReq, BoundTakesTheWholeEncoding)
{
    // Both optional demand parts are switched on, so the bounds have to make room for the hosts
    // and the linger tags as well.
    dak_allocreq r = makeRequest(DAK_ALLOC_DEMANDS | DAK_ALLOC_PREFER_HOSTS);
    EXPECT_TRUE(encodesInto<xdr_dak_allocreq_ext>(&r, xdrsize_dak_allocreq_ext(&r)));
    EXPECT_TRUE(encodesInto<xdr_dak_allocreq>(&r, xdrsize_dak_allocreq(&r)));

    // Empty policy slots go out as zeroed records, and are counted as such.
    dak_allocreq e{};
    e.flags = DAK_ALLOC_DEMANDS;
    e.demandCount = 1;
    e.demands = zeroed<dak_alloc_sub_demand *>(1);
    e.demands[0] = zeroed<dak_alloc_sub_demand>(1);
    e.demands[0]->policyCount = 2;
    e.demands[0]->policies = zeroed<kiv_topo_policy *>(2);
    // Slot 0 stays null while slot 1 holds a record whose topo is null, so emptiness is tried at
    // two depths.
    e.demands[0]->policies[1] = zeroed<kiv_topo_policy>(1);
    e.policyCount = 2;
    e.policies = zeroed<kiv_inter_sub_demand_policy *>(2);
    // The same pair for the request's own list: a null slot, then a record whose policy pointer is
    // null.
    e.policies[1] = zeroed<kiv_inter_sub_demand_policy>(1);
    EXPECT_TRUE(encodesInto<xdr_dak_allocreq_ext>(&e, xdrsize_dak_allocreq_ext(&e)));
    dak_allocreq out = kivtest::decodeAt<xdr_dak_allocreq_ext>(
        kivtest::encodeBody<xdr_dak_allocreq_ext>(&e), 12);
    // Null slots do not come back as null. The decoder allocates a record at each level, down to a
    // topo with empty strings, so the release of the decoded request has more to free than the
    // source had.
    ASSERT_NE(out.policies[0], nullptr);
    ASSERT_NE(out.policies[0]->policy, nullptr);
    ASSERT_NE(out.policies[0]->policy->topo, nullptr);
    EXPECT_STREQ(out.policies[0]->policy->topo->text1, "");
    ASSERT_NE(out.demands[0]->policies[0], nullptr);
    kivtest::release<xdr_dak_allocreq_ext>(&out);
    kiv::releaseAllocreq(&e);
    kiv::releaseAllocreq(&r);
}

TEST(AllocReq, PreferredHostListCostsFourBytesInTheExtendedForm)
{
    // The single demand is zeroed, so its host list is null with count 0. With the host flag set,
    // the extended form still sends that count.
    dak_allocreq r{};
    r.demandCount = 1;
    r.demands = zeroed<dak_alloc_sub_demand *>(1);
    r.demands[0] = zeroed<dak_alloc_sub_demand>(1);
    r.flags = DAK_ALLOC_DEMANDS | DAK_ALLOC_PREFER_HOSTS;
    Bytes ext = kivtest::encodeBody<xdr_dak_allocreq_ext>(&r);
    Bytes plain = kivtest::encodeBody<xdr_dak_allocreq>(&r);
    // The extended form adds the policy count word, and the demand's empty
    // preferred-host list its count word.
    EXPECT_EQ(ext.size(), plain.size() + 4 + 4);
    // The plain size measured with both flags set is reused here. The plain form writes no
    // preferred hosts, so once the host flag is cleared the forms differ by the 4 bytes of the
    // policy count.
    r.flags = DAK_ALLOC_DEMANDS;
    EXPECT_EQ(kivtest::encodeBody<xdr_dak_allocreq_ext>(&r).size(), plain.size() + 4);
    kiv::releaseAllocreq(&r);
}

TEST(AllocReq, EmptyInterDemandPolicySlotIsSevenZeroWords)
{
    // A null record is encoded as stringCount 0 and the six words of an empty topology policy: two
    // ints, an empty string, two ints, an empty string. That makes 28 bytes, and the caller's
    // pointer must still be null afterwards.
    kiv_inter_sub_demand_policy *none = nullptr;
    Bytes b = kivtest::encodeBody<xdr_kiv_inter_sub_demand_policy>(&none);
    EXPECT_EQ(hexOf(b), hexOf(Bytes(28, 0)));
    EXPECT_EQ(none, nullptr);

    dak_allocreq r{};
    r.policyCount = 1;
    r.policies = zeroed<kiv_inter_sub_demand_policy *>(1);
    // Inside a request the element has a length word in front that counts itself: 4 + 28 = 32, the
    // 0x20 below. The policy list ends the extended form, so the last 32 bytes are this element.
    Bytes req = kivtest::encodeBody<xdr_dak_allocreq_ext>(&r);
    // After the fixed part (4 strings, 4 ints, text1, text2, count): one element.
    EXPECT_EQ(hexOf(Bytes(req.end() - 32, req.end())),
              hexOf(hex("00000020 00000000 00000000 00000000 00000000 00000000 00000000 "
                        "00000000")));
    kiv::releaseAllocreq(&r);
}

TEST(AllocReq, TopologyLevelSendsItsFirstStringLast)
{
    // The order on the wire is text2, number1, number2, text1, which gives 8 + 4 + 4 + 8 = 24
    // bytes. Both strings have the same size, so swapping them would not change the length; the
    // byte comparison is what catches it.
    kiv_topo *t = zeroed<kiv_topo>(1);
    t->text1 = dup("a");
    t->text2 = dup("b");
    t->number1 = 1;
    t->number2 = 2;
    Bytes b = kivtest::expectRoundTrip<xdr_kiv_topo>(&t, 12);
    EXPECT_EQ(hexOf(b), hexOf(hex("00000001 62000000 00000001 00000002 00000001 61000000")));
    EXPECT_EQ(xdrsize_kiv_topo(t), 24);
    kivtest::release<xdr_kiv_topo>(&t);
    // The release clears the caller's pointer, and a later test relies on this to empty a list
    // slot in place.
    EXPECT_EQ(t, nullptr);
}

// The request puts the header's flags word back, also after a failing demand.
TEST(AllocReq, HeaderFlagsAreRestored)
{
    dak_allocreq r = makeRequest(DAK_ALLOC_DEMANDS | DAK_ALLOC_PREFER_HOSTS);
    header hdr = kivtest::peerHeader();
    // The demand codec takes its context from the low three bits of this word. 0x55 lies outside 0
    // to 7, so a bare context value left behind by the request would be noticed.
    hdr.flags = 0x55;
    Bytes buf(4096);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(buf.data()), 4096, XDR_ENCODE);
    EXPECT_TRUE(xdr_dak_allocreq_ext(&x, &r, &hdr));
    EXPECT_EQ(hdr.flags, 0x55);
    xdr_destroy(&x);

    // The first demand is intact, so the failure comes in the middle of the list. The second is
    // saved because overwriting its slot would otherwise lose the one pointer to it.
    dak_alloc_sub_demand *saved = r.demands[1];
    r.demands[1] = nullptr;  // encoding needs a record in every slot
    xdrmem_create(&x, reinterpret_cast<char *>(buf.data()), 4096, XDR_ENCODE);
    EXPECT_FALSE(xdr_dak_allocreq(&x, &r, &hdr));
    EXPECT_EQ(hdr.flags, 0x55);
    xdr_destroy(&x);
    r.demands[1] = saved;

    // The same failure one level deeper: the demand exists but its host slot is null. The extended
    // form is used because the plain form sends no hosts and would not notice.
    dak_alloc_prefer_host *host = saved->preferHosts[0];
    saved->preferHosts[0] = nullptr;
    xdrmem_create(&x, reinterpret_cast<char *>(buf.data()), 4096, XDR_ENCODE);
    EXPECT_FALSE(xdr_dak_allocreq_ext(&x, &r, &hdr));
    EXPECT_EQ(hdr.flags, 0x55);
    xdr_destroy(&x);
    // Put back before the release, or the host would leak.
    saved->preferHosts[0] = host;
    kiv::releaseAllocreq(&r);
}

// With an older release number a demand sends one int for its linger tags and an
// empty string for its last string; the bounds leave those parts out.
TEST(AllocReq, ReleaseNumberGates)
{
    dak_allocreq r = makeRequest(DAK_ALLOC_DEMANDS);
    // This size and the two bounds are baselines, taken before an older release number is set.
    // Each older number is held by an object local to its block.
    Bytes current = kivtest::encodeBody<xdr_dak_allocreq>(&r);
    int demandBound = xdrsize_dak_alloc_sub_demand(r.demands[0]);
    int requestBound = xdrsize_dak_allocreq_ext(&r);
    {
        kivtest::ReleaseNumber old(0x10205);
        // The peer version stays 12, so the release number alone makes the difference. The tag
        // list shrinks from 24 bytes (count 4, element 4 + 8 + 8) to 4 and the last string from 8
        // to 4; that is 24 bytes for a demand and 48 for the two.
        Bytes b = kivtest::expectRoundTrip<xdr_dak_allocreq>(&r, 12);
        // Per demand: the tag list (count and a 20-byte element) becomes one int,
        // "t4" an empty string.
        EXPECT_EQ(b.size(), current.size() - 2 * (20 + 4));
        dak_allocreq out = kivtest::decodeAt<xdr_dak_allocreq>(b, 12);
        EXPECT_EQ(out.demands[0]->lingerTags, nullptr);
        EXPECT_EQ(out.demands[0]->lingerTagCount, 0);
        // The wire holds an empty string at this place, yet the decoded text4 is null.
        EXPECT_EQ(out.demands[0]->text4, nullptr);
        kivtest::release<xdr_dak_allocreq>(&out);
        // Below both gates the bound counts the oldest fields and 8 bytes in place
        // of the linger tags and text4.
        EXPECT_EQ(xdrsize_dak_alloc_sub_demand(r.demands[0]), 8 + 8 + 12 + 8);
        EXPECT_LT(xdrsize_dak_alloc_sub_demand(r.demands[0]), demandBound);
    }
    {
        // This number lies between the gates: linger tags and text4 still count, while newer
        // fields drop out. For the demand that is 12 for "demand", 8 for "t1", 8 for the two ints,
        // and the topology policy with its 4-byte length word.
        kivtest::ReleaseNumber old(0x300ff);
        // The extended bound drops text2, the policy count and the policies, and
        // each demand its name, text1, two ints and topology policies.
        EXPECT_LT(xdrsize_dak_allocreq_ext(&r), requestBound);
        EXPECT_EQ(xdrsize_dak_alloc_sub_demand(r.demands[0]),
                  demandBound - (12 + 8 + 8)
                      - (xdrsize_kiv_topo_policy(r.demands[0]->policies[0]) + 4));
    }
    {
        kivtest::ReleaseNumber old(0x1ffff);
        dak_allocreq plain{};
        plain.text1 = dup("abc");
        EXPECT_EQ(xdrsize_dak_allocreq(&plain), 8 * 4 + 20);
        kiv::releaseAllocreq(&plain);
    }
    kiv::releaseAllocreq(&r);
}

TEST(AllocReq, DemandFormsRoundTrip)
{
    // The oldest form sends four fields: slots, "t2", "t3" and number2, whose 22 appears as 0x16.
    // That is 24 bytes; the name, the other texts and the lists stay behind.
    dak_alloc_sub_demand *d = makeDemand(4);
    Bytes oldest = kivtest::expectRoundTrip<xdr_dak_alloc_sub_demand>(&d, 12);
    EXPECT_EQ(hexOf(oldest),
              hexOf(hex("00000004 00000002 74320000 00000002 74330000 00000016")));
    Bytes ext = kivtest::expectRoundTrip<xdr_dak_alloc_sub_demand_ext>(&d, 12);
    // The extended form appends the host list: count 4, element length 4, "node7" 12 and two ints
    // 8, which brings 24 bytes to 52.
    EXPECT_EQ(ext.size(), oldest.size() + 4 + 4 + 12 + 8);
    EXPECT_LE(ext.size(), static_cast<size_t>(xdrsize_dak_alloc_sub_demand_ext(d)));

    // The current form follows the context flags of the header.
    for (int ctx = 0; ctx < 8; ctx++) {
        SCOPED_TRACE(ctx);
        header hdr = kivtest::peerHeader();
        // Bit 1 brings the preferred hosts, bit 2 the linger tags and bit 4 text4, and the loop
        // tries the eight combinations. Context 0 gives 24 + 68 = 92 bytes; context 7 adds 28, 24
        // and 8 and gives 152.
        hdr.flags = ctx;
        Bytes b = kivtest::encodeBody<xdr_dak_alloc_sub_demand_new>(&d, hdr);
        size_t expected = oldest.size() + 12 + 8 + 8 + 40 /* name, text1, ints, policy */
            + ((ctx & 1) ? 4 + 24 : 0) + ((ctx & 2) ? 4 + 20 : 0) + ((ctx & 4) ? 8 : 0);
        EXPECT_EQ(b.size(), expected);
        // The slot starts null, and the decoder allocates the record that it then points to.
        dak_alloc_sub_demand *out = nullptr;
        ASSERT_TRUE(kivtest::decodeBody<xdr_dak_alloc_sub_demand_new>(b, &out, hdr));
        // A part whose bit is clear must stay null in the decoded demand, just as it adds nothing
        // to the size.
        EXPECT_EQ(out->preferHosts != nullptr, (ctx & 1) != 0);
        EXPECT_EQ(out->lingerTags != nullptr, (ctx & 2) != 0);
        EXPECT_EQ(out->text4 != nullptr, (ctx & 4) != 0);
        kiv::xdrFree<xdr_dak_alloc_sub_demand_new>(&out, &hdr);
        EXPECT_EQ(out, nullptr);
    }
    // The oldest codec sends four fields, but its free direction is handed a demand with its lists
    // filled and has to release those too.
    kivtest::expectReleaseNulls<xdr_dak_alloc_sub_demand>(&d);
}

TEST(AllocReq, PreferredHostAndSizes)
{
    // "n1" is a length word of 2 and two bytes of text with two of padding; then come the two
    // ints, where -1 is FFFFFFFF. The bound of 16 is exact here.
    dak_alloc_prefer_host *h = zeroed<dak_alloc_prefer_host>(1);
    h->hostName = dup("n1");
    h->number1 = 1;
    h->number2 = -1;
    Bytes b = kivtest::expectRoundTrip<xdr_dak_alloc_prefer_host>(&h, 12);
    EXPECT_EQ(hexOf(b), hexOf(hex("00000002 6E310000 00000001 FFFFFFFF")));
    EXPECT_EQ(xdrsize_dak_alloc_prefer_host(h), 16);
    kivtest::release<xdr_dak_alloc_prefer_host>(&h);
    // A null record has the bound 0, so sizes can be added up without testing for null first.
    for (int s : {xdrsize_dak_allocreq(nullptr), xdrsize_dak_allocreq_ext(nullptr),
                  xdrsize_dak_alloc_sub_demand(nullptr), xdrsize_dak_alloc_sub_demand_ext(nullptr),
                  xdrsize_dak_alloc_prefer_host(nullptr), xdrsize_kiv_topo(nullptr),
                  xdrsize_kiv_topo_policy(nullptr), xdrsize_kiv_inter_sub_demand_policy(nullptr)})
        EXPECT_EQ(s, 0);
}

TEST(AllocReq, FreeReleasesEverythingAndSkipsEmptySlots)
{
    // dak_free_allocreq gets a request that is itself on the heap, while kiv::releaseAllocreq is
    // used for requests on the stack. r must not be touched after the call.
    dak_allocreq *r = zeroed<dak_allocreq>(1);
    *r = makeRequest(0);  // demands are released whatever the flags say
    // policyCount stays 1, so the free code meets a null pointer inside the counted range.
    kivtest::release<xdr_kiv_topo_policy>(&r->demands[0]->policies[0]);  // an empty slot
    dak_free_allocreq(r);
    dak_free_allocreq(nullptr);

    // A decoded request freed through its codec with its header.
    dak_allocreq src = makeRequest(DAK_ALLOC_DEMANDS | DAK_ALLOC_PREFER_HOSTS);
    Bytes b = kivtest::encodeBody<xdr_dak_allocreq_ext>(&src);
    // The source is released before the decode, so the decoded request cannot lean on its memory;
    // the bytes in b are the one link between them.
    kiv::releaseAllocreq(&src);
    dak_allocreq out = kivtest::decodeAt<xdr_dak_allocreq_ext>(b, 12);
    kivtest::release<xdr_dak_allocreq_ext>(&out);
    // The struct outlives its contents here, so its pointers have to be cleared.
    EXPECT_EQ(out.demands, nullptr);
    EXPECT_EQ(out.name, nullptr);
}

// The destructor and the free direction release linger tags whatever the release
// number (a leak would fail the case).
TEST(AllocReq, FreeReleasesLingerTagsUnderAnOlderReleaseNumber)
{
    // Under this number an encoding leaves the linger tags out. A free path that followed the same
    // gate would leave the tag records and their strings behind.
    kivtest::ReleaseNumber old(0x10205);
    dak_allocreq *r = zeroed<dak_allocreq>(1);
    *r = makeRequest(DAK_ALLOC_DEMANDS);
    dak_free_allocreq(r);
    dak_alloc_sub_demand *d = makeDemand(1);
    header hdr = kivtest::peerHeader();
    kiv::xdrFree<xdr_dak_alloc_sub_demand_new>(&d, &hdr);
    EXPECT_EQ(d, nullptr);
}

TEST(AllocReq, NullArgumentsFail)
{
    // Covers a null record, a null header and a null demand behind a valid slot address; each call
    // has to return 0. A null demand cannot be encoded, whereas a null policy slot goes out as
    // zeros.
    Bytes buf(16);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(buf.data()), 16, XDR_ENCODE);
    dak_allocreq r{};
    EXPECT_EQ(xdr_dak_allocreq(&x, nullptr, nullptr), 0);
    EXPECT_EQ(xdr_dak_allocreq_ext(&x, &r, nullptr), 0) << "the demands need a header";
    EXPECT_EQ(xdr_dak_alloc_sub_demand_new(&x, nullptr, nullptr), 0);
    dak_alloc_sub_demand *none = nullptr;
    EXPECT_EQ(xdr_dak_alloc_sub_demand_new(&x, &none, nullptr), 0);
    xdr_destroy(&x);
}

TEST(AllocReq, HostileInputIsRefused)
{
    // Each check starts from a valid encoding and the byte offsets of its length and count words.
    // Offset 56 is 40 bytes of strings plus four ints of 16.
    dak_allocreq r = makeRequest(DAK_ALLOC_DEMANDS | DAK_ALLOC_PREFER_HOSTS);
    Bytes plain = kivtest::encodeBody<xdr_dak_allocreq>(&r);
    // The four strings at 0, 8, 16, 24, demandCount at 56, the first demand element
    // at 60.
    kivtest::checkHostileDecodes<xdr_dak_allocreq>(
        plain, {.lengthWords = {0, 8, 16, 24, 60}, .countWords = {56}});
    kivtest::checkHostileDecodes<xdr_dak_allocreq_ext>(
        kivtest::encodeBody<xdr_dak_allocreq_ext>(&r), {.lengthWords = {0, 60}, .countWords = {56}});
    // Older forms leave parts out, so the check has to decode with the header that the bytes were
    // encoded with; another version would look for fields in the wrong places.
    for (int version : {5, 8}) {
        kivtest::HostileCheck check;
        check.hdr = kivtest::peerHeader(version);
        kivtest::checkHostileDecodes<xdr_dak_allocreq_ext>(
            kivtest::encodeBody<xdr_dak_allocreq_ext>(&r, check.hdr), check);
    }

    kivtest::HostileCheck all;
    // The value 7 sets the three context bits, so hosts, linger tags and text4 are all in the
    // bytes under test.
    all.hdr.flags = 7;
    kivtest::checkHostileDecodes<xdr_dak_alloc_sub_demand_new>(
        kivtest::encodeBody<xdr_dak_alloc_sub_demand_new>(&r.demands[0], all.hdr), all);
    kivtest::checkHostileDecodes<xdr_dak_alloc_sub_demand>(
        kivtest::encodeBody<xdr_dak_alloc_sub_demand>(&r.demands[0]));
    // The count at 24 is that of the host list, directly behind the 24 bytes of the oldest form.
    kivtest::checkHostileDecodes<xdr_dak_alloc_sub_demand_ext>(
        kivtest::encodeBody<xdr_dak_alloc_sub_demand_ext>(&r.demands[0]),
        {.countWords = {24}});
    kivtest::checkHostileDecodes<xdr_dak_alloc_prefer_host>(
        kivtest::encodeBody<xdr_dak_alloc_prefer_host>(&r.demands[0]->preferHosts[0]),
        {.lengthWords = {0}});
    kivtest::checkHostileDecodes<xdr_kiv_topo>(
        kivtest::encodeBody<xdr_kiv_topo>(&r.demands[0]->policies[0]->topo));
    kivtest::checkHostileDecodes<xdr_kiv_topo_policy>(
        kivtest::encodeBody<xdr_kiv_topo_policy>(&r.demands[0]->policies[0]));
    // In this record the string count comes first, at 0, and the first string element begins at 4.
    kivtest::checkHostileDecodes<xdr_kiv_inter_sub_demand_policy>(
        kivtest::encodeBody<xdr_kiv_inter_sub_demand_policy>(&r.policies[0]),
        {.lengthWords = {4}, .countWords = {0}});
    kiv::releaseAllocreq(&r);
}

}  // namespace
