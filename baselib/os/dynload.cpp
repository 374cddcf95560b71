/*
 * Wraps dlopen, dlsym, dlclose and dlerror as plain C functions.
 */
#include "baselib/os/dynload.h"

#include <dlfcn.h>
#include <sys/stat.h>

extern "C" {

void *soOpen_(const char *path)
{
    struct stat st;
    // A bare library name with no such file is refused here, without a search by the loader.
    if (path == nullptr || stat(path, &st) != 0)
        return nullptr;
    return dlopen(path, RTLD_LAZY | RTLD_GLOBAL);
}

void *soSym_(void *handle, const char *symbol)
{
    return dlsym(handle, symbol);
}

void soClose_(void *handle)
{
    if (handle != nullptr)
        dlclose(handle);
}

char *soError_(void)
{
    return dlerror();
}

}
