// Building blocks of the multi-dimensional records: tagged values, units (one value
// per resource dimension), preferred hosts, share-by-use tables, demands with their
// linger tags, attributes and attribute lists, and the scheduling properties a
// service keeps (resource plan and metrics).
//
// Every record owns what it points to. Lists are arrays of pointers to separately
// allocated entries with a count beside them. Pointer-form codecs take the location
// of the record pointer: decode allocates the record, free releases it and nulls the
// pointer.
#pragma once

#include "wire/libxdr.h"
#include "wire/linger.h"

extern "C" {

// Same tags, wire form and bound as dak_value.
typedef struct dak_value kiv_value;

// One value per resource dimension, in the order of the request's dimension names.
typedef struct kiv_unit_md {
    int valueCount;
    kiv_value **values;
} kiv_unit_md;

typedef struct kiv_alloc_prefer_host_md {
    char *hostName;
    int number;
} kiv_alloc_prefer_host_md;

// One row of a share-by-use table.
typedef struct kiv_share_by_use_entry {
    int threshold;
    int secondBefore;  // sum of the second members of the rows before this one
    int firstBefore;   // sum of the first members of the rows before this one
} kiv_share_by_use_entry;

typedef struct kiv_alloc_share_by_use_table {
    int entryCount;
    int secondTotal;
    int firstTotal;
    kiv_share_by_use_entry **entries;
} kiv_alloc_share_by_use_table;

// One ratio pair of a demand; kept in memory only.
typedef struct kiv_sub_ratio {
    int first;
    int second;
} kiv_sub_ratio;

typedef struct kiv_linger_tag_md {
    int number1;
    char *text1;
    dak_lingertag *tag;  // required to encode
} kiv_linger_tag_md;

// A demand: maxUnits units of `unit` on hosts selected by resourceRequirement.
// subRatios never travel and belong to whoever filled them; the client library builds
// shareByUseTable from them around a send.
typedef struct kiv_alloc_sub_demand_md {
    char *name;
    int maxUnits;
    int number1;
    char *resourceRequirement;
    int number2;
    int number3;
    int number4;
    int preferHostCount;
    kiv_alloc_prefer_host_md **preferHosts;
    kiv_unit_md *unit;
    int lingerTagCount;
    kiv_linger_tag_md **lingerTags;
    int subRatioCount;
    kiv_sub_ratio **subRatios;
    kiv_alloc_share_by_use_table *shareByUseTable;
    int number5;
    int number6;
    int textCount;
    char **texts;
} kiv_alloc_sub_demand_md;

typedef struct kiv_attribute_md {
    char *name;
    kiv_value value;
} kiv_attribute_md;

typedef struct kiv_reqattr_md {
    int attributeCount;
    kiv_attribute_md **attributes;
} kiv_reqattr_md;

typedef struct kiv_hostattr_md {
    int attributeCount;
    kiv_attribute_md **attributes;
} kiv_hostattr_md;

typedef struct resource_metric {
    char *metricName;
    double metricValue;
} resource_metric;

// Scheduling properties of a service. Metrics travel only with a plan name that is
// neither empty nor " " and a non-zero count.
typedef struct mds_properties {
    char *resourcePlanName;
    int metricCount;
    resource_metric **metrics;
} mds_properties;

// Record form, no header: the dak_value codec.
bool_t xdr_kiv_value(XDR *xdrs, kiv_value *value);

// Pointer form. A null unit or attribute list encodes as an empty one (count 0);
// a null share-by-use table encodes nothing (an empty element where framed).
bool_t xdr_kiv_unit_md(XDR *xdrs, kiv_unit_md **unit, struct header *hdr);
bool_t xdr_kiv_alloc_prefer_host_md(XDR *xdrs, kiv_alloc_prefer_host_md **host,
                                    struct header *hdr);
bool_t xdr_kiv_alloc_share_by_use_table(XDR *xdrs, kiv_alloc_share_by_use_table **table,
                                        struct header *hdr);
// Fields after the unit travel with peers of version 11 and later.
bool_t xdr_kiv_alloc_sub_demand_md(XDR *xdrs, kiv_alloc_sub_demand_md **demand,
                                   struct header *hdr);
bool_t xdr_kiv_linger_tag_md(XDR *xdrs, kiv_linger_tag_md **tag, struct header *hdr);
bool_t xdr_kiv_attribute_md(XDR *xdrs, kiv_attribute_md **attribute, struct header *hdr);
bool_t xdr_kiv_reqattr_md(XDR *xdrs, kiv_reqattr_md **attrs, struct header *hdr);
bool_t xdr_kiv_hostattr_md(XDR *xdrs, kiv_hostattr_md **attrs, struct header *hdr);
bool_t xdr_resource_metric(XDR *xdrs, resource_metric **metric, struct header *hdr);
// Record form; a null record encodes as an empty plan name and count 0, and decoding
// or freeing one does nothing and succeeds. The record itself stays with its owner.
bool_t xdr_mds_properties(XDR *xdrs, mds_properties *props, struct header *hdr);

// Size bounds. A record that its codec encodes as an empty default when absent is
// bounded by that default (a null unit 4, a null attribute list 4 or 16, null
// properties 12); other null records give 0.
int xdrsize_kiv_value(const kiv_value *value);
int xdrsize_kiv_unit_md(const kiv_unit_md *unit);
int xdrsize_kiv_alloc_prefer_host_md(const kiv_alloc_prefer_host_md *host);
int xdrsize_kiv_alloc_share_by_use_table(const kiv_alloc_share_by_use_table *table);
int xdrsize_kiv_alloc_sub_demand_md(const kiv_alloc_sub_demand_md *demand);
int xdrsize_kiv_linger_tag_md(const kiv_linger_tag_md *tag);
int xdrsize_kiv_attribute(const kiv_attribute_md *attribute);
int xdrsize_kiv_reqattr_md(const kiv_reqattr_md *attrs);
int xdrsize_kiv_hostattr_md(const kiv_hostattr_md *attrs);
int xdrsize_resource_metric(const resource_metric *metric);
int xdrsize_mds_properties(const mds_properties *props);

// Release functions of the client library. Each does nothing for null and returns
// null (the record is gone), so that a caller may write p = kiv_free_...(p).

// The string of a tag-13 value, then the value.
kiv_value *kiv_free_kiv_value(kiv_value *value);
// Each value, the array, the unit.
kiv_unit_md *kiv_free_kiv_unit(kiv_unit_md *unit);
// Each row, the row array and the table; *table becomes null. Returns table.
kiv_alloc_share_by_use_table **freeShareUseTable(kiv_alloc_share_by_use_table **table);
// Everything the demand owns, its ratio pairs included, and the demand.
kiv_alloc_sub_demand_md *kiv_free_subdemand_md(kiv_alloc_sub_demand_md *demand);
// Each of the n demands, then the array.
kiv_alloc_sub_demand_md **kiv_free_subdemand_array_md(kiv_alloc_sub_demand_md **demands, int n);
// For each present list of the n: each attribute (with members: its name and a
// string value), the attribute array, the list; then the array. Nothing when the
// array is null or n is 0 or less.
kiv_hostattr_md **kiv_free_hostattr_array(kiv_hostattr_md **lists, int n, int withMembers);

}  // extern "C"

namespace kiv {

// Whether a plan name lets the metrics travel: present, not empty, not " ".
bool mdsPlanNameCarriesMetrics(const char *name);

}  // namespace kiv
