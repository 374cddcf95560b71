/*
 * Exercises an intrusive doubly linked list and the string-keyed hash table built from it, through
 * their C functions. The list test links stack objects directly; the table tests set up a table,
 * fill it, and release it with one of the delete or free functions, which differ in what they do
 * with the data pointers. Counters and limits at file level feed the replaceable memory functions,
 * so a test sets them just before the calls it measures. Some ownership rules are checked by a
 * leak or memory checker instead of an assertion.
 */
#include "foundation/baselibtable.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// The two pointers must stay first and match the layout of hLinks, because the tests cast between
// Elem * and hLinks *. An id placed ahead of them would be overwritten by the linking.
struct Elem {
    hLinks *forw;
    hLinks *back;
    int id;
};

std::vector<std::string> keysInOrder(h_tab_t *t)
{
    std::vector<std::string> out;
    h_cursor_t c;
    for (h_ent_t *e = h_firstEnt_(t, &c); e != nullptr; e = h_nextEnt_(&c))
        out.push_back(e->key);
    return out;
}

// Memory functions whose malloc can be made to fail from a given size on.
size_t gFailFrom = 0;
// Kept apart from gFailFrom because keys are copied through the table's strdup function and do not
// pass limitedMalloc. A test can so let an entry be allocated and still refuse its key.
int gStrdupFails = 0;
// Zero switches the limit off. Otherwise small requests can succeed while large ones fail, and a
// limit of 1 refuses every request that is not empty.
void *limitedMalloc(size_t n) { return gFailFrom != 0 && n >= gFailFrom ? nullptr : malloc(n); }
void *plainCalloc(size_t n, size_t s) { return calloc(n, s); }
void plainFree(void *p) { free(p); }
char *failingStrdup(const char *s) { return gStrdupFails ? nullptr : strdup(s); }

int gFreed = 0;
// Installed as the table's own free function, so it counts keys, entries and data alike.
// countingDataFree further down is passed to h_freeTab_ instead and counts data only.
void countingFree(void *p)
{
    gFreed++;
    free(p);
}

}  // namespace

TEST(BaseList, InsertRemoveAndEmptyHead)
{
    hLinks head;
    initList_(&head);
    EXPECT_EQ(head.forw, &head);
    EXPECT_EQ(head.back, &head);

    Elem a{nullptr, nullptr, 1}, b{nullptr, nullptr, 2}, c{nullptr, nullptr, 3};
    EXPECT_EQ(insList_(&a, &head), &a);  // at the tail
    insList_(&b, &head);
    insList_(&c, &b);                    // in front of b
    std::vector<int> ids;
    for (hLinks *l = head.forw; l != &head; l = l->forw)
        ids.push_back(reinterpret_cast<Elem *>(l)->id);
    // The list goes from {1} to {1, 2}, then 3 is put in front of 2. The list is circular, so "in
    // front of the head" means last.
    EXPECT_EQ(ids, (std::vector<int>{1, 3, 2}));

    // Inserting before itself and null arguments change nothing.
    insList_(&c, &c);
    insList_(nullptr, &head);
    insList_(&a, nullptr);
    EXPECT_EQ(head.forw, reinterpret_cast<hLinks *>(&a));
    EXPECT_EQ(a.forw, reinterpret_cast<hLinks *>(&c));

    // Removing keeps the element's own pointers.
    EXPECT_EQ(remList_(&c), &c);
    EXPECT_EQ(a.forw, reinterpret_cast<hLinks *>(&b));
    EXPECT_EQ(c.forw, reinterpret_cast<hLinks *>(&b));
    EXPECT_EQ(c.back, reinterpret_cast<hLinks *>(&a));

    hLinks empty;
    initList_(&empty);
    // An empty head is its own neighbour on both sides, so unlinking it just writes its own
    // address back.
    remList_(&empty);
    EXPECT_EQ(empty.forw, &empty);
    EXPECT_EQ(remList_(nullptr), nullptr);
}

TEST(BaseTable, InitialSizesComeFromThePrimeSeries)
{
    // A request is rounded up to a size in the series: 17 stays 17, 18 becomes 37 and 200 becomes
    // 331. Zero and negative requests get the smallest size, 17.
    struct {
        int request;
        int size;
    } cases[] = {{0, 17}, {-5, 17}, {16, 17}, {17, 17}, {18, 37}, {5120, 5471}, {200, 331}};
    for (auto &c : cases) {
        h_tab_t t;
        h_initTab_(&t, c.request);
        EXPECT_EQ(t.size, c.size) << c.request;
        EXPECT_EQ(t.count, 0);
        EXPECT_EQ(h_tabReady_(&t), 1);
        h_delTab_(&t);
    }
    // A value in the series is returned unchanged and one more moves to the next, here the largest
    // 32-bit int. That is also the ceiling for requests that do not fit an int.
    EXPECT_EQ(kiv::nextHTabSize(1437356741), 1437356741);
    EXPECT_EQ(kiv::nextHTabSize(1437356742), 2147483647);
    EXPECT_EQ(kiv::nextHTabSize(5000000000LL), 2147483647);
}

TEST(BaseTable, GrowsOnTheAddThatFindsLoadOneAndAHalf)
{
    h_tab_t t;
    h_initTab_(&t, 17);
    // The limit is 1.5 * 17 = 25.5 entries, tested before an entry is added. The 26th add still
    // finds 25 and leaves the size alone; the 27th finds 26 and grows the table first.
    for (int i = 0; i < 26; i++)
        h_addEntByNumber(&t, static_cast<unsigned long long>(i), nullptr);
    EXPECT_EQ(t.size, 17);
    EXPECT_EQ(t.count, 26);
    int isNew = 0;
    h_ent_t *e = h_addEnt_(&t, "extra", &isNew);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(isNew, 1);
    EXPECT_EQ(t.size, 37);
    EXPECT_EQ(t.count, 27);
    for (int i = 0; i < 26; i++)
        EXPECT_NE(h_getEntByNumber(&t, static_cast<unsigned long long>(i)), nullptr) << i;
    EXPECT_EQ(h_getEnt_(&t, "extra"), e);
    h_delTab_(&t);
}

TEST(BaseTable, KeysAreUniqueAndNumbersAreDecimalKeys)
{
    h_tab_t t;
    h_initTab_(&t, 0);
    EXPECT_EQ(h_getEnt_(&t, "a"), nullptr);  // empty table
    // Starts at a value the call never gives, so a 1 or 0 afterwards was surely written by it.
    int isNew = -1;
    h_ent_t *a = h_addEnt_(&t, "a", &isNew);
    EXPECT_EQ(isNew, 1);
    EXPECT_EQ(a->data, nullptr);
    EXPECT_STREQ(a->key, "a");
    // Adding a known key hands back the existing entry and its data. A caller must look at isNew
    // before it overwrites data that may still need freeing.
    EXPECT_EQ(h_addEnt_(&t, "a", &isNew), a);
    EXPECT_EQ(isNew, 0);
    EXPECT_EQ(t.count, 1);

    h_ent_t *n = h_addEntByNumber(&t, 42, nullptr);
    EXPECT_EQ(h_getEnt_(&t, "42"), n);
    // The largest 64-bit value needs 20 digits and a terminator, and a signed conversion would
    // have produced "-1" as its key.
    h_ent_t *big = h_addEntByNumber(&t, 18446744073709551615ULL, nullptr);
    EXPECT_EQ(h_getEnt_(&t, "18446744073709551615"), big);
    EXPECT_EQ(h_getEntByNumber(&t, 42), n);
    EXPECT_EQ(h_getEnt_(&t, "b"), nullptr);
    EXPECT_EQ(h_getEnt_(&t, nullptr), nullptr);
    EXPECT_EQ(h_getEnt_(nullptr, "a"), nullptr);
    EXPECT_EQ(h_addEnt_(&t, nullptr, &isNew), nullptr);
    h_delTab_(&t);
}

TEST(BaseTable, RemovalFreesKeysAndOptionallyData)
{
    h_tab_t t;
    h_initTab2_(&t, 0, plainCalloc, malloc, countingFree, strdup);
    h_ent_t *a = h_addEnt_(&t, "a", nullptr);
    a->data = malloc(8);
    h_ent_t *b = h_addEnt_(&t, "b", nullptr);
    void *kept = malloc(8);
    b->data = kept;

    gFreed = 0;
    h_delEnt_(&t, a);  // key, data, entry
    EXPECT_EQ(gFreed, 3);
    EXPECT_EQ(t.count, 1);
    gFreed = 0;
    // Removing without deleting leaves the data to the caller: kept is still valid here and is
    // freed below.
    h_rmEnt_(&t, b);  // key, entry
    EXPECT_EQ(gFreed, 2);
    EXPECT_EQ(t.count, 0);
    EXPECT_EQ(h_getEnt_(&t, "a"), nullptr);
    free(kept);
    h_delRef_(&t, nullptr);
    h_delEnt_(&t, nullptr);
    EXPECT_EQ(t.count, 0);
    h_freeTab_(&t, nullptr);
}

namespace {
int gFnCalls = 0;
void countingDataFree(void *p)
{
    gFnCalls++;
    free(p);
}
}  // namespace

TEST(BaseTable, FreeTabHandlesDataByItsArgument)
{
    std::vector<void *> alive;
    {
        h_tab_t t;
        h_initTab_(&t, 0);
        for (int i = 0; i < 5; i++) {
            void *d = malloc(4);
            alive.push_back(d);
            h_addEntByNumber(&t, static_cast<unsigned long long>(i), nullptr)->data = d;
        }
        // With H_KEEP_DATA the entries and buckets go but the data stays, which is why the
        // pointers were also saved in alive. The table is then not ready and must be initialised
        // again before it takes entries.
        EXPECT_EQ(h_freeTab_(&t, H_KEEP_DATA), &t);
        EXPECT_EQ(h_TabEmpty_(&t), 1);
        EXPECT_EQ(h_tabReady_(&t), 0);
        EXPECT_EQ(t.size, 0);
        EXPECT_EQ(t.buckets, nullptr);
        // Freed again without buckets: returned unchanged.
        EXPECT_EQ(h_freeTab_(&t, nullptr), &t);
    }
    for (void *d : alive)
        free(d);  // still alive: a double free or use would trip the sanitizer

    h_tab_t t;
    h_initTab_(&t, 0);
    for (int i = 0; i < 4; i++)
        h_addEntByNumber(&t, static_cast<unsigned long long>(i), nullptr)->data = malloc(4);
    h_addEnt_(&t, "nodata", nullptr);
    gFnCalls = 0;
    // Five entries but four calls: the callback is skipped for the entry whose data is null.
    h_freeTab_(&t, countingDataFree);
    EXPECT_EQ(gFnCalls, 4);

    h_initTab_(&t, 0);  // usable again
    h_addEnt_(&t, "x", nullptr)->data = malloc(4);
    h_delTab_(&t);  // data freed by the table's free: the leak checker would see it
    EXPECT_EQ(h_freeTab_(nullptr, nullptr), nullptr);
    EXPECT_EQ(h_TabEmpty_(nullptr), 1);
    EXPECT_EQ(h_tabReady_(nullptr), 0);

    h_initTab_(&t, 0);
    void *ref = malloc(4);
    h_addEnt_(&t, "ref", nullptr)->data = ref;
    h_freeRefTab_(&t);
    EXPECT_EQ(t.count, 0);
    EXPECT_EQ(t.size, 0);
    free(ref);
}

TEST(BaseTable, IterationRemovingEachEntryVisitsAllOnce)
{
    h_tab_t t;
    h_initTab_(&t, 0);
    for (int i = 0; i < 200; i++)  // grows several times, chains of several entries
        h_addEntByNumber(&t, static_cast<unsigned long long>(i), nullptr);
    std::set<std::string> seen;
    h_cursor_t c;
    for (h_ent_t *e = h_firstEnt_(&t, &c); e != nullptr; e = h_nextEnt_(&c)) {
        EXPECT_TRUE(seen.insert(e->key).second) << e->key;
        // The entry is freed while the loop is still running, so h_nextEnt_ has to go on from the
        // cursor without touching e. The key was copied into seen before this.
        h_rmEnt_(&t, e);
    }
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_EQ(t.count, 0);
    EXPECT_EQ(h_nextEnt_(&c), nullptr);  // stays at the end
    EXPECT_EQ(h_firstEnt_(&t, &c), nullptr);
    h_delTab_(&t);

    h_tab_t none{};
    EXPECT_EQ(h_firstEnt_(&none, &c), nullptr);
    EXPECT_EQ(h_nextEnt_(&c), nullptr);
}

TEST(BaseTable, OneBucketModeKeepsInsertionOrderAndEarlierEntries)
{
    h_tab_t t;
    h_initTab_(&t, 0);
    std::vector<std::string> before = {"k1", "k2", "k3", "k4", "k5", "k6", "k7"};
    for (auto &k : before)
        h_addEnt_(&t, k.c_str(), nullptr);
    // The entries already spread over the buckets, in bucket order.
    std::vector<std::string> bucketOrder;
    // Walks the chains by hand because the order depends on the hash. The cast works only while
    // the links are the first member of h_ent_t.
    for (int i = 0; i < t.size; i++)
        for (hLinks *l = t.buckets[i].forw; l != &t.buckets[i]; l = l->forw)
            bucketOrder.push_back(reinterpret_cast<h_ent_t *>(l)->key);

    int isNew = 0;
    // The first lh_addEnt_ gathers all buckets into a single one; size is 1 from here on, and
    // ordinary look-ups must still work.
    h_ent_t *n1 = lh_addEnt_(&t, "new1", &isNew);
    EXPECT_EQ(isNew, 1);
    lh_addEnt_(&t, "new2", &isNew);
    EXPECT_EQ(lh_addEnt_(&t, "k3", &isNew), h_getEnt_(&t, "k3"));
    EXPECT_EQ(isNew, 0);
    EXPECT_EQ(t.size, 1);
    EXPECT_EQ(t.count, 9);
    EXPECT_EQ(h_getEnt_(&t, "new1"), n1);
    for (auto &k : before)
        EXPECT_NE(h_getEnt_(&t, k.c_str()), nullptr) << k;

    // Iteration walks the single bucket newest first.
    std::vector<std::string> expect = {"new2", "new1"};
    for (auto it = bucketOrder.rbegin(); it != bucketOrder.rend(); ++it)
        expect.push_back(*it);
    EXPECT_EQ(keysInOrder(&t), expect);
    h_delTab_(&t);  // every entry freed: the leak checker would see a lost one
}

TEST(BaseTable, DupIntoEmptyDestinationMakesATable)
{
    h_tab_t src;
    // A request of 40 gives a size above 37, so an equal size in the copy cannot be the default of
    // 17.
    h_initTab2_(&src, 40, plainCalloc, malloc, plainFree, strdup);
    h_addEnt_(&src, "a", nullptr)->data = strdup("A");
    h_addEnt_(&src, "b", nullptr)->data = strdup("B");

    // A null destination makes h_dupTab_ allocate the table structure too, so the test later needs
    // both h_delTab_ for the contents and free for the structure.
    h_tab_t *dst = nullptr;
    h_dupTab_(&dst, &src, [](void *d) -> void * { return strdup(static_cast<char *>(d)); });
    ASSERT_NE(dst, nullptr);
    EXPECT_EQ(dst->size, src.size);
    EXPECT_EQ(dst->freeFn, src.freeFn);
    EXPECT_EQ(dst->callocFn, src.callocFn);
    EXPECT_EQ(dst->count, 2);
    EXPECT_STREQ(static_cast<char *>(h_getEnt_(dst, "a")->data), "A");
    EXPECT_NE(h_getEnt_(dst, "a")->data, h_getEnt_(&src, "a")->data);

    // Into an existing table: an existing key's old data is freed and replaced.
    h_tab_t *dst2 = static_cast<h_tab_t *>(calloc(1, sizeof(h_tab_t)));
    h_initTab_(dst2, 0);
    h_addEnt_(dst2, "a", nullptr)->data = strdup("old");
    h_addEnt_(dst2, "z", nullptr);
    h_dupTab_(&dst2, &src, nullptr);  // shares the source's data
    EXPECT_EQ(dst2->count, 3);
    EXPECT_EQ(h_getEnt_(dst2, "a")->data, h_getEnt_(&src, "a")->data);
    // The data of "a" and "b" still belongs to src. Deleting it here as well would free it twice
    // once src is deleted.
    h_freeTab_(dst2, H_KEEP_DATA);
    free(dst2);

    h_dupTab_(nullptr, &src, nullptr);
    h_dupTab_(&dst, nullptr, nullptr);
    h_delTab_(dst);
    free(dst);
    h_delTab_(&src);
}

TEST(BaseTable, MemoryFailuresLoseNothing)
{
    gFailFrom = 0;
    gStrdupFails = 0;
    h_tab_t t;
    h_initTab2_(&t, 17, plainCalloc, limitedMalloc, plainFree, failingStrdup);
    for (int i = 0; i < 26; i++)
        h_addEntByNumber(&t, static_cast<unsigned long long>(i), nullptr);

    // The grown bucket array cannot be had: the table keeps its buckets and adds.
    gFailFrom = 37 * sizeof(hLinks);
    int isNew = 0;
    EXPECT_NE(h_addEnt_(&t, "x", &isNew), nullptr);
    EXPECT_EQ(t.size, 17);
    EXPECT_EQ(t.count, 27);

    // No memory for an entry or its key: null, nothing added.
    gFailFrom = sizeof(h_ent_t);
    EXPECT_EQ(h_addEnt_(&t, "y", &isNew), nullptr);
    // isNew was left at 1 by the add of "x", so the zero shows that a failing add writes the flag
    // too.
    EXPECT_EQ(isNew, 0);
    gFailFrom = 0;
    gStrdupFails = 1;
    EXPECT_EQ(h_addEnt_(&t, "y", &isNew), nullptr);
    EXPECT_EQ(lh_addEnt_(&t, "y", &isNew), nullptr);
    EXPECT_EQ(t.count, 27);
    gStrdupFails = 0;
    h_delTab_(&t);

    // No bucket array: the table is not ready and refuses entries.
    gFailFrom = 1;
    h_initTab2_(&t, 17, plainCalloc, limitedMalloc, plainFree, failingStrdup);
    gFailFrom = 0;
    EXPECT_EQ(h_tabReady_(&t), 0);
    EXPECT_EQ(h_addEnt_(&t, "a", nullptr), nullptr);
    EXPECT_EQ(h_getEnt_(&t, "a"), nullptr);
}
