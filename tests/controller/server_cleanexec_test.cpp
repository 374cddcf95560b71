// The end of a cleanup container in the supervisor allocation, as the container
// state handler hands it over: the host's statistics entry, its place on the
// service's cleanup list and its block in the allocation follow the container's
// state and exit.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/controller/event_support.h"
#include "tests/support/daemon_log.h"

using namespace eventtest;
using modeltest::Def;

namespace {

// The list lives in a function static because the hook set in SetUp captures nothing and so cannot
// reach the fixture. It outlasts each test and has to be cleared.
std::vector<std::string> &unblocked()
{
    static std::vector<std::string> v;
    return v;
}

class CleanupEnd : public Events {
protected:
    void SetUp() override
    {
        Events::SetUp();
        unblocked().clear();
        // Stands in for the master's unblock call. It walks the names up to the closing null and
        // records each as allocation and host, such as "A1 h1", then reports success.
        kiv::model::master.unblock4alloc = [](dak_handle_t *, const char *alloc, char **names) {
            for (int i = 0; names[i] != nullptr; i++)
                unblocked().push_back(std::string(alloc) + " " + names[i]);
            return 0;
        };
    }
    void TearDown() override
    {
        // The holder goes first and its pointer is cleared, because the table test calls TearDown
        // itself and the framework calls it once more at the end.
        wub_free_container(holder_);
        holder_ = nullptr;
        Events::TearDown();
    }

    // A service with a cleanup command whose cleanup runs on h1 in container k1.
    wub_service_t *cleaning(int state, int blocked)
    {
        wub_service_t *s = allocated(Def{.cleanup = "/bin/true"});
        auto *st = static_cast<wub_hostStat_t *>(std::calloc(1, sizeof(wub_hostStat_t)));
        st->host = strdup("h1");
        st->type = strdup("X86_64");
        st->cleanupState = state;
        // The same id as the holder's below; this match ties the ending container to the host's
        // entry.
        st->cleanupContainerId = strdup("k1");
        st->blocked = blocked;
        hashinstall(s->hostStats, "h1", st);
        enqueueLink(s->cleanupHosts, strdup("h1"));
        // The table needs only a value that is not null, since the tests ask whether h1 is
        // present. The blocked flag in the statistics and this entry must agree.
        if (blocked)
            hashinstall(s->allocation->blockedHosts, "h1", reinterpret_cast<void *>(static_cast<intptr_t>(1)));
        holder_ = static_cast<wub_container_t *>(std::calloc(1, sizeof(wub_container_t)));
        holder_->id = strdup("k1");
        holder_->container = static_cast<dak_container_t *>(std::calloc(1, sizeof(dak_container_t)));
        holder_->container->hostName = strdup("h1");
        // The cleanup container belongs to the allocation SUP, while the service's hosts are
        // unblocked in A1.
        holder_->container->allocId = strdup("SUP");
        return s;
    }

    // Hands the handler a state change for k1. The strings are literals behind casts, so the
    // handler may neither write to them nor free them.
    void end(int state, int exitStatus = 0, int exitReason = 0)
    {
        containerstatechg c{};
        c.containerId = const_cast<char *>("k1");
        c.state = state;
        c.allocId = const_cast<char *>("SUP");
        c.exitStatus = exitStatus;
        c.exitReason = exitReason;
        handleCleanupExecutionResult(holder_, &c);
    }

    static bool listed(wub_service_t *s)
    {
        // The walk starts at next, because the list head itself carries no host.
        for (link_t *n = s->cleanupHosts->next; n != nullptr; n = n->next)
            if (std::strcmp(static_cast<char *>(n->ptr), "h1") == 0)
                return true;
        return false;
    }

    wub_container_t *holder_ = nullptr;
};

TEST_F(CleanupEnd, TheContainersEndDecidesTheHostsCleanupState)
{
    // A success removes the entry and the listing and unblocks the host. A timeout keeps the entry
    // in state 3 and unblocks too. A missing command resets the state to 0 and delists the host.
    // Any other failure gives state 4 with the host still listed and blocked, and a container that
    // still runs changes nothing.
    struct Case {
        const char *name;
        int state, blocked;
        int change, exitStatus, exitReason;
        bool entryKept;
        int stateAfter;
        bool stillListed;
        bool unblocks;
        const char *logLine;
    } cases[] = {
        {"success", 2, 1, DAK_CONTAINER_FINISH, 0, 0, false, 0, false, true,
         "handleCleanupExecutionResult():cleanup command execution successfully on the host<h1>,container id<k1>"},
        {"timed out", 3, 1, DAK_CONTAINER_FINISH, 0, 8, true, 3, false, true,
         "handleCleanupExecutionResult():cleanup command execution timeout for the super container <k1>,service "
         "alloc id <SUP>"},
        {"no such command", 2, 0, DAK_CONTAINER_FINISH, 256, 17, true, 0, false, false,
         "handleCleanupExecutionResult():cleanup command doesn't exist for the super container <k1>"},
        {"failed", 2, 1, DAK_CONTAINER_FINISH, 256, 0, true, 4, true, false, nullptr},
        {"still running", 2, 1, DAK_CONTAINER_RUN, 0, 0, true, 2, true, false, nullptr},
    };
    for (const Case &c : cases) {
        // Every row gets a fresh service and an empty record of unblocked hosts; the matching
        // TearDown closes the loop body.
        SetUp();
        kivtest::DaemonLog log;
        wub_service_t *s = cleaning(c.state, c.blocked);
        end(c.change, c.exitStatus, c.exitReason);
        auto *st = static_cast<wub_hostStat_t *>(hashlookup(s->hostStats, "h1"));
        ASSERT_EQ(st != nullptr, c.entryKept) << c.name;
        if (st != nullptr) {
            EXPECT_EQ(st->cleanupState, c.stateAfter) << c.name;
            // The container id is cleared exactly when the container has finished, whatever its
            // exit was.
            EXPECT_EQ(st->cleanupContainerId == nullptr, c.change == DAK_CONTAINER_FINISH) << c.name;
            EXPECT_EQ(st->blocked, c.unblocks ? 0 : c.blocked) << c.name;
        }
        EXPECT_EQ(listed(s), c.stillListed) << c.name;
        EXPECT_EQ(unblocked(), c.unblocks ? std::vector<std::string>{"A1 h1"} : std::vector<std::string>{}) << c.name;
        // The block remains only for a host that was blocked and has not been released by this
        // end.
        EXPECT_EQ(hashlookup(s->allocation->blockedHosts, "h1") != nullptr, c.blocked && !c.unblocks) << c.name;
        // A null line means that the log is not checked for this row, not that it must be empty.
        if (c.logLine != nullptr) {
            bool found = false;
            for (const auto &l : log.lines())
                found = found || l.second == c.logLine;
            EXPECT_TRUE(found) << c.name;
        }
        TearDown();
    }
}

TEST_F(CleanupEnd, ALostHostFailsTheCleanupOnce)
{
    kivtest::DaemonLog log;
    wub_service_t *s = cleaning(2, 0);
    // The lost host moves the state from 2 to 4 and clears the container id.
    end(DAK_CONTAINER_UNKNOWN);
    auto *st = static_cast<wub_hostStat_t *>(hashlookup(s->hostStats, "h1"));
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->cleanupState, 4);
    EXPECT_EQ(st->cleanupContainerId, nullptr);
    // Reported again while the statistics still name the container: nothing more.
    st->cleanupContainerId = strdup("k1");
    // The id matches again, so only the state 4 from the first report can tell the handler that
    // this loss is already dealt with. The message is therefore counted once and the id stays.
    end(DAK_CONTAINER_UNKNOWN);
    int aborted = 0;
    for (const auto &l : log.lines())
        if (l.second.find("cleanup command execution aborted as the host<h1> is lost,container id <k1>")
            != std::string::npos)
            aborted++;
    EXPECT_EQ(aborted, 1);
    EXPECT_STREQ(st->cleanupContainerId, "k1");
}

TEST_F(CleanupEnd, AContainerWithoutHostOrOwnerChangesNothing)
{
    kivtest::DaemonLog log;
    wub_service_t *s = cleaning(2, 1);
    std::free(holder_->container->hostName);
    // Without a host name the handler cannot find the entry, so it logs that and leaves everything
    // as it is.
    holder_->container->hostName = nullptr;
    end(DAK_CONTAINER_FINISH);
    bool found = false;
    for (const auto &l : log.lines())
        found = found
            || l.second == "handleCleanupExecutionResult(): unknown host info for handling cleanup container <k1> "
                           "status changed";
    EXPECT_TRUE(found);
    holder_->container->hostName = strdup("h1");
    std::free(holder_->id);
    // Now the host is known, but its entry names k1 and not k2, so the end of k2 must not touch
    // it.
    holder_->id = strdup("k2");
    containerstatechg c{};
    c.containerId = const_cast<char *>("k2");
    c.state = DAK_CONTAINER_FINISH;
    handleCleanupExecutionResult(holder_, &c);
    ASSERT_NE(hashlookup(s->hostStats, "h1"), nullptr);
    // Covers both calls: neither may have unblocked a host, although h1 was set up as blocked.
    EXPECT_TRUE(unblocked().empty());
}

}  // namespace
