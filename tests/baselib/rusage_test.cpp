// Resource-usage records: the split 64-bit times, the fields each protocol version
// adds, the client XDR version that leaves them out for older peers, the 32-bit memory
// values, the extension record and the size routines.
#include "baselib/xdr/rusage.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "foundation/baselogclass.h"
#include "tests/baselib/baselib_support.h"
#include "tests/support/support.h"
#include "tests/wire/decode_check.h"

using kivtest::Bytes;
using kivtest::hex;
using kivtest::kivHeader;

namespace {

// Sets the client XDR version for a scope.
class ClientVersion {
public:
    // setClientXdrVersion returns the version it replaces, which the destructor puts back. The
    // setting is global, so nested scopes have to end in reverse order, as automatic objects do.
    explicit ClientVersion(int v) : old_(setClientXdrVersion(v)) {}
    ~ClientVersion() { setClientXdrVersion(old_); }
    // A copy would restore the old version a second time, possibly after another scope has set its
    // own.
    ClientVersion(const ClientVersion &) = delete;
    ClientVersion &operator=(const ClientVersion &) = delete;

private:
    int old_;
};

// A job usage record with nPids processes and nPgids groups in its own storage, every
// field a value of its own.
struct JobUsage {
    // rec points into these two vectors and does not own the arrays: it is valid only as long as
    // this object lives, must not go to xdr_qrmfree, and the vectors must not grow after
    // construction.
    std::vector<pidInfo> pids;
    std::vector<int> groups;
    jRusage2 rec{};

    JobUsage(int nPids = 2, int nPgids = 3)
    {
        for (int i = 0; i < nPids; i++)
            pids.push_back({100 + i, 1, 200 + i, 7});
        for (int i = 0; i < nPgids; i++)
            groups.push_back(300 + i);
        rec.ru.mem = 4096;
        rec.ru.swap = 8192;
        // One above the 32-bit range plus 5, so the high half is 1 and the low half 5. A reader
        // that gets only the low half sees 5.
        rec.ru.utime = (1LL << 32) + 5;
        rec.ru.stime = 77;
        rec.ru.npids = nPids;
        // Taken only after the loops have filled the vectors, since push_back may move their
        // storage. An empty list becomes a null pointer with count 0.
        rec.ru.pidInfo = pids.empty() ? nullptr : pids.data();
        rec.ru.npgids = nPgids;
        rec.ru.pgid = groups.empty() ? nullptr : groups.data();
        rec.jr2Int = 42;
        rec.energy = 2.5;
        for (int i = 0; i < JRUSAGE_HW_COUNTERS; i++)
            rec.hwCounters[i] = 10.0 + i;
    }
    // Copies the pointers to the process and group arrays, not the arrays, so the result must not
    // outlive this object. jr2Int has no counterpart here.
    jRusage3 three() const
    {
        jRusage3 r{};
        r.ru = rec.ru;
        r.energy = rec.energy;
        std::memcpy(r.hwCounters, rec.hwCounters, sizeof r.hwCounters);
        return r;
    }
};

// The record as a peer of the given version writes it.
template <auto Codec, class R>
Bytes writtenAt(R *r, int version)
{
    // The client version and the header version are set alike, because some fields depend on one
    // and some on the other; the header alone would not leave out the energy value.
    ClientVersion cv(version);
    return kivtest::encodeBody<Codec>(r, kivHeader(version));
}

// Gives back the lists a decode allocated, also when an ASSERT leaves the test early. Being
// created inside a loop, it starts each round from a zeroed record.
struct Released {
    jRusage2 r{};
    ~Released()
    {
        KIVHeader h = kivHeader();
        xdr_qrmfree(&kiv::xdrProc<xdr_jRusage2>, &r, &h);
    }
};

}  // namespace

TEST(Rusage, TimeHalvesAcrossVersions)
{
    // From version 34 both halves travel, before that only the low one. The low word is read as a
    // signed number, so 0xFFFFFFFF comes back as -1 in version 33. In version 34 the high word 0
    // corrects it to 4294967295, and a true -1 has a high word of all ones.
    struct Case {
        long long value;
        int version;
        long long decoded;
        size_t bytes;  // both halves: 8; the low half only: 4
    } cases[] = {
        {(1LL << 32) + 5, 34, (1LL << 32) + 5, 8},
        {(1LL << 32) + 5, 33, 5, 4},
        {0xFFFFFFFFLL, 34, 4294967295LL, 8},
        {0xFFFFFFFFLL, 33, -1, 4},
        {-1, 34, -1, 8},
    };
    for (const auto &c : cases) {
        KIVHeader h = kivHeader(c.version);
        Bytes buf(16);
        XDR x;
        xdrmem_create(&x, reinterpret_cast<char *>(buf.data()), 16, XDR_ENCODE);
        long long t = c.value;
        // The low half has to come first: its decode sets the whole value, and the high half then
        // fills in the upper 32 bits.
        ASSERT_TRUE(xdr_rusage_time_low_half(&x, &t, &h) && xdr_rusage_time_high_half(&x, &t, &h));
        buf.resize(xdr_getpos(&x));
        xdr_destroy(&x);
        EXPECT_EQ(buf.size(), c.bytes) << c.value << " v" << c.version;
        // The stream ends where the encoder stopped, so a decoder that reads a high half in
        // version 33 would fail here.
        xdrmem_create(&x, reinterpret_cast<char *>(buf.data()), static_cast<u_int>(buf.size()), XDR_DECODE);
        // A value in no row, so that bits left over from before the decode would show in the
        // result.
        t = 12345;
        EXPECT_TRUE(xdr_rusage_time_low_half(&x, &t, &h) && xdr_rusage_time_high_half(&x, &t, &h));
        EXPECT_EQ(t, c.decoded) << c.value << " v" << c.version;
        xdr_destroy(&x);
    }
}

TEST(Rusage, TimeHalvesAreTracedWithExecOrTrace)
{
    int saved = logclass;
    // The trace lines are written with this log class on; the former mask is put back before the
    // comparison.
    logclass = kiv::baselc::LC_EXEC;
    KIVHeader h = kivHeader();
    Bytes buf(8);
    long long t = (1LL << 32) + 5;
    kivtest::StderrCapture err;
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(buf.data()), 8, XDR_ENCODE);
    ASSERT_TRUE(xdr_rusage_time_low_half(&x, &t, &h) && xdr_rusage_time_high_half(&x, &t, &h));
    xdr_destroy(&x);
    xdrmem_create(&x, reinterpret_cast<char *>(buf.data()), 8, XDR_DECODE);
    // Starts at 0 so the trace shows the value growing: 0 before, 5 after the low half, 4294967301
    // after the high half.
    t = 0;
    ASSERT_TRUE(xdr_rusage_time_low_half(&x, &t, &h) && xdr_rusage_time_high_half(&x, &t, &h));
    xdr_destroy(&x);
    logclass = saved;
    EXPECT_EQ(kivtest::baseLogTexts(err.take()),
              "10 xdr_rusage_time_low_half: before encode, current timeval: 4294967301(0x100000005), hdr version: 34\n"
              "10 xdr_rusage_time_low_half: encode as 5(0x5), current timeval: 4294967301(0x100000005), hdr version: 34, clientXdr version -1\n"
              "10 xdr_rusage_time_high_half: before encode, current timeval: 4294967301(0x100000005), hdr version: 34\n"
              "10 xdr_rusage_time_high_half: after encode, encode as 1(0x1), current timeval: 4294967301(0x100000005), hdr version:34, clientXdrVersion version -1\n"
              "10 xdr_rusage_time_low_half: before decode, current timeval: 0(0), hdr version: 34\n"
              "10 xdr_rusage_time_low_half: after decode, source 5(0x5), current timeval: 5(0x5), hdr version: 34\n"
              "10 xdr_rusage_time_high_half: before decode, current timeval: 5(0x5), hdr version: 34\n"
              "10 xdr_rusage_time_high_half: after decode, source 1(0x1), current timeval: 4294967301(0x100000005), hdr version: 34\n");
}

TEST(Rusage, ClientVersionGatesTheLaterFields)
{
    // Without processes and groups the common part is six words, 24 bytes, and the words that
    // follow depend on the version alone.
    JobUsage u(0, 0);
    u.rec.ru.mem = 3000000000LL;
    u.rec.ru.swap = -1;
    // mem, swap, the two low halves, both counts (24 bytes), the high halves, then
    // jr2Int, the energy value and the counters.
    const char *base = "7FFFFFFF FFFFFFFF 00000005 0000004D 00000000 00000000";
    const char *highs = "00000001 00000000";
    const char *jr2 = "0000002A";
    // 2.5 as a four-byte float, although the field compares as a double elsewhere; the counters
    // below are eight-byte doubles, 10.0 to 13.0.
    const char *energy = "40200000";
    const char *counters = "40240000 00000000 40260000 00000000 40280000 00000000 402A0000 00000000";
    // The header stays at 34, so just the client version varies. -1 sets no limit; 27 stops after
    // jr2Int, 28 adds the energy value, 29 the counters and 34 the high halves, which are placed
    // before jr2Int and not at the end.
    struct Case {
        int client;
        std::string wire;
    } cases[] = {
        {-1, std::string(base) + highs + jr2 + energy + counters},
        {27, std::string(base) + jr2},
        {28, std::string(base) + jr2 + energy},
        {29, std::string(base) + jr2 + energy + counters},
        {34, std::string(base) + highs + jr2 + energy + counters},
    };
    for (const auto &c : cases) {
        ClientVersion cv(c.client);
        EXPECT_EQ(kivtest::encodeBody<xdr_jRusage2>(&u.rec, kivHeader(34)), hex(c.wire)) << c.client;
    }
    // jr2Int only for a header of version 13 or later; the header alone keeps the
    // high halves back.
    EXPECT_EQ(kivtest::encodeBody<xdr_jRusage2>(&u.rec, kivHeader(12)).size(), 24u + 4 + 32);
    EXPECT_EQ(kivtest::encodeBody<xdr_jRusage2>(&u.rec, kivHeader(33)).size(), 24u + 4 + 4 + 32);
}

TEST(Rusage, MemoryTravelsClampedTo32Bits)
{
    // Values beyond 32 bits are held at the nearest limit instead of losing their upper bits, so
    // 3000000000 arrives as 2147483647. The reader cannot tell this from a true INT_MAX.
    struct Case {
        long long value;
        const char *word;
        long long decoded;
    } cases[] = {
        {3000000000LL, "7FFFFFFF", INT_MAX},
        {-3000000000LL, "80000000", INT_MIN},
        {INT_MAX, "7FFFFFFF", INT_MAX},
        {-1, "FFFFFFFF", -1},
        {4096, "00001000", 4096},
    };
    for (const auto &c : cases) {
        JobUsage u(0, 0);
        u.rec.ru.mem = c.value;
        u.rec.ru.swap = c.value;
        Bytes b = kivtest::encodeBody<xdr_jRusage2>(&u.rec);
        // mem and swap are the first two words of the record.
        EXPECT_EQ(Bytes(b.begin(), b.begin() + 8), hex(std::string(c.word) + c.word)) << c.value;
        Released d;
        ASSERT_TRUE(kivtest::decodeBody<xdr_jRusage2>(b, &d.r));
        EXPECT_EQ(d.r.ru.mem, c.decoded);
        EXPECT_EQ(d.r.ru.swap, c.decoded);
    }
}

TEST(Rusage, JobRecordReadAsEachVersionWroteIt)
{
    JobUsage u;
    // The versions stand on both sides of each step: 13 brings jr2Int, 28 the energy value, 29 the
    // counters and 34 the high halves of the times.
    for (int v : {12, 13, 27, 28, 29, 33, 34}) {
        Bytes b = writtenAt<xdr_jRusage2>(&u.rec, v);
        Released d;
        u_int used = 0;
        ASSERT_TRUE(kivtest::decodeBody<xdr_jRusage2>(b, &d.r, kivHeader(v), &used)) << v;
        // Reader and writer have to agree on the length as well; a field read too few would leave
        // bytes over and shift whatever follows the record.
        EXPECT_EQ(used, b.size()) << v;
        EXPECT_EQ(d.r.ru.utime, v >= 34 ? (1LL << 32) + 5 : 5) << v;
        EXPECT_EQ(d.r.ru.stime, 77);
        EXPECT_EQ(d.r.jr2Int, v >= 13 ? 42 : 0) << v;
        EXPECT_EQ(d.r.energy, v >= 28 ? 2.5 : 0.0) << v;
        EXPECT_EQ(d.r.hwCounters[3], v >= 29 ? 13.0 : 0.0) << v;
        ASSERT_EQ(d.r.ru.npids, 2);
        EXPECT_EQ(d.r.ru.pidInfo[1].pid, 101);
        EXPECT_EQ(d.r.ru.pidInfo[1].pgid, 201);
        ASSERT_EQ(d.r.ru.npgids, 3);
        EXPECT_EQ(d.r.ru.pgid[2], 302);
    }
    // Each process and group is a length-prefixed element.
    JobUsage one(1, 1);
    Bytes b = kivtest::encodeBody<xdr_jRusage2>(&one.rec);
    // After 16 bytes of memory and time words comes the process count 1. The element length 0x14
    // is 20 and includes its own word: 4 + 4 * 4. Then follow pid 100, 1, 200 and 7, the group
    // count 1 and a group length of 8, again with its own word.
    EXPECT_EQ(Bytes(b.begin() + 16, b.begin() + 16 + 32),
              hex("00000001 00000014 00000064 00000001 000000C8 00000007 00000001 00000008"));
    // The group 300, then the high halves of the two times, 1 and 0.
    EXPECT_EQ(Bytes(b.begin() + 48, b.begin() + 60), hex("0000012C 00000001 00000000"));
}

TEST(Rusage, JobRecord3WithoutEnergyFlag)
{
    JobUsage u;
    jRusage3 r = u.three();
    Bytes b = kivtest::encodeBody<xdr_jRusage3>(&r);
    jRusage3 d{};
    ASSERT_TRUE(kivtest::decodeBody<xdr_jRusage3>(b, &d));
    EXPECT_EQ(d.energy, 2.5);
    EXPECT_EQ(d.hwCounters[0], 10.0);
    KIVHeader h = kivHeader();
    xdr_qrmfree(&kiv::xdrProc<xdr_jRusage3>, &d, &h);

    // The flag word says no energy or counters follow, whatever the version.
    ClientVersion cv(33);
    // Despite its name this encoding does hold the energy value and the counters, because client
    // version 33 admits them. They are the last 4 + 4 * 8 = 36 bytes, which the cut below removes.
    Bytes noEnergy = kivtest::encodeBody<xdr_jRusage3>(&r, kivHeader(29));
    KIVHeader flagged = kivHeader(29);
    flagged.reserved1 = JRUSAGE_NO_ENERGY;
    jRusage3 e{};
    // Set to 9 beforehand, so the zeros checked later show that the decoder clears the fields it
    // does not read.
    e.energy = 9;
    e.hwCounters[2] = 9;
    u_int used = 0;
    // Written without them: the body ends before the energy value.
    Bytes cut(noEnergy.begin(), noEnergy.end() - 36);
    ASSERT_TRUE(kivtest::decodeBody<xdr_jRusage3>(cut, &e, flagged, &used));
    EXPECT_EQ(used, cut.size());
    EXPECT_EQ(e.energy, 0.0);
    EXPECT_EQ(e.hwCounters[2], 0.0);
    xdr_qrmfree(&kiv::xdrProc<xdr_jRusage3>, &e, &h);
}

TEST(Rusage, ExtensionRecord)
{
    jRusageExtension ext{};
    ext.power = 1.5;
    // Two counters are announced on purpose: encoding ignores the number and writes 5 back into
    // the caller's record.
    ext.nHwCounters = 2;
    for (int i = 0; i < JRUSAGE_EXT_COUNTERS; i++)
        ext.hwCounters[i] = i + 1;
    // Before version 30 there is no extension.
    EXPECT_TRUE(kivtest::encodeBody<xdr_jRusageExtension>(&ext, kivHeader(29)).empty());
    jRusageExtension untouched = ext;
    // Decoding succeeds on an empty body before version 30 and leaves the record as it was, so the
    // caller has to initialise it.
    EXPECT_TRUE(kivtest::decodeBody<xdr_jRusageExtension>(Bytes{}, &untouched, kivHeader(29)));
    EXPECT_EQ(untouched.power, 1.5);

    // From 30 all five counters travel and the count is set to 5.
    Bytes b = kivtest::encodeBody<xdr_jRusageExtension>(&ext, kivHeader(30));
    // Power takes 8 bytes, the count 4 and the counters 40, together 52.
    EXPECT_EQ(b.size(), 8u + 4 + 5 * 8);
    EXPECT_EQ(ext.nHwCounters, 5);
    EXPECT_EQ(Bytes(b.begin() + 8, b.begin() + 12), hex("00000005"));
    jRusageExtension d{};
    ASSERT_TRUE(kivtest::decodeBody<xdr_jRusageExtension>(b, &d, kivHeader(30)));
    EXPECT_EQ(d.power, 1.5);
    EXPECT_EQ(d.hwCounters[4], 5.0);

    // A peer's count outside 0..5 is refused; 0 counters decode.
    for (const char *count : {"00000006", "FFFFFFFF", "00000000"}) {
        // The first two words are the power 1.5, so the count is at byte 8. With count 0 the body
        // may end right there.
        Bytes bad = hex(std::string("3FF80000 00000000") + count);
        jRusageExtension e{};
        EXPECT_EQ(kivtest::decodeBody<xdr_jRusageExtension>(bad, &e, kivHeader(30)),
                  std::string(count) == "00000000")
            << count;
    }
}

TEST(Rusage, Sizes)
{
    JobUsage u;
    jRusage3 r3 = u.three();
    // 100 fixed bytes plus two processes of 20 and three groups of 8, the lengths with their
    // prefix words, make 164.
    EXPECT_EQ(xdrsize_jRusage3(&r3), 164);
    // The fixed part is 132 here, 196 in all. The newest encoding of this record takes 136, so the
    // routine gives an upper bound and not the exact length.
    EXPECT_EQ(xdrsize_jRusage2(&u.rec), 132 + 2 * 20 + 3 * 8);
    // Without a process array each process counts 4 bytes.
    r3.ru.pidInfo = nullptr;
    EXPECT_EQ(xdrsize_jRusage3(&r3), 100 + 2 * 4 + 3 * 8);
    EXPECT_EQ(xdrsize_jRusage2(nullptr), 0);
    EXPECT_EQ(xdrsize_jRusage3(nullptr), 0);
    EXPECT_EQ(xdrsize_pidInfo(nullptr), 0);
    // 72 leaves room above the 52 bytes that are encoded; an argument of 0 asks for no extension
    // and costs nothing.
    EXPECT_EQ(xdrsize_jRusageExtension(1), 72);
    EXPECT_EQ(xdrsize_jRusageExtension(0), 0);
    // The bounds hold for the newest encoding.
    EXPECT_LE(kivtest::encodeBody<xdr_jRusage2>(&u.rec).size(), static_cast<size_t>(xdrsize_jRusage2(&u.rec)));
}

TEST(Rusage, PlainUsageRecordAndVersionSwitch)
{
    EXPECT_EQ(getClientXdrVersion(), -1);
    // Each call returns the version before it: -1 first, then 27. The second call also restores
    // the unlimited state for other tests.
    EXPECT_EQ(setClientXdrVersion(27), -1);
    EXPECT_EQ(setClientXdrVersion(-1), 27);
    qrmRusage ru{};
    // Fills the record as an array starting at its first member. This holds only while the members
    // are doubles without gaps and QRM_RUSAGE_VALUES matches their number.
    double *v = &ru.ru_utime;
    for (int i = 0; i < QRM_RUSAGE_VALUES; i++)
        v[i] = i * 1.25;
    Bytes b = kivtest::encodeBody<xdr_qrmRusage>(&ru);
    EXPECT_EQ(b.size(), 19u * 8);
    qrmRusage d{};
    ASSERT_TRUE(kivtest::decodeBody<xdr_qrmRusage>(b, &d));
    // The last of 19 values has index 18, so a member lost or swapped on the way would show here.
    EXPECT_EQ(d.ru_exutime, 18 * 1.25);
    EXPECT_EQ(std::memcmp(&d, &ru, sizeof d), 0);
}

TEST(Rusage, HostileDecodes)
{
    // One process and two groups fix the layout: count at 16, the process element from 20 to 39,
    // group count at 40, group elements at 44 and 52. Other numbers would move the offsets given
    // below.
    JobUsage u(1, 2);
    Bytes b = kivtest::encodeBody<xdr_jRusage2>(&u.rec);
    // Counts: processes at 16, groups at 40; element lengths at 20, 44 and 52.
    kivtest::HostileCheckFor<KIVHeader> check;
    check.countWords = {16, 40};
    check.lengthWords = {20, 44, 52};
    // A failed decode keeps the scalars already read; no list is left behind.
    check.zeroedAfterFailure = false;
    kivtest::checkHostileDecodes<xdr_jRusage2>(b, check);
    // This record begins with the same usage part, so the offsets above hold for it too.
    jRusage3 r3 = u.three();
    check.lengthWords = {20, 44, 52};
    kivtest::checkHostileDecodes<xdr_jRusage3>(kivtest::encodeBody<xdr_jRusage3>(&r3), check);
    qrmRusage ru{};
    ru.ru_nvcsw = 3;
    kivtest::HostileCheckOf<xdr_qrmRusage> plain;
    plain.zeroedAfterFailure = false;
    kivtest::checkHostileDecodes<xdr_qrmRusage>(kivtest::encodeBody<xdr_qrmRusage>(&ru), plain);
    jRusageExtension ext{};
    ext.power = 2;
    kivtest::HostileCheckFor<KIVHeader> extCheck;
    extCheck.zeroedAfterFailure = false;
    // The extension's count follows the eight-byte power value.
    extCheck.countWords = {8};
    kivtest::checkHostileDecodes<xdr_jRusageExtension>(kivtest::encodeBody<xdr_jRusageExtension>(&ext), extCheck);
}
