// Renewal of the controller's service credential: both master-daemon handles log off
// and on again, and every service that needs the credential gets the renewed one
// into its instances' environment. Any failure ends the daemon.
#include "controller/model/wubservice.h"
#include "controller/server/wub.h"
#include "foundation/libsyslog.h"

extern "C" {

int logoffdak(wub_t *ctx)
{
    if (ctx == nullptr || ctx->dakHandle == nullptr || ctx->dakHandleMD == nullptr)
        return -1;
    if (dak_logoff(ctx->dakHandle) != 0)
        return 1;
    return dak_logoff(ctx->dakHandleMD) != 0 ? 1 : 0;
}

int checkServiceCred(int arg)
{
    static const char fn[] = "checkServiceCred()";
    if (wub == nullptr || wub->serviceCredential == nullptr)
        return arg;
    if (logoffdak(wub) != 0) {
        dak_syslog(3, "%s: call dak_logoff() failed <%s>", fn, dak_strerror(dak_errno));
        wubexit(101);
    }
    if (logondak(wub) != 0) {
        dak_syslog(3, "%s: call dak_logon() failed <%s>", fn, dak_strerror(dak_errno));
        wubexit(101);
    }
    list_t *l = wub->serviceList;
    for (auto *s = reinterpret_cast<wub_service_t *>(l->forw); s != reinterpret_cast<wub_service_t *>(l); s = s->forw)
        if (updatecred(s, wub->serviceCredential) != 0) {
            dak_syslog(3, "%s: call updatecred() failed", fn);
            wubexit(101);
        }
    return arg;
}

}  // extern "C"
