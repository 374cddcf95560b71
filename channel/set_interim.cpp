// Stand-in for the foundation's bit set; see set_interim.h. Not exported.
#include "channel/set_interim.h"

#ifdef KIV_CHANNEL_SET_INTERIM

#include <cstdlib>
#include <cstring>

#include "foundation/check.h"

extern "C" {

// Keeps a set of non-negative integers as bits in a zeroed word array that addset grows on demand,
// while rmset and testset treat bits beyond it as absent. A size of 0 or less gives 8 words, bits
// 0 to 255.
set_t *newset(int words)
{
    if (words <= 0)
        words = 8;
    set_t *s = static_cast<set_t *>(calloc(1, sizeof(set_t)));
    KIV_CHECK(s);
    s->map = static_cast<int *>(calloc(static_cast<size_t>(words), sizeof(int)));
    KIV_CHECK(s->map);
    s->words = words;
    return s;
}

int addset(set_t *s, int bit)
{
    KIV_CHECK(s && bit >= 0);
    int need = bit / 32 + 1;
    if (need > s->words) {
        int *m = static_cast<int *>(realloc(s->map, static_cast<size_t>(need) * sizeof(int)));
        KIV_CHECK(m);
        // realloc leaves the added words undefined; without this, testset could report bits nobody
        // added.
        memset(m + s->words, 0, static_cast<size_t>(need - s->words) * sizeof(int));
        s->map = m;
        s->words = need;
    }
    s->map[bit / 32] |= static_cast<int>(1u << (bit % 32));
    s->tally++;
    return 0;
}

set_t *rmset(set_t *s, int bit)
{
    if (s != nullptr && bit >= 0 && bit / 32 < s->words) {
        s->map[bit / 32] &= ~static_cast<int>(1u << (bit % 32));
        s->tally--;
    }
    return s;
}

int testset(set_t *s, int bit)
{
    if (s == nullptr || bit < 0 || bit / 32 >= s->words)
        return 0;
    // The result is the masked word, not 1: bit 5 gives 32 and bit 31 a negative number, so
    // compare it with 0.
    return s->map[bit / 32] & static_cast<int>(1u << (bit % 32));
}

void delset(set_t *s)
{
    if (s == nullptr)
        return;
    free(s->map);
    free(s);
}

}  // extern "C"

#endif
