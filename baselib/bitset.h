// A growable set of small non-negative integers as a bit array: bit b in word b / 32
// at position b % 32 (0 the least significant). Bits beyond the words read as clear.
#pragma once

extern "C" {

typedef struct VQBitSet {
    unsigned int *words;     // owned
    unsigned int wordCount;
} VQBitSet;

// Room for n bits ((n + 31) / 32 words), 2048 for n < 1; null with vqerrno 23.
VQBitSet *newVQBitSet(int n);
void freeVQBitSet(VQBitSet *set);
// The bit's mask value within its word (not 1) when set; 0 when clear, beyond the
// set, negative or for a null set.
int vqBitIsSet(const VQBitSet *set, int bit);
// Sets the bit, growing the set to (bit + 31) / 32 + 2 words when it lies beyond;
// 0, or -1 for a null set or a negative bit, or with vqerrno 23 (set unchanged).
int vqAddBit(VQBitSet *set, int bit);
void vqRemoveBit(VQBitSet *set, int bit);
// Clears every bit, keeping the size.
void vqZeroBitSet(VQBitSet *set);

}
