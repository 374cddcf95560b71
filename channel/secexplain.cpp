/*
 * Turns a security result code, the principals involved and a plug-in name into text for a log,
 * and compares or trims plug-in names. Both message writers clear the caller's buffer, pick a text
 * by code and print it with a size limit, so a long text is cut but still terminated. Principals
 * pass through host_remove, whose result is a heap copy: the explanation writer takes it into a
 * string and frees it, while the callback look-up hands it to its caller. Nothing is kept between
 * calls.
 */
#include "channel/secexplain.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "channel/misc.h"

namespace {

// Length of a plug-in name without its ".so" or ".dll" extension.
size_t stemLength(const char *name)
{
    // Only the last dot counts, and the match is case-sensitive: "kiv.so" gives 3, while
    // "kiv.so.1" ends in ".1" and keeps its full length of 8.
    size_t n = std::strlen(name);
    const char *dot = std::strrchr(name, '.');
    if (dot != nullptr && (std::strcmp(dot, ".so") == 0 || std::strcmp(dot, ".dll") == 0))
        return static_cast<size_t>(dot - name);
    return n;
}

// A principal as people see it: without its first marker.
std::string shown(const char *principal)
{
    char *p = host_remove(principal);
    std::string s = p != nullptr ? p : "";
    std::free(p);
    return s;
}

}  // namespace

extern "C" {

// Compares the stems by length first, so memcmp never reads past the shorter one. "a.so" equals
// both "a.dll" and "a", but not "ab.so". A null on either side is never equal, not even to another
// null.
int isEqualPlugin(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr)
        return 0;
    size_t la = stemLength(a), lb = stemLength(b);
    return la == lb && std::memcmp(a, b, la) == 0 ? 1 : 0;
}

char *stripoutFileExtension(char *name)
{
    // The terminator is written into the caller's own buffer, so name must be writable. Without a
    // known extension it just overwrites the existing terminator.
    if (name != nullptr)
        name[stemLength(name)] = '\0';
    return name;
}

char *_chanGetNameFromCallback_(int id, chanRecord *ch)
{
    if (ch == nullptr || (id != 1 && id != 2))
        return nullptr;
    // The list must end with an entry of id 0. The first entry with the wanted id decides: if its
    // data is null the result is null, and no later entry is tried.
    for (const sec_callback *cb = ch->callbacks; cb->id != 0; cb++) {
        if (cb->id == id)
            return cb->data != nullptr ? host_remove(static_cast<const char *>(cb->data)) : nullptr;
    }
    return nullptr;
}

int parseErrorMsg(char *buf, int size, int code, const char *first, const char *second,
                  const char *plugin)
{
    if (buf == nullptr || size <= 0)
        return 0;
    std::memset(buf, 0, static_cast<size_t>(size));
    // Both names are prepared before the code is looked at, as several texts need one or both of
    // them.
    const std::string a = shown(first), b = shown(second);
    const char *pl = plugin != nullptr ? plugin : "";
    const size_t n = static_cast<size_t>(size);
    switch (code) {
    case 3:
        std::snprintf(buf, n,
                      "Cannot open %s. Check whether the plug-in name is correct and whether the "
                      "plug-in file is under correct directory.",
                      pl);
        break;
    case 11:
        std::snprintf(buf, n,
                      "With principal <%s> and <%s>. Ensure that the client/server principal name "
                      "is correct, that the credential cache file and keytab file are accessible "
                      "and contain the client and server principal names.",
                      a.c_str(), b.c_str());
        break;
    case 16:
        std::snprintf(buf, n,
                      "<%s> or <%s> is too long. Ensure the name is fewer than 64 characters.",
                      a.c_str(), b.c_str());
        break;
    case 18:
        std::snprintf(buf, n,
                      "Credentials of principal <%s> have expired. Renew or get new credentials.",
                      a.c_str());
        break;
    case 19:
        std::snprintf(buf, n,
                      "Cannot get the credentials of principal <%s>. Check if the format of <%s> "
                      "and <%s> is not supported. or if the principal name defined in "
                      "KIV_AUTH_DAKKD_PRINCIPAL and the credential cache file (if defined in "
                      "KIV_AUTH_CONF) is available.",
                      a.c_str(), a.c_str(), b.c_str());
        break;
    case 22:
        std::snprintf(buf, n, "Token received has expired.");
        break;
    case 23:
        std::snprintf(buf, n,
                      "KIV_AUTH_CONF is not properly defined. Check the parameter value in "
                      "kiv.conf.");
        break;
    default:
        break;
    }
    return 0;
}

int parseDebugMsg(char *buf, int size, int code, const char *first, const char *second,
                  const char *plugin)
{
    if (buf == nullptr || size <= 0)
        return 0;
    std::memset(buf, 0, static_cast<size_t>(size));
    constexpr struct {
        int code;
        const char *text;
    } kTexts[] = {
        {3, "Plug-in load error"},
        {7, "Out of memory"},
        {8, "Bad argument"},
        {13, "No plug-in initialization funcion"},
        {14, "plug-in initialization error"},
        {15, "Default plug-in already initialized"},
        {20, "Load too many plug-ins"},
    };
    const size_t n = static_cast<size_t>(size);
    // Code 21 is kept out of the table because its text takes the plug-in name as an argument.
    if (code == 21) {
        std::snprintf(buf, n, "No such plug-in %s", plugin != nullptr ? plugin : "");
        return 0;
    }
    for (const auto &t : kTexts) {
        if (t.code == code) {
            std::snprintf(buf, n, "%s", t.text);
            break;
        }
    }
    return 0;
}

}  // extern "C"
