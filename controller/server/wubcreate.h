// Changing the set of services and their limits at run time: create (0), update
// (22) and remove (6) of a definition, what a running service accepts of a new
// definition, and the instance-limit request (32). Main thread only.
#pragma once

#include <rpc/xdr.h>

#include "client/dakcontainer.h"
#include "client/libdak.h"
#include "controller/server/wub.h"
#include "controller/server/wubsrvgrp.h"
#include "wire/md.h"

extern "C" {

// Accepted-change bits of checkDynamicReconfig, and the update handler's own bit.
#define WUB_RECONF_RESREQ 0x1        // the classic ResourceRequirement changed
#define WUB_RECONF_ENV 0x2           // an activity's environment changed
#define WUB_RECONF_DEFINED_RESREQ 0x4  // the ResourceRequirement of a DEFINED service changed

// Request handlers; a null channel gets no reply.
void do_createService(XDR *xdrs, chanRecord *chan, struct header *hdr);
void do_updateService(XDR *xdrs, chanRecord *chan, struct header *hdr);
void do_removeService(XDR *xdrs, chanRecord *chan, struct header *hdr);
void do_configService(XDR *xdrs, chanRecord *chan, struct header *hdr);

// Moves the definition records of a freshly read record into a registered service
// (the registered one keeps its name, state, allocation, instances and flags); the
// moved members are cleared in newRecord, which the caller frees.
void moveServiceConfiguration(wub_service_t *service, wub_service_t *newRecord);
// Pushes the activities' control-group limits (change bit 1) to the containers of
// the service's instances: 0, the master's error of the last failing container,
// or -2 when an instance's host is no longer in the allocation.
int modifyServiceInstances(wub_service_t *service, int changedFlags);

// 0 when the running service may take the new definition, 35 when it may not, 1
// when a record is missing; *accepted gets the WUB_RECONF_* bits of the accepted
// changes.
int checkDynamicReconfig(wub_service_t *oldService, wub_service_t *newService, int *accepted);
// Null-safe comparison: 0 both null, 1 only b null, -1 only a null, else strcmp.
int wubstrcmp_(const char *a, const char *b);
// 0 when both lists hold the same names in any order, else 1.
int affinityChanged(int countA, char **namesA, int countB, char **namesB);
// 0 when two control-group limit records are equal, else 1.
int cgroupChanged(const dak_cgroups *oldLimits, const dak_cgroups *newLimits);
// 0 when two scheduling-property records are equal (metrics in any order), else 1.
int mdsPropertiesChanged(const mds_properties *oldProps, const mds_properties *newProps);

// Marks (toStop 1) the instances to stop so that the service keeps maxInstances:
// the indexes named first, then FINISH or ERROR instances. 0, or -1 with *status
// 2, 101 or 102. *stopped (when not null) gets the chosen indexes as "%d," each,
// built only while the audit log is on; the caller frees it.
int PrestopInstanceByMaxInstance(wub_service_t *service, int maxInstances, char **indexes, int indexCount,
                                 int *status, char **stopped);

}  // extern "C"

namespace kiv::server {

// The master-daemon calls of these handlers, replaceable by tests.
struct ChangeCalls {
    int (*verifyResreq)(dak_handle_t *, const char *) = dak_verifyresreq;
    int (*modifyContainer)(dak_handle_t *, dak_container_modify_req *) = dak_modifyContainer;
};
extern ChangeCalls changeCalls;

// The instance definition of a new definition that takes the place of an old one
// on a running service: the first with the same host type; null when there is
// none. Both the check of what a running service accepts and the update's search
// for changed container limits pair activities this way.
const wub_service_instance_def *pairedInstanceDef(const wub_service_instance_def *oldDef,
                                                  const wub_service_context *fresh);

// Writes newRecord's definition to "<service's definition file>.bak" and moves it
// over the definition file (service and newRecord may be one record). 0, 23 when it
// cannot be written (the file as it was) or 9 when it cannot be moved; logged
// under fn.
int replaceDefinitionFile(wub_service_t *service, wub_service_t *newRecord, const char *fn);

// Creates and updates whose definition check waits between two slot-size questions
// to the master (3000 ms each, as the blocking check would) are kept aside, so that
// the main loop serves every other client meanwhile; each is answered when its
// check ends.
// The milliseconds of a monotonic clock the waits are measured on; tests replace it.
extern long long (*waitClockMs)();
// Reads again every waiting request whose wait is over (answering it, or keeping it
// for its next wait); drops those whose connection went away.
void runWaitingRequests();
// The poll time-out, shortened so that the pass ends when the next wait is over.
int waitingPollTimeout(int timeoutMs);
// The number of requests waiting.
int waitingRequests();
// Drops the waiting requests of a socket whose connection ended.
void dropWaitingRequests(int sock);

}  // namespace kiv::server
