// Number checks, bounded conversions and text helpers of the base library.
// Conversions answer a fixed sentinel instead of failing; callers compare against it.
// Nothing here logs; a null text has length 0.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Number checks: 1 or 0, the argument unchanged.
// strtod reads the whole text and -FLT_MAX < value <= FLT_MAX.
int isanumber_(const char *text);
// Decimal digits only, fitting a signed 64-bit integer.
int islongint_(const char *text);
// Non-empty and decimal digits only.
int isdigitstr_(const char *text);
// Digits and at most one point; the empty (or null) text passes.
int isfloatstr_(const char *text);
// 1 when strtol reads the whole text (leading white space and a sign allowed) without
// a range error and the value lies in -2147483646 .. 2147483647.
int isint_(const char *text);

// The 64-bit integer that begins the text; 0 for none, a range error or a value
// below -9223372036854775806.
int64_t atoi64_(const char *text);
// The value when isint_ accepts the text and lower < value < upper, else INT_MAX.
int my_atoi(const char *text, int upper, int lower);
// The value when the text is digits only and lower < value < upper, else INT64_MAX.
int64_t my_atoll(const char *text, int64_t upper, int64_t lower);
// The value as float when isanumber_ accepts it and lower < value < upper, else
// 2147483648.0, or 2^63 when the upper bound is at least 2^63.
float my_atof(const char *text, float upper, float lower);
// The value when isanumber_ accepts it and it is not negative, else 0.
float my_strtopf(const char *text);
double my_strtodf(const char *text);
// "low-high": stores both ports when both halves are integers (a high port above
// 65535 as 0); otherwise leaves the outputs untouched.
void parseTuvoPortRange(const char *text, unsigned short *low, unsigned short *high);
// Clock ticks per second, asked once.
int getTicksPerSec(void);

char *strToLower_(char *text);
void upperStr(const char *source, char *destination);
// strncpy that always terminates within n bytes.
char *mystrncpy(char *destination, const char *source, size_t n);
// 0 when the source fits in n bytes; else -1 with the destination emptied.
int sstrncpy(char *destination, const char *source, size_t n);
// 0 when the formatted text fits; else -1 with the buffer emptied.
int ssnprintf(char *buffer, int n, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// The length when below n; -1 for null or a text of n characters or more.
int sstrnlen(const char *text, int n);
// Appends formatted text inside n bytes; -1 when it was cut or did not start.
int snprintfcat(char *buffer, int n, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// Appends inside n bytes; -1 when cut (byte n-1 then NUL) or not possible.
int vq_strcat(char *buffer, size_t n, const char *text);
// The heap text with the text appended (enlarged), a copy of the text for a null heap
// text; the old heap text unchanged when the text is null or memory runs out.
char *vq_appendstring(char *heapText, const char *text);
// 1 or 0; -1 when either argument is null.
int endswith(const char *text, const char *suffix);
int startswith(const char *text, const char *prefix);

void *myrealloc(void *pointer, size_t size);
// Null for a zero count.
void *safe_calloc(size_t count, size_t size);
// Zeroes bytes start .. end (both inclusive) of the buffer.
void setZero(int start, int end, char *buffer);

// Index of the first non-null entry equal to the text among the first n, or -1.
int indexof(char **array, int n, const char *text);
int in_array(const char *text, char **array, int n);
// As in_array, the scan stopping at the first null entry.
int repeatedName(const char *text, char **array, int n);
// Frees the entries and the array; the caller's pointer and count become null and 0.
void free_strArray(char ***array, int *count);
// Releases each of the first n records with the function, then the array; returns n.
int freeObjectArray(int n, void **array, size_t size, void (*release)(void *));

}
