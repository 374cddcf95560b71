#include "tests/support/support.h"

#include <fcntl.h>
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
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string &name, const std::string &content) const
{
    std::string p = file(name);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream out(p, std::ios::binary);
    out << content;
    return p;
}

EnvGuard::~EnvGuard()
{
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
    fflush(stderr);
    saved_ = dup(2);
    dup2(fd, 2);
    close(fd);
}

std::string StderrCapture::take()
{
    if (!done_) {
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
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

}  // namespace kivtest
