/*
 * Implements circular lists threaded through the first two members of each record, and a hash
 * table whose buckets are such lists. An add or look-up hashes the key to a bucket and searches it
 * from the tail; an add that finds nothing links a new entry at the tail, after growing a table
 * that is too full. A record must pass through h_initTab_ or h_initTab2_ first, because later
 * allocations and frees go through the functions stored there. A null bucket array marks a table
 * that is not ready. Copying walks the source with a cursor and adds each entry the normal way.
 */
#include "foundation/baselibtable.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::array<int, 28> prime_array = {
    17,       37,       79,        163,       331,       673,       1361,
    2729,     5471,     10949,     21911,     43853,     87719,     175447,
    350899,   701819,   1403641,   2807303,   5614657,   11229331,  22458671,
    44917381, 89834777, 179669557, 359339171, 718678369, 1437356741, 2147483647,
};

hLinks *links(void *p) { return static_cast<hLinks *>(p); }
// The cast holds because forw and back are the first members of h_ent_t, so a link and its entry
// share one address.
h_ent_t *entry(hLinks *l) { return reinterpret_cast<h_ent_t *>(l); }

void *stdCalloc(size_t n, size_t s) { return calloc(n, s); }
void *stdMalloc(size_t s) { return malloc(s); }
void stdFree(void *p) { free(p); }
char *stdStrdup(const char *s) { return strdup(s); }

// Bucket of a key: the classic times-33 string hash over signed bytes.
int getAddr(const h_tab_t *t, const char *key)
{
    // Key "a" gives 5381 * 33 + 97 = 177670, which in a table of 17 buckets is bucket 3. The size
    // must not be 0 here, so callers test for a bucket array first.
    uint32_t h = 5381;
    // Bytes above 127 count as negative: 0xE9 adds -23, modulo 2^32.
    for (const char *p = key; *p; p++)
        h = h * 33u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
    return static_cast<int>(h % static_cast<uint32_t>(t->size));
}

// Newest first: from the bucket's tail toward its front.
h_ent_t *h_findEnt(const char *key, hLinks *head)
{
    for (hLinks *l = head->back; l != head; l = l->back)
        if (strcmp(entry(l)->key, key) == 0)
            return entry(l);
    return nullptr;
}

void unlink(hLinks *l)
{
    l->back->forw = l->forw;
    l->forw->back = l->back;
}

void linkTail(hLinks *l, hLinks *head)
{
    l->forw = head;
    l->back = head->back;
    // head->back must still name the old tail here, so it is overwritten last. In an empty list it
    // is the head itself and the same steps hold.
    head->back->forw = l;
    head->back = l;
}

hLinks *makeBuckets(h_malloc_fn m, int size)
{
    auto *b = static_cast<hLinks *>(m(sizeof(hLinks) * static_cast<size_t>(size)));
    // Each head starts as a circle of one, the form of an empty bucket that the loops test with
    // head->back != head.
    if (b != nullptr)
        for (int i = 0; i < size; i++)
            b[i].forw = b[i].back = &b[i];
    return b;
}

// Growth to the first prime at or above twice the size. When the larger bucket
// array cannot be had the table keeps its old one, so no entry is lost.
void resetTab(h_tab_t *t)
{
    int oldSize = t->size;
    // Doubling in 64 bits keeps the largest sizes from overflowing. A size of 17 asks for 34 and
    // gets 37; at 2147483647 the series ends and the test below leaves the table as it is.
    int newSize = kiv::nextHTabSize(2LL * oldSize);
    if (newSize <= oldSize)
        return;
    hLinks *nb = makeBuckets(t->mallocFn, newSize);
    if (nb == nullptr)
        return;
    hLinks *old = t->buckets;
    t->buckets = nb;
    // The new size has to be in place before the loop, since getAddr divides by it.
    t->size = newSize;
    t->count = 0;
    for (int i = 0; i < oldSize; i++) {
        hLinks *head = &old[i];
        // Entries are relinked, not copied, so pointers to them that callers hold remain valid.
        while (head->back != head) {
            hLinks *l = head->back;
            unlink(l);
            linkTail(l, &nb[getAddr(t, entry(l)->key)]);
            t->count++;
        }
    }
    t->freeFn(old);
}

h_ent_t *newEntry(h_tab_t *t, const char *key, hLinks *head)
{
    auto *e = static_cast<h_ent_t *>(t->mallocFn(sizeof(h_ent_t)));
    if (e == nullptr)
        return nullptr;
    // Nothing is linked or counted until the key copy exists, so a failure adds no half-built
    // entry.
    e->key = t->strdupFn(key);
    if (e->key == nullptr) {
        t->freeFn(e);
        return nullptr;
    }
    e->data = nullptr;
    linkTail(links(e), head);
    t->count++;
    return e;
}

// A 64-bit number takes at most 20 digits, which fits with its terminator.
void numberKey(char (&buf)[32], unsigned long long n) { snprintf(buf, sizeof(buf), "%llu", n); }

}  // namespace

namespace kiv {

int nextHTabSize(long long n)
{
    for (int p : prime_array)
        if (p >= n)
            return p;
    return prime_array.back();
}

}  // namespace kiv

extern "C" {

void *insList_(void *elem, void *pos)
{
    if (elem == nullptr || pos == nullptr || elem == pos)
        return elem;
    hLinks *e = links(elem), *p = links(pos);
    e->forw = p;
    e->back = p->back;
    p->back->forw = e;
    p->back = e;
    return elem;
}

void *remList_(void *elem)
{
    if (elem == nullptr)
        return elem;
    hLinks *e = links(elem);
    if (e->back == e)
        return elem;
    unlink(e);
    return elem;
}

void *initList_(void *head)
{
    if (head != nullptr)
        links(head)->forw = links(head)->back = links(head);
    return head;
}

void h_initTab2_(h_tab_t *t, int size, h_calloc_fn c, h_malloc_fn m, h_free_fn f, h_strdup_fn s)
{
    // Meant for a raw or freed record: a bucket array it already holds would be overwritten, not
    // released.
    if (t == nullptr)
        return;
    t->count = 0;
    t->callocFn = c;
    t->mallocFn = m;
    t->freeFn = f;
    t->strdupFn = s;
    // A size of 0 or below counts as 16 and becomes 17 buckets; 100 becomes 163.
    t->size = kiv::nextHTabSize(size > 0 ? size : 16);
    t->buckets = makeBuckets(m, t->size);
    if (t->buckets == nullptr)
        t->size = 0;
}

void h_initTab_(h_tab_t *t, int size) { h_initTab2_(t, size, stdCalloc, stdMalloc, stdFree, stdStrdup); }

h_ent_t *h_addEnt_(h_tab_t *t, const char *key, int *isNew)
{
    if (isNew != nullptr)
        *isNew = 0;
    if (t == nullptr || t->buckets == nullptr || key == nullptr)
        return nullptr;
    hLinks *head = &t->buckets[getAddr(t, key)];
    if (h_ent_t *e = h_findEnt(key, head))
        return e;
    // The limit is 1.5 entries per bucket, tested before adding: with 17 buckets the 27th distinct
    // key grows the table to 37. Only a miss gets this far, so finding an existing key never moves
    // entries.
    if (static_cast<double>(t->count) >= static_cast<double>(t->size) * 1.5) {
        resetTab(t);
        // The head found earlier may lie in the array that was just freed, so the bucket is worked
        // out again.
        head = &t->buckets[getAddr(t, key)];
    }
    h_ent_t *e = newEntry(t, key, head);
    if (e != nullptr && isNew != nullptr)
        *isNew = 1;
    return e;
}

// One-bucket mode. Entries an earlier h_addEnt_ put into other buckets are first
// moved to bucket 0 (bucket by bucket, each from front to tail), so none is lost
// to look-ups, iteration or freeing.
h_ent_t *lh_addEnt_(h_tab_t *t, const char *key, int *isNew)
{
    if (isNew != nullptr)
        *isNew = 0;
    if (t == nullptr || t->buckets == nullptr || key == nullptr)
        return nullptr;
    hLinks *first = &t->buckets[0];
    if (t->size > 1) {
        for (int i = 1; i < t->size; i++) {
            hLinks *head = &t->buckets[i];
            while (head->forw != head) {
                hLinks *l = head->forw;
                unlink(l);
                linkTail(l, first);
            }
        }
        // With size 1 getAddr yields bucket 0 for every key, so h_getEnt_ still finds the entries.
        // The array keeps its full length until it is freed, and a later h_addEnt_ may grow the
        // table and spread the entries again.
        t->size = 1;
    }
    if (h_ent_t *e = h_findEnt(key, first))
        return e;
    h_ent_t *e = newEntry(t, key, first);
    if (e != nullptr && isNew != nullptr)
        *isNew = 1;
    return e;
}

h_ent_t *h_addEntByNumber(h_tab_t *t, unsigned long long n, int *isNew)
{
    char key[32];
    // The number is stored as its decimal text, so 42 and the key "42" share one entry.
    numberKey(key, n);
    return h_addEnt_(t, key, isNew);
}

h_ent_t *h_getEnt_(h_tab_t *t, const char *key)
{
    if (t == nullptr || t->buckets == nullptr || t->count == 0 || key == nullptr)
        return nullptr;
    return h_findEnt(key, &t->buckets[getAddr(t, key)]);
}

h_ent_t *h_getEntByNumber(h_tab_t *t, unsigned long long n)
{
    char key[32];
    numberKey(key, n);
    return h_getEnt_(t, key);
}

void h_delEnt_(h_tab_t *t, h_ent_t *e)
{
    if (t == nullptr || e == nullptr)
        return;
    unlink(links(e));
    t->freeFn(e->key);
    if (e->data != nullptr)
        t->freeFn(e->data);
    t->freeFn(e);
    t->count--;
}

void h_rmEnt_(h_tab_t *t, h_ent_t *e)
{
    if (t == nullptr || e == nullptr)
        return;
    // A caller that still needs the data must take e->data before this call, because the entry
    // itself is freed.
    unlink(links(e));
    t->freeFn(e->key);
    t->freeFn(e);
    t->count--;
}

void h_delRef_(h_tab_t *t, h_ent_t *e) { h_rmEnt_(t, e); }

h_tab_t *h_freeTab_(h_tab_t *t, void (*fn)(void *))
{
    if (t == nullptr || t->buckets == nullptr)
        return t;
    for (int i = 0; i < t->size; i++) {
        hLinks *head = &t->buckets[i];
        while (head->back != head) {
            hLinks *l = head->back;
            unlink(l);
            h_ent_t *e = entry(l);
            t->freeFn(e->key);
            if (e->data != nullptr) {
                // H_KEEP_DATA is a marker address that must not be called, hence the separate test
                // for it.
                if (fn == nullptr)
                    t->freeFn(e->data);
                else if (fn != H_KEEP_DATA)
                    fn(e->data);
            }
            t->freeFn(e);
        }
    }
    t->freeFn(t->buckets);
    // The null array makes a second free do nothing and turns adds and look-ups away until the
    // table is initialised again.
    t->buckets = nullptr;
    t->count = 0;
    t->size = 0;
    return t;
}

h_tab_t *h_delTab_(h_tab_t *t) { return h_freeTab_(t, nullptr); }

h_tab_t *h_freeRefTab_(h_tab_t *t) { return h_freeTab_(t, H_KEEP_DATA); }

// A destination that holds no table yet gets a new one with the source's size and
// memory functions, so every entry of the source has a place.
void h_dupTab_(h_tab_t **dst, h_tab_t *src, void *(*fn)(void *))
{
    if (src == nullptr || dst == nullptr)
        return;
    if (*dst == nullptr) {
        auto *t = static_cast<h_tab_t *>(src->callocFn(1, sizeof(h_tab_t)));
        if (t == nullptr)
            return;
        h_initTab2_(t, src->size, src->callocFn, src->mallocFn, src->freeFn, src->strdupFn);
        *dst = t;
    }
    h_cursor_t c;
    for (h_ent_t *e = h_firstEnt_(src, &c); e != nullptr; e = h_nextEnt_(&c)) {
        int isNew = 0;
        h_ent_t *d = h_addEnt_(*dst, e->key, &isNew);
        if (d == nullptr)
            continue;
        if (!isNew && d->data != nullptr) {
            (*dst)->freeFn(d->data);
            d->data = nullptr;
        }
        d->data = fn ? fn(e->data) : e->data;
    }
}

h_ent_t *h_firstEnt_(h_tab_t *t, h_cursor_t *c)
{
    if (c == nullptr)
        return nullptr;
    c->tab = t;
    c->bucket = 0;
    c->next = nullptr;
    // A null head tells h_nextEnt_ that no bucket has been entered yet.
    c->head = nullptr;
    if (t == nullptr || t->buckets == nullptr)
        return nullptr;
    return h_nextEnt_(c);
}

// Bucket by bucket, newest first within a bucket. The cursor already points past the
// entry it returns, so that entry may be removed before the next call.
h_ent_t *h_nextEnt_(h_cursor_t *c)
{
    if (c == nullptr || c->tab == nullptr || c->tab->buckets == nullptr)
        return nullptr;
    // The cursor keeps pointers into the bucket array and to the following entry, so between calls
    // the table must not grow and that following entry must not be removed.
    if (c->head != nullptr && c->next != nullptr && c->next != c->head) {
        hLinks *l = c->next;
        c->next = l->back;
        return entry(l);
    }
    int b = c->head != nullptr ? c->bucket + 1 : c->bucket;
    for (; b < c->tab->size; b++) {
        hLinks *head = &c->tab->buckets[b];
        if (head->back != head) {
            c->bucket = b;
            c->head = head;
            hLinks *l = head->back;
            c->next = l->back;
            return entry(l);
        }
    }
    c->bucket = c->tab->size;
    c->head = c->tab->buckets;
    c->next = nullptr;
    return nullptr;
}

int h_TabEmpty_(h_tab_t *t) { return t == nullptr || t->count == 0 ? 1 : 0; }

int h_tabReady_(h_tab_t *t) { return t != nullptr && t->buckets != nullptr ? 1 : 0; }

}
