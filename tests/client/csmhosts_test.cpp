// Consumer hosts summed up the tree and the allocations of a consumer, against the
// scripted master.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "client/dakcsmhosts.h"
#include "tests/client/peer.h"
#include "tests/client/scripted.h"

namespace {

using clienttest::Body;
using clienttest::Message;
using clienttest::Scripted;

// A consumer-hosts reply: each path with its (host, count) pairs.
std::string hostsReply(const std::vector<std::pair<std::string, std::vector<std::pair<std::string, int>>>> &recs)
{
    // The first loop finishes filling the inner arrays before the second takes their addresses,
    // since a later push_back could move an array that a record already points at. Names are
    // borrowed from recs, which outlives the call.
    std::vector<std::vector<dak_host>> hosts;
    std::vector<dak_consumerhosts> chs;
    for (const auto &[path, hs] : recs) {
        hosts.emplace_back();
        for (const auto &[name, n] : hs)
            hosts.back().push_back(dak_host{const_cast<char *>(name.c_str()), n, nullptr, nullptr, nullptr, nullptr});
    }
    for (size_t i = 0; i < recs.size(); i++)
        chs.push_back(dak_consumerhosts{const_cast<char *>(recs[i].first.c_str()), static_cast<int>(hosts[i].size()),
                                        hosts[i].empty() ? nullptr : hosts[i].data()});
    // The records are coded here, while the borrowed names and arrays still live; only the coded
    // bytes leave the function.
    return Body().with([&](XDR *x) {
        header hdr;
        initheader(&hdr);
        dak_consumerhosts *array = chs.data();
        int count = static_cast<int>(chs.size());
        return xdr_dak_consumerhosts_reply(x, &array, &count, &hdr) != 0;
    });
}

// A result as path -> host -> count, in result order.
std::vector<std::pair<std::string, std::map<std::string, int>>> summary(dak_consumerhosts *out, int n)
{
    // The outer vector keeps the order of the paths, so the cases check it. The inner map sorts by
    // host, so host order inside a path is not checked, and a host listed twice would show only
    // its last count.
    std::vector<std::pair<std::string, std::map<std::string, int>>> s;
    for (int i = 0; i < n; i++) {
        std::map<std::string, int> hosts;
        for (int k = 0; k < out[i].hostCount; k++)
            hosts[out[i].hosts[k].hostName] = out[i].hosts[k].slots;
        s.emplace_back(out[i].consumerName, hosts);
    }
    return s;
}

using Summary = std::vector<std::pair<std::string, std::map<std::string, int>>>;

TEST(ConsumerHosts, SummedUpToTheRequestedPath)
{
    // Summing for /A gives h1 = 1 + 2 = 3 and h2 = 4. The reply has no record for /A, so the call
    // has to add one.
    std::string ac = hostsReply({{"/A/C", {{"h1", 1}, {"h2", 4}}}, {"/A/B", {{"h1", 2}}}});
    // Here /A has 5 of its own on h1 and gains 2 from /A/B, giving 7. The expected order puts /A/B
    // before /A-B, although '-' sorts below '/' in bytes: a subtree follows its parent directly.
    std::string top = hostsReply({{"/A/B", {{"h1", 2}}}, {"/A-B", {{"h3", 1}}}, {"/A", {{"h1", 5}}}});
    // One exchange per request, in call order. The fourth body ends after a single integer and is
    // reported as error 3; the last exchange carries error 33, which reaches dak_errno unchanged.
    Scripted m({{72, 73, 0, ac},
                {72, 73, 0, top},
                {72, 73, 0, hostsReply({})},
                {72, 73, 0, Body().i(2)},
                {72, 73, 33, ""}});
    ASSERT_NE(m.h, nullptr);
    char *path = const_cast<char *>("/A");
    dak_consumerhosts *out = nullptr;
    // Preset to a value the call does not produce here, so the 0 below shows that success resets
    // dak_errno.
    dak_errno = 99;
    int n = dak_getconsumerhosts(m.h, &path, &out);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(dak_errno, 0);
    EXPECT_EQ(summary(out, n), (Summary{{"/A", {{"h1", 3}, {"h2", 4}}}, {"/A/B", {{"h1", 2}}},
                                        {"/A/C", {{"h1", 1}, {"h2", 4}}}}));
    dak_clear_consumerhosts_reply(&out, n);

    // From the top: up to the top-level consumers, never "/"; /A-B is not under /A.
    char *none = nullptr;
    n = dak_getconsumerhosts(m.h, &none, &out);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(summary(out, n),
              (Summary{{"/A", {{"h1", 7}}}, {"/A/B", {{"h1", 2}}}, {"/A-B", {{"h3", 1}}}}));
    dak_clear_consumerhosts_reply(&out, n);

    // An empty reply is a success with no records: 0 and a null array, not -1.
    EXPECT_EQ(dak_getconsumerhosts(m.h, &path, &out), 0);
    EXPECT_EQ(out, nullptr);
    // The pointer is already null here, so it is aimed at a stack record first. The failing call
    // must overwrite it with null and must not try to free it.
    dak_consumerhosts stale{};
    out = &stale;
    EXPECT_EQ(dak_getconsumerhosts(m.h, &path, &out), -1);
    EXPECT_EQ(dak_errno, 3);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(dak_getconsumerhosts(m.h, &path, &out), -1);
    EXPECT_EQ(dak_errno, 33);
    // A null path argument is refused before a request goes out: six calls are made in this case,
    // yet five requests arrive below.
    EXPECT_EQ(dak_getconsumerhosts(m.h, nullptr, &out), -1);
    EXPECT_EQ(dak_errno, 1);

    const std::vector<Message> &got = m.requests();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].body, Body().s("/A").bytes());
    // A null path pointer travels as the empty string.
    EXPECT_EQ(got[1].body, Body().s("").bytes());
}

TEST(ConsumerHosts, AllocationsOfAConsumer)
{
    // The two functions send different request numbers, 100 and 217, so the script must follow the
    // order of the calls below.
    Scripted m({{100, 101, 0, Body().i(0)}, {217, 218, 0, Body().i(4)}, {100, 101, 21, ""}});
    ASSERT_NE(m.h, nullptr);
    char *consumer = const_cast<char *>("/A");
    dak_allocation *allocs = nullptr;
    dak_errno = 99;
    EXPECT_EQ(dak_getconsumerallocinfo(m.h, &consumer, &allocs), 0);
    EXPECT_EQ(dak_errno, 0);
    EXPECT_EQ(allocs, nullptr);
    dak_allocation stale{};
    allocs = &stale;
    // As with the hosts, a reply that cannot be decoded nulls the caller's pointer without freeing
    // the stack record.
    EXPECT_EQ(dak_getconsumerallocinfo2(m.h, &consumer, &allocs), -1);
    EXPECT_EQ(dak_errno, 3);
    EXPECT_EQ(allocs, nullptr);
    EXPECT_EQ(dak_getconsumerallocinfo(m.h, &consumer, &allocs), -1);
    EXPECT_EQ(dak_errno, 21);
    const std::vector<Message> &got = m.requests();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].body, Body().s("/A").bytes());
}

}  // namespace
