// Release helpers shared by the controller's record modules. Not exported.
#pragma once

#include <cstdlib>

#include "wire/recordkit.h"

namespace kiv::wub {

// Frees a counted string list and sets its count to 0.
inline void clearStringList(int *count, char ***names)
{
    freeStringArray(names, *count);
    *count = 0;
}

// Frees a counted int list and sets its count to 0.
inline void clearIntList(int *count, int **values)
{
    std::free(*values);
    *values = nullptr;
    *count = 0;
}

// Clears each of the records of an array held by value, frees the array and sets the
// count to 0.
template <class T, class Clear>
void clearRecords(int *count, T **array, Clear &&clear)
{
    if (*array != nullptr) {
        for (int i = 0; i < *count; i++)
            clear(&(*array)[i]);
        std::free(*array);
        *array = nullptr;
    }
    *count = 0;
}

// Appends item to a counted array of pointers, growing it by one slot. false (the
// array and count unchanged, item still the caller's) when memory runs out.
template <class T>
bool appendPointer(int *count, T ***array, T *item)
{
    auto **grown = static_cast<T **>(std::realloc(*array, sizeof(T *) * (*count + 1)));
    if (grown == nullptr)
        return false;
    grown[(*count)++] = item;
    *array = grown;
    return true;
}

// Clears a record and frees it; null does nothing.
template <class T, class Clear>
void freeRecord(T *rec, Clear &&clear)
{
    if (rec == nullptr)
        return;
    clear(rec);
    std::free(rec);
}

}  // namespace kiv::wub
