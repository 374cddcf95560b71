/*
 * Reads and edits raw socket addresses by testing the family first and then casting to the IPv4 or
 * IPv6 layout. Addresses and ports stay in network order inside the structures and are converted
 * only where a caller hands in or gets a number or text. Forward look-ups and the IPv6 probe use
 * the replaceable resolver table. The IPv6 switch steers look-ups, text parsing and the probe, so
 * it has to be set before they run.
 */
#include "nameservice/sockaddr.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <atomic>
#include <cstring>
#include <mutex>

#include "nameservice/resolverseam.h"

namespace {

int gEnableSupportIPv6 = 0;
int gIsIPv4Enabled = -1;
// Written once by the first probe (under gIPv6ProbeLock), read by every thread.
std::atomic<int> gIsIPv6Enabled{-1};
std::mutex gIPv6ProbeLock;
// Backing stores for the two conversions that return a pointer. Threads calling the same
// conversion overwrite each other's result; convertToIPv4MappedIPv6_r and fromV4Mapped avoid that
// by filling the caller's storage.
struct sockaddr_storage gToMapped;
struct sockaddr_storage gFromMapped;

// These overloads only cast, so the family must be checked with isV4 or isV6 before a field is
// read through them.
const struct sockaddr_in *v4(const struct sockaddr *sa) { return reinterpret_cast<const sockaddr_in *>(sa); }
const struct sockaddr_in6 *v6(const struct sockaddr *sa) { return reinterpret_cast<const sockaddr_in6 *>(sa); }
struct sockaddr_in *v4(struct sockaddr *sa) { return reinterpret_cast<sockaddr_in *>(sa); }
struct sockaddr_in6 *v6(struct sockaddr *sa) { return reinterpret_cast<sockaddr_in6 *>(sa); }

bool isV4(const struct sockaddr *sa) { return sa != nullptr && sa->sa_family == AF_INET; }
bool isV6(const struct sockaddr *sa) { return sa != nullptr && sa->sa_family == AF_INET6; }

const unsigned char *v6bytes(const struct sockaddr *sa) { return v6(sa)->sin6_addr.s6_addr; }

bool v6isLoopback(const unsigned char *b)
{
    static constexpr unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return memcmp(b, kLoop, 16) == 0;
}

bool v6isZero(const unsigned char *b, int n)
{
    for (int i = 0; i < n; i++)
        if (b[i] != 0)
            return false;
    return true;
}

void toMapped(const struct sockaddr *src, struct sockaddr_storage *result)
{
    memset(result, 0, sizeof(struct sockaddr_in6));
    auto *r = reinterpret_cast<sockaddr_in6 *>(result);
    r->sin6_family = AF_INET6;
    r->sin6_addr.s6_addr[10] = 0xff;
    r->sin6_addr.s6_addr[11] = 0xff;
    memcpy(&r->sin6_addr.s6_addr[12], &v4(src)->sin_addr, 4);
    r->sin6_port = v4(src)->sin_port;
}

// Whether one of this host's global IPv6 addresses can be bound: 1 or 0.
int probeIPv6()
{
    // One byte more than gethostname may fill, so the name stays terminated even when it is cut.
    char name[1025] = {};
    if (gethostname(name, 1024) != 0)
        return 0;
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET6;
    struct addrinfo *res = nullptr;
    if (kiv::ns::resolver().getaddrinfo(name, nullptr, &hints, &res) != 0)
        return 0;
    int usable = 0;
    // Stops at the first address that binds. No service was asked for, so the port is 0 and the
    // system picks a free one; a busy port cannot spoil the answer.
    for (struct addrinfo *ai = res; ai != nullptr && usable == 0; ai = ai->ai_next) {
        if (!isGlobalIPv6Address(ai->ai_addr))
            continue;
        int fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (fd < 0)
            continue;
        if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0)
            usable = 1;
        close(fd);
    }
    kiv::ns::resolver().freeaddrinfo(res);
    return usable;
}

}  // namespace

namespace kiv::ns {

bool isV4Mapped(const struct sockaddr *sa)
{
    if (!isV6(sa))
        return false;
    const unsigned char *b = v6bytes(sa);
    return v6isZero(b, 10) && b[10] == 0xff && b[11] == 0xff;
}

// Takes the last four address bytes whatever precedes them, so src must be IPv6, and callers that
// need the mapped form test isV4Mapped first.
const struct sockaddr *fromV4Mapped(const struct sockaddr *src, struct sockaddr_storage *out)
{
    memset(out, 0, sizeof(struct sockaddr_in));
    auto *r = reinterpret_cast<sockaddr_in *>(out);
    r->sin_family = AF_INET;
    memcpy(&r->sin_addr, &v6bytes(src)[12], 4);
    r->sin_port = v6(src)->sin6_port;
    return reinterpret_cast<const sockaddr *>(out);
}

// Passing -1 makes the next call of ipv4enabled or ipv6enabled probe again. The probe lock is not
// taken, so call this while no probe is running.
void familyProbesSet(int v4, int v6)
{
    gIsIPv4Enabled = v4;
    gIsIPv6Enabled = v6;
}

}  // namespace kiv::ns

extern "C" {

int controlSupport4IPv6(int on)
{
    gEnableSupportIPv6 = on;
    return on;
}

struct addrinfo *my_any_addrinfo(const char *, int, int, int, int) { return nullptr; }

int my_getaddrinfo_(const char *host, int port, int flags, int family, int socktype, struct addrinfo **out)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_flags = flags;
    // With support off the requested family is ignored, and even AF_INET6 leads to an IPv4
    // look-up.
    hints.ai_family = gEnableSupportIPv6 ? family : AF_INET;
    hints.ai_socktype = socktype;
    if (port < 0)
        return kiv::ns::resolver().getaddrinfo(host, nullptr, &hints, out);
    if (struct addrinfo *ready = my_any_addrinfo(host, port, family, socktype, flags)) {
        *out = ready;
        return 0;
    }
    // An int prints in at most 11 characters, so 16 bytes hold any port.
    char service[16];
    snprintf(service, sizeof(service), "%d", port);
    return kiv::ns::resolver().getaddrinfo(host, service, &hints, out);
}

int sockaddr_isaddrspecial(const struct sockaddr *sa, int kind)
{
    if (isV4(sa)) {
        uint32_t a = ntohl(v4(sa)->sin_addr.s_addr);
        if (kind == SOCKADDR_LOOPBACK)
            return a == INADDR_LOOPBACK ? 1 : 0;
        if (kind == SOCKADDR_WILDCARD)
            return a == INADDR_ANY ? 1 : 0;
        return 0;
    }
    if (isV6(sa)) {
        const unsigned char *b = v6bytes(sa);
        if (kind == SOCKADDR_LOOPBACK) {
            if (v6isLoopback(b))
                return 1;
            static constexpr unsigned char kMappedLoop[4] = {127, 0, 0, 1};
            return kiv::ns::isV4Mapped(sa) && memcmp(&b[12], kMappedLoop, 4) == 0 ? 1 : 0;
        }
        if (kind == SOCKADDR_WILDCARD)
            return v6isZero(b, 16) ? 1 : 0;
    }
    return 0;
}

int sockaddr_setaddrspecial(struct sockaddr *sa, int kind)
{
    if (kind != SOCKADDR_LOOPBACK && kind != SOCKADDR_WILDCARD)
        return -1;
    if (isV4(sa)) {
        v4(sa)->sin_addr.s_addr = htonl(kind == SOCKADDR_LOOPBACK ? INADDR_LOOPBACK : INADDR_ANY);
        return 0;
    }
    if (isV6(sa)) {
        v6(sa)->sin6_addr = kind == SOCKADDR_LOOPBACK ? in6addr_loopback : in6addr_any;
        return 0;
    }
    return -1;
}

// Zero means equal. Anything else means different or not comparable: -1 for null or mismatched
// families, otherwise the result of memcmp, which can be negative as well.
int sockaddr_cmpaddr(const struct sockaddr *a, const struct sockaddr *b)
{
    if (a == nullptr || b == nullptr || a->sa_family != b->sa_family)
        return -1;
    if (isV4(a))
        return memcmp(&v4(a)->sin_addr, &v4(b)->sin_addr, sizeof(struct in_addr));
    if (isV6(a))
        return memcmp(&v6(a)->sin6_addr, &v6(b)->sin6_addr, sizeof(struct in6_addr));
    return -1;
}

// Uses caller-frame storage for the converted form, so it shares no buffer.
int sockaddr_cmpaddr2(const struct sockaddr *a, const struct sockaddr *b)
{
    // isV4Mapped and isV4 accept null, so null arguments reach sockaddr_cmpaddr and give -1. Two
    // mapped addresses need no conversion, since they already share a family.
    struct sockaddr_storage tmp;
    if (kiv::ns::isV4Mapped(a) && isV4(b))
        return sockaddr_cmpaddr(kiv::ns::fromV4Mapped(a, &tmp), b);
    if (isV4(a) && kiv::ns::isV4Mapped(b))
        return sockaddr_cmpaddr(a, kiv::ns::fromV4Mapped(b, &tmp));
    return sockaddr_cmpaddr(a, b);
}

int sockaddr_cmpport(const struct sockaddr *a, const struct sockaddr *b)
{
    if (a == nullptr || b == nullptr || a->sa_family != b->sa_family)
        return -1;
    if (isV4(a))
        return v4(a)->sin_port == v4(b)->sin_port ? 0 : 1;
    if (isV6(a))
        return v6(a)->sin6_port == v6(b)->sin6_port ? 0 : 1;
    return -1;
}

int sockaddr_setport(struct sockaddr *sa, int port)
{
    if (port < 0)
        return -1;
    // Only the low 16 bits are kept: 65616 is stored as port 80.
    uint16_t p = htons(static_cast<uint16_t>(port & 0xffff));
    if (isV4(sa)) {
        v4(sa)->sin_port = p;
        return 0;
    }
    if (isV6(sa)) {
        v6(sa)->sin6_port = p;
        return 0;
    }
    return -1;
}

int sockaddr_getport(const struct sockaddr *sa)
{
    if (isV4(sa))
        return ntohs(v4(sa)->sin_port);
    if (isV6(sa))
        return ntohs(v6(sa)->sin6_port);
    return -1;
}

char *sockaddr_ntop_address(const struct sockaddr *sa, char *buf, int size, int withPort)
{
    if (sa == nullptr || buf == nullptr || size < 1)
        return nullptr;
    const void *addr;
    if (isV4(sa))
        addr = &v4(sa)->sin_addr;
    else if (isV6(sa))
        addr = &v6(sa)->sin6_addr;
    else
        return nullptr;
    // inet_ntop fails when size cannot hold the address and its terminator, so a short buffer
    // gives null rather than cut text.
    if (inet_ntop(sa->sa_family, addr, buf, static_cast<socklen_t>(size)) == nullptr)
        return nullptr;
    if (withPort == 1) {
        int port = sockaddr_getport(sa);
        if (port != 0) {
            char suffix[32];
            if (port < 0)
                snprintf(suffix, sizeof(suffix), ":%s", "<unknown>");
            else
                snprintf(suffix, sizeof(suffix), ":%d", port);
            size_t len = strlen(buf);
            if (len + strlen(suffix) < static_cast<size_t>(size))
                memcpy(buf + len, suffix, strlen(suffix) + 1);
        }
    }
    return buf;
}

int sockaddr_pton(struct sockaddr_storage *sa, const char *text)
{
    if (sa == nullptr || text == nullptr)
        return -1;
    auto *s = reinterpret_cast<struct sockaddr *>(sa);
    struct in_addr a4;
    // Parsing goes into locals, so rejected text leaves *sa as it was.
    if (inet_pton(AF_INET, text, &a4) == 1) {
        v4(s)->sin_addr = a4;
        s->sa_family = AF_INET;
        return 0;
    }
    struct in6_addr a6;
    if (gEnableSupportIPv6 && inet_pton(AF_INET6, text, &a6) == 1) {
        v6(s)->sin6_addr = a6;
        s->sa_family = AF_INET6;
        return 0;
    }
    return -1;
}

int sockaddr_size(const struct sockaddr *sa)
{
    if (isV4(sa))
        return static_cast<int>(sizeof(struct sockaddr_in));
    if (isV6(sa))
        return static_cast<int>(sizeof(struct sockaddr_in6));
    return -1;
}

int straddr_isIPv4(const char *text)
{
    struct in_addr a;
    return text != nullptr && inet_pton(AF_INET, text, &a) == 1 ? 1 : 0;
}

// Ignores the IPv6 switch, unlike sockaddr_pton, so a text can pass here and still be refused
// there.
int straddr_isIPv6(const char *text)
{
    struct in6_addr a;
    return text != nullptr && inet_pton(AF_INET6, text, &a) == 1 ? 1 : 0;
}

int ipv4enabled(void)
{
    if (gIsIPv4Enabled == -1) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd >= 0) {
            close(fd);
            gIsIPv4Enabled = 1;
        } else if (errno == EAFNOSUPPORT) {
            // Only an unsupported family is a lasting no. Another failure, such as running out of
            // descriptors, leaves -1, which is returned and makes the next call try again.
            gIsIPv4Enabled = 0;
        }
    }
    return gIsIPv4Enabled;
}

// IPv6 counts as usable when a global address of the host can be bound. The answer
// is decided by the first call made with support on and kept for the process, so
// every connection of the process agrees on the family and no call repeats the
// look-up; threads calling together wait for the one probe.
int ipv6enabled(void)
{
    // Returns before the cache is read or filled, so switching support on later still gets a real
    // probe.
    if (!gEnableSupportIPv6)
        return 0;
    int known = gIsIPv6Enabled.load(std::memory_order_acquire);
    if (known != -1)
        return known;
    std::lock_guard<std::mutex> lock(gIPv6ProbeLock);
    // Another thread may have finished the probe while this one waited, so look again. The lock
    // already orders this load, hence relaxed; the release store below pairs with the acquire load
    // above, which runs without the lock.
    known = gIsIPv6Enabled.load(std::memory_order_relaxed);
    if (known == -1) {
        known = probeIPv6();
        gIsIPv6Enabled.store(known, std::memory_order_release);
    }
    return known;
}

int isGlobalIPv6Address(const struct sockaddr *sa)
{
    if (!isV6(sa))
        return 0;
    const unsigned char *b = v6bytes(sa);
    if (v6isZero(b, 16) || v6isLoopback(b))
        return 0;
    if (b[0] == 0xff)  // multicast
        return 0;
    // The mask keeps the top two bits of the second byte, so this matches fe80 to febf and the
    // next test fec0 to feff.
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)  // link-local
        return 0;
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0)  // site-local
        return 0;
    if (kiv::ns::isV4Mapped(sa))
        return 0;
    if (v6isZero(b, 12))  // IPv4-compatible (0 and 1 were handled above)
        return 0;
    return 1;
}

int convertToIPv4MappedIPv6_r(const struct sockaddr *src, struct sockaddr_storage *result)
{
    if (result == nullptr || !isV4(src))
        return -1;
    toMapped(src, result);
    return 0;
}

struct sockaddr *convertToIPv4MappedIPv6(const struct sockaddr *src)
{
    if (convertToIPv4MappedIPv6_r(src, &gToMapped) != 0)
        return nullptr;
    return reinterpret_cast<struct sockaddr *>(&gToMapped);
}

struct sockaddr *convertFromIPv4MappedIPv6(const struct sockaddr *src)
{
    if (!isV6(src))
        return nullptr;
    memset(&gFromMapped, 0, sizeof(gFromMapped));
    kiv::ns::fromV4Mapped(src, &gFromMapped);
    return reinterpret_cast<struct sockaddr *>(&gFromMapped);
}

}
