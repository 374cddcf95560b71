// Singly linked queues of opaque pointers, with nodes from one process-wide pool.
//
// One record type serves as the head of a queue and as its nodes. In a head, `count`
// is the number of nodes (callers read it directly), `ptr` the last node and `next`
// the first (both null when empty). In a node, `ptr` is the datum and `next` the
// following node. Data are non-null: a null result of a removing operation means the
// queue is empty. A zeroed record owned by the caller also serves as an empty head;
// such a head is emptied by popping and never handed to finLink or freeLink.
//
// Queues take no lock; only the node pool is guarded (a leaf lock, taken only while
// the library runs thread-safe). The pool grows 1024 nodes at a time and never gives
// memory back.
#pragma once

#include <cstddef>

extern "C" {

typedef struct link_t {
    int count;
    void *ptr;
    struct link_t *next;
} link_t;

// A new empty head from the pool; null when the pool cannot supply one.
link_t *initLink(void);

// Put d at the front. 0, or -1 for a null queue or when no node can be had.
int inLink(link_t *q, void *d);
int pushLink(link_t *q, void *d);

// Appends d at the tail. 0, or -1 for a null queue or when no node can be had.
int enqueueLink(link_t *head, void *d);

// Removes and returns the front / the tail datum; null for a null or empty queue.
// dequeueLink walks the whole queue.
void *popLink(link_t *q);
void *dequeueLink(link_t *q);

// Walks from the front and links d in front of the first datum x for which
// cmp(d, x, key) < 1, or at the end when none qualifies. With a three-way comparison
// the queue stays ascending from the front, d in front of the data equal to it.
// 0, or -1 for a null queue or when no node can be had.
int priorityLink(link_t *q, void *d, void *key, int (*cmp)(void *, void *, void *));

// The front datum without removing it; null for a null or empty queue.
void *visitLink(link_t *q);

// Removes the first node holding the pointer d and returns d; null when absent.
void *rmLink(link_t *q, void *d);

// d when a node holds that pointer, else null.
void *peekLink(link_t *q, void *d);

// Empty the queue and return its head to the pool; finLink leaves the data alone,
// freeLink passes each datum to fn (free when fn is null). A null queue is ignored.
void finLink(link_t *q);
void freeLink(link_t *q, void (*fn)(void *));

// A cursor over the queue from front to tail: traverseInit sets *cursor to the first
// node (null for a null queue) and returns q; traverseLink returns the datum at the
// cursor and moves it on, null at the end.
link_t *traverseInit(link_t *q, link_t **cursor);
void *traverseLink(link_t **cursor);

}  // extern "C"

namespace kiv {
// Take a zeroed node from the link pool (null when a refill fails) / give one back.
link_t *ecalloc();
void efree(link_t *node);
// Number of nodes on the link pool's free list.
int linkPoolFree();
// Allocator the node pools refill from (calloc); tests replace it to make a refill
// fail part-way.
extern void *(*poolNodeAlloc)(size_t count, size_t size);
}  // namespace kiv
