// The host comparison of the classic reconnection: repeated hosts merged, and two
// host lists split into equal, lost and gained slots; and the argument checks of
// the multi-dimensional re-registration.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/dakrecover.h"

namespace {

// A host as the case tables write it. Only the pointer to the name is passed on, so the name has
// to outlive the dak_host built from it; string literals do.
struct Host {
    const char *name;
    int slots;
};

std::vector<dak_host> hostsOf(const std::vector<Host> &in)
{
    std::vector<dak_host> out;
    for (const Host &h : in) {
        dak_host d{};
        // The cast drops const because the field is a plain char *. The text is a string literal,
        // so writing through this pointer would be undefined.
        d.hostName = const_cast<char *>(h.name);
        d.slots = h.slots;
        out.push_back(d);
    }
    return out;
}

std::string text(const dak_host *hosts, int count)
{
    std::string s;
    // Entries are joined by a space, as in "h1:2 h2:1". A count of 0 gives "" without touching the
    // array.
    for (int i = 0; i < count; i++)
        s += std::string(i ? " " : "") + hosts[i].hostName + ":" + std::to_string(hosts[i].slots);
    return s;
}

// The expected results are in the form text() makes, where "" stands for no entries.
struct DiffCase {
    const char *what;
    std::vector<Host> oldHosts;
    std::vector<Host> newHosts;
    const char *same;
    const char *lost;
    const char *gained;
};

TEST(HostDifference, SplitsIntoEqualLostAndGainedSlots)
{
    // Slots are compared per host: h1 going from 2 to 1 is one lost slot, and its remaining slot
    // is not reported as equal, while h2 with 1 on both sides is.
    const DiffCase cases[] = {
        {"fewer, equal, new", {{"h1", 2}, {"h2", 1}}, {{"h1", 1}, {"h2", 1}, {"h3", 2}}, "h2:1", "h1:1", "h3:2"},
        {"more", {{"h1", 1}}, {{"h1", 3}}, "", "", "h1:2"},
        {"short and qualified names are one host", {{"hostA", 2}}, {{"hosta.example", 2}}, "hostA:2", "", ""},
        {"gone whole", {{"h1", 2}, {"h2", 1}}, {}, "", "h1:2 h2:1", ""},
        {"a host without slots matches nothing", {{"h1", 2}}, {{"h1", 0}}, "", "h1:2", ""},
        {"all new", {}, {{"h1", 1}, {"h2", 0}}, "", "", "h1:1"},
    };
    for (const DiffCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<dak_host> o = hostsOf(c.oldHosts), n = hostsOf(c.newHosts);
        dak_host *same = nullptr, *lost = nullptr, *gained = nullptr;
        int nSame = -1, nLost = -1, nGained = -1;
        ASSERT_EQ(kiv::differenceHosts(static_cast<int>(o.size()), o.data(), static_cast<int>(n.size()), n.data(),
                                       &same, &nSame, &lost, &nLost, &gained, &nGained),
                  0);
        EXPECT_EQ(text(same, nSame), c.same);
        EXPECT_EQ(text(lost, nLost), c.lost);
        EXPECT_EQ(text(gained, nGained), c.gained);
        // The entries share their names with the inputs.
        auto sharedWith = [](const std::vector<dak_host> &in, const dak_host &e) {
            // This compares addresses, not characters, so an entry holding its own copy of the
            // name would fail.
            return std::any_of(in.begin(), in.end(), [&](const dak_host &x) { return x.hostName == e.hostName; });
        };
        for (int i = 0; i < nLost; i++)
            EXPECT_TRUE(sharedWith(o, lost[i]));
        for (int i = 0; i < nGained; i++)
            EXPECT_TRUE(sharedWith(n, gained[i]));
        // Only the arrays are released. The names belong to the inputs.
        free(same);
        free(lost);
        free(gained);
    }
}

TEST(HostDifference, RepeatedHostsCountOnceWithTheirSlotsSummed)
{
    // h1 appears with 1 and 2 slots: the first entry becomes 3 and the later one stays in its
    // place with 0.
    std::vector<dak_host> master = hostsOf({{"h1", 1}, {"h2", 1}, {"h1", 2}, {"H1", 1}});
    kiv::mergeHosts(static_cast<int>(master.size()), master.data());
    // Exact names only: "H1" stays apart.
    EXPECT_EQ(text(master.data(), 4), "h1:3 h2:1 h1:0 H1:1");
    std::vector<dak_host> backup = hostsOf({{"h1", 3}, {"h2", 1}});
    dak_host *same = nullptr, *lost = nullptr, *gained = nullptr;
    int nSame = 0, nLost = 0, nGained = 0;
    // The count 3 leaves "H1" out. The emptied h1 entry is still passed and must add nothing to
    // the results.
    ASSERT_EQ(kiv::differenceHosts(2, backup.data(), 3, master.data(), &same, &nSame, &lost, &nLost, &gained,
                                   &nGained),
              0);
    EXPECT_EQ(text(same, nSame), "h1:3 h2:1");
    EXPECT_EQ(nLost + nGained, 0);
    free(same);
    free(lost);
    free(gained);
}

TEST(MdClientInfo, MissingArgumentsFailWithOne)
{
    kiv_recoveryinfo_md info{};
    kiv_recoveryinfo_md *out = nullptr;
    dak_registerreq reg{};
    EXPECT_EQ(kiv_register_clientinfo_md(nullptr, &reg, &info, &out), -1);
    EXPECT_EQ(dak_errno, 1);
    // Zeroed memory that was not opened as a connection: the null arguments have to be refused
    // without a master to talk to.
    auto *h = static_cast<dak_handle_t *>(calloc(1, sizeof(dak_handle_t)));
    EXPECT_EQ(kiv_register_clientinfo_md(h, &reg, nullptr, &out), -1);
    EXPECT_EQ(dak_errno, 1);
    EXPECT_EQ(kiv_register_clientinfo_md(h, &reg, &info, nullptr), -1);
    EXPECT_EQ(dak_errno, 1);
    EXPECT_EQ(out, nullptr);
    free(h);
}

}  // namespace
