// Shared test helpers: temporary directories, environment guards, capture of
// standard error and a settable clock.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>
#include <vector>

namespace kivtest {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // Writes a file below the directory and returns its path.
    std::string write(const std::string &name, const std::string &content) const;

private:
    std::string path_;
};

// Sets or unsets environment variables for a scope and restores them afterwards.
class EnvGuard {
public:
    EnvGuard() = default;
    ~EnvGuard();
    EnvGuard(const EnvGuard &) = delete;
    EnvGuard &operator=(const EnvGuard &) = delete;
    void set(const std::string &name, const std::string &value);
    void unset(const std::string &name);

private:
    void remember(const std::string &name);
    struct Saved {
        std::string name;
        bool had;
        std::string value;
    };
    std::vector<Saved> saved_;
};

// Redirects file descriptor 2 into a temporary file until take() or destruction.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;
    // Restores standard error and returns what was written meanwhile.
    std::string take();

private:
    int saved_ = -1;
    std::string path_;
    std::string text_;
    bool done_ = false;
};

// Installs a settable clock into the process-wide time source for a scope.
class FakeClock {
public:
    explicit FakeClock(time_t start);
    ~FakeClock();
    void set(time_t t);
    void advance(time_t seconds);
    time_t now() const;
};

// Seconds since the epoch of a UTC calendar time.
time_t utc(int year, int month, int day, int hour, int minute, int second);

std::string readFile(const std::string &path);
std::vector<std::string> readLines(const std::string &path);

// Lower-case hexadecimal text of n bytes.
std::string hexText(const void *p, size_t n);

// A test that must run in a fresh process (one started with a given environment, or
// from a set-id copy of the binary) runs as a probe: the parent test starts the test
// binary exe again for the probe test alone, with the entries of env ("NAME=value")
// replacing or adding to this process's environment. The probe test checks
// inProbe() and skips itself otherwise; what it prints is the parent's to read.
// Returns the child's exit status (-1 when it cannot be run) and its standard output
// and error in *output.
int runProbe(const std::string &exe, const std::string &probeTest,
             const std::vector<std::string> &env, std::string *output);
// Whether this process is the probe child of runProbe for that test.
bool inProbe(const std::string &probeTest);
// The file of the running test binary.
std::string selfExe();
// A group other than the effective one that this process may give a file (to make a
// set-group-id copy of a binary): any group for root, else one of its supplementary
// groups; -1 when there is none.
gid_t otherGroup();
// A set-group-id (group gid) copy of the running test binary in the directory dir,
// for runProbe; its path, or "" when it cannot be made.
std::string setGroupIdCopy(const TempDir &dir, gid_t gid);

}  // namespace kivtest
