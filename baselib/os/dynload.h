// The dynamic loader as the base library uses it (the identity library, the ICU
// binding).
#pragma once

extern "C" {

// Opens a shared library with lazy binding and global symbols; null when the path does
// not exist (the loader is then not asked) or the loader refuses it.
void *soOpen_(const char *path);
void *soSym_(void *handle, const char *symbol);
// Closes a handle; null does nothing.
void soClose_(void *handle);
// The loader's last error text, or null.
char *soError_(void);

}
