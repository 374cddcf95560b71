// Internal pieces of the daemon core shared by its modules and reached by tests.
#pragma once

#include <sys/types.h>

#include <memory>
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
// The descriptor that becomes readable when a master-daemon event is queued (-1
// when it could not be made); counting it up, and taking the count back.
int eventWakeFd();
void wakeMainLoop();
void drainMainLoopWake();
// One pass of the main loop (exit request, housekeeping, poll, clients, events).
void mainLoopPass();
// Forgets the housekeeping times, so that every task runs at the next pass.
void resetHouseKeeping();

// Drops the log-on context, the subscription and the waiting requests of a socket.
void forgetSocket(int sock);

// The decision ids (borrowed, each once) that the allocation holds on the hosts of
// a pending-release table.
std::vector<char *> heldDecisions(const char *allocId, hash_t *hosts);
// The decision ids (borrowed) the entries of a pending-release table hold themselves.
std::vector<char *> entryDecisions(hash_t *hosts);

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

// The service's allocated host of that name, or null.
wub_allocatedHost_t *hostOf(wub_service_t *service, const char *name);

// True while the instance is on the service's list: a recount can end a
// deallocation, which frees every instance of the service.
bool listed(const wub_service_t *service, const wub_serviceInstance_t *instance);

// Settles the container terminations of a closed batch, one queued holder per
// result (endResult is dak_endchunk's result): a refused one goes on the kill list;
// one already gone makes up its end while slots are held, else the holder is cut
// loose and freed. A failed batch (but 119) or a wrong number of results puts every
// queued holder on the kill list.
void settleTerminations(int endResult, dak_chunkret_t **rets, int count, const char *fn);

// Ends a batch of container starts and settles their results; 119 (no batch open)
// settles nothing.
void endStartBatch(wub_service_t *service, dak_handle_t *handle);

// The host attributes of a multi-dimensional grant or recovery entry, by host name,
// as the instance builder reads them: the first time a host is met among the
// decisions it takes the next attribute record. The values stay the message's.
class MdAttributes {
public:
    MdAttributes(kiv_allocreply_md *g)
    {
        int next = 0;
        for (int i = 0; i < g->decisionCount; i++) {
            kiv_decision_md *d = g->decisions[i];
            if (d == nullptr || d->hostName == nullptr || find(d->hostName) != nullptr)
                continue;
            auto e = std::make_unique<Entry>();
            e->host = d->hostName;
            kiv_hostattr_md *from = next < g->hostAttrCount && g->hostAttrs != nullptr ? g->hostAttrs[next] : nullptr;
            next++;
            for (int k = 0; from != nullptr && k < from->attributeCount; k++)
                if (from->attributes[k] != nullptr)
                    e->list.push_back(dak_attribute{from->attributes[k]->name, from->attributes[k]->value});
            e->rec.count = static_cast<int>(e->list.size());
            e->rec.attrs = e->list.empty() ? nullptr : e->list.data();
            entries_.push_back(std::move(e));
        }
    }
    dak_hostattr *of(const char *host)
    {
        dak_hostattr *a = find(host);
        return a != nullptr ? a : &none_;
    }

private:
    struct Entry {
        std::string host;
        std::vector<dak_attribute> list;
        dak_hostattr rec{};
    };
    dak_hostattr *find(const char *host)
    {
        for (auto &e : entries_)
            if (e->host == host)
                return &e->rec;
        return nullptr;
    }
    std::vector<std::unique_ptr<Entry>> entries_;
    dak_hostattr none_{};
};

}  // namespace kiv::server
