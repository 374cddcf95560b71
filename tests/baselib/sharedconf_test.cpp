// The shared configuration file: its sections, "#include" lines, and the records it
// fills.
#include "baselib/sharedconf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "baselib/conflines.h"
#include "baselib/vqerrno.h"
#include "tests/baselib/baselib_support.h"
#include "tests/baselib/conf_support.h"
#include "tests/support/support.h"

namespace {

using kiv::sharedInfo;

using kivtest::at;
using kivtest::fixtureText;

// Reads a shared file holding the text; the log lines of the read.
struct Read {
    // Declared before path, because members are initialised in this order and path comes from
    // writing the file into this directory.
    kivtest::TempDir dir;
    std::string path;
    sharedFileInfo *result = nullptr;
    std::string log;
    // Only the read itself is captured. The result is the library's own shared record and not a
    // copy: another Read refills it, so a test has to check the first before it makes a second.
    explicit Read(const std::string &text, const std::string &name = "qrm.shared")
        : path(dir.write(name, text))
    {
        kivtest::StderrCapture cap;
        result = vq_readshared(path.c_str());
        log = kivtest::baseLogTexts(cap.take());
        free4words();
    }
    // The log without the lines about missing sections.
    std::string sectionLog() const
    {
        std::string out;
        std::istringstream in(log);
        for (std::string line; std::getline(in, line);) {
            if (line.find(" section missing or invalid") == std::string::npos)
                out += line + "\n";
        }
        return out;
    }
};

std::vector<std::string> types()
{
    return std::vector<std::string>(sharedInfo.hostTypes, sharedInfo.hostTypes + sharedInfo.nTypes);
}

// Each model is shown as name/architecture/factor. An absent architecture leaves the middle empty,
// as in m4//4, and %g writes 2.5 and 4 without trailing zeros.
std::vector<std::string> models()
{
    std::vector<std::string> out;
    for (int i = 0; i < sharedInfo.nModels; i++) {
        char factor[32];
        snprintf(factor, sizeof(factor), "%g", sharedInfo.cpuFactor[i]);
        out.push_back(std::string(sharedInfo.hostModels[i]) + "/" + sharedInfo.hostArchs[i] +
                      "/" + factor);
    }
    return out;
}

// Shown as name:servers; a cluster without servers ends in the colon, as in "beta:".
std::vector<std::string> clusters()
{
    std::vector<std::string> out;
    for (int i = 0; i < sConf->nClusters; i++)
        out.push_back(std::string(sConf->clusterNames[i]) + ":" + sConf->servers[i]);
    return out;
}

std::string section(const char *name, const std::string &keyLine, const std::string &rows)
{
    return std::string("Begin ") + name + "\n" + keyLine + "\n" + rows + "End " + name + "\n";
}

}  // namespace

TEST(SharedConf, HostTypeOnlyFile)
{
    Read r(fixtureText("shared.hosttype"));
    ASSERT_NE(r.result, nullptr);
    EXPECT_EQ(r.result, sConf);
    EXPECT_EQ(sConf->info, &sharedInfo);
    EXPECT_EQ(sConf->nClusters, 0);
    // Missing sections are logged but do not make the read fail: the result is still the shared
    // record.
    EXPECT_EQ(r.log, at("3 {F}: HostModel section missing or invalid\n"
                        "3 {F}: Resource section missing or invalid\n"
                        "3 {F}: Cluster section missing or invalid\n",
                        r.path));
    EXPECT_EQ(types(), std::vector<std::string>{"X86_64"});
    // The built-in resources and the three processor counts.
    EXPECT_EQ(sharedInfo.nRes, 26);
    EXPECT_EQ(sizeofRes, 1000);
    // The last of 26 entries, numbered from 0: 23 built-in resources and then three processor
    // counts.
    EXPECT_STREQ(sharedInfo.resTable[25].name, "nthreads");
}

TEST(SharedConf, FullFile)
{
    Read r(fixtureText("shared.full"));
    ASSERT_NE(r.result, nullptr);
    // A bad row or an unknown section costs only itself. m2 is dropped for its repeated
    // architecture and m3 for its factor, while m4 after them is kept and reading goes on past the
    // section Mystery.
    EXPECT_EQ(r.log,
              at("3 addHostModel: {F} around line 11: Duplicate host architecture type found in "
                 "section HostModel. Architecture type must be unique; host model m2 ignored\n"
                 "3 do_HostModels: {F}(12): Bad cpuFactor for host model m3, ignoring line\n"
                 "6 vq_readshared: {F}(40): section Host no longer needed in this version, "
                 "ignored\n"
                 "3 vq_readshared: {F}(45): Invalid section name Mystery; ignoring section\n",
                 r.path));
    EXPECT_EQ(types(), (std::vector<std::string>{"X86_64", "SPARC"}));
    // One entry per architecture of a row, each with the row's name and factor.
    EXPECT_EQ(models(), (std::vector<std::string>{"m1/a1/2.5", "m1/a2/2.5", "m1/a3/2.5", "m4//4"}));
    EXPECT_EQ(clusters(), (std::vector<std::string>{"alpha:hostA hostB", "beta:"}));

    // 23 built-in, Mem, scratch, two indices, three processor counts.
    EXPECT_EQ(sharedInfo.nRes, 30);
    EXPECT_EQ(sharedInfo.nIndices, 14);
    EXPECT_EQ(sharedInfo.nUserIndices, 3);
    // resNameDefined returns the position in resTable, so the entry is found by name wherever the
    // reader has put it.
    const resItem &mem = sharedInfo.resTable[resNameDefined("Mem")];
    EXPECT_EQ(mem.flags, 0x104);
    EXPECT_STREQ(mem.description, "a boolean");
    const resItem &scratch = sharedInfo.resTable[resNameDefined("scratch")];
    EXPECT_EQ(scratch.flags, 0x46);
    EXPECT_EQ(scratch.orderType, 1);
    EXPECT_EQ(scratch.interval, 60);
    const resItem &hidx = sharedInfo.resTable[resNameDefined("hidx")];
    EXPECT_EQ(hidx.flags, 6);
    EXPECT_EQ(hidx.orderType, 1);
    EXPECT_STREQ(hidx.description, "horizontal index");
    EXPECT_EQ(resNameDefined("vidx"), 25);
}

TEST(SharedConf, SecondReadReplacesTheFirst)
{
    Read first(fixtureText("shared.full"));
    ASSERT_NE(first.result, nullptr);
    Read second(section("Cluster", "CLUSTERNAME", "gamma\n"));
    // The same record is refilled, so the pointer is equal and nothing of the first file may
    // remain: types and models are back to 0, and the resources drop from 30 to the 26 that need
    // no file.
    EXPECT_EQ(second.result, first.result);
    EXPECT_EQ(clusters(), std::vector<std::string>{"gamma:"});
    EXPECT_EQ(sharedInfo.nTypes, 0);
    EXPECT_EQ(sharedInfo.nModels, 0);
    EXPECT_EQ(sharedInfo.nRes, 26);
    EXPECT_EQ(second.log, at("3 {F}: HostModel section missing or invalid\n"
                             "3 {F}: Resource section missing or invalid\n"
                             "3 {F}: HostType section missing or invalid\n",
                             second.path));

    kivtest::StderrCapture cap;
    // A null name and a file that cannot be opened give the same result, null with vqerrno 80;
    // only the log tells them apart.
    EXPECT_EQ(vq_readshared(nullptr), nullptr);
    EXPECT_EQ(vqerrno, 80);
    EXPECT_EQ(vq_readshared("/nonexistent/qrm.shared"), nullptr);
    EXPECT_EQ(vqerrno, 80);
    EXPECT_EQ(kivtest::baseLogTexts(cap.take()),
              "3 vq_readshared: filename is NULL\n"
              "3 vq_readshared: Can't open configuration file </nonexistent/qrm.shared>.\n");
}

TEST(SharedConf, IncludeLines)
{
    kivtest::TempDir inc;
    std::string good = inc.write("good", fixtureText("include.good"));
    std::string nested = inc.write("nested", fixtureText("include.nested"));
    std::string unclosed = inc.write("unclosed", fixtureText("include.unclosed"));
    std::string missing = inc.file("missing");
    // The log below counts these lines: 1 is the comment, 2 to 6 are the includes, 7 to 10 the
    // HostType section, and 11 is the include that comes too late. The included files lie in a
    // directory of their own and are named by quoted absolute paths; "relative" is the unquoted
    // case.
    Read r("# site file\n#include \"" + good + "\"\n#include \"" + nested + "\"\n#include \"" +
           unclosed + "\"\n#include \"" + missing + "\"\n#include relative\n" +
           section("HostType", "TYPENAME", "X86_64\n") + "#include \"" + good + "\"\n");
    ASSERT_NE(r.result, nullptr);
    // Each faulty include is logged and skipped, and the read goes on. Only Resource is reported
    // missing at the end, because sections found in included files count: HostModel comes from the
    // good file and Cluster from the nested one, whose own include line alone was refused.
    EXPECT_EQ(r.log,
              at("3 getBeginLineFilterInclude(): " + nested +
                     " around line 1: Cannot use #include syntax in a file that is already "
                     "included in configuration. #include line ignored.\n"
                     "3 vq_readIncludeshared(): " + unclosed +
                     " around line 3: Section HostType incomplete in include file.\n"
                     "3 checkFilePathAndPermission(): {F} around line 5: File path <" + missing +
                     "> is not valid or does not exist. Specify a valid absolute file path "
                     "enclosed by double quotes. #include line ignored.\n"
                     "3 getIncludeFileName(): {F} around line 6: File path must be enclosed by "
                     "double quotes. #include line ignored.\n"
                     "3 getBeginLineFilterInclude(): {F} around line 11: All configuration "
                     "#include lines must come before any sections in the configuration file. "
                     "#include line ignored.\n"
                     "3 {F}: Resource section missing or invalid\n",
                 r.path));
    // The good file was read once, at its line; the unclosed one not at all.
    EXPECT_EQ(models(), std::vector<std::string>{"inc1//3"});
    EXPECT_EQ(clusters(), std::vector<std::string>{"nested:"});
    EXPECT_EQ(types(), std::vector<std::string>{"X86_64"});

    // Called on its own, with flags left out.
    int hostModel = 0;
    kivtest::StderrCapture cap;
    // Each flag pointer may be null when the caller has no interest in that section. This call
    // adds to the shared records without clearing them, which is why the model from the earlier
    // read is still counted.
    vq_readIncludeshared("main", 4, good.c_str(), &hostModel, nullptr, nullptr, nullptr);
    EXPECT_EQ(hostModel, 1);
    EXPECT_EQ(sharedInfo.nModels, 2);  // a model without architecture may repeat
    // Cleared first, so that the 80 has to come from this call.
    vqerrno = 0;
    vq_readIncludeshared("main", 4, missing.c_str(), nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(vqerrno, 80);
    EXPECT_EQ(kivtest::baseLogTexts(cap.take()),
              "3 vq_readIncludeshared(): main around line 4: Cannot open included "
              "configuration file <" + missing +
                  "> due to the following error: No such file or directory. #include line "
                  "ignored.\n");
    // Read does this after its own read; the direct calls above have to do it themselves.
    free4words();
}

TEST(SharedConf, HostTypeSection)
{
    std::string many;
    for (int i = 0; i < 129; i++)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
        many += "t" + std::to_string(i) + "\n";
#pragma GCC diagnostic pop
    // The expected log leaves out the lines about missing sections, and count is the number of
    // types stored.
    struct {
        std::string body;
        std::string log;
        size_t count;
    } cases[] = {
        {section("HostType", "TYPENAME OTHER", "a b\n"),
         "3 do_HostTypes: {F}(2): keyword line format error for section HostType, ignoring "
         "section\n",
         0},
        // An empty section is there but leaves the flag clear.
        {"Begin HostType\nEnd HostType\n", "", 0},
        {"Begin HostType\nTYPE = x\nEnd HostType\n",
         "3 do_HostTypes: File {F} at line 2: Horizontal HostType section not implemented yet; "
         "use vertical format; section ignored\n",
         0},
        {section("HostType", "TYPENAME", "a:b\nA\na\na\nx y\n" + std::string(40, 'l') + "\n"),
         "3 do_HostTypes: {F}(3): illegal character (one of ,.!-=+*/[]@:&|{}'`\"), ignoring type "
         "a:b\n"
         "3 addHostType: {F} around line 6: host type a multiply defined\n"
         "3 do_HostTypes: {F}(7): values do not match keys for section HostType, ignoring line\n"
         "3 do_HostTypes: {F}(8): values do not match keys for section HostType, ignoring line\n",
         2},
        {section("HostType", "TYPENAME", many),
         "3 addHostType: {F} around line 131: Too many host types defined in section HostType. "
         "You can only define up to 128 host types; host type t128 ignored\n",
         128},
        {"Begin HostType\nTYPENAME\nx\n", "3 do_HostTypes: {F}(3): Premature EOF in section "
                                          "hostType\n",
         1},
    };
    // In the row with mixed names, A and a are two types because case counts, the repeated a is
    // refused, and so are a:b for its colon, "x y" for having two values under one key, and the
    // name of 40 letters. Two types remain.
    for (auto &c : cases) {
        Read r(c.body);
        EXPECT_EQ(r.sectionLog(), at(c.log, r.path)) << c.body;
        EXPECT_EQ(static_cast<size_t>(sharedInfo.nTypes), c.count) << c.body;
        // The section counts as present once a type has been stored. That includes the section cut
        // off by the end of the file, which keeps its one type, while an empty section is reported
        // missing.
        bool flagged = r.log.find("HostType section missing") == std::string::npos;
        EXPECT_EQ(flagged, c.count > 0) << c.body;
    }
}

TEST(SharedConf, HostModelSection)
{
    std::string many;
    for (int i = 0; i < 1027; i++)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
        many += "m" + std::to_string(i) + " 1.5\n";
#pragma GCC diagnostic pop
    // The log column again leaves out the missing-section lines; count is the number of models
    // stored, one for each row without an architecture list.
    struct {
        std::string body;
        std::string log;
        int count;
    } cases[] = {
        {section("HostModel", "MODELNAME CPUFACTOR",
                 "z0 0\nneg -1\nnan abc\nnone -\nm.1 2\nok 2\n" + std::string(40, 'm') + " 2\n"),
         "3 do_HostModels: {F}(3): Bad cpuFactor for host model z0, ignoring line\n"
         "3 do_HostModels: {F}(4): Bad cpuFactor for host model neg, ignoring line\n"
         "3 do_HostModels: {F}(5): Bad cpuFactor for host model nan, ignoring line\n"
         "3 do_HostModels: {F}(6): Bad cpuFactor for host model none, ignoring line\n"
         "3 do_HostModels: {F}(7): illegal character (one of ,.!-=+*/[]@:&|{}'`\"), ignoring "
         "model m.1\n"
         "3 do_HostModels: {F}(9): values do not match keys for section hostmodel, ignoring "
         "line\n",
         1},
        // Without a CPU factor column no row passes.
        {section("HostModel", "MODELNAME", "m\n"),
         "3 do_HostModels: {F}(3): Bad cpuFactor for host model m, ignoring line\n", 0},
        {section("HostModel", "CPUFACTOR ARCHITECTURE", "1 a\n"),
         "3 do_HostModels: {F}(2): keyword line format error for section hostmodel, ignoring "
         "section\n",
         0},
        {section("HostModel", "ARCHITECTURE CPUFACTOR MODELNAME",
                 "(x " + std::string(128, 'a') + ") 1 m\n"),
         "3 do_HostModels: {F}(3): values do not match keys for section hostmodel, ignoring "
         "line\n",
         0},
        {section("HostModel", "MODELNAME CPUFACTOR", many),
         "3 addHostModel: {F} around line 1029: Too many host models defined in section "
         "HostModel. You can only define up to 1024 host models; host model m1026 ignored\n",
         1026},
    };
    // A factor has to be a number above 0, so 0, -1, abc and the placeholder - are all refused,
    // and a table without that column loses every row. In the first case only ok passes. A missing
    // MODELNAME drops the whole section, whereas a name of 40 or an architecture of 128 letters
    // drops just its row.
    for (auto &c : cases) {
        Read r(c.body);
        // Shortened because one body has over a thousand rows and would flood a failure message.
        EXPECT_EQ(r.sectionLog(), at(c.log, r.path)) << c.body.substr(0, 80);
        EXPECT_EQ(sharedInfo.nModels, c.count) << c.body.substr(0, 80);
    }
}

TEST(SharedConf, ClusterSection)
{
    // The columns may come in either order. read says whether the section counts as present, which
    // is separate from the clusters stored, as the last row shows.
    struct {
        std::string body;
        std::string log;
        std::vector<std::string> clusters;
        bool read;
    } cases[] = {
        {section("Cluster", "SERVERS CLUSTERNAME", "(a b) c1\n- c2\nx c1\ntoo many values\n"),
         "3 do_Clusters: {F} around line 5: Ignoring duplicate cluster c1\n"
         "3 do_Clusters: {F}(6): values do not match keys for section cluster, ignoring line\n",
         {"c1:a b", "c2:"},
         true},
        {section("Cluster", "SERVERS", "a\n"),
         "3 do_Clusters: {F}(2): keyword line: key CLUSTERNAME is missing in section cluster; "
         "ignoring section\n",
         {},
         false},
        {section("Cluster", "CLUSTERNAME HOSTS", "a b\n"),
         "3 do_Clusters: {F}(2): keyword line format error for section cluster; ignoring "
         "section\n",
         {},
         false},
        // Cut short by the end of the file: the rows stay, the section counts as missing.
        {"Begin Cluster\nCLUSTERNAME\nc9\n",
         "3 do_Clusters: {F}(3): Premature EOF in section cluster\n", {"c9:"}, false},
    };
    // Parentheses make "a b" one value and - stands for an empty one. The second c1 is ignored, so
    // the first keeps its servers a b and does not get x. Three values under two keys drop the
    // row.
    for (auto &c : cases) {
        Read r(c.body);
        EXPECT_EQ(r.sectionLog(), at(c.log, r.path)) << c.body;
        EXPECT_EQ(clusters(), c.clusters) << c.body;
        // Unlike HostType, a Cluster section cut off by the end of the file is reported missing
        // even though its row c9 has been stored.
        EXPECT_EQ(r.log.find("Cluster section missing") == std::string::npos, c.read) << c.body;
    }
}
