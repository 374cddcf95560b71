// Resource usage of containers: the usage held in every container record, the usage
// report of one container (and of the docker containers inside it), and the pushed
// usage update (operation 353) that carries a list of reports.
#pragma once

#include "wire/libxdr.h"

extern "C" {

#define DAK_RUSAGE_FIGURES 19

// Nineteen usage figures, carried for dakkd and never interpreted here.
typedef struct dak_rusage {
    double figures[DAK_RUSAGE_FIGURES];
} dak_rusage;

// One process of a container: four carried ints.
typedef struct dak_pidinfo {
    int value1;
    int value2;
    int value3;
    int value4;
} dak_pidinfo;

// The usage of a container. Owns both arrays. value5 travels right after value4;
// the gauges and counters travel from peer version 9. The counters are 64-bit here
// and one 32-bit unit on the wire (clamped when sent).
typedef struct dak_container_rusage {
    int value1;
    int value2;
    int value3;
    int value4;
    int processCount;
    dak_pidinfo *processes;
    int numberCount;
    int *numbers;
    int value5;
    float gauge1;
    long counter1;
    float gauge2;
    long counter2;
    float gauge3;
} dak_container_rusage;

// The usage of one docker container inside a container.
typedef struct dak_dockerContainerRusage {
    char *name;
    dak_container_rusage containerUsage;
} dak_dockerContainerRusage;

// The usage report of one container. envVariables holds "NAME=value" entries;
// dockerUsages travels from peer version 10.
typedef struct dak_container_rusage_rpt {
    int envNum;
    char **envVariables;
    char *containerId;
    dak_container_rusage containerUsage;
    int dockerUsageNum;
    dak_dockerContainerRusage *dockerUsages;
} dak_container_rusage_rpt;

typedef struct dak_container_rusage_rpts {
    int rptCount;
    dak_container_rusage_rpt *rpts;
} dak_container_rusage_rpts;

// The pushed usage update.
typedef struct containerUsageUpdate {
    char *text1;
    dak_container_rusage_rpts reports;
} containerUsageUpdate;

bool_t xdr_dak_rusage(XDR *xdrs, dak_rusage *rusage);
bool_t xdr_dak_pidinfo(XDR *xdrs, dak_pidinfo *pid);

// Decoding keeps the fields an older peer does not send at their previous values;
// only the two lists are replaced.
bool_t xdr_dak_container_rusage(XDR *xdrs, dak_container_rusage *usage, struct header *hdr);
int xdrsize_dak_container_rusage(const dak_container_rusage *usage);

bool_t xdr_dak_dockerContainerRusage(XDR *xdrs, dak_dockerContainerRusage *usage,
                                     struct header *hdr);
int xdrsize_dak_dockerContainerRusage(const dak_dockerContainerRusage *usage);

bool_t xdr_dak_container_rusage_rpt(XDR *xdrs, dak_container_rusage_rpt *rpt, struct header *hdr);
int xdrsize_dak_container_rusage_rpt(const dak_container_rusage_rpt *rpt);

bool_t xdr_dak_container_rusage_rpts(XDR *xdrs, dak_container_rusage_rpts *rpts,
                                     struct header *hdr);
int xdrsize_dak_container_rusage_rpts(const dak_container_rusage_rpts *rpts);

bool_t xdr_containerUsageUpdate(XDR *xdrs, containerUsageUpdate *update, struct header *hdr);
int xdrsize_containerUsageUpdate(const containerUsageUpdate *update);
// A new decoded update, or null. The caller releases it with
// dak_free_containerusageupdate.
containerUsageUpdate *xdr_containerUsageUpdate_a(XDR *xdrs, struct header *hdr);

// Every figure -1.0; null is ignored.
dak_rusage *dak_init_rusage(dak_rusage *rusage);
// Zeroed, then value1 to value4, the gauges and the counters -1; null gives null.
dak_container_rusage *dak_init_containerRusage(dak_container_rusage *usage);
// Deep copy of the figures and both lists into dst. -1 when a list cannot be
// allocated (dst keeps its old list then), else 0.
int dak_copy_containerRusage(dak_container_rusage *dst, const dak_container_rusage *src);
// dst gets a copy of the name and of the usage; -1 for a null argument.
int dak_copy_dockerContainerRusage(dak_dockerContainerRusage *dst,
                                   const dak_dockerContainerRusage *src);

// Clear functions release what the record owns, null and zero what they release and
// keep the record; they return it (null for null). Free functions clear and then
// free the record; null is ignored.
dak_container_rusage *dak_clear_containerrusage(dak_container_rusage *usage);
void dak_free_containerrusage(dak_container_rusage *usage);
dak_dockerContainerRusage *dak_clear_dockerContainerRusage(dak_dockerContainerRusage *usage);
dak_container_rusage_rpt *dak_clear_containerrusage_rpt(dak_container_rusage_rpt *rpt);
void dak_free_containerrusage_rpt(dak_container_rusage_rpt *rpt);
dak_container_rusage_rpts *dak_clear_containerrusage_rpts(dak_container_rusage_rpts *rpts);
void dak_free_containerrusage_rpts(dak_container_rusage_rpts *rpts);
containerUsageUpdate *dak_clear_containerusageupdate(containerUsageUpdate *update);
void dak_free_containerusageupdate(containerUsageUpdate *update);

}  // extern "C"
