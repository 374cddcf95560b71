// The base library's message header in both modes, its check word, and the framing
// of whole messages through read and write functions.
#include "baselib/xdr/kivheader.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "baselib/refnum.h"
#include "baselib/vqerrno.h"
#include "baselib/xdr/basexdr.h"
#include "foundation/baselogclass.h"
#include "tests/baselib/baselib_support.h"
#include "tests/support/support.h"

using kivtest::Bytes;
using kivtest::hex;
using kivtest::hexOf;

namespace {

KIVHeader sample()
{
    KIVHeader h{};
    h.opcode = 1;
    h.refcode = 2;
    h.version = 7;  // every encoder writes 34 whatever the caller held
    h.length = 8;
    return h;
}

// The header encoded in a fresh process with the two settings (null: unset).
std::string encodedIn(const char *strict, const char *secure, KIVHeader h = sample())
{
    // Runs in a child because a process decides its header mode once and keeps it, so each pair of
    // settings needs a process that has not asked yet. The lambda is mutable since the encoder
    // takes a writable header.
    return kivtest::inChild([=]() mutable {
        kivtest::ParamGuard params;
        params.set(kiv::gp::QRM_STRICT_CHECKING, strict);
        params.set(kiv::gp::QRM_SECURE_COMM, secure);
        // Sized for the longer, strict form, so that either mode fits.
        char buf[KIV_HEADER_LEN_STRICT];
        if (!xdr_packKIVHeader(buf, &h))
            return std::string("encode failed");
        // Only getQrmHeaderLen() bytes are printed, so the text shows the chosen mode as well as
        // the content. The version is read back from h to show that encoding also changes the
        // caller's struct from 7 to 34.
        return hexOf(Bytes(buf, buf + getQrmHeaderLen())) + " v" + std::to_string(h.version);
    });
}

// Six words, 24 bytes: opcode 1 and refcode 2 share the first word, version 34 (0x22) tops the
// second, then length 8, two reserved words and the check word. The normal form stops after the
// fourth word, at 16 bytes.
const char kStrictGolden[] = "00010002 22000000 00000008 00000000 00000000 2201000a";
const char kNormalGolden[] = "00010002 22000000 00000008 00000000";

// Loops because a stream read may return fewer bytes than asked for. On end of stream or an error
// it returns what has arrived so far, never -1, so callers must compare the count with n.
int readAll(int fd, char *buf, int n)
{
    int done = 0;
    while (done < n) {
        ssize_t r = read(fd, buf + done, static_cast<size_t>(n - done));
        if (r <= 0)
            break;
        done += static_cast<int>(r);
    }
    return done;
}

// Makes a single write and returns its result unchanged, so a partial write shows up as a smaller
// count and a failure as -1.
int writeAll(int fd, char *buf, int n)
{
    return static_cast<int>(write(fd, buf, static_cast<size_t>(n)));
}

// The body argument is the address of a char pointer, which is why callers pass &text. Decoding
// stores the new string through that address, and the caller frees it.
bool_t stringBody(XDR *xdrs, void *body, KIVHeader *)
{
    return xdr_var_string(xdrs, static_cast<char **>(body));
}

}  // namespace

// One letter, in either case, switches strict mode on; "yes" does not. QRM_SECURE_COMM counts only
// while QRM_STRICT_CHECKING is unset.
TEST(KIVHeader, ModeAndWireFormFollowTheSettings)
{
    struct {
        const char *strict;
        const char *secure;
        const char *want;
    } cases[] = {
        {"Y", nullptr, kStrictGolden},
        {"y", "n", kStrictGolden},
        {nullptr, "y", kStrictGolden},
        {"yes", nullptr, kNormalGolden},
        {"n", "y", kNormalGolden},  // a set QRM_STRICT_CHECKING wins
        {nullptr, nullptr, kNormalGolden},
    };
    // The golden text goes through hex and hexOf so that its spacing cannot differ from the
    // encoder's output.
    for (auto &c : cases)
        EXPECT_EQ(encodedIn(c.strict, c.secure), hexOf(hex(c.want)) + " v34")
            << (c.strict ? c.strict : "unset") << "/" << (c.secure ? c.secure : "unset");
}

TEST(KIVHeader, CheckWordJoinsTheTwoHalvesWithOr)
{
    KIVHeader h = sample();
    h.version = 34;
    // Worked value: 0x00010002 (opcode 1, refcode 2), 0x22000000 (version 34) and 0x00000008
    // (length) have no bit in common, so together they give 0x2201000A.
    EXPECT_EQ(crtCheckSum(&h), 0x2201000Au);
    EXPECT_EQ(base_crtCheckSum(&h), 0x2201000Au);
    h.reserved2 = 0x01000000;  // enters the XOR half
    EXPECT_EQ(crtCheckSum(&h), 0x2301000Au);
    crtQrmHeaderCheckSum(&h);
    EXPECT_EQ(validateQrmHeaderCheckSum(&h), 1);
    // Flipping a single bit of the stored word is enough to make the validation return 0.
    h.checkSum ^= 1;
    EXPECT_EQ(validateQrmHeaderCheckSum(&h), 0);

    unsigned w[4];
    // Negative halves must not spill into their neighbours: -2 becomes FFFE beside refcode 0002,
    // and reserved0 of -1 fills only the low 16 bits, leaving 22 and packet number 00 above it.
    h.opcode = -2;
    h.reserved0 = -1;
    encodeHdr(&w[0], &w[1], &w[2], &w[3], &h);
    EXPECT_EQ(w[0], 0xFFFE0002u);
    EXPECT_EQ(w[1], 0x2200FFFFu);
}

TEST(KIVHeader, StrictDecodeChecksEveryWord)
{
    std::string out = kivtest::inChild([] {
        kivtest::ParamGuard params;
        params.set(kiv::gp::QRM_STRICT_CHECKING, "Y");
        std::string result;
        KIVHeader h = sample();
        // Negative values for opcode and reserved1 show that the sign survives the trip; the other
        // fields get distinct values so that swapped ones would be noticed.
        h.opcode = -5;
        h.pktnum = 3;
        h.reserved0 = 1;
        h.reserved1 = -9;
        h.reserved2 = 77;
        char buf[KIV_HEADER_LEN_STRICT];
        xdr_packKIVHeader(buf, &h);

        KIVHeader back{};
        XDR x;
        xdrmem_create(&x, buf, sizeof(buf), XDR_DECODE);
        bool ok = xdr_KIVHeader(&x, &back);
        xdr_destroy(&x);
        result += ok && back.opcode == -5 && back.refcode == 2 && back.version == 34
                && back.pktnum == 3 && back.reserved0 == 1 && back.length == 8
                && back.reserved1 == -9 && back.reserved2 == 77
            ? "round trip;"
            : "round trip broken;";

        // A changed byte of the check word fails the decode.
        int accepted = 0;
        // Bytes 20 to 23 are the sixth word, which is the check word.
        for (size_t i = 20; i < sizeof(buf); i++) {
            char bad[sizeof(buf)];
            // Starts again from the good bytes each time, so that exactly one byte differs. XOR
            // with 0x10 changes a byte whatever its value.
            std::memcpy(bad, buf, sizeof(buf));
            bad[i] ^= 0x10;
            kivtest::StderrCapture err;
            xdrmem_create(&x, bad, sizeof(bad), XDR_DECODE);
            // The decode result is 1 or 0, so the sum counts the damaged headers that got through;
            // it has to stay 0.
            accepted += xdr_KIVHeader(&x, &back);
            xdr_destroy(&x);
            if (i == 20)  // the later ones repeat it and are only counted
                result += kivtest::baseLogTexts(err.take());
        }
        result += "accepted " + std::to_string(accepted);
        return result;
    });
    EXPECT_EQ(out,
              "round trip;3 xdr_KIVHeader: Decode failed. Checksum validation failed. This "
              "occurs when QRM_STRICT_CHECKING is not enabled properly or any listen port is "
              "scanned by an unexpected program (for example, a security scanner).\naccepted 0");
}

TEST(KIVHeader, ModeIsDecidedOnceAndLogged)
{
    std::string out = kivtest::inChild([] {
        kivtest::ParamGuard params;
        params.set(kiv::gp::QRM_SECURE_COMM, "Y");
        // The log class and the capture have to be in place before the first getQrmHeaderLen call,
        // because deciding the mode is what writes the line.
        logclass = kiv::baselc::LC_COMM;
        kivtest::StderrCapture err;
        int first = getQrmHeaderLen();
        params.set(kiv::gp::QRM_SECURE_COMM, "n");  // too late: the mode holds
        // 24 bytes plus 1 for secure makes 25. Three queries produce one log line, so the later
        // ones reuse the stored decision.
        int second = getQrmHeaderLen() + isQrmSecureDaemon();
        return kivtest::baseLogTexts(err.take()) + std::to_string(first) + " " + std::to_string(second);
    });
    EXPECT_EQ(out, "7 QRM uses strict checking\n24 25");
}

TEST(KIVHeader, NormalDecodeReadsFourWordsAndLogsVersions)
{
    // The top half of the first word is signed (8001 is -32767) while refcode abcd stays positive.
    // 22050003 splits into version 34, packet number 5 and reserved0 3. The fifth word is surplus
    // and must stay unread.
    Bytes wire = hex("8001abcd 22050003 00000010 fffffffe 12345678");
    KIVHeader h{};
    logclass = kiv::baselc::LC_XDRVERSION | kiv::baselc::LC_COMM;
    kivtest::StderrCapture err;
    u_int used = 0;
    ASSERT_TRUE((kivtest::decodeBody<xdr_KIVHeader>(wire, &h, {}, &used)));
    std::string log = kivtest::baseLogTexts(err.take());
    // logclass is global to the process, so it is cleared again for the tests that follow.
    logclass = 0;
    EXPECT_EQ(used, 16u);
    EXPECT_EQ(h.opcode, -32767);
    EXPECT_EQ(h.refcode, 0xabcd);
    EXPECT_EQ(h.version, 34);
    EXPECT_EQ(h.pktnum, 5);
    EXPECT_EQ(h.reserved0, 3);
    EXPECT_EQ(h.length, 16u);
    EXPECT_EQ(h.reserved1, -2);
    EXPECT_NE(log.find("7 XDR Version of the operation(-32767) is 34\n"), std::string::npos) << log;
    // This test runs in the test process itself and needs normal mode there. That holds because
    // the strict cases decide their mode in child processes.
    EXPECT_EQ(getQrmHeaderLen(), 16);
    EXPECT_EQ(base_isQrmSecureDaemon(), 0);
    kivtest::checkHostileDecodes<xdr_KIVHeader>(hex("00010002 22000000 00000008 00000000"));
}

TEST(KIVHeader, WholeMessagesCarryTheirLength)
{
    char *body = const_cast<char *>("abcde");
    char buf[256];
    XDR x;
    KIVHeader h{};
    h.opcode = 19;
    h.length = 999;

    xdrmem_create(&x, buf, sizeof(buf), XDR_ENCODE);
    ASSERT_TRUE(xdr_encodeMsg_KIV(&x, &body, &h, stringBody, 0, nullptr));
    // The body takes 12 bytes: a 4-byte length, the 5 letters and 3 bytes of padding. The header's
    // length field counts these only, not its own 16 bytes, and replaces the caller's 999.
    EXPECT_EQ(xdr_getpos(&x), 16u + 12u);
    EXPECT_EQ(h.length, 12u);
    xdr_destroy(&x);
    EXPECT_EQ(hexOf(Bytes(buf, buf + 28)),
              hexOf(hex("00130000 22000000 0000000c 00000000 00000005 61626364 65000000")));

    // Bit 0 of the options keeps the caller's length whatever the body's size.
    h.length = 999;
    xdrmem_create(&x, buf, sizeof(buf), XDR_ENCODE);
    ASSERT_TRUE(xdr_encodeMsg_KIV(&x, &body, &h, stringBody, 1, nullptr));
    EXPECT_EQ(h.length, 999u);
    xdr_destroy(&x);

    // Neither body nor authentication: a header-only message of length 0.
    xdrmem_create(&x, buf, sizeof(buf), XDR_ENCODE);
    ASSERT_TRUE(xdr_encodeMsg_KIV(&x, nullptr, &h, nullptr, 0, nullptr));
    EXPECT_EQ(xdr_getpos(&x), 16u);
    EXPECT_EQ(h.length, 0u);
    xdr_destroy(&x);

    // A buffer too small for the body fails.
    xdrmem_create(&x, buf, 20, XDR_ENCODE);
    // Of the 20 bytes the header takes 16, which leaves room for the string's length word but not
    // for its text.
    EXPECT_FALSE(xdr_encodeMsg_KIV(&x, &body, &h, stringBody, 0, nullptr));
    xdr_destroy(&x);
}

// Writes three messages before reading any, all from one thread; they are small enough to wait in
// the socket buffer. Reading then goes in pairs: readDecodeHdr_ yields the length, and
// readDecodeMsg_ uses it to fetch the body. A body left unread would be taken for the next header.
TEST(KIVHeader, FramingOverASocketPair)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    char *text = const_cast<char *>("configuration");
    qrmAuth auth{};
    auth.uid = 5;
    auth.gid = 6;
    std::strcpy(auth.qrmUserName, "alice");
    auth.kind = QRM_AUTH_DEFAULT;
    auth.kelpa.authWord = 42;

    // Sender side: a message with an authentication block, encoded by hand into a
    // stream and written; then a header-only message.
    char out[512];
    XDR x;
    KIVHeader h{};
    initKIVHeader_(&h);
    h.opcode = 19;
    xdrmem_create(&x, out, sizeof(out), XDR_ENCODE);
    ASSERT_TRUE(xdr_encodeMsg_KIV(&x, &text, &h, stringBody, 0, &auth));
    // The position has to be taken before xdr_destroy ends the stream.
    int n = static_cast<int>(xdr_getpos(&x));
    xdr_destroy(&x);
    ASSERT_EQ(writeAll(sv[0], out, n), n);
    KIVHeader ack{};
    ack.opcode = 20;
    ack.length = 55;
    ASSERT_EQ(writeEncodeHdr_KIV_(sv[0], &ack, writeAll), 0);
    // A header sent alone announces no body, so the caller's 55 is replaced by 0.
    EXPECT_EQ(ack.length, 0u);
    KIVHeader plain{};
    plain.opcode = 21;
    // out can serve again as the encoding buffer because the first message has already been
    // written to the socket.
    ASSERT_EQ(writeEncodeMsg_(sv[0], out, sizeof(out), &plain, &text, writeAll, stringBody, 0), 0);

    char in[512];
    KIVHeader got{};
    xdrmem_create(&x, in, sizeof(in), XDR_DECODE);
    ASSERT_EQ(readDecodeHdr_(sv[1], in, readAll, &x, &got), 0);
    xdr_destroy(&x);
    EXPECT_EQ(got.opcode, 19);
    // An ASSERT, since the body read below depends on this length. It covers the authentication
    // block as well as the text: everything after the 16 header bytes.
    ASSERT_EQ(got.length, static_cast<unsigned>(n - 16));
    qrmAuth gotAuth{};
    char *gotText = nullptr;
    // Header and body are both read into in, so each decode gets a new stream that starts at its
    // first byte.
    xdrmem_create(&x, in, sizeof(in), XDR_DECODE);
    ASSERT_EQ(readDecodeMsg_(sv[1], in, &got, readAll, &x, &gotText, stringBody, &gotAuth), 0);
    xdr_destroy(&x);
    EXPECT_STREQ(gotText, "configuration");
    EXPECT_STREQ(gotAuth.qrmUserName, "alice");
    EXPECT_EQ(gotAuth.kelpa.authWord, 42);
    // The sender left options at 0; the 2 is filled in along the way.
    EXPECT_EQ(gotAuth.options, 2);
    std::free(gotText);

    xdrmem_create(&x, in, sizeof(in), XDR_DECODE);
    ASSERT_EQ(readDecodeHdr_(sv[1], in, readAll, &x, &got), 0);
    xdr_destroy(&x);
    EXPECT_EQ(got.opcode, 20);
    // Length 0 means no body follows, so the next read goes straight to the third header.
    EXPECT_EQ(got.length, 0u);

    xdrmem_create(&x, in, sizeof(in), XDR_DECODE);
    ASSERT_EQ(readDecodeHdr_(sv[1], in, readAll, &x, &got), 0);
    xdr_destroy(&x);
    EXPECT_EQ(got.opcode, 21);
    // The old string has just been freed, so the pointer must not reach the decoder again.
    gotText = nullptr;
    xdrmem_create(&x, in, sizeof(in), XDR_DECODE);
    ASSERT_EQ(readDecodeMsg_(sv[1], in, &got, readAll, &x, &gotText, stringBody, nullptr), 0);
    xdr_destroy(&x);
    EXPECT_STREQ(gotText, "configuration");
    std::free(gotText);

    // The peer goes away after half a header: a short read.
    ASSERT_EQ(writeAll(sv[0], out, 8), 8);
    // Without this close readAll would block waiting for the other 8 bytes; end of stream makes it
    // return 8 instead.
    close(sv[0]);
    logclass = kiv::baselc::LC_COMM;
    kivtest::StderrCapture err;
    vqerrno = 0;
    xdrmem_create(&x, in, sizeof(in), XDR_DECODE);
    EXPECT_EQ(readDecodeHdr_(sv[1], in, readAll, &x, &got), -2);
    xdr_destroy(&x);
    EXPECT_EQ(vqerrno, 2);
    EXPECT_NE(kivtest::baseLogTexts(err.take()).find("9 readDecodeHdr__: read only 8 bytes\n"), std::string::npos);
    logclass = 0;
    close(sv[1]);
}

// Two kinds of failure are told apart: data that cannot be encoded, decoded or held gives -1 with
// vqerrno 1, while a short transfer gives -2 with vqerrno 2. vqerrno is zeroed before each such
// call to prove that the call set it.
TEST(KIVHeader, FramingFailures)
{
    char buf[64];
    XDR x;
    KIVHeader h{};
    char *text = const_cast<char *>("0123456789");

    // The channel handle, not the descriptor, reaches the read function.
    static int seenHandle;
    // seenHandle is static so that the lambda needs no capture and can convert to a plain function
    // pointer. The zero bytes it supplies decode as a header because normal mode has no check
    // word.
    auto recordHandle = [](int handle, char *b, int n) {
        seenHandle = handle;
        std::memset(b, 0, static_cast<size_t>(n));
        return n;
    };
    xdrmem_create(&x, buf, sizeof(buf), XDR_DECODE);
    EXPECT_EQ(readDecodeHdrChan(7, buf, recordHandle, &x, &h), 0);
    xdr_destroy(&x);
    EXPECT_EQ(seenHandle, 7);

    // A body longer than the caller's stream is refused before anything is read.
    h.length = 1000;
    vqerrno = 0;
    xdrmem_create(&x, buf, sizeof(buf), XDR_DECODE);
    // The stream covers the 64 bytes of buf; reading 1000 would run past its end.
    EXPECT_EQ(readDecodeMsg_(3, buf, &h, recordHandle, &x, nullptr, nullptr, nullptr), -1);
    xdr_destroy(&x);
    EXPECT_EQ(vqerrno, 1);

    // A body that does not decode.
    h.length = 8;
    vqerrno = 0;
    char *got = nullptr;
    // Every byte 0x7f makes the string's length word 0x7f7f7f7f, over two billion, with only 4
    // bytes left behind it.
    auto ones = [](int, char *b, int n) {
        std::memset(b, 0x7f, static_cast<size_t>(n));
        return n;
    };
    // The stream is exactly as long as h.length, so the size check passes and the failure comes
    // from the decoder.
    xdrmem_create(&x, buf, 8, XDR_DECODE);
    EXPECT_EQ(readDecodeMsg_(3, buf, &h, ones, &x, &got, stringBody, nullptr), -1);
    xdr_destroy(&x);
    EXPECT_EQ(vqerrno, 1);
    EXPECT_EQ(got, nullptr);

    // Encoding that does not fit the buffer, and a write that falls short.
    auto shortWrite = [](int, char *, int n) { return n - 1; };
    vqerrno = 0;
    EXPECT_EQ(writeEncodeMsg_(3, buf, 20, &h, &text, shortWrite, stringBody, 0), -1);
    EXPECT_EQ(vqerrno, 1);
    vqerrno = 0;
    // Now the message fits: 16 header bytes plus 4 + 10 + 2 for the padded text make 32. The write
    // reports 31, which counts as a failed transfer.
    EXPECT_EQ(writeEncodeMsg_(3, buf, sizeof(buf), &h, &text, shortWrite, stringBody, 0), -2);
    EXPECT_EQ(vqerrno, 2);
    vqerrno = 0;
    EXPECT_EQ(writeEncodeHdr_KIV_(3, &h, shortWrite), -2);
    EXPECT_EQ(vqerrno, 2);
}

TEST(RefNum, NumbersStartFromTheProcessSeedAndWrap)
{
    std::string out = kivtest::inChild([] {
        // Computed in the child, whose pid differs from the parent's. The largest seed is 1637 *
        // 20 = 32740, so even then the first numbers come before the wrap at 32759.
        int seed = static_cast<int>(getpid() % 1638) * 20;
        std::string r;
        r += getRefNum_() == seed + 1 ? "first " : "bad-first ";
        r += getRefNum_() == seed + 2 ? "second " : "bad-second ";
        int last = 0;
        // The bound stops the loop if 32759 never turns up; from seed 0 it is reached well within
        // 32760 calls. The number after it is 1, so 0 is skipped.
        for (int i = 0; i < 32760 && last != 32759; i++)
            last = getRefNum_();
        r += std::to_string(last) + " " + std::to_string(getRefNum_());
        return r;
    });
    EXPECT_EQ(out, "first second 32759 1");
}

TEST(RefNum, PackedNumbersFillTheUpperHalf)
{
    std::string out = kivtest::inChild([] {
        // The low half is kept and the number goes above it: 1 * 65536 + 5 = 65541, then 2 * 65536
        // + 5 = 131077. This count starts at 1, not at the process seed.
        uint32_t a = 5;
        uint32_t b = 5;
        packRefNum_(&a);
        packRefNum_(&b);
        std::string r = std::to_string(a) + " " + std::to_string(b);
        // Uses up numbers 3 to 32759, so the next one has to wrap to 1.
        for (int i = 3; i < 32760; i++) {
            uint32_t w = 0;
            packRefNum_(&w);
        }
        uint32_t w = 0;
        packRefNum_(&w);
        return r + " " + std::to_string(w >> 16);
    });
    EXPECT_EQ(out, "65541 131077 1");
}
