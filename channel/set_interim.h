// The foundation's growable bit set, as the channel layer's client port set uses
// it. Until foundation/set.h is in this tree these declarations (and the
// definitions in set_interim.cpp) stand in for it; afterwards this header forwards
// to the real one and the stand-in compiles to nothing.
#pragma once

#if __has_include("foundation/set.h")
#include "foundation/set.h"
#else

extern "C" {

typedef struct set_t {
    int words;  // number of 32-bit words in map
    int *map;   // bit b in word b / 32, position b % 32
    int tally;  // +1 per addset, -1 per rmset within the array
} set_t;

set_t *newset(int words);
int addset(set_t *s, int bit);
set_t *rmset(set_t *s, int bit);
int testset(set_t *s, int bit);
void delset(set_t *s);

}  // extern "C"

#define KIV_CHANNEL_SET_INTERIM 1
#endif
