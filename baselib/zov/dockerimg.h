// Container-image switches of the load-information client: whether zov reports the
// images of its hosts (learnt from the master's reply), and an update interval the
// library only keeps for its callers.
#pragma once

extern "C" {

int vq_setDockerImgXDRFlag(int value);
int vq_zovReportDockerImg(void);
int vq_setDockerImgUpdInterval(int value);
int vq_getDockerImgUpdInterval(void);

}
