// Grants, allocations, allocation information and reclaims.
#include "wire/allocreply.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "tests/wire/records_support.h"

using kivtest::Bytes;
using kivtest::dup;
using kivtest::dupArray;
using kivtest::hex;
using kivtest::hexOf;
using kivtest::zeroed;

namespace {

// Builds a host by value with its name as a heap copy, because the release routines free each host
// text on its own. The extra texts stay null, and a test sets them where it needs them.
dak_host host(const char *name, int slots)
{
    dak_host h{};
    h.hostName = dup(name);
    h.slots = slots;
    return h;
}

// Overwrites count and attrs without freeing what was there, so the slot must still be zeroed. The
// name and the value are separate heap copies, which lets a release free them one by one.
void setAttr(dak_hostattr *a, const char *name, const char *value)
{
    a->count = 1;
    a->attrs = zeroed<dak_attribute>(1);
    a->attrs[0].name = dup(name);
    a->attrs[0].value.type = DAK_VALUE_STRING;
    a->attrs[0].value.value.str = dup(value);
}

// The grant of the fixture: n1 with 2 slots and type X86_64, n2 with 1 slot.
allocreply makeGrant()
{
    allocreply g{};
    g.allocId = dup("a7");
    g.hostCount = 2;
    g.hosts = zeroed<dak_host>(2);
    // Runs parallel to hosts, one element per host. Only element 0 is filled below, so n2 keeps a
    // count of 0 and a null attrs, which covers the empty list beside a filled one.
    g.hostAttrs = zeroed<dak_hostattr>(2);
    g.hosts[0] = host("n1", 2);
    g.hosts[1] = host("n2", 1);
    setAttr(&g.hostAttrs[0], "type", "X86_64");
    return g;
}

// The group, its text and its one-name array are separate heap blocks that pass to the grant whose
// lingers array holds the pointer.
dak_linger *makeLinger()
{
    dak_linger *l = zeroed<dak_linger>(1);
    l->text1 = dup("group");
    l->nameCount = 1;
    l->names = dupArray({"c1"});
    return l;
}

// Runs the grant's codec in the free direction, which releases what the struct points to but not
// the struct, so it suits grants on the stack. The version should match the one the grant was
// decoded at, as the callers below do with 5 and 6.
void releaseGrant(allocreply *g, int version = 12)
{
    kivtest::release<xdr_allocreply>(g, version);
}

// Pins the version 12 encoding against a stored fixture, then decodes the fixture itself, so that
// an encoder and a decoder that drift together are still caught.
TEST(AllocReply, GrantGoldenBytes)
{
    allocreply g = makeGrant();
    Bytes b = kivtest::expectRoundTrip<xdr_allocreply>(&g, 12);
    EXPECT_EQ(hexOf(b), hexOf(kivtest::fixture("allocreply_grant.hex")));
    // The size function is held to an upper bound rather than an exact length: a buffer of that
    // size must be large enough for the encoding.
    EXPECT_LE(b.size(), static_cast<size_t>(xdrsize_dak_allocreply(&g)));

    allocreply out = kivtest::decodeAt<xdr_allocreply>(kivtest::fixture("allocreply_grant.hex"), 12);
    ASSERT_EQ(out.hostCount, 2);
    EXPECT_STREQ(out.hosts[0].hostName, "n1");
    EXPECT_EQ(out.hosts[0].slots, 2);
    ASSERT_EQ(out.hostAttrs[0].count, 1);
    EXPECT_STREQ(out.hostAttrs[0].attrs[0].name, "type");
    EXPECT_STREQ(out.hostAttrs[0].attrs[0].value.value.str, "X86_64");
    EXPECT_EQ(out.hostAttrs[1].count, 0);
    // makeGrant leaves text2 null. A null text travels as length 0 and comes back as an empty
    // string, so null and empty cannot be told apart after decoding.
    EXPECT_STREQ(out.text2, "");
    releaseGrant(&out);
    releaseGrant(&g);
}

// Version 5 ends after text2; from version 6 the linger part follows.
TEST(AllocReply, TwoHostsRoundTripAcrossTheLingerGate)
{
    allocreply g = makeGrant();
    g.text1 = dup("t1");
    g.text2 = dup("t2");
    g.lingerCount = 1;
    g.lingers = zeroed<dak_linger *>(1);
    g.lingers[0] = makeLinger();
    kivtest::StderrCapture err;

    Bytes v5 = kivtest::expectRoundTrip<xdr_allocreply>(&g, 5);
    Bytes v6 = kivtest::expectRoundTrip<xdr_allocreply>(&g, 6);
    Bytes v12 = kivtest::expectRoundTrip<xdr_allocreply>(&g, 12);
    // "t2" is the last field a version-5 peer sends.
    EXPECT_EQ(hexOf(Bytes(v5.end() - 8, v5.end())), "00000002 74320000");
    // The extra 4 bytes are the linger count alone. Being strictly larger shows that the group
    // itself was sent as well.
    EXPECT_GT(v6.size(), v5.size() + 4);
    EXPECT_LE(v12.size(), static_cast<size_t>(xdrsize_dak_allocreply(&g)));

    // Decoding at version 5 must leave the linger fields at zero and null, since the body has
    // nothing for them.
    allocreply out5 = kivtest::decodeAt<xdr_allocreply>(v5, 5);
    EXPECT_EQ(out5.lingerCount, 0);
    EXPECT_EQ(out5.lingers, nullptr);
    EXPECT_STREQ(out5.text2, "t2");
    releaseGrant(&out5, 5);

    allocreply out6 = kivtest::decodeAt<xdr_allocreply>(v6, 6);
    ASSERT_EQ(out6.lingerCount, 1);
    EXPECT_STREQ(out6.lingers[0]->names[0], "c1");
    EXPECT_STREQ(out6.hosts[1].hostName, "n2");
    EXPECT_EQ(out6.hosts[1].extra1, nullptr) << "host strings of version 7 and 9";
    releaseGrant(&out6, 6);

    {
        // An older release number sends and reads one int in place of the groups.
        kivtest::ReleaseNumber old(0x10205);
        // v12 minus v6 is what the host part gains between those versions, because both carry the
        // same linger group. The expected size is therefore the version 5 body, plus that gain,
        // plus the single int.
        Bytes b = kivtest::encodeBody<xdr_allocreply>(&g);
        EXPECT_EQ(b.size(), v5.size() + 4 + (v12.size() - v6.size()));
        Bytes withCount = b;
        // The int is the last word of the body and XDR is big-endian, so this sets its low byte.
        // Read as a group count, 9 would ask for groups that the body does not hold.
        withCount[withCount.size() - 1] = 9;  // discarded, whatever it holds
        allocreply out = kivtest::decodeAt<xdr_allocreply>(withCount, 12);
        EXPECT_EQ(out.lingerCount, 0);
        EXPECT_EQ(out.lingers, nullptr);
        releaseGrant(&out);
    }
    releaseGrant(&g);
}

// A count of zero or below is carried as it stands and no host follows it. Here -2 comes back as
// -2 with null arrays, whereas a reclaim refuses a negative host count.
TEST(AllocReply, NoHostsMeansNoArrays)
{
    for (int count : {0, -2}) {
        SCOPED_TRACE(count);
        allocreply g{};
        g.hostCount = count;
        Bytes b = kivtest::expectRoundTrip<xdr_allocreply>(&g, 12);
        // Five words of 4 bytes: the empty allocId, the empty text1, hostCount, the empty text2
        // and the linger count.
        EXPECT_EQ(b.size(), 4u + 4 + 4 + 4 + 4);
        allocreply out = kivtest::decodeAt<xdr_allocreply>(b, 12);
        EXPECT_EQ(out.hostCount, count);
        EXPECT_EQ(out.hosts, nullptr);
        EXPECT_EQ(out.hostAttrs, nullptr);
        releaseGrant(&out);
    }
}

TEST(AllocReply, AllocatingDecoderAndFree)
{
    Bytes b = kivtest::fixture("allocreply_grant.hex");
    XDR x;
    // The stream reads directly from b, so b has to outlive the decode. The grant does not depend
    // on the stream, which is destroyed before the grant is looked at.
    xdrmem_create(&x, reinterpret_cast<char *>(b.data()), static_cast<u_int>(b.size()),
                  XDR_DECODE);
    header hdr = kivtest::peerHeader();
    allocreply *g = xdr_allocreply_a(&x, &hdr);
    xdr_destroy(&x);
    ASSERT_NE(g, nullptr);
    EXPECT_STREQ(g->allocId, "a7");
    dak_free_allocreply(g);
    // The destructor must also cope with a grant that has nothing in it, and with null. It is
    // given a heap block because it takes over the struct as well as its contents.
    dak_free_allocreply(zeroed<allocreply>(1));
    dak_free_allocreply(nullptr);
}

// Every text of a decoded grant's hosts and host attributes is an allocation of its
// own: a caller frees the host name, an extra text, an attribute's name and its
// value, puts copies of its own in place and then releases the grant, through the
// free direction or the destructor of the allocating decoder.
TEST(AllocReply, ACallerMayReplaceDecodedHostTextsBeforeTheRelease)
{
    allocreply g = makeGrant();
    for (int i = 0; i < g.hostCount; i++) {
        g.hosts[i].extra1 = dup("x1");
        g.hosts[i].extra3 = dup("x3");
    }
    // The encoded bytes are the only thing kept from g, so both passes of the loop below decode
    // the same input after g is gone.
    Bytes b = kivtest::encodeBody<xdr_allocreply>(&g);
    releaseGrant(&g);
    // Frees the decoded text and puts a longer heap copy in its place. The ASSERT returns from the
    // lambda only, so after a null text the test itself goes on.
    auto replace = [](char **text, const char *copy) {
        ASSERT_NE(*text, nullptr);
        std::free(*text);
        *text = strdup(copy);
    };
    for (bool viaDestructor : {false, true}) {
        SCOPED_TRACE(viaDestructor ? "dak_free_allocreply" : "free direction");
        // Taken before the decode, so the closing comparison covers the decoded grant and the
        // replaced texts together. A text freed twice or left behind would upset the balance.
        size_t before = kivtest::heap::inUse();
        allocreply *out = nullptr;
        // Declared outside the branches because out may point to it until the release at the end
        // of the loop body.
        allocreply onStack{};
        if (viaDestructor) {
            XDR x;
            xdrmem_create(&x, reinterpret_cast<char *>(b.data()), static_cast<u_int>(b.size()),
                          XDR_DECODE);
            header hdr = kivtest::peerHeader();
            out = xdr_allocreply_a(&x, &hdr);
            xdr_destroy(&x);
        } else {
            onStack = kivtest::decodeAt<xdr_allocreply>(b, DAK_PROTOCOL_VERSION);
            out = &onStack;
        }
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(out->hostCount, 2);
        replace(&out->hosts[0].hostName, "n1.mine");
        replace(&out->hosts[1].hostName, "n2.mine");
        replace(&out->hosts[0].extra3, "x3.mine");
        replace(&out->hosts[1].extra1, "x1.mine");
        ASSERT_EQ(out->hostAttrs[0].count, 1);
        // The reference stays valid while the value and the name are replaced, since only the
        // texts change and the attrs array stays where it is.
        dak_attribute &type = out->hostAttrs[0].attrs[0];
        replace(&type.value.value.str, "X86_64.mine");
        replace(&type.name, "type.mine");
        // Texts that were not replaced must still read correctly. If several texts shared one
        // block, freeing a neighbour would have damaged them.
        EXPECT_STREQ(out->hosts[0].extra1, "x1");
        EXPECT_STREQ(out->hosts[1].extra3, "x3");
        if (viaDestructor)
            dak_free_allocreply(out);
        else
            releaseGrant(out);
        EXPECT_EQ(kivtest::heap::inUse(), before);
    }
}

// Whatever the release number, the destructor releases every linger group the
// grant holds (a leak would fail the case).
TEST(AllocReply, FreeReleasesLingersUnderAnOlderReleaseNumber)
{
    // Allocated on the heap because dak_free_allocreply releases the struct too; a grant on the
    // stack must go through releaseGrant instead.
    allocreply *g = zeroed<allocreply>(1);
    *g = makeGrant();
    g->lingerCount = 2;
    // Two slots with only the first filled, so the destructor also has to step over a null group.
    g->lingers = zeroed<dak_linger *>(2);
    g->lingers[0] = makeLinger();
    // Stays in force to the end of the test and so covers the free. Under this number the codec
    // sends no groups, and a destructor that followed the same rule would leak the one built
    // above.
    kivtest::ReleaseNumber old(0x10205);
    dak_free_allocreply(g);
}

// An allocation sends all its hosts, then all attribute lists; a grant interleaves
// them.
TEST(Allocation, HostsComeBeforeTheirAttributes)
{
    allocreply g = makeGrant();
    dak_allocation a{};
    a.allocId = dup("a7");
    a.request = zeroed<dak_allocreq>(1);
    a.request->name = dup("svc");
    a.hostCount = g.hostCount;
    // Borrowed from g, not copied. Both structs point to the same arrays until a lets go of them
    // below, so only one of them may release them.
    a.hosts = g.hosts;
    a.hostAttrs = g.hostAttrs;

    // The leading word of an element counts itself: 0x20 is 32 bytes, or eight words. They are the
    // length, the name as a length and padded text, the slots and four empty texts.
    const std::string host1 = "00000020 00000002 6E310000 00000002 00000000 00000000 00000000 00000000";
    const std::string host2 = "00000020 00000002 6E320000 00000001 00000000 00000000 00000000 00000000";
    // Nested lengths work the same way. The outer 0x24 is 36 bytes, nine words: itself, the
    // attribute count 1, and an inner element of 0x1C, or 28 bytes. That one holds its own length,
    // the name, the value type and the six characters of X86_64 padded to eight.
    const std::string attr1 = "00000024 00000001 0000001C 00000004 74797065 0000000D 00000006 5838365F 36340000";
    // An empty list still sends its element: a length of 8 that covers itself and the count 0.
    const std::string attr2 = "00000008 00000000";

    Bytes alloc = kivtest::encodeBody<xdr_dak_allocation>(&a);
    EXPECT_TRUE(kivtest::containsBytes(alloc, host1 + host2 + attr1 + attr2));
    Bytes grant = kivtest::encodeBody<xdr_allocreply>(&g);
    EXPECT_TRUE(kivtest::containsBytes(grant, host1 + attr1 + host2 + attr2));

    // Detaches the borrowed arrays before the release. Otherwise the free direction would free
    // them here and releaseGrant would free them again.
    a.hosts = nullptr;
    a.hostAttrs = nullptr;
    a.hostCount = 0;
    kivtest::release<xdr_dak_allocation>(&a);
    releaseGrant(&g);
}

// Fills texts, request, hosts, attributes and blocked hosts, all owned by the result. The first
// host has the extra text and the second has the attribute, so a decoder that mixes up the two
// positions shows.
dak_allocation makeAllocation()
{
    dak_allocation a{};
    a.allocId = dup("a9");
    a.text1 = dup("one");
    a.text2 = dup("two");
    a.request = zeroed<dak_allocreq>(1);
    a.request->name = dup("svc");
    a.request->consumer = dup("/c");
    a.request->flags = DAK_ALLOC_DEMANDS | DAK_ALLOC_PREFER_HOSTS;
    a.request->demandCount = 1;
    a.request->demands = zeroed<dak_alloc_sub_demand *>(1);
    a.request->demands[0] = zeroed<dak_alloc_sub_demand>(1);
    a.request->demands[0]->slots = 2;
    a.hostCount = 2;
    a.hosts = zeroed<dak_host>(2);
    a.hostAttrs = zeroed<dak_hostattr>(2);
    a.hosts[0] = host("n1", 1);
    a.hosts[0].extra1 = dup("x");
    a.hosts[1] = host("n2", 1);
    setAttr(&a.hostAttrs[1], "rgroup", "rg1");
    a.blockedHostCount = 2;
    a.blockedHosts = dupArray({"bad1", "bad2"});
    return a;
}

// Round-trips the plain and the extended form at versions on either side of the host string gates,
// 7 and 9, and holds each to its own size function. The decoded copy is then released by the codec
// and the original by dak_clear_allocation, which covers both ways of freeing.
TEST(Allocation, RoundTripsInBothFormsAtEveryGate)
{
    dak_allocation a = makeAllocation();
    for (int version : {6, 7, 9, 12}) {
        SCOPED_TRACE(version);
        Bytes plain = kivtest::expectRoundTrip<xdr_dak_allocation>(&a, version);
        Bytes ext = kivtest::expectRoundTrip<xdr_dak_allocation_ext>(&a, version);
        EXPECT_LE(plain.size(), static_cast<size_t>(xdrsize_dak_allocation(&a)));
        EXPECT_LE(ext.size(), static_cast<size_t>(xdrsize_dak_allocation_ext(&a)));
    }
    dak_allocation out = kivtest::decodeAt<xdr_dak_allocation_ext>(
        kivtest::encodeBody<xdr_dak_allocation_ext>(&a), 12);
    EXPECT_STREQ(out.text1, "one");
    EXPECT_STREQ(out.text2, "two");
    ASSERT_NE(out.request, nullptr);
    EXPECT_STREQ(out.request->name, "svc");
    ASSERT_EQ(out.request->demandCount, 1);
    EXPECT_EQ(out.request->demands[0]->slots, 2);
    EXPECT_STREQ(out.hosts[0].extra1, "x");
    EXPECT_STREQ(out.hostAttrs[1].attrs[0].value.value.str, "rg1");
    EXPECT_STREQ(out.blockedHosts[1], "bad2");
    // The free direction releases text1 and text2 as well as allocId.
    kivtest::release<xdr_dak_allocation_ext>(&out);
    EXPECT_EQ(out.text1, nullptr);
    EXPECT_EQ(out.text2, nullptr);
    EXPECT_EQ(out.request, nullptr);
    // Releases the contents and resets the pointers, but leaves the struct itself, which is on the
    // stack here. It returns its argument, so null gives null.
    dak_clear_allocation(&a);
    EXPECT_EQ(a.request, nullptr);
    EXPECT_EQ(a.blockedHosts, nullptr);
    EXPECT_EQ(dak_clear_allocation(nullptr), nullptr);
}

TEST(Allocation, InterleavedHostsDoNotDecodeAsAnAllocation)
{
    allocreply g = makeGrant();
    // A marker value. The check at the end looks for this 5 to learn whether the second host was
    // read from the right place.
    g.hosts[1].slots = 5;
    dak_allocation a{};
    a.request = zeroed<dak_allocreq>(1);
    a.hostCount = 2;
    a.hosts = g.hosts;
    a.hostAttrs = g.hostAttrs;
    Bytes good = kivtest::encodeBody<xdr_dak_allocation>(&a);
    // The arrays belong to g, which is still needed for the second encoding, so a gives them up
    // before its release.
    a.hosts = nullptr;
    a.hostAttrs = nullptr;
    a.hostCount = 0;
    kivtest::release<xdr_dak_allocation>(&a);

    // The same host part interleaved, as a grant sends it: the grant's pairs lie
    // after allocId, text1 and hostCount and before text2 and lingerCount.
    Bytes grant = kivtest::encodeBody<xdr_allocreply>(&g);
    // Offset 12 is where the hostCount word starts, after 8 bytes for a7 and 4 for the null text1,
    // so the slice holds the count and the pairs. The 8 bytes dropped at the end are the empty
    // text2 and the linger count.
    Bytes pairs(grant.begin() + 12, grant.end() - 8);
    // Counted from the end: the last 4 bytes are the blocked host count, and before them lies a
    // host part as long as the slice. It starts at hostCount too, so the cut lines up on both
    // sides.
    size_t hostPartAt = good.size() - 4 - pairs.size();
    Bytes mixed(good.begin(), good.begin() + static_cast<long>(hostPartAt));
    mixed.insert(mixed.end(), pairs.begin(), pairs.end());
    mixed.insert(mixed.end(), good.end() - 4, good.end());
    // Both orders hold the same elements, so the lengths must agree. A difference would mean that
    // the splice cut in the wrong place.
    ASSERT_EQ(mixed.size(), good.size());

    dak_allocation out{};
    // Either outcome is accepted: the decoder may refuse the bytes, or it may read something that
    // is not the second host. Only a successful decode is released.
    bool ok = kivtest::decodeBody<xdr_dak_allocation>(mixed, &out);
    if (ok) {
        // Read as hosts, an attribute element is not the second host.
        EXPECT_NE(out.hosts[1].slots, 5);
        kivtest::release<xdr_dak_allocation>(&out);
    }
    releaseGrant(&g);
}

TEST(Allocation, InformationRepliesRoundTrip)
{
    dak_allocation_info_reply r{};
    r.allocationCount = 2;
    r.allocations = zeroed<dak_allocation>(2);
    // Each element is a separate build with its own heap texts, so freeing the array does not free
    // anything twice.
    r.allocations[0] = makeAllocation();
    r.allocations[1] = makeAllocation();
    for (int version : {6, 12}) {
        Bytes b = kivtest::expectRoundTrip<xdr_dak_allocation_info_reply>(&r, version);
        EXPECT_LE(b.size(), static_cast<size_t>(xdrsize_dak_allocation_info_reply(&r)));
        Bytes e = kivtest::expectRoundTrip<xdr_dak_allocation_info_reply_ext>(&r, version);
        EXPECT_LE(e.size(), static_cast<size_t>(xdrsize_dak_allocation_info_reply_ext(&r)));
    }
    dak_allocation_info_reply out = kivtest::decodeAt<xdr_dak_allocation_info_reply>(
        kivtest::encodeBody<xdr_dak_allocation_info_reply>(&r), 12);
    ASSERT_EQ(out.allocationCount, 2);
    EXPECT_STREQ(out.allocations[1].allocId, "a9");
    // Clearing hands back its argument and resets both the pointer and the count, so the struct
    // does not claim elements it no longer has.
    EXPECT_EQ(dak_clear_allocationInfoReply(&out), &out);
    EXPECT_EQ(out.allocations, nullptr);
    EXPECT_EQ(out.allocationCount, 0);

    // Takes the address of the array pointer so that it can null it. The calls after it show that
    // a null address, or a null array with a count of 3, does nothing.
    dak_free_allocation_array(&r.allocations, r.allocationCount);
    EXPECT_EQ(r.allocations, nullptr);
    dak_free_allocation_array(nullptr, 3);
    dak_free_allocation_array(&r.allocations, 3);

    dak_allocation_info_reply none{};
    // A negative count travels as the plain word ffffffff with no elements after it, so the
    // encoding and the computed size are both 4 bytes.
    none.allocationCount = -1;
    Bytes b = kivtest::expectRoundTrip<xdr_dak_allocation_info_reply>(&none, 12);
    EXPECT_EQ(hexOf(b), "ffffffff");
    EXPECT_EQ(xdrsize_dak_allocation_info_reply(&none), 4);
}

// Returns the reclaim by value with heap contents that the caller must clear. Hosts get slots 1, 2
// and so on, so their order can be checked, and a count of zero or below gives a null array.
reclaim makeReclaim(const char *id, int hosts)
{
    reclaim r{};
    r.allocId = dup(id);
    r.reclaimScope = 1;
    r.hostCount = hosts;
    r.hosts = hosts > 0 ? zeroed<dak_host>(static_cast<size_t>(hosts)) : nullptr;
    for (int i = 0; i < hosts; i++)
        r.hosts[i] = host(i == 0 ? "n1" : "n2", i + 1);
    return r;
}

reclaim_ext *makeReclaimExt(const char *id, int hosts)
{
    reclaim_ext *r = zeroed<reclaim_ext>(1);
    // Its pointers move into r below and base is never cleared, so the texts and hosts have a
    // single owner. The result is on the heap because the extended lists hold pointers to their
    // entries.
    reclaim base = makeReclaim(id, hosts);
    r->allocId = base.allocId;
    r->reclaimScope = base.reclaimScope;
    r->hostCount = base.hostCount;
    r->hosts = base.hosts;
    r->nameCount = 2;
    r->names = dupArray({"x", "yz"});
    return r;
}

// A reclaim's host is only a length, a padded name and the slots, 12 bytes for n1, with no element
// length in front as in a grant. The extra1 set below must neither appear in the bytes nor come
// back from the decode.
TEST(Reclaim, HostsTravelAsBareNameAndSlots)
{
    reclaim r = makeReclaim("a1", 2);
    r.hosts[0].extra1 = dup("not sent");
    Bytes b = kivtest::expectRoundTrip<xdr_reclaim>(&r, 12);
    EXPECT_EQ(hexOf(b), hexOf(hex("00000002 61310000 00000000 00000001 00000002"
                                  "00000002 6E310000 00000001 00000002 6E320000 00000002")));
    EXPECT_LE(b.size(), static_cast<size_t>(xdrsize_dak_reclaim(&r)));
    reclaim out = kivtest::decodeAt<xdr_reclaim>(b, 12);
    EXPECT_EQ(out.reclaimScope, 1);
    EXPECT_EQ(out.hosts[1].slots, 2);
    EXPECT_EQ(out.hosts[0].extra1, nullptr);
    EXPECT_EQ(dak_clear_reclaim(&out), &out);
    EXPECT_EQ(out.hosts, nullptr);
    EXPECT_EQ(out.hostCount, 0);
    dak_clear_reclaim(&r);
    EXPECT_EQ(dak_clear_reclaim(nullptr), nullptr);
}

TEST(Reclaim, EmptyAndNegativeHostCounts)
{
    reclaim r = makeReclaim("a1", 0);
    reclaim out = kivtest::decodeAt<xdr_reclaim>(kivtest::expectRoundTrip<xdr_reclaim>(&r, 12), 12);
    EXPECT_EQ(out.hosts, nullptr);
    dak_clear_reclaim(&out);

    // A valid allocId, an empty text1 and a scope, followed by a host count of -1. The decoder has
    // therefore already read a text when it has to refuse.
    Bytes negative = hex("00000002 61310000 00000000 00000001 FFFFFFFF");
    reclaim bad{};
    EXPECT_FALSE(kivtest::decodeBody<xdr_reclaim>(negative, &bad));
    static const reclaim zero{};
    // A failed decode must leave the struct all zero, without the allocId it had already read, so
    // the caller has nothing to release.
    EXPECT_EQ(std::memcmp(&bad, &zero, sizeof(bad)), 0);
    dak_clear_reclaim(&r);
}

TEST(Reclaim, ExtendedReclaimCarriesNames)
{
    reclaim_ext *r = makeReclaimExt("a2", 1);
    Bytes b = kivtest::expectRoundTrip<xdr_reclaim_ext>(r, 12);
    // The names close the body, and the last 20 bytes are the count 2 (4 bytes), x as length 1
    // with padding (8), and yz as length 2 with padding (8).
    EXPECT_EQ(hexOf(Bytes(b.end() - 20, b.end())),
              hexOf(hex("00000002 00000001 78000000 00000002 797A0000")));
    EXPECT_LE(b.size(), static_cast<size_t>(xdrsize_dak_reclaim_ext(r)));
    dak_clear_reclaim_ext(r);
    dak_clear_reclaim_ext(nullptr);
    EXPECT_EQ(xdrsize_dak_reclaim(nullptr), 0);
    EXPECT_EQ(xdrsize_dak_reclaim_ext(nullptr), 0);
}

// Covers both kinds of reply: the plain one stores its reclaims in place, the extended one stores
// pointers. In both, reclaimValues runs parallel to the reclaims, and a value in just one slot
// shows whether the order survives.
TEST(Reclaim, InformationReplies)
{
    dak_reclaim_info_reply r{};
    r.reclaimCount = 2;
    r.reclaims = zeroed<reclaim>(2);
    r.reclaims[0] = makeReclaim("a1", 2);
    r.reclaims[1] = makeReclaim("a2", 1);
    r.reclaimValues = zeroed<int>(2);
    r.reclaimValues[1] = 77;
    Bytes b = kivtest::expectRoundTrip<xdr_dak_reclaim_info_reply>(&r, 12);
    EXPECT_LE(b.size(), static_cast<size_t>(xdrsize_dak_reclaim_info_reply(&r)));
    dak_reclaim_info_reply out = kivtest::decodeAt<xdr_dak_reclaim_info_reply>(b, 12);
    ASSERT_EQ(out.reclaimCount, 2);
    EXPECT_EQ(out.reclaimValues[1], 77);
    EXPECT_STREQ(out.reclaims[1].allocId, "a2");
    EXPECT_EQ(dak_clear_reclaimInfoReply(&out), &out);
    EXPECT_EQ(out.reclaims, nullptr);
    EXPECT_EQ(out.reclaimValues, nullptr);
    dak_clear_reclaimInfoReply(&r);

    dak_reclaim_ext_info_reply e{};
    e.reclaimCount = 2;
    e.reclaims = zeroed<reclaim_ext *>(2);
    e.reclaims[0] = makeReclaimExt("a1", 2);
    // An entry without hosts next to one with two, so the decoder has to find its place in the
    // names that follow directly after a zero count.
    e.reclaims[1] = makeReclaimExt("a2", 0);
    e.reclaimValues = zeroed<int>(2);
    e.reclaimValues[0] = -3;
    Bytes be = kivtest::expectRoundTrip<xdr_dak_reclaim_ext_info_reply>(&e, 12);
    EXPECT_LE(be.size(), static_cast<size_t>(xdrsize_dak_reclaim_ext_info_reply(&e)));
    dak_reclaim_ext_info_reply oute = kivtest::decodeAt<xdr_dak_reclaim_ext_info_reply>(be, 12);
    ASSERT_EQ(oute.reclaimCount, 2);
    EXPECT_EQ(oute.reclaimValues[0], -3);
    EXPECT_STREQ(oute.reclaims[0]->names[1], "yz");
    EXPECT_EQ(dak_clear_reclaimextInfoReply(&oute), &oute);
    EXPECT_EQ(oute.reclaims, nullptr);
    dak_clear_reclaimextInfoReply(&e);

    // No reclaims: null arrays.
    dak_reclaim_info_reply none = kivtest::decodeAt<xdr_dak_reclaim_info_reply>(hex("00000000"), 12);
    EXPECT_EQ(none.reclaims, nullptr);
    EXPECT_EQ(none.reclaimValues, nullptr);
    // With no reclaims the reply is its count word alone, hence 4.
    EXPECT_EQ(xdrsize_dak_reclaim_info_reply(&none), 4);
    dak_reclaim_ext_info_reply nonee =
        kivtest::decodeAt<xdr_dak_reclaim_ext_info_reply>(hex("00000000"), 12);
    EXPECT_EQ(nonee.reclaims, nullptr);
}

// Three entries, so that a cut in the second leaves one complete entry to undo and one that is
// never reached. The first must keep its two hosts and two names, because the truncation test
// computes an offset from them.
dak_allocreclaim_ext makePushedExt()
{
    dak_allocreclaim_ext p{};
    p.reclaimCount = 3;
    p.reclaims = zeroed<reclaim_ext *>(3);
    p.reclaims[0] = makeReclaimExt("a1", 2);
    p.reclaims[1] = makeReclaimExt("a2", 2);
    p.reclaims[2] = makeReclaimExt("a3", 1);
    p.clientName = dup("kivsc");
    p.reclaimType = 4;
    return p;
}

// Decodes bytes with an allocating decoder over a buffer of exactly their size.
template <class T>
T *decodeNew(const Bytes &bytes, T *(*decoder)(XDR *, header *))
{
    // The copy has exactly the size of the input, so a memory checker can catch a read past the
    // end, which spare vector capacity might hide. An empty input still asks for 1 byte, because
    // malloc(0) may return null.
    char *buf = static_cast<char *>(std::malloc(bytes.empty() ? 1 : bytes.size()));
    if (!bytes.empty())
        std::memcpy(buf, bytes.data(), bytes.size());
    XDR x;
    xdrmem_create(&x, buf, static_cast<u_int>(bytes.size()), XDR_DECODE);
    header hdr = kivtest::peerHeader();
    T *out = decoder(&x, &hdr);
    xdr_destroy(&x);
    // The buffer goes before the result is returned, so a result that still pointed into it would
    // be caught when the caller reads it.
    std::free(buf);
    return out;
}

// Every truncation of the body gives null and leaves nothing allocated.
template <class T>
void expectTruncationsFail(const Bytes &body, T *(*decoder)(XDR *, header *))
{
    // Stops one byte short of the full body, since the whole body is valid. Length 0 is included.
    for (size_t n = 0; n < body.size(); n++) {
        // Measured before the slice and the decode buffer exist. Both are gone by the time of the
        // comparison, so any difference comes from the failed decode.
        size_t before = kivtest::heap::inUse();
        T *out = decodeNew(Bytes(body.begin(), body.begin() + static_cast<long>(n)), decoder);
        EXPECT_EQ(out, nullptr) << "truncated to " << n;
        EXPECT_EQ(kivtest::heap::inUse(), before) << "truncated to " << n;
    }
}

TEST(PushedReclaim, ExtendedReclaimTruncatedInItsSecondEntry)
{
    dak_allocreclaim_ext p = makePushedExt();
    Bytes b = kivtest::encodeBody<xdr_dak_allocreclaim_ext>(&p);
    EXPECT_LE(b.size(), static_cast<size_t>(xdrsize_dak_allocreclaim_ext(&p)));

    // count (4), the first reclaim_ext: allocId 8, text1 4, scope 4, hostCount 4,
    // two hosts of 12, nameCount 4, names 8 + 8.
    const size_t second = 4 + 8 + 4 + 4 + 4 + 24 + 4 + 16;
    // Confirms the computed offset before it is used: the second entry must begin with the length
    // 2 and the padded text a2.
    ASSERT_EQ(hexOf(Bytes(b.begin() + second, b.begin() + second + 8)), "00000002 61320000");
    // The cuts fall at 70, inside the length word of a2; at 80, after its text1 and before the
    // scope; and at 98, inside the slots of its first host, when the host array is already in use.
    for (size_t cut : {second + 2, second + 12, second + 30}) {
        SCOPED_TRACE(cut);
        size_t before = kivtest::heap::inUse();
        EXPECT_EQ(decodeNew(Bytes(b.begin(), b.begin() + static_cast<long>(cut)),
                            &xdr_allocreclaim_ext_a),
                  nullptr);
        EXPECT_EQ(kivtest::heap::inUse(), before);
    }
    expectTruncationsFail(b, &xdr_allocreclaim_ext_a);

    dak_allocreclaim_ext *out = decodeNew(b, &xdr_allocreclaim_ext_a);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->reclaimCount, 3);
    EXPECT_STREQ(out->reclaims[2]->allocId, "a3");
    EXPECT_STREQ(out->clientName, "kivsc");
    EXPECT_EQ(out->reclaimType, 4);
    dak_free_allocreclaim_ext(out);
    dak_free_allocreclaim_ext(nullptr);

    kivtest::expectRoundTrip<xdr_dak_allocreclaim_ext>(&p, 12);
    // The free direction also resets the list pointer and the count, so the stack struct is left
    // empty.
    kivtest::release<xdr_dak_allocreclaim_ext>(&p);
    EXPECT_EQ(p.reclaims, nullptr);
    EXPECT_EQ(p.reclaimCount, 0);
}

// The plain event stores its reclaims in place rather than as pointers. Its second entry has no
// hosts, so the truncations also cut around an empty host array.
TEST(PushedReclaim, PlainReclaimEvent)
{
    dak_allocreclaim p{};
    p.reclaimCount = 2;
    p.reclaims = zeroed<reclaim>(2);
    p.reclaims[0] = makeReclaim("a1", 2);
    p.reclaims[1] = makeReclaim("a2", 0);
    p.clientName = dup("kivsc");
    p.reclaimType = 1;
    Bytes b = kivtest::expectRoundTrip<xdr_dak_allocreclaim>(&p, 12);
    EXPECT_LE(b.size(), static_cast<size_t>(xdrsize_dak_allocreclaim(&p)));

    dak_allocreclaim *out = decodeNew(b, &xdr_allocreclaim_a);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->reclaims[0].hosts[1].slots, 2);
    EXPECT_EQ(out->reclaims[1].hostCount, 0);
    dak_free_allocreclaim(out);
    dak_free_allocreclaim(nullptr);
    expectTruncationsFail(b, &xdr_allocreclaim_a);

    // A negative count fails.
    EXPECT_EQ(decodeNew(hex("FFFFFFFF 00000000 00000000"), &xdr_allocreclaim_a), nullptr);
    kivtest::release<xdr_dak_allocreclaim>(&p);
    EXPECT_EQ(xdrsize_dak_allocreclaim(nullptr), 0);
}

TEST(PushedReclaim, FreeOfANullListSucceeds)
{
    header hdr = kivtest::peerHeader();
    XDR x;
    // Freeing reads and writes no stream bytes, so a null buffer of size 0 is enough. A null list
    // then counts as already released, and the result is 1.
    xdrmem_create(&x, nullptr, 0, XDR_FREE);
    EXPECT_EQ(xdr_dak_allocreclaim(&x, nullptr, &hdr), 1);
    EXPECT_EQ(xdr_dak_allocreclaim_ext(&x, nullptr, &hdr), 1);
    xdr_destroy(&x);
    // An empty event needs only three words, 12 bytes, so 16 bytes are enough and the 0 below
    // comes from the null list, not from a lack of space.
    Bytes buf(16);
    xdrmem_create(&x, reinterpret_cast<char *>(buf.data()), 16, XDR_ENCODE);
    EXPECT_EQ(xdr_dak_allocreclaim(&x, nullptr, &hdr), 0);
    EXPECT_EQ(xdr_dak_allocreclaim_ext(&x, nullptr, &hdr), 0);
    xdr_destroy(&x);
}

// This codec works on a pointer slot, not on a struct. A null slot is sent as 24 zero bytes, five
// empty texts and the slots, and decodes to an allocated record with empty texts, so null does not
// survive the trip.
TEST(KivHost, EmptySlotSendsZeroedRecord)
{
    kiv_host *none = nullptr;
    Bytes b = kivtest::encodeBody<xdr_kiv_host>(&none);
    EXPECT_EQ(hexOf(b), hexOf(Bytes(24, 0)));
    kiv_host *out = kivtest::decodeAt<xdr_kiv_host>(b, 12);
    ASSERT_NE(out, nullptr);
    for (char *s : {out->hostName, out->extra1, out->extra2, out->extra3, out->extra4})
        EXPECT_STREQ(s, "");
    kivtest::release<xdr_kiv_host>(&out);
    EXPECT_EQ(out, nullptr);
    // The slot is null after the first release, and releasing it again must do nothing.
    kivtest::release<xdr_kiv_host>(&out);
}

// Each text holds a different character, so the bytes show the order: extra1, hostName, extra3,
// extra4, extra2, then the slots. It differs from the order in which the fields are set here.
TEST(KivHost, WireOrder)
{
    kiv_host *h = zeroed<kiv_host>(1);
    h->hostName = dup("h");
    h->slots = 3;
    h->extra1 = dup("1");
    h->extra2 = dup("2");
    h->extra3 = dup("3");
    h->extra4 = dup("4");
    Bytes b = kivtest::expectRoundTrip<xdr_kiv_host>(&h, 12);
    EXPECT_EQ(hexOf(b), hexOf(hex("00000001 31000000 00000001 68000000 00000001 33000000"
                                  "00000001 34000000 00000001 32000000 00000003")));
    // This pins the size function itself. It gives 60, while the encoding above is 44 bytes: five
    // texts of 8 and one word for the slots.
    EXPECT_EQ(xdrsize_kiv_host(h), 5 * 8 + 20);
    EXPECT_EQ(xdrsize_kiv_host(nullptr), 0);
    // Each one-character text takes 8 bytes, a length and a padded word, so the length words lie 8
    // apart.
    kivtest::checkHostileDecodes<xdr_kiv_host>(b, {.lengthWords = {0, 8, 16, 24, 32}});
    kivtest::release<xdr_kiv_host>(&h);
}

// Feeds damaged encodings of the grant, allocation and reclaim messages to their decoders. The
// offsets name the words that hold a length or a count, and they depend on the exact texts of the
// builders, so a changed name there means recounting here.
TEST(AllocReply, HostileInputIsRefused)
{
    kivtest::StderrCapture err;
    allocreply g = makeGrant();
    g.lingerCount = 1;
    g.lingers = zeroed<dak_linger *>(1);
    g.lingers[0] = makeLinger();
    Bytes grant = kivtest::encodeBody<xdr_allocreply>(&g);
    // allocId at 0, hostCount at 12, the first host element at 16, its attribute
    // element at 48.
    kivtest::checkHostileDecodes<xdr_allocreply>(
        grant, {.lengthWords = {0, 8, 16, 20, 48}, .countWords = {12}});
    // No offsets are given for version 5; the body is encoded and checked under the same header,
    // where the grant ends after text2.
    kivtest::HostileCheck v5;
    v5.hdr = kivtest::peerHeader(5);
    kivtest::checkHostileDecodes<xdr_allocreply>(kivtest::encodeBody<xdr_allocreply>(&g, v5.hdr),
                                                 v5);
    expectTruncationsFail(grant, &xdr_allocreply_a);
    releaseGrant(&g);

    dak_allocation a = makeAllocation();
    // allocId, text1, text2 at 0, 8, 16; the request element at 24.
    kivtest::checkHostileDecodes<xdr_dak_allocation>(kivtest::encodeBody<xdr_dak_allocation>(&a),
                                                     {.lengthWords = {0, 8, 16, 24}});
    kivtest::checkHostileDecodes<xdr_dak_allocation_ext>(
        kivtest::encodeBody<xdr_dak_allocation_ext>(&a), {.lengthWords = {24}});
    // Borrows a, so info is never released itself; a is cleared once, after both reply forms have
    // used it.
    dak_allocation_info_reply info{1, &a};
    kivtest::checkHostileDecodes<xdr_dak_allocation_info_reply>(
        kivtest::encodeBody<xdr_dak_allocation_info_reply>(&info),
        {.lengthWords = {4}, .countWords = {0}});
    kivtest::checkHostileDecodes<xdr_dak_allocation_info_reply_ext>(
        kivtest::encodeBody<xdr_dak_allocation_info_reply_ext>(&info),
        {.lengthWords = {4}, .countWords = {0}});
    dak_clear_allocation(&a);

    reclaim r = makeReclaim("a1", 2);
    // allocId at 0, text1 at 8, hostCount at 16, the host names at 20 and 32.
    kivtest::checkHostileDecodes<xdr_reclaim>(kivtest::encodeBody<xdr_reclaim>(&r),
                                              {.lengthWords = {0, 8, 20, 32}, .countWords = {16}});
    // Offset 20 is the host count inside the first reclaim: 4 bytes for the outer count plus the
    // 16 that precede it in a bare reclaim. The same sum holds for the pushed event below.
    dak_reclaim_info_reply ri{1, &r, nullptr};
    int value = 5;
    // The address of a local, so ri must not be cleared or released: that would pass a stack
    // address to free.
    ri.reclaimValues = &value;
    kivtest::checkHostileDecodes<xdr_dak_reclaim_info_reply>(
        kivtest::encodeBody<xdr_dak_reclaim_info_reply>(&ri), {.countWords = {0, 20}});
    dak_allocreclaim pr{1, &r, nullptr, 0};
    kivtest::checkHostileDecodes<xdr_dak_allocreclaim>(
        kivtest::encodeBody<xdr_dak_allocreclaim>(&pr), {.countWords = {0, 20}});
    dak_clear_reclaim(&r);

    // With one host of 12 bytes after the host count at 16, the name count lies at 32.
    reclaim_ext *re = makeReclaimExt("a1", 1);
    kivtest::checkHostileDecodes<xdr_reclaim_ext>(kivtest::encodeBody<xdr_reclaim_ext>(re),
                                                  {.countWords = {16, 32}});
    // A stack array stands in for the pointer list. Only re is on the heap, and it is cleared
    // separately at the end.
    reclaim_ext *list[] = {re};
    dak_reclaim_ext_info_reply rei{1, list, &value};
    kivtest::checkHostileDecodes<xdr_dak_reclaim_ext_info_reply>(
        kivtest::encodeBody<xdr_dak_reclaim_ext_info_reply>(&rei), {.countWords = {0}});
    dak_allocreclaim_ext pe = makePushedExt();
    kivtest::checkHostileDecodes<xdr_dak_allocreclaim_ext>(
        kivtest::encodeBody<xdr_dak_allocreclaim_ext>(&pe), {.countWords = {0, 20}});
    kivtest::release<xdr_dak_allocreclaim_ext>(&pe);
    dak_clear_reclaim_ext(re);
}

}  // namespace
