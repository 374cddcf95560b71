/*
 * Checks a singly linked queue in which one node type serves both as head and as element, and the
 * shared pool its nodes come from. A head's next is the front node, its ptr the tail node and its
 * count the length, while an element's ptr holds the caller's datum. Most queue tests change a
 * queue and then pass it to a helper that walks it and compares these fields. The pool tests drain
 * the pool first, so that a refill happens at a known call, and hand back what they took, because
 * the pool's size carries over from one test to the next.
 */
#include "foundation/link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/libstate.h"
#include "tests/foundation/deathregex.h"

namespace {

using foundation_test::literal;

// Each value equals its index, so a result such as {3, 2, 1} shows directly which pointers were
// queued. The storage is static and must not be freed.
int gVal[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Valid for i from 0 to 15. Equal arguments give the same pointer, which the tests by identity
// rely on.
void *d(int i)
{
    return &gVal[i];
}

// Data front to tail, after checking the head's count and tail against the nodes.
std::vector<int> values(link_t *q)
{
    std::vector<int> out;
    // Stays null when there are no nodes, so an empty queue must have a null tail as well.
    link_t *last = nullptr;
    for (link_t *n = q->next; n != nullptr; n = n->next) {
        EXPECT_EQ(n->count, 0);
        out.push_back(*static_cast<int *>(n->ptr));
        last = n;
    }
    EXPECT_EQ(q->ptr, last) << "tail does not point at the last node";
    EXPECT_EQ(q->count, static_cast<int>(out.size()));
    return out;
}

int ascending(void *a, void *b, void *)
{
    int x = *static_cast<int *>(a), y = *static_cast<int *>(b);
    // Gives 1, 0 or -1 without the overflow a subtraction could have: 5 and 3 give 1 - 0 = 1.
    return (x > y) - (x < y);
}

}  // namespace

TEST(Link, PushAndPopMakeAStack)
{
    link_t *q = initLink();
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(values(q), std::vector<int>{});
    EXPECT_EQ(pushLink(q, d(1)), 0);
    // inLink adds at the front just as pushLink does, hence 3, 2, 1 below.
    EXPECT_EQ(inLink(q, d(2)), 0);
    EXPECT_EQ(pushLink(q, d(3)), 0);
    EXPECT_EQ(values(q), (std::vector<int>{3, 2, 1}));
    // Looks at the front without taking it, so the next pop returns the same pointer.
    EXPECT_EQ(visitLink(q), d(3));
    EXPECT_EQ(popLink(q), d(3));
    EXPECT_EQ(popLink(q), d(2));
    EXPECT_EQ(popLink(q), d(1));
    EXPECT_EQ(popLink(q), nullptr);
    EXPECT_EQ(values(q), std::vector<int>{});
    EXPECT_EQ(visitLink(q), nullptr);
    finLink(q);
}

TEST(Link, EnqueueAndPopMakeAFifo)
{
    link_t *q = initLink();
    for (int i = 1; i <= 4; i++)
        EXPECT_EQ(enqueueLink(q, d(i)), 0);
    EXPECT_EQ(values(q), (std::vector<int>{1, 2, 3, 4}));
    for (int i = 1; i <= 4; i++)
        EXPECT_EQ(popLink(q), d(i));
    EXPECT_EQ(q->ptr, nullptr);  // the tail goes with the last node
    // The queue has to start afresh after running empty; a tail left over from the old nodes would
    // take this one out of reach of next.
    EXPECT_EQ(enqueueLink(q, d(5)), 0);
    EXPECT_EQ(values(q), std::vector<int>{5});
    finLink(q);
}

TEST(Link, NullQueuesAreRefusedOrIgnored)
{
    // Calls that add report a null queue with -1, those that return a datum with null.
    EXPECT_EQ(inLink(nullptr, d(1)), -1);
    EXPECT_EQ(pushLink(nullptr, d(1)), -1);
    EXPECT_EQ(enqueueLink(nullptr, d(1)), -1);
    EXPECT_EQ(priorityLink(nullptr, d(1), nullptr, ascending), -1);
    EXPECT_EQ(popLink(nullptr), nullptr);
    EXPECT_EQ(dequeueLink(nullptr), nullptr);
    EXPECT_EQ(visitLink(nullptr), nullptr);
    EXPECT_EQ(rmLink(nullptr, d(1)), nullptr);
    EXPECT_EQ(peekLink(nullptr, d(1)), nullptr);
    // These return nothing to check; the test passes if they come back.
    finLink(nullptr);
    freeLink(nullptr, nullptr);
}

TEST(Link, DequeueTakesTheTailAndMovesItBack)
{
    link_t *q = initLink();
    for (int i = 1; i <= 3; i++)
        enqueueLink(q, d(i));
    EXPECT_EQ(dequeueLink(q), d(3));
    EXPECT_EQ(values(q), (std::vector<int>{1, 2}));
    EXPECT_EQ(dequeueLink(q), d(2));
    EXPECT_EQ(dequeueLink(q), d(1));
    EXPECT_EQ(q->ptr, nullptr);
    EXPECT_EQ(q->next, nullptr);
    EXPECT_EQ(dequeueLink(q), nullptr);
    // The first enqueue has to set both front and tail, and the second one shows that the tail was
    // right.
    EXPECT_EQ(enqueueLink(q, d(7)), 0);
    EXPECT_EQ(enqueueLink(q, d(8)), 0);
    EXPECT_EQ(values(q), (std::vector<int>{7, 8}));
    finLink(q);
}

TEST(Link, PriorityKeepsAscendingOrderWithEqualsInFront)
{
    link_t *q = initLink();
    // Grows as 5, then 1 5, then 1 5 9, then 1 3 5 9, which covers an insert at the front, at the
    // tail and in the middle.
    for (int i : {5, 1, 9, 3})
        EXPECT_EQ(priorityLink(q, d(i), nullptr, ascending), 0);
    EXPECT_EQ(values(q), (std::vector<int>{1, 3, 5, 9}));

    // An equal datum (a different pointer to the same value) goes in front.
    int five = 5;
    priorityLink(q, &five, nullptr, ascending);
    // The queue now reads 1 3 5 5 9, so the third node must hold the new 5 and the fourth the old
    // one.
    link_t *third = q->next->next->next;
    EXPECT_EQ(third->ptr, &five);
    EXPECT_EQ(third->next->ptr, d(5));

    // Greater than all: it becomes the tail, and enqueueLink appends behind it.
    priorityLink(q, d(12), nullptr, ascending);
    // The head's ptr is the tail node, and that node's own ptr is the datum.
    EXPECT_EQ(static_cast<link_t *>(q->ptr)->ptr, d(12));
    // enqueueLink does not compare, so 2 lands behind 12 and the order ends there.
    enqueueLink(q, d(2));
    EXPECT_EQ(values(q), (std::vector<int>{1, 3, 5, 5, 9, 12, 2}));
    finLink(q);

    link_t *one = initLink();
    priorityLink(one, d(4), nullptr, ascending);
    EXPECT_EQ(values(one), std::vector<int>{4});
    finLink(one);
}

TEST(Link, RmRemovesByPointerAndKeepsTheTailRight)
{
    link_t *q = initLink();
    for (int i = 1; i <= 4; i++)
        enqueueLink(q, d(i));
    int other = 2;  // equal value, different pointer
    EXPECT_EQ(rmLink(q, &other), nullptr);
    EXPECT_EQ(values(q), (std::vector<int>{1, 2, 3, 4}));

    EXPECT_EQ(rmLink(q, d(2)), d(2));
    EXPECT_EQ(values(q), (std::vector<int>{1, 3, 4}));
    EXPECT_EQ(rmLink(q, d(4)), d(4));  // the tail: the node before it takes over
    EXPECT_EQ(values(q), (std::vector<int>{1, 3}));
    // Appending shows that the tail really moved to the node of 3: with a stale tail, 5 would not
    // be reached from the front.
    enqueueLink(q, d(5));
    EXPECT_EQ(values(q), (std::vector<int>{1, 3, 5}));
    EXPECT_EQ(rmLink(q, d(1)), d(1));
    EXPECT_EQ(rmLink(q, d(3)), d(3));
    EXPECT_EQ(rmLink(q, d(5)), d(5));  // the only node: the tail empties
    EXPECT_EQ(q->ptr, nullptr);
    EXPECT_EQ(values(q), std::vector<int>{});

    enqueueLink(q, d(6));
    // Finds by pointer like rmLink but leaves the datum queued.
    EXPECT_EQ(peekLink(q, d(6)), d(6));
    EXPECT_EQ(peekLink(q, d(7)), nullptr);
    finLink(q);
}

TEST(Link, TraverseWalksFrontToTailWithoutChangingTheQueue)
{
    link_t *q = initLink();
    for (int i = 1; i <= 3; i++)
        enqueueLink(q, d(i));
    // A junk cursor, so the walk can only work if traverseInit sets it.
    link_t *cur = reinterpret_cast<link_t *>(1);
    EXPECT_EQ(traverseInit(q, &cur), q);
    std::vector<int> seen;
    void *v;
    // Null marks the end of the walk, so this loop suits only queues without null data.
    while ((v = traverseLink(&cur)) != nullptr)
        seen.push_back(*static_cast<int *>(v));
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(values(q), (std::vector<int>{1, 2, 3}));
    finLink(q);

    EXPECT_EQ(traverseInit(nullptr, &cur), nullptr);
    // With no queue the cursor is cleared too, and the traversal below ends at once.
    EXPECT_EQ(cur, nullptr);
    EXPECT_EQ(traverseLink(&cur), nullptr);
    EXPECT_EQ(traverseLink(nullptr), nullptr);
}

namespace {
std::vector<int> gFreed;
void recordAndFree(void *p)
{
    // The value is noted before the memory goes; the order of the notes is the order of release.
    gFreed.push_back(*static_cast<int *>(p));
    free(p);
}
int *heapInt(int v)
{
    // From malloc, because a null release function makes freeLink call free() on the datum.
    auto *p = static_cast<int *>(malloc(sizeof(int)));
    *p = v;
    return p;
}
}  // namespace

TEST(Link, FreeLinkReleasesDataFromTheFrontFinLinkLeavesThem)
{
    link_t *q = initLink();
    for (int i = 1; i <= 3; i++)
        enqueueLink(q, heapInt(i));
    // The list is shared by the whole file and has to be emptied before use.
    gFreed.clear();
    freeLink(q, recordAndFree);
    EXPECT_EQ(gFreed, (std::vector<int>{1, 2, 3}));

    link_t *plain = initLink();
    enqueueLink(plain, heapInt(1));
    enqueueLink(plain, heapInt(2));
    freeLink(plain, nullptr);  // free() on each; a leak would fail under LSan

    link_t *kept = initLink();
    // A pointer into a static array, which free() must not get; finLink gives back the nodes only.
    enqueueLink(kept, d(1));
    finLink(kept);
    EXPECT_EQ(gVal[1], 1);
}

TEST(Link, AZeroedCallerHeadServesAsAnEmptyQueue)
{
    // This head lives on the stack and is no pool node, so the test empties it with popLink and
    // does not call finLink.
    link_t head{};
    EXPECT_EQ(popLink(&head), nullptr);
    pushLink(&head, d(1));
    pushLink(&head, d(2));
    EXPECT_EQ(values(&head), (std::vector<int>{2, 1}));
    EXPECT_EQ(popLink(&head), d(2));
    EXPECT_EQ(popLink(&head), d(1));
    EXPECT_EQ(head.count, 0);
    EXPECT_EQ(head.ptr, nullptr);
    EXPECT_EQ(head.next, nullptr);
}

TEST(LinkPool, RefillsInStepsOf1024AndTakesNodesBack)
{
    std::vector<link_t *> held;
    held.push_back(kiv::ecalloc());  // makes sure the pool exists
    // Read after the first node was taken. Taking exactly this many more leaves the pool at 0
    // without causing a refill.
    int spare = kiv::linkPoolFree();
    for (int i = 0; i < spare; i++)
        held.push_back(kiv::ecalloc());
    EXPECT_EQ(kiv::linkPoolFree(), 0);

    link_t *next = kiv::ecalloc();  // the pool has run dry: one refill of 1024
    ASSERT_NE(next, nullptr);
    // The refill adds 1024 nodes and one of them was handed out at once, which leaves 1023.
    EXPECT_EQ(kiv::linkPoolFree(), 1023);
    EXPECT_EQ(next->count, 0);
    EXPECT_EQ(next->ptr, nullptr);
    EXPECT_EQ(next->next, nullptr);

    kiv::efree(next);
    for (link_t *n : held)
        kiv::efree(n);
    // The spare nodes, the one taken first and the 1024 of the refill. With spare at 1023 that
    // makes 2048.
    EXPECT_EQ(kiv::linkPoolFree(), spare + 1 + 1024);
}

namespace {
std::atomic<int> gAllocsLeft;
void *failingAlloc(size_t count, size_t size)
{
    // fetch_sub returns the value before the decrement: from 500, calls 1 to 500 succeed and call
    // 501 sees 0 and fails, as do later ones.
    if (gAllocsLeft.fetch_sub(1) <= 0)
        return nullptr;
    return calloc(count, size);
}
}  // namespace

TEST(LinkPool, AFailedRefillIsReportedAndLeavesThePoolEmpty)
{
    std::vector<link_t *> held;
    held.push_back(kiv::ecalloc());
    // The pool must be empty here, or initLink below would be served without a refill.
    for (int n = kiv::linkPoolFree(); n > 0; n--)
        held.push_back(kiv::ecalloc());

    gAllocsLeft = 500;  // the refill fails part-way; what it got is freed again
    kiv::poolNodeAlloc = failingAlloc;
    // The head is a pool node too, so no queue can be made.
    EXPECT_EQ(initLink(), nullptr);
    EXPECT_EQ(kiv::linkPoolFree(), 0);
    // A head that needs no pool node, so the failure of each insert can be seen by itself. A
    // failed insert must leave the head as it was.
    link_t head{};
    EXPECT_EQ(inLink(&head, d(1)), -1);
    EXPECT_EQ(enqueueLink(&head, d(1)), -1);
    EXPECT_EQ(priorityLink(&head, d(1), nullptr, ascending), -1);
    EXPECT_EQ(head.count, 0);
    EXPECT_EQ(head.next, nullptr);
    // Put back before the next refill; the hook is global and would fail later tests too.
    kiv::poolNodeAlloc = calloc;

    link_t *q = initLink();  // the next refill succeeds
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(kiv::linkPoolFree(), 1023);
    finLink(q);
    for (link_t *n : held)
        kiv::efree(n);
}

TEST(LinkPool, ThreadsShareThePoolWithoutLosingNodes)
{
    ASSERT_EQ(threadSafeLibrary, 1);
    // Each thread holds up to 300 nodes and a head, so all eight together may need 8 * 301 = 2408,
    // more than two refills provide.
    constexpr int kThreads = 8, kRounds = 200, kDepth = 300;
    std::vector<std::thread> ts;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; t++)
        ts.emplace_back([&] {
            for (int r = 0; r < kRounds; r++) {
                // The queue belongs to one thread; only the pool behind it is shared. A node
                // handed out twice would show up as a wrong datum or a failed pop.
                link_t *q = initLink();
                for (int i = 0; i < kDepth; i++)
                    if (enqueueLink(q, d(i % 16)) != 0)
                        failures++;
                for (int i = 0; i < kDepth; i++)
                    if (popLink(q) != d(i % 16))
                        failures++;
                finLink(q);
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    // Every node is back, and the pool only ever grew in whole steps.
    EXPECT_GT(kiv::linkPoolFree(), 0);
    // Holds only when no node is in use, so it also depends on earlier tests in the process having
    // returned theirs.
    EXPECT_EQ(kiv::linkPoolFree() % 1024, 0);
}

TEST(LinkDeathTest, EnqueueOnABrokenTailAborts)
{
    link_t *q = initLink();
    enqueueLink(q, d(1));
    enqueueLink(q, d(2));
    q->ptr = q->next;  // the recorded tail now has a successor
    // The death check runs the call in a child process, so this process keeps its queue.
    EXPECT_DEATH(enqueueLink(q, d(3)),
                 literal("head->ptr == NULL || ((link_t*)(head->ptr))->next == NULL"));
    // Points the tail at the second node again, so finLink gets a sound queue.
    q->ptr = q->next->next;
    finLink(q);
}
