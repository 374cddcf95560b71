/*
 * Keeps each growable array in one heap block, a header followed by the elements, and hands out
 * the address of the first element as the handle. The other inserting functions end in
 * Vector_insert, the one place that asks for growth. Growth can move the block, so any other copy
 * of the handle is then stale. Deleting and clearing change only the contents and the size, so
 * they take the handle itself.
 */
#include "foundation/vector.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kInitialCapacity = 10;

// The ints sit at the end of a 16-byte prefix, so the data after them stay aligned for
// any element type.
struct Header {
    // Fills the prefix up to 16 bytes.
    int pad;
    int capacity;
    int size;
    int es;
};
static_assert(sizeof(Header) == 16);

Header *headerOf(void *h)
{
    return reinterpret_cast<Header *>(static_cast<char *>(h) - sizeof(Header));
}

char *dataOf(Header *hd)
{
    return reinterpret_cast<char *>(hd) + sizeof(Header);
}

// The handle stored in the caller's variable. The variable may be of any object
// pointer type, so it is read and written as bytes.
void *loadHandle(void *hp)
{
    void *h;
    memcpy(&h, hp, sizeof h);
    return h;
}

void storeHandle(void *hp, void *h)
{
    memcpy(hp, &h, sizeof h);
}

// Doubles the capacity; false (array untouched) when the size overflows or memory
// cannot be had.
bool incCapacity(void *hp)
{
    Header *hd = headerOf(loadHandle(hp));
    // A doubled capacity beyond this would not fit the int in the header.
    if (hd->capacity > INT_MAX / 2)
        return false;
    size_t capacity = static_cast<size_t>(hd->capacity) * 2;
    size_t es = static_cast<size_t>(hd->es);
    // Dividing keeps the test itself from overflowing; es is positive because Vector refuses
    // anything else.
    if (capacity > (SIZE_MAX - sizeof(Header)) / es)
        return false;
    // A failed realloc leaves the old block valid, and the caller's variable still refers to it
    // because the new handle is stored only after success.
    auto *moved = static_cast<Header *>(realloc(hd, sizeof(Header) + capacity * es));
    if (moved == nullptr)
        return false;
    moved->capacity = static_cast<int>(capacity);
    storeHandle(hp, dataOf(moved));
    return true;
}

}  // namespace

extern "C" {

void *Vector(int es)
{
    if (es <= 0 || static_cast<size_t>(es) > (SIZE_MAX - sizeof(Header)) / kInitialCapacity)
        return nullptr;
    auto *hd = static_cast<Header *>(malloc(sizeof(Header) + kInitialCapacity * static_cast<size_t>(es)));
    if (hd == nullptr)
        return nullptr;
    hd->pad = 0;
    hd->capacity = kInitialCapacity;
    hd->size = 0;
    hd->es = es;
    return dataOf(hd);
}

int Vector_insert(void *hp, const void *source, int index)
{
    if (hp == nullptr || source == nullptr || loadHandle(hp) == nullptr)
        return -1;
    Header *hd = headerOf(loadHandle(hp));
    if (hd->size >= hd->capacity) {
        if (!incCapacity(hp))
            return -1;
        // The block may have moved, which leaves the earlier header pointer dangling.
        hd = headerOf(loadHandle(hp));
    }
    if (index < 0 || index > hd->size)
        return -1;
    size_t es = static_cast<size_t>(hd->es);
    char *data = dataOf(hd);
    // The ranges overlap, hence memmove. Inserting at 1 into four elements shifts elements 1 to 3
    // to places 2 to 4; at index size there is no tail to shift.
    if (index < hd->size)
        memmove(data + (index + 1) * es, data + index * es, (hd->size - index) * es);
    memcpy(data + index * es, source, es);
    return ++hd->size;
}

int Vector_insert_p(void *hp, const void *pointer, int index)
{
    // Vector_insert copies es bytes from the parameter itself, so a larger element size would read
    // past it and a smaller one would store part of a pointer.
    if (hp == nullptr || loadHandle(hp) == nullptr ||
        headerOf(loadHandle(hp))->es != static_cast<int>(sizeof(void *)))
        return -1;
    return Vector_insert(hp, &pointer, index);
}

int Vector_pushback(void *hp, const void *source)
{
    if (hp == nullptr || loadHandle(hp) == nullptr)
        return -1;
    return Vector_insert(hp, source, headerOf(loadHandle(hp))->size);
}

int Vector_pushback_p(void *hp, const void *pointer)
{
    if (hp == nullptr || loadHandle(hp) == nullptr)
        return -1;
    return Vector_insert_p(hp, pointer, headerOf(loadHandle(hp))->size);
}

int Vector_delete(void *h, int index)
{
    if (h == nullptr)
        return -1;
    Header *hd = headerOf(h);
    if (index < 0 || index >= hd->size)
        return -1;
    size_t es = static_cast<size_t>(hd->es);
    char *data = dataOf(hd);
    // Deleting index 1 of four moves 4 - 1 - 1 = 2 elements down. The removed element is just
    // overwritten or left behind, so whatever a stored pointer refers to is not freed.
    memmove(data + index * es, data + (index + 1) * es, (hd->size - index - 1) * es);
    return --hd->size;
}

int Vector_size(void *h)
{
    return h ? headerOf(h)->size : 0;
}

void Vector_clear(void *h)
{
    if (h != nullptr)
        headerOf(h)->size = 0;
}

int Vector_free(void *h)
{
    // free needs the address the allocation returned, which is the header's and not the handle's.
    if (h != nullptr)
        free(headerOf(h));
    return 0;
}

}  // extern "C"
