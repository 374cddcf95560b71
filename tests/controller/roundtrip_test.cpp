// Every codec of the client protocol, over one table: encoded as a version-12 sender,
// decoded, compared field by field, encoded again to the same bytes and released,
// with every string null, empty and one to five characters long; the size bound is
// never below the encoded size (and the record encodes into a buffer of exactly that
// bound). Every decoder then goes through the hostile-input check.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/controller/proto_support.h"

namespace {

using namespace prototest;

// Runs a table of codec cases through two tests. codecCase() binds a codec, a builder, a destroyer
// and a size function into two closures, and table() collects them; the round-trip test calls the
// first closure with each string of kStrings, the hostile test calls the second with "abc". Each
// call builds its own record and destroys it before it returns, so cases share no state and can
// stand in any order. A codec is covered by both tests once table() has a row for it.
struct Case {
    // Goes into the trace of both tests, so two rows with the same name could not be told apart in
    // a failure.
    std::string name;
    // Called with a null pointer as well as with text, so the builder behind it must take both.
    std::function<void(const char *s)> roundTrip;
    std::function<void(const char *s)> hostile;
};

// The codec is a template value because the encoding and decoding helpers take it that way. The
// record type follows from it, so build must return a T pointer, and destroy and size must accept
// one.
template <auto Codec, class Build, class Destroy, class Size>
Case codecCase(std::string name, Build build, Destroy destroy, Size size)
{
    using T = kiv::XdrRecordOf<Codec>;
    Case c;
    c.name = name;
    // Captures by value: the closure lives on in the returned Case after build, destroy and size
    // have gone out of scope here.
    c.roundTrip = [=](const char *s) {
        T *sent = build(s);
        // One header serves encoding, sizing, decoding and freeing, so the four steps agree on the
        // protocol version.
        header hdr = peerHeader(DAK_PROTOCOL_VERSION);
        Bytes body = kivtest::encodeBody<Codec>(sent, hdr);
        int bound = size(sent, &hdr);
        // The bound is an int, so the size is cast to int to keep the comparison signed.
        EXPECT_GE(bound, static_cast<int>(body.size())) << "size bound below the encoding";
        EXPECT_TRUE(kivtest::encodesInto<Codec>(sent, static_cast<size_t>(bound), hdr));
        // Starts zeroed because XDR decoding allocates where it finds a null pointer and would
        // write through a stale one.
        T got{};
        u_int consumed = 0;
        EXPECT_TRUE(kivtest::decodeBody<Codec>(body, &got, hdr, &consumed));
        // A decoder that stops early would leave bytes over even if the fields compared below were
        // right.
        EXPECT_EQ(consumed, body.size());
        same(*sent, got);
        // The second encoding also catches a field that same() does not compare, and hex text
        // makes a difference readable.
        EXPECT_EQ(hexOf(kivtest::encodeBody<Codec>(&got, hdr)), hexOf(body));
        // The decoded record itself is on the stack, so its contents are released through the
        // codec, while the built one goes to the destroyer of its row.
        kiv::xdrFree<Codec>(&got, &hdr);
        destroy(sent);
    };
    // The record serves only to get one valid encoding, which the check then starts from. No
    // header is passed here, unlike in the round trip.
    c.hostile = [=](const char *s) {
        T *sent = build(s);
        Bytes body = kivtest::encodeBody<Codec>(sent);
        kivtest::checkHostileDecodes<Codec>(body);
        destroy(sent);
    };
    return c;
}

// Fills loc in the same way whatever the kind, so the rows for different kinds differ in that
// number alone.
KindLocation *kindLocation(const char *s, int kind)
{
    auto *k = make<KindLocation>();
    k->kind = kind;
    moveInto(&k->loc, location(s));
    return k;
}

// A row must pair functions of one record type. Its destroyer is a free function as it stands,
// clearAndFree() around a function that clears, or freedByCodec with the row's own codec.
std::vector<Case> table()
{
    std::vector<Case> t;
    t.push_back(codecCase<xdr_wub_service_context>("context", context, wub_free_serviceContext,
                                                   sized<xdrsize_wub_service_context>()));
    t.push_back(codecCase<xdr_wub_service_instance_def>(
        "instance definition", [](const char *s) { return instanceDef(s); },
        wub_free_serviceInstanceDef, sized<xdrsize_wub_service_instance_def>()));
    t.push_back(codecCase<xdr_wub_service_policy>("policy", policy, wub_free_servicePolicy,
                                                  sized<xdrsize_wub_service_policy>()));
    t.push_back(codecCase<xdr_wub_service_policy>(
        "policy without dependency",
        [](const char *s) {
            wub_service_policy *p = policy(s);
            // Freed before the pointer is cleared, or the dependency would leak. The null then
            // makes the part absent for the encoder and keeps the destroyer from freeing it a
            // second time.
            wub_free_serviceDependency(p->dependency);
            p->dependency = nullptr;
            return p;
        },
        wub_free_servicePolicy, sized<xdrsize_wub_service_policy>()));
    t.push_back(codecCase<xdr_wub_service_depCondSrc>("conditional dependency", depCondSrc,
                                                      clearAndFree(kiv::clearDepCondSrc),
                                                      sized<xdrsize_xdr_wub_service_depCondSrc>()));
    t.push_back(codecCase<xdr_wub_service_network_policy>(
        "network policy", networkPolicy, wub_free_serviceNetworkPolicy,
        sized<xdrsize_wub_service_network_policy>()));
    t.push_back(codecCase<xdr_wub_service_network_policy>(
        "network policy without settings",
        [](const char *) { return make<wub_service_network_policy>(); },
        wub_free_serviceNetworkPolicy, sized<xdrsize_wub_service_network_policy>()));
    t.push_back(codecCase<xdr_wub_service_vip_settings>("virtual-IP settings", vipSettings,
                                                        wub_free_serviceVipSettings,
                                                        sized<xdrsize_wub_service_vip_settings>()));
    t.push_back(codecCase<xdr_wub_rusage>(
        "usage",
        [](const char *) {
            // usage() gives a record by value, but a builder has to hand out one that its
            // destroyer can release, so the value is copied into an allocated record.
            auto *u = make<wub_rusage>();
            *u = usage(3);
            return u;
        },
        freedByCodec<xdr_wub_rusage>, sized<xdrsize_wub_rusage>()));
    t.push_back(codecCase<xdr_wub_service_info>("service info", info,
                                                clearAndFree(wub_clear_serviceInfo),
                                                sized<xdrsize_wub_service_info>()));
    t.push_back(codecCase<xdr_wub_service_info_reply>("service info reply", infoReply,
                                                      clearAndFree(wub_clear_serviceInfoReply),
                                                      sized<xdrsize_wub_service_info_reply>()));
    t.push_back(codecCase<xdr_wub_service_alloc_info>("allocation summary", allocInfo,
                                                      clearAndFree(wub_clear_service_allocinfo),
                                                      sized<xdrsize_wub_service_alloc_info>()));
    t.push_back(codecCase<xdr_wub_service_host_info>(
        "host info",
        [](const char *s) {
            // hostInfo() fills a record in place, so the record is allocated first.
            auto *h = make<wub_service_host_info>();
            hostInfo(h, s, 2);
            return h;
        },
        clearAndFree(wub_clear_service_hostinfo), sized<xdrsize_wub_service_host_info>()));
    t.push_back(codecCase<xdr_wub_service_instance_info>(
        "instance info",
        [](const char *s) {
            auto *i = make<wub_service_instance_info>();
            instanceInfo(i, s, 1);
            return i;
        },
        freedByCodec<xdr_wub_service_instance_info>,
        sized<xdrsize_wub_service_instance_info>()));
    t.push_back(codecCase<xdr_wub_service_info2>(
        "filtered service info", [](const char *s) { return info2(s); },
        clearAndFree(wub_clear_serviceInfo2), sized<xdrsize_wub_service_info2>()));
    t.push_back(codecCase<xdr_wub_service_info2>(
        "filtered service info with absent parts",
        [](const char *s) {
            auto *i = make<wub_service_info2>();
            // The one member set here; the others stay as make() leaves them, which gives the row
            // its absent parts.
            i->definitionText = dup(s);
            return i;
        },
        clearAndFree(wub_clear_serviceInfo2), sized<xdrsize_wub_service_info2>()));
    t.push_back(codecCase<xdr_wub_service_info2_reply>(
        "filtered service info reply", info2Reply, clearAndFree(wub_clear_serviceInfo2Reply),
        sized<xdrsize_wub_service_info2_reply>()));
    t.push_back(codecCase<xdr_wub_service_instance_info2>(
        "filtered instance info", [](const char *s) { return instanceInfo2(s); },
        freedByCodec<xdr_wub_service_instance_info2>,
        sized<xdrsize_wub_service_instance_info2>()));
    t.push_back(codecCase<xdr_wub_service_filter>("filter", filter,
                                                  clearAndFree(wub_clear_filterForServiceInfo),
                                                  sized<xdrsize_wub_service_filter>()));
    t.push_back(codecCase<xdr_wub_service_statechange>(
        "service state change", statechange, clearAndFree(wub_clear_service_statchange),
        sized<xdrsize_wub_service_statechange>()));
    t.push_back(codecCase<xdr_wub_service_instance_statechange>(
        "instance state change", instanceStatechange,
        clearAndFree(wub_clear_service_instance_statechange),
        sized<xdrsize_wub_service_instance_statechange>()));
    // The builder captures kind by value because it runs long after this loop has ended.
    for (int kind : {0, 1, 2, 3, 4, 7})
        t.push_back(codecCase<xdrKindLocation>(
            "instance location of kind " + std::to_string(kind),
            [kind](const char *s) { return kindLocation(s, kind); },
            freedByCodec<xdrKindLocation>,
            [](const KindLocation *k, const header *) { return sizeKindLocation(k); }));
    // One row for each control type, since the type is passed to the builder and may change what
    // the request holds.
    for (int type : {WUB_CONTROL_RESTART, WUB_CONTROL_MIGRATE, WUB_CONTROL_STOP})
        t.push_back(codecCase<xdr_wub_service_instance_control_req>(
            "instance control request of type " + std::to_string(type),
            [type](const char *s) { return controlReq(s, type); },
            clearAndFree(wub_clear_service_instance_control_req),
            sized<xdrsize_wub_service_instance_control_req>()));
    t.push_back(codecCase<xdr_wub_config_service_req>("configuration request", configReq,
                                                      clearAndFree(wub_clear_service_config_req),
                                                      sized<xdrsize_wub_config_service_req>()));
    // The two size functions differ by one letter: the one with srvgrp sizes a single group, the
    // one with srvgrps in the next row sizes the reply.
    t.push_back(codecCase<xdr_wub_service_group_info>("service group", group,
                                                      wub_free_srvgrp_info,
                                                      sized<xdrsize_wub_srvgrp_info_reply>()));
    t.push_back(codecCase<xdr_wub_service_group_info_reply>(
        "service group reply", groupReply, wub_free_srvgrp_info_reply,
        sized<xdrsize_wub_srvgrps_info_reply>()));
    t.push_back(codecCase<xdr_wub_srv_info_reply>("service names", srvInfoReply,
                                                  wub_free_srv_info_reply,
                                                  sized<xdrsize_wub_srv_info_reply>()));
    t.push_back(codecCase<xdr_wub_service_group_exec_info>(
        "consumer results", execInfo, clearAndFree(wub_clear_service_group_exec_info),
        sized<xdrsize_wub_service_group_exec_info>()));
    t.push_back(codecCase<xdr_wub_cleanup_activity_info>("cleanup containers", cleanupInfo,
                                                         wub_free_cleanup_activity_info,
                                                         sized<xdrsize_cleanup_activity_info>()));
    return t;
}

// XDR pads string data to four bytes, so lengths 0 to 5 meet each amount of padding: "a" needs
// three bytes, "abc" one, "abcd" none, and "abcde" starts a second unit with three again.
const char *const kStrings[] = {nullptr, "", "a", "ab", "abc", "abcd", "abcde"};

std::string describe(const char *s)
{
    // The null test comes first because a std::string must not be built from a null pointer.
    return s == nullptr ? "null strings" : "strings \"" + std::string(s) + "\"";
}

TEST(ProtocolRoundTrip, EveryCodecWithEveryStringLength)
{
    for (const Case &c : table()) {
        for (const char *s : kStrings) {
            SCOPED_TRACE(c.name + " with " + describe(s));
            // Made before the record and destroyed at the end of each pass, so it spans one codec
            // with one string. The trace above was made earlier and is therefore still active when
            // this object goes.
            kivtest::NoLeak noLeak;
            c.roundTrip(s);
        }
    }
}

TEST(ProtocolRoundTrip, EveryDecoderSurvivesHostileInput)
{
    for (const Case &c : table()) {
        SCOPED_TRACE(c.name);
        // One string is enough to start from: three characters put a length, data and a padding
        // byte into the encoding.
        c.hostile("abc");
    }
}

}  // namespace
