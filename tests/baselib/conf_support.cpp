// The base configuration of the test binary and the configuration reset.
#include "tests/baselib/conf_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "baselib/conffiles.h"
#include "baselib/confzov.h"
#include "baselib/etcpath.h"
#include "baselib/initenv.h"
#include "baselib/mastercand.h"
#include "baselib/nsstart.h"
#include "baselib/portsw.h"
#include "baselib/sizeunits.h"
#include "baselib/switches.h"
#include "baselib/vqerrno.h"

namespace kivtest {

namespace {

void makeDirs(const std::string &path)
{
    // The search starts at 1 to step over the leading slash. For "/a/b" the loop makes "/a" and
    // the last call makes "/a/b"; results are ignored because a directory that already exists is
    // fine.
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        mkdir(path.substr(0, at).c_str(), 0755);
    mkdir(path.c_str(), 0755);
}

class BaseConfiguration : public testing::Environment {
public:
    void SetUp() override
    {
        // Created here and not in a constructor, because the object itself is built during static
        // initialization, before the tests start.
        dir_ = std::make_unique<TempDir>();
        makeDirs(dir_->file("etc"));
        std::string conf = dir_->file("conf");
        makeDirs(conf);
        dir_->write("conf/qrm.conf", "QRM_CONFDIR=" + conf + "\nQRM_SERVERDIR=" + conf + "\n");
        dir_->write("conf/kiv.conf", "KIV_CONFDIR=" + conf + "\nKIV_SERVERDIR=" + conf + "\n");
        dir_->write("conf/hosts", "");
        root_ = dir_->path();
        path_ = conf;
        // The root must be stored first, since ConfState's destructor sets this same prefix again.
        kiv::setEtcPrefix(root_.c_str(), getuid());
        setenv("QRM_ENVDIR", conf.c_str(), 1);
        setenv("KIV_ENVDIR", conf.c_str(), 1);
    }
    void TearDown() override { dir_.reset(); }
    // Static, so that code without access to the environment object can read them; both are empty
    // until SetUp has run.
    static std::string root_;
    static std::string path_;

private:
    std::unique_ptr<TempDir> dir_;
};
std::string BaseConfiguration::root_;
std::string BaseConfiguration::path_;

// Registered before main, so SetUp runs ahead of the first test; googletest owns and deletes the
// object.
const testing::Environment *const kBaseConfiguration =
    testing::AddGlobalTestEnvironment(new BaseConfiguration);

}  // namespace

const std::string &baseConfDir()
{
    return BaseConfiguration::path_;
}

std::string fixtureText(const char *name)
{
    // A file that cannot be opened yields an empty string, not a failure.
    std::ifstream in(std::string(KIV_TEST_FIXTURES) + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string at(std::string text, const std::string &path)
{
    // The search restarts from the beginning after each replacement, so the path must not contain
    // "{F}" itself.
    for (size_t p; (p = text.find("{F}")) != std::string::npos;)
        text.replace(p, 3, path);
    return text;
}

void resetConfiguration()
{
    cleanupConfParams4Base();
    kiv::base::resetConfFiles();
    kiv::base::resetInitenv();
    kiv::base::resetConfZov();
    kiv::base::resetSwitches();
    kiv::base::resetNsStart();
    kiv::base::resetPortSwitches();
    kiv::base::resetMasterCandidates();
    kivEnabled = 1;
    unifiedUnit = -1;
    errLineNum_ = 0;
    vqerrno = 0;
}

ConfState::ConfState()
{
    // State read under the previous prefix is dropped before the new prefix is set.
    resetConfiguration();
    makeDirs(dir_.file("etc"));
    kiv::setEtcPrefix(dir_.path().c_str(), getuid());
    env_.unset("QRM_ENVDIR");
    env_.unset("KIV_ENVDIR");
    env_.unset("KIV_CONFDIR");
}

ConfState::~ConfState()
{
    // The body runs before the members are destroyed, so the reset happens while the temporary
    // directory still exists.
    resetConfiguration();
    kiv::setEtcPrefix(BaseConfiguration::root_.c_str(), getuid());
}

std::string ConfState::etcFile(const std::string &name, const std::string &text, int mode) const
{
    std::string path = dir_.write("etc/" + name, text);
    // chmod is not subject to the umask, so the file gets exactly the requested mode.
    chmod(path.c_str(), static_cast<mode_t>(mode));
    return path;
}

std::string ConfState::file(const std::string &name, const std::string &text) const
{
    return dir_.write(name, text);
}

}  // namespace kivtest
