/*
 * Exercises the socket address helpers: text conversion, parsing, comparison, ports, IPv4-mapped
 * forms, and the look-ups and family probes that go through the resolver seam. Two pieces of
 * process-wide state shape the cases: the IPv6 switch and the remembered probe answers. The
 * fixture resets the switch around each case but leaves the probe answers alone, so a case that
 * needs a fresh probe has to clear them itself. Look-ups are answered by a fake resolver that must
 * be set up before the call and that records what it was asked.
 */
#include "nameservice/sockaddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "nameservice/resolverseam.h"
#include "tests/support/fakeresolver.h"

using kivtest::sa;
using kivtest::sockAddr;

namespace {

// The size is passed on as given while the real buffer is 128 bytes, so a case can claim a buffer
// too small without risk to memory; keep size at 128 or below. A null result becomes a fixed text
// because a std::string must not be built from a null pointer.
std::string ntop(const struct sockaddr_storage &s, int size = 64, int withPort = 1)
{
    char buf[128];
    const char *r = sockaddr_ntop_address(sa(s), buf, size, withPort);
    return r ? r : "(null)";
}

// Stands for a family that is neither IPv4 nor IPv6, to reach the refusal branches of the helpers.
struct sockaddr_storage unixAddr()
{
    struct sockaddr_storage s;
    memset(&s, 0, sizeof(s));
    s.ss_family = AF_UNIX;
    return s;
}

// The IPv6 switch is process-wide; each case starts from off and leaves it off.
struct IPv6Off : ::testing::Test {
    void SetUp() override { controlSupport4IPv6(0); }
    // Runs even when a case stops at a fatal assertion, so a switch turned on in mid-case does not
    // leak into the next one.
    void TearDown() override { controlSupport4IPv6(0); }
};

}  // namespace

using SockAddr = IPv6Off;

TEST_F(SockAddr, AddressTextWithAndWithoutPort)
{
    EXPECT_EQ(ntop(sockAddr("10.0.0.1", 80)), "10.0.0.1:80");
    // Port 0 gets no suffix even though one is asked for.
    EXPECT_EQ(ntop(sockAddr("10.0.0.1", 0)), "10.0.0.1");
    EXPECT_EQ(ntop(sockAddr("10.0.0.1", 80), 10), "10.0.0.1");  // the suffix does not fit
    // Exact fit: 8 characters of address, 3 for ":80" and the terminator make 12. With 10 bytes
    // the suffix is dropped whole, not cut.
    EXPECT_EQ(ntop(sockAddr("10.0.0.1", 80), 12), "10.0.0.1:80");
    EXPECT_EQ(ntop(sockAddr("10.0.0.1", 80), 64, 0), "10.0.0.1");
    // IPv6 text gets no brackets, so the port looks like one more group and the result cannot be
    // parsed back reliably.
    EXPECT_EQ(ntop(sockAddr("2001:db8::1", 443)), "2001:db8::1:443");
    EXPECT_EQ(ntop(sockAddr("10.0.0.1", 80), 5), "(null)");  // not even the address fits
    EXPECT_EQ(ntop(unixAddr()), "(null)");
    char buf[8];
    EXPECT_EQ(sockaddr_ntop_address(nullptr, buf, 8, 0), nullptr);
    // The temporary address lives until the end of the full statement, which is why its pointer
    // may be passed here but not kept.
    EXPECT_EQ(sockaddr_ntop_address(sa(sockAddr("10.0.0.1")), nullptr, 8, 0), nullptr);
    EXPECT_EQ(sockaddr_ntop_address(sa(sockAddr("10.0.0.1")), buf, 0, 0), nullptr);
}

TEST_F(SockAddr, ParsingHonoursTheIPv6Switch)
{
    struct sockaddr_storage s = sockAddr("192.0.2.1", 1234);
    EXPECT_EQ(sockaddr_pton(&s, "10.1.2.3"), 0);
    EXPECT_EQ(ntop(s), "10.1.2.3:1234");  // the port is left alone

    struct sockaddr_storage s6;
    memset(&s6, 0, sizeof(s6));
    // With the switch off, IPv6 text is refused and the target stays as it was: the family is
    // still the zero set by memset.
    EXPECT_EQ(sockaddr_pton(&s6, "2001:db8::7"), -1);
    EXPECT_EQ(s6.ss_family, AF_UNSPEC);
    controlSupport4IPv6(1);
    EXPECT_EQ(sockaddr_pton(&s6, "2001:db8::7"), 0);
    EXPECT_EQ(s6.ss_family, AF_INET6);
    EXPECT_EQ(ntop(s6), "2001:db8::7");
    // Only numeric text is accepted; a host name is an error and is not looked up.
    EXPECT_EQ(sockaddr_pton(&s6, "host.example"), -1);
    EXPECT_EQ(sockaddr_pton(&s6, nullptr), -1);

    EXPECT_EQ(straddr_isIPv4("10.0.0.1"), 1);
    EXPECT_EQ(straddr_isIPv4("::1"), 0);
    EXPECT_EQ(straddr_isIPv4(nullptr), 0);
    EXPECT_EQ(straddr_isIPv6("fe80::1"), 1);
    EXPECT_EQ(straddr_isIPv6("10.0.0.1"), 0);
    EXPECT_EQ(straddr_isIPv6(nullptr), 0);
}

TEST_F(SockAddr, GetaddrinfoAsksIPv4OnlyWhileIPv6IsOff)
{
    kivtest::FakeResolver fake;
    fake.addHost("h", {"10.0.0.1", "2001:db8::1"});
    struct addrinfo *res = nullptr;
    ASSERT_EQ(my_getaddrinfo_("h", -1, AI_CANONNAME, AF_INET6, SOCK_STREAM, &res), 0);
    EXPECT_EQ(fake.lastFamily(), AF_INET);
    EXPECT_EQ(fake.lastService(), "");
    EXPECT_EQ(fake.lastFlags(), AI_CANONNAME);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->ai_family, AF_INET);
    EXPECT_EQ(res->ai_next, nullptr);
    // The list came through the resolver seam, so it goes back the same way and not to the
    // system's freeaddrinfo.
    kiv::ns::resolver().freeaddrinfo(res);

    // With the switch on, the requested family passes through unchanged and the port travels as
    // decimal text.
    controlSupport4IPv6(1);
    ASSERT_EQ(my_getaddrinfo_("h", 80, 0, AF_INET6, SOCK_STREAM, &res), 0);
    EXPECT_EQ(fake.lastFamily(), AF_INET6);
    EXPECT_EQ(fake.lastService(), "80");
    EXPECT_EQ(sockaddr_getport(res->ai_addr), 80);
    kiv::ns::resolver().freeaddrinfo(res);

    EXPECT_EQ(my_getaddrinfo_("nowhere", 0, 0, AF_UNSPEC, SOCK_STREAM, &res), EAI_NONAME);
    // Port 0 is a real service text, "0", unlike -1.
    EXPECT_EQ(fake.lastService(), "0");
    EXPECT_EQ(my_any_addrinfo("h", 80, AF_INET, SOCK_STREAM, 0), nullptr);
}

TEST_F(SockAddr, SpecialAddresses)
{
    struct {
        const char *addr;
        int kind;
        int expect;
    } cases[] = {
        {"127.0.0.1", 1, 1},       {"127.0.0.2", 1, 0},       {"::1", 1, 1},
        {"::ffff:127.0.0.1", 1, 1}, {"::ffff:127.0.0.2", 1, 0}, {"::2", 1, 0},
        {"0.0.0.0", 2, 1},         {"::", 2, 1},              {"10.0.0.1", 2, 0},
        {"127.0.0.1", 3, 0},       {"::ffff:0.0.0.0", 2, 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(sockaddr_isaddrspecial(sa(sockAddr(c.addr)), c.kind), c.expect) << c.addr << " " << c.kind;
    EXPECT_EQ(sockaddr_isaddrspecial(nullptr, 1), 0);
    EXPECT_EQ(sockaddr_isaddrspecial(sa(unixAddr()), 1), 0);

    struct sockaddr_storage s = sockAddr("10.0.0.1", 99);
    // Only the address is replaced; family and port 99 stay.
    EXPECT_EQ(sockaddr_setaddrspecial(reinterpret_cast<sockaddr *>(&s), 1), 0);
    EXPECT_EQ(ntop(s), "127.0.0.1:99");
    EXPECT_EQ(sockaddr_setaddrspecial(reinterpret_cast<sockaddr *>(&s), 2), 0);
    EXPECT_EQ(ntop(s), "0.0.0.0:99");
    // A mapped address belongs to the IPv6 family, so it becomes ::1 and not a mapped 127.0.0.1.
    s = sockAddr("::ffff:127.0.0.1", 5);
    EXPECT_EQ(sockaddr_setaddrspecial(reinterpret_cast<sockaddr *>(&s), 1), 0);
    EXPECT_EQ(ntop(s), "::1:5");
    EXPECT_EQ(sockaddr_setaddrspecial(reinterpret_cast<sockaddr *>(&s), 3), -1);
    struct sockaddr_storage u = unixAddr();
    EXPECT_EQ(sockaddr_setaddrspecial(reinterpret_cast<sockaddr *>(&u), 1), -1);
    EXPECT_EQ(sockaddr_setaddrspecial(nullptr, 1), -1);
}

TEST_F(SockAddr, ComparisonOfAddressesAndPorts)
{
    auto v4 = sockAddr("192.0.2.7", 1);
    auto v4b = sockAddr("192.0.2.7", 2);
    auto mapped = sockAddr("::ffff:192.0.2.7", 1);
    auto other = sockAddr("192.0.2.8");
    EXPECT_EQ(sockaddr_cmpaddr(sa(v4), sa(v4b)), 0);  // ports are not compared
    // Different families give -1, the same value as an error, so a negative result means "less"
    // only when both addresses are of one supported family.
    EXPECT_EQ(sockaddr_cmpaddr(sa(v4), sa(mapped)), -1);
    // The second comparison sees through the mapping, whichever side holds the mapped address.
    EXPECT_EQ(sockaddr_cmpaddr2(sa(v4), sa(mapped)), 0);
    EXPECT_EQ(sockaddr_cmpaddr2(sa(mapped), sa(v4)), 0);
    EXPECT_LT(sockaddr_cmpaddr(sa(v4), sa(other)), 0);
    EXPECT_GT(sockaddr_cmpaddr(sa(other), sa(v4)), 0);
    EXPECT_NE(sockaddr_cmpaddr2(sa(other), sa(mapped)), 0);
    EXPECT_EQ(sockaddr_cmpaddr(nullptr, sa(v4)), -1);
    EXPECT_EQ(sockaddr_cmpaddr(sa(unixAddr()), sa(unixAddr())), -1);

    EXPECT_EQ(sockaddr_cmpport(sa(v4), sa(v4)), 0);
    EXPECT_EQ(sockaddr_cmpport(sa(v4), sa(v4b)), 1);
    // Both ports are 1, yet the families differ, so the answer is -1 and not 0. Result 1 reports
    // differing ports within one family.
    EXPECT_EQ(sockaddr_cmpport(sa(v4), sa(mapped)), -1);
    EXPECT_EQ(sockaddr_cmpport(sa(unixAddr()), sa(unixAddr())), -1);
    EXPECT_EQ(sockaddr_cmpport(nullptr, nullptr), -1);
}

TEST_F(SockAddr, PortsAndSizes)
{
    auto s = sockAddr("10.0.0.1");
    auto *p = reinterpret_cast<sockaddr *>(&s);
    EXPECT_EQ(sockaddr_setport(p, 8080), 0);
    EXPECT_EQ(sockaddr_getport(p), 8080);
    EXPECT_EQ(sockaddr_setport(p, 70000), 0);  // low 16 bits
    // 70000 - 65536 = 4464.
    EXPECT_EQ(sockaddr_getport(p), 4464);
    // A negative port is refused before anything is written, so the earlier 4464 survives.
    EXPECT_EQ(sockaddr_setport(p, -1), -1);
    EXPECT_EQ(sockaddr_getport(p), 4464);
    auto s6 = sockAddr("::1");
    EXPECT_EQ(sockaddr_setport(reinterpret_cast<sockaddr *>(&s6), 65535), 0);
    EXPECT_EQ(sockaddr_getport(sa(s6)), 65535);
    auto u = unixAddr();
    EXPECT_EQ(sockaddr_setport(reinterpret_cast<sockaddr *>(&u), 1), -1);
    EXPECT_EQ(sockaddr_getport(sa(u)), -1);
    EXPECT_EQ(sockaddr_getport(nullptr), -1);

    // These are the sizes of sockaddr_in and sockaddr_in6. Check for -1 before using the result as
    // a socklen_t, which is unsigned and would turn it into a huge length.
    EXPECT_EQ(sockaddr_size(sa(s)), 16);
    EXPECT_EQ(sockaddr_size(sa(s6)), 28);
    EXPECT_EQ(sockaddr_size(sa(u)), -1);
    EXPECT_EQ(sockaddr_size(nullptr), -1);
}

TEST_F(SockAddr, GlobalIPv6Addresses)
{
    // Link-local addresses run from fe80 to febf, hence a case at each end. Site-local, multicast,
    // mapped and IPv4-compatible forms are also not global, and ::2 shares the prefix of the
    // compatible form. The unique local fd00::1 does count as global.
    struct {
        const char *addr;
        int global;
    } cases[] = {
        {"2001:db8::1", 1}, {"2a00:1450::5", 1}, {"fe80::1", 0},       {"febf::1", 0},
        {"fec0::1", 0},     {"ff02::1", 0},      {"::", 0},            {"::1", 0},
        {"::ffff:10.0.0.1", 0}, {"::10.0.0.1", 0}, {"::2", 0},         {"fd00::1", 1},
    };
    for (auto &c : cases)
        EXPECT_EQ(isGlobalIPv6Address(sa(sockAddr(c.addr))), c.global) << c.addr;
    EXPECT_EQ(isGlobalIPv6Address(sa(sockAddr("10.0.0.1"))), 0);
    EXPECT_EQ(isGlobalIPv6Address(nullptr), 0);
}

TEST_F(SockAddr, MappedConversionsKeepThePort)
{
    auto v4 = sockAddr("10.0.0.1", 80);
    struct sockaddr_storage r;
    ASSERT_EQ(convertToIPv4MappedIPv6_r(sa(v4), &r), 0);
    EXPECT_EQ(r.ss_family, AF_INET6);
    EXPECT_EQ(ntop(r), "::ffff:10.0.0.1:80");
    // Already IPv6, so refused. Source and target are the same storage here, and r is compared
    // again below, so a refusal must leave the target untouched.
    EXPECT_EQ(convertToIPv4MappedIPv6_r(sa(r), &r), -1);
    EXPECT_EQ(convertToIPv4MappedIPv6_r(nullptr, &r), -1);
    EXPECT_EQ(convertToIPv4MappedIPv6_r(sa(v4), nullptr), -1);

    struct sockaddr *m = convertToIPv4MappedIPv6(sa(v4));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(sockaddr_cmpaddr(m, sa(r)), 0);
    // The refused call must not disturb the earlier result either: m is converted back right after
    // it.
    EXPECT_EQ(convertToIPv4MappedIPv6(sa(r)), nullptr);

    struct sockaddr *back = convertFromIPv4MappedIPv6(m);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->sa_family, AF_INET);
    char buf[64];
    EXPECT_STREQ(sockaddr_ntop_address(back, buf, sizeof(buf), 1), "10.0.0.1:80");
    EXPECT_EQ(convertFromIPv4MappedIPv6(sa(v4)), nullptr);
    EXPECT_EQ(convertFromIPv4MappedIPv6(nullptr), nullptr);
}

TEST_F(SockAddr, FamilyProbes)
{
    EXPECT_EQ(ipv4enabled(), 1);

    kivtest::FakeResolver fake;
    // One byte more than gethostname is told about, and zeroed, so the name stays terminated even
    // if it is cut.
    char host[1025] = {};
    ASSERT_EQ(gethostname(host, 1024), 0);
    // A global address this host does not have: nothing can be bound.
    fake.addHost(host, {"2001:db8::5"});
    EXPECT_EQ(ipv6enabled(), 0);  // support off: no probe at all
    EXPECT_EQ(fake.forwardCalls(), 0);

    // Nothing to bind: not usable, and that answer is kept for the process.
    controlSupport4IPv6(1);
    // The single look-up counted below needs the IPv6 answer to be still undecided here, so the
    // probe must not have run earlier in the process.
    EXPECT_EQ(ipv6enabled(), 0);
    EXPECT_EQ(fake.lastFamily(), AF_INET6);
    EXPECT_EQ(ipv6enabled(), 0);
    EXPECT_EQ(fake.forwardCalls(), 1);

    // A failed look-up decides it the same way.
    kiv::ns::familyProbesSet(1, -1);
    fake.failName(host, EAI_NONAME);
    EXPECT_EQ(ipv6enabled(), 0);
    EXPECT_EQ(ipv6enabled(), 0);
    // The count runs on: one look-up from the first probe and one from this failed one, which is
    // remembered too.
    EXPECT_EQ(fake.forwardCalls(), 2);
}

TEST_F(SockAddr, IPv6ProbeRunsOnceForThreadsCallingTogether)
{
    kivtest::FakeResolver fake;
    char host[1025] = {};
    ASSERT_EQ(gethostname(host, 1024), 0);
    fake.addHost(host, {"2001:db8::5"});
    controlSupport4IPv6(1);
    // Clears any answer kept from an earlier case, so that one of the threads really has to probe.
    kiv::ns::familyProbesSet(1, -1);

    constexpr int kThreads = 8;
    // Acts as a starting gate: each thread counts itself in and spins until all 8 are there.
    // Without it an early thread could finish the probe before the others start, and the calls
    // would not overlap.
    std::atomic<int> ready{0};
    std::array<int, kThreads> answers{};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++) {
        // The index is captured by value because the loop changes it while threads run. Each
        // thread writes its own slot, so the answers need no lock and are read after the joins.
        threads.emplace_back([&, i] {
            ready++;
            while (ready < kThreads) {
            }
            answers[i] = ipv6enabled();
        });
    }
    for (auto &t : threads)
        t.join();
    for (int a : answers)
        EXPECT_EQ(a, 0);
    // Eight callers, one look-up: the late ones must wait for or reuse the first one's answer.
    EXPECT_EQ(fake.forwardCalls(), 1);
}
