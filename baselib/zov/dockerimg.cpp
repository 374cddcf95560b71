#include "baselib/zov/dockerimg.h"

namespace {
int dockerImgXDRFlag = 0;
int dockerImgUpdInterval = 0;
}  // namespace

extern "C" {

// Bit 0 of the master's reply flags tells whether zov reports images.
int vq_setDockerImgXDRFlag(int value)
{
    dockerImgXDRFlag = value & 1;
    return value;
}

int vq_zovReportDockerImg(void)
{
    return dockerImgXDRFlag;
}

int vq_setDockerImgUpdInterval(int value)
{
    dockerImgUpdInterval = value;
    return value;
}

int vq_getDockerImgUpdInterval(void)
{
    return dockerImgUpdInterval;
}

}
