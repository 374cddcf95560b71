// The controller configuration file and the context built from it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "controller/definitions/wubconf.h"
#include "controller/server/wub.h"
#include "tests/support/daemon_log.h"
#include "tests/support/support.h"

namespace {

// A context record with config_init's defaults, as loadWUBConf finds it.
struct Conf {
    // Value-initialised, so string fields that a load never sets stay null and can still be passed
    // to free().
    wub_t ctx{};
    // A load leaves these fields alone when their keys are absent, so the port-only test reads the
    // same numbers back. The check interval and log mask are not preset: the 5 and LOG_WARNING
    // seen there come from loadWUBConf itself.
    Conf()
    {
        ctx.WUB_LOG_MAX_SIZE = 100;
        ctx.WUB_LOG_MAX_ROTATE = 10;
        ctx.WUB_AUDIT_MAX_SIZE = 100;
        ctx.WUB_AUDIT_MAX_ROTATE = 20;
        ctx.WUB_CONNECTIONS_PER_LOOP = 100;
        ctx.WUB_SERVICE_INSTANCE_START_TIME = 300;
    }
    // These five strings are heap memory that the record owns after a load; free() accepts the
    // ones still null.
    ~Conf()
    {
        for (char *p : {ctx.tmpDir, ctx.WUB_WORKDIR, ctx.WUB_LOGDIR, ctx.WUB_LOG_MASK, ctx.WUB_TS_PARAMS})
            std::free(p);
    }
    // A copy would hold the same five pointers and free them a second time.
    Conf(const Conf &) = delete;
    Conf &operator=(const Conf &) = delete;
};

// Supplies the root element that the loader insists on; BadFilesFail shows that another root is
// refused.
std::string conf(const std::string &keys)
{
    return "<?xml version=\"1.0\"?>\n<ServiceControllerConfiguration>\n" + keys + "\n</ServiceControllerConfiguration>\n";
}

// Joins the text half of each logged pair, one per line, so that one substring search covers the
// whole log.
std::string logText(const kivtest::DaemonLog &log)
{
    std::string all;
    for (const auto &l : log.lines())
        all += l.second + "\n";
    return all;
}

TEST(ControllerConf, PortAloneGivesTheDefaults)
{
    kivtest::TempDir dir;
    dir.write("kivsc_conf.xml", kivtest::readFile(std::string(KIV_TEST_FIXTURES) + "/checkconf/kivsc_conf.xml"));
    kivtest::EnvGuard env;
    // Has to happen before the load: without TMPDIR the temporary directory falls back to /tmp,
    // which is checked below.
    env.unset("TMPDIR");
    Conf c;
    ASSERT_EQ(loadWUBConf(&c.ctx, "/opt/x/conf") , -1) << "no such file";
    ASSERT_EQ(loadWUBConf(&c.ctx, dir.path().c_str()), 0);
    EXPECT_EQ(c.ctx.WUB_PORT, 7870);
    EXPECT_EQ(c.ctx.WUB_CHECK_INTERVAL, 5);
    EXPECT_STREQ(c.ctx.WUB_LOG_MASK, "LOG_WARNING");
    EXPECT_EQ(c.ctx.WUB_WORKDIR, nullptr);
    EXPECT_EQ(c.ctx.WUB_AUDIT_LOG, 0);
    EXPECT_EQ(c.ctx.WUB_LOG_MAX_SIZE, 100);
    EXPECT_EQ(c.ctx.WUB_LOG_MAX_ROTATE, 10);
    EXPECT_EQ(c.ctx.WUB_AUDIT_MAX_SIZE, 100);
    EXPECT_EQ(c.ctx.WUB_AUDIT_MAX_ROTATE, 20);
    EXPECT_EQ(c.ctx.WUB_CONNECTIONS_PER_LOOP, 100);
    EXPECT_EQ(c.ctx.WUB_SERVICE_INSTANCE_START_TIME, 300);
    EXPECT_STREQ(c.ctx.tmpDir, "/tmp");
    // The log directory is a sibling of the configuration directory: /a/conf leads to /a/log.
    std::string parent = dir.path().substr(0, dir.path().rfind('/'));
    EXPECT_EQ(std::string(c.ctx.WUB_LOGDIR), parent + "/log");
}

TEST(ControllerConf, LogDirectoryFromTheConfigurationDirectory)
{
    kivtest::TempDir dir;
    dir.write("kivsc_conf.xml", conf("<WUB_PORT>7870</WUB_PORT>"));
    // Whatever follows the last slash is replaced by "log", so a trailing slash matters: /a/conf
    // gives /a/log, but /a/conf/ gives /a/conf/log.
    struct Case {
        std::string confDir;
        std::string logDir;
    } cases[] = {
        {dir.path(), dir.path().substr(0, dir.path().rfind('/')) + "/log"},
        {dir.path() + "/", dir.path() + "/log"},
    };
    for (const Case &k : cases) {
        Conf c;
        ASSERT_EQ(loadWUBConf(&c.ctx, k.confDir.c_str()), 0);
        EXPECT_EQ(std::string(c.ctx.WUB_LOGDIR), k.logDir) << k.confDir;
    }
    kivtest::TempDir work;
    // A relative name: the file is found from the working directory.
    char *cwd = getcwd(nullptr, 0);
    // The working directory belongs to the whole process, so it is changed only around the two
    // relative loads.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    dir.write("conf/kivsc_conf.xml", conf("<WUB_PORT>1</WUB_PORT>"));
    dir.write("opt/x/conf/kivsc_conf.xml", conf("<WUB_PORT>1</WUB_PORT>"));
    kivtest::EnvGuard env;
    // Set before both loads, because "conf" has no slash to cut at and its log directory is then
    // taken from TMPDIR.
    env.set("TMPDIR", work.path());
    Conf rel;
    int rc = loadWUBConf(&rel.ctx, "conf");
    Conf opt;
    int optRc = loadWUBConf(&opt.ctx, "opt/x/conf");
    // The return codes are checked only after this call. A failing ASSERT leaves the test at once
    // and would otherwise strand later tests in a directory that is about to go away.
    ASSERT_EQ(chdir(cwd), 0);
    std::free(cwd);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(optRc, 0);
    EXPECT_STREQ(opt.ctx.WUB_LOGDIR, "opt/x/log");
    EXPECT_EQ(std::string(rel.ctx.WUB_LOGDIR), work.path()) << "a name without a slash logs to the temporary directory";
    EXPECT_EQ(std::string(rel.ctx.tmpDir), work.path());
}

// One file repeats keys on purpose, to show which element wins and which values are refused. A bad
// value here costs only a log line and a default; the load as a whole still returns 0.
TEST(ControllerConf, KeysAndTheirRepairs)
{
    kivtest::TempDir dir;
    dir.write("kivsc_conf.xml",
              conf("<WUB_PORT>7870</WUB_PORT><WUB_PORT>7871</WUB_PORT><WUB_CHECK_INTERVAL>-3</WUB_CHECK_INTERVAL>"
                   "<WUB_LOG_MAX_SIZE>100</WUB_LOG_MAX_SIZE><WUB_LOG_MAX_SIZE>2000</WUB_LOG_MAX_SIZE>"
                   "<WUB_LOG_MAX_SIZE>1999</WUB_LOG_MAX_SIZE><WUB_LOG_MAX_ROTATE>-1</WUB_LOG_MAX_ROTATE>"
                   "<WUB_CONNECTIONS_PER_LOOP>1001</WUB_CONNECTIONS_PER_LOOP>"
                   "<WUB_SERVICE_INSTANCE_START_TIME>abc</WUB_SERVICE_INSTANCE_START_TIME>"
                   "<WUB_AUDIT_MAX_SIZE>0</WUB_AUDIT_MAX_SIZE><WUB_AUDIT_MAX_ROTATE>0x10</WUB_AUDIT_MAX_ROTATE>"
                   "<WUB_AUDIT_LOG>ON</WUB_AUDIT_LOG><WUB_AUDIT_LOG>on</WUB_AUDIT_LOG>"
                   "<WUB_SERVICE_START_FAIL_RETRY>ON</WUB_SERVICE_START_FAIL_RETRY>"
                   "<WUB_HOLD_SLOT_FOR_JOB_CONTROLLER>y</WUB_HOLD_SLOT_FOR_JOB_CONTROLLER>"
                   "<WUB_HOLD_SLOT_FOR_JOB_CONTROLLER>maybe</WUB_HOLD_SLOT_FOR_JOB_CONTROLLER>"
                   "<!-- a comment --><Unknown>1</Unknown>"
                   "<WUB_WORKDIR>/var/w</WUB_WORKDIR><WUB_WORKDIR>/var/other</WUB_WORKDIR>"
                   "<WUB_LOG_MASK>LOG_DEBUG</WUB_LOG_MASK><WUB_TS_PARAMS>CERT=a</WUB_TS_PARAMS>"));
    kivtest::DaemonLog log;
    Conf c;
    ASSERT_EQ(loadWUBConf(&c.ctx, dir.path().c_str()), 0);
    EXPECT_EQ(c.ctx.WUB_PORT, 7870);
    EXPECT_EQ(c.ctx.WUB_CHECK_INTERVAL, 5);
    // Traced: 100 equals the preset, so the key still counts as unset; 2000 is outside the range
    // and falls back to 100; 1999 is the largest value allowed and is taken.
    EXPECT_EQ(c.ctx.WUB_LOG_MAX_SIZE, 1999) << "an element equal to the default leaves the key open";
    EXPECT_EQ(c.ctx.WUB_LOG_MAX_ROTATE, 10);
    EXPECT_EQ(c.ctx.WUB_CONNECTIONS_PER_LOOP, 100);
    EXPECT_EQ(c.ctx.WUB_SERVICE_INSTANCE_START_TIME, 300);
    EXPECT_EQ(c.ctx.WUB_AUDIT_MAX_SIZE, 0);
    // Numbers may be written in hexadecimal: 0x10 is read as 16. The 0 for the audit size above is
    // a valid value too, not a sign of a missing key.
    EXPECT_EQ(c.ctx.WUB_AUDIT_MAX_ROTATE, 16);
    // Lowercase "on" does not count as ON and closes the audit log. It comes second and still
    // takes effect, unlike the second WUB_WORKDIR, which is ignored.
    EXPECT_EQ(c.ctx.WUB_AUDIT_LOG, 0) << "the last element decides";
    EXPECT_EQ(c.ctx.WUB_SERVICE_START_FAIL_RETRY, 1);
    EXPECT_EQ(c.ctx.WUB_HOLD_SLOT_FOR_JOB_CONTROLLER, 1);
    EXPECT_STREQ(c.ctx.WUB_WORKDIR, "/var/w");
    EXPECT_STREQ(c.ctx.WUB_LOG_MASK, "LOG_DEBUG");
    EXPECT_STREQ(c.ctx.WUB_TS_PARAMS, "CERT=a");
    std::string text = logText(log);
    // Each entry is looked up as a substring, so neither the order of the messages nor other lines
    // between them matter.
    for (const char *line : {
             "loadWUBConf(): WUB_PORT has already defined as <7870>, ignoring ...",
             "loadWUBConf(): Specify a wrong CHECK INTERVAL in configuration file",
             "loadWUBConf(): WUB_LOG_MAX_SIZE value <2000> is not valid. It should be greater than or equal to 0 and "
             "less than 2000. Default value <100> will be used.",
             "loadWUBConf(): WUB_SERVICE_INSTANCE_START_TIME value <abc> is not valid.",
             "loadWUBConf(): WUB_AUDIT_LOG is defined <on>, close audit log",
             "loadWUBConf(): WUB_HOLD_SLOT_FOR_JOB_CONTROLLER is defined <maybe>, set to 'N'.",
             "loadWUBConf(): WUB_WORKDIR has already defined as </var/w>, ignoring ...",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

// Lists what makes a load return -1 instead of repairing a value: a port that is missing or not a
// number, a wrong root element, and text that does not parse. Compare the bad check interval
// above, which is merely replaced by 5.
TEST(ControllerConf, BadFilesFail)
{
    struct Case {
        const char *what;
        std::string text;
        const char *line;
    } cases[] = {
        {"port abc", conf("<WUB_PORT>abc</WUB_PORT>"), "loadWUBConf(): Specify a wrong PORT in configuration file "},
        {"no port", conf("<WUB_CHECK_INTERVAL>3</WUB_CHECK_INTERVAL>"),
         "loadWUBConf(): Not specify PORT in configuration file "},
        {"other root", "<Other><WUB_PORT>1</WUB_PORT></Other>",
         "loadWUBConf(): no ServiceControllerConfiguration section in file "},
        {"not XML", "", "loadWUBConf(): LIBXML2 fail to parse wub configure file "},
    };
    for (const Case &k : cases) {
        kivtest::TempDir dir;
        std::string path = dir.write("kivsc_conf.xml", k.text);
        kivtest::DaemonLog log;
        Conf c;
        EXPECT_EQ(loadWUBConf(&c.ctx, dir.path().c_str()), -1) << k.what;
        std::string text = logText(log);
        // The table's messages stop just where the file name begins, so the path is appended to
        // check that the log names the right file.
        EXPECT_NE(text.find(std::string(k.line) + path), std::string::npos) << k.what << "\n" << text;
    }
}

TEST(ControllerConf, LogDirectoryReferenceIsSubstitutedOnce)
{
    // The key table is global, so the row's value is kept here and put back at the end.
    char *saved = keys[16].value;
    // The row number is fixed in this test. If the table is reordered, this stops the test before
    // it overwrites another key's value.
    ASSERT_STREQ(keys[16].name, "KIV_TOP");
    char top[] = "/opt/c";
    keys[16].value = top;
    char *one = wub_glob(strdup("${KIV_TOP}/log"));
    EXPECT_STREQ(one, "/opt/c/log");
    // One call replaces one reference: the first becomes /opt/c and the second stays as written.
    char *two = wub_glob(strdup("${KIV_TOP}/${KIV_TOP}"));
    EXPECT_STREQ(two, "/opt/c/${KIV_TOP}");
    // Text without a closing brace comes back unchanged, as do an unknown name and, further down,
    // a known key whose value is null.
    char *open = wub_glob(strdup("${KIV_TOP/log"));
    EXPECT_STREQ(open, "${KIV_TOP/log");
    char *unknown = wub_glob(strdup("${NOPE}/log"));
    EXPECT_STREQ(unknown, "${NOPE}/log");
    keys[16].value = nullptr;
    char *unset = wub_glob(strdup("${KIV_TOP}/log"));
    EXPECT_STREQ(unset, "${KIV_TOP}/log");
    EXPECT_EQ(wub_glob(nullptr), nullptr);
    // top is a local array, so the table must stop pointing at it before the test returns.
    // KeyTable also relies on KIV_TOP having no value.
    keys[16].value = saved;
    for (char *p : {one, two, open, unknown, unset})
        std::free(p);
}

TEST(ControllerConf, KeyTable)
{
    int rows = 0;
    // The table ends with a row whose name is null. WUB_KEY_COUNT leaves that row out, so adding a
    // key means raising the constant as well.
    while (keys[rows].name != nullptr)
        rows++;
    EXPECT_EQ(rows, WUB_KEY_COUNT);
    EXPECT_STREQ(keys[0].name, "KIV_ESRVDIR");
    EXPECT_STREQ(keys[21].name, "KIV_LOAD_BASHRC_SRC");
    // Null is the answer for a known key without a value as well as for a null name, so callers
    // cannot tell the cases apart by the result.
    EXPECT_EQ(get_key("KIV_TOP"), nullptr) << "no value yet";
    EXPECT_EQ(get_key("kiv_top"), nullptr);
    EXPECT_EQ(get_key(nullptr), nullptr);
}

TEST(ControllerConf, TemporaryDirectory)
{
    kivtest::TempDir dir;
    std::string file = dir.write("plain", "x");
    kivtest::EnvGuard env;
    // The first value exists but is a plain file, the second does not exist; either way the result
    // is /tmp. The returned string is the caller's to free.
    for (const std::string &value : {file, std::string("/no/such/dir")}) {
        env.set("TMPDIR", value);
        char *t = kiv::sd::getTempDir_();
        EXPECT_STREQ(t, "/tmp") << value;
        std::free(t);
    }
    env.set("TMPDIR", dir.path());
    char *t = kiv::sd::getTempDir_();
    EXPECT_EQ(std::string(t), dir.path());
    std::free(t);
}

TEST(ControllerConf, XmlErrorsCollectInTheBuffer)
{
    // The buffer and its position are shared by the process, so they are cleared before and after
    // to keep other messages out.
    kiv::server::clearXmlErrors();
    xmlErrorFunc(nullptr, "first %d;", 1);
    xmlErrorFunc(nullptr, "second %s", "x");
    EXPECT_STREQ(xmlErrorBuffer, "first 1;second x");
    // Messages are appended with nothing between them: "first 1;" and "second x" are 8 characters
    // each, hence 16.
    EXPECT_EQ(xmlErrorPos, 16);
    std::string big(5000, 'a');
    xmlErrorFunc(nullptr, "%s", big.c_str());
    EXPECT_LT(xmlErrorPos, WUB_XML_ERROR_BUFFER_SIZE - 1) << "the buffer never overflows";
    // The position is also the index of the terminating null, even after a message has been cut
    // short.
    EXPECT_EQ(xmlErrorPos, static_cast<int>(std::strlen(xmlErrorBuffer)));
    // Once the buffer is full, further messages are dropped and the position stays where it is.
    int full = xmlErrorPos;
    xmlErrorFunc(nullptr, "%s", "more");
    EXPECT_EQ(xmlErrorPos, full);
    kiv::server::clearXmlErrors();
    EXPECT_EQ(xmlErrorPos, 0);
}

TEST(ControllerContext, NewContextHasItsTablesAndDefaults)
{
    kivtest::TempDir dir;
    dir.write("kivsc_conf.xml", conf("<WUB_PORT>7870</WUB_PORT>"));
    std::string path = dir.path();
    wub_t *ctx = newWUB(path.data());
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->confDir, path.data()) << "the caller's buffer, not a copy";
    // Minus one means no socket is open yet; 0 would be a valid descriptor.
    EXPECT_EQ(ctx->listenSocket, -1);
    EXPECT_EQ(ctx->WUB_PORT, 7870);
    // The file does not set this key, so the 10 shows that newWUB fills in defaults of its own.
    EXPECT_EQ(ctx->WUB_LOG_MAX_ROTATE, 10);
    EXPECT_STREQ(ctx->serviceList->name, "service");
    EXPECT_STREQ(ctx->delcontainer->name, "delcontainer");
    EXPECT_STREQ(ctx->events->name, "events");
    EXPECT_STREQ(ctx->serviceGroupList->name, "servicegroup");
    EXPECT_NE(ctx->services, nullptr);
    EXPECT_NE(ctx->allocations, nullptr);
    EXPECT_NE(ctx->containers, nullptr);
    EXPECT_NE(ctx->serviceGroups, nullptr);
    EXPECT_EQ(ctx->eventPlugin, nullptr);
    static wub_t *kept = ctx;  // a context is never freed; kept reachable as the daemon keeps it
    (void)kept;
}

TEST(ControllerContext, BadConfigurationEndsTheProcess)
{
    kivtest::TempDir dir;
    dir.write("kivsc_conf.xml", conf("<WUB_CHECK_INTERVAL>3</WUB_CHECK_INTERVAL>"));
    std::string path = dir.path();
    // newWUB ends the process on a bad configuration instead of returning null. EXPECT_EXIT runs
    // the block in a child process and matches the text against its stderr, so the log is opened
    // inside the block.
    EXPECT_EXIT(
        {
            dak_openlog("wub", nullptr, 1, "LOG_INFO");
            newWUB(path.data());
        },
        testing::ExitedWithCode(1), "wubexit: KIVSC on host <localhost> dying; fatal error");
}

// Signals, a logoff and a daemon that went down count as orderly ends with status 0. Fatal errors,
// failed allocation and causes the function does not know, such as 200, end with 1.
TEST(ControllerContext, ExitStatusFollowsTheCause)
{
    struct Case {
        int cause;
        int status;
        const char *line;
    } cases[] = {
        {101, 1, "KIVSC on host <localhost> dying"},
        {102, 1, "failed in memory allocation"},
        {106, 0, "terminated by signal - KIVSC on host <localhost> exiting"},
        {107, 0, "terminated by LOGOFF event"},
        {15, 0, "KIVSC on host <localhost> received signal <15>; exiting"},
        {104, 0, "DAKKD on host <localhost> down - KIVSC exiting"},
        {200, 1, "KIVSC on host <localhost> exiting; cause code <200> unknown"},
    };
    for (const Case &c : cases)
        EXPECT_EXIT(
            {
                dak_openlog("wub", nullptr, 1, "LOG_DEBUG");
                wubexit(c.cause);
            },
            testing::ExitedWithCode(c.status), c.line)
            << c.cause;
}

}  // namespace
