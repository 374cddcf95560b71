// The registration request and the small request and reply records of the client
// library's query and control calls: master hosts, host types, host information,
// the host summary, linger control, host control, password setting, client
// information and the users logged on to a Windows host.
#pragma once

#include "wire/libxdr.h"

extern "C" {

// The client library's table of event callbacks; defined by the client library.
struct dak_callbacks;

// Requests 4, 129 and 313. callbacks never travels and is never freed here.
typedef struct dak_registerreq {
    char *name;
    char *description;
    struct dak_callbacks *callbacks;
    int flags;  // 0x2: minutes is given
    int minutes;
} dak_registerreq;

// Reply 38.
typedef struct dak_masterlist {
    char *text1;
    int hostCount;
    char **hosts;
} dak_masterlist;

// Reply 40.
typedef struct dak_hosttypes {
    int typeCount;
    char **types;
} dak_hosttypes;

// Request 35. A decoded host list ends with a null entry.
typedef struct dak_hostinforeq {
    char *requirement;
    int hostCount;
    char **hosts;
} dak_hostinforeq;

// One host of the host-information reply: values[i] is named by indexNames[i].
typedef struct dak_hostinfo {
    char *hostName;
    int number;
    dak_value *values;
} dak_hostinfo;

// Reply 36. indexNames ends with a null entry; hosts with one zeroed record.
typedef struct dak_hostinfo_reply {
    int indexCount;
    char **indexNames;
    int hostCount;
    dak_hostinfo *hosts;
} dak_hostinfo_reply;

// Reply 42: a number and two tables of name and value pairs.
typedef struct dak_hostsummary {
    int number;
    int firstCount;
    char **firstNames;
    int *firstValues;
    int secondCount;
    char **secondNames;
    int *secondValues;
} dak_hostsummary;

// Request 223. Declared without a typedef: the client call of the same name is a
// function.
struct dak_linger_control {
    int action;
    int firstCount;
    char **firstNames;
    int secondCount;
    char **secondNames;
};

// Request 43.
typedef struct dak_controlhostreq {
    char *hostName;
    int operation;
    char *text1;
} dak_controlhostreq;

// Password setting. data holds a password: never logged, wiped before it is freed.
typedef struct setpass_req {
    char *user;
    int length;
    char *data;  // length bytes (decoded with one byte more)
} setpass_req;

typedef struct dak_clientinfo {
    char *text1;
    char *text2;
    char *text3;
} dak_clientinfo;

// Reply 50.
typedef struct dak_client_info_reply {
    int clientCount;
    dak_clientinfo *clientInfos;
} dak_client_info_reply;

typedef struct dak_logon_user4win {
    char *text1;
    char *text2;
    char *text3;
} dak_logon_user4win;

// Reply 365: an array of pointers to separately allocated users.
typedef struct dak_logon_user4win_reply {
    int userCount;
    dak_logon_user4win **users;
} dak_logon_user4win_reply;

// Request 364.
typedef struct dak_logon_user4win_req {
    char *text1;
    char *text2;
} dak_logon_user4win_req;

// Codecs (record form, 1 or 0); no field depends on the peer version. A failed
// decode leaves nothing allocated; the free direction releases every member,
// arrays included.
bool_t xdr_dak_registerreq(XDR *xdrs, dak_registerreq *r, struct header *hdr);
int xdrsize_dak_registerreq(const dak_registerreq *r);
bool_t xdr_dak_masterlist(XDR *xdrs, dak_masterlist *r, struct header *hdr);
int xdrsize_dak_masterlist(const dak_masterlist *r);
bool_t xdr_dak_hosttypes(XDR *xdrs, dak_hosttypes *r, struct header *hdr);
int xdrsize_dak_hosttypes(const dak_hosttypes *r);
bool_t xdr_dak_hostinforeq(XDR *xdrs, dak_hostinforeq *r, struct header *hdr);
int xdrsize_dak_hostinforeq(const dak_hostinforeq *r);
// reply gives the number of values (indexCount) of the host.
bool_t xdr_dak_hostinfo(XDR *xdrs, dak_hostinfo *r, struct header *hdr,
                        dak_hostinfo_reply *reply);
bool_t xdr_dak_hostinfo_reply(XDR *xdrs, dak_hostinfo_reply *r, struct header *hdr);
int xdrsize_dak_hostinfo_reply(const dak_hostinfo_reply *r);
bool_t xdr_dak_hostsummary(XDR *xdrs, dak_hostsummary *r, struct header *hdr);
int xdrsize_dak_hostsummary(const dak_hostsummary *r);
bool_t xdr_dak_linger_control(XDR *xdrs, struct dak_linger_control *r, struct header *hdr);
int xdrsize_dak_linger_control(const struct dak_linger_control *r);
bool_t xdr_dak_controlhostreq(XDR *xdrs, dak_controlhostreq *r, struct header *hdr);
int xdrsize_dak_controlhostreq(const dak_controlhostreq *r);
bool_t xdr_setpass_req(XDR *xdrs, setpass_req *r, struct header *hdr);
int xdrsize_setpass_req(const setpass_req *r);
bool_t xdr_dak_clientinfo(XDR *xdrs, dak_clientinfo *r, struct header *hdr);
int xdrsize_dak_clientinfo(const dak_clientinfo *r);
bool_t xdr_dak_client_info_reply(XDR *xdrs, dak_client_info_reply *r, struct header *hdr);
int xdrsize_dak_client_info_reply(const dak_client_info_reply *r);
bool_t xdr_dak_logon_user4win(XDR *xdrs, dak_logon_user4win *r, struct header *hdr);
int xdrsize_dak_logon_user4win(const dak_logon_user4win *r);
bool_t xdr_dak_logon_user4win_reply(XDR *xdrs, dak_logon_user4win_reply *r, struct header *hdr);
int xdrsize_dak_logon_users4win_reply(const dak_logon_user4win_reply *r);
bool_t xdr_dak_logon_user4win_req(XDR *xdrs, dak_logon_user4win_req *r, struct header *hdr);
int xdrsize_dak_logon_user4win_req(const dak_logon_user4win_req *r);

// Clear functions release what the record owns, null and zero it and return the
// record (null for null); free functions clear and free the record.
dak_controlhostreq *dak_clear_controlhostreq(dak_controlhostreq *r);
dak_clientinfo *dak_clear_clientinfo(dak_clientinfo *r);
// Clears count records of *array, frees the array and nulls *array.
void dak_free_clientinfo_array(dak_clientinfo **array, int count);
dak_client_info_reply *dak_clear_clientInfoReply(dak_client_info_reply *r);

dak_logon_user4win_req *dak_clearlogonuserreq(dak_logon_user4win_req *r);
void dak_freelogonuserreq(dak_logon_user4win_req *r);
dak_logon_user4win *dak_clearlogonuser(dak_logon_user4win *r);
void dak_freelogonuser(dak_logon_user4win *r);
dak_logon_user4win_reply *dak_clearlogonuserreply(dak_logon_user4win_reply *r);
void dak_freelogonuserreply(dak_logon_user4win_reply *r);

dak_masterlist *dak_clear_masterlist(dak_masterlist *r);
dak_hosttypes *dak_clear_hosttypes(dak_hosttypes *r);
dak_hostsummary *dak_clear_hostsummary(dak_hostsummary *r);
// Releases a host-information result: the null-ended attrNames (when given), each
// of the first count hosts with its name and values (a string value's string only
// when attrNames says how many values there are), and the host array.
void dak_free_hostinfo(dak_hostinfo *hosts, int count, char **attrNames);

}  // extern "C"
