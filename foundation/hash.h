// String-keyed chained hash tables.
//
// Keys are copied into the table; values are the caller's opaque pointers, untouched
// unless a freeing call is told otherwise. Duplicate keys are kept: install never
// looks for an existing entry. A bucket is a list_t whose entries are newest at the
// front, oldest at the tail; lookups see the oldest entry of a key, hashrm removes
// the newest. Tables take no lock: their owner serialises access. Entries and bucket
// heads come from one process-wide node pool (a leaf lock, taken only while the
// library runs thread-safe) that grows 10240 nodes at a time.
#pragma once

#include "foundation/list.h"

extern "C" {

// One entry, laid out as a list element.
typedef struct hash_ent_t {
    struct list_t *forw;
    struct list_t *back;
    char *key;    // owned copy
    void *value;  // the caller's
} hash_ent_t;

typedef struct hash_t {
    int size;      // number of buckets, always an entry of the prime table
    int count;     // number of entries
    int rehashes;  // number of times the table has grown
    int host;      // 1 for tables made by hashmake_host; kept when the table grows
    list_t **h;    // size buckets, each null or a list head named "ulist"
    int (*compare)(const char *entryKey, const char *key);  // 0 means equal
    int (*hash)(const char *key, int size);                  // bucket index
} hash_t;

// Walk cursor, owned by the caller.
typedef struct hash_walk_t {
    int index;       // current bucket
    list_t *entry;   // next entry to visit; null at the start of a bucket
    hash_t *table;
} hash_walk_t;

typedef struct hash_stats_t {
    int size;
    int count;
    int collisions;  // sum of (entries - 1) over buckets holding more than one
    int used;        // buckets that have a head
    int rehashes;
} hash_stats_t;

// When set, returning a node to a pool holding more than 10240 frees 10240 of them.
extern int enableHashEulerRelease;

// A new empty table with the first prime at or above size buckets, the string hash
// and strcmp. Running out of memory aborts.
hash_t *hashmake(int size);

// hashmake with the host-name hash and comparison: case-insensitive, a short name
// equal to its qualified forms.
hash_t *hashmake_host(int size);

// Adds an entry under a copy of key (growing the table first when it is 90% full);
// returns value. Running out of memory aborts.
void *hashinstall(hash_t *T, const char *key, void *value);

// The value of the oldest entry with key; null for a null table or an absent key.
void *hashlookup(hash_t *T, const char *key);

// The bucket that holds an entry with key, or null.
list_t *hashlookup2(hash_t *T, const char *key);

// Removes the newest entry with key and returns its value; null when absent.
void *hashrm(hash_t *T, const char *key);

// Removes the oldest entry of the lowest non-empty bucket and returns its value;
// its key is copied into key (at most len - 1 characters, always terminated) when
// a buffer with a positive length is given. Null for a null or empty table.
void *hashpop2(hash_t *T, char *key, int len);
void *hashpop(hash_t *T);

// Removes every entry (keys freed, values untouched); the bucket heads stay.
void hashempty(hash_t *T);

// Free every entry and the table; hashfree passes each value to fn (free when fn is
// null), hashreffree leaves the values alone. A null table is ignored.
void hashfree(hash_t *T, void (*fn)(void *));
void hashreffree(hash_t *T);

// Walks the values bucket by bucket, oldest to newest inside a bucket. Removing the
// entry just returned is safe. hashwalk3 with check set ends the walk (null) when the
// cursor's next entry is no longer in its bucket. The key is copied as for hashpop2.
hash_t *hashwalkstart(hash_t *T, hash_walk_t *w);
void *hashwalk(hash_walk_t *w);
void *hashwalk2(hash_walk_t *w, char *key, int len);
void *hashwalk3(hash_walk_t *w, char *key, int len, int check);
void hashwalkend(hash_walk_t *w);

// Fills and returns the one process-wide statistics record.
hash_stats_t *hashstats(hash_t *T);

}  // extern "C"

namespace kiv {
// Bucket counts, ascending.
inline constexpr int primes[] = {
    13, 31, 53, 101, 293, 691, 941, 1427, 2153, 2953, 3769, 4637, 5483, 6337, 7237,
    8167, 9049, 9931, 10891, 11897, 12791, 13729, 14737, 15647, 16649, 17609, 18553,
    19609, 20627, 21599, 22613, 23599, 24571, 25643, 26683, 27739, 28687, 29753, 30841,
    31883, 32887, 33851, 34897, 36007, 37013, 38119, 39181, 40231, 41333, 42331, 43399,
    44501, 45587, 46687, 47779, 48859, 49921, 51043, 52067, 53171, 54319, 55381, 56473,
    57467, 58543, 59617, 60761, 61933, 63073, 64151, 65323, 66449, 67499, 68669, 69857,
    70949, 71983, 73061, 74231, 75353, 76493, 77587, 78779, 79873, 80989, 82039, 83227,
    84391, 85531, 86689, 87793, 89051, 90073, 91249, 92387, 93479, 94603, 95717, 96851,
    98081, 99223, 111697, 123377, 135193, 147011, 158909, 171077, 183119, 195197,
    200003, 312371, 453659, 532159, 652261, 773393, 868531, 978727, 1000003, 1556003,
    2000003, 4000093, 8000099, 16000097, 1437356741, 2147483647,
};
// Tables never grow past this many buckets; their chains lengthen instead.
constexpr int kHashMaxGrowth = 16000097;

// First prime at or above n; the last prime when n is larger than all.
int primesz(int n);
int hashstring(const char *key, int size);
int hashstringhost(const char *key, int size);
// 1 when a and b name the same host, else 0.
int equalhost2(const char *a, const char *b);
// Moves every entry into primesz(n) buckets (never more than kHashMaxGrowth); false,
// table unchanged, when that would not make the table larger.
bool rehash(hash_t *T, int n);
// Take a node from the hash-entry pool (null when a refill fails) / give one back.
void *hash_euler();
void hash_efree(void *node);
// Number of nodes on the hash-entry pool's free list.
int hashPoolFree();
}  // namespace kiv
