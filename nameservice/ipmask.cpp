/*
 * Chooses which address of a look-up result comes first, guided by network masks given as
 * blank-separated text or as a parsed list. The hqy_ look-ups run a platform or resolver query and
 * pass its result to a small functor, ByText or ByList, which calls the matching reorder function.
 * For addrinfo results a second pass then groups the nodes by family. Reordering works in place
 * and drops no address, so a mask that matches nothing leaves the result usable. Parsing a mask
 * word alters it, which is why words are first copied into local buffers.
 */
#include "nameservice/ipmask.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "nameservice/resolverseam.h"
#include "nameservice/sockaddr.h"

namespace {

// Words are at most 46 characters.
constexpr int kWordSize = 47;

// The cast is valid only for an AF_INET address; is_applicable_mask checks the family before it
// calls this or v6addr.
const struct in_addr *v4addr(const struct sockaddr *sa)
{
    return &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr;
}

const struct in6_addr *v6addr(const struct sockaddr *sa)
{
    return &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr;
}

// A mask word's address parsed as a numeric IPv4 or IPv6 address. The platform's
// parser is used directly: a numeric-only request never reaches a name server.
struct addrinfo *parseNumeric(const char *addr)
{
    struct addrinfo hints;
    // The zeroed family lets both IPv4 and IPv6 text through. The caller frees the result with
    // freeaddrinfo.
    memset(&hints, 0, sizeof(hints));
    hints.ai_flags = AI_NUMERICHOST;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(addr, nullptr, &hints, &res) != 0)
        return nullptr;
    return res;
}

int countNodes(const struct addrinfo *head)
{
    int n = 0;
    for (; head != nullptr; head = head->ai_next)
        n++;
    return n;
}

int countAddrs(const struct hostent *h)
{
    int n = 0;
    if (h != nullptr && h->h_addr_list != nullptr)
        while (h->h_addr_list[n] != nullptr)
            n++;
    return n;
}

void swapToFront(struct hostent *h, int i)
{
    // This is an exchange, not a shift: bringing C forward in A, B, C gives C, B, A.
    if (i != 0) {
        char *t = h->h_addr_list[0];
        h->h_addr_list[0] = h->h_addr_list[i];
        h->h_addr_list[i] = t;
    }
}

bool hostAddrMatches(const struct hostent *h, int i, const ip_mask &m)
{
    struct in_addr a;
    // The list entries are plain char pointers, so the bytes are copied rather than read through a
    // cast that would need alignment.
    memcpy(&a, h->h_addr_list[i], 4);
    return ismaskedv4ip(&a, v4addr(reinterpret_cast<const sockaddr *>(&m.addr)), m.bits) != 0;
}

// Calls fn on each word of a mask text, up to the first empty word, until one call
// returns true; whether one did.
template <class Fn>
bool anyWord(const char *text, Fn fn)
{
    const char *pos = text;
    while (pos != nullptr) {
        // Each word gets its own buffer, so fn may cut it up without touching the caller's text.
        char word[kWordSize];
        pos = getNextHostMask(pos, word, kWordSize);
        if (word[0] == '\0')
            break;
        if (fn(word))
            return true;
    }
    return false;
}

// The same over the words that parse as IPv4 masks; the others are passed.
template <class Match>
bool anyTextMask(const char *text, Match match)
{
    return anyWord(text, [&match](char *word) {
        ip_mask m;
        // Zeroed for each word, so nothing carries over from the one before.
        memset(&m, 0, sizeof(m));
        return dottedQuadWithMaskToIP(word, &m) == 0 && match(m);
    });
}

// Moves the first address of h that anyMask(match) finds to the front of the list:
// 1 when one moved, 2 when h holds a single address and none matched, else 0.
template <class AnyMask>
int frontFirstMatch(struct hostent *h, AnyMask anyMask)
{
    int n = countAddrs(h);
    // Addresses form the outer loop, so the order of the addresses decides, not the order of the
    // masks: an address matched by the last mask wins over a later address matched by the first. A
    // match at index 0 also returns 1, though nothing moves.
    for (int i = 0; i < n; i++) {
        if (anyMask([h, i](const ip_mask &m) { return hostAddrMatches(h, i, m); })) {
            swapToFront(h, i);
            return 1;
        }
    }
    return n == 1 ? 2 : 0;
}

// The reorderings the look-ups below apply to what they found: by a mask text or by
// a parsed mask list.
struct ByText {
    const char *text;
    void operator()(struct hostent *h) const { hqy_reorderaddrlistbymask(h, text); }
    void operator()(struct addrinfo **head) const { hqy_reorderaddrinfobymask(head, text); }
};

struct ByList {
    const ip_mask_list *list;
    void operator()(struct hostent *h) const { hqy_reorderaddrlistbymask2(h, list); }
    void operator()(struct addrinfo **head) const { hqy_reorderaddrinfobymask2(head, list); }
};

template <class Reorder>
struct hostent *reorderFound(struct hostent *h, Reorder reorder)
{
    if (h != nullptr)
        reorder(h);
    return h;
}

// The resolver's look-up, its result reordered by reorder() and then by family as
// options ask when found.
template <class Reorder>
int getaddrinfoReordered(const char *host, const char *service, const struct addrinfo *hints,
                         struct addrinfo **out, int options, Reorder reorder)
{
    int rc = kiv::ns::resolver().getaddrinfo(host, service, hints, out);
    if (rc == 0) {
        // The family pass runs last and keeps the order within a family. The address a mask
        // brought forward therefore leads its own family, but not the whole list when the other
        // family is put first.
        reorder(out);
        hqy_reorderByOptions(out, options);
    }
    return rc;
}

// The re-entrant platform look-up, its result reordered by reorder() when found;
// ERANGE when the caller's buffer is too small, else 0.
template <class Reorder>
int gethostbynameReordered(const char *name, struct hostent *rec, char *buf, int buflen, struct hostent **out,
                           int *herr, Reorder reorder)
{
    if (out == nullptr)
        return 0;
    *out = nullptr;
    if (name == nullptr || rec == nullptr || buf == nullptr || buflen <= 0)
        return 0;
    struct hostent *res = nullptr;
    int localErr = 0;
    int rc = gethostbyname_r(name, rec, buf, static_cast<size_t>(buflen), &res, herr ? herr : &localErr);
    *out = res;
    if (res != nullptr)
        reorder(res);
    // Apart from ERANGE, failures also return 0, so a caller has to test *out to learn whether a
    // host was found.
    return rc == ERANGE ? ERANGE : 0;
}

}  // namespace

extern "C" {

// Copies one word and returns the position after its blank, or null once the last word is taken.
// For "A/8 B/16" the first call gives A/8 and the second gives B/16 with null, so a caller must
// use word before it tests the result. With a null pos, word is not written.
char *getNextHostMask(const char *pos, char *word, int size)
{
    if (pos == nullptr)
        return nullptr;
    const char *blank = strchr(pos, ' ');
    if (blank != nullptr) {
        size_t len = static_cast<size_t>(blank - pos);
        // A word too long for the buffer comes back empty when a blank follows it; as the last
        // word it is cut to size - 1 characters instead.
        if (len > static_cast<size_t>(size - 1))
            len = 0;
        memcpy(word, pos, len);
        word[len] = '\0';
        return const_cast<char *>(blank + 1);
    }
    size_t len = strlen(pos);
    if (len > static_cast<size_t>(size - 1))
        len = static_cast<size_t>(size - 1);
    memcpy(word, pos, len);
    word[len] = '\0';
    return nullptr;
}

int hqy_isdigitstr(const char *text)
{
    if (text == nullptr)
        return 0;
    for (const char *p = text; *p; p++)
        if (*p < '0' || *p > '9')
            return 0;
    return 1;
}

// On success the word is cut at the slash, leaving the bare address for the next parser. On
// failure neither word nor bits is changed.
int getmaskbits(char *word, unsigned char *bits)
{
    if (word == nullptr || bits == nullptr)
        return -1;
    char *slash = strchr(word, '/');
    if (slash == nullptr || !hqy_isdigitstr(slash + 1))
        return -1;
    int value = 0;
    for (const char *p = slash + 1; *p; p++) {
        value = value * 10 + (*p - '0');
        // Testing inside the loop stops a long run of digits before value can overflow.
        if (value > 32)
            return -1;
    }
    *bits = static_cast<unsigned char>(value);
    *slash = '\0';
    return 0;
}

int dottedQuadWithMaskToIP(char *word, ip_mask *mask)
{
    if (word == nullptr || mask == nullptr)
        return -1;
    // This has to come first, because inet_aton needs the text without the slash and length.
    if (getmaskbits(word, &mask->bits) != 0)
        return -1;
    auto *sin = reinterpret_cast<sockaddr_in *>(&mask->addr);
    if (inet_aton(word, &sin->sin_addr) == 0)
        return -1;
    sin->sin_family = AF_INET;
    return 0;
}

int hqy_simplecheckmask(char *addr)
{
    if (addr == nullptr)
        return -1;
    int parts = 0;
    char *save = nullptr;
    // strtok_r writes into addr, so the word cannot be used as an address afterwards.
    for (char *t = strtok_r(addr, ".", &save); t != nullptr; t = strtok_r(nullptr, ".", &save))
        parts++;
    return parts >= 4 ? 0 : -1;
}

int hqy_validatemask(const char *text)
{
    if (text == nullptr)
        return 0;
    const char *pos = text;
    // Stricter than the look-ups, which pass over words they cannot parse: one bad word fails the
    // whole text. A trailing blank yields an empty last word and fails too. Null text counts as
    // valid.
    do {
        char word[kWordSize];
        pos = getNextHostMask(pos, word, kWordSize);
        ip_mask m;
        memset(&m, 0, sizeof(m));
        // The order matters: the first call removes the length and the second destroys the word.
        // The part count is needed because inet_aton also accepts short forms with fewer than four
        // parts.
        if (dottedQuadWithMaskToIP(word, &m) != 0 || hqy_simplecheckmask(word) != 0)
            return -1;
    } while (pos != nullptr);
    return 0;
}

int hqy_init_ip_mask_list(const char *text, ip_mask_list **out)
{
    // Null text succeeds without writing *out, so the caller should set it beforehand.
    if (text == nullptr)
        return 0;
    if (out == nullptr)
        return -1;
    *out = nullptr;
    auto *list = static_cast<ip_mask_list *>(calloc(1, sizeof(ip_mask_list)));
    if (list == nullptr)
        return -1;
    // Here a true result means that memory ran out, which stops the scan. Words that do not parse
    // are skipped, so the list may end up with a count of 0. The caller releases it with
    // hqy_free_ip_mask_list.
    bool noMemory = anyTextMask(text, [list](const ip_mask &m) {
        // The result goes into a separate variable so that list->items still points to the old
        // block, to be freed if realloc fails.
        auto *items = static_cast<ip_mask *>(realloc(list->items, sizeof(ip_mask) * (list->count + 1)));
        if (items == nullptr)
            return true;
        list->items = items;
        list->items[list->count++] = m;
        return false;
    });
    if (noMemory) {
        free(list->items);
        free(list);
        return -1;
    }
    *out = list;
    return 0;
}

int hqy_free_ip_mask_list(ip_mask_list *list)
{
    if (list == nullptr)
        return -1;
    free(list->items);
    free(list);
    return 0;
}

int ismaskedv4ip(const struct in_addr *addr, const struct in_addr *mask, int bits)
{
    if (addr == nullptr || mask == nullptr)
        return 0;
    // A length of 0 or less matches every address.
    if (bits <= 0)
        return 1;
    if (bits > 32)
        bits = 32;
    // For bits = 20, 0xffffffff >> 20 is 0xfff and its complement 0xfffff000. 32 is handled apart
    // because shifting a 32-bit value by 32 is undefined.
    uint32_t net = bits == 32 ? 0xffffffffu : ~(0xffffffffu >> bits);
    return (ntohl(addr->s_addr) & net) == (ntohl(mask->s_addr) & net) ? 1 : 0;
}

int ismaskedv6ip(const struct in6_addr *addr, const struct in6_addr *mask, int bits)
{
    if (addr == nullptr || mask == nullptr)
        return 0;
    if (bits <= 0)
        return 1;
    if (bits > 128)
        bits = 128;
    // For bits = 20, two whole bytes are compared and 4 bits remain, giving top = 0xf0 for the
    // third byte. At 128 rest is 0, so the byte past the end is not read.
    int whole = bits / 8, rest = bits % 8;
    if (memcmp(addr->s6_addr, mask->s6_addr, static_cast<size_t>(whole)) != 0)
        return 0;
    if (rest != 0) {
        unsigned char top = static_cast<unsigned char>(0xff << (8 - rest));
        if ((addr->s6_addr[whole] & top) != (mask->s6_addr[whole] & top))
            return 0;
    }
    return 1;
}

int is_applicable_mask(const struct addrinfo *node, const struct addrinfo *mask, int bits)
{
    // Addresses of different families never match, whatever the length.
    if (node == nullptr || mask == nullptr || node->ai_addr == nullptr || mask->ai_addr == nullptr ||
        node->ai_family != mask->ai_family)
        return 0;
    if (node->ai_family == AF_INET)
        return ismaskedv4ip(v4addr(node->ai_addr), v4addr(mask->ai_addr), bits);
    if (node->ai_family == AF_INET6)
        return ismaskedv6ip(v6addr(node->ai_addr), v6addr(mask->ai_addr), bits);
    return 0;
}

void push_to_top(struct addrinfo *node, struct addrinfo **head)
{
    if (node == nullptr || head == nullptr || *head == node)
        return;
    // The node is unlinked and put in front while the others keep their order: moving C in A, B, C
    // gives C, A, B. A node that is not in the list changes nothing. A canonical name stays on the
    // node that held it.
    for (struct addrinfo *p = *head; p != nullptr; p = p->ai_next) {
        if (p->ai_next == node) {
            p->ai_next = node->ai_next;
            node->ai_next = *head;
            *head = node;
            return;
        }
    }
}

int hqy_reorderaddrinfobymask(struct addrinfo **head, const char *text)
{
    if (head == nullptr || text == nullptr)
        return 0;
    // IPv6 masks count here too, so each word goes through the platform's parser.
    for (struct addrinfo *node = *head; node != nullptr; node = node->ai_next) {
        bool hit = anyWord(text, [node](char *word) {
            unsigned char bits = 0;
            if (getmaskbits(word, &bits) != 0)
                return false;
            struct addrinfo *parsed = parseNumeric(word);
            if (parsed == nullptr)
                return false;
            bool found = false;
            // getaddrinfo can return several nodes for one numeric address, so each is tried. The
            // parsed list is freed before returning, whether or not one matched.
            for (struct addrinfo *m = parsed; m != nullptr && !found; m = m->ai_next)
                found = is_applicable_mask(node, m, bits) != 0;
            freeaddrinfo(parsed);
            return found;
        });
        if (hit) {
            // Moving the node changes its ai_next, so the walk has to end here.
            push_to_top(node, head);
            return 1;
        }
    }
    return 0;
}

int hqy_reorderaddrinfobymask2(struct addrinfo **head, const ip_mask_list *list)
{
    if (list == nullptr)
        return 3;
    if (head == nullptr)
        return 0;
    for (struct addrinfo *node = *head; node != nullptr; node = node->ai_next) {
        for (int i = 0; i < list->count; i++) {
            // A temporary node wraps the stored mask so that is_applicable_mask serves both forms.
            // It only reads the address, which makes the const_cast harmless. Lists from
            // hqy_init_ip_mask_list hold IPv4 masks only, so IPv6 nodes match none of them.
            struct addrinfo m;
            memset(&m, 0, sizeof(m));
            m.ai_family = list->items[i].addr.ss_family;
            m.ai_addr = reinterpret_cast<struct sockaddr *>(const_cast<sockaddr_storage *>(&list->items[i].addr));
            if (is_applicable_mask(node, &m, list->items[i].bits)) {
                push_to_top(node, head);
                return 1;
            }
        }
    }
    return countNodes(*head) == 1 ? 2 : 0;
}

int hqy_reorderaddrlistbymask(struct hostent *h, const char *text)
{
    if (text == nullptr)
        return 3;
    return frontFirstMatch(h, [text](auto match) { return anyTextMask(text, match); });
}

int hqy_reorderaddrlistbymask2(struct hostent *h, const ip_mask_list *list)
{
    if (list == nullptr)
        return 3;
    return frontFirstMatch(h, [list](auto match) {
        for (int k = 0; k < list->count; k++)
            if (match(list->items[k]))
                return true;
        return false;
    });
}

struct addrinfo **hqy_reorderByOptions(struct addrinfo **head, int options)
{
    if (head == nullptr)
        return nullptr;
    int v4 = ipv4enabled(), v6 = ipv6enabled();
    // When just one of the two calls returns 1, that family leads and options is ignored.
    // Otherwise bit 0 of options decides: set puts IPv6 first, clear IPv4.
    int first;
    if (v4 == 1 && v6 != 1)
        first = AF_INET;
    else if (v6 == 1 && v4 != 1)
        first = AF_INET6;
    else
        first = (options & 1) ? AF_INET6 : AF_INET;
    int second = first == AF_INET ? AF_INET6 : AF_INET;

    // By convention the canonical name sits on the first node, and either reordering may have
    // moved that node back, so a copy is taken for the new front.
    char *canon = nullptr;
    for (struct addrinfo *p = *head; p != nullptr && canon == nullptr; p = p->ai_next)
        if (p->ai_canonname != nullptr)
            canon = strdup(p->ai_canonname);

    // Three chains are built by relinking the nodes: leading family, other family, anything else.
    // Each tail points at the link to fill next, so order within a group is kept: 4a, 6a, 4b, 6b
    // with IPv6 first becomes 6a, 6b, 4a, 4b.
    struct addrinfo *groups[3] = {nullptr, nullptr, nullptr};
    struct addrinfo **tails[3] = {&groups[0], &groups[1], &groups[2]};
    for (struct addrinfo *p = *head, *next; p != nullptr; p = next) {
        next = p->ai_next;
        int g = p->ai_family == first ? 0 : p->ai_family == second ? 1 : 2;
        p->ai_next = nullptr;
        *tails[g] = p;
        tails[g] = &p->ai_next;
    }
    struct addrinfo *result = nullptr, **tail = &result;
    for (int g = 0; g < 3; g++) {
        if (groups[g] != nullptr) {
            *tail = groups[g];
            tail = tails[g];
        }
    }
    *tail = nullptr;

    if (canon != nullptr && result != nullptr) {
        // The new front may already own a name, which is freed before being replaced. Names in the
        // list must therefore come from malloc.
        free(result->ai_canonname);
        result->ai_canonname = canon;
    } else {
        free(canon);
    }
    *head = result;
    return head;
}

struct hostent *hqy_gethostbynameex(const char *name, const char *text)
{
    // gethostbyname returns storage of the C library that a later call may overwrite, and the
    // reordering happens in that storage. The caller must not free it.
    return name != nullptr ? reorderFound(gethostbyname(name), ByText{text}) : nullptr;
}

struct hostent *hqy_gethostbynameex2(const char *name, const ip_mask_list *list)
{
    return name != nullptr ? reorderFound(gethostbyname(name), ByList{list}) : nullptr;
}

struct hostent *hqy_gethostbyaddrex(const void *addr, int len, int type, const char *text)
{
    return reorderFound(gethostbyaddr(addr, static_cast<socklen_t>(len), type), ByText{text});
}

struct hostent *hqy_gethostbyaddrex2(const void *addr, int len, int type, const ip_mask_list *list)
{
    return reorderFound(gethostbyaddr(addr, static_cast<socklen_t>(len), type), ByList{list});
}

int hqy_gethostbyname_r(const char *name, struct hostent *rec, char *buf, int buflen, struct hostent **out,
                        int *herr, const char *text)
{
    return gethostbynameReordered(name, rec, buf, buflen, out, herr, ByText{text});
}

int hqy_gethostbyname_r2(const char *name, struct hostent *rec, char *buf, int buflen, struct hostent **out,
                         int *herr, const ip_mask_list *list)
{
    return gethostbynameReordered(name, rec, buf, buflen, out, herr, ByList{list});
}

int hqy_getaddrinfoex(const char *host, const char *service, const struct addrinfo *hints,
                      struct addrinfo **out, const char *text, int options)
{
    return getaddrinfoReordered(host, service, hints, out, options, ByText{text});
}

int hqy_getaddrinfoex2(const char *host, const char *service, const struct addrinfo *hints,
                       struct addrinfo **out, const ip_mask_list *list, int options)
{
    return getaddrinfoReordered(host, service, hints, out, options, ByList{list});
}

// Results of the hqy_getaddrinfoex calls come from resolver(), so they are released through it too
// and not with the platform's freeaddrinfo.
void hqy_freeaddrinfo(struct addrinfo *list) { kiv::ns::resolver().freeaddrinfo(list); }

// The port becomes the service text; the masks and options reorder the result.
int my_getaddrinfoex_(const char *host, int port, int flags, int family, int socktype,
                      struct addrinfo **result, const char *masks, int options)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_flags = flags;
    hints.ai_family = family;
    hints.ai_socktype = socktype;
    char service[16];
    // A negative port means no service: the buffer stays unset and null is passed below. Port 0 is
    // passed on as the text "0".
    if (port >= 0)
        snprintf(service, sizeof(service), "%d", port);
    return hqy_getaddrinfoex(host, port >= 0 ? service : nullptr, &hints, result, masks, options);
}

}
