// A stand-in for the system resolver behind the name service's resolver seam
// (nameservice/resolverseam.h). It answers from a table of names and addresses, can
// fail chosen names with chosen EAI codes, counts calls and can delay its answers in
// a forked child, so no test depends on the machine's resolver or network.
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

namespace kivtest {

// A socket address from numeric text (IPv4 or IPv6) and a port.
struct sockaddr_storage sockAddr(const std::string &text, int port = 0);
inline const struct sockaddr *sa(const struct sockaddr_storage &s)
{
    return reinterpret_cast<const struct sockaddr *>(&s);
}

class FakeResolver {
public:
    // Installs the fake for the scope; the platform's resolver comes back afterwards.
    FakeResolver();
    ~FakeResolver();
    FakeResolver(const FakeResolver &) = delete;
    FakeResolver &operator=(const FakeResolver &) = delete;

    // name resolves to these numeric addresses; canon (default: name) is the first
    // node's canonical name when AI_CANONNAME is asked for.
    void addHost(const std::string &name, const std::vector<std::string> &addrs,
                 const std::string &canon = "");
    // name fails with the code eai.
    void failName(const std::string &name, int eai);
    // The reverse look-up of a numeric address gives name.
    void addReverse(const std::string &addr, const std::string &name);
    // Every answer given in a process other than the one that made the fake waits
    // this long first (the resolver process of the time-limited probe).
    void setChildDelayMs(int ms);
    void clear();

    int forwardCalls() const;  // calls made in this process
    int reverseCalls() const;
    // The service text of the last forward call ("" for none) and its hints.
    std::string lastService() const;
    int lastFamily() const;
    int lastFlags() const;
};

}  // namespace kivtest
