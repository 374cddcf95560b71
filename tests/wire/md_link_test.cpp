// The multi-dimensional and resource-plan records stand on the wire core alone:
// neither their modules nor their tests reach into the client library.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {

// The symbols nm lists for an object file, defined or undefined.
std::set<std::string> symbols(const std::string &object, bool defined)
{
    // The quotes keep a path with spaces in one piece. Error output is dropped, so an object that
    // does not exist simply yields an empty set, which the test checks for.
    std::string cmd = std::string("nm ") + (defined ? "--defined-only " : "--undefined-only ")
        + "'" + object + "' 2>/dev/null";
    std::set<std::string> out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char line[4096];
    while (std::fgets(line, sizeof(line), p) != nullptr) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
            s.pop_back();
        // The name is the last field, whatever precedes it. In "0000000000000000 T dak_open" the
        // last space is at 18, the kind letter at 17 and the name starts at 19.
        size_t sp = s.rfind(' ');
        std::string name = sp == std::string::npos ? s : s.substr(sp + 1);
        // Only functions and data a module defines for others count; local labels
        // and section symbols of the compiler do not.
        if (defined && sp != std::string::npos && sp >= 2) {
            char kind = s[sp - 1];
            if (kind != 'T' && kind != 'D' && kind != 'B' && kind != 'R' && kind != 'W'
                && kind != 'V')
                continue;
        }
        if (!name.empty())
            out.insert(name);
    }
    pclose(p);
    return out;
}

// Looks at the directory itself, not at those below it. A directory that cannot be opened gives an
// empty list, which the caller has to reject.
std::vector<std::string> objectsIn(const std::string &dir)
{
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 2 && n.compare(n.size() - 2, 2, ".o") == 0)
                out.push_back(dir + "/" + n);
        }
        closedir(d);
    }
    return out;
}

}  // namespace

TEST(MdLink, NoModuleOrTestOfTheseRecordsCallsTheClientLibrary)
{
    // The paths below follow CMake's object directories, so renaming a target or moving a source
    // means changing them here too.
    const std::string build = KIV_BINARY_DIR;
    std::set<std::string> client;
    std::vector<std::string> clientObjects = objectsIn(build + "/CMakeFiles/kiv_client_obj.dir/client");
    ASSERT_FALSE(clientObjects.empty()) << "no client objects under " << build;
    for (const std::string &o : clientObjects)
        for (const std::string &s : symbols(o, true))
            client.insert(s);
    // One symbol known to be the client's proves that nm ran and was parsed. With an empty set
    // every lookup below would find nothing and the test would pass without checking anything.
    ASSERT_TRUE(client.count("dak_open") == 1) << "nm gave no client symbols";

    // The list is kept by hand: a new module or test of these records is covered only once its
    // name is added.
    std::vector<std::string> ours;
    for (const char *m : {"md", "md_linger", "md_alloc", "md_control", "md_events", "resplan"})
        ours.push_back(build + "/CMakeFiles/kiv_wire_obj.dir/wire/" + m + ".cpp.o");
    for (const char *t : {"md_test", "md_linger_test", "md_alloc_test", "md_control_test",
                          "md_events_test", "md_registration_test", "md_fuzz_test", "resplan_test",
                          "md_link_test"})
        ours.push_back(build + "/tests/CMakeFiles/test_wire.dir/wire/" + t + ".cpp.o");

    for (const std::string &o : ours) {
        std::set<std::string> used = symbols(o, false);
        // An object normally references something outside itself, so an empty set means a wrong
        // path rather than a clean module.
        EXPECT_FALSE(used.empty()) << o << " was not found or references nothing";
        // Only direct references are compared, object by object. A symbol resolved elsewhere does
        // not count, even if the client also uses it.
        for (const std::string &s : used)
            EXPECT_EQ(client.count(s), 0u) << o << " uses " << s << " of the client library";
    }
}
