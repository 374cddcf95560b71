// Service groups held by the controller context: their records, registration, the
// file ServiceGroups.xml, the membership changes with their checks, the services
// that depend on a group, and the dependency-cycle search over services and groups.
// Main thread only.
#pragma once

#include <cstddef>

#include <libxml/tree.h>

#include "client/dakcsmtree.h"
#include "controller/server/wub.h"
#include "controller/wubgroup.h"

extern "C" {

// ---- Records and registration ------------------------------------------------------

// Frees everything the record owns (it stays allocated); accepts null.
void wub_clear_srvgrp(wub_srvgrp_t *group);
// Clears and frees the record; accepts null.
void wub_free_srvgrp(wub_srvgrp_t *group);
// Appends the group to serviceGroupList and installs it in serviceGroups, unless its
// name is already a group or a registered service. 0 either way.
int addServiceGroup(wub_srvgrp_t *group);
// Takes the named group's name off its members' lists of groups, unregisters and
// frees it; an unknown name does nothing. 0.
int deleteServiceGroup(const char *name);

// ---- The file ServiceGroups.xml ------------------------------------------------------

// Start-up: reads <configDir>/ServiceGroups.xml when it exists (a missing file is no
// error). A file that cannot be used ends the daemon (cause 102 when memory ran out,
// else 101). 0.
int loadServiceGroups(const char *configDir);
// Parses a file name (isText 0) or the XML text itself (isText 1) and registers the
// groups it defines; a bad group is dropped, the others load. 0, or -1 when the
// document cannot be used (*outCode 2 when memory ran out).
int loadServiceGroupsDefinition(const char *source, int isText, int *outCode);
// Reads one ServiceGroup element's children into group: 0, -1 (null arguments or no
// memory) or -3 (a member is not a registered service).
int loadServiceGroupDefinition(wub_srvgrp_t *group, xmlNodePtr element);
// Rewrites ServiceGroups.xml from serviceGroupList: 0, 2 (memory ran out, nothing
// written) or 9 (writing or moving the file failed; the old file stays).
int updSrvGrpsConfFile(void);

// ---- Checks and membership changes of the group requests ----------------------------
// A refusal hands back, through *info, a new record with the group's name and the
// names at fault (the caller frees it) and sets *status; else *info is null.

// mode 0: every named service is registered (else 115); mode 1: every named service is
// a member of the request's group (else 122). 1 when valid, 0 when not.
int servicesIsValid(int mode, wub_service_group_info *request, wub_service_group_info **info, int *status);
// 1 when the members may change: every dependent is DEFINED; else 0 with 123.
int canUpdateServiceGroup(wub_srvgrp_t *group, wub_service_group_info **info, int *status);
// 1 when no service depends on the group; else 0 with 121.
int canDeleteServiceGroup(wub_srvgrp_t *group, wub_service_group_info **info, int *status);
// Adds the named services that are not members yet: 0, or -1 with 124 when one of them
// would close a dependency ring (the members stay as they were).
int addServiceToServiceGroup(wub_service_group_info *request, wub_service_group_info **info, int *status);
// Replaces the members by the named services: 0, or -1 with 124 as above.
int updateServiceInGroup(wub_service_group_info *request, wub_service_group_info **info, int *status);
// Removes the named members, or every member when none is named. 0.
int removeServicesFromServiceGroup(wub_service_group_info *request);

// ---- Reports and dependents -----------------------------------------------------------

// One group's record of the group query, usage summed over the members. 0.
int fillSrvgrpInfo(wub_service_group_info *info, wub_srvgrp_t *group);
// One record per registered group in list order; 0, or -1 when memory ran out.
int fillSrvgrpReply(wub_service_group_info_reply *reply);
// Start-up: binds every conditional entry that names a registered group to it.
void fillDependentSrv2Srvgrp(void);
// After a group is created: binds the entries that name it and were not bound yet.
void fillNewDependentSrv2Srvgrp(wub_srvgrp_t *group);

// ---- Requests --------------------------------------------------------------------------

// Group query (38), create (40), modify (42), delete (44), add services (46), remove
// services (48); enable (52) and disable (54) every member of a group; enable (34)
// and disable (36) every service under a consumer.
void do_queryServiceGroups(XDR *xdrs, chanRecord *chan, struct header *hdr);
void do_addServiceGroup(XDR *xdrs, chanRecord *chan, struct header *hdr);
void do_modifyServiceGroup(XDR *xdrs, chanRecord *chan, struct header *hdr);
void do_deleteServiceGroup(XDR *xdrs, chanRecord *chan, struct header *hdr);
void do_addServiceToServiceGroup(XDR *xdrs, chanRecord *chan, struct header *hdr);
void do_removeServiceInServiceGroup(XDR *xdrs, chanRecord *chan, struct header *hdr);
void do_enableServiceInGroup(XDR *xdrs, chanRecord *chan, struct header *hdr);
void do_disableServiceInGroup(XDR *xdrs, chanRecord *chan, struct header *hdr);
void do_enableConsumerService(XDR *xdrs, chanRecord *chan, struct header *hdr);
void do_disableConsumerService(XDR *xdrs, chanRecord *chan, struct header *hdr);
// The full path ("/A/B") of the first consumer of that name in the master's consumer
// tree, depth first in document order, in a buffer valid until the next call; null
// for a name holding "/", a failed fetch or no match.
char *wub_get_consumerpath(const char *consumerName);
// Appends element's consumer to the path being built and searches below it: 1 when
// consumerName was found, 0 when not, -1 for an element without ConsumerName.
int find_consumerpath(xmlNodePtr consumerElement, const char *consumerName);

// ---- Dependency cycles ---------------------------------------------------------------

// Depth-first search from service over its conditional antecedents (services, and
// the members of groups) for a way back. start is the name of the service the search
// began at; group the group through which service was reached (null for a direct
// edge). With a visited table, a service already finished is a dead end and only a
// service on the current path closes a cycle; *culprit becomes the service at which
// the cycle closes. Without a table (and without a culprit slot) only a return to
// start ends the search. A new path text "A->B(G)->A" (the caller frees it) or null.
char *ckeckCircularDependency(wub_service_t *service, hash_t *visited, wub_service_t **culprit, const char *start,
                              const char *group);
// The start-up pass: each cycle is broken by removing the service at which it closes,
// with every group that holds it.
void checkServiceCircularDependency(void);
// 1 when the service (a definition not yet in the service table) closes a cycle,
// else 0; -1 when the visited table cannot be made.
int isCircularDependIntroducedBy(wub_service_t *service);

}  // extern "C"

namespace kiv::server {

// A new empty group record with copies of name and description (either may be null).
wub_srvgrp_t *newServiceGroup(const char *name, const char *description);
// Appends name to the group's members (list and table) unless it is one already;
// true when it was added. The service's own list of groups is not touched.
bool appendMember(wub_srvgrp_t *group, const char *name);
// Takes name off the group's members (list and table); true when it was one.
bool removeMember(wub_srvgrp_t *group, const char *name);

// The longest description a group request may set, in bytes.
constexpr size_t kMaxGroupDescription = 64 * 1024;
// Whether text can be written into ServiceGroups.xml and read back unchanged at the
// next start: at most limit bytes of valid UTF-8 (no overlong form, no surrogate,
// nothing above U+10FFFF) holding only characters XML 1.0 can carry (no C0 control
// but tab, newline and carriage return; no U+FFFE or U+FFFF). Null when it can;
// else why not, with *at the offset of the first byte at fault.
const char *groupTextFault(const char *text, size_t limit, size_t *at);
// 0 when the description of a create or modify request can be stored; else logs
// why (never the text itself) and gives 1, "Bad arguments for APIs".
int descriptionRefusal(const char *fn, const wub_service_group_info *request);

// Whether the channel's user holds a group permission: 0, refusal (logged), or the
// code of a check that could not be made.
int groupPermission(const char *fn, chanRecord *chan, const char *permission, int refusal);

// Queues the reply of the request hdr: its operation plus one with status, then body
// encoded by codec (bodySize bounds its encoded size), or the header alone for a null
// body. An encoding failure logs "<fn>: failed to encode <what>" and sends nothing.
void replyWithBody(const char *fn, chanRecord *chan, const struct header *hdr, int status, void *body,
                   dak_xdrproc_t codec, int bodySize, const char *what);

// The consumer-tree request of the consumer path look-up; the client library's own
// call by default, replaceable by tests.
extern int (*consumerTree)(dak_handle_t *h, dak_consumertreereq *req, char **text);

}  // namespace kiv::server
