/*
 * Expands host lists, keeps key-value lists that own their texts, and works out the message-broker
 * hosts and port. expandHostlist copies plain entries and sends those with a bracket through
 * expandEntry, gathering the names in one growing array that is handed over on success alone. The
 * key-value functions build the copies they need before they touch the list, so running out of
 * memory leaves it as it was. get_broker_info relies on splitString, whose pieces point into the
 * caller's text, so the host array and the host texts have different owners.
 */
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

// Here n is the number of slots in use, not the capacity. Slots of null entries hold null, which
// free accepts.
void freeOut(char **out, int n)
{
    for (int i = 0; i < n; ++i)
        free(out[i]);
    free(out);
}

// Expands every word of an entry into one list; null (count 0) when a word fails.
char **expandEntry(const char *entry, int *count, int *resultCode)
{
    // The cursor walks a private copy, so the caller's entry stays whole whatever the word reader
    // does to the text.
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
    // Cleared before any check, so a caller finds null after a failure and in the empty case
    // alike.
    if (out != nullptr)
        *out = nullptr;
    if (n < 0) {
        vqerrno = 3;
        return -1;
    }
    if (n == 0 || names == nullptr || out == nullptr)
        return 0;
    // Ten spare slots let short expansions fit without a realloc: n 2 starts with 12.
    int cap = n + 10;
    auto **list = static_cast<char **>(calloc(size_t(cap), sizeof(char *)));
    if (list == nullptr) {
        vqerrno = 23;
        return -1;
    }
    int used = 0;
    for (int i = 0; i < n; ++i) {
        if (names[i] == nullptr) {
            // The slot is counted but not written. It reads null because calloc, and the memset
            // after growth, zeroed it.
            ++used;
            continue;
        }
        // An entry without a bracket is copied whole, blanks included; splitting into words
        // happens in expandEntry alone.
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
            // Written for a failed expansion alone; the other error returns leave *failIdx as it
            // was.
            if (failIdx != nullptr)
                *failIdx = i;
            return -1;
        }
        // Room for the rest of the entries too: each takes at least one slot.
        if (used + count + (n - i - 1) > cap) {
            // Example: n 2, cap 12 and a first entry of 20 names give 0 + 20 + 1 > 12, so the
            // array grows to 12 + 20 + 10 = 42 slots.
            int grownCap = cap + count + 10;
            auto **grown = static_cast<char **>(realloc(list, sizeof(char *) * size_t(grownCap)));
            if (grown == nullptr) {
                // These names are not in the list yet, so freeOut would miss them. The failed
                // realloc left the old list valid.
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
        // The list takes over the name pointers, so just the array that carried them is freed.
        memcpy(list + used, expanded, sizeof(char *) * size_t(count));
        used += count;
        free(expanded);
    }
    *out = list;
    return used;
}
}

namespace {

void freePair(KVPair &p)
{
    free(p.key);
    free(p.value);
    p.key = p.value = nullptr;
}

bool given(const char *s) { return s != nullptr && *s != '\0'; }

}  // namespace

extern "C" {

KVPairList *addKVPairs(KVPairList *list, const char *key, const char *value)
{
    if (list == nullptr || !given(key) || !given(value))
        return list;
    char *k = strdup(key);
    char *v = strdup(value);
    // Both copies must exist before the array is touched. A failed realloc leaves list->pairs
    // valid, and for an empty list its null array makes realloc act as malloc.
    auto *grown = k != nullptr && v != nullptr
        ? static_cast<KVPair *>(realloc(list->pairs, sizeof(KVPair) * size_t(list->count + 1)))
        : nullptr;
    if (grown == nullptr) {
        free(k);
        free(v);
        return list;
    }
    grown[list->count] = KVPair{k, v};
    list->pairs = grown;
    list->count++;
    return list;
}

KVPairList *removeKVPairs(KVPairList *list, const char *key)
{
    if (list == nullptr || !given(key))
        return list;
    for (int i = 0; i < list->count; i++) {
        if (list->pairs[i].key == nullptr || strcmp(list->pairs[i].key, key) != 0)
            continue;
        freePair(list->pairs[i]);
        // Closes the gap: with 4 pairs and i 1, 4 - 1 - 1 = 2 pairs move down. freePair has to
        // come first, as the move overwrites the removed pair's pointers.
        memmove(list->pairs + i, list->pairs + i + 1, sizeof(KVPair) * size_t(list->count - i - 1));
        if (--list->count == 0) {
            // Keeps the rule that an empty list has a null array, which addKVPairs hands to
            // realloc.
            free(list->pairs);
            list->pairs = nullptr;
        }
        break;
    }
    return list;
}

KVPairList *freeKVPairs(KVPairList *list)
{
    if (list == nullptr)
        return nullptr;
    for (int i = 0; i < list->count; i++)
        freePair(list->pairs[i]);
    free(list->pairs);
    list->pairs = nullptr;
    list->count = 0;
    return list;
}

KVPairList *copyKVPairs(KVPairList *dst, const KVPairList *src)
{
    if (dst == nullptr || src == nullptr || src->count <= 0)
        return dst;
    auto *pairs = static_cast<KVPair *>(calloc(size_t(src->count), sizeof(KVPair)));
    if (pairs == nullptr)
        return dst;
    for (int i = 0; i < src->count; i++) {
        const KVPair &s = src->pairs[i];
        pairs[i].key = s.key != nullptr ? strdup(s.key) : nullptr;
        pairs[i].value = s.value != nullptr ? strdup(s.value) : nullptr;
        if ((s.key != nullptr && pairs[i].key == nullptr)
            || (s.value != nullptr && pairs[i].value == nullptr)) {
            // Pair i is included because it may be half copied; calloc left its missing text null.
            for (int k = 0; k <= i; k++)
                freePair(pairs[k]);
            free(pairs);
            return dst;
        }
    }
    // The old pairs go once the whole copy exists, not before, so the failure returns above leave
    // the destination intact.
    freeKVPairs(dst);
    dst->pairs = pairs;
    dst->count = src->count;
    return dst;
}

char **splitString(char *text, char sep, int *count)
{
    static const char fn[] = "splitString";
    if (text == nullptr || *text == '\0' || count == nullptr) {
        if (count != nullptr)
            *count = 0;
        vq_syslog(7, "%s: invalid parameter", fn);
        return nullptr;
    }
    size_t len = strlen(text);
    // Each piece has at least one character, so len + 1 slots cannot run out and n needs no check.
    auto **pieces = static_cast<char **>(calloc(len + 1, sizeof(char *)));
    if (pieces == nullptr) {
        *count = 0;
        vq_syslog(7, "%s: calloc() failed", fn);
        return nullptr;
    }
    int n = 0;
    bool quoted = false;
    char *start = text;
    // With a blank as separator, "a 'b c'  d" gives a, 'b c' and d: the quoted blank stays, and
    // the doubled blank makes an empty piece that is passed over. The quote is tested first, so a
    // quote given as separator never cuts.
    for (char *p = text; *p != '\0'; ++p) {
        if (*p == '\'') {
            quoted = !quoted;
        } else if (*p == sep && !quoted) {
            *p = '\0';
            if (*start != '\0')
                pieces[n++] = start;
            start = p + 1;
        }
    }
    if (*start != '\0')
        pieces[n++] = start;
    // Known only at the end of the text, which by then has been cut at the separators outside the
    // quotes.
    if (quoted) {
        free(pieces);
        vq_syslog(7, "Unmatched '");
        return nullptr;
    }
    if (n == 0) {
        free(pieces);
        vq_syslog(7, "%s: there is no valid parameters", fn);
        return nullptr;
    }
    *count = n;
    return pieces;
}

int get_broker_info(char *hostList, char *host, const char *portText, char ***hosts, int *count,
                    int *port)
{
    static const char fn[] = "get_broker_info";
    if (hostList == nullptr && host == nullptr)
        return -1;
    // The list wins when both are given: host and portText are then ignored, and an empty list is
    // an error, not a reason to fall back to host.
    if (hostList != nullptr) {
        int n = 0;
        char **pieces = splitString(hostList, ' ', &n);
        if (pieces == nullptr || n < 1) {
            free(pieces);
            vq_syslog(3, "%s: The value of QRM_MQ_BROKER_HOSTS is invalid.", fn);
            return -1;
        }
        *hosts = pieces;
        *count = n;
        *port = 1883;
        return 0;
    }
    *count = 1;
    int value = 1883;
    if (portText != nullptr) {
        *port = 1883;
        // atoi stops at the first non-digit: "8883x" counts as 8883, while "abc" gives 0 and fails
        // the range test just as "80" does.
        value = atoi(portText);
        if (value < 1024 || value > 65535) {
            vq_syslog(3,
                      "%s: Invalid port number <%s> specified for MQTT_BROKER_PORT. Fatal"
                      "                         error. Change the MQTT_BROKER_PORT setting in the"
                      " qrm.conf                         file. The port must be between 1024 and"
                      " 65535",
                      fn, portText);
            return -1;
        }
    }
    auto **one = static_cast<char **>(calloc(1, sizeof(char *)));
    if (one == nullptr)
        return -1;
    // The text is borrowed: host must outlive the array, and the caller frees the array alone.
    one[0] = host;
    *hosts = one;
    *port = value;
    return 0;
}

}
