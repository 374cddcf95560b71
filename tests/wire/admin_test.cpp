// Debug settings, start-up, available-resource, parameter, activation, metadata and
// cluster-administrator records.
#include "wire/admin.h"

#include <gtest/gtest.h>

#include "tests/wire/decode_check.h"
#include "tests/wire/codec_support.h"

using kivtest::Bytes;
using kivtest::Decoded;
using kivtest::encodeBody;
using kivtest::hex;
using kivtest::hexOf;
using kivtest::lit;
using kivtest::peerHeader;

namespace {

// The two string holders of the available-resources request, as one record.
struct AvailReq {
    // Both holders are passed on by address, so a decode can store a new string in each of them.
    char *first;
    char *second;
};

// Gives the two-holder coder the signature of a coder for one record, which the encode and decode
// templates need.
bool_t xdr_availreq(XDR *xdrs, AvailReq *r, struct header *hdr)
{
    return xdr_dak_get_avail_resources_for_consumer_req(xdrs, &r->first, &r->second, hdr);
}

// Shared by the debug tests as encode-only data with literal strings; a request that points here
// must not be cleared.
dak_debugobj objects[2] = {{lit("alloc"), lit("all")}, {lit("container"), lit("x")}};

// Builds a fresh request for each caller, but its objects pointer leads to the shared array above,
// and the count of 2 has to match that array.
dak_debugreq debugRequest()
{
    return dak_debugreq{3, lit("a"), 4, 5, lit("b"), lit("c"), 2, objects};
}

// The null value of the second item covers the case where an absent string travels as an empty
// one.
dak_metadata_info items[2] = {{lit("A1"), lit("x")}, {lit("B2"), nullptr}};

}  // namespace

TEST(AdminMetadata, GoldenMessagesTheControllerSends)
{
    dak_metadata_info set[1] = {{lit("A1"), lit("x")}};
    dak_metadata_req store{0, 1, set};
    // The third word, 0x14, is the element's length word. Its value of 20 is 4 more than the 16
    // bytes of key and value that follow it.
    EXPECT_EQ(encodeBody<xdr_dak_metadata_req>(&store),
              hex("00000000 00000001 00000014 00000002 41310000 00000001 78000000"));
    EXPECT_EQ(kivtest::encodeMessage<xdr_dak_metadata_req>(&store, 211),
              kivtest::fixture("metadata_set_211.hex"));

    // A key without a value: null is encoded as an empty string, so the item keeps the same layout
    // as in the message above.
    dak_metadata_info keys[1] = {{lit("A1"), nullptr}};
    dak_metadata_req ask{0, 1, keys};
    EXPECT_EQ(kivtest::encodeMessage<xdr_dak_metadata_req>(&ask, 213),
              kivtest::fixture("metadata_get_213.hex"));
    EXPECT_LE(28, xdrsize_dak_metadata_req(&store));
}

TEST(AdminMetadata, ReplyRoundTripsAndClearKeepsTheCount)
{
    dak_metadata_reply reply{2, items};
    Bytes body = encodeBody<xdr_dak_metadata_reply>(&reply);
    EXPECT_LE(body.size(), static_cast<size_t>(xdrsize_dak_metadata_reply(&reply)));
    // The bound is 44 for an encoding of 40 bytes, because it allows 8 for the null value, which
    // takes only a zero length word.
    EXPECT_EQ(xdrsize_dak_metadata_reply(&reply), 4 + (8 + 8 + 4) + (8 + 8 + 4));

    kivtest::NoLeak noLeak;
    dak_metadata_reply d{};
    ASSERT_TRUE(kivtest::decodeBody<xdr_dak_metadata_reply>(body, &d));
    ASSERT_EQ(d.itemCount, 2);
    EXPECT_STREQ(d.items[0].key, "A1");
    EXPECT_STREQ(d.items[0].value, "x");
    EXPECT_STREQ(d.items[1].value, "");
    EXPECT_EQ(dak_clear_metadata_reply(&d), &d);
    // The clear function frees the array but leaves the count, so itemCount must not be used as a
    // loop limit afterwards. A second clear has to accept this state, and encoding it has to fail.
    EXPECT_EQ(d.itemCount, 2);
    EXPECT_EQ(d.items, nullptr);
    EXPECT_EQ(dak_clear_metadata_reply(&d), &d);
    EXPECT_TRUE(kivtest::encodeFails<xdr_dak_metadata_reply>(&d));
}

TEST(AdminMetadata, EncodingAClearedRequestFails)
{
    kivtest::NoLeak noLeak;
    dak_metadata_req src{0, 2, items};
    dak_metadata_req d{};
    ASSERT_TRUE(kivtest::decodeBody<xdr_dak_metadata_req>(encodeBody<xdr_dak_metadata_req>(&src),
                                                          &d));
    EXPECT_STREQ(d.items[1].key, "B2");
    // The request behaves like the reply: the count of 2 outlives the array, which is why the
    // encoding below is refused instead of sending an empty list.
    dak_clear_metadata_req(&d);
    EXPECT_EQ(d.itemCount, 2);
    EXPECT_EQ(d.items, nullptr);
    EXPECT_TRUE(kivtest::encodeFails<xdr_dak_metadata_req>(&d));
    EXPECT_EQ(dak_clear_metadata_req(nullptr), nullptr);
    EXPECT_EQ(dak_clear_metadata_info(nullptr), nullptr);
}

TEST(AdminDebug, EmptyRequestIs28BytesAndDecodesWithoutObjects)
{
    dak_debugreq req{1, nullptr, 0, 0, nullptr, nullptr, 0, nullptr};
    // The coder takes the address of a record pointer, since decoding allocates the record itself
    // and hands it back through that pointer.
    dak_debugreq *p = &req;
    Bytes body = encodeBody<xdr_dak_debugreq>(&p);
    // Seven words: kind, two values, three empty string lengths and the object count. The bound
    // below is 40, as it allows 8 for each string.
    EXPECT_EQ(body.size(), 28u);
    EXPECT_EQ(xdrsize_dak_debugreq(&req), 16 + 3 * 8);
    Decoded<xdr_dak_debugreq> d(body);
    ASSERT_NE(d.rec, nullptr);
    EXPECT_EQ(d.rec->kind, 1);
    EXPECT_EQ(d.rec->objects, nullptr);
    EXPECT_STREQ(d.rec->text1, "");
}

TEST(AdminDebug, TextsCrossTheWireSecondFirstThird)
{
    dak_debugreq req = debugRequest();
    dak_debugreq *p = &req;
    Bytes body = encodeBody<xdr_dak_debugreq>(&p);
    // The first 40 bytes are kind, value1 and value2, then text2, text1 and text3, then the object
    // count. The distinct letters show that the first two texts change places on the wire and
    // return to their own fields on decoding.
    EXPECT_EQ(hexOf(Bytes(body.begin(), body.begin() + 40)),
              hexOf(hex("00000003 00000004 00000005 00000001 62000000 00000001 61000000 "
                        "00000001 63000000 00000002")));
    EXPECT_LE(body.size(), static_cast<size_t>(xdrsize_dak_debugreq(&req)));
    Decoded<xdr_dak_debugreq> d(body);
    ASSERT_NE(d.rec, nullptr);
    EXPECT_STREQ(d.rec->text1, "a");
    EXPECT_STREQ(d.rec->text2, "b");
    EXPECT_STREQ(d.rec->text3, "c");
    EXPECT_EQ(d.rec->value2, 5);
    ASSERT_EQ(d.rec->objectCount, 2);
    EXPECT_STREQ(d.rec->objects[0].objectClass, "alloc");
    EXPECT_STREQ(d.rec->objects[1].objectName, "x");
}

TEST(AdminDebug, PointerFormDirections)
{
    header h = peerHeader();
    dak_debugreq *none = nullptr;
    EXPECT_TRUE(kivtest::encodeFails<xdr_dak_debugreq>(&none));

    // A failed decode leaves the caller's pointer as it was.
    dak_debugreq sentinel{};
    dak_debugreq *keep = &sentinel;
    // Holds kind and value1 and stops there, so the decoder fails partway through the record.
    Bytes cut = hex("00000003 00000004");
    EXPECT_FALSE(kivtest::decodeBody<xdr_dak_debugreq>(cut, &keep, h));
    EXPECT_EQ(keep, &sentinel);

    char buf[4];
    XDR x;
    xdrmem_create(&x, buf, sizeof(buf), XDR_FREE);
    // keep points at a record on the stack, so the two refused calls must return before they
    // release anything: one lacks the header, the other the pointer's address.
    EXPECT_FALSE(xdr_dak_debugreq(&x, &keep, nullptr));
    EXPECT_FALSE(xdr_dak_debugreq(&x, nullptr, &h));
    // A null record pointer is a normal case for freeing, as there is nothing to release, although
    // encoding the same pointer fails.
    dak_debugreq *empty = nullptr;
    EXPECT_TRUE(xdr_dak_debugreq(&x, &empty, &h));
    xdr_destroy(&x);

    // The strings and the array come from the heap because the clear function frees them. calloc
    // leaves objectName null, so null strings have to be accepted as well.
    dak_debugreq cleared{7, strdup("a"), 4, 5, strdup("b"), nullptr, 1,
                         static_cast<dak_debugobj *>(std::calloc(1, sizeof(dak_debugobj)))};
    cleared.objects[0].objectClass = strdup("alloc");
    EXPECT_EQ(dak_clear_debugreq(&cleared), &cleared);
    // The cleared kind is 1 and not 0, unlike the other numbers, so a cleared request is not the
    // same as one filled with zeros.
    EXPECT_EQ(cleared.kind, 1);
    EXPECT_EQ(cleared.value1 + cleared.value2 + cleared.objectCount, 0);
    EXPECT_EQ(cleared.objects, nullptr);
    EXPECT_EQ(dak_clear_debugreq(nullptr), nullptr);
}

TEST(AdminParams, PairsRoundTripAndAFailedDecodeKeepsTheCompletePairs)
{
    char *names[] = {lit("k1"), lit("k2"), lit("k3")};
    char *values[] = {lit("v1"), nullptr, lit("v3")};
    dak_params params{3, names, values};
    Bytes body = encodeBody<xdr_dak_params>(&params);
    // Names and values alternate on the wire, though the struct keeps them in two arrays. The 4 is
    // the null value of "k2", a bare zero length word.
    EXPECT_EQ(body.size(), 4u + 8 + 8 + 8 + 4 + 8 + 8);
    Decoded<xdr_dak_params> d(body);
    ASSERT_EQ(d->paramCount, 3);
    EXPECT_STREQ(d->paramNames[2], "k3");
    EXPECT_STREQ(d->paramValues[1], "");

    kivtest::NoLeak noLeak;
    // Cut inside the value of the third pair.
    Bytes cut(body.begin(), body.end() - 2);
    dak_params f{};
    EXPECT_FALSE(kivtest::decodeBody<xdr_dak_params>(cut, &f));
    // After a failure the count tells how many pairs were complete, 2 of the 3 here, while both
    // arrays are released. It is not the length of an array then.
    EXPECT_EQ(f.paramCount, 2);
    EXPECT_EQ(f.paramNames, nullptr);
    EXPECT_EQ(f.paramValues, nullptr);

    // A missing names array makes the encoding fail even though the values are present.
    dak_params holes{1, nullptr, values};
    EXPECT_TRUE(kivtest::encodeFails<xdr_dak_params>(&holes));
}

TEST(AdminRequests, ActivationStartupAndAvailableResources)
{
    dak_activatehostreq act{lit("h1"), 1, 2, lit("t")};
    Bytes body = encodeBody<xdr_dak_activatehostreq>(&act);
    EXPECT_EQ(hexOf(body), hexOf(hex("00000002 68310000 00000001 00000002 00000001 74000000")));
    EXPECT_LE(body.size(), static_cast<size_t>(xdrsize_dak_activatehostreq(&act)));
    {
        kivtest::NoLeak noLeak;
        dak_activatehostreq d{};
        ASSERT_TRUE(kivtest::decodeBody<xdr_dak_activatehostreq>(body, &d));
        EXPECT_STREQ(d.hostName, "h1");
        EXPECT_EQ(dak_clear_activatehostreq(&d), &d);
        // Clearing leaves value1 at 1 but sets value2 from 2 to 0, so the cleared state is not all
        // zeros.
        EXPECT_EQ(d.value1, 1);
        EXPECT_EQ(d.value2, 0);
        EXPECT_EQ(d.hostName, nullptr);
        EXPECT_EQ(d.text, nullptr);
    }

    // The record is a bare string here, so the coder is given the address of a char pointer.
    char *text = lit("go");
    Decoded<xdr_dak_startupreq> s(encodeBody<xdr_dak_startupreq>(&text));
    EXPECT_STREQ(s.rec, "go");

    AvailReq avail{lit("/c"), nullptr};
    Bytes ab = encodeBody<xdr_availreq>(&avail);
    EXPECT_EQ(ab, hex("00000002 2F630000 00000000"));
    Decoded<xdr_availreq> da(ab);
    EXPECT_STREQ(da->first, "/c");
    EXPECT_STREQ(da->second, "");
}

TEST(AdminRequests, ClusterAdministratorsClearKeepsTheCount)
{
    char *names[] = {lit("root"), lit("adm")};
    dak_cluster_admin_info_reply reply{1, 2, names};
    Bytes body = encodeBody<xdr_dak_cluster_admin_info_reply>(&reply);
    // The bound is 32, while the encoding takes 24 bytes: the value, the count and two strings of
    // 8.
    EXPECT_EQ(xdrsize_dak_cluster_admin_info_reply(&reply), 8 + 12 + 12);
    EXPECT_LE(body.size(), static_cast<size_t>(xdrsize_dak_cluster_admin_info_reply(&reply)));
    kivtest::NoLeak noLeak;
    dak_cluster_admin_info_reply d{};
    ASSERT_TRUE(kivtest::decodeBody<xdr_dak_cluster_admin_info_reply>(body, &d));
    EXPECT_EQ(d.value, 1);
    ASSERT_EQ(d.adminCount, 2);
    EXPECT_STREQ(d.adminNames[1], "adm");
    dak_clear_cluster_admin_info_reply(&d);
    // As with the metadata records, the count stays at 2 while the array is gone. Clearing again
    // is accepted and encoding fails.
    EXPECT_EQ(d.adminCount, 2);
    EXPECT_EQ(d.adminNames, nullptr);
    EXPECT_EQ(dak_clear_cluster_admin_info_reply(&d), &d);
    EXPECT_TRUE(kivtest::encodeFails<xdr_dak_cluster_admin_info_reply>(&d));
}

TEST(AdminRequests, NullRecordsHaveNoBoundAndDoNotCode)
{
    EXPECT_EQ(xdrsize_dak_debugobj(nullptr) + xdrsize_dak_debugreq(nullptr)
                  + xdrsize_dak_activatehostreq(nullptr) + xdrsize_dak_metadata_info(nullptr)
                  + xdrsize_dak_metadata_req(nullptr) + xdrsize_dak_metadata_reply(nullptr)
                  + xdrsize_dak_cluster_admin_info_reply(nullptr),
              0);
    // The coders below are given a working encode stream, so their refusal comes from the null
    // argument.
    char buf[8] = {};
    XDR x;
    xdrmem_create(&x, buf, sizeof(buf), XDR_ENCODE);
    header h = peerHeader();
    char *s = nullptr;
    EXPECT_FALSE(xdr_dak_startupreq(&x, nullptr));
    // The first holder is valid and contains null, which is allowed; the call fails because the
    // second holder itself is missing.
    EXPECT_FALSE(xdr_dak_get_avail_resources_for_consumer_req(&x, &s, nullptr, &h));
    EXPECT_FALSE(xdr_dak_params(&x, nullptr, &h));
    EXPECT_FALSE(xdr_dak_activatehostreq(&x, nullptr));
    EXPECT_FALSE(xdr_dak_metadata_req(&x, nullptr, &h));
    EXPECT_FALSE(xdr_dak_cluster_admin_info_reply(&x, nullptr, &h));
    xdr_destroy(&x);
}

TEST(AdminHostile, EveryDecoderSurvivesTruncationAndInflatedCounts)
{
    using kivtest::checkHostileDecodes;
    checkHostileDecodes<xdr_dak_debugobj>(encodeBody<xdr_dak_debugobj>(&objects[0]),
                                          {.lengthWords = {0, 12}});
    dak_debugreq req = debugRequest();
    dak_debugreq *p = &req;
    // The three numbers come first, so the texts start at 12, 20 and 28 and the object count is at
    // 36. Each object has a length word, at 40 and 64. "alloc" and "container" need more than one
    // word, which puts the strings behind them at 56 and 84.
    checkHostileDecodes<xdr_dak_debugreq>(
        encodeBody<xdr_dak_debugreq>(&p),
        {.lengthWords = {12, 20, 28, 40, 44, 56, 64, 68, 84}, .countWords = {36}});

    char *text = lit("s");
    checkHostileDecodes<xdr_dak_startupreq>(encodeBody<xdr_dak_startupreq>(&text),
                                            {.lengthWords = {0}});
    AvailReq avail{lit("a"), lit("b")};
    checkHostileDecodes<xdr_availreq>(encodeBody<xdr_availreq>(&avail),
                                      {.lengthWords = {0, 8}});

    char *names[] = {lit("k1"), lit("k2")};
    char *values[] = {lit("v1"), lit("v2")};
    dak_params params{2, names, values};
    // A failed decode leaves the number of complete pairs in paramCount, so the check for a zeroed
    // record is switched off here.
    checkHostileDecodes<xdr_dak_params>(encodeBody<xdr_dak_params>(&params),
                                        {.lengthWords = {4, 12, 20, 28},
                                         .countWords = {0},
                                         .zeroedAfterFailure = false});

    // The gap between 0 and 16 is "h1" with its length word, 8 bytes, and the two values.
    dak_activatehostreq act{lit("h1"), 1, 2, lit("t")};
    checkHostileDecodes<xdr_dak_activatehostreq>(encodeBody<xdr_dak_activatehostreq>(&act),
                                                 {.lengthWords = {0, 16}});
    checkHostileDecodes<xdr_dak_metadata_info>(encodeBody<xdr_dak_metadata_info>(&items[0]),
                                               {.lengthWords = {0, 8}});
    // Both values are filled in, so that each length word listed below has string data behind it.
    dak_metadata_info two[2] = {{lit("A1"), lit("x")}, {lit("B2"), lit("y")}};
    dak_metadata_req mreq{0, 2, two};
    checkHostileDecodes<xdr_dak_metadata_req>(
        encodeBody<xdr_dak_metadata_req>(&mreq),
        {.lengthWords = {8, 12, 20, 28, 32, 40}, .countWords = {4}});
    dak_metadata_reply mrep{2, two};
    // The reply has no leading integer, so each offset is 4 less than in the request.
    checkHostileDecodes<xdr_dak_metadata_reply>(
        encodeBody<xdr_dak_metadata_reply>(&mrep),
        {.lengthWords = {4, 8, 16, 24, 28, 36}, .countWords = {0}});

    char *admins[] = {lit("root"), lit("adm")};
    dak_cluster_admin_info_reply car{1, 2, admins};
    // The value is at 0 and the count at 4. The names follow directly, without element length
    // words.
    checkHostileDecodes<xdr_dak_cluster_admin_info_reply>(
        encodeBody<xdr_dak_cluster_admin_info_reply>(&car),
        {.lengthWords = {8, 16}, .countWords = {4}});
}
