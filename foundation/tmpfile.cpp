#include "foundation/tmpfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kiv {

int createTmpFile(const char *tmpPath, mode_t mode)
{
    if (tmpPath == nullptr || *tmpPath == '\0') {
        errno = EINVAL;
        return -1;
    }
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(tmpPath, kFlags, mode);
    if (fd >= 0 || errno != EEXIST)
        return fd;
    // The name is looked at, never followed; only a plain file goes. Should something
    // else take its place between the look and the unlink, the unlink removes just a
    // name, and the exclusive create below still never writes through anything.
    struct stat st;
    if (lstat(tmpPath, &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EEXIST;
        return -1;
    }
    if (unlink(tmpPath) != 0 && errno != ENOENT)
        return -1;
    return open(tmpPath, kFlags, mode);
}

}  // namespace kiv
