// Number checks and bounded conversions of the base library. Conversions answer a
// fixed sentinel instead of failing; callers compare against it.
#pragma once

extern "C" {

// 1 when strtol reads the whole text (leading white space and a sign allowed) without
// a range error and the value lies in -2147483646 .. 2147483647.
int isint_(const char *text);
// The value when isint_ accepts the text and lower < value < upper, else INT_MAX.
int my_atoi(const char *text, int upper, int lower);

}
