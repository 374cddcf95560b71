// Copy helpers of the client library's record functions.
#pragma once

#include <cstdlib>
#include <cstring>

namespace kiv {

// *to becomes a copy of s (null stays null). False when the copy cannot be made.
inline bool dupStr(char **to, const char *s)
{
    *to = nullptr;
    if (s == nullptr)
        return true;
    *to = strdup(s);
    return *to != nullptr;
}

// A copy of a counted string list; a count of 0 or less gives no array. False when
// memory runs out (what was copied stays in *to for the caller's release).
inline bool copyStringList(int *toCount, char ***to, int count, char *const *from)
{
    *toCount = count > 0 && from == nullptr ? 0 : count;
    *to = nullptr;
    if (count <= 0 || from == nullptr)
        return true;
    *to = static_cast<char **>(calloc(static_cast<size_t>(count), sizeof(char *)));
    if (*to == nullptr) {
        *toCount = 0;
        return false;
    }
    for (int i = 0; i < count; i++)
        if (!dupStr(&(*to)[i], from[i]))
            return false;
    return true;
}

// A zeroed array of n pointers (n > 0), or null.
template <class T>
T **newPointerArray(int n)
{
    return n > 0 ? static_cast<T **>(calloc(static_cast<size_t>(n), sizeof(T *))) : nullptr;
}

// Copies count elements of a pointer array with copy (a null element stays null);
// false when any fails (the partial array stays in *to, its count in *toCount, for
// the caller's release).
template <class T, class C>
bool copyArray(int *toCount, T ***to, int count, T *const *from, C &&copy)
{
    *to = nullptr;
    *toCount = count > 0 && from == nullptr ? 0 : count;
    if (count <= 0 || from == nullptr)
        return true;
    *to = newPointerArray<T>(count);
    if (*to == nullptr) {
        *toCount = 0;
        return false;
    }
    for (int i = 0; i < count; i++)
        if (from[i] != nullptr && ((*to)[i] = copy(from[i])) == nullptr)
            return false;
    return true;
}

}  // namespace kiv
