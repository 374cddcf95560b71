// Evaluation of postfix queues: the numeric, dynamic and text operators against RPI
// resources through the default context.
#include "reqlang/resreq.h"

#include <gtest/gtest.h>

#include <string>

#include "nameservice/sockaddr.h"
#include "tests/reqlang/reqlang_queue.h"
#include "tests/reqlang/reqlang_support.h"
#include "tests/support/daemon_log.h"

using kivtest::ParsedReq;
using kivtest::RpiResources;

namespace {

// Pairs the return code with the value, since a failed evaluation also leaves a marker in the
// value.
struct Outcome {
    int rc;
    double value;
};

// Parses afresh on each call, because evaluation changes the operand items of the request it runs
// on.
Outcome eval(const char *expr, kiv_rpiresource *resource)
{
    ParsedReq p(expr);
    EXPECT_NE(p.req, nullptr) << expr;
    // No row expects -2, so a text that does not parse cannot pass for an evaluation that failed.
    if (p.req == nullptr)
        return {-2, 0};
    double v = 0;
    int rc = resreq_evalQ(p.req->evalCtx, p.req->selectQ, resource, &v);
    return {rc, v};
}

struct Case {
    const char *expr;
    int rc;
    double value;
};

// A row with a non-zero rc ignores its own value column: the result must then be
// RESREQ_EVAL_FAILED.
void check(const Case *cases, size_t n, kiv_rpiresource *resource)
{
    for (size_t i = 0; i < n; i++) {
        Outcome o = eval(cases[i].expr, resource);
        EXPECT_EQ(o.rc, cases[i].rc) << cases[i].expr;
        if (cases[i].rc == 0)
            EXPECT_DOUBLE_EQ(o.value, cases[i].value) << cases[i].expr;
        else
            EXPECT_EQ(o.value, RESREQ_EVAL_FAILED) << cases[i].expr;
    }
}

class Eval : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so changes to these records do not carry
    // over. Each attribute serves an operator group, for example "set" for <in> and "dd" for the
    // comparison without tolerance.
    RpiResources res{{
        {"r1", "res",
         {kivtest::intAttr("mem", 200), kivtest::realAttr("ut", 0.25), kivtest::textAttr("type", "LINUX"),
          kivtest::textAttr("attr", "abc"), kivtest::textAttr("num", "42"), kivtest::dynAttr("d", "1,3"),
          kivtest::dynAttr("dd", "3.00005"), kivtest::dynAttr("types", "SOL,LINUX"),
          kivtest::textAttr("addr", "10.1.2.3"), kivtest::textAttr("addr6", "2001:db8::ff"),
          kivtest::textAttr("set", "x,a,b;c")}},
    }};
    kiv_rpiresource *r() { return res[0]; }
};

}  // namespace

TEST_F(Eval, NumericOperators)
{
    ASSERT_TRUE(res.ok());
    // Number comparisons carry a small tolerance: a gap of 0.00005 counts as equal, so 3 > 2.99995
    // is false, while a gap of 0.001 does not, so 3 > 2.999 is true. The remainder needs whole
    // operands and takes the sign of the left one: -7 % 2 is -1.
    const Case cases[] = {
        {"(7 % 2)", 0, 1},
        {"((0 - 7) % 2)", 0, -1},
        {"(7.5 % 2)", -1, 0},
        {"(7 % 0)", -1, 0},
        {"(1 / 0)", -1, 0},
        {"(2 ^ 10)", 0, 1024},
        {"(3 == 3.00005)", 0, 1},
        {"(3 != 3.00005)", 0, 0},
        {"(3 < 3.00005)", 0, 0},
        {"(3 <= 3.00005)", 0, 1},
        {"(3 > 2.999)", 0, 1},
        {"(3 > 2.99995)", 0, 0},
        {"(3 >= 3.00005)", 0, 1},
        {"(1 + 2 * 3)", 0, 7},
        {"(10 - 4 / 2)", 0, 8},
        {"(1 || 0)", 0, 1},
        {"(1 && 0)", 0, 0},
        {"(! 0)", 0, 1},
        {"(! 5)", 0, 0},
        {"(mem > 100)", 0, 1},
        {"(mem - ut)", 0, 199.75},
        {"(mem = 200)", 0, 1},
        {"(2 s== 2)", -1, 0},  // text operators mean nothing to numbers
        {"(2 ~ 2)", -1, 0},
        {"(vcpuRequest + 1)", 0, 1},  // a dynamic name the resource lacks is 0
        {"($x + 1)", 0, 1},           // so is a variable it lacks
    };
    check(cases, std::size(cases), r());

    // An empty or absent queue is 1.
    double v = 0;
    EXPECT_EQ(resreq_evalQ(&defEvalCtx, nullptr, r(), &v), 0);
    EXPECT_EQ(v, 1.0);
}

TEST_F(Eval, DynamicOperators)
{
    // With a list on the right, the operator is tried on its elements from the last one back.
    // LINUX s!= types is true because SOL differs, although LINUX itself is in the list. 1 / d
    // takes the 3 of "1,3" and gives 1/3. The list is not opened up on the left, so types s==
    // LINUX is false.
    const Case cases[] = {
        {"(2 < d)", 0, 1},
        {"(5 < d)", 0, 0},
        {"(d > 2)", -1, 0},    // a dynamic left operand is read as one number
        {"(1 / d)", 0, 1.0 / 3},  // the last element is visited first
        {"(3 < dd)", 0, 1},    // no tolerance over a dynamic operand
        {"(3 == d)", 0, 1},
        {"(LINUX s== types)", 0, 1},
        {"(types s== LINUX)", 0, 0},
        {"(NTX86 s== types)", 0, 0},
        {"(LINUX s!= types)", 0, 1},
        {"(2 s== d)", 0, 0},  // a number on the left of a text operator
        {"(d , 1)", -1, 0},
        {"(1 / dd)", 0, 1 / 3.00005},
        {"(1 % d)", 0, 1},  // 1 % 3
    };
    check(cases, std::size(cases), r());
}

TEST_F(Eval, TextOperators)
{
    // Must exist before the rows run, so that the warning they cause is caught.
    kivtest::DaemonLog log;
    const Case cases[] = {
        {"(type == LINUX)", 0, 1},
        {"(type == SOL)", 0, 0},
        {"(type != SOL)", 0, 1},
        {"(type < MAC)", 0, 1},
        {"(type s>= LINUX)", 0, 1},
        {"(type s> LINUX)", 0, 0},
        {"(abc + 1)", -1, 0},
        {"(abc == abc)", 0, 1},
        {"($x == abc)", 0, 0},  // an undefined variable makes the text operator false
        {"(type == (mem > 100))", 0, 0},
        {"(type || (mem > 100))", 0, 1},
        {"(abcdef / cde)", 0, 1},
        {"(abcdef / xyz)", 0, 0},
        {"(10.1.2.3 / 24 == 10.1.2.0)", 0, 1},
        {"(addr / 24 == 10.1.2.0)", 0, 1},
        {"(10.1.2.3 / 40 == 10.1.2.0)", -1, 0},
        {"(10.1.2.3 / 0 == 0.0.0.0)", 0, 1},
        {"(10.1.2.3 / 32 == 10.1.2.3)", 0, 1},
        {"(a,b <in> set)", 0, 1},
        {"(a,c <in> set)", 0, 0},
        {"(mem == abc)", -1, 0},  // an integer attribute has no text
        {"((abc , def) == 'abc,def')", 0, 1},
    };
    check(cases, std::size(cases), r());
    bool warned = false;
    // The expected line comes from the "abc + 1" row, where a text meets an operator it does not
    // have.
    for (const auto &[level, text] : log.lines())
        if (level == 4 && text == "doStrOp(): Invalid operator <+> for string resource type")
            warned = true;
    EXPECT_TRUE(warned);
}

TEST_F(Eval, Ipv6Subnets)
{
    controlSupport4IPv6(1);
    // 2001:db8 fills the first 32 bits, so / 32 clears the rest and / 0 clears everything. A
    // prefix above 128 leaves the address whole, whereas IPv4 fails on one that is too long.
    const Case cases[] = {
        {"(addr6 / 32 == '2001:db8::')", 0, 1},
        {"(addr6 / 128 == '2001:db8::ff')", 0, 1},
        {"(addr6 / 200 == '2001:db8::ff')", 0, 1},
        {"(addr6 / 0 == '::')", 0, 1},
    };
    check(cases, std::size(cases), r());
    // The switch is process-wide and this fixture does not reset it, so the test has to turn it
    // off itself.
    controlSupport4IPv6(0);
    // With IPv6 off the address does not parse and "/" fails.
    EXPECT_EQ(eval("(addr6 / 32 == '2001:db8::')", r()).rc, -1);
}

TEST_F(Eval, HostNameAndTypeOperands)
{
    RpiResources hosts{{
        {"hostA.example.com", "host", {kivtest::textAttr("type", "LINUX"), kivtest::intAttr("mem", 50)}},
        {"hostA", "res", {kivtest::textAttr("type", "LINUX")}},
    }};
    ASSERT_TRUE(hosts.ok());
    // The short name matches the full hostA.example.com, in either case. With mem at 50 the
    // comparison in the last two rows is false, so the result rests on the host name alone.
    const Case onHost[] = {
        {"(HOSTA)", 0, 1},
        {"(hostA.example.com)", 0, 1},
        {"(LINUX)", 0, 1},
        {"(hostB)", 0, 0},
        {"(hostA || (mem > 100))", 0, 1},
        {"(hostB || (mem > 100))", 0, 0},
    };
    check(onHost, std::size(onHost), hosts[0]);
    // Same name and type text, but the record is not of type "host", so neither word matches.
    const Case onOther[] = {
        {"(HOSTA)", 0, 0},
        {"(LINUX)", 0, 0},
    };
    check(onOther, std::size(onOther), hosts[1]);
}

TEST_F(Eval, OperandItemsChangeButSurvive)
{
    ParsedReq p("(mem > 100)");
    ASSERT_NE(p.req, nullptr);
    double v;
    ASSERT_EQ(resreq_evalQ(p.req->evalCtx, p.req->selectQ, r(), &v), 0);
    // In postfix order the queue holds mem, 100 and the operator, so the first link is the
    // operand. Evaluation stores the looked-up 200 and its kind in that item but leaves all three
    // in the queue, so the request can be evaluated again.
    auto *mem = static_cast<resreq_item_t *>(visitLink(p.req->selectQ));
    EXPECT_EQ(mem->kind, RESREQ_KIND_NUMBER);
    EXPECT_EQ(*mem->value, 200);
    EXPECT_EQ(p.req->selectQ->count, 3);
}

TEST_F(Eval, RegularExpressionOperators)
{
    kivtest::EnvGuard env;
    // Has to be set before the first pattern is matched, because the ICU libraries are loaded from
    // that directory.
    env.set("KIV_LIBDIR", KIV_ICU_LIBDIR);
    // "~" respects case and "~*" ignores it. Both need the pattern to cover the whole text, so
    // 'b.*' does not match "abc".
    const Case cases[] = {
        {"(attr ~ 'ab.*')", 0, 1},
        {"(attr ~ 'b.*')", 0, 0},  // the whole text must match
        {"(attr ~ 'AB.*')", 0, 0},
        {"(attr ~* 'AB.*')", 0, 1},
        {"(xabc ~ 'ab.*')", 0, 0},
        {"(type ~ 'LIN(UX|OS)')", 0, 1},
        {"(attr ~ '(')", 0, 0},  // a pattern that does not compile matches nothing
    };
    check(cases, std::size(cases), r());
}

TEST_F(Eval, RegularExpressionsWithoutIcuMatchNothing)
{
    kivtest::EnvGuard env;
    env.unset("KIV_LIBDIR");
    env.unset("QRM_LIBDIR");
    // Starts before the evaluation, since the load failure is written to stderr while the operator
    // runs.
    kivtest::StderrCapture err;
    // The missing library makes the match false, with value 0, and does not leave the failure
    // marker.
    EXPECT_EQ(eval("(attr ~ 'ab.*')", r()).value, 0);
    EXPECT_EQ(err.take(), "Failed to load ICU library shared objects.\n");
}
