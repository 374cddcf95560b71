// Small helpers shared by the record modules of the wire subsystem (hosts, container
// container specs, docker settings, lingers, allocation requests and replies). Not
// exported; the building blocks of every codec are in libxdr.h.
#pragma once

#include <rpc/xdr.h>

#include <cstdlib>
#include <cstring>

#include "wire/libxdr.h"

namespace kiv {

// A part of a record that is coded only under a condition (a flag, a type). The free
// direction always takes it, so every member present is released.
inline bool xdrWhen(XDR *xdrs, bool cond)
{
    return cond || xdrs->x_op == XDR_FREE;
}

// Decoding from an older peer that does not send the string: the record gets an
// allocated empty string, as a newer peer's empty field would give.
inline bool xdrDefaultEmpty(XDR *xdrs, char **s)
{
    if (xdrs->x_op != XDR_DECODE)
        return true;
    *s = static_cast<char *>(std::calloc(1, 1));
    return *s != nullptr;
}

// The nested-record context flags a request hands to its demand codec, set in the
// header's flags word for one scope and put back when the scope ends (also when a
// demand fails).
class HeaderFlagsScope {
public:
    HeaderFlagsScope(header *hdr, int flags) : hdr_(hdr)
    {
        if (hdr_ != nullptr) {
            saved_ = hdr_->flags;
            hdr_->flags = flags;
        }
    }
    ~HeaderFlagsScope()
    {
        if (hdr_ != nullptr)
            hdr_->flags = saved_;
    }
    HeaderFlagsScope(const HeaderFlagsScope &) = delete;
    HeaderFlagsScope &operator=(const HeaderFlagsScope &) = delete;

private:
    header *hdr_;
    int saved_ = 0;
};

// The peer version a header carries, or 0 without a header.
inline int peerVersion(const header *hdr)
{
    return hdr != nullptr ? hdr->version : 0;
}

// The context flags a header carries, or none without a header.
inline int contextFlags(const header *hdr)
{
    return hdr != nullptr ? hdr->flags : 0;
}

// What a log line shows for a string that may be absent.
inline const char *logText(const char *s)
{
    return s != nullptr ? s : "(null)";
}

// Frees a string and nulls the pointer.
inline void freeString(char **s)
{
    std::free(*s);
    *s = nullptr;
}

// Frees the named string members of a record, nulls them and returns the record
// (null gives null): the clear function of a record that owns only strings.
template <class T, class... Members>
T *clearStrings(T *rec, Members... members)
{
    if (rec == nullptr)
        return nullptr;
    (freeString(&(rec->*members)), ...);
    return rec;
}

// Frees a string holding a secret after overwriting it, and nulls the pointer.
inline void wipeString(char **s)
{
    if (*s != nullptr) {
        explicit_bzero(*s, std::strlen(*s));
        std::free(*s);
        *s = nullptr;
    }
}

// Frees the first n strings of an array (skipping null slots) and the array; nulls
// the array pointer. The count is left to the caller.
inline void freeStringArray(char ***array, int n, bool secret = false)
{
    if (*array == nullptr)
        return;
    for (int i = 0; i < n; i++)
        secret ? wipeString(&(*array)[i]) : freeString(&(*array)[i]);
    std::free(*array);
    *array = nullptr;
}

// Sum of the string bounds of the first n strings of an array (0 without an array).
inline int xdrsizeStrings(char *const *array, int n)
{
    int total = 0;
    if (array != nullptr)
        for (int i = 0; i < n; i++)
            total += xdrsizeString(array[i]);
    return total;
}

// A record built on the stack for one encode when a pointer-form slot is empty, so
// that the peer receives the defaults. fields(T *) codes the members; in the free
// direction it releases them. A failed decode releases what it decoded and leaves the
// location empty.
template <class T, class Fields>
bool_t xdrPointerOrDefault(XDR *xdrs, T **loc, Fields &&fields)
{
    if (xdrs == nullptr)
        return 0;
    if (loc != nullptr && *loc == nullptr && xdrs->x_op == XDR_ENCODE) {
        T zero{};
        return fields(&zero);
    }
    return xdrPointer(xdrs, loc, fields);
}

// Clears and frees each present record of an array of pointers, frees the array and
// sets the count to 0.
template <class T, class Clear>
void freeRecords(int *count, T ***array, Clear &&clear)
{
    if (*array != nullptr) {
        for (int i = 0; i < *count; i++) {
            if ((*array)[i] != nullptr) {
                clear((*array)[i]);
                std::free((*array)[i]);
            }
        }
        std::free(*array);
        *array = nullptr;
    }
    *count = 0;
}

}  // namespace kiv
