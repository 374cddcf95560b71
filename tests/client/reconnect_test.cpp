// Reconnection against a master that accepts and hangs up at once: every failed
// pass waits the reconnection's pause before the next (the classic and the
// multi-dimensional re-registration, and a logon replay that fails), and recovery
// succeeds once the master answers again.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>

#include "client/dak_internal.h"
#include "client/dakevent.h"
#include "client/dakmd.h"
#include "tests/client/fastpause.h"
#include "tests/client/peer.h"

namespace {

using clienttest::Body;
using clienttest::noContainers;
using clienttest::Conn;
using clienttest::FastPause;

constexpr const char *kImpersonation = "1700000000#svcuser#0b5c9a7e-1d2f-4c3b-8a9e-112233445566";

// What the callbacks saw (one recorder per process: each case runs in its own).
struct Outcome {
    std::mutex m;
    std::condition_variable cv;
    int reconnected = 0;
    int failed = 0;
    int reason = 0;
    bool waitFor(int seconds)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(seconds), [this] { return reconnected + failed > 0; });
    }
} outcome;

int onReconnected(char *)
{
    std::lock_guard<std::mutex> lock(outcome.m);
    outcome.reconnected++;
    outcome.cv.notify_all();
    return 0;
}

int onFailed(char *, int reason)
{
    std::lock_guard<std::mutex> lock(outcome.m);
    outcome.failed++;
    outcome.reason = reason;
    outcome.cv.notify_all();
    return 0;
}

struct Form {
    const char *what;
    bool md;
    bool impersonated;  // the logon is replayed first
};

void PrintTo(const Form &f, std::ostream *os)
{
    *os << f.what;
}

class HangUp : public ::testing::TestWithParam<Form> {
protected:
    HangUp() : master(clienttest::kM2Addr, 0, true) { conf.write("m2", master.port()); }
    ~HangUp() override
    {
        dak_close(h);
        master.join();
    }

    // Registers in the case's form on a first connection, which the master then
    // closes.
    void registerThenLose()
    {
        const Form &k = GetParam();
        released = false;
        master.serve([this, md = k.md](Conn &c) {
            if (md) {
                c.expect(313);
                c.send(314, 0, clienttest::mdRegistrationReply());
            } else {
                c.expect(4);
                c.send(5, 0, clienttest::registrationReply(false, true));
            }
            std::unique_lock<std::mutex> lock(gateMutex);
            gateCv.wait_for(lock, std::chrono::seconds(10), [this] { return released; });
        });
        h = dak_open(nullptr);
        ASSERT_NE(h, nullptr) << dak_strerror(dak_errno);
        dak_callbacks_t cb{};
        cb.reconnected = onReconnected;
        cb.recoveryFailed = onFailed;
        dak_registerreq reg{const_cast<char *>(k.md ? "md-client" : "c1"), const_cast<char *>("d"), &cb, 0, 0};
        if (k.md) {
            kiv_recoveryinfo_md *info = nullptr;
            ASSERT_EQ(kiv_register_md(h, &reg, &info), 0) << dak_errno;
            kiv_free_recoveryinfo_md(info);
        } else {
            dak_allocation_info_reply allocs{};
            dak_container_info_reply containers{};
            ASSERT_EQ(dak_register(h, &reg, &allocs, &containers), 0) << dak_errno;
            dak_clear_allocationInfoReply(&allocs);
            dak_clear_containerInfoReply(&containers);
        }
        if (k.impersonated) {
            kiv::MutexLock lock(&h->mutex);
            h->logonFlags |= 2;
            h->recovery->logonSecret = strdup(kImpersonation);
        }
        {
            std::lock_guard<std::mutex> lock(gateMutex);
            released = true;
        }
        gateCv.notify_all();
        master.join();
    }

    // The master's side of a reconnection that succeeds.
    void answer(Conn &c)
    {
        const Form &k = GetParam();
        if (k.impersonated) {
            c.expect(366);
            c.send(367, 0, Body().s("svcuser"));
        }
        if (k.md) {
            c.expect(332);
            c.send(333, 0, noContainers());
        } else {
            c.expect(4);
            c.send(5, 0, clienttest::registrationReply(false, true));
            c.expect(35);
            c.send(36, 9, "");  // no host states to compare
        }
        c.closedByClient();
    }

    clienttest::Config conf;
    clienttest::Peer master;
    dak_handle_t *h = nullptr;
    std::mutex gateMutex;
    std::condition_variable gateCv;
    bool released = false;
};

TEST_P(HangUp, EveryFailedPassPausesAndRecoverySucceedsOnceTheMasterAnswers)
{
    FastPause fast;
    ASSERT_NO_FATAL_FAILURE(registerThenLose());
    // Connections accepted and closed at once. Each pass the client ends asks for
    // the pause first, so the accepted connections stay within one of the pauses;
    // without the pause they come as fast as the client can connect.
    int accepted = 0;
    while (FastPause::pauses < 5 && accepted < 50) {
        master.serve([](Conn &) {});
        master.join();
        accepted++;
        if (::testing::Test::HasFailure())
            break;
    }
    EXPECT_GE(FastPause::pauses, 5);
    EXPECT_LE(accepted, FastPause::pauses + 1);
    {
        std::lock_guard<std::mutex> lock(outcome.m);
        EXPECT_EQ(outcome.failed, 0) << "recovery ended with " << outcome.reason;
    }
    master.serve([this](Conn &c) { answer(c); });
    ASSERT_TRUE(outcome.waitFor(10));
    std::lock_guard<std::mutex> lock(outcome.m);
    EXPECT_EQ(outcome.reconnected, 1);
    EXPECT_EQ(outcome.failed, 0) << outcome.reason;
}

INSTANTIATE_TEST_SUITE_P(Forms, HangUp,
                         ::testing::Values(Form{"classic", false, false},
                                           Form{"classic_logon_replayed", false, true},
                                           Form{"multi_dimensional", true, false}),
                         [](const auto &info) { return std::string(info.param.what); });

}  // namespace
