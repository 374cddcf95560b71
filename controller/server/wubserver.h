// Internal pieces of the daemon core shared by its modules and reached by tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "client/dakconsumer.h"
#include "client/dakrbac.h"
#include "controller/server/wub.h"

namespace kiv::server {

// The parent's process id read at start; the parent is gone once getppid() differs.
extern pid_t parentPid;

// The version line of -V and of the start-up log.
const char *versionBanner();

// The poll time-out of the next pass: 0 while events wait or their queue is busy,
// else 2000 ms.
int pollTimeout();
// One pass of the main loop (exit request, housekeeping, poll, clients, events).
void mainLoopPass();
// Forgets the housekeeping times, so that every task runs at the next pass.
void resetHouseKeeping();

// Drops the log-on context and the subscription of a socket.
void forgetSocket(int sock);

// The decision ids (borrowed, each once) that the allocation holds on the hosts of
// a pending-release table.
std::vector<char *> heldDecisions(const char *allocId, hash_t *hosts);

// The handler of a client request code; null for an unknown code.
using RequestHandler = void (*)(XDR *xdrs, chanRecord *chan, struct header *hdr);
RequestHandler requestHandler(int operation);

// The master-daemon calls of the permission checks, replaceable by tests; the
// library's own functions by default.
struct RbacCalls {
    int (*isAllowedArray)(dak_handle_t *, dak_rbacreq *, int, char **, const char *, int *) = dak_isallowed_array;
    int (*permissions4User)(dak_handle_t *, kiv_rbac_user *, kiv_rbac_assignedpermissions *) =
        kiv_getpermissions4user;
    int (*roles4Users)(dak_handle_t *, kiv_rbac_user *, kiv_rbac_role_assignments *, int) = kiv_getrbacroles4users;
    int (*userList)(dak_handle_t *, dak_user **) = dak_userlist;
};
extern RbacCalls rbac;

// The reply of a request whose answer is its header alone: the request's operation
// plus one with the status. 0, or -1 when it could not be queued.
int replyStatus(chanRecord *chan, const struct header *request, int status);

// The event plug-in specification that points the SNMP plug-in at the WEBGUI
// instance's host; empty when the host holds a character of the specification's
// syntax or the text would not fit its 1024 bytes.
std::string webguiPluginSpec(const char *eventPlugin, const char *host, const char *mibsDir, int port);

// True while the instance is on the service's list: a recount can end a
// deallocation, which frees every instance of the service.
bool listed(const wub_service_t *service, const wub_serviceInstance_t *instance);

}  // namespace kiv::server
