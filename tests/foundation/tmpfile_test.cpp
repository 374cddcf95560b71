/*
 * Checks kiv::createTmpFile against a real temporary directory: which paths it accepts, what the
 * new file looks like, and what errno goes with a refusal. One test creates the same path twice
 * and uses a hard link to tell a new inode from a truncated old one. Another puts links, a FIFO
 * and a directory at the path and compares inode and type around the refused call. The last covers
 * a missing parent, a null name and an empty one.
 */
#include "foundation/tmpfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/support.h"

namespace {

// Writes text through a descriptor and closes it.
bool writeAndClose(int fd, const std::string &text)
{
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close stands first in the && so that the descriptor is released even after a failed or short
    // write.
    return close(fd) == 0 && ok;
}

}  // namespace

TEST(CreateTmpFile, CreatesAfreshAndReplacesAStaleRegularFile)
{
    kivtest::TempDir d;
    std::string tmp = d.file("state.tmp");
    int fd = kiv::createTmpFile(tmp.c_str(), 0600);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_TRUE(writeAndClose(fd, "first\n"));
    struct stat st;
    ASSERT_EQ(stat(tmp.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The file of the first writer stands in for a crash's leftover: a new, empty
    // file takes its place, and a hard link to the old one keeps its content.
    std::string other = d.file("other");
    ASSERT_EQ(link(tmp.c_str(), other.c_str()), 0);
    fd = kiv::createTmpFile(tmp.c_str(), 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_TRUE(writeAndClose(fd, "second\n"));
    EXPECT_EQ(kivtest::readFile(tmp), "second\n");
    EXPECT_EQ(kivtest::readFile(other), "first\n");
}

TEST(CreateTmpFile, AnythingButARegularFileIsLeftAndFailsTheCreate)
{
    kivtest::TempDir d;
    std::string target = d.write("target", "precious\n");
    struct {
        const char *what;
        std::function<int(const std::string &)> make;
    } cases[] = {
        {"link to a file", [&](const std::string &p) { return symlink(target.c_str(), p.c_str()); }},
        {"dangling link",
         [&](const std::string &p) { return symlink(d.file("nowhere").c_str(), p.c_str()); }},
        {"FIFO", [](const std::string &p) { return mkfifo(p.c_str(), 0600); }},
        {"directory", [](const std::string &p) { return mkdir(p.c_str(), 0700); }},
    };
    int n = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
        // The objects of earlier cases stay in the directory, so each case gets its own path:
        // f0.tmp, f1.tmp and so on.
        std::string tmp = d.file("f" + std::to_string(n++) + ".tmp");
#pragma GCC diagnostic pop
        ASSERT_EQ(c.make(tmp), 0);
        struct stat before;
        // lstat looks at the link itself; stat would follow it and fail on the dangling one.
        ASSERT_EQ(lstat(tmp.c_str(), &before), 0);
        errno = 0;
        EXPECT_EQ(kiv::createTmpFile(tmp.c_str(), 0600), -1);
        EXPECT_EQ(errno, EEXIST);
        struct stat after;
        ASSERT_EQ(lstat(tmp.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ((after.st_mode & S_IFMT), (before.st_mode & S_IFMT));
    }
    // Opening through either link would have emptied the target or created "nowhere", so both are
    // checked after the loop.
    EXPECT_EQ(kivtest::readFile(target), "precious\n");
    EXPECT_FALSE(std::filesystem::exists(d.file("nowhere")));
}

TEST(CreateTmpFile, MissingDirectoryAndBadNamesFail)
{
    kivtest::TempDir d;
    errno = 0;
    EXPECT_EQ(kiv::createTmpFile(d.file("no/such.tmp").c_str(), 0600), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(kiv::createTmpFile(nullptr, 0600), -1);
    EXPECT_EQ(kiv::createTmpFile("", 0600), -1);
}
