// The base library's XDR kit: the element routines its record codecs are built from
// (length-prefixed elements, string arrays, times, 64-bit values, ports, addresses,
// caller-buffer strings with their long-name extensions, a few fixed records) and
// the generic codecs (heap strings, id-tagged string sets, the authentication block,
// byte blocks, parameter lists, and three platform records).
//
// Every codec takes its direction from the stream and returns 1 or 0. Decoders bound
// every count and length a peer sends by the bytes left before allocating, and a
// failed decode releases what it took.
#pragma once

#include <rpc/xdr.h>
#include <sys/stat.h>

#include <ctime>

#include "baselib/xdr/kivheader.h"

extern "C" {

// An element codec that takes the caller's extra pointer as a fourth argument.
typedef bool_t (*qrm_xdrproc_ctx_t)(XDR *xdrs, void *record, KIVHeader *hdr, void *extra);

// A caller-owned text buffer and the longest string it may receive (the buffer holds
// one byte more).
typedef struct stringLen {
    char *name;
    int len;
} stringLen;

#define DEBUGREQ_HOST_LEN 256
#define DEBUGREQ_TEXT_LEN 1024

typedef struct debugReq {
    int opCode;
    int level;
    int logClass;
    int options;
    char *hostName;  // after a decode: the shared host-name buffer
    char logFileName[DEBUGREQ_TEXT_LEN + 1];
    char *logClassStr;  // after a decode: the kept heap text of the last decode
    int reserved;
} debugReq;

typedef struct qrmLimit {
    unsigned int curLow;
    unsigned int curHigh;
    unsigned int maxLow;
    unsigned int maxHigh;
} qrmLimit;

#define MAX_VARSTRINGSET 40
// Identifiers of the string-set entries that carry long texts.
#define VARSTR_LONG_HOSTNAME 20
#define VARSTR_LONG_TEXT 33

typedef struct idString {
    int id;
    char *str;
} idString;

// Texts too long for the field they belong to, sent after a record.
typedef struct VarStringSet {
    int count;
    idString entries[MAX_VARSTRINGSET];
} VarStringSet;

typedef struct lenData {
    int len;
    char *data;  // owned; null when len is 0
} lenData;

#define QRM_USER_NAME_LEN 40

// Any value may arrive from a peer, so the type covers every int.
enum qrmAuthKind : int {
    QRM_AUTH_DEFAULT = 0,
    QRM_AUTH_IDENT = 1,
    QRM_AUTH_BLOCK2 = 2,
    QRM_AUTH_KELPA = 3,
    QRM_AUTH_BLOCK4 = 4,
    QRM_AUTH_NONE = 5,
};

// The authentication block that may follow a message header.
typedef struct qrmAuth {
    int uid;
    int gid;
    char qrmUserName[QRM_USER_NAME_LEN + 1];
    enum qrmAuthKind kind;
    union {
        struct {  // kinds 2, 3 and 4
            int len;
            char *data;  // owned
        };
        int authWord;  // every other kind
    } kelpa;
    int options;  // the encoder sets bit value 2; -1 from a peer below version 6
} qrmAuth;

#define PARAM_HAS_VALUE 1
#define PARAM_HAS_EXTRA 2

typedef struct param_entry {
    int flags;
    char *key;
    char *value;
    char *extra;
} param_entry;

typedef struct PKVPs {
    int count;
    char *name;
    param_entry *entries;
} PKVPs;

#define KTEXT_MAX_LEN 1250

typedef struct ktext {
    int length;
    unsigned char dat[KTEXT_MAX_LEN];
    unsigned long trailer;  // 0 after a decode
} ktext;

// Element helpers.
bool_t xdr_arrayElement(XDR *xdrs, void *element, KIVHeader *hdr, qrm_xdrproc_t codec,
                        void *extra);
bool_t xdr_array_string(XDR *xdrs, char **array, int maxLen, int count);
bool_t xdr_time_t(XDR *xdrs, time_t *value);
bool_t xdr_ulonglong(XDR *xdrs, unsigned long long *value);
bool_t xdr_portno(XDR *xdrs, unsigned short *port);
bool_t xdr_address(XDR *xdrs, unsigned int *address);
bool_t xdr_var_errMsg(XDR *xdrs, char **text);
bool_t xdr_stringLen(XDR *xdrs, stringLen *s);
bool_t xdr_stringLen2(XDR *xdrs, stringLen *s, KIVHeader *hdr);
bool_t xdr_stringLen3(XDR *xdrs, char **text, KIVHeader *hdr);
bool_t xdr_qrmLimit(XDR *xdrs, qrmLimit *limit);
bool_t xdr_debugReq(XDR *xdrs, debugReq *req, KIVHeader *hdr);
bool_t xdr_passwd(XDR *xdrs, char **block, int *len);
int getXdrStrlen(const char *text);
void xdr_qrmfree(qrm_xdrproc_t codec, void *record, KIVHeader *hdr);

// Generic codecs.
bool_t xdr_var_string(XDR *xdrs, char **text);
bool_t xdr_var_string4CallZov(XDR *xdrs, char **text);
bool_t xdr_lenData(XDR *xdrs, lenData *ld);
bool_t xdr_qrmAuth(XDR *xdrs, qrmAuth *auth, KIVHeader *hdr);
int xdr_qrmAuthSize(const qrmAuth *auth);
bool_t xdr_QRMlong(XDR *xdrs, long long *value);
bool_t my_xdr_float(XDR *xdrs, float *value);
bool_t xdr_ktext(XDR *xdrs, ktext *kt);
bool_t xdr_stat(XDR *xdrs, struct stat *st);
int add_VarStringSet(VarStringSet *set, int id, const char *text);
bool_t xdr_id_VarStringSet(XDR *xdrs, VarStringSet *set);
void freeId_VarStringSet(VarStringSet *set);
// Encoder-side long strings: a text of limit bytes or more travels as the empty
// string and is added to the set under id; shorter texts travel in place. Decoding
// reads the field into the caller's text (room for limit + 1 bytes).
bool_t xdr_longer_string(XDR *xdrs, char *text, VarStringSet *set, int id);
bool_t xdr_longer_stringNew(XDR *xdrs, char *text, VarStringSet *set, int id, int limit);
bool_t xdr_param_entry(XDR *xdrs, param_entry *entry);
int xdrsize_param_entry(const param_entry *entry);
bool_t xdr_PKVPs(XDR *xdrs, PKVPs *p, KIVHeader *hdr);
int xdrsize_PKVPs(const PKVPs *p);

}  // extern "C"

// The element framing and free pass of KIVHeader codecs for the record and list
// templates of wire/libxdr.h (found there by argument-dependent look-up).
inline bool_t xdrElementFrame(XDR *xdrs, void *rec, KIVHeader *hdr, qrm_xdrproc_t proc)
{
    return xdr_arrayElement(xdrs, rec, hdr, proc, nullptr);
}
inline void xdrFreeWith(qrm_xdrproc_t proc, void *rec, KIVHeader *hdr)
{
    xdr_qrmfree(proc, rec, hdr);
}
