// The default context over RPI records and the select, order and consume entry points.
#include "reqlang/resreq.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "foundation/hash.h"
#include "tests/reqlang/reqlang_queue.h"
#include "tests/reqlang/reqlang_support.h"

using kivtest::ParsedReq;
using kivtest::RpiResources;
using kivtest::dynAttr;
using kivtest::intAttr;
using kivtest::realAttr;
using kivtest::textAttr;

namespace {

// Turns sorted pointers into names so a failed comparison shows a readable order. The items must
// point to kiv_rpiresource records, since the cast is unchecked.
std::vector<std::string> names(const std::vector<void *> &items)
{
    std::vector<std::string> out;
    for (void *p : items)
        out.push_back(static_cast<kiv_rpiresource *>(p)->resourceName);
    return out;
}

}  // namespace

TEST(Select, HostNameAndTypeOfADecodedHost)
{
    // Both records share name and type text and differ only in resource type. A bare host name or
    // host type is true only for a record of type "host", and the name ignores case: HOSTA finds
    // hostA.
    RpiResources res{{
        {"hostA", "host", {textAttr("type", "LINUX"), intAttr("mem", 64)}},
        {"hostA", "res", {textAttr("type", "LINUX")}},
    }};
    ASSERT_TRUE(res.ok());
    ASSERT_EQ(res[0]->attributeIndex, nullptr);  // decoded records carry no index
    for (const char *text : {"select(HOSTA)", "select(LINUX)"}) {
        ParsedReq p(text);
        ASSERT_NE(p.req, nullptr);
        EXPECT_EQ(kiv_evalselect(p.req, res[0]), 1) << text;
        EXPECT_EQ(kiv_evalselect(p.req, res[1]), 0) << text;
    }
}

TEST(Select, TruncatesTheValue)
{
    RpiResources res{{{"r", "res", {realAttr("half", 0.9), realAttr("neg", -1.5), realAttr("big", 2.7)}}}};
    ASSERT_TRUE(res.ok());
    // The result is cut towards zero, so 0.9 selects nothing and -1.5 gives -1. 1000000 * 1000000
    // is 10^12, beyond an int, and is held at the largest int.
    struct Case {
        const char *text;
        int want;
    } cases[] = {
        {"select(half)", 0},
        {"select(neg)", -1},
        {"select(big)", 2},
        {"select((1 / 0))", 0},  // a failed evaluation
        {"select((1000000 * 1000000))", 2147483647},
        {"order((a))", 1},  // no select section
    };
    for (const auto &c : cases) {
        ParsedReq p(c.text);
        ASSERT_NE(p.req, nullptr) << c.text;
        EXPECT_EQ(resreq_evalselect(p.req, res[0]), c.want) << c.text;
    }
    // No request means no condition, so the resource qualifies, as it does with no select section.
    EXPECT_EQ(resreq_evalselect(nullptr, res[0]), 1);
}

TEST(Consume, AvailableAmounts)
{
    RpiResources res{{{"h", "host",
                       {intAttr("ncpus", 8), realAttr("mem", 4.0), textAttr("os", "x"), dynAttr("slots", "1,2")}}}};
    ASSERT_TRUE(res.ok());
    kiv_rpiattribute *ncpus = findRPIRsrcAttribute(res[0], "ncpus");
    kiv_rpiattribute *mem = findRPIRsrcAttribute(res[0], "mem");
    ASSERT_NE(ncpus, nullptr);
    ASSERT_NE(mem, nullptr);
    // An amount fits when it is no more than the total less what is used. With 8 cpus, 7 used
    // leaves 1 and 2 do not fit; 6 used leaves exactly 2 and they do. A text attribute cannot be
    // consumed, a dynamic one is accepted whatever the amount, and one missing name fails the
    // whole list.
    struct Case {
        const char *text;
        int64_t usedCpus;
        double usedMem;
        int want;
    } cases[] = {
        {"consume(ncpus=2)", 7, 0, 0},
        {"consume(ncpus=2)", 6, 0, 1},
        {"consume(ncpus=2.9)", 6, 0, 1},  // the amount is truncated
        {"consume(mem=1.5)", 0, 3.0, 0},
        {"consume(mem=1.5)", 0, 2.5, 1},
        {"consume(os=1)", 0, 0, 0},
        {"consume(slots=9)", 0, 0, 1},
        {"consume(gpus=1)", 0, 0, 0},
        {"consume(ncpus=1 gpus=1)", 0, 0, 0},
        {"select(ncpus)", 8, 0, 1},  // no consume section
    };
    for (const auto &c : cases) {
        // The used amount lives in the member that matches the attribute's type: i64 for the
        // integer, d for the real. Both are set again each round because the record is shared by
        // all rows.
        ncpus->consumed.i64 = c.usedCpus;
        mem->consumed.d = c.usedMem;
        ParsedReq p(c.text);
        ASSERT_NE(p.req, nullptr) << c.text;
        EXPECT_EQ(kiv_evalconsume(p.req, res[0]), c.want) << c.text << " used " << c.usedCpus;
    }
    ParsedReq p("consume(ncpus=1)");
    EXPECT_EQ(kiv_evalconsume(p.req, nullptr), 0);
    // Here a null request gives 0, unlike select, where it gives 1.
    EXPECT_EQ(kiv_evalconsume(nullptr, res[0]), 0);
}

TEST(Order, SortsAscendingWithFailuresLast)
{
    RpiResources res{{
        {"m1", "res", {intAttr("mem", 1), intAttr("ut", 5)}},
        {"m3", "res", {intAttr("mem", 3), intAttr("ut", 5)}},
        {"none", "res", {intAttr("ut", 1)}},
        {"m2", "res", {intAttr("mem", 2), intAttr("ut", 1)}},
        {"m3b", "res", {intAttr("mem", 3), intAttr("ut", 1)}},
    }};
    ASSERT_TRUE(res.ok());
    // Subtracting turns the ascending sort round: mem 3, 2, 1 become -3, -2, -1. For "none" the
    // subtraction fails, which puts it last. With two expressions the second decides ties: m3 and
    // m3b both give -3, and m3b goes first with ut 1 against 5.
    struct Case {
        const char *text;
        size_t count;  // of the resources above, from the first
        std::vector<std::string> order;
    } cases[] = {
        {"order((0-mem))", 4, {"m3", "m2", "m1", "none"}},
        // A name the resource lacks is a false text: 0, no failure.
        {"order((mem))", 4, {"none", "m1", "m2", "m3"}},
        {"order((0-mem) (ut))", 5, {"m3b", "m3", "m2", "m1", "none"}},
    };
    for (const auto &c : cases) {
        ParsedReq p(c.text);
        ASSERT_NE(p.req, nullptr) << c.text;
        std::vector<void *> items;
        for (size_t i = 0; i < c.count; i++)
            items.push_back(res[i]);
        // The array is sorted in place, and the return value is the request itself, not a new
        // list.
        EXPECT_EQ(kiv_evalorder(p.req, items.data(), static_cast<int>(items.size())), p.req);
        EXPECT_EQ(names(items), c.order) << c.text;
    }

    // Without an order section nothing moves.
    ParsedReq none("select(mem)");
    std::vector<void *> items = {res[2], res[0]};
    kiv_evalorder(none.req, items.data(), 2);
    EXPECT_EQ(names(items), (std::vector<std::string>{"none", "m1"}));
}

TEST(Order, ValuesOfTheExpressions)
{
    RpiResources res{{{"r", "res", {intAttr("mem", 4), realAttr("ut", 0.5)}}}};
    ASSERT_TRUE(res.ok());
    ParsedReq p("order((0-mem) (ut) (1 / 0))");
    ASSERT_NE(p.req, nullptr);
    EXPECT_EQ(resreq_evalOrderNums(p.req), 3);
    // The single-value form gives the first expression only.
    EXPECT_EQ(kiv_evalOrderVal(p.req, res[0]), -4.0);
    // Starts at -1 so that a count the call does not write shows up as a failure.
    int n = -1;
    double *v = kiv_evalOrderVals(p.req, res[0], &n);
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(v[0], -4.0);
    EXPECT_EQ(v[1], 0.5);
    // A failed expression marks its own slot and leaves the others valid.
    EXPECT_EQ(v[2], RESREQ_EVAL_FAILED);
    // The array belongs to the caller and is released with resreq_free.
    resreq_free(v);

    ParsedReq none("select(mem)");
    n = -1;
    EXPECT_EQ(resreq_evalOrderVals(none.req, res[0], &n), nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(resreq_evalOrderVals(none.req, res[0], nullptr), nullptr);
    // 0.0 can also be a genuine value, so use the number of expressions to tell whether there is
    // an order section.
    EXPECT_EQ(resreq_evalOrderVal(none.req, res[0]), 0.0);
    EXPECT_EQ(resreq_evalOrderNums(none.req), 0);
    EXPECT_EQ(resreq_evalOrderNums(nullptr), 0);
}

TEST(Order, ConcurrentSortsKeepTheirOwnExpressions)
{
    RpiResources res{{
        {"a", "res", {intAttr("mem", 1), intAttr("ut", 3)}},
        {"b", "res", {intAttr("mem", 2), intAttr("ut", 2)}},
        {"c", "res", {intAttr("mem", 3), intAttr("ut", 1)}},
    }};
    ASSERT_TRUE(res.ok());
    // The two keys give opposite orders over the same resources. If the sort kept its current
    // expression in shared state, one thread would now and then sort by the other's key.
    // Evaluation writes into the request's own operand items, so each thread has its own request.
    ParsedReq byMem("order((mem))"), byUt("order((ut))");
    auto sortMany = [&](resreq_t *req, std::vector<std::string> want) {
        for (int i = 0; i < 200; i++) {
            // Starts in an order that neither key produces, so a sort that does nothing is
            // noticed.
            std::vector<void *> items = {res[1], res[2], res[0]};
            kiv_evalorder(req, items.data(), 3);
            // A fatal assertion returns from the lambda only, ending this thread's loop and not
            // the test.
            ASSERT_EQ(names(items), want);
        }
    };
    std::thread t1(sortMany, byMem.req, std::vector<std::string>{"a", "b", "c"});
    std::thread t2(sortMany, byUt.req, std::vector<std::string>{"c", "b", "a"});
    t1.join();
    t2.join();
}

TEST(Context, AttributeReaders)
{
    // The name "i" appears twice on purpose, at positions 0 and 5, to show which one a look-up
    // picks. The blanks around 12 show that numeric text may be padded.
    RpiResources res{{{"r", "res",
                       {intAttr("i", 7), realAttr("d", 2.5), textAttr("n", " 12 "), textAttr("t", "abc"),
                        dynAttr("y", "1,2"), intAttr("i", 9)}}}};
    ASSERT_TRUE(res.ok());
    kiv_rpiresource *r = res[0];
    int err = -1;
    EXPECT_EQ(asRPIRsrcDouble(r, "i", &err), 7.0);  // the first of equal names
    EXPECT_EQ(err, 0);
    EXPECT_EQ(asRPIRsrcDouble(r, "d", &err), 2.5);
    EXPECT_EQ(asRPIRsrcDouble(r, "n", &err), 12.0);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(asRPIRsrcDouble(r, "t", &err), 0.0);
    // Error 1 covers both text that is not a number and a missing attribute; the value is 0.0 in
    // both cases, so only err tells them from a real zero.
    EXPECT_EQ(err, 1);
    EXPECT_EQ(asRPIRsrcDouble(r, "nope", &err), 0.0);
    EXPECT_EQ(err, 1);

    EXPECT_STREQ(asRPIRsrcString(r, "t", &err), "abc");
    EXPECT_EQ(err, 0);
    EXPECT_STREQ(asRPIRsrcString(r, "y", &err), "1,2");
    EXPECT_EQ(asRPIRsrcString(r, "i", &err), nullptr);
    // For text, 2 means the attribute exists but has none, and 1 means it is missing.
    EXPECT_EQ(err, 2);
    EXPECT_EQ(asRPIRsrcString(r, "nope", &err), nullptr);
    EXPECT_EQ(err, 1);

    // The index wins over the array.
    r->attributeIndex = hashmake(11);
    // The key need not be the attribute's own name: "alias" leads to "t". The second entry points
    // "i" at the later duplicate, so the reader gives 9 instead of 7.
    hashinstall(r->attributeIndex, "alias", r->attributes[3]);
    hashinstall(r->attributeIndex, "i", r->attributes[5]);
    EXPECT_EQ(findRPIRsrcAttribute(r, "alias"), r->attributes[3]);
    EXPECT_EQ(asRPIRsrcDouble(r, "i", &err), 9.0);
    // "d" is not in the index, so the look-up falls back to the array.
    EXPECT_EQ(findRPIRsrcAttribute(r, "d"), r->attributes[1]);
    // The index only borrows the attributes, so the callback frees nothing; they still belong to
    // the record. The pointer is cleared next so nothing follows it into the freed table.
    hashfree(r->attributeIndex, [](void *) {});
    r->attributeIndex = nullptr;
    EXPECT_EQ(findRPIRsrcAttribute(nullptr, "i"), nullptr);
}

TEST(Context, OperandClassification)
{
    RpiResources res{{{"h1", "host", {intAttr("i", 7), realAttr("d", 2.5), textAttr("t", "abc"), dynAttr("y", "1,2")}}}};
    ASSERT_TRUE(res.ok());
    // Kind 1 is a number, 2 a text, 3 a dynamic list and 0 a variable the resource lacks. For
    // texts the value is a truth value: 1 when the host name or an attribute matches, 0 for an
    // unknown word such as "zz".
    struct Case {
        const char *name;
        int flags;
        int kind;
        double value;
    } cases[] = {
        {"h1", 0, 2, 1}, {"i", 0, 1, 7}, {"d", 0, 1, 2.5}, {"t", 0, 2, 1}, {"y", 0, 3, 1},
        {"memSizeRequest", 0, 1, 0}, {"x", 0x140, 0, 0}, {"12.5", 0, 1, 12.5}, {"zz", 0, 2, 0},
        {"i", 0x180, 2, 0},     // a literal of an expression with variables is never looked up
        {"12", 0x180, 1, 12},
    };
    for (const auto &c : cases) {
        resreq_item_t item{};
        // No row expects -5, so an evaluation that leaves the value unwritten fails the check.
        double v = -5;
        item.name = const_cast<char *>(c.name);
        item.value = &v;
        item.flags = c.flags;
        // Unknown names still return 0: they are classified, not reported as errors.
        EXPECT_EQ(evalRPIRsrcSym(&item, res[0]), 0);
        EXPECT_EQ(item.kind, c.kind) << c.name;
        EXPECT_EQ(v, c.value) << c.name;
    }
}
