// The requirement parser: postfix queues, the arity check, the order, consume, rusage
// and placement sections, and the messages of the failing ones.
#include "reqlang/resreq.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/reqlang/reqlang_queue.h"
#include "tests/support/daemon_log.h"

using kivtest::ParsedReq;
using kivtest::postfix;

namespace {

// Each entry of orderQ is itself a whole postfix queue, so the outer walk yields link_t pointers
// and postfix() turns each into one string. order((0-ut) (mem)) gives two strings, "0 ut -" and
// "mem", in the order the text has them.
std::vector<std::string> orderExprs(resreq_t *req)
{
    std::vector<std::string> out;
    link_t *cursor;
    traverseInit(req->orderQ, &cursor);
    while (auto *q = static_cast<link_t *>(traverseLink(&cursor)))
        out.push_back(postfix(q));
    return out;
}

// Whether a line at the level begins with prefix and holds part further on.
bool logged(const kivtest::DaemonLog &log, int level, const std::string &prefix,
            const std::string &part = "")
{
    // The search for part starts behind the prefix, so a word that the prefix already holds does
    // not count. With the default empty part, find() succeeds at once and the prefix alone
    // decides.
    for (const auto &[l, t] : log.lines())
        if (l == level && t.compare(0, prefix.size(), prefix) == 0
            && t.find(part, prefix.size()) != std::string::npos)
            return true;
    return false;
}

}  // namespace

// The rows fix precedence and grouping as well as acceptance. Equal operators group from the left,
// "^" too: (a ^ b ^ c) becomes "a b ^ c ^". A surplus ")" is tolerated while a surplus "(" fails,
// and a section that is empty, given twice or written with square brackets is refused.
TEST(Parser, SelectExpressionsBecomePostfix)
{
    struct Case {
        const char *text;
        const char *postfix;  // null: the parse fails
    } cases[] = {
        {"select(a > 1)", "a 1 >"},
        {"(a > 1)", "a 1 >"},
        {"a > 1", nullptr},  // no "(" below the operator
        {"(a + b * c)", "a b c * +"},
        {"(a * b + c)", "a b * c +"},
        {"(a - b - c)", "a b - c -"},
        {"(a ^ b ^ c)", "a b ^ c ^"},
        {"(a && ! b)", "a b ! &&"},
        {"(a ! b)", nullptr},  // two results
        {"(! a)", "a !"},
        {"(a !)", "a !"},  // where an operator stands is not checked
        {"(a) )", "a"},
        {"((a)", nullptr},
        {"(a || b && c == d)", "a b c d == && ||"},
        {"(a < b == c)", "a b < c =="},
        {"(type==LINUX && mem>100)", "type LINUX == mem 100 > &&"},
        {"select(a) select(b)", nullptr},
        {"select[a]", nullptr},
        {"select()", nullptr},
    };
    for (const Case &c : cases) {
        ParsedReq p(c.text);
        if (c.postfix == nullptr) {
            EXPECT_EQ(p.req, nullptr) << "accepted: " << c.text;
        } else {
            // This has to be an ASSERT, since the next lines go through p.req; a refused row
            // therefore ends the test and the rows after it are not tried.
            ASSERT_NE(p.req, nullptr) << c.text;
            EXPECT_EQ(postfix(p.req->selectQ), c.postfix) << c.text;
            // The addresses are compared: a requirement parsed without a context of its own points
            // at the shared default and holds no copy.
            EXPECT_EQ(p.req->evalCtx, &defEvalCtx);
        }
    }
    EXPECT_EQ(kiv_parseresreq(nullptr), nullptr);

    // An empty text is a requirement without sections.
    ParsedReq empty("");
    ASSERT_NE(empty.req, nullptr);
    EXPECT_EQ(empty.req->selectQ, nullptr);
    EXPECT_EQ(empty.req->orderQ, nullptr);
}

TEST(Parser, ItemFlagsAndKinds)
{
    ParsedReq vars("($x > 2)");
    ASSERT_NE(vars.req, nullptr);
    // visitLink() gives the first entry without a cursor; the full walk below is needed to reach
    // the operand and the operator behind it.
    auto *x = static_cast<resreq_item_t *>(visitLink(vars.req->selectQ));
    link_t *cursor;
    traverseInit(vars.req->selectQ, &cursor);
    std::vector<resreq_item_t *> items;
    while (auto *i = static_cast<resreq_item_t *>(traverseLink(&cursor)))
        items.push_back(i);
    ASSERT_EQ(items.size(), 3u);
    // The "$" is gone from the stored name and survives only in the flags. The variable has 0x140
    // and the number 0x180, so they share 0x100 and differ in 0x40 against 0x80, while the plain
    // name in the next requirement has no flags.
    EXPECT_STREQ(x->name, "x");
    EXPECT_EQ(x->flags, 0x140);
    EXPECT_STREQ(items[1]->name, "2");
    EXPECT_EQ(items[1]->flags, 0x180);
    EXPECT_EQ(items[2]->opcode, 6);  // ">"
    // The variable has storage for its value from the start, and it reads 0.0 before anything has
    // been assigned.
    EXPECT_EQ(*items[0]->value, 0.0);

    // The quotes are removed before the pattern is stored, so postfix shows .*x bare. That it was
    // a pattern is kept in the item's kind and flags, which differ from those of the name to its
    // left.
    ParsedReq pattern("(name ~ '.*x')");
    ASSERT_NE(pattern.req, nullptr);
    EXPECT_EQ(postfix(pattern.req->selectQ), "name .*x ~");
    traverseInit(pattern.req->selectQ, &cursor);
    auto *name = static_cast<resreq_item_t *>(traverseLink(&cursor));
    auto *pat = static_cast<resreq_item_t *>(traverseLink(&cursor));
    EXPECT_EQ(name->flags, 0);
    EXPECT_EQ(name->kind, 0);
    EXPECT_EQ(pat->flags, 0x10);
    EXPECT_EQ(pat->kind, 2);

    // A lone "$" is no variable.
    ParsedReq dollar("($ == a)");
    ASSERT_NE(dollar.req, nullptr);
    EXPECT_EQ(static_cast<resreq_item_t *>(visitLink(dollar.req->selectQ))->flags, 0);
}

TEST(Parser, OrderExpressions)
{
    ParsedReq two("order((0-ut) (mem))");
    ASSERT_NE(two.req, nullptr);
    EXPECT_EQ(orderExprs(two.req), (std::vector<std::string>{"0 ut -", "mem"}));
    EXPECT_EQ(two.req->selectQ, nullptr);
    // The number counts expressions, not operands: "0 ut -" and "mem" make 2.
    EXPECT_EQ(resreq_evalOrderNums(two.req), 2);

    // A comma is an operator here and not a separator. The text therefore yields one expression
    // that ends in ",", where two bracketed groups side by side yield two.
    ParsedReq joined("order(ut, mem)");
    ASSERT_NE(joined.req, nullptr);
    EXPECT_EQ(orderExprs(joined.req), (std::vector<std::string>{"ut mem ,"}));

    // An unmatched ")" is ignored.
    ParsedReq extra("order((a)))");
    ASSERT_NE(extra.req, nullptr);
    EXPECT_EQ(orderExprs(extra.req), (std::vector<std::string>{"a"}));

    // Groups mixed with other words are one expression.
    ParsedReq mixed("order((a) + b)");
    ASSERT_NE(mixed.req, nullptr);
    EXPECT_EQ(orderExprs(mixed.req), (std::vector<std::string>{"a b +"}));

    // The three fail for different reasons: nothing to order by, no brackets around the
    // expression, and a second group (b c) that leaves two results. The good group (a) before it
    // does not save the section.
    for (const char *bad : {"order()", "order ut", "order((a) (b c))"}) {
        ParsedReq p(bad);
        EXPECT_EQ(p.req, nullptr) << bad;
    }

    // resreq_makeOrderQ() takes the text between the outer brackets of order(...). What it returns
    // is a queue of queues, so it goes back through resreq_freeOrderQ() and not through
    // resreq_freeQ().
    link_t *q = resreq_makeOrderQ(&defEvalCtx, "(a) (b + 1)");
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->count, 2);
    resreq_freeOrderQ(q);
    EXPECT_EQ(resreq_makeOrderQ(&defEvalCtx, "(a b)"), nullptr);
    EXPECT_EQ(resreq_makeOrderQ(&defEvalCtx, ""), nullptr);
    EXPECT_EQ(resreq_makeOrderQ(&defEvalCtx, nullptr), nullptr);
}

TEST(Parser, MakeQSkipsTheArityCheck)
{
    // The same text is refused by the full parser, because "a b !" leaves both a and the negated
    // b. Whoever calls resreq_makeQ() directly has to expect such a queue; a missing bracket or an
    // empty group still gives null.
    link_t *q = resreq_makeQ(&defEvalCtx, "(a ! b)");
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(postfix(q), "a b !");
    resreq_freeQ(q);
    EXPECT_EQ(resreq_makeQ(&defEvalCtx, "a > 1"), nullptr);
    EXPECT_EQ(resreq_makeQ(&defEvalCtx, "()"), nullptr);  // empty
    EXPECT_EQ(resreq_makeQ(&defEvalCtx, nullptr), nullptr);
    resreq_freeQ(nullptr);
    resreq_freeOrderQ(nullptr);
}

TEST(Parser, ContextOperandCheckRejects)
{
    // Only the operand check differs from the default context. A return of -1 for one operand is
    // enough to refuse the whole requirement.
    EvalCtx strict = defEvalCtx;
    strict.checkSym = [](resreq_item_t *item) { return std::string(item->name) == "bad" ? -1 : 0; };
    resreq_t *ok = resreq_parseresreq(&strict, "(good > 1)");
    EXPECT_NE(ok, nullptr);
    // The requirement keeps the address of the context it was parsed with, so strict has to
    // outlive ok.
    EXPECT_EQ(ok->evalCtx, &strict);
    // The function takes the address of the pointer and sets the pointer to null, which guards
    // against a second use.
    resreq_freeresreq(&ok);
    EXPECT_EQ(ok, nullptr);
    EXPECT_EQ(resreq_parseresreq(&strict, "(bad > 1)"), nullptr);
}

TEST(Parser, ConsumeSection)
{
    ParsedReq two("consume(ncpus=1 mem=2.5)");
    ASSERT_NE(two.req, nullptr);
    ASSERT_EQ(two.req->consumeQ->count, 2);
    auto *first = static_cast<resreq_consume_t *>(visitLink(two.req->consumeQ));
    EXPECT_STREQ(first->name, "ncpus");
    EXPECT_EQ(first->amount, 1.0);

    // An empty consume section is accepted and leaves a queue with no entries, which differs from
    // the null of a text without the section. rusage() and order() are refused when empty.
    ParsedReq empty("consume()");
    ASSERT_NE(empty.req, nullptr);
    ASSERT_NE(empty.req->consumeQ, nullptr);
    EXPECT_EQ(empty.req->consumeQ->count, 0);

    // The consume text reaches the messages as the scanner wrote it.
    struct Bad {
        const char *text, *prefix, *part;
    } bad[] = {
        {"consume(ncpus)", "makeConsQ(): parsing error of expression ", "ncpus"},
        {"consume(ncpus mem 1)", "makeConsQ(): parsing error of expression ", "ncpus"},
        {"consume(ncpus=abc)", "makeConsQ(): specified value abc in expression ",
         "is not a floating point number"},
    };
    // Each row has a log of its own, so a message from an earlier row cannot satisfy a later one;
    // the first two rows expect the same words.
    for (const Bad &b : bad) {
        kivtest::DaemonLog log;
        ParsedReq p(b.text);
        EXPECT_EQ(p.req, nullptr) << b.text;
        EXPECT_TRUE(logged(log, 3, b.prefix, b.part)) << b.text;
    }

    // A word over 127 characters is refused.
    std::string longName = "consume(" + std::string(128, 'n') + "=1)";
    ParsedReq tooLong(longName.c_str());
    EXPECT_EQ(tooLong.req, nullptr);
    // 127 characters is the longest name accepted, so the two texts stand on either side of the
    // limit.
    std::string fits = "consume(" + std::string(127, 'n') + "=1)";
    ParsedReq ok(fits.c_str());
    EXPECT_NE(ok.req, nullptr);
}

TEST(Parser, RusageSection)
{
    kivtest::DaemonLog log;
    ParsedReq one("rusage(mem=100)");
    ASSERT_NE(one.req, nullptr);
    ASSERT_EQ(one.req->rusageQ->count, 1);
    auto *e = static_cast<resreq_rusage_t *>(visitLink(one.req->rusageQ));
    EXPECT_STREQ(e->name, "mem");
    EXPECT_EQ(e->amount, 100);
    EXPECT_EQ(e->reserved, 0);

    // The colon between two entries has to be quoted. The first text in the list of bad ones is
    // the same pair with a bare colon, and it fails.
    ParsedReq two("rusage(mem=100 ':' swp=50)");
    ASSERT_NE(two.req, nullptr);
    EXPECT_EQ(two.req->rusageQ->count, 2);

    // Amounts must be positive whole numbers: 0, 1.5 and 99999999999, which is beyond a 32-bit
    // int, are refused. So are a name repeated in other case, a missing bracket, an empty section
    // and an operator other than "=".
    for (const char *bad : {"rusage(mem=100:swp=50)", "rusage(mem=0)", "rusage(mem=1.5)",
                            "rusage(mem=1 ':' MEM=2)", "rusage(mem=1", "rusage()", "rusage(mem>1)",
                            "rusage(mem=99999999999)"}) {
        ParsedReq p(bad);
        EXPECT_EQ(p.req, nullptr) << bad;
    }
    EXPECT_TRUE(logged(log, 7, "makeRusageQ(): specified value 0 in expression ",
                       "is not a positive integer"));
    // The log covers the whole test, so this trace line may stem from the good requirements at the
    // top. Both rusage messages come at level 7, whereas the consume errors come at level 3.
    EXPECT_TRUE(logged(log, 7, "makeRusageQ(): get name mem, operand =, value 100 from the expression."));
}

TEST(Parser, PlacementSectionsAndTheWholeRecord)
{
    // All seven sections stand in one text, so a section that swallowed its neighbour would show
    // up in a wrong count.
    ParsedReq p("select(type==LINUX) order((0-ut)) consume(ncpus=1) rusage(mem=100) "
                "reserveon(h1 h2) samehost(a) diffhost(b c)");
    ASSERT_NE(p.req, nullptr);
    EXPECT_EQ(postfix(p.req->selectQ), "type LINUX ==");
    EXPECT_EQ(p.req->orderQ->count, 1);
    EXPECT_EQ(p.req->consumeQ->count, 1);
    EXPECT_EQ(p.req->rusageQ->count, 1);
    EXPECT_EQ(p.req->reserveQ->count, 2);
    // The placement queues hold plain strings, so an entry is cast straight to char * where
    // consume and rusage entries are records.
    EXPECT_STREQ(static_cast<char *>(visitLink(p.req->reserveQ)), "h1");
    EXPECT_EQ(p.req->samehostQ->count, 1);
    EXPECT_EQ(p.req->diffhostQ->count, 2);

    ParsedReq none("order((a))");
    ASSERT_NE(none.req, nullptr);
    EXPECT_EQ(none.req->consumeQ, nullptr);
    EXPECT_EQ(none.req->reserveQ, nullptr);

    // Releasing accepts both a null address and the address of a null pointer.
    kiv_freeresreq(nullptr);
    resreq_t *null = nullptr;
    kiv_freeresreq(&null);
    resreq_free(nullptr);
}

TEST(Parser, PrintsTheQueuesAtDebugLevel)
{
    kivtest::DaemonLog log;
    ParsedReq p("select(a > 1) order((b))");
    ASSERT_NE(p.req, nullptr);
    kiv_presreq(p.req);
    kiv_presreq(nullptr);
    // The comparison below is exact, so parsing this text must itself write nothing at level 7 and
    // printing a null requirement must add nothing. Each item is a message of its own, and each
    // queue starts with its own header.
    std::vector<std::string> texts;
    for (const auto &[level, text] : log.lines())
        if (level == 7)
            texts.push_back(text);
    EXPECT_EQ(texts, (std::vector<std::string>{"resreq_presreq(): postfix: ", " a ", " 1 ", " > ",
                                                "resreq_presreq(): postfix: ", " b "}));
}

TEST(Parser, ParsesOnManyThreads)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([] {
            // An ASSERT inside the lambda leaves only that thread's function; the other threads
            // run on and are still joined. Parser state shared between calls would show here as a
            // wrong queue or a failed parse.
            for (int i = 0; i < 200; i++) {
                ParsedReq p("select(a + b * c > 1) order((0-mem))");
                ASSERT_NE(p.req, nullptr);
                ASSERT_EQ(postfix(p.req->selectQ), "a b c * + 1 >");
            }
        });
    for (std::thread &t : threads)
        t.join();
}
