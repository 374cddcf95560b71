// Host-name range expressions: a name prefix and a bracketed list of values or
// ranges, all numbers or all single letters, such as node[1-64] or rack[a-d].
#pragma once

extern "C" {

int checkRangeSyntax(const char *expr);
// 0 numeric, 1 one letter, -1 invalid; trailing white space is removed in place.
int chkRangeField(char *bound);
int nodeInAlphaNumericRange(const char *name, const char *expr);
// The next name of expr after the one in buf (buf empty: the first), written into
// buf, which holds 1025 bytes; null when there is none or it would not fit.
char *nextAlphaNumericRange(char *buf, const char *expr);
// The next word of *cursor in a process-wide buffer, or null.
char *my_getNextWordSet(char **cursor, const char *set);
int charInSet(char c, const char *set);

}
