// Decisions of the base library's socket code taken from the configuration: whether
// client sockets use privileged source ports, and the IPv6 switch. Privileged source
// ports are a binding option only; nothing accepts them as proof of a peer's identity.
#pragma once

extern "C" {

// Set while the administration command runs.
extern int vqadminCalled;
void setVqadminUsed(void);
// 1 when the administration command runs as root (real user): a privileged port is
// then used although non-privileged ports are configured.
int overrideNonPriPortsSetting(void);
void setEnforcePPort(void);
// 1 when privileged ports are enforced and the real user is root.
int enforcePPort(void);
// 1 when client sockets use non-privileged ports: KIV_SIMPLIFIED_HUV "Y", or
// QRM_NON_PRIVILEGED_PORTS unset or "Y" (a warning for any value but "Y" or "N");
// decided on the first call and kept.
int nonPrivilegedPorts(void);

int isEnableSupport4IPv6(void);
// Sets the IPv6 switch from KIV_/QRM_ENABLE_SUPPORT_IPV6 (the kiv side first when
// kivEnabled) and hands it to the address utilities.
void setEnableSupport4IPv6(void);

}

namespace kiv::base {
// Forgets the kept decisions and flags (tests).
void resetPortSwitches();
}  // namespace kiv::base
