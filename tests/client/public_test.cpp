// The public client interface against the scripted master: the records it hands out
// (registration, containers, events, host groups, allocations), the requests it
// sends compared byte for byte with the library's own, the callback slots, its
// allocator and its refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "client/dak_internal.h"
#include "client/dakadmin.h"
#include "client/dakalloc.h"
#include "client/dakcontainer.h"
#include "client/libdep.h"
#include "tests/client/peer.h"
#include "tests/client/scripted.h"
#include "tests/support/support.h"
#include "wire/containerreq.h"
#include "wire/hostgroup.h"
#include "wire/usage.h"

namespace {

using clienttest::Body;
using clienttest::Conn;
using clienttest::cstr;
using clienttest::Scripted;
using clienttest::Session;

// Runs rec through the wire codec given as the template argument, under a header as initheader
// leaves it, and returns the encoded bytes. The tests use the result in two ways: as the body of a
// scripted reply, and as the bytes a sent request must equal. The codec's int result becomes the
// bool that Body().with takes from the lambda.
template <auto Codec, class T>
std::string bodyOf(T *rec)
{
    return Body().with([&](XDR *x) {
        header hdr;
        initheader(&hdr);
        return Codec(x, rec, &hdr) != 0;
    });
}

// A container the master reports, with a container spec, processes and usage
// figures; every string is the test's.
struct SampleContainer {
    // The members point at one another: spec.env at env, c.spec at spec, c.containerUsage at pids
    // and numbers. A copy of the struct would still point into the original, so pass it by
    // reference and keep it alive for as long as c or spec is in use.
    dak_container_spec spec{};
    char *env[1] = {cstr("A=1")};
    dak_pidinfo pids[1] = {{21, 22, 23, 24}};
    int numbers[2] = {31, 32};
    dak_container_t c{};

    SampleContainer()
    {
        // Has to come before the assignments below, which overwrite part of what it sets. The
        // rlimit pairs not assigned here keep what this call leaves in them, and
        // expectSampleContainer looks for -1 in pair 3.
        dak_init_containerSpec(&spec);
        spec.command = cstr("run");
        spec.execUser = cstr("u");
        spec.umask = 18;
        spec.workingDir = cstr("/w");
        spec.envNum = 1;
        spec.env = env;
        // Pairs 0 and 7 hold four different numbers, so a conversion that shifts the pairs or
        // swaps the two halves of one shows up in the checks.
        spec.rlimits[0] = {1, 2};
        spec.rlimits[7] = {7, 8};
        spec.jobController = cstr("jc");
        spec.controlWaitPeriod = 30;
        spec.commandExtra = cstr("x3");
        spec.stdOutFile = cstr("out");
        spec.stdErrFile = cstr("err");
        c.containerId = cstr("c1");
        c.state = 2;
        c.tag = cstr("tag");
        c.allocId = cstr("a1");
        c.text1 = cstr("x1");
        c.startTime = 100;
        c.limitTime = 200;
        c.hostName = cstr("h1");
        c.spec = &spec;
        c.value1 = 1;
        c.value2 = 2;
        c.text2 = cstr("x2");
        c.value3 = 3;
        c.value4 = 4;
        // The public record is expected to show 0 for pid and for value5. With 55 and 5 here, a
        // conversion that did carry them over would be noticed, which zeros could not reveal.
        c.pid = 55;
        c.value5 = 5;
        c.value6 = 6;
        c.flags = 9;
        c.containerUsage.value1 = 11;
        c.containerUsage.value4 = 14;
        // The counts must agree with the arrays they describe: one entry in pids and two in
        // numbers. Change an array and its count together.
        c.containerUsage.processCount = 1;
        c.containerUsage.processes = pids;
        c.containerUsage.numberCount = 2;
        c.containerUsage.numbers = numbers;
        c.containerUsage.value5 = 15;
        c.rusage.figures[0] = 1.5;
        c.rusage.figures[18] = 2.5;
        c.clientName = cstr("client");
        // Neither this string nor userInfo has a counterpart among the checked public fields;
        // text3 of the public container is expected to stay null.
        c.decisionId = cstr("d1");
        c.userInfo = cstr("ui");
    }
};

// What the public container holds of SampleContainer.
void expectSampleContainer(const kiv_container_t *k)
{
    // A failing ASSERT leaves this helper but not the test that called it. The guards therefore
    // protect the dereferences below, while the caller carries on with its own next statement,
    // such as freeing the record.
    ASSERT_NE(k, nullptr);
    EXPECT_STREQ(k->containerId, "c1");
    EXPECT_EQ(k->state, 2);
    EXPECT_STREQ(k->tag, "tag");
    EXPECT_STREQ(k->allocId, "a1");
    EXPECT_STREQ(k->text1, "x1");
    EXPECT_EQ(k->startTime, 100);
    EXPECT_EQ(k->limitTime, 200);
    EXPECT_STREQ(k->hostName, "h1");
    ASSERT_NE(k->spec, nullptr);
    EXPECT_STREQ(k->spec->command, "run");
    // The public spec has other field names: text1 holds execUser, number holds umask and text2
    // holds workingDir. A further group follows below, where text3, text4 and text5 hold
    // commandExtra, stdOutFile and stdErrFile.
    EXPECT_STREQ(k->spec->text1, "u");
    EXPECT_EQ(k->spec->number, 18);
    EXPECT_STREQ(k->spec->text2, "/w");
    ASSERT_EQ(k->spec->envCount, 1);
    EXPECT_STREQ(k->spec->env[0], "A=1");
    ASSERT_NE(k->spec->rlimits, nullptr);
    // The public rlimits are an array of pointers to pairs, so a pair is dereferenced before it is
    // indexed. (*rlimits[0])[1] is the second half of pair 0, which the sample sets to 2.
    EXPECT_EQ((*k->spec->rlimits[0])[0], 1);
    EXPECT_EQ((*k->spec->rlimits[0])[1], 2);
    // The sample assigns nothing to pair 3, so -1 is the value of a limit left unset.
    EXPECT_EQ((*k->spec->rlimits[3])[1], -1);
    EXPECT_EQ((*k->spec->rlimits[7])[0], 7);
    EXPECT_STREQ(k->spec->jobController, "jc");
    // The same 30 that the library record calls controlWaitPeriod.
    EXPECT_EQ(k->spec->gracefulWaitPeriod, 30);
    EXPECT_STREQ(k->spec->text3, "x3");
    EXPECT_STREQ(k->spec->text4, "out");
    EXPECT_STREQ(k->spec->text5, "err");
    EXPECT_EQ(k->value1, 1);
    EXPECT_EQ(k->value2, 2);
    EXPECT_STREQ(k->text2, "x2");
    EXPECT_EQ(k->value3, 3);
    EXPECT_EQ(k->value4, 4);
    // The sample holds 55 here and 5 in value5, yet both read 0 in the public record, while the
    // neighbouring value6 keeps its 6. Losing these two is the expected result.
    EXPECT_EQ(k->pid, 0);
    EXPECT_EQ(k->value5, 0);
    EXPECT_EQ(k->value6, 6);
    EXPECT_EQ(k->flags, 9);
    ASSERT_NE(k->usage, nullptr);
    EXPECT_EQ(k->usage->value1, 11);
    EXPECT_EQ(k->usage->value4, 14);
    ASSERT_EQ(k->usage->processCount, 1);
    // 24 is the last of the four numbers in the sample's process entry, so a copy that stopped
    // early would fail here. The check of numbers[1] does the same for the list of numbers.
    EXPECT_EQ(k->usage->processes[0].value4, 24);
    ASSERT_EQ(k->usage->numberCount, 2);
    EXPECT_EQ(k->usage->numbers[1], 32);
    EXPECT_EQ(k->usage->value5, 15);
    ASSERT_NE(k->rusage, nullptr);
    EXPECT_EQ(k->rusage->figures[0], 1.5);
    EXPECT_EQ(k->rusage->figures[18], 2.5);
    EXPECT_STREQ(k->clientName, "client");
    // The library record carries "d1" and "ui" in decisionId and userInfo; neither of them may
    // turn up in this field.
    EXPECT_EQ(k->text3, nullptr);
}

// A registration reply holding the sample container, no allocation and one pending
// reclaim whose host carries a name and slots only.
std::string registrationReply(SampleContainer &sc)
{
    // The registration that the reply repeats: no callbacks, flags 0 and minutes 0. Its
    // description "d" differs from the "desc" the test sends, so the two directions cannot be
    // mistaken for each other.
    dak_registerreq held{cstr("c1"), cstr("d"), nullptr, 0, 0};
    // Zero entries with a null array; the registering test expects the public side to show the
    // same, a count of 0 and a null pointer.
    dak_allocation_info_reply allocs{};
    dak_container_info_reply containers{1, &sc.c};
    dak_host host{cstr("h1"), 2, nullptr, nullptr, nullptr, nullptr};
    reclaim r{cstr("a1"), cstr("why"), 1, &host, 1};
    // The number that goes with the one reclaim. The reply keeps these numbers in an array
    // parallel to the reclaims, and the client finds this one as reclaimNumbers[0].
    int value = 7;
    dak_reclaim_info_reply reclaims{1, &r, &value};
    // The order of the four records is the layout of the reply: registration, allocations,
    // containers, reclaims. Swapping two would make the client decode one record as another. The
    // && chain ends at the first codec that fails, and the lambda then reports failure.
    return Body().with([&](XDR *x) {
        header hdr;
        initheader(&hdr);
        return kiv::xdrElement<xdr_dak_registerreq>(x, &held, &hdr)
            && kiv::xdrElement<xdr_dak_allocation_info_reply>(x, &allocs, &hdr)
            && kiv::xdrElement<xdr_dak_container_info_reply>(x, &containers, &hdr)
            && kiv::xdrElement<xdr_dak_reclaim_info_reply>(x, &reclaims, &hdr);
    });
}

// Public callbacks: each slot a function of its own, so the slot map shows.
template <int N, class T>
int slot(T *)
{
    // A separate return value per slot keeps the function bodies different as well as their types,
    // so two slots have no reason to share one address. The tests compare addresses and do not
    // call the function.
    return N;
}
// Returns the position of its slot in the callback table, as slot<N> does; the next two functions
// continue with 5 and 6. recFailed cannot be made from the slot template, because it takes a
// second parameter.
int connLost(char *)
{
    return 4;
}
int reconn(char *)
{
    return 5;
}
int recFailed(char *, int)
{
    return 6;
}

// Fills the twelve public slots with twelve different functions, numbered 0 to 11 in the order of
// the assignments. If the conversion crossed two slots, the comparison of addresses would show
// which ones.
kiv_callbacks_t everyPublicSlot()
{
    kiv_callbacks_t k{};
    k.allocReply = slot<0, kiv_allocreply_t>;
    k.reclaim = slot<1, kiv_allocreclaim_t>;
    k.containerStateChange = slot<2, kiv_containerstatechange_t>;
    k.hostStateChange = slot<3, kiv_hoststatechange_t>;
    k.connectionLost = connLost;
    k.reconnected = reconn;
    k.recoveryFailed = recFailed;
    k.unitUpdateMD = slot<7, kiv_unitupdatereply_md>;
    k.allocReplyMD = slot<8, kiv_allocreply_md>;
    k.reclaimMD = slot<9, kiv_allocreclaim_md>;
    k.recoveryReplyMD = slot<10, kiv_recoveryreply_md>;
    k.userInfoUpdate = slot<11, containerUserInfoUpdate>;
    return k;
}

// The fifteen library slots as addresses, in table order.
std::vector<const void *> librarySlots(const dak_callbacks_t *t)
{
    // The slots have different function types, so they are cast to one pointer type to fit into a
    // single vector. Positions count from 0: reclaimForceExt is 7, clientDataNotify is 8 and
    // usageUpdate is 14, the three that have no public callback behind them.
    return {reinterpret_cast<const void *>(t->addResource),      reinterpret_cast<const void *>(t->reclaimForce),
            reinterpret_cast<const void *>(t->containerStateChg), reinterpret_cast<const void *>(t->hostStateChg),
            reinterpret_cast<const void *>(t->connectionLost),   reinterpret_cast<const void *>(t->reconnected),
            reinterpret_cast<const void *>(t->recoveryFailed),   reinterpret_cast<const void *>(t->reclaimForceExt),
            reinterpret_cast<const void *>(t->clientDataNotify), reinterpret_cast<const void *>(t->allocUnitUpdateMDS),
            reinterpret_cast<const void *>(t->addResourceMDS),   reinterpret_cast<const void *>(t->reclaimForceMDS),
            reinterpret_cast<const void *>(t->recoverMDS),       reinterpret_cast<const void *>(t->userInfoUpdate),
            reinterpret_cast<const void *>(t->usageUpdate)};
}

// A pushed message: operation, body and the peer version of its header (-1 the
// current one).
struct Push {
    int op;
    std::string body;
    int version = -1;
};

// Opens s with a master that pushes the messages while it answers a name request,
// and makes that request, so the messages wait on the handle's queue.
dak_handle_t *withPushed(Session &s, const std::vector<Push> &pushes)
{
    // The messages are captured by value. The master's script goes on until the client closes,
    // which is after this function has returned and the caller's temporary vector is gone.
    dak_handle_t *h = s.open([pushes](Conn &c) {
        // Waits for the name request, operation 0, before sending anything, so the pushed messages
        // arrive while the client is already waiting for its answer.
        c.expect(0);
        // The messages go out ahead of the reply. The client meets them first, has to put them
        // aside to reach the reply, and later hands them out in this same order through kiv_read.
        for (const Push &p : pushes)
            c.send(p.op, 0, p.body, -1, p.version);
        // Operation 1 answers the name request and ends the client's wait; after it the script has
        // nothing more to send.
        c.send(1, 0, clienttest::unameBody("cl"));
        c.closedByClient();
    });
    // Returns null instead of asserting, because an ASSERT cannot be used in a function that
    // returns a value. The callers assert on the handle themselves.
    if (h == nullptr)
        return nullptr;
    // The name itself does not matter here. The call is made because waiting for its reply makes
    // the client read the pushed messages from the connection.
    dakname *name = kiv_uname(h);
    EXPECT_NE(name, nullptr) << dak_errno;
    kiv_free_uname(name);
    return h;
}

// Converts a public registration whose callback slots are all filled and compares the fifteen
// library slots by address. Twelve of them must hold the matching public function and three must
// be null. A second conversion covers a request without callbacks.
TEST(PublicInterface, TheCallbackTableFeedsTheLibrarySlotsItMaps)
{
    kiv_callbacks_t k = everyPublicSlot();
    kiv_registerreq_t req{cstr("c1"), cstr("desc"), &k, 2, 30};
    dak_registerreq lib{};
    // A bit set beforehand shows that the conversion adds the request's flags instead of replacing
    // them: 0x10 combined with 2 gives 0x12, where a plain assignment would leave 2.
    lib.flags = 0x10;
    ASSERT_EQ(prepare_register_req_from_kiv_to_dak(&lib, &req), 0);
    // On char pointers EXPECT_EQ compares addresses, not text. The converted record shares the
    // caller's strings, so the public request must outlive it.
    EXPECT_EQ(lib.name, req.name);
    EXPECT_EQ(lib.description, req.description);
    EXPECT_EQ(lib.flags, 0x12);
    EXPECT_EQ(lib.minutes, 30);
    ASSERT_NE(lib.callbacks, nullptr);
    // Gives each public callback the same pointer type that librarySlots uses, so the two lists
    // can be compared element by element.
    auto p = [](auto f) { return reinterpret_cast<const void *>(f); };
    EXPECT_EQ(librarySlots(lib.callbacks),
              (std::vector<const void *>{p(k.allocReply), p(k.reclaim), p(k.containerStateChange),
                                         p(k.hostStateChange), p(k.connectionLost), p(k.reconnected),
                                         p(k.recoveryFailed), nullptr, nullptr, p(k.unitUpdateMD),
                                         p(k.allocReplyMD), p(k.reclaimMD), p(k.recoveryReplyMD),
                                         p(k.userInfoUpdate), nullptr}));
    // The conversion allocates the callback table, and whoever asked for the conversion releases
    // it with free. The strings are shared with the request and must not be freed along with it.
    std::free(lib.callbacks);

    // Without public callbacks no table is made, and the library record keeps a null pointer.
    // There is nothing to free on this path.
    kiv_registerreq_t bare{cstr("c1"), nullptr, nullptr, 0, 0};
    dak_registerreq none{};
    ASSERT_EQ(prepare_register_req_from_kiv_to_dak(&none, &bare), 0);
    EXPECT_EQ(none.callbacks, nullptr);
}

// Registers through the public call and checks three things: the recovery information built from
// the reply, the callbacks the handle keeps, and the bytes that were sent.
TEST(PublicInterface, RegisteringWithContainersButNoAllocation)
{
    SampleContainer sc;
    std::string reply = registrationReply(sc);
    // Both strings are used by the master's script through references. They are declared before
    // the session, so they are destroyed after it.
    std::string sent;
    Session s;
    dak_handle_t *h = s.open([&](Conn &c) {
        // Keeps the body of the registration request, operation 4. This is written before the
        // reply goes out, so the value is settled by the time kiv_register returns.
        sent = c.expect(4).body;
        c.send(5, 0, reply);
        c.closedByClient();
    });
    ASSERT_NE(h, nullptr);
    kiv_callbacks_t k = everyPublicSlot();
    // Client data asked for: the library would keep a client-data callback, but no
    // public slot feeds one.
    kiv_registerreq_t req{cstr("c1"), cstr("desc"), &k, DAK_REG_CLIENTDATA, 0};
    kiv_recoveryinfo_t *info = nullptr;
    ASSERT_EQ(kiv_register(h, &req, &info), 0) << dak_errno;
    ASSERT_NE(info, nullptr);
    // An empty list comes out as count 0 with a null array, so a caller may loop over the count
    // but must not dereference the pointer.
    EXPECT_EQ(info->allocationCount, 0);
    EXPECT_EQ(info->allocations, nullptr);
    ASSERT_EQ(info->containerCount, 1);
    expectSampleContainer(info->containers[0]);
    ASSERT_EQ(info->reclaimCount, 1);
    const kiv_reclaim_t *r = info->reclaims[0];
    EXPECT_STREQ(r->allocId, "a1");
    EXPECT_STREQ(r->text1, "why");
    EXPECT_EQ(r->flags, 1);
    ASSERT_EQ(r->hostCount, 1);
    EXPECT_STREQ(r->hosts[0]->hostName, "h1");
    EXPECT_EQ(r->hosts[0]->slots, 2);
    // The host in the reply was encoded with null strings, and they come back as null, not as
    // empty text.
    EXPECT_EQ(r->hosts[0]->extra1, nullptr);
    ASSERT_NE(info->reclaimNumbers, nullptr);
    EXPECT_EQ(info->reclaimNumbers[0], 7);
    // Releases the recovery information with the records inside it. The checks that follow read
    // the handle's own registration, which does not depend on it.
    kiv_free_recoveryinfo(info);

    // The handle holds on to the registration after the call. Its callbacks are the ones that
    // matter later, when events arrive.
    const dak_callbacks_t *kept = h->registerreq->callbacks;
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(reinterpret_cast<const void *>(kept->addResource), reinterpret_cast<const void *>(k.allocReply));
    // These three library slots have no public source and must stay null even though the request
    // asked for client data.
    EXPECT_EQ(kept->reclaimForceExt, nullptr);
    EXPECT_EQ(kept->clientDataNotify, nullptr);
    EXPECT_EQ(kept->usageUpdate, nullptr);

    // The expected record has a null callback table while the request had a full one. Equal bytes
    // therefore show that callbacks stay on the client's side and leave no trace on the wire.
    dak_registerreq expect{cstr("c1"), cstr("desc"), nullptr, DAK_REG_CLIENTDATA, 0};
    EXPECT_EQ(sent, bodyOf<xdr_dak_registerreq>(&expect));
}

// The master answers operation 4 with operation 5 and status 19. The status must arrive in
// dak_errno, the call must return -1, and the output pointer must be cleared.
TEST(PublicInterface, ARefusedRegistrationHandsOutNothing)
{
    Scripted m({{4, 5, 19, ""}});
    ASSERT_NE(m.h, nullptr);
    kiv_registerreq_t req{cstr("c1"), nullptr, nullptr, 0, 0};
    // The output starts out pointing at a real object, so the null expected below can only come
    // from the call. A caller that frees the output after a refusal then has no stale address in
    // hand.
    kiv_recoveryinfo_t stale{};
    kiv_recoveryinfo_t *info = &stale;
    EXPECT_EQ(kiv_register(m.h, &req, &info), -1);
    EXPECT_EQ(dak_errno, 19);
    EXPECT_EQ(info, nullptr);
}

// Three answers to the same request on one handle: an empty list, one container and a refusal with
// status 12. The return value is the number of containers, or -1.
TEST(PublicInterface, ContainersOfTheClient)
{
    SampleContainer sc;
    dak_container_info_reply one{1, &sc.c};
    dak_container_info_reply none{};
    // Each row of the script reads: operation expected, operation of the reply, status, body. The
    // rows are used in this order, so the calls below must keep it.
    Scripted m({{18, 19, 0, bodyOf<xdr_dak_container_info_reply>(&none)},
                {18, 19, 0, bodyOf<xdr_dak_container_info_reply>(&one)},
                {18, 19, 12, ""}});
    ASSERT_NE(m.h, nullptr);
    kiv_container_t stale{};
    // A leftover non-null array, so the empty answer has to overwrite the output with null and
    // cannot pass by leaving it alone.
    kiv_container_t *staleArray[] = {&stale};
    kiv_container_t **got = staleArray;
    ASSERT_EQ(kiv_getcontainerinfo(m.h, &got), 0) << dak_errno;
    EXPECT_EQ(got, nullptr);
    ASSERT_EQ(kiv_getcontainerinfo(m.h, &got), 1) << dak_errno;
    ASSERT_NE(got, nullptr);
    expectSampleContainer(got[0]);
    // The count goes along with the array: the caller passes back the number that the call
    // returned.
    kiv_free_container_array(got, 1);
    EXPECT_EQ(kiv_getcontainerinfo(m.h, &got), -1);
    EXPECT_EQ(dak_errno, 12);
}

// Pushes five events and reads them back in the same order. Operations 27, 26, 51, 52 and 353 come
// out as message types 1, 2, 3, 4 and 13, and the type tells which record the data pointer leads
// to.
TEST(PublicInterface, EventsAsPublicRecords)
{
    dak_host host{cstr("h1"), 2, cstr("e1"), cstr("e2"), cstr("e3"), cstr("e4")};
    dak_attribute attr{cstr("ncpus"), {}};
    // The type says which member of the value union is in use, so it has to be set together with
    // the string for the value to be encoded properly.
    attr.value.type = DAK_VALUE_STRING;
    attr.value.value.str = cstr("4");
    dak_hostattr attrs{1, &attr};
    // One attribute record goes with one host; the two arrays run in parallel under the single
    // host count of 1.
    allocreply grant{cstr("a1"), cstr("g1"), 1, &host, &attrs, cstr("g2"), 0, nullptr};
    dak_host bare{cstr("h2"), 3, nullptr, nullptr, nullptr, nullptr};
    reclaim r{cstr("a1"), cstr("why"), 1, &bare, 0};
    dak_allocreclaim reclaims{1, &r, cstr("c1"), 4};
    hoststatechange hs{cstr("h1"), 3, cstr("a1"), cstr("t1"), cstr("t2"), 8};
    // Zero-initialised first, so the fields that the test leaves out are empty when the record is
    // encoded.
    containerUsageUpdate usage{};
    usage.text1 = cstr("u1");
    Session s;
    dak_handle_t *h = withPushed(s, {{27, bodyOf<xdr_allocreply>(&grant)},
                                     {26, bodyOf<xdr_dak_allocreclaim>(&reclaims)},
                                     {51, clienttest::containerStateBody("c9")},
                                     {52, bodyOf<xdr_hoststatechange>(&hs)},
                                     {353, bodyOf<xdr_containerUsageUpdate>(&usage)}});
    ASSERT_NE(h, nullptr);

    kiv_message_t *m = nullptr;
    ASSERT_EQ(kiv_read(h, &m), 0) << dak_errno;
    // The type is asserted before the cast. The data pointer is a void pointer, and a wrong type
    // would make the reads below interpret another record.
    ASSERT_EQ(m->type, 1);
    auto *g = static_cast<kiv_allocreply_t *>(m->data);
    EXPECT_STREQ(g->allocId, "a1");
    EXPECT_STREQ(g->text1, "g1");
    EXPECT_STREQ(g->text2, "g2");
    ASSERT_EQ(g->hostCount, 1);
    EXPECT_STREQ(g->hosts[0]->hostName, "h1");
    EXPECT_EQ(g->hosts[0]->slots, 2);
    EXPECT_STREQ(g->hosts[0]->extra4, "e4");
    // hostAttrs[0] belongs to hosts[0], as in the library's record.
    ASSERT_EQ(g->hostAttrs[0]->attributeCount, 1);
    EXPECT_STREQ(g->hostAttrs[0]->attributes[0]->name, "ncpus");
    EXPECT_STREQ(g->hostAttrs[0]->attributes[0]->value.value.str, "4");
    // Released before the next kiv_read, which stores a new message in the same variable.
    kiv_free_message(m);

    ASSERT_EQ(kiv_read(h, &m), 0);
    ASSERT_EQ(m->type, 2);
    auto *rc = static_cast<kiv_allocreclaim_t *>(m->data);
    EXPECT_STREQ(rc->text1, "c1");
    EXPECT_EQ(rc->number, 4);
    ASSERT_EQ(rc->reclaimCount, 1);
    EXPECT_STREQ(rc->reclaims[0]->text1, "why");
    ASSERT_EQ(rc->reclaims[0]->hostCount, 1);
    const kiv_host *rh = rc->reclaims[0]->hosts[0];
    EXPECT_STREQ(rh->hostName, "h2");
    EXPECT_EQ(rh->slots, 3);
    // The host was pushed with a name and slots and no strings. The first and last string are
    // checked to be null in the public record.
    EXPECT_EQ(rh->extra1, nullptr);
    EXPECT_EQ(rh->extra4, nullptr);
    kiv_free_message(m);

    ASSERT_EQ(kiv_read(h, &m), 0);
    ASSERT_EQ(m->type, 3);
    auto *cs = static_cast<kiv_containerstatechange_t *>(m->data);
    EXPECT_STREQ(cs->containerId, "c9");
    // The state and the two texts below come from the containerStateBody helper; the test itself
    // chose just the container's id.
    EXPECT_EQ(cs->state, 2);
    EXPECT_STREQ(cs->text1, "alloc-1");
    EXPECT_STREQ(cs->text2, "client");
    kiv_free_message(m);

    ASSERT_EQ(kiv_read(h, &m), 0);
    ASSERT_EQ(m->type, 4);
    auto *hsc = static_cast<kiv_hoststatechange_t *>(m->data);
    EXPECT_STREQ(hsc->hostName, "h1");
    EXPECT_EQ(hsc->state, 3);
    EXPECT_STREQ(hsc->text1, "a1");
    EXPECT_STREQ(hsc->text3, "t2");
    EXPECT_EQ(hsc->number, 8);
    kiv_free_message(m);

    // A usage update is the library's own record, which the caller releases.
    ASSERT_EQ(kiv_read(h, &m), 0);
    ASSERT_EQ(m->type, 13);
    auto *u = static_cast<containerUsageUpdate *>(m->data);
    ASSERT_NE(u, nullptr);
    EXPECT_STREQ(u->text1, "u1");
    dak_free_containerusageupdate(u);
    // Cleared because the record was released on the line above. The message would otherwise still
    // hold its address when kiv_free_message runs.
    m->data = nullptr;
    kiv_free_message(m);

    // Reset so that the null checked after the refused call with a null handle is not the address
    // of the message just freed.
    m = nullptr;
    EXPECT_EQ(kiv_read(h, nullptr), -1);
    EXPECT_EQ(dak_errno, 1);
    EXPECT_EQ(kiv_read(nullptr, &m), -1);
    EXPECT_EQ(m, nullptr);
}

// A master before version 9 sends no host strings after the first: the grant is
// still handed out, those strings null.
TEST(PublicInterface, AGrantOfAnOlderMasterKeepsItsHosts)
{
    // Only the first string is set, since a version 8 body has no room for the other three.
    dak_host host{cstr("h1"), 2, cstr("e1"), nullptr, nullptr, nullptr};
    dak_hostattr noAttrs{0, nullptr};
    allocreply grant{cstr("a1"), cstr("g1"), 1, &host, &noAttrs, cstr("g2"), 0, nullptr};
    std::string body = Body().with([&](XDR *x) {
        header hdr;
        initheader(&hdr);
        // Set after initheader, which fills in the current version. The codec consults this field
        // to decide which host strings to write.
        hdr.version = 8;
        return xdr_allocreply(x, &grant, &hdr) != 0;
    });
    Session s;
    // The pushed header must state the same version the body was encoded with. Under the current
    // version the client would look for strings that the body does not contain.
    dak_handle_t *h = withPushed(s, {{27, body, 8}});
    ASSERT_NE(h, nullptr);
    kiv_message_t *m = nullptr;
    ASSERT_EQ(kiv_read(h, &m), 0) << dak_errno;
    ASSERT_EQ(m->type, 1);
    auto *g = static_cast<kiv_allocreply_t *>(m->data);
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->hostCount, 1);
    EXPECT_STREQ(g->hosts[0]->extra1, "e1");
    EXPECT_EQ(g->hosts[0]->extra2, nullptr);
    kiv_free_message(m);
}

// Reads host groups through the public call: an empty answer, one group with its configuration,
// and a refusal with status 9. The return value is the number of groups, or -1.
TEST(PublicInterface, HostGroupsAsPublicRecords)
{
    dak_hostconf hosts[2] = {{cstr("h1"), 1}, {cstr("h2"), 0}};
    char *list[] = {cstr("l1")};
    // The hosts differ in name and in the second field, 1 and 0, so the checks can tell them
    // apart. The record also holds a one-entry list and "c4", which the public record is expected
    // to leave out.
    dak_hostgroupconf conf{cstr("rg"), cstr("c1"), 4, DAK_HOSTGROUPCONF_TEXT3, cstr("c2"), 2, hosts,
                           cstr("c3"), 1,        list,         cstr("c4")};
    dak_hostgroupinfo group{cstr("rg"), cstr("h1 h2"), 2, 3, &conf};
    std::string one = Body().with([&](XDR *x) {
        header hdr;
        initheader(&hdr);
        // The codec takes the addresses of the array pointer and of the count, the usual XDR shape
        // that lets one routine both encode and decode. That is why a single group still needs
        // these two variables.
        dak_hostgroupinfo *array = &group;
        int count = 1;
        return xdr_dak_hostgroupinfo_reply(x, &array, &count, &hdr) != 0;
    });
    std::string none = Body().with([&](XDR *x) {
        header hdr;
        initheader(&hdr);
        dak_hostgroupinfo *array = nullptr;
        int count = 0;
        return xdr_dak_hostgroupinfo_reply(x, &array, &count, &hdr) != 0;
    });
    // All three rows answer the same request, so the result of each call depends on its place in
    // the sequence.
    Scripted m({{74, 75, 0, none}, {74, 75, 0, one}, {74, 75, 9, ""}});
    ASSERT_NE(m.h, nullptr);
    kiv_hostgroupreq_t req{cstr("rg"), 0, nullptr};
    kiv_hostgroupinfo_t **info = nullptr;
    EXPECT_EQ(kiv_gethostgroupinfo(m.h, &req, &info), 0);
    EXPECT_EQ(info, nullptr);
    ASSERT_EQ(kiv_gethostgroupinfo(m.h, &req, &info), 1) << dak_errno;
    ASSERT_NE(info, nullptr);
    const kiv_hostgroupinfo_t *g = info[0];
    EXPECT_STREQ(g->groupName, "rg");
    EXPECT_STREQ(g->text1, "h1 h2");
    // The group was built with 2 and 3. The sum is 5 whichever public field holds which number, so
    // this check does not fix their order.
    EXPECT_EQ(g->number1 + g->number2, 5);
    ASSERT_NE(g->conf, nullptr);
    EXPECT_STREQ(g->conf->text1, "rg");
    EXPECT_STREQ(g->conf->text2, "c1");
    EXPECT_EQ(g->conf->number1, 4);
    EXPECT_STREQ(g->conf->text3, "c2");
    EXPECT_STREQ(g->conf->text5, "c3");
    // The library record had "c4" and one list entry at this point, but the public record shows a
    // null text4 and a textCount of 0. A caller cannot rely on these fields when reading groups.
    EXPECT_EQ(g->conf->text4, nullptr);
    EXPECT_EQ(g->conf->textCount, 0);
    ASSERT_EQ(g->conf->hostCount, 2);
    EXPECT_STREQ(g->conf->hosts[1]->hostName, "h2");
    EXPECT_EQ(g->conf->hosts[0]->enabled, 1);
    kiv_free_hostgroupinfo_array(info, 1);
    // The array has just been freed, so the variable is cleared before it is passed in again.
    info = nullptr;
    EXPECT_EQ(kiv_gethostgroupinfo(m.h, &req, &info), -1);
    EXPECT_EQ(dak_errno, 9);
}

// Asks twice for the allocations of consumer "/A", first with an empty answer and then with one
// allocation that carries its request, a host, an integer attribute and a list of blocked hosts.
TEST(PublicInterface, AllocationsOfAConsumer)
{
    dak_allocreq request{cstr("n"), cstr("/A"), cstr("rg"), cstr("select(x)"), 1, 4, 2, 3, 0, nullptr, 0, nullptr,
                         cstr("v7a"), cstr("v7b")};
    dak_host host{cstr("h1"), 2, cstr("e1"), nullptr, nullptr, nullptr};
    dak_attribute attr{cstr("mem"), {}};
    attr.value.type = DAK_VALUE_INT;
    // An integer value this time, where the events test uses a string; the check below reads the
    // matching union member.
    attr.value.value.i = 64;
    dak_hostattr attrs{1, &attr};
    char *blocked[] = {cstr("h9")};
    dak_allocation a{cstr("a1"), &request, 1, &host, &attrs, 1, blocked, cstr("t1"), cstr("t2")};
    dak_allocation_info_reply reply{1, &a};
    dak_allocation_info_reply empty{};
    Scripted m({{100, 101, 0, bodyOf<xdr_dak_allocation_info_reply>(&empty)},
                {100, 101, 0, bodyOf<xdr_dak_allocation_info_reply>(&reply)}});
    ASSERT_NE(m.h, nullptr);
    kiv_allocinforeq_t req{cstr("/A")};
    kiv_allocation_t **got = nullptr;
    EXPECT_EQ(kiv_getconsumerallocinfo(m.h, &req, &got), 0);
    EXPECT_EQ(got, nullptr);
    ASSERT_EQ(kiv_getconsumerallocinfo(m.h, &req, &got), 1) << dak_errno;
    const kiv_allocation_t *k = got[0];
    EXPECT_STREQ(k->allocId, "a1");
    ASSERT_NE(k->request, nullptr);
    EXPECT_STREQ(k->request->consumer, "/A");
    EXPECT_STREQ(k->request->resourceRequirement, "select(x)");
    EXPECT_STREQ(k->request->text1, "v7a");
    // The library's request holds "v7b" in its last field, but the public request leaves text2
    // null. "v7a", the field before it, does arrive as text1.
    EXPECT_EQ(k->request->text2, nullptr);
    EXPECT_EQ(k->request->maxslots, 4);
    EXPECT_EQ(k->request->number, 3);
    ASSERT_EQ(k->hostCount, 1);
    EXPECT_STREQ(k->hosts[0]->hostName, "h1");
    EXPECT_STREQ(k->hosts[0]->extra1, "e1");
    ASSERT_EQ(k->hostAttrs[0]->attributeCount, 1);
    EXPECT_EQ(k->hostAttrs[0]->attributes[0]->value.value.i, 64);
    ASSERT_EQ(k->textCount, 1);
    // The public record names this list texts; it is the allocation's list of blocked hosts.
    EXPECT_STREQ(k->texts[0], "h9");
    EXPECT_STREQ(k->text2, "t2");
    kiv_free_allocation_array(got, 1);
    const auto &sent = m.requests();
    ASSERT_EQ(sent.size(), 2u);
    // The request consists of the consumer's path and nothing else. The expected body is written
    // out by hand, so the check does not lean on the library's own encoding.
    EXPECT_EQ(sent[1].body, Body().s("/A").bytes());
}

// Each public request goes out exactly as the library call with the matching wire
// record sends it, and leaves the caller's record as it was.
TEST(PublicInterface, RequestsTravelAsTheLibrarysOwn)
{
    // One demand array serves the allocation and the reallocation, in both their public and
    // library forms. The records merely point at it, so it must stay unchanged for the bytes to
    // match.
    dak_alloc_sub_demand demand{};
    demand.name = cstr("d1");
    dak_alloc_sub_demand *demands[] = {&demand};
    // Both allocation records hold the same values in a different order: the public one has the
    // two strings before the demand count, the library one has them at the end. A value put in the
    // wrong position would make the bodies differ.
    kiv_allocreq_t pubAlloc{cstr("n"), cstr("/A"), cstr("rg"), cstr("select(x)"), 1, 4, 2, 3, cstr("v7a"),
                            cstr("v7b"), 1, 0, demands, nullptr};
    dak_allocreq libAlloc{cstr("n"), cstr("/A"), cstr("rg"), cstr("select(x)"), 1, 4, 2, 3, 1, demands, 0, nullptr,
                          cstr("v7a"), cstr("v7b")};

    kiv_hostconf_t h1{cstr("h1"), 1};
    kiv_hostconf_t *pubHosts[] = {&h1};
    char *texts[] = {cstr("l1")};
    // Here the last two strings trade places: the public record ends with "last" and "c3", while
    // the library record has "c3" before the list and "last" after it.
    kiv_hostgroupconf_t pubGroup{cstr("rg"), cstr("c1"), 4, DAK_HOSTGROUPCONF_TEXT3, cstr("c2"), 1, pubHosts,
                                 1,          texts,      cstr("last"), cstr("c3")};
    dak_hostconf libHosts[] = {{cstr("h1"), 1}};
    dak_hostgroupconf libGroup{cstr("rg"), cstr("c1"), 4, DAK_HOSTGROUPCONF_TEXT3, cstr("c2"), 1, libHosts,
                               cstr("c3"), 1,          texts,        cstr("last")};

    kiv_reallocreq_t pubRealloc{cstr("a1"), 1, 2, 0, 1, demands, cstr("select(y)"), cstr("r2"), cstr("r3")};
    // The library record ends with an additional count and array that the public one lacks. They
    // are 0 and null here, as the converted request has nothing to put there.
    dak_reallocreq libRealloc{cstr("a1"), 1, 2, 0, 1, demands, cstr("select(y)"), cstr("r2"), cstr("r3"), 0, nullptr};

    // The library's container spec is the sample container's; the public one says the
    // same.
    SampleContainer sc;
    dak_container_spec &libSpec = sc.spec;
    int64_t limit0[2] = {1, 2};
    int64_t limit7[2] = {7, 8};
    int64_t unlimited[2] = {-1, -1};
    // An array of pointers to pairs, as the public spec wants it. Entries 1 to 6 share one pair of
    // -1, which matches the six pairs that the sample container leaves unset.
    int64_t(*limits[KIV_RLIMIT_PAIRS])[2] = {&limit0,    &unlimited, &unlimited, &unlimited,
                                             &unlimited, &unlimited, &unlimited, &limit7};
    kiv_containerspec_t pubSpec{cstr("run"), cstr("u"), 18, cstr("/w"), 1, sc.env, limits, cstr("jc"), 30,
                                cstr("x3"),  cstr("out"), cstr("err")};
    kiv_containerstartreq_t pubStart{cstr("a1"), cstr("h1"), cstr("tag"), &pubSpec, 0};
    dak_container_start_req libStart{};
    libStart.allocId = cstr("a1");
    libStart.hostName = cstr("h1");
    libStart.tag = cstr("tag");
    libStart.spec = &libSpec;

    kiv_allocfreereq_t pubFree{cstr("a1")};
    // dak_allocfree takes the address of the id and not a request record, hence the separate
    // variable.
    char *freeId = cstr("a1");

    allocreply granted{};
    granted.allocId = cstr("a-new");
    std::string allocReply = bodyOf<xdr_allocreply>(&granted);
    dak_container_start_reply started{cstr("c-new"), 0, 0, 0, 0, 0};
    // The codec for this reply expects a pointer to the record pointer, so the address of a named
    // pointer is needed.
    dak_container_start_reply *startedp = &started;
    std::string startReply = bodyOf<xdr_dak_container_start_reply>(&startedp);
    // Each operation appears twice in a row, once for the public call and once for the library
    // call. The calls below must follow this order, because the comparison at the end pairs
    // neighbouring requests.
    Scripted m({{8, 9, 0, allocReply}, {8, 9, 0, allocReply}, {117, 118, 0, ""}, {117, 118, 0, ""},
                {45, 46, 0, ""},       {45, 46, 0, ""},       {14, 15, 0, startReply}, {14, 15, 0, startReply},
                {10, 11, 0, ""},       {10, 11, 0, ""}});
    ASSERT_NE(m.h, nullptr);
    char *id = nullptr;
    ASSERT_EQ(kiv_alloc(m.h, &pubAlloc, &id), 0) << dak_errno;
    // The caller owns the returned id and releases it with free. It must be freed before the next
    // call stores another id in the same variable.
    std::free(id);
    ASSERT_EQ(dak_alloc(m.h, &libAlloc, &id), 0) << dak_errno;
    std::free(id);
    ASSERT_EQ(kiv_addhostgroup(m.h, &pubGroup), 0) << dak_errno;
    ASSERT_EQ(dak_addhostgroup(m.h, &libGroup), 0) << dak_errno;
    ASSERT_EQ(kiv_realloc(m.h, &pubRealloc), 0) << dak_errno;
    ASSERT_EQ(dak_realloc(m.h, &libRealloc), 0) << dak_errno;
    ASSERT_EQ(kiv_startcontainer(m.h, &pubStart, &id), 0) << dak_errno;
    EXPECT_STREQ(id, "c-new");
    std::free(id);
    ASSERT_EQ(dak_startcontainer(m.h, &libStart, &id), 0) << dak_errno;
    std::free(id);
    ASSERT_EQ(kiv_allocfree(m.h, &pubFree), 0) << dak_errno;
    ASSERT_EQ(dak_allocfree(m.h, &freeId), 0) << dak_errno;
    // The public calls must not have altered the records they were given. One string is checked in
    // each of three, two of them behind a pointer that the conversion had to follow.
    EXPECT_STREQ(pubFree.allocId, "a1");
    EXPECT_STREQ(pubGroup.hosts[0]->hostName, "h1");
    EXPECT_STREQ(pubSpec.env[0], "A=1");

    const auto &got = m.requests();
    // Asserted before the loop, which reads got[i + 1] and what[i / 2]. With ten requests i takes
    // the values 0, 2, 4, 6 and 8, and the labels run from 0 to 4.
    ASSERT_EQ(got.size(), 10u);
    const char *what[] = {"alloc", "addhostgroup", "realloc", "startcontainer", "allocfree"};
    for (size_t i = 0; i < got.size(); i += 2) {
        SCOPED_TRACE(what[i / 2]);
        EXPECT_EQ(got[i].body, got[i + 1].body);
    }
}

TEST(PublicInterface, MissingArgumentsAreRefusedBeforeAnythingIsSent)
{
    // An empty script: the master expects no request, and the last check confirms that none came.
    Scripted m(std::vector<clienttest::Exchange>{});
    ASSERT_NE(m.h, nullptr);
    dak_handle_t *h = m.h;
    // Zeroed records are enough for the arguments that are not under test, since the calls must be
    // refused before a request is sent.
    kiv_allocreq_t alloc{};
    kiv_hostgroupconf_t group{};
    kiv_hostgroupreq_t groupReq{};
    kiv_registerreq_t reg{};
    kiv_allocinforeq_t info{};
    kiv_containerstartreq_t start{};
    kiv_hostgroupinfo_t **groups = nullptr;
    kiv_recoveryinfo_t *ri = nullptr;
    kiv_allocation_t **allocs = nullptr;
    kiv_container_t **containers = nullptr;
    kiv_message_t *msg = nullptr;
    char *id = nullptr;
    // Each entry leaves out one argument and supplies the others, so a refusal can be traced to
    // that argument. The label names the call when it fails.
    const std::vector<std::pair<const char *, std::function<int()>>> calls = {
        {"alloc", [&] { return kiv_alloc(nullptr, &alloc, &id); }},
        {"alloc request", [&] { return kiv_alloc(h, nullptr, &id); }},
        {"allocfree", [&] { return kiv_allocfree(h, nullptr); }},
        {"release", [&] { return kiv_release(h, nullptr); }},
        {"realloc", [&] { return kiv_realloc(h, nullptr); }},
        {"addhostgroup", [&] { return kiv_addhostgroup(h, nullptr); }},
        {"addhostgroup handle", [&] { return kiv_addhostgroup(nullptr, &group); }},
        {"gethostgroupinfo", [&] { return kiv_gethostgroupinfo(h, &groupReq, nullptr); }},
        {"gethostgroupinfo handle", [&] { return kiv_gethostgroupinfo(nullptr, &groupReq, &groups); }},
        {"register", [&] { return kiv_register(h, &reg, nullptr); }},
        {"register request", [&] { return kiv_register(h, nullptr, &ri); }},
        {"getconsumerallocinfo", [&] { return kiv_getconsumerallocinfo(h, &info, nullptr); }},
        {"getconsumerallocinfo handle", [&] { return kiv_getconsumerallocinfo(nullptr, &info, &allocs); }},
        {"startcontainer", [&] { return kiv_startcontainer(h, &start, nullptr); }},
        {"getcontainerinfo", [&] { return kiv_getcontainerinfo(nullptr, &containers); }},
        {"read", [&] { return kiv_read(h, nullptr); }},
        {"read handle", [&] { return kiv_read(nullptr, &msg); }},
    };
    for (const auto &[what, call] : calls) {
        SCOPED_TRACE(what);
        // Cleared before the call, so that a 1 left by the previous entry cannot pass for this
        // one's.
        dak_errno = 0;
        EXPECT_EQ(call(), -1);
        EXPECT_EQ(dak_errno, 1);
    }
    EXPECT_TRUE(m.requests().empty());
}

TEST(PublicInterface, OpenAndClose)
{
    // Closing must cope with a null address and with an address that holds a null handle; the
    // second must leave the variable null.
    kiv_close(nullptr);
    dak_handle_t *none = nullptr;
    kiv_close(&none);
    EXPECT_EQ(none, nullptr);

    Session s;
    // The master has no exchange to play; it waits for the client to close, so opening and closing
    // are the whole conversation.
    s.master.serve([](Conn &c) { c.closedByClient(); });
    kiv_openopts_t opts{nullptr, 3};
    dak_handle_t *h = kiv_open(&opts);
    ASSERT_NE(h, nullptr) << dak_errno;
    ASSERT_NE(h->openOptions, nullptr);
    // The handle keeps the options it was opened with; 3 is the flags value given above.
    EXPECT_EQ(h->openOptions->flags, 3);
    // The caller's variable still holds the closed handle's address.
    dak_handle_t *kept = h;
    kiv_close(&h);
    EXPECT_EQ(h, kept);
    s.finish();

    EXPECT_STREQ(kiv_strerror(1), dak_strerror(1));
    const char *prefix = "public";
    kivtest::StderrCapture err;
    dak_errno = 1;
    // Both sides are const char pointers, so this compares addresses: the call returns the very
    // pointer it was given. The message text is looked for separately, in the captured error
    // output.
    EXPECT_EQ(kiv_perror(prefix), prefix);
    EXPECT_NE(err.take().find(dak_strerror(1)), std::string::npos);
}

// Four members of eight bytes make the 32 bytes checked for zero. A zero count or a zero size ends
// the process, so callers must not ask for an empty block.
TEST(Gcalloc, ZeroedAndRefusesAnEmptyRequest)
{
    auto *p = static_cast<unsigned char *>(gcalloc(4, 8));
    for (int i = 0; i < 32; i++)
        ASSERT_EQ(p[i], 0);
    std::free(p);
    // The call runs in a child process, so this one goes on to the second check. The pattern is
    // matched against the child's error output.
    EXPECT_DEATH(gcalloc(0, 8), "n > 0 && L > 0");
    EXPECT_DEATH(gcalloc(8, 0), "n > 0 && L > 0");
}

TEST(Gcalloc, OutOfMemoryEndsTheProcessWithItsLine)
{
    // The child runs afresh, so the sanitizer's allocator there answers null as the
    // plain one does instead of stopping the process itself.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    kivtest::EnvGuard env;
    const char *asan = std::getenv("ASAN_OPTIONS");
    // The new option is appended, so options already in force remain, and a value given last takes
    // precedence. The string is built before the variable is replaced, while the pointer from
    // getenv still refers to the old value.
    env.set("ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":allocator_may_return_null=1");
    // 2147483647 members of 1048576 bytes are just under 2^51 bytes. The product fits in a 64-bit
    // size, so this is a request too large to satisfy and not an overflow. The pattern is a
    // regular expression, hence the escaped dots and parentheses.
    EXPECT_EXIT(gcalloc(0x7fffffff, 1u << 20), ::testing::ExitedWithCode(255),
                "gcalloc: calloc failed! The number of members to be allocated from memory is 2147483647\\. "
                "The size of each member is 1048576 byte\\(s\\)\\.");
}

}  // namespace
