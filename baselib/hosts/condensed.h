// Condensed host-name patterns: a prefix, one bracketed list of numbers and ranges and
// an optional suffix stand for a group of hosts (node[1-10,15]). Validation, name
// counts and expansion into heap lists of heap names that the caller owns.
#pragma once

extern "C" {

// Set to 55 by the expanders when memory runs out (or to the validation's result code
// when a pattern is refused); the entry points copy it into their result code.
extern int myerr;

// Character class of the validation table: "," 0, "-" 1, "[" 2, "]" 3, digit 4,
// other 5, end of text 6, ":" 7.
int getIndex(int c);

// Number of names the pattern stands for (1 for a plain name); -1 with the result code
// (341..349) and vqerrno (139..147).
int checkHostPattern_ext(const char *pattern, int *resultCode);

// Appends the names of a one-group pattern to the list of the previous call (a new
// list when *count is 0); with numberOnly the names are the numbers alone. Null with
// *count 0 when the pattern is refused or memory runs out (the list is released).
char **expandCondensedHostName(const char *pattern, int *count, int numberOnly);
// Same into the caller's list; 0, or -1 with the list released, *list null, *count 0.
int expandCondensedHostName_r(const char *pattern, int *count, char ***list);

// text with more appended, grown (or made for a null text); null on failure with text
// unchanged, myerr 55 and vqerrno 98.
char *mycat(char *text, const char *more);

// Expands an expression with any number of bracket groups into single names appended
// to *list (*listCount entries); total grows by the names that reach the list, and
// *count plus total may not pass limit. With singleRange every group but the last is
// expanded and the patterns that remain are listed. The list, or null with the result
// code set (the caller releases the list).
char **condensed_parser(const char *expr, int *count, int limit, int *resultCode, int *total,
                        char ***list, int *listCount, int singleRange);

// Expands an expression with any number of groups, appending to the list of the previous
// call (a new list when *count is 0). The list with the new count, or null with *count 0,
// the whole list released and the result code and vqerrno set.
char **expandCondensedHosts_ext(const char *expr, int *count, int limit, int *resultCode);
// Like expandCondensedHosts_ext, but leaves the last group of every name condensed.
char **convert_multi_to_single_range(const char *expr, int *count, int limit, int *resultCode);
// Expands a pattern of at most one group into the caller's list; 0, or -1.
int expandCondensedHosts_ext_r(const char *pattern, int *count, int limit, int *resultCode,
                               char ***list);
}
