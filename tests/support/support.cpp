/*
 * Lets tests control files, environment variables, standard error, time and child processes.
 * TempDir, EnvGuard, StderrCapture and FakeClock undo their change in the destructor, so nested
 * guards unwind in reverse order. runProbe marks the environment with the probe test's name and
 * executes a binary filtered to that test; inProbe looks for the mark in the child. selfExe and
 * setGroupIdCopy supply the binary to run, and otherGroup a group for the copy.
 */
#include "tests/support/support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "foundation/clock.h"

namespace kivtest {

TempDir::TempDir()
{
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kivtest.XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir()
{
    std::error_code ec;
    // A test may have taken away the owner's access to the directory, which would stop the
    // removal. The error_code forms keep the destructor from throwing.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string &name, const std::string &content) const
{
    std::string p = file(name);
    // name may contain subdirectories, which are created here.
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream out(p, std::ios::binary);
    out << content;
    return p;
}

EnvGuard::~EnvGuard()
{
    // Newest first, so a variable changed twice ends at its first value: with "a" set to "b" and
    // then "c", the saved values "a", "b" are restored as "b", then "a".
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->had)
            setenv(it->name.c_str(), it->value.c_str(), 1);
        else
            unsetenv(it->name.c_str());
    }
}

void EnvGuard::remember(const std::string &name)
{
    const char *v = getenv(name.c_str());
    // had tells an unset variable from one set to empty text; the two are restored differently.
    saved_.push_back({name, v != nullptr, v ? v : ""});
}

void EnvGuard::set(const std::string &name, const std::string &value)
{
    remember(name);
    setenv(name.c_str(), value.c_str(), 1);
}

void EnvGuard::unset(const std::string &name)
{
    remember(name);
    unsetenv(name.c_str());
}

StderrCapture::StderrCapture()
{
    char tmpl[] = "/tmp/kivstderr.XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    path_ = tmpl;
    // Text buffered before the capture must reach the old standard error, not the file.
    fflush(stderr);
    saved_ = dup(2);
    dup2(fd, 2);
    close(fd);
}

std::string StderrCapture::take()
{
    // Later calls, the destructor's included, skip the restore and return the same text.
    if (!done_) {
        // Flushed while descriptor 2 still points at the file, or the tail of the output would be
        // missing from the result.
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        text_ = readFile(path_);
        unlink(path_.c_str());
        done_ = true;
    }
    return text_;
}

StderrCapture::~StderrCapture() { take(); }

namespace {
// Global because the clock hook is a plain function without an object; atomic so that other
// threads may read the time while a test moves it.
std::atomic<time_t> gFakeNow{0};
time_t fakeNow() { return gFakeNow.load(); }
}  // namespace

FakeClock::FakeClock(time_t start)
{
    gFakeNow = start;
    kiv::clockSet(fakeNow);
}

FakeClock::~FakeClock() { kiv::clockSet(nullptr); }
void FakeClock::set(time_t t) { gFakeNow = t; }
void FakeClock::advance(time_t seconds) { gFakeNow += seconds; }
time_t FakeClock::now() const { return gFakeNow.load(); }

time_t utc(int year, int month, int day, int hour, int minute, int second)
{
    struct tm tm;
    std::memset(&tm, 0, sizeof(tm));
    // struct tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
    // timegm then reads the fields as UTC whatever TZ says.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return timegm(&tm);
}

std::string readFile(const std::string &path)
{
    // A file that cannot be opened gives an empty string, not an error.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string hexText(const void *p, size_t n)
{
    static constexpr char digits[] = "0123456789abcdef";
    const auto *b = static_cast<const unsigned char *>(p);
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
}

std::vector<std::string> readLines(const std::string &path)
{
    std::vector<std::string> out;
    // A missing file gives no lines; a last line without a newline is still returned.
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

namespace {
constexpr const char *kProbeVar = "KIV_TEST_PROBE";
}  // namespace

int runProbe(const std::string &exe, const std::string &probeTest,
             const std::vector<std::string> &env, std::string *output)
{
    std::vector<std::string> entries = env;
    entries.push_back(std::string(kProbeVar) + "=" + probeTest);
    for (char **e = environ; *e != nullptr; e++) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        // The "=" is part of the comparison, so PATH is not taken as replaced by an entry for
        // PATHX.
        for (const auto &x : entries)
            replaced = replaced || x.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced)
            entries.push_back(entry);
    }
    // These pointers reach into the strings of entries, which must not change from here on. The
    // vectors are built before the fork, leaving the child only simple system calls.
    std::vector<char *> envp;
    for (auto &x : entries)
        envp.push_back(x.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=" + probeTest;
    char *argv[] = {const_cast<char *>(exe.c_str()), filter.data(), nullptr};

    TempDir out;
    std::string outFile = out.file("output");
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // Close-on-exec drops this descriptor in the new program, while the copies on 1 and 2 stay
        // open.
        int fd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0)
            _exit(126);
        execve(exe.c_str(), argv, envp.data());
        // Reached only when execve fails. _exit skips the exit handlers and stdio buffers
        // inherited from the parent.
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    if (output != nullptr)
        *output = readFile(outFile);
    // This is the raw wait status, to be read with WIFEXITED and WEXITSTATUS.
    return status;
}

bool inProbe(const std::string &probeTest)
{
    const char *v = getenv(kProbeVar);
    return v != nullptr && probeTest == v;
}

std::string selfExe()
{
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

gid_t otherGroup()
{
    if (geteuid() == 0)
        return getegid() == 65534 ? 65533 : 65534;
    std::vector<gid_t> groups(256);
    // On failure n is -1, so the loop is skipped and the result is -1.
    int n = getgroups(static_cast<int>(groups.size()), groups.data());
    for (int i = 0; i < n; i++)
        if (groups[i] != getegid())
            return groups[i];
    return static_cast<gid_t>(-1);
}

std::string setGroupIdCopy(const TempDir &dir, gid_t gid)
{
    std::string exe = dir.file("probe");
    std::error_code ec;
    std::filesystem::copy_file(selfExe(), exe, ec);
    // chown comes before chmod because changing the group can clear the set-group-id bit. The
    // owner stays as it is, and the directory, created with mode 0700, is opened so that others
    // can reach the copy.
    if (ec || chown(exe.c_str(), static_cast<uid_t>(-1), gid) != 0 || chmod(exe.c_str(), 02755) != 0
        || chmod(dir.path().c_str(), 0755) != 0)
        return "";
    return exe;
}

}  // namespace kivtest
