// Service-group and result-list records: older peers, empty lists, failures in both
// directions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/controller/proto_support.h"

namespace {

using namespace prototest;
using kivtest::decodeBody;
using kivtest::encodeBody;

// A version 8 body ends after the member list. The expected hex is 11 words, 44 bytes: name,
// description, the count 3 and three members, each text "g" taking a length word and one padded
// word.
TEST(ServiceGroups, VersionEightPeerSendsNoUsage)
{
    wub_service_group_info *sent = group("g");
    Bytes v8 = encodeBody<xdr_wub_service_group_info>(sent, peerHeader(8));
    EXPECT_EQ(hexOf(v8), hexOf(hex("00000001 67000000 00000001 67000000 00000003 "
                                   "00000001 67000000 00000001 67000000 00000001 67000000")));
    wub_service_group_info got{};
    u_int consumed = 0;
    ASSERT_TRUE(decodeBody<xdr_wub_service_group_info>(v8, &got, peerHeader(8), &consumed));
    EXPECT_EQ(consumed, v8.size());
    static const wub_rusage zero{};
    // The decoder has no usage to read here, so the record keeps the zeros from got{}. Only the
    // release below turns usageLevel into -1, so zero usage after a decode does not mean unknown
    // usage.
    EXPECT_EQ(std::memcmp(&got.rusage, &zero, sizeof zero), 0);
    kivtest::release<xdr_wub_service_group_info>(&got);
    EXPECT_EQ(got.name, nullptr);
    EXPECT_EQ(got.rusage.usageLevel, -1) << "the free direction clears to unknown usage";
    wub_free_srvgrp_info(sent);
}

TEST(ServiceGroups, EmptyListsDecodeWithoutArrays)
{
    wub_service_group_info g{};
    // The body is the text "g", an empty description and a member count of 0. The version 8 header
    // matters: it lets the record end there without usage.
    ASSERT_TRUE(decodeBody<xdr_wub_service_group_info>(
        hex("00000001 67000000 00000000 00000000"), &g, peerHeader(8)));
    EXPECT_STREQ(g.name, "g");
    EXPECT_EQ(g.memberCount, 0);
    EXPECT_EQ(g.members, nullptr);
    kivtest::release<xdr_wub_service_group_info>(&g);

    wub_service_group_exec_info e{};
    ASSERT_TRUE(decodeBody<xdr_wub_service_group_exec_info>(hex("00000000"), &e));
    EXPECT_EQ(e.names, nullptr);
    EXPECT_EQ(e.results, nullptr);

    wub_cleanup_activity_info c{};
    c.count = 5;  // the cleanup codec zeroes the record before decoding
    ASSERT_TRUE(decodeBody<xdr_wub_cleanup_activity_info>(hex("00000000"), &c));
    EXPECT_EQ(c.count, 0);
    EXPECT_EQ(c.containerIds, nullptr);
}

TEST(ServiceGroups, FailedDecodeLeavesNothing)
{
    kivtest::NoLeak noLeak;
    wub_service_group_info *sent = group("abc");
    Bytes body = encodeBody<xdr_wub_service_group_info>(sent);
    // The cut is at the very end, so name, description and members have already been decoded when
    // the failure comes. The decoder has to give them back itself and null the fields, which the
    // checks below and noLeak verify.
    body.resize(body.size() - 8);  // the usage record cut short
    wub_service_group_info got{};
    EXPECT_FALSE(decodeBody<xdr_wub_service_group_info>(body, &got));
    EXPECT_EQ(got.name, nullptr);
    EXPECT_EQ(got.description, nullptr);
    EXPECT_EQ(got.memberCount, 0);
    EXPECT_EQ(got.members, nullptr);
    wub_free_srvgrp_info(sent);
}

TEST(ServiceGroups, FailedEncodeKeepsTheSendersStrings)
{
    wub_service_group_info *g = group("members");
    // The addresses are kept because equal text alone would not show that the codec left the
    // sender's own strings in place.
    char *name = g->name;
    char *member = g->members[2];
    int bound = xdrsize_wub_srvgrp_info_reply(g);
    // Each size stops the encoder at a different depth. With 0 not even the name fits; with 20 the
    // name does (4 for the length, 7 characters padded to 8, so 12) and a later field runs out.
    for (size_t size : {static_cast<size_t>(0), static_cast<size_t>(20),
                        static_cast<size_t>(bound) - 48}) {
        SCOPED_TRACE(size);
        EXPECT_FALSE(kivtest::encodesInto<xdr_wub_service_group_info>(g, size));
        EXPECT_EQ(g->name, name);
        EXPECT_STREQ(g->name, "members");
        EXPECT_EQ(g->memberCount, 3);
        EXPECT_EQ(g->members[2], member);
        EXPECT_STREQ(g->members[2], "members");
    }
    // The computed bound must itself be enough room for the whole record.
    EXPECT_TRUE(kivtest::encodesInto<xdr_wub_service_group_info>(g, static_cast<size_t>(bound)));

    // The same holds for the other records whose codec clears on failure.
    wub_srv_info_reply *names = srvInfoReply("svc");
    // 12 bytes hold the count (4) and "svc" (4 + 4), so the encoder fails after one complete name.
    EXPECT_FALSE(kivtest::encodesInto<xdr_wub_srv_info_reply>(names, 12));
    EXPECT_STREQ(names->names[0], "svc");
    wub_cleanup_activity_info *ids = cleanupInfo("c1");
    // 8 bytes hold the count and the first id's length, but none of its text.
    EXPECT_FALSE(kivtest::encodesInto<xdr_wub_cleanup_activity_info>(ids, 8));
    EXPECT_STREQ(ids->containerIds[1], "c1");
    wub_free_srv_info_reply(names);
    wub_free_cleanup_activity_info(ids);
    wub_free_srvgrp_info(g);
}

TEST(ServiceGroups, CountsBeyondTheBodyFail)
{
    kivtest::NoLeak noLeak;
    wub_service_group_info_reply reply{};
    // The count word 0x00010000 announces 65536 groups, while the body holds one complete version
    // 8 record of 16 bytes.
    EXPECT_FALSE(decodeBody<xdr_wub_service_group_info_reply>(
        hex("00010000 00000001 67000000 00000000 00000000"), &reply, peerHeader(8)));
    EXPECT_EQ(reply.groups, nullptr);
    wub_service_group_exec_info e{};
    // The count is 2 and the texts "a" and "b" are there, but one word is left where two results
    // are due.
    EXPECT_FALSE(decodeBody<xdr_wub_service_group_exec_info>(
        hex("00000002 00000001 61000000 00000001 62000000 00000000"), &e));
    EXPECT_EQ(e.names, nullptr);
    // The count has to drop to 0 along with the array, or a later clear would walk two entries of
    // a null pointer.
    EXPECT_EQ(e.count, 0);
}

// Nothing is compared here: the case passes if no call dereferences its null argument.
TEST(ServiceGroups, DestructorsAcceptNull)
{
    wub_free_srvgrp_info(nullptr);
    wub_clear_srvgrp_info_reply(nullptr);
    wub_free_srvgrp_info_reply(nullptr);
    wub_free_srv_info_reply(nullptr);
    wub_free_cleanup_activity_info(nullptr);
    wub_clear_service_group_exec_info(nullptr);
    wub_free_serviceContext(nullptr);
    wub_free_servicePolicy(nullptr);
    wub_free_serviceNetworkPolicy(nullptr);
    wub_clear_serviceInfo(nullptr);
    wub_clear_serviceInfo2Reply(nullptr);
    wub_clear_service_instance_control_req(nullptr);
    SUCCEED();
}

}  // namespace
