// Host groups and consumer hosts: which hosts belong to which consumer, the host
// groups the master reports (the controller's resource groups), and the
// configuration with which a host group is added or replaced.
#pragma once

#include "foundation/hash.h"
#include "wire/hosts.h"
#include "wire/libxdr.h"

extern "C" {

// The hosts one consumer owns, as the client library collects them: a table of
// dak_host records. The consumer name is handed on by whoever collected it.
typedef struct dak_hocinfo {
    char *consumerName;
    hash_t *hosts;
} dak_hocinfo;

// The hosts of one consumer as the client decodes them (reply 73).
typedef struct dak_consumerhosts {
    char *consumerName;
    int hostCount;
    dak_host *hosts;  // hostCount records, null when there are none
} dak_consumerhosts;

// Host-group request (operation 74). nameCount and names travel from peer version 9;
// names is null whenever nameCount is 0.
typedef struct kiv_hostgroupreq_t {
    char *groupName;
    int nameCount;
    char **names;
} kiv_hostgroupreq_t;

// One host of a host-group configuration.
typedef struct dak_hostconf {
    char *hostName;
    int value;
} dak_hostconf;

// Value of flags that puts text3 on the wire.
#define DAK_HOSTGROUPCONF_TEXT3 2

// Configuration of one host group (operations 117 and 119). text3 travels when
// flags has the value 2 set; listCount, list and text4 from peer version 7.
typedef struct dak_hostgroupconf {
    char *groupName;
    char *text1;
    int value1;
    int flags;
    char *text2;
    int hostCount;
    dak_hostconf *hosts;
    char *text3;
    int listCount;
    char **list;
    char *text4;
} dak_hostgroupconf;

// One host group as the master reports it; members are host names separated by
// blanks.
typedef struct dak_hostgroupinfo {
    char *groupName;
    char *members;
    int value1;
    int value2;
    dak_hostgroupconf *conf;  // owned
} dak_hostgroupinfo;

// Encodes a table of dak_hocinfo records (keyed by consumer path) in the layout of
// the consumer-hosts reply, consumers and hosts in the tables' walk order. Encode
// only: any other direction fails.
bool_t xdr_consumerhosts_reply(XDR *xdrs, hash_t *table, struct header *hdr);
int xdrsize_consumerhosts_reply(hash_t *table);

bool_t xdr_dak_consumerhosts(XDR *xdrs, dak_consumerhosts *ch, struct header *hdr);
// The reply into the caller's array and count: decode stores a new array of *count
// records (null for a count of 0 or less) only when it succeeds.
bool_t xdr_dak_consumerhosts_reply(XDR *xdrs, dak_consumerhosts **array, int *count,
                                   struct header *hdr);

bool_t xdr_dak_hostgroupreq(XDR *xdrs, kiv_hostgroupreq_t *req, struct header *hdr);
int xdrsize_dak_hostgroupreq(const kiv_hostgroupreq_t *req, const struct header *hdr);

bool_t xdr_dak_hostconf(XDR *xdrs, dak_hostconf *host, struct header *hdr);
bool_t xdr_dak_hostgroupconf(XDR *xdrs, dak_hostgroupconf *conf, struct header *hdr);
int xdrsize_dak_hostgroupconf(const dak_hostgroupconf *conf);

bool_t xdr_dak_hostgroupinfo(XDR *xdrs, dak_hostgroupinfo *info, struct header *hdr);
// Bound of one entry of the host-group reply, element word included.
int xdrsize_dak_hostgroup(const dak_hostgroupinfo *info);
// The reply into the caller's array and count, as for the consumer-hosts reply.
bool_t xdr_dak_hostgroupinfo_reply(XDR *xdrs, dak_hostgroupinfo **array, int *count,
                                   struct header *hdr);

// Frees each stored dak_host with plain free (its strings are left to whoever
// stored it), the table and the record; the consumer name is left alone. Returns
// its argument.
dak_hocinfo *dak_free_hocinfo(dak_hocinfo *info);
// Frees the name and, when the array exists, clears hostCount hosts and frees it.
dak_consumerhosts *dak_clear_consumerhosts(dak_consumerhosts *ch);
// Clears the first count records, frees the array and nulls the caller's pointer.
dak_consumerhosts **dak_clear_consumerhosts_reply(dak_consumerhosts **array, int count);
// Frees the group name and the names (whatever the header); nameCount keeps its
// value.
kiv_hostgroupreq_t *dak_clear_dak_hostgroupreq(kiv_hostgroupreq_t *req,
                                               const struct header *hdr);
// Frees every string and array; value1, flags and the counts become 0.
dak_hostgroupconf *dak_clear_hostgroupconf(dak_hostgroupconf *conf);
void dak_free_hostgroupconf(dak_hostgroupconf *conf);
// Releases count entries with their configurations, then the array. Returns its
// first argument.
dak_hostgroupinfo *dak_free_hostgroupinfo_reply(dak_hostgroupinfo *array, int count);

}  // extern "C"
