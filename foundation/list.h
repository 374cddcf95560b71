// Named, circular, doubly linked lists of the caller's own records.
//
// An element is any record whose first two members are its own `forw` and `back`
// pointers; the head and its elements form one ring. Following `forw` from the head
// visits the elements from the front to the tail and comes back to the head; `back`
// goes the other way. The list owns its head and name, not its elements (only
// listfree releases them). No list takes a lock: its owner serialises its use.
#pragma once

extern "C" {

typedef struct list_t {
    struct list_t *forw;  // front element; the head itself when empty
    struct list_t *back;  // tail element; the head itself when empty
    int count;            // number of elements
    char *name;           // owned copy of the name given at creation
} list_t;

// A new empty list with a copy of name. Running out of memory aborts.
list_t *listmake(const char *name);

// Turns record (a node of the hash-entry pool) into an empty list head with a copy
// of name and returns it. The record stays the caller's; listfree4hash frees the name.
list_t *listmake4hash(const char *name, void *record);

// Links e2 just in front of e (between e's back and e); e may be the head, which
// makes e2 the tail. Returns the new count.
int listinsert(list_t *h, void *e, void *e2);

// e becomes the tail. Returns 0.
int listpush(list_t *h, void *e);

// e becomes the front. Returns 0.
int listenque(list_t *h, void *e);

// Unlinks e and returns it; null (e untouched) when the list is empty. Does not
// check that e is on h; e's own pointers are left as they were.
void *listrm(list_t *h, void *e);

// Remove and return the tail / the front; null when the list is empty.
void *listpop(list_t *h);
void *listdeque(list_t *h);

// Removes the elements from the tail, passing each to fn (free when fn is null),
// then frees the name and the head. A null list is ignored.
void listfree(list_t *h, void (*fn)(void *));

// Frees the name of a head made by listmake4hash; the record itself is not freed.
void listfree4hash(list_t *h);

// Walks from the tail toward the front and links e just behind the first element p
// for which cmp(e, p, arg) < 1; e goes to the front when none qualifies. With a
// three-way comparison the list stays in descending order from the front, a new
// element behind the ones equal to it. -1 for a null list, else 0.
int listinsertsort(list_t *h, void *e, void *arg, int (*cmp)(void *, void *, void *));

}  // extern "C"
