// The name rule of services and service groups, shared by the definition reader,
// the group file and the client library.
#pragma once

extern "C" {

// 1 when name is 1 to 200 characters, an ASCII letter first, then ASCII letters,
// digits or "-"; else 0 (also for null).
int isLegalServiceName(const char *name);

}  // extern "C"
