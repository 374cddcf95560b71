// The registration reply (operation 5) as the client library reads it: a sequence
// of elements holding the registration, the client's allocations, its containers
// and, from peer version 4, its outstanding reclaims.
#include <gtest/gtest.h>

#include "tests/wire/message_support.h"
#include "wire/allocreply.h"
#include "wire/container.h"
#include "wire/register.h"

using kivtest::Bytes;
using kivtest::dup;
using kivtest::peerHeader;
using kivtest::zeroed;

namespace {

// The four parts in wire order. Each lies inside the struct by value but owns the arrays and
// strings it points to, and release() gives these back through the codec.
struct RegistrationReply {
    dak_registerreq reg;
    dak_allocation_info_reply allocations;
    dak_container_info_reply containers;
    dak_reclaim_info_reply reclaims;
};

// Runs each part's codec inside an element, and the same function serves encoding, decoding and
// freeing. The && chain fixes the order and stops at the first failure. For a peer below version 4
// the last condition is already true, so the reclaims are skipped and the codec succeeds.
bool_t xdr_registration_reply(XDR *xdrs, RegistrationReply *r, struct header *hdr)
{
    return kiv::xdrElement<xdr_dak_registerreq>(xdrs, &r->reg, hdr)
        && kiv::xdrElement<xdr_dak_allocation_info_reply>(xdrs, &r->allocations, hdr)
        && kiv::xdrElement<xdr_dak_container_info_reply>(xdrs, &r->containers, hdr)
        && (!kiv::xdrPeerHas(xdrs, hdr, 4)
            || kiv::xdrElement<xdr_dak_reclaim_info_reply>(xdrs, &r->reclaims, hdr));
}

// Builds one entry for each list. Fields not set here stay zero, because r and the arrays start
// zeroed. The id "a1" is copied for each use, since each part frees its own strings.
RegistrationReply makeReply()
{
    RegistrationReply r{};
    r.reg = {dup("KIV_SERVICE_CONTROLLER"), dup("url=host1:8000"), nullptr, 0x2, 5256000};
    r.allocations.allocationCount = 1;
    r.allocations.allocations = zeroed<dak_allocation>(1);
    r.allocations.allocations[0].allocId = dup("a1");
    r.allocations.allocations[0].request = zeroed<dak_allocreq>(1);
    r.allocations.allocations[0].request->name = dup("svc");
    r.containers.containerCount = 1;
    r.containers.containers = zeroed<dak_container_t>(1);
    dak_container_t &c = r.containers.containers[0];
    c.containerId = dup("c1");
    c.state = DAK_CONTAINER_RUN;
    c.allocId = dup("a1");
    c.tag = dup("0");
    c.spec = dak_create_containerSpec();
    r.reclaims.reclaimCount = 1;
    r.reclaims.reclaims = zeroed<reclaim>(1);
    r.reclaims.reclaims[0].allocId = dup("a1");
    // A second array beside the reclaims, with one int for each of them.
    r.reclaims.reclaimValues = zeroed<int>(1);
    return r;
}

void release(RegistrationReply *r, int version)
{
    header hdr = peerHeader(version);
    kiv::xdrFree<xdr_registration_reply>(r, &hdr);
}

// A peer of version 3 sends three elements and the caller's reclaims stay empty;
// from version 4 the fourth element carries them.
TEST(RegistrationReply, ReclaimsFromVersion4)
{
    RegistrationReply r = makeReply();
    kivtest::StderrCapture quiet;
    // 3 is the last version without reclaims, 4 the first with them. The same r is encoded each
    // time, so only the version changes the bytes.
    for (int version : {3, 4, 12}) {
        SCOPED_TRACE(version);
        Bytes b = kivtest::encodeBody<xdr_registration_reply>(&r, peerHeader(version));
        // The zeroed start matters at version 3, where the decoder has no fourth element to fill
        // the reclaims from.
        RegistrationReply out{};
        u_int consumed = 0;
        ASSERT_TRUE(kivtest::decodeBody<xdr_registration_reply>(b, &out, peerHeader(version),
                                                                &consumed));
        // Reading every byte shows that encoder and decoder agree on the number of elements. A
        // fourth one sent to version 3 would be left over here.
        EXPECT_EQ(consumed, b.size());
        EXPECT_STREQ(out.reg.name, "KIV_SERVICE_CONTROLLER");
        EXPECT_EQ(out.reg.minutes, 5256000);
        ASSERT_EQ(out.allocations.allocationCount, 1);
        EXPECT_STREQ(out.allocations.allocations[0].allocId, "a1");
        ASSERT_EQ(out.containers.containerCount, 1);
        EXPECT_STREQ(out.containers.containers[0].tag, "0");
        EXPECT_NE(out.containers.containers[0].spec, nullptr);
        if (version >= 4) {
            ASSERT_EQ(out.reclaims.reclaimCount, 1);
            EXPECT_STREQ(out.reclaims.reclaims[0].allocId, "a1");
        } else {
            EXPECT_EQ(out.reclaims.reclaimCount, 0);
            EXPECT_EQ(out.reclaims.reclaims, nullptr);
        }
        release(&out, version);
    }
    // Version 12 lets the codec reach the reclaims that r holds.
    release(&r, 12);
}

}  // namespace
