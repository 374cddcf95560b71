// Host groups, host-group configurations and consumer hosts.
#include "wire/hostgroup.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/wire/codec_support.h"
#include "tests/wire/decode_check.h"

using kivtest::Bytes;
using kivtest::Decoded;
using kivtest::encodeBody;
using kivtest::hex;
using kivtest::hexOf;
using kivtest::lit;
using kivtest::peerHeader;

namespace {

// The two array replies, each as one record for the generic helpers.
struct ConsumerHostsReply {
    // Allocated by the decoder, and null when the stream's count is zero or negative.
    dak_consumerhosts *array;
    int count;
};

// Adapter that gives the reply function, which takes array and count as two pointers, the stream,
// record and header shape the helper templates expect of a codec. It adds no record wrapper, so a
// failed decode need not zero the count, and the hostile check below passes zeroedAfterFailure =
// false.
bool_t xdr_chreply(XDR *xdrs, ConsumerHostsReply *r, struct header *hdr)
{
    return xdr_dak_consumerhosts_reply(xdrs, &r->array, &r->count, hdr);
}

struct HostgroupReply {
    dak_hostgroupinfo *array;
    int count;
};

// The same adapter for the group reply, with the same limit: after a failed decode the count may
// keep a value.
bool_t xdr_hgreply(XDR *xdrs, HostgroupReply *r, struct header *hdr)
{
    return xdr_dak_hostgroupinfo_reply(xdrs, &r->array, &r->count, hdr);
}

// The record and its strings come from the C heap because they are released with free later.
// calloc leaves extra2 and extra3 null, so the table tests also cover a host with a gap between
// its texts.
dak_host *newHost(const char *name, int slots)
{
    auto *h = static_cast<dak_host *>(std::calloc(1, sizeof(dak_host)));
    h->hostName = strdup(name);
    h->slots = slots;
    h->extra1 = strdup("x1");
    h->extra4 = strdup("x4");
    return h;
}

// A consumer's hosts as the client library collects them.
dak_hocinfo *newHocinfo(const char *consumer, std::initializer_list<const char *> hosts)
{
    auto *info = static_cast<dak_hocinfo *>(std::calloc(1, sizeof(dak_hocinfo)));
    info->consumerName = strdup(consumer);
    info->hosts = hashmake(13);
    // Slots count up from 1 in list order, so "h2", "h3" and "h4" get 1, 2 and 3. The host name is
    // also the key in the table.
    int slots = 1;
    for (const char *h : hosts)
        hashinstall(info->hosts, h, newHost(h, slots++));
    return info;
}

// The collector's release: the strings it stored (the consumer name and each
// host's texts) are its own to free; dak_free_hocinfo takes the rest.
void freeCollected(void *value)
{
    // The texts are reachable only through the host records, and dak_free_hocinfo frees those
    // records, so the strings have to go first. The walk is closed before the table under it is
    // freed.
    auto *info = static_cast<dak_hocinfo *>(value);
    hash_walk_t w;
    hashwalkstart(info->hosts, &w);
    while (auto *host = static_cast<dak_host *>(hashwalk(&w)))
        dak_clear_host(host);
    hashwalkend(&w);
    std::free(info->consumerName);
    dak_free_hocinfo(info);
}

// As an element each entry takes 16 bytes: 4 for the length word, 8 for the name with its length,
// 4 for the value.
dak_hostconf confHosts[2] = {{lit("h1"), 1}, {lit("h2"), 0}};
char *confList[1] = {lit("l1")};

// Returned by value, so a test may change a field such as flags without affecting the others. The
// arrays behind hosts and list are shared static data and must be neither changed nor freed.
dak_hostgroupconf fullConf()
{
    return dak_hostgroupconf{lit("g"),  lit("t1"), 5, DAK_HOSTGROUPCONF_TEXT3, lit("t2"), 2,
                             confHosts, lit("t3"), 1, confList, lit("t4")};
}

// Offsets of fullConf() at version 7 or more.
const std::vector<size_t> kConfLengths = {0, 8, 24, 36, 40, 52, 56, 68, 80, 88};
// The host count sits at 8 + 8 + 4 + 4 + 8 = 32 and the list count at 76, after two 16-byte host
// elements and text3. Among the lengths above, 36 and 52 are the elements' own length words, 40
// and 56 the host names inside them.
const std::vector<size_t> kConfCounts = {32, 76};

// Moves a table of offsets to where the record lies inside a larger one: plus({32, 76}, 28) gives
// {60, 104}.
std::vector<size_t> plus(const std::vector<size_t> &v, size_t by)
{
    std::vector<size_t> out;
    for (size_t o : v)
        out.push_back(o + by);
    return out;
}

}  // namespace

// A count of 0 with a null names pointer is a valid request, unlike the count of 2 without names
// in the next test.
TEST(HostgroupRequest, GoldenMessageTheControllerSends)
{
    kiv_hostgroupreq_t req{lit("rg1"), 0, nullptr};
    EXPECT_EQ(kivtest::encodeMessage<xdr_dak_hostgroupreq>(&req, 74),
              kivtest::fixture("hostgroup_req_74.hex"));
}

TEST(HostgroupRequest, NamesTravelFromVersion9AndBoundsFollowTheHeader)
{
    char *names[] = {lit("a"), lit("bb")};
    kiv_hostgroupreq_t req{lit("rg1"), 2, names};
    header h8 = peerHeader(8);
    header h9 = peerHeader(9);
    Bytes b8 = encodeBody<xdr_dak_hostgroupreq>(&req, h8);
    Bytes b9 = encodeBody<xdr_dak_hostgroupreq>(&req, h9);
    EXPECT_EQ(b8, hex("00000003 72673100"));
    EXPECT_EQ(b9, hex("00000003 72673100 00000002 00000001 61000000 00000002 62620000"));
    // The size is an upper bound and not the exact length: 12 against 8 bytes encoded at version
    // 8, 32 against 28 at version 9. It takes the header so that the names are counted when they
    // travel.
    EXPECT_EQ(xdrsize_dak_hostgroupreq(&req, &h8), 12);
    EXPECT_EQ(xdrsize_dak_hostgroupreq(&req, &h9), 12 + 4 + 8 + 8);
    EXPECT_EQ(xdrsize_dak_hostgroupreq(nullptr, &h9), 0);

    // The version 8 stream has no count word at all, so the zero count and the null array must
    // come from the decoder itself.
    Decoded<xdr_dak_hostgroupreq> d8(b8, 8);
    EXPECT_STREQ(d8->groupName, "rg1");
    EXPECT_EQ(d8->nameCount, 0);
    EXPECT_EQ(d8->names, nullptr);
    Decoded<xdr_dak_hostgroupreq> d9(b9, 9);
    ASSERT_EQ(d9->nameCount, 2);
    EXPECT_STREQ(d9->names[1], "bb");

    // A count without names would make the peer read names that are not there.
    kiv_hostgroupreq_t broken{lit("rg1"), 2, nullptr};
    EXPECT_TRUE(kivtest::encodeFails<xdr_dak_hostgroupreq>(&broken, h9));
    // Sizing a count without an array must not follow the null pointer: it adds the 4 bytes of the
    // count and stops there.
    EXPECT_EQ(xdrsize_dak_hostgroupreq(&broken, &h9), 12 + 4);
}

// Release has to go by what the record holds, not by what the peer's version would have carried.
// The names were decoded under the default header; a clear that skipped them under version 8, as
// the encoder does, would leak them.
TEST(HostgroupRequest, ClearReleasesTheNamesWhateverTheHeader)
{
    kivtest::NoLeak noLeak;
    char *names[] = {lit("a"), lit("b")};
    kiv_hostgroupreq_t src{lit("rg1"), 2, names};
    kiv_hostgroupreq_t d{};
    ASSERT_TRUE(kivtest::decodeBody<xdr_dak_hostgroupreq>(encodeBody<xdr_dak_hostgroupreq>(&src),
                                                          &d));
    header h8 = peerHeader(8);
    EXPECT_EQ(dak_clear_dak_hostgroupreq(&d, &h8), &d);
    EXPECT_EQ(d.groupName, nullptr);
    EXPECT_EQ(d.names, nullptr);
    // The count survives the clear although the array is gone, so a cleared request is not an
    // empty one: encoding it at version 9 would run into the refusal of a count without names.
    EXPECT_EQ(d.nameCount, 2);
    EXPECT_EQ(dak_clear_dak_hostgroupreq(nullptr, &h8), nullptr);
}

// The two gates are independent, and the sizes show it. The full record takes 96 bytes; without
// text3 it loses 8 (88); without the list count, its one string and text4 it loses 4 + 8 + 8 = 20
// (76); without both it takes 68. The case with an additional flag bit shows that text3 depends on
// its own bit and that the other bit travels unchanged.
TEST(HostgroupConf, Text3FollowsTheFlagAndTheListFollowsVersion7)
{
    struct Case {
        int flags;
        int version;
        size_t size;
    } cases[] = {
        {DAK_HOSTGROUPCONF_TEXT3, 12, 96}, {0, 12, 88}, {DAK_HOSTGROUPCONF_TEXT3 | 1, 7, 96},
        {DAK_HOSTGROUPCONF_TEXT3, 6, 76},  {0, 6, 68},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("flags " + std::to_string(c.flags) + " version " + std::to_string(c.version));
        dak_hostgroupconf conf = fullConf();
        // Only the flag changes while text3 still points to "t3", so the cases with flags 0 prove
        // that the encoder goes by the flag and not by the pointer.
        conf.flags = c.flags;
        Bytes body = encodeBody<xdr_dak_hostgroupconf>(&conf, peerHeader(c.version));
        EXPECT_EQ(body.size(), c.size);
        // This size function gets no header, so its result has to cover the record at whichever
        // version the peer speaks.
        EXPECT_LE(body.size(), static_cast<size_t>(xdrsize_dak_hostgroupconf(&conf)));
        bool text3 = (c.flags & DAK_HOSTGROUPCONF_TEXT3) != 0;
        if (text3) {  // right after the two host elements
            // Offset 68 is the 36 bytes up to and including the host count plus two elements of
            // 16.
            EXPECT_EQ(Bytes(body.begin() + 68, body.begin() + 76), hex("00000002 74330000"));
        }

        Decoded<xdr_dak_hostgroupconf> d(body, c.version);
        EXPECT_STREQ(d->groupName, "g");
        EXPECT_EQ(d->value1, 5);
        EXPECT_EQ(d->flags, c.flags);
        ASSERT_EQ(d->hostCount, 2);
        EXPECT_STREQ(d->hosts[1].hostName, "h2");
        EXPECT_EQ(d->hosts[0].value, 1);
        EXPECT_STREQ(d->text3, text3 ? "t3" : nullptr);
        if (c.version >= 7) {
            ASSERT_EQ(d->listCount, 1);
            EXPECT_STREQ(d->list[0], "l1");
            EXPECT_STREQ(d->text4, "t4");
        } else {
            EXPECT_EQ(d->listCount, 0);
            EXPECT_EQ(d->list, nullptr);
            EXPECT_EQ(d->text4, nullptr);
        }
    }
}

// Three strings have been decoded by the time the count 0x7FFFFFFF arrives, so refusing it means
// freeing those strings and zeroing the fields too. A host count left without its array would
// mislead a later release.
TEST(HostgroupConf, HostListThatCannotBeHadLeavesNothing)
{
    kivtest::NoLeak noLeak;
    // groupName, text1, value1, flags, text2, then a host count no stream can hold.
    Bytes body = hex("00000001 67000000 00000002 74310000 00000005 00000000 00000000 7FFFFFFF");
    dak_hostgroupconf d{};
    EXPECT_FALSE(kivtest::decodeBody<xdr_dak_hostgroupconf>(body, &d));
    EXPECT_EQ(d.hostCount, 0);
    EXPECT_EQ(d.groupName, nullptr);
    EXPECT_EQ(d.text1, nullptr);

    dak_hostgroupconf *heap = static_cast<dak_hostgroupconf *>(std::calloc(1, sizeof(*heap)));
    dak_hostgroupconf src = fullConf();
    ASSERT_TRUE(kivtest::decodeBody<xdr_dak_hostgroupconf>(encodeBody<xdr_dak_hostgroupconf>(&src),
                                                           heap));
    // This frees the record itself as well as its contents, so it takes heap records only; for a
    // record on the stack the clear function is the one to use.
    dak_free_hostgroupconf(heap);
    dak_free_hostgroupconf(nullptr);
    EXPECT_EQ(dak_clear_hostgroupconf(nullptr), nullptr);
}

TEST(HostgroupReply, GroupsRoundTripAndAnEmptyReplyHasNoArray)
{
    // Both groups point to this one configuration, but it is written out in full for each, and
    // each decoded group owns a copy.
    dak_hostgroupconf conf = fullConf();
    dak_hostgroupinfo infos[2] = {{lit("g1"), lit("h1 h2"), 1, 2, &conf},
                                  {lit("g2"), lit("h3"), 3, 4, &conf}};
    HostgroupReply reply{infos, 2};
    Bytes body = encodeBody<xdr_hgreply>(&reply);
    // The 4 is the reply's count word. Each group's size must also cover the length word its
    // element starts with.
    EXPECT_LE(body.size(),
              4u + xdrsize_dak_hostgroup(&infos[0]) + xdrsize_dak_hostgroup(&infos[1]));
    {
        Decoded<xdr_hgreply> d(body);
        ASSERT_EQ(d->count, 2);
        EXPECT_STREQ(d->array[0].members, "h1 h2");
        EXPECT_EQ(d->array[1].value2, 4);
        ASSERT_NE(d->array[1].conf, nullptr);
        EXPECT_STREQ(d->array[1].conf->text4, "t4");
    }

    Decoded<xdr_hgreply> empty(hex("00000000"));
    EXPECT_EQ(empty->count, 0);
    EXPECT_EQ(empty->array, nullptr);

    // The configuration lies inline in the entry with nothing to mark it absent, so a group
    // without one cannot be encoded.
    dak_hostgroupinfo noconf{lit("g"), lit("h"), 0, 0, nullptr};
    EXPECT_TRUE(kivtest::encodeFails<xdr_dak_hostgroupinfo>(&noconf));
}

TEST(HostgroupReply, ReleaseFunctionFreesEachGroupWithItsConfiguration)
{
    kivtest::NoLeak noLeak;
    dak_hostgroupconf conf = fullConf();
    dak_hostgroupinfo infos[1] = {{lit("g1"), lit("h1"), 1, 2, &conf}};
    HostgroupReply src{infos, 1};
    HostgroupReply d{};
    ASSERT_TRUE(kivtest::decodeBody<xdr_hgreply>(encodeBody<xdr_hgreply>(&src), &d));
    // The array does not know its own length, so the count it was decoded with must be passed
    // along. With a null array the count is not used, as the next call with 3 shows.
    dak_free_hostgroupinfo_reply(d.array, d.count);
    EXPECT_EQ(dak_free_hostgroupinfo_reply(nullptr, 3), nullptr);

    // The entry codec alone releases its configuration too.
    dak_hostgroupinfo one{};
    ASSERT_TRUE(kivtest::decodeBody<xdr_dak_hostgroupinfo>(
        encodeBody<xdr_dak_hostgroupinfo>(&infos[0]), &one));
    header h = peerHeader();
    kiv::xdrFree<xdr_dak_hostgroupinfo>(&one, &h);
    EXPECT_EQ(one.conf, nullptr);
}

// Two separate functions have to agree on the bytes: one encodes straight from the collector's
// hash table, the other decodes into an array. A table walk promises no order, so the hosts are
// gathered in sets by consumer name instead of being compared by position.
TEST(ConsumerHosts, TableEncoderAndArrayDecoderAgree)
{
    hash_t *table = hashmake(13);
    hashinstall(table, "/a", newHocinfo("/a", {"h1"}));
    hashinstall(table, "/a/b", newHocinfo("/a/b", {"h2", "h3", "h4"}));

    header h = peerHeader();
    Bytes buf(4096);
    XDR x;
    // The source is a hash table and not a record the codec can decode again, so the stream is set
    // up by hand and the buffer is cut to the position reached.
    xdrmem_create(&x, reinterpret_cast<char *>(buf.data()), buf.size(), XDR_ENCODE);
    ASSERT_TRUE(xdr_consumerhosts_reply(&x, table, &h));
    buf.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    EXPECT_LE(buf.size(), static_cast<size_t>(xdrsize_consumerhosts_reply(table)));

    {
        Decoded<xdr_chreply> d(buf);
        ASSERT_EQ(d->count, 2);
        std::map<std::string, std::set<std::string>> got;
        for (int i = 0; i < d->count; i++) {
            dak_consumerhosts &c = d->array[i];
            for (int j = 0; j < c.hostCount; j++) {
                got[c.consumerName].insert(c.hosts[j].hostName);
                EXPECT_STREQ(c.hosts[j].extra1, "x1");
                EXPECT_STREQ(c.hosts[j].extra4, "x4");
            }
            EXPECT_EQ(c.hostCount, std::string(c.consumerName) == "/a" ? 1 : 3);
        }
        EXPECT_EQ(got["/a"], (std::set<std::string>{"h1"}));
        EXPECT_EQ(got["/a/b"], (std::set<std::string>{"h2", "h3", "h4"}));
    }
    // The table's values own further tables and strings, so hashfree needs the collector's release
    // function for them.
    hashfree(table, freeCollected);
}

TEST(ConsumerHosts, EncoderRefusesOtherDirectionsAndMissingArguments)
{
    hash_t *table = hashmake(13);
    header h = peerHeader();
    char buf[64] = {};
    XDR x;
    for (xdr_op op : {XDR_DECODE, XDR_FREE}) {
        xdrmem_create(&x, buf, sizeof(buf), op);
        EXPECT_FALSE(xdr_consumerhosts_reply(&x, table, &h));
        xdr_destroy(&x);
    }
    xdrmem_create(&x, buf, sizeof(buf), XDR_ENCODE);
    EXPECT_FALSE(xdr_consumerhosts_reply(&x, nullptr, &h));
    EXPECT_FALSE(xdr_consumerhosts_reply(&x, table, nullptr));
    EXPECT_TRUE(xdr_consumerhosts_reply(&x, table, &h));  // an empty table is count 0
    // Two refused calls came before this one on the same stream; a position of 4 shows that they
    // wrote nothing.
    EXPECT_EQ(xdr_getpos(&x), 4u);
    xdr_destroy(&x);
    EXPECT_EQ(xdrsize_consumerhosts_reply(table), 4);
    EXPECT_EQ(xdrsize_consumerhosts_reply(nullptr), 0);
    hashfree(table, nullptr);
}

// dak_free_hocinfo frees the stored host records, the table and the record, and
// leaves every string to the collector: freeing them afterwards is no double free,
// and once they are freed nothing is left behind.
TEST(ConsumerHosts, FreeHocinfoLeavesTheStringsToTheCollector)
{
    // Hash entries come from a process-wide pool that grows on first use; fill it
    // before the heap is balanced.
    hash_t *warm = hashmake(13);
    hashinstall(warm, "k", nullptr);
    hashreffree(warm);
    kivtest::NoLeak noLeak;
    dak_hocinfo *info = newHocinfo("/a", {"h1", "h2"});
    std::vector<char *> texts;
    hash_walk_t w;
    // The addresses are noted now because the records holding them are about to be freed. Each
    // host adds name, extra1 and extra4 in that order, which the loop below relies on when it
    // steps by 3.
    hashwalkstart(info->hosts, &w);
    while (auto *host = static_cast<dak_host *>(hashwalk(&w)))
        for (char *t : {host->hostName, host->extra1, host->extra4})
            texts.push_back(t);
    hashwalkend(&w);
    ASSERT_EQ(texts.size(), 6u);
    char *name = info->consumerName;
    // The result is the old address, fit for comparison only, since the record is gone.
    EXPECT_EQ(dak_free_hocinfo(info), info);
    // Still the collector's and still readable.
    EXPECT_STREQ(name, "/a");
    for (size_t i = 0; i < texts.size(); i += 3) {
        EXPECT_TRUE(std::strcmp(texts[i], "h1") == 0 || std::strcmp(texts[i], "h2") == 0);
        EXPECT_STREQ(texts[i + 1], "x1");
        EXPECT_STREQ(texts[i + 2], "x4");
    }
    for (char *t : texts)
        std::free(t);
    std::free(name);
    EXPECT_EQ(dak_free_hocinfo(nullptr), nullptr);
}

TEST(ConsumerHosts, RecordsFollowTheHostVersionGates)
{
    dak_host hosts[2] = {{lit("h1"), 2, lit("e1"), lit("e2"), lit("e3"), lit("e4")},
                         {lit("h2"), 4, nullptr, nullptr, nullptr, nullptr}};
    dak_consumerhosts ch{lit("/c"), 2, hosts};
    // Version 6 carries no extra text, 7 adds extra1, and 9 adds the other three; 12 checks that
    // nothing changes after that.
    for (int version : {6, 7, 9, 12}) {
        SCOPED_TRACE("version " + std::to_string(version));
        Bytes body = encodeBody<xdr_dak_consumerhosts>(&ch, peerHeader(version));
        Decoded<xdr_dak_consumerhosts> d(body, version);
        ASSERT_EQ(d->hostCount, 2);
        EXPECT_EQ(d->hosts[0].slots, 2);
        EXPECT_STREQ(d->hosts[0].extra1, version >= 7 ? "e1" : nullptr);
        EXPECT_STREQ(d->hosts[0].extra3, version >= 9 ? "e3" : nullptr);
    }

    kivtest::NoLeak noLeak;
    ConsumerHostsReply src{&ch, 1};
    ConsumerHostsReply d{};
    ASSERT_TRUE(kivtest::decodeBody<xdr_chreply>(encodeBody<xdr_chreply>(&src), &d));
    EXPECT_EQ(dak_clear_consumerhosts_reply(&d.array, d.count), &d.array);
    EXPECT_EQ(d.array, nullptr);
    EXPECT_EQ(dak_clear_consumerhosts(nullptr), nullptr);

    // A negative count decodes as an empty reply and stays in the caller's count.
    ConsumerHostsReply neg{};
    ASSERT_TRUE(kivtest::decodeBody<xdr_chreply>(hex("FFFFFFFE"), &neg));
    EXPECT_EQ(neg.count, -2);
    EXPECT_EQ(neg.array, nullptr);
}

TEST(HostgroupHostile, EveryDecoderSurvivesTruncationAndInflatedCounts)
{
    using kivtest::checkHostileDecodes;
    dak_host hs[1] = {{lit("h"), 1, nullptr, nullptr, nullptr, nullptr}};
    dak_consumerhosts ch[2] = {{lit("c"), 1, hs}, {lit("d"), 1, hs}};
    // Hosts follow the count directly, without a length word of their own: consumer name at 0,
    // count at 8, host name at 12, slots at 20, then four empty extras at 24 to 36, 40 bytes in
    // all.
    checkHostileDecodes<xdr_dak_consumerhosts>(
        encodeBody<xdr_dak_consumerhosts>(&ch[0]),
        {.lengthWords = {0, 12, 24, 28, 32, 36}, .countWords = {8}});
    ConsumerHostsReply chr{ch, 2};
    // The same 40-byte records after the reply's count word, so the first record's offsets move by
    // 4 and the second's by 44: its host count is at 8 + 44 = 52.
    checkHostileDecodes<xdr_chreply>(
        encodeBody<xdr_chreply>(&chr),
        {.lengthWords = {4, 16, 28, 32, 36, 40, 44, 56, 68, 72, 76, 80},
         .countWords = {0, 12, 52},
         .zeroedAfterFailure = false});

    char *names[] = {lit("a"), lit("b")};
    kiv_hostgroupreq_t req{lit("rg1"), 2, names};
    checkHostileDecodes<xdr_dak_hostgroupreq>(encodeBody<xdr_dak_hostgroupreq>(&req),
                                              {.lengthWords = {0, 12, 20}, .countWords = {8}});
    // At version 8 the group name is all there is, so no count word is listed, and the check must
    // decode with the same version 8 header.
    checkHostileDecodes<xdr_dak_hostgroupreq>(
        encodeBody<xdr_dak_hostgroupreq>(&req, peerHeader(8)),
        {.lengthWords = {0}, .hdr = peerHeader(8)});

    checkHostileDecodes<xdr_dak_hostconf>(encodeBody<xdr_dak_hostconf>(&confHosts[0]),
                                          {.lengthWords = {0}});
    dak_hostgroupconf conf = fullConf();
    checkHostileDecodes<xdr_dak_hostgroupconf>(
        encodeBody<xdr_dak_hostgroupconf>(&conf),
        {.lengthWords = kConfLengths, .countWords = kConfCounts});
    dak_hostgroupinfo info{lit("g"), lit("h1 h2"), 1, 2, &conf};
    // The configuration starts at 28: group name 8, members "h1 h2" 12, two values of 4. The
    // entry's own strings at 0 and 8 are added after the shift so that they are not moved with it.
    std::vector<size_t> lengths = plus(kConfLengths, 28);
    lengths.push_back(0);
    lengths.push_back(8);
    checkHostileDecodes<xdr_dak_hostgroupinfo>(
        encodeBody<xdr_dak_hostgroupinfo>(&info),
        {.lengthWords = lengths, .countWords = plus(kConfCounts, 28)});
    HostgroupReply hgr{&info, 1};
    // In the reply an entry starts at 8, after the count at 0 and the element's length word at 4.
    // The configuration inside it therefore starts at 28 + 8 = 36.
    std::vector<size_t> replyLengths = plus(lengths, 8);
    replyLengths.push_back(4);
    std::vector<size_t> replyCounts = plus(kConfCounts, 36);
    replyCounts.push_back(0);
    checkHostileDecodes<xdr_hgreply>(encodeBody<xdr_hgreply>(&hgr),
                                     {.lengthWords = replyLengths,
                                      .countWords = replyCounts,
                                      .zeroedAfterFailure = false});
}
