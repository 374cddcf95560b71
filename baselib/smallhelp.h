// Small exported helpers of the base library: a password read from the terminal
// without echo, a command line split into an argument vector, closing a file through
// its pointer variable, clearing the dynamic-debug variables, removing characters
// from a text and whether a count fits into whole blocks. None keeps state.
#pragma once

#include <cstdio>

extern "C" {

// One word of at most 256 characters from standard input, echo off meanwhile, into
// buf (at least 257 bytes; left as it was when the input ends first). 0, or -1 when
// the terminal settings cannot be read, changed or restored.
int readPassword(char *buf);

// A new null-ended argument vector: the program name (when given), then the
// arguments of the line, which is rewritten in place (quotes and backslashes removed,
// each argument ended by a NUL) and which the elements point into. The caller frees
// the vector only. Null when memory runs out.
char **parseCommandArgs(const char *progName, char *line);

// Closes *fp and nulls it: fclose's result, with vqerrno 69 when negative; 0 with
// vqerrno 100 when *fp is null.
int FCLOSEUP(FILE **fp);

char *getExeFileName(char *name);

// Sets each of the DYN_DBG_ variables that is present to the empty text.
void cleanDynDbgEnv(void);

// A new text without any character of the set; null when nothing is left or memory
// runs out. The caller frees it.
char *trimCharInStr(const char *text, const char *set);

// One entry of matchNBlock2's array: the first field is not read here.
typedef struct nBlockEntry {
    void *ref;
    int blockSize;
} nBlockEntry;

// 1 when count fits into the whole blocks of the capacity (always for block size 1).
int nBlockExist(int count, int capacity, int blockSize);
// 1 when count fits for the block size of at least one of the n entries.
int matchNBlock2(int count, int capacity, int n, const nBlockEntry *entries);

}
