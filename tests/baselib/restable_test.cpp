// The resource table: the built-in resources, the Resource and newindex sections and
// the built-in extended resources.
#include "baselib/restable.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "baselib/conflines.h"
#include "baselib/params.h"
#include "baselib/sharedconf.h"
#include "foundation/baselogclass.h"
#include "tests/baselib/baselib_support.h"
#include "tests/baselib/conf_support.h"
#include "tests/support/support.h"

namespace {

using namespace kiv::shared;
using kiv::sharedInfo;

// A table of the built-in resources only, released at the end of the case.
struct FreshTable {
    FreshTable()
    {
        // Releases whatever table an earlier user left; free() accepts null if there was none. The
        // structure is cleared before initResTable() so that the counts start from zero.
        free(sharedInfo.resTable);
        sharedInfo = vqInfo{};
        EXPECT_EQ(initResTable(), 0);
    }
    ~FreshTable()
    {
        free(sharedInfo.resTable);
        // Clearing the structure also drops the released pointer, which the next FreshTable would
        // otherwise free a second time.
        sharedInfo = vqInfo{};
        free4words();
    }
};

// Runs a section reader on a body (the Begin line counts as line 1 of file "f").
template <typename Reader>
int readBody(Reader reader, const std::string &body, int *lineNum = nullptr)
{
    // Must outlive the reader, as the file lies inside it. The reader is told the plain name "f",
    // so the expected messages do not depend on the temporary path.
    kivtest::TempDir dir;
    FILE *f = fopen(dir.write("f", body).c_str(), "r");
    int n = 1;
    int result = reader(f, &n, "f", 0);
    fclose(f);
    if (lineNum != nullptr)
        *lineNum = n;
    return result;
}

// The pointer goes straight into the table, so it must not be used after a call that may grow the
// table and move it. Null means that the name is not defined.
const resItem *find(const char *name)
{
    int i = resNameDefined(name);
    return i >= 0 ? &sharedInfo.resTable[i] : nullptr;
}

// Rows r<from> up to, but not including, r<to>: rows(0, 977) ends with r976. Each holds a name
// only, to go under a lone RESOURCENAME keyword.
std::string rows(int from, int to)
{
    std::string out;
    for (int i = from; i < to; i++)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
        out += "r" + std::to_string(i) + "\n";
#pragma GCC diagnostic pop
    return out;
}

}  // namespace

TEST(ResTable, BuiltInTable)
{
    FreshTable t;
    // nRes counts the entries in use, while sizeofRes is the room allocated. The difference, 977
    // entries, is what the growth cases below fill.
    EXPECT_EQ(sharedInfo.nRes, 23);
    EXPECT_EQ(sharedInfo.nIndices, 11);
    EXPECT_EQ(sharedInfo.nUserIndices, 0);
    EXPECT_EQ(sizeofRes, 1000);
    const resItem &ut = sharedInfo.resTable[3];
    EXPECT_STREQ(ut.name, "ut");
    EXPECT_STREQ(ut.description, "1-minute CPU utilization (0.0 to 1.0)");
    EXPECT_EQ(ut.flags, 0x07);
    EXPECT_EQ(ut.interval, 15);
    // Entry 22 is the last of the 23, so resources read from a file start at entry 23.
    const resItem &last = sharedInfo.resTable[22];
    EXPECT_STREQ(last.name, "hname");
    EXPECT_EQ(last.valueType, 2);
    EXPECT_EQ(last.flags, 0x105);

    // Null and unknown names give -1, otherwise the result is the position in the table. Case
    // matters, which is why a file may define Mem beside the built-in mem.
    EXPECT_EQ(resNameDefined(nullptr), -1);
    EXPECT_EQ(resNameDefined("mem"), 10);
    EXPECT_EQ(resNameDefined("MEM"), -1);

    // Type words match without regard to case. -1 marks an unknown word, an empty one or null.
    struct {
        const char *word;
        int type;
    } types[] = {{"boolean", 0}, {"NUMERIC", 1}, {"String", 2}, {"!", 4},
                 {"Text", -1},   {"", -1},       {nullptr, -1}};
    for (auto &c : types)
        EXPECT_EQ(validType(c.word), c.type) << kivtest::shown(c.word);
    EXPECT_EQ(std::string(kIllegalChars).size(), 19u);
}

TEST(ResTable, ResourceRows)
{
    FreshTable t;
    kivtest::StderrCapture cap;
    int n = 0;
    // The keyword line fixes the order of the columns. A dash leaves a column unspecified, and
    // parentheses keep several words together as one value. The trailing numbers are the line
    // numbers seen in the log.
    int result = readBody(do_Resources,
                          "RESOURCENAME TYPE INTERVAL INCREASING RELEASE CONSUMABLE DESCRIPTION\n"
                          "mem - - - - - -\n"                   // 3
                          "Mem - - - - - -\n"                   // 4
                          "cpu - - - - - -\n"                   // 5
                          "slots - - - - - -\n"                 // 6
                          "nprocs - - - - - -\n"                // 7
                          "num1 Numeric - - - - -\n"            // 8
                          "num2 Numeric - N - - (two words)\n"  // 9
                          "str1 String - Y - - -\n"             // 10
                          "int0 Numeric 0 Y - - -\n"            // 11
                          "int60 Numeric 60 y - - -\n"          // 12
                          "bad.name - - - - - -\n"              // 13
                          "9lives - - - - - -\n"                // 14
                          "rel1 Boolean - - Y - -\n"            // 15
                          "rel2 Numeric - Y maybe - -\n"        // 16
                          "con1 String - - - N -\n"             // 17
                          "con2 Numeric - Y - maybe -\n"        // 18
                          "con3 Numeric - Y n N -\n"            // 19
                          "typ Text - - - - -\n"                // 20
                          "inc1 Numeric - X - - -\n"            // 21
                          "abcdefghijabcdefghijabcdefghijabcdefghi - - - - - -\n"  // 22
                          "short - -\n"                         // 23
                          "End Resource\n",
                          &n);
    std::string log = kivtest::baseLogTexts(cap.take());
    EXPECT_EQ(result, 1);
    EXPECT_EQ(n, 24);
    // Rows 4, 9, 12 and 19 are stored without a message. Row 10 does log, but only its INCREASING
    // value is dropped and str1 is kept. The other rows named here are refused. The name in row 22
    // has exactly 39 characters, which is already one too many for this section.
    EXPECT_EQ(log,
              "3 do_Resources: f(3): Resource name mem reserved or previously defined. Ignoring "
              "line\n"
              "3 do_Resources: f(5): Resource name cpu reserved or previously defined. Ignoring "
              "line\n"
              "4 do_Resource: f(6): Batch built-in resource <slots> cannot be defined. Ignoring "
              "line\n"
              "4 do_Resource: f(7): Predefined external resource <nprocs> cannot be "
              "overridden. Ignoring line\n"
              "3 do_Resources: f(8): No INCREASING specified for a numeric resource <num1>; "
              "ignoring resource <num1> in section resource\n"
              "3 do_Resources: f(10): INCREASING <Y> is not used by the resource <str1> with "
              "type <STRING>; ignoring INCREASING\n"
              "3 do_Resources: f(11): INTERVAL <0> for resource <int0> should be a integer "
              "greater than 0; ignoring resource <int0> in section resource\n"
              "3 do_Resources: f(13): illegal character (one of ,.!-=+*/[]@:&|{}'`\"): in "
              "resource name:bad.name, section resource, ignoring line\n"
              "3 do_Resources: f(14): Resource name <9lives> begun with a digit is illegal; "
              "ignored\n"
              "3 doresources:f(15): RELEASE cannot be defined for resource <rel1> which isn't "
              "a numeric resource; ignoring resource <rel1> in section resource\n"
              "3 doresources:f(16): RELEASE defined for resource <rel2> should be 'Y', 'y', "
              "'N' or 'n' not <maybe>; ignoring resource <rel2> in section resource\n"
              "3 doresources: f(17): CONSUMABLE cannot be defined for resource <con1>. "
              "CONSUMABLE must be a numeric resource; ignoring resource <con1> in section "
              "Resource\n"
              "3 doresources: f(18): CONSUMABLE defined for resource <con2> should be 'Y', "
              "'y', 'N' or 'n' not <maybe>; ignoring resource <con2> in section Resource\n"
              "3 do_Resources: f(20): resource type <Text> for resource <typ> is not valid; "
              "ignoring resource <typ> in section resource\n"
              "3 do_Resources: f(21): INCREASING <X> for resource <inc1> is not valid; "
              "ignoring resource <inc1> in section resource\n"
              "3 do_Resources: f(22): Resource name abcdefghijabcdefghijabcdefghijabcdefghi "
              "too long in section resource. Should be less than 39 characters,  ignoring "
              "line\n"
              "3 do_Resources: f(23): values do not match keys for section resource, "
              "ignoring line\n");

    // The five survivors in file order. A dash for the type gives boolean, 0. INCREASING Y gives
    // orderType 0, N gives 1, and 2 stands where it does not apply, as for str1. The flags of
    // int60 and num2 differ by 0x02, which goes with having an interval; con3, with RELEASE n and
    // CONSUMABLE N, has 0x100 where num2 has 0x40.
    struct {
        const char *name;
        int valueType, orderType, flags, interval;
        const char *description;
    } stored[] = {
        {"Mem", 0, 2, 0x104, 0, ""},
        {"num2", 1, 1, 0x44, 0, "two words"},
        {"str1", 2, 2, 0x104, 0, ""},
        {"int60", 1, 0, 0x46, 60, ""},
        {"con3", 1, 0, 0x104, 0, ""},
    };
    EXPECT_EQ(sharedInfo.nRes, 23 + 5);
    for (int i = 0; i < 5; i++) {
        // Accepted rows are appended without gaps, so refused ones leave no empty entry between
        // them.
        const resItem &r = sharedInfo.resTable[23 + i];
        EXPECT_STREQ(r.name, stored[i].name);
        EXPECT_EQ(r.valueType, stored[i].valueType) << r.name;
        EXPECT_EQ(r.orderType, stored[i].orderType) << r.name;
        EXPECT_EQ(r.flags, stored[i].flags) << r.name;
        EXPECT_EQ(r.interval, stored[i].interval) << r.name;
        EXPECT_STREQ(r.description, stored[i].description);
    }
    // Only the numeric row with an interval is a new load index.
    EXPECT_EQ(sharedInfo.nIndices, 12);
    EXPECT_EQ(sharedInfo.nUserIndices, 1);
}

TEST(ResTable, ResourceSectionForms)
{
    FreshTable t;
    // The cases share one table, but only the last one stores anything. RESOURCENAME is the one
    // column that must be there, and an unknown keyword such as OTHER discards the section as much
    // as a missing name does. The result is 1 only when the keyword line was accepted.
    struct {
        const char *body;
        int result;
        const char *log;
    } cases[] = {
        {"End Resource\n", 0, ""},
        {"", 0, "3 do_Resources: f(1): Premature EOF in section resource\n"},
        {"RESOURCENAME = x\nEnd\n", 0,
         "3 do_Resources: File f at line 2: Horizontal resource section not implemented "
         "yet; use vertical format; section ignored\n"},
        // Rows without a name could not be stored.
        {"TYPE INTERVAL\nBoolean 1\nEnd Resource\n", 0,
         "3 do_Resources: f(2): keyword line format error for section resource, ignoring "
         "section\n3 do_Resources: TYPE INTERVAL\n"},
        {"RESOURCENAME OTHER\nx y\nEnd Resource\n", 0,
         "3 do_Resources: f(2): keyword line format error for section resource, ignoring "
         "section\n3 do_Resources: RESOURCENAME OTHER\n"},
        {"RESOURCENAME\nlate\n", 1,
         "3 do_Resources: f(3): Premature EOF in section resource\n"},
    };
    for (auto &c : cases) {
        // A new capture for each case, so that a message is compared with the body that caused it.
        kivtest::StderrCapture cap;
        EXPECT_EQ(readBody(do_Resources, c.body), c.result) << c.body;
        EXPECT_EQ(kivtest::baseLogTexts(cap.take()), c.log) << c.body;
    }
    // A row cut short by the end of the file is kept.
    EXPECT_NE(find("late"), nullptr);
}

TEST(ResTable, TableGrowsWhenFull)
{
    FreshTable t;
    // 977 rows fill the 1000 entries; the next one doubles the table.
    ASSERT_EQ(readBody(do_Resources, "RESOURCENAME\n" + rows(0, 977) + "End Resource\n"), 1);
    EXPECT_EQ(sharedInfo.nRes, 1000);
    EXPECT_EQ(sizeofRes, 1000);
    // A new index on a full table grows it too.
    kivtest::StderrCapture cap;
    // The keywords may come in any order; here the name is the last column.
    ASSERT_EQ(readBody(do_Index, "INTERVAL INCREASING DESCRIPTION NAME\n30 Y (new one) newidx\n"
                                 "End newindex\n"),
              1);
    // Growing the table is silent and is not an error for the row that caused it.
    EXPECT_EQ(kivtest::baseLogTexts(cap.take()), "");
    EXPECT_EQ(sizeofRes, 2000);
    EXPECT_EQ(sharedInfo.nRes, 1001);
    // Looked up after the growth, and last used before the next section is read, since that could
    // move the table again.
    const resItem *idx = find("newidx");
    ASSERT_NE(idx, nullptr);
    EXPECT_EQ(idx - sharedInfo.resTable, 1000);
    // An index is always numeric, has an interval and takes orderType 0 from INCREASING Y. Its
    // flags are 6, without the 0x40 that the numeric Resource row int60 carries.
    EXPECT_EQ(idx->flags, 6);
    EXPECT_EQ(idx->valueType, 1);
    EXPECT_EQ(idx->orderType, 0);
    EXPECT_EQ(idx->interval, 30);
    EXPECT_STREQ(idx->description, "new one");
    EXPECT_EQ(sharedInfo.nIndices, 12);
    EXPECT_EQ(sharedInfo.nUserIndices, 1);
    // And a Resource row on the grown table lands after it.
    ASSERT_EQ(readBody(do_Resources, "RESOURCENAME\nr977\nEnd Resource\n"), 1);
    // Entries 0 to 1000 are taken, newidx being the last of them, so this row gets 1001.
    EXPECT_EQ(resNameDefined("r977"), 1001);
}

TEST(ResTable, ResourceRowOnAFullTable)
{
    FreshTable t;
    // The 1001st resource doubles the table; the ones before it stay.
    ASSERT_EQ(readBody(do_Resources, "RESOURCENAME\n" + rows(0, 978) + "End Resource\n"), 1);
    EXPECT_EQ(sizeofRes, 2000);
    EXPECT_EQ(sharedInfo.nRes, 1001);
    EXPECT_EQ(resNameDefined("r977"), 1000);
    EXPECT_STREQ(sharedInfo.resTable[999].name, "r976");
    // A built-in entry is checked as well, to show that the old contents were carried over from
    // the start of the table.
    EXPECT_STREQ(sharedInfo.resTable[3].name, "ut");
}

TEST(ResTable, IndexSections)
{
    FreshTable t;
    kivtest::StderrCapture cap;
    // Unlike a Resource row, an index row may take the name of a built-in index: ut is replaced
    // with a notice. ncpus is refused because it is not dynamic. The name in row 6 has 40
    // characters, one above the limit of 39 for this section. Refused rows do not change the
    // result, 1.
    int result = readBody(do_Index,
                          "INTERVAL INCREASING DESCRIPTION NAME\n"
                          "15 n (overridden) ut\n"           // 3
                          "0 n - ncpus\n"                    // 4
                          "1 y - bad/name\n"                 // 5
                          "1 y - abcdefghijabcdefghijabcdefghijabcdefghij\n"  // 6
                          "1 y\n"                            // 7
                          "End newindex\n");
    EXPECT_EQ(result, 1);
    EXPECT_EQ(kivtest::baseLogTexts(cap.take()),
              "3 setIndex: f(3): Name ut reserved or previously defined; overriding previous "
              "index definition\n"
              "3 setIndex: f(4): Name ncpus is not a dynamic resource; ignored\n"
              "3 setIndex: f(5): illegal character (one of ,.!-=+*/[]@:&|{}'`\"), ignoring "
              "index bad/name\n"
              "3 setIndex: f(6): Name abcdefghijabcdefghijabcdefghijabcdefghij is too long "
              "(maximum is 39 chars); ignoring index\n"
              "3 do_Index: f(7): values do not match keys for section newindex; ignoring "
              "line\n");
    // ut is overwritten in its place; the counts stay.
    const resItem &ut = sharedInfo.resTable[3];
    EXPECT_STREQ(ut.name, "ut");
    // The built-in entry had 0x07, so the override clears the lowest bit. INCREASING n gives
    // orderType 1.
    EXPECT_EQ(ut.flags, 6);
    EXPECT_EQ(ut.orderType, 1);
    EXPECT_EQ(ut.interval, 15);
    EXPECT_STREQ(ut.description, "overridden");
    EXPECT_EQ(sharedInfo.nRes, 23);
    EXPECT_EQ(sharedInfo.nIndices, 11);
    // Replacing a built-in index does not make it a user index, so this count stays at 0.
    EXPECT_EQ(sharedInfo.nUserIndices, 0);

    struct {
        const char *body;
        int result;
        const char *log;
    } cases[] = {
        {"NAME = h1\nINTERVAL=10\nINCREASING = Y\nDESCRIPTION = (h one)\nEnd newindex\n", 1, ""},
        {"NAME = h2\nINTERVAL=10\nINCREASING = Y\nEnd newindex\n", 0,
         "3 readHvalues: f(5): required keyword DESCRIPTION is missing in section newindex, "
         "ignoring the section\n"},
        {"End newindex\n", 0, "4 do_Index: f(2): empty section\n"},
        {"", 0, "3 do_Index: f(1): Premature EOF in section index\n"},
        {"NAME INTERVAL\nx 1\nEnd newindex\n", 0,
         "3 do_Index: f(2): keyword line format error for section newindex; ignoring "
         "section\n"},
        {"INTERVAL INCREASING DESCRIPTION NAME\n5 n - cut\n", 1,
         "3 do_Index: f(3): Premature EOF in section newindex\n"},
    };
    for (auto &c : cases) {
        kivtest::StderrCapture each;
        EXPECT_EQ(readBody(do_Index, c.body), c.result) << c.body;
        EXPECT_EQ(kivtest::baseLogTexts(each.take()), c.log) << c.body;
    }
    const resItem *h1 = find("h1");
    ASSERT_NE(h1, nullptr);
    // INCREASING = Y gives the same 0 as in the vertical form, and the parentheses around the
    // description are removed in the same way.
    EXPECT_EQ(h1->orderType, 0);
    EXPECT_EQ(h1->interval, 10);
    EXPECT_STREQ(h1->description, "h one");
    EXPECT_EQ(find("h2"), nullptr);
    // As with a Resource section, the row read before the file ended is kept and the result is 1.
    EXPECT_NE(find("cut"), nullptr);
    // h1 and cut are the two new ones; the refused h2 does not count.
    EXPECT_EQ(sharedInfo.nUserIndices, 2);

    // The last entry, with a null key, ends the list. Only a value whose position is not -1 is
    // released and set to null, so "x" goes and "y" stays for the case to free.
    sectionKey keys[] = {{"A", strdup("x"), 0}, {"B", strdup("y"), -1}, {nullptr, nullptr, -1}};
    EXPECT_EQ(freeKeyList(keys), keys);
    EXPECT_EQ(keys[0].value, nullptr);
    EXPECT_STREQ(keys[1].value, "y");  // no position: not the table's to release
    free(keys[1].value);
    EXPECT_EQ(freeKeyList(nullptr), nullptr);
    // A null key list is refused with 0 instead of being read.
    EXPECT_EQ(setIndex(nullptr, "f", 1), 0);
}

TEST(ResTable, BuiltInExtendedResources)
{
    FreshTable t;
    // The three processor counts are built in from the start. tlu and llu are known names too, but
    // answer 0 until they are configured. The query compares with case.
    EXPECT_EQ(vq_isBuiltInExtRes("nprocs"), 1);
    EXPECT_EQ(vq_isBuiltInExtRes("ncores"), 1);
    EXPECT_EQ(vq_isBuiltInExtRes("nthreads"), 1);
    EXPECT_EQ(vq_isBuiltInExtRes("tlu"), 0);
    EXPECT_EQ(vq_isBuiltInExtRes("llu"), 0);
    EXPECT_EQ(vq_isBuiltInExtRes("NPROCS"), 0);
    EXPECT_EQ(vq_isBuiltInExtRes(nullptr), 0);
    EXPECT_STREQ(builtInMap[0].location, "[default]");
    EXPECT_EQ(builtInMap[2].location, nullptr);

    // A resource the file defined already is left as defined there.
    strcpy(sharedInfo.resTable[sharedInfo.nRes].name, "ncores");
    sharedInfo.resTable[sharedInfo.nRes].flags = 0x104;
    sharedInfo.nRes++;
    kivtest::StderrCapture cap;
    // Finding a name already defined is no failure: the result is 1 and the remaining resources
    // are still added.
    EXPECT_EQ(vq_addBuiltInExtRes(), 1);
    EXPECT_EQ(kivtest::baseLogTexts(cap.take()),
              "4 vq_addBuiltInExtRes: resource ncores has defined in external resource, ezov "
              "will override predefined external resource\n");
    // 23 built-in entries, the ncores written above, and then nprocs and nthreads make 26.
    EXPECT_EQ(sharedInfo.nRes, 26);
    EXPECT_EQ(find("ncores")->flags, 0x104);
    const resItem *nprocs = find("nprocs");
    ASSERT_NE(nprocs, nullptr);
    EXPECT_EQ(nprocs->flags, 4);  // interval 0: not dynamic
    EXPECT_EQ(nprocs->orderType, 1);
    EXPECT_STREQ(nprocs->description, "Number of physical processors");
    // The processor counts have no interval, so adding them leaves the number of indices alone.
    EXPECT_EQ(sharedInfo.nIndices, 11);

    // tlu, once configured, is a dynamic numeric index.
    std::string tlu = kivtest::inChild([] {
        builtInMap[0].configured = 1;
        vq_addBuiltInExtRes();
        const resItem *r = find("tlu");
        return r == nullptr ? std::string("none")
                            : std::to_string(r->flags) + " " + std::to_string(r->interval) +
                                  " " + std::to_string(sharedInfo.nIndices) + " " +
                                  std::to_string(sharedInfo.nUserIndices);
    });
    // Flags 6, interval 15, 12 indices after 11, and one user index: unlike the indices of
    // initResTable(), tlu is counted as a user index.
    EXPECT_EQ(tlu, "6 15 12 1");
}

TEST(ResTable, PredefinedResourcesSetting)
{
    // Words in the setting match without regard to case and surrounding blanks are ignored. An
    // unknown word beside a valid one passes silently; the message comes only when no valid word
    // is left. before is 23 + 3 processor counts, and after is one more if tlu or llu was enabled.
    struct {
        const char *value;
        std::string expected;
    } cases[] = {
        {"TLU foo", "before=26 tlu=1 llu=0 nprocs=1 after=27 log="},
        {"  llu  ", "before=26 tlu=0 llu=1 nprocs=1 after=27 log="},
        {"foo", "before=26 tlu=0 llu=0 nprocs=1 after=26 log=7 There is no valid predefined "
                "resource in KIV_PREDEFINED_RESOURCES\n"},
    };
    for (auto &c : cases) {
        // The marks and the one-time flag are process-wide: each case in a child.
        std::string got = kivtest::inChild([&] {
            kivtest::ParamGuard params;
            params.set(kiv::gp::KIV_PREDEFINED_RESOURCES, c.value);
            FreshTable t;
            // Until the setting is applied, only the processor counts are added.
            vq_addBuiltInExtRes();
            std::string out = "before=" + std::to_string(sharedInfo.nRes);
            // The message belongs to this log class, so the class must be on before the first
            // query below.
            logclass = kiv::baselc::LC_EXEC;
            kivtest::StderrCapture cap;
            // This first query applies the setting, so it must come after the table was filled
            // once and inside the capture. The later queries find the marks already made.
            out += " tlu=" + std::to_string(vq_isBuiltInExtRes("tlu"));
            std::string log = kivtest::baseLogTexts(cap.take());
            logclass = 0;
            out += " llu=" + std::to_string(vq_isBuiltInExtRes("llu"));
            out += " nprocs=" + std::to_string(vq_isBuiltInExtRes("nprocs"));
            // The table is built again from nothing, because the one above was filled before the
            // setting took effect. t releases this second table when it goes out of scope, after
            // the returned text has been made.
            free(sharedInfo.resTable);
            sharedInfo = vqInfo{};
            initResTable();
            vq_addBuiltInExtRes();
            return out + " after=" + std::to_string(sharedInfo.nRes) + " log=" + log;
        });
        // Compared in the parent, where a mismatch counts as a failure of this case.
        EXPECT_EQ(got, c.expected) << c.value;
    }
}
