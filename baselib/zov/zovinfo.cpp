/*
 * Fetches the names of the cluster and the master host through callZov_ and keeps both in static
 * buffers. getname_ does the work: a cluster-name request decodes into the caller's buffer, while
 * other codes decode into masterRec, resolve the host and point the MASTER and TCP slots at it.
 * vq_getclustername reuses its buffer once filled, whereas vq_getmastername asks again on each
 * call.
 */
#include "baselib/zov/zovinfo.h"

#include <cstring>

#include "baselib/baselog.h"
#include "baselib/chan/basechan.h"
#include "baselib/params.h"
#include "baselib/vqerrno.h"
#include "baselib/xdr/basexdr.h"
#include "baselib/zov/dockerimg.h"
#include "baselib/zov/zovclient.h"
#include "baselib/zov/zovstate.h"
#include "foundation/baselogclass.h"
#include "nameservice/hostcache.h"
#include "nameservice/lookup.h"
#include "nameservice/sockaddr.h"

using kiv::baselc::LC_TRACE;

namespace {

char clName[ZOV_CLUSTER_NAME_LEN];
char master[ZOV_MASTER_NAME_LEN];

void entering(const char *fn)
{
    if (logclass & LC_TRACE)
        vq_syslog(7, "%s: Entering this routine...", fn);
}

}  // namespace

extern "C" {

int getname_(int reqCode, char *buf, int capacity)
{
    using namespace kiv::zov;
    if (initenv_(nullptr, nullptr) < 0)
        return -1;
    entering("getname_");
    if (buf == nullptr || capacity < 1) {
        vqerrno = 3;
        return -1;
    }
    if (reqCode == ZOV_CLUSTER_NAME) {
        stringLen s{buf, capacity - 1};
        return callZov_(reqCode, nullptr, nullptr, &s, plainCodecOf<stringLen, xdr_stringLen>,
                        nullptr, _LOCAL, nullptr) < 0
                   ? -1
                   : 0;
    }
    KIVHeader hdr{};
    if (callZov_(reqCode, nullptr, nullptr, &masterRec,
                 codecOf<masterInfo, xdr_masterInfo>, nullptr, _LOCAL, &hdr)
        < 0)
        return -1;
    if (reqCode == ZOV_MASTER_INFO)
        vq_setDockerImgXDRFlag(hdr.reserved0);
    struct addrinfo *ai = ns_getAddrinfoByName_(masterRec.hostName);
    if (ai == nullptr) {
        vqerrno = 4;
        return -1;
    }
    // Connections still open to a former master are closed before the slots change, or later
    // requests would go on reaching the old host.
    if (sockaddr_cmpaddr(ai->ai_addr, slot(ZOV_MASTER)) != 0) {
        closeSlot(ZOV_MASTER);
        closeSlot(ZOV_TCP);
    }
    setSlotAddr(ZOV_MASTER, ai->ai_addr);
    setSlotAddr(ZOV_TCP, ai->ai_addr, ntohs(masterRec.portno));
    st.masterKnown = 1;
    ns_freeaddrinfo(ai);
    // strncpy adds no terminator when the name fills the buffer; the next line does.
    strncpy(buf, masterRec.hostName, static_cast<size_t>(capacity));
    buf[capacity - 1] = '\0';
    return 0;
}

char *vq_getclustername(void)
{
    entering("vq_getclustername");
    if (clName[0] == '\0' && getname_(ZOV_CLUSTER_NAME, clName, ZOV_CLUSTER_NAME_LEN) < 0) {
        clName[0] = '\0';
        return nullptr;
    }
    return clName;
}

char *vq_getmastername(void)
{
    entering("vq_getmastername");
    int cc;
    // The multicast switch is meant for this one request, so it goes back to 0 whether or not the
    // request succeeds.
    if (vq_isCallZovUdpOptimize()) {
        callZovUdpEnforceMulticast_(1);
        cc = getname_(ZOV_MASTER_INFO, master, ZOV_MASTER_NAME_LEN);
        callZovUdpEnforceMulticast_(0);
    } else {
        cc = getname_(ZOV_MASTER_INFO, master, ZOV_MASTER_NAME_LEN);
    }
    return cc < 0 ? nullptr : master;
}

}  // extern "C"
