#include "foundation/spare.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace kiv {

namespace {

std::recursive_mutex gSpareMutex;
int gSpare = -1;
struct stat gSpareStat {};

// Whether the held number still is the descriptor taken for it: a start-up that
// closes every inherited descriptor may have closed it and handed the number on.
bool held()
{
    struct stat now {};
    return gSpare >= 0 && fstat(gSpare, &now) == 0 && now.st_dev == gSpareStat.st_dev
        && now.st_ino == gSpareStat.st_ino;
}

void take()
{
    if (held())
        return;
    int err = errno;
    // An object of its own, so that no other descriptor can pass for it.
    gSpare = memfd_create("kiv-spare", MFD_CLOEXEC);
    if (gSpare >= 0 && fstat(gSpare, &gSpareStat) != 0) {
        close(gSpare);
        gSpare = -1;
    }
    errno = err;
}

}  // namespace

SpareDescriptor::SpareDescriptor(bool wait) : owned_(true)
{
    if (wait)
        gSpareMutex.lock();
    else
        owned_ = gSpareMutex.try_lock();
    if (owned_)
        take();
}

SpareDescriptor::~SpareDescriptor()
{
    if (!owned_)
        return;
    take();
    gSpareMutex.unlock();
}

bool SpareDescriptor::give()
{
    if (!owned_ || !held())
        return false;
    close(gSpare);
    gSpare = -1;
    return true;
}

bool outOfDescriptors()
{
    return errno == EMFILE || errno == ENFILE;
}

}  // namespace kiv
