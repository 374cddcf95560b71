/*
 * Exercises a chained hash table, its walk cursor and the node pool that feeds its entries, all
 * through GoogleTest. Values are mostly addresses inside one static int array, so a result can be
 * checked by pointer and turned back into its index. Many tests rely on which bucket a short key
 * reaches in a 13-bucket table, because pop and walk order follow bucket number. The pool tests
 * share process-wide state: each drains the pool to a known level and gives its nodes back
 * afterwards, and the thread test's final count depends on that.
 */
#include "foundation/hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/libstate.h"
#include "foundation/link.h"

namespace {

// Only the addresses matter. Nothing writes to the elements, so they stay zero, which the reffree
// check at the end of the free test uses.
int gVal[32];

// The index must stay within 0 to 31, which is why loops with more entries pass i % 32.
void *v(int i)
{
    return &gVal[i];
}

// "prefix<n>suffix", built without operator+ on a literal (GCC 12 warns falsely there).
std::string keyOf(const char *prefix, int n, const char *suffix = "")
{
    std::string k(prefix);
    k += std::to_string(n);
    k += suffix;
    return k;
}

// Inverse of v by pointer subtraction, so it is valid only for pointers that came from v, not for
// malloc'd values.
int idOf(void *p)
{
    return static_cast<int>(static_cast<int *>(p) - gVal);
}

// Collects the values in walk order as indexes. A null return ends the loop, so a stored null
// value would cut the list short.
std::vector<int> walkAll(hash_t *T)
{
    hash_walk_t w;
    hashwalkstart(T, &w);
    std::vector<int> out;
    void *p;
    while ((p = hashwalk(&w)) != nullptr)
        out.push_back(idOf(p));
    hashwalkend(&w);
    return out;
}

}  // namespace

TEST(HashPrimes, TableAndSizeSelection)
{
    // Fatal on purpose: the checks below index up to 124 and would read past a shorter table.
    ASSERT_EQ(std::size(kiv::primes), 125u);
    EXPECT_EQ(kiv::primes[0], 13);
    EXPECT_EQ(kiv::primes[3], 101);
    EXPECT_EQ(kiv::primes[100], 99223);
    EXPECT_EQ(kiv::primes[123], 1437356741);
    EXPECT_EQ(kiv::primes[124], 2147483647);
    // Ascending order is what lets the first prime not below a request also be the smallest one
    // that fits.
    EXPECT_TRUE(std::is_sorted(std::begin(kiv::primes), std::end(kiv::primes)));

    struct Case {
        int request, buckets;
    };
    // A request that is itself in the table is kept, and one more moves to the next entry: 13
    // gives 13 but 14 gives 31. Anything under 13, negatives included, gives 13, and INT_MAX lands
    // exactly on the last entry.
    const Case cases[] = {
        {-5, 13}, {0, 13}, {13, 13}, {14, 31}, {39, 53}, {101, 101}, {102, 293},
        {16000097, 16000097}, {16000098, 1437356741}, {1437356742, 2147483647},
        {INT_MAX, 2147483647},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kiv::primesz(c.request), c.buckets) << "request " << c.request;
}

TEST(Hash, MakeGivesEmptyBucketsOfAPrimeSize)
{
    for (auto [request, buckets] : {std::pair{0, 13}, {14, 31}, {101, 101}}) {
        hash_t *T = hashmake(request);
        EXPECT_EQ(T->size, buckets);
        EXPECT_EQ(T->count, 0);
        EXPECT_EQ(T->rehashes, 0);
        EXPECT_EQ(T->host, 0);
        // Bucket heads are absent until an install needs them, so code that reads T->h directly
        // has to test for null first.
        EXPECT_TRUE(std::all_of(T->h, T->h + T->size, [](list_t *b) { return b == nullptr; }));
        hashfree(T, nullptr);
    }
    hashfree(nullptr, nullptr);
    hashreffree(nullptr);
}

TEST(HashFunctions, StringHashGoldenValues)
{
    struct Case {
        const char *key;
        int size, bucket;
    };
    // The first results can be checked by hand as shift-by-four-and-add: "a" is 97, and 97 % 13 =
    // 6; "ab" is 97 * 16 + 98 = 1650, and 1650 % 13 = 12. Other tests build their expected order
    // on these two buckets.
    const Case cases[] = {
        {"", 13, 0},
        {"a", 13, 6},
        {"ab", 13, 12},
        {"abcdefghij", 101, 36},  // the high nibble folds back
        {"service-name-long", 1427, 190},
        {"\xe9", 13, 0},  // bytes above 127 count as negative
        {"caf\xe9s", 31, 2},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kiv::hashstring(c.key, c.size), c.bucket) << c.key;
}

TEST(HashFunctions, HostHashFoldsCaseStopsAtTheDotAndAddsAPort)
{
    for (int size : {13, 101, 16000097}) {
        int node1 = kiv::hashstring("node1", size);
        EXPECT_EQ(kiv::hashstringhost("Node1", size), node1);
        EXPECT_EQ(kiv::hashstringhost("node1.site", size), node1);
        EXPECT_EQ(kiv::hashstringhost("NODE1.Site.Dom", size), node1);
        // Without a dot the colon is hashed like any other character. Once a dot has been met, the
        // domain and the colon are both skipped and the port digits follow the short name
        // directly, so "node1.dom:80" hashes as "node180".
        EXPECT_EQ(kiv::hashstringhost("node1:80", size), kiv::hashstring("node1:80", size));
        EXPECT_EQ(kiv::hashstringhost("node1.dom:80", size), kiv::hashstring("node180", size));
        // Only the part before the dot is folded.
        EXPECT_EQ(kiv::hashstringhost("a.b:XY", size), kiv::hashstring("aXY", size));
    }
}

TEST(HashFunctions, HostEquality)
{
    struct Case {
        const char *a, *b;
        int equal;
    };
    // A short name matches a qualified one on the part before the dot, but two qualified names
    // must agree in full, so node1.a and node1.b differ. Equality is therefore not transitive:
    // "node1" equals both. An empty or null name equals nothing, not even another empty one.
    const Case cases[] = {
        {"node1", "node1", 1},
        {"node1", "NODE1.site.dom", 1},
        {"Node1.Site", "node1.site", 1},
        {"node1.a", "node1.b", 0},
        {"node1", "node10", 0},
        {"node10", "node1", 0},
        {"node1", "", 0},
        {"", "", 0},
        {nullptr, "node1", 0},
        {"node1", nullptr, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kiv::equalhost2(c.a, c.b), c.equal)
            << (c.a ? c.a : "(null)") << " vs " << (c.b ? c.b : "(null)");
}

TEST(Hash, InstallAndLookupCopyTheKey)
{
    hash_t *T = hashmake(11);
    char key[] = "svc1";
    EXPECT_EQ(hashinstall(T, key, v(1)), v(1));
    key[0] = 'X';
    EXPECT_EQ(hashlookup(T, "svc1"), v(1));
    EXPECT_EQ(hashlookup(T, "Xvc1"), nullptr);
    EXPECT_EQ(hashlookup(T, "svc"), nullptr);
    EXPECT_EQ(hashlookup(nullptr, "svc1"), nullptr);
    EXPECT_EQ(T->count, 1);

    list_t *bucket = hashlookup2(T, "svc1");
    ASSERT_NE(bucket, nullptr);
    // The bucket number has to come from T->size, since the 11 requested was rounded up to a
    // prime.
    EXPECT_EQ(bucket, T->h[kiv::hashstring("svc1", T->size)]);
    EXPECT_STREQ(bucket->name, "ulist");
    EXPECT_EQ(bucket->count, 1);
    EXPECT_EQ(hashlookup2(T, "other"), nullptr);
    hashreffree(T);
}

TEST(Hash, DuplicatesLookupOldestRemoveNewest)
{
    hash_t *T = hashmake(0);
    hashinstall(T, "k", v(1));
    hashinstall(T, "k", v(2));
    EXPECT_EQ(T->count, 2);
    EXPECT_EQ(hashlookup(T, "k"), v(1));
    EXPECT_EQ(hashrm(T, "k"), v(2));
    EXPECT_EQ(hashlookup(T, "k"), v(1));
    EXPECT_EQ(hashrm(T, "k"), v(1));
    EXPECT_EQ(hashrm(T, "k"), nullptr);
    EXPECT_EQ(hashrm(T, "never"), nullptr);
    EXPECT_EQ(T->count, 0);
    hashreffree(T);
}

TEST(Hash, ThirteenBucketsGrowOnTheInstallThatFindsTwelve)
{
    // The load check runs before the new entry is added: 13 * 0.9 = 11.7, so the twelfth install
    // sees 11 and stays, while the thirteenth sees 12 and grows.
    hash_t *T = hashmake(0);
    ASSERT_EQ(T->size, 13);
    std::vector<std::string> keys;
    for (int i = 0; i < 13; i++)
        keys.push_back(keyOf("key", i));
    for (int i = 0; i < 12; i++)
        hashinstall(T, keys[i].c_str(), v(i));
    EXPECT_EQ(T->size, 13);
    EXPECT_EQ(T->rehashes, 0);

    hashinstall(T, keys[12].c_str(), v(12));  // finds count 12 >= 11.7
    EXPECT_EQ(T->size, 53);
    EXPECT_EQ(T->rehashes, 1);
    EXPECT_EQ(T->count, 13);
    for (int i = 0; i < 13; i++)
        EXPECT_EQ(hashlookup(T, keys[i].c_str()), v(i)) << keys[i];
    // Every bucket now holds exactly the keys that hash there.
    for (int b = 0; b < T->size; b++) {
        if (T->h[b] == nullptr)
            continue;
        // Each bucket is a circular list whose head is no entry, so the loop starts at forw and
        // stops on returning to the head. The cast works because an entry begins with its list
        // links.
        for (list_t *p = T->h[b]->forw; p != T->h[b]; p = p->forw)
            EXPECT_EQ(kiv::hashstring(reinterpret_cast<hash_ent_t *>(p)->key, 53), b);
    }
    hashreffree(T);
}

TEST(Hash, GrowthKeepsTheOrderOfDuplicates)
{
    hash_t *T = hashmake(0);
    for (int i = 0; i < 12; i++)
        hashinstall(T, "dup", v(i));
    hashinstall(T, "other", v(20));  // grows
    ASSERT_EQ(T->rehashes, 1);
    EXPECT_EQ(hashlookup(T, "dup"), v(0));
    // Removal takes the newest first, so getting 11 down to 0 proves that all twelve duplicates
    // kept their relative order through the rehash.
    for (int i = 11; i >= 0; i--)
        EXPECT_EQ(hashrm(T, "dup"), v(i));
    hashreffree(T);
}

TEST(Hash, GrowthStopsAtSixteenMillionBuckets)
{
    // Growing from here would ask for the next prime, 1437356741 buckets.
    hash_t *T = hashmake(kiv::kHashMaxGrowth);
    hashinstall(T, "a", v(1));
    T->count = T->size;  // as full as growth would ever see it
    hashinstall(T, "b", v(2));
    EXPECT_EQ(T->size, 16000097);
    EXPECT_EQ(T->rehashes, 0);
    EXPECT_EQ(hashlookup(T, "a"), v(1));
    EXPECT_EQ(hashlookup(T, "b"), v(2));
    hashreffree(T);

    // A table short of the limit grows to it, not past it, and recounts its entries.
    hash_t *U = hashmake(8000099);
    hashinstall(U, "x", v(3));
    hashinstall(U, "y", v(4));
    // Faking the count avoids millions of installs: 7300000 is above nine tenths of 8000099, which
    // is 7200089.1. Rehashing counts the entries it really moves, two here, and the install makes
    // it 3.
    U->count = 7300000;
    hashinstall(U, "z", v(5));
    EXPECT_EQ(U->size, 16000097);
    EXPECT_EQ(U->rehashes, 1);
    EXPECT_EQ(U->count, 3);
    EXPECT_EQ(hashlookup(U, "x"), v(3));
    EXPECT_EQ(hashlookup(U, "z"), v(5));
    hashreffree(U);
}

TEST(Hash, HostTablesMatchShortAndQualifiedNames)
{
    hash_t *T = hashmake_host(0);
    EXPECT_EQ(T->host, 1);
    hashinstall(T, "nodea.dom", v(1));
    EXPECT_EQ(hashlookup(T, "nodea.dom"), v(1));
    EXPECT_EQ(hashlookup(T, "NodeA"), v(1));
    EXPECT_EQ(hashlookup(T, "NODEA.DOM"), v(1));
    EXPECT_EQ(hashlookup(T, "nodea.other"), nullptr);
    EXPECT_EQ(hashlookup(T, "nodeab"), nullptr);
    hashinstall(T, "nodeab", v(2));
    EXPECT_EQ(hashlookup(T, "nodeab"), v(2));
    EXPECT_EQ(hashlookup(T, "nodea"), v(1));

    // Growth keeps the host functions.
    for (int i = 0; i < 20; i++)
        hashinstall(T, keyOf("host", i, ".site").c_str(), v(3));
    ASSERT_GT(T->rehashes, 0);
    EXPECT_EQ(T->host, 1);
    EXPECT_EQ(hashlookup(T, "NODEA"), v(1));
    EXPECT_EQ(hashlookup(T, "HOST7"), v(3));
    EXPECT_EQ(hashrm(T, "Nodea.Dom"), v(1));
    EXPECT_EQ(hashlookup(T, "nodea"), nullptr);
    hashreffree(T);
}

TEST(Hash, PopTakesTheOldestOfTheLowestBucketAndCopiesItsKey)
{
    EXPECT_EQ(hashpop(nullptr), nullptr);
    hash_t *T = hashmake(0);
    EXPECT_EQ(hashpop(T), nullptr);

    // In 13 buckets "ab" lands in 12 and "a" in 6.
    hashinstall(T, "ab", v(1));
    hashinstall(T, "a", v(2));
    hashinstall(T, "a", v(3));
    char key[8];
    // Filled with non-zero bytes so that the string comparison below passes only if the pop wrote
    // a terminator itself.
    std::memset(key, 'x', sizeof(key));
    EXPECT_EQ(hashpop2(T, key, sizeof(key)), v(2));
    EXPECT_STREQ(key, "a");
    EXPECT_EQ(hashpop2(T, nullptr, 8), v(3));
    EXPECT_EQ(hashpop(T), v(1));
    EXPECT_EQ(hashpop(T), nullptr);
    EXPECT_EQ(T->count, 0);

    hashinstall(T, "abcdef", v(4));
    char small[4] = {'x', 'x', 'x', 'x'};
    // The size includes the terminator, so 4 bytes hold three characters. The value is still
    // returned and the entry removed when the key is cut.
    EXPECT_EQ(hashpop2(T, small, 4), v(4));
    EXPECT_STREQ(small, "abc");

    hashinstall(T, "abcdef", v(5));
    char untouched[2] = {'q', 'q'};
    EXPECT_EQ(hashpop2(T, untouched, 0), v(5));
    EXPECT_EQ(untouched[0], 'q');
    hashreffree(T);
}

TEST(HashWalk, VisitsBucketsInOrderOldestFirst)
{
    hash_t *T = hashmake(0);
    hash_walk_t w;
    EXPECT_EQ(hashwalkstart(T, &w), T);
    EXPECT_EQ(hashwalk(&w), nullptr);  // empty table

    hashinstall(T, "ab", v(1));  // bucket 12
    hashinstall(T, "a", v(2));   // bucket 6
    hashinstall(T, "a", v(3));
    hashinstall(T, "b", v(4));   // bucket 7
    // Bucket 6 gives 2 then 3 in install order, bucket 7 gives 4, and bucket 12 gives 1, although
    // 1 was installed first.
    EXPECT_EQ(walkAll(T), (std::vector<int>{2, 3, 4, 1}));

    hashwalkstart(T, &w);
    char key[4];
    std::vector<std::string> keys;
    while (hashwalk2(&w, key, sizeof(key)) != nullptr)
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "a", "b", "ab"}));
    hashwalkend(&w);
    EXPECT_EQ(w.index, 0);
    EXPECT_EQ(w.entry, nullptr);
    EXPECT_EQ(w.table, nullptr);
    hashreffree(T);
}

TEST(HashWalk, RemovingTheEntryJustReturnedIsSafe)
{
    hash_t *T = hashmake(0);
    std::set<int> want;
    // Ten keys with three values each, for instance 0, 10 and 20 under k0, so the walk meets
    // duplicates as well as bucket changes.
    for (int i = 0; i < 30; i++) {
        hashinstall(T, keyOf("k", i % 10).c_str(), v(i));
        want.insert(i);
    }
    hash_walk_t w;
    hashwalkstart(T, &w);
    std::set<int> seen;
    char key[8];
    void *p;
    while ((p = hashwalk3(&w, key, sizeof(key), 1)) != nullptr) {
        seen.insert(idOf(p));
        // Removes the newest entry of the key; with one entry left it is this one.
        list_t *bucket = hashlookup2(T, key);
        ASSERT_NE(bucket, nullptr);
        for (list_t *e = bucket->forw; e != bucket; e = e->forw) {
            auto *ent = reinterpret_cast<hash_ent_t *>(e);
            // Values are distinct while keys repeat, so comparing the value picks out exactly the
            // entry the walk returned.
            if (ent->value == p) {
                // Unlink first, while the node's links are still valid, then free the key, which
                // is a separate heap block, and only then return the node to the pool. The table's
                // own count is not touched by these calls and is lowered by hand.
                listrm(bucket, e);
                free(ent->key);
                kiv::hash_efree(ent);
                T->count--;
                // The node is already released, so the loop must leave before it reads e->forw.
                break;
            }
        }
    }
    EXPECT_EQ(seen, want);
    EXPECT_EQ(T->count, 0);
    hashreffree(T);
}

TEST(HashWalk, CheckedWalkEndsWhenItsNextEntryIsGone)
{
    hash_t *T = hashmake(0);
    hashinstall(T, "a", v(1));
    hashinstall(T, "a", v(2));
    hashinstall(T, "a", v(3));
    hashinstall(T, "b", v(4));

    hash_walk_t w;
    hashwalkstart(T, &w);
    EXPECT_EQ(hashwalk3(&w, nullptr, 0, 1), v(1));
    // The cursor now points at the entry holding 2; removing it invalidates the cursor.
    EXPECT_EQ(hashrm(T, "a"), v(3));
    list_t *bucket = hashlookup2(T, "a");
    auto *next = reinterpret_cast<hash_ent_t *>(w.entry);
    ASSERT_EQ(next->value, v(2));
    listrm(bucket, next);
    free(next->key);
    kiv::hash_efree(next);
    T->count--;
    // The walk stops here although the entry holding 4 is still in the table: a lost cursor ends
    // the walk rather than skipping ahead.
    EXPECT_EQ(hashwalk3(&w, nullptr, 0, 1), nullptr);

    // Without a change the checked walk runs to the end.
    hashwalkstart(T, &w);
    std::vector<int> got;
    void *p;
    while ((p = hashwalk3(&w, nullptr, 0, 1)) != nullptr)
        got.push_back(idOf(p));
    EXPECT_EQ(got, (std::vector<int>{1, 4}));
    hashreffree(T);
}

TEST(Hash, StatsCountUsedBucketsAndCollisions)
{
    hash_t *T = hashmake(0);
    hashinstall(T, "a", v(1));
    hashinstall(T, "a", v(2));
    hashinstall(T, "a", v(3));
    hashinstall(T, "ab", v(4));
    hash_stats_t *s = hashstats(T);
    EXPECT_EQ(s->size, 13);
    EXPECT_EQ(s->count, 4);
    EXPECT_EQ(s->used, 2);
    // Every entry after the first in a bucket counts as one collision: three in bucket 6 give 2,
    // and the single one in bucket 12 gives 0.
    EXPECT_EQ(s->collisions, 2);
    EXPECT_EQ(s->rehashes, 0);
    // Copied by value because the next call refills the same record, and comparing through the
    // pointer would compare it with itself.
    hash_stats_t first = *s;
    hash_stats_t *again = hashstats(T);
    EXPECT_EQ(again, s);  // the one process-wide record
    EXPECT_EQ(std::memcmp(&first, again, sizeof(first)), 0);

    // Emptied buckets keep their heads and still count as used.
    while (hashpop(T) != nullptr) {
    }
    s = hashstats(T);
    EXPECT_EQ(s->count, 0);
    EXPECT_EQ(s->used, 2);
    EXPECT_EQ(s->collisions, 0);
    hashreffree(T);
}

TEST(Hash, EmptyKeepsValuesAndBucketHeads)
{
    hash_t *T = hashmake(0);
    hashempty(nullptr);
    hashempty(T);
    int *owned = static_cast<int *>(malloc(sizeof(int)));
    *owned = 42;
    hashinstall(T, "a", owned);
    hashinstall(T, "ab", v(1));
    list_t *headA = T->h[kiv::hashstring("a", T->size)];
    hashempty(T);
    EXPECT_EQ(T->count, 0);
    EXPECT_EQ(hashlookup(T, "a"), nullptr);
    EXPECT_EQ(*owned, 42);  // values are the caller's
    hashinstall(T, "a", v(2));
    EXPECT_EQ(T->h[kiv::hashstring("a", T->size)], headA);  // the head was reused
    EXPECT_EQ(hashlookup(T, "a"), v(2));
    EXPECT_EQ(hashstats(T)->used, 2);
    hashreffree(T);
    // Neither hashempty nor hashreffree releases values, so this block still belongs to the test.
    free(owned);
}

namespace {
int gReleased;
void countAndFree(void *p)
{
    gReleased++;
    free(p);
}
}  // namespace

TEST(Hash, FreePassesEveryValueRefFreePassesNone)
{
    hash_t *T = hashmake(0);
    for (int i = 0; i < 40; i++)  // grows twice on the way
        hashinstall(T, keyOf("k", i % 25).c_str(), malloc(8));
    gReleased = 0;
    hashfree(T, countAndFree);
    // Counts values, not keys: 40 installs over 25 keys leave 15 duplicates, and each one's value
    // must be passed too.
    EXPECT_EQ(gReleased, 40);

    hash_t *U = hashmake(0);
    hashinstall(U, "a", malloc(8));
    hashinstall(U, "b", malloc(8));
    hashfree(U, nullptr);  // free() on each; a leak would fail under LSan

    hash_t *R = hashmake(0);
    hashinstall(R, "a", v(1));
    // The value is the address of a static array element, so passing it to free() would be an
    // invalid free.
    hashreffree(R);
    EXPECT_EQ(gVal[1], 0);
}

TEST(HashPool, RefillsInStepsOf10240AndReleasesOnlyWhenSwitchedOn)
{
    std::vector<void *> held;
    held.push_back(kiv::hash_euler());
    // The pool's level depends on what ran earlier in the process, so it is drained to zero first.
    // The count is read once, and that many takes empty it exactly.
    for (int n = kiv::hashPoolFree(); n > 0; n--)
        held.push_back(kiv::hash_euler());
    EXPECT_EQ(kiv::hashPoolFree(), 0);
    held.push_back(kiv::hash_euler());
    // The take that finds the pool empty adds 10240 nodes and hands out one of them.
    EXPECT_EQ(kiv::hashPoolFree(), 10239);

    // Switched off, the pool keeps whatever comes back.
    kiv::hash_efree(held.back());
    held.pop_back();
    EXPECT_EQ(kiv::hashPoolFree(), 10240);
    kiv::hash_efree(held.back());
    held.pop_back();
    EXPECT_EQ(kiv::hashPoolFree(), 10241);

    enableHashEulerRelease = 1;
    kiv::hash_efree(held.back());  // 10242 > 10240: 10240 go back to the system
    held.pop_back();
    EXPECT_EQ(kiv::hashPoolFree(), 2);
    // Must be switched off before the held nodes go back, or their return could trigger further
    // releases.
    enableHashEulerRelease = 0;
    for (void *n : held)
        kiv::hash_efree(n);
}

namespace {
int gAllocsLeft;
void *failingAlloc(size_t count, size_t size)
{
    // Tests the counter before lowering it, so a start value of 3000 allows exactly 3000
    // allocations and the next call fails.
    if (gAllocsLeft-- <= 0)
        return nullptr;
    return calloc(count, size);
}
}  // namespace

TEST(HashPool, AFailedRefillGivesNoNodeAndLeavesThePoolEmpty)
{
    std::vector<void *> held;
    held.push_back(kiv::hash_euler());
    for (int n = kiv::hashPoolFree(); n > 0; n--)
        held.push_back(kiv::hash_euler());
    gAllocsLeft = 3000;
    kiv::poolNodeAlloc = failingAlloc;
    EXPECT_EQ(kiv::hash_euler(), nullptr);
    // None of the 3000 nodes obtained before the failure shows up in the pool: a refill is all or
    // nothing.
    EXPECT_EQ(kiv::hashPoolFree(), 0);
    // The hook is global, so the real allocator has to be back before the next take, which then
    // does a full refill.
    kiv::poolNodeAlloc = calloc;
    void *node = kiv::hash_euler();
    EXPECT_NE(node, nullptr);
    EXPECT_EQ(kiv::hashPoolFree(), 10239);
    kiv::hash_efree(node);
    for (void *n : held)
        kiv::hash_efree(n);
}

TEST(HashPool, ThreadsShareThePoolWithoutLosingNodes)
{
    ASSERT_EQ(threadSafeLibrary, 1);
    std::vector<std::thread> ts;
    std::atomic<int> failures{0};
    // t is captured by value because the loop changes it while earlier threads may still be
    // starting. Each thread has its own tables and key prefix, so the pool is the only library
    // state they contend for.
    for (int t = 0; t < 8; t++)
        ts.emplace_back([&, t] {
            const std::string prefix = keyOf("t", t, "-");
            for (int r = 0; r < 20; r++) {
                hash_t *T = hashmake(0);
                for (int i = 0; i < 500; i++)
                    hashinstall(T, keyOf(prefix.c_str(), i).c_str(), v(i % 32));
                // Half of the nodes return through hashrm and the other half through hashreffree,
                // which covers both ways back to the pool.
                for (int i = 0; i < 500; i += 2)
                    if (hashrm(T, keyOf(prefix.c_str(), i).c_str()) != v(i % 32))
                        failures++;
                hashreffree(T);
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(kiv::hashPoolFree(), 0);
    // With every table freed the pool holds whole refills only, so a lost or doubly returned node
    // would leave a remainder. This also needs earlier tests in the same process to have returned
    // all their nodes.
    EXPECT_EQ(kiv::hashPoolFree() % 10240, 0);
}

TEST(HashDeathTest, InstallWithoutAPoolNodeAborts)
{
    hash_t *T = hashmake(0);
    // The statement runs in a child process, so the drained pool and the replaced allocator do not
    // reach the parent, where T is still intact and can be freed normally.
    EXPECT_DEATH(
        {
            kiv::hash_euler();
            while (kiv::hashPoolFree() > 0)
                kiv::hash_euler();
            gAllocsLeft = 0;
            kiv::poolNodeAlloc = failingAlloc;
            hashinstall(T, "k", v(1));
        },
        "check failed: h2\n");
    hashreffree(T);
}
