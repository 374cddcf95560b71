// Growable bit sets. Bit b lives in word b / 32 at position b % 32 (bit 0 is the least
// significant); the word array only grows, to exactly the word that holds the highest
// bit set so far. A set takes no lock; its owner serialises access.
#pragma once

extern "C" {

typedef struct set_t {
    int words;  // number of 32-bit words in map
    int *map;
    int tally;  // +1 per addset, -1 per rmset of a bit within the array
} set_t;

// A set of `words` clear words (8 when words is 0 or less). Running out of memory is
// fatal.
set_t *newset(int words);

// Sets the bit, growing the array when the bit lies beyond it; the tally rises even
// when the bit was already set. 0, or -1 for a null set or a negative bit.
int addset(set_t *S, int bit);

// Clears a bit within the array and lowers the tally; a bit beyond it (or a negative
// one) changes nothing. Returns the set.
set_t *rmset(set_t *S, int bit);

// Non-zero exactly when the bit is set: the bit's word masked with the bit. 0 for a
// bit beyond the array, a negative bit or a null set.
int testset(set_t *S, int bit);

// A new set with the same words, bits and tally; null for a null set.
set_t *dupset(set_t *S);

// Frees the array and the set; a null set is ignored.
void delset(set_t *S);

}  // extern "C"
