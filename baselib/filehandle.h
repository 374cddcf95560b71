// The handle-based file reader: a file read straight from its descriptor through the
// handle's own buffer, from an optional start offset and up to an optional limit of
// consumed bytes, as logical lines (the configuration line rules), as words or as
// raw bytes, all three mixable on one handle. NUL runs at the edges of each block
// read are skipped. The limit ends reading like the end of the file does, but
// without the end-of-file flag, so a caller can tell the two apart.
#pragma once

#include <cstdio>

extern "C" {

typedef struct fileHandler {
    char *name;          // copy of the path
    FILE *file;          // reads go to its descriptor, never through standard I/O
    int bufferSize;      // 32768 when 0 was asked
    char *buffer;
    int position;        // next byte to hand out
    int filled;          // bytes of the buffer holding data
    long startOffset;    // where reading began (0: where the file stood)
    long limit;          // at most this many bytes consumed; 0 or less: no limit
    int consumed;        // skipped NUL bytes included
    char *line;          // line buffer of _getNextLine3_
    int lineSize;
} fileHandler;

// Null for a null path or mode, a negative size, or when opening or memory fails.
fileHandler *_openfile_(const char *path, const char *mode, int bufferSize, long startOffset,
                        long limit);
void _closefile_(fileHandler *h);

// The next logical line (held in the handle until its next line read), or null at the
// end; *eof (when given) becomes 1 when that end is the file's, not the limit's.
char *_getNextLine3_(fileHandler *h, int *lineNum, int sw, int *eof);
// The next word separated by blanks, tabs and newlines (at most size - 1 characters;
// the rest of a longer word is the next word) in buf, or null.
char *getNextWord3_(fileHandler *h, char *buf, int size, int *lineNum, int *eof);
// Up to count raw bytes into dest (no NUL skipping, no limit), newlines counted; the
// number copied, 0 with *eof 1 at the end, -1 for bad arguments.
int read3_(fileHandler *h, void *dest, unsigned int count, int *lineNum, int *eof);

}
