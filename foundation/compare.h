// Comparisons: search in a sorted array of strings, and doubles compared with a
// tolerance (the requirement language compares resource values this way).
#pragma once

extern "C" {

// Index of key in the n strings of array, or -1. The array must be sorted by first
// character as a signed byte, then by strcmp (strcmp order for ASCII strings).
int binsearch(int n, const char *const *array, const char *key);

// 0 when |a - b| <= tolerance, else 1 when a > b and -1 otherwise (also when either
// is not a number).
int doublecmpr(double a, double b, double tolerance);

}  // extern "C"
