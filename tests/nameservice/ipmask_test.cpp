#include "nameservice/ipmask.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "foundation/libthread.h"
#include "nameservice/sockaddr.h"
#include "tests/nameservice/nstest.h"

using nstest::addrs;
using nstest::canons;
using nstest::freeList;
using nstest::makeList;
using nstest::makeNamedList;
using Strings = std::vector<std::string>;

TEST(IpMask, WordSplitting)
{
    char w[8];
    // The call copies one word into w and returns the start of the next one, or null when the word
    // was the last. The last word is therefore delivered together with the null, and a loop that
    // tests the pointer first would lose it.
    const char *p = getNextHostMask("ab cd", w, sizeof(w));
    EXPECT_STREQ(w, "ab");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "cd");
    EXPECT_EQ(getNextHostMask(p, w, sizeof(w)), nullptr);
    EXPECT_STREQ(w, "cd");
    // A word too long for the buffer in the middle gives an empty word; at the end
    // it is cut.
    p = getNextHostMask("abcdefghij x", w, sizeof(w));
    EXPECT_STREQ(w, "");
    EXPECT_STREQ(p, "x");
    EXPECT_EQ(getNextHostMask("abcdefghij", w, sizeof(w)), nullptr);
    // Eight bytes hold seven characters and the terminator.
    EXPECT_STREQ(w, "abcdefg");
    EXPECT_EQ(getNextHostMask(nullptr, w, sizeof(w)), nullptr);
}

TEST(IpMask, PrefixLengths)
{
    // The digits are read as decimal, so 032 is 32 and not an octal 26, and nothing after the
    // slash means 0. Signs, blanks, trailing letters, values above 32 and numbers too large for an
    // integer are all refused.
    struct {
        const char *word;
        int rc;
        int bits;
        // The word as the call leaves it: the slash and the length are cut off on success, and the
        // text stays whole on failure.
        const char *rest;
    } cases[] = {
        {"10.0.0.0/8", 0, 8, "10.0.0.0"}, {"10.0.0.0/32", 0, 32, "10.0.0.0"}, {"x/", 0, 0, "x"},
        {"x/032", 0, 32, "x"},          {"x/33", -1, 0, "x/33"},          {"x/-1", -1, 0, "x/-1"},
        {"x/+8", -1, 0, "x/+8"},          {"x/8a", -1, 0, "x/8a"},          {"x/ 8", -1, 0, "x/ 8"},
        {"10.0.0.0", -1, 0, "10.0.0.0"},  {"x/99999999999999999999", -1, 0, "x/99999999999999999999"},
    };
    for (auto &c : cases) {
        // The call writes into its argument, so each row works on a copy.
        char w[64];
        strcpy(w, c.word);
        unsigned char bits = 0;
        EXPECT_EQ(getmaskbits(w, &bits), c.rc) << c.word;
        EXPECT_STREQ(w, c.rest) << c.word;
        if (c.rc == 0) {
            EXPECT_EQ(bits, c.bits) << c.word;
        }
    }
    // Empty text counts as digits, just as the empty length in "x/" is accepted above.
    EXPECT_EQ(hqy_isdigitstr(""), 1);
    EXPECT_EQ(hqy_isdigitstr("0123"), 1);
    EXPECT_EQ(hqy_isdigitstr("1a"), 0);
    EXPECT_EQ(hqy_isdigitstr(nullptr), 0);
}

TEST(IpMask, Validation)
{
    // Validation is all or nothing: one bad word fails the whole text. Words must be separated by
    // exactly one blank with none at either end, each needs a prefix length, and an IPv6 word is
    // refused.
    struct {
        const char *text;
        int rc;
    } cases[] = {
        {"192.168.0.0/16 10.0.0.0/8", 0},
        {"172.16.0.0/12", 0},
        {"0.0.0.0/0", 0},
        {"10.1/16", -1},  // the platform parser accepts it, but it has two parts
        {"10.0.0.0/8 ", -1},
        {"10.0.0.0/8  172.16.0.0/12", -1},
        {" 10.0.0.0/8", -1},
        {"", -1},
        {"10.0.0.0/33", -1},
        {"10.0.0.0", -1},
        {"10.0.0.0/8 x.y.z.w/8", -1},
        {"192.168.0.0/16 2001:db8::/32 10.0.0.0/8", -1},
    };
    for (auto &c : cases)
        EXPECT_EQ(hqy_validatemask(c.text), c.rc) << '"' << c.text << '"';
    // Null passes while empty text fails: having no mask at all is a valid setting.
    EXPECT_EQ(hqy_validatemask(nullptr), 0);

    char a[] = "1.2.3.4", b[] = "10.1.2", c[] = "1..2.3.4";
    EXPECT_EQ(hqy_simplecheckmask(a), 0);
    EXPECT_EQ(hqy_simplecheckmask(b), -1);
    EXPECT_EQ(hqy_simplecheckmask(c), 0);  // empty parts are not counted
    EXPECT_EQ(hqy_simplecheckmask(nullptr), -1);

    char w[] = "10.1.0.0/16";
    ip_mask m;
    ASSERT_EQ(dottedQuadWithMaskToIP(w, &m), 0);
    EXPECT_EQ(m.addr.ss_family, AF_INET);
    EXPECT_EQ(m.bits, 16);
    EXPECT_EQ(nstest::addrText(reinterpret_cast<sockaddr *>(&m.addr)), "10.1.0.0");
    // The length 8 is fine here; it is the address part that fails to parse.
    char bad[] = "nohost/8";
    EXPECT_EQ(dottedQuadWithMaskToIP(bad, &m), -1);
    EXPECT_EQ(dottedQuadWithMaskToIP(nullptr, &m), -1);
}

TEST(IpMask, ParsedListSkipsBadWordsAndStopsAtAnEmptyOne)
{
    ip_mask_list *l = nullptr;
    // Unlike hqy_validatemask(), the list parser drops the word it cannot read and keeps the rest,
    // so three words give a count of 2.
    ASSERT_EQ(hqy_init_ip_mask_list("10.0.0.0/8 bad 192.168/16", &l), 0);
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(l->count, 2);
    EXPECT_EQ(nstest::addrText(reinterpret_cast<sockaddr *>(&l->items[0].addr)), "10.0.0.0");
    // Any text the platform's IPv4 parser reads will do here: 192.168 is 192.0.0.168.
    EXPECT_EQ(nstest::addrText(reinterpret_cast<sockaddr *>(&l->items[1].addr)), "192.0.0.168");
    EXPECT_EQ(l->items[1].bits, 16);
    EXPECT_EQ(hqy_free_ip_mask_list(l), 0);

    // The two blanks enclose an empty word, which ends the parsing, so the second mask is not
    // reached and the count is 1.
    ASSERT_EQ(hqy_init_ip_mask_list("10.0.0.0/8  192.168.0.0/16", &l), 0);
    EXPECT_EQ(l->count, 1);
    hqy_free_ip_mask_list(l);

    // A marker value that is not dereferenced. It shows that null text reports success without
    // writing the output, so a caller must set the pointer beforehand.
    ip_mask_list *untouched = reinterpret_cast<ip_mask_list *>(0x1);
    EXPECT_EQ(hqy_init_ip_mask_list(nullptr, &untouched), 0);
    EXPECT_EQ(untouched, reinterpret_cast<ip_mask_list *>(0x1));
    EXPECT_EQ(hqy_init_ip_mask_list("10.0.0.0/8", nullptr), -1);
    EXPECT_EQ(hqy_free_ip_mask_list(nullptr), -1);
}

TEST(IpMask, PrefixMatching)
{
    auto v4 = [](const char *t) {
        struct in_addr a;
        inet_pton(AF_INET, t, &a);
        return a;
    };
    auto v6 = [](const char *t) {
        struct in6_addr a;
        inet_pton(AF_INET6, t, &a);
        return a;
    };
    // In the second byte 16 is 00010000, 31 is 00011111 and 32 is 00100000. A 12-bit prefix covers
    // the first byte and the upper four bits of the second, so 172.31 matches 172.16 and 172.32
    // does not.
    struct in_addr a = v4("172.31.255.255"), m = v4("172.16.0.0"), b = v4("172.32.0.0");
    EXPECT_EQ(ismaskedv4ip(&a, &m, 12), 1);
    EXPECT_EQ(ismaskedv4ip(&b, &m, 12), 0);
    // With zero bits there is nothing to compare, so every address of the family matches.
    EXPECT_EQ(ismaskedv4ip(&b, &m, 0), 1);
    EXPECT_EQ(ismaskedv4ip(&a, &a, 32), 1);
    // 254 and 255 differ in the last bit alone, so these two addresses match on 31 bits and differ
    // on 32.
    struct in_addr a1 = v4("172.31.255.254");
    EXPECT_EQ(ismaskedv4ip(&a1, &a, 32), 0);
    EXPECT_EQ(ismaskedv4ip(&a1, &a, 31), 1);

    struct in6_addr p = v6("2001:db8::"), in = v6("2001:db8:1::5"), out = v6("2001:db9::5");
    EXPECT_EQ(ismaskedv6ip(&in, &p, 32), 1);
    EXPECT_EQ(ismaskedv6ip(&out, &p, 32), 0);
    EXPECT_EQ(ismaskedv6ip(&out, &p, 0), 1);
    EXPECT_EQ(ismaskedv6ip(&out, &p, 28), 1);  // 0x...db8 and 0x...db9 differ in bit 32
    EXPECT_EQ(ismaskedv6ip(&out, &p, 31), 1);

    struct addrinfo *n4 = makeList(Strings{"10.0.0.1"}), *n6 = makeList(Strings{"::1"});
    // Zero bits would match anything, so the 0 here can come only from the difference in family.
    EXPECT_EQ(is_applicable_mask(n4, n6, 0), 0);  // families differ
    EXPECT_EQ(is_applicable_mask(n4, n4, 32), 1);
    freeList(n4);
    freeList(n6);
}

TEST(IpMask, AddressListMovesTheFirstNodeInListOrderThatMatches)
{
    struct addrinfo *l = makeList(Strings{"172.16.0.1", "10.1.1.1", "192.168.1.1"});
    EXPECT_EQ(hqy_reorderaddrinfobymask(&l, "192.168.0.0/16 10.0.0.0/8"), 1);
    EXPECT_EQ(addrs(l), (Strings{"10.1.1.1", "172.16.0.1", "192.168.1.1"}));
    EXPECT_EQ(hqy_reorderaddrinfobymask(&l, "0.0.0.0/0"), 1);  // first already matches
    EXPECT_EQ(addrs(l), (Strings{"10.1.1.1", "172.16.0.1", "192.168.1.1"}));
    EXPECT_EQ(hqy_reorderaddrinfobymask(&l, "192.168.1.1/32"), 1);
    EXPECT_EQ(addrs(l), (Strings{"192.168.1.1", "10.1.1.1", "172.16.0.1"}));
    // None of the three words can match: the first and the last cover other networks, and bad/8
    // has no address. The list stays as it was.
    EXPECT_EQ(hqy_reorderaddrinfobymask(&l, "11.0.0.0/8 bad/8 12.0.0.0/99"), 0);
    EXPECT_EQ(hqy_reorderaddrinfobymask(&l, nullptr), 0);
    EXPECT_EQ(addrs(l), (Strings{"192.168.1.1", "10.1.1.1", "172.16.0.1"}));
    freeList(l);

    l = makeList(Strings{"10.0.0.1", "2001:db9::5", "2001:db8:1::5"});
    // An IPv6 mask passes over the IPv4 node and over 2001:db9::5, which differs within the first
    // 32 bits.
    EXPECT_EQ(hqy_reorderaddrinfobymask(&l, "2001:db8::/32"), 1);
    EXPECT_EQ(addrs(l), (Strings{"2001:db8:1::5", "10.0.0.1", "2001:db9::5"}));
    freeList(l);
}

TEST(IpMask, ParsedMaskListReordering)
{
    ip_mask_list *masks = nullptr;
    ASSERT_EQ(hqy_init_ip_mask_list("192.168.0.0/16 10.0.0.0/8", &masks), 0);
    struct addrinfo *l = makeList(Strings{"172.16.0.1", "10.1.1.1", "192.168.1.1"});
    // The results seen here are 1 when a matching address is now first, 0 when none of several
    // matches, 2 when a single address does not match, and 3 when there are no masks. The text
    // form above answers 0, not 3, for null.
    EXPECT_EQ(hqy_reorderaddrinfobymask2(&l, masks), 1);
    EXPECT_EQ(addrs(l), (Strings{"10.1.1.1", "172.16.0.1", "192.168.1.1"}));
    EXPECT_EQ(hqy_reorderaddrinfobymask2(&l, nullptr), 3);
    freeList(l);
    l = makeList(Strings{"172.16.0.1"});
    EXPECT_EQ(hqy_reorderaddrinfobymask2(&l, masks), 2);
    freeList(l);
    l = makeList(Strings{"172.16.0.1", "172.16.0.2"});
    EXPECT_EQ(hqy_reorderaddrinfobymask2(&l, masks), 0);
    freeList(l);

    // Host entries: the matching address trades places with the first.
    struct in_addr a[3];
    inet_pton(AF_INET, "172.16.0.1", &a[0]);
    inet_pton(AF_INET, "172.16.0.2", &a[1]);
    inet_pton(AF_INET, "10.9.9.9", &a[2]);
    // The entries point into a[], so the swap exchanges pointers and leaves the addresses
    // themselves in place.
    char *list[4] = {reinterpret_cast<char *>(&a[0]), reinterpret_cast<char *>(&a[1]),
                     reinterpret_cast<char *>(&a[2]), nullptr};
    struct hostent h;
    memset(&h, 0, sizeof(h));
    h.h_addrtype = AF_INET;
    h.h_length = 4;
    h.h_addr_list = list;
    EXPECT_EQ(hqy_reorderaddrlistbymask(&h, "10.0.0.0/8"), 1);
    EXPECT_EQ(list[0], reinterpret_cast<char *>(&a[2]));
    EXPECT_EQ(list[2], reinterpret_cast<char *>(&a[0]));
    EXPECT_EQ(hqy_reorderaddrlistbymask(&h, "11.0.0.0/8"), 0);
    EXPECT_EQ(hqy_reorderaddrlistbymask(&h, nullptr), 3);
    EXPECT_EQ(hqy_reorderaddrlistbymask2(&h, masks), 1);  // 10.9.9.9 already first
    EXPECT_EQ(hqy_reorderaddrlistbymask2(&h, nullptr), 3);
    list[1] = nullptr;
    EXPECT_EQ(hqy_reorderaddrlistbymask(&h, "11.0.0.0/8"), 2);
    EXPECT_EQ(hqy_reorderaddrlistbymask2(&h, masks), 1);
    hqy_free_ip_mask_list(masks);
}

TEST(IpMask, FamilyOrderingMovesTheFirstCanonicalName)
{
    controlSupport4IPv6(1);
    kiv::ns::familyProbesSet(1, 1);  // both families usable
    struct addrinfo *l = makeNamedList({{"10.0.0.1", "host-a"}, {"2001:db8::2", ""}, {"10.0.0.3", ""}});
    EXPECT_EQ(hqy_reorderByOptions(&l, 1), &l);
    EXPECT_EQ(addrs(l), (Strings{"2001:db8::2", "10.0.0.1", "10.0.0.3"}));
    // The node that becomes first receives the canonical name, and the node that had it keeps it,
    // so the name now appears twice.
    EXPECT_EQ(canons(l), (Strings{"host-a", "host-a", ""}));
    EXPECT_EQ(hqy_reorderByOptions(&l, 0), &l);
    // The IPv4 nodes come forward without changing places among themselves.
    EXPECT_EQ(addrs(l), (Strings{"10.0.0.1", "10.0.0.3", "2001:db8::2"}));
    EXPECT_EQ(canons(l), (Strings{"host-a", "", "host-a"}));
    freeList(l);

    // Only IPv4 usable: IPv4 first whatever the option.
    kiv::ns::familyProbesSet(1, 0);
    l = makeNamedList({{"2001:db8::2", "six"}, {"10.0.0.1", ""}});
    hqy_reorderByOptions(&l, 1);
    EXPECT_EQ(addrs(l), (Strings{"10.0.0.1", "2001:db8::2"}));
    EXPECT_EQ(canons(l), (Strings{"six", "six"}));
    freeList(l);
    EXPECT_EQ(hqy_reorderByOptions(nullptr, 0), nullptr);
    struct addrinfo *none = nullptr;
    EXPECT_EQ(hqy_reorderByOptions(&none, 0), &none);
    EXPECT_EQ(none, nullptr);
    // The IPv6 switch outlives this case, so it is turned off again for those that follow.
    controlSupport4IPv6(0);
}

TEST(IpMask, LookupWrappersReorderTheResolverAnswer)
{
    kivtest::FakeResolver fake;
    fake.addHost("multi", {"172.16.0.1", "10.1.1.1", "192.168.1.1"}, "multi.site");
    struct addrinfo *res = nullptr;
    ASSERT_EQ(my_getaddrinfoex_("multi", -1, AI_CANONNAME, AF_UNSPEC, SOCK_STREAM, &res,
                                "192.168.0.0/16 10.0.0.0/8", 0),
              0);
    // Port -1 stands for no port and reaches the resolver as an empty service, while 80 below
    // arrives as decimal text.
    EXPECT_EQ(fake.lastService(), "");
    EXPECT_EQ(fake.lastFlags(), AI_CANONNAME);
    EXPECT_EQ(addrs(res), (Strings{"10.1.1.1", "172.16.0.1", "192.168.1.1"}));
    EXPECT_EQ(canons(res)[0], "multi.site");
    hqy_freeaddrinfo(res);

    ASSERT_EQ(my_getaddrinfoex_("multi", 80, 0, AF_INET, SOCK_STREAM, &res, nullptr, 0), 0);
    EXPECT_EQ(fake.lastService(), "80");
    EXPECT_EQ(fake.lastFamily(), AF_INET);
    EXPECT_EQ(addrs(res), (Strings{"172.16.0.1", "10.1.1.1", "192.168.1.1"}));
    hqy_freeaddrinfo(res);

    // The resolver's own error code is passed through to the caller.
    EXPECT_EQ(my_getaddrinfoex_("nowhere", 80, 0, AF_INET, SOCK_STREAM, &res, nullptr, 0), EAI_NONAME);

    ip_mask_list *masks = nullptr;
    hqy_init_ip_mask_list("192.168.0.0/16", &masks);
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    ASSERT_EQ(hqy_getaddrinfoex2("multi", nullptr, &hints, &res, masks, 0), 0);
    EXPECT_EQ(addrs(res)[0], "192.168.1.1");
    hqy_freeaddrinfo(res);
    hqy_free_ip_mask_list(masks);
}

TEST(IpMask, ReentrantHostLookupOfANumericName)
{
    // A numeric name is answered by the platform without asking any name server.
    struct hostent rec, *out = nullptr;
    char buf[1024];
    int herr = 0;
    EXPECT_EQ(hqy_gethostbyname_r("10.1.1.1", &rec, buf, sizeof(buf), &out, &herr, "10.0.0.0/8"), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->h_addrtype, AF_INET);
    char small[4];
    // Four bytes cannot hold the result. The failed call also resets out, which still pointed at
    // the previous answer.
    EXPECT_EQ(hqy_gethostbyname_r("10.1.1.1", &rec, small, sizeof(small), &out, &herr, nullptr), ERANGE);
    EXPECT_EQ(out, nullptr);
    // A null name gives 0 with a null result, so a caller has to test out as well as the return
    // code.
    EXPECT_EQ(hqy_gethostbyname_r(nullptr, &rec, buf, sizeof(buf), &out, &herr, nullptr), 0);
    EXPECT_EQ(out, nullptr);
}
