// Privileged-port decisions and the IPv6 switch.
#include "baselib/portsw.h"

#include <strings.h>
#include <unistd.h>

#include "baselib/baselog.h"
#include "baselib/os/i18n.h"
#include "baselib/params.h"
#include "foundation/baselogclass.h"
#include "nameservice/sockaddr.h"

using namespace kiv::baselc;

namespace {
int enforceFlag = 0;
// -1 means undecided; 0 or 1 is the kept answer, so nonPrivilegedPorts() reads the configuration
// once and then repeats it until resetPortSwitches() runs.
int nonPrivDecision = -1;
int ipv6Switch = 0;

bool yes(const char *v)
{
    return v != nullptr && strcasecmp(v, "Y") == 0;
}
}  // namespace

namespace kiv::base {
void resetPortSwitches()
{
    vqadminCalled = 0;
    enforceFlag = 0;
    nonPrivDecision = -1;
    ipv6Switch = 0;
}
}  // namespace kiv::base

extern "C" {

int vqadminCalled = 0;

void setVqadminUsed(void)
{
    vqadminCalled = 1;
}

int overrideNonPriPortsSetting(void)
{
    // The real user id counts, so a process whose effective id alone is root gets 0.
    return vqadminCalled != 0 && getuid() == 0 ? 1 : 0;
}

void setEnforcePPort(void)
{
    enforceFlag = 1;
}

int enforcePPort(void)
{
    return enforceFlag != 0 && getuid() == 0 ? 1 : 0;
}

int nonPrivilegedPorts(void)
{
    static const char *fn = "nonPrivilegedPorts()";
    if (nonPrivDecision >= 0)
        return nonPrivDecision;
    const char *v = kiv::genParam(kiv::gp::QRM_NON_PRIVILEGED_PORTS);
    // Tested before QRM_NON_PRIVILEGED_PORTS, so "Y" here wins even when that key says "N".
    if (yes(kiv::genParam(kiv::gp::KIV_SIMPLIFIED_HUV))) {
        nonPrivDecision = 1;
        if (logclass & LC_TRACE)
            vq_syslog(7, "%s: QRM will use non-privileged ports to communicate", fn);
    } else if (v == nullptr) {
        nonPrivDecision = 1;
    } else if (yes(v)) {
        nonPrivDecision = 1;
        if (logclass & LC_COMM)
            vq_syslog(7, "%s: QRM will use non-privileged ports to communicate", fn);
    } else if (strcasecmp(v, "N") == 0) {
        nonPrivDecision = 0;
        if (logclass & LC_COMM)
            vq_syslog(7, "%s: QRM will use privileged ports to communicate", fn);
    } else {
        // An invalid value acts like an unset one. As the decision is kept, the warning appears
        // once and not at every socket.
        nonPrivDecision = 1;
        vq_syslog(4, _i18n_msg_get(vq_catd, 23, 5701, "%s: QRM_NON_PRIVILEGED_PORTS has invalid value."),
                  fn);
    }
    return nonPrivDecision;
}

int isEnableSupport4IPv6(void)
{
    return ipv6Switch;
}

void setEnableSupport4IPv6(void)
{
    const char *kivValue = kiv::genParam(kiv::gp::KIV_ENABLE_SUPPORT_IPV6);
    const char *qrmValue = kiv::genParam(kiv::gp::QRM_ENABLE_SUPPORT_IPV6);
    // The second key is used just when the preferred one is unset: with kivEnabled, a kiv value
    // "N" beats a qrm value "Y".
    const char *v = kivEnabled ? (kivValue != nullptr ? kivValue : qrmValue)
                               : (qrmValue != nullptr ? qrmValue : kivValue);
    // The first letter decides, so "yes" switches IPv6 on, whereas yes() above accepts nothing
    // longer than "Y" or "y".
    ipv6Switch = v != nullptr && (v[0] == 'y' || v[0] == 'Y') ? 1 : 0;
    controlSupport4IPv6(ipv6Switch);
}

}
