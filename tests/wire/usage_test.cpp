// Container resource usage, usage reports and the pushed usage update (353).
#include "wire/usage.h"

#include <gtest/gtest.h>

#include <climits>

#include "tests/wire/message_support.h"

using kivtest::Bytes;
using kivtest::dup;
using kivtest::dupArray;
using kivtest::hex;
using kivtest::hexOf;
using kivtest::peerHeader;
using kivtest::zeroed;

namespace {

// Each field gets a value of its own, so a swapped or skipped field shows up in a comparison. The
// lists are heap arrays that dak_clear_containerrusage must release, and a count of zero or less
// leaves the pointer null.
dak_container_rusage makeUsage(int processes, int numbers)
{
    dak_container_rusage u{};
    u.value1 = 11;
    u.value2 = 12;
    u.value3 = 13;
    u.value4 = 14;
    u.value5 = 15;
    u.processCount = processes;
    u.processes = processes > 0 ? zeroed<dak_pidinfo>(static_cast<size_t>(processes)) : nullptr;
    for (int i = 0; i < processes; i++)
        u.processes[i] = {100 + i, 1, 2, 3};
    u.numberCount = numbers;
    u.numbers = numbers > 0 ? zeroed<int>(static_cast<size_t>(numbers)) : nullptr;
    // Numbers run 7, 14, 21, so an expected value also tells its position.
    for (int i = 0; i < numbers; i++)
        u.numbers[i] = 7 * (i + 1);
    // The gauges are fractions a float holds exactly, so tests may compare them with plain
    // equality after a trip over the wire. The negative counter2 shows whether the sign survives.
    u.gauge1 = 0.5f;
    u.counter1 = 1000;
    u.gauge2 = 1.5f;
    u.counter2 = -2000;
    u.gauge3 = 2.5f;
    return u;
}

// The container's usage has a process and no number, the docker usages a number and no process, so
// a report with docker usages exercises both lists. Everything inside is on the heap and belongs
// to the report.
dak_container_rusage_rpt makeReport(const char *id, int dockerUsages)
{
    dak_container_rusage_rpt r{};
    r.envNum = 2;
    r.envVariables = dupArray({"KIVSC_SERVICE_NAME=svc", "KIVSC_INSTANCE_SEQNO=3"});
    r.containerId = dup(id);
    r.containerUsage = makeUsage(1, 0);
    r.dockerUsageNum = dockerUsages;
    r.dockerUsages = dockerUsages > 0
        ? zeroed<dak_dockerContainerRusage>(static_cast<size_t>(dockerUsages))
        : nullptr;
    // The first docker usage is named "web" and later ones "db", names of different padded length,
    // which the bound test further down depends on.
    for (int i = 0; i < dockerUsages; i++) {
        r.dockerUsages[i].name = dup(i == 0 ? "web" : "db");
        r.dockerUsages[i].containerUsage = makeUsage(0, 1);
    }
    return r;
}

// The update of the golden message: one report with one environment entry, a
// usage with one number and no docker usages.
containerUsageUpdate makeGoldenUpdate()
{
    containerUsageUpdate u{};
    u.text1 = dup("u1");
    u.reports.rptCount = 1;
    u.reports.rpts = zeroed<dak_container_rusage_rpt>(1);
    dak_container_rusage_rpt &r = u.reports.rpts[0];
    r.envNum = 1;
    r.envVariables = dupArray({"KIVSC_SERVICE_NAME=svc"});
    r.containerId = dup("c1");
    // The initialiser follows the struct's member order, in which value5 comes after both lists.
    // On the wire it is one of the five ints sent before them, so the two orders must not be
    // confused when either changes.
    r.containerUsage = {1, 2, 3, 4, 0, nullptr, 1, zeroed<int>(1), 5, 0.5f, 100, 1.0f, -1, 2.0f};
    r.containerUsage.numbers[0] = 7;
    return u;
}

TEST(ContainerRusage, CountersTravelAsClamped32BitUnits)
{
    dak_container_rusage u{};
    // Five thousand million does not fit in 32 bits. Encoding must pin it to the nearest limit,
    // 7FFFFFFF or 80000000 for the negative one; plain truncation would send an unrelated number.
    u.counter1 = 5000000000L;
    u.counter2 = -5000000000L;
    Bytes b = kivtest::encodeBody<xdr_dak_container_rusage>(&u, peerHeader(9));
    // Five ints, two empty lists, gauge1, counter1, gauge2, counter2, gauge3.
    EXPECT_EQ(hexOf(b), hexOf(hex("00000000 00000000 00000000 00000000 00000000"
                                  "00000000 00000000"
                                  "00000000 7FFFFFFF 00000000 80000000 00000000")));

    // A received all-ones unit is -1, not 4294967295.
    Bytes in = hex("00000000 00000000 00000000 00000000 00000000 00000000 00000000"
                   "00000000 FFFFFFFF 00000000 80000000 00000000");
    // The counters are long, so a received unit has to be widened as a signed 32-bit value:
    // FFFFFFFF gives -1 and 80000000 gives -2147483648.
    dak_container_rusage out{};
    ASSERT_TRUE(kivtest::decodeBody<xdr_dak_container_rusage>(in, &out, peerHeader(9)));
    EXPECT_EQ(out.counter1, -1);
    EXPECT_EQ(out.counter2, static_cast<long>(INT32_MIN));
}

// The gauges and counters travel from peer version 9; the bound counts them by the
// release number.
TEST(ContainerRusage, VersionGateAndSizeBound)
{
    dak_container_rusage empty{};
    // Without list elements there are five ints and two counts, 7 * 4 = 28 bytes. Version 9 adds
    // three gauges and two counters of 4 bytes each, which makes 48.
    EXPECT_EQ(kivtest::encodeBody<xdr_dak_container_rusage>(&empty, peerHeader(8)).size(), 28u);
    EXPECT_EQ(kivtest::encodeBody<xdr_dak_container_rusage>(&empty, peerHeader(9)).size(), 48u);
    // The bound takes no header, so it cannot follow the peer's version. At 56 it covers the 48
    // bytes of the longer form with 8 to spare.
    EXPECT_EQ(xdrsize_dak_container_rusage(&empty), 56);
    {
        // The older release number applies inside this block; the bounds checked further down need
        // the normal one again.
        kivtest::ReleaseNumber old(0x300FF);
        EXPECT_EQ(xdrsize_dak_container_rusage(&empty), 28);
    }
    EXPECT_EQ(xdrsize_dak_container_rusage(nullptr), 0);

    // Two processes and three numbers give 28 + 40 + 24 = 92 bytes for version 8 and 112 from
    // version 9 on. The process element is a length word and four ints, the number element a
    // length word and one int.
    dak_container_rusage u = makeUsage(2, 3);
    for (int version : {8, 9, 12}) {
        SCOPED_TRACE(version);
        Bytes b = kivtest::expectRoundTrip<xdr_dak_container_rusage>(&u, version);
        // Each process element takes 20 bytes, each number element 8.
        EXPECT_EQ(b.size(), (version >= 9 ? 48u : 28u) + 2 * 20 + 3 * 8);
        // The same bound is held against every version, so it must cover the longest form.
        EXPECT_LE(b.size(), static_cast<size_t>(xdrsize_dak_container_rusage(&u)));
    }
    dak_clear_containerrusage(&u);
}

// An older peer leaves the figures it does not send as they were; the lists are
// always replaced.
TEST(ContainerRusage, OlderPeerKeepsPreviousFigures)
{
    // The source does hold gauges and counters, but a version 8 body leaves them out. The values
    // preset in out therefore show whether the decoder touches fields it did not receive.
    dak_container_rusage src = makeUsage(1, 1);
    Bytes b = kivtest::encodeBody<xdr_dak_container_rusage>(&src, peerHeader(8));
    dak_container_rusage out{};
    out.gauge1 = 9.0f;
    out.counter2 = 42;
    ASSERT_TRUE(kivtest::decodeBody<xdr_dak_container_rusage>(b, &out, peerHeader(8)));
    EXPECT_EQ(out.value5, 15);
    EXPECT_EQ(out.processes[0].value1, 100);
    EXPECT_EQ(out.numbers[0], 7);
    EXPECT_EQ(out.gauge1, 9.0f);
    EXPECT_EQ(out.counter2, 42);
    // Freeing must reset the list pointers and counts, so that the record can be used again
    // without pointing at released memory.
    kivtest::release<xdr_dak_container_rusage>(&out, 8);
    EXPECT_EQ(out.processes, nullptr);
    EXPECT_EQ(out.numberCount, 0);
    dak_clear_containerrusage(&src);
}

TEST(ContainerRusage, HostileInput)
{
    dak_container_rusage u = makeUsage(1, 1);
    Bytes b = kivtest::encodeBody<xdr_dak_container_rusage>(&u, peerHeader(9));
    // The size is 48 plus 20 for the process and 8 for the number. Asserting it first guards the
    // offsets below, which would silently point at other words if the layout changed.
    ASSERT_EQ(b.size(), 76u);
    // counts at 20 and 44, element lengths at 24 and 48.
    kivtest::checkHostileDecodes<xdr_dak_container_rusage>(
        b, {.lengthWords = {24, 48}, .countWords = {20, 44}, .hdr = peerHeader(9),
            .zeroedAfterFailure = false});
    dak_clear_containerrusage(&u);

    // Initialising sets every figure to -1, and changing just one of them makes a shifted position
    // visible in the round trip.
    dak_rusage r{};
    dak_init_rusage(&r);
    r.figures[3] = 0.25;
    Bytes rb = kivtest::expectRoundTrip<xdr_dak_rusage>(&r, 12);
    // A double takes 8 bytes in XDR, so 152 bytes is room for 19 of them.
    EXPECT_EQ(rb.size(), 152u);
    kivtest::checkHostileDecodes<xdr_dak_rusage>(rb);
    dak_pidinfo pid{1, 2, 3, -4};
    Bytes pb = kivtest::expectRoundTrip<xdr_dak_pidinfo>(&pid, 12);
    // The four ints go out in order with nothing around them; -4 travels in two's complement as
    // fffffffc. With no count or length inside, the hostile check gets no offsets.
    EXPECT_EQ(hexOf(pb), "00000001 00000002 00000003 fffffffc");
    kivtest::checkHostileDecodes<xdr_dak_pidinfo>(pb);
}

TEST(ContainerRusage, Initialisers)
{
    dak_container_rusage u = makeUsage(1, 1);
    // The lists are released first, because the initialiser is expected to leave null pointers and
    // the arrays could not be reached afterwards.
    dak_clear_containerrusage(&u);
    ASSERT_EQ(dak_init_containerRusage(&u), &u);
    EXPECT_EQ(u.value1, -1);
    EXPECT_EQ(u.value4, -1);
    // value5 starts at 0 and not at -1 like value1 and value4, so -1 cannot be used as an "unset"
    // test for every field.
    EXPECT_EQ(u.value5, 0);
    EXPECT_EQ(u.processCount, 0);
    EXPECT_EQ(u.processes, nullptr);
    EXPECT_EQ(u.numbers, nullptr);
    EXPECT_EQ(u.gauge2, -1.0f);
    EXPECT_EQ(u.counter1, -1);
    EXPECT_EQ(u.counter2, -1);
    EXPECT_EQ(dak_init_containerRusage(nullptr), nullptr);

    dak_rusage r{};
    ASSERT_EQ(dak_init_rusage(&r), &r);
    for (double f : r.figures)
        EXPECT_EQ(f, -1.0);
    // Both initialisers hand back their argument, which for null means returning null without
    // writing.
    EXPECT_EQ(dak_init_rusage(nullptr), nullptr);
}

TEST(ContainerRusage, CopyIsDeepAndFollowsTheSource)
{
    dak_container_rusage src = makeUsage(2, 3);
    // The destination already owns lists of other lengths, so the copy has to replace them and
    // their counts, not just fill empty fields.
    dak_container_rusage dst = makeUsage(1, 1);
    ASSERT_EQ(dak_copy_containerRusage(&dst, &src), 0);
    ASSERT_NE(dst.processes, src.processes);
    ASSERT_NE(dst.numbers, src.numbers);
    // The source is changed after the copy. If the lists were shared, the -5 would show up in dst;
    // instead it keeps 100 + 1 = 101 and 7 * 3 = 21.
    src.processes[1].value1 = -5;
    src.numbers[2] = -5;
    EXPECT_EQ(dst.processCount, 2);
    EXPECT_EQ(dst.processes[1].value1, 101);
    EXPECT_EQ(dst.numberCount, 3);
    EXPECT_EQ(dst.numbers[2], 21);
    EXPECT_EQ(dst.counter2, -2000);
    EXPECT_EQ(dst.gauge3, 2.5f);

    // A source that claims processes but holds no array empties the destination.
    dak_clear_containerrusage(&src);
    // The count is set by hand after the clear, which gives a record whose count and pointer
    // disagree. The copy must go by the pointer and must not read four elements through null.
    src.processCount = 4;
    ASSERT_EQ(dak_copy_containerRusage(&dst, &src), 0);
    EXPECT_EQ(dst.processCount, 0);
    EXPECT_EQ(dst.processes, nullptr);
    EXPECT_EQ(dst.numberCount, 0);
    // A missing destination or source is reported as -1, while a source with empty lists is a
    // normal copy that returns 0.
    EXPECT_EQ(dak_copy_containerRusage(nullptr, &src), -1);
    dak_clear_containerrusage(&dst);

    dak_dockerContainerRusage a{dup("web"), makeUsage(1, 0)};
    dak_dockerContainerRusage b{};
    ASSERT_EQ(dak_copy_dockerContainerRusage(&b, &a), 0);
    EXPECT_STREQ(b.name, "web");
    EXPECT_NE(b.name, a.name);
    EXPECT_EQ(b.containerUsage.processes[0].value1, 100);
    EXPECT_EQ(dak_copy_dockerContainerRusage(&b, nullptr), -1);
    // Clearing both records is correct only because the copy duplicated the name and the lists;
    // shared ones would be released twice.
    dak_clear_dockerContainerRusage(&a);
    dak_clear_dockerContainerRusage(&b);
    EXPECT_EQ(b.name, nullptr);
}

// Docker usages travel from peer version 10; the bound counts them by the release
// number.
TEST(UsageReport, DockerUsagesFromVersion10)
{
    dak_container_rusage_rpt r = makeReport("c1", 2);
    // Versions 8 and 9 lie on either side of the gate for gauges and counters, 9 and 10 on either
    // side of the one for docker usages.
    for (int version : {8, 9, 10, 12}) {
        SCOPED_TRACE(version);
        Bytes b = kivtest::expectRoundTrip<xdr_dak_container_rusage_rpt>(&r, version);
        EXPECT_LE(b.size(), static_cast<size_t>(xdrsize_dak_container_rusage_rpt(&r)));
        dak_container_rusage_rpt out = kivtest::decodeAt<xdr_dak_container_rusage_rpt>(b, version);
        EXPECT_STREQ(out.envVariables[1], "KIVSC_INSTANCE_SEQNO=3");
        EXPECT_STREQ(out.containerId, "c1");
        EXPECT_EQ(out.containerUsage.processes[0].value1, 100);
        if (version >= 10) {
            ASSERT_EQ(out.dockerUsageNum, 2);
            EXPECT_STREQ(out.dockerUsages[1].name, "db");
            EXPECT_EQ(out.dockerUsages[1].containerUsage.numbers[0], 7);
        } else {
            // The count is not sent before version 10, so the decoded report must show no docker
            // usages even though the source has two.
            EXPECT_EQ(out.dockerUsageNum, 0);
            EXPECT_EQ(out.dockerUsages, nullptr);
        }
        // Each pass decodes into a new report, which has to be released before the next version is
        // tried.
        kivtest::release<xdr_dak_container_rusage_rpt>(&out, version);
        EXPECT_EQ(out.envVariables, nullptr);
    }

    // The bound is first taken under the normal release number, so that the drop under the older
    // one can be checked exactly.
    int withDocker = xdrsize_dak_container_rusage_rpt(&r);
    {
        kivtest::ReleaseNumber old(0x301FF);
        // 4 for the count and, per docker usage, its bound (name, usage 64) + 4.
        EXPECT_EQ(xdrsize_dak_container_rusage_rpt(&r), withDocker - 4 - (12 + 64 + 4) - (8 + 64 + 4));
    }
    EXPECT_EQ(xdrsize_dak_container_rusage_rpt(nullptr), 0);
    dak_clear_containerrusage_rpt(&r);
}

// A report decoded from a newer peer and freed with an older header, or cleared
// under an older release number, still releases its docker usages.
TEST(UsageReport, ReleasedCompletelyWhateverTheVersion)
{
    dak_container_rusage_rpt r = makeReport("c1", 3);
    Bytes b = kivtest::encodeBody<xdr_dak_container_rusage_rpt>(&r, peerHeader(12));
    dak_container_rusage_rpt out = kivtest::decodeAt<xdr_dak_container_rusage_rpt>(b, 12);
    ASSERT_EQ(out.dockerUsageNum, 3);
    // The header passed for freeing says version 9, which would skip docker usages when encoding.
    // Freeing has to go by what the record holds, or three usages would leak.
    kivtest::release<xdr_dak_container_rusage_rpt>(&out, 9);
    EXPECT_EQ(out.dockerUsages, nullptr);

    kivtest::ReleaseNumber old(0x30100);
    // Counts are reset together with the pointers, which is what makes the second clear below
    // harmless.
    ASSERT_EQ(dak_clear_containerrusage_rpt(&r), &r);
    EXPECT_EQ(r.dockerUsageNum, 0);
    EXPECT_EQ(r.dockerUsages, nullptr);
    EXPECT_EQ(r.envNum, 0);
    EXPECT_EQ(r.containerUsage.processes, nullptr);
    // Clearing again releases nothing twice.
    dak_clear_containerrusage_rpt(&r);
    EXPECT_EQ(dak_clear_containerrusage_rpt(nullptr), nullptr);
}

TEST(UsageReport, HostileInput)
{
    dak_container_rusage_rpt r = makeReport("c1", 1);
    // Version 10 is the first that sends docker usages, so this body contains every count and
    // length the report can have.
    Bytes b = kivtest::encodeBody<xdr_dak_container_rusage_rpt>(&r, peerHeader(10));
    // envNum at 0, the two entries' lengths at 4 and 32, containerId at 60, the
    // usage from 68 (process count at 88, its element at 92, number count at 112),
    // dockerUsageNum at 136, the docker usage's name at 140, its counts at 168 and
    // 172 and its number element at 176.
    ASSERT_EQ(b.size(), 204u);
    kivtest::checkHostileDecodes<xdr_dak_container_rusage_rpt>(
        b, {.lengthWords = {4, 32, 60, 92, 140, 176}, .countWords = {0, 88, 112, 136, 168, 172},
            .hdr = peerHeader(10)});
    dak_clear_containerrusage_rpt(&r);
}

TEST(UsageUpdate, GoldenMessage)
{
    containerUsageUpdate u = makeGoldenUpdate();
    int bound = xdrsize_containerUsageUpdate(&u);
    EXPECT_EQ(bound, 124);
    // The bound covers the body only, so the header length is added to get the size of the whole
    // message.
    Bytes msg = kivtest::encodeMessage<xdr_containerUsageUpdate>(&u, 353, bound + DAK_HEADER_LEN);
    // Comparing with stored bytes catches what a round trip cannot: an error made the same way in
    // encoding and decoding.
    EXPECT_EQ(hexOf(msg), hexOf(kivtest::fixture("usage_update_353.hex")));
    dak_clear_containerusageupdate(&u);
    EXPECT_EQ(u.text1, nullptr);
    EXPECT_EQ(u.reports.rpts, nullptr);

    header hdr;
    Bytes body = kivtest::splitMessage(kivtest::fixture("usage_update_353.hex"), &hdr);
    EXPECT_EQ(hdr.operation, 353);
    // Decoding starts from the stored message too, not from what was just encoded. The record
    // comes back as a pointer and is given to dak_free_containerusageupdate at the end, which
    // releases the record as well as its contents.
    containerUsageUpdate *in =
        kivtest::decodeNew<containerUsageUpdate>(body, hdr, xdr_containerUsageUpdate_a);
    ASSERT_NE(in, nullptr);
    EXPECT_STREQ(in->text1, "u1");
    ASSERT_EQ(in->reports.rptCount, 1);
    const dak_container_rusage_rpt &r = in->reports.rpts[0];
    EXPECT_STREQ(r.envVariables[0], "KIVSC_SERVICE_NAME=svc");
    EXPECT_STREQ(r.containerId, "c1");
    EXPECT_EQ(r.containerUsage.value5, 5);
    EXPECT_EQ(r.containerUsage.numbers[0], 7);
    EXPECT_EQ(r.containerUsage.gauge1, 0.5f);
    EXPECT_EQ(r.containerUsage.counter1, 100);
    EXPECT_EQ(r.containerUsage.counter2, -1);
    EXPECT_EQ(r.containerUsage.gauge3, 2.0f);
    EXPECT_EQ(r.dockerUsageNum, 0);
    dak_free_containerusageupdate(in);
}

// An update whose second report is cut short gives null, and everything decoded
// before it is released once; so does every other truncation.
TEST(UsageUpdate, FailedDecodesLeaveNothing)
{
    containerUsageUpdate u{};
    u.text1 = dup("u");
    u.reports.rptCount = 2;
    u.reports.rpts = zeroed<dak_container_rusage_rpt>(2);
    u.reports.rpts[0] = makeReport("c1", 1);
    u.reports.rpts[1] = makeReport("c2", 1);
    // Version 12 is above both gates, so the reports are sent with their gauges, counters and
    // docker usages.
    header hdr = peerHeader(12);
    Bytes body = kivtest::encodeBody<xdr_containerUsageUpdate>(&u, hdr);
    // The first report is encoded by itself just to learn its size, from which the position of the
    // second one is worked out.
    Bytes first = kivtest::encodeBody<xdr_dak_container_rusage_rpt>(&u.reports.rpts[0], hdr);

    // text1 (8), the count (4), the first report's element, and 20 bytes of the second.
    Bytes cut(body.begin(), body.begin() + static_cast<long>(8 + 4 + 4 + first.size() + 20));
    // The heap is measured after the test's own buffers are built, so any difference comes from
    // the failed decode.
    size_t before = kivtest::heap::inUse();
    EXPECT_EQ(kivtest::decodeNew<containerUsageUpdate>(cut, hdr, xdr_containerUsageUpdate_a),
              nullptr);
    EXPECT_EQ(kivtest::heap::inUse(), before);

    kivtest::checkTruncations<containerUsageUpdate>(body, hdr, xdr_containerUsageUpdate_a,
                                                    dak_free_containerusageupdate);
    // text1's length at 0, the report count at 8, each report's element length.
    kivtest::checkInflatedWords<containerUsageUpdate>(
        body, hdr, {0, 8, 12, 12 + 4 + first.size()}, xdr_containerUsageUpdate_a,
        dak_free_containerusageupdate);
    kivtest::checkHostileDecodes<xdr_containerUsageUpdate>(
        body, {.lengthWords = {0, 12}, .countWords = {8}, .hdr = hdr});
    dak_clear_containerusageupdate(&u);
}

TEST(UsageUpdate, ReportListRoundTripAndRelease)
{
    dak_container_rusage_rpts rpts{};
    rpts.rptCount = 2;
    rpts.rpts = zeroed<dak_container_rusage_rpt>(2);
    rpts.rpts[0] = makeReport("c1", 0);
    rpts.rpts[1] = makeReport("c2", 2);
    // The update gets a plain struct copy of rpts, so both refer to the same array of reports.
    // Only one of them may release it.
    containerUsageUpdate update{dup("u"), rpts};
    for (int version : {8, 9, 10, 12}) {
        SCOPED_TRACE(version);
        Bytes b = kivtest::expectRoundTrip<xdr_dak_container_rusage_rpts>(&rpts, version);
        EXPECT_LE(b.size(), static_cast<size_t>(xdrsize_dak_container_rusage_rpts(&rpts)));
        Bytes u = kivtest::expectRoundTrip<xdr_containerUsageUpdate>(&update, version);
        // The update adds just its text in front of the list: "u" is a length and one padded word,
        // 8 bytes, at every version.
        EXPECT_EQ(u.size(), b.size() + 8);
    }
    // Only the text is freed here. Clearing the whole update would also release the reports, which
    // are still needed for the free function below.
    std::free(update.text1);
    EXPECT_EQ(xdrsize_dak_container_rusage_rpts(nullptr), 0);
    EXPECT_EQ(xdrsize_containerUsageUpdate(nullptr), 0);

    // The free functions take a heap record and accept null.
    auto *heapRpts = zeroed<dak_container_rusage_rpts>(1);
    *heapRpts = rpts;
    // Ownership of the reports has moved to this heap record by struct copy, so this call is the
    // one that releases them, and rpts must not be cleared afterwards.
    dak_free_containerrusage_rpts(heapRpts);
    dak_free_containerrusage_rpts(nullptr);
    dak_free_containerrusage_rpt(nullptr);
    dak_free_containerrusage(nullptr);
    dak_free_containerusageupdate(nullptr);
    auto *single = zeroed<dak_container_rusage_rpt>(1);
    *single = makeReport("c3", 1);
    // The record must come from the heap, since the free function releases the record itself after
    // its contents; a stack record needs the clear function.
    dak_free_containerrusage_rpt(single);
    auto *usage = zeroed<dak_container_rusage>(1);
    *usage = makeUsage(1, 1);
    dak_free_containerrusage(usage);
}

}  // namespace
