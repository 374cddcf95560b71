// A loopback TCP port for a server a test or benchmark starts.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <random>

namespace kivtest {

// A loopback TCP port nobody listens on right now.
inline int freePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// The kernel's range of ephemeral ports, the ones it hands to outgoing connections
// and to binds on port 0 (the usual default when the setting cannot be read).
inline void ephemeralPortRange(int *low, int *high)
{
    *low = 32768;
    *high = 60999;
    if (FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        int l = 0;
        int h = 0;
        if (fscanf(f, "%d %d", &l, &h) == 2 && l > 0 && l <= h) {
            *low = l;
            *high = h;
        }
        fclose(f);
    }
}

// Whether a listener could take the port now, on every address of the family
// (no SO_REUSEADDR, so a port in TIME_WAIT counts as taken).
inline bool portBindable(int family, int port)
{
    int fd = socket(family, SOCK_STREAM, 0);
    if (fd < 0)
        return family == AF_INET6;  // no IPv6 here: nothing can hold the port there
    bool ok;
    if (family == AF_INET6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(static_cast<uint16_t>(port));
        ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    }
    close(fd);
    return ok;
}

// The first of `count` consecutive TCP ports that are all free now and lie outside
// the kernel's ephemeral range; -1 if there are none. A port the kernel hands out
// for some other process's outgoing connection can be taken between the moment a
// test picks it and the moment it binds it, so the search stays below the range
// (above it only where there is no room below), from a random start so that tests
// running side by side do not all try the same ports.
inline int freePortsOutsideEphemeral(int count = 1)
{
    int low = 0;
    int high = 0;
    ephemeralPortRange(&low, &high);
    int from = low > 21024 ? 20000 : 1024;
    int to = low - count;  // the last possible first port below the range
    if (to < from) {
        from = high + 1;
        to = 65536 - count;
    }
    if (to < from)
        return -1;
    std::random_device rd;
    std::uniform_int_distribution<int> pick(from, to);
    int span = to - from + 1;
    int start = pick(rd);
    for (int i = 0; i < span; i++) {
        int p = from + (start - from + i) % span;
        bool ok = true;
        for (int k = 0; k < count && ok; k++)
            ok = portBindable(AF_INET, p + k) && portBindable(AF_INET6, p + k);
        if (ok)
            return p;
    }
    return -1;
}

}  // namespace kivtest
