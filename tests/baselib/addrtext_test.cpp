// Address and port texts.
#include "baselib/hosts/addrtext.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "tests/baselib/baselib_support.h"

#include <string>

#include "tests/support/support.h"

// The text lives in one buffer shared by successive calls, so a caller that needs two addresses
// must copy the first before asking for the second.
TEST(AddrText, SocketAddressesPrintAsAddressAndPort)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "10.1.2.3", &a.sin_addr);
    a.sin_port = htons(6881);
    char *first = sockAdd2Str_(&a);
    EXPECT_STREQ(first, "10.1.2.3:6881");
    inet_pton(AF_INET, "255.255.255.255", &a.sin_addr);
    a.sin_port = htons(65535);
    EXPECT_EQ(sockAdd2Str_(&a), first);  // the same buffer, overwritten
    EXPECT_STREQ(first, "255.255.255.255:65535");
}

TEST(AddrText, PortsOfHostSpecifications)
{
    // The id is added to the port: 6878 with id 2 gives 6880. Reading stops at the first
    // non-digit, so "12ab" is 12 and "hostA:" counts as 0. A missing colon or a port above 65535
    // gives -1.
    struct {
        const char *spec;
        int id;
        int port;
    } cases[] = {
        {"hostA:6878", 2, 6880}, {"hostA:6878", 0, 6878}, {"hostA:6878", 3, 6881},
        {"hostA", 0, -1},        {"hostA:", 1, 1},        {"hostA:12ab", 0, 12},
        {"hostA:65535", 0, 65535}, {"hostA:65536", 0, -1}, {"hostA:99999999999", 0, -1},
        {nullptr, 0, -1},
    };
    for (auto &c : cases)
        EXPECT_EQ(Getportbyhost_(c.spec, c.id), c.port) << (c.spec ? c.spec : "null") << " " << c.id;

    kivtest::StderrCapture err;
    // An id out of range is logged and the port comes back without an offset.
    EXPECT_EQ(Getportbyhost_("hostA:6878", 7), 6878);
    EXPECT_EQ(kivtest::baseLogTexts(err.take()), "3 Getportbyhost_: Invalid service ID 7\n");
}
