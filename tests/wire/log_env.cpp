// The wire codecs write their debug lines through the daemon log; every case of this
// binary runs with the log open on standard error at debug level, so a case reads the
// lines it provokes through kivtest::StderrCapture.
#include <gtest/gtest.h>

#include "foundation/libsyslog.h"

namespace {

class DaemonLogOnStderr : public testing::Environment {
public:
    void SetUp() override { dak_openlog("wub", nullptr, 1, "LOG_DEBUG"); }
    void TearDown() override { dak_closelog(); }
};

const testing::Environment *const gLogEnv = testing::AddGlobalTestEnvironment(new DaemonLogOnStderr);

}  // namespace
