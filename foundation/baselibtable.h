// The base library's own containers: an intrusive circular doubly linked list
// (no count, no name, owns nothing) and h_tab_t, a string-keyed chained hash table
// with unique keys, one data pointer per entry and memory functions chosen when the
// table is made. The name service keeps its caches in such tables.
#pragma once

#include <cstddef>

extern "C" {

// A list head, or the first two members of any record kept in a base list.
typedef struct hLinks {
    struct hLinks *forw;
    struct hLinks *back;
} hLinks;

// A table entry. Allocated with the table's malloc function; the key is an owned
// copy, the data belongs to the caller unless a free routine of the table frees it.
typedef struct hEnt {
    struct hLinks *forw;
    struct hLinks *back;
    void *data;
    char *key;
} h_ent_t;

typedef void *(*h_calloc_fn)(size_t count, size_t size);
typedef void *(*h_malloc_fn)(size_t size);
typedef void (*h_free_fn)(void *mem);
typedef char *(*h_strdup_fn)(const char *s);

typedef struct hTab {
    struct hLinks *buckets;  // size list heads, or null before initialisation
    int count;
    int size;
    h_calloc_fn callocFn;  // makes the table record in h_dupTab_
    h_malloc_fn mallocFn;  // bucket array and entries
    h_free_fn freeFn;      // keys, entries, data, bucket arrays
    h_strdup_fn strdupFn;  // key copies
} h_tab_t;

// Iteration cursor, owned by the caller.
typedef struct hCursor {
    h_tab_t *tab;
    int bucket;
    struct hLinks *next;
    struct hLinks *head;
} h_cursor_t;

// Links elem just in front of pos (with a head as pos: at the tail). Elements are
// any records whose first two members are forw and back.
void *insList_(void *elem, void *pos);
// Unlinks elem; its own pointers are left as they were. An empty head is left alone.
void *remList_(void *elem);
void *initList_(void *head);

void h_initTab_(h_tab_t *t, int size);
void h_initTab2_(h_tab_t *t, int size, h_calloc_fn c, h_malloc_fn m, h_free_fn f, h_strdup_fn s);

// Entry of key, added when absent (*isNew 1) or found (*isNew 0). Null when the
// table has no buckets or memory for the entry or its key copy cannot be had.
h_ent_t *h_addEnt_(h_tab_t *t, const char *key, int *isNew);
// h_addEnt_ in one-bucket mode: the table keeps its entries in insertion order.
h_ent_t *lh_addEnt_(h_tab_t *t, const char *key, int *isNew);
h_ent_t *h_addEntByNumber(h_tab_t *t, unsigned long long n, int *isNew);
h_ent_t *h_getEnt_(h_tab_t *t, const char *key);
h_ent_t *h_getEntByNumber(h_tab_t *t, unsigned long long n);

void h_delEnt_(h_tab_t *t, h_ent_t *e);  // frees key, data and entry
void h_rmEnt_(h_tab_t *t, h_ent_t *e);   // frees key and entry, not the data
void h_delRef_(h_tab_t *t, h_ent_t *e);  // same as h_rmEnt_

// The data-freeing argument of h_freeTab_ that leaves every data pointer alive.
#define H_KEEP_DATA ((void (*)(void *))1)

// Frees every entry: data with fn, with the table's free function when fn is null,
// not at all when fn is H_KEEP_DATA. The record stays, uninitialised.
h_tab_t *h_freeTab_(h_tab_t *t, void (*fn)(void *));
h_tab_t *h_delTab_(h_tab_t *t);
h_tab_t *h_freeRefTab_(h_tab_t *t);

// Copies every entry of src into *dst (a new table when *dst is null); the data is
// fn(src data), or src data itself when fn is null.
void h_dupTab_(h_tab_t **dst, h_tab_t *src, void *(*fn)(void *));

h_ent_t *h_firstEnt_(h_tab_t *t, h_cursor_t *c);
h_ent_t *h_nextEnt_(h_cursor_t *c);
int h_TabEmpty_(h_tab_t *t);
int h_tabReady_(h_tab_t *t);

}

namespace kiv {
// First size of the table's prime series at or above n (the largest for bigger n).
int nextHTabSize(long long n);
}  // namespace kiv
