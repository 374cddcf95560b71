// Pushed event records of the classic generation other than grants and reclaims
// (host and container state changes, container user-information updates,
// client-data notifications), the allocating decoders of three replies without a
// codec of their own (the cluster name, the host groups, the registered clients),
// and the texts of host states and host status bits.
#pragma once

#include <array>
#include <ctime>

#include "wire/libxdr.h"

extern "C" {

// Operation 52.
typedef struct hoststatechange {
    char *hostName;
    int state;  // 0 OK ... 4 INACTIVE, see hoststate2str
    char *allocId;
    char *text1;
    char *text2;
    int number;
} hoststatechange;

// Operation 51. The info ints travel from peer version 9, pid and startTime from 11.
typedef struct containerstatechg {
    char *containerId;
    int state;  // see containerstate2str
    char *allocId;
    char *text1;
    int exitStatus;
    int exitReason;  // low 16 bits: see dak_strexitreason
    int info1;
    int info2;
    int info3;
    int info4;
    int pid;
    time_t startTime;
} containerstatechg;

// Operation 275.
typedef struct containerUserInfoUpdate {
    char *containerId;
    char *clientName;
    char *userInfo;
} containerUserInfoUpdate;

// Operation 210.
typedef struct datachgnotify {
    int changeCode;
} datachgnotify;

// The master daemon's name record (reply 1). shortNumber travels from version 4.
typedef struct dakname {
    char *clusterName;
    char *text1;
    float number;
    unsigned short shortNumber;
} dakname;

typedef struct policy {
    int num1;
    double num2;
    int num3;
    int num4;
    int num5;
    double num6;
    int num7;
    int num8;
    int num9;
    int num10;
    int num11;
} policy;

typedef struct consumer {
    char *text1;
    char *text2;
    struct policy *policy;  // owned, or null
    int number;
} consumer;

// One entry of the host-group reply (reply 3); owns its consumer array.
typedef struct hostgroup {
    char *text1;
    char *text2;
    int number;
    int consumerCount;
    consumer *consumers;
} hostgroup;

// One entry of the registered-client list (reply 13).
typedef struct clients {
    char *text1;
    char *text2;
    int number1;
    int number2;
    int number3;
    char *text3;
    int number4;
} clients;

// Record codecs: decode zeroes first and empties the record again after a failure;
// the free direction empties it with its clear function.
bool_t xdr_hoststatechange(XDR *xdrs, hoststatechange *r, struct header *hdr);
int xdrsize_hoststatechange(const hoststatechange *r);
hoststatechange *xdr_hoststatechange_a(XDR *xdrs, struct header *hdr);

bool_t xdr_containerstatechg(XDR *xdrs, containerstatechg *r, struct header *hdr);
int xdrsize_containerstatechg(const containerstatechg *r);
containerstatechg *xdr_containerstatechg_a(XDR *xdrs, struct header *hdr);

bool_t xdr_containerUserInfoUpdate(XDR *xdrs, containerUserInfoUpdate *r, struct header *hdr);
int xdrsize_containersUserInfoUpdate(const containerUserInfoUpdate *r);
containerUserInfoUpdate *xdr_containerUserInfoUpdate_a(XDR *xdrs, struct header *hdr);

bool_t xdr_datachgnotify(XDR *xdrs, datachgnotify *r, struct header *hdr);
int xdrsize_datachgnotify(const datachgnotify *r);
datachgnotify *xdr_clientdatanotify_a(XDR *xdrs, struct header *hdr);

// A new name record or null; released with dak_free_uname.
dakname *xdr_dakname_a(XDR *xdrs, struct header *hdr);
// A new array of host groups with their number in *count, or null. A reply of no
// groups gives one zeroed group and a count of 0. Released with dak_free_hostgroup.
hostgroup *xdr_hostgroup_a(XDR *xdrs, int *count, struct header *hdr);
// A new array of consumers (non-null also for 0) with their number, or null.
consumer *xdr_consumer_a(XDR *xdrs, int *count, struct header *hdr);
// A new policy or null; released with free_policy.
policy *xdr_policy_a(XDR *xdrs, struct header *hdr);
// A new array of client entries with their number, or null with *count 0 for an
// empty list and -1 for a failure. Released with dak_free_clients.
clients *xdr_clients_a(XDR *xdrs, int *count);

// "OK", "UNAVAIL", "CLOSED", "REMOVED", "INACTIVE"; "UNKNOWN" for any other value.
const char *hoststate2str(int state);
// The texts of the status bits set in mask, joined by "; ", or "None". The text
// lives in one buffer that the next call overwrites.
const char *hostsbit2str(int mask);

// Clear functions release the strings, null them and return the record (null for
// null); free functions clear and free the record; null is ignored.
hoststatechange *dak_clear_hoststatechange(hoststatechange *r);
void dak_free_hoststatechange(hoststatechange *r);
containerstatechg *dak_clear_containerstatechg(containerstatechg *r);
void dak_free_containerstatechg(containerstatechg *r);
containerUserInfoUpdate *dak_clear_containerinfoUpdate(containerUserInfoUpdate *r);
void dak_free_containerinfoUpdate(containerUserInfoUpdate *r);
datachgnotify *dak_clear_datachgnotify(datachgnotify *r);
void dak_free_datachgnotify(datachgnotify *r);

void dak_free_uname(dakname *name);
// Release the first n entries with what they own, then the array; null is ignored.
void dak_free_hostgroup(hostgroup *groups, int n);
void dak_free_consumer(consumer *consumers, int n);
void free_policy(policy *p);
void dak_free_clients(clients *list, int n);

}  // extern "C"

namespace kiv {

// Bits of the host status mask and their texts, in the order they are listed.
struct HostStatusBit {
    int bit;
    const char *text;
};

inline constexpr std::array<HostStatusBit, 17> kHostStatusBits = {{
    {0, "Zov is unavailable"},
    {1, "Vux is unavailable"},
    {2, "Vux hangs or cannot start"},
    {4, "Host is locked by cluster administrator"},
    {5, "Host is locked by time window"},
    {6, "Host is locked by master"},
    {7, "Host is locked due to no cpu"},
    {8, "Host is busy due to load and workload was not reclaimed "},
    {9, "Cluster administrator closed the host but workload was not reclaimed"},
    {10, "Host removed from cluster"},
    {11, "Cluster administrator closed the host and the workload was reclaimed"},
    {12, "Harvesting agent closed the host and the host was reclaimed"},
    {31, "Host is being removed from the cluster"},
    {30, "Host is being restarted"},
    {13, "Closed by harvesting agent due to CPU utilization above threshold"},
    {14, "Closed by harvesting agent due to close process running"},
    {15, "Host is closed due to authentication failed. Check dakkd and vux log for details"},
}};

// Host states 0 to 4.
inline constexpr std::array<const char *, 5> kHostStates = {"OK", "UNAVAIL", "CLOSED", "REMOVED",
                                                            "INACTIVE"};

}  // namespace kiv
