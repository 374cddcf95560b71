// Administration messages of the load-information protocol: their wire forms, the
// password blocks, the live-host reply in both forms, the authenticated live
// configuration, the size routine, and hostile input for every decoder.
#include "baselib/zov/adminmsg.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "baselib/zov/zovcodec.h"
#include "tests/baselib/baselib_support.h"
#include "tests/baselib/fixtures/zovreplies.h"
#include "tests/sim/zovfixture.h"
#include "tests/wire/decode_check.h"

using kivtest::Bytes;
using kivtest::hex;
using kivtest::kivHeader;

namespace {

// Builders of each record over texts the test owns.
struct Texts {
    // The pointers lead into the strings of store, so a string must not be reallocated while a
    // record uses them. A copied Texts would still point into the strings of the object it was
    // copied from.
    std::vector<std::string> store;
    std::vector<char *> ptrs;
    explicit Texts(std::vector<std::string> t) : store(std::move(t))
    {
        // Runs over store and not over t, whose strings have been moved away by now.
        for (auto &s : store)
            ptrs.push_back(s.data());
    }
    char **data() { return ptrs.data(); }
    int size() const { return static_cast<int>(ptrs.size()); }
};

// The builders below take the count from names alone, so values must hold at least as many texts.
struct Pairs {
    Texts names{{"QRM_A", "QRM_B"}};
    Texts values{{"1", "two"}};
};

// The record borrows the arrays of p and owns nothing; p has to outlive it, and the free pass must
// not be run on it.
qrmUpdConf updConf(Pairs &p)
{
    return {p.names.size(), p.names.data(), p.values.data()};
}

qrmAddHost addHost(Pairs &p, char *name)
{
    return {name, p.names.size(), p.names.data(), p.values.data()};
}

qrmLiveConf liveConf(Pairs &p, char *object)
{
    return {3, 7, object, p.names.size(), p.names.data(), p.values.data()};
}

// Two 64-byte password blocks.
struct Passwords {
    // The initialiser zero-fills the rest of the array, so all 64 bytes are defined when the block
    // is encoded or compared.
    char old[USER_PASSWD_LEN] = "old secret";
    char fresh[USER_PASSWD_LEN] = "new secret";
    char user[4] = "ann";
    qrmAuth auth{};
    // The record points into this object, its auth included, so a change to auth after the call is
    // still seen through a record made earlier.
    userPasswd rec() { return {user, old, fresh, &auth}; }
};

// Builds the expected wire text of one password block: the length word 00000040, which is 64, then
// the text and zeros up to 64 bytes. For "old secret" that is 10 characters and 54 zeros.
std::string block(const char *text)
{
    std::string hexText = "00000040";
    char buf[USER_PASSWD_LEN] = {};
    std::memcpy(buf, text, strnlen(text, sizeof buf));
    for (unsigned char c : buf) {
        char b[3];
        snprintf(b, sizeof b, "%02X", c);
        hexText += b;
    }
    return hexText;
}

// The live-host reply with the kept blocks of its host part released on the free
// pass, for the heap accounting of the hostile-decode check.
bool_t liveReleased(XDR *xdrs, liveHostReplay *r, KIVHeader *hdr)
{
    bool_t ok = xdr_liveHostReplay(xdrs, r, hdr);
    // A failed decode is cleaned up as well as a free pass, because it may stop after the blocks
    // were made. After a successful decode they stay until the reply is freed.
    if (xdrs->x_op == XDR_FREE || !ok) {
        kiv::zov::releaseHostInfoBlock();
        kiv::zov::releaseShortTables();
    }
    return ok;
}

Bytes joined(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Frees a decoded record by running its own codec in the free pass, so the codec under test also
// proves that it clears what it allocated. Use it on decoded records, not on those built from
// Texts.
template <auto Codec, class R>
void release(R *r)
{
    KIVHeader h = kivHeader();
    xdr_qrmfree(&kiv::xdrProc<Codec>, r, &h);
}

}  // namespace

TEST(AdminMsg, PairRecordsWireForm)
{
    Pairs p;
    qrmUpdConf conf = updConf(p);
    // The count comes first, then name and value in turn. Each text is a length without the
    // terminator and its bytes, padded to a multiple of four: "QRM_A" is length 5, five bytes and
    // three zeros.
    Bytes pairs = hex("00000002 00000005 51524D5F 41000000 00000001 31000000"
                      " 00000005 51524D5F 42000000 00000003 74776F00");
    EXPECT_EQ(kivtest::encodeBody<xdr_qrmUpdConf>(&conf), pairs);
    char host[] = "h1";
    qrmAddHost add = addHost(p, host);
    Bytes addWire = kivtest::encodeBody<xdr_qrmAddHost>(&add);
    // "h1" takes 8 bytes, a length word and two characters with two bytes of padding; the pairs
    // follow in the same form as above.
    EXPECT_EQ(Bytes(addWire.begin(), addWire.begin() + 8), hex("00000002 68310000"));
    EXPECT_EQ(Bytes(addWire.begin() + 8, addWire.end()), pairs);
    char object[] = "q1";
    qrmLiveConf lc = liveConf(p, object);
    Bytes lcWire = kivtest::encodeBody<xdr_qrmLiveConf>(&lc);
    // Two numbers, the object's length and its padded text make 16 bytes before the pairs.
    EXPECT_EQ(Bytes(lcWire.begin(), lcWire.begin() + 16), hex("00000003 00000007 00000002 71310000"));
    EXPECT_EQ(Bytes(lcWire.begin() + 16, lcWire.end()), pairs);

    // Zeroed so that the decoder allocates the texts and arrays itself; a pointer already set
    // would be taken as the caller's memory.
    qrmLiveConf back{};
    ASSERT_TRUE(kivtest::decodeBody<xdr_qrmLiveConf>(lcWire, &back));
    EXPECT_EQ(back.kind, 3);
    EXPECT_EQ(back.subKind, 7);
    EXPECT_STREQ(back.objectName, "q1");
    ASSERT_EQ(back.nPairs, 2);
    EXPECT_STREQ(back.names[1], "QRM_B");
    EXPECT_STREQ(back.values[1], "two");
    release<xdr_qrmLiveConf>(&back);
    // The free pass also resets the pointer and the count, so the record can be reused or freed
    // again without touching old memory.
    EXPECT_EQ(back.names, nullptr);
    EXPECT_EQ(back.nPairs, 0);

    Texts admins({"root", "ops"});
    qrmUpdAdmins adm{admins.size(), admins.data()};
    EXPECT_EQ(kivtest::encodeBody<xdr_qrmUpdAdmins>(&adm),
              hex("00000002 00000004 726F6F74 00000003 6F707300"));
    qrmRemoveHost rem{host};
    EXPECT_EQ(kivtest::encodeBody<xdr_qrmRemoveHost>(&rem), hex("00000002 68310000"));
    // reserved gets a real address, so the expected bytes, which hold the name and value alone,
    // show that it is left out.
    kivEzovEnv env{&env, p.names.data()[0], p.values.data()[0]};
    EXPECT_EQ(kivtest::encodeBody<xdr_kivEzovEnv>(&env), hex("00000005 51524D5F 41000000 00000001 31000000"));
    kivEzovEnv envBack{&envBack, nullptr, nullptr};
    ASSERT_TRUE(kivtest::decodeBody<xdr_kivEzovEnv>(kivtest::encodeBody<xdr_kivEzovEnv>(&env), &envBack));
    EXPECT_EQ(envBack.reserved, &envBack);  // not transmitted, left alone
    EXPECT_STREQ(envBack.value, "1");
    release<xdr_kivEzovEnv>(&envBack);
}

TEST(AdminMsg, NullTextsCannotBeEncoded)
{
    Pairs p;
    char host[] = "h1";
    auto fails = [](auto codecResult) { return !codecResult; };
    // Runs an encoder by hand to get its bare result. The 4096 bytes are far more than these
    // records need, so a failure cannot come from lack of room.
    auto encodes = [](auto fn) {
        Bytes buf(4096);
        XDR x;
        xdrmem_create(&x, reinterpret_cast<char *>(buf.data()), 4096, XDR_ENCODE);
        KIVHeader h = kivHeader();
        bool ok = fn(&x, &h);
        xdr_destroy(&x);
        return ok;
    };
    // The second name is the null one, so the encoder has already written a good pair when it
    // meets the fault.
    p.names.ptrs[1] = nullptr;
    qrmUpdConf conf = updConf(p);
    EXPECT_TRUE(fails(encodes([&](XDR *x, KIVHeader *h) { return xdr_qrmUpdConf(x, &conf, h); })));
    // Restored because the following cases share p; each must fail for its own null and not for
    // this one.
    p.names.ptrs[1] = p.names.store[1].data();
    qrmAddHost add = addHost(p, nullptr);
    EXPECT_TRUE(fails(encodes([&](XDR *x, KIVHeader *h) { return xdr_qrmAddHost(x, &add, h); })));
    qrmLiveConf lc = liveConf(p, nullptr);
    EXPECT_TRUE(fails(encodes([&](XDR *x, KIVHeader *h) { return xdr_qrmLiveConf(x, &lc, h); })));
    kivEzovEnv env{nullptr, host, nullptr};
    EXPECT_TRUE(fails(encodes([&](XDR *x, KIVHeader *h) { return xdr_kivEzovEnv(x, &env, h); })));
    // A count without its arrays, and the calls that need a header.
    qrmUpdConf noArrays{2, nullptr, nullptr};
    EXPECT_TRUE(fails(encodes([&](XDR *x, KIVHeader *h) { return xdr_qrmUpdConf(x, &noArrays, h); })));
    // A complete record again, so the missing header is the sole reason for the next failure.
    lc = liveConf(p, host);
    EXPECT_TRUE(fails(encodes([&](XDR *x, KIVHeader *) { return xdr_qrmLiveConf(x, &lc, nullptr); })));
    EXPECT_TRUE(fails(encodes([&](XDR *x, KIVHeader *h) { return xdr_zovHostAnnReq(x, nullptr, h); })));
}

TEST(AdminMsg, PasswordBlocksAlwaysTravelAs64Bytes)
{
    Passwords pw;
    userPasswd up = pw.rec();
    Bytes wire = kivtest::encodeBody<xdr_userPasswd>(&up);
    // Name, old password and new password, each block in full length whatever the size of its
    // text: 8 + 68 + 68 bytes.
    EXPECT_EQ(wire, hex("00000003 616E6E00" + block("old secret") + block("new secret")));

    userPasswd back{};
    ASSERT_TRUE(kivtest::decodeBody<xdr_userPasswd>(wire, &back));
    EXPECT_STREQ(back.userName, "ann");
    ASSERT_NE(back.passwd, nullptr);
    EXPECT_EQ(std::memcmp(back.passwd, pw.old, USER_PASSWD_LEN), 0);
    EXPECT_EQ(std::memcmp(back.newPasswd, pw.fresh, USER_PASSWD_LEN), 0);
    release<xdr_userPasswd>(&back);
    EXPECT_EQ(back.passwd, nullptr);
    EXPECT_EQ(back.newPasswd, nullptr);

    // A shorter block from a peer arrives in a block of 64 bytes, zero-filled; one
    // longer than 64 is refused. A block the caller gives is filled in place.
    userPasswd shortBlocks{};
    char given[USER_PASSWD_LEN];
    // Filled with a non-zero byte, so the zero found after "q" must have been written by the
    // decoder.
    std::memset(given, 'x', sizeof given);
    // One pointer is set and the other left null, which covers both ways in a single decode:
    // passwd is allocated, newPasswd is filled where it is.
    shortBlocks.newPasswd = given;
    ASSERT_TRUE(kivtest::decodeBody<xdr_userPasswd>(hex("00000001 61000000 00000002 70770000 00000001 71000000"),
                                                    &shortBlocks));
    EXPECT_EQ(std::string(shortBlocks.passwd, 4), std::string("pw\0\0", 4));
    EXPECT_EQ(shortBlocks.passwd[USER_PASSWD_LEN - 1], '\0');
    EXPECT_EQ(shortBlocks.newPasswd, given);
    EXPECT_EQ(std::string(given, 2), std::string("q\0", 2));
    // Freed piece by piece, since the free pass would also take newPasswd, and that points to an
    // array on the stack.
    std::free(shortBlocks.userName);
    // The password is wiped while the block is still owned; explicit_bzero is used because a plain
    // memset before free may be optimised away.
    explicit_bzero(shortBlocks.passwd, USER_PASSWD_LEN);
    std::free(shortBlocks.passwd);
    userPasswd tooLong{};
    // 0x41 is 65, one over the limit. The 68 bytes behind it are 65 rounded up to a multiple of
    // four, so the refusal comes from the limit and not from input that ends early. The user name
    // decoded before it must be gone as well.
    EXPECT_FALSE(kivtest::decodeBody<xdr_userPasswd>(joined(hex("00000001 61000000 00000041"), Bytes(68, 0)), &tooLong));
    EXPECT_EQ(tooLong.userName, nullptr);
    EXPECT_EQ(tooLong.passwd, nullptr);

    // With authentication the block follows the two passwords.
    pw.auth.uid = 1234;
    pw.auth.kind = QRM_AUTH_NONE;
    userPasswd withAuth = pw.rec();
    Bytes authWire = kivtest::encodeBody<xdr_userPasswdWithAuth>(&withAuth);
    // The front is compared byte for byte with the plain form; the authentication part is checked
    // by decoding it.
    EXPECT_EQ(Bytes(authWire.begin(), authWire.begin() + static_cast<long>(wire.size())), wire);
    userPasswd authBack{};
    ASSERT_TRUE(kivtest::decodeBody<xdr_userPasswdWithAuth>(authWire, &authBack));
    ASSERT_NE(authBack.auth, nullptr);
    EXPECT_EQ(authBack.auth->uid, 1234);
    release<xdr_userPasswdWithAuth>(&authBack);
    EXPECT_EQ(authBack.auth, nullptr);
}

// The status chooses what follows it: 16 is followed by the error text, 0 by a complete host
// reply. The reader therefore has to know the status before it can interpret the rest.
TEST(AdminMsg, LiveHostReplyCarriesErrorTextOrHostReply)
{
    char text[] = "no such host";
    liveHostReplay err{};
    err.status = 16;
    err.errMsg = text;
    EXPECT_EQ(kivtest::encodeBody<xdr_liveHostReplay>(&err), hex("00000010 0000000C 6E6F2073 75636820 686F7374"));

    kivtest::HostReplyFixture f;
    f.add("hostA");
    f.add("hostB", HINFO_CAP64);
    hostInfoReply hr = f.reply();
    liveHostReplay ok{};
    ok.status = 0;
    ok.hostReply = &hr;
    Bytes wire = kivtest::encodeBody<xdr_liveHostReplay>(&ok);
    Bytes alone = kivtest::encodeBody<xdr_hostInfoReply>(&hr);
    // The host part is the same as a host reply encoded alone, so the two codecs must change
    // together.
    EXPECT_EQ(wire, joined(hex("00000000"), alone));

    liveHostReplay back{};
    ASSERT_TRUE(kivtest::decodeBody<xdr_liveHostReplay>(wire, &back));
    ASSERT_NE(back.hostReply, nullptr);
    ASSERT_EQ(back.hostReply->nHosts, 2);
    EXPECT_STREQ(back.hostReply->hosts[1].hostName, "hostB");
    EXPECT_EQ(back.hostReply->hosts[1].capacity1, 1001);
    release<xdr_liveHostReplay>(&back);
    EXPECT_EQ(back.hostReply, nullptr);

    // A host part that does not decode leaves no reply behind.
    liveHostReplay cut{};
    // The last 8 bytes are missing, so the decode fails inside the host part after the status and
    // some of the reply have been read.
    EXPECT_FALSE(kivtest::decodeBody<xdr_liveHostReplay>(Bytes(wire.begin(), wire.end() - 8), &cut));
    EXPECT_EQ(cut.hostReply, nullptr);
    // The decoder keeps these blocks outside the reply, and the plain free pass above does not
    // give them back. They are dropped here so that the heap accounting below starts without them.
    kiv::zov::releaseHostInfoBlock();
    kiv::zov::releaseShortTables();

    kivtest::HostileCheckFor<KIVHeader> check;
    // Byte 4, just after the status word, holds the length of the error text.
    check.lengthWords = {4};
    kivtest::checkHostileDecodes<xdr_liveHostReplay>(kivtest::encodeBody<xdr_liveHostReplay>(&err), check);
    // Goes through the wrapper and not the codec itself, because the kept blocks would otherwise
    // look like leaked memory.
    kivtest::checkHostileDecodes<liveReleased>(wire, kivtest::HostileCheckFor<KIVHeader>{});
}

TEST(AdminMsg, HostAnnouncement)
{
    Texts names({"a", "abcd"});
    zovHostAnnReq req{names.size(), names.data(), 9};
    // An upper bound for the buffer and not the exact length: the wire form below takes 4 + 4 + 8
    // + 8 = 24 bytes.
    EXPECT_EQ(xdrsize_zovHostAnnReq(&req), 28);
    EXPECT_EQ(xdrsize_zovHostAnnReq(nullptr), 0);
    Bytes wire = kivtest::encodeBody<xdr_zovHostAnnReq>(&req);
    // The option travels directly after the count, before the names, although the structure has it
    // last.
    EXPECT_EQ(wire, hex("00000002 00000009 00000001 61000000 00000004 61626364"));
    EXPECT_LE(wire.size(), 28u);
    zovHostAnnReq back{};
    ASSERT_TRUE(kivtest::decodeBody<xdr_zovHostAnnReq>(wire, &back));
    EXPECT_EQ(back.option, 9);
    ASSERT_EQ(back.nHosts, 2);
    EXPECT_STREQ(back.hostNames[1], "abcd");
    release<xdr_zovHostAnnReq>(&back);
    EXPECT_EQ(back.hostNames, nullptr);
}

TEST(AdminMsg, AuthenticatedLiveConfigurationStartsWithThisHostsBlock)
{
    kivtest::ZovCluster cluster;  // the name service, with this host zova
    Pairs p;
    char object[] = "q1";
    qrmLiveConf lc = liveConf(p, object);
    Bytes wire = kivtest::encodeBody<xdr_qrmLiveConf_auth>(&lc);
    Bytes plain = kivtest::encodeBody<xdr_qrmLiveConf>(&lc);
    // Must hold before the front is cut off: with a shorter wire the subtraction below would step
    // before the start of the buffer.
    ASSERT_GT(wire.size(), plain.size());
    // The front decodes as an authentication block of this process.
    Bytes front(wire.begin(), wire.end() - static_cast<long>(plain.size()));
    qrmAuth auth{};
    u_int used = 0;
    ASSERT_TRUE(kivtest::decodeBody<xdr_qrmAuth>(front, &auth, kivHeader(), &used));
    // The block has to use up the whole front, which proves that nothing lies between it and the
    // configuration.
    EXPECT_EQ(used, front.size());
    EXPECT_EQ(auth.uid, static_cast<int>(getuid()));
    EXPECT_EQ(auth.gid, static_cast<int>(getgid()));
    release<xdr_qrmAuth>(&auth);
    EXPECT_EQ(Bytes(wire.end() - static_cast<long>(plain.size()), wire.end()), plain);

    qrmLiveConf back{};
    // The decoder reads past the authentication block by itself; the record returned holds the
    // configuration alone.
    ASSERT_TRUE(kivtest::decodeBody<xdr_qrmLiveConf_auth>(wire, &back));
    EXPECT_STREQ(back.objectName, "q1");
    EXPECT_EQ(back.nPairs, 2);
    release<xdr_qrmLiveConf_auth>(&back);
}

TEST(AdminMsg, HostileDecodes)
{
    Pairs p;
    char host[] = "h1";
    qrmUpdConf conf = updConf(p);
    // The numbers are byte offsets into the encoded record. The count is at 0 and the first name's
    // length at 4; each next length lies one word plus the padded text further on: 4 + 4 + 8 = 16,
    // 16 + 4 + 4 = 24, 24 + 4 + 8 = 36. A change to the sample texts moves them.
    kivtest::checkHostileDecodes<xdr_qrmUpdConf>(kivtest::encodeBody<xdr_qrmUpdConf>(&conf),
                                                 {.lengthWords = {4, 16, 24, 36}, .countWords = {0}});
    Texts admins({"root", "ops"});
    qrmUpdAdmins adm{admins.size(), admins.data()};
    kivtest::checkHostileDecodes<xdr_qrmUpdAdmins>(kivtest::encodeBody<xdr_qrmUpdAdmins>(&adm),
                                                   {.lengthWords = {4, 12}, .countWords = {0}});
    qrmAddHost add = addHost(p, host);
    kivtest::checkHostileDecodes<xdr_qrmAddHost>(kivtest::encodeBody<xdr_qrmAddHost>(&add),
                                                 {.lengthWords = {0, 12}, .countWords = {8}});
    qrmRemoveHost rem{host};
    kivtest::checkHostileDecodes<xdr_qrmRemoveHost>(kivtest::encodeBody<xdr_qrmRemoveHost>(&rem),
                                                    {.lengthWords = {0}});
    char object[] = "q1";
    qrmLiveConf lc = liveConf(p, object);
    // Here two numbers come first, so the object's length is at 8, the count at 16 and the first
    // name's length at 20.
    kivtest::checkHostileDecodes<xdr_qrmLiveConf>(kivtest::encodeBody<xdr_qrmLiveConf>(&lc),
                                                  {.lengthWords = {8, 20}, .countWords = {16}});
    kivEzovEnv env{nullptr, p.names.data()[0], p.values.data()[0]};
    kivtest::checkHostileDecodes<xdr_kivEzovEnv>(kivtest::encodeBody<xdr_kivEzovEnv>(&env),
                                                 {.lengthWords = {0, 12}});
    Texts names({"a", "abcd"});
    zovHostAnnReq ann{names.size(), names.data(), 1};
    // The option occupies byte 4, so the first name's length is at 8 and the second at 16.
    kivtest::checkHostileDecodes<xdr_zovHostAnnReq>(kivtest::encodeBody<xdr_zovHostAnnReq>(&ann),
                                                    {.lengthWords = {8, 16}, .countWords = {0}});
    Passwords pw;
    userPasswd up = pw.rec();
    // The name takes the first 8 bytes; the old block is a length word and 64 bytes, which puts
    // the second block's length at 8 + 68 = 76.
    kivtest::checkHostileDecodes<xdr_userPasswd>(kivtest::encodeBody<xdr_userPasswd>(&up),
                                                 {.lengthWords = {0, 8, 76}});
    // up was made earlier but points to this auth, so the setting reaches the encoding below
    // without a new record.
    pw.auth.kind = QRM_AUTH_NONE;
    kivtest::checkHostileDecodes<xdr_userPasswdWithAuth>(kivtest::encodeBody<xdr_userPasswdWithAuth>(&up),
                                                         {.lengthWords = {0, 8, 76}});
}
