// Resources and groups of the master's resource plug-ins, and the lists of loaded
// resource and scheduler plug-ins.
#pragma once

#include <cstdint>
#include <ctime>

#include "foundation/hash.h"
#include "wire/libxdr.h"
#include "wire/resplan.h"

extern "C" {

// Attribute value kinds; every other type carries a string.
#define KIV_RPI_ATTR_INT64 0
#define KIV_RPI_ATTR_DOUBLE 1

// One attribute of a resource. consumed is kept by the requirement evaluator and
// never travels.
typedef struct kiv_rpiattribute {
    char *name;
    int reserved;  // left 0
    int type;
    union {
        int64_t i64;
        double d;
        char *str;  // owned, for every type but 0 and 1
    } value;
    union {
        int64_t i64;
        double d;
    } consumed;
} kiv_rpiattribute, kiv_rpiattribute_t;

// One resource of a resource plug-in. attributes holds attributeCount pointers and a
// terminating null; attributeIndex is the evaluator's look-up table, null after
// decoding. The two reserved fields never travel.
typedef struct kiv_rpiresource {
    void *reserved1;
    void *reserved2;
    char *resourceName;  // a host name when resourceType is "host"
    char *resourceType;
    char *text3;
    int number1;
    time_t time1;
    int attributeCount;
    kiv_rpiattribute **attributes;
    hash_t *attributeIndex;
} kiv_rpiresource, kiv_rpiresource_t;

typedef struct kiv_resplugin {
    char *text1;
    char *text2;
    char *text3;
} kiv_resplugin;

typedef struct kiv_respluginlist {
    int pluginCount;
    kiv_resplugin **plugins;
} kiv_respluginlist;

typedef struct kiv_schedplugin {
    char *text1;
    char *text2;
    char *text3;
    int listCount;
    char **list;
} kiv_schedplugin;

// Reply 246.
typedef struct kiv_schedpluginlist {
    int pluginCount;
    kiv_schedplugin **plugins;
} kiv_schedpluginlist;

typedef struct rpigrouptree {
    int value;
    char *text;
} rpigrouptree;

typedef struct rpigrpstate {
    char *text;
    int value;
} rpigrpstate;

// The resources of replies 260 and 272 as a new null-terminated array, or null with
// the library error number: 0 for an empty reply, 2 when memory runs out, 3 when the
// reply does not decode. Released with kiv_free_rpiresource_array.
kiv_rpiresource **xdr_rpi_resources(XDR *xdrs, struct header *hdr);
// The groups of reply 262 as a new null-terminated array of groups of which name,
// text3, stringCount and strings (null-terminated) are filled, or null with the
// library error number: 0 for an empty reply, 2 when the array or a string list
// cannot be had, 3 when the reply does not decode or a group record cannot be had.
// Released with kiv_free_rpigroup.
kiv_rpi_group **xdr_rpi_groups(XDR *xdrs, struct header *hdr);

bool_t xdr_kiv_resplugin(XDR *xdrs, kiv_resplugin *plugin, struct header *hdr);
bool_t xdr_kiv_respluginlist(XDR *xdrs, kiv_respluginlist *list, struct header *hdr);
bool_t xdr_kiv_schedplugin(XDR *xdrs, kiv_schedplugin *plugin, struct header *hdr);
bool_t xdr_kiv_schedpluginlist(XDR *xdrs, kiv_schedpluginlist *list, struct header *hdr);
bool_t xdr_rpigrouptree(XDR *xdrs, rpigrouptree *node);
bool_t xdr_rpigrpstate(XDR *xdrs, rpigrpstate *state);

int xdrsize_kiv_respluginlist(const kiv_respluginlist *list);
int xdrsize_kiv_schedpluginlist(const kiv_schedpluginlist *list);
int xdrsize_rpigrouptree(const rpigrouptree *node);
int xdrsize_rpigrpstate(const rpigrpstate *state);

// Releases the resource with its attributes (a string value whenever the type is
// neither 0 nor 1) and nulls the caller's pointer; -1 for a null address or record.
int kiv_free_rpiresource(kiv_rpiresource **resource);
// Releases every resource up to the terminating null, then the array; -1 for a null
// array or one whose first entry is null (nothing is freed then).
int kiv_free_rpiresource_array(kiv_rpiresource **resources);
// Releases every group of an xdr_rpi_groups result up to the terminating null (its
// name, text3 and strings), then the array; 0, also for a null array.
int kiv_free_rpigroup(kiv_rpi_group **groups);

}  // extern "C"
