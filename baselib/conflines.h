// Logical-line readers of the base library's configuration files: comments, backslash
// continuation, white space and line counting, over an open file, a text in memory or
// a process-wide read-ahead buffer; the continuation splicer and the section-body
// filter of the sectioned files, and the checks of an "#include" path.
//
// With the switch on, "#" outside double quotes starts a comment and a backslash
// escapes the next character (before a newline: continuation). The counter gains one
// for every newline consumed and, in the four standard-I/O readers, one for a last
// line without a newline. A returned line lives in the reader's buffer until the next
// call of a reader that shares it, or free4words.
#pragma once

#include <cstdio>

extern "C" {

// Next logical line, empty and blank lines included; null at end of input (vqerrno
// 0) or when memory runs out (23). The raw line (tabs kept, trailing blanks kept) is
// handed out when wanted.
char *getNextLineD2_(FILE *file, int *lineNum, int sw, char **raw, int rawWanted);
char *getNextLineD_(FILE *file, int *lineNum, int sw);
// Lines made only of blanks are skipped.
char *getNextLineC_(FILE *file, int *lineNum, int sw);
char *getNextLine_(FILE *file, int sw);
// Over a text in memory; the cursor is left after what was consumed.
char *getBufNextLineD_(char **cursor, int *lineNum, int sw);
char *getBufNextLineC_(char **cursor, int *lineNum, int sw);
// Through one process-wide 32768-byte read-ahead buffer over the file's descriptor:
// one file is read to its end before another.
char *_getNextLine_(FILE *file, int *lineNum, int sw);
// The byte at the cursor (the cursor advancing), or -1 at the terminating NUL.
int getbufc(char **cursor);

// The text with its continuation lines (a backslash at the end or before a carriage
// return) joined by a blank.
char *spliceLine(char *line, FILE *file, int *lineNum);
// Next non-comment line of a section body, its comment cut off; "#include" lines are
// refused with a message and set *includeError.
char *getNextLineFilterInclude(FILE *file, int *lineNum, int sw, const char *fileName,
                               int isIncluded, int *includeError);
// The path of an "#include" directive (the cursor after the word) into a buffer of
// 4096 bytes: 1, or 0 after logging why it is refused.
int getIncludeFileName(char **cursor, char *path, const char *fileName, int lineNum);
int checkLineFeed(const char *text);
// 0 when the path is absolute and names a regular file (links followed); -1 after
// logging why not.
int checkFilePathAndPermission(const char *fileName, const char *path, int lineNum);
int isRelativePath(const char *path);
// Releases the line buffers and the enclosed-value buffers of the word readers.
int free4words(void);

}
