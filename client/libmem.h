// Cluster API records: the public records of the slot-model client interface, and
// the constructors, release and copy functions of those and of the
// multi-dimensional and query records the interface uses as they travel.
//
// Every member that refers to other storage is owned by its record. Constructors
// return a zeroed record, or null with error 2. Release functions accept null and
// return null (the record is gone), except where a comment says otherwise. Copies
// return a new record owning copies of everything (null in, null out); a copy whose
// inner allocation fails releases what it built and returns null.
#pragma once

#include <cstdint>

#include "client/dakevent.h"
#include "wire/allocreq.h"
#include "wire/consumer.h"
#include "wire/decision.h"
#include "wire/hostgroup.h"
#include "wire/md.h"
#include "wire/md_control.h"
#include "wire/resplan.h"
#include "wire/rpi.h"

extern "C" {

// ---- Slot-model public records --------------------------------------------------

// The demand record of a public allocation request: the wire demand itself.
typedef dak_alloc_sub_demand dak_alloc_sub_demand_new;

typedef struct kiv_attribute_t {
    char *name;
    kiv_value value;  // tag 13: an owned string
} kiv_attribute_t;

typedef struct kiv_hostattr_t {
    int attributeCount;
    kiv_attribute_t **attributes;
} kiv_hostattr_t;

typedef struct kiv_allocreq_t {
    char *name;
    char *consumer;
    char *groupName;
    char *resourceRequirement;
    int minslots;
    int maxslots;
    int flags;
    int number;
    char *text1;
    char *text2;
    int demandCount;
    int number2;
    dak_alloc_sub_demand_new **demands;  // not owned
    void *extra;                         // not owned
} kiv_allocreq_t;

typedef struct kiv_allocation_t {
    char *allocId;
    kiv_allocreq_t *request;
    int hostCount;
    kiv_host **hosts;
    kiv_hostattr_t **hostAttrs;  // one per host
    int textCount;
    char **texts;
    char *text1;
    char *text2;
} kiv_allocation_t;

typedef struct kiv_allocreply_t {
    char *allocId;
    char *text1;
    int hostCount;
    kiv_host **hosts;
    kiv_hostattr_t **hostAttrs;
    char *text2;
} kiv_allocreply_t;

typedef struct kiv_reclaim_t {
    char *allocId;
    char *text1;
    int hostCount;
    kiv_host **hosts;
    int flags;
} kiv_reclaim_t;

typedef struct kiv_allocreclaim_t {
    int reclaimCount;
    kiv_reclaim_t **reclaims;
    char *text1;
    int number;
} kiv_allocreclaim_t;

typedef struct kiv_containerstatechange_t {
    char *containerId;
    int state;
    char *text1;
    char *text2;
    int number1;
    int number2;
} kiv_containerstatechange_t;

typedef struct kiv_hoststatechange_t {
    char *hostName;
    int state;
    char *text1;
    char *text2;
    char *text3;
    int number;
} kiv_hoststatechange_t;

// type: an event code of dak_message_t. 1, 2, 3, 4 and 16 carry the public records
// above; every other type the library's own event record.
typedef struct kiv_message_t {
    int type;
    void *data;
} kiv_message_t;

typedef struct kiv_callbacks_t {
    int (*allocReply)(kiv_allocreply_t *);
    int (*reclaim)(kiv_allocreclaim_t *);
    int (*containerStateChange)(kiv_containerstatechange_t *);
    int (*hostStateChange)(kiv_hoststatechange_t *);
    int (*connectionLost)(char *);
    int (*reconnected)(char *);
    int (*recoveryFailed)(char *, int);
    int (*unitUpdateMD)(kiv_unitupdatereply_md *);
    int (*allocReplyMD)(kiv_allocreply_md *);
    int (*reclaimMD)(kiv_allocreclaim_md *);
    int (*recoveryReplyMD)(kiv_recoveryreply_md *);
    int (*userInfoUpdate)(containerUserInfoUpdate *);
} kiv_callbacks_t;

typedef struct kiv_registerreq_t {
    char *name;
    char *description;
    kiv_callbacks_t *callbacks;
    int flags;
    int minutes;
} kiv_registerreq_t;

typedef struct kiv_reallocreq_t {
    char *allocId;
    int number1;
    int number2;
    int flags;
    int demandCount;
    dak_alloc_sub_demand_new **demands;  // owned
    char *text1;
    char *text2;
    char *text3;
} kiv_reallocreq_t;

typedef struct kiv_recoveryinfo_t {
    int allocationCount;
    struct kiv_allocation_t **allocations;
    int containerCount;
    struct kiv_container_t **containers;
    int reclaimCount;
    kiv_reclaim_t **reclaims;
    int *reclaimNumbers;
} kiv_recoveryinfo_t;

#define KIV_RLIMIT_PAIRS 8

typedef struct kiv_containerspec_t {
    char *command;
    char *text1;
    int number;
    char *text2;
    int envCount;
    char **env;
    int64_t (**rlimits)[2];  // KIV_RLIMIT_PAIRS pointers to {soft, hard}
    char *jobController;
    int gracefulWaitPeriod;
    char *text3;
    char *text4;
    char *text5;
} kiv_containerspec_t;

typedef struct kiv_pidinfo_t {
    int value1;
    int value2;
    int value3;
    int value4;
} kiv_pidinfo_t;

typedef struct kiv_container_rusage_t {
    int value1;
    int value2;
    int value3;
    int value4;
    int processCount;
    kiv_pidinfo_t *processes;
    int numberCount;
    int *numbers;
    int value5;
} kiv_container_rusage_t;

typedef struct kiv_container_t {
    char *containerId;
    int state;
    char *tag;
    char *allocId;
    char *text1;
    int64_t startTime;
    int64_t limitTime;
    char *hostName;
    kiv_containerspec_t *spec;
    int value1;
    int value2;
    char *text2;
    int value3;
    int value4;
    int pid;  // not carried over: stays 0
    int value5;  // not carried over: stays 0
    int value6;
    int flags;
    kiv_container_rusage_t *usage;
    dak_rusage *rusage;
    char *clientName;
    char *text3;
} kiv_container_t;

typedef struct kiv_hostconf_t {
    char *hostName;
    int enabled;
} kiv_hostconf_t;

typedef struct kiv_hostgroupconf_t {
    char *text1;
    char *text2;
    int number1;
    int number2;
    char *text3;
    int hostCount;
    kiv_hostconf_t **hosts;
    int textCount;
    char **texts;
    char *text4;
    char *text5;
} kiv_hostgroupconf_t;

typedef struct kiv_hostgroupinfo_t {
    char *groupName;
    char *text1;
    int number1;
    int number2;
    kiv_hostgroupconf_t *conf;
} kiv_hostgroupinfo_t;

typedef struct kiv_getpossiblehost_req_t {
    char *text1;
    char *text2;
} kiv_getpossiblehost_req_t;

typedef struct kiv_migratedecision_t {
    char *text1;
    char *text2;
    char *text3;
    char *text4;
    char *text5;
    int number;
} kiv_migratedecision_t;

typedef struct kiv_migratedecision_withouttarget_t {
    char *text1;
    char *text2;
    char *text3;
} kiv_migratedecision_withouttarget_t;

typedef struct kiv_policystat_t {
    char *text1;
    int number;
} kiv_policystat_t;

typedef struct kiv_allocfreereq_t {
    char *allocId;
} kiv_allocfreereq_t;

typedef struct kiv_allocinforeq_t {
    char *consumer;
} kiv_allocinforeq_t;

// ---- Constructors ---------------------------------------------------------------

kiv_getpossiblehost_req_t *kiv_alloc_getpossiblehost_req(void);
kiv_migratedecision_t *kiv_alloc_migratedecision(void);
kiv_migratedecision_withouttarget_t *kiv_alloc_migratedecision_withouttarget(void);
// n empty host entries (none for n <= 0).
kiv_hostgroupconf_t *kiv_alloc_hostgroupconf(int n);
kiv_hostgroupreq_t *kiv_alloc_hostgroupreq(void);
kiv_resplanreq *kiv_alloc_resplanreq(void);
kiv_policystat_t *kiv_alloc_policystat(void);
kiv_allocreq_t *kiv_alloc_allocreq(void);
kiv_allocfreereq_t *kiv_alloc_allocfreereq(void);
kiv_allocinforeq_t *kiv_alloc_allocinforeq(void);
kiv_allocreply_md *kiv_alloc_allocreply_md(void);
kiv_decision_md *kiv_alloc_decision_md(void);
// With an empty fifteen-slot callback table.
kiv_registerreq *kiv_alloc_registerreq_md(void);
kiv_allocinforeq_md *kiv_alloc_allocinforeq_md(void);
kiv_allocreq_md *kiv_alloc_allocreq_md(void);
// The record type holds the constructor's name in C++: the constructor is exported
// under that name and called by its own name here.
kiv_alloc_sub_demand_md *kiv_alloc_sub_demand_md_new(void) __asm__("kiv_alloc_sub_demand_md");
kiv_allocreclaim_md *kiv_alloc_allocreclaim_md(void);
kiv_unitupdatereply_md *kiv_alloc_unitupdatereqply_md(void);
kiv_resplansinforeq *kiv_alloc_resplansinforeq(void);
kiv_resource_plan *kiv_alloc_resource_plan(void);
kiv_updateunitreq_md *kiv_alloc_unitupdatereq_md(void);
kiv_rpigroupinforeq_md_t *kiv_alloc_rpigroupinforeq_md(void);
kiv_decisioninforeq *kiv_decisioninforeq_new(void) __asm__("kiv_decisioninforeq");
kiv_host *kiv_alloc_decision(void);
kiv_reallocreq_t *kiv_alloc_reallocreq(void);
// With an empty twelve-slot callback table.
kiv_registerreq_t *kiv_alloc_registerreq(void);

// ---- Release functions of the slot-model records ---------------------------------

// The record only: its strings stay with the caller.
kiv_getpossiblehost_req_t *kiv_free_getpossiblehost_req(kiv_getpossiblehost_req_t *r);
kiv_migratedecision_t *kiv_free_migratedecision(kiv_migratedecision_t *r);
kiv_migratedecision_withouttarget_t *kiv_free_migratedecision_withouttarget(kiv_migratedecision_withouttarget_t *r);
kiv_hostgroupreq_t *kiv_free_hostgroupreq(kiv_hostgroupreq_t *r);
kiv_resplanreq *kiv_free_resplanreq(kiv_resplanreq *r);
kiv_policystat_t *kiv_free_policystat(kiv_policystat_t *r);
kiv_allocfreereq_t *kiv_free_allocfreereq(kiv_allocfreereq_t *r);
kiv_allocinforeq_t *kiv_free_allocinforeq(kiv_allocinforeq_t *r);
char *kiv_free_allocation_id(char *id);

kiv_hostgroupconf_t *kiv_free_hostgroupconf_internal(kiv_hostgroupconf_t *c, int withMembers);
kiv_hostgroupconf_t *kiv_free_hostgroupconf(kiv_hostgroupconf_t *c);
kiv_hostconf_t **kiv_free_hostconf_array(kiv_hostconf_t **entries, int n, int withNames);
kiv_hostgroupinfo_t **kiv_free_hostgroupinfo_array(kiv_hostgroupinfo_t **infos, int n);
// With members: the six strings; never the demand list nor the extra pointer.
kiv_allocreq_t *kiv_free_allocreq_internal(kiv_allocreq_t *r, int withMembers);
kiv_allocreq_t *kiv_free_allocreq(kiv_allocreq_t *r);
kiv_host *kiv_free_host_internal(kiv_host *h, int withMembers);
kiv_host **kiv_free_host_array(kiv_host **hosts, int n, int withMembers);
kiv_allocation_t *kiv_free_allocation(kiv_allocation_t *a);
kiv_allocation_t **kiv_free_allocation_array(kiv_allocation_t **as, int n);
kiv_host *kiv_free_decision(kiv_host *d);
kiv_host **kiv_free_decision_array(kiv_host **ds, int n);
kiv_reallocreq_t *kiv_free_reallocreq(kiv_reallocreq_t *r);
// mode 1: the name and description too; always the callback table and the record.
kiv_registerreq_t *kiv_free_registerreq_internal(kiv_registerreq_t *r, int mode);
kiv_registerreq_t *kiv_free_registerreq(kiv_registerreq_t *r);
kiv_allocreply_t *kiv_free_allocreply(kiv_allocreply_t *r);
kiv_reclaim_t *kiv_free_reclaim(kiv_reclaim_t *r, int withMembers);
kiv_reclaim_t **kiv_free_reclaim_array(kiv_reclaim_t **rs, int n, int withMembers);
kiv_allocreclaim_t *kiv_free_allocreclaim(kiv_allocreclaim_t *r);
// Keeps the record.
kiv_recoveryinfo_t *kiv_clear_recoveryinfo(kiv_recoveryinfo_t *ri);
kiv_recoveryinfo_t *kiv_free_recoveryinfo(kiv_recoveryinfo_t *ri);
kiv_containerstatechange_t *kiv_free_containerstatechange(kiv_containerstatechange_t *c);
kiv_hoststatechange_t *kiv_free_hoststatechange(kiv_hoststatechange_t *h);
// The payload of the public types (1, 2, 3, 4, 16); other payloads stay with the
// caller.
kiv_message_t *kiv_free_message(kiv_message_t *m);
kiv_containerspec_t *kiv_free_containerspec(kiv_containerspec_t *s, int withMembers);
kiv_container_t *kiv_free_container(kiv_container_t *c);
kiv_container_t **kiv_free_container_array(kiv_container_t **cs, int n);

// By address: release the record with what it owns and null the caller's pointer.
void kiv_clear_host(kiv_host **h);
void kiv_clear_hostattr(kiv_hostattr_t **h);
void kiv_clear_reclaim(kiv_reclaim_t **r);

// ---- Release functions of the multi-dimensional and query records ------------------

kiv_alloc_prefer_host_md *kiv_free_alloc_prefer_host_md(kiv_alloc_prefer_host_md *h);
kiv_alloc_prefer_host_md **kiv_free_alloc_prefer_host_array_md(kiv_alloc_prefer_host_md **hs, int n);
kiv_reqattr_md *kiv_free_kiv_reqattr_md(kiv_reqattr_md *r);
// The allocations and their array; keeps the reply record.
kiv_allocation_md_info_reply *kiv_clean_allocation_md_info_reply(kiv_allocation_md_info_reply *r);
// The callback table and the record; the strings stay with the caller.
kiv_registerreq *kiv_free_registerreq_md(kiv_registerreq *r);
kiv_attribute_md *kiv_free_kiv_attribute(kiv_attribute_md *a);
kiv_reqattr_md *kiv_free_reqattr(kiv_reqattr_md *r);
// Clears one container held in place (returns it).
dak_container_t *dak_clean_container(dak_container_t *c);
dak_container_t *dak_free_container_array(dak_container_t *cs, int n);
kiv_allocation_filter_spec *kiv_free_allocation_filter_spec(kiv_allocation_filter_spec *f);
kiv_resplan_filter_spec *kiv_free_resplan_filter_spec(kiv_resplan_filter_spec *f);
kiv_decision_filter_spec *kiv_free_decision_filter_spec(kiv_decision_filter_spec *f);
kiv_allocinforeq_md *kiv_free_allocinforeq_md(kiv_allocinforeq_md *r);
kiv_resplansinforeq *kiv_free_resplansinforeq(kiv_resplansinforeq *r);
kiv_decisioninforeq *kiv_free_decisioninforeq(kiv_decisioninforeq *r);
kiv_rpigroupinforeq_md_t *kiv_free_rpigroupinforeq_md(kiv_rpigroupinforeq_md_t *r);
kiv_updateunitreq_md *kiv_free_unitupdatereq_md(kiv_updateunitreq_md *r);
kiv_schedpluginlist *kiv_free_schedpluginlist(kiv_schedpluginlist *l);
kiv_topo *kiv_free_topo(kiv_topo *t);
kiv_topo_policy *kiv_free_topo_policy(kiv_topo_policy *p);
kiv_inter_sub_demand_policy *kiv_free_inter_sub_demand_policy(kiv_inter_sub_demand_policy *p);

// ---- Copies ------------------------------------------------------------------------

kiv_alloc_prefer_host_md *kiv_copy_prefer_host_md(const kiv_alloc_prefer_host_md *h);
kiv_value *kiv_copy_value(const kiv_value *v);
// Copies a value into an existing cell. 0; -1 for a null argument, -1 with error 2
// when the string cannot be copied.
int copyKivAttr(kiv_value *dst, const kiv_value *src);
kiv_unit_md *kiv_copy_unit_md(const kiv_unit_md *u);
kiv_linger_tag_md *kiv_copy_linger_tag_md(const kiv_linger_tag_md *t);
// Not the share ratios; both ints after the share-by-use table.
kiv_alloc_sub_demand_md *kiv_copy_sub_demand_md(const kiv_alloc_sub_demand_md *d);
// Not the linger: the copy has none.
kiv_decision_md *kiv_copy_decision(const kiv_decision_md *d);
// The id, decisions and two trailing strings; request, host attributes and texts empty.
kiv_allocation_md *kiv_copy_allocation_md(const kiv_allocation_md *a);
kiv_attribute_md *kiv_copy_attribute(const kiv_attribute_md *a);
kiv_reqattr_md *kiv_copy_reqattr(const kiv_reqattr_md *r);
kiv_allocreq_md *kiv_dup_allocreq_md(const kiv_allocreq_md *r);
kiv_topo *kiv_copy_topo(const kiv_topo *t);
kiv_topo_policy *kiv_copy_topo_policy(const kiv_topo_policy *p);
kiv_inter_sub_demand_policy *kiv_copy_inter_sub_demand_policy(const kiv_inter_sub_demand_policy *p);

// ---- Container usage reports -------------------------------------------------------

// Copies a report into an empty destination (docker usage only from release 0x30200).
// 0, or -1 with the destination cleared.
int dak_copy_containerrusage_rpt(dak_container_rusage_rpt *dst, const dak_container_rusage_rpt *src);
int dak_copy_containerrusage_rpts(dak_container_rusage_rpts *dst,
                                  const dak_container_rusage_rpts *src);
// A new update with the leading string and the reports (none when they cannot be
// copied); null for null or when the record cannot be had.
containerUsageUpdate *dak_dup_containerusageupdate(const containerUsageUpdate *u);

}  // extern "C"
