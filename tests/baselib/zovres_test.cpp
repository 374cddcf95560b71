// Shared-resource request and reply: wire layout, round trips, partial decodes that
// the free direction releases, hostile input.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "baselib/xdr/basexdr.h"
#include "baselib/zov/zovclient.h"
#include "baselib/zov/zovres.h"
#include "tests/baselib/baselib_support.h"
#include "tests/wire/decode_check.h"

using kivtest::Bytes;
using kivtest::hex;
using kivtest::hexOf;

namespace {

// These decoders leave a failed record for the free direction to release; the
// decode checks see the record as a caller does: a failure followed by the release.
template <class T, bool_t (*Codec)(XDR *, T *, KIVHeader *)>
bool_t releasedOnFailure(XDR *xdrs, T *rec, KIVHeader *hdr)
{
    bool_t ok = Codec(xdrs, rec, hdr);
    if (!ok && xdrs->x_op == XDR_DECODE) {
        xdr_qrmfree(kiv::zov::codecOf<T, Codec>, rec, hdr);
        std::memset(static_cast<void *>(rec), 0, sizeof(T));
    }
    return ok;
}

template <class T, bool_t (*Codec)(XDR *, T *, KIVHeader *)>
void release(T *rec)
{
    KIVHeader h = kivtest::kivHeader();
    xdr_qrmfree(kiv::zov::codecOf<T, Codec>, rec, &h);
}

char *dup(const char *s)
{
    return strdup(s);
}

// Two resources: "lic" with instances "4" on h1 and h2 and "2" on no host; "disk"
// with one instance "100" on h3.
resourceInfoReply sampleReply()
{
    resourceInfoReply r{};
    r.nResources = 2;
    r.badIndex = -1;
    r.resources = static_cast<vqResourceInfo *>(calloc(2, sizeof(vqResourceInfo)));
    r.resources[0].resourceName = dup("lic");
    r.resources[0].nInstances = 2;
    r.resources[0].instances = static_cast<vqResourceInstance *>(calloc(2, sizeof(vqResourceInstance)));
    r.resources[0].instances[0] = {dup("4"), 2, static_cast<char **>(calloc(2, sizeof(char *)))};
    r.resources[0].instances[0].hostList[0] = dup("h1");
    r.resources[0].instances[0].hostList[1] = dup("h2");
    r.resources[0].instances[1] = {dup("2"), 0, nullptr};
    r.resources[1].resourceName = dup("disk");
    r.resources[1].nInstances = 1;
    r.resources[1].instances = static_cast<vqResourceInstance *>(calloc(1, sizeof(vqResourceInstance)));
    r.resources[1].instances[0] = {dup("100"), 1, static_cast<char **>(calloc(1, sizeof(char *)))};
    r.resources[1].instances[0].hostList[0] = dup("h3");
    return r;
}

TEST(ZovResources, RequestLayoutAndRoundTrip)
{
    char n1[] = "lic", n2[] = "disk", host[] = "hA";
    char *names[] = {n1, n2};
    resourceInfoReq req{2, names, host, 8};
    Bytes wire = kivtest::encodeBody<xdr_resourceInfoReq>(&req);
    EXPECT_EQ(hexOf(wire), hexOf(hex("00000002 00000008 00000003 6c696300 00000004 6469736b 00000002 68410000")));
    resourceInfoReq back{};
    ASSERT_TRUE(kivtest::decodeBody<xdr_resourceInfoReq>(wire, &back));
    ASSERT_EQ(back.nResources, 2);
    EXPECT_STREQ(back.resourceNames[1], "disk");
    EXPECT_STREQ(back.hostName, "hA");
    EXPECT_EQ(back.options, 8);
    release<resourceInfoReq, xdr_resourceInfoReq>(&back);
    EXPECT_EQ(back.resourceNames, nullptr);
    EXPECT_EQ(back.hostName, nullptr);
    kivtest::checkHostileDecodes<releasedOnFailure<resourceInfoReq, xdr_resourceInfoReq>>(
        wire, {.lengthWords = {8, 16, 24}, .countWords = {0}});

    resourceInfoReq noHost{2, names, nullptr, 0};
    char buf[128];
    XDR x;
    xdrmem_create(&x, buf, sizeof(buf), XDR_ENCODE);
    KIVHeader h = kivtest::kivHeader();
    EXPECT_FALSE(xdr_resourceInfoReq(&x, &noHost, &h));
    xdr_destroy(&x);
}

TEST(ZovResources, ReplyRoundTripsAndSurvivesHostileInput)
{
    resourceInfoReply r = sampleReply();
    Bytes wire = kivtest::encodeBody<xdr_resourceInfoReply>(&r);
    resourceInfoReply back{};
    ASSERT_TRUE(kivtest::decodeBody<xdr_resourceInfoReply>(wire, &back));
    ASSERT_EQ(back.nResources, 2);
    EXPECT_EQ(back.badIndex, -1);
    EXPECT_STREQ(back.resources[0].resourceName, "lic");
    ASSERT_EQ(back.resources[0].nInstances, 2);
    EXPECT_STREQ(back.resources[0].instances[0].hostList[1], "h2");
    EXPECT_EQ(back.resources[0].instances[1].nHosts, 0);
    EXPECT_EQ(back.resources[0].instances[1].hostList, nullptr);
    EXPECT_STREQ(back.resources[1].instances[0].hostList[0], "h3");
    EXPECT_EQ(hexOf(kivtest::encodeBody<xdr_resourceInfoReply>(&back)), hexOf(wire));
    release<resourceInfoReply, xdr_resourceInfoReply>(&back);
    EXPECT_EQ(back.resources, nullptr);
    EXPECT_EQ(back.nResources, 0);
    kivtest::checkHostileDecodes<releasedOnFailure<resourceInfoReply, xdr_resourceInfoReply>>(
        wire, {.countWords = {0}});

    // An instance without hosts carries its value and a zero count, nothing more.
    vqResourceInstance bare{dup("2"), 0, nullptr};
    EXPECT_EQ(hexOf(kivtest::encodeBody<xdr_vqResourceInstance>(&bare)), "00000001 32000000 00000000");
    release<vqResourceInstance, xdr_vqResourceInstance>(&bare);
    release<resourceInfoReply, xdr_resourceInfoReply>(&r);
}

TEST(ZovResources, FailedSecondResourceKeepsTheFirstForRelease)
{
    resourceInfoReply r = sampleReply();
    Bytes wire = kivtest::encodeBody<xdr_resourceInfoReply>(&r);
    release<resourceInfoReply, xdr_resourceInfoReply>(&r);
    // Cut inside the second resource's instance, after its host count.
    Bytes cut(wire.begin(), wire.end() - 4);
    Bytes early(wire.begin(), wire.begin() + 20);
    resourceInfoReply back{};
    size_t before = kivtest::heap::inUse();
    bool decoded = kivtest::decodeBody<xdr_resourceInfoReply>(cut, &back);
    resourceInfoReply kept = back;
    std::string firstName = kept.resources != nullptr ? kept.resources[0].resourceName : "";
    release<resourceInfoReply, xdr_resourceInfoReply>(&back);
    size_t after = kivtest::heap::inUse();
    EXPECT_FALSE(decoded);
    EXPECT_EQ(kept.nResources, 1);
    EXPECT_EQ(firstName, "lic");
    EXPECT_EQ(after, before);

    // The first resource failing leaves no entries, and the array is released too.
    before = kivtest::heap::inUse();
    decoded = kivtest::decodeBody<xdr_resourceInfoReply>(early, &back);
    int count = back.nResources;
    release<resourceInfoReply, xdr_resourceInfoReply>(&back);
    after = kivtest::heap::inUse();
    EXPECT_FALSE(decoded);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(after, before);
}

// Encodes into a buffer of size bytes; false when the record does not fit.
template <class T, bool_t (*Codec)(XDR *, T *, KIVHeader *)>
bool encodeInto(size_t size, T *rec)
{
    Bytes buf(size);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(buf.data()), static_cast<u_int>(size), XDR_ENCODE);
    KIVHeader h = kivtest::kivHeader();
    bool ok = Codec(&x, rec, &h);
    xdr_destroy(&x);
    return ok;
}

// An encode that runs out of room at any word leaves every count of the record as
// it was, so the record still encodes the same and its release takes every entry.
TEST(ZovResources, FailedEncodeLeavesTheRecordAsItWas)
{
    resourceInfoReply r = sampleReply();
    Bytes wire = kivtest::encodeBody<xdr_resourceInfoReply>(&r);
    for (size_t size = 0; size < wire.size(); size += 4) {
        SCOPED_TRACE(size);
        EXPECT_FALSE((encodeInto<resourceInfoReply, xdr_resourceInfoReply>(size, &r)));
        ASSERT_EQ(r.nResources, 2);
        ASSERT_EQ(r.resources[0].nInstances, 2);
        ASSERT_EQ(r.resources[1].nInstances, 1);
        ASSERT_EQ(r.resources[0].instances[0].nHosts, 2);
    }
    EXPECT_EQ(hexOf(kivtest::encodeBody<xdr_resourceInfoReply>(&r)), hexOf(wire));
    release<resourceInfoReply, xdr_resourceInfoReply>(&r);
    EXPECT_EQ(r.resources, nullptr);

    char n1[] = "lic", n2[] = "disk", host[] = "hA";
    char *names[] = {n1, n2};
    resourceInfoReq req{2, names, host, 8};
    for (size_t size : {12u, 16u, 20u})
        EXPECT_FALSE((encodeInto<resourceInfoReq, xdr_resourceInfoReq>(size, &req))) << size;
    EXPECT_EQ(req.nResources, 2);
}

TEST(ZovResources, EmptyAndNegativeCountsGiveNoArray)
{
    for (const char *body : {"00000000 00000000", "ffffffff 00000003"}) {
        resourceInfoReply back{};
        back.resources = reinterpret_cast<vqResourceInfo *>(&back);  // stale, not to be freed
        ASSERT_TRUE(kivtest::decodeBody<xdr_resourceInfoReply>(hex(body), &back)) << body;
        EXPECT_EQ(back.resources, nullptr);
        release<resourceInfoReply, xdr_resourceInfoReply>(&back);
    }
}

}  // namespace
