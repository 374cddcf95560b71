/*
 * Keeps a bit array that grows on demand when a bit is added and treats everything outside its
 * words as clear. One range check, inSet, stands before each read, change and removal, so only
 * vqAddBit can meet a bit outside the words and enlarge them.
 */
#include "baselib/bitset.h"

#include <cstdlib>
#include <cstring>

#include "baselib/vqerrno.h"

namespace {

bool inSet(const VQBitSet *set, int bit)
{
    return set != nullptr && bit >= 0 && unsigned(bit) / 32 < set->wordCount;
}

unsigned mask(int bit) { return 1u << (unsigned(bit) % 32); }

}  // namespace

extern "C" {

VQBitSet *newVQBitSet(int n)
{
    unsigned long bits = n < 1 ? 2048ul : static_cast<unsigned long>(n);
    auto *set = static_cast<VQBitSet *>(calloc(1, sizeof(VQBitSet)));
    if (set == nullptr) {
        vqerrno = 23;
        return nullptr;
    }
    set->wordCount = static_cast<unsigned>((bits + 31) / 32);
    set->words = static_cast<unsigned *>(calloc(set->wordCount, sizeof(unsigned)));
    if (set->words == nullptr) {
        free(set);
        vqerrno = 23;
        return nullptr;
    }
    return set;
}

void freeVQBitSet(VQBitSet *set)
{
    if (set == nullptr)
        return;
    free(set->words);
    free(set);
}

int vqBitIsSet(const VQBitSet *set, int bit)
{
    if (!inSet(set, bit))
        return 0;
    // The result is a mask, so callers must test it against 0: bit 5 yields 32, and bit 31 yields
    // a negative number.
    return static_cast<int>(set->words[unsigned(bit) / 32] & mask(bit));
}

int vqAddBit(VQBitSet *set, int bit)
{
    if (set == nullptr || bit < 0)
        return -1;
    if (!inSet(set, bit)) {
        // Bit 64 sits in word 2 and gives (64 + 31) / 32 + 2 = 4 words, one to spare.
        unsigned grown = static_cast<unsigned>((static_cast<unsigned long>(bit) + 31) / 32 + 2);
        auto *words = static_cast<unsigned *>(realloc(set->words, grown * sizeof(unsigned)));
        if (words == nullptr) {
            vqerrno = 23;
            return -1;
        }
        // realloc leaves the added words undefined, so they are cleared before wordCount makes
        // them readable.
        memset(words + set->wordCount, 0, (grown - set->wordCount) * sizeof(unsigned));
        set->words = words;
        set->wordCount = grown;
    }
    set->words[unsigned(bit) / 32] |= mask(bit);
    return 0;
}

void vqRemoveBit(VQBitSet *set, int bit)
{
    if (inSet(set, bit))
        set->words[unsigned(bit) / 32] &= ~mask(bit);
}

void vqZeroBitSet(VQBitSet *set)
{
    if (set != nullptr && set->words != nullptr)
        memset(set->words, 0, set->wordCount * sizeof(unsigned));
}

}
