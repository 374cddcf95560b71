// The conditional configuration reader: the tree read from "#if" files, the choice of
// blocks by the handle's condition values, and the two line forms handed out.
#include "baselib/condconf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "baselib/vqerrno.h"
#include "tests/baselib/baselib_support.h"
#include "tests/support/support.h"

namespace {

std::string fixture(const char *name)
{
    return std::string(KIV_TEST_FIXTURES) + "/" + name;
}

struct Handle {
    condConf *h;
    explicit Handle(const std::string &path) : h(vq_getconf(path.c_str())) {}
    ~Handle() { vq_freeconf(h); }
    void set(const char *name)
    {
        for (int i = 0; i < h->nConds; i++) {
            if (strcmp(h->condNames[i], name) == 0)
                h->condValues[i] = 1;
        }
    }
    std::vector<std::string> conds() const
    {
        std::vector<std::string> out;
        for (int i = 0; i < h->nConds; i++)
            out.push_back(std::string(h->condNames[i]) + "=" + std::to_string(h->condValues[i]));
        return out;
    }
};

using Lines = std::vector<std::pair<int, std::string>>;

Lines readAll(condConf *h, int sw)
{
    Lines out;
    int n = 0;
    for (const char *l; (l = getNextLineC_conf(h, &n, sw)) != nullptr;)
        out.emplace_back(n, l);
    return out;
}

}  // namespace

TEST(CondConf, ChainChoosesFirstConditionThatHolds)
{
    struct {
        std::vector<const char *> set;
        Lines lines;
    } cases[] = {
        {{"A"}, {{2, "x"}}},
        {{"B"}, {{4, "y"}}},
        {{}, {{6, "z"}}},
        {{"A", "B"}, {{2, "x"}}},
    };
    for (auto &c : cases) {
        Handle h(fixture("cond.seven"));
        ASSERT_NE(h.h, nullptr);
        EXPECT_EQ(h.conds(), (std::vector<std::string>{"A=0", "B=0"}));
        for (const char *name : c.set)
            h.set(name);
        EXPECT_EQ(readAll(h.h, 1), c.lines) << c.set.size();
        EXPECT_EQ(getNextLineC_conf(h.h, nullptr, 1), nullptr);  // walked once
    }
}

TEST(CondConf, NestedBlocksAndMacros)
{
    struct {
        std::vector<const char *> set;
        Lines lines;
    } cases[] = {
        {{}, {{10, "tail"}}},
        {{"A"}, {{6, "a-not-b"}, {8, "a"}, {10, "tail"}}},
        {{"A", "B"}, {{4, "ab"}, {8, "a"}, {10, "tail"}}},
        {{"B"}, {{10, "tail"}}},  // the inner block needs the outer one
    };
    for (auto &c : cases) {
        Handle h(fixture("cond.nested"));
        ASSERT_NE(h.h, nullptr);
        // The macro stands for its condition; the inner condition is listed too.
        EXPECT_EQ(h.conds(), (std::vector<std::string>{"A=0", "B=0"}));
        for (const char *name : c.set)
            h.set(name);
        EXPECT_EQ(readAll(h.h, 0), c.lines);
    }

    kivtest::TempDir dir;
    // A macro of a macro resolves to the first condition; a second definition is
    // ignored; the condition is cut at "#" and loses trailing blanks; case of the
    // directive word does not matter.
    Handle m(dir.write("m", "#define M A\n#define N M\n#define M B\n#IF N  # note\nin\n"
                            "#Endif\n#if M\nm\n#endif\n"));
    ASSERT_NE(m.h, nullptr);
    EXPECT_EQ(m.conds(), std::vector<std::string>{"A=0"});
    m.set("A");
    EXPECT_EQ(readAll(m.h, 0), (Lines{{5, "in"}, {8, "m"}}));
}

TEST(CondConf, DeepNestingGrowsTheStacks)
{
    kivtest::TempDir dir;
    std::string text;
    const int depth = 12;
    for (int i = 0; i < depth; i++)
        text += "#if C" + std::to_string(i) + "\n";
    text += "deep\n";
    for (int i = 0; i < depth; i++)
        text += "#endif\nafter" + std::to_string(depth - 1 - i) + "\n";
    Handle h(dir.write("deep", text));
    ASSERT_NE(h.h, nullptr);
    ASSERT_EQ(h.h->nConds, depth);
    for (int i = 0; i < depth; i++)
        h.h->condValues[i] = 1;
    Lines lines = readAll(h.h, 0);
    ASSERT_EQ(lines.size(), static_cast<size_t>(depth + 1));
    EXPECT_EQ(lines[0], (std::pair<int, std::string>{depth + 1, "deep"}));
    EXPECT_EQ(lines.back().second, "after0");

    Handle off(dir.path() + "/deep");
    off.h->condValues[0] = 1;  // only the outermost holds
    EXPECT_EQ(readAll(off.h, 0), (Lines{{2 * depth + 11, "after1"}, {2 * depth + 13, "after0"}}));
}

TEST(CondConf, PlainLinesInBothForms)
{
    kivtest::TempDir dir;
    std::string path = dir.write("p", "a\t1\n# comment\n\nb \\\nc\nd # tail\ne\\ f\\x\n"
                                      "# if B\n#ifdef C\n");
    {
        Handle h(path);
        ASSERT_NE(h.h, nullptr);
        EXPECT_EQ(h.h->nConds, 0);
        // Stored as read: blanks for tabs, comments and backslashes untouched.
        EXPECT_EQ(readAll(h.h, 0),
                  (Lines{{1, "a 1"}, {2, "# comment"}, {4, "b \\"}, {5, "c"}, {6, "d # tail"},
                         {7, "e\\ f\\x"}, {8, "# if B"}, {9, "#ifdef C"}}));
    }
    Handle h(path);
    // Cooked: comments cut, a continued line joined with nothing between, a backslash
    // before a blank dropped with it, any other backslash kept.
    EXPECT_EQ(readAll(h.h, 1), (Lines{{1, "a 1"}, {5, "b c"}, {6, "d"}, {7, "ef\\x"}}));

    // A continued line at the end of the chosen lines is still handed out.
    Handle end(dir.write("e", "#if A\nlast \\\n#endif\n"));
    end.set("A");
    EXPECT_EQ(readAll(end.h, 1), (Lines{{2, "last "}}));

    Handle empty(dir.write("empty", ""));
    ASSERT_NE(empty.h, nullptr);
    EXPECT_EQ(empty.h->pos->root, nullptr);
    EXPECT_EQ(getNextLine_conf(empty.h, 1), nullptr);
    EXPECT_EQ(getNextLineC_conf(nullptr, nullptr, 1), nullptr);
}

TEST(CondConf, SyntaxErrorsGiveNoHandle)
{
    kivtest::TempDir dir;
    struct {
        const char *text;
        const char *message;
    } cases[] = {
        {"x\n#else\n", "vq_getconf: %s(2): If-less else."},
        {"#endif\n", "vq_getconf: %s(1): If-less endif."},
        {"#elif B\n", "vq_getconf: %s(1): If-less elif."},
        {"#if\n", "vq_getconf: %s(1): Condition name expected after #if.."},
        {"#if A\n#elif # none\n#endif\n",
         "vq_getconf: %s(2): Condition name expected after #elif.."},
        {"#if A\nx\n", "vq_getconf: %s(2): Missing endif."},
        {"#define\n", "vq_getconf: %s(1): Both macro and condition name expected after "
                      "#define."},
        {"#define M\n", "vq_getconf: %s(1): Both macro and condition name expected after "
                        "#define."},
        // Lines after #else may not leave the block by a second #else or an #elif.
        {"#if A\n#else\nz\n#else\n#endif\n", "vq_getconf: %s(4): If-less else."},
        {"#if A\n#else\nz\n#elif B\nb\n#endif\n", "vq_getconf: %s(4): If-less elif."},
    };
    int n = 0;
    for (auto &c : cases) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
        std::string path = dir.write("s" + std::to_string(n++), c.text);
#pragma GCC diagnostic pop
        kivtest::StderrCapture cap;
        vqerrno = 99;
        EXPECT_EQ(vq_getconf(path.c_str()), nullptr) << c.text;
        EXPECT_EQ(vqerrno, 0) << c.text;
        char expected[512];
        snprintf(expected, sizeof(expected), c.message, path.c_str());
        EXPECT_EQ(kivtest::baseLogTexts(cap.take()), "3 " + std::string(expected) + "\n")
            << c.text;
    }

    kivtest::StderrCapture cap;
    EXPECT_EQ(vq_getconf(nullptr), nullptr);
    EXPECT_EQ(vqerrno, 80);
    std::string missing = dir.path() + "/none";
    EXPECT_EQ(vq_getconf(missing.c_str()), nullptr);
    EXPECT_EQ(vqerrno, 80);
    EXPECT_EQ(kivtest::baseLogTexts(cap.take()),
              "3 vq_getconf: Null filename.\n3 vq_getconf: Can't open configuration file <" +
                  missing + ">.\n");
}

TEST(CondConf, TreeAndStackPieces)
{
    condNode *ifNode = newNode();
    ASSERT_NE(ifNode, nullptr);
    ifNode->cond = strdup("A");
    condNode *thenBlock = newNode();
    condNode *elseBlock = newNode();
    condNode *after = newNode();
    EXPECT_EQ(linkNode(ifNode, thenBlock), 1);
    EXPECT_EQ(ifNode->thenBranch, thenBlock);
    ifNode->state = 1;  // #else seen
    EXPECT_EQ(linkNode(ifNode, elseBlock), 1);
    EXPECT_EQ(ifNode->elseBranch, elseBlock);
    ifNode->state = 2;  // #endif seen
    EXPECT_EQ(linkNode(ifNode, after), 1);
    EXPECT_EQ(ifNode->next, after);
    condNode *spare = newNode();
    EXPECT_EQ(linkNode(ifNode, spare), 0);  // the successor is taken
    freeNode(spare);
    freeNode(ifNode);

    nodeStack *s = initStack();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(popStack(s), nullptr);
    condNode nodes[7]{};
    for (auto &node : nodes)
        EXPECT_EQ(pushStack(s, &node), 0);
    EXPECT_EQ(s->capacity, 10);
    EXPECT_EQ(pushStack(s, nullptr), -1);
    EXPECT_EQ(pushStack(nullptr, &nodes[0]), -1);
    for (int i = 6; i >= 0; i--)
        EXPECT_EQ(popStack(s), &nodes[i]);
    EXPECT_EQ(popStack(s), nullptr);
    freeStack(s);

    condConf handle{};
    EXPECT_EQ(addCond(&handle, "A"), 1);
    EXPECT_EQ(addCond(&handle, "A"), 1);
    EXPECT_EQ(addCond(&handle, nullptr), 0);
    EXPECT_EQ(handle.nConds, 1);
    EXPECT_EQ(checkCond(&handle, "A"), 0);
    handle.condValues[0] = 7;
    EXPECT_EQ(checkCond(&handle, "A"), 1);
    EXPECT_EQ(checkCond(&handle, "a"), 0);
    auto *copy = static_cast<condConf *>(malloc(sizeof(condConf)));
    *copy = handle;
    vq_freeconf(copy);  // no position record: only the lists and the handle
    vq_freeconf(nullptr);
}
