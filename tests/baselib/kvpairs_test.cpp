// Key-value lists, the quote-aware splitter and the message-broker settings.
#include "baselib/hostlist.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/baselib/baselib_support.h"
#include "tests/support/support.h"

namespace {

// Null members are shown as "(null)" because building a std::string from a null pointer is
// undefined. An emptied list has null pairs, which the loop never touches at count 0.
std::vector<std::string> pairsOf(const KVPairList &l)
{
    std::vector<std::string> out;
    for (int i = 0; i < l.count; i++)
        out.push_back(std::string(l.pairs[i].key ? l.pairs[i].key : "(null)") + "="
                      + (l.pairs[i].value ? l.pairs[i].value : "(null)"));
    return out;
}

using Texts = std::vector<std::string>;

// Splits a private copy, since splitString takes writable text. A null return is reported as -1,
// otherwise the count is; the starting -7 would expose a count that was never set. The pieces are
// copied out before the array is freed.
Texts piecesOf(const char *text, char sep, int *result)
{
    std::string t = text;
    int n = -7;
    char **p = splitString(t.data(), sep, &n);
    *result = p == nullptr ? -1 : n;
    Texts out;
    for (int i = 0; p != nullptr && i < n; i++)
        out.emplace_back(p[i]);
    free(p);
    return out;
}

}  // namespace

TEST(KVPairs, AddRemoveCopyAndFree)
{
    KVPairList l{};
    EXPECT_EQ(addKVPairs(&l, "a", "1"), &l);
    addKVPairs(&l, "b", "2");
    addKVPairs(&l, "a", "3");  // a second pair of the key
    addKVPairs(&l, "c", "");   // nothing for an empty value
    addKVPairs(&l, nullptr, "x");
    EXPECT_EQ(pairsOf(l), (Texts{"a=1", "b=2", "a=3"}));
    EXPECT_EQ(addKVPairs(nullptr, "a", "1"), nullptr);

    removeKVPairs(&l, "a");  // the first only
    // The later pair of the same key survives and the order is kept.
    EXPECT_EQ(pairsOf(l), (Texts{"b=2", "a=3"}));
    // Keys match by case, so "A" removes nothing.
    removeKVPairs(&l, "A");
    removeKVPairs(&l, "");
    EXPECT_EQ(l.count, 2);

    KVPairList copy{};
    addKVPairs(&copy, "old", "gone");
    EXPECT_EQ(copyKVPairs(&copy, &l), &copy);
    EXPECT_EQ(pairsOf(copy), (Texts{"b=2", "a=3"}));
    // The copy holds its own key strings, so either list can be freed without harming the other.
    // The earlier "old" pair was replaced, not kept.
    EXPECT_NE(copy.pairs[0].key, l.pairs[0].key);
    KVPairList empty{};
    copyKVPairs(&copy, &empty);  // an empty source changes nothing
    EXPECT_EQ(copy.count, 2);

    removeKVPairs(&l, "b");
    removeKVPairs(&l, "a");
    EXPECT_EQ(l.count, 0);
    // Removing the last pair also resets the array pointer, which leaves l in the state it started
    // in.
    EXPECT_EQ(l.pairs, nullptr);
    EXPECT_EQ(freeKVPairs(&copy), &copy);
    EXPECT_EQ(copy.count, 0);
    EXPECT_EQ(copy.pairs, nullptr);
    EXPECT_EQ(freeKVPairs(nullptr), nullptr);
}

TEST(KVPairs, SplittingHonoursSingleQuotes)
{
    int n = 0;
    // The quotes protect the space inside them but stay in the piece.
    EXPECT_EQ(piecesOf("a 'b c' d", ' ', &n), (Texts{"a", "'b c'", "d"}));
    EXPECT_EQ(n, 3);
    // Two separators in a row yield no empty piece, and blanks are kept when the separator is
    // something else.
    EXPECT_EQ(piecesOf("  x,,y ", ',', &n), (Texts{"  x", "y "}));

    kivtest::StderrCapture err;
    piecesOf("a 'b", ' ', &n);
    EXPECT_EQ(n, -1);
    piecesOf("   ", ' ', &n);
    EXPECT_EQ(n, -1);
    // Starts at 5 to show that the count is reset even when the text is null.
    int count = 5;
    EXPECT_EQ(splitString(nullptr, ' ', &count), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(kivtest::baseLogTexts(err.take()),
              "7 Unmatched '\n"
              "7 splitString: there is no valid parameters\n"
              "7 splitString: invalid parameter\n");
}

TEST(KVPairs, BrokerSettings)
{
    char **hosts = nullptr;
    int count = 0;
    int port = 0;
    char list[] = "b1 b2";
    // With a host list the port text is not used: 9999 is within the allowed range, yet the port
    // comes out as the default 1883.
    ASSERT_EQ(get_broker_info(list, nullptr, "9999", &hosts, &count, &port), 0);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(hosts[0], "b1");
    EXPECT_STREQ(hosts[1], "b2");
    EXPECT_EQ(port, 1883);
    free(hosts);

    char host[] = "b1";
    kivtest::StderrCapture err;
    EXPECT_EQ(get_broker_info(nullptr, host, "80", &hosts, &count, &port), -1);
    std::string lines = kivtest::baseLogTexts(err.take());
    EXPECT_EQ(lines,
              "3 get_broker_info: Invalid port number <80> specified for MQTT_BROKER_PORT. Fatal"
              "                         error. Change the MQTT_BROKER_PORT setting in the qrm.conf"
              "                         file. The port must be between 1024 and 65535\n");

    ASSERT_EQ(get_broker_info(nullptr, host, "8883", &hosts, &count, &port), 0);
    EXPECT_EQ(count, 1);
    // The array is allocated but its entry is not a copy, so host must outlive hosts and only the
    // array is freed.
    EXPECT_EQ(hosts[0], host);  // the caller's text itself
    EXPECT_EQ(port, 8883);
    free(hosts);
    ASSERT_EQ(get_broker_info(nullptr, host, nullptr, &hosts, &count, &port), 0);
    EXPECT_EQ(port, 1883);
    free(hosts);

    EXPECT_EQ(get_broker_info(nullptr, nullptr, "8883", &hosts, &count, &port), -1);
    char blanks[] = "   ";
    kivtest::StderrCapture err2;
    // A blank list is an error even though a usable single host is given; there is no fallback to
    // it.
    EXPECT_EQ(get_broker_info(blanks, host, nullptr, &hosts, &count, &port), -1);
    EXPECT_NE(err2.take().find("get_broker_info: The value of QRM_MQ_BROKER_HOSTS is invalid."),
              std::string::npos);
}
