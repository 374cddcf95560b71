// The Container (cgroups or job object) and Docker blocks of an activity, the
// checks that tie the docker block to the rest of the activity, and the
// definition writer. Readers set `code` as those of wubsd.h do.
#pragma once

#include <libxml/tree.h>

#include "controller/definitions/wubsd.h"
#include "foundation/hash.h"

extern "C" {

// containerType is the Container element's type, already checked to be "cgroups"
// or "jobObject". A new record, or null with code set (none for a failed
// allocation).
dak_cgroups *xmlParseActivityContainer(xmlDocPtr doc, xmlNodePtr node, int *code, const char *containerType);
// *count (the activity's dockerContainerNum) grows by one per container read. A new
// record, or null; null at once without code or count.
dak_docker *xmlParseActivityDocker(xmlDocPtr doc, xmlNodePtr node, int *code, int *count);

// 0 for a "major:minor" device id, else the kind of fault 1 to 5.
int validateDiskID(const char *text);
// 0 for a "0x..." class id with a non-zero value, else the kind of fault 1 to 4.
int validateNetworkClassID(const char *text);

// The first docker container of the record named name, stopping at the first
// container without a name; null when none.
dak_dockerContainer *getDockerContainerByName(const char *name, dak_container_spec *spec);
// Searches the antecedents reachable from container for a cycle. visited holds the
// names on the current search path (made by the caller for one search); start is
// the name the search began with. Null, or a new text such as "A->B->A".
char *ckeckCircularDependency4Docker(dak_dockerContainer *container, hash_t *visited, const char *start,
                                     dak_container_spec *spec);

// ---- Writer -----------------------------------------------------------------------

// Writes the service's definition to its definition file (through '<path>.tmp',
// moved over the file) and, with refreshText 1, replaces the kept XML text by the
// same document. 0, or -1 with the file and the kept text as they were.
int xmlSetSDFILE(wub_service_t *service, int refreshText);
// The root element of the service's definition document in the writer's form, or
// null. Only called while a document is being built.
xmlNodePtr xmlSetSD(wub_service_t *service);
// Element writers of the Container and Docker blocks; null for a null input.
xmlNodePtr xmlSetActivityContainer(dak_cgroups *cg, dak_container_spec *spec);
xmlNodePtr xmlSetActivityDocker(dak_docker *docker, dak_container_spec *spec);
xmlNodePtr xmlSetDockerSharedProp(dak_docker *docker);
xmlNodePtr xmlSetActivityDockerNetwork(dak_docker *docker);
xmlNodePtr xmlSetActivityDockerContainer(dak_dockerContainer *container);
xmlNodePtr xmlSetDockerContainerRunSucessCond(dak_dockerContainer *container);
// The duration form PT[nH][nM]nS of a number of seconds, in the writer's buffer.
const char *putXMLDur(int seconds);

}  // extern "C"

namespace kiv::sd {

// The docker checks of an activity whose Docker block was just read: names and
// images, network type and script, default time-outs, antecedents and cycles.
// 0, or -1 with code set.
int checkActivityDocker(dak_container_spec *spec, int *code);

}  // namespace kiv::sd
