// The base library's error number: one process-wide code that a base-library call sets
// together with its -1 or null result.
#pragma once

extern "C" {
extern int vqerrno;
}
