// Word and value readers over a text cursor: the address of a text pointer that a
// reader moves past what it took, leaving it on the first character it did not take.
// The text itself is never changed.
//
// Results of the non-reentrant readers live in buffers of the reader and stay valid
// until its next call (the enclosed-value buffers also until free4words); the caller
// copies what it keeps and never frees them. A word longer than its reader's limit
// comes back in pieces.
#pragma once

#include <cstdio>

// charInSet (1 when a character is in a set) is the name service's.
#include "nameservice/hostrange.h"

extern "C" {

// Next white-space-separated word (at most 4095 characters), or null.
char *getNextWord_(char **cursor);
// Same into the caller's buffer (size - 1 characters); null for a null buffer or size 0.
char *getNextWord_r(char **cursor, char *buffer, unsigned int size);
// Also ends at ",", "[" and "]" (at most 4607 characters); null when the next
// non-blank character is one of those, the cursor then left on it.
char *getNextWord1_(char **cursor);
// White space between "[" and "]" is dropped and does not end the word.
char *getNextWord2_(char **cursor);
char *getNextWord2_r(char **cursor, char *buffer, unsigned int size);
// The white space before the next word, then the word; null at the end of the text.
char *getNextWordNoStrip_(char **cursor);
// Next run of characters outside the set (at most 40959).
char *getNextWordSet(char **cursor, const char *set);
// Same without a limit; null with vqerrno 23 when memory runs out.
char *getNextWordSet2(char **cursor, const char *set);
// Next blank-separated string, or one enclosed by a character of the quote set
// (at most 2047 characters: the rest is the next string); null with vqerrno 126 for a
// quoted string that is unclosed, empty or only blanks.
char *getNextStr_(char **cursor, const char *quotes);

// Next value: a word, or the words between the opening and the closing character
// joined by single blanks. The closing character must end a word. Null when no word
// is left (vqerrno 0), for a malformed value (68) or when memory runs out (98, 23).
char *getNextValueQ_(char **cursor, char open, char close);
// Character by character; white space inside the enclosed text is dropped. A value
// that is not enclosed comes back with vqerrno 126.
char *getNextValueQ2_(char **cursor, char open, char close);
// As getNextValueQ_ with nested pairs of the two characters.
char *getNextValueQEx_(char **cursor, char open, char close);
// As getNextValueQ_, the white space between the words kept as written.
char *getNextValueQLong_(char **cursor, char open, char close);

int setInStr(const char *text, const char *set);
// Reads back a field written by addQStr into the output (at least as long as the
// text): the characters consumed through the closing quote, or -1.
int stripQStr(const char *text, char *output);
// Writes a blank and the text in double quotes, inner quotes doubled; 0 or -1.
int addQStr(FILE *file, const char *text);
// The text without the blanks inside square brackets; a text without "[" comes back
// as a copy the caller frees, any other result belongs to the function.
char *stripBlanksBetweenBrackets(const char *text);
// Removes every newline in place.
char *subNewLine_(char *text);
// The last occurrence of the pattern (overlapping ones count), or null.
char *reverse_strstr(const char *text, const char *pattern);

}

namespace kiv {
// White space of the POSIX locale; a byte with the high bit set never is.
inline bool isConfSpace(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
// Releases the enclosed-value buffers (free4words).
void freeValueBuffers();
}  // namespace kiv
