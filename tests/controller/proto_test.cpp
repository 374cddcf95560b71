// Wire layouts a peer relies on (the pushes, the version-8 and version-9 contexts),
// the version gates, the element framing, the layouts of the instance-control
// bodies, the bounds on peer counts and the size bounds of older versions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/controller/proto_support.h"

namespace {

using namespace prototest;
using kivtest::decodeBody;
using kivtest::encodeBody;
using kivtest::fixture;

// A message laid out as a sender does it: a zeroed buffer of the body's size bound
// plus the header, the body at 28 and the header in front of it.
template <auto Codec>
Bytes send(kiv::XdrRecordOf<Codec> *body, int op, int bound)
{
    // The buffer holds the header plus the caller's size bound and no more, so a bound smaller
    // than the encoded body makes the encode run out of room and the check on ok below fails. The
    // pushes therefore test their xdrsize functions as well as their layouts.
    Bytes buf(static_cast<size_t>(bound) + DAK_HEADER_LEN);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(buf.data()), static_cast<u_int>(buf.size()),
                  XDR_ENCODE);
    header h{};
    h.operation = op;
    bool ok = xdr_encodemsg(&x, body, &h, &kiv::xdrProc<Codec>);
    // The position has to be read before xdr_destroy ends the stream. It is the length of the
    // finished message, usually less than the buffer because the bound may be generous.
    u_int n = xdr_getpos(&x);
    xdr_destroy(&x);
    EXPECT_TRUE(ok);
    // Cuts the unused tail off, so that comparisons with a fixture see only bytes that were
    // encoded. A failed encode gives an empty message.
    buf.resize(ok ? n : 0);
    return buf;
}

// Decodes bytes as a peer of the given version; checks that every byte was read.
template <auto Codec>
bool decodeAll(const Bytes &bytes, kiv::XdrRecordOf<Codec> *rec, int version)
{
    u_int consumed = 0;
    bool ok = decodeBody<Codec>(bytes, rec, peerHeader(version), &consumed);
    if (ok) {
        // Checked only after a successful decode, since a failed one may stop anywhere. A mismatch
        // is recorded without changing the result: the caller's ASSERT_TRUE covers the decode
        // alone, and a codec that reads too few fields for this version still fails the test here.
        EXPECT_EQ(consumed, bytes.size()) << "version " << version;
    }
    return ok;
}

template <auto Codec>
void release(kiv::XdrRecordOf<Codec> *rec)
{
    kivtest::release<Codec>(rec);
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ---- pushes ----

TEST(Pushes, ServiceStateChangeWithoutAllocation)
{
    // allocationId is left null on purpose. The codec has to send it as an empty string, not
    // refuse the record.
    wub_service_statechange change{};
    change.serviceName = kivtest::lit("svc1");
    change.previousState = 0;
    change.newState = 1;
    Bytes msg = send<xdr_wub_service_statechange>(
        &change, 20, xdrsize_wub_service_statechange(&change));
    // The first seven words are the 28-byte header. The body's five words are length 4, the
    // characters of svc1, the states 0 and 1, and a length of 0 for the null allocation id.
    EXPECT_EQ(hexOf(msg), hexOf(hex("0000000c 00000014 00000014 00000000 00000000 00000000 "
                                    "00000000 00000004 73766331 00000000 00000001 00000000")));
    EXPECT_EQ(hexOf(msg), hexOf(fixture("statechange_20.hex")));

    wub_service_statechange got{};
    Bytes body(msg.begin() + DAK_HEADER_LEN, msg.end());
    ASSERT_TRUE(decodeAll<xdr_wub_service_statechange>(body, &got, 12));
    // Null does not survive the trip: a string sent as null comes back as "" when its length word
    // was present. Null after a decode means the field was not on the wire.
    EXPECT_STREQ(got.allocationId, "");
    release<xdr_wub_service_statechange>(&got);
}

// errorText stays null here, as it does for an instance without a failure, and must arrive as ""
// while containerId beside it keeps its value.
TEST(Pushes, InstanceStateChangeOfAnInstanceThatNeverFailed)
{
    wub_service_instance_statechange change{};
    change.serviceName = kivtest::lit("svc1");
    change.index = 2;
    change.hostName = kivtest::lit("h1");
    change.previousState = 1;
    change.newState = 2;
    change.containerId = kivtest::lit("c7");
    Bytes msg = send<xdr_wub_service_instance_statechange>(
        &change, 21, xdrsize_wub_service_instance_statechange(&change));
    EXPECT_EQ(hexOf(msg), hexOf(fixture("instance_statechange_21.hex")));

    wub_service_instance_statechange got{};
    Bytes body(msg.begin() + DAK_HEADER_LEN, msg.end());
    ASSERT_TRUE(decodeAll<xdr_wub_service_instance_statechange>(body, &got, 12));
    EXPECT_STREQ(got.errorText, "");
    EXPECT_STREQ(got.containerId, "c7");
    release<xdr_wub_service_instance_statechange>(&got);
}

// ---- the context across versions ----

// The context of the two fixtures.
wub_service_context *fixtureContext()
{
    // The record and its parts are built on the heap with make and dup, because the tests hand the
    // whole tree to wub_free_serviceContext. A string literal stored here directly would break
    // that free.
    auto *c = make<wub_service_context>();
    c->ServiceName = dup("svc1");
    c->Priority = 5;
    c->minInstances = 1;
    c->maxInstances = 2;
    c->MaxInstancesPerSlot = 1;
    // MinInstances and MaxInstances are floats separate from the ints minInstances and
    // maxInstances above. The ints reach a version-8 peer, the floats do not, so the two pairs get
    // different values: maxInstances is 2 and MaxInstances is 50 percent.
    c->MinInstances = 1.0f;
    c->MaxInstances = 50.0f;
    c->MaxInstancesFlags = WUB_INSTANCES_PERCENT;
    c->Type = dup("Default");
    c->InstanceToSlotRatio = dup("1:2");
    c->affinityHardCount = 1;
    c->affinityHard = names(1, "svc2");
    c->CollectUsage = 1;
    auto *req = make<dak_allocreq>();
    req->name = dup("svc1");
    req->consumer = dup("/c");
    req->groupName = dup("rg");
    req->minslots = 1;
    req->maxslots = 2;
    req->flags = DAK_ALLOC_KEEP_BLOCKED;
    c->AllocationSpecification = req;
    auto *def = make<wub_service_instance_def>();
    def->hostType = dup("all");
    c->instanceDefCount = 1;
    c->instanceDefs = slots({def}, true);
    return c;
}

// The sent context has version-9 fields filled in, such as Type and CollectUsage. Matching the
// version-8 fixture byte for byte proves that the encoder drops them for this peer; decoding the
// same fixture then proves that the reader does not expect them.
TEST(ContextVersions, VersionEightPeerSendsNoLaterFields)
{
    wub_service_context *sent = fixtureContext();
    EXPECT_EQ(hexOf(encodeBody<xdr_wub_service_context>(sent, peerHeader(8))),
              hexOf(fixture("context_v8.hex")));
    wub_free_serviceContext(sent);

    // Declared after the sent context has been freed, so the leak check spans just the decode and
    // the clear of its result.
    kivtest::NoLeak noLeak;
    wub_service_context got{};
    ASSERT_TRUE(decodeAll<xdr_wub_service_context>(fixture("context_v8.hex"), &got, 8));
    EXPECT_STREQ(got.ServiceName, "svc1");
    EXPECT_STREQ(got.Description, "");
    EXPECT_EQ(got.Priority, 5);
    EXPECT_EQ(got.maxInstances, 2);
    ASSERT_NE(got.AllocationSpecification, nullptr);
    EXPECT_STREQ(got.AllocationSpecification->groupName, "rg");
    EXPECT_EQ(got.AllocationSpecification->flags, DAK_ALLOC_KEEP_BLOCKED);
    ASSERT_EQ(got.instanceDefCount, 1);
    EXPECT_STREQ(got.instanceDefs[0]->hostType, "all");
    // Null, not "", because a version-8 instance definition has no such word. The version-9 test
    // below gets "" for logPath from the same source record.
    EXPECT_EQ(got.instanceDefs[0]->activity, nullptr);
    EXPECT_EQ(got.instanceDefs[0]->logPath, nullptr);
    // The decoded array has one slot more than its count, holding null, so code may walk it either
    // by count or up to the null.
    EXPECT_EQ(got.instanceDefs[1], nullptr);
    // Fields of version 9 and later stay 0 or null (not the reader's defaults).
    EXPECT_EQ(got.MinInstances, 0.0f);
    EXPECT_EQ(got.MaxInstances, 0.0f);
    EXPECT_EQ(got.MinInstancesFlags, 0);
    EXPECT_EQ(got.MaxInstancesFlags, 0);
    EXPECT_EQ(got.eslotSize, 0);
    EXPECT_EQ(got.Type, nullptr);
    EXPECT_EQ(got.InstanceToSlotRatio, nullptr);
    // Count and array are checked together for the four affinity lists: a count of 0 with a
    // leftover pointer, or the reverse, would mislead code that looks at just one of them.
    for (auto [count, list] : {std::pair{got.affinityHardCount, got.affinityHard},
                               {got.affinitySoftCount, got.affinitySoft},
                               {got.antiAffinityHardCount, got.antiAffinityHard},
                               {got.antiAffinitySoftCount, got.antiAffinitySoft}}) {
        EXPECT_EQ(count, 0);
        EXPECT_EQ(list, nullptr);
    }
    EXPECT_EQ(got.CollectUsage, 0);
    EXPECT_EQ(got.allocationRequestMd, nullptr);
    EXPECT_EQ(got.MdsProperties, nullptr);
    EXPECT_EQ(got.Impersonate, nullptr);
    // Only the contents are released, since got itself is on the stack. The heap-built context
    // above goes to wub_free_serviceContext instead.
    wub_clear_serviceContext(&got);
}

// The middle step of the version gates: the fields that version 8 lacked are now present, while
// the multi-dimensional request, its properties and the impersonation are still absent and must
// decode as null.
TEST(ContextVersions, VersionNinePeerSendsNoMultiDimensionalRequest)
{
    wub_service_context *sent = fixtureContext();
    EXPECT_EQ(hexOf(encodeBody<xdr_wub_service_context>(sent, peerHeader(9))),
              hexOf(fixture("context_v9.hex")));
    wub_free_serviceContext(sent);

    wub_service_context got{};
    ASSERT_TRUE(decodeAll<xdr_wub_service_context>(fixture("context_v9.hex"), &got, 9));
    EXPECT_FLOAT_EQ(got.MaxInstances, 50.0f);
    EXPECT_EQ(got.MaxInstancesFlags, WUB_INSTANCES_PERCENT);
    EXPECT_STREQ(got.Type, "Default");
    EXPECT_STREQ(got.InstanceToSlotRatio, "1:2");
    ASSERT_EQ(got.affinityHardCount, 1);
    EXPECT_STREQ(got.affinityHard[0], "svc2");
    // A list sent with a count of 0 decodes to a null array, just like a list that was not sent.
    EXPECT_EQ(got.affinitySoft, nullptr);
    EXPECT_EQ(got.CollectUsage, 1);
    EXPECT_STREQ(got.instanceDefs[0]->logPath, "");
    EXPECT_EQ(got.allocationRequestMd, nullptr);
    EXPECT_EQ(got.MdsProperties, nullptr);
    EXPECT_EQ(got.Impersonate, nullptr);
    wub_clear_serviceContext(&got);
}

// Version 11 carries the multi-dimensional request and its properties but not Impersonate. There
// is no fixture for this version, so the bytes come from the encoder, and decodeAll's check for
// unread bytes catches the two sides disagreeing on the gate.
TEST(ContextVersions, VersionElevenPeerSendsNoImpersonation)
{
    wub_service_context *sent = context("x");
    wub_service_context got{};
    ASSERT_TRUE(decodeAll<xdr_wub_service_context>(
        encodeBody<xdr_wub_service_context>(sent, peerHeader(11)), &got, 11));
    ASSERT_NE(got.allocationRequestMd, nullptr);
    EXPECT_EQ(got.allocationRequestMd->flags, KIV_ALLOC_SERVICE);
    ASSERT_NE(got.MdsProperties, nullptr);
    ASSERT_EQ(got.MdsProperties->metricCount, 1);
    EXPECT_EQ(got.Impersonate, nullptr);
    wub_clear_serviceContext(&got);
    wub_free_serviceContext(sent);
}

// ---- element framing ----

TEST(Elements, EmptyElementLeavesItsRecordZeroed)
{
    // A context whose allocation request is an empty element: the request is still
    // made, zeroed, and the instance definition after it decodes.
    Bytes v8 = fixture("context_v8.hex");
    // The request's element starts at byte 40 with a length word of 0x38, which counts itself, so
    // the element ends at 96. Replacing those 56 bytes with the single word 4 gives an element
    // that holds nothing but its own length.
    Bytes body = cat({Bytes(v8.begin(), v8.begin() + 40), hex("00000004"),
                      Bytes(v8.begin() + 40 + 0x38, v8.end())});
    wub_service_context got{};
    ASSERT_TRUE(decodeAll<xdr_wub_service_context>(body, &got, 8));
    ASSERT_NE(got.AllocationSpecification, nullptr);
    static const dak_allocreq zero{};
    // The comparison covers the whole record, so strings inside it must be null and not "". Fields
    // beyond an element's end are left untouched, unlike fields sent with length 0.
    EXPECT_EQ(std::memcmp(got.AllocationSpecification, &zero, sizeof zero), 0);
    EXPECT_STREQ(got.instanceDefs[0]->hostType, "all");
    wub_clear_serviceContext(&got);

    // A network policy that says settings follow, in an empty element.
    wub_service_network_policy np{};
    // The first word is the presence flag, the second the length of an element with no content.
    // The flag alone decides that vipSettings is allocated.
    ASSERT_TRUE(decodeAll<xdr_wub_service_network_policy>(hex("00000001 00000004"), &np, 12));
    ASSERT_NE(np.vipSettings, nullptr);
    EXPECT_EQ(np.vipSettings->BaseVirtualIP, nullptr);
    EXPECT_EQ(np.vipSettings->Netmask, nullptr);
    release<xdr_wub_service_network_policy>(&np);
}

TEST(Elements, LongerElementIsSkippedToItsEnd)
{
    // A newer peer's allocation request with eight more bytes at its end.
    Bytes v8 = fixture("context_v8.hex");
    // The length grows from 0x38 to 0x40 for the two added words. Bytes 44 to 95 are the old
    // content, so 4 + 52 + 8 = 64 bytes. The decoder has to jump to the element's end by its
    // length; carrying on after the last field it knows would take 0000abcd for the start of the
    // instance definition.
    Bytes body = cat({Bytes(v8.begin(), v8.begin() + 40), hex("00000040"),
                      Bytes(v8.begin() + 44, v8.begin() + 40 + 0x38), hex("0000abcd 0000ef01"),
                      Bytes(v8.begin() + 40 + 0x38, v8.end())});
    wub_service_context got{};
    ASSERT_TRUE(decodeAll<xdr_wub_service_context>(body, &got, 8));
    EXPECT_STREQ(got.AllocationSpecification->text2, "");
    ASSERT_EQ(got.instanceDefCount, 1);
    // Holds only if the reader resumed at the right byte after the longer element.
    EXPECT_STREQ(got.instanceDefs[0]->hostType, "all");
    wub_clear_serviceContext(&got);
}

// ---- older peers of the service query ----

TEST(QueryVersions, VersionOnePeerSendsNoPolicyAllocationOrText)
{
    wub_service_info got{};
    // The first word is an empty context element of length 4 and the second is state 3. The body
    // ends after the third word, so reading a policy, an allocation or a text from it would fail.
    ASSERT_TRUE(decodeAll<xdr_wub_service_info>(hex("00000004 00000003 00000000"), &got, 1));
    static const wub_service_policy noPolicy{};
    static const wub_service_alloc_info noAlloc{};
    EXPECT_EQ(got.state, 3);
    // memcmp also demands null pointers inside the policy, so an absent policy must not be filled
    // with defaults.
    EXPECT_EQ(std::memcmp(&got.policy, &noPolicy, sizeof noPolicy), 0);
    EXPECT_EQ(std::memcmp(&got.allocInfo, &noAlloc, sizeof noAlloc), 0);
    EXPECT_EQ(got.definitionText, nullptr);
    release<xdr_wub_service_info>(&got);
}

TEST(QueryVersions, OlderPeersLeaveLaterFieldsZero)
{
    wub_service_alloc_info alloc{};
    // Length 2, then a1 padded with zeros to a full word, then one zero word. There is no word for
    // the blocked hosts, which a version-2 peer does not send.
    ASSERT_TRUE(decodeAll<xdr_wub_service_alloc_info>(hex("00000002 61310000 00000000"), &alloc,
                                                      2));
    EXPECT_STREQ(alloc.allocationId, "a1");
    EXPECT_EQ(alloc.blockedHostCount, 0);
    EXPECT_EQ(alloc.blockedHosts, nullptr);
    release<xdr_wub_service_alloc_info>(&alloc);

    wub_service_host_info host{};
    // The strings h1 and t, each padded to four bytes, then 2 slots. The body stops there: a
    // version-9 peer sends no decision count.
    ASSERT_TRUE(decodeAll<xdr_wub_service_host_info>(
        hex("00000002 68310000 00000001 74000000 00000002"), &host, 9));
    EXPECT_EQ(host.slots, 2);
    EXPECT_EQ(host.decisionCount, 0);
    release<xdr_wub_service_host_info>(&host);

    // An instance of the filtered query from a version-10 peer has no process.
    wub_service_instance_info2 *sent = instanceInfo2("x");
    wub_service_instance_info2 inst{};
    ASSERT_TRUE(decodeAll<xdr_wub_service_instance_info2>(
        encodeBody<xdr_wub_service_instance_info2>(sent, peerHeader(10)), &inst, 10));
    // logPath shows that the rest of the record did arrive, so the zeros below come from the
    // version gate and not from an empty record.
    EXPECT_STREQ(inst.logPath, "x");
    EXPECT_EQ(inst.pid, 0);
    EXPECT_EQ(inst.pidStartTime, 0);
    release<xdr_wub_service_instance_info2>(&inst);
    freedByCodec<xdr_wub_service_instance_info2>(sent);
}

// The count 0x000f4240 is 1000000, but just four bytes follow it. The decoder must compare the
// count with the bytes left before it sizes an array; otherwise a tiny message could demand a huge
// allocation.
TEST(QueryVersions, CountBeyondTheBodyAllocatesNothing)
{
    kivtest::NoLeak noLeak;
    kivtest::heap::watch();
    wub_service_info_reply reply{};
    EXPECT_FALSE(decodeBody<xdr_wub_service_info_reply>(hex("000f4240 00000004"), &reply));
    // A failed decode must leave the count at 0 and the pointer null. A count kept from the wire
    // would send later cleanup through an array that does not exist.
    EXPECT_EQ(reply.count, 0);
    EXPECT_EQ(reply.infos, nullptr);
#if defined(__SANITIZE_ADDRESS__)
    // Looks at the largest single allocation since watch(), so small bookkeeping is tolerated
    // while an array for a million records is not. The check is compiled only into address
    // sanitizer builds.
    EXPECT_LT(kivtest::heap::largestSinceWatch(), 1024u);
#endif
}

// ---- policies and network policies ----

TEST(Policies, NoDependencyTravelsAsTwoZeroCounts)
{
    wub_service_policy p{};
    p.StartType = 1;
    p.MaxRestarts = -1;
    // Five ints, of which the second is MaxRestarts as ffffffff, then the onStart and conditional
    // counts. Both counts are 0 because there is no dependency, and the decode below turns that
    // pair back into a null pointer, not an empty dependency.
    EXPECT_EQ(hexOf(encodeBody<xdr_wub_service_policy>(&p)),
              hexOf(hex("00000001 ffffffff 00000000 00000000 00000000 00000000 00000000")));
    wub_service_policy got{};
    ASSERT_TRUE(decodeAll<xdr_wub_service_policy>(
        hex("00000001 ffffffff 00000000 00000000 00000000 00000000 00000000"), &got, 12));
    EXPECT_EQ(got.dependency, nullptr);
    release<xdr_wub_service_policy>(&got);
}

// With a current peer a conditional count is sent as well. Leaving it in for version 8 would make
// the peer take it for part of the names, so the conditional entries of this policy are dropped
// and decode as 0 and null.
TEST(Policies, VersionEightPeerHasNoConditionalCount)
{
    wub_service_policy *p = policy("s");
    Bytes v8 = encodeBody<xdr_wub_service_policy>(p, peerHeader(8));
    // Five ints, the onStart count, then the two names: nothing conditional.
    EXPECT_EQ(hexOf(v8), hexOf(hex("00000001 00000003 ffffffff ffffffff 0000001e 00000002 "
                                   "00000001 73000000 00000001 73000000")));
    wub_service_policy got{};
    ASSERT_TRUE(decodeAll<xdr_wub_service_policy>(v8, &got, 8));
    ASSERT_NE(got.dependency, nullptr);
    EXPECT_EQ(got.dependency->onStartCount, 2);
    EXPECT_EQ(got.dependency->conditionalCount, 0);
    EXPECT_EQ(got.dependency->conditional, nullptr);
    release<xdr_wub_service_policy>(&got);
    wub_free_servicePolicy(p);
}

TEST(NetworkPolicies, PresenceFlag)
{
    wub_service_network_policy none{};
    EXPECT_EQ(hexOf(encodeBody<xdr_wub_service_network_policy>(&none)), "00000000");
    // The size functions give upper bounds, not exact lengths: here 8 for a body of 4 bytes.
    // Callers may use the result to size a buffer but not as the length of the message.
    EXPECT_EQ(xdrsize_wub_service_network_policy(&none), 8);

    wub_service_network_policy got{};
    ASSERT_TRUE(decodeAll<xdr_wub_service_network_policy>(hex("00000000"), &got, 12));
    EXPECT_EQ(got.vipSettings, nullptr);
}

// ---- instance control ----

TEST(InstanceControl, EachKindCarriesItsFields)
{
    wub_service_instance_location loc{};
    loc.hostName = kivtest::lit("h1");
    loc.serviceName = kivtest::lit("s");
    loc.instanceIndex = kivtest::lit("3");
    loc.flags = WUB_LOCATION_UNBLOCK;
    struct Row {
        int kind;
        const char *bytes;
    };
    // The kind is the first word and selects the fields after it. Kinds 0, 1 and 4 carry the host,
    // 1 to 4 the service, 3 the index, and 2 has no flags. The index travels as a string, so 3 is
    // sent as length 1 and 33000000. Kind 7 is unknown and sends its own word alone.
    const Row rows[] = {
        {0, "00000000 00000002 68310000 00000002"},
        {1, "00000001 00000002 68310000 00000001 73000000 00000002"},
        {2, "00000002 00000001 73000000"},
        {3, "00000003 00000001 73000000 00000001 33000000 00000002"},
        {4, "00000004 00000002 68310000 00000001 73000000 00000002"},
        {7, "00000007"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE("kind " + std::to_string(row.kind));
        // The location codec takes the kind as a separate argument, so KindLocation bundles the
        // two for the generic encode helper. The copy of loc shares its string pointers, and
        // nothing here releases them.
        KindLocation k{row.kind, loc};
        Bytes body = encodeBody<xdrKindLocation>(&k);
        EXPECT_EQ(hexOf(body), hexOf(hex(row.bytes)));
        EXPECT_GE(xdrsize_wub_service_instance_location(&loc, row.kind),
                  static_cast<int>(body.size()));
    }
    // An unknown kind still needs room for the kind word itself.
    EXPECT_EQ(xdrsize_wub_service_instance_location(&loc, 7), 4);
}

// The same body as kind 3 above without its last word. The decoder must not look for flags from
// this peer and leaves them 0.
TEST(InstanceControl, KindThreeFromVersionFourHasNoFlags)
{
    KindLocation got{};
    ASSERT_TRUE(decodeAll<xdrKindLocation>(hex("00000003 00000001 73000000 00000001 33000000"),
                                           &got, 4));
    EXPECT_EQ(got.kind, 3);
    EXPECT_STREQ(got.loc.instanceIndex, "3");
    EXPECT_EQ(got.loc.flags, 0);
    release<xdrKindLocation>(&got);
}

TEST(InstanceControl, EachTypeCarriesItsFields)
{
    wub_service_instance_location loc{};
    loc.hostName = kivtest::lit("h1");
    loc.serviceName = kivtest::lit("s");
    loc.instanceIndex = kivtest::lit("3");
    loc.flags = WUB_LOCATION_STOP;
    wub_service_instance_location *one[] = {&loc};
    struct Row {
        int type;
        const char *bytes;
    };
    // After the word 0x18, the count and the type, a restart or stop names service and index,
    // while a migration names host and service; the flags, 4 here, come last. Type 5 is unknown:
    // its count of 1 is written but no location follows, a body that the decoder refuses, as the
    // next test shows.
    const Row rows[] = {
        {WUB_CONTROL_RESTART, "00000018 00000001 00000000 00000001 73000000 00000001 33000000 "
                              "00000004"},
        {WUB_CONTROL_MIGRATE, "00000018 00000001 00000001 00000002 68310000 00000001 73000000 "
                              "00000004"},
        {WUB_CONTROL_STOP, "00000018 00000001 00000002 00000001 73000000 00000001 33000000 "
                           "00000004"},
        {5, "00000018 00000001 00000005"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE("type " + std::to_string(row.type));
        wub_service_instance_control_req req{24, 1, row.type, one};
        Bytes body = encodeBody<xdr_wub_service_instance_control_req>(&req);
        EXPECT_EQ(hexOf(body), hexOf(hex(row.bytes)));
        EXPECT_GE(xdrsize_wub_service_instance_control_req(&req), static_cast<int>(body.size()));
    }
    // Unlike an unknown kind, which needs 4 bytes, a location of an unknown type needs none,
    // because the type word belongs to the request and not to the location.
    EXPECT_EQ(xdrsize_wub_service_instance_location2(&loc, 3), 0);
}

TEST(InstanceControl, UnknownTypeDecodesOnlyWithoutLocations)
{
    kivtest::NoLeak noLeak;
    wub_service_instance_control_req req{};
    ASSERT_TRUE(decodeAll<xdr_wub_service_instance_control_req>(
        hex("00000018 00000000 00000005"), &req, 12));
    EXPECT_EQ(req.count, 0);
    EXPECT_EQ(req.locations, nullptr);
    release<xdr_wub_service_instance_control_req>(&req);

    // A positive count promises locations that an unknown type cannot carry.
    for (const char *count : {"00000001", "7fffffff"}) {
        EXPECT_FALSE(decodeBody<xdr_wub_service_instance_control_req>(
            hex(std::string("00000018 ") + count + " 00000005"), &req))
            << count;
        // The same record is used for each decode, so it must come back empty from every failure;
        // no release follows, and noLeak would notice anything left behind.
        EXPECT_EQ(req.count, 0) << count;
        EXPECT_EQ(req.locations, nullptr) << count;
    }
    // A known type whose count outruns the body fails before allocating.
    kivtest::heap::watch();
    // The count 0x00100000 is 1048576 and type 0 is a restart, but the body has the bytes of just
    // one location.
    EXPECT_FALSE(decodeBody<xdr_wub_service_instance_control_req>(
        hex("00000018 00100000 00000000 00000001 73000000 00000001 33000000 00000004"), &req));
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(kivtest::heap::largestSinceWatch(), 1024u);
#endif
}

// ---- hostile input with the length and count words marked ----

TEST(HostileInput, LengthAndCountWordsMustFail)
{
    // The numbers are byte offsets into the version-8 fixture: 40 and 96 are element lengths, 36
    // is a count and the others are string lengths. They hold for this layout alone, so the header
    // must say version 8, and a changed fixture needs new offsets.
    kivtest::checkHostileDecodes<xdr_wub_service_context>(
        fixture("context_v8.hex"),
        {.lengthWords = {0, 8, 40, 44, 52, 60, 96, 100}, .countWords = {36}, .hdr = peerHeader(8)});
    kivtest::checkHostileDecodes<xdr_wub_service_statechange>(
        hex("00000004 73766331 00000000 00000001 00000000"), {.lengthWords = {0, 16}});

    wub_service_info_reply *reply = infoReply("ab");
    // The count comes first, at 0. The first service's element length is at 4 and the length of
    // its name at 8.
    kivtest::checkHostileDecodes<xdr_wub_service_info_reply>(
        encodeBody<xdr_wub_service_info_reply>(reply), {.lengthWords = {4, 8}, .countWords = {0}});
    wub_clear_serviceInfoReply(reply);
    std::free(reply);

    kivtest::checkHostileDecodes<xdr_wub_service_instance_control_req>(
        hex("00000018 00000001 00000001 00000002 68310000 00000001 73000000 00000004"),
        {.lengthWords = {12, 20}, .countWords = {4}});

    wub_service_group_exec_info *results = execInfo("ab");
    // The first string takes 4 bytes of length and ab padded to 4, so the second string's length
    // is at 4 + 8 = 12.
    kivtest::checkHostileDecodes<xdr_wub_service_group_exec_info>(
        encodeBody<xdr_wub_service_group_exec_info>(results),
        {.lengthWords = {4, 12}, .countWords = {0}});
    wub_clear_service_group_exec_info(results);
    std::free(results);
}

// ---- filters and usage ----

TEST(Filters, FailedDecodeLeavesEveryStringNull)
{
    wub_service_filter *sent = filter("abc");
    Bytes body = encodeBody<xdr_wub_service_filter>(sent);
    // abc is padded to four bytes, so the cut removes its characters but keeps its length word of
    // 3. The earlier strings have been decoded by then, and the failure must free them and reset
    // their pointers.
    body.resize(body.size() - 4);  // the group name cut short
    wub_service_filter got{};
    EXPECT_FALSE(decodeBody<xdr_wub_service_filter>(body, &got));
    for (char *s : {got.serviceName, got.instanceIndex, got.hostName, got.resourceGroup,
                    got.groupName})
        EXPECT_EQ(s, nullptr);
    wub_clear_filterForServiceInfo(sent);
    std::free(sent);
}

TEST(Usage, TotalsTravelAsClampedThirtyTwoBitWords)
{
    // The three totals are wider in memory than on the wire. 5000000000 exceeds 2147483647 and is
    // sent as 7fffffff, -5000000000 is sent as 80000000, and -1 fits unchanged.
    wub_rusage u{-1.0f, -1, 0.5f, -1.0f, 5000000000, -1, -5000000000};
    Bytes body = encodeBody<xdr_wub_rusage>(&u);
    ASSERT_EQ(body.size(), 28u);
    // Skips the four words before the totals, 16 of the body's 28 bytes.
    EXPECT_EQ(hexOf(Bytes(body.begin() + 16, body.end())), "7fffffff ffffffff 80000000");
    EXPECT_EQ(xdrsize_wub_rusage(&u), 40);

    wub_rusage got{};
    ASSERT_TRUE(decodeAll<xdr_wub_rusage>(body, &got, 12));
    // Clamping loses the original value: the peer sees the limit, not 5000000000.
    EXPECT_EQ(got.usageTimeTotal, 2147483647);
    EXPECT_EQ(got.usageCounter1Total, -1);
    EXPECT_EQ(got.usageCounter2Total, -2147483648);

    wub_rusage cleared{};
    // Clearing sets the fields to -1, not 0, so a cleared record differs from a zero-initialised
    // one. The function returns its argument, null included.
    EXPECT_EQ(wub_clear_rusage(&cleared), &cleared);
    EXPECT_EQ(cleared.usageGauge1, -1.0f);
    EXPECT_EQ(cleared.usageLevel, -1);
    EXPECT_EQ(cleared.usageGauge2, -1.0f);
    EXPECT_EQ(cleared.usageGauge3, -1.0f);
    EXPECT_EQ(cleared.usageTimeTotal, -1);
    EXPECT_EQ(cleared.usageCounter1Total, -1);
    EXPECT_EQ(cleared.usageCounter2Total, -1);
    EXPECT_EQ(wub_clear_rusage(nullptr), nullptr);
}

// ---- size bounds of older versions ----

template <auto Codec, class Build, class Size, class Destroy>
void expectBoundAtEveryVersion(Build build, Size size, Destroy destroy)
{
    // The cast gives the list one element type, which a bare nullptr beside string literals would
    // not. Null and "" test absent and empty strings; abcde has five characters and takes eight
    // bytes on the wire, so a bound that forgets the padding falls short.
    for (const char *s : {static_cast<const char *>(nullptr), "", "abcde"}) {
        auto *rec = build(s);
        for (int version = 1; version <= DAK_PROTOCOL_VERSION; version++) {
            header hdr = peerHeader(version);
            Bytes body = encodeBody<Codec>(rec, hdr);
            // The bound is computed with the header used for the encode, because the fields sent
            // depend on the version. A bound that is too low at a single version would make
            // messages to such peers fail to encode.
            EXPECT_GE(size(rec, &hdr), static_cast<int>(body.size())) << "version " << version;
        }
        destroy(rec);
    }
}

TEST(SizeBounds, HoldAtEveryVersion)
{
    expectBoundAtEveryVersion<xdr_wub_service_context>(
        context, sized<xdrsize_wub_service_context>(),
        wub_free_serviceContext);
    expectBoundAtEveryVersion<xdr_wub_service_policy>(
        policy, sized<xdrsize_wub_service_policy>(),
        wub_free_servicePolicy);
    expectBoundAtEveryVersion<xdr_wub_service_info>(
        info, sized<xdrsize_wub_service_info>(),
        clearAndFree(wub_clear_serviceInfo));
    // The lambda lets info2 be called with the string alone, as the helper calls its builders.
    expectBoundAtEveryVersion<xdr_wub_service_info2>(
        [](const char *s) { return info2(s); },
        sized<xdrsize_wub_service_info2>(),
        clearAndFree(wub_clear_serviceInfo2));
    expectBoundAtEveryVersion<xdr_wub_service_filter>(
        filter, sized<xdrsize_wub_service_filter>(),
        clearAndFree(wub_clear_filterForServiceInfo));
    expectBoundAtEveryVersion<xdr_wub_config_service_req>(
        configReq, sized<xdrsize_wub_config_service_req>(),
        clearAndFree(wub_clear_service_config_req));
    expectBoundAtEveryVersion<xdrKindLocation>(
        [](const char *s) {
            auto *k = make<KindLocation>();
            // Kind 3 is used because its layout changes with the version: the flags are missing
            // for a version-4 peer.
            k->kind = 3;
            moveInto(&k->loc, location(s));
            return k;
        },
        [](auto *k, const header *h) {
            // This size function needs the kind as well, so it is wrapped by hand where the others
            // use sized.
            return xdrsize_wub_service_instance_location(&k->loc, k->kind, h);
        },
        freedByCodec<xdrKindLocation>);
}

// Callers may ask for the size of a record they do not have and get 0, even where a valid kind is
// given.
TEST(SizeBounds, NullRecordsAreZero)
{
    EXPECT_EQ(xdrsize_wub_service_context(nullptr), 0);
    EXPECT_EQ(xdrsize_wub_service_info(nullptr), 0);
    EXPECT_EQ(xdrsize_wub_service_info2_reply(nullptr), 0);
    EXPECT_EQ(xdrsize_wub_service_instance_location(nullptr, 1), 0);
    EXPECT_EQ(xdrsize_wub_service_instance_control_req(nullptr), 0);
    EXPECT_EQ(xdrsize_wub_srvgrps_info_reply(nullptr), 0);
}

TEST(Codecs, NullStreamOrRecordFails)
{
    XDR x;
    char buf[64];
    // A working stream with 64 bytes of room, so the failures below come from the null argument
    // and not from a lack of space.
    xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    header hdr = peerHeader();
    int kind = 1;
    wub_service_instance_location loc{};
    EXPECT_FALSE(xdr_wub_service_context(&x, nullptr, &hdr));
    EXPECT_FALSE(xdr_wub_service_context(nullptr, nullptr, &hdr));
    EXPECT_FALSE(xdr_wub_service_statechange(&x, nullptr));
    // Here the record is valid and the kind pointer is null. Without a kind the codec cannot
    // choose a layout, so it has to fail.
    EXPECT_FALSE(xdr_wub_service_instance_location(&x, &loc, nullptr, &hdr));
    EXPECT_FALSE(xdr_wub_service_instance_location(&x, nullptr, &kind, &hdr));
    EXPECT_FALSE(xdr_wub_service_group_info(&x, nullptr, &hdr));
    EXPECT_FALSE(xdr_wub_rusage(nullptr, nullptr, &hdr));
    xdr_destroy(&x);
}

}  // namespace
