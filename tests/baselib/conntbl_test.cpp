// The per-host connection table and its socket index.
#include "baselib/hosts/conntbl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "baselib/vqerrno.h"
#include "tests/sim/zovfixture.h"

namespace {

// The table and the socket index belong to the process and not to the fixture, so both are emptied
// before and after each test. Otherwise entries of one test would show up in the counts and
// look-ups of the next.
class ConnTable : public testing::Test {
protected:
    void SetUp() override
    {
        initconntbl_();
        inithostsock_();
    }
    void TearDown() override
    {
        initconntbl_();
        inithostsock_();
    }
    kivtest::ZovCluster cluster;  // hosts zova, zovb, zovc known to the name service
};

}  // namespace

TEST_F(ConnTable, RecordsOnlyTheValuesGiven)
{
    ASSERT_EQ(connected_("zova", 7, -1, -1), 0);
    // A value of -1 leaves the field as it is: this call sets only the sequence number, and socket
    // 7 from the first call stays. A field that was never given reads -1.
    ASSERT_EQ(connected_("zova", -1, -1, 42), 0);
    hostConn *rec = _gethostdata_("zova");
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->sock, 7);
    EXPECT_EQ(rec->sock2, -1);
    EXPECT_EQ(rec->curseqno, 42);

    // Both start at 0, so the -1 expected in s2 must have been written by the call.
    int s = 0, s2 = 0;
    EXPECT_EQ(_isconnected_("zova", &s, &s2), 1);
    EXPECT_EQ(s, 7);
    EXPECT_EQ(s2, -1);
    _setcurseqno_("zova", 43);
    EXPECT_EQ(_getcurseqno_("zova"), 43);
    EXPECT_EQ(vq_isconnected("zova"), 1);

    // Without an entry, and for a name nobody knows.
    for (const char *h : {"zovb", "no-such-host"}) {
        EXPECT_EQ(_getcurseqno_(h), -1) << h;
        EXPECT_EQ(vq_isconnected(h), 0) << h;
        EXPECT_EQ(_isconnected_(h, &s, &s2), 0) << h;
        EXPECT_EQ(_gethostdata_(h), nullptr) << h;
        EXPECT_EQ(getConnectionNum_(h), -1) << h;
    }
}

TEST_F(ConnTable, SocketIndex)
{
    char buf[1025];
    EXPECT_EQ(gethostbysock_(99, buf), -1);
    // A failed look-up still fills the buffer, with a placeholder name, so callers have to go by
    // the return value. The buffer may be null.
    EXPECT_STREQ(buf, "QRM_HOST_NULL");
    EXPECT_EQ(gethostbysock_(99, nullptr), -1);
    EXPECT_EQ(delhostbysock_(99), -1);

    ASSERT_EQ(connected_("zova", 7, 1, 1), 0);
    ASSERT_EQ(connected_("zova", 8, -1, -1), 0);  // a new socket for the same host
    ASSERT_EQ(connected_("zovb", 9, -1, -1), 0);
    EXPECT_EQ(gethostbysock_(7, buf), 0);
    EXPECT_STREQ(buf, "zova");
    EXPECT_EQ(gethostbysock_(9, buf), 0);
    EXPECT_STREQ(buf, "zovb");

    // Taking the connection out drops both of its sockets from the index.
    EXPECT_EQ(getConnectionNum_("zova"), 8);
    EXPECT_EQ(vq_isconnected("zova"), 0);
    EXPECT_EQ(gethostbysock_(7, buf), -1);
    EXPECT_EQ(gethostbysock_(8, buf), -1);
    EXPECT_EQ(gethostbysock_(9, buf), 0);
    EXPECT_EQ(delhostbysock_(9), 0);
    EXPECT_EQ(gethostbysock_(9, buf), -1);
    EXPECT_EQ(vq_isconnected("zovb"), 1);  // the entry outlives its index node
}

TEST_F(ConnTable, Listings)
{
    connList *list = nullptr;
    EXPECT_EQ(_findmyconnections_(&list), 0);
    // The two listings differ on an empty table: this one gives a count of 0 and a null list, the
    // other an array that holds only its null terminator.
    EXPECT_EQ(list, nullptr);
    char **names = vq_findmyconnections();
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(names[0], nullptr);

    ASSERT_EQ(connected_("zova", 3, 4, -1), 0);
    ASSERT_EQ(connected_("zovb", 5, -1, -1), 0);
    ASSERT_EQ(_findmyconnections_(&list), 2);
    std::vector<std::string> listed;
    for (int i = 0; i < 2; i++) {
        listed.push_back(list[i].hostName);
        // The order of the list is not fixed, so the sockets are checked by host name and the
        // names are sorted before they are compared.
        if (listed.back() == "zova") {
            EXPECT_EQ(list[i].sock, 3);
            EXPECT_EQ(list[i].sock2, 4);
        }
    }
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, std::vector<std::string>({"zova", "zovb"}));
    names = vq_findmyconnections();
    ASSERT_NE(names, nullptr);
    EXPECT_NE(names[0], nullptr);
    EXPECT_NE(names[1], nullptr);
    EXPECT_EQ(names[2], nullptr);
}

TEST_F(ConnTable, ListingsGrowPastTheirFirstSize)
{
    // Keys need not resolve to be recorded; only the look-ups resolve.
    for (int i = 0; i < 300; i++)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
        ASSERT_EQ(connected_(("n" + std::to_string(i)).c_str(), i, -1, -1), 0);
#pragma GCC diagnostic pop
    connList *list = nullptr;
    EXPECT_EQ(_findmyconnections_(&list), 300);
    char **names = vq_findmyconnections();
    int n = 0;
    // This listing returns no count; the null entry is the only mark of its end.
    while (names[n] != nullptr)
        n++;
    EXPECT_EQ(n, 300);
    char buf[1025];
    // Socket i was recorded for the key "n" plus i, so the last one added, 299, must lead to
    // "n299".
    EXPECT_EQ(gethostbysock_(299, buf), 0);
    EXPECT_STREQ(buf, "n299");
}
