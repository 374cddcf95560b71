/*
 * Maps the library's system calls onto POSIX ones and sets up its process-wide state. A critical
 * section must go through critSectInit_ before it is entered or left; a null one is ignored.
 */
#include "baselib/os/osshim.h"

#include <signal.h>

#include <cstdlib>

#include "baselib/chan/basechan.h"
#include "baselib/numtext.h"
#include "baselib/params.h"
#include "baselib/vqerrno.h"

extern "C" {

int osInit_(void)
{
    static bool pending = true;
    if (!pending)
        return 0;
    clockticks = getTicksPerSec();
    if (chanInit_() != 0) {
        vqerrno = 23;
        return -1;
    }
    // Cleared last, so a failed set-up is repeated in full.
    pending = false;
    return 0;
}

const char *osPathName_(const char *path)
{
    return path;
}

const char *osHomeEnvVar_(void)
{
    return getenv("HOME");
}

char *osConvertPath_(char *path)
{
    for (int i = 0; path != nullptr && i < 4096 && path[i] != '\0'; i++) {
        if (path[i] == '\\')
            path[i] = '/';
    }
    return path;
}

void critSectInit_(critSect *section)
{
    if (section != nullptr)
        pthread_mutex_init(&section->mutex, nullptr);
}

void critSectEnter_(critSect *section)
{
    if (section != nullptr)
        pthread_mutex_lock(&section->mutex);
}

void critSectLeave_(critSect *section)
{
    if (section != nullptr)
        pthread_mutex_unlock(&section->mutex);
}

int osProcAlive_(pid_t pid)
{
    // Signal 0 delivers nothing: kill only checks the target, so a live process of another user
    // can still give -1, with EPERM.
    return kill(pid, 0) == 0 ? 0 : -1;
}

int osIsVista(void)
{
    return 0;
}

}
