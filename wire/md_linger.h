// Lingering container groups of the multi-dimensional generation, the linger
// information the master reports, and the linger view and kill requests (356, 358).
#pragma once

#include "wire/containerspec.h"
#include "wire/libxdr.h"
#include "wire/md.h"

extern "C" {

// The top bit of number1 marks a group that the free direction leaves alone; it is
// set only by the group's holder and never travels.
#define KIV_LINGER_KEEP 0x80000000u

// A lingering container group; owns everything it points to.
typedef struct kiv_linger_md {
    char *text1;
    int number1;  // low 31 bits: the group's number; bit 31: KIV_LINGER_KEEP
    char *text2;
    int tagCount;
    kiv_linger_tag_md **tags;
    dak_container_spec *spec;
    int nameCount;
    char **names;
    kiv_unit_md *unit;
    char *text3;
} kiv_linger_md;

typedef struct dak_lingerinfo_md {
    int number1;
    char *text1;
    char *text2;
    char *text3;
    char *text4;
    kiv_linger_md *linger;
} dak_lingerinfo_md;

typedef struct kiv_linger_viewreq_md {
    char *text1;
    char *text2;
    char *text3;
    int textCount;
    char **texts;
    int nameCount;
    char **names;
} kiv_linger_viewreq_md;

typedef struct dak_linger_killreq_md {
    int nameCount;
    char **names;
    char *text1;
    char *text2;
    char *text3;
    int number1;
} dak_linger_killreq_md;

// Pointer form. A null group encodes nothing (an empty element where framed). Decode
// keeps the low 31 bits of number1. The free direction leaves a group marked with
// KIV_LINGER_KEEP untouched (and the pointer set).
bool_t xdr_kiv_linger_md(XDR *xdrs, kiv_linger_md **linger, struct header *hdr);

// Pointer form for decode and encode; the free direction releases the members and
// leaves the record to its holder, who frees it. A failed decode leaves the pointer
// null. The kill request needs a record to encode, as the others do.
bool_t xdr_dak_lingerinfo_md(XDR *xdrs, dak_lingerinfo_md **info, struct header *hdr);
bool_t xdr_kiv_linger_viewreq_md(XDR *xdrs, kiv_linger_viewreq_md **req, struct header *hdr);
bool_t xdr_dak_linger_killreq_md(XDR *xdrs, dak_linger_killreq_md **req, struct header *hdr);

int xdrsize_kiv_linger_md(const kiv_linger_md *linger);
int xdrsize_dak_lingerinfo_md(const dak_lingerinfo_md *info);
int xdrsize_kiv_linger_viewreq_md(const kiv_linger_viewreq_md *req);
int xdrsize_dak_linger_killreq_md(const dak_linger_killreq_md *req);

// Releases *linger through the codec's free direction with a fresh header: *linger
// becomes null unless the group is marked KIV_LINGER_KEEP. Returns linger.
kiv_linger_md **free_kiv_linger_md(kiv_linger_md **linger);

}  // extern "C"
