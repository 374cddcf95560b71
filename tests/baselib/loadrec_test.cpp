// Load replies and job-transfer records: layout of the decoded block, the version
// trailers, long requirement texts and refused input.
#include "baselib/zov/loadrec.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <rpc/xdr.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/baselib/baselib_support.h"

using kivtest::kivHeader;

namespace {

// T is deduced from the codec, so one helper serves both record types. The buffer is cut to the
// bytes written, which gives the truncation loops an exact end. The version must be the same in
// encode and decode, because it decides which fields travel.
template <class T>
std::vector<char> encode(bool_t (*codec)(XDR *, T *, KIVHeader *), T *rec, int version)
{
    std::vector<char> buf(1 << 16);
    KIVHeader h = kivHeader(version);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    EXPECT_TRUE(codec(&x, rec, &h));
    buf.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    return buf;
}

// len is separate from the vector's size so that a test can offer only the first part of a
// message.
template <class T>
bool decode(bool_t (*codec)(XDR *, T *, KIVHeader *), T *rec, std::vector<char> bytes, int version,
            size_t len)
{
    KIVHeader h = kivHeader(version);
    XDR x;
    xdrmem_create(&x, bytes.data(), static_cast<u_int>(len), XDR_DECODE);
    bool ok = codec(&x, rec, &h) != 0;
    xdr_destroy(&x);
    return ok;
}

// A load reply of two hosts over n indices, in the test's own storage.
struct LoadFixture {
    // These vectors own everything that reply points to. The fixture must outlive the encoding,
    // and a copy of it would still point into the original.
    std::vector<std::string> names;
    std::vector<char *> namePtrs;
    std::vector<std::vector<int>> status;
    std::vector<std::vector<float>> values;
    std::vector<hostLoad> hosts;
    loadReply reply{};

    explicit LoadFixture(int n)
    {
        for (int i = 0; i < n; i++)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
            names.push_back("i" + std::to_string(i));
#pragma GCC diagnostic pop
        // Pointers are taken only once names is complete, since growing the vector would move the
        // strings. The list ends with a null entry.
        for (auto &s : names)
            namePtrs.push_back(s.data());
        namePtrs.push_back(nullptr);
        for (int h = 0; h < 2; h++) {
            // Host h gets the words h*10, h*10+1 and so on, so a misplaced word is recognisable.
            // For 33 indices the size is 33/32 + 2 = 3.
            status.emplace_back(static_cast<size_t>(n / 32 + 2), 0);
            for (size_t w = 0; w < status.back().size(); w++)
                status.back()[w] = h * 10 + static_cast<int>(w);
            values.emplace_back(static_cast<size_t>(n), 0.5f + static_cast<float>(h));
        }
        for (int h = 0; h < 2; h++) {
            hostLoad l{};
            snprintf(l.hostName, sizeof l.hostName, "host%d", h);
            l.statusWords = status[static_cast<size_t>(h)].data();
            l.loadValues = values[static_cast<size_t>(h)].data();
            hosts.push_back(l);
        }
        // hosts.data() is final only after the last push_back.
        reply = {2, n, namePtrs.data(), hosts.data(), 7, 9u};
    }
};

}  // namespace

TEST(LoadReply, StatusWordsAndVersionTrailers)
{
    // 33 is the first count that needs a second word of 32 bits, so the size of the status array
    // is tested past its boundary.
    LoadFixture f(33);
    for (int version : {34, 12, 4}) {
        auto bytes = encode(xdr_loadReply, &f.reply, version);
        loadReply in{};
        ASSERT_TRUE(decode(xdr_loadReply, &in, bytes, version, bytes.size())) << version;
        ASSERT_EQ(in.nHosts, 2);
        ASSERT_EQ(in.nIndx, 33);
        EXPECT_STREQ(in.indexNames[32], "i32");
        EXPECT_EQ(in.indexNames[33], nullptr);
        EXPECT_STREQ(in.hosts[1].hostName, "host1");
        // Host 1, word 2: 1 * 10 + 2 = 12.
        EXPECT_EQ(in.hosts[1].statusWords[2], 12);  // three words per host at 33 indices
        EXPECT_FLOAT_EQ(in.hosts[1].loadValues[32], 1.5f);
        // The three versions lie on either side of the trailers' limits: 34 carries both, 12
        // brings replyFlags 7 but leaves replyWord 0, and 4 leaves both at 0.
        EXPECT_EQ(in.replyFlags, version >= 5 ? 7 : 0);
        EXPECT_EQ(in.replyWord, version >= 13 ? 9u : 0u);
        // Every truncation fails and leaves no block behind.
        for (size_t cut = 0; cut < bytes.size(); cut += 4)
            EXPECT_FALSE(decode(xdr_loadReply, &in, bytes, version, cut)) << cut;
        EXPECT_EQ(in.hosts, nullptr);
        free(in.indexNames);
    }
}

TEST(LoadReply, RefusesCountsTheBytesCannotHold)
{
    LoadFixture f(2);
    auto bytes = encode(xdr_loadReply, &f.reply, 34);
    for (size_t word : {0u, 1u}) {
        // The first two words are the counts. One value is the largest positive int and the other
        // is -1 when read as signed, so both a huge and a negative count have to be refused.
        for (unsigned int v : {0x7FFFFFFFu, 0xFFFFFFFFu}) {
            auto bad = bytes;
            // XDR words are big-endian, hence htonl before patching the bytes.
            unsigned int be = htonl(v);
            memcpy(bad.data() + 4 * word, &be, 4);
            loadReply in{};
            EXPECT_FALSE(decode(xdr_loadReply, &in, bad, 34, bad.size())) << word;
            free(in.indexNames);
        }
    }
}

TEST(JobXfer, SizeAndLongTexts)
{
    jobXfer x{2, nullptr, nullptr};
    EXPECT_EQ(xdrsize_jobXfer(&x), 528);

    placeInfo infos[2] = {{"hostA", 2}, {"hostB", 1}};
    std::string longText(600, 'r');
    struct {
        const char *text;
        int version;
        std::string expect;
    } cases[] = {
        {"select[mem>1]", 34, "select[mem>1]"},
        {"select[mem>1]", 20, "select[mem>1]"},
        {longText.c_str(), 34, longText},
        {nullptr, 34, ""},
    };
    for (const auto &c : cases) {
        jobXfer out{2, const_cast<char *>(c.text), infos};
        auto bytes = encode(xdr_jobXfer, &out, c.version);
        jobXfer in{};
        ASSERT_TRUE(decode(xdr_jobXfer, &in, bytes, c.version, bytes.size())) << c.version;
        // A null text arrives as an empty string, not as null, so the comparison with "" is valid
        // in the last case too.
        EXPECT_EQ(in.resReq, c.expect);
        ASSERT_EQ(in.numHosts, 2);
        EXPECT_STREQ(in.placeInfo[1].hostName, "hostB");
        EXPECT_EQ(in.placeInfo[0].numTask, 2);
        // Steps by 4 because XDR data comes in 4-byte units. Each cut decodes into a zeroed
        // record, so the null pointers checked afterwards show that a failed decode leaves the
        // caller nothing to free.
        for (size_t cut = 0; cut < bytes.size(); cut += 4) {
            jobXfer t{};
            EXPECT_FALSE(decode(xdr_jobXfer, &t, bytes, c.version, cut)) << cut;
            EXPECT_EQ(t.resReq, nullptr);
            EXPECT_EQ(t.placeInfo, nullptr);
        }
        // XDR_FREE moves no data; the small buffer is there only because xdrmem_create wants one.
        // The codec accepts a null header in this mode, releases what the decode allocated and
        // clears the pointer.
        char none[4];
        XDR fx;
        xdrmem_create(&fx, none, sizeof none, XDR_FREE);
        xdr_jobXfer(&fx, &in, nullptr);
        xdr_destroy(&fx);
        EXPECT_EQ(in.resReq, nullptr);
    }
}
