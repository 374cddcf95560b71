/*
 * Checks a table of events, the look-ups and settings on it, and the plug-in libraries that raised
 * events are passed to. A test builds the table with event_init, or with eventinit when plug-ins
 * are to be loaded too, raises events, and ends with event_fini, which closes the plug-ins and
 * drops the table. This state is global to the process, so a test that left it behind would affect
 * the next one. The sample plug-ins write what they receive, and a last "closed", to the file
 * named by their parameter, and the tests compare that file line by line.
 */
#include "foundation/event.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "foundation/libstate.h"
#include "foundation/libsyslog.h"
#include "tests/support/daemon_log.h"
#include "tests/support/support.h"

namespace {

using kivtest::DaemonLog;

using kivtest::readLines;
using kivtest::TempDir;

// A temporary plug-in directory holding copies of the built sample plug-ins.
class PluginDir {
public:
    // Copies the built variant (evrec, evrec_noname, ...) to <dir>/<as>.so.
    void add(const std::string &variant, const std::string &as)
    {
        // Each name gets a file of its own. The dynamic loader recognises a library it already
        // holds by its file, so separate copies load as separate libraries.
        std::filesystem::copy_file(std::string(KIV_BINARY_DIR) + "/plugins/" + variant + ".so",
                                   dir_.file(as + ".so"));
    }
    const char *path() const { return dir_.path().c_str(); }
    std::string lib(const std::string &name) const { return dir_.file(name); }
    // A file for a plug-in to write its events to.
    std::string out(const std::string &name) const { return dir_.file(name + ".out"); }

private:
    TempDir dir_;
};

// Returns the names the plug-ins gave themselves, in load order, not the file names. The copies
// stay valid after the plug-ins are closed.
std::vector<std::string> loadedNames()
{
    std::vector<std::string> names;
    for (int i = 0; i < kiv::nplugins; ++i)
        names.push_back(kiv::plugins[i].plugin.name);
    return names;
}

TEST(EventTable, BuiltInRowsInOrder)
{
    // Asserted first, since the rows checked below reach index 47.
    ASSERT_EQ(dakEventC, 48);
    // Row and code are separate numbers: row 8 holds code 22 and row 19 holds code 12. A code
    // therefore has to be searched for and cannot serve as an index.
    struct Spot {
        int row;
        const char *source;
        int code;
        const char *name;
        int level;
        int arguments;
    } spots[] = {
        {0, "kiv_dakkd", 0, "EVENT_SYS_CLS_OK_HOST", 3, 1},
        {7, "kiv_sc", 7, "EVENT_SYS_SVC_DOWN", 2, 2},
        {8, "kiv_sc", 22, "EVENT_SYS_SVC_DOWN_ZEB", 2, 2},
        {16, "kiv_vux", 13, "EVENT_SYS_VUX_UP", 4, 2},
        {19, "kiv_dakkd", 12, "EVENT_SYS_DAKKD_CFG_ERROR", 2, 0},
        {41, "kiv_sc", 41, "EVENT_SYS_SVC_HOST_BLOCKED_DEF", 4, 6},
        {47, "kiv_dakkd", 47, "EVENT_SYS_USER_BLOCKED", 4, 2},
    };
    for (const Spot &s : spots) {
        const dak_event_t &e = dakEventV[s.row];
        EXPECT_STREQ(e.source, s.source) << s.row;
        EXPECT_EQ(e.code, s.code) << s.row;
        EXPECT_STREQ(e.name, s.name) << s.row;
        EXPECT_EQ(e.level, s.level) << s.row;
        EXPECT_EQ(e.arguments, s.arguments) << s.row;
    }
    EXPECT_STREQ(dakEventV[26].description, "When a service instance finishes.");
    for (int i = 0; i < dakEventC; ++i)
        EXPECT_EQ(dakEventV[i].enabled, 1) << i;
}

TEST(EventTable, LogLevels)
{
    // Indexed by event level, giving syslog priorities: level 1 is critical (2), 2 is error (3), 3
    // is warning (4) and 4 is information (6). Level 0 is logged as a warning, and anything
    // outside 0 to 4 gives -1.
    const int want[] = {4, 2, 3, 4, 6};
    for (int level = 0; level < 5; ++level)
        EXPECT_EQ(event2loglevel(level), want[level]) << level;
    EXPECT_EQ(event2loglevel(5), -1);
    EXPECT_EQ(event2loglevel(-1), -1);

    // Code 7 of this source has event level 2, which becomes log level 3. Source and code must
    // both match for a row to be found.
    EXPECT_EQ(getLogLevel("kiv_sc", 7), 3);
    EXPECT_EQ(getLogLevel("kiv_sc", 19), 4);
    EXPECT_EQ(getLogLevel("kiv_dakkd", 2), 6);
    EXPECT_EQ(getLogLevel("kiv_sc", 0), -1);  // code 0 belongs to kiv_dakkd
    EXPECT_EQ(getLogLevel(nullptr, 7), -1);
}

TEST(EventTable, InitCopiesRowsAndRejectsBadOnes)
{
    ASSERT_EQ(event_init(nullptr, dakEventC, dakEventV, 0), 0);
    EXPECT_EQ(kiv::event_tblsize, 48);
    EXPECT_STREQ(kiv::appname, "");
    // A threshold of 0 asks for the default, 3. The null application name has become an empty
    // string in the same call.
    EXPECT_EQ(event_getthreshold(), 3);
    EXPECT_NE(kiv::event_table[0].name, dakEventV[0].name);  // copies
    EXPECT_STREQ(kiv::event_table[0].name, dakEventV[0].name);

    // The first row has no description, which is allowed; the third has no name, which is not. The
    // strings are literals, so these rows must never be passed to event_clearevent.
    dak_event_t rows[3] = {
        {const_cast<char *>("s"), 1, const_cast<char *>("A"), 2, 1, nullptr, 0},
        {const_cast<char *>("s"), 2, const_cast<char *>("B"), 3, 0, const_cast<char *>("d"), 1},
        {const_cast<char *>("s"), 3, nullptr, 3, 1, nullptr, 0},
    };
    ASSERT_EQ(event_init("app", 2, rows, 4), 0);
    EXPECT_STREQ(kiv::appname, "app");
    EXPECT_EQ(event_getthreshold(), 4);
    // Set to something else first, so that the null found afterwards is known to come from the
    // call.
    const char *desc = "x";
    EXPECT_EQ(event_getdesc4code("s", 1, &desc), 0);
    EXPECT_EQ(desc, nullptr);
    EXPECT_EQ(event_getdesc4code("s", 2, &desc), 0);
    EXPECT_STREQ(desc, "d");

    EXPECT_EQ(event_init("app", 3, rows, 0), 2);  // the third row has no name
    // One bad row empties the whole table, and the two good rows before it are not kept.
    EXPECT_EQ(kiv::event_tblsize, 0);
    EXPECT_EQ(event_getidx4code("s", 1), -1);
    EXPECT_EQ(event_init("app", 1, nullptr, 0), 2);

    dak_event_t copy = {};
    EXPECT_EQ(event_copyevent(&copy, nullptr), 2);
    EXPECT_EQ(event_copyevent(&copy, &rows[2]), 2);
    EXPECT_EQ(event_copyevent(nullptr, &rows[0]), 2);
    // The copy has strings of its own, which event_clearevent releases before it zeroes the
    // record.
    ASSERT_EQ(event_copyevent(&copy, &rows[1]), 0);
    EXPECT_STREQ(copy.description, "d");
    EXPECT_EQ(copy.enabled, 0);
    EXPECT_EQ(copy.arguments, 1);
    event_clearevent(&copy);
    EXPECT_EQ(copy.source, nullptr);
    EXPECT_EQ(copy.code, 0);
    event_clearevent(nullptr);
    EXPECT_EQ(event_fini(), 0);
}

TEST(EventTable, LookUpsAndSettings)
{
    ASSERT_EQ(event_init("kiv", dakEventC, dakEventV, 3), 0);
    int v = -1;
    const char *s = nullptr;
    // The result is the row, not the code: code 10 sits at index 9.
    EXPECT_EQ(event_getidx4code("kiv_sc", 10), 9);
    EXPECT_EQ(event_getidx4name("EVENT_SYS_SVC_UP"), 11);
    EXPECT_EQ(event_getidx4name("nope"), -1);

    EXPECT_EQ(event_getstatus4code("kiv_sc", 7, &v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(event_setstatus4code("kiv_sc", 7, 0), 0);
    EXPECT_EQ(event_getstatus4code("kiv_sc", 7, &v), 0);
    EXPECT_EQ(v, 0);
    // The results tell the cases apart: 2 for a missing output pointer, 3 for an unknown source
    // and code, 4 for a level number out of range and 5 for an unknown name.
    EXPECT_EQ(event_getstatus4code("kiv_sc", 7, nullptr), 2);
    // Code 7 exists, but under another source, so this pair is unknown.
    EXPECT_EQ(event_getstatus4code("kiv_vux", 7, &v), 3);
    EXPECT_EQ(event_setstatus4code("kiv_vux", 7, 0), 3);

    EXPECT_EQ(event_getlevel4code("kiv_sc", 7, &v), 0);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(event_setlevel4code("kiv_sc", 7, 4), 0);
    EXPECT_EQ(event_getlevel4code("kiv_sc", 7, &v), 0);
    EXPECT_EQ(v, 4);
    EXPECT_EQ(event_getlevel4code("kiv_sc", 7, nullptr), 2);
    EXPECT_EQ(event_setlevel4code("kiv_sc", 99, 1), 3);

    EXPECT_EQ(event_getname4code("kiv_vux", 17, &s), 0);
    EXPECT_STREQ(s, "EVENT_SYS_VUX_ROOT_REX_DENIED");
    EXPECT_EQ(event_getname4code("kiv_vux", 17, nullptr), 2);
    EXPECT_EQ(event_getname4code(nullptr, 17, &s), 3);
    EXPECT_EQ(event_getdesc4code("kiv_sc", 45, &s), 0);
    EXPECT_STREQ(s, "When the dependency conditions are satisfied for all of the antecedent services");

    EXPECT_EQ(event_getcode4name("EVENT_SYS_SVC_FROZEN_ZEB", &s, &v), 0);
    EXPECT_STREQ(s, "kiv_sc");
    EXPECT_EQ(v, 24);
    EXPECT_EQ(event_getcode4name("EVENT_SYS_SVC_FROZEN_ZEB", nullptr, &v), 2);
    EXPECT_EQ(event_getcode4name("EVENT_SYS_SVC_FROZEN_ZEB", &s, nullptr), 2);
    EXPECT_EQ(event_getcode4name("NONE", &s, &v), 5);
    EXPECT_EQ(event_getcode4name(nullptr, &s, &v), 5);

    EXPECT_EQ(event_setthreshold(1), 1);
    EXPECT_EQ(event_getthreshold(), 1);

    // Without a table every look-up fails.
    ASSERT_EQ(event_fini(), 0);
    EXPECT_EQ(event_getthreshold(), 1);  // survives the end
    EXPECT_EQ(event_getlevel4code("kiv_sc", 7, &v), 3);
    EXPECT_EQ(event_getcode4name("EVENT_SYS_SVC_DOWN", &s, &v), 5);
    EXPECT_EQ(event_trigger("kiv_sc", 7, 0), 3);
}

TEST(EventTable, LevelNames)
{
    const char *names[] = {"NULL", "Critical", "Error", "Warning", "Information"};
    // Goes from number to name and back, so the two look-ups must agree on each level.
    for (int level = 0; level < 5; ++level) {
        const char *s = nullptr;
        EXPECT_EQ(event_getname4level(level, &s), 0);
        EXPECT_STREQ(s, names[level]);
        int back = -1;
        EXPECT_EQ(event_getlevel4name(names[level], &back), 0);
        EXPECT_EQ(back, level);
    }
    const char *s = nullptr;
    EXPECT_EQ(event_getname4level(5, &s), 4);
    EXPECT_EQ(event_getname4level(-1, &s), 4);
    EXPECT_EQ(event_getname4level(0, nullptr), 2);
    int v;
    // Level names are compared with letter case, so the lower-case spelling is unknown.
    EXPECT_EQ(event_getlevel4name("information", &v), 5);
    EXPECT_EQ(event_getlevel4name(nullptr, &v), 5);
    EXPECT_EQ(event_getlevel4name("Error", nullptr), 2);
}

TEST(EventPlugins, ListEntriesFollowOneAnotherWithTheirParameters)
{
    PluginDir p;
    p.add("evrec", "snmp");
    p.add("evrec", "mail");
    p.add("evrec", " spaced");
    // Each entry is a library name followed by its parameter in brackets, with no separator
    // between entries. Empty brackets pass an empty parameter.
    EXPECT_EQ(eventinit(p.path(), "snmp[SINK=x]mail[]", "LOG_WARNING"), 2);
    // The sample plug-in builds its name from its parameter. Copies of it can therefore be loaded
    // together as long as their parameters differ.
    EXPECT_EQ(loadedNames(), (std::vector<std::string>{"evrec:SINK=x", "evrec:"}));
    EXPECT_EQ(std::string(kiv::plugins[0].path), p.lib("snmp.so"));
    EXPECT_EQ(std::string(kiv::plugins[1].path), p.lib("mail.so"));
    EXPECT_EQ(kiv::event_tblsize, 48);

    // A blank between entries belongs to the next name; text after the last "]" and an
    // unterminated entry are ignored.
    EXPECT_EQ(eventinit(p.path(), "mail[a] spaced[b]tail", nullptr), 2);
    EXPECT_EQ(loadedNames(), (std::vector<std::string>{"evrec:a", "evrec:b"}));
    EXPECT_EQ(std::string(kiv::plugins[1].path), p.lib(" spaced.so"));
    EXPECT_EQ(eventinit(p.path(), "mail[a]snmp[b", nullptr), 1);
    EXPECT_EQ(eventinit(p.path(), "mail[a] mail[b]", nullptr), 1);  // " mail.so" is absent
    event_fini();
}

TEST(EventPlugins, NothingLoadedGivesMinusThree)
{
    PluginDir p;
    p.add("evrec", "evrec");
    std::filesystem::create_directory(p.lib("sub"));
    // A real library lies in the subdirectory, so the refusal of "sub/evrec" below is due to the
    // path and not to a missing file.
    p.add("evrec", "sub/evrec");
    EXPECT_EQ(eventinit(p.path(), nullptr, nullptr), 0);
    EXPECT_EQ(kiv::event_table, nullptr);  // nothing was done
    EXPECT_EQ(eventinit(p.path(), "evrec", nullptr), -3);
    EXPECT_EQ(kiv::event_tblsize, 48);  // the table is there all the same
    EXPECT_EQ(eventinit(p.path(), "", nullptr), -3);
    EXPECT_EQ(eventinit(p.path(), "absent[x]", nullptr), -3);
    // Libraries come only from the configured directory.
    EXPECT_EQ(eventinit(p.path(), "sub/evrec[x]", nullptr), -3);
    EXPECT_EQ(eventinit(p.path(), "./evrec[x]", nullptr), -3);
    // This path leads back to an existing library in the same directory, and it still has to be
    // refused because the name contains a path.
    std::string up = "../" + std::filesystem::path(p.path()).filename().string() + "/evrec[x]";
    EXPECT_EQ(eventinit(p.path(), up.c_str(), nullptr), -3);
    EXPECT_EQ(eventinit(nullptr, (std::string(p.path()) + "/evrec[x]").c_str(), nullptr), -3);
    EXPECT_EQ(eventinit(nullptr, "evrec[x]", nullptr), -3);
    EXPECT_EQ(eventinit(p.path(), (std::string(1100, 'n') + "[x]").c_str(), nullptr), -3);
    EXPECT_EQ(kiv::nplugins, 0);
    event_fini();
}

TEST(EventPlugins, LoadResultCodesAndCleanUp)
{
    PluginDir p;
    p.add("evrec", "ok");
    p.add("evrec_noentry", "noentry");
    p.add("evrec_noname", "noname");
    p.add("evrec_failinit", "failinit");
    p.add("evrec_notrigger", "notrigger");
    p.add("evrec_fixedname", "fixed1");
    p.add("evrec_fixedname", "fixed2");
    ASSERT_EQ(event_init("kiv", dakEventC, dakEventV, 3), 0);

    // The order of the rows matters: "fixed1" must already be loaded for "fixed2" to clash with
    // its name and give 11. Where the load fails after the plug-in's own code has run, its close
    // operation is expected as well.
    struct Case {
        const char *lib;
        int rc;
        bool closed;  // the plug-in's close operation ran
    } cases[] = {
        {"absent", 6, false},    {"noentry", 7, false},  {"noname", 8, true},
        {"failinit", 9, true},   {"notrigger", 9, true}, {"ok", 0, false},
        {"fixed1", 0, false},    {"fixed2", 11, true},
    };
    for (const Case &c : cases) {
        std::string out = p.out(c.lib);
        EXPECT_EQ(event_loadplugin(p.lib(c.lib).c_str(), out.c_str()), c.rc) << c.lib;
        // "ok" and "fixed1" have written nothing yet because they are still loaded. Their "closed"
        // line comes only with event_fini.
        EXPECT_EQ(readLines(out), c.closed ? std::vector<std::string>{"closed"}
                                           : std::vector<std::string>{})
            << c.lib;
    }
    EXPECT_EQ(event_loadplugin(nullptr, "x"), 2);
    EXPECT_EQ(loadedNames(), (std::vector<std::string>{"evrec:" + p.out("ok"), "evrec-fixed"}));
    // The same name again clashes too.
    EXPECT_EQ(event_loadplugin(p.lib("ok").c_str(), p.out("ok").c_str()), 11);
    EXPECT_EQ(kiv::nplugins, 2);
    event_fini();
}

TEST(EventPlugins, BareNameIsLoadedFromThePluginDirectoryOnly)
{
    PluginDir p;
    p.add("evrec", "bare");
    kivtest::EnvGuard env;
    TempDir confDir;  // no kiv.conf of the machine takes part
    confDir.write("kiv.conf", "\n");
    // Points the configuration look-up at a file with no settings, so that only the environment
    // variable set later can supply the plug-in directory.
    env.set("KIV_ENVDIR", confDir.path());
    env.unset("KIV_LIBDIR");
    ASSERT_EQ(event_init("kiv", dakEventC, dakEventV, 3), 0);
    // No plug-in directory: the name is not handed to the loader's own search.
    EXPECT_EQ(event_loadplugin("bare", p.out("bare").c_str()), 6);
    EXPECT_EQ(kiv::nplugins, 0);

    env.set("KIV_LIBDIR", p.path());
    // The same bare name now loads: the directory is put in front and ".so" behind, as the stored
    // path shows.
    EXPECT_EQ(event_loadplugin("bare", p.out("bare").c_str()), 0);
    ASSERT_EQ(kiv::nplugins, 1);
    EXPECT_EQ(std::string(kiv::plugins[0].path), p.lib("bare.so"));
    event_fini();
}

TEST(EventPlugins, ArrayGrowsByTen)
{
    PluginDir p;
    std::string list;
    for (int i = 0; i < 12; ++i) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
        p.add("evrec", "p" + std::to_string(i));
#pragma GCC diagnostic pop
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
        list += "p" + std::to_string(i) + "[" + std::to_string(i) + "]";
#pragma GCC diagnostic pop
    }
    EXPECT_EQ(eventinit(p.path(), list.c_str(), nullptr), 12);
    EXPECT_EQ(kiv::nplugins, 12);
    // Room is made for ten plug-ins at a time, so the eleventh raises the capacity from 10 to 20
    // while the count ends at 12.
    EXPECT_EQ(kiv::splugins, 20);
    EXPECT_EQ(loadedNames()[11], "evrec:11");
    event_fini();
    EXPECT_EQ(kiv::plugins, nullptr);
    EXPECT_EQ(kiv::splugins, 0);
}

// The mask sets the threshold; an event reaches the plug-ins when it is enabled and its
// level is at or under the threshold.
TEST(EventPlugins, ThresholdAndSwitchDecideWhatReachesPlugins)
{
    struct Case {
        const char *mask;
        int code;  // of source kiv_sc
        const char *name;
        int level;
        bool disable;
        bool reaches;
    } cases[] = {
        {"LOG_WARNING", 19, "EVENT_SYS_SVC_FROZEN", 3, false, true},
        {"LOG_ERR", 19, "EVENT_SYS_SVC_FROZEN", 3, false, false},
        {"LOG_ERR", 7, "EVENT_SYS_SVC_DOWN", 2, false, true},
        {"LOG_WARNING", 8, "EVENT_SYS_SVC_UP", 4, false, false},
        {"LOG_INFO", 8, "EVENT_SYS_SVC_UP", 4, false, true},
        {"LOG_DEBUG", 19, "EVENT_SYS_SVC_FROZEN", 3, false, true},  // other names give 3
        {"LOG_DEBUG", 8, "EVENT_SYS_SVC_UP", 4, false, false},
        {"LOG_INFO", 8, "EVENT_SYS_SVC_UP", 4, true, false},
    };
    PluginDir p;
    p.add("evrec", "rec");
    for (const Case &c : cases) {
        std::string out = p.out("rec");
        // Every case uses the same file name, so the old file is removed to keep lines of earlier
        // cases out of the comparison.
        std::filesystem::remove(out);
        // The mask becomes the threshold: LOG_ERR gives 2, LOG_WARNING 3, LOG_INFO 4. Level 3
        // therefore passes under LOG_WARNING but not under LOG_ERR, where 3 > 2.
        ASSERT_EQ(eventinit(p.path(), ("rec[" + out + "]").c_str(), c.mask), 1);
        // Must follow eventinit, which builds a fresh table in which the event is enabled again.
        if (c.disable)
            event_setstatus4code("kiv_sc", c.code, 0);
        // An event that is held back still gives 0; only an unknown event is an error.
        EXPECT_EQ(event_trigger("kiv_sc", c.code, 1, "m"), 0);
        event_fini();
        std::vector<std::string> want;
        // A recorded line holds source, code, name, level, argument count and first argument,
        // separated by bars.
        if (c.reaches)
            want.push_back("kiv_sc|" + std::to_string(c.code) + "|" + c.name + "|" +
                           std::to_string(c.level) + "|1|m");
        want.push_back("closed");
        EXPECT_EQ(readLines(out), want) << (c.mask ? c.mask : "null") << " " << c.code;
    }
}

TEST(EventPlugins, TriggerPassesAtMost32ArgumentsToEveryPluginInOrder)
{
    PluginDir p;
    p.add("evrec", "a");
    p.add("evrec", "b");
    std::string out = p.out("a");
    ASSERT_EQ(eventinit(p.path(), ("a[" + out + "]b[" + out + "x]").c_str(), "LOG_INFO"), 2);
    std::string outB = out + "x";
    const char *s = "first";
    // A count of 40 is announced, but the plug-ins are told 32, as the first expected line shows.
    // The second call passes no arguments, which leaves the last field empty.
    EXPECT_EQ(event_trigger("kiv_dakkd", 4, 40, s, s, s, s, s, s, s, s, s, s, s, s, s, s, s,
                            s, s, s, s, s, s, s, s, s, s, s, s, s, s, s, s, s, s, s, s, s, s,
                            s, s, s),
              0);
    EXPECT_EQ(event_trigger("kiv_dakkd", 4, 0), 0);
    EXPECT_EQ(event_trigger("kiv_dakkd", 99, 1, s), 3);
    EXPECT_EQ(event_trigger(nullptr, 4, 1, s), 3);
    std::vector<std::string> want = {"kiv_dakkd|4|EVENT_SYS_HOST_UNAVAIL|4|32|first",
                                     "kiv_dakkd|4|EVENT_SYS_HOST_UNAVAIL|4|0|"};
    EXPECT_EQ(readLines(out), want);
    EXPECT_EQ(readLines(outB), want);
    event_fini();
}

// A second set-up closes the plug-ins already loaded instead of forgetting them, and
// each close operation runs once.
TEST(EventPlugins, SecondInitAndFiniCloseEachPluginOnce)
{
    PluginDir p;
    p.add("evrec", "rec");
    std::string out = p.out("rec");
    std::string list = "rec[" + out + "]";
    ASSERT_EQ(eventinit(p.path(), list.c_str(), nullptr), 1);
    event_trigger("kiv_sc", 7, 1, "one");
    ASSERT_EQ(eventinit(p.path(), list.c_str(), nullptr), 1);  // reloads, no clash
    event_trigger("kiv_sc", 7, 1, "two");
    // event_init alone also closes the loaded plug-ins, so the event raised after it reaches no
    // one and "three" is absent from the file.
    ASSERT_EQ(event_init("again", dakEventC, dakEventV, 0), 0);
    EXPECT_EQ(kiv::nplugins, 0);
    event_trigger("kiv_sc", 7, 1, "three");  // nobody listens
    EXPECT_EQ(event_fini(), 0);
    // A second call finds nothing to close and still succeeds.
    EXPECT_EQ(event_fini(), 0);
    EXPECT_EQ(readLines(out), (std::vector<std::string>{
                                  "kiv_sc|7|EVENT_SYS_SVC_DOWN|2|1|one", "closed",
                                  "kiv_sc|7|EVENT_SYS_SVC_DOWN|2|1|two", "closed"}));
    EXPECT_EQ(kiv::event_table, nullptr);
    EXPECT_EQ(kiv::event_tblsize, 0);
}

TEST(EventPlugins, PluginCloseIsNullSafe)
{
    pluginclose(nullptr);
    // Only the name is set, so pluginclose must cope with the missing operations. The name comes
    // from strdup because pluginclose releases it.
    event_plugin_t rec = {};
    rec.name = strdup("n");
    pluginclose(&rec);
    EXPECT_EQ(rec.name, nullptr);
    EXPECT_EQ(rec.trigger, nullptr);
}

TEST(EventMessages, RaisedEventIsLoggedAndPassedOn)
{
    DaemonLog log;
    PluginDir p;
    p.add("evrec", "evrec");
    std::string f = p.out("F");
    ASSERT_EQ(eventinit(p.path(), ("evrec[" + f + "]").c_str(), "LOG_WARNING"), 1);
    EXPECT_EQ(event_trigger_msg("kiv_sc", 7, "Service <%s> down", "web"), 0);
    // This event has level 4, above the threshold of 3. It is logged but not passed on, so the
    // plug-in's file holds one line although two events were raised.
    EXPECT_EQ(event_trigger_msg("kiv_sc", 10, "Instance <%d> up", 3), 0);
    // Each pair is a log priority and its text. Every event gives its own message and then a
    // debugging line at priority 7, compared letter for letter.
    std::vector<std::pair<int, std::string>> want = {
        {3, "Service <web> down"},
        {7, "code=7, code levlel=2,staus=1, event_getthreshold =3 "},
        {6, "Instance <3> up"},
        {7, "code=10, code levlel=4,staus=1, event_getthreshold =3 "},
    };
    EXPECT_EQ(log.lines(), want);
    EXPECT_EQ(readLines(f),
              std::vector<std::string>{"kiv_sc|7|EVENT_SYS_SVC_DOWN|2|1|Service <web> down"});
    event_fini();
}

// The formatted message is logged as text, never as a format of its own.
TEST(EventMessages, PercentSignsAreLoggedUnchanged)
{
    DaemonLog log;
    PluginDir p;
    p.add("evrec", "evrec");
    std::string f = p.out("F");
    ASSERT_EQ(eventinit(p.path(), ("evrec[" + f + "]").c_str(), nullptr), 1);
    // The text is formatted once, here. If the result were used as a format again, %s would read
    // arguments that do not exist and %n would write to memory.
    event_trigger_msg("kiv_sc", 7, "%s", "50% %s %M %m %n");
    event_trigger_msg("kiv_sc", 7, "100%% <%s>", "x");
    std::vector<std::pair<int, std::string>> lines = log.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], std::make_pair(3, std::string("50% %s %M %m %n")));
    EXPECT_EQ(lines[2], std::make_pair(3, std::string("100% <x>")));
    EXPECT_EQ(readLines(f), (std::vector<std::string>{
                                "kiv_sc|7|EVENT_SYS_SVC_DOWN|2|1|50% %s %M %m %n",
                                "kiv_sc|7|EVENT_SYS_SVC_DOWN|2|1|100% <x>"}));
    event_fini();
}

TEST(EventMessages, LogLevelSources)
{
    DaemonLog log;
    ASSERT_EQ(eventinit(nullptr, "", "LOG_INFO"), -3);  // the table, no plug-ins
    // Unknown code: the event level counts as 0, logged as a warning.
    EXPECT_EQ(event_trigger_msg("kiv_sc", 99, "unknown"), 3);
    // A level set outside the level table has no log level.
    event_setlevel4code("kiv_sc", 8, 9);
    // Level 9 has no log priority, so the message falls back to warning, after a note saying so.
    // The result is still 0 because the event itself is known.
    EXPECT_EQ(event_trigger_msg("kiv_sc", 8, "odd level"), 0);
    // A disabled event is still logged.
    event_setstatus4code("kiv_sc", 29, 0);
    EXPECT_EQ(event_trigger_msg("kiv_sc", 29, "disabled"), 0);
    // With the switch on, the built-in table decides, and the level is not looked up.
    suppressEventLog = 1;
    // Changes only the working table. The built-in row keeps level 2, so the message is logged at
    // 3; following the changed level would have given 6.
    event_setlevel4code("kiv_sc", 7, 4);
    EXPECT_EQ(event_trigger_msg("kiv_sc", 7, "built-in"), 0);
    EXPECT_EQ(event_trigger_msg("kiv_sc", 99, "not built in"), 3);
    // The switch is global and is not reset by event_fini, so it has to be put back here for the
    // tests that follow.
    suppressEventLog = 0;
    // Most events give two lines; the two without a log level give three, with the note first.
    // While the switch is on the level is shown as 0, since it is not looked up, but the status is
    // still read.
    std::vector<std::pair<int, std::string>> want = {
        {4, "unknown"},
        {7, "code=99, code levlel=0,staus=0, event_getthreshold =4 "},
        {7, "Can't find consistent log level with event level"},
        {4, "odd level"},
        {7, "code=8, code levlel=9,staus=1, event_getthreshold =4 "},
        {6, "disabled"},
        {7, "code=29, code levlel=4,staus=0, event_getthreshold =4 "},
        {3, "built-in"},
        {7, "code=7, code levlel=0,staus=1, event_getthreshold =4 "},
        {7, "Can't find consistent log level with event level"},
        {4, "not built in"},
        {7, "code=99, code levlel=0,staus=0, event_getthreshold =4 "},
    };
    EXPECT_EQ(log.lines(), want);
    event_fini();
}

TEST(EventMessages, WithoutATableTheMessageIsStillLogged)
{
    DaemonLog log;
    // No table is set up here, so the test relies on the earlier ones having called event_fini.
    // The event counts as unknown, which gives 3, and its message is logged as a warning.
    EXPECT_EQ(event_trigger_msg("kiv_sc", 7, "no table"), 3);
    std::vector<std::pair<int, std::string>> lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], std::make_pair(4, std::string("no table")));
}

}  // namespace
