// Hosts, host attribute lists, resource-limit pairs and cgroup limits.
#include "wire/hosts.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "tests/wire/records_support.h"

using kivtest::Bytes;
using kivtest::dup;
using kivtest::hex;
using kivtest::hexOf;

namespace {

// Gives the host heap copies of all five texts, because dak_clear_host will free them; each caller
// has to clear the host it gets.
dak_host makeHost(const char *name, int slots)
{
    dak_host h{};
    h.hostName = dup(name);
    h.slots = slots;
    h.extra1 = dup("e1");
    h.extra2 = dup("e2");
    h.extra3 = dup("e3");
    h.extra4 = dup("e4");
    return h;
}

// Peer version gates of a host: the fields sent and what a decode of them holds.
TEST(Host, FieldsFollowThePeerVersion)
{
    struct Case {
        int version;
        size_t bytes;  // "node1" (12) + slots (4) + 8 per extra string sent
        bool extra1;
        bool extras2to4;
    };
    const Case cases[] = {
        {6, 16, false, false}, {7, 24, true, false},  {8, 24, true, false},
        {9, 48, true, true},   {12, 48, true, true},
    };
    dak_host h = makeHost("node1", 3);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        Bytes b = kivtest::expectRoundTrip<xdr_dak_host>(&h, c.version);
        EXPECT_EQ(b.size(), c.bytes);
        // The size function is not told the version, so its result must hold even for the 48 bytes
        // of version 9 and later.
        EXPECT_LE(b.size(), static_cast<size_t>(xdrsize_dak_host(&h)));

        dak_host out = kivtest::decodeAt<xdr_dak_host>(b, c.version);
        EXPECT_STREQ(out.hostName, "node1");
        EXPECT_EQ(out.slots, 3);
        // Comparing "is set" with the gate checks both sides: a text the version carries must
        // arrive, and one it does not carry must stay null.
        EXPECT_EQ(out.extra1 != nullptr, c.extra1);
        EXPECT_EQ(out.extra2 != nullptr, c.extras2to4);
        EXPECT_EQ(out.extra4 != nullptr, c.extras2to4);
        if (c.extras2to4) {
            EXPECT_STREQ(out.extra3, "e3");
        }
        kivtest::release<xdr_dak_host>(&out, c.version);
        EXPECT_EQ(out.hostName, nullptr);
    }
    dak_clear_host(&h);
}

// extra1 is null here, yet version 7 still sends its place: a null text travels as a zero length
// word, the last of the 16 bytes.
TEST(Host, GoldenBytesAtVersion7)
{
    dak_host h{};
    h.hostName = dup("h1");
    h.slots = 2;
    Bytes b = kivtest::encodeBody<xdr_dak_host>(&h, kivtest::peerHeader(7));
    EXPECT_EQ(hexOf(b), hexOf(hex("00000002 68310000 00000002 00000000")));
    dak_clear_host(&h);
}

// Freed with another header than the one it was decoded with, the host still
// releases every string it holds (the sanitizer would report a leak).
TEST(Host, FreeWithAnOlderHeaderReleasesEverything)
{
    dak_host h = makeHost("node1", 1);
    Bytes b = kivtest::encodeBody<xdr_dak_host>(&h, kivtest::peerHeader(9));
    dak_clear_host(&h);
    dak_host out = kivtest::decodeAt<xdr_dak_host>(b, 9);
    // Version 6 carries none of the extras, so a release that followed the version gates would
    // leave four strings behind. The slots check shows that the whole record is zeroed, not just
    // its pointers.
    kivtest::release<xdr_dak_host>(&out, 6);
    EXPECT_EQ(out.extra2, nullptr);
    EXPECT_EQ(out.extra4, nullptr);
    EXPECT_EQ(out.slots, 0);
}

TEST(Host, NullRecordFailsInEveryDirection)
{
    header hdr = kivtest::peerHeader();
    XDR x;
    // Freeing moves no bytes, so a stream without a buffer will do. The null record has to be
    // caught before a field is touched.
    xdrmem_create(&x, nullptr, 0, XDR_FREE);
    EXPECT_EQ(xdr_dak_host(&x, nullptr, &hdr), 0);
    EXPECT_EQ(xdr_dak_hostattr(&x, nullptr, &hdr), 0);
    EXPECT_EQ(xdr_dak_rlimit(&x, nullptr), 0);
    xdr_destroy(&x);
    EXPECT_EQ(xdrsize_dak_host(nullptr), 0);
    EXPECT_EQ(xdrsize_dak_hostattr(nullptr), 0);
    EXPECT_EQ(xdrsize_dak_rlimit(nullptr), 0);
    EXPECT_EQ(xdrsize_dak_cgroups(nullptr), 0);
}

TEST(Host, HostileInputIsRefused)
{
    dak_host h = makeHost("node1", 3);
    Bytes b = kivtest::encodeBody<xdr_dak_host>(&h);
    dak_clear_host(&h);
    // hostName length at 0, the four extras' lengths after the 12 + 4 bytes.
    kivtest::checkHostileDecodes<xdr_dak_host>(b, {.lengthWords = {0, 16, 24, 32, 40}});
}

// A host element decoded from a memory stream holds what the general decoder gives,
// and each release path takes all of it back; an empty element is an empty host
// whatever the record held before.
TEST(HostElement, HoldsWhatTheGeneralDecoderGivesAtEveryVersion)
{
    using Release = void (*)(dak_host *, int);
    // Three ways to give a host back: the plain clear, the free mode of the host codec and the
    // free mode of the element codec. They have to be interchangeable, whichever codec decoded the
    // host.
    const Release releases[] = {
        [](dak_host *h, int) { dak_clear_host(h); },
        [](dak_host *h, int v) { kivtest::release<xdr_dak_host>(h, v); },
        [](dak_host *h, int v) { kivtest::release<kiv::xdrHostElement>(h, v); },
    };
    dak_host h = makeHost("node1", 3);
    int n = 0;
    for (int version : {5, 7, 9, 12}) {
        for (Release release : releases) {
            // n runs on across versions; as the inner loop has three entries, n % 3 is the index
            // of the release in use.
            SCOPED_TRACE(testing::Message() << "version " << version << ", release " << n++ % 3);
            Bytes b = kivtest::encodeBody<xdr_dak_host>(&h, kivtest::peerHeader(version));
            dak_host general = kivtest::decodeAt<xdr_dak_host>(b, version);
            Bytes element = kivtest::encodeBody<kiv::xdrHostElement>(&h, kivtest::peerHeader(version));
            // The element adds one length word in front of the host, for example 20 bytes instead
            // of 16 at version 5.
            EXPECT_EQ(element.size(), b.size() + 4);
            // Taken after the general decode and both encodings, so that what is allocated between
            // here and the check below belongs to out alone. For the same reason general is
            // cleared only after that check.
            size_t before = kivtest::heap::inUse();
            dak_host out = kivtest::decodeAt<kiv::xdrHostElement>(element, version);
            EXPECT_STREQ(out.hostName, "node1");
            EXPECT_EQ(out.slots, 3);
            char *dak_host::*texts[] = {&dak_host::extra1, &dak_host::extra2, &dak_host::extra3,
                                        &dak_host::extra4};
            for (char *dak_host::*t : texts) {
                EXPECT_EQ(out.*t != nullptr, general.*t != nullptr);
                if (out.*t != nullptr) {
                    EXPECT_STREQ(out.*t, general.*t);
                }
            }
            release(&out, version);
            EXPECT_EQ(out.hostName, nullptr);
            EXPECT_EQ(out.extra4, nullptr);
            EXPECT_EQ(kivtest::heap::inUse(), before);
            dak_clear_host(&general);
        }
    }
    dak_clear_host(&h);

    // An element's length counts its own word, so 4 means that no body follows.
    Bytes empty = hex("00000004");
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(empty.data()), 4, XDR_DECODE);
    header hdr = kivtest::peerHeader();
    dak_host stale;
    // Filled with junk so that a field the decoder fails to write shows up. The junk pointers also
    // mean that the decoder may not free what the record held before.
    std::memset(&stale, 0xA5, sizeof(stale));
    EXPECT_EQ(kiv::xdrHostElement(&x, &stale, &hdr), 1);
    EXPECT_EQ(xdr_getpos(&x), 4u);
    xdr_destroy(&x);
    EXPECT_EQ(stale.hostName, nullptr);
    EXPECT_EQ(stale.slots, 0);
    EXPECT_EQ(stale.extra4, nullptr);
}

// Every text of a decoded host element is an allocation of its own: the caller may
// free any one, put a copy of its own in place and then clear the host (an empty
// name included).
TEST(HostElement, ACallerMayReplaceAnyTextBeforeTheClear)
{
    // Pointers to members let one loop take each text in turn; the checks after the swap use the
    // same pointer to tell which text should now read "mine".
    char *dak_host::*texts[] = {&dak_host::hostName, &dak_host::extra1, &dak_host::extra2,
                                &dak_host::extra3, &dak_host::extra4};
    for (const char *name : {"node1", ""}) {
        dak_host h = makeHost(name, 1);
        Bytes b = kivtest::encodeBody<kiv::xdrHostElement>(&h);
        dak_clear_host(&h);
        for (size_t i = 0; i < std::size(texts); i++) {
            char *dak_host::*t = texts[i];
            SCOPED_TRACE(testing::Message() << "name \"" << name << "\", text " << i);
            // The balance covers the swap too: one decoded text is freed and one copy added, and
            // the clear must take that copy along with the four texts left. Texts sharing one
            // block would break at the free.
            size_t before = kivtest::heap::inUse();
            dak_host out = kivtest::decodeAt<kiv::xdrHostElement>(b, DAK_PROTOCOL_VERSION);
            ASSERT_NE(out.*t, nullptr);
            std::free(out.*t);
            out.*t = dup("mine");
            EXPECT_STREQ(out.hostName, t == &dak_host::hostName ? "mine" : name);
            EXPECT_STREQ(out.extra4, t == &dak_host::extra4 ? "mine" : "e4");
            dak_clear_host(&out);
            EXPECT_EQ(kivtest::heap::inUse(), before);
        }
    }
}

TEST(HostElement, HostileInputIsRefused)
{
    dak_host h = makeHost("node1", 3);
    Bytes b = kivtest::encodeBody<kiv::xdrHostElement>(&h);
    // The source can go before the check because the bytes are already encoded. The offsets are
    // those of the bare host plus 4 for the element's length word: 16 becomes 20, 40 becomes 44.
    dak_clear_host(&h);
    // The element's length, then the host's string lengths.
    kivtest::checkHostileDecodes<kiv::xdrHostElement>(b, {.lengthWords = {0, 4, 20, 28, 36, 44}});
}

// One string and one integer attribute, so that both a value with its own allocation and one
// without are covered. value.type says which member of the value is in use and has to match it,
// since encoding and release go by it. The caller clears the list.
dak_hostattr makeAttrs()
{
    dak_hostattr a{};
    a.count = 2;
    a.attrs = kivtest::zeroed<dak_attribute>(2);
    a.attrs[0].name = dup("type");
    a.attrs[0].value.type = DAK_VALUE_STRING;
    a.attrs[0].value.value.str = dup("X86_64");
    a.attrs[1].name = dup("ncpus");
    a.attrs[1].value.type = DAK_VALUE_INT;
    a.attrs[1].value.value.i = 4;
    return a;
}

TEST(HostAttr, AttributesTravelAsElements)
{
    dak_hostattr a = makeAttrs();
    // An element's length includes its own 4 bytes. The first is 4 + 8 for "type" + 4 for the
    // value's type + 12 for "X86_64" = 28 (0x1C); the second is 4 + 12 + 4 + 4 = 24 (0x18).
    Bytes b = kivtest::expectRoundTrip<xdr_dak_hostattr>(&a, 12);
    // count, then elements of 28 ("type" = "X86_64") and 24 ("ncpus" = 4) bytes.
    EXPECT_EQ(hexOf(b), hexOf(hex("00000002"
                                  "0000001C 00000004 74797065 0000000D 00000006 5838365F 36340000"
                                  "00000018 00000005 6E637075 73000000 00000005 00000004")));
    EXPECT_LE(b.size(), static_cast<size_t>(xdrsize_dak_hostattr(&a)));

    dak_hostattr out = kivtest::decodeAt<xdr_dak_hostattr>(b, 12);
    ASSERT_EQ(out.count, 2);
    EXPECT_STREQ(out.attrs[0].value.value.str, "X86_64");
    EXPECT_EQ(out.attrs[1].value.value.i, 4);
    // The clear empties the list but not the struct's own storage, so it works on a stack record;
    // it resets the count together with the pointer and hands its argument back.
    EXPECT_EQ(dak_clear_hostattr(&out), &out);
    EXPECT_EQ(out.attrs, nullptr);
    EXPECT_EQ(out.count, 0);
    dak_clear_hostattr(&a);
    EXPECT_EQ(dak_clear_hostattr(nullptr), nullptr);
}

// A count of 0 needs no array on either side: the encoder accepts a null pointer and the decoder
// allocates nothing. Here the size is exact, 4 bytes.
TEST(HostAttr, EmptyListIsOneWord)
{
    dak_hostattr a{};
    Bytes b = kivtest::expectRoundTrip<xdr_dak_hostattr>(&a, 12);
    EXPECT_EQ(hexOf(b), "00000000");
    EXPECT_EQ(xdrsize_dak_hostattr(&a), 4);
    dak_hostattr out = kivtest::decodeAt<xdr_dak_hostattr>(b, 12);
    EXPECT_EQ(out.attrs, nullptr);
}

// The count goes out before the elements, so accepting this list would announce an attribute that
// never follows.
TEST(HostAttr, EncodeRefusesACountWithoutArray)
{
    dak_hostattr a{};
    a.count = 1;
    Bytes buf(64);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(buf.data()), 64, XDR_ENCODE);
    header hdr = kivtest::peerHeader();
    EXPECT_EQ(xdr_dak_hostattr(&x, &a, &hdr), 0);
    xdr_destroy(&x);
}

// A decoded list gives every name and string value an allocation of its own,
// whatever the value kinds, empty elements or bytes a newer peer appended: the
// caller may free and replace any of them, and both release paths take it all back.
TEST(HostAttr, DecodedListOwnsEachTextOnItsOwn)
{
    // Covers what makeAttrs() does not: a double, and empty strings, which must still come back as
    // allocations that can be freed and not as null.
    dak_hostattr mixed{};
    mixed.count = 2;
    mixed.attrs = kivtest::zeroed<dak_attribute>(2);
    mixed.attrs[0].name = dup("speed");
    mixed.attrs[0].value.type = DAK_VALUE_DOUBLE;
    mixed.attrs[0].value.value.d = 2.5;
    mixed.attrs[1].name = dup("");
    mixed.attrs[1].value.type = DAK_VALUE_STRING;
    mixed.attrs[1].value.value.str = dup("");
    dak_hostattr two = makeAttrs();
    struct Attr {
        const char *name;  // null for an empty element
        int type;
        const char *text;  // a text value
    };
    struct Case {
        const char *what;
        Bytes body;
        std::vector<Attr> expect;
    };
    const Case cases[] = {
        {"string and int", kivtest::encodeBody<xdr_dak_hostattr>(&two),
         {{"type", DAK_VALUE_STRING, "X86_64"}, {"ncpus", DAK_VALUE_INT, nullptr}}},
        {"double and empty texts", kivtest::encodeBody<xdr_dak_hostattr>(&mixed),
         {{"speed", DAK_VALUE_DOUBLE, nullptr}, {"", DAK_VALUE_STRING, ""}}},
        {"empty element between",
         hex("00000003"
             "0000001C 00000004 74797065 0000000D 00000006 5838365F 36340000"
             "00000004"
             "00000018 00000005 6E637075 73000000 00000005 00000004"),
         {{"type", DAK_VALUE_STRING, "X86_64"}, {nullptr, 0, nullptr},
          {"ncpus", DAK_VALUE_INT, nullptr}}},
        {"bytes of a newer peer",
         hex("00000001 00000020 00000005 6E637075 73000000 00000005 00000004 DEADBEEF DEADBEEF"),
         {{"ncpus", DAK_VALUE_INT, nullptr}}},
    };
    // The cases hold encoded bytes and literals by now, so the sources can go, before the first
    // heap balance is taken.
    dak_clear_hostattr(&mixed);
    dak_clear_hostattr(&two);
    // Flips after each round. With two rounds per case, the bare list is released by
    // dak_clear_hostattr and the element form by the codec's free mode; a third form in the inner
    // loop would shift that pairing.
    bool viaCodec = false;
    for (const Case &c : cases) {
        for (bool asElement : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.what << (asElement ? ", as an element" : ""));
            size_t before = kivtest::heap::inUse();
            dak_hostattr out{};
            if (asElement) {
                // The element's length word (every body here is short) before the list.
                Bytes element{0, 0, 0, static_cast<unsigned char>(c.body.size() + 4)};
                // The length word counts itself, hence the added 4: the 60-byte body with the
                // empty element gives 64. Only the lowest byte is filled in, so a body may have at
                // most 251 bytes.
                element.insert(element.end(), c.body.begin(), c.body.end());
                out = kivtest::decodeAt<kiv::xdrHostAttrElement>(element, DAK_PROTOCOL_VERSION);
            } else {
                out = kivtest::decodeAt<xdr_dak_hostattr>(c.body, DAK_PROTOCOL_VERSION);
            }
            // Has to stop the test on a mismatch, since the loop below indexes the expected list
            // by the decoded count.
            ASSERT_EQ(out.count, static_cast<int>(c.expect.size()));
            for (int i = 0; i < out.count; i++) {
                const dak_attribute &a = out.attrs[i];
                const Attr &e = c.expect[i];
                // For the empty element both sides are null, which EXPECT_STREQ takes as equal;
                // its type is 0, so none of the value checks below applies to it. In the newer
                // peer's case the length 0x20 = 32 covers 24 known bytes and 8 more that the
                // decoder has to skip.
                EXPECT_STREQ(a.name, e.name);
                EXPECT_EQ(a.value.type, e.type);
                if (e.type == DAK_VALUE_INT) {
                    EXPECT_EQ(a.value.value.i, 4);
                }
                if (e.type == DAK_VALUE_DOUBLE) {
                    EXPECT_EQ(a.value.value.d, 2.5);
                }
                if (e.type == DAK_VALUE_STRING) {
                    EXPECT_STREQ(a.value.value.str, e.text);
                }
            }
            // The caller's own copies in place of the decoded texts.
            for (int i = 0; i < out.count; i++) {
                dak_attribute &a = out.attrs[i];
                // An empty element has no name to replace and stays as decoded, so the release
                // also meets a null name between two filled ones.
                if (a.name != nullptr) {
                    std::free(a.name);
                    a.name = dup("replaced");
                }
                // The value may be freed only under the string type: for an integer or a double
                // the same storage holds a number and not a pointer.
                if (a.value.type == DAK_VALUE_STRING) {
                    std::free(a.value.value.str);
                    a.value.value.str = dup("mine");
                }
            }
            if (viaCodec)
                kivtest::release<xdr_dak_hostattr>(&out);
            else
                dak_clear_hostattr(&out);
            viaCodec = !viaCodec;
            EXPECT_EQ(out.attrs, nullptr);
            // Back to the level before the decode: the array, the untouched parts and the caller's
            // replacements are all gone.
            EXPECT_EQ(kivtest::heap::inUse(), before);
        }
    }
}

TEST(HostAttr, HostileInputIsRefused)
{
    dak_hostattr a = makeAttrs();
    Bytes b = kivtest::encodeBody<xdr_dak_hostattr>(&a);
    Bytes element = kivtest::encodeBody<kiv::xdrHostAttrElement>(&a);
    dak_clear_hostattr(&a);
    // The count is at 0 and the elements start at 4 and 32 (4 + 28). Their names have their
    // lengths at 8 and 36, and the string value has its length at 20.
    kivtest::checkHostileDecodes<xdr_dak_hostattr>(
        b, {.lengthWords = {4, 8, 20, 32, 36}, .countWords = {0}});
    // One length word in front moves each offset by 4, and the list's count from 0 to 4.
    kivtest::checkHostileDecodes<kiv::xdrHostAttrElement>(
        element, {.lengthWords = {0, 8, 12, 24, 36, 40}, .countWords = {4}});
}

// Each value is split into two 32-bit words with the low one first, the reverse of XDR's own
// 64-bit order: 0x0000000100000002 goes out as 00000002 00000001. The -1 shows that the sign
// survives. The record has no length or count, so the hostile check gets no offsets.
TEST(Rlimit, PairIsTwo64BitValuesLowWordFirst)
{
    dak_rlimit r{0x0000000100000002LL, -1};
    Bytes b = kivtest::expectRoundTrip<xdr_dak_rlimit>(&r, 12);
    EXPECT_EQ(hexOf(b), hexOf(hex("00000002 00000001 FFFFFFFF FFFFFFFF")));
    EXPECT_EQ(xdrsize_dak_rlimit(&r), 16);
    kivtest::checkHostileDecodes<xdr_dak_rlimit>(b);
}

TEST(Rlimit, NamesInIndexOrder)
{
    // The position in this table is the index that both functions use, so a name inserted or moved
    // changes the meaning of the indexes after it.
    EXPECT_EQ(std::size(kiv::kRlimitNames), 8u);
    EXPECT_STREQ(rlimit2str(0), "DAK_RLIMIT_CPU");
    EXPECT_STREQ(rlimit2str(6), "DAK_RLIMIT_NOFILE");
    EXPECT_STREQ(rlimit2str(7), "DAK_RLIMIT_AS");
    // An index outside 0 to 7 gives a fixed text and not null, so the result can be printed
    // without a check.
    EXPECT_STREQ(rlimit2str(8), "unknown limit");
    EXPECT_STREQ(rlimit2str(-1), "unknown limit");
    for (int i = 0; i < DAK_RLIMIT_NUM; i++)
        EXPECT_EQ(rlimit2index(rlimit2str(i)), i);
    // The reverse lookup wants the full name in the exact case: a missing prefix, lower case or
    // one letter too many gives -1, and so does null.
    EXPECT_EQ(rlimit2index("DAK_RLIMIT_AS"), 7);
    EXPECT_EQ(rlimit2index("CPU"), -1);
    EXPECT_EQ(rlimit2index("dak_rlimit_cpu"), -1);
    EXPECT_EQ(rlimit2index("DAK_RLIMIT_CPUX"), -1);
    EXPECT_EQ(rlimit2index(nullptr), -1);
}

TEST(Cgroups, ConstructorDefaults)
{
    // A negative count is treated as 0 and stored as 0, not kept. The limits start at -1, while
    // the quota starts at 0.
    for (int n : {0, -3}) {
        dak_cgroups *cg = dak_create_cgropus(n);
        ASSERT_NE(cg, nullptr);
        EXPECT_EQ(cg->diskLimitNumber, 0);
        EXPECT_EQ(cg->diskLimitBps, nullptr);
        EXPECT_EQ(cg->diskLimitDevIDs, nullptr);
        EXPECT_EQ(cg->diskLimitOperation, nullptr);
        EXPECT_EQ(cg->path, nullptr);
        EXPECT_EQ(cg->NetworkClassID, nullptr);
        EXPECT_EQ(cg->cpuQutaUs, 0);
        EXPECT_EQ(cg->CPULimit, -1);
        EXPECT_EQ(cg->memoryLimit, -1);
        EXPECT_EQ(cg->memorySwapLimit, -1);
        EXPECT_EQ(cg->priorityClass, -1);
        dak_free_ActivitySpecContainerCG(cg);
    }
    dak_cgroups *cg = dak_create_cgropus(2);
    ASSERT_NE(cg, nullptr);
    EXPECT_EQ(cg->diskLimitNumber, 2);
    // The three arrays have one entry per limit and start zeroed, so a block that was never filled
    // in can be released as it is.
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(cg->diskLimitBps[i], 0);
        EXPECT_EQ(cg->diskLimitDevIDs[i], nullptr);
        EXPECT_EQ(cg->diskLimitOperation[i], nullptr);
    }
    dak_free_ActivitySpecContainerCG(cg);

    cg = dak_create_ActivitySpecContainerCG();
    ASSERT_NE(cg, nullptr);
    EXPECT_EQ(cg->diskLimitNumber, 0);
    dak_free_ActivitySpecContainerCG(cg);
    dak_free_ActivitySpecContainerCG(nullptr);
}

// Fills two disk limits whose values reach the edges of the layout: the second rate, 0x100000000,
// needs more than 32 bits and would come back as 0 if it were cut to one word. The arrays are
// sized by the constructor's argument, so the indexes must stay below 2.
dak_cgroups *makeCgroup()
{
    dak_cgroups *cg = dak_create_cgropus(2);
    cg->path = dup("/kiv/a1");
    cg->CPULimit = 2;
    cg->cpuQutaUs = 50000;
    cg->memoryLimit = 0x40000000;
    cg->memorySwapLimit = -1;
    cg->NetworkClassID = dup("100001");
    cg->priorityClass = 3;
    cg->diskLimitDevIDs[0] = dup("8:0");
    cg->diskLimitOperation[0] = dup("read");
    cg->diskLimitBps[0] = 1048576;
    cg->diskLimitDevIDs[1] = dup("8:16");
    cg->diskLimitOperation[1] = dup("write");
    cg->diskLimitBps[1] = 0x100000000LL;
    return cg;
}

TEST(Cgroups, StandaloneBlockGoldenBytes)
{
    dak_cgroups *cg = makeCgroup();
    // The codec works on a pointer to the record pointer: decoding allocates the block and stores
    // its address, and the free mode sets that pointer back to null.
    Bytes b = kivtest::expectRoundTrip<xdr_dak_cgroups>(&cg, 12);
    EXPECT_EQ(hexOf(b), hexOf(kivtest::fixture("cgroups_standalone.hex")));
    {
        // Sizing a block also prints a line with its path to stderr. The capture keeps it out of
        // the test output and lets the next check read it.
        kivtest::StderrCapture err;
        EXPECT_LE(b.size(), static_cast<size_t>(xdrsize_dak_cgroups(cg)));
        EXPECT_TRUE(kivtest::contains(err.take(), "xdrsize_dak_cgroups(): /kiv/a1"));
    }

    dak_cgroups *out = kivtest::decodeAt<xdr_dak_cgroups>(b, 12);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out->path, "/kiv/a1");
    EXPECT_EQ(out->cpuQutaUs, 50000);
    EXPECT_EQ(out->memoryLimit, 0x40000000);
    EXPECT_EQ(out->memorySwapLimit, -1);
    EXPECT_STREQ(out->NetworkClassID, "100001");
    ASSERT_EQ(out->diskLimitNumber, 2);
    EXPECT_STREQ(out->diskLimitOperation[1], "write");
    EXPECT_EQ(out->diskLimitBps[1], 0x100000000LL);
    kivtest::release<xdr_dak_cgroups>(&out);
    EXPECT_EQ(out, nullptr);
    dak_free_ActivitySpecContainerCG(cg);
}

// Empty path and network class, no disk limits: eight scalar fields in 40 bytes.
TEST(Cgroups, StandaloneBlockWithoutDiskLimitsIs40Bytes)
{
    dak_cgroups *cg = dak_create_cgropus(0);
    Bytes b = kivtest::expectRoundTrip<xdr_dak_cgroups>(&cg, 12);
    EXPECT_EQ(b.size(), 40u);
    {
        kivtest::StderrCapture err;
        // The bound is 52 against the 40 bytes encoded.
        EXPECT_EQ(xdrsize_dak_cgroups(cg), 8 + 32 + 8 + 4);
    }
    dak_free_ActivitySpecContainerCG(cg);
}

// The quota takes one int: sent as is within the int range, clamped beyond it.
TEST(Cgroups, StandaloneQuotaIsOneClampedInt)
{
    // The cases past the range tell clamping from cutting off the high word: 0x123456789 cut to 32
    // bits would be 23456789, and 0x80000000 would turn negative. Decoding gives the clamped
    // value, so such a quota does not survive a round trip.
    struct Case {
        int64_t quota;
        const char *word;
        int64_t decoded;
    };
    const Case cases[] = {
        {50000, "0000C350", 50000},
        {-1, "FFFFFFFF", -1},
        {0x80000000LL, "7FFFFFFF", INT_MAX},
        {0x123456789LL, "7FFFFFFF", INT_MAX},
        {-0x80000001LL, "80000000", INT_MIN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.quota);
        dak_cgroups *cg = dak_create_cgropus(0);
        cg->cpuQutaUs = c.quota;
        Bytes b = kivtest::encodeBody<xdr_dak_cgroups>(&cg);
        // The quota is the third word: the empty path takes one and one 4-byte field follows it.
        EXPECT_EQ(hexOf(Bytes(b.begin() + 8, b.begin() + 12)), hexOf(hex(c.word)));
        dak_cgroups *out = kivtest::decodeAt<xdr_dak_cgroups>(b, 12);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->cpuQutaUs, c.decoded);
        dak_free_ActivitySpecContainerCG(out);
        dak_free_ActivitySpecContainerCG(cg);
    }
}

TEST(Cgroups, NullRecordEncodesNothingAndNegativeCountDecodesNoLimits)
{
    dak_cgroups *none = nullptr;
    // A null record succeeds without writing a byte, not even a marker, so the block itself cannot
    // tell a reader that it is absent.
    EXPECT_TRUE(kivtest::encodeBody<xdr_dak_cgroups>(&none).empty());

    // diskLimitNumber -1 in the standalone block: no disk limit is coded.
    Bytes b = hex("00000000 FFFFFFFF 00000000 FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF"
                  "00000000 FFFFFFFF");
    dak_cgroups *out = kivtest::decodeAt<xdr_dak_cgroups>(b, 12);
    ASSERT_NE(out, nullptr);
    // The decoder keeps the negative count as it came, unlike the constructor, which stores 0.
    // Code that reads or frees the block has to take a count below zero as no limits.
    EXPECT_EQ(out->diskLimitNumber, -1);
    EXPECT_EQ(out->diskLimitBps, nullptr);
    dak_free_ActivitySpecContainerCG(out);
}

TEST(Cgroups, EncodeRefusesDiskLimitsWithoutArrays)
{
    dak_cgroups *cg = dak_create_cgropus(0);
    cg->diskLimitNumber = 1;
    Bytes buf(256);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(buf.data()), 256, XDR_ENCODE);
    header hdr = kivtest::peerHeader();
    EXPECT_EQ(xdr_dak_cgroups(&x, &cg, &hdr), 0);
    xdr_destroy(&x);
    // Put back to match the null arrays before the block is released.
    cg->diskLimitNumber = 0;
    dak_free_ActivitySpecContainerCG(cg);
}

TEST(Cgroups, HostileInputIsRefused)
{
    dak_cgroups *cg = makeCgroup();
    // The limit count at 36 comes before NetworkClassID at 40, not next to the limits it counts.
    // These start at 56, each with device ID, operation and an 8-byte rate: "8:0" and "read" take
    // 8 bytes each, so the second limit starts at 56 + 24 = 80.
    Bytes b = kivtest::encodeBody<xdr_dak_cgroups>(&cg);
    dak_free_ActivitySpecContainerCG(cg);
    kivtest::StderrCapture err;
    // path at 0, NetworkClassID at 40, the disk strings at 56, 64, 80, 88.
    kivtest::checkHostileDecodes<xdr_dak_cgroups>(
        b, {.lengthWords = {0, 40, 56, 64, 80, 88}, .countWords = {36}});
}

}  // namespace
