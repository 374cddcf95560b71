// The container start, modify and signal requests.
#include "wire/containerreq.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/wire/message_support.h"
#include "tests/wire/wire_test_support.h"

using kivtest::Bytes;
using kivtest::contains;
using kivtest::dup;
using kivtest::dupArray;
using kivtest::hex;
using kivtest::hexOf;
using kivtest::peerHeader;
using kivtest::zeroed;

namespace {

// Encodes start, modify and signal requests, compares the bytes with recorded fixtures and decodes
// them again. Builder functions supply heap-allocated requests, which a test alters, encodes for a
// chosen peer version and finally frees. That version decides which trailing fields travel, so
// exact lengths are compared at neighbouring versions, and each request's size function must
// return at least what its encoder writes. A decoded request is released through its codec or its
// free function. Docker settings that a test attaches to a modify request stay with the test,
// which frees them itself because freeing the request leaves them alone.
dak_container_start_req *defaultStartReq()
{
    auto *r = zeroed<dak_container_start_req>(1);
    r->allocId = dup("a1");
    r->hostName = dup("h1");
    r->tag = dup("0");
    r->spec = dak_create_containerSpec();
    return r;
}

// Pins the whole message against the fixture, then checks the body piece by piece, so that a
// layout change shows where it happened. The decode uses the version found in the split header,
// not a constant.
TEST(StartReq, GoldenMessageAndBound)
{
    dak_container_start_req *r = defaultStartReq();
    // The size function gives an upper bound, not the exact length: 452 here, while the body
    // written below takes 328 bytes.
    EXPECT_EQ(xdrsize_dak_container_start_req(r), 452);
    Bytes msg = kivtest::encodeMessage<xdr_dak_container_start_req>(&r, 14, 452 + DAK_HEADER_LEN);
    EXPECT_EQ(hexOf(msg), hexOf(kivtest::fixture("start_req_14.hex")));

    header hdr;
    Bytes body = kivtest::splitMessage(msg, &hdr);
    ASSERT_EQ(body.size(), 328u);
    // Three strings take 8 bytes each, a length word plus zero-padded letters, and the seventh
    // word is the length of the spec element. That length counts itself: 0x118 is 280, the 276
    // bytes of a default spec plus 4.
    EXPECT_EQ(hexOf(Bytes(body.begin(), body.begin() + 28)),
              hexOf(hex("00000002 61310000 00000002 68310000 00000001 30000000 00000118")));
    // The spec element starts at 24 and ends at 24 + 280 = 304. The remaining 24 bytes are six
    // zero words: flags, reservedText, dataLength, reservedInt, clientData and decisionId.
    EXPECT_EQ(hexOf(Bytes(body.end() - 24, body.end())), hexOf(Bytes(24, 0)));

    dak_container_start_req *in = kivtest::decodeAt<xdr_dak_container_start_req>(body, hdr.version);
    ASSERT_NE(in, nullptr);
    EXPECT_STREQ(in->tag, "0");
    ASSERT_NE(in->spec, nullptr);
    EXPECT_EQ(in->spec->rlimits[DAK_RLIMIT_CPU].soft, -1);
    // The sender's reservedText was null, since the request comes from zeroed memory. It arrives
    // as an empty string, unlike decisionId below.
    EXPECT_STREQ(in->reservedText, "");
    EXPECT_EQ(in->data, nullptr);
    // An empty decision id arrives as none.
    EXPECT_EQ(in->decisionId, nullptr);
    EXPECT_EQ(in->optionText, nullptr);
    dak_free_containerStartReq(in);
    dak_free_containerStartReq(r);
    dak_free_containerStartReq(nullptr);
    EXPECT_EQ(xdrsize_dak_container_start_req(nullptr), 0);
}

// Fixes the version at which each trailing field joins the message: reservedInt at 5, clientData
// at 6, decisionId at 7 and optionText at 11. A receiver finds a field that was not sent as 0 or
// null.
TEST(StartReq, PeerVersionGates)
{
    struct Case {
        int version;
        int flags;
    };
    // The pairs straddle each gate. Version 10 with the flag shows that the flag alone does not
    // send optionText, and version 11 without it shows that the version alone does not either.
    const Case cases[] = {{4, 0},  {5, 0},      {6, 0},      {7, 0},
                          {10, DAK_START_OPTION_TEXT}, {11, 0}, {11, DAK_START_OPTION_TEXT},
                          {12, DAK_START_OPTION_TEXT}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        SCOPED_TRACE(c.flags);
        dak_container_start_req *r = defaultStartReq();
        r->flags = c.flags;
        // The trailing fields are filled in every case, so a field missing after the decode was
        // held back by the version or the flag and not by an empty source.
        r->reservedInt = 1;
        r->clientData = 2;
        r->decisionId = dup("d1");
        r->optionText = dup("opt");
        Bytes b = kivtest::expectRoundTrip<xdr_dak_container_start_req>(&r, c.version);
        // The size function is given no version, so one bound has to cover the body for whichever
        // peer is addressed.
        EXPECT_LE(b.size(), static_cast<size_t>(xdrsize_dak_container_start_req(r)));
        dak_container_start_req *in = kivtest::decodeAt<xdr_dak_container_start_req>(b, c.version);
        ASSERT_NE(in, nullptr);
        EXPECT_EQ(in->reservedInt, c.version >= 5 ? 1 : 0);
        EXPECT_EQ(in->clientData, c.version >= 6 ? 2 : 0);
        EXPECT_EQ(in->decisionId != nullptr, c.version >= 7);
        bool option = c.version >= 11 && c.flags != 0;
        EXPECT_EQ(in->optionText != nullptr, option);
        // The last two words show which field closes the body: "opt" or "d1" with its length, or
        // else a single number in the last word. In the hex text substr(9) skips eight digits and
        // a space to reach that word.
        std::string tail = hexOf(Bytes(b.end() - 8, b.end()));
        if (option)
            EXPECT_EQ(tail, "00000003 6f707400");
        else if (c.version >= 7)
            EXPECT_EQ(tail, "00000002 64310000");
        else  // clientData, reservedInt or dataLength ends it
            EXPECT_EQ(tail.substr(9), c.version >= 6 ? "00000002" : c.version == 5 ? "00000001" : "00000000");
        kivtest::release<xdr_dak_container_start_req>(&in, c.version);
        EXPECT_EQ(in, nullptr);
        dak_free_containerStartReq(r);
    }
}

// Data of 5 bytes is padded to 8, so both the bound and the body grow by 8. The length word does
// not add to this, because it is sent as 0 even when there is no data.
TEST(StartReq, OpaqueDataIsPadded)
{
    dak_container_start_req *r = defaultStartReq();
    int bound0 = xdrsize_dak_container_start_req(r);
    Bytes none = kivtest::encodeBody<xdr_dak_container_start_req>(&r);
    r->dataLength = 5;
    r->data = static_cast<char *>(std::malloc(5));
    // The data has no terminating zero, so it is copied and later compared by its length of 5, not
    // as a string.
    std::memcpy(r->data, "abcde", 5);
    EXPECT_EQ(xdrsize_dak_container_start_req(r), bound0 + 8);
    Bytes five = kivtest::expectRoundTrip<xdr_dak_container_start_req>(&r, 12);
    ASSERT_EQ(five.size(), none.size() + 8);
    EXPECT_TRUE(kivtest::containsBytes(five, "00000005 61626364 65000000"));
    dak_container_start_req *in = kivtest::decodeAt<xdr_dak_container_start_req>(five, 12);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(std::memcmp(in->data, "abcde", 5), 0);
    dak_free_containerStartReq(in);

    // A positive length without data cannot be encoded.
    std::free(r->data);
    // The pointer must be cleared after the manual free, or freeing the request at the end would
    // release the same block twice. dataLength stays 5, which makes the request inconsistent on
    // purpose.
    r->data = nullptr;
    // The 1024-byte buffer is far larger than the body, so the refusal comes from the missing data
    // and not from lack of space.
    EXPECT_FALSE(kivtest::encodesInto<xdr_dak_container_start_req>(&r, 1024));
    header hdr = peerHeader();
    EXPECT_FALSE(xdr_dak_container_start_req(nullptr, &r, &hdr));
    dak_free_containerStartReq(r);
}

TEST(StartReq, HostileInput)
{
    // The flag is needed to get optionText into the body, and each optional string is filled so
    // that its length word sits at a known offset to be corrupted.
    dak_container_start_req *r = defaultStartReq();
    r->flags = DAK_START_OPTION_TEXT;
    r->dataLength = 5;
    r->data = static_cast<char *>(std::calloc(5, 1));
    r->decisionId = dup("d1");
    r->optionText = dup("opt");
    Bytes b = kivtest::encodeBody<xdr_dak_container_start_req>(&r);
    // The offsets below hold for exactly this layout. The default body of 328 grows by 8 for the
    // padded data, 4 for the letters of "d1" and 8 for "opt", which gives 348. A change to the
    // fields above moves the offsets too.
    ASSERT_EQ(b.size(), 348u);
    // allocId, hostName, tag, the container-spec element (its envNum at 52), reservedText at
    // 308, dataLength at 312, decisionId at 332, optionText at 340.
    kivtest::checkHostileDecodes<xdr_dak_container_start_req>(
        b, {.lengthWords = {0, 8, 16, 24, 308, 332, 340}, .countWords = {52, 312}});
    dak_free_containerStartReq(r);
}

// Builds a cgroup without disk limits, since the argument 0 is the number of limits to make room
// for. The short path keeps the offsets in the hostile-input test easy to follow.
dak_cgroups *goldenCgroup()
{
    dak_cgroups *cg = dak_create_cgropus(0);
    cg->path = dup("/kiv/a1");
    cg->memoryLimit = 0x40000000;
    return cg;
}

// One docker container whose environment holds a secret.
dak_docker *makeDocker()
{
    dak_docker *d = dak_create_docker();
    d->startupTimeout = 30;
    d->networkType = dup("bridge");
    d->dnsServerNum = 1;
    d->dnsServers = dupArray({"8.8.8.8"});
    d->volumeNum = 1;
    d->volumes = zeroed<dak_dockerVolume>(1);
    d->volumes[0] = {dup("/h"), 1, dup("V"), dup("/p")};
    d->evntNum = 1;
    d->EnvVariables = dupArray({"DB_PASSWORD=s3cret"});
    d->sdnNameNum = 1;
    d->sdnNames = dupArray({"sdn0"});
    d->podName = dup("pod");
    d->dockerContainers = zeroed<dak_dockerContainer>(1);
    // The element is initialised in place before it is filled, so fields not set below hold the
    // initialiser's values. The returned pointer refers to the array element itself.
    dak_dockerContainer *c = dak_init_dockerContainer(&d->dockerContainers[0]);
    c->name = dup("web");
    c->image = dup("front:1");
    // This limit needs more than 32 bits. Its low 32 bits are all zero, so a codec that carried
    // just one word would deliver 0.
    c->memoryLimit = 1LL << 33;
    c->shortRunning = 1;
    c->portNum = 1;
    c->publishedPorts = zeroed<dak_dockerPort>(1);
    // The third string is left null so that a port record with an absent member is encoded as
    // well.
    c->publishedPorts[0] = {dup("80"), dup("8080"), nullptr, dup("tcp")};
    c->evntNum = 1;
    c->EnvVariables = dupArray({"TOKEN=abc"});
    c->dependencyNum = 1;
    c->antecedentContainers = dupArray({"db"});
    c->requiredProcessNum = 1;
    c->requiredProcessNames = dupArray({"front"});
    c->requiredPortsNum = 1;
    c->requiredPorts = zeroed<int>(1);
    c->requiredPorts[0] = 80;
    c->impersonateMode = dup("merge");
    c->impersonateUserNum = 1;
    c->impersonateUsernames = dupArray({"alice"});
    return d;
}

// Builds a request that changes the cgroup only: docker stays null and dockerContainerNum 0 from
// the zeroed memory. Tests that need docker settings add both together, because the encoder
// refuses a count without settings.
dak_container_modify_req *makeModifyReq()
{
    auto *r = zeroed<dak_container_modify_req>(1);
    r->container_id = dup("c1");
    r->containerType = dup("cgroups");
    r->cgroup = goldenCgroup();
    r->flags = DAK_MODIFY_CGROUP;
    return r;
}

// Pins the modify message and its one version gate. The fifth field, dockerContainerNum, adds a
// single word at version 12, taking the body from 76 to 80 bytes, and with a count of 0 no docker
// settings follow it.
TEST(ModifyReq, GoldenMessageAndVersions)
{
    dak_container_modify_req *r = makeModifyReq();
    int bound = xdrsize_dak_container_modify_req(r);
    Bytes msg = kivtest::encodeMessage<xdr_dak_container_modify_req>(&r, 360, bound + DAK_HEADER_LEN);
    EXPECT_EQ(hexOf(msg), hexOf(kivtest::fixture("modify_req_360.hex")));

    // Four fields for a peer of version 11, five from version 12.
    EXPECT_EQ(kivtest::expectRoundTrip<xdr_dak_container_modify_req>(&r, 11).size(), 76u);
    EXPECT_EQ(kivtest::expectRoundTrip<xdr_dak_container_modify_req>(&r, 12).size(), 80u);
    header hdr;
    dak_container_modify_req *in =
        kivtest::decodeAt<xdr_dak_container_modify_req>(kivtest::splitMessage(msg, &hdr), 12);
    ASSERT_NE(in, nullptr);
    EXPECT_STREQ(in->containerType, "cgroups");
    EXPECT_EQ(in->cgroup->memoryLimit, 0x40000000);
    EXPECT_EQ(in->docker, nullptr);
    kivtest::release<xdr_dak_container_modify_req>(&in);
    dak_free_containerModifyReq(r);
    dak_free_containerModifyReq(nullptr);
    EXPECT_EQ(xdrsize_dak_container_modify_req(nullptr), 0);
}

// A decoded request with docker settings released through its codec leaves
// nothing behind; a request the caller built keeps the caller's docker settings
// when it is freed.
TEST(ModifyReq, DockerSettingsOwnership)
{
    dak_container_modify_req *r = makeModifyReq();
    r->docker = makeDocker();
    r->dockerContainerNum = 1;
    int bound = xdrsize_dak_container_modify_req(r);
    // The bound is computed after the docker settings are attached; one taken earlier would not
    // count them and could be too small.
    Bytes msg = kivtest::encodeMessage<xdr_dak_container_modify_req>(&r, 360, bound + DAK_HEADER_LEN);
    ASSERT_FALSE(msg.empty());
    header hdr;
    Bytes body = kivtest::splitMessage(msg, &hdr);
    kivtest::expectRoundTrip<xdr_dak_container_modify_req>(&r, 12);

    // The decoded request holds its own copy of the docker settings, separate from those the test
    // built, so the two are released in different ways below.
    dak_container_modify_req *in = kivtest::decodeAt<xdr_dak_container_modify_req>(body, 12);
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(in->dockerContainerNum, 1);
    ASSERT_NE(in->docker, nullptr);
    const dak_dockerContainer &c = in->docker->dockerContainers[0];
    EXPECT_STREQ(c.name, "web");
    EXPECT_EQ(c.memoryLimit, 1LL << 33);
    EXPECT_STREQ(c.impersonateUsernames[0], "alice");
    // Neither the network names, the pod name nor the short-running flag travel.
    EXPECT_EQ(in->docker->sdnNames, nullptr);
    EXPECT_EQ(in->docker->podName, nullptr);
    EXPECT_EQ(c.shortRunning, 0);
    EXPECT_STREQ(in->docker->EnvVariables[0], "DB_PASSWORD=s3cret");
    kivtest::release<xdr_dak_container_modify_req>(&in);
    EXPECT_EQ(in, nullptr);

    // The pointer has to be saved before the request is freed, because it cannot be read from the
    // request afterwards. The strings are then read through it to show that they survived.
    dak_docker *mine = r->docker;
    dak_free_containerModifyReq(r);
    EXPECT_STREQ(mine->dockerContainers[0].name, "web");
    EXPECT_STREQ(mine->EnvVariables[0], "DB_PASSWORD=s3cret");
    // The count is passed separately because dak_docker does not hold the number of its
    // containers; here it was kept in the request.
    dak_free_docker(mine, 1);
}

TEST(ModifyReq, EncodingNeedsTheDockerSettings)
{
    // The count says one container while docker is still null from makeModifyReq, so the encoder
    // has nothing to write for it and must fail.
    dak_container_modify_req *r = makeModifyReq();
    r->dockerContainerNum = 1;
    EXPECT_FALSE(kivtest::encodesInto<xdr_dak_container_modify_req>(&r, 1024));
    // Under an older peer the count does not travel, so nothing is missing.
    EXPECT_EQ(kivtest::encodeBody<xdr_dak_container_modify_req>(&r, peerHeader(11)).size(), 76u);
    r->dockerContainerNum = 0;
    dak_free_containerModifyReq(r);
}

// Checks the log lines of both directions. An environment entry is logged by its name, so
// "DB_PASSWORD=s3cret" shows up as DB_PASSWORD, while the decoded request still receives the full
// entry.
TEST(ModifyReq, DebugLinesMaskEnvironmentValues)
{
    dak_container_modify_req *r = makeModifyReq();
    r->docker = makeDocker();
    r->dockerContainerNum = 1;
    kivtest::StderrCapture enc;
    Bytes b = kivtest::encodeBody<xdr_dak_container_modify_req>(&r);
    std::string log = enc.take();
    EXPECT_TRUE(contains(log, "xdr_dak_container_spec: dockerContainerNum=1\n"));
    EXPECT_TRUE(contains(log, "xdr_dak_container_spec: encoded docker.evntNum: 1\n"));
    EXPECT_TRUE(contains(log, "xdr_dak_container_spec: encoded dockerContainers[0].name: web\n"));
    EXPECT_TRUE(contains(log, "xdr_dak_container_spec: encoded dockerContainers[0].impersonateUserNum: 1\n"));

    kivtest::StderrCapture dec;
    dak_container_modify_req *in = kivtest::decodeAt<xdr_dak_container_modify_req>(b, 12);
    // From here on log holds the decoder's output, so the checks below, including those for absent
    // values, apply to decoding.
    log = dec.take();
    ASSERT_NE(in, nullptr);
    EXPECT_TRUE(contains(log, "xdr_dak_container_spec: (*spec)->docker->EnvVariables[0]=DB_PASSWORD \n"));
    EXPECT_TRUE(contains(log, "xdr_dak_container_spec: (*spec)->docker->dockerContainers[0].EnvVariables[0]=TOKEN \n"));
    EXPECT_TRUE(contains(log, "xdr_dak_container_spec: (*spec)->docker->volumes[0]=/p \n"));
    EXPECT_TRUE(contains(log, "xdr_dak_container_spec: (*spec)->docker->dockerContainers[0].requiredPorts[0]=80 \n"));
    EXPECT_TRUE(contains(log, "xdr_dak_container_spec: decoded docker:dockerContainerNum=1\n"));
    EXPECT_FALSE(contains(log, "s3cret"));
    EXPECT_FALSE(contains(log, "abc"));
    kivtest::release<xdr_dak_container_modify_req>(&in);
    // The docker settings go first, while r can still be read for their address. Freeing r
    // afterwards does not touch them.
    dak_free_docker(r->docker, 1);
    dak_free_containerModifyReq(r);
}

TEST(ModifyReq, HostileInput)
{
    dak_container_modify_req *r = makeModifyReq();
    r->docker = makeDocker();
    r->dockerContainerNum = 1;
    // The encoding is done for the default peer, which is sent dockerContainerNum and the docker
    // settings. Some of the offsets below lie inside those settings and would not exist for
    // version 11.
    Bytes b = kivtest::encodeBody<xdr_dak_container_modify_req>(&r);
    // container_id, containerType, the cgroup element (its path at 24, its disk
    // count and NetworkClassID at 60 and 64), dockerContainerNum at 76, then the
    // shared part: networkType, networkPlugin and networkParam at 88, 100 and 104,
    // the list counts at 108 to 124.
    kivtest::checkHostileDecodes<xdr_dak_container_modify_req>(
        b, {.lengthWords = {0, 8, 20, 24, 64, 88, 100, 104},
            .countWords = {60, 76, 108, 112, 116, 120, 124}});
    dak_free_docker(r->docker, 1);
    dak_free_containerModifyReq(r);
}

// Covers the request with an id and with a null one. A null id is sent as a zero length word and
// arrives as an empty string, so a receiver sees no difference between the two.
TEST(SignalReq, GoldenMessageAndNullId)
{
    auto *r = zeroed<dak_container_signal_req>(1);
    *r = {dup("c1"), 15, 0x1};
    // The id takes 8 bytes, a length word and "c1" padded to 4, and the two numbers take 4 each,
    // so bound and body are both 16 here.
    EXPECT_EQ(xdrsize_dak_container_signal_req(r), 16);
    Bytes msg = kivtest::encodeMessage<xdr_dak_container_signal_req>(&r, 16, 16 + DAK_HEADER_LEN);
    EXPECT_EQ(hexOf(msg), hexOf(kivtest::fixture("signal_req_16.hex")));
    Bytes b = kivtest::expectRoundTrip<xdr_dak_container_signal_req>(&r, 12);
    kivtest::checkHostileDecodes<xdr_dak_container_signal_req>(b, {.lengthWords = {0}});
    dak_free_containerSignalReq(r);

    auto *n = zeroed<dak_container_signal_req>(1);
    n->signalNumber = 9;
    Bytes nb = kivtest::encodeBody<xdr_dak_container_signal_req>(&n);
    EXPECT_EQ(hexOf(nb), "00000000 00000009 00000000");
    // The bound stays at 16 although the body shrinks to 12 bytes, so it must not be used as the
    // length of the message.
    EXPECT_EQ(xdrsize_dak_container_signal_req(n), 16);
    dak_container_signal_req *in = kivtest::decodeAt<xdr_dak_container_signal_req>(nb, 12);
    ASSERT_NE(in, nullptr);
    EXPECT_STREQ(in->containerId, "");
    kivtest::release<xdr_dak_container_signal_req>(&in);
    dak_free_containerSignalReq(n);
    dak_free_containerSignalReq(nullptr);
    EXPECT_EQ(xdrsize_dak_container_signal_req(nullptr), 0);
}

}  // namespace
