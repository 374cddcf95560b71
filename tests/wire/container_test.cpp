// Container records, the container information reply, the container replies, the
// copies of containers and container specs, and the state and exit-reason texts.
#include "wire/container.h"

#include <gtest/gtest.h>

#include <memory>

#include "tests/wire/message_support.h"
#include "wire/md_events.h"

using kivtest::Bytes;
using kivtest::dup;
using kivtest::dupArray;
using kivtest::hex;
using kivtest::hexOf;
using kivtest::peerHeader;
using kivtest::zeroed;

namespace {

// The deleter hands the whole spec to the library's own free function, so a spec held by SpecPtr
// is released even when an ASSERT leaves a test early. unique_ptr skips the call for a null
// pointer.
struct SpecFree {
    void operator()(dak_container_spec *s) const { dak_free_containerSpec(s); }
};
using SpecPtr = std::unique_ptr<dak_container_spec, SpecFree>;

// Works for containers allocated on the heap, such as the result of dak_dup_container. Containers
// that live on a test's stack go through dak_clear_container instead, which empties the record
// without freeing it.
struct ContainerFree {
    void operator()(dak_container_t *c) const { dak_free_container(c); }
};
using ContainerPtr = std::unique_ptr<dak_container_t, ContainerFree>;

// The container of the golden information reply.
dak_container_t goldenContainer()
{
    // Value initialisation leaves each member not set below at null or 0. The tests rely on that:
    // spec, dockerInfos, userInfo and text1 are expected to be absent in this container.
    dak_container_t c{};
    // The strings are heap copies because clearing the container frees them. The record is
    // returned by value with these raw pointers in it, so exactly one holder may clear it.
    c.containerId = dup("c1");
    c.state = DAK_CONTAINER_RUN;
    c.tag = dup("0");
    c.allocId = dup("a1");
    c.startTime = 1700000000;
    c.hostName = dup("h1");
    c.pid = 4242;
    c.flags = 0x10000;
    // Fills the usage figures with -1.0 rather than 0; the tests look for that value again after
    // decoding and after copying.
    dak_init_rusage(&c.rusage);
    c.clientName = dup("KIV_SERVICE_CONTROLLER");
    c.value16 = 16;
    c.decisionId = dup("d1");
    return c;
}

// A container with a container spec, two docker containers and a usage with a
// process list.
dak_container_t fullContainer()
{
    dak_container_t c = goldenContainer();
    c.text1 = dup("t1");
    c.text2 = dup("t2");
    c.limitTime = 1700000100;
    c.userInfo = dup("user=alice");
    c.value7 = 7;
    c.clientData = 99;
    c.spec = dak_create_containerSpec();
    c.spec->command = dup("/bin/svc");
    c.spec->envNum = 1;
    c.spec->env = dupArray({"A=1"});
    c.containerUsage.processCount = 2;
    c.containerUsage.processes = zeroed<dak_pidinfo>(2);
    // Entry 0 stays all zero and entry 1 carries the values, so a check on processes[1] shows that
    // the second entry was reached and not just the first one repeated.
    c.containerUsage.processes[1] = {4243, 1, 2, 3};
    c.containerUsage.counter1 = 77;
    c.dockerInfoNum = 2;
    c.dockerInfos = zeroed<dak_dockerContainerInfo>(2);
    for (int i = 0; i < 2; i++) {
        dak_dockerContainerInfo &d = c.dockerInfos[i];
        // The two entries differ in name and in number: entry 0 gets "web" and 10, entry 1 gets
        // "db" and 11. Later checks read entry 1 and expect "db" with 11.
        d.text1 = dup(i == 0 ? "web" : "db");
        d.text2 = dup("running");
        d.text3 = dup("id");
        d.containerUsage.numberCount = 1;
        d.containerUsage.numbers = zeroed<int>(1);
        d.containerUsage.numbers[0] = 10 + i;
    }
    return c;
}

TEST(ContainerInfoReply, GoldenMessage)
{
    dak_container_info_reply r{1, zeroed<dak_container_t>(1)};
    // A plain struct assignment moves the pointers into the array, so from here the reply owns the
    // container's strings and clearing the reply releases them.
    r.containers[0] = goldenContainer();
    // The size function gives the room for the body alone. The buffer for the full message
    // therefore needs DAK_HEADER_LEN on top of it.
    int bound = xdrsize_dak_container_info_reply(&r);
    Bytes msg = kivtest::encodeMessage<xdr_dak_container_info_reply>(&r, 19, bound + DAK_HEADER_LEN);
    EXPECT_EQ(hexOf(msg), hexOf(kivtest::fixture("container_info_reply_19.hex")));
    // Clearing frees the array and resets both members, but not the reply itself, which is on the
    // stack.
    dak_clear_containerInfoReply(&r);
    EXPECT_EQ(r.containers, nullptr);
    EXPECT_EQ(r.containerCount, 0);

    header hdr;
    // Decoding starts from the stored bytes and not from msg, so the decoder is checked apart from
    // the encoder. splitMessage fills the header, whose version then decides which fields the
    // decoder expects.
    Bytes body = kivtest::splitMessage(kivtest::fixture("container_info_reply_19.hex"), &hdr);
    dak_container_info_reply in = kivtest::decodeAt<xdr_dak_container_info_reply>(body, hdr.version);
    ASSERT_EQ(in.containerCount, 1);
    const dak_container_t &c = in.containers[0];
    EXPECT_STREQ(c.containerId, "c1");
    EXPECT_STREQ(containerstate2str(c.state), "RUN");
    EXPECT_STREQ(c.tag, "0");
    EXPECT_EQ(c.startTime, 1700000000);
    EXPECT_EQ(c.spec, nullptr);
    EXPECT_EQ(c.pid, 4242);
    EXPECT_EQ(c.flags, 0x10000);
    EXPECT_EQ(c.rusage.figures[18], -1.0);
    EXPECT_STREQ(c.clientName, "KIV_SERVICE_CONTROLLER");
    EXPECT_EQ(c.value16, 16);
    // goldenContainer leaves userInfo null. A null string travels as length 0 and comes back as an
    // allocated empty string, so null and empty cannot be told apart after a round trip.
    EXPECT_STREQ(c.userInfo, "");
    EXPECT_EQ(c.dockerInfos, nullptr);
    EXPECT_STREQ(c.decisionId, "d1");
    kivtest::release<xdr_dak_container_info_reply>(&in);
    EXPECT_EQ(in.containers, nullptr);
}

// userInfo and value7 to value16 travel from peer version 9, the docker infos and
// decisionId from version 10.
TEST(Container, PeerVersionGates)
{
    dak_container_t c = fullContainer();
    kivtest::StderrCapture quiet;
    // 8 and 9 lie on either side of the first gate, 9 and 10 on either side of the second, and 12
    // is past both.
    for (int version : {8, 9, 10, 12}) {
        SCOPED_TRACE(version);
        Bytes b = kivtest::expectRoundTrip<xdr_dak_container>(&c, version);
        // The size function takes no version, so its result has to be an upper bound for each of
        // these encodings, including the longest one.
        EXPECT_LE(b.size(), static_cast<size_t>(xdrsize_dak_container(&c)));
        dak_container_t out = kivtest::decodeAt<xdr_dak_container>(b, version);
        ASSERT_NE(out.spec, nullptr);
        EXPECT_STREQ(out.spec->env[0], "A=1");
        EXPECT_EQ(out.containerUsage.processes[1].value1, 4243);
        EXPECT_EQ(out.limitTime, 1700000100);
        EXPECT_EQ(out.clientData, 99);
        // A field below its gate is not read at all and stays null, unlike an empty string that
        // was read from the wire. At version 8 userInfo is null; at version 9 it holds text.
        EXPECT_EQ(out.userInfo != nullptr, version >= 9);
        EXPECT_EQ(out.value7, version >= 9 ? 7 : 0);
        // At version 9 the count is 0 although the source has two entries, since count and entries
        // share one gate. The entries may therefore be read only inside the version check below.
        EXPECT_EQ(out.dockerInfoNum, version >= 10 ? 2 : 0);
        EXPECT_EQ(out.decisionId != nullptr, version >= 10);
        if (version >= 10) {
            EXPECT_STREQ(out.dockerInfos[1].text1, "db");
            EXPECT_EQ(out.dockerInfos[1].containerUsage.numbers[0], 11);
        }
        kivtest::release<xdr_dak_container>(&out, version);
    }
    dak_clear_container(&c);
}

// Decoded from a newer peer, a container freed with an older header or cleared
// twice releases everything once.
TEST(Container, ReleaseIsCompleteAndIdempotent)
{
    dak_container_t c = fullContainer();
    kivtest::StderrCapture quiet;
    Bytes b = kivtest::encodeBody<xdr_dak_container>(&c, peerHeader(12));
    dak_container_t out = kivtest::decodeAt<xdr_dak_container>(b, 12);
    // The record was decoded at 12 but is released at 8. A release that followed the version gates
    // would skip dockerInfos and decisionId, which exist from 10 on, and leak them.
    kivtest::release<xdr_dak_container>(&out, 8);
    EXPECT_EQ(out.dockerInfos, nullptr);
    EXPECT_EQ(out.decisionId, nullptr);
    EXPECT_EQ(out.spec, nullptr);
    // Runs on a record that has already been released. It must find null pointers and zero counts,
    // or memory would be freed a second time.
    dak_clear_container(&out);

    // The clear function returns its argument, and passes null through in the same way, as checked
    // further down.
    EXPECT_EQ(dak_clear_container(&c), &c);
    EXPECT_EQ(c.containerId, nullptr);
    EXPECT_EQ(c.dockerInfoNum, 0);
    EXPECT_EQ(c.containerUsage.processCount, 0);
    dak_clear_container(&c);
    EXPECT_EQ(dak_clear_container(nullptr), nullptr);
    dak_free_container(nullptr);
}

TEST(Container, ZeroDockerInfosDecodeToNull)
{
    dak_container_t c = goldenContainer();
    dak_container_t out =
        kivtest::decodeAt<xdr_dak_container>(kivtest::encodeBody<xdr_dak_container>(&c), 12);
    EXPECT_EQ(out.dockerInfoNum, 0);
    EXPECT_EQ(out.dockerInfos, nullptr);
    dak_clear_container(&out);
    // A positive count without entries cannot be encoded.
    c.dockerInfoNum = 1;
    // The buffer is far larger than this record, which takes about 400 bytes, so the encoder fails
    // because of the missing entries and not for lack of room.
    Bytes buf(2048);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(buf.data()), 2048, XDR_ENCODE);
    header hdr = peerHeader();
    EXPECT_FALSE(xdr_dak_container(&x, &c, &hdr));
    xdr_destroy(&x);
    // Brings the count back in line with the null array before the container is cleared.
    c.dockerInfoNum = 0;
    dak_clear_container(&c);
}

// The information reply with a container that fails to decode releases the
// containers before it, and nothing twice.
TEST(ContainerInfoReply, HostileInput)
{
    // The container with the most allocations comes first, so a failure in the second one leaves a
    // fully decoded record that has to be released.
    dak_container_info_reply r{2, zeroed<dak_container_t>(2)};
    r.containers[0] = fullContainer();
    r.containers[1] = goldenContainer();
    kivtest::StderrCapture quiet;
    for (int version : {8, 9, 10, 12})
        kivtest::expectRoundTrip<xdr_dak_container_info_reply>(&r, version);
    Bytes b = kivtest::encodeBody<xdr_dak_container_info_reply>(&r);
    // The offsets are in bytes. The container count is at 0, the length of the first container
    // element at 4 and the length of its containerId at 8, which is offset 0 within the
    // container's own body.
    kivtest::checkHostileDecodes<xdr_dak_container_info_reply>(b, {.lengthWords = {4, 8},
                                                                   .countWords = {0}});
    // The offsets below follow from the golden values: "c1" takes a length word and one padded
    // data word, bytes 0 to 7, the state takes 8 to 11, so tag starts at 12. Its "0" also takes 8
    // bytes, which puts allocId at 20. Changing a string in goldenContainer moves every offset
    // after it.
    dak_container_t g = goldenContainer();
    Bytes one = kivtest::encodeBody<xdr_dak_container>(&g);
    // containerId 0, tag 12, allocId 20, text1 28, hostName 48, the container-spec element 56,
    // text2 68, the usage element 96 (its counts at 120 and 124), the rusage element
    // 148, clientName 304, userInfo 360, dockerInfoNum 380, decisionId 384.
    kivtest::checkHostileDecodes<xdr_dak_container>(
        one, {.lengthWords = {0, 12, 20, 28, 48, 56, 68, 96, 148, 304, 360, 384},
              .countWords = {120, 124, 380}});
    dak_clear_container(&g);
    dak_clear_containerInfoReply(&r);
    EXPECT_EQ(xdrsize_dak_container_info_reply(nullptr), 0);
    EXPECT_EQ(xdrsize_dak_container(nullptr), 0);
}

// A body of count (as announced) and then the given number of words of zero.
Bytes containerList(int count, int elements)
{
    // One word for the count plus one per element, all zero at first. With count 200 and 3
    // elements the body is 16 bytes long and announces far more than it holds.
    Bytes b(4 * (static_cast<size_t>(elements) + 1), 0);
    // XDR integers are big-endian, so the highest byte goes first: 200 becomes 00 00 00 c8.
    b[0] = static_cast<unsigned char>(count >> 24);
    b[1] = static_cast<unsigned char>(count >> 16);
    b[2] = static_cast<unsigned char>(count >> 8);
    b[3] = static_cast<unsigned char>(count);
    return b;
}

// Runs one decoder over the bytes with a version 12 header and reports whether it succeeded. It
// releases nothing, so the caller can inspect what a failed decode leaves in out and has to clear
// it after a success.
template <class Rec, class Decode>
bool decodes(Bytes &b, Rec *out, Decode &&decode)
{
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(b.data()), static_cast<u_int>(b.size()), XDR_DECODE);
    header h = peerHeader(12);
    bool ok = decode(&x, out, &h) != 0;
    xdr_destroy(&x);
    return ok;
}

// A container record is 100 times its smallest element: the list grows as its
// elements decode, and a count past the limit fails before anything is allocated.
TEST(ContainerInfoReply, ListsGrowAsTheyDecodeAndHaveALimit)
{
    // count is the number written into the count word, elements the number of zero words that
    // really follow it.
    struct Case {
        int count;
        int elements;
        bool ok;
    };
    // The third case ends early: 200 announced, 3 present. The last one supplies as many words as
    // it announces, so its failure is due to the limit and not to a short body.
    for (const Case &c : {Case{100, 100, true}, Case{17, 17, true}, Case{200, 3, false},
                          Case{DAK_MAX_CONTAINER_LIST + 1, DAK_MAX_CONTAINER_LIST + 1, false}}) {
        SCOPED_TRACE(c.count);
        Bytes b = containerList(c.count, c.elements);
        // Lists that should decode are replaced by the encoding of count zeroed containers. The
        // zero words from containerList are used just for the failing cases.
        if (c.ok) {
            dak_container_info_reply full{c.count, zeroed<dak_container_t>(c.count)};
            b = kivtest::encodeBody<xdr_dak_container_info_reply>(&full);
            dak_clear_containerInfoReply(&full);
        }
        dak_container_info_reply r{};
        ASSERT_EQ(decodes(b, &r, xdr_dak_container_info_reply), c.ok);
        // A failed decode must leave no partial list behind: the count is 0 and the pointer null,
        // even if some elements had been read.
        EXPECT_EQ(r.containerCount, c.ok ? c.count : 0);
        EXPECT_EQ(r.containers == nullptr, !c.ok);
        if (c.ok) {
            // The last entry is checked because it was added after the array had grown. Its null
            // containerId was encoded as length 0 and reads back as an empty string.
            EXPECT_STREQ(r.containers[c.count - 1].containerId, "");
        }
        dak_clear_containerInfoReply(&r);
    }
    // The recovery information of the multi-dimensional reconnection: no
    // allocations, then the container list.
    Bytes b = containerList(0, 0);
    Bytes list = containerList(DAK_MAX_CONTAINER_LIST + 1, DAK_MAX_CONTAINER_LIST + 1);
    // The first part is the single word 0, so the container count of the appended list starts at
    // byte 4 of the joined body.
    b.insert(b.end(), list.begin(), list.end());
    kiv_recoveryinfo_md info{};
    EXPECT_FALSE(decodes(b, &info, xdr_kiv_recoveryinfo_md));
    EXPECT_EQ(info.containerCount, 0);
    EXPECT_EQ(info.containers, nullptr);
}

TEST(Container, DuplicateIsIndependent)
{
    // The source is on the heap because dak_free_container releases the record together with its
    // contents.
    dak_container_t *src = zeroed<dak_container_t>(1);
    *src = fullContainer();
    src->dockerInfos[0].text4 = dup("");
    ContainerPtr copy(dak_dup_container(src));
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->spec, src->spec);
    EXPECT_NE(copy->containerUsage.processes, src->containerUsage.processes);
    EXPECT_NE(copy->dockerInfos, src->dockerInfos);
    // The source goes away before the copy is read. Had the copy kept a pointer into the source,
    // the checks from here on would touch freed memory.
    dak_free_container(src);

    EXPECT_STREQ(copy->containerId, "c1");
    EXPECT_STREQ(copy->userInfo, "user=alice");
    EXPECT_EQ(copy->pid, 4242);
    EXPECT_EQ(copy->limitTime, 1700000100);
    EXPECT_EQ(copy->rusage.figures[0], -1.0);
    ASSERT_NE(copy->spec, nullptr);
    EXPECT_STREQ(copy->spec->command, "/bin/svc");
    EXPECT_STREQ(copy->spec->env[0], "A=1");
    // fullContainer sets no limits, so -1 is the default from dak_create_containerSpec, and the
    // copy has to carry it over instead of leaving 0.
    EXPECT_EQ(copy->spec->rlimits[DAK_RLIMIT_AS].hard, -1);
    ASSERT_EQ(copy->containerUsage.processCount, 2);
    EXPECT_EQ(copy->containerUsage.processes[1].value1, 4243);
    EXPECT_EQ(copy->containerUsage.counter1, 77);
    ASSERT_EQ(copy->dockerInfoNum, 2);
    EXPECT_STREQ(copy->dockerInfos[1].text1, "db");
    EXPECT_STREQ(copy->dockerInfos[0].text3, "id");
    // An empty text4 is not copied; the entries' usage is.
    EXPECT_EQ(copy->dockerInfos[0].text4, nullptr);
    ASSERT_EQ(copy->dockerInfos[1].containerUsage.numberCount, 1);
    EXPECT_EQ(copy->dockerInfos[1].containerUsage.numbers[0], 11);

    // A container without spec, docker infos or text1. Copying keeps these null, whereas a trip
    // over the wire turns a null string into an empty one.
    dak_container_t bare = goldenContainer();
    ContainerPtr plain(dak_dup_container(&bare));
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->spec, nullptr);
    EXPECT_EQ(plain->dockerInfos, nullptr);
    EXPECT_EQ(plain->text1, nullptr);
    dak_clear_container(&bare);
    EXPECT_EQ(dak_dup_container(nullptr), nullptr);
}

TEST(ContainerTexts, StatesAndExitReasons)
{
    // The table sizes fix the bounds tested below: with 10 states, 9 is the last valid index and
    // 10 the first that gives the fallback text.
    EXPECT_EQ(kiv::kContainerStates.size(), 10u);
    EXPECT_EQ(kiv::er_errlist.size(), 33u);
    EXPECT_STREQ(containerstate2str(0), "NULL");
    EXPECT_STREQ(containerstate2str(4), "FINISH");
    EXPECT_STREQ(containerstate2str(9), "TENTATIVE");
    EXPECT_STREQ(containerstate2str(10), "unknown state");
    EXPECT_STREQ(containerstate2str(-1), "unknown state");

    struct Case {
        int reason;
        const char *text;
    };
    // The low 16 bits select the text. 65536 + 24 is 0x10018 and gives entry 24; 0xFFFF0005 is
    // negative as an int and still gives entry 5. With 33 entries, 32 is the last valid reason, so
    // 33 and 0xFFFF fall back to the unknown text.
    const Case cases[] = {
        {0, "None"},
        {24, "Attempted to exceed container memory limitation"},
        {65536 + 24, "Attempted to exceed container memory limitation"},
        {29, "Failed to connect to docker daemon"},
        {32, "Docker operation timed out, see docker controller logs"},
        {33, "UNKNOWN REASON"},
        {0xFFFF, "UNKNOWN REASON"},
        {static_cast<int>(0xFFFF0005u), "Failed to set container resource limits"},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(dak_strexitreason(c.reason), c.text) << c.reason;
}

TEST(DockerContainerInfo, ConstructorAndCopies)
{
    dak_dockerContainerInfo *info = dak_create_dockerContainerInfo();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->text1, nullptr);
    EXPECT_EQ(info->containerUsage.value1, -1);
    EXPECT_EQ(info->containerUsage.gauge3, -1.0f);
    EXPECT_EQ(info->containerUsage.value5, 0);
    // This function frees the members but not the struct, unlike dak_free_container, so std::free
    // has to follow.
    dak_free_dockerContainerInfo(info);
    std::free(info);
    dak_free_dockerContainerInfo(nullptr);

    dak_dockerContainerInfo *src = zeroed<dak_dockerContainerInfo>(2);
    // The two sources mix filled, empty and null strings, so that each copy rule meets an example:
    // text3 is empty in entry 0 and text2 is null in entry 1.
    src[0] = {dup("a"), dup("b"), dup(""), dup("d"), nullptr, {}};
    src[1] = {dup("e"), nullptr, dup("g"), nullptr, dup("i"), {}};
    src[1].containerUsage.processCount = 1;
    src[1].containerUsage.processes = zeroed<dak_pidinfo>(1);
    src[1].containerUsage.processes[0].value2 = 5;

    dak_dockerContainerInfo *dst = nullptr;
    // A negative count is refused before the destination is touched, so dst is still null for the
    // first real copy.
    EXPECT_EQ(kiv_copy_dockerContainerInfo(&dst, &src, -1), -1);
    EXPECT_EQ(dst, nullptr);
    EXPECT_EQ(kiv_copy_dockerContainerInfo(nullptr, &src, 1), -1);

    // With a null destination the function allocates the array itself, and the test frees it at
    // the end. Empty source strings arrive as null.
    ASSERT_EQ(kiv_copy_dockerContainerInfo(&dst, &src, 2), 0);
    EXPECT_STREQ(dst[0].text2, "b");
    EXPECT_EQ(dst[0].text3, nullptr);
    EXPECT_STREQ(dst[1].text5, "i");
    // The source entry has one process, but this variant leaves the usage out. The variant called
    // below copies it.
    EXPECT_EQ(dst[1].containerUsage.processes, nullptr);

    // An existing destination keeps the strings that are not copied.
    dst[0].text3 = dup("mine");
    // The source has null here and an empty string for text3 of entry 0. Neither may overwrite or
    // free what the destination already holds.
    dst[1].text2 = dup("kept");
    ASSERT_EQ(kiv_copy_dockerContainerInfo_with_usage(&dst, &src, 2), 0);
    EXPECT_STREQ(dst[0].text3, "mine");
    EXPECT_STREQ(dst[1].text2, "kept");
    EXPECT_STREQ(dst[0].text1, "a");
    ASSERT_EQ(dst[1].containerUsage.processCount, 1);
    EXPECT_EQ(dst[1].containerUsage.processes[0].value2, 5);

    // The strings and usage of each entry must go before the arrays, because the array memory
    // holds the only pointers to them.
    for (int i = 0; i < 2; i++) {
        dak_free_dockerContainerInfo(&dst[i]);
        dak_free_dockerContainerInfo(&src[i]);
    }
    std::free(dst);
    std::free(src);
}

TEST(ContainerReplies, StartReplyGoldenAndGates)
{
    dak_container_start_reply *r = zeroed<dak_container_start_reply>(1);
    *r = {dup("c1"), 1, 2, 3, 4, 5};
    // The string "c1" takes 4 + 4 bytes and the five ints take 20, which makes 28.
    EXPECT_EQ(xdrsize_dak_container_start_reply(r), 28);
    Bytes msg = kivtest::encodeMessage<xdr_dak_container_start_reply>(&r, 15, 28 + DAK_HEADER_LEN);
    EXPECT_EQ(hexOf(msg), hexOf(kivtest::fixture("start_reply_15.hex")));

    // Version 8 carries the string and three ints, 8 + 12 = 20 bytes. The ints left out read back
    // as 0.
    Bytes v8 = kivtest::expectRoundTrip<xdr_dak_container_start_reply>(&r, 8);
    EXPECT_EQ(v8.size(), 20u);
    dak_container_start_reply *old = kivtest::decodeAt<xdr_dak_container_start_reply>(v8, 8);
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->value3, 3);
    EXPECT_EQ(old->value5, 0);
    // The codec works on a pointer to the reply pointer: decoding allocates the reply, and
    // releasing frees it and sets the caller's pointer to null.
    kivtest::release<xdr_dak_container_start_reply>(&old, 8);
    EXPECT_EQ(old, nullptr);
    Bytes v9 = kivtest::expectRoundTrip<xdr_dak_container_start_reply>(&r, 9);
    // The header has to name version 9, the version these bytes were encoded for, so that the
    // decoder expects the same fields.
    kivtest::checkHostileDecodes<xdr_dak_container_start_reply>(v9, {.lengthWords = {0},
                                                                     .hdr = peerHeader(9)});
    dak_free_containerStartReply(r);
    dak_free_containerStartReply(nullptr);
    EXPECT_EQ(xdrsize_dak_container_start_reply(nullptr), 0);
}

TEST(ContainerReplies, SignalAndModifyReplies)
{
    auto *s = zeroed<dak_container_signal_reply>(1);
    s->text1 = dup("ok");
    Bytes sb = kivtest::expectRoundTrip<xdr_dak_container_signal_reply>(&s, 12);
    // Length 2, then 6f 6b for "ok" and two zero bytes that pad the data to a full word.
    EXPECT_EQ(hexOf(sb), "00000002 6f6b0000");
    EXPECT_EQ(xdrsize_dak_container_signal_reply(s), 8);
    kivtest::checkHostileDecodes<xdr_dak_container_signal_reply>(sb, {.lengthWords = {0}});
    dak_free_containerSignalReply(s);

    auto *m = zeroed<dak_container_modify_reply>(1);
    Bytes mb = kivtest::expectRoundTrip<xdr_dak_container_modify_reply>(&m, 12);
    // The null text1 of the zeroed reply travels as a bare length word of 0 and is decoded below
    // as an empty string, not as null.
    EXPECT_EQ(hexOf(mb), "00000000");
    kivtest::checkHostileDecodes<xdr_dak_container_modify_reply>(mb, {.lengthWords = {0}});
    dak_container_modify_reply *in = kivtest::decodeAt<xdr_dak_container_modify_reply>(mb, 12);
    ASSERT_NE(in, nullptr);
    EXPECT_STREQ(in->text1, "");
    dak_free_containerModifyReply(in);
    dak_free_containerModifyReply(m);
    dak_free_containerSignalReply(nullptr);
    dak_free_containerModifyReply(nullptr);
    EXPECT_EQ(xdrsize_dak_container_modify_reply(nullptr), 0);
    EXPECT_EQ(xdrsize_dak_container_signal_reply(nullptr), 0);

    // Encoding needs a reply; a null stream fails.
    dak_container_signal_reply *none = nullptr;
    Bytes buf(16);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(buf.data()), 16, XDR_ENCODE);
    EXPECT_FALSE(xdr_dak_container_signal_reply(&x, &none));
    xdr_destroy(&x);
    EXPECT_FALSE(xdr_dak_container_modify_reply(nullptr, &m));
}

// A container spec whose every part is filled, for the copy rules.
SpecPtr richSpec(const char *type)
{
    // The type ends up in containerType, which decides whether a copy includes the cgroup part: it
    // does for "jobObject" and "cgroups", and does not for "docker".
    SpecPtr s(dak_create_containerSpec());
    s->command = dup("/bin/svc");
    s->execUser = dup("svc");
    s->umask = 022;
    s->workingDir = dup("/srv");
    s->envNum = 2;
    s->env = dupArray({"A=1", "B"});
    s->rlimits[DAK_RLIMIT_NOFILE] = {1024, 4096};
    s->jobController = dup("jc");
    s->controlWaitPeriod = 30;
    s->jobMonitor = dup("jm");
    s->jobMonitorMaxUpdateInterval = 60;
    s->commandExtra = dup("extra");
    s->stdOutFile = dup("out");
    s->defaultURL = dup("http://x");
    s->preCommand = dup("pre");
    s->preCommandTimeout = 5;
    s->postCommand = dup("post");
    // A negative value on purpose: the copy skips it and keeps 0, while the 5 above is copied.
    s->postCommandTimeout = -3;
    s->vip = dup("10.0.0.1");
    s->netmask = dup("255.0.0.0");
    s->cleanupCommand = dup("clean");
    s->inactivityPeriod = 7;
    s->cleanupFinishWaitPeriod = 8;
    s->containerType = dup(type);
    // The argument sets the number of disk limits. Nothing else here assigns diskLimitNumber, and
    // the arrays filled below have room for that one entry.
    s->cgroup = dak_create_cgropus(1);
    s->cgroup->path = dup("/kiv/a1");
    s->cgroup->cpuQutaUs = 50000;
    s->cgroup->CPULimit = 2;
    s->cgroup->memoryLimit = 1 << 30;
    s->cgroup->diskLimitDevIDs[0] = dup("8:0");
    s->cgroup->diskLimitOperation[0] = dup("read");
    s->cgroup->diskLimitBps[0] = 4096;

    dak_docker *d = dak_create_docker();
    d->startupTimeout = 30;
    d->networkType = dup("bridge");
    d->podName = dup("pod");
    d->scriptVarNum = 1;
    d->scriptVars = zeroed<dak_dockerScriptVar>(1);
    d->scriptVars[0] = {dup("k"), dup("v")};
    d->dnsServerNum = 2;
    // The empty second entry becomes null in the copy, while the count stays 2, so positions in
    // the list are preserved.
    d->dnsServers = dupArray({"8.8.8.8", ""});
    d->volumeNum = 1;
    d->volumes = zeroed<dak_dockerVolume>(1);
    d->volumes[0] = {dup("/h"), 1, dup(""), dup("/p")};
    d->evntNum = 1;
    d->EnvVariables = dupArray({"DB_PASSWORD=s3cret"});
    d->dockerContainers = zeroed<dak_dockerContainer>(1);
    // Sets the defaults before the members are filled in. cpuShares is not assigned afterwards,
    // and its -1 must show up in the copy.
    dak_dockerContainer *c = dak_init_dockerContainer(&d->dockerContainers[0]);
    c->name = dup("web");
    c->image = dup("front:1");
    c->readyCheckScript = dup("");
    // 2 to the power of 33 does not fit into 32 bits, so a copy that went through an int would
    // lose the value.
    c->memoryLimit = 1LL << 33;
    c->shortRunning = 1;
    c->evntNum = 2;
    c->EnvVariables = dupArray({"X=1", ""});
    c->portNum = 1;
    c->publishedPorts = zeroed<dak_dockerPort>(1);
    c->publishedPorts[0] = {dup("80"), dup("8080"), dup(""), dup("tcp")};
    c->requiredPortsNum = 2;
    c->requiredPorts = zeroed<int>(2);
    c->requiredPorts[1] = 443;
    s->docker = d;
    // The number of docker containers is kept in the spec, not in the docker part, and a count of
    // 0 makes the copy leave the docker part out.
    s->dockerContainerNum = 1;
    return s;
}

// Copies into a freshly created spec, since dup_dak_containerSpec fills an existing destination.
// EXPECT is used because GoogleTest's ASSERT macros need a function that returns void.
SpecPtr copyOf(const dak_container_spec *src)
{
    SpecPtr dst(dak_create_containerSpec());
    EXPECT_EQ(dup_dak_containerSpec(dst.get(), src), 0);
    return dst;
}

TEST(DupContainerSpec, CopiesMembersByTheirRules)
{
    SpecPtr src = richSpec("jobObject");
    SpecPtr dst = copyOf(src.get());
    EXPECT_STREQ(dst->command, "/bin/svc");
    EXPECT_NE(dst->command, src->command);
    EXPECT_EQ(dst->umask, 022);
    EXPECT_STREQ(dst->env[1], "B");
    EXPECT_EQ(dst->rlimits[DAK_RLIMIT_NOFILE].hard, 4096);
    EXPECT_EQ(dst->controlWaitPeriod, 30);
    EXPECT_EQ(dst->jobMonitorMaxUpdateInterval, 60);
    EXPECT_STREQ(dst->commandExtra, "extra");
    // A timeout is copied only above 0.
    EXPECT_EQ(dst->preCommandTimeout, 5);
    EXPECT_EQ(dst->postCommandTimeout, 0);
    EXPECT_STREQ(dst->netmask, "255.0.0.0");
    EXPECT_EQ(dst->cleanupFinishWaitPeriod, 8);

    // The cgroup part goes with "jobObject".
    ASSERT_NE(dst->cgroup, nullptr);
    EXPECT_NE(dst->cgroup, src->cgroup);
    EXPECT_EQ(dst->cgroup->cpuQutaUs, 50000);
    EXPECT_EQ(dst->cgroup->CPULimit, 2);
    ASSERT_EQ(dst->cgroup->diskLimitNumber, 1);
    EXPECT_STREQ(dst->cgroup->diskLimitOperation[0], "read");
    EXPECT_EQ(dst->cgroup->diskLimitBps[0], 4096);

    ASSERT_NE(dst->docker, nullptr);
    ASSERT_EQ(dst->dockerContainerNum, 1);
    const dak_docker *d = dst->docker;
    EXPECT_EQ(d->startupTimeout, 30);
    EXPECT_STREQ(d->podName, "pod");
    EXPECT_STREQ(d->scriptVars[0].value, "v");
    ASSERT_EQ(d->dnsServerNum, 2);
    EXPECT_EQ(d->dnsServers[1], nullptr);
    EXPECT_EQ(d->volumes[0].envname, nullptr);
    EXPECT_EQ(d->volumes[0].permission, 1);
    EXPECT_STREQ(d->EnvVariables[0], "DB_PASSWORD=s3cret");
    const dak_dockerContainer &c = d->dockerContainers[0];
    EXPECT_STREQ(c.image, "front:1");
    EXPECT_EQ(c.readyCheckScript, nullptr);
    EXPECT_EQ(c.memoryLimit, 1LL << 33);
    EXPECT_EQ(c.shortRunning, 1);
    EXPECT_EQ(c.cpuShares, -1);
    EXPECT_EQ(c.EnvVariables[1], nullptr);
    EXPECT_EQ(c.publishedPorts[0].ip, nullptr);
    EXPECT_EQ(c.requiredPorts[1], 443);

    // The copy is encodable like its source.
    kivtest::StderrCapture quiet;
    // The codec wants the address of a spec pointer. A separate variable supplies it while dst
    // keeps the ownership. The copy's null list entries must encode as well.
    dak_container_spec *p = dst.get();
    kivtest::expectRoundTrip<xdr_dak_container_spec>(&p, 12);
}

// Member by member, every array entry included.
void expectSameCgroup(const dak_cgroups *copy, const dak_cgroups *src)
{
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, src);
    EXPECT_STREQ(copy->path, src->path);
    EXPECT_EQ(copy->cpuQutaUs, src->cpuQutaUs);
    EXPECT_EQ(copy->CPULimit, src->CPULimit);
    EXPECT_EQ(copy->memoryLimit, src->memoryLimit);
    EXPECT_EQ(copy->memorySwapLimit, src->memorySwapLimit);
    EXPECT_STREQ(copy->NetworkClassID, src->NetworkClassID);
    EXPECT_EQ(copy->priorityClass, src->priorityClass);
    // The counts must agree before the loop, which indexes the copy's arrays with the source's
    // count.
    ASSERT_EQ(copy->diskLimitNumber, src->diskLimitNumber);
    for (int i = 0; i < src->diskLimitNumber; i++) {
        EXPECT_EQ(copy->diskLimitBps[i], src->diskLimitBps[i]) << i;
        EXPECT_STREQ(copy->diskLimitDevIDs[i], src->diskLimitDevIDs[i]) << i;
        EXPECT_STREQ(copy->diskLimitOperation[i], src->diskLimitOperation[i]) << i;
    }
}

// A copy of a container holds every member of its source, its container spec with
// the cgroup part and the docker information with its usage included: it codes to
// the very bytes of its source. (The members that go with another one are given
// with it: the ints with their strings, timeouts above 0, the network lists with
// the network type.)
TEST(DupContainerSpec, ACopiedContainerCodesToItsSourcesBytes)
{
    dak_container_t *src = zeroed<dak_container_t>(1);
    *src = fullContainer();
    // The simple spec is freed before its pointer is replaced. release() then hands the new one to
    // the container, and dak_free_container frees it at the end.
    dak_free_containerSpec(src->spec);
    src->spec = richSpec("cgroups").release();
    // richSpec sets -3, which a copy would turn into 0, and the bytes would then differ.
    src->spec->postCommandTimeout = 9;
    src->spec->stdErrFile = dup("err");
    src->spec->preStdOutFile = dup("pre.out");
    src->spec->postStdErrFile = dup("post.err");
    dak_cgroups *cg = src->spec->cgroup;
    cg->memorySwapLimit = 1LL << 31;
    cg->NetworkClassID = dup("0x10001");
    cg->priorityClass = 3;
    src->dockerInfos[0].containerUsage.counter1 = 5;
    ContainerPtr copy(dak_dup_container(src));
    ASSERT_NE(copy, nullptr);
    // Comparing bytes tolerates one difference: empty strings in the source are null in the copy,
    // but both are encoded as length 0.
    for (int version : {9, 10, DAK_PROTOCOL_VERSION}) {
        kivtest::StderrCapture quiet;
        EXPECT_EQ(hexOf(kivtest::encodeBody<xdr_dak_container>(copy.get(), peerHeader(version))),
                  hexOf(kivtest::encodeBody<xdr_dak_container>(src, peerHeader(version))))
            << "version " << version;
    }

    // The members the copy used to lose, by name.
    ASSERT_NE(copy->spec, nullptr);
    expectSameCgroup(copy->spec->cgroup, src->spec->cgroup);
    EXPECT_EQ(copy->spec->cgroup->cpuQutaUs, 50000);
    EXPECT_STREQ(copy->spec->commandExtra, "extra");
    ASSERT_EQ(copy->dockerInfoNum, 2);
    EXPECT_EQ(copy->dockerInfos[0].containerUsage.counter1, 5);
    ASSERT_EQ(copy->dockerInfos[1].containerUsage.numberCount, 1);
    EXPECT_EQ(copy->dockerInfos[1].containerUsage.numbers[0], 11);
    dak_free_container(src);
}

TEST(DupContainerSpec, ConditionalMembers)
{
    // No cgroup part for another type, even when the source has one.
    SpecPtr other = richSpec("docker");
    EXPECT_EQ(copyOf(other.get())->cgroup, nullptr);

    // Without a network type the pair list and the three shared string lists stay
    // empty, while the shared volumes and environment are copied.
    SpecPtr noNet = richSpec("cgroups");
    // The pointer is set to null right after the free, because the deleter of noNet would
    // otherwise free the string again.
    std::free(noNet->docker->networkType);
    noNet->docker->networkType = nullptr;
    SpecPtr c1 = copyOf(noNet.get());
    EXPECT_NE(c1->cgroup, nullptr);
    EXPECT_EQ(c1->docker->podName, nullptr);
    EXPECT_EQ(c1->docker->scriptVarNum, 0);
    EXPECT_EQ(c1->docker->dnsServers, nullptr);
    EXPECT_EQ(c1->docker->volumeNum, 1);
    EXPECT_EQ(c1->docker->evntNum, 1);

    // No docker part with a count of 0; no job-controller int without its string.
    SpecPtr noDocker = richSpec("cgroups");
    noDocker->dockerContainerNum = 0;
    std::free(noDocker->jobController);
    noDocker->jobController = nullptr;
    SpecPtr c2 = copyOf(noDocker.get());
    EXPECT_EQ(c2->docker, nullptr);
    EXPECT_EQ(c2->controlWaitPeriod, 0);
    // Restores the count before noDocker is destroyed, so that the free function sees a count that
    // matches the docker container it has to release.
    noDocker->dockerContainerNum = 1;

    SpecPtr empty(dak_create_containerSpec());
    EXPECT_EQ(dup_dak_containerSpec(empty.get(), nullptr), -1);
    EXPECT_EQ(dup_dak_containerSpec(nullptr, empty.get()), -1);
    // An untouched spec is a valid source: its null lists stay null and its limits keep the
    // default -1.
    SpecPtr c3 = copyOf(empty.get());
    EXPECT_EQ(c3->env, nullptr);
    EXPECT_EQ(c3->rlimits[0].soft, -1);
}

}  // namespace
