// Bounded seeded fuzzing of the primitive decoders, elements and counted lists:
// no crash, no leak, a failed decode leaves nothing allocated, and whatever decodes
// encodes to bytes that decode to the same encoding again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/wire/decode_check.h"
#include "tests/wire/fuzz_gen.h"
#include "wire/libxdr.h"

using kivtest::Bytes;
using kivtest::hex;

namespace {

struct Lists {
    int attrCount;
    dak_attribute *attrs;  // elements
    int nameCount;
    char **names;  // bare strings
    dak_lendata token;
    uint64_t big;
};

bool_t xdr_lists(XDR *xdrs, Lists *r, struct header *hdr)
{
    return kiv::xdrRecord(xdrs, r, [&] {
        return kiv::xdrCountedList<xdr_dak_attribute>(xdrs, &r->attrCount, &r->attrs, hdr,
                                                       kiv::XdrList::Elements)
            && kiv::xdrCountedList<xdr_string2>(xdrs, &r->nameCount, &r->names, hdr,
                                                 kiv::XdrList::Bare)
            && xdr_dak_lendata(xdrs, &r->token, hdr) && xdr_dak_ulongint(xdrs, &r->big);
    });
}

// A record holding one attribute as an element (the record releases what the
// element decoded when the element fails afterwards).
bool_t xdr_attr_element(XDR *xdrs, dak_attribute *a, struct header *hdr)
{
    return kiv::xdrRecord(xdrs, a,
                          [&] { return kiv::xdrElement<xdr_dak_attribute>(xdrs, a, hdr); });
}

bool_t xdr_header_rec(XDR *xdrs, header *h, struct header *)
{
    return xdr_header(xdrs, h);
}

// Encodes into a buffer of 4 KiB; false when the record cannot be encoded (a
// zeroed record from an empty element has no codable value tag, for instance).
template <auto Codec>
bool tryEncode(kiv::XdrRecordOf<Codec> *rec, Bytes &out)
{
    out.assign(4096, 0);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(out.data()), 4096, XDR_ENCODE);
    header h = kivtest::peerHeader();
    bool ok = kiv::xdrCall<Codec>(&x, rec, &h);
    out.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    return ok;
}

// Whatever decodes and encodes again must decode once more to the same encoding.
template <auto Codec>
void checkStableRoundTrip(const Bytes &in)
{
    SCOPED_TRACE("input " + kivtest::hexOf(in));
    using T = kiv::XdrRecordOf<Codec>;
    header h = kivtest::peerHeader();
    T a{};
    if (!kivtest::decodeBody<Codec>(in, &a))
        return;
    Bytes once;
    bool encoded = tryEncode<Codec>(&a, once);
    kiv::xdrFree<Codec>(&a, &h);
    if (!encoded)
        return;
    T b{};
    ASSERT_TRUE(kivtest::decodeBody<Codec>(once, &b)) << kivtest::hexOf(once);
    Bytes twice;
    EXPECT_TRUE(tryEncode<Codec>(&b, twice));
    kiv::xdrFree<Codec>(&b, &h);
    EXPECT_EQ(kivtest::hexOf(once), kivtest::hexOf(twice));
}

template <auto Codec>
void fuzz(const char *name, kivtest::FuzzGen &gen, const std::vector<Bytes> &corpus,
          int rounds, std::chrono::steady_clock::time_point deadline, bool record = false)
{
    // Only record codecs promise a zeroed record after a failure; a primitive keeps
    // what it had decoded (a tag, a header word) but never an allocation.
    kivtest::HostileCheck check;
    check.zeroedAfterFailure = record;
    for (int i = 0; i < rounds && std::chrono::steady_clock::now() < deadline; i++) {
        Bytes in = corpus.empty() || gen.chance(30)
            ? gen.body()
            : gen.mutate(corpus[gen.below(static_cast<uint32_t>(corpus.size()))]);
        std::string what = std::string(name) + " round " + std::to_string(i);
        if (kivtest::decodeHostile<Codec>(in, check, what))
            checkStableRoundTrip<Codec>(in);
        if (::testing::Test::HasFailure())
            return;
    }
}

}  // namespace

TEST(Fuzz, PrimitiveDecoders)
{
    const uint64_t seed = kivtest::fuzzSeed();
    std::fprintf(stderr, "fuzz seed %llu (KIV_FUZZ_SEED repeats it)\n",
                 static_cast<unsigned long long>(seed));
    SCOPED_TRACE("fuzz seed " + std::to_string(seed) + " (KIV_FUZZ_SEED repeats it)");
    kivtest::FuzzGen gen(seed);
    const int rounds = 3000;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);

    fuzz<xdr_string2>("string", gen, {hex("00000003 61626300"), hex("00000000")}, rounds,
                      deadline);
    fuzz<xdr_dak_lendata>("lendata", gen, {hex("00000005 00000005 68656c6c 6f000000")}, rounds,
                          deadline);
    fuzz<xdr_dak_ulongint>("ulongint", gen, {hex("00000002 00000001")}, rounds, deadline);
    fuzz<xdr_dak_time_t>("time", gen, {hex("00000002 00000001")}, rounds, deadline);
    fuzz<xdr_dak_value>("value", gen,
                        {hex("0000000d 00000003 78383600"), hex("0000000a 3ff80000 00000000"),
                         hex("00000005 00000007")},
                        rounds, deadline);
    fuzz<xdr_dak_attribute>("attribute", gen,
                            {hex("00000005 6e637075 73000000 00000005 00000004")}, rounds,
                            deadline, true);
    fuzz<xdr_attr_element>("element", gen,
                           {hex("00000018 00000005 6e637075 73000000 00000005 00000004"),
                            hex("00000004")},
                           rounds, deadline, true);
    fuzz<xdr_header_rec>("header", gen, {}, rounds, deadline);
    fuzz<xdr_lists>("lists", gen,
                    {hex("00000001 00000018 00000005 6e637075 73000000 00000005 00000004 "
                         "00000002 00000001 61000000 00000000 "
                         "00000002 00000002 68690000 00000007 00000000")},
                    rounds, deadline, true);
}
