/*
 * Checks the translation between this system's signal numbers and the fixed protocol numbers 0 to
 * 32, in both directions, and the lookup of signals by name or number. One table serves as the
 * reference: a row's index is the protocol number, and it holds the local number and the names.
 * Numbers without a row either pass through unchanged or become 0, depending on their range.
 */
#include "foundation/sigmap.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>

using kiv::daksig::sigMap;

TEST(SigMap, TableHasOneRowPerProtocolNumber)
{
    ASSERT_EQ(sigMap().size(), 33u);
    EXPECT_EQ(sigMap()[0].local, 0);
    EXPECT_STREQ(sigMap()[0].name, "");
    EXPECT_EQ(sigMap()[15].local, SIGTERM);
    EXPECT_STREQ(sigMap()[15].name, "SIGTERM");
    EXPECT_STREQ(sigMap()[22].shortName, "IO");
    EXPECT_EQ(sigMap()[32].local, SIGUSR2);
    EXPECT_STREQ(sigMap()[32].name, "SIGUSR2");
    for (size_t i = 0; i < sigMap().size(); i++)
        EXPECT_EQ(std::string(sigMap()[i].name), i ? "SIG" + std::string(sigMap()[i].shortName) : "");
}

TEST(SigMap, EncodeLocalSignals)
{
    // A local number below 33 without a row becomes 0, while negative numbers and those from 34 up
    // come back unchanged.
    struct Case {
        int local, protocol;
    } cases[] = {
        {SIGCHLD, 19}, {SIGHUP, 1},  {SIGABRT, 6}, {SIGSTOP, 16}, {SIGPOLL, 22}, {SIGPWR, 28},
        {SIGURG, 30},  {SIGUSR1, 31}, {SIGUSR2, 32}, {0, 0},     {-4, -4},
        {SIGSTKFLT, 0},  // no row, below 33
        {32, 0},  {34, 34}, {64, 64},
    };
    for (const Case &c : cases)
        EXPECT_EQ(dak_encodesig(c.local), c.protocol) << c.local;
}

TEST(SigMap, DecodeProtocolNumbers)
{
    // Passing through ends at 48 here: 49 and 1000 decode to 0, although encoding lets 64 through.
    struct Case {
        int protocol, local;
    } cases[] = {
        {19, SIGCHLD}, {16, SIGSTOP}, {6, SIGABRT}, {22, SIGIO}, {10, SIGBUS}, {32, SIGUSR2},
        {0, 0},        {7, 0},        {29, 0},  // no such signal here
        {-2, -2},      {33, 33},      {40, 40}, {48, 48}, {49, 0}, {1000, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(dak_decodesig(c.protocol), c.local) << c.protocol;
}

TEST(SigMap, EveryLocalSignalRoundTrips)
{
    for (int p = 1; p < 33; p++) {
        // These two rows have no local signal. They decode to 0, which encodes to 0 again and not
        // to p.
        if (p == 7 || p == 29)
            continue;
        EXPECT_EQ(dak_encodesig(dak_decodesig(p)), p) << p;
    }
}

TEST(SigMap, GetSignalParsesNumbersAndNames)
{
    // Numbers are local ones and are not checked against the table, so "100" is accepted. Leading
    // blanks are allowed, trailing characters are not, and names are case-sensitive. EMT has a row
    // but no local signal, hence -1.
    struct Case {
        const char *text;
        int local;
    } cases[] = {
        {"TERM", SIGTERM},   {"SIGTERM", SIGTERM}, {"15", 15},        {"  9", 9},
        {"USR1", SIGUSR1},   {"SIGUSR1", SIGUSR1}, {"IOT", SIGABRT},  {"SIGIO", SIGIO},
        {"-3", -3},          {"100", 100},
        {"term", -1},        {"15x", -1},          {"9 ", -1},        {"", -1},
        {"   ", -1},         {"SIG", -1},          {"EMT", -1},       {"SIGEMT", -1},
        {"LOST", -1},        {"SIGLOST", -1},      {"99999999999", -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(dak_getsignal(c.text), c.local) << '"' << c.text << '"';
    EXPECT_EQ(dak_getsignal(nullptr), -1);
}

TEST(SigMap, GetSignalLeavesErrnoAlone)
{
    // Set beforehand because parsing a number that is too large commonly changes errno, and the
    // caller must not notice.
    errno = 5;
    EXPECT_EQ(dak_getsignal("99999999999"), -1);
    EXPECT_EQ(errno, 5);
}

TEST(SigMap, ShortNames)
{
    struct Case {
        int protocol;
        const char *name;
    } cases[] = {
        {15, "TERM"}, {0, ""}, {1, "HUP"}, {7, "EMT"}, {32, "USR2"},
        {33, "UNKNOWN"}, {-1, "UNKNOWN"}, {48, "UNKNOWN"},
    };
    // Row 0 has an empty name, while numbers outside the table give "UNKNOWN", even 33 and 48,
    // which decoding accepts.
    for (const Case &c : cases)
        EXPECT_STREQ(dak_getsigname(c.protocol), c.name) << c.protocol;
}
