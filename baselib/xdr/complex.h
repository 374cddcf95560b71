// Metadata-driven XDR: a record type described once by a STRUCTINFO field table is
// encoded, decoded, sized, freed and converted to JSON by one engine, for the whole
// graph of blocks reachable from a root record (arrays, shared pointers and nested
// records included).
//
// The encoding carries the sender's field tables (the metadata) ahead of the data, so
// a receiver decodes by field identifier what both sides know and skips the rest by
// its size. A wire field lands in a local field only when both agree on its type: the
// same size code and, for a pointer, the same pointed type; anything else is skipped.
//
// Decoding bounds every count and length by the bytes left, refuses references
// outside what was received, and never leaves a block unreachable: blocks nothing
// references are released before it returns, on success and on failure alike. After a
// failed decode the caller releases the root record as after a successful one.
#pragma once

#include <rpc/xdr.h>

#include <cstddef>

#include "foundation/baselibtable.h"

struct cJSON;

extern "C" {

// Field types of a STRUCTINFO row; n >= 0 is an array counted by the int field n.
#define FIELDTYPE_ELEM (-1)
#define FIELDTYPE_PTR (-2)
#define FIELDTYPE_END (-3)

typedef bool_t (*xdr_prim_codec)(XDR *xdrs, void *value);

// One value type: its size in memory, its codec, the bytes it takes in a record's
// content (-1: variable, then sizefn gives it) and its JSON form (null: none).
typedef struct xdr_prim {
    const char *name;
    size_t size;
    xdr_prim_codec xdr;
    int xdrsize;
    int (*sizefn)(const void *value);
    struct cJSON *(*tojson)(const void *value);
} xdr_prim;

extern const xdr_prim xdr_prim_string;  // char *, null allowed
extern const xdr_prim xdr_prim_int;     // int
extern const xdr_prim xdr_prim_long;    // 64-bit integer
extern const xdr_prim xdr_prim_time;    // time_t
extern const xdr_prim xdr_prim_float;   // float (4 bytes written in 8)
extern const xdr_prim xdr_prim_opaque;  // OPAQUEDATA
extern const xdr_prim xdr_prim_double;  // double

// A counted heap byte block; data is null while len is not positive.
typedef struct OPAQUEDATA {
    int len;
    char *data;
} OPAQUEDATA;

// One row of a field table; a table is an array of rows ended by an end row whose
// offset is the size of one record. fieldId travels on the wire and must stay stable.
typedef struct STRUCTINFO {
    int fieldId;
    const char *fieldName;
    long long offset;
    int fieldType;
    const xdr_prim *prim;            // element type, or the pointed values' type
    const struct STRUCTINFO *sinfo;  // pointer rows: the pointed records' table
} STRUCTINFO;

// One metadata item: a record type (nFields rows) or a primitive (nFields 0), and the
// local type it stands for (none: its blocks and fields are skipped).
typedef struct structMetadata {
    int id;
    int nFields;
    int *fieldIds;
    int *sizes;  // -2 string, -1 other variable, else bytes; 4 for a pointer
    int *refs;   // -1 element; else the id of the item of the pointed type
    const STRUCTINFO *sinfo;
    const xdr_prim *prim;
} structMetadata;

// One block of the graph: count elements of one type at data.
typedef struct complexNode {
    int id;
    void *data;
    int size;  // cached content size, 0 while not computed
    const STRUCTINFO *sinfo;
    const xdr_prim *prim;
    int count;
} complexNode;

bool_t xdr_complex(XDR *xdrs, void *root, const STRUCTINFO *sinfo);
bool_t xdr_complex2(XDR *xdrs, void *root, const STRUCTINFO *sinfo, h_tab_t *mapTab);
bool_t xdr_complex3(XDR *xdrs, void *root, const STRUCTINFO *sinfo, h_tab_t *mapTab);

// Bytes xdr_complex writes for the graph, or -1. The second form can hand its map
// table (content sizes cached) to the caller for xdr_complex2, who releases it with
// xdr_destroyMapTab.
int xdrsize_complex(void *root, const STRUCTINFO *sinfo);
int xdrsize_complex2(void *root, const STRUCTINFO *sinfo, h_tab_t **mapTab);
h_tab_t **xdr_destroyMapTab(h_tab_t **mapTab);

// Releases everything the root record's graph holds and clears the root.
void *xdrfree_complex(void *root, const STRUCTINFO *sinfo);

// A nullable heap text: -1 for null, else an XDR string.
bool_t xdr_STRING_(XDR *xdrs, char **text);
int xdrsize_STRING_(char **text);
bool_t xdr_OPAQUEDATA_(XDR *xdrs, OPAQUEDATA *od);
int xdrsize_OPAQUEDATA_(const OPAQUEDATA *od);

struct cJSON *xdr_prim2json_int(const void *value);
struct cJSON *xdr_prim2json_float(const void *value);
struct cJSON *xdr_prim2json_long(const void *value);
struct cJSON *xdr_prim2json_time(const void *value);
struct cJSON *xdr_prim2json_double(const void *value);
struct cJSON *xdr_prim2json_string(const void *value);

// The graph as one JSON object (the caller deletes it with cJSON_Delete), or as its
// formatted text (the caller frees it); 0, or -1 for a null argument or a failure.
int convertCtoJSON(void *root, const STRUCTINFO *sinfo, struct cJSON **json);
int convertCtoJSON_string(void *root, const STRUCTINFO *sinfo, char **text);

}  // extern "C"
