#include "baselib/hostlist.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "baselib/baselog.h"
#include "baselib/confwords.h"
#include "baselib/hosts/condensed.h"
#include "baselib/params.h"
#include "baselib/vqerrno.h"
#include "foundation/baselogclass.h"

namespace {

void freeOut(char **out, int n)
{
    for (int i = 0; i < n; ++i)
        free(out[i]);
    free(out);
}

// Expands every word of an entry into one list; null (count 0) when a word fails.
char **expandEntry(const char *entry, int *count, int *resultCode)
{
    char *text = putstr_(entry);
    if (text == nullptr) {
        vqerrno = 23;
        return nullptr;
    }
    char **names = nullptr;
    *count = 0;
    char *cursor = text;
    while (char *word = getNextWord2_(&cursor)) {
        names = expandCondensedHosts_ext(word, count, INT_MAX, resultCode);
        if (names == nullptr) {
            if (logclass & kiv::baselc::LC_TRACE)
                vq_syslog(7, "%s: expand %s failed, result=%d, vqerrno=%d", "expandHostlist",
                          word, resultCode != nullptr ? *resultCode : 0, vqerrno);
            break;
        }
    }
    free(text);
    return names;
}

}  // namespace

extern "C" {

int expandHostlist(char **names, int n, char ***out, int *failIdx, int *resultCode)
{
    if (out != nullptr)
        *out = nullptr;
    if (n < 0) {
        vqerrno = 3;
        return -1;
    }
    if (n == 0 || names == nullptr || out == nullptr)
        return 0;
    int cap = n + 10;
    auto **list = static_cast<char **>(calloc(size_t(cap), sizeof(char *)));
    if (list == nullptr) {
        vqerrno = 23;
        return -1;
    }
    int used = 0;
    for (int i = 0; i < n; ++i) {
        if (names[i] == nullptr) {
            ++used;
            continue;
        }
        if (strchr(names[i], '[') == nullptr) {
            if ((list[used] = putstr_(names[i])) == nullptr) {
                freeOut(list, used);
                vqerrno = 23;
                return -1;
            }
            ++used;
            continue;
        }
        int count = 0;
        char **expanded = expandEntry(names[i], &count, resultCode);
        if (expanded == nullptr) {
            freeOut(list, used);
            if (failIdx != nullptr)
                *failIdx = i;
            return -1;
        }
        // Room for the rest of the entries too: each takes at least one slot.
        if (used + count + (n - i - 1) > cap) {
            int grownCap = cap + count + 10;
            auto **grown = static_cast<char **>(realloc(list, sizeof(char *) * size_t(grownCap)));
            if (grown == nullptr) {
                for (int k = 0; k < count; ++k)
                    free(expanded[k]);
                free(expanded);
                freeOut(list, used);
                vqerrno = 23;
                return -1;
            }
            memset(grown + cap, 0, sizeof(char *) * size_t(grownCap - cap));
            list = grown;
            cap = grownCap;
        }
        memcpy(list + used, expanded, sizeof(char *) * size_t(count));
        used += count;
        free(expanded);
    }
    *out = list;
    return used;
}
}
