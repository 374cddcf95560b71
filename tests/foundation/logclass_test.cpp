/*
 * Checks how class words become a bit mask, how a library error number turns into text in a log
 * line, and how registered debug objects decide which object-tagged lines are written. Cases that
 * compare output start a stderr capture, open the log, write, close it and only then take the
 * captured text. The class mask, the timing level and the registrations are process-wide, so a
 * case sets what it needs before it reads it. Closing the log drops the registrations.
 */
#include "foundation/logclass.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/liberr.h"
#include "foundation/libsyslog.h"
#include "tests/support/support.h"

namespace {

// Only text ended by a newline counts as a line: "a\nb" gives just "a", so output cut off before
// its line end is missing from the result.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        out.push_back(text.substr(at, nl - at));
    return out;
}

// The text after "[pid:tid] " of every line.
std::vector<std::string> texts(const std::string &captured)
{
    std::vector<std::string> out;
    for (const auto &l : lines(captured)) {
        // The first "] " ends the prefix. A line without one is kept whole, so it shows up as a
        // mismatch instead of vanishing.
        size_t at = l.find("] ");
        out.push_back(at == std::string::npos ? l : l.substr(at + 2));
    }
    return out;
}

using Texts = std::vector<std::string>;

}  // namespace

TEST(LogClass, WordsGiveTheirBits)
{
    // Unknown words are skipped while known ones still count, in either order: "bogus LC_COMM"
    // stores 0x0002, yet the check reports -1. Case matters, and blank text is a valid empty mask.
    // LC_CONTAINER and LC_ACTIVITY together give the single bit 0x0100, which is why seventeen
    // words fill just sixteen bits.
    struct {
        const char *words;
        int mask;
        int check;
    } cases[] = {
        {"LC_CONTAINER LC_ACTIVITY", 0x0100, 0},
        {"LC_RECOVER LC_EVENT", 0x2800, 0},
        {"bogus LC_COMM", 0x0002, -1},
        {"LC_COMM bogus", 0x0002, -1},
        {"lc_comm", 0, -1},
        {"", 0, 0},
        {"  \t ", 0, 0},
        {"LC_TRACE LC_COMM LC_AUTH LC_MEM LC_SYS LC_PERF LC_RSRC LC_ALLOC LC_CONTAINER LC_ACTIVITY "
         "LC_VUX LC_CLIENT LC_EVENT LC_QUERY LC_RECOVER LC_CONF LC_CIPHER",
         0xFFFF, 0},
        {"LC_CIPHER", 0x8000, 0},
        {"LC_VUX", 0x0200, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.words);
        EXPECT_EQ(dak_setlogclass(c.words), c.mask);
        EXPECT_EQ(daklogclass, c.mask);
        EXPECT_EQ(dak_checklogclass(c.words), c.check);
        EXPECT_EQ(daklogclass, c.mask);  // checking changes nothing
    }
    // The mask is made non-zero first, so that the zero after the null call proves it was cleared.
    dak_setlogclass("LC_COMM");
    EXPECT_EQ(dak_setlogclass(nullptr), 0);
    EXPECT_EQ(daklogclass, 0);
    EXPECT_EQ(dak_checklogclass(nullptr), 0);
    EXPECT_EQ(kiv::daklc::LC_RECOVER | kiv::daklc::LC_EVENT, 0x2800);
}

TEST(LogClass, DoneWhenMaskAndLibraryErrorText)
{
    kivtest::StderrCapture cap;
    dak_openlog("wub", nullptr, 1, "LOG_WARNING");
    EXPECT_EQ(dak_setlogclass("LC_RECOVER LC_EVENT"), 0x2800);
    // %M takes its text from dak_errno at the time of the call, so the number is set just before
    // logging.
    dak_errno = 41;
    dak_syslog(3, "%s: reading failed: %M", "f");
    dak_closelog();
    auto got = lines(cap.take());
    ASSERT_EQ(got.size(), 1u);
    const std::string tail = "Bad syntax in kiv.conf";
    // Only the end is compared, because the start of the line carries the process and thread ids.
    EXPECT_EQ(got[0].substr(got[0].size() - tail.size()), tail);
}

TEST(LogClass, TimingLevelIsNeverNegative)
{
    // The setter returns the level it stored, so -3 comes back as 0. The last call puts the
    // process-wide level back to 0 for later cases.
    EXPECT_EQ(dak_settiminglevel(-3), 0);
    EXPECT_EQ(daktiminglevel, 0);
    EXPECT_EQ(dak_settiminglevel(2), 2);
    EXPECT_EQ(daktiminglevel, 2);
    EXPECT_EQ(dak_settiminglevel(0), 0);
}

TEST(DebugObjects, ClassNames)
{
    // Class numbers start at 1 and the array at 0, so class 1 is names[0]. Numbers outside 1 to 5
    // have no name and give null.
    const char *names[] = {"alloc", "container", "debug_consumer", "debug_user", "debug_host"};
    for (int i = 1; i <= 5; i++)
        EXPECT_STREQ(kiv::objclass_name(i), names[i - 1]);
    EXPECT_EQ(kiv::objclass_name(0), nullptr);
    EXPECT_EQ(kiv::objclass_name(6), nullptr);
}

TEST(DebugObjects, NothingRegisteredPassesOnlyClassZero)
{
    kivtest::StderrCapture cap;
    dak_openlog("wub", nullptr, 1, "LOG_TRACE");
    // With nothing registered, even the name "all" does not let classes 1 to 5 through. Class 0
    // means no object at all, so its line depends on the level alone and needs no name.
    for (int cls = 1; cls <= 5; cls++)
        dak_loggerlog(3, cls, "all", "class %d", cls);
    EXPECT_EQ(dak_loggerlog(3, 0, nullptr, "class %d", 0), 3);
    dak_closelog();
    EXPECT_EQ(texts(cap.take()), (Texts{"class 0"}));
}

TEST(DebugObjects, RegisteredObjectsPass)
{
    kivtest::StderrCapture cap;
    dak_openlog("wub", nullptr, 1, "LOG_TRACE");
    // Entries with a null class, a null name or an unknown class are passed over without failing
    // the request, so the call still returns 0.
    debug_object_t reqs[] = {
        {const_cast<char *>("container"), const_cast<char *>("c1")},
        {nullptr, const_cast<char *>("skipped")},
        {const_cast<char *>("container"), nullptr},
        {const_cast<char *>("container"), const_cast<char *>("c1")},  // twice: same answers
        {const_cast<char *>("bogus"), const_cast<char *>("x")},
    };
    ASSERT_EQ(dak_setdebugobject(5, reqs), 0);
    struct {
        int cls;
        const char *name;
        // Asking for "all" passes once the class has a registration, here through c1. Class
        // numbers out of range and a null name do not pass, except for class 0.
        int pass;
    } cases[] = {
        {2, "c1", 1}, {2, "c2", 0}, {2, "all", 1}, {1, "c1", 0}, {2, nullptr, 0},
        {6, "x", 0},  {-1, "c1", 0}, {0, nullptr, 1}, {3, "skipped", 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(match_debug_objclass(c.cls, c.name), c.pass) << c.cls << " " << (c.name ? c.name : "(null)");

    EXPECT_EQ(dak_loggerlog(4, 2, "c1", "%s passes", "c1"), 4);
    dak_loggerlog(4, 2, "c2", "c2 does not");
    dak_loggerlog(7, 2, "c1", "c1 at level %d", 7);
    EXPECT_EQ(dak_systrace(2, "c1", "traced %d", 1), 2);
    dak_systrace(2, "c2", "not traced");
    dak_closelog();
    std::string out = cap.take();
    auto got = lines(out);
    // Five calls write three lines: the two tagged c2 are dropped, and the others keep their
    // order.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_NE(got[0].find(" WARN ["), std::string::npos);
    EXPECT_EQ(texts(out), (Texts{"c1 passes", "c1 at level 7", "traced 1"}));
    EXPECT_NE(got[2].find(" TRACE ["), std::string::npos);
}

TEST(DebugObjects, AllObjectsOfAClass)
{
    dak_openlog("wub", nullptr, 1, "LOG_TRACE");
    // Registering "all" first and a single name afterwards must not narrow the class: "anything"
    // still passes. Class 2 is unaffected.
    debug_object_t all[] = {{const_cast<char *>("alloc"), const_cast<char *>("all")}};
    debug_object_t more[] = {{const_cast<char *>("alloc"), const_cast<char *>("a7")}};
    ASSERT_EQ(dak_setdebugobject(1, all), 0);
    ASSERT_EQ(dak_setdebugobject(1, more), 0);
    EXPECT_EQ(match_debug_objclass(1, "anything"), 1);
    EXPECT_EQ(match_debug_objclass(1, "a7"), 1);
    EXPECT_EQ(match_debug_objclass(2, "anything"), 0);
    dak_closelog();
}

TEST(DebugObjects, BadRequestsAndClosingForget)
{
    dak_openlog("wub", nullptr, 1, "LOG_TRACE");
    debug_object_t req[] = {{const_cast<char *>("debug_host"), const_cast<char *>("h1")}};
    EXPECT_EQ(dak_setdebugobject(0, req), -1);
    EXPECT_EQ(dak_setdebugobject(1, nullptr), -1);
    EXPECT_EQ(match_debug_objclass(5, "h1"), 0);  // no table was made
    ASSERT_EQ(dak_setdebugobject(1, req), 0);
    EXPECT_EQ(dak_setdebugobject(0, req), -1);
    EXPECT_EQ(match_debug_objclass(5, "h1"), 1);  // the table stays as it was
    dak_closelog();
    dak_openlog("wub", nullptr, 1, "LOG_TRACE");
    EXPECT_EQ(match_debug_objclass(5, "h1"), 0);  // closing freed the registrations
    dak_closelog();
}

TEST(DebugObjects, ObjectTaggedLinesAboveThresholdAreDropped)
{
    kivtest::StderrCapture cap;
    dak_openlog("wub", nullptr, 1, "LOG_WARNING");
    debug_object_t req[] = {{const_cast<char *>("debug_user"), const_cast<char *>("all")}};
    ASSERT_EQ(dak_setdebugobject(1, req), 0);
    // Registration does not override the threshold: u1 matches its class, but a trace line ranks
    // below LOG_WARNING and is dropped, while level 3 gets through.
    dak_systrace(4, "u1", "trace is level 8");
    dak_loggerlog(3, 4, "u1", "error passes");
    dak_closelog();
    EXPECT_EQ(texts(cap.take()), (Texts{"error passes"}));
}
