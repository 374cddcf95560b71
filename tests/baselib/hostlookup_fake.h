// A stand-in for the system resolver behind the base library's host look-up seam
// (baselib/hosts/hostseam.h): answers from a table, counts the calls made in this
// process and can delay its answers in a forked child (the resolver process of the
// time-limited look-ups), so no test depends on the machine's resolver or network.
#pragma once

#include <string>
#include <vector>

namespace kivtest {

class FakeHostLookup {
public:
    FakeHostLookup();  // installs the fake; the platform's pair comes back afterwards
    ~FakeHostLookup();
    FakeHostLookup(const FakeHostLookup &) = delete;
    FakeHostLookup &operator=(const FakeHostLookup &) = delete;

    // name (matched exactly) resolves to official (default: name) with these
    // dotted addresses and aliases.
    void addHost(const std::string &name, const std::vector<std::string> &addrs,
                 const std::vector<std::string> &aliases = {}, const std::string &official = "");
    // The reverse look-up of a dotted address gives the entry of name.
    void addReverse(const std::string &addr, const std::string &name);
    // Answers given in a process other than the one that made the fake wait this long.
    void setChildDelayMs(int ms);

    int byNameCalls() const;  // calls made in this process
    int byAddrCalls() const;
};

// The dotted texts of a host entry's addresses.
std::vector<std::string> addrTexts(char **list);
// The 4 network-order bytes of a dotted address.
std::string addrBytes(const std::string &dotted);

}  // namespace kivtest
