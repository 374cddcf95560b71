// State, start-type and operation texts, the instance-to-slot ratio and the try-lock.
#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

#include "controller/wubproto.h"

namespace {

// Probes each table at both ends: index 8 is the last service state and 9 already gives the
// fallback text, while instance states run one further, to 9. Adding a state moves these edges.
TEST(Texts, StatesStartTypesAndOperations)
{
    EXPECT_STREQ(servicestate2str(0), "DEFINED");
    EXPECT_STREQ(servicestate2str(4), "DEALLOCATING");
    EXPECT_STREQ(servicestate2str(8), "TENTATIVE");
    EXPECT_STREQ(servicestate2str(9), "unknown state");
    EXPECT_STREQ(servicestate2str(-1), "unknown state");
    EXPECT_STREQ(sinstancestate2str(0), "NULL");
    EXPECT_STREQ(sinstancestate2str(7), "ERROR");
    EXPECT_STREQ(sinstancestate2str(9), "TENTATIVE");
    EXPECT_STREQ(sinstancestate2str(10), "unknown state");
    EXPECT_STREQ(servicestarttype2str(0), "AUTOMATIC");
    EXPECT_STREQ(servicestarttype2str(1), "MANUAL");
    EXPECT_STREQ(servicestarttype2str(2), "unknown service start type");
    EXPECT_STREQ(sinstanceop2str(0, 0), "restart");
    EXPECT_STREQ(sinstanceop2str(1, 1), "migrated");
    EXPECT_STREQ(sinstanceop2str(2, 1), "stopped");
    EXPECT_STREQ(sinstanceop2str(2, 0), "stop");
    EXPECT_STREQ(sinstanceop2str(2, 2), "stop") << "only bit 0x1 asks for the past";
    EXPECT_STREQ(sinstanceop2str(3, 0), "unknown state");
    EXPECT_STREQ(sinstanceop2str(-1, 1), "unknown state");
}

TEST(Texts, RatioSplitsIntoTwoNumbers)
{
    struct Row {
        const char *text;
        int first, second;  // starting from -7 and -9
    };
    // A number that cannot be read leaves its output at the starting value, so "12" sets only the
    // first. Empty fields are skipped, not counted: ":5" puts 5 in the first output and "2::3"
    // gives 2 and 3. Twelve characters are still read, thirteen are refused whole, and 9999999999
    // is capped at 2147483647.
    const Row rows[] = {
        {"3:1", 3, 1},
        {"1:4", 1, 4},
        {"12", 12, -9},
        {"a:1", -7, -9},
        {"2:b", 2, -9},
        {":5", 5, -9},
        {"2::3", 2, 3},
        {"2:", 2, -9},
        {"", -7, -9},
        {nullptr, -7, -9},
        {"1234567890:1", 1234567890, 1},
        {"1234567890:12", -7, -9},  // 13 characters
        {"99999999999:1", -7, -9},
        {"9999999999:1", 2147483647, 1},
        {"+3:1", -7, -9},
        {"3: 1", 3, -9},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text != nullptr ? row.text : "(null)");
        int first = -7;
        int second = -9;
        // Compares addresses, so the very pointer passed in has to come back, null included.
        EXPECT_EQ(parseRatio(row.text, &first, &second), row.text);
        EXPECT_EQ(first, row.first);
        EXPECT_EQ(second, row.second);
    }
}

TEST(Texts, TryLockNeverWaits)
{
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    ASSERT_EQ(wub_mutex_trylock(&m), 0);
    int busy = -1;
    // The attempt runs on a second thread while this one holds the mutex. Joining before busy is
    // read lets a plain int carry the result.
    std::thread other([&] { busy = wub_mutex_trylock(&m); });
    other.join();
    EXPECT_NE(busy, 0);
    pthread_mutex_unlock(&m);
    std::thread again([&] {
        busy = wub_mutex_trylock(&m);
        // A mutex must be released by the thread that locked it, so the unlock happens here and
        // only after a successful lock.
        if (busy == 0)
            pthread_mutex_unlock(&m);
    });
    again.join();
    EXPECT_EQ(busy, 0);
}

}  // namespace
