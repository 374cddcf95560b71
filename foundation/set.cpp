/*
 * Stores a set of non-negative integers as single bits in a heap array that is extended on demand.
 * Each operation turns the bit number into a word index and a mask within that word. Only addset
 * grows the array when the index lies beyond it; testset and rmset treat such a bit as absent. A
 * set owns its array, so dupset copies the words and delset frees both blocks.
 */
#include "foundation/set.h"

#include <cstdlib>
#include <cstring>

#include "foundation/check.h"

namespace {

constexpr int kDefaultWords = 8;
constexpr int kBitsPerWord = 32;

unsigned int maskOf(int bit)
{
    // The 1 is unsigned so that position 31 can be masked too; bit 37 gives 1u << 5 = 32.
    return 1u << (bit % kBitsPerWord);
}

// Grows the array to exactly `words` words; the new words are clear.
void enlarge(set_t *S, int words)
{
    S->map = static_cast<int *>(realloc(S->map, sizeof(int) * static_cast<size_t>(words)));
    KIV_CHECK(S->map);
    // realloc leaves the added words undefined. The old count marks where they begin, so it is
    // raised only afterwards.
    memset(S->map + S->words, 0, sizeof(int) * static_cast<size_t>(words - S->words));
    S->words = words;
}

}  // namespace

extern "C" {

set_t *newset(int words)
{
    if (words <= 0)
        words = kDefaultWords;
    auto *S = static_cast<set_t *>(calloc(1, sizeof(set_t)));
    KIV_CHECK(S);
    S->map = static_cast<int *>(calloc(static_cast<size_t>(words), sizeof(int)));
    KIV_CHECK(S->map);
    S->words = words;
    return S;
}

int addset(set_t *S, int bit)
{
    if (S == nullptr || bit < 0)
        return -1;
    int word = bit / kBitsPerWord;
    // Bit 70 falls in word 2, so a set of two words grows to three.
    if (word >= S->words)
        enlarge(S, word + 1);
    S->map[word] = static_cast<int>(static_cast<unsigned int>(S->map[word]) | maskOf(bit));
    S->tally++;
    return 0;
}

set_t *rmset(set_t *S, int bit)
{
    if (S == nullptr || bit < 0 || bit / kBitsPerWord >= S->words)
        return S;
    int word = bit / kBitsPerWord;
    S->map[word] = static_cast<int>(static_cast<unsigned int>(S->map[word]) & ~maskOf(bit));
    S->tally--;
    return S;
}

int testset(set_t *S, int bit)
{
    if (S == nullptr || bit < 0 || bit / kBitsPerWord >= S->words)
        return 0;
    return static_cast<int>(static_cast<unsigned int>(S->map[bit / kBitsPerWord]) & maskOf(bit));
}

set_t *dupset(set_t *S)
{
    if (S == nullptr)
        return nullptr;
    auto *S2 = static_cast<set_t *>(calloc(1, sizeof(set_t)));
    KIV_CHECK(S2);
    S2->map = static_cast<int *>(malloc(sizeof(int) * static_cast<size_t>(S->words)));
    KIV_CHECK(S2->map);
    memcpy(S2->map, S->map, sizeof(int) * static_cast<size_t>(S->words));
    S2->words = S->words;
    S2->tally = S->tally;
    return S2;
}

void delset(set_t *S)
{
    if (S == nullptr)
        return;
    free(S->map);
    free(S);
}

}  // extern "C"
