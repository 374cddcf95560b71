// The configuration check run, kivsc -C: the services directory of the fixtures
// loaded in process and by the program itself.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/controller/sd_support.h"
#include "tests/support/daemon_log.h"

namespace {

namespace fs = std::filesystem;

// A copy of the check fixture (kivsc_conf.xml and services/) in a temporary
// directory, so that a case may change it.
std::string copyFixture(const kivtest::TempDir &dir)
{
    std::string to = dir.file("conf");
    // The recursive option is what brings services/ along; a plain copy of a directory takes only
    // the files directly in it. Cases reach the copy again as conf/... through the same temporary
    // directory.
    fs::copy(std::string(KIV_TEST_FIXTURES) + "/checkconf", to, fs::copy_options::recursive);
    return to;
}

// Runs kivsc with the arguments; its exit status and what it wrote.
int runKivsc(const std::string &args, std::string *out)
{
    // Standard error joins standard output in one pipe, so a case can search both and compare
    // where messages stand in relation to each other.
    std::string cmd = std::string(KIV_KIVSC) + " " + args + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    // The output is appended, so a caller that reuses its string clears it before the next run. A
    // failed popen skips the loop.
    while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0)
        out->append(buf, n);
    // Without a pipe the status is -1, which WIFEXITED does not take for a normal exit, so the
    // caller gets -1, as it does when a signal ended the program.
    int status = p != nullptr ? pclose(p) : -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool has(const std::string &text, const std::string &line)
{
    return text.find(line) != std::string::npos;
}

class LoadServices : public sdtest::Context {};

TEST_F(LoadServices, FilesOfTheServicesDirectory)
{
    kivtest::TempDir dir;
    std::string conf = copyFixture(dir);
    kivtest::DaemonLog log;
    int failed = 0;
    // The return value is 0 although one file is bad: a failed definition shows only in the count.
    ASSERT_EQ(kiv::sd::loadServicesCounting(conf.c_str(), &failed), 0);
    EXPECT_EQ(failed, 1) << "the broken file";
    std::vector<std::string> order;
    // The list is circular and serviceList itself is its head, so the walk ends on coming back to
    // it and never reads the head as a service.
    for (auto *s = reinterpret_cast<wub_service_t *>(wub->serviceList->forw);
         s != reinterpret_cast<wub_service_t *>(wub->serviceList); s = s->forw)
        order.push_back(s->context->ServiceName);
    EXPECT_EQ(order, (std::vector<std::string>{"svc1", "alpha", "lowsvc"})) << "descending priority";
    EXPECT_NE(getService("alpha"), nullptr) << "a.XML is read";
    EXPECT_EQ(getService("bravo"), nullptr) << "b.xml.bak is not";
    std::string text;
    for (const auto &l : log.lines())
        text += l.second + "\n";
    EXPECT_TRUE(has(text, "loadServices(): Service <svc1> has already existed, ignoring")) << text;
    EXPECT_TRUE(has(text, "loadServices(): failed to load service definition from <" + conf + "/services/broken.xml>"))
        << text;
    EXPECT_FALSE(has(text, "c.xml")) << "the directory named c.xml is skipped";

    EXPECT_EQ(loadServices(dir.file("nothing").c_str()), -1);
    // Here services exists but is an empty regular file, unlike the case above, where the
    // configuration directory itself is missing.
    std::string plain = dir.write("file/services", "");
    EXPECT_EQ(loadServices(dir.file("file").c_str()), -1) << "services is not a directory";
}

TEST(CheckConf, ExitsOneWhileADefinitionFails)
{
    kivtest::TempDir dir;
    std::string conf = copyFixture(dir);
    std::string out;
    // The trailing slash must not show in the reported paths: the messages below have a single
    // slash before services.
    EXPECT_EQ(runKivsc("-C " + conf + "/", &out), 1);
    EXPECT_TRUE(has(out, "Service <svc1> has already existed, ignoring")) << out;
    EXPECT_TRUE(has(out, "failed to load service definition from <" + conf + "/services/broken.xml>")) << out;
    EXPECT_TRUE(has(out, "parse service definition file " + conf + "/services/a.XML successfully")) << out;
    EXPECT_FALSE(has(out, "b.xml.bak")) << out;

    // The duplicate svc1 is still there, and the status becomes 0: a duplicate is reported but
    // does not fail the check.
    fs::remove(conf + "/services/broken.xml");
    out.clear();
    EXPECT_EQ(runKivsc("-C " + conf, &out), 0) << out;
}

TEST(CheckConf, BadConfigurationAndUsage)
{
    kivtest::TempDir dir;
    dir.write("kivsc_conf.xml", "<ServiceControllerConfiguration/>");
    std::string out;
    EXPECT_EQ(runKivsc("-C " + dir.path(), &out), 1);
    EXPECT_TRUE(has(out, "Not specify PORT in configuration file " + dir.path() + "/kivsc_conf.xml")) << out;
    EXPECT_TRUE(has(out, "wubexit: KIVSC on host <localhost> dying; fatal error - see above messages for reason"))
        << out;

    out.clear();
    EXPECT_EQ(runKivsc("-h", &out), 1);
    // Compared whole, so the usage line must be the only output, and asking for help exits 1 just
    // as an unknown option does.
    EXPECT_EQ(out, "Usage: kivsc [-h] [-V] [-d conf_dir] [-C wub_conf_dir] \n");
    out.clear();
    EXPECT_EQ(runKivsc("-x", &out), 1);
    EXPECT_EQ(out, "Usage: kivsc [-h] [-V] [-d conf_dir] [-C wub_conf_dir] \n");
    out.clear();
    EXPECT_EQ(runKivsc("-V", &out), 0);
    EXPECT_TRUE(has(out, "KIVSC")) << out;
}

// The check refuses a virtual-IP range past its subnet, also one so large that the
// last address would lie beyond the address space.
TEST(CheckConf, AVirtualIpRangePastTheSubnetFailsTheCheck)
{
    struct Case {
        const char *maxInstances;
        int status;
    };
    for (const Case &c : {Case{"255", 0}, Case{"256", 1}, Case{"940000000", 1}, Case{"2147483647", 1}}) {
        SCOPED_TRACE(c.maxInstances);
        kivtest::TempDir dir;
        std::string conf = copyFixture(dir);
        // The fixture's broken.xml would make every run exit 1, so vip.xml has to be the only
        // definition.
        fs::remove_all(conf + "/services");
        std::string def = sdtest::edit(
            sdtest::atRoot("<sc:NetworkPolicy><sc:VirtualIPSettings><sc:BaseVirtualIP>200.0.0.1</sc:BaseVirtualIP>"
                           "<sc:Netmask>255.255.255.0</sc:Netmask></sc:VirtualIPSettings></sc:NetworkPolicy>"),
            "<sc:MaxInstances>2<", std::string("<sc:MaxInstances>") + c.maxInstances + "<");
        dir.write("conf/services/vip.xml", def);
        std::string out;
        EXPECT_EQ(runKivsc("-C " + conf, &out), c.status) << out;
        std::string refusal = std::string("the range of the virtual IP 200.0.0.1 (range:") + c.maxInstances
                            + ") in service svc1 is out of bound of the subnet with netmask 255.255.255.0";
        // The refusal must appear exactly when the run fails, so an exit of 1 for another reason
        // does not pass.
        EXPECT_EQ(has(out, refusal), c.status != 0) << out;
    }
}

// The samples of make run pass the check; a port that is no number is fatal, with
// the reason first and the exit line after it.
TEST(CheckConf, TheSamplesPassAWrongPortIsFatal)
{
    std::string out;
    EXPECT_EQ(runKivsc("-C " KIV_SOURCE_DIR "/examples/wub/conf", &out), 0) << out;
    EXPECT_TRUE(has(out, "services/sleeper.xml successfully")) << out;

    kivtest::TempDir dir;
    std::string conf = copyFixture(dir);
    // The copy still holds broken.xml, so the status alone would not prove that the port was
    // refused; the messages do.
    dir.write("conf/kivsc_conf.xml",
              "<ServiceControllerConfiguration><WUB_PORT>abc</WUB_PORT></ServiceControllerConfiguration>");
    out.clear();
    EXPECT_EQ(runKivsc("-C " + conf, &out), 1);
    size_t reason = out.find("loadWUBConf(): Specify a wrong PORT in configuration file " + conf + "/kivsc_conf.xml");
    size_t exit = out.find("wubexit: KIVSC on host <localhost> dying; fatal error - see above messages for reason");
    // Both positions are checked first because npos is the largest size_t: a missing exit line
    // would otherwise satisfy the comparison.
    ASSERT_NE(reason, std::string::npos) << out;
    ASSERT_NE(exit, std::string::npos) << out;
    EXPECT_LT(reason, exit);
}

}  // namespace
