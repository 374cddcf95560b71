// Sections of the base library's cluster configuration files: Begin and End lines,
// horizontal ("KEY = value" lines) and vertical (a key line naming the columns, then
// one row of values a line) section bodies read into a keyword table, skipping a
// section, checking that every section of a file is closed, and administrator lists.
//
// These are not the daemon's kiv.conf readers (foundation/conf.h): the messages and the
// value rules differ, and neither family calls the other.
//
// Every operation works on one open file (or conditional-reader handle) and a line
// counter the caller owns, printed in every message. Texts returned point into the
// buffers of the line and word readers and stay valid until the next read; none of
// this is reentrant. A malformed line or End line that is reported sets the
// environment variable QRM_CONF_WARNING to "y"; nothing here clears it.
#pragma once

#include <cstdio>

#include "baselib/condconf.h"

extern "C" {

// One keyword of a section, in a table ended by an entry whose key is null. The caller
// sets the keys; the readers fill value (owned, null until read; released when
// replaced or on failure, else released or taken over by the caller) and position (the
// key's column in a vertical section's key line, -1 when absent).
typedef struct sectionKey {
    const char *key;
    char *value;
    int position;
} sectionKey;

// Names with their user and primary group ids (-1 for a name that is no user here).
// The three arrays share one capacity, kept by the caller and doubled by putInLists.
typedef struct adminList {
    int count;
    int *uids;
    int *gids;
    char **names;  // owned texts
} adminList;

// The text after the word "begin" (any case) of the next Begin line; null at the end.
char *getBeginLine(FILE *file, int *lineNum);
// As getBeginLine, warning about each line passed over.
char *getBeginLineWarning(FILE *file, int *lineNum, const char *fileName);
// As getBeginLine over raw lines, also handing back a whole "#include" line that stands
// before the first Begin line of a file that is not itself included; a later or
// included one is refused with a message and sets *includeError. *beginSeen is the
// caller's and set at the first Begin line.
char *getBeginLineFilterInclude(FILE *file, int *lineNum, int *beginSeen, const char *fileName,
                                int isIncluded, int *includeError);
// Through a conditional-reader handle; every other line is refused with a message and
// counted in *refused. Null at the end or for a null handle.
char *getBeginLine_conf(condConf *handle, int *lineNum, int *refused);

// 1 when the line is an End line: one without the section name, or with another name,
// still ends the section, with a message naming the caller's line (*lineNum; 0 when
// null). The counter is the caller's, passed by address like every reader here.
int isSectionEnd(char *line, const char *fileName, int *lineNum, const char *section);
// Reads past the section's End line (the first End line, whatever it names).
void doSkipSection(FILE *file, int *lineNum, const char *fileName, const char *section);
void doSkipSection_conf(condConf *handle, int *lineNum, const char *fileName,
                        const char *section);
// Reads the whole file: 1 when every section is closed (or an argument is null), 0 with
// *broken a new text naming the first broken section. The file is left where the check
// stopped.
int checkSectionIntegrity(FILE *file, int *lineNum, char **broken);

// Sets each key's column from the key line: 1 when every word is a key, none twice, and
// with the exact flag every key present; 0 otherwise (positions then unusable).
int keyMatch(sectionKey *keys, const char *line, int exact);
// Releases the table's values, then stores the row's values by column ("-" an empty
// text): 0 when the row has exactly one value per matched key, else -1 with every
// value released.
int mapValues(sectionKey *keys, const char *line);
// As mapValues, keeping the blanks of a parenthesised value as written; the values
// held are set to null without being released, so the caller must have taken them.
int mapValuesNoStrip(sectionKey *keys, const char *line);
// Next value of a row: a word, or a parenthesised group without its parentheses; null
// when none is left or a group is not closed.
char *getNextValue(char **cursor);
// Reads a horizontal section from its first body line up to its End line: 0, or -1 at
// a premature end of file or, with the exact flag, when a key has no value (every value
// then released).
int readHvalues(sectionKey *keys, char *firstLine, FILE *file, const char *fileName,
                int *lineNum, int exact, const char *section);
// Index of the keyword in the table (any case), or -1.
int LiC_checkKeywords(sectionKey *keys, const char *word);
// Stores a copy of the value ("-": an empty text) under the keyword: 0, or -1 for an
// unknown keyword.
int putValue(sectionKey *keys, const char *key, const char *value);

// Appends the name unless listed already: 0 when added or ignored as a duplicate, -1
// with vqerrno 23 when memory ran out (the list is then released and empty).
int putInLists(const char *name, adminList *list, int *capacity, const char *context);
// 1 when the name is among the first count names (exact comparison).
int isInlist(char **names, const char *name, int count);

}

namespace kiv {
// Releases every value of the table and sets it to null.
void releaseKeyValues(sectionKey *keys);
}  // namespace kiv
