#include "foundation/spare.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace kiv {

namespace {

std::mutex gSpareMutex;
int gSpare = -1;

}  // namespace

int openSpared(const std::function<int()> &open)
{
    std::lock_guard<std::mutex> hold(gSpareMutex);
    if (gSpare < 0)
        gSpare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int fd = open();
    if (fd >= 0 || (errno != EMFILE && errno != ENFILE) || gSpare < 0)
        return fd;
    close(gSpare);
    gSpare = -1;
    fd = open();
    int err = errno;
    gSpare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    errno = err;
    return fd;
}

}  // namespace kiv
