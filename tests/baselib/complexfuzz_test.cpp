// A bounded fuzz run of the metadata-driven decoder: random metadata and blocks, and
// mutations and truncations of valid encodings, decoded into several tables and
// released. The sanitizers and the leak check judge; KIV_FUZZ_SEED repeats a run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "baselib/xdr/complex.h"
#include "baselib/zov/dockerrep.h"
#include "tests/baselib/fixtures/complextables.h"
#include "tests/wire/fuzz_gen.h"

using kivtest::FuzzGen;
using namespace kivtest;

namespace {

using Bytes = FuzzGen::Bytes;

// A random encoding in the engine's shape: a few metadata items whose size codes,
// refs and ids are mostly plausible, then blocks with headers pointing at them.
Bytes randomEncoding(FuzzGen &g)
{
    Bytes b;
    auto put = [&](uint32_t w) { FuzzGen::putWord(b, w); };
    auto small = [&](uint32_t n) { return g.chance(85) ? g.below(n) : g.word(); };
    static constexpr int kCodes[] = {-2, -1, 0, 4, 8, 12};
    uint32_t items = 1 + g.below(4);
    put(g.chance(95) ? items : g.word());
    for (uint32_t i = 0; i < items; i++) {
        uint32_t n = g.below(5);
        put(g.chance(95) ? i : g.word());
        put(g.chance(95) ? n : g.word());
        for (uint32_t j = 0; j < n; j++) {
            put(small(6));
            put(g.chance(90) ? static_cast<uint32_t>(kCodes[g.below(6)]) : g.word());
            put(g.chance(50) ? 0xFFFFFFFFu : small(items));
        }
    }
    uint32_t blocks = g.below(5);
    for (uint32_t k = 0; k < blocks; k++) {
        Bytes content;
        size_t words = g.below(8);
        for (size_t w = 0; w < words; w++)
            FuzzGen::putWord(content, g.chance(30) ? g.below(blocks + 1) : g.word());
        put(small(blocks + 1));
        put(small(items));
        put(g.chance(80) ? 1 + g.below(3) : g.word());
        put(g.chance(90) ? static_cast<uint32_t>(content.size()) : g.word());
        b.insert(b.end(), content.begin(), content.end());
    }
    if (g.chance(90))
        for (int i = 0; i < 4; i++)
            put(0xFFFFFFFFu);
    return b;
}

template <class T>
void decodeAndRelease(Bytes wire, const STRUCTINFO *t)
{
    T rec{};
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(wire.data()), static_cast<u_int>(wire.size()),
                  XDR_DECODE);
    xdr_complex(&x, &rec, t);
    xdr_destroy(&x);
    xdrfree_complex(&rec, t);
}

void decodeAll(const Bytes &wire)
{
    decodeAndRelease<Shared>(wire, sharedInfo);
    decodeAndRelease<Tree>(wire, treeInfo);
    decodeAndRelease<Kinds>(wire, kindsInfo);
    decodeAndRelease<clsDockerImgs>(wire, _structinfo_clsDockerImgs);
}

template <class T>
Bytes encoded(T &rec, const STRUCTINFO *t)
{
    Bytes buf(4096, 0);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(buf.data()), static_cast<u_int>(buf.size()),
                  XDR_ENCODE);
    EXPECT_TRUE(xdr_complex(&x, &rec, t));
    buf.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    return buf;
}

}  // namespace

TEST(XdrComplexFuzz, RandomAndMutatedEncodings)
{
    uint64_t seed = kivtest::fuzzSeed();
    SCOPED_TRACE("KIV_FUZZ_SEED=" + std::to_string(seed));
    FuzzGen g(seed);

    // Valid encodings to mutate: shared arrays, nested records with a cycle, every
    // value type, a container-image report.
    int ints[3] = {1, 2, 3};
    double d = 0.5;
    Shared s{3, ints, ints, &d};
    Leaf leaves[2] = {{1, const_cast<char *>("x")}, {2, nullptr}};
    Tree inner{0, nullptr, &leaves[1], nullptr};
    Tree tree{2, leaves, &leaves[0], &inner};
    inner.next = &tree;
    char bytes[2] = {1, 2};
    char *strs[2] = {const_cast<char *>("p"), nullptr};
    Kinds k{5, 6, 7.0, {2, bytes}, 2, strs};
    int bitmap[2] = {3, 1};
    DockerImgVer vers[2] = {{const_cast<char *>("1.0"), 2, bitmap}, {const_cast<char *>("2.0"), 1, bitmap}};
    DockerImgInfo img{const_cast<char *>("img"), 2, vers};
    char *hosts[2] = {const_cast<char *>("h1"), const_cast<char *>("h2")};
    clsDockerImgs rep{2, hosts, 1, &img};
    std::vector<Bytes> seeds = {encoded(s, sharedInfo), encoded(tree, treeInfo),
                                encoded(k, kindsInfo), encoded(rep, _structinfo_clsDockerImgs)};

    for (int i = 0; i < 10000; i++) {
        Bytes wire = g.chance(50) ? randomEncoding(g) : g.mutate(seeds[g.below(4)]);
        decodeAll(wire);
    }
    // Every truncation of every valid encoding.
    for (const Bytes &valid : seeds)
        for (size_t n = 0; n < valid.size(); n += 4)
            decodeAll(Bytes(valid.begin(), valid.begin() + static_cast<long>(n)));
}
