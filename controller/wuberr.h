// The controller error codes: reply statuses of the client protocol, results of the
// definition checks and the client library's error value, one integer space with one
// text per code.
#pragma once

extern "C" {

#define WUB_ERR_COUNT 203  // codes 0 to 202

// The texts by code, followed by one null entry. Code 0 is success (an empty text).
extern const char *const wub_errlist[WUB_ERR_COUNT + 1];

// Code of the last failed client-library call; 0 after a call that succeeded. One
// value for the whole process: threads that rely on it must serialise their calls.
extern int wuberrno;

// The constant text of a code; "Unknown KIV service controller error" outside 0 to
// 202. The caller must not free or change it.
const char *wub_strerror(int code);

// Writes "<prefix>: " (when prefix is neither null nor empty) and the text of
// wuberrno with a newline to standard error.
void wub_perror(const char *prefix);

}  // extern "C"
