// Reallocation and release requests.
#include "wire/releasereq.h"

#include <gtest/gtest.h>

#include "tests/wire/records_support.h"

using kivtest::Bytes;
using kivtest::dup;
using kivtest::dupArray;
using kivtest::hex;
using kivtest::hexOf;
using kivtest::zeroed;

namespace {

// A demand with only its slots set. The request that takes the pointer owns it and frees it.
dak_alloc_sub_demand *emptyDemand(int slots)
{
    dak_alloc_sub_demand *d = zeroed<dak_alloc_sub_demand>(1);
    d->slots = slots;
    return d;
}

// Adds a demand only when the flags announce one, so that flags and demandCount agree. The caller
// frees the result with releaseRealloc.
dak_reallocreq makeRealloc(int flags)
{
    dak_reallocreq r{};
    r.allocId = dup("a1");
    r.minslots = 1;
    r.maxslots = 4;
    r.flags = flags;
    r.resourceRequirement = dup("rr");
    if (flags & DAK_ALLOC_DEMANDS) {
        r.demandCount = 1;
        r.demands = zeroed<dak_alloc_sub_demand *>(1);
        r.demands[0] = emptyDemand(4);
    }
    return r;
}

// Uses the default version of kivtest::release and not the version the record was decoded at.
void releaseRealloc(dak_reallocreq *r)
{
    kivtest::release<xdr_dak_reallocreq>(r);
}

TEST(Realloc, GoldenBytesAndNoStringList)
{
    dak_reallocreq r = makeRealloc(DAK_REALLOC_BY_MASTER);
    // A string list is added that the encoder leaves out. It still belongs to the record and must
    // be freed with it.
    r.stringCount = 2;
    r.strings = dupArray({"never", "sent"});
    Bytes b = kivtest::expectRoundTrip<xdr_dak_reallocreq>(&r, 12);
    EXPECT_EQ(hexOf(b), hexOf(kivtest::fixture("reallocreq.hex")));
    // The bound still counts the list: its count word and both strings.
    EXPECT_EQ(xdrsize_dak_reallocreq(&r), 8 + 8 + 8 + 8 + 16 + 4 + 12 + 12);
    EXPECT_GE(static_cast<size_t>(xdrsize_dak_reallocreq(&r)), b.size() + 4);

    dak_reallocreq out = kivtest::decodeAt<xdr_dak_reallocreq>(b, 12);
    EXPECT_EQ(out.stringCount, 0);
    EXPECT_EQ(out.strings, nullptr);
    EXPECT_STREQ(out.resourceRequirement, "rr");
    // text2 was null when encoded and comes back as an empty string, because the wire has only a
    // zero length for both.
    EXPECT_STREQ(out.text2, "");
    releaseRealloc(&out);
    releaseRealloc(&r);
    // The free direction releases the string list even though encoding and decoding pass over it.
    EXPECT_EQ(r.strings, nullptr);
}

// With 0x10 each demand is an element carrying the preferred-host count; without
// it the demands follow one another bare.
TEST(Realloc, DemandsBareOrAsElements)
{
    // The flag word is 8 here, so the demand starts right after demandCount and fills ten words,
    // of which only slots is not zero.
    dak_reallocreq bare = makeRealloc(DAK_ALLOC_DEMANDS);
    Bytes b = kivtest::expectRoundTrip<xdr_dak_reallocreq>(&bare, 12);
    // allocId, three ints, demandCount, then slots, text2, text3, number2,
    // lingerTagCount, text4, name, text1, policyCount, number1.
    EXPECT_EQ(hexOf(b),
              hexOf(hex("00000002 61310000 00000001 00000004 00000008 00000001"
                        "00000004 00000000 00000000 00000000 00000000 00000000"
                        "00000000 00000000 00000000 00000000"
                        "00000002 72720000 00000000 00000000")));
    EXPECT_LE(b.size(), static_cast<size_t>(xdrsize_dak_reallocreq(&bare)));

    dak_reallocreq elem = makeRealloc(DAK_ALLOC_DEMANDS | DAK_REALLOC_DEMAND_ELEMENTS);
    Bytes e = kivtest::expectRoundTrip<xdr_dak_reallocreq>(&elem, 12);
    // The element's length 0x30 is 48 and counts its own word: 4 for the length, 40 for the ten
    // words of the bare demand and 4 for the preferred-host count.
    EXPECT_EQ(hexOf(e),
              hexOf(hex("00000002 61310000 00000001 00000004 00000018 00000001"
                        "00000030 00000004 00000000 00000000 00000000 00000000"
                        "00000000 00000000 00000000 00000000 00000000 00000000"
                        "00000002 72720000 00000000 00000000")));
    EXPECT_LE(e.size(), static_cast<size_t>(xdrsize_dak_reallocreq(&elem)));
    releaseRealloc(&bare);
    releaseRealloc(&elem);
}

// A round trip compares bytes only and so can't show that a string was dropped for an old peer.
// The records decoded at 6 and 7 are therefore looked at field by field.
TEST(Realloc, OlderPeersGetEmptyStrings)
{
    dak_reallocreq r = makeRealloc(DAK_ALLOC_DEMANDS | DAK_REALLOC_DEMAND_ELEMENTS);
    // makeRealloc leaves text3 null. It needs some text here, so that an empty result at version 6
    // differs from what was put in.
    r.text3 = dup("t3");
    for (int version : {5, 6, 7, 9, 12}) {
        SCOPED_TRACE(version);
        kivtest::expectRoundTrip<xdr_dak_reallocreq>(&r, version);
    }
    dak_reallocreq v6 = kivtest::decodeAt<xdr_dak_reallocreq>(
        kivtest::encodeBody<xdr_dak_reallocreq>(&r, kivtest::peerHeader(6)), 6);
    // Strings not sent to this peer come back empty and not null, so a reader can use them without
    // a null test.
    EXPECT_STREQ(v6.resourceRequirement, "");
    EXPECT_STREQ(v6.text2, "");
    EXPECT_STREQ(v6.text3, "");
    // The demands do not depend on this version step: they arrive at version 6 as well.
    ASSERT_EQ(v6.demandCount, 1);
    EXPECT_EQ(v6.demands[0]->slots, 4);
    releaseRealloc(&v6);

    dak_reallocreq v7 = kivtest::decodeAt<xdr_dak_reallocreq>(
        kivtest::encodeBody<xdr_dak_reallocreq>(&r, kivtest::peerHeader(7)), 7);
    EXPECT_STREQ(v7.text3, "t3");
    releaseRealloc(&v7);
    releaseRealloc(&r);
}

TEST(Realloc, NullArgumentsFail)
{
    dak_reallocreq r{};
    header hdr = kivtest::peerHeader();
    EXPECT_EQ(xdr_dak_reallocreq(nullptr, &r, &hdr), 0);
    EXPECT_EQ(xdr_dak_releasereq(nullptr, nullptr, &hdr), 0);
    XDR x;
    // The free direction also refuses a null record with 0 and does not take it as nothing to do.
    xdrmem_create(&x, nullptr, 0, XDR_FREE);
    EXPECT_EQ(xdr_dak_reallocreq(&x, nullptr, &hdr), 0);
    EXPECT_EQ(xdr_dak_releasereq(&x, nullptr, &hdr), 0);
    xdr_destroy(&x);
    EXPECT_EQ(xdrsize_dak_reallocreq(nullptr), 0);
    EXPECT_EQ(xdrsize_dak_releasereq(nullptr), 0);
}

TEST(Realloc, HostileInputIsRefused)
{
    dak_reallocreq r = makeRealloc(DAK_ALLOC_DEMANDS | DAK_REALLOC_DEMAND_ELEMENTS);
    // allocId at 0, demandCount at 20, the demand element at 24.
    kivtest::checkHostileDecodes<xdr_dak_reallocreq>(
        kivtest::encodeBody<xdr_dak_reallocreq>(&r), {.lengthWords = {0, 24}, .countWords = {20}});
    // Without the element flag the word at 24 is the demand's slots and no longer a length, so
    // only the count at 20 is damaged this time.
    r.flags = DAK_ALLOC_DEMANDS;
    kivtest::checkHostileDecodes<xdr_dak_reallocreq>(kivtest::encodeBody<xdr_dak_reallocreq>(&r),
                                                     {.countWords = {20}});
    releaseRealloc(&r);
}

// Copies the name. The struct is returned by value, and the array entry it is assigned to becomes
// the owner.
dak_host host(const char *name, int slots)
{
    dak_host h{};
    h.hostName = dup(name);
    h.slots = slots;
    return h;
}

// Puts a command into the nested spec, so that a test can follow one value through all levels of a
// linger group.
dak_linger *makeLinger()
{
    dak_linger *l = zeroed<dak_linger>(1);
    l->text1 = dup("keep");
    l->spec = dak_create_containerSpec();
    l->spec->command = dup("sleep");
    return l;
}

// Builds a request with two hosts and a named demand, and on request a linger group. The flags
// must include DAK_ALLOC_DEMANDS because a demand is present. The caller frees it with
// releaseRelease.
dak_releasereq makeRelease(bool lingers)
{
    dak_releasereq r{};
    r.allocId = dup("a1");
    r.hostCount = 2;
    r.hosts = zeroed<dak_host>(2);
    r.hosts[0] = host("h1", 2);
    r.hosts[1] = host("h2", 1);
    r.flags = DAK_ALLOC_DEMANDS;
    r.demandCount = 1;
    r.demands = zeroed<dak_alloc_sub_demand *>(1);
    r.demands[0] = emptyDemand(3);
    r.demands[0]->name = dup("d");
    if (lingers) {
        r.lingerCount = 1;
        r.lingers = zeroed<dak_linger *>(1);
        r.lingers[0] = makeLinger();
    }
    return r;
}

void releaseRelease(dak_releasereq *r)
{
    kivtest::release<xdr_dak_releasereq>(r);
}

TEST(Release, GoldenBytes)
{
    dak_releasereq r = makeRelease(false);
    Bytes b = kivtest::expectRoundTrip<xdr_dak_releasereq>(&r, 12);
    EXPECT_EQ(hexOf(b), hexOf(kivtest::fixture("releasereq.hex")));
    EXPECT_LE(b.size(), static_cast<size_t>(xdrsize_dak_releasereq(&r)));

    dak_releasereq out = kivtest::decodeAt<xdr_dak_releasereq>(b, 12);
    ASSERT_EQ(out.hostCount, 2);
    EXPECT_STREQ(out.hosts[1].hostName, "h2");
    EXPECT_EQ(out.hosts[1].slots, 1);
    ASSERT_EQ(out.demandCount, 1);
    EXPECT_STREQ(out.demands[0]->name, "d");
    EXPECT_EQ(out.lingerCount, 0);
    releaseRelease(&out);
    releaseRelease(&r);
}

// From version 6 the request ends with the linger groups; a version-5 peer sends
// none.
TEST(Release, LingerPartFromVersion6)
{
    dak_releasereq r = makeRelease(true);
    kivtest::StderrCapture err;
    for (int version : {5, 6, 7, 9, 12}) {
        SCOPED_TRACE(version);
        Bytes b = kivtest::expectRoundTrip<xdr_dak_releasereq>(&r, version);
        // The size function is given no version, so its one result has to cover the encoding for
        // each of these peers.
        EXPECT_LE(b.size(), static_cast<size_t>(xdrsize_dak_releasereq(&r)));
        dak_releasereq out = kivtest::decodeAt<xdr_dak_releasereq>(b, version);
        if (version >= 6) {
            ASSERT_EQ(out.lingerCount, 1);
            EXPECT_STREQ(out.lingers[0]->spec->command, "sleep");
        } else {
            EXPECT_EQ(out.lingerCount, 0);
            EXPECT_EQ(out.lingers, nullptr);
        }
        releaseRelease(&out);
    }
    {
        // An older release number sends one int in place of the groups.
        kivtest::ReleaseNumber old(0x10205);
        // The number is a global that encoder and decoder both see, so both follow the older form
        // although the peer version is 12.
        Bytes b = kivtest::expectRoundTrip<xdr_dak_releasereq>(&r, 12);
        EXPECT_EQ(hexOf(Bytes(b.end() - 4, b.end())), "00000000");
        dak_releasereq out = kivtest::decodeAt<xdr_dak_releasereq>(b, 12);
        EXPECT_EQ(out.lingers, nullptr);
        releaseRelease(&out);
    }
    // The block has ended, so the release number is back at its earlier value when r and its
    // linger group are freed.
    releaseRelease(&r);
}

TEST(Release, DamagedThirdHostLeavesAZeroedRecord)
{
    dak_releasereq r = makeRelease(true);
    // makeRelease allocated room for two hosts. The added entry is uninitialized until the next
    // line assigns the whole struct.
    r.hosts = static_cast<dak_host *>(std::realloc(r.hosts, 3 * sizeof(dak_host)));
    r.hosts[2] = host("h3", 5);
    r.hostCount = 3;
    kivtest::StderrCapture err;
    Bytes b = kivtest::encodeBody<xdr_dak_releasereq>(&r);
    // allocId (8), hostCount, flags, two host elements of 32: the third at 80.
    const size_t third = 8 + 4 + 4 + 32 + 32;
    // Confirms the offset before anything is damaged: 0x20 is the element's length of 32, with its
    // own word included, and 2 is the length of "h3".
    ASSERT_EQ(hexOf(Bytes(b.begin() + third, b.begin() + third + 8)), "00000020 00000002");

    struct Damage {
        size_t offset;
        unsigned word;
    };
    // The last case is the subtle one: the element covers bytes 80 to 112 and the name's text
    // starts at 88, so 64 characters would run to 152.
    const Damage damages[] = {
        {third, 3},              // element shorter than its length word
        {third, 0x7FFFFFFF},     // element reaching past the message
        {third + 4, 0x7FFFFFFF},  // host name longer than the element
        {third + 4, 0x00000040},  // host name read past the element's end
    };
    for (const Damage &d : damages) {
        SCOPED_TRACE(d.offset);
        Bytes bad = b;
        // Writes the word with its highest byte first, as XDR does: the shifts are 24, 16, 8 and
        // 0, so 0x40 becomes 00 00 00 40. Each case damages a fresh copy of b.
        for (int i = 0; i < 4; i++)
            bad[d.offset + i] = static_cast<unsigned char>(d.word >> (24 - 8 * i));
        dak_releasereq out{};
        out.allocId = reinterpret_cast<char *>(1);  // decode clears whatever was there
        EXPECT_FALSE(kivtest::decodeBody<xdr_dak_releasereq>(bad, &out));
        static const dak_releasereq zero{};
        // By the time of the failure allocId and two hosts had been decoded. Comparing all bytes
        // with a zeroed record shows that no pointer or count of theirs is left.
        EXPECT_EQ(std::memcmp(&out, &zero, sizeof(out)), 0);
    }
    releaseRelease(&r);
}

TEST(Release, HostileInputIsRefused)
{
    dak_releasereq r = makeRelease(true);
    kivtest::StderrCapture err;
    // allocId at 0, hostCount at 8, host elements at 16 and 48, demandCount at 80.
    kivtest::checkHostileDecodes<xdr_dak_releasereq>(
        kivtest::encodeBody<xdr_dak_releasereq>(&r),
        {.lengthWords = {0, 16, 20, 48}, .countWords = {8, 80}});
    kivtest::HostileCheck v5;
    // Version 5 has no linger part, so these bytes end earlier. The same header is used to encode
    // them and to decode the damaged ones.
    v5.hdr = kivtest::peerHeader(5);
    kivtest::checkHostileDecodes<xdr_dak_releasereq>(
        kivtest::encodeBody<xdr_dak_releasereq>(&r, v5.hdr), v5);
    releaseRelease(&r);
}

}  // namespace
