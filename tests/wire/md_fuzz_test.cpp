// Bounded seeded fuzzing of the multi-dimensional and resource-plan decoders with
// mutations of valid encodings: no crash, no leak, and a failed decode leaves
// nothing allocated.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/wire/decode_check.h"
#include "tests/wire/fuzz_gen.h"
#include "tests/wire/md_support.h"
#include "wire/md_control.h"
#include "wire/md_events.h"
#include "wire/resplan.h"

using namespace mdtest;

namespace {

// Each codec gets this many mutated inputs per peer version and a quarter as many generated ones,
// so two versions make 2 * (400 + 100) = 1000 decodes.
constexpr int kMutationsPerCodec = 400;

// Encodes rec at each version and feeds damaged copies to the same codec. The record is only read,
// so the caller still owns it and frees it afterwards.
template <auto Codec>
void fuzzCodec(kivtest::FuzzGen &gen, kiv::XdrRecordOf<Codec> *rec, const char *name)
{
    SCOPED_TRACE(name);
    for (int version : {10, 12}) {
        // Versions 10 and 12 lie on either side of version 11, where a decision starts to carry
        // its linger group. The check gets the same header version, so decoder and bytes agree on
        // which fields are present.
        Bytes valid = encodeBody<Codec>(rec, peerHeader(version));
        kivtest::HostileCheck check{};
        check.hdr = peerHeader(version);
        check.zeroedAfterFailure = true;
        for (int i = 0; i < kMutationsPerCodec; i++)
            kivtest::decodeHostile<Codec>(gen.mutate(valid), check, name);
        // These inputs do not start from the valid encoding, so they reach early failures that
        // small mutations may miss.
        for (int i = 0; i < kMutationsPerCodec / 4; i++)
            kivtest::decodeHostile<Codec>(gen.body(24), check, name);
    }
}

}  // namespace

TEST(MdFuzz, MutatedEncodingsDecodeOrFailCleanly)
{
    const uint64_t seed = kivtest::fuzzSeed();
    // Printed before the first decode because a crash would end the process without showing the
    // trace below.
    std::fprintf(stderr, "fuzz seed %llu (KIV_FUZZ_SEED repeats it)\n",
                 static_cast<unsigned long long>(seed));
    SCOPED_TRACE("fuzz seed " + std::to_string(seed) + " (KIV_FUZZ_SEED repeats it)");
    // One generator serves all codecs in turn, so adding or reordering fuzzCodec calls changes the
    // inputs a given seed produces for the later ones.
    kivtest::FuzzGen gen(seed);

    kiv_alloc_sub_demand_md *demandRec = fullDemand();
    fuzzCodec<xdr_kiv_alloc_sub_demand_md>(gen, &demandRec, "demand");
    kiv_free_subdemand_md(demandRec);

    kiv_allocreply_md *reply =
        allocReply("a1", {fullDecision("d1", "hA"), fullDecision("d2", "hB")});
    reply->hostAttrCount = 1;
    reply->hostAttrs = slots({hostAttrs({attribute("type", stringValue("X86_64"))})});
    fuzzCodec<xdr_kiv_allocreply_md>(gen, &reply, "allocation reply");

    kiv_recoveryinfo_md info{};
    info.allocationCount = 1;
    info.allocations = slots({allocation("a1", allocRequest("svc1"), {fullDecision("d3", "hA")})});
    info.reclaimCount = 1;
    info.reclaims = slots({reclaim("a1", {fullDecision("d4", "hB")})});
    fuzzCodec<xdr_kiv_recoveryinfo_md>(gen, &info, "recovery information");
    // The record itself is a local, so only what hangs off it is released.
    release<xdr_kiv_recoveryinfo_md>(&info);

    kiv_releasereq_md rel{};
    rel.allocId = dup("a1");
    rel.decisionIdCount = 1;
    rel.decisionIds = kivtest::dupArray({"d1"});
    rel.lingerCount = 1;
    // The group moves from the first decision into the release request. The decision's pointer is
    // cleared next, otherwise releasing rel and then reply would free the group twice.
    rel.lingers = slots({reply->decisions[0]->linger});
    reply->decisions[0]->linger = nullptr;
    fuzzCodec<xdr_kiv_releasereq_md>(gen, &rel, "release request");
    release<xdr_kiv_releasereq_md>(&rel);
    kiv_free_allocreply_md(reply);

    kiv_rpi_group_info_reply groups{};
    groups.groupCount = 1;
    kiv_rpi_group *g = make<kiv_rpi_group>();
    g->name = dup("g");
    g->attributeCount = 1;
    g->attributeNames = kivtest::dupArray({"a"});
    // The names and both value lists run in parallel and share attributeCount, so each needs
    // exactly one entry here.
    g->attributeFirstValues = slots({intValue(1)});
    g->attributeSecondValues = slots({stringValue("v")});
    groups.groups = slots({g});
    fuzzCodec<xdr_kiv_rpi_group_info_reply>(gen, &groups, "group reply");
    release<xdr_kiv_rpi_group_info_reply>(&groups);
}
