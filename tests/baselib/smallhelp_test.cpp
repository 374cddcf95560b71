// The small process and text helpers: the password read on a pseudo-terminal, the
// argument vector, closing through the pointer variable, the dynamic-debug variables,
// removing characters and the block checks.
#include "baselib/smallhelp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "baselib/vqerrno.h"
#include "tests/baselib/baselib_support.h"
#include "tests/support/support.h"

namespace {

// Copies every argument before returning, because the parser cuts the line in place and the
// elements can point into the local text, which ends with this function. A null line is handed on
// as null, not as an empty text, and a null result would come back as an empty vector.
std::vector<std::string> argsOf(const char *prog, const char *line)
{
    std::string text = line != nullptr ? line : "";
    char **argv = parseCommandArgs(prog, line != nullptr ? text.data() : nullptr);
    std::vector<std::string> out;
    for (char **p = argv; p != nullptr && *p != nullptr; ++p)
        out.emplace_back(*p);
    // One free is enough: the vector is a single block and its elements are not allocations of
    // their own.
    free(argv);
    return out;
}

using Args = std::vector<std::string>;

}  // namespace

TEST(SmallHelp, PasswordIsReadWithEchoOff)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // The slave can be opened only after grantpt and unlockpt. The name is copied because ptsname
    // returns a static buffer.
    std::string slaveName = ptsname(master);

    // The answer is typed once the reader has switched echo off.
    bool sawEchoOff = false;
    std::thread typist([&] {
        // Polls for at most 500 times 10 ms, about five seconds, then types anyway. A reader that
        // leaves echo on therefore still gets its line, and the test fails on sawEchoOff instead
        // of hanging.
        for (int i = 0; i < 500; i++) {
            struct termios t;
            if (tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO) == 0) {
                sawEchoOff = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        (void)!write(master, "s3cret extra\n", 13);
    });
    std::string out = kivtest::inChild([&] {
        int slave = open(slaveName.c_str(), O_RDWR | O_NOCTTY);
        if (slave < 0)
            return std::string("no slave");
        // readPassword takes no descriptor, so the slave has to become standard input first.
        dup2(slave, 0);
        char buf[257] = "unchanged";
        int cc = readPassword(buf);
        struct termios t;
        // Read after readPassword has returned, so "echo" in the result shows that the terminal
        // mode was put back.
        tcgetattr(0, &t);
        return std::to_string(cc) + " " + buf + " " + ((t.c_lflag & ECHO) ? "echo" : "quiet");
    });
    // The join comes before sawEchoOff is read; without it the plain bool would be shared between
    // two running threads.
    typist.join();
    close(master);
    EXPECT_TRUE(sawEchoOff);
    // Only the first word of the typed line is the password; " extra" is dropped.
    EXPECT_EQ(out, "0 s3cret echo");

    // Not a terminal.
    out = kivtest::inChild([] {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        char buf[257] = "";
        return std::to_string(readPassword(buf));
    });
    EXPECT_EQ(out, "-1");
}

TEST(SmallHelp, CommandLinesBecomeArgumentVectors)
{
    EXPECT_EQ(argsOf("cmd", "a 'b c' d\\ e"), (Args{"cmd", "a", "b c", "d e"}));
    EXPECT_EQ(argsOf("cmd", "x \"y z\""), (Args{"cmd", "x", "y z"}));
    EXPECT_EQ(argsOf("cmd", "  a  b  "), (Args{"cmd", "a", "b"}));
    // A null line and a blank one both leave just the program name.
    EXPECT_EQ(argsOf("cmd", nullptr), (Args{"cmd"}));
    EXPECT_EQ(argsOf("cmd", " \t "), (Args{"cmd"}));
    // Inside single quotes a backslash is an ordinary character; inside double quotes, as in the
    // next case, it escapes the quote after it.
    EXPECT_EQ(argsOf(nullptr, "'a\\b'"), (Args{"a\\b"}));
    EXPECT_EQ(argsOf(nullptr, "\"say \\\"hi\\\"\" 'it\"s'"), (Args{"say \"hi\"", "it\"s"}));
    // A backslash with nothing after it is dropped, and an unclosed quote runs to the end of the
    // line.
    EXPECT_EQ(argsOf(nullptr, "end\\"), (Args{"end"}));
    EXPECT_EQ(argsOf(nullptr, "'open ended"), (Args{"open ended"}));
    // A pair of quotes with nothing between them still counts as an argument.
    EXPECT_EQ(argsOf(nullptr, "a ''"), (Args{"a", ""}));

    // Twelve words and the program name make 13 elements, far more than the other cases have. The
    // blank at the end of the line must not add a fourteenth.
    Args many{"cmd"};
    std::string line;
    for (int i = 0; i < 12; i++) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
        line += "w" + std::to_string(i) + " ";
#pragma GCC diagnostic pop
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
        many.push_back("w" + std::to_string(i));
#pragma GCC diagnostic pop
    }
    EXPECT_EQ(argsOf("cmd", line.c_str()), many);

    // The elements point into the rewritten line.
    char text[] = "p 'q r'";
    char **argv = parseCommandArgs(nullptr, text);
    ASSERT_NE(argv, nullptr);
    EXPECT_EQ(argv[0], text);
    EXPECT_STREQ(argv[1], "q r");
    // Removing the quotes may shift the word, so the check asks for an address inside the array
    // and not for an exact offset.
    EXPECT_TRUE(argv[1] > text && argv[1] < text + sizeof text);
    free(argv);
}

TEST(SmallHelp, ClosingThroughThePointerVariable)
{
    kivtest::TempDir dir;
    FILE *fp = fopen(dir.write("f", "x").c_str(), "r");
    ASSERT_NE(fp, nullptr);
    vqerrno = 0;
    EXPECT_EQ(FCLOSEUP(&fp), 0);
    EXPECT_EQ(fp, nullptr);
    EXPECT_EQ(vqerrno, 0);
    // The first call set fp to null. Closing again still returns 0, so only vqerrno, now 100,
    // tells the caller that there was nothing to close.
    EXPECT_EQ(FCLOSEUP(&fp), 0);
    EXPECT_EQ(vqerrno, 100);

    // A failing close (a full device) gives its negative result and 69.
    fp = fopen("/dev/full", "w");
    // The device does not exist on every system; without it this part is skipped.
    if (fp != nullptr) {
        // The text stays in the stream's buffer, so the write error shows up only when the close
        // flushes it.
        fputs("data", fp);
        vqerrno = 0;
        EXPECT_LT(FCLOSEUP(&fp), 0);
        EXPECT_EQ(vqerrno, 69);
        // The pointer is cleared after a failed close too, since a stream must not be used again
        // once fclose was called on it.
        EXPECT_EQ(fp, nullptr);
    }
    char name[] = "prog";
    // Compares addresses: a name without a directory comes back as the same pointer, not as a
    // copy.
    EXPECT_EQ(getExeFileName(name), name);
}

TEST(SmallHelp, DynamicDebugVariablesAreEmptied)
{
    kivtest::EnvGuard env;
    for (const char *n : {"DYN_DBG_LOGCLASS", "DYN_DBG_LOGCLASSARRAY", "DYN_DBG_LOGLEVEL",
                          "DYN_DBG_LOGFILENAME"})
        env.unset(n);
    env.set("DYN_DBG_LOGDIR", "/tmp/dbg");
    cleanDynDbgEnv();
    ASSERT_NE(getenv("DYN_DBG_LOGDIR"), nullptr);
    // A variable that was set becomes empty but stays in the environment, while the unset ones
    // below must not be created.
    EXPECT_STREQ(getenv("DYN_DBG_LOGDIR"), "");
    for (const char *n : {"DYN_DBG_LOGCLASS", "DYN_DBG_LOGCLASSARRAY", "DYN_DBG_LOGLEVEL",
                          "DYN_DBG_LOGFILENAME"})
        EXPECT_EQ(getenv(n), nullptr) << n;
}

TEST(SmallHelp, CharactersAreRemoved)
{
    char *s = trimCharInStr("a,b;c", ",;");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "abc");
    free(s);
    // When no character is left the result is null, not an empty text, so there is nothing to
    // free.
    EXPECT_EQ(trimCharInStr(",,,", ",;"), nullptr);
    EXPECT_EQ(trimCharInStr("", ","), nullptr);
    s = trimCharInStr(",x", ",");  // the shortest result still fits its terminator
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "x");
    free(s);
}

TEST(SmallHelp, CountsInWholeBlocks)
{
    // The count is rounded up to whole blocks and compared with the capacity: 9 in blocks of 4
    // takes 12 and does not fit in 10, 9 in blocks of 1 takes 9 and does, and 10 in blocks of 5
    // fills the capacity exactly. A negative count or a block of 0 never fits.
    struct {
        int count, capacity, block, fits;
    } cases[] = {
        {8, 10, 4, 1}, {9, 10, 4, 0}, {9, 10, 1, 1}, {0, 10, 4, 1},
        {1, 0, 4, 0},  {-1, 10, 4, 0}, {4, 10, 0, 0}, {10, 10, 5, 1},
    };
    for (auto &c : cases)
        EXPECT_EQ(nBlockExist(c.count, c.capacity, c.block), c.fits)
            << c.count << " " << c.capacity << " " << c.block;

    // One matching entry is enough. Blocks of 4 would need 12 of the 10, so with only the first
    // entry in view the answer is 0.
    nBlockEntry entries[] = {{nullptr, 4}, {nullptr, 3}};
    EXPECT_EQ(matchNBlock2(9, 10, 2, entries), 1);  // 9 fits in blocks of 3
    EXPECT_EQ(matchNBlock2(9, 10, 1, entries), 0);
    EXPECT_EQ(matchNBlock2(9, 10, 0, entries), 0);
    EXPECT_EQ(matchNBlock2(9, 10, 2, nullptr), 0);
    EXPECT_EQ(matchNBlock2(-1, 10, 2, entries), 0);
}
