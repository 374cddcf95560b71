// The lock file, the status files and the snapshots, on a real work directory.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "controller/server/wubstat.h"
#include "tests/controller/model_support.h"
#include "tests/support/daemon_log.h"
#include "tests/support/support.h"

namespace {

using modeltest::addInstance;
using modeltest::addNew;

// Reads the file byte for byte. A file that cannot be opened gives an empty string, just as an
// empty one does, so tests that care about absence ask the filesystem instead.
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Counts matching lines, whatever their level; a line holding the text twice counts once. The scan
// does not stop at the first hit because the caller may want the count.
bool logged(const kivtest::DaemonLog &log, const std::string &text, int *count = nullptr)
{
    int n = 0;
    for (const auto &[level, line] : log.lines())
        if (line.find(text) != std::string::npos)
            n++;
    if (count != nullptr)
        *count = n;
    return n > 0;
}

// The replaceable sleep: counts the polls and runs a step per poll.
int sleeps = 0;
// Receives the number of polls so far, starting at 1, and runs before the poller wakes up, which
// lets a test change the lock file between two looks at it.
std::function<void(int)> onSleep;
// Returns at once, so waiting for a lock costs no real time. The requested duration is ignored;
// tests measure the wait in polls.
int fakeSleep(int)
{
    ++sleeps;
    if (onSleep)
        onSleep(sleeps);
    return 0;
}

// Points the global work directory at a temporary path, fixes the host name and swaps the sleep
// function. All of these outlive a single test, so TearDown has to undo them.
class Status : public modeltest::Model {
protected:
    void SetUp() override
    {
        Model::SetUp();
        // Makes this host hosta, so the text of the lock file can be predicted: hosta, a colon and
        // the process ID.
        env_.set("VIRTUAL_HOSTNAME", "hosta");
        // Only names the path; the directory does not exist yet. WUB_WORKDIR points into this
        // string, so work_ must not be changed while it is in use.
        work_ = dir_.file("work");
        wub->WUB_WORKDIR = work_.data();
        sleeps = 0;
        onSleep = nullptr;
        kiv::server::statSleep = fakeSleep;
    }
    void TearDown() override
    {
        kiv::server::resetStatus();
        kiv::server::statSleep = _millisleep_;
        // The step may be a lambda that captured this fixture and must not outlast it.
        onSleep = nullptr;
        wub->WUB_WORKDIR = nullptr;
        Model::TearDown();
    }
    std::string statusDir() const { return work_ + "/kivsc"; }
    std::string lockPath() const { return statusDir() + "/#status.lock"; }
    // Sets up the lock of an earlier controller before stat_init runs. An existing lock file is
    // truncated, so the helper can be used again within a test.
    void plantLock(const std::string &content)
    {
        std::filesystem::create_directories(statusDir());
        // Sets the mode explicitly, since the umask might leave the new directory writable by the
        // group, and stat_init refuses such a directory.
        chmod(statusDir().c_str(), 0755);
        std::ofstream(lockPath()) << content;
    }
    // Writes the pending lists and stops the writer, so that the files can be read.
    void flush() { snapshot_finalize(); }

    kivtest::DaemonLog log_;
    kivtest::EnvGuard env_;
    std::string work_;
};

// No work directory is a valid setup: start and refresh report success without doing anything, and
// releasing a lock that was never taken must do no harm.
TEST_F(Status, WithoutWorkDirectoryNothingIsMade)
{
    wub->WUB_WORKDIR = nullptr;
    EXPECT_EQ(stat_init(), 0);
    EXPECT_EQ(getstatusdir(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(work_));
    EXPECT_EQ(refreshlock(), 0);
    releaselock();
}

// With no earlier lock there is nothing to wait for, hence no polls. Refreshing moves the
// modification time and leaves the text alone; a waiting controller watches for just that change.
TEST_F(Status, FreshStartTakesTheLockAndRefreshKeepsItsContent)
{
    ASSERT_EQ(stat_init(), 0);
    std::string mine = "hosta:" + std::to_string(getpid());
    EXPECT_EQ(slurp(lockPath()), mine);
    struct stat st;
    ASSERT_EQ(stat(lockPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(sleeps, 0);
    // Puts both times far in the past. A refresh within the same second as the creation could not
    // be told apart otherwise.
    struct timespec old[2] = {{1000, 0}, {1000, 0}};
    utimensat(AT_FDCWD, lockPath().c_str(), old, 0);
    EXPECT_EQ(refreshlock(), 0);
    ASSERT_EQ(stat(lockPath().c_str(), &st), 0);
    EXPECT_GT(st.st_mtime, 1000);
    EXPECT_EQ(slurp(lockPath()), mine);
    EXPECT_TRUE(logged(log_, "getlock: get lock file " + lockPath()));
    for (const char *d : {"host", "service", "serviceinstance"})
        EXPECT_TRUE(std::filesystem::is_directory(statusDir() + "/" + d)) << d;
    releaselock();
    EXPECT_FALSE(std::filesystem::exists(lockPath()));
}

// A holder on this host whose process is gone needs no waiting. HOSTA.example counts as hosta, so
// neither letter case nor the domain part matters in the comparison.
TEST_F(Status, DeadHolderOnThisHostIsTakenOverAtOnce)
{
    pid_t child = fork();
    // _exit keeps the child from running the exit handlers and flushing the buffers it inherited
    // from the test process.
    if (child == 0)
        _exit(0);
    // Reaping the child frees its process ID. As a zombie it would still exist for kill and look
    // alive.
    waitpid(child, nullptr, 0);
    plantLock("HOSTA.example:" + std::to_string(child));
    ASSERT_EQ(stat_init(), 0);
    EXPECT_EQ(sleeps, 0);
    EXPECT_TRUE(logged(log_, "getlock: last owner of lock file was on this host with pid <" + std::to_string(child)
                                 + ">; attempting to take over lock file"));
    EXPECT_EQ(slurp(lockPath()), "hosta:" + std::to_string(getpid()));
}

// A holder that leaves the file alone is taken for dead after six unchanged polls,
// whether it names another host or a live process of this one.
TEST_F(Status, SilentHolderIsTakenOverAfterSixPolls)
{
    // Another host, process 1 of this host, which is alive, and text that names no holder at all:
    // each has to cost the same six polls.
    for (std::string content : {std::string("otherhost:4242"), std::string("hosta:1"), std::string("garbage")}) {
        SCOPED_TRACE(content);
        // Forgets the previous round's start, so that stat_init goes through the lock again within
        // the same process.
        kiv::server::resetStatus();
        sleeps = 0;
        plantLock(content);
        ASSERT_EQ(stat_init(), 0);
        EXPECT_EQ(sleeps, 6);
        EXPECT_EQ(slurp(lockPath()), "hosta:" + std::to_string(getpid()));
    }
    EXPECT_TRUE(logged(log_, "getlock: previous dakkd ran on another host otherhost, let's give it some time"));
    EXPECT_TRUE(logged(log_, "getlock: previous kivsc appears to be dead; attempting to take over lock file"));
}

// A holder this process may not signal, a live process of another user, is alive
// too: it is waited for, never taken for gone.
TEST_F(Status, HolderOfAnotherUserIsWaitedFor)
{
    // Root may signal any process, so the start runs as an unprivileged user.
    bool root = geteuid() == 0;
    // The work directory is made here and handed over below, because the unprivileged child could
    // not create it inside the test's own directory.
    std::filesystem::create_directories(work_);
    if (root) {
        // Mode 0711 lets the other user pass through the temporary directory to work_ without
        // being able to list it.
        ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
        ASSERT_EQ(chown(work_.c_str(), 65534, 65534), 0);
    }
    // The user change cannot be taken back, so it happens in a child. The start's state stays
    // there as well, and the parent sees only the exit code, the log and the lock file.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: once the user ID is given up, the process may no longer change its
        // group.
        if (root && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(2);
        // Planted by the child so that the status directory belongs to the user who starts;
        // stat_init insists on that.
        plantLock("hosta:1");
        if (stat_init() != 0)
            _exit(3);
        // Six polls give 0. Other counts are shifted by 10 to stay clear of codes 2 and 3, and
        // capped so that the result, at most 110, fits an exit status: no polls at all gives 10.
        _exit(sleeps == 6 ? 0 : 10 + std::min(sleeps, 100));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no user change, 3: start failed, 10+: polls";
    // That line belongs to the immediate takeover of a dead process, so its absence shows that the
    // holder was not taken for gone.
    EXPECT_FALSE(logged(log_, "last owner of lock file"));
    EXPECT_TRUE(logged(log_, "getlock: previous kivsc appears to be dead; attempting to take over lock file"));
    // The child ended through _exit without releasing the lock, so its entry is still there to be
    // read.
    EXPECT_EQ(slurp(lockPath()), "hosta:" + std::to_string(child));
}

// The count of unchanged polls starts over whenever the file's time moves: ten polls with a
// refresh and six silent ones make 16.
TEST_F(Status, RefreshingHolderKeepsTheNewControllerWaiting)
{
    plantLock("otherhost:4242");
    // The holder refreshes during the first ten polls, then goes silent.
    onSleep = [this](int n) {
        if (n <= 10) {
            // Each step sets a different second, 2001, 2002 and so on, so every poll sees a new
            // time.
            struct timespec t[2] = {{2000 + n, 0}, {2000 + n, 0}};
            utimensat(AT_FDCWD, lockPath().c_str(), t, 0);
        }
    };
    ASSERT_EQ(stat_init(), 0);
    EXPECT_EQ(sleeps, 16);
    int count = 0;
    EXPECT_TRUE(logged(log_, "getlock: another kivsc is accessing lock file; waiting...", &count));
    // The waiting message appears once for the whole wait, not once per poll.
    EXPECT_EQ(count, 1);
}

// A lock that disappears during the wait ends it at once; the six silent polls are not sat out.
TEST_F(Status, LockRemovedWhileWaitingIsTakenAtTheNextPoll)
{
    plantLock("otherhost:4242");
    onSleep = [this](int) { unlink(lockPath().c_str()); };
    ASSERT_EQ(stat_init(), 0);
    EXPECT_EQ(sleeps, 1);
    EXPECT_EQ(slurp(lockPath()), "hosta:" + std::to_string(getpid()));
}

// A link in place of the lock file is neither followed nor replaced. The start fails, and the file
// it points to keeps its content.
TEST_F(Status, SymbolicLinkAsLockFileEndsTheStart)
{
    std::filesystem::create_directories(statusDir());
    std::string target = dir_.write("target", "keep me");
    ASSERT_EQ(symlink(target.c_str(), lockPath().c_str()), 0);
    EXPECT_EQ(stat_init(), -1);
    EXPECT_EQ(slurp(target), "keep me");
    EXPECT_TRUE(logged(log_, "getlock: failed to open existing lock file <" + lockPath() + ">"));
}

// Plants one fault at a time and clears it before the next. The checks come before the lock is
// taken, so a refused start leaves no lock file behind.
TEST_F(Status, WorkDirectoryChecks)
{
    // A plain file where the status directory belongs.
    std::filesystem::create_directories(work_);
    std::ofstream(statusDir()) << "x";
    EXPECT_EQ(stat_init(), -1);
    EXPECT_TRUE(logged(log_, "stat_init: " + statusDir() + " exists, but is not a directory"));
    std::filesystem::remove(statusDir());

    // A status directory others may write into hands them the lock and the records.
    std::filesystem::create_directories(statusDir());
    // chmod is not subject to the umask, so the directory really ends up writable by everyone.
    chmod(statusDir().c_str(), 0777);
    EXPECT_EQ(stat_init(), -1);
    EXPECT_TRUE(logged(log_, "stat_init: " + statusDir() + " must be a directory of this user, not writable by others"));
    EXPECT_FALSE(std::filesystem::exists(lockPath()));

    // The same for an object directory, and a link in its place.
    chmod(statusDir().c_str(), 0755);
    std::filesystem::create_directories(statusDir() + "/service");
    // Write permission for the group alone is enough to be refused.
    chmod((statusDir() + "/service").c_str(), 0775);
    EXPECT_EQ(stat_init(), -1);
    EXPECT_TRUE(logged(log_, "stat_init: " + statusDir() + "/service must be a directory of this user"));
    std::filesystem::remove(statusDir() + "/service");
    // An earlier start may already have made this directory, and the link can only be created at a
    // free path.
    std::filesystem::remove_all(statusDir() + "/host");
    std::filesystem::create_directories(dir_.file("elsewhere"));
    std::filesystem::create_directory_symlink(dir_.file("elsewhere"), statusDir() + "/host");
    EXPECT_EQ(stat_init(), -1);
    EXPECT_TRUE(logged(log_, "stat_init: " + statusDir() + "/host must be a directory of this user"));
    EXPECT_FALSE(std::filesystem::exists(lockPath()));
    // Nothing was written through the link, although the directory behind it belongs to this user.
    EXPECT_TRUE(std::filesystem::is_empty(dir_.file("elsewhere")));
}

TEST_F(Status, WorkDirectoryPathLength)
{
    // 1017 characters are accepted, 1018 refused.
    for (size_t length : {1017u, 1018u}) {
        // The first length starts successfully, so its state has to be dropped before the second
        // is tried.
        kiv::server::resetStatus();
        std::string path = dir_.path();
        while (path.size() < length) {
            // Path components are kept to 200 characters because common filesystems limit a name
            // to 255. The 1 is for the slash; the loop condition keeps the subtraction from
            // wrapping.
            size_t part = std::min<size_t>(200, length - path.size() - 1);
            // With just one character to go there is no room for a slash and a name, so the last
            // component grows instead: 1016 characters become 1017 by the added x.
            if (part == 0) {
                path += "x";
                break;
            }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
            path += "/" + std::string(part, 'd');
#pragma GCC diagnostic pop
        }
        ASSERT_EQ(path.size(), length);
        std::filesystem::create_directories(path);
        std::string p = path;
        wub->WUB_WORKDIR = p.data();
        // 1017 characters plus the 6 of /kivsc give 1023, the limit named in the log message; one
        // more is refused.
        EXPECT_EQ(stat_init(), length == 1017 ? 0 : -1) << length;
        // p ends with this iteration, so the global pointer goes back to the fixture's string
        // first.
        wub->WUB_WORKDIR = work_.data();
    }
    EXPECT_TRUE(logged(log_, "stat_init: length of working directory path is too long, must be within 1023 characters"));
}

// ---- Status files -----------------------------------------------------------------------

TEST_F(Status, RecordsRoundTripThroughAStatusFile)
{
    std::string path = dir_.file("status");
    DLogHandle *h = nullptr;
    ASSERT_EQ(mkstatusfile(path.c_str(), &h, nullptr), 0);
    // The quote and the line break would end a field or a record if they were written raw, so they
    // test the escaping. The strings are allocated because clearHostStatRecord releases them at
    // the end.
    HostStatRecord a{strdup("svc\"1"), strdup("h1"), strdup("X86_64"), 10, 2, 20, 30, 1, strdup("cont\nainer")};
    // Null strings have no form of their own in the file and come back as empty ones.
    HostStatRecord b{strdup("svc1"), strdup("h2"), nullptr, 1, 0, 2, 3, 0, nullptr};
    EXPECT_EQ(writeHostStatRecord(h, &a), 0);
    EXPECT_EQ(writeHostStatRecord(h, &b), 0);
    // Closed before the file is looked at, so that everything written has reached it.
    ASSERT_EQ(dak_closedlog(h), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(slurp(path).substr(0, 3), "#4 ");

    int when = 0;
    // Hands back the time from the header line along with the handle, which then stands at the
    // first record.
    ASSERT_EQ(openstatusfile(path.c_str(), &h, &when, nullptr), 0);
    EXPECT_GT(when, 0);
    HostStatRecord r{};
    ASSERT_EQ(readHostStatRecord(h, &r), 0);
    EXPECT_STREQ(r.serviceName, "svc\"1");
    EXPECT_STREQ(r.cleanupContainerId, "cont\nainer");
    EXPECT_EQ(r.updateTime, 10);
    EXPECT_EQ(r.cleanupState, 2);
    EXPECT_EQ(r.cleanupRequestTime, 20);
    EXPECT_EQ(r.secondTime, 30);
    EXPECT_EQ(r.blockedInSupervisor, 1);
    // Releases the strings of the first record before r is filled again.
    clearHostStatRecord(&r);
    ASSERT_EQ(readHostStatRecord(h, &r), 0);
    EXPECT_STREQ(r.hostName, "h2");
    EXPECT_STREQ(r.hostType, "");
    EXPECT_STREQ(r.cleanupContainerId, "");
    clearHostStatRecord(&r);
    // 34 marks the end of the records, in contrast to 33 for a line that cannot be read, so a
    // reader can skip bad lines and still know when to stop.
    EXPECT_EQ(readHostStatRecord(h, &r), 34);
    dak_closedlog(h);
    clearHostStatRecord(&a);
    clearHostStatRecord(&b);
}

// A usable header needs both the #4 mark and a time. The three texts have neither, only the mark,
// and numbers without the hash sign; each gives 33 and a null handle.
TEST_F(Status, BadHeadersAndRecordsAreRefused)
{
    DLogHandle *h = nullptr;
    for (const char *text : {"", "#4\n", "4 100\n"}) {
        std::string path = dir_.write("bad", text);
        EXPECT_EQ(openstatusfile(path.c_str(), &h, nullptr, nullptr), 33) << text;
        EXPECT_EQ(h, nullptr);
    }
    // The second record has two numbers ahead of the container ID where three are expected. The
    // comment line is passed over without a result of its own.
    std::string path = dir_.write("s", "#4 100\n"
                                        "# a comment\n"
                                        " \"svc1\" 1 10 20 30 \"c1\" 1 2 3\n"
                                        " \"svc1\" 2 10 20 \"c1\" 1 2 3\n"
                                        " \"svc1\" 3 11 21 31 \"\" 4 5 6\n");
    ASSERT_EQ(openstatusfile(path.c_str(), &h, nullptr, nullptr), 0);
    ServiceInstanceUsageRecord r{};
    ASSERT_EQ(readServiceInstanceUsageRecord(h, &r), 0);
    EXPECT_EQ(r.index, 1);
    EXPECT_EQ(r.usageCounter2Total, 30);
    EXPECT_EQ(r.usageCounter2Last, 3);
    clearServiceInstanceUsageRecord(&r);
    // The bad line is consumed as a whole, so the next read starts cleanly at index 3 instead of
    // in the middle of a record.
    EXPECT_EQ(readServiceInstanceUsageRecord(h, &r), 33);
    // A failed read leaves no strings behind, so the record can be used again without being
    // cleared.
    EXPECT_EQ(r.serviceName, nullptr);
    ASSERT_EQ(readServiceInstanceUsageRecord(h, &r), 0);
    EXPECT_EQ(r.index, 3);
    EXPECT_STREQ(r.lastContainerId, "");
    clearServiceInstanceUsageRecord(&r);
    EXPECT_EQ(readServiceInstanceUsageRecord(h, &r), 34);
    dak_closedlog(h);

    // A host record with four numbers is skipped the same way.
    path = dir_.write("h", "#4 100\n \"svc1\" \"h1\" \"t\" 1 2 3 4 \"c\"\n");
    ASSERT_EQ(openstatusfile(path.c_str(), &h, nullptr, nullptr), 0);
    HostStatRecord hr{};
    EXPECT_EQ(readHostStatRecord(h, &hr), 33);
    EXPECT_EQ(readHostStatRecord(h, &hr), 34);
    dak_closedlog(h);
}

// A status.tmp left by a crash is replaced; a link there fails the write and stays,
// its target untouched.
TEST_F(Status, TemporaryFileRule)
{
    std::string tmp = dir_.write("status.tmp", "stale");
    DLogHandle *h = nullptr;
    // The optional text ends up at the end of the header line.
    ASSERT_EQ(mkstatusfile(tmp.c_str(), &h, "text"), 0);
    dak_closedlog(h);
    EXPECT_EQ(slurp(tmp).substr(0, 3), "#4 ");
    EXPECT_NE(slurp(tmp).find(" text\n"), std::string::npos);

    std::string target = dir_.write("target", "keep me");
    // symlink fails on an existing path, so the file just written has to go first.
    unlink(tmp.c_str());
    ASSERT_EQ(symlink(target.c_str(), tmp.c_str()), 0);
    // The failure is reported as 31 with a null handle, so there is nothing to close.
    EXPECT_EQ(mkstatusfile(tmp.c_str(), &h, nullptr), 31);
    EXPECT_EQ(h, nullptr);
    EXPECT_TRUE(std::filesystem::is_symlink(tmp));
    EXPECT_EQ(slurp(target), "keep me");
}

// ---- Snapshots ----------------------------------------------------------------------------

wub_hostStat_t *noteHost(wub_service_t *s, const char *host, int state, time_t when)
{
    // Zeroed memory leaves the fields not set here null, such as the container ID that one test
    // fills in through the returned pointer.
    auto *st = static_cast<wub_hostStat_t *>(std::calloc(1, sizeof(wub_hostStat_t)));
    st->host = strdup(host);
    st->type = strdup("X86_64");
    st->cleanupState = state;
    st->lastStartTime = when;
    hashinstall(s->hostStats, host, st);
    return st;
}

TEST_F(Status, NewerListReplacesAnUnwrittenOneAndKindsAreWrittenTogether)
{
    wub_service_t *s = addNew({});
    ASSERT_EQ(stat_init(), 0);
    // Writes what the start handed over and stops the writer. The lists made next therefore stay
    // pending until the thread is started again.
    flush();
    noteHost(s, "h1", 0, 100);
    host_stat_snapshot();
    s->updateTime = 777;
    service_stat_snapshot();
    noteHost(s, "h2", 0, 200);
    // The list with h1 is still unwritten and is replaced by this one, which holds both hosts. The
    // service list is of another kind and has to survive that.
    host_stat_snapshot();
    ASSERT_EQ(startSnapshotThread(), 0);
    EXPECT_EQ(checkSnapshot(), 1);
    flush();
    std::string host = slurp(statusDir() + "/host/status");
    EXPECT_NE(host.find("\"h1\""), std::string::npos);
    EXPECT_NE(host.find("\"h2\""), std::string::npos);
    // One header and one line for each of the two hosts; writing both lists would have left h1 in
    // twice.
    EXPECT_EQ(std::count(host.begin(), host.end(), '\n'), 3);
    EXPECT_NE(slurp(statusDir() + "/service/status").find(" \"svc1\" 777\n"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(statusDir() + "/host/status.tmp"));
}

// The obstacle is a directory where the temporary file belongs, which stops the write even for
// root, as file permissions would not.
TEST_F(Status, FailedWriteIsLoggedAndRetriedAtTheNextHandOver)
{
    wub_service_t *s = addNew({});
    ASSERT_EQ(stat_init(), 0);
    flush();
    std::string tmp = statusDir() + "/host/status.tmp";
    // Removes the file written at the start, so that its absence later proves that the failed
    // write put nothing in place.
    std::filesystem::remove(statusDir() + "/host/status");
    std::filesystem::create_directory(tmp);
    noteHost(s, "h1", 0, 100);
    host_stat_snapshot();
    ASSERT_EQ(startSnapshotThread(), 0);
    flush();
    EXPECT_TRUE(logged(log_, "write_hoststat_snapshot: failed to create host status temporary file " + tmp));
    EXPECT_FALSE(std::filesystem::exists(statusDir() + "/host/status"));
    EXPECT_TRUE(std::filesystem::is_directory(tmp));

    std::filesystem::remove(tmp);
    // flush stopped the writer, so it is started again. The host list is not handed over anew:
    // only a service list follows, and the kept host list has to be written along with it.
    ASSERT_EQ(startSnapshotThread(), 0);
    EXPECT_EQ(checkSnapshot(), 1);
    service_stat_snapshot();
    flush();
    EXPECT_NE(slurp(statusDir() + "/host/status").find("\"h1\""), std::string::npos);
}

// Writes the figures of an instance, wipes them in memory and starts again, so the values checked
// at the end can only come from the file.
TEST_F(Status, InstanceSnapshotAndRecovery)
{
    wub_service_t *s = addNew({});
    wub_serviceInstance_t *si = addInstance(s, INSTANCE_RUN);
    si->rusage.usage.usageTimeTotal = 15;
    si->rusage.usage.usageCounter1Total = 7;
    si->rusage.detail = strdup("C1");
    si->rusage.counter1 = 15;
    ASSERT_EQ(stat_init(), 0);
    serviceInstance_stat_snapshot();
    flush();
    // Stands in for the end of the controller: the next stat_init behaves like a new start and
    // recovers from the files.
    kiv::server::resetStatus();

    si->rusage.usage.usageTimeTotal = 0;
    si->rusage.usage.usageCounter1Total = 0;
    std::free(si->rusage.detail);
    si->rusage.detail = nullptr;
    si->rusage.counter1 = 0;
    si->rusage.usage.usageGauge1 = 3.0f;
    ASSERT_EQ(stat_init(), 0);
    EXPECT_EQ(si->rusage.usage.usageTimeTotal, 15);
    EXPECT_EQ(si->rusage.usage.usageCounter1Total, 7);
    EXPECT_STREQ(si->rusage.detail, "C1");
    EXPECT_EQ(si->rusage.counter1, 15);
    EXPECT_FLOAT_EQ(si->rusage.usage.usageGauge1, -1.0f);
    EXPECT_EQ(si->rusage.usage.usageLevel, -1);
}

TEST_F(Status, HostRecovery)
{
    wub_service_t *s = addNew({});
    // h1 is already known with time 50, so the record in the file has to update this entry to 90
    // instead of adding a second one.
    noteHost(s, "h1", 0, 50);
    std::filesystem::create_directories(statusDir() + "/host");
    std::ofstream(statusDir() + "/host/status") << "#4 100\n"
                                                   " \"svc9\" \"h1\" \"t\" 1 2 3 4 0 \"\"\n"
                                                   " \"svc1\" \"h1\" \"t\" 90 2 3 4 1 \"cc\"\n"
                                                   " \"svc1\" \"h2\" \"t\" 91 0 3 4 0 \"\"\n"
                                                   " \"svc1\" \"h3\" \"t\" 92 3 3 4 0 \"\"\n";
    chmod(statusDir().c_str(), 0755);
    chmod((statusDir() + "/host").c_str(), 0755);
    ASSERT_EQ(stat_init(), 0);
    EXPECT_TRUE(logged(log_, "recoverHostStat: the service svc9 has been removed"));
    EXPECT_TRUE(logged(log_, "host_recover: failed to recover host record at line 2 of file"));
    auto *h1 = static_cast<wub_hostStat_t *>(hashlookup(s->hostStats, "h1"));
    ASSERT_NE(h1, nullptr);
    EXPECT_EQ(h1->lastStartTime, 90);
    EXPECT_STREQ(h1->cleanupContainerId, "cc");
    EXPECT_EQ(h1->blocked, 1);
    ASSERT_NE(hashlookup(s->hostStats, "h3"), nullptr);
    // The number after the time is the cleanup state. h1 has 2 and is queued for cleanup again,
    // while h2 with 0 and h3 with 3 are not.
    ASSERT_EQ(s->cleanupHosts->count, 1);
    EXPECT_STREQ(static_cast<char *>(visitLink(s->cleanupHosts)), "h1");
    // The file written after recovery shows the merged state: h1 once, and nothing left of svc9.
    flush();
    std::string file = slurp(statusDir() + "/host/status");
    size_t first = file.find("\"h1\"");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(file.find("\"h1\"", first + 1), std::string::npos);
    EXPECT_EQ(file.find("svc9"), std::string::npos);
}

// A cleanup that has run on a host leaves no trace of the host in the next snapshot.
TEST_F(Status, AHostWhoseCleanupSucceededLeavesTheHostSnapshot)
{
    modeltest::Def d;
    d.cleanup = "/bin/true";
    wub_service_t *s = addNew(d);
    ASSERT_EQ(stat_init(), 0);
    flush();
    // h1 has a cleanup under way in container k1, while h2 has none and shows that only the
    // finished host is dropped.
    noteHost(s, "h1", 2, 100)->cleanupContainerId = strdup("k1");
    noteHost(s, "h2", 0, 200);
    // The records live on the stack and borrow literals, so the handler may neither free nor keep
    // them. The host name and the container ID lead it to the entry of h1.
    wub_container_t holder{};
    holder.id = const_cast<char *>("k1");
    dak_container_t record{};
    record.hostName = const_cast<char *>("h1");
    holder.container = &record;
    containerstatechg end{};
    end.containerId = const_cast<char *>("k1");
    end.state = DAK_CONTAINER_FINISH;
    handleCleanupExecutionResult(&holder, &end);
    // The test takes no host snapshot itself. h2 was noted after the last write, so its presence
    // in the file shows that the handler handed over a new list.
    ASSERT_EQ(startSnapshotThread(), 0);
    flush();
    std::string host = slurp(statusDir() + "/host/status");
    EXPECT_EQ(host.find("\"h1\""), std::string::npos) << host;
    EXPECT_NE(host.find("\"h2\""), std::string::npos) << host;
}

}  // namespace
