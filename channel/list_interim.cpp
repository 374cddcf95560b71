// Stand-in for the foundation's list operations the channel layer needs; see
// list_interim.h. Not exported: the foundation's module exports the real ones.
#include "channel/list_interim.h"

#ifdef KIV_CHANNEL_LIST_INTERIM

#include <cstdlib>
#include <cstring>

#include "foundation/check.h"

extern "C" {

// An empty head points to itself both ways, so inserting and unlinking need no special case at the
// ends.
list_t *listmake(const char *name)
{
    list_t *h = static_cast<list_t *>(calloc(1, sizeof(list_t)));
    KIV_CHECK(h);
    h->forw = h;
    h->back = h;
    h->name = strdup(name ? name : "");
    KIV_CHECK(h->name);
    return h;
}

// Links e2 in on the back side of e. Both are accessed as list_t, so an element must start with
// its forw and back pointers.
int listinsert(list_t *h, void *e, void *e2)
{
    KIV_CHECK(h && e && e2);
    list_t *pos = static_cast<list_t *>(e);
    list_t *add = static_cast<list_t *>(e2);
    add->back = pos->back;
    add->forw = pos;
    pos->back->forw = add;
    pos->back = add;
    return ++h->count;
}

// The back side of the head is the tail, so listpop returns the newest push first.
int listpush(list_t *h, void *e)
{
    listinsert(h, h, e);
    return 0;
}

// Becomes the new front, which listdeque takes first and listpop last.
int listenque(list_t *h, void *e)
{
    KIV_CHECK(h);
    listinsert(h, h->forw, e);
    return 0;
}

// The element must be on h; its own links stay as they were.
void *listrm(list_t *h, void *e)
{
    if (h == nullptr || e == nullptr || h->count == 0)
        return nullptr;
    list_t *p = static_cast<list_t *>(e);
    p->back->forw = p->forw;
    p->forw->back = p->back;
    h->count--;
    return e;
}

void *listpop(list_t *h)
{
    if (h == nullptr || h->back == h)
        return nullptr;
    return listrm(h, h->back);
}

void *listdeque(list_t *h)
{
    if (h == nullptr || h->forw == h)
        return nullptr;
    return listrm(h, h->forw);
}

// Without fn each element goes to free(), so it must be a malloc block.
void listfree(list_t *h, void (*fn)(void *))
{
    if (h == nullptr)
        return;
    void *e;
    while ((e = listpop(h)) != nullptr) {
        if (fn != nullptr)
            fn(e);
        else
            free(e);
    }
    free(h->name);
    free(h);
}

}  // extern "C"

#endif
