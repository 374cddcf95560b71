// Text readers beneath every configuration file: logical lines (comments dropped,
// continuation lines joined, white space made blanks), words and values, and the
// sectioned format ("Begin" line, a line of column names, value lines, "End" line).
//
// White space is the space class of the POSIX locale (blank, tab, newline, vertical
// tab, form feed, carriage return); bytes from 0x80 up are never white space.
//
// Reentrant: _getNextLineC_r, _getNextWord_r, _stripSpaces_, _extendBuffer_.
// Everything else works in a buffer of its own that the next call of the same
// function reuses: one thread at a time, and copy the result before calling again.
#pragma once

#include <cstdio>

extern "C" {

// One column of a sectioned-format table. A table ends with a record whose name is
// null. column is -1 while the name is not in the column line; value is owned by
// the record (null when unset) and freed by the next _mapValues_.
struct keymap {
    const char *name;
    char *value;
    int column;
};

// Next logical line into the caller's buffer (*buf, *size), which may start as
// (null, 0) and grows by 1024 bytes as needed; the caller frees it. *lineNum, when
// given, goes up by one per newline consumed. With confFormat set, "#" starts a
// comment and a backslash joins lines (backslash-newline vanishes) or keeps the next
// character as text. Null at end of file, or on failure with the library error
// number set (1 bad arguments, 2 no memory).
char *_getNextLineC_r(FILE *fp, int *lineNum, int confFormat, char **buf, int *size);

// Grows *buf by add bytes. 0, or -1 with library error 1 (a null address) or 2
// (no memory; the old buffer is then untouched).
int _extendBuffer_(char **buf, int *size, int add);

// As _getNextLineC_r, in a buffer of the module's own. Here a backslash-newline
// becomes one blank and a backslash before any other character keeps only that
// character. lineNum is required.
char *_getNextLineC_(FILE *fp, int *lineNum, int confFormat);

// _getNextLineC_ with a line counter of its own.
char *_getNextLine2_(FILE *fp, int confFormat);

// Next physical line (at most 1023 characters) that is neither blank nor a "#"
// comment; points at its first non-blank character and keeps the trailing white
// space and newline. Null at end of file.
char *nextline_(FILE *fp);

// Next word at *line (a 40959-character word at most; a longer one is cut), with
// the cursor left on the character after the word. Null when only white space is
// left.
char *_getNextWord_(char **line);

// The same, copied into the caller's buffer, which must hold the longest word of
// the text and its terminator (size it from the text's length). Null, with the
// buffer untouched, when no word is left.
char *_getNextWord_r(char **line, char *word);

// As _getNextWord_, in a 4096-byte buffer of its own.
char *gettoken(char **line);

// Removes leading and trailing white space in place; returns s (null stays null).
char *_stripSpaces_(char *s);

// Skips to the next logical line whose first word is "begin" (any case) and returns
// the rest of that line (the section name follows). Null at end of file.
char *_getBeginLine_(FILE *fp, int *lineNum);

// 1 when the first word of line is "end" (any case), else 0. A missing or different
// section name after it is logged and still gives 1.
int _isSectionEnd_(char *line, const char *fileName, int *lineNum, const char *sectionName);

// Matches a column line against the keys (names compared ignoring case) and sets
// each key's column. 1 on a match (with exact set, only when every key has a
// column), else 0.
int _keyMatch_(struct keymap *keys, char *line, int exact);

// Stores the values of one value line into the keys by column; "-" stands for the
// empty value. 0, or -1 with every value freed.
int _mapValues_(struct keymap *keys, char *line);

// Next value at *line: a plain word, or the words of a group from the opening to
// the closing character joined by single blanks ("(a b c)" and "( a b c )" both
// give "a b c"). Null when no word is left or a group is not closed.
char *_getNextValueQ_(char **line, char open, char close);

// _getNextValueQ_ with "(" and ")".
char *_getNextValue_(char **line);

}
