// Record files: text files of records, one record per logical line, plain or
// gzip-compressed. A logical line continues over a line end that follows a backslash
// (except on "#" comment lines); string fields are written in double quotes with the
// quotes doubled and a backslash before every newline, so any text survives a round
// trip. Failures are reported through the library error number (dak_errno).
#pragma once

#include <zlib.h>

#include <cstdio>

extern "C" {

// One open record file. A handle is used by one thread at a time.
typedef struct DLogHandle {
    char *name;        // the path the file was opened with (owned copy)
    FILE *fp;          // stream of a plain file; callers may write formatted text to it
    int fd;            // descriptor of a plain file, used for reading
    int version;       // record-file version; 4 when the handle is made
    char *buf;         // read buffer
    int bufSize;       // its size
    int bufLen;        // bytes in it
    int bufPos;        // read position in it
    int lineNum;       // line ends consumed so far
    char *line;        // the current logical line (also the quoted-field writer's output)
    int lineSize;      // size of the line buffer
    int compressed;    // 1 for a gzip-compressed file
    gzFile gzfp;       // gzip stream of a compressed file
} DLogHandle;

// Opens path with mode "r" or "w" (plain or through gzip) and makes a handle; null
// with library error 1 (missing argument), 31 (cannot open) or 2 (no memory).
// Mode "w" never follows a symbolic link at path.
DLogHandle *dak_opendlog(const char *path, const char *mode, int bufferSize);
DLogHandle *dak_gzopendlog(const char *path, const char *mode, int bufferSize);

// A handle without a file: a read buffer of bufferSize bytes (32768 when below 1), a
// 1024-byte line buffer, version 4 and a copy of path; null with library error 2.
DLogHandle *newDLogHandle(const char *path, int bufferSize);
void freeDLogHandle(DLogHandle *h);

// Closes the file and frees the handle, whatever the outcome. 0; -1 with library
// error 1 for a missing handle; on a close failure library error 31 and -1 (plain) or
// the compression library's code (gzip).
int dak_closedlog(DLogHandle *h);

// The next logical line, without its final line end, held in the handle until the
// next call; null at the end (library error 34) or on failure (1, 2, 31).
char *dak_readlogline(DLogHandle *h);

// Writes one quoted field: a blank, a double quote, the text quoted, a double quote.
// A null text is written as an empty field. 0, or -1 with library error 1, 2 or 31.
int dak_writeQStr(DLogHandle *h, const char *text);

// Writes text to the file; the result of fputs or gzputs.
int dak_puts(const char *text, DLogHandle *h);

// Decodes the first quoted field of text into out (which holds as many characters as
// text); the number of characters consumed up to and including the closing quote, or
// -1 when there is no field or it is not closed.
int dak_stripQStr(const char *text, char *out);

// Decodes the quoted field at *cursor into buffer, moves the cursor past it and
// returns a new copy (the caller frees it); null with library error 33 (malformed,
// cursor unmoved), 2 (no memory) or 1 (missing argument).
char *dak_extractQStr(char **cursor, char *buffer);

// Blanks outside double-quoted stretches; 0 for a null line.
int countItemsForPersistentRecord(const char *line);

// Any version but 2 is returned as is. For 2 the first call with a non-empty line
// decides for the whole process: 2 when the line ends in a double quote, else 1.
int decideContainerRecordVersion(int version, const char *line);

}
