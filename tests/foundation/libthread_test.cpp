/*
 * Exercises the thread, environment, string, logging allocation and safe rename helpers against
 * the real system. Event and thread checks run a second thread and join it before reading what it
 * left. Log checks open the log first and then capture standard error, so the expected text is
 * compared with what was really written. The rename checks work in a temporary directory and read
 * the target back; some also hook the directory sync through a spy whose records are static and
 * therefore reset for each new spy.
 */
#include "foundation/libthread.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/libsyslog.h"
#include "tests/support/support.h"

namespace {
// The daemon log opened on standard error for the scope of a test.
struct LogOnStderr {
    LogOnStderr() { dak_openlog("wub", nullptr, 1, "LOG_WARNING"); }
    ~LogOnStderr() { dak_closelog(); }
};
}  // namespace

TEST(Event, TriggersCoalesceIntoOnePendingSignal)
{
    sem_t ev;
    ASSERT_EQ(dak_event_create(&ev), 0);
    EXPECT_EQ(dak_event_trigger(&ev), 0);
    EXPECT_EQ(dak_event_trigger(&ev), 0);
    EXPECT_EQ(dak_event_wait(&ev), 0);  // returns at once

    // Atomic because the waiter writes it while this thread reads it.
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        dak_event_wait(&ev);
        woke = true;
    });
    // Gives a wrongly kept second signal time to wake the waiter. A slow thread start cannot fail
    // the check, since woke is still false then.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(woke.load()) << "second wait must still block";
    // Must come before the join, which would otherwise wait forever on a blocked thread.
    dak_event_trigger(&ev);
    waiter.join();
    EXPECT_TRUE(woke.load());
    // Only after the join, when no thread can still be waiting on the semaphore.
    dak_event_destroy(&ev);
}

TEST(ThreadWrappers, ThreadAndKeyRoundTrip)
{
    pthread_key_t key;
    ASSERT_EQ(dak_tls_init(&key), 0);
    int v = 7;
    EXPECT_EQ(dak_tls_set(key, &v), 0);
    pthread_t tid;
    // Carries the key into the thread and the value it saw back out. seen starts as the non-null
    // pointer 1, so a null afterwards proves that dak_tls_get wrote it.
    struct Arg {
        pthread_key_t key;
        void *seen;
    } arg{key, reinterpret_cast<void *>(1)};
    // The lambda captures nothing, so it converts to a plain function pointer and has to get its
    // state through arg. arg lives on this stack, so the join below must come before the test
    // ends.
    ASSERT_EQ(dak_thread_create(&tid, [](void *p) -> void * {
        auto *a = static_cast<Arg *>(p);
        dak_tls_get(a->key, &a->seen);
        return p;
    }, &arg), 0);
    void *res = nullptr;
    // The join also makes the thread's write to arg.seen visible here.
    EXPECT_EQ(dak_thread_join(tid, &res), 0);
    EXPECT_EQ(res, &arg);
    EXPECT_EQ(arg.seen, nullptr);  // the other thread has no value of its own
    void *mine = nullptr;
    EXPECT_EQ(dak_tls_get(key, &mine), 0);
    EXPECT_EQ(mine, &v);
    EXPECT_EQ(dak_tls_destroy(key), 0);
}

TEST(PutEnv, SettingTwiceKeepsTheNewValue)
{
    kivtest::EnvGuard env;
    // Starts without the variable, so the first call adds it and the second one replaces it.
    env.unset("KIV_PUTENV_T");
    ASSERT_EQ(put_env("KIV_PUTENV_T", "one"), 0);
    EXPECT_STREQ(getenv("KIV_PUTENV_T"), "one");
    ASSERT_EQ(put_env("KIV_PUTENV_T", "two"), 0);
    EXPECT_STREQ(getenv("KIV_PUTENV_T"), "two");
    ASSERT_EQ(put_env("KIV_PUTENV_TX", "other"), 0);  // a longer name is another variable
    EXPECT_STREQ(getenv("KIV_PUTENV_T"), "two");
}

TEST(StrLwr, LowersLettersOnly)
{
    // A writable array, since the letters are changed in place and the same pointer comes back.
    char s[] = "AbC123-Z";
    EXPECT_EQ(strlwr(s), s);
    EXPECT_STREQ(s, "abc123-z");
    EXPECT_EQ(strlwr(nullptr), nullptr);
}

TEST(NullSafeLength, NullAndEmptyAreZero)
{
    EXPECT_EQ(kiv::nstrlen(nullptr), 0u);
    EXPECT_EQ(kiv::nstrlen(""), 0u);
    EXPECT_EQ(kiv::nstrlen("abc"), 3u);
}

TEST(LogAlloc, FailureIsLoggedWithTheCaller)
{
    // Fixes the time printed in the log line, so the pattern below can spell it out.
    kivtest::FakeClock clock(kivtest::utc(2026, 12, 14, 16, 0, 0));
    LogOnStderr log;
    // The request that follows is 2^30 times 2^30 = 2^60 bytes. That product still fits a 64-bit
    // size_t, so it is the allocation that fails and not the multiplication.
    kivtest::StderrCapture cap;
    // The allocation of a huge count fails.
    void *p = log_calloc(1 << 30, 1 << 30, "tcaller");
    std::string out = cap.take();
    EXPECT_EQ(p, nullptr);
    // The sanitizer may report the failed allocation on standard error too: the log
    // line is the last one.
    ASSERT_FALSE(out.empty());
    // Starting at size - 2 skips the newline that ends the last line. For "a\nb\n" the search
    // starts at index 2 and finds the newline at 1, so the last line is "b\n". With no earlier
    // newline the whole text is taken.
    size_t start = out.rfind('\n', out.size() - 2);
    std::string last = out.substr(start == std::string::npos ? 0 : start + 1);
    // The two bracketed numbers change from run to run and are matched as digits only. 1073741824
    // is 1 << 30, and regex_match needs the whole line to fit, its newline included.
    std::regex line(R"(2026-12-14 16:00:00\.000 UTC ERROR \[\d+:\d+\] )"
                    R"(tcaller:calloc\(\) failed for count 1073741824 size 1073741824\n)");
    EXPECT_TRUE(std::regex_match(last, line)) << out;
    void *q = log_malloc(16, "ok");
    EXPECT_NE(q, nullptr);
    // The block may move, so the result replaces q and only the new pointer is freed.
    q = log_realloc(q, 32, "ok");
    EXPECT_NE(q, nullptr);
    free(q);
}

TEST(SafeRename, MissingSourceFailsAndLeavesTarget)
{
    kivtest::TempDir d;
    std::string target = d.write("t", "keep");
    EXPECT_EQ(saferename(d.file("missing").c_str(), target.c_str()), -1);
    EXPECT_EQ(kivtest::readFile(target), "keep");
}

TEST(SafeRename, PlainRenameSucceedsSilently)
{
    kivtest::TempDir d;
    std::string src = d.write("s", "new");
    std::string target = d.write("t", "old");
    LogOnStderr log;
    kivtest::StderrCapture cap;
    EXPECT_EQ(saferename(src.c_str(), target.c_str()), 0);
    // A rename that works at the first try logs nothing, unlike one that needed retries.
    EXPECT_EQ(cap.take(), "");
    EXPECT_EQ(kivtest::readFile(target), "new");
    EXPECT_FALSE(std::filesystem::exists(src));
}

namespace {
// What saferename hands the directory sync: the directory each call syncs, and
// whether the rename had already happened then.
struct DirSyncSpy {
    // The hook is a plain function pointer without a context argument, so its records have to be
    // static. Only one spy can be in use at a time.
    static inline std::vector<std::string> dirs;
    static inline std::vector<bool> renamedBefore;
    static inline std::string target;
    static inline bool fail = false;

    DirSyncSpy(const std::string &t, bool failing)
    {
        // The statics outlive each spy, so leftovers of the previous one are dropped before the
        // hook is set.
        dirs.clear();
        renamedBefore.clear();
        target = t;
        fail = failing;
        kiv::setDirSync(&sync);
    }
    ~DirSyncSpy() { kiv::setDirSync(nullptr); }

    static int sync(int fd)
    {
        std::error_code ec;
        // The link under /proc/self/fd names the directory behind the descriptor. With ec a failed
        // lookup yields an empty path instead of an exception.
        dirs.push_back(std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec));
        // The tests write "old" or nothing to the target and "new" to the source, so reading "new"
        // here means the rename is done.
        renamedBefore.push_back(kivtest::readFile(target) == "new");
        if (fail) {
            // The caller reports errno, so the test can look for this error's text in the log.
            errno = EIO;
            return -1;
        }
        return fsync(fd);
    }
};
}  // namespace

TEST(SafeRename, TheTargetsDirectoryIsSyncedAfterTheRename)
{
    kivtest::TempDir d;
    std::string sub = d.path() + "/sub";
    std::filesystem::create_directories(sub);
    // The kernel reports the resolved path, so the expected one must have its symbolic links
    // resolved too.
    std::string real = std::filesystem::canonical(sub);
    struct {
        const char *name;
        bool relative;
    } cases[] = {{"absolute", false}, {"relative", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are written anew for each case, because the rename of the previous one used
        // up the source and left "new" in the target.
        std::string src = d.write("sub/s", "new");
        std::string target = d.write("sub/t", "old");
        auto cwd = std::filesystem::current_path();
        if (c.relative)
            std::filesystem::current_path(sub);
        // The spy gets the absolute path, which it can read from whatever directory is current.
        DirSyncSpy spy(target, false);
        LogOnStderr log;
        kivtest::StderrCapture cap;
        int rc = c.relative ? saferename("s", "t") : saferename(src.c_str(), target.c_str());
        // Restored before the checks, so the second case does not leave the process inside the
        // temporary directory.
        std::filesystem::current_path(cwd);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(cap.take(), "");
        EXPECT_EQ(DirSyncSpy::dirs, std::vector<std::string>{real});
        EXPECT_EQ(DirSyncSpy::renamedBefore, std::vector<bool>{true});
        EXPECT_EQ(kivtest::readFile(target), "new");
    }
    // A rename that fails syncs nothing.
    DirSyncSpy spy(d.file("sub/t"), false);
    // The spy just created has emptied the records, so a sync seen now could only come from this
    // call.
    EXPECT_EQ(saferename(d.file("missing").c_str(), d.file("sub/t").c_str()), -1);
    EXPECT_TRUE(DirSyncSpy::dirs.empty());
}

TEST(SafeRename, AFailedDirectorySyncIsAWarningOnly)
{
    kivtest::TempDir d;
    std::string src = d.write("s", "new");
    std::string target = d.write("t", "old");
    DirSyncSpy spy(target, true);
    LogOnStderr log;
    kivtest::StderrCapture cap;
    // The rename itself is done by the time the sync fails, so the result is still 0.
    EXPECT_EQ(saferename(src.c_str(), target.c_str()), 0);
    std::string out = cap.take();
    EXPECT_EQ(kivtest::readFile(target), "new");
    EXPECT_EQ(DirSyncSpy::dirs.size(), 1u);
    EXPECT_NE(out.find(" WARN ["), std::string::npos) << out;
    EXPECT_NE(out.find("] saferename: failed to sync directory " + d.path() + " (" +
                       strerror(EIO) + ")\n"),
              std::string::npos)
        << out;
}

TEST(SafeRename, BusyTargetIsRetriedUntilFree)
{
    kivtest::TempDir d;
    std::string src = d.write("s", "new");
    std::string target = d.file("t");
    // A non-empty directory at the target makes rename fail until it is removed.
    d.write("t/inner", "x");
    LogOnStderr log;
    kivtest::StderrCapture cap;
    // The directory goes only once the first failure is logged, well within the
    // 100 ms pause before the next attempt.
    std::thread remover([&] {
        // Bounds the wait to 5000 rounds of at least 1 ms, about 5 s; after that the directory is
        // removed anyway.
        for (int i = 0; i < 5000; i++) {
            // Descriptor 2 leads to the capture at this point, so this reads what has been logged
            // so far without taking it.
            if (kivtest::readFile("/proc/self/fd/2").find("saferename: failed to rename file") != std::string::npos)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::filesystem::remove_all(target);
    });
    int rc = saferename(src.c_str(), target.c_str());
    remover.join();
    std::string out = cap.take();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(kivtest::readFile(target), "new");
    std::vector<std::string> lines;
    // Splits at each newline and keeps the text before it: "a\nb\n" gives "a" and "b".
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(out.substr(at, nl - at));
    // Normally the first retry succeeds; on a loaded machine the remover may miss the
    // 100 ms pause, so each further failure must be logged and counted in the warning.
    ASSERT_GE(lines.size(), 2u) << out;
    // The last line is the warning and those before it are failures: two lines mean one failure
    // and "after 1 attempts".
    size_t failures = lines.size() - 1;
    for (size_t i = 0; i < failures; i++) {
        EXPECT_NE(lines[i].find(" ERROR ["), std::string::npos) << out;
        EXPECT_NE(lines[i].find("] saferename: failed to rename file " + src + " to " + target + " ("),
                  std::string::npos)
            << out;
    }
    EXPECT_NE(lines.back().find(" WARN ["), std::string::npos) << out;
    EXPECT_NE(lines.back().find("] saferename: rename() succeeded after " + std::to_string(failures) + " attempts"),
              std::string::npos)
        << out;
}
