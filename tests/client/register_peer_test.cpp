// Registration replies the stand-in master does not send: an old master's reply
// without reclaims, the extended registration and the slots each form keeps.
#include <gtest/gtest.h>

#include <string>

#include "client/dak_internal.h"
#include "client/dakevent.h"
#include "tests/client/peer.h"

namespace {

using clienttest::Body;
using clienttest::Conn;
using clienttest::registrationReply;
using clienttest::Session;

// Fills a slot of whatever record type. It is there to be non-null when a test inspects the kept
// table; a call to it fails the test.
template <class T>
int never(T *)
{
    ADD_FAILURE() << "a callback the registration does not keep was called";
    return 0;
}
// Does nothing: it serves in tables whose only slot is the usage update, which asks for no events.
int onUsage(containerUsageUpdate *)
{
    return 0;
}

// Every slot set, so what the registration keeps shows in the stored table.
dak_callbacks_t everySlot()
{
    dak_callbacks_t cb{};
    cb.addResource = never<allocreply>;
    cb.reclaimForce = never<dak_allocreclaim>;
    cb.containerStateChg = never<containerstatechg>;
    cb.hostStateChg = never<hoststatechange>;
    cb.connectionLost = never<char>;
    cb.reconnected = never<char>;
    // This slot takes a second argument, so never does not fit it. A lambda without captures
    // converts to the plain function pointer needed and passes the call on.
    cb.recoveryFailed = [](char *, int) { return never<char>(nullptr); };
    cb.reclaimForceExt = never<dak_allocreclaim_ext>;
    cb.clientDataNotify = never<datachgnotify>;
    cb.allocUnitUpdateMDS = never<kiv_unitupdatereply_md>;
    cb.addResourceMDS = never<kiv_allocreply_md>;
    cb.reclaimForceMDS = never<kiv_allocreclaim_md>;
    cb.recoverMDS = never<kiv_recoveryreply_md>;
    cb.userInfoUpdate = never<containerUserInfoUpdate>;
    cb.usageUpdate = never<containerUsageUpdate>;
    return cb;
}

TEST(PeerRegistration, AnOldMastersReplyGivesAnEmptyReclaimListAndUsageAloneStartsNoThread)
{
    Session s;
    dak_handle_t *h = s.open([&](Conn &c) {
        c.expect(4);
        c.send(5, 0, registrationReply(false, true), -1, 3);
        c.closedByClient();
    });
    ASSERT_NE(h, nullptr);
    dak_callbacks_t cb{};
    cb.usageUpdate = onUsage;
    dak_registerreq reg{const_cast<char *>("c1"), nullptr, &cb, 0, 0};
    dak_allocation_info_reply allocs{};
    dak_container_info_reply containers{};
    // Starts with a count of 3, so the 0 expected below shows that the registration wrote the list
    // itself even though the reply has none.
    dak_reclaim_info_reply reclaims{3, nullptr, nullptr};
    ASSERT_EQ(dak_register2(h, &reg, &allocs, &containers, &reclaims), 0) << dak_errno;
    EXPECT_EQ(reclaims.reclaimCount, 0);
    EXPECT_EQ(reclaims.reclaims, nullptr);
    // The usage callback alone starts no receiving thread, and the stored registration has no
    // callback table.
    EXPECT_FALSE(h->callbackerValid);
    EXPECT_EQ(h->registerreq->callbacks, nullptr);
}

// One form of registration: ext selects dak_register3 and request code 129 in place of
// dak_register2 and code 4, and flags go into the request as they are.
struct SlotCase {
    const char *what;
    bool ext;
    int flags;
};

// GoogleTest picks this up by argument type and prints the case's name instead of the bytes of the
// record.
void PrintTo(const SlotCase &c, std::ostream *os)
{
    *os << c.what;
}

class ClassicSlots : public ::testing::TestWithParam<SlotCase> {
protected:
    // Registers in the case's form with table cb; the number of pending reclaims the
    // reply gave (the first one's allocation id in *firstId), or -1.
    int registerForm(dak_handle_t *h, dak_callbacks_t *cb, std::string *firstId)
    {
        const SlotCase &k = GetParam();
        dak_registerreq reg{const_cast<char *>("c1"), nullptr, cb, k.flags, 0};
        dak_allocation_info_reply allocs{};
        dak_container_info_reply containers{};
        // Only the list of the chosen form is filled. The other keeps its zeros, so both can be
        // cleared below without asking which was used.
        dak_reclaim_info_reply reclaims{};
        dak_reclaim_ext_info_reply xreclaims{};
        int rc = k.ext ? dak_register3(h, &reg, &allocs, &containers, &xreclaims)
                       : dak_register2(h, &reg, &allocs, &containers, &reclaims);
        EXPECT_EQ(rc, 0) << dak_errno;
        int n = rc != 0 ? -1 : k.ext ? xreclaims.reclaimCount : reclaims.reclaimCount;
        // The id is copied into the caller's string here, before the clears below release the
        // reply's own.
        if (n > 0)
            *firstId = k.ext ? xreclaims.reclaims[0]->allocId : reclaims.reclaims[0].allocId;
        dak_clear_reclaimInfoReply(&reclaims);
        dak_clear_reclaimextInfoReply(&xreclaims);
        return n;
    }
};

TEST_P(ClassicSlots, ReclaimListsFollowTheFormAndExtendedReclaimsArriveAsCode6)
{
    const SlotCase &k = GetParam();
    Session s;
    std::string pushed = Body().i(0).s("c1").i(0);
    dak_handle_t *h = s.open([&](Conn &c) {
        c.expect(k.ext ? 129 : 4);
        c.send(5, 0, registrationReply(k.ext, false));
        // The event with code 26 is sent ahead of the reply to this request, so the client meets
        // it while waiting for code 1 and has to queue it.
        c.expect(0);
        c.send(26, 0, pushed);
        c.send(1, 0, clienttest::unameBody("cl"));
        c.closedByClient();
    });
    ASSERT_NE(h, nullptr);
    dak_callbacks_t cb{};
    cb.usageUpdate = onUsage;
    // A table that asks for no events: no thread, so the test reads the handle.
    std::string id;
    ASSERT_EQ(registerForm(h, &cb, &id), 1);
    EXPECT_EQ(id, "a1");
    // The extended form leaves bit 2 set in the handle's flags; the classic ones leave it clear.
    EXPECT_EQ(h->flags & 2, k.ext ? 2 : 0);
    // No thread reads the connection, so this call does: it gets its own reply and leaves the
    // event behind in the queue.
    dakname *n = dak_uname(h);
    ASSERT_NE(n, nullptr);
    dak_free_uname(n);
    // Exactly one event is queued, and the form decides its code: 6 for extended, 2 for classic.
    ASSERT_EQ(clienttest::queuedCodes(h), (std::vector<int>{k.ext ? 6 : 2}));
}

// A table asking for events keeps the slots of its form; the thread then runs.
TEST_P(ClassicSlots, ATableKeepsTheSlotsOfItsForm)
{
    const SlotCase &k = GetParam();
    Session s;
    dak_handle_t *h = s.open([&](Conn &c) {
        c.expect(k.ext ? 129 : 4);
        c.send(5, 0, registrationReply(k.ext, false));
        c.closedByClient();
    });
    ASSERT_NE(h, nullptr);
    // The table is complete, so a slot found null afterwards was dropped by the registration and
    // was not missing from the start.
    dak_callbacks_t all = everySlot();
    std::string id;
    ASSERT_EQ(registerForm(h, &all, &id), 1);
    EXPECT_TRUE(h->callbackerValid);
    const dak_callbacks_t *kept = h->registerreq->callbacks;
    ASSERT_NE(kept, nullptr);
    ASSERT_NE(kept, &all);  // a private copy
    EXPECT_NE(kept->addResource, nullptr);
    EXPECT_NE(kept->recoveryFailed, nullptr);
    EXPECT_NE(kept->userInfoUpdate, nullptr);
    EXPECT_NE(kept->usageUpdate, nullptr);
    EXPECT_EQ(kept->reclaimForceExt != nullptr, k.ext);
    // Kept only when bit 8 of the flags is set, which just the classic_clientdata case does.
    EXPECT_EQ(kept->clientDataNotify != nullptr, (k.flags & 8) != 0);
    // The four MDS slots are dropped in all three cases, although the table passed in had them
    // set.
    EXPECT_EQ(kept->allocUnitUpdateMDS, nullptr);
    EXPECT_EQ(kept->addResourceMDS, nullptr);
    EXPECT_EQ(kept->reclaimForceMDS, nullptr);
    EXPECT_EQ(kept->recoverMDS, nullptr);
}

// The what strings become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Forms, ClassicSlots,
                         ::testing::Values(SlotCase{"classic", false, 0}, SlotCase{"extended", true, 0},
                                           SlotCase{"classic_clientdata", false, 8}),
                         [](const auto &info) { return std::string(info.param.what); });

}  // namespace
