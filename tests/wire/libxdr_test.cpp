// The message header, whole-message framing, length-prefixed elements and the
// free helper.
#include "wire/libxdr.h"

#include <gtest/gtest.h>

#include "foundation/libsyslog.h"

#include <string>
#include <type_traits>
#include <vector>

#include "tests/support/support.h"
#include "tests/wire/decode_check.h"

using kivtest::Bytes;
using kivtest::hex;
using kivtest::hexOf;

namespace {

// A record of five ints: 20 bytes on the wire.
struct Five {
    int v[5];
};

// The unused header parameter stays because body codecs here share this three-argument shape. The
// first int that fails ends the record.
bool_t xdr_five(XDR *xdrs, Five *f, struct header *)
{
    for (int &v : f->v)
        if (!xdr_int(xdrs, &v))
            return 0;
    return 1;
}

// An old peer's record of two ints, and a newer peer's form with three ints more.
struct Old {
    int a;
    int b;
};

bool_t xdr_old(XDR *xdrs, Old *o, struct header *)
{
    return xdr_int(xdrs, &o->a) && xdr_int(xdrs, &o->b);
}

// The first two fields keep the order of Old, so the old codec can read them as a prefix of the
// newer record.
struct Newer {
    int a;
    int b;
    int extra[3];
};

bool_t xdr_newer(XDR *xdrs, Newer *n, struct header *)
{
    return xdr_int(xdrs, &n->a) && xdr_int(xdrs, &n->b) && xdr_int(xdrs, &n->extra[0])
        && xdr_int(xdrs, &n->extra[1]) && xdr_int(xdrs, &n->extra[2]);
}

// Counts its calls and the directions it saw; codes nothing.
struct Probe {
    int calls = 0;
    xdr_op lastOp = XDR_ENCODE;
    // Stays -1 if the codec never ran or was given no header.
    int sawVersion = -1;
    void *sawContext = nullptr;
};

bool_t xdr_probe(XDR *xdrs, Probe *p, struct header *hdr)
{
    p->calls++;
    p->lastOp = xdrs->x_op;
    p->sawVersion = hdr ? hdr->version : -1;
    return 1;
}

bool_t xdr_probe_ctx(XDR *xdrs, Probe *p, struct header *hdr, int *ctx)
{
    p->calls++;
    p->sawContext = ctx;
    return 1;
}

// Owns the buffer that the XDR handle points into, so buf must keep its size and storage for as
// long as x is used. The size constructor starts with zero bytes for either direction, the other
// one decodes a copy of the given bytes.
struct Stream {
    explicit Stream(size_t size, xdr_op op) : buf(size)
    {
        xdrmem_create(&x, reinterpret_cast<char *>(buf.data()), static_cast<u_int>(size), op);
    }
    explicit Stream(const Bytes &bytes) : buf(bytes)
    {
        xdrmem_create(&x, reinterpret_cast<char *>(buf.data()), static_cast<u_int>(buf.size()),
                      XDR_DECODE);
    }
    ~Stream() { xdr_destroy(&x); }
    // Cuts the buffer at the current position, so unused space after the last coded word is left
    // out.
    Bytes written() const { return Bytes(buf.begin(), buf.begin() + xdr_getpos(&x)); }
    Bytes buf;
    // Mutable because written() is const, while asking for the position takes a non-const handle.
    mutable XDR x;
};

// A memory stream whose n-th position change (counted from 1) fails.
struct FlakyStream {
    using Ops = std::remove_const_t<std::remove_pointer_t<decltype(XDR::x_ops)>>;

    // The real memory stream is set up first and then copied, so x has the same x_base, which the
    // log lines print. Only then are the operations and the private pointer replaced. As x_private
    // holds this object's address, the object must not be copied or moved.
    FlakyStream(size_t size, int failingSetpos) : buf(size), failAt(failingSetpos)
    {
        xdrmem_create(&inner, buf.data(), static_cast<u_int>(size), XDR_ENCODE);
        x = inner;
        x.x_ops = &ops;
        x.x_private = this;
    }
    // Only inner is destroyed, since x is a front for it and owns nothing.
    ~FlakyStream() { xdr_destroy(&inner); }

    static FlakyStream *self(XDR *x) { return static_cast<FlakyStream *>(x->x_private); }
    static XDR *in(XDR *x) { return &self(x)->inner; }

    static const Ops ops;

    std::vector<char> buf;
    XDR inner;
    XDR x;
    int failAt;
    int setposCalls = 0;
};

// The entries are positional and must follow the order of the members in x_ops. Reads, writes and
// position queries go to inner, which holds the true position. The inline entry returns null, so
// codecs have to take the ordinary path word by word. Destroy does nothing here, as the destructor
// handles inner.
const FlakyStream::Ops FlakyStream::ops = {
    [](XDR *x, long *l) { return in(x)->x_ops->x_getlong(in(x), l); },
    [](XDR *x, const long *l) { return in(x)->x_ops->x_putlong(in(x), l); },
    [](XDR *x, char *b, u_int n) { return in(x)->x_ops->x_getbytes(in(x), b, n); },
    [](XDR *x, const char *b, u_int n) { return in(x)->x_ops->x_putbytes(in(x), b, n); },
    [](XDR *x) { return in(x)->x_ops->x_getpostn(in(x)); },
    [](XDR *x, u_int pos) -> bool_t {
        // The counter goes up before the comparison, so failAt 1 means the first call. A failing
        // call leaves the position of inner as it was.
        if (++self(x)->setposCalls == self(x)->failAt)
            return 0;
        return in(x)->x_ops->x_setpostn(in(x), pos);
    },
    [](XDR *, u_int) -> int32_t * { return nullptr; },
    [](XDR *) {},
    [](XDR *, int, void *) -> bool_t { return 0; },
};

// The fields without a parameter, reserved1, flags and reserved2, are zero.
header makeHeader(int version, int operation, int length, int status)
{
    header h{};
    h.version = version;
    h.operation = operation;
    h.length = length;
    h.status = status;
    return h;
}

}  // namespace

TEST(Header, SevenWordsInFieldOrder)
{
    // Each field gets a different value, so two fields swapped on the wire would show up.
    header h = makeHeader(12, 9, 64, 3);
    h.reserved1 = 0x11;
    h.flags = 0x22;
    h.reserved2 = 0x33;
    Stream enc(28, XDR_ENCODE);
    ASSERT_TRUE(xdr_header(&enc.x, &h));
    EXPECT_EQ(hexOf(enc.written()),
              "0000000c 00000009 00000040 00000011 00000003 00000022 00000033");

    Stream dec(enc.written());
    header back{};
    ASSERT_TRUE(xdr_header(&dec.x, &back));
    EXPECT_EQ(back.version, 12);
    EXPECT_EQ(back.operation, 9);
    EXPECT_EQ(back.length, 64);
    EXPECT_EQ(back.reserved1, 0x11);
    EXPECT_EQ(back.status, 3);
    EXPECT_EQ(back.flags, 0x22);
    EXPECT_EQ(back.reserved2, 0x33);
}

TEST(Header, ShortStreamFailsAndFreeDoesNothing)
{
    // Six full words and three bytes make 27 bytes, one too few for the last word.
    Bytes b = hex("0000000c 00000009 00000040 00000000 00000003 00000000 000000");
    Stream dec(b);
    header h{};
    EXPECT_FALSE(xdr_header(&dec.x, &h));

    Stream small(27, XDR_ENCODE);
    header out = makeHeader(12, 1, 0, 0);
    EXPECT_FALSE(xdr_header(&small.x, &out));

    header kept = makeHeader(5, 6, 7, 8);
    // In the free direction the header codec must leave the fields alone, as they hold plain
    // numbers and own no memory.
    xdr_dakfree(&kiv::xdrProc<xdr_header>, &kept, nullptr);
    EXPECT_EQ(kept.version, 5);
    EXPECT_EQ(kept.status, 8);
}

TEST(EncodeMsg, HeaderOnlyMessage)
{
    Stream s(64, XDR_ENCODE);
    // Version 5 and length 99 are deliberately wrong: the call writes 12 and the real body length
    // into the caller's own header as well as onto the wire.
    header h = makeHeader(5, 21, 99, 0);
    ASSERT_TRUE(xdr_encodemsg(&s.x, nullptr, &h, nullptr));
    EXPECT_EQ(xdr_getpos(&s.x), 28u);
    EXPECT_EQ(h.length, 0);
    EXPECT_EQ(h.version, 12);
    EXPECT_EQ(hexOf(s.written()),
              "0000000c 00000015 00000000 00000000 00000000 00000000 00000000");
}

TEST(EncodeMsg, BodyCodecSeesVersion12AndLengthIsFilled)
{
    Stream s(128, XDR_ENCODE);
    header h = makeHeader(5, 8, 0, 0);
    Five body{{1, 2, 3, 4, 5}};
    ASSERT_TRUE(xdr_encodemsg(&s.x, &body, &h, &kiv::xdrProc<xdr_five>));
    // 28 header bytes plus 20 body bytes. The length field counts the body alone, hence 0x14 on
    // the wire.
    EXPECT_EQ(xdr_getpos(&s.x), 48u);
    EXPECT_EQ(h.length, 20);
    EXPECT_EQ(hexOf(s.written()),
              "0000000c 00000008 00000014 00000000 00000000 00000000 00000000 "
              "00000001 00000002 00000003 00000004 00000005");

    // The probe records the version at the time the body is coded, which shows that the header is
    // already changed from 5 to 12 before the body codec runs.
    Probe p;
    header h2 = makeHeader(5, 8, 0, 0);
    Stream s2(64, XDR_ENCODE);
    ASSERT_TRUE(xdr_encodemsg(&s2.x, &p, &h2, &kiv::xdrProc<xdr_probe>));
    EXPECT_EQ(p.sawVersion, 12);
}

TEST(EncodeMsg, BufferTooSmallForBodyFails)
{
    // The header takes 28 of the 40 bytes, leaving 12, so the body's fourth int no longer fits.
    Stream s(40, XDR_ENCODE);
    header h = makeHeader(12, 8, 0, 0);
    Five body{{1, 2, 3, 4, 5}};
    EXPECT_FALSE(xdr_encodemsg(&s.x, &body, &h, &kiv::xdrProc<xdr_five>));
    EXPECT_FALSE(xdr_encodemsg(nullptr, &body, &h, &kiv::xdrProc<xdr_five>));
    EXPECT_FALSE(xdr_encodemsg(&s.x, &body, nullptr, &kiv::xdrProc<xdr_five>));
}

// Every failed position change is logged and fails the call: going on would put the
// header over the body or report a wrong message size.
TEST(EncodeMsg, FailedPositionChangesAreLoggedAndFail)
{
    struct Case {
        int failingSetpos;
        std::string line;
    };
    // The body is coded before the header, because its length is not known earlier. That takes
    // three moves: forward to 28 to leave room for the header, back to 0 to write it, then on to
    // 48 so that the final position covers the whole message.
    const Case cases[] = {
        {1, "xdr_encodemsg: XDR_SETPOS failed, xdrs->x_base is %p and pos is hdrlen with value 28"},
        {2, "xdr_encodemsg: XDR_SETPOS failed, xdrs->x_base is %p and pos is 0"},
        {3, "xdr_encodemsg: XDR_SETPOS failed, xdrs->x_base is %p and pos is len with value 48"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.failingSetpos);
        FlakyStream s(128, c.failingSetpos);
        header h = makeHeader(12, 8, 0, 0);
        Five body{{1, 2, 3, 4, 5}};
        kivtest::StderrCapture err;
        EXPECT_FALSE(xdr_encodemsg(&s.x, &body, &h, &kiv::xdrProc<xdr_five>));
        std::string text = err.take();
        char base[32];
        // The buffer address differs from run to run, so the expected line gets it filled in here,
        // printed with the same %p format.
        std::snprintf(base, sizeof(base), "%p", static_cast<void *>(s.x.x_base));
        std::string want = c.line;
        want.replace(want.find("%p"), 2, base);
        EXPECT_NE(text.find(" ERROR ["), std::string::npos) << text;
        // Compares everything after the log prefix, so a second log line would also fail the test.
        EXPECT_EQ(text.substr(text.find("] ") + 2), want + "\n");
    }

    // A real memory stream shorter than the header fails the first change.
    Stream tiny(20, XDR_ENCODE);
    header h = makeHeader(12, 8, 0, 0);
    kivtest::StderrCapture err;
    EXPECT_FALSE(xdr_encodemsg(&tiny.x, nullptr, &h, nullptr));
    EXPECT_NE(err.take().find("pos is hdrlen with value 28"), std::string::npos);
}

TEST(Element, ItemOf20BytesGetsLength24)
{
    Stream s(64, XDR_ENCODE);
    // The length word counts itself: 4 + 20 = 24, which is 0x18.
    Five f{{1, 2, 3, 4, 5}};
    ASSERT_TRUE(kiv::xdrElement<xdr_five>(&s.x, &f, nullptr));
    EXPECT_EQ(hexOf(s.written()),
              "00000018 00000001 00000002 00000003 00000004 00000005");

    Stream d(s.written());
    Five back{};
    ASSERT_TRUE(kiv::xdrElement<xdr_five>(&d.x, &back, nullptr));
    EXPECT_EQ(xdr_getpos(&d.x), 24u);
    EXPECT_EQ(back.v[4], 5);
}

TEST(Element, EmptyElementIsOneWordAndSkipsTheCodec)
{
    Stream s(16, XDR_ENCODE);
    Probe p;
    ASSERT_TRUE(kiv::xdrElement<xdr_probe>(&s.x, &p, nullptr));
    EXPECT_EQ(hexOf(s.written()), "00000004");

    // A length of 4 leaves no room for a body, so decoding must not call the codec and must leave
    // the following word, 0x2a, unread.
    Stream d(hex("00000004 0000002a"));
    Probe q;
    ASSERT_TRUE(kiv::xdrElement<xdr_probe>(&d.x, &q, nullptr));
    EXPECT_EQ(q.calls, 0);
    EXPECT_EQ(xdr_getpos(&d.x), 4u);
}

TEST(Element, TrailingFieldsOfANewerPeerAreSkipped)
{
    Stream s(64, XDR_ENCODE);
    Newer n{7, 8, {100, 101, 102}};
    ASSERT_TRUE(kiv::xdrElement<xdr_newer>(&s.x, &n, nullptr));
    // This word follows the element and shows where the skip ends: landing anywhere but byte 24
    // would not give 0x5150 back.
    int sentinel = 0x5150;
    ASSERT_TRUE(xdr_int(&s.x, &sentinel));

    Stream d(s.written());
    Old o{};
    ASSERT_TRUE(kiv::xdrElement<xdr_old>(&d.x, &o, nullptr));
    EXPECT_EQ(o.a, 7);
    EXPECT_EQ(o.b, 8);
    EXPECT_EQ(xdr_getpos(&d.x), 24u);  // 4 + 8 read by the codec + 12 skipped
    int after = 0;
    ASSERT_TRUE(xdr_int(&d.x, &after));
    EXPECT_EQ(after, 0x5150);
}

TEST(Element, BadLengthWordsFail)
{
    struct Case {
        const char *bytes;
        const char *why;
    };
    // Old needs 4 + 8 = 12 bytes. A length of 13 (0xd) is refused because the stream holds only
    // 12. A length of 8 fits the stream but leaves 4 bytes for two ints, so the codec runs past
    // the element's end, which must fail even though both reads succeed.
    const Case cases[] = {
        {"00000003 00000001 00000002", "shorter than its own length word"},
        {"00000000 00000001 00000002", "zero"},
        {"ffffffff 00000001 00000002", "negative"},
        {"7fffffff 00000001 00000002", "far past the end"},
        {"0000000d 00000001 00000002", "one byte past the end"},
        {"00000008 00000001 00000002", "codec reads past the element"},
        {"0000000c 00000001", "codec finds the stream short"},
        {"", "no length word"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        Stream d(hex(c.bytes));
        Old o{};
        EXPECT_FALSE(kiv::xdrElement<xdr_old>(&d.x, &o, nullptr));
    }
    // The same bytes with the right length, 12, decode, so the failures above come from the length
    // word.
    Stream ok(hex("0000000c 00000001 00000002"));
    Old o{};
    EXPECT_TRUE(kiv::xdrElement<xdr_old>(&ok.x, &o, nullptr));
}

TEST(Element, FailedDecodeNeverMovesBackwards)
{
    // The element claims to end at byte 8, but the codec has already read up to 12. The position
    // must stay there and not be pulled back to 8.
    Stream d(hex("00000008 00000001 00000002"));
    Old o{};
    EXPECT_FALSE(kiv::xdrElement<xdr_old>(&d.x, &o, nullptr));
    EXPECT_EQ(xdr_getpos(&d.x), 12u);
}

TEST(Element, ContextReachesTheCodec)
{
    Stream s(16, XDR_ENCODE);
    // The context must arrive as the very same pointer, so its address is compared and not its
    // value.
    Probe p;
    int ctx = 0;
    ASSERT_TRUE(kiv::xdrElementCtx<xdr_probe_ctx>(&s.x, &p, nullptr, &ctx));
    EXPECT_EQ(p.calls, 1);
    EXPECT_EQ(p.sawContext, &ctx);

    Probe q;
    ASSERT_TRUE(kiv::xdrElement<xdr_probe>(&s.x, &q, nullptr));
    EXPECT_EQ(q.calls, 1);
}

TEST(Element, FreeRunsTheCodecWithoutAStream)
{
    std::vector<Probe> probes(3);
    header h = kivtest::peerHeader(9);
    // The stream has no buffer at all, so reading or writing a length word would fail. Success
    // shows that freeing an element goes straight to the codec, and that one such stream serves
    // several elements in turn.
    XDR fx;
    xdrmem_create(&fx, nullptr, 0, XDR_FREE);
    for (Probe &p : probes)
        ASSERT_TRUE(kiv::xdrElement<xdr_probe>(&fx, &p, &h));
    xdr_destroy(&fx);
    for (const Probe &p : probes) {
        EXPECT_EQ(p.calls, 1);
        EXPECT_EQ(p.lastOp, XDR_FREE);
        EXPECT_EQ(p.sawVersion, 9);
    }
}

TEST(DakFree, RunsTheCodecInTheFreeDirectionWithTheHeader)
{
    Probe p;
    header h = kivtest::peerHeader(7);
    xdr_dakfree(&kiv::xdrProc<xdr_probe>, &p, &h);
    EXPECT_EQ(p.calls, 1);
    EXPECT_EQ(p.lastOp, XDR_FREE);
    EXPECT_EQ(p.sawVersion, 7);
    // A null codec is accepted and does nothing, so the call count stays at 1.
    xdr_dakfree(nullptr, &p, &h);
    EXPECT_EQ(p.calls, 1);
}

TEST(ReleaseNumber, StartsAt0x30200)
{
    EXPECT_EQ(dak_header_version, 0x30200u);
}
