/*
 * Wraps the platform's getaddrinfo and freeaddrinfo so that a caller sees only a list or null: a
 * null or empty name and any resolver error all give null.
 */
#include "client/nsinterim.h"

#include <cstring>

extern "C" {

struct addrinfo *dak_getAddrinfoByName(const char *name)
{
    if (name == nullptr || *name == '\0')
        return nullptr;
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0)
        return nullptr;
    return res;
}

void kivns_freeaddrinfo(struct addrinfo *ai)
{
    if (ai != nullptr)
        freeaddrinfo(ai);
}

}  // extern "C"
