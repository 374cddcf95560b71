#include "foundation/hash.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "foundation/libstate.h"
#include "foundation/check.h"
#include "foundation/libthread.h"
#include "foundation/link.h"

extern "C" {
int enableHashEulerRelease = 0;
}

namespace {

constexpr int kHashPoolStep = 10240;

// A pool node is big enough for a bucket head and for an entry; on the free list it
// is chained through next.
union HashNode {
    list_t head;
    hash_ent_t ent;
    HashNode *next;
};

HashNode *hashPool;
int hashPoolCount;
pthread_mutex_t hash_mutex;
int hashMutexCreated;

// Holds hash_mutex for a scope, but only while the library runs thread-safe.
class PoolLock {
public:
    PoolLock() : locked_(dak_threadsafe(&hashMutexCreated, &hash_mutex) != 0)
    {
        if (locked_)
            dak_mutex_lock(&hash_mutex);
    }
    ~PoolLock()
    {
        if (locked_)
            dak_mutex_unlock(&hash_mutex);
    }
    PoolLock(const PoolLock &) = delete;
    PoolLock &operator=(const PoolLock &) = delete;

private:
    bool locked_;
};

// Refills the empty pool. When an allocation fails the nodes of this refill are freed
// again and the pool stays empty. Called with the lock held.
bool refill()
{
    for (int i = 0; i < kHashPoolStep; i++) {
        auto *node = static_cast<HashNode *>(kiv::poolNodeAlloc(1, sizeof(HashNode)));
        if (node == nullptr) {
            while (hashPool != nullptr) {
                HashNode *n = hashPool;
                hashPool = n->next;
                free(n);
            }
            hashPoolCount = 0;
            return false;
        }
        node->next = hashPool;
        hashPool = node;
        hashPoolCount++;
    }
    return true;
}

int compareString(const char *entryKey, const char *key)
{
    return std::strcmp(entryKey, key);
}

int compareHost(const char *entryKey, const char *key)
{
    return kiv::equalhost2(entryKey, key) ? 0 : -1;
}

inline char lowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// One step of the string hash; each byte counts as a sign-extended signed char.
inline void hashStep(uint64_t &h, char c)
{
    h = (h << 4) + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(c)));
    uint64_t g = h & 0xF0000000u;
    if (g != 0)
        h ^= g >> 24;
    h &= ~g;
}

// Copies at most len - 1 characters of key into buf, always terminated.
void copyKey(char *buf, int len, const char *key)
{
    if (buf == nullptr || len <= 0)
        return;
    size_t n = std::min(std::strlen(key), static_cast<size_t>(len - 1));
    std::memcpy(buf, key, n);
    buf[n] = '\0';
}

hash_ent_t *asEnt(void *p)
{
    return static_cast<hash_ent_t *>(p);
}

// The bucket key falls into, or null when that bucket has no head yet.
list_t *bucketOf(hash_t *T, const char *key)
{
    return T->h[T->hash(key, T->size)];
}

// The entry stored under key and its bucket, or null. Equal keys may stand in one
// bucket more than once (an install never replaces, and host keys compare as host
// names), so the direction matters: look-ups see the oldest entry, removal takes the
// newest. A bucket holds its newest entry at the front, its oldest at the back.
hash_ent_t *findEntry(hash_t *T, const char *key, bool newestFirst, list_t **bucket)
{
    if (T == nullptr || key == nullptr)
        return nullptr;
    list_t *L = bucketOf(T, key);
    if (L == nullptr)
        return nullptr;
    for (list_t *p = newestFirst ? L->forw : L->back; p != L; p = newestFirst ? p->forw : p->back) {
        if (T->compare(asEnt(p)->key, key) == 0) {
            *bucket = L;
            return asEnt(p);
        }
    }
    return nullptr;
}

// Calls fn on the head of every bucket that has one.
template <class Fn>
void forEachBucket(hash_t *T, Fn fn)
{
    for (int i = 0; i < T->size; i++)
        if (T->h[i] != nullptr)
            fn(T->h[i]);
}

// Unlinks e from its bucket and returns its value; the key copy is freed and the
// node goes back to the pool.
void *dropEntry(hash_t *T, list_t *bucket, hash_ent_t *e)
{
    listrm(bucket, e);
    void *value = e->value;
    free(e->key);
    kiv::hash_efree(e);
    T->count--;
    return value;
}

// Frees every entry of T, passing each value to fn when release is set, then the
// bucket heads, the bucket array and the table.
void destroy(hash_t *T, bool release, void (*fn)(void *))
{
    forEachBucket(T, [release, fn](list_t *L) {
        void *p;
        while ((p = listpop(L)) != nullptr) {
            hash_ent_t *e = asEnt(p);
            if (release) {
                if (fn != nullptr)
                    fn(e->value);
                else
                    free(e->value);
            }
            free(e->key);
            kiv::hash_efree(e);
        }
        listfree4hash(L);
        kiv::hash_efree(L);
    });
    free(T->h);
    free(T);
}

hash_stats_t gStats;

}  // namespace

namespace kiv {

int primesz(int n)
{
    for (int p : primes)
        if (p >= n)
            return p;
    return primes[std::size(primes) - 1];
}

int hashstring(const char *key, int size)
{
    uint64_t h = 0;
    for (const char *p = key; *p != '\0'; p++)
        hashStep(h, *p);
    return static_cast<int>(h % static_cast<uint64_t>(size));
}

// Hashes the name before the first "." without case, so a short host name and its
// qualified forms meet in one bucket; after a "." a port that follows a ":" is
// hashed as well.
int hashstringhost(const char *key, int size)
{
    uint64_t h = 0;
    const char *p = key;
    for (; *p != '\0' && *p != '.'; p++)
        hashStep(h, lowerAscii(*p));
    if (*p == '.') {
        const char *colon = std::strchr(p, ':');
        if (colon != nullptr)
            for (const char *q = colon + 1; *q != '\0'; q++)
                hashStep(h, *q);
    }
    return static_cast<int>(h % static_cast<uint64_t>(size));
}

int equalhost2(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr || *a == '\0' || *b == '\0')
        return 0;
    size_t n = std::min(std::strlen(a), std::strlen(b));
    for (size_t i = 0; i < n; i++)
        if (lowerAscii(a[i]) != lowerAscii(b[i]))
            return 0;
    auto ends = [](char c) { return c == '\0' || c == '.'; };
    return ends(a[n]) && ends(b[n]) ? 1 : 0;
}

// The entries move to their new buckets as they are, oldest first, so entries that
// meet in one bucket keep their relative order. Growth stops at kHashMaxGrowth: the
// next prime would ask for gigabytes of buckets.
bool rehash(hash_t *T, int n)
{
    int size = std::min(primesz(n), kHashMaxGrowth);
    if (size <= T->size)
        return false;
    auto **L = static_cast<list_t **>(calloc(static_cast<size_t>(size), sizeof(list_t *)));
    KIV_CHECK(L);
    int count = 0;
    forEachBucket(T, [T, L, size, &count](list_t *old) {
        void *p;
        while ((p = listpop(old)) != nullptr) {
            hash_ent_t *e = asEnt(p);
            int index = T->hash(e->key, size);
            if (L[index] == nullptr)
                L[index] = listmake4hash("ulist", hash_euler());
            listenque(L[index], e);
            count++;
        }
        listfree4hash(old);
        hash_efree(old);
    });
    free(T->h);
    T->h = L;
    T->size = size;
    T->count = count;
    return true;
}

void *hash_euler()
{
    PoolLock lock;
    if (hashPool == nullptr && !refill())
        return nullptr;
    HashNode *node = hashPool;
    hashPool = node->next;
    hashPoolCount--;
    std::memset(node, 0, sizeof(*node));
    return node;
}

void hash_efree(void *node)
{
    if (node == nullptr)
        return;
    PoolLock lock;
    auto *n = static_cast<HashNode *>(node);
    n->next = hashPool;
    hashPool = n;
    hashPoolCount++;
    if (enableHashEulerRelease && hashPoolCount > kHashPoolStep) {
        for (int i = 0; i < kHashPoolStep; i++) {
            HashNode *f = hashPool;
            hashPool = f->next;
            free(f);
        }
        hashPoolCount -= kHashPoolStep;
    }
}

int hashPoolFree()
{
    PoolLock lock;
    return hashPoolCount;
}

}  // namespace kiv

extern "C" {

hash_t *hashmake(int size)
{
    auto *T = static_cast<hash_t *>(calloc(1, sizeof(hash_t)));
    KIV_CHECK(T);
    T->size = kiv::primesz(size);
    T->h = static_cast<list_t **>(calloc(static_cast<size_t>(T->size), sizeof(list_t *)));
    KIV_CHECK(T->h);
    T->compare = compareString;
    T->hash = kiv::hashstring;
    return T;
}

hash_t *hashmake_host(int size)
{
    hash_t *T = hashmake(size);
    T->host = 1;
    T->hash = kiv::hashstringhost;
    T->compare = compareHost;
    return T;
}

void *hashinstall(hash_t *T, const char *key, void *value)
{
    KIV_CHECK(T && key);
    if (T->count >= T->size * 0.9) {
        int n = static_cast<int>(std::min<long long>(3LL * T->size, INT_MAX));
        if (kiv::rehash(T, n))
            T->rehashes++;
    }
    int index = T->hash(key, T->size);
    hash_ent_t *h2 = asEnt(kiv::hash_euler());
    KIV_CHECK(h2);
    h2->key = strdup(key);
    KIV_CHECK(h2->key);
    h2->value = value;
    if (T->h[index] == nullptr)
        T->h[index] = listmake4hash("ulist", kiv::hash_euler());
    T->count++;
    listenque(T->h[index], h2);
    return value;
}

void *hashlookup(hash_t *T, const char *key)
{
    list_t *L = nullptr;
    hash_ent_t *e = findEntry(T, key, false, &L);
    return e != nullptr ? e->value : nullptr;
}

list_t *hashlookup2(hash_t *T, const char *key)
{
    list_t *L = nullptr;
    return findEntry(T, key, false, &L) != nullptr ? L : nullptr;
}

void *hashrm(hash_t *T, const char *key)
{
    list_t *L = nullptr;
    hash_ent_t *e = findEntry(T, key, true, &L);
    return e != nullptr ? dropEntry(T, L, e) : nullptr;
}

void *hashpop2(hash_t *T, char *key, int len)
{
    if (T == nullptr || T->count == 0)
        return nullptr;
    for (int i = 0; i < T->size; i++) {
        list_t *L = T->h[i];
        if (L == nullptr || L->back == L)
            continue;
        hash_ent_t *e = asEnt(L->back);
        copyKey(key, len, e->key);
        return dropEntry(T, L, e);
    }
    return nullptr;
}

void *hashpop(hash_t *T)
{
    return hashpop2(T, nullptr, 0);
}

void hashempty(hash_t *T)
{
    if (T == nullptr || T->count == 0)
        return;
    forEachBucket(T, [T](list_t *L) {
        while (L->back != L)
            dropEntry(T, L, asEnt(L->back));
    });
    T->count = 0;
}

void hashfree(hash_t *T, void (*fn)(void *))
{
    if (T != nullptr)
        destroy(T, true, fn);
}

void hashreffree(hash_t *T)
{
    if (T != nullptr)
        destroy(T, false, nullptr);
}

hash_t *hashwalkstart(hash_t *T, hash_walk_t *w)
{
    if (w != nullptr) {
        w->index = 0;
        w->entry = nullptr;
        w->table = T;
    }
    return T;
}

void *hashwalk(hash_walk_t *w)
{
    return hashwalk3(w, nullptr, 0, 0);
}

void *hashwalk2(hash_walk_t *w, char *key, int len)
{
    return hashwalk3(w, key, len, 0);
}

// The cursor always points past the entry just returned (at the next newer entry,
// or back at the bucket head), so the caller may remove that entry.
void *hashwalk3(hash_walk_t *w, char *key, int len, int check)
{
    if (w == nullptr || w->table == nullptr)
        return nullptr;
    hash_t *T = w->table;
    if (check && w->entry != nullptr && w->index >= 0 && w->index < T->size) {
        list_t *L = T->h[w->index];
        if (L == nullptr)
            return nullptr;
        bool found = w->entry == L;
        for (list_t *p = L->forw; !found && p != L; p = p->forw)
            found = p == w->entry;
        if (!found)
            return nullptr;
    }
    while (w->index < T->size) {
        list_t *L = T->h[w->index];
        if (L == nullptr || L->back == L) {
            w->index++;
            w->entry = nullptr;
            continue;
        }
        if (w->entry == nullptr)
            w->entry = L->back;
        if (w->entry != L) {
            hash_ent_t *e = asEnt(w->entry);
            w->entry = e->back;
            copyKey(key, len, e->key);
            return e->value;
        }
        w->entry = nullptr;
        w->index++;
    }
    return nullptr;
}

void hashwalkend(hash_walk_t *w)
{
    if (w != nullptr)
        std::memset(w, 0, sizeof(*w));
}

hash_stats_t *hashstats(hash_t *T)
{
    std::memset(&gStats, 0, sizeof(gStats));
    if (T == nullptr)
        return &gStats;
    gStats.size = T->size;
    gStats.count = T->count;
    gStats.rehashes = T->rehashes;
    forEachBucket(T, [](const list_t *L) {
        gStats.used++;
        if (L->count > 1)
            gStats.collisions += L->count - 1;
    });
    return &gStats;
}

}  // extern "C"
