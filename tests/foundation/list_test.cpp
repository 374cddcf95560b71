/*
 * Checks a doubly linked ring whose head is itself a member: the front is the head's forw, the
 * tail its back, and an empty list points to itself. Elements are the caller's own records, linked
 * through their leading pointers, so no separate nodes exist. Tests build a list, change it and
 * compare it by a helper that walks the ring both ways. Others cover a head placed in a caller's
 * record and the checks that abort on bad arguments or a corrupted ring.
 */
#include "foundation/list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/foundation/deathregex.h"

namespace {

using foundation_test::literal;

// The two pointers must stay first and in this order, because the list reaches them by treating
// the record as a list_t.
struct Item {
    Item *forw;
    Item *back;
    int v;
};

Item *newItem(int v)
{
    // Zeroed memory, so both links are null until the item is put in a list.
    auto *it = static_cast<Item *>(calloc(1, sizeof(Item)));
    it->v = v;
    return it;
}

// Values front to tail, after checking that both directions of the ring agree
// with each other and with the count.
std::vector<int> values(list_t *h)
{
    std::vector<int> fw, bw;
    // The ring has no null end; the walk is over when it gets back to the head.
    for (list_t *p = h->forw; p != h; p = p->forw)
        fw.push_back(reinterpret_cast<Item *>(p)->v);
    for (list_t *p = h->back; p != h; p = p->back)
        bw.insert(bw.begin(), reinterpret_cast<Item *>(p)->v);
    EXPECT_EQ(fw, bw) << "forw and back rings disagree";
    EXPECT_EQ(static_cast<int>(fw.size()), h->count);
    return fw;
}

int byValue(void *a, void *b, void *)
{
    int x = static_cast<Item *>(a)->v, y = static_cast<Item *>(b)->v;
    // Gives 1, 0 or -1, with no subtraction of the values that could overflow.
    return (x > y) - (x < y);
}

}  // namespace

TEST(List, MakeGivesAnEmptyRingWithACopiedName)
{
    char name[] = "service";
    list_t *h = listmake(name);
    // Changing the caller's buffer shows that the list does not merely point to it.
    name[0] = 'X';
    EXPECT_STREQ(h->name, "service");
    EXPECT_EQ(h->forw, h);
    EXPECT_EQ(h->back, h);
    EXPECT_EQ(h->count, 0);
    listfree(h, nullptr);
    listfree(nullptr, nullptr);  // ignored
}

TEST(List, PushAppendsEnqueuePrependsInsertGoesInFrontOfPosition)
{
    list_t *h = listmake("l");
    EXPECT_EQ(listpush(h, newItem(2)), 0);
    EXPECT_EQ(listpush(h, newItem(3)), 0);
    EXPECT_EQ(listenque(h, newItem(1)), 0);
    EXPECT_EQ(values(h), (std::vector<int>{1, 2, 3}));

    // listinsert returns the new count, where listpush and listenque return 0: three elements
    // become four.
    EXPECT_EQ(listinsert(h, h, newItem(4)), 4);        // head as position: tail
    EXPECT_EQ(listinsert(h, h->forw, newItem(0)), 5);  // front as position: front
    // The ring reads 0 1 2 3 4 now, so one step back from the tail is 3.
    Item *three = reinterpret_cast<Item *>(h->back->back);
    ASSERT_EQ(three->v, 3);
    EXPECT_EQ(listinsert(h, three, newItem(9)), 6);  // just in front of 3
    EXPECT_EQ(values(h), (std::vector<int>{0, 1, 2, 9, 3, 4}));
    listfree(h, nullptr);
}

TEST(List, PopTakesTheTailDequeTheFrontAndBothKeepAnEmptyListUnchanged)
{
    list_t *h = listmake("l");
    // The head is its own neighbour in an empty ring, so the calls must return null and not the
    // head itself.
    EXPECT_EQ(listpop(h), nullptr);
    EXPECT_EQ(listdeque(h), nullptr);
    EXPECT_EQ(h->forw, h);
    EXPECT_EQ(h->back, h);
    EXPECT_EQ(h->count, 0);

    for (int v = 1; v <= 3; v++)
        listpush(h, newItem(v));
    // Of 1 2 3 the pop takes 3 and the deque takes 1. Both items are out of the list now, so the
    // test frees them itself.
    auto *tail = static_cast<Item *>(listpop(h));
    auto *front = static_cast<Item *>(listdeque(h));
    EXPECT_EQ(tail->v, 3);
    EXPECT_EQ(front->v, 1);
    EXPECT_EQ(values(h), (std::vector<int>{2}));
    free(tail);
    free(front);
    listfree(h, nullptr);
}

TEST(List, RmUnlinksAnElementAndLeavesItsPointers)
{
    list_t *h = listmake("l");
    Item *a = newItem(1), *b = newItem(2), *c = newItem(3);
    listpush(h, a);
    listpush(h, b);
    listpush(h, c);
    // Only the neighbours are joined, 1 to 3 in both directions; the removed item can still be
    // freed by the caller.
    EXPECT_EQ(listrm(h, b), b);
    EXPECT_EQ(b->forw, c);  // left as they were
    EXPECT_EQ(b->back, a);
    EXPECT_EQ(values(h), (std::vector<int>{1, 3}));
    free(b);

    list_t *empty = listmake("empty");
    // Its links are not usable addresses, so listrm has to refuse on the empty list before
    // following them.
    Item stray{reinterpret_cast<Item *>(1), reinterpret_cast<Item *>(2), 7};
    EXPECT_EQ(listrm(empty, &stray), nullptr);
    EXPECT_EQ(stray.forw, reinterpret_cast<Item *>(1));
    EXPECT_EQ(empty->count, 0);
    listfree(empty, nullptr);
    listfree(h, nullptr);
}

namespace {
std::vector<int> gFreed;
void recordAndFree(void *p)
{
    // The value is read before the item is freed.
    gFreed.push_back(static_cast<Item *>(p)->v);
    free(p);
}
}  // namespace

TEST(List, FreePassesEveryElementFromTheTail)
{
    list_t *h = listmake("l");
    for (int v = 1; v <= 4; v++)
        listpush(h, newItem(v));
    // Shared between tests, so earlier entries are dropped first.
    gFreed.clear();
    listfree(h, recordAndFree);
    EXPECT_EQ(gFreed, (std::vector<int>{4, 3, 2, 1}));
}

TEST(List, InsertSortKeepsDescendingOrderWithEqualsBehind)
{
    struct Case {
        std::vector<int> in;
        std::vector<int> want;
    };
    const Case cases[] = {
        {{5}, {5}},
        {{1, 2, 3}, {3, 2, 1}},
        {{3, 2, 1}, {3, 2, 1}},
        {{2, 9, 4, 0, 7}, {9, 7, 4, 2, 0}},
    };
    for (const auto &c : cases) {
        list_t *h = listmake("sorted");
        // The last case grows as 2, then 9 2, then 9 4 2, then 9 4 2 0, then 9 7 4 2 0.
        for (int v : c.in)
            EXPECT_EQ(listinsertsort(h, newItem(v), nullptr, byValue), 0);
        EXPECT_EQ(values(h), c.want);
        listfree(h, nullptr);
    }

    // Equal elements: the newcomer lands behind the ones already there.
    list_t *h = listmake("sorted");
    Item *first = newItem(5), *second = newItem(5), *third = newItem(5);
    listinsertsort(h, newItem(8), nullptr, byValue);
    listinsertsort(h, first, nullptr, byValue);
    // With 8 in front and 1 behind, the later fives must pass the equal ones yet stop before a
    // smaller value.
    listinsertsort(h, newItem(1), nullptr, byValue);
    listinsertsort(h, second, nullptr, byValue);
    listinsertsort(h, third, nullptr, byValue);
    EXPECT_EQ(values(h), (std::vector<int>{8, 5, 5, 5, 1}));
    // Pointers are compared because the values alone cannot tell the three fives apart.
    EXPECT_EQ(h->forw->forw, reinterpret_cast<list_t *>(first));
    EXPECT_EQ(h->forw->forw->forw, reinterpret_cast<list_t *>(second));
    EXPECT_EQ(h->back->back, reinterpret_cast<list_t *>(third));
    listfree(h, nullptr);

    Item x{};
    EXPECT_EQ(listinsertsort(nullptr, &x, nullptr, byValue), -1);
}

TEST(List, Make4HashTurnsACallerRecordIntoAHead)
{
    // The head comes first in the record, so the address of the record is also that of the head.
    struct {
        list_t head;
        long spare;
    } rec;
    // Fills the record with junk, so each field checked below must have been set by listmake4hash
    // and cannot be right by chance.
    std::memset(&rec, 0x5a, sizeof(rec));
    list_t *h = listmake4hash("ulist", &rec);
    EXPECT_EQ(h, &rec.head);
    EXPECT_STREQ(h->name, "ulist");
    EXPECT_EQ(h->forw, h);
    EXPECT_EQ(h->back, h);
    EXPECT_EQ(h->count, 0);
    Item it{};
    listpush(h, &it);
    // Takes the stack item out again before the head is given up.
    EXPECT_EQ(listpop(h), &it);
    listfree4hash(h);  // frees the name only; the record is on the stack
    listfree4hash(nullptr);
}

TEST(ListDeathTest, BrokenCallsAbortNamingTheCheck)
{
    list_t *h = listmake("l");
    Item it{};
    // Each of these calls runs in a child process, so h is still usable for the next one.
    EXPECT_DEATH(listinsert(h, h, nullptr), literal("h && e && e2"));
    EXPECT_DEATH(listinsert(h, nullptr, &it), literal("h && e && e2"));
    EXPECT_DEATH(listpush(h, nullptr), literal("h && e"));
    EXPECT_DEATH(listenque(nullptr, &it), literal("h && e"));

    // A front that is the head with a tail that is not: a corrupted ring.
    list_t *broken = listmake("broken");
    // forw still points to the head while back does not, a state no sound ring can have.
    broken->back = reinterpret_cast<list_t *>(&it);
    EXPECT_DEATH(listdeque(broken), literal("h->back == h"));
    // Makes the ring whole again, so listfree does not run into the stack item.
    broken->back = broken;
    listfree(broken, nullptr);
    listfree(h, nullptr);
}
