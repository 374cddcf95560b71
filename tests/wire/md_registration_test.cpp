// The bodies the multi-dimensional registration travels in, composed of their
// elements as the client library reads and writes them: reply 314 (registration,
// allocations, containers, reclaims) and request 332 (registration request and
// recovery information).
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/wire/decode_check.h"
#include "tests/wire/md_support.h"
#include "tests/wire/records_support.h"
#include "wire/container.h"
#include "wire/containerspec.h"
#include "wire/md_alloc.h"
#include "wire/md_events.h"
#include "wire/register.h"

using namespace mdtest;

namespace {

// The four elements are held by value, so the codec below releases only what they point to and the
// struct can live on the stack.
struct RegistrationReplyMd {
    kiv_registerreq reg;
    kiv_allocation_md_info_reply allocations;
    dak_container_info_reply containers;
    kiv_reclaim_md_info_reply reclaims;
};

// One function serves encoding, decoding and freeing. The chain stops at the first element that
// fails, so nothing after it is touched.
bool_t xdr_registration_reply_md(XDR *xdrs, RegistrationReplyMd *r, struct header *hdr)
{
    return kiv::xdrRecord(xdrs, r, [&] {
        // The order of these calls is the order on the wire, whatever the order of the struct's
        // members. It has to stay in step with what the client library reads and writes.
        return kiv::xdrElement<xdr_kiv_registerreq>(xdrs, &r->reg, hdr)
            && kiv::xdrElement<xdr_kiv_allocation_md_info_reply>(xdrs, &r->allocations, hdr)
            && kiv::xdrElement<xdr_dak_container_info_reply>(xdrs, &r->containers, hdr)
            && kiv::xdrElement<xdr_kiv_reclaim_md_info_reply>(xdrs, &r->reclaims, hdr);
    });
}

struct ClientInfoMd {
    dak_registerreq reg;
    kiv_recoveryinfo_md info;
};

// Works as xdr_registration_reply_md does. The recovery information comes last, which the test
// below relies on when it looks at the final bytes.
bool_t xdr_clientinfo_md(XDR *xdrs, ClientInfoMd *r, struct header *hdr)
{
    return kiv::xdrRecord(xdrs, r, [&] {
        return kiv::xdrElement<xdr_dak_registerreq>(xdrs, &r->reg, hdr)
            && kiv::xdrElement<xdr_kiv_recoveryinfo_md>(xdrs, &r->info, hdr);
    });
}

// The struct is returned by value, but its members are heap pointers, so the caller becomes the
// owner and releases them with one xdrFree through the reply codec.
RegistrationReplyMd makeReply()
{
    RegistrationReplyMd r{};
    r.reg.name = dup("KIVSC_MD");
    r.reg.description = dup("url=host1:8000");
    r.reg.flags = 0x2;
    r.reg.minutes = 60;
    r.allocations.allocationCount = 2;
    // The second allocation has no decisions, which covers an empty list beside a filled one. The
    // test compares its request name literally, so the spelling must match there.
    r.allocations.allocations =
        slots({allocation("a1", allocRequest("svc1"), {fullDecision("d1", "hA")}),
               allocation("a2", allocRequest("KIVSC_SUPERVISIOR_ALLOC"), {})});
    r.containers.containerCount = 1;
    // Containers are one array of structs, unlike the allocations and reclaims, which are arrays
    // of pointers. Zeroing leaves the fields not set below null or 0.
    r.containers.containers = kivtest::zeroed<dak_container_t>(1);
    r.containers.containers[0].containerId = dup("c1");
    r.containers.containers[0].decisionId = dup("d1");
    r.containers.containers[0].spec = dak_create_containerSpec();
    r.reclaims.reclaimCount = 1;
    // The reclaim gets its own copy of decision d1. Sharing the allocation's pointer would free it
    // twice.
    r.reclaims.reclaims = slots({reclaim("a1", {fullDecision("d1", "hA")})});
    return r;
}

}  // namespace

TEST(MdRegistrationReply, FourElementsRoundTripOnBothSidesOfTheDecisionGate)
{
    RegistrationReplyMd r = makeReply();
    for (int version : {10, 11, 12}) {
        SCOPED_TRACE(version);
        // Starts zeroed in each round, because a decoder takes a non-null pointer for memory it
        // may fill instead of allocating.
        RegistrationReplyMd out{};
        Bytes b = encodeBody<xdr_registration_reply_md>(&r, peerHeader(version));
        u_int consumed = 0;
        ASSERT_TRUE(decodeBody<xdr_registration_reply_md>(b, &out, peerHeader(version), &consumed));
        // All bytes have to be used up. A field written but not read would leave a remainder.
        EXPECT_EQ(consumed, b.size());
        EXPECT_STREQ(out.reg.name, "KIVSC_MD");
        ASSERT_EQ(out.allocations.allocationCount, 2);
        EXPECT_STREQ(out.allocations.allocations[1]->request->name, "KIVSC_SUPERVISIOR_ALLOC");
        // The source decision has a linger group in every round, but it travels only from version
        // 11 on: at 10 the decoded pointer is null, at 11 and 12 it is set.
        EXPECT_EQ(out.allocations.allocations[0]->decisions[0]->linger != nullptr, version >= 11);
        ASSERT_EQ(out.containers.containerCount, 1);
        EXPECT_STREQ(out.containers.containers[0].decisionId, "d1");
        ASSERT_EQ(out.reclaims.reclaimCount, 1);
        EXPECT_STREQ(out.reclaims.reclaims[0]->decisions[0]->decisionId, "d1");
        // The result is encoded again and compared as bytes. Comparing it with r field by field
        // would not do at version 10, where the group is dropped on the way.
        EXPECT_EQ(hexOf(encodeBody<xdr_registration_reply_md>(&out, peerHeader(version))),
                  hexOf(b));
        header hdr = peerHeader(version);
        kiv::xdrFree<xdr_registration_reply_md>(&out, &hdr);
    }
    kivtest::checkHostileDecodes<xdr_registration_reply_md>(
        encodeBody<xdr_registration_reply_md>(&r), {.lengthWords = {0}});
    header hdr = peerHeader();
    kiv::xdrFree<xdr_registration_reply_md>(&r, &hdr);
}

TEST(MdClientInfo, TheReconnectionBodyCarriesAllocationsOnly)
{
    // Rebuilt from the recovery backup: allocations with their decisions, no
    // containers, no reclaims.
    ClientInfoMd c{};
    c.reg.name = dup("KIVSC_MD");
    c.reg.description = dup("d");
    c.info.allocationCount = 1;
    // The request is null here, so the allocation also has to encode and decode without one.
    c.info.allocations = slots({allocation("a1", nullptr, {fullDecision("d1", "hA")})});
    Bytes b = encodeBody<xdr_clientinfo_md>(&c);
    // Both empty lists leave just a zero count each, and those are the last two words of the body.
    EXPECT_EQ(hexOf(Bytes(b.end() - 8, b.end())), "00000000 00000000");
    // The bound covers the recovery information alone, so it is compared with that element's
    // encoding and not with the whole body b.
    expectBound<xdr_kiv_recoveryinfo_md>(&c.info, xdrsize_kiv_recoveryinfo_md(&c.info));

    ClientInfoMd out{};
    ASSERT_TRUE(decodeBody<xdr_clientinfo_md>(b, &out));
    EXPECT_STREQ(out.reg.description, "d");
    ASSERT_EQ(out.info.allocationCount, 1);
    EXPECT_EQ(out.info.containerCount, 0);
    EXPECT_EQ(out.info.containers, nullptr);
    EXPECT_EQ(out.info.reclaims, nullptr);
    header hdr = peerHeader();
    kiv::xdrFree<xdr_clientinfo_md>(&out, &hdr);
    kivtest::checkHostileDecodes<xdr_clientinfo_md>(b, {.lengthWords = {0}});
    kiv::xdrFree<xdr_clientinfo_md>(&c, &hdr);
}
