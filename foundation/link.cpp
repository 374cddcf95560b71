/*
 * Queue operations splice nodes that come from a shared free list and go back to it, so memory is
 * allocated only when that list runs dry. Heads and nodes alike are taken with ecalloc and
 * returned with efree, which hold the pool lock just for that step; threads sharing a queue must
 * serialise its use themselves. Each change to a queue keeps the head's first node, last node and
 * count in step, because appending goes straight to the recorded last node.
 */
#include "foundation/link.h"

#include <cstdlib>

#include "foundation/libstate.h"
#include "foundation/check.h"
#include "foundation/libthread.h"

namespace kiv {
// A replacement must return memory that free accepts, because euler frees nodes when a refill
// fails part-way. Zeroed memory is not relied on: ecalloc clears the fields itself.
void *(*poolNodeAlloc)(size_t count, size_t size) = calloc;
}

namespace {

constexpr int kLinkPoolStep = 1024;

// The free list: count is the number of free nodes, next the first of them.
link_t linkPool;
pthread_mutex_t link_mutex;
int linkMutexCreated;

// Holds link_mutex for a scope, but only while the library runs thread-safe.
class PoolLock {
public:
    // The answer is kept in locked_ so that the destructor unlocks exactly when the constructor
    // locked, even if the threading mode changes in between.
    PoolLock() : locked_(dak_threadsafe(&linkMutexCreated, &link_mutex) != 0)
    {
        if (locked_)
            dak_mutex_lock(&link_mutex);
    }
    ~PoolLock()
    {
        if (locked_)
            dak_mutex_unlock(&link_mutex);
    }
    PoolLock(const PoolLock &) = delete;
    PoolLock &operator=(const PoolLock &) = delete;

private:
    bool locked_;
};

// Refills the empty pool with kLinkPoolStep nodes. When an allocation fails the nodes
// obtained so far are freed again and the pool stays empty. Called with the lock held.
bool euler()
{
    // The list must be empty on entry, since the clean-up below frees whatever is on it. If the
    // third allocation fails, two nodes are freed and count goes from 2 back to 0.
    for (int i = 0; i < kLinkPoolStep; i++) {
        auto *node = static_cast<link_t *>(kiv::poolNodeAlloc(1, sizeof(link_t)));
        if (node == nullptr) {
            while (linkPool.next != nullptr) {
                link_t *n = linkPool.next;
                linkPool.next = n->next;
                free(n);
            }
            linkPool.count = 0;
            return false;
        }
        node->next = linkPool.next;
        linkPool.next = node;
        linkPool.count++;
    }
    return true;
}

}  // namespace

namespace kiv {

link_t *ecalloc()
{
    PoolLock lock;
    if (linkPool.next == nullptr && !euler())
        return nullptr;
    link_t *node = linkPool.next;
    linkPool.next = node->next;
    linkPool.count--;
    // efree leaves old values in a node, so they are cleared on the way out; a head from initLink
    // depends on this to start empty.
    node->count = 0;
    node->ptr = nullptr;
    node->next = nullptr;
    return node;
}

void efree(link_t *node)
{
    if (node == nullptr)
        return;
    PoolLock lock;
    // The node's next field now belongs to the free list, so a pointer to it kept by a caller
    // leads into the pool.
    node->next = linkPool.next;
    linkPool.next = node;
    linkPool.count++;
}

int linkPoolFree()
{
    PoolLock lock;
    return linkPool.count;
}

}  // namespace kiv

extern "C" {

link_t *initLink(void)
{
    return kiv::ecalloc();
}

int inLink(link_t *q, void *d)
{
    if (q == nullptr)
        return -1;
    link_t *node = kiv::ecalloc();
    if (node == nullptr)
        return -1;
    node->ptr = d;
    node->next = q->next;
    q->next = node;
    // In an empty queue the new first node is also the last. Otherwise the tail stays: after A and
    // then B go in, next is B and ptr is still A.
    if (q->ptr == nullptr)
        q->ptr = node;
    q->count++;
    return 0;
}

int pushLink(link_t *q, void *d)
{
    return inLink(q, d);
}

int enqueueLink(link_t *head, void *d)
{
    if (head == nullptr)
        return -1;
    KIV_CHECK(head->ptr == NULL || ((link_t*)(head->ptr))->next == NULL);
    link_t *node = kiv::ecalloc();
    if (node == nullptr)
        return -1;
    node->ptr = d;
    if (head->ptr == nullptr)
        head->next = node;
    else
        static_cast<link_t *>(head->ptr)->next = node;
    head->ptr = node;
    head->count++;
    return 0;
}

void *popLink(link_t *q)
{
    if (q == nullptr || q->next == nullptr)
        return nullptr;
    link_t *node = q->next;
    q->next = node->next;
    // Otherwise ptr would keep naming a node that is back in the pool, and enqueueLink would
    // append to it.
    if (q->next == nullptr)
        q->ptr = nullptr;
    q->count--;
    // Read before efree, since another thread may take and clear the node once it is in the pool.
    void *d = node->ptr;
    kiv::efree(node);
    return d;
}

void *dequeueLink(link_t *q)
{
    if (q == nullptr || q->next == nullptr)
        return nullptr;
    link_t *prev = q;
    link_t *node = q->next;
    while (node->next != nullptr) {
        prev = node;
        node = node->next;
    }
    prev->next = nullptr;
    // prev is still the head when the only node was removed, and the head must not be recorded as
    // its own tail.
    q->ptr = prev == q ? nullptr : prev;
    q->count--;
    void *d = node->ptr;
    kiv::efree(node);
    return d;
}

int priorityLink(link_t *q, void *d, void *key, int (*cmp)(void *, void *, void *))
{
    if (q == nullptr)
        return -1;
    // The head's next is the first node, so the head stands in as the node before it.
    link_t *prev = q;
    link_t *at = q->next;
    // With 10, 20, 30 queued and a numeric three-way cmp, a new 20 passes 10 and stops at the old
    // 20 (result 0), giving 10, new 20, old 20, 30.
    while (at != nullptr && cmp(d, at->ptr, key) >= 1) {
        prev = at;
        at = at->next;
    }
    link_t *node = kiv::ecalloc();
    if (node == nullptr)
        return -1;
    node->ptr = d;
    node->next = at;
    prev->next = node;
    if (at == nullptr)
        q->ptr = node;
    q->count++;
    return 0;
}

void *visitLink(link_t *q)
{
    if (q == nullptr || q->next == nullptr)
        return nullptr;
    return q->next->ptr;
}

void *rmLink(link_t *q, void *d)
{
    if (q == nullptr)
        return nullptr;
    // Starting prev at the head lets the first node be unlinked like any other. The return right
    // after efree keeps the loop step from reading a node already given back.
    for (link_t *prev = q, *node = q->next; node != nullptr; prev = node, node = node->next) {
        if (node->ptr != d)
            continue;
        prev->next = node->next;
        if (q->ptr == node)
            q->ptr = prev == q ? nullptr : prev;
        q->count--;
        kiv::efree(node);
        return d;
    }
    return nullptr;
}

void *peekLink(link_t *q, void *d)
{
    if (q == nullptr)
        return nullptr;
    for (link_t *node = q->next; node != nullptr; node = node->next)
        if (node->ptr == d)
            return d;
    return nullptr;
}

void finLink(link_t *q)
{
    if (q == nullptr)
        return;
    // The test is on next, not on what popLink returns, so a null datum would not end the loop
    // early.
    while (q->next != nullptr)
        popLink(q);
    kiv::efree(q);
}

void freeLink(link_t *q, void (*fn)(void *))
{
    if (q == nullptr)
        return;
    while (q->next != nullptr) {
        void *d = popLink(q);
        if (fn != nullptr)
            fn(d);
        else
            free(d);
    }
    kiv::efree(q);
}

link_t *traverseInit(link_t *q, link_t **cursor)
{
    if (cursor != nullptr)
        *cursor = q != nullptr ? q->next : nullptr;
    return q;
}

void *traverseLink(link_t **cursor)
{
    if (cursor == nullptr || *cursor == nullptr)
        return nullptr;
    // The cursor moves on first, so the caller may remove the node just visited. Removing the node
    // the cursor now rests on would send the walk into the free list.
    link_t *node = *cursor;
    *cursor = node->next;
    return node->ptr;
}

}  // extern "C"
