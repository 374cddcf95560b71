// The container spec with its cgroup block and docker settings.
#include "wire/containerspec.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/wire/records_support.h"
#include "tests/wire/wire_test_support.h"

using kivtest::Bytes;
using kivtest::contains;
using kivtest::dup;
using kivtest::dupArray;
using kivtest::hex;
using kivtest::hexOf;
using kivtest::zeroed;

namespace {

// Encodes container specs for peers of versions 8 to 12 and decodes them again, checking sizes,
// wire order, defaults, log lines and refusals. Builder functions fill a spec step by step, with
// the cgroup block and docker settings added on top, and SpecPtr frees it when a test ends. The
// containerType string decides whether the cgroup block travels, and dockerContainerNum whether
// the docker settings do, both subject to the peer's version. Encoder and decoder have to take the
// same decisions, or the fields that follow would be read from the wrong place.
struct SpecFree {
    void operator()(dak_container_spec *s) const { dak_free_containerSpec(s); }
};
using SpecPtr = std::unique_ptr<dak_container_spec, SpecFree>;

// Gives a spec with the constructor's values, where strings and lists are null, counts are 0 and
// each limit pair is -1/-1. Tests rely on these values to tell an untouched field from a decoded
// one.
SpecPtr newSpec()
{
    return SpecPtr(dak_create_containerSpec());
}

// Decodes a container spec from a peer of the given version (null when it fails).
SpecPtr decodeSpec(const Bytes &b, int version, bool *ok = nullptr, u_int *consumed = nullptr)
{
    // Starts out null so that a decode which produces nothing yields an empty SpecPtr. Whatever
    // the codec does store is owned by the returned pointer, even when the decode reports failure.
    dak_container_spec *out = nullptr;
    bool decoded = kivtest::decodeBody<xdr_dak_container_spec>(b, &out, kivtest::peerHeader(version),
                                                               consumed);
    if (ok != nullptr)
        *ok = decoded;
    return SpecPtr(out);
}

Bytes encodeSpec(dak_container_spec *s, int version)
{
    // The codec takes the address of a pointer. Passing that of the parameter leaves the caller's
    // SpecPtr out of reach.
    return kivtest::encodeBody<xdr_dak_container_spec>(&s, kivtest::peerHeader(version));
}

// Encoding into a buffer of exactly the given size.
bool encodesInto(dak_container_spec *s, size_t size, int version = 12)
{
    return kivtest::encodesInto<xdr_dak_container_spec>(&s, size, kivtest::peerHeader(version));
}

void fillCgroup(dak_container_spec *s, const char *type)
{
    // The type is set apart from the block, and one test passes types that do not carry it, even a
    // null one. The cgroup is filled regardless, which leaves the type as the sole reason for a
    // missing block.
    s->containerType = dup(type);
    // The argument reserves room for one disk limit, which the writes to index 0 below depend on.
    s->cgroup = dak_create_cgropus(1);
    s->cgroup->path = dup("/kiv/svc/a1");
    s->cgroup->CPULimit = 2;
    // The value needs 33 bits, so a quota cut to one word would arrive as 0x23456789.
    s->cgroup->cpuQutaUs = 0x123456789LL;
    s->cgroup->memoryLimit = 1 << 30;
    s->cgroup->priorityClass = 5;
    s->cgroup->NetworkClassID = dup("100001");
    s->cgroup->diskLimitDevIDs[0] = dup("8:0");
    s->cgroup->diskLimitOperation[0] = dup("write");
    s->cgroup->diskLimitBps[0] = 4096;
}

// One docker container with every list filled, and shared settings likewise.
void fillDocker(dak_container_spec *s)
{
    dak_docker *d = dak_create_docker();
    d->startupTimeout = 30;
    d->stopTimeout = 10;
    d->networkType = dup("bridge");
    d->podName = dup("pod1");
    d->networkPlugin = dup("/opt/net.sh");
    d->scriptVarNum = 1;
    d->scriptVars = zeroed<dak_dockerScriptVar>(1);
    d->scriptVars[0] = {dup("VLAN"), dup("12")};
    d->dnsServerNum = 1;
    d->dnsServers = dupArray({"10.0.0.1"});
    d->dnsSearchDomainNum = 1;
    d->dnsSearchDomains = dupArray({"lab.site"});
    d->volumeNum = 1;
    d->volumes = zeroed<dak_dockerVolume>(1);
    // The shared volume has permission 1 and the container's volume below has -1, so the
    // wire-order test can tell the two records apart.
    d->volumes[0] = {dup("/h"), 1, dup("E"), dup("/p")};
    d->evntNum = 2;
    // One entry has a value and the other no equals sign at all, which covers both forms that the
    // decoder's log has to reduce to a name.
    d->EnvVariables = dupArray({"DB_PASSWORD=s3cret", "PLAIN"});
    d->sdnNameNum = 1;
    d->sdnNames = dupArray({"sdn0"});

    d->dockerContainers = zeroed<dak_dockerContainer>(1);
    dak_dockerContainer *c = dak_init_dockerContainer(&d->dockerContainers[0]);
    c->name = dup("web");
    c->image = dup("front:1");
    c->command = dup("run");
    c->memoryLimit = 1LL << 33;
    c->cpuShares = 512;
    c->portNum = 1;
    c->publishedPorts = zeroed<dak_dockerPort>(1);
    c->publishedPorts[0] = {dup("80"), dup("8080"), dup("0.0.0.0"), dup("tcp")};
    c->volumeNum = 1;
    c->volumes = zeroed<dak_dockerVolume>(1);
    c->volumes[0] = {dup("/data"), -1, dup("DATA"), dup("/srv")};
    c->evntNum = 1;
    // The value itself contains an equals sign. The logged name has to end at the first one,
    // giving TOKEN; cutting at the last would print part of the value.
    c->EnvVariables = dupArray({"TOKEN=abc=def"});
    c->dependencyNum = 1;
    c->antecedentContainers = dupArray({"db"});
    c->requiredProcessNum = 1;
    c->requiredProcessNames = dupArray({"front"});
    c->requiredPortsNum = 2;
    c->requiredPorts = zeroed<int>(2);
    c->requiredPorts[0] = 80;
    c->requiredPorts[1] = 443;
    c->readyCheckScript = dup("check.sh");
    c->gracefulStop = 1;
    c->shortRunning = 1;
    c->impersonateMode = dup("merge");
    c->impersonateUserNum = 1;
    c->impersonateUsernames = dupArray({"u1"});

    s->docker = d;
    // The count is kept in the spec and not in dak_docker, and it is what the codec goes by. It
    // has to match the length of dockerContainers.
    s->dockerContainerNum = 1;
}

// A container spec with every part filled.
SpecPtr fullSpec()
{
    // The numbers differ from one another and from the defaults, so a field that is skipped or
    // swapped shows up in a comparison.
    SpecPtr s = newSpec();
    s->command = dup("/bin/svc -x");
    s->execUser = dup("svcuser");
    s->umask = 022;
    s->workingDir = dup("/var/svc");
    s->envNum = 2;
    s->env = dupArray({"A=1", "B"});
    s->rlimits[DAK_RLIMIT_NOFILE] = {1024, 4096};
    s->jobController = dup("jc");
    s->controlWaitPeriod = 5;
    s->jobMonitor = dup("jm");
    s->jobMonitorMaxUpdateInterval = 60;
    s->stdOutFile = dup("/tmp/out");
    s->defaultURL = dup("http://x");
    s->preCommand = dup("pre");
    s->preCommandTimeout = 7;
    s->postCommand = dup("post");
    s->postCommandTimeout = 8;
    s->vip = dup("10.1.1.1");
    s->netmask = dup("255.255.255.0");
    s->cleanupCommand = dup("clean");
    s->inactivityPeriod = 9;
    s->cleanupFinishWaitPeriod = 11;
    fillCgroup(s.get(), "cgroups");
    fillDocker(s.get());
    return s;
}

// Pins the default spec for each layout. Version 8 takes 192 bytes: seven words, the limit count
// and eight limits of 20 bytes. Version 9 adds 80 bytes and version 10 one more word for the
// container count. Version 12 is no longer than 10, because its extra fields belong to docker
// settings that are absent here.
TEST(ContainerSpec, DefaultContainerSpecGoldenBytes)
{
    SpecPtr s = newSpec();
    struct Case {
        int version;
        const char *fixture;
        size_t bytes;
    };
    const Case cases[] = {
        {8, "containerspec_default_v8.hex", 192},
        {9, "containerspec_default_v9.hex", 272},
        {10, "containerspec_default_v10.hex", 276},
        {12, "containerspec_default_v12.hex", 276},
    };
    // Collects what the codec prints to stderr, so that its debug lines do not mix with the test
    // output.
    kivtest::StderrCapture err;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        // The round-trip helper needs the address of a plain pointer. SpecPtr stays the owner
        // throughout.
        dak_container_spec *p = s.get();
        Bytes b = kivtest::expectRoundTrip<xdr_dak_container_spec>(&p, c.version);
        EXPECT_EQ(b.size(), c.bytes);
        EXPECT_EQ(hexOf(b), hexOf(kivtest::fixture(c.fixture)));
    }
    // The bound of 384 takes no version and lies above the longest default body, which is 276
    // bytes.
    EXPECT_EQ(xdrsize_dak_container_spec(s.get()), 384);
    EXPECT_EQ(xdrsize_dak_container_spec(nullptr), 0);
}

// What an older peer does not send keeps the constructor's value.
TEST(ContainerSpec, OlderPeersLeaveNewerFieldsAtTheirDefaults)
{
    // The source has every part filled, so a default value found after decoding means that the
    // field was not sent, not that it was empty.
    SpecPtr full = fullSpec();
    kivtest::StderrCapture err;

    SpecPtr v8 = decodeSpec(encodeSpec(full.get(), 8), 8);
    ASSERT_NE(v8, nullptr);
    EXPECT_STREQ(v8->command, "/bin/svc -x");
    EXPECT_STREQ(v8->env[1], "B");
    EXPECT_EQ(v8->rlimits[DAK_RLIMIT_NOFILE].hard, 4096);
    // The fields from jobMonitor on, the cgroup block among them, start with version 9. A version
    // 8 body ends after the limits.
    EXPECT_EQ(v8->jobMonitor, nullptr);
    EXPECT_EQ(v8->containerType, nullptr);
    EXPECT_EQ(v8->cgroup, nullptr);
    EXPECT_EQ(v8->cleanupFinishWaitPeriod, 0);
    EXPECT_EQ(v8->docker, nullptr);

    SpecPtr v9 = decodeSpec(encodeSpec(full.get(), 9), 9);
    ASSERT_NE(v9, nullptr);
    EXPECT_STREQ(v9->netmask, "255.255.255.0");
    EXPECT_EQ(v9->cleanupFinishWaitPeriod, 11);
    ASSERT_NE(v9->cgroup, nullptr);
    // The container count first travels in version 10. A version 9 peer therefore appears to have
    // no containers, although the sender has one.
    EXPECT_EQ(v9->dockerContainerNum, 0);
    EXPECT_EQ(v9->docker, nullptr);
}

// A version-8 body with a hand-written limit list: the count word, then elements
// whose soft and hard limits are 100 + i.
Bytes limitBody(int count, int elements)
{
    // Seven zero words stand for the absent strings, the umask and an envNum of 0, so the limit
    // count comes at byte 28.
    std::string text = "00000000 00000000 00000000 00000000 00000000 00000000 00000000";
    char word[16];
    // The cast turns a negative count into its wire form, so -1 is written as FFFFFFFF. The count
    // is independent of the number of elements that follow.
    std::snprintf(word, sizeof(word), " %08X", static_cast<unsigned>(count));
    text += word;
    for (int i = 0; i < elements; i++) {
        std::snprintf(word, sizeof(word), " %08X", static_cast<unsigned>(100 + i));
        // Each element is 0x14 = 20 bytes long, counting its own length word, followed by two
        // 64-bit values with the low word first. For i = 1 both values are 00000065 00000000,
        // which is 101.
        text += std::string(" 00000014") + word + " 00000000" + word + " 00000000";
    }
    return hex(text);
}

// The count sent by the peer decides how many pairs are filled, and pairs beyond it keep the
// constructor's -1. The soft and hard limits get the same value here, so the index alone
// identifies an element.
TEST(ContainerSpec, PeerLimitCountFillsThatManyPairs)
{
    // Three elements: pairs 0 to 2 are set, 3 to 7 stay -1/-1.
    SpecPtr s = decodeSpec(limitBody(3, 3), 8);
    ASSERT_NE(s, nullptr);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(s->rlimits[i].soft, 100 + i);
        EXPECT_EQ(s->rlimits[i].hard, 100 + i);
    }
    for (int i = 3; i < DAK_RLIMIT_NUM; i++) {
        EXPECT_EQ(s->rlimits[i].soft, -1);
        EXPECT_EQ(s->rlimits[i].hard, -1);
    }

    // A count of 0 or below stores none and reads no element.
    for (int count : {0, -1}) {
        // No elements are appended, so a decoder that tried to read one would run off the end of
        // the body and fail.
        SpecPtr none = decodeSpec(limitBody(count, 0), 8);
        ASSERT_NE(none, nullptr);
        EXPECT_EQ(none->rlimits[0].soft, -1);
    }

    // An empty element leaves its pair untouched.
    Bytes b = hex("00000000 00000000 00000000 00000000 00000000 00000000 00000000"
                  "00000002 00000004 00000014 00000005 00000000 00000006 00000000");
    // The first element has length 4, which is just its own length word, so it carries no values.
    // The second is complete, and finding its 5 and 6 in pair 1 shows that the empty one still
    // used up index 0.
    SpecPtr empty = decodeSpec(b, 8);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->rlimits[0].soft, -1);
    EXPECT_EQ(empty->rlimits[1].soft, 5);
    EXPECT_EQ(empty->rlimits[1].hard, 6);
}

TEST(ContainerSpec, SurplusLimitElementsAreSkipped)
{
    // Ten limit elements from a newer peer, then the version-9 fields.
    SpecPtr src = newSpec();
    // This string is sent after the limits. It decodes correctly only if the reader has passed
    // over all ten elements and not stopped after eight.
    src->jobMonitor = dup("jm");
    Bytes v9 = encodeSpec(src.get(), 9);
    // Splice two more elements after the eight and raise the count.
    const size_t countAt = 28;
    // The limits end at 32 + 160 = 192, which is also where a version 8 body stops.
    const size_t afterLimits = 32 + 8 * 20;
    Bytes b(v9.begin(), v9.begin() + static_cast<long>(afterLimits));
    // The count word has its high byte first, so changing its last byte from 8 to 10 is enough.
    b[countAt + 3] = 10;
    for (int extra = 0; extra < 2; extra++) {
        Bytes e = hex("00000014 00000007 00000000 00000009 00000000");
        b.insert(b.end(), e.begin(), e.end());
    }
    b.insert(b.end(), v9.begin() + static_cast<long>(afterLimits), v9.end());

    SpecPtr s = decodeSpec(b, 9);
    ASSERT_NE(s, nullptr);
    // The last pair keeps the -1 that the sender wrote for it. A surplus element stored over it
    // would have left 7 here.
    EXPECT_EQ(s->rlimits[7].soft, -1);
    EXPECT_STREQ(s->jobMonitor, "jm");
}

// The type is compared exactly, including case: "jobObject" brings the block and "JOBOBJECT" does
// not. Encoder and decoder each make this choice from the type string.
TEST(ContainerSpec, OnlyExactCgroupTypesCarryTheBlock)
{
    struct Case {
        const char *type;
        bool block;
    };
    const Case cases[] = {
        {"cgroups", true},    {"jobObject", true}, {"JOBOBJECT", false},
        {"CGROUPS", false},   {"docker", false},   {nullptr, false},
    };
    kivtest::StderrCapture err;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type ? c.type : "(absent)");
        SpecPtr s = newSpec();
        // The cgroup is filled for every type, including those for which the encoder leaves it
        // out.
        fillCgroup(s.get(), c.type);
        Bytes b = encodeSpec(s.get(), 12);
        // Without the block the encoding is the default's plus the type's letters.
        size_t typeExtra = c.type ? ((std::strlen(c.type) + 3) & ~size_t{3}) : 0;
        size_t withoutBlock = 276 + typeExtra;
        if (c.block)
            EXPECT_GT(b.size(), withoutBlock);
        else
            EXPECT_EQ(b.size(), withoutBlock);

        bool ok = false;
        u_int consumed = 0;
        SpecPtr out = decodeSpec(b, 12, &ok, &consumed);
        EXPECT_TRUE(ok);
        // Both sides must agree on whether the block is there. If the decoder skipped a block that
        // was sent, bytes would be left over even though the decode reported success.
        EXPECT_EQ(consumed, b.size());
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->cgroup != nullptr, c.block);
    }
}

TEST(ContainerSpec, CgroupBlockCarriesA64BitQuotaAndDiskLimits)
{
    SpecPtr s = newSpec();
    fillCgroup(s.get(), "jobObject");
    kivtest::StderrCapture err;
    dak_container_spec *p = s.get();
    Bytes b = kivtest::expectRoundTrip<xdr_dak_container_spec>(&p, 12);
    // Default 276 + "jobObject" 12 + path 16 + CPULimit 4 + quota 8 + limits 16 +
    // count 4 + class 12 + priority 4 + one disk limit (8 + 12 + 8).
    EXPECT_EQ(b.size(), 276u + 12 + 16 + 4 + 8 + 16 + 4 + 12 + 4 + 28);
    // These are the CPULimit of 2 and then the quota 0x123456789, sent with its low word first.
    EXPECT_TRUE(kivtest::containsBytes(b, "00000002 23456789 00000001"));
    EXPECT_LE(b.size(), static_cast<size_t>(xdrsize_dak_container_spec(s.get())));

    SpecPtr out = decodeSpec(b, 12);
    ASSERT_NE(out, nullptr);
    ASSERT_NE(out->cgroup, nullptr);
    EXPECT_EQ(out->cgroup->cpuQutaUs, 0x123456789LL);
    EXPECT_STREQ(out->cgroup->path, "/kiv/svc/a1");
    EXPECT_STREQ(out->cgroup->NetworkClassID, "100001");
    ASSERT_EQ(out->cgroup->diskLimitNumber, 1);
    EXPECT_STREQ(out->cgroup->diskLimitDevIDs[0], "8:0");
    EXPECT_STREQ(out->cgroup->diskLimitOperation[0], "write");
    EXPECT_EQ(out->cgroup->diskLimitBps[0], 4096);

    // The capture covers the round trip as well as the explicit decode, so it holds the lines of
    // both.
    std::string log = err.take();
    EXPECT_TRUE(contains(log, "xdr_dak_container_spec: tmpspec->containerType is jobObject"));
    EXPECT_TRUE(contains(log, "xdr_dak_container_spec: decoded: i=<0> "
                              "&tmpCgroup->diskLimitDevIDs[i]=<8:0>, "
                              "tmpCgroup->diskLimitOperation[i]=<write>,"
                              "tmpCgroup->diskLimitBps[i]=<4096>"));
    EXPECT_TRUE(contains(log, "xdr_dak_container_spec: passing tmpspec to spec decoded "
                              "tmpCgroup->memoryLimit<1073741824>"));
}

// Takes the disk limit count through its edges. Zero is valid and gives null arrays, while a
// negative count is encoded as it stands and rejected by the decoder.
TEST(ContainerSpec, CgroupBlockDiskLimitCounts)
{
    SpecPtr s = newSpec();
    s->containerType = dup("cgroups");
    s->cgroup = dak_create_cgropus(0);
    kivtest::StderrCapture err;
    Bytes b = encodeSpec(s.get(), 12);
    SpecPtr out = decodeSpec(b, 12);
    ASSERT_NE(out, nullptr);
    ASSERT_NE(out->cgroup, nullptr);
    EXPECT_EQ(out->cgroup->diskLimitNumber, 0);
    EXPECT_EQ(out->cgroup->diskLimitBps, nullptr);

    // A negative count cannot be sized: the decode fails after the first
    // allocation line and leaves nothing.
    s->cgroup->diskLimitNumber = -2;
    b = encodeSpec(s.get(), 12);
    // Throws away the lines printed so far. The second capture then sees the output of the failing
    // decode alone.
    err.take();
    kivtest::StderrCapture err2;
    // Starts as true so that the false expected below can only have come from decodeSpec.
    bool ok = true;
    SpecPtr bad = decodeSpec(b, 12, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(bad, nullptr);
    EXPECT_TRUE(contains(err2.take(), "xdr_dak_container_spec: decoded : failed to reallocate "
                                      "memory for tmpCgroup->diskLimitOperation"));
    // Puts the count back in step with the empty arrays before the spec is freed at the end of the
    // test.
    s->cgroup->diskLimitNumber = 0;
}

// A spec that announces a part but holds a null pointer for it cannot be encoded. The 4096 bytes
// are ample, so each refusal comes from the missing part, and encoding for a peer that is not sent
// the part succeeds.
TEST(ContainerSpec, EncodeRefusesMissingBlocks)
{
    kivtest::StderrCapture err;
    SpecPtr s = newSpec();
    s->containerType = dup("cgroups");
    EXPECT_FALSE(encodesInto(s.get(), 4096));
    // An older peer is not sent the type, so nothing is missing.
    EXPECT_TRUE(encodesInto(s.get(), 4096, 8));

    SpecPtr d = newSpec();
    d->dockerContainerNum = 1;
    EXPECT_FALSE(encodesInto(d.get(), 4096));
    EXPECT_TRUE(encodesInto(d.get(), 4096, 9));
    d->docker = dak_create_docker();
    // Settings without a container array still fail, because the count promises one container.
    EXPECT_FALSE(encodesInto(d.get(), 4096)) << "docker settings without containers";
    // Resets the count so that it agrees with the missing array before the spec is freed.
    d->dockerContainerNum = 0;

    SpecPtr e = newSpec();
    e->envNum = 1;
    EXPECT_FALSE(encodesInto(e.get(), 4096));
    e->envNum = 0;

    // A null record writes nothing and succeeds.
    dak_container_spec *none = nullptr;
    EXPECT_TRUE(kivtest::encodeBody<xdr_dak_container_spec>(&none).empty());
}

// Runs the full spec through versions 8 to 12. A single bound has to be enough for the longest of
// these bodies, since the size function knows nothing of the peer.
TEST(ContainerSpec, FullContainerSpecRoundTripsAtEveryGate)
{
    SpecPtr s = fullSpec();
    kivtest::StderrCapture err;
    for (int version : {8, 9, 10, 11, 12}) {
        SCOPED_TRACE(version);
        dak_container_spec *p = s.get();
        Bytes b = kivtest::expectRoundTrip<xdr_dak_container_spec>(&p, version);
        EXPECT_LE(b.size(), static_cast<size_t>(xdrsize_dak_container_spec(s.get())));
    }
    // The bound is the whole buffer the client library allocates.
    EXPECT_TRUE(encodesInto(s.get(), static_cast<size_t>(xdrsize_dak_container_spec(s.get()))));
}

// The shared strings and lists count in the bound whatever networkType holds.
TEST(ContainerSpec, BoundSufficesWithoutANetworkType)
{
    SpecPtr s = fullSpec();
    // The string is freed by hand and its pointer cleared, or freeing the spec later would release
    // it a second time.
    std::free(s->docker->networkType);
    s->docker->networkType = nullptr;
    kivtest::StderrCapture err;
    size_t bound = static_cast<size_t>(xdrsize_dak_container_spec(s.get()));
    EXPECT_EQ(encodeSpec(s.get(), 12).size() <= bound, true);
    // The buffer has exactly the size of the bound, so a single string or list missing from the
    // calculation could make the encoder run out of room.
    EXPECT_TRUE(encodesInto(s.get(), bound));
}

// An empty container makes the cost of the fixed fields visible. Version 12 adds 20 bytes, one
// word each for podName, the sdnNames count, shortRunning, impersonateMode and the impersonated
// user count.
TEST(Docker, EmptyContainerSizesByVersion)
{
    SpecPtr s = newSpec();
    s->docker = dak_create_docker();
    // A single container from the constructor serves as an array of one, which matches the count
    // set below.
    s->docker->dockerContainers = dak_create_dockerContainer();
    s->dockerContainerNum = 1;
    kivtest::StderrCapture err;
    EXPECT_EQ(encodeSpec(s.get(), 10).size(), 396u);
    EXPECT_EQ(encodeSpec(s.get(), 11).size(), 396u);
    EXPECT_EQ(encodeSpec(s.get(), 12).size(), 416u);
    for (int version : {10, 12}) {
        dak_container_spec *p = s.get();
        kivtest::expectRoundTrip<xdr_dak_container_spec>(&p, version);
    }
}

// Versions 10 and 11 have the same docker layout, and the fields introduced by version 12 arrive
// as null or 0. The values checked before and after them also show that leaving them out does not
// shift the rest.
TEST(Docker, OlderPeersOmitTheNewestFields)
{
    SpecPtr s = fullSpec();
    kivtest::StderrCapture err;
    for (int version : {10, 11}) {
        SpecPtr out = decodeSpec(encodeSpec(s.get(), version), version);
        ASSERT_NE(out, nullptr);
        ASSERT_NE(out->docker, nullptr);
        dak_docker *d = out->docker;
        EXPECT_STREQ(d->networkType, "bridge");
        EXPECT_STREQ(d->EnvVariables[1], "PLAIN");
        EXPECT_EQ(d->podName, nullptr);
        EXPECT_EQ(d->sdnNames, nullptr);
        dak_dockerContainer *c = &d->dockerContainers[0];
        EXPECT_EQ(c->requiredPorts[1], 443);
        EXPECT_EQ(c->impersonateMode, nullptr);
        EXPECT_EQ(c->impersonateUsernames, nullptr);
        EXPECT_EQ(c->shortRunning, 0);
    }
    SpecPtr out = decodeSpec(encodeSpec(s.get(), 12), 12);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out->docker->podName, "pod1");
    EXPECT_STREQ(out->docker->sdnNames[0], "sdn0");
    EXPECT_STREQ(out->docker->dockerContainers[0].impersonateUsernames[0], "u1");
    EXPECT_EQ(out->docker->dockerContainers[0].shortRunning, 1);
    EXPECT_EQ(out->docker->dockerContainers[0].memoryLimit, 1LL << 33);
}

// A volume sends its permission first, then hostpath, path and envname.
TEST(Docker, VolumeWireOrder)
{
    SpecPtr s = fullSpec();
    kivtest::StderrCapture err;
    Bytes b = encodeSpec(s.get(), 12);
    // This is the shared volume: permission 1, then "/h", "/p" and "E", each with a length of its
    // own and zero padding.
    EXPECT_TRUE(kivtest::containsBytes(
        b, "00000001 00000002 2F680000 00000002 2F700000 00000001 45000000"));
    // This is the container's volume. Its permission of -1 is sent as FFFFFFFF, and "/data" has 5
    // letters, so it fills two words.
    EXPECT_TRUE(kivtest::containsBytes(
        b, "FFFFFFFF 00000005 2F646174 61000000 00000004 2F737276 00000004 44415441"));
}

// With a container count of 0 the docker settings are left out, even if they hold something. The
// body keeps its default 276 bytes, and the networkType does not reach the receiver.
TEST(Docker, NoContainersNoBlock)
{
    SpecPtr s = newSpec();
    s->docker = dak_create_docker();
    s->docker->networkType = dup("host");
    kivtest::StderrCapture err;
    Bytes b = encodeSpec(s.get(), 10);
    EXPECT_EQ(b.size(), 276u);
    SpecPtr out = decodeSpec(b, 10);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->docker, nullptr);
}

// The encoder logs counts and container names but no environment entry, so the secret must not
// show up here.
TEST(Docker, EncodeLogsTheContainerCount)
{
    SpecPtr s = fullSpec();
    kivtest::StderrCapture err;
    encodeSpec(s.get(), 12);
    std::string log = err.take();
    EXPECT_TRUE(contains(log, "xdr_dak_container_spec: dockerContainerNum=1\n"));
    EXPECT_TRUE(contains(log, "xdr_dak_container_spec: encoded docker.evntNum: 2\n"));
    EXPECT_TRUE(contains(log, "xdr_dak_container_spec: encoded dockerContainers[0].name: web\n"));
    EXPECT_TRUE(contains(log, "xdr_dak_container_spec: encoded dockerContainers[0]."
                              "requiredPortsNum: 2\n"));
    EXPECT_FALSE(contains(log, "s3cret"));
}

// Environment entries are logged by name; their values never reach the log.
TEST(Docker, DecodeLogsEnvironmentNamesOnly)
{
    SpecPtr s = fullSpec();
    kivtest::StderrCapture quiet;
    Bytes b = encodeSpec(s.get(), 12);
    // Drops the encoder's lines so that the checks below see the output of the decoder alone.
    quiet.take();

    kivtest::StderrCapture err;
    SpecPtr out = decodeSpec(b, 12);
    std::string log = err.take();
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out->docker->EnvVariables[0], "DB_PASSWORD=s3cret");
    EXPECT_TRUE(contains(log, "xdr_dak_container_spec: (*spec)->docker->EnvVariables[0]="
                              "DB_PASSWORD \n"));
    EXPECT_TRUE(contains(log, "xdr_dak_container_spec: (*spec)->docker->EnvVariables[1]=PLAIN \n"));
    EXPECT_TRUE(contains(log, "xdr_dak_container_spec: (*spec)->docker->dockerContainers[0]."
                              "EnvVariables[0]=TOKEN \n"));
    EXPECT_FALSE(contains(log, "s3cret"));
    // TOKEN has the value "abc=def", so this catches a name cut at the last equals sign as well as
    // a value printed in full.
    EXPECT_FALSE(contains(log, "abc"));
    EXPECT_TRUE(contains(log, "xdr_dak_container_spec: (*spec)->docker->volumes[0]=/p \n"));
    EXPECT_TRUE(contains(log, "xdr_dak_container_spec: (*spec)->docker->dockerContainers[0]."
                              "requiredPorts[1]=443 \n"));
    EXPECT_TRUE(contains(log, "xdr_dak_container_spec:decoded dockerContainers[0].name: web\n"));
    EXPECT_TRUE(contains(log, "xdr_dak_container_spec: decoded docker:dockerContainerNum=1\n"));
    EXPECT_TRUE(contains(log, "xdr_dak_container_spec: decoding docker:tmpspec->"
                              "dockerContainerNum=1\n"));
}

// A new docker or container marks its timeouts and resource limits with -1, while counts, flags
// and pointers are zero or null. The free functions accept null, and a count passed along with it
// is ignored.
TEST(Docker, ConstructorDefaults)
{
    dak_docker *d = dak_create_docker();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->startupTimeout, -1);
    EXPECT_EQ(d->stopTimeout, -1);
    EXPECT_EQ(d->evntNum, 0);
    EXPECT_EQ(d->dockerContainers, nullptr);
    EXPECT_EQ(d->networkType, nullptr);
    dak_free_docker(d, 0);
    dak_free_docker(nullptr, 3);

    dak_dockerContainer *c = dak_create_dockerContainer();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->cpuShares, -1);
    EXPECT_EQ(c->memoryLimit, -1);
    EXPECT_EQ(c->gracefulStop, 0);
    EXPECT_EQ(c->shortRunning, 0);
    EXPECT_EQ(c->name, nullptr);
    EXPECT_EQ(c->requiredPorts, nullptr);
    dak_free_dockerContainer(c);
    // Freeing a container releases its members but not the structure itself, since containers
    // normally sit inside an array. One made on its own therefore needs this extra free.
    std::free(c);
    dak_free_dockerContainer(nullptr);
    dak_free_dockerSharedProp(nullptr);
}

// The count given to dak_free_docker bounds the containers whose members go.
TEST(Docker, FreeReleasesOnlyTheCountedContainers)
{
    dak_docker *d = dak_create_docker();
    d->dockerContainers = zeroed<dak_dockerContainer>(2);
    d->dockerContainers[0].name = dup("first");
    // A separate pointer is kept because the array that holds the other copy is gone after
    // dak_free_docker.
    char *second = dup("second");
    d->dockerContainers[1].name = second;
    dak_free_docker(d, 1);
    EXPECT_STREQ(second, "second");  // still owned by nobody but this test
    std::free(second);
}

// The two partial release functions null the pointers they free but leave the counts alone. After
// them evntNum is still 2 with a null list, so a count must not be used without looking at its
// pointer.
TEST(Docker, SharedPropertiesReleaseKeepsCountsAndContainers)
{
    SpecPtr s = fullSpec();
    dak_docker *d = s->docker;
    dak_free_dockerSharedProp(d);
    EXPECT_EQ(d->EnvVariables, nullptr);
    EXPECT_EQ(d->volumes, nullptr);
    EXPECT_EQ(d->networkType, nullptr);
    EXPECT_EQ(d->evntNum, 2);
    // The shared release stops at the container array, which needs a release of its own for each
    // element.
    ASSERT_NE(d->dockerContainers, nullptr);
    EXPECT_STREQ(d->dockerContainers[0].name, "web");

    // Nulling the members matters here, because the spec is freed once more when s goes out of
    // scope and must not release them twice.
    dak_free_dockerContainer(&d->dockerContainers[0]);
    EXPECT_EQ(d->dockerContainers[0].name, nullptr);
    EXPECT_EQ(d->dockerContainers[0].publishedPorts, nullptr);
    EXPECT_EQ(d->dockerContainers[0].portNum, 1);
}

TEST(ContainerSpec, ConstructorsAndFrees)
{
    SpecPtr s = newSpec();
    ASSERT_NE(s, nullptr);
    for (const dak_rlimit &r : s->rlimits) {
        EXPECT_EQ(r.soft, -1);
        EXPECT_EQ(r.hard, -1);
    }
    EXPECT_EQ(s->command, nullptr);
    EXPECT_EQ(s->dockerContainerNum, 0);

    dak_container_spec stackSpec;
    // Fills the memory with a non-zero pattern, so the values checked below must have been written
    // by the initialiser and cannot be left over from a clear stack.
    std::memset(&stackSpec, 0x5A, sizeof(stackSpec));
    EXPECT_EQ(dak_init_containerSpec(&stackSpec), &stackSpec);
    EXPECT_EQ(stackSpec.env, nullptr);
    EXPECT_EQ(stackSpec.umask, 0);
    EXPECT_EQ(stackSpec.rlimits[7].hard, -1);
    EXPECT_EQ(dak_init_containerSpec(nullptr), nullptr);

    dak_free_containerSpec(nullptr);
    // Ownership is given up here because the codec frees the spec. Had SpecPtr kept it, the same
    // memory would be freed twice.
    dak_container_spec *p = fullSpec().release();
    kivtest::expectReleaseNulls<xdr_dak_container_spec>(&p);
}

// Runs the corruption checks on three shapes: a plain spec with known offsets, one with a cgroup
// block and a full one at versions 10 and 12, whose docker layouts differ.
TEST(ContainerSpec, HostileInputIsRefused)
{
    kivtest::StderrCapture err;
    SpecPtr plain = newSpec();
    // "cmd" takes 8 bytes instead of the 4 of an absent string, which moves envNum from 24 to 28.
    // The offsets below depend on these two values.
    plain->command = dup("cmd");
    plain->envNum = 1;
    plain->env = dupArray({"A=1"});
    Bytes b = encodeSpec(plain.get(), 12);
    // command at 0, envNum at 28, its entry at 32, the limit count at 40, the
    // first element's length at 44.
    kivtest::checkHostileDecodes<xdr_dak_container_spec>(
        b, {.lengthWords = {0, 32, 44}, .countWords = {28, 40}});

    SpecPtr cg = newSpec();
    fillCgroup(cg.get(), "cgroups");
    kivtest::checkHostileDecodes<xdr_dak_container_spec>(encodeSpec(cg.get(), 12));

    SpecPtr full = fullSpec();
    for (int version : {10, 12}) {
        kivtest::HostileCheck check;
        // The checker has to decode with the version used for encoding, or it would read a version
        // 10 body by the wrong layout.
        check.hdr = kivtest::peerHeader(version);
        kivtest::checkHostileDecodes<xdr_dak_container_spec>(encodeSpec(full.get(), version),
                                                             check);
    }
}

}  // namespace
