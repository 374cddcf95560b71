// Linger records: container groups that the master keeps after their allocation was
// given back, so that a later allocation can take them over.
#pragma once

#include "wire/containerspec.h"
#include "wire/libxdr.h"

extern "C" {

// One linger tag; owns both strings.
typedef struct dak_lingertag {
    char *tag1;
    char *tag2;
} dak_lingertag;

// One lingering container group; owns everything it points to.
typedef struct dak_linger {
    int number1;
    char *text1;
    char *text2;
    int number2;
    int tagCount;
    dak_lingertag **tags;
    dak_container_spec *spec;
    int nameCount;
    char **names;
    char *text3;
} dak_linger;

// Linger information as the master reports it; owns everything it points to.
typedef struct dak_lingerinfo {
    int number1;
    int number2;
    int number3;
    char *text;
    int nameCount;
    char **names;
    dak_linger *linger;
} dak_lingerinfo;

// Pointer-form codecs: decode allocates the record, free releases it and nulls the
// caller's pointer.
bool_t xdr_dak_lingertag(XDR *xdrs, dak_lingertag **tag, struct header *hdr);
bool_t xdr_dak_linger(XDR *xdrs, dak_linger **linger, struct header *hdr);
bool_t xdr_dak_lingerinfo(XDR *xdrs, dak_lingerinfo **info, struct header *hdr);

int xdrsize_dak_lingertag(const dak_lingertag *tag);
int xdrsize_dak_linger(const dak_linger *linger);
int xdrsize_dak_lingerinfo(const dak_lingerinfo *info);

// "NULL", "IDLE", "RESTORING", "CLEANUP" for 0 to 3, else "unknown state".
const char *lingerstate2str(int state);

// Release a record with everything it owns; null does nothing.
void dak_free_linger(dak_linger *linger);
void dak_free_lingerinfo(dak_lingerinfo *info);

}  // extern "C"

namespace kiv {

inline constexpr const char *kLingerStates[] = {"NULL", "IDLE", "RESTORING", "CLEANUP"};

}  // namespace kiv
