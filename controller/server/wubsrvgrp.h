// Service groups held by the controller context: their records, registration, the
// file ServiceGroups.xml, the membership changes with their checks, the services
// that depend on a group, and the dependency-cycle search over services and groups.
// Main thread only.
#pragma once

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

}  // namespace kiv::server
