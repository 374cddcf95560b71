/*
 * Elements are linked into a ring that includes the head, so linking and unlinking need no special
 * case for either end. listinsert does the linking for every insertion and listrm the unlinking
 * for every removal, and both keep count in step; the other functions choose the position.
 * Elements are touched only through forw and back, because a caller's record need not have the
 * head's other members.
 */
#include "foundation/list.h"

#include <cstdlib>
#include <cstring>

#include "foundation/check.h"

namespace {
inline list_t *asElem(void *p)
{
    return static_cast<list_t *>(p);
}

// Makes L an empty list head carrying a copy of name.
list_t *initHead(list_t *L, const char *name)
{
    L->forw = L;
    L->back = L;
    L->count = 0;
    L->name = strdup(name);
    KIV_CHECK(L->name);
    return L;
}
}  // namespace

extern "C" {

list_t *listmake(const char *name)
{
    list_t *L = static_cast<list_t *>(calloc(1, sizeof(list_t)));
    KIV_CHECK(L);
    return initHead(L, name);
}

list_t *listmake4hash(const char *name, void *record)
{
    list_t *L = asElem(record);
    KIV_CHECK(L);
    return initHead(L, name);
}

int listinsert(list_t *h, void *e, void *e2)
{
    KIV_CHECK(h && e && e2);
    list_t *pos = asElem(e);
    list_t *add = asElem(e2);
    // The old predecessor is still needed here and two lines below, so pos->back is overwritten
    // last.
    add->back = pos->back;
    add->forw = pos;
    pos->back->forw = add;
    pos->back = add;
    return ++h->count;
}

int listpush(list_t *h, void *e)
{
    KIV_CHECK(h && e);
    listinsert(h, h, e);
    return 0;
}

int listenque(list_t *h, void *e)
{
    KIV_CHECK(h && e);
    // In an empty list h->forw is h itself, so the element becomes both front and tail.
    listinsert(h, h->forw, e);
    return 0;
}

void *listrm(list_t *h, void *e)
{
    if (h == nullptr || e == nullptr || h->count == 0)
        return nullptr;
    list_t *p = asElem(e);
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
    if (h == nullptr)
        return nullptr;
    if (h->forw == h) {
        KIV_CHECK(h->back == h);
        return nullptr;
    }
    return listrm(h, h->forw);
}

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

void listfree4hash(list_t *h)
{
    if (h == nullptr)
        return;
    // Elements still linked to the head are neither unlinked nor freed.
    free(h->name);
    h->name = nullptr;
}

int listinsertsort(list_t *h, void *e, void *arg, int (*cmp)(void *, void *, void *))
{
    if (h == nullptr)
        return -1;
    if (h->forw == h) {
        listpush(h, e);
        return 0;
    }
    // With 9, 5, 2 in the list and a numeric cmp, a new 5 passes 2, stops at the old 5 (result 0)
    // and is linked between the old 5 and 2.
    for (list_t *p = h->back; p != h; p = p->back) {
        if (cmp(e, p, arg) < 1) {
            listinsert(h, p->forw, e);
            return 0;
        }
    }
    listenque(h, e);
    return 0;
}

}  // extern "C"
