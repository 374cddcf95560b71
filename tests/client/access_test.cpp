// Permission answers for many objects: against the stand-in's access entries and
// its refusals, and against the scripted master for a reply that does not decode.
#include <gtest/gtest.h>

#include <string>

#include "client/dak_internal.h"
#include "tests/client/peer.h"
#include "tests/client/simsession.h"
#include "tests/sim/simfixture.h"
#include "tests/support/daemon_log_env.h"

namespace {

using clienttest::Conn;

char *cstr(const char *s)
{
    return const_cast<char *>(s);
}

TEST(IsAllowedArray, AnswersInObjectOrder)
{
    clienttest::SimSession s;
    ASSERT_TRUE(s.start(", \"access\": [{\"user\": \"alice\", \"permission\": \"run\", \"consumers\": [\"/A\"]}]"))
        << s.sim.errText();
    dak_handle_t *h = s.open();
    ASSERT_NE(h, nullptr);
    dak_rbacreq alice{cstr("alice"), nullptr};
    char *objects[] = {cstr("/A"), cstr("/B")};
    int answers[2] = {7, 7};
    dak_errno = 99;
    ASSERT_EQ(dak_isallowed_array(h, &alice, 2, objects, "run", answers), 0) << dak_errno;
    EXPECT_EQ(answers[0], 1);
    EXPECT_EQ(answers[1], 0);
    EXPECT_EQ(dak_errno, 0);
    char *reversed[] = {cstr("/B"), cstr("/A")};
    ASSERT_EQ(dak_isallowed_array(h, &alice, 2, reversed, "run", answers), 0);
    EXPECT_EQ(answers[0], 0);
    EXPECT_EQ(answers[1], 1);
    ASSERT_EQ(dak_isallowed_array(h, &alice, 0, objects, "run", nullptr), 0);

    dak_rbacreq nobody{nullptr, nullptr};
    EXPECT_EQ(dak_isallowed_array(h, &nobody, 2, objects, "run", answers), -1);
    EXPECT_EQ(dak_errno, 1);
    EXPECT_EQ(dak_isallowed_array(h, &alice, 2, objects, nullptr, answers), -1);
    EXPECT_EQ(dak_errno, 1);

    // A refusal of the master leaves no answer of the call before.
    s.ctl({"error", "231", "5", "1"});
    answers[0] = answers[1] = 1;
    EXPECT_EQ(dak_isallowed_array(h, &alice, 2, objects, "run", answers), -1);
    EXPECT_EQ(dak_errno, 5);
    EXPECT_EQ(answers[0], 0);
    EXPECT_EQ(answers[1], 0);
}

TEST(IsAllowedArray, ShortReplyLeavesNoStaleAnswer)
{
    clienttest::Session s;
    dak_handle_t *h = s.open([](Conn &c) {
        c.expect(231);
        // One answer where three were asked for.
        c.send(232, 0, clienttest::Body().i(4).i(1));
    });
    ASSERT_NE(h, nullptr);
    dak_rbacreq alice{cstr("alice"), nullptr};
    char *objects[] = {cstr("/A"), cstr("/B"), cstr("/C")};
    int answers[3] = {1, 1, 1};
    EXPECT_EQ(dak_isallowed_array(h, &alice, 3, objects, "run", answers), -1);
    EXPECT_EQ(dak_errno, 3);
    EXPECT_EQ(answers[1], 0);  // nothing left from before the call
    EXPECT_EQ(answers[2], 0);
    s.finish();
}

}  // namespace
