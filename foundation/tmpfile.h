// The temporary file a writer fills beside its target before renaming it over the
// target ("<path>.tmp" and the like). Every such writer creates it through here, so
// that a name planted in a shared directory is never written through.
#pragma once

#include <sys/types.h>

namespace kiv {

// Creates tmpPath afresh for writing (O_WRONLY, close-on-exec) with the given mode
// (the umask applies as for open) and returns its descriptor. A regular file already
// there is taken for the leftover of a crash: it is unlinked and the exclusive create
// tried once more. A symbolic link, FIFO, directory or other non-regular file there
// is left as it is, and the call fails with EEXIST. Any other failure is -1 with the
// errno of the failing call.
int createTmpFile(const char *tmpPath, mode_t mode);

}  // namespace kiv
