// The consumer, access-control, host-group, administration, slot, topology and
// decision records stand on the wire core alone: neither their modules nor their
// tests reach into the client library. (The resource plug-in decoders report through
// the library error number, which the client library keeps, so they are not listed.)
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {

// The names an object file defines (functions and data only) or leaves undefined.
std::set<std::string> nmSymbols(const std::string &object, bool defined)
{
    std::string cmd = std::string("nm --format=posix ")
        + (defined ? "--defined-only '" : "--undefined-only '") + object + "' 2>/dev/null";
    std::set<std::string> out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char line[4096];
    while (std::fgets(line, sizeof(line), p) != nullptr) {
        // posix format: name, type letter, [value, size]
        char name[2048];
        char type = 0;
        if (std::sscanf(line, "%2047s %c", name, &type) == 2
            && (!defined || std::string("TDBRWV").find(type) != std::string::npos))
            out.insert(name);
    }
    pclose(p);
    return out;
}

}  // namespace

TEST(AdminLink, NoModuleOrTestOfTheseRecordsCallsTheClientLibrary)
{
    const std::string build = KIV_BINARY_DIR;
    const std::string clientDir = build + "/CMakeFiles/kiv_client_obj.dir/client/";
    std::set<std::string> client;
    if (DIR *d = opendir(clientDir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 2 && n.compare(n.size() - 2, 2, ".o") == 0)
                for (const std::string &s : nmSymbols(clientDir + n, true))
                    client.insert(s);
        }
        closedir(d);
    }
    ASSERT_EQ(client.count("dak_open"), 1u) << "no client symbols found under " << build;

    std::vector<std::string> objects;
    for (const char *m :
         {"consumer", "user", "acl", "hostgroup", "admin", "slotinfo", "topology", "decision"}) {
        objects.push_back(build + "/CMakeFiles/kiv_wire_obj.dir/wire/" + m + ".cpp.o");
        objects.push_back(build + "/tests/CMakeFiles/test_wire.dir/wire/" + m + "_test.cpp.o");
    }
    objects.push_back(build + "/tests/CMakeFiles/test_wire.dir/wire/admin_link_test.cpp.o");
    for (const std::string &o : objects) {
        std::set<std::string> used = nmSymbols(o, false);
        EXPECT_FALSE(used.empty()) << o << " was not found or references nothing";
        for (const std::string &s : used)
            EXPECT_EQ(client.count(s), 0u) << o << " uses " << s << " of the client library";
    }
}
