// Host lists whose entries may hold condensed host-name expressions.
#pragma once

extern "C" {

// The single host names of the n entries in a new heap list (*out; null entries stay
// null), condensed words expanded without a limit. 0 with *out null for n 0 or a null
// list; -1 with vqerrno (3, 23, or 139..148 with *failIdx the failing entry's index
// and *resultCode the expansion's code), nothing left allocated.
int expandHostlist(char **names, int n, char ***out, int *failIdx, int *resultCode);
}
