// The registration request and the query and control records.
#include "wire/register.h"

#include <gtest/gtest.h>

#include "tests/wire/message_support.h"

using kivtest::Bytes;
using kivtest::dup;
using kivtest::dupArray;
using kivtest::hex;
using kivtest::hexOf;
using kivtest::peerHeader;
using kivtest::zeroed;

namespace {

// None of these records depends on the peer version: the oldest and the newest
// peer see the same bytes.
template <auto Codec>
Bytes roundTripAtAnyVersion(kiv::XdrRecordOf<Codec> *rec)
{
    Bytes b = kivtest::expectRoundTrip<Codec>(rec, 12);
    // The round trip releases only the copy it decoded, so rec can be encoded again here and still
    // belongs to the caller. The bytes of version 12 are returned so that a caller can take
    // offsets in them or damage them.
    EXPECT_EQ(hexOf(kivtest::expectRoundTrip<Codec>(rec, 4)), hexOf(b));
    return b;
}

// Ties the size function, the encoder and the fixture together: the computed size sets the room
// for the message, and the bytes must equal the golden ones.
TEST(RegisterReq, GoldenMessage)
{
    dak_registerreq r{dup("KIV_SERVICE_CONTROLLER"), dup("url=host1:8000"), nullptr, 0x2, 5256000};
    int bound = xdrsize_dak_registerreq(&r);
    // The 22 characters of the name take 4 + 24 bytes and the 14 of the description 4 + 16; flags
    // and minutes add 4 each, which makes 56. The callback pointer adds nothing.
    EXPECT_EQ(bound, 56);
    // The bound counts the body alone, so the header length is added to get the size of the whole
    // message.
    Bytes msg = kivtest::encodeMessage<xdr_dak_registerreq>(&r, 4, bound + DAK_HEADER_LEN);
    EXPECT_EQ(hexOf(msg), hexOf(kivtest::fixture("registerreq_4.hex")));
    roundTripAtAnyVersion<xdr_dak_registerreq>(&r);
    kivtest::release<xdr_dak_registerreq>(&r);
    // The free direction also nulls the pointer, so a released record holds no stale name.
    EXPECT_EQ(r.name, nullptr);
    EXPECT_EQ(xdrsize_dak_registerreq(nullptr), 0);
}

// The decode fills the holder's record and leaves its callback table alone; the
// free direction forgets the table without freeing it.
TEST(RegisterReq, CallbackTableIsNeverTouched)
{
    // This record exists only to produce a body. It is released before the decode below, because
    // body holds its own bytes.
    dak_registerreq r{dup("n"), dup("d"), nullptr, 0, 1};
    header hdr;
    Bytes body = kivtest::splitMessage(kivtest::encodeMessage<xdr_dak_registerreq>(&r, 4), &hdr);
    kivtest::release<xdr_dak_registerreq>(&r);

    int table = 0;
    // The address of a local int serves as the table. Only the pointer value is compared; a codec
    // that freed it would be freeing stack memory.
    auto *callbacks = reinterpret_cast<struct dak_callbacks *>(&table);
    dak_registerreq in{nullptr, nullptr, callbacks, 0, 0};
    ASSERT_TRUE(kivtest::decodeBody<xdr_dak_registerreq>(body, &in, hdr));
    EXPECT_EQ(in.callbacks, callbacks);
    EXPECT_STREQ(in.name, "n");
    EXPECT_EQ(in.minutes, 1);

    // The body is 8 + 8 + 4 + 4 = 24 bytes. Without the last word both strings still decode and
    // the final integer fails, so the decoder has strings to give back.
    Bytes cut(body.begin(), body.end() - 4);
    dak_registerreq bad{nullptr, nullptr, callbacks, 0, 0};
    EXPECT_FALSE(kivtest::decodeBody<xdr_dak_registerreq>(cut, &bad, hdr));
    // The name had been decoded before the failure, so a null here means the failed decode cleaned
    // up after itself. No release of bad is needed.
    EXPECT_EQ(bad.name, nullptr);
    EXPECT_EQ(bad.callbacks, callbacks);

    kivtest::release<xdr_dak_registerreq>(&in);
    // Unlike a decode, the free direction does clear this pointer. A holder that still needs the
    // table must keep its own pointer to it.
    EXPECT_EQ(in.callbacks, nullptr);
    EXPECT_EQ(in.description, nullptr);
    EXPECT_EQ(in.flags, 0);

    dak_registerreq h{dup("KIV_SERVICE_CONTROLLER"), dup("url=h:1"), nullptr, 2, 5};
    Bytes hb = kivtest::encodeBody<xdr_dak_registerreq>(&h);
    // The name's length word is at 0. Its 22 characters are padded to 24, so the description's
    // length word is at 4 + 24 = 28.
    kivtest::checkHostileDecodes<xdr_dak_registerreq>(hb, {.lengthWords = {0, 28}});
    kivtest::release<xdr_dak_registerreq>(&h);
}

// Builds a list of four hosts, then decodes it whole, cut short and with bad length and count
// words, and last checks the clear function.
TEST(MasterList, RoundTripAndTruncation)
{
    dak_masterlist m{dup("t"), 4, dupArray({"m1", "m2", "m3", "m4"})};
    Bytes b = roundTripAtAnyVersion<xdr_dak_masterlist>(&m);
    // The text "t" takes a length word and one padded word, the count 4 bytes, and each two-letter
    // host name 8, giving 44. The size function must return exactly this sum, not just an upper
    // bound.
    EXPECT_EQ(b.size(), 8u + 4 + 4 * 8);
    EXPECT_EQ(xdrsize_dak_masterlist(&m), 8 + 4 + 4 * 8);

    // Cut after the third host name: the names decoded and text1 are released and
    // the record ends with a count of 0.
    Bytes cut(b.begin(), b.begin() + 8 + 4 + 3 * 8);
    // The count word in the cut bytes still says 4 while only three names follow, so the decode
    // fails inside the array, with some entries filled and the last one not.
    dak_masterlist out{};
    EXPECT_FALSE(kivtest::decodeBody<xdr_dak_masterlist>(cut, &out));
    EXPECT_EQ(out.hostCount, 0);
    EXPECT_EQ(out.hosts, nullptr);
    EXPECT_EQ(out.text1, nullptr);

    // A negative count fails.
    EXPECT_FALSE(kivtest::decodeHostile<xdr_dak_masterlist>(hex("00000000 FFFFFFFF")));
    // text1 has its length word at 0 and the count is at 8. The names start at 12 and are 8 bytes
    // apart, hence 12, 20, 28 and 36.
    kivtest::checkHostileDecodes<xdr_dak_masterlist>(
        b, {.lengthWords = {0, 12, 20, 28, 36}, .countWords = {8}});
    dak_clear_masterlist(&m);
    EXPECT_EQ(m.text1, nullptr);
    EXPECT_EQ(m.hostCount, 0);
    // The clear function accepts null and hands it back.
    EXPECT_EQ(dak_clear_masterlist(nullptr), nullptr);
}

// The count comes first here, with no string before it, so a bad count is the first thing the
// decoder meets.
TEST(HostTypes, RoundTripAndHostile)
{
    dak_hosttypes t{2, dupArray({"X86_64", "LINUX"})};
    Bytes b = roundTripAtAnyVersion<xdr_dak_hosttypes>(&t);
    // The size is checked as an upper bound: the encoding may be shorter but must never be longer,
    // or a buffer of that size would overflow.
    EXPECT_LE(b.size(), static_cast<size_t>(xdrsize_dak_hosttypes(&t)));
    // The count is at 0 and the first name's length word at 4. "X86_64" is padded to 8 bytes, so
    // the second length word is at 4 + 4 + 8 = 16.
    kivtest::checkHostileDecodes<xdr_dak_hosttypes>(b, {.lengthWords = {4, 16}, .countWords = {0}});
    EXPECT_FALSE(kivtest::decodeHostile<xdr_dak_hosttypes>(hex("FFFFFFFF")));
    // A count of 0 is valid input, unlike the negative count just before it: four bytes make a
    // complete record.
    dak_hosttypes empty = kivtest::decodeAt<xdr_dak_hosttypes>(hex("00000000"), 12);
    EXPECT_EQ(empty.typeCount, 0);
    dak_clear_hosttypes(&t);
    EXPECT_EQ(t.types, nullptr);
    EXPECT_EQ(xdrsize_dak_hosttypes(nullptr), 0);
}

// The null after the last host exists only in memory. The wire carries a count and that many
// names, and the decoder adds the end mark.
TEST(HostInfoReq, HostListEndsWithNull)
{
    dak_hostinforeq none{dup("select[type==X86_64]"), 0, nullptr};
    Bytes b0 = roundTripAtAnyVersion<xdr_dak_hostinforeq>(&none);
    // With no hosts the count is the last word of the message, so nothing is sent for the missing
    // array or for an end mark.
    EXPECT_EQ(hexOf(Bytes(b0.end() - 4, b0.end())), "00000000");
    kivtest::release<xdr_dak_hostinforeq>(&none);

    // The array built here has exactly two entries and no null after them, so the encoder has to
    // go by hostCount.
    dak_hostinforeq r{dup("r"), 2, dupArray({"h1", "h2"})};
    Bytes b = roundTripAtAnyVersion<xdr_dak_hostinforeq>(&r);
    // The requirement takes 8 bytes, the count 4 and the two names 8 each: 28, matched exactly by
    // the size function.
    EXPECT_EQ(static_cast<int>(b.size()), xdrsize_dak_hostinforeq(&r));
    dak_hostinforeq out = kivtest::decodeAt<xdr_dak_hostinforeq>(b, 12);
    ASSERT_EQ(out.hostCount, 2);
    EXPECT_STREQ(out.hosts[1], "h2");
    // The decoded array has one entry more than hostCount. Code that walks it up to the null
    // depends on this extra entry.
    EXPECT_EQ(out.hosts[2], nullptr);
    kivtest::release<xdr_dak_hostinforeq>(&out);
    EXPECT_EQ(out.requirement, nullptr);
    EXPECT_EQ(out.hostCount, 0);

    // A negative host count fails the decode.
    EXPECT_FALSE(kivtest::decodeHostile<xdr_dak_hostinforeq>(hex("00000000 FFFFFFFE")));
    // The requirement is at 0, the count at 8, and the names at 12 and 20.
    kivtest::checkHostileDecodes<xdr_dak_hostinforeq>(
        b, {.lengthWords = {0, 12, 20}, .countWords = {8}});
    kivtest::release<xdr_dak_hostinforeq>(&r);
}

// Builds a reply of two hosts with two values each. A value belongs to the index name at the same
// position, so values[0] is the "ncpus" integer and values[1] the "type" string. The caller owns
// everything and must release it.
dak_hostinfo_reply makeHostInfoReply()
{
    dak_hostinfo_reply r{};
    r.indexCount = 2;
    // The null is not counted in indexCount. It marks the end for code that gets the array without
    // a count, as dak_free_hostinfo does.
    r.indexNames = dupArray({"ncpus", "type", nullptr});
    r.hostCount = 2;
    // One host more than hostCount: the third stays zeroed, and its null hostName is the end mark.
    r.hosts = zeroed<dak_hostinfo>(3);
    const char *names[] = {"h1", "h2"};
    for (int i = 0; i < 2; i++) {
        r.hosts[i].hostName = dup(names[i]);
        r.hosts[i].number = i;
        r.hosts[i].values = zeroed<dak_value>(2);
        r.hosts[i].values[0].type = DAK_VALUE_INT;
        // The hosts get 4 and 5, so a decoder that mixed up their values would be noticed.
        r.hosts[i].values[0].value.i = 4 + i;
        r.hosts[i].values[1].type = DAK_VALUE_STRING;
        r.hosts[i].values[1].value.str = dup("X86_64");
    }
    return r;
}

TEST(HostInfoReply, RoundTripAndEndMarks)
{
    dak_hostinfo_reply r = makeHostInfoReply();
    Bytes b = roundTripAtAnyVersion<xdr_dak_hostinfo_reply>(&r);
    EXPECT_LE(b.size(), static_cast<size_t>(xdrsize_dak_hostinfo_reply(&r)));
    dak_hostinfo_reply out = kivtest::decodeAt<xdr_dak_hostinfo_reply>(b, 12);
    ASSERT_EQ(out.indexCount, 2);
    EXPECT_STREQ(out.indexNames[1], "type");
    // Both arrays come back with an entry past their count: a null index name here, and below a
    // host whose name and values are null.
    EXPECT_EQ(out.indexNames[2], nullptr);
    ASSERT_EQ(out.hostCount, 2);
    EXPECT_STREQ(out.hosts[1].hostName, "h2");
    EXPECT_EQ(out.hosts[1].values[0].value.i, 5);
    EXPECT_STREQ(out.hosts[1].values[1].value.str, "X86_64");
    EXPECT_EQ(out.hosts[2].hostName, nullptr);
    EXPECT_EQ(out.hosts[2].values, nullptr);

    // The client library hands the arrays to its caller, who frees them so.
    dak_free_hostinfo(out.hosts, out.hostCount, out.indexNames);
    // The decoded arrays were freed above, and r has its own copies of everything, so it is
    // released separately.
    kivtest::release<xdr_dak_hostinfo_reply>(&r);
    EXPECT_EQ(r.hosts, nullptr);
    EXPECT_EQ(xdrsize_dak_hostinfo_reply(nullptr), 0);
}

// A reply whose second host entry is cut short leaves no index name, host name or
// value allocated; negative counts fail.
TEST(HostInfoReply, FailuresLeaveNothing)
{
    // The same reply is cut in its second host and then damaged at each length and count word, so
    // failures happen with different amounts of data already decoded.
    dak_hostinfo_reply r = makeHostInfoReply();
    Bytes b = kivtest::encodeBody<xdr_dak_hostinfo_reply>(&r);
    // indexCount, "ncpus" (12), "type" (8), hostCount, then the first element:
    // length, "h1" (8), number, an int value (8) and a string value (16).
    const size_t firstHost = 4 + 12 + 8 + 4;
    // firstHost is 28 and its element takes 4 + 8 + 4 + 8 + 16 = 40 bytes, so the second element
    // starts at 68.
    const size_t secondHost = firstHost + 4 + 8 + 4 + 8 + 16;
    // The cut at 78 keeps the second element's length word, its name's length word and the two
    // letters "h2", but not the two padding bytes. By then both index names and the whole first
    // host have been decoded.
    Bytes cut(b.begin(), b.begin() + static_cast<long>(secondHost + 10));
    EXPECT_FALSE(kivtest::decodeHostile<xdr_dak_hostinfo_reply>(cut));

    EXPECT_FALSE(kivtest::decodeHostile<xdr_dak_hostinfo_reply>(hex("FFFFFFFF 00000000")));
    EXPECT_FALSE(kivtest::decodeHostile<xdr_dak_hostinfo_reply>(hex("00000000 FFFFFFFF")));
    dak_hostinfo_reply empty = kivtest::decodeAt<xdr_dak_hostinfo_reply>(hex("00000000 00000000"), 12);
    // Zero counts decode successfully and give null arrays, not arrays that hold only an end mark.
    EXPECT_EQ(empty.indexNames, nullptr);
    EXPECT_EQ(empty.hosts, nullptr);

    // The index names have their length words at 4 and 16, and the host count is at 24. In the
    // first element, +4 is the host name and +28 the length of its string value, after name,
    // number, integer value and the type word.
    kivtest::checkHostileDecodes<xdr_dak_hostinfo_reply>(
        b, {.lengthWords = {4, 16, firstHost, firstHost + 4, firstHost + 28, secondHost},
            .countWords = {0, 24}});
    kivtest::release<xdr_dak_hostinfo_reply>(&r);
}

TEST(HostInfoReply, FreeHostInfo)
{
    // Without the name array no string value can be known: only the names and the
    // value arrays go (the values here hold no strings).
    auto *hosts = zeroed<dak_hostinfo>(2);
    hosts[0] = {dup("h1"), 0, zeroed<dak_value>(1)};
    hosts[1] = {dup("h2"), 0, zeroed<dak_value>(1)};
    dak_free_hostinfo(hosts, 2, nullptr);

    dak_hostinfo_reply r = makeHostInfoReply();
    // No name count is passed, so the function must find the number of values per host from the
    // null that ends indexNames. It frees what r points to, so r must not be released afterwards.
    dak_free_hostinfo(r.hosts, r.hostCount, r.indexNames);
    // A null host array is accepted even when the count says 3.
    dak_free_hostinfo(nullptr, 3, nullptr);
}

// Each list keeps names and values in two parallel arrays, while on the wire every name is
// directly followed by its value. The distinct numbers 10, 2 and 12 show whether the pairs stay
// together.
TEST(HostSummary, RoundTripAndClear)
{
    dak_hostsummary s{7, 2, dupArray({"ok", "closed"}), zeroed<int>(2), 1, dupArray({"X86_64"}),
                      zeroed<int>(1)};
    s.firstValues[0] = 10;
    s.firstValues[1] = 2;
    s.secondValues[0] = 12;
    Bytes b = roundTripAtAnyVersion<xdr_dak_hostsummary>(&s);
    EXPECT_LE(b.size(), static_cast<size_t>(xdrsize_dak_hostsummary(&s)));
    dak_hostsummary out = kivtest::decodeAt<xdr_dak_hostsummary>(b, 12);
    EXPECT_EQ(out.number, 7);
    EXPECT_STREQ(out.firstNames[1], "closed");
    EXPECT_EQ(out.firstValues[1], 2);
    EXPECT_EQ(out.secondValues[0], 12);
    // The clear function needs no header, and resets the number and the counts as well as the
    // pointers.
    dak_clear_hostsummary(&out);
    EXPECT_EQ(out.number, 0);
    EXPECT_EQ(out.firstCount, 0);
    EXPECT_EQ(out.secondNames, nullptr);
    // Clearing a second time must do nothing, which works because the first call left zero counts
    // and null arrays.
    dak_clear_hostsummary(&out);

    // number, firstCount, "ok" (8), 10, "closed" (12), 2, secondCount, "X86_64".
    kivtest::checkHostileDecodes<xdr_dak_hostsummary>(
        b, {.lengthWords = {8, 20, 40}, .countWords = {4, 36}});
    // "ok" is at 8 with its value at 16, "closed" at 20 with its value at 32, and the second count
    // at 36; the round trips left s whole, so it still has to be cleared.
    dak_clear_hostsummary(&s);
    EXPECT_EQ(dak_clear_hostsummary(nullptr), nullptr);
}

// Both counts come before both lists, at 4 and 8. The names then follow without a break at 12, 20
// and 28, so the first count also decides where the second list begins.
TEST(LingerControl, RoundTripAndEmptyLists)
{
    dak_linger_control l{2, 1, dupArray({"tag1"}), 2, dupArray({"c1", "c2"})};
    Bytes b = roundTripAtAnyVersion<xdr_dak_linger_control>(&l);
    EXPECT_LE(b.size(), static_cast<size_t>(xdrsize_dak_linger_control(&l)));
    kivtest::checkHostileDecodes<xdr_dak_linger_control>(
        b, {.lengthWords = {12, 20, 28}, .countWords = {4, 8}});
    kivtest::release<xdr_dak_linger_control>(&l);
    EXPECT_EQ(l.firstNames, nullptr);

    // A count below 1 gives an empty list.
    struct dak_linger_control e = kivtest::decodeAt<xdr_dak_linger_control>(hex("00000001 FFFFFFFF 00000000"), 12);
    // The counts were -1 and 0, and both give a null array. In the master list and the host
    // requests a negative count fails the decode instead.
    EXPECT_EQ(e.firstNames, nullptr);
    EXPECT_EQ(e.secondNames, nullptr);
    kivtest::release<xdr_dak_linger_control>(&e);
    EXPECT_EQ(xdrsize_dak_linger_control(nullptr), 0);
}

TEST(ControlHostReq, RoundTripAndClear)
{
    dak_controlhostreq c{dup("node1"), 3, dup("maintenance")};
    Bytes b = roundTripAtAnyVersion<xdr_dak_controlhostreq>(&c);
    EXPECT_LE(b.size(), static_cast<size_t>(xdrsize_dak_controlhostreq(&c)));
    // "node1" takes 4 + 8 bytes and the number 4, so text1 has its length word at 16.
    kivtest::checkHostileDecodes<xdr_dak_controlhostreq>(b, {.lengthWords = {0, 16}});
    // The clear function returns its argument, the record itself and not a copy.
    EXPECT_EQ(dak_clear_controlhostreq(&c), &c);
    EXPECT_EQ(c.hostName, nullptr);
    EXPECT_EQ(c.text1, nullptr);
    EXPECT_EQ(xdrsize_dak_controlhostreq(nullptr), 0);
}

TEST(SetPass, DataIsPaddedOpaque)
{
    // Six zeroed bytes for five of data: the sixth keeps the data a C string in memory and is not
    // counted in the length.
    setpass_req p{dup("alice"), 5, static_cast<char *>(std::calloc(6, 1))};
    std::memcpy(p.data, "s3cr3", 5);
    Bytes b = roundTripAtAnyVersion<xdr_setpass_req>(&p);
    // "alice" (12), the length, 5 data bytes and 3 zero bytes; no second length.
    EXPECT_EQ(hexOf(Bytes(b.begin() + 12, b.end())), "00000005 73336372 33000000");
    // The name takes 12 bytes, the length word 4, and the five data bytes are padded to 8: 24 in
    // all.
    EXPECT_EQ(xdrsize_setpass_req(&p), 12 + 4 + 8);
    setpass_req out = kivtest::decodeAt<xdr_setpass_req>(b, 12);
    // The comparison reads up to a zero byte, so the decoder must leave one after the five bytes
    // that the length counts.
    EXPECT_STREQ(out.data, "s3cr3");
    kivtest::release<xdr_setpass_req>(&out);
    EXPECT_EQ(out.data, nullptr);
    EXPECT_EQ(out.length, 0);
    // The word at 12 is the record's own length field, which also says how many data bytes follow.
    kivtest::checkHostileDecodes<xdr_setpass_req>(b, {.lengthWords = {0, 12}});

    // A length of 0 (or less) does not decode.
    EXPECT_FALSE(kivtest::decodeHostile<xdr_setpass_req>(hex("00000000 00000000")));
    EXPECT_FALSE(kivtest::decodeHostile<xdr_setpass_req>(hex("00000000 FFFFFFFF")));
    kivtest::release<xdr_setpass_req>(&p);
    EXPECT_EQ(xdrsize_setpass_req(nullptr), 0);
}

// Covers the reply, a single element on its own, and the separate function that frees an array
// taken out of a reply.
TEST(ClientInfo, ReplyRoundTripAndRelease)
{
    dak_client_info_reply r{2, zeroed<dak_clientinfo>(2)};
    r.clientInfos[0] = {dup("KIV_SERVICE_CONTROLLER"), dup("url=h:1"), dup("x")};
    // A null string and an empty one take the same four zero bytes, so the peer can't tell them
    // apart. In this element they are at 68 and 72.
    r.clientInfos[1] = {dup("c"), nullptr, dup("")};
    Bytes b = roundTripAtAnyVersion<xdr_dak_client_info_reply>(&r);
    EXPECT_LE(b.size(), static_cast<size_t>(xdrsize_dak_client_info_reply(&r)));
    // count, first element length, its three strings (28, 12, 8), second element.
    kivtest::checkHostileDecodes<xdr_dak_client_info_reply>(
        b, {.lengthWords = {4, 8, 36, 48, 56, 60, 68, 72}, .countWords = {0}});

    // The reply needs a header.
    XDR x;
    xdrmem_create(&x, nullptr, 0, XDR_DECODE);
    EXPECT_FALSE(xdr_dak_client_info_reply(&x, &r, nullptr));
    xdr_destroy(&x);

    dak_clientinfo one{dup("a"), dup("b"), dup("c")};
    kivtest::checkHostileDecodes<xdr_dak_clientinfo>(kivtest::encodeBody<xdr_dak_clientinfo>(&one),
                                                     {.lengthWords = {0, 8, 16}});
    EXPECT_EQ(xdrsize_dak_clientinfo(&one), 24);
    dak_clear_clientinfo(&one);
    EXPECT_EQ(one.text3, nullptr);

    // The array is taken out of the reply so that it has a single owner. Otherwise the clear
    // further down would free it again.
    dak_clientinfo *array = r.clientInfos;
    r.clientInfos = nullptr;
    // The function takes the address of the pointer so that it can null it. The repeated call
    // below then finds a null array and does nothing, although it is given a count of 2.
    dak_free_clientinfo_array(&array, r.clientCount);
    EXPECT_EQ(array, nullptr);
    dak_free_clientinfo_array(&array, 2);
    dak_free_clientinfo_array(nullptr, 2);
    // At this point the reply still has a count of 2 but no array, and the clear must cope with
    // that.
    dak_clear_clientInfoReply(&r);
    EXPECT_EQ(r.clientCount, 0);
    EXPECT_EQ(dak_clear_clientInfoReply(nullptr), nullptr);
}

// Checks the three records and, for each, its release functions: the clear functions empty a
// record the caller keeps, while the free functions are given a malloc'ed record.
TEST(LogonUsers, ReplyRequestAndRelease)
{
    // The reply holds an array of pointers, so each user is a separate allocation besides the
    // array itself.
    dak_logon_user4win_reply r{2, zeroed<dak_logon_user4win *>(2)};
    r.users[0] = zeroed<dak_logon_user4win>(1);
    *r.users[0] = {dup("alice"), dup("console"), dup("1")};
    r.users[1] = zeroed<dak_logon_user4win>(1);
    *r.users[1] = {dup("bob"), nullptr, nullptr};
    Bytes b = roundTripAtAnyVersion<xdr_dak_logon_user4win_reply>(&r);
    // The count takes 4 bytes, "alice" and "console" 12 each, "1" and "bob" 8 each, and the two
    // null strings 4 each, 52 in all. The users follow one another with no element length between
    // them.
    EXPECT_EQ(static_cast<int>(b.size()), 4 + 12 + 12 + 8 + 8 + 4 + 4);
    EXPECT_LE(b.size(), static_cast<size_t>(xdrsize_dak_logon_users4win_reply(&r)));
    kivtest::checkHostileDecodes<xdr_dak_logon_user4win_reply>(
        b, {.lengthWords = {4, 16, 28, 36, 44, 48}, .countWords = {0}});
    dak_clearlogonuserreply(&r);
    EXPECT_EQ(r.userCount, 0);
    EXPECT_EQ(r.users, nullptr);

    // The reply itself is allocated here because the free function below takes the record along
    // with its contents. A record on the stack must go to the clear function instead.
    auto *heap = zeroed<dak_logon_user4win_reply>(1);
    *heap = kivtest::decodeAt<xdr_dak_logon_user4win_reply>(b, 12);
    EXPECT_STREQ(heap->users[1]->text1, "bob");
    dak_freelogonuserreply(heap);

    dak_logon_user4win_req q{dup("host1"), dup("x")};
    Bytes qb = roundTripAtAnyVersion<xdr_dak_logon_user4win_req>(&q);
    EXPECT_EQ(static_cast<int>(qb.size()), xdrsize_dak_logon_user4win_req(&q));
    kivtest::checkHostileDecodes<xdr_dak_logon_user4win_req>(qb, {.lengthWords = {0, 12}});
    dak_clearlogonuserreq(&q);
    EXPECT_EQ(q.text1, nullptr);
    auto *hq = zeroed<dak_logon_user4win_req>(1);
    *hq = {dup("a"), dup("b")};
    dak_freelogonuserreq(hq);

    dak_logon_user4win u{dup("a"), dup("b"), dup("c")};
    roundTripAtAnyVersion<xdr_dak_logon_user4win>(&u);
    EXPECT_EQ(xdrsize_dak_logon_user4win(&u), 24);
    auto *hu = zeroed<dak_logon_user4win>(1);
    *hu = u;
    // The assignment above copied only the pointers, so hu and u share their strings. Freeing hu
    // ends both, and u must not be released.
    dak_freelogonuser(hu);
    dak_freelogonuser(nullptr);
    dak_freelogonuserreq(nullptr);
    dak_freelogonuserreply(nullptr);

    // The reply and the request need a header.
    XDR x;
    xdrmem_create(&x, nullptr, 0, XDR_DECODE);
    dak_logon_user4win_req none{};
    EXPECT_FALSE(xdr_dak_logon_user4win_req(&x, &none, nullptr));
    xdr_destroy(&x);
}

}  // namespace
