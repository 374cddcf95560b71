// Classic slot allocation requests: against the stand-in for the main road, and
// against the scripted master for what the master receives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/dakalloc.h"
#include "client/dakevent.h"
#include "tests/client/peer.h"
#include "tests/client/simsession.h"
#include "tests/sim/simfixture.h"
#include "tests/support/daemon_log_env.h"
#include "wire/allocreply.h"

namespace {

using clienttest::Conn;
using clienttest::Message;

char *cstr(const char *s)
{
    return const_cast<char *>(s);
}

// The XDR stream reads straight from the bytes of m, and the header is handed over as a copy
// because the decoder wants a writable one while m is const. Strings and host array of the result
// are allocated by the decoder, so the caller passes the record to freeRelease. A failed decode is
// only recorded as an expectation; the record is returned all the same.
dak_releasereq decodeRelease(const Message &m)
{
    dak_releasereq r{};
    XDR x;
    xdrmem_create(&x, const_cast<char *>(m.body.data()), static_cast<u_int>(m.body.size()), XDR_DECODE);
    struct header h = m.hdr;
    EXPECT_TRUE(xdr_dak_releasereq(&x, &r, &h));
    xdr_destroy(&x);
    return r;
}

// The body of an allocation reply (9) with the new allocation id.
std::string allocReplyBody(const char *id)
{
    // The encoder takes a non-const string, hence cstr; it only reads the id while the body is
    // being built, so the id has to outlive this call and no longer.
    return clienttest::Body().with([&](XDR *x) {
        allocreply r{};
        r.allocId = cstr(id);
        struct header hh;
        initheader(&hh);
        return xdr_allocreply(x, &r, &hh) != 0;
    });
}

void freeRelease(dak_releasereq *r)
{
    // Freeing walks the record and touches no stream, so only x_op is set and no xdrmem_create or
    // xdr_destroy is needed. The header is null here, which means the free path of
    // xdr_dak_releasereq must not read it.
    XDR x;
    x.x_op = XDR_FREE;
    xdr_dak_releasereq(&x, r, nullptr);
}

TEST(SlotAlloc, AllocReleaseAndFreeAgainstTheStandIn)
{
    clienttest::SimSession s;
    ASSERT_TRUE(s.start()) << s.sim.errText();
    dak_handle_t *h = s.openRegistered("slots");
    ASSERT_NE(h, nullptr);

    // The name is left null on purpose of the check below: dak_alloc then writes a heap string,
    // "dakkd", into the caller's own record.
    dak_allocreq req{};
    req.consumer = cstr("/c");
    req.groupName = cstr("rg");
    req.maxslots = 2;
    char *id = nullptr;
    ASSERT_EQ(dak_alloc(h, &req, &id), 0) << dak_errno;
    EXPECT_STREQ(id, "A1");
    EXPECT_STREQ(req.name, "dakkd");
    free(req.name);  // the default name is the caller's to free

    // The default name was just freed, so the field must get a new value before the record is used
    // again. A name given by the caller is a literal here and is not freed.
    req.name = cstr("second");
    req.groupName = cstr("nosuchgroup");
    // Starts as null and must stay so: a refused allocation hands out no id, hence there is
    // nothing to free after the failure.
    char *none = nullptr;
    EXPECT_EQ(dak_alloc(h, &req, &none), -1);
    EXPECT_EQ(dak_errno, 29);
    EXPECT_EQ(none, nullptr);

    // A host the master does not know: the release fails with its 18.
    dak_host unknownHost[] = {{cstr("h9"), 1}};
    dak_releasereq rel{id, 1, unknownHost};
    EXPECT_EQ(dak_release(h, &rel), -1);
    EXPECT_EQ(dak_errno, 18);
    // One received 47 shows that the release did reach the master, so 18 is the master's answer
    // and not the result of a check in the client.
    EXPECT_EQ(s.countOps("recv", 47), 1);

    // The id is passed by address but remains the caller's: the string is still freed at the end,
    // after the allocation itself is gone.
    EXPECT_EQ(dak_allocfree(h, &id), 0) << dak_errno;
    char *unknown = cstr("A99");
    EXPECT_EQ(dak_allocfree(h, &unknown), -1);
    EXPECT_NE(dak_errno, 0);
    free(id);
}

TEST(SlotAlloc, RequestsAsTheMasterReceivesThem)
{
    // The script fills this in the order of arrival: index 0 is the allocation, 1 and 2 are the
    // two releases. It is read only after finish(), when the script can no longer append to it.
    std::vector<Message> got;
    clienttest::Session s;
    dak_handle_t *h = s.open([&](Conn &c) {
        got.push_back(c.expect(8));
        c.send(9, 0, allocReplyBody("A7"));
        for (int i = 0; i < 2; i++) {
            got.push_back(c.expect(47));
            // The first release is accepted, the second one refused with 18. A refused release is
            // still recorded, so its bytes can be looked at as well.
            c.send(48, i == 0 ? 0 : 18, "");
        }
    });
    ASSERT_NE(h, nullptr);
    dak_allocreq req{};
    req.consumer = cstr("/c");
    char *id = nullptr;
    ASSERT_EQ(dak_alloc(h, &req, &id), 0) << dak_errno;
    EXPECT_STREQ(id, "A7");
    free(id);
    free(req.name);

    // Host names are compared without regard to case, so "h1" and "H1" are one host. Their slots
    // are added, 2 + 3 = 5, under the spelling that came first, and h2 keeps its 1: three entries
    // go out as two.
    dak_host hosts[] = {{cstr("h1"), 2}, {cstr("h2"), 1}, {cstr("H1"), 3}};
    dak_releasereq rel{cstr("A7"), 3, hosts};
    EXPECT_EQ(dak_release(h, &rel), 0) << dak_errno;
    // With a text the rule differs: host and text together make the key, and a repeat is dropped,
    // not added. (h1, t) keeps its first 2 and the 5 is lost, while (h1, u) is an entry of its
    // own, so again two of three are sent.
    dak_host texts[] = {{cstr("h1"), 2, cstr("t")}, {cstr("h1"), 5, cstr("t")}, {cstr("h1"), 1, cstr("u")}};
    dak_releasereq rel2{cstr("A7"), 3, texts};
    EXPECT_EQ(dak_release(h, &rel2), -1);
    EXPECT_EQ(dak_errno, 18);
    s.finish();

    ASSERT_EQ(got.size(), 3u);
    dak_allocreq sent{};
    XDR x;
    xdrmem_create(&x, got[0].body.data(), static_cast<u_int>(got[0].body.size()), XDR_DECODE);
    // The decoder allocates the strings of sent, which kiv::releaseAllocreq gives back below. The
    // request's own name was freed before this, so "dakkd" here can only come from the bytes sent.
    ASSERT_TRUE(xdr_dak_allocreq_ext(&x, &sent, &got[0].hdr));
    xdr_destroy(&x);
    EXPECT_STREQ(sent.name, "dakkd");
    kiv::releaseAllocreq(&sent);

    dak_releasereq merged = decodeRelease(got[1]);
    ASSERT_EQ(merged.hostCount, 2);
    EXPECT_STREQ(merged.hosts[0].hostName, "h1");
    EXPECT_EQ(merged.hosts[0].slots, 5);
    EXPECT_STREQ(merged.hosts[1].hostName, "h2");
    freeRelease(&merged);
    dak_releasereq byText = decodeRelease(got[2]);
    ASSERT_EQ(byText.hostCount, 2);
    EXPECT_EQ(byText.hosts[0].slots, 2);  // the repeat with the same text is dropped
    EXPECT_STREQ(byText.hosts[1].extra1, "u");
    freeRelease(&byText);
}

TEST(SlotAlloc, ChecksBeforeSending)
{
    clienttest::Session s;
    // The script waits for nothing but the close, so the refusals below have to come from the
    // client's own checks. A request that went out would break the expectation.
    dak_handle_t *h = s.open([](Conn &c) { EXPECT_TRUE(c.closedByClient()); });
    ASSERT_NE(h, nullptr);
    dak_lingertag goodTag{cstr("a"), cstr("b")};
    dak_lingertag *tags[] = {&goodTag};
    dak_alloc_prefer_host ph{cstr("h1")};
    dak_alloc_prefer_host *phs[] = {&ph};
    dak_alloc_sub_demand d1{};
    // The two demands ask for 3 + 2 = 5 slots in total, the number the maxslots column of the
    // cases is measured against.
    d1.slots = 3;
    dak_alloc_sub_demand d2{};
    d2.slots = 2;
    d2.preferHostCount = 1;
    d2.preferHosts = phs;
    d2.lingerTagCount = 1;
    d2.lingerTags = tags;
    dak_alloc_sub_demand *demands[] = {&d1, &d2};
    // With a maximum of 4 the total of 5 is too high and gives 39. The other two rows allow 9, so
    // the total passes and the 1 comes from the flag combination alone. The second row also needs
    // d2, which has both a preferred host and a linger tag.
    struct Case {
        const char *name;
        int flags;
        int maxslots;
        const char *text2;
        int err;
    } cases[] = {
        {"total above maximum", DAK_ALLOC_DEMANDS, 4, nullptr, 39},
        {"preferred hosts with linger tags under 0x20", DAK_ALLOC_DEMANDS | 0x20, 9, nullptr, 1},
        {"0x4000 without 0x20", DAK_ALLOC_DEMANDS | 0x4000, 9, nullptr, 1},
    };
    for (const Case &k : cases) {
        dak_allocreq req{};
        req.name = cstr("n");
        req.consumer = cstr("/c");
        req.flags = k.flags;
        req.maxslots = k.maxslots;
        req.demandCount = 2;
        req.demands = demands;
        req.text2 = cstr(k.text2);
        char *id = nullptr;
        EXPECT_EQ(dak_alloc(h, &req, &id), -1) << k.name;
        EXPECT_EQ(dak_errno, k.err) << k.name;
    }
    // The name is given, so no default is allocated and there is nothing to free; the missing
    // consumer is what gets refused.
    dak_allocreq noConsumer{};
    noConsumer.name = cstr("n");
    char *id = nullptr;
    EXPECT_EQ(dak_alloc(h, &noConsumer, &id), -1);
    EXPECT_EQ(dak_errno, 1);

    // Either all hosts carry a text or none does: a single entry without one among others that
    // have it makes the release invalid.
    dak_host mixed[] = {{cstr("h1"), 1, cstr("t")}, {cstr("h2"), 1}};
    dak_releasereq rel{cstr("A1"), 2, mixed};
    EXPECT_EQ(dak_release(h, &rel), -1);
    EXPECT_EQ(dak_errno, 1);
    char *names[] = {cstr("x")};
    dak_linger keep{};
    keep.text2 = cstr("h1");
    keep.number2 = 2;  // more than the request releases on h1
    keep.tagCount = 1;
    keep.tags = tags;
    keep.nameCount = 1;
    keep.names = names;
    dak_linger *lingers[] = {&keep};
    dak_host one[] = {{cstr("h1"), 1}};
    // The request releases 1 slot on h1 while the linger entry wants to keep 2 there. What is kept
    // may not exceed what is released, so the answer is 1.
    dak_releasereq rel2{cstr("A1"), 1, one, 0, 0, nullptr, 1, lingers};
    EXPECT_EQ(dak_release(h, &rel2), -1);
    EXPECT_EQ(dak_errno, 1);
    // A missing allocation id has its own number, 23, in release and reallocation alike, unlike
    // the 1 of other bad arguments.
    dak_releasereq noId{};
    EXPECT_EQ(dak_release(h, &noId), -1);
    EXPECT_EQ(dak_errno, 23);
    dak_reallocreq re{};
    EXPECT_EQ(dak_realloc(h, &re), -1);
    EXPECT_EQ(dak_errno, 23);

    // A multi-dimensional handle is refused first, even with null arguments.
    h->flags |= 4;
    ASSERT_TRUE(kiv::isMDAPI(h));
    // Cleared before each of the four calls, since all of them give the same 192 and an old value
    // would hide a call that sets nothing.
    dak_errno = 0;
    EXPECT_EQ(dak_alloc(h, nullptr, nullptr), -1);
    EXPECT_EQ(dak_errno, 192);
    dak_errno = 0;
    EXPECT_EQ(dak_realloc(h, nullptr), -1);
    EXPECT_EQ(dak_errno, 192);
    dak_errno = 0;
    EXPECT_EQ(dak_release(h, nullptr), -1);
    EXPECT_EQ(dak_errno, 192);
    dak_errno = 0;
    EXPECT_EQ(dak_allocfree(h, nullptr), -1);
    EXPECT_EQ(dak_errno, 192);
    // The bit goes before the close, so the handle is closed as the plain one it was opened as.
    h->flags &= ~4;
    dak_close(h);
    // The handle was closed by hand to let the script see the end of the connection; the session
    // must not keep a pointer to it.
    s.h = nullptr;
    s.finish();
}

// Demands as the master receives them: the maximum sent is their total, also above
// the request's own maximum when the second newer text is "prs"; a reallocation has
// no such exception and refuses its own flag combination.
TEST(SlotAlloc, DemandsSetTheMaximumSent)
{
    std::vector<Message> got;
    clienttest::Session s;
    // Only three requests are answered: one allocation and two reallocations. The two refused ones
    // in between must stay in the client, or they would use up the last answer. That last 45 is
    // not recorded, so got ends with two entries.
    dak_handle_t *h = s.open([&](Conn &c) {
        got.push_back(c.expect(8));
        c.send(9, 0, allocReplyBody("A8"));
        got.push_back(c.expect(45));
        c.send(46, 0, "");
        c.expect(45);
        c.send(46, 29, "");
    });
    ASSERT_NE(h, nullptr);
    dak_alloc_sub_demand d1{};
    d1.slots = 3;
    dak_alloc_sub_demand d2{};
    d2.slots = 2;
    dak_alloc_sub_demand *demands[] = {&d1, &d2};
    dak_allocreq req{};
    req.name = cstr("n");
    req.consumer = cstr("/c");
    req.flags = DAK_ALLOC_DEMANDS;
    // Below the total of 3 + 2 = 5, which would give 39 without the "prs" in text2.
    req.maxslots = 4;
    req.demandCount = 2;
    req.demands = demands;
    req.text2 = cstr("prs");
    char *id = nullptr;
    ASSERT_EQ(dak_alloc(h, &req, &id), 0) << dak_errno;
    EXPECT_STREQ(id, "A8");
    free(id);
    EXPECT_EQ(req.maxslots, 4);  // the caller's record is not changed

    dak_reallocreq re{};
    re.allocId = cstr("A8");
    re.maxslots = 9;
    re.flags = DAK_ALLOC_DEMANDS;
    re.demandCount = 2;
    re.demands = demands;
    EXPECT_EQ(dak_realloc(h, &re), 0) << dak_errno;
    struct Case {
        const char *name;
        int flags;
        int maxslots;
        int err;
    } refused[] = {{"total above maximum, no exception", DAK_ALLOC_DEMANDS, 4, 39},
                   {"0x80 without 0x10", DAK_ALLOC_DEMANDS | 0x80, 9, 1}};
    for (const Case &k : refused) {
        // A shallow copy: id and demands are shared with re, so nothing of it may be freed here.
        dak_reallocreq bad = re;
        bad.flags = k.flags;
        bad.maxslots = k.maxslots;
        bad.text2 = cstr("prs");
        EXPECT_EQ(dak_realloc(h, &bad), -1) << k.name;
        EXPECT_EQ(dak_errno, k.err) << k.name;
    }
    EXPECT_EQ(dak_realloc(h, &re), -1);
    EXPECT_EQ(dak_errno, 29);
    s.finish();

    ASSERT_EQ(got.size(), 2u);
    dak_allocreq sentAlloc{};
    clienttest::decodeSent<xdr_dak_allocreq_ext>(got[0], &sentAlloc);
    // The demands decide: 5 goes out although the request said 4.
    EXPECT_EQ(sentAlloc.maxslots, 5);
    EXPECT_EQ(sentAlloc.demandCount, 2);
    clienttest::freeSent<xdr_dak_allocreq_ext>(&sentAlloc);
    dak_reallocreq sentRe{};
    clienttest::decodeSent<xdr_dak_reallocreq>(got[1], &sentRe);
    EXPECT_STREQ(sentRe.allocId, "A8");
    // The total replaces a higher maximum too: 9 was asked for and 5 is sent.
    EXPECT_EQ(sentRe.maxslots, 5);
    ASSERT_EQ(sentRe.demandCount, 2);
    EXPECT_EQ(sentRe.demands[0]->slots, 3);
    clienttest::freeSent<xdr_dak_reallocreq>(&sentRe);
}

}  // namespace
