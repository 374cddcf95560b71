// The named, circular, doubly linked lists of the foundation, as the channel layer
// uses them. Until the foundation's own list module is in this tree, the same
// declarations (and, in list_interim.cpp, definitions) stand in for it; once
// foundation/list.h exists this header only forwards to it and the stand-in
// compiles to nothing, so the two can never both be defined.
#pragma once

#if __has_include("foundation/list.h")
#include "foundation/list.h"
#else

extern "C" {

typedef struct list_t {
    struct list_t *forw;  // front element; the head itself when empty
    struct list_t *back;  // tail element; the head itself when empty
    int count;            // number of elements
    char *name;           // owned copy of the name given at creation
} list_t;

list_t *listmake(const char *name);
int listinsert(list_t *h, void *e, void *e2);
int listpush(list_t *h, void *e);
int listenque(list_t *h, void *e);
void *listrm(list_t *h, void *e);
void *listpop(list_t *h);
void *listdeque(list_t *h);
void listfree(list_t *h, void (*fn)(void *));

}  // extern "C"

#define KIV_CHANNEL_LIST_INTERIM 1
#endif
