// Host names against the name patterns of the base library's host lists: "*" stands
// for any run of characters, a "[" starts the range part of a condensed host name.
// Comparisons are case-sensitive.
#pragma once

extern "C" {

// Prefix match up to the pattern's "[" (a "*" there matches the rest); the name must
// end, or reach "[" or "/", where the pattern part ends.
int matchName(const char *pattern, const char *name);
// Glob match with "*" as the only wildcard.
int matchNameEx(const char *pattern, const char *text);
// matchNameEx on the parts of both texts before their first "["; 0 when either part
// is empty.
int matchNameExWrap(const char *pattern, const char *name);

}
