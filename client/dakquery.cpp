// Query and administration requests: the master's name, hosts, host groups,
// clients, allocations and distances, checks of requirements and consumer paths,
// and halting, rebooting, debug settings, the master list, blocked hosts and the
// removal of a client. Each is the common wrapper shape of kiv::exchange with its
// operation pair, its body and its reply decoder.
#include <cstring>

#include "client/dak_internal.h"

namespace {

using kiv::Call;
using kiv::missing;
using kiv::Reply;
using kiv::setErr;
using kiv::stringsRequest;

// Used by both host-information calls, kiv::getHostInfo and dak_getHostInfo, which have to send
// the same request and wait for the same reply.
constexpr int kOpHostInfo = 35;
constexpr int kOpHostInfoReply = 36;

// One double of the distance reply (the system codec, whose type carries noexcept).
bool_t codeDouble(XDR *xdrs, double *value)
{
    return xdr_double(xdrs, value);
}

// A request whose reply carries nothing the caller gets.
int plainRequest(dak_handle_t *h, const Call &call)
{
    // Returns the result of exchangeEmpty as it is. The reply is received but its body is not
    // decoded.
    Reply r;
    return kiv::exchangeEmpty(h, call, &r);
}

// A header-only request whose reply body is handed to the caller as it came.
char *rawReplyRequest(dak_handle_t *h, const Call &call)
{
    if (missing({h}))
        return nullptr;
    Reply r;
    if (kiv::exchangeEmpty(h, call, &r) < 0)
        return nullptr;
    // take moves the body out of the Reply, so it outlives this function and belongs to the
    // caller. Its length is not passed on.
    return r.take();
}

// A header-only request whose reply fills the caller's record through its codec.
template <auto Codec>
int recordReplyRequest(dak_handle_t *h, const Call &call, kiv::XdrRecordOf<Codec> *out)
{
    // The codec is a template argument and the record's type is derived from it, so passing a
    // record of another type does not compile.
    if (missing({h, out}))
        return -1;
    Reply r;
    if (kiv::exchangeEmpty(h, call, &r) < 0)
        return -1;
    if (!kiv::decodeReply(r, [&](XDR *x, header *hd) { return Codec(x, out, hd) != 0; }))
        return -1;
    return 0;
}

// Host-information request of a query: the requirement and the names before the
// terminating null.
dak_hostinforeq hostInfoRequest(dak_hostquery *query)
{
    // The request only borrows the query's pointers, so the query has to stay unchanged until the
    // request has been encoded.
    return dak_hostinforeq{query->requirement, kiv::countNames(query->hostNames), query->hostNames};
}

// Decodes a host-information reply and hands hosts and names to the caller.
int takeHostInfo(Reply &r, dak_hostinfo **hosts, char ***attrNames)
{
    // The outputs are written only after the whole body has decoded, so on -1 the caller's
    // pointers keep their old values. On success both arrays pass to the caller, and the number of
    // hosts is the return value.
    dak_hostinfo_reply reply;
    if (!kiv::decodeReply(r, [&](XDR *x, header *hd) { return xdr_dak_hostinfo_reply(x, &reply, hd) != 0; }))
        return -1;
    *hosts = reply.hosts;
    *attrNames = reply.indexNames;
    return reply.hostCount;
}

}  // namespace

namespace kiv {

// Sends the same request as dak_getHostInfo but runs its own receive loop instead of
// kiv::exchangeWith, because other messages may arrive before the answer and must not end the
// wait. Returns the number of hosts, or -1.
int getHostInfo(dak_handle_t *h, dak_hostquery *query, dak_hostinfo **hosts, char ***attrNames)
{
    if (missing({h, query, hosts, attrNames}))
        return -1;
    dak_hostinforeq req = hostInfoRequest(query);
    // An upper bound for header and body. What is sent is the position the encoder reached, read
    // before the stream is destroyed.
    int size = DAK_HEADER_LEN + xdrsize_dak_hostinforeq(&req);
    char *buf = static_cast<char *>(calloc(1, static_cast<size_t>(size)));
    if (buf == nullptr) {
        setErr(2);
        return -1;
    }
    struct header hdr;
    initheader(&hdr);
    hdr.operation = kOpHostInfo;
    XDR xdrs;
    xdrmem_create(&xdrs, buf, static_cast<u_int>(size), XDR_ENCODE);
    bool ok = xdr_encodemsg(&xdrs, &req, &hdr, &xdrProc<xdr_dak_hostinforeq>);
    int length = static_cast<int>(xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    if (!ok) {
        free(buf);
        setErr(3);
        return -1;
    }
    Reply r;
    for (;;) {
        // Frees the body of a message that the previous pass skipped or queued, so that waiting
        // through many messages does not pile up memory.
        free(r.body);
        r.body = nullptr;
        // The first pass hands over the encoded request. Later passes hand over null and length 0,
        // so the request goes out once however many messages arrive before the answer.
        int n = calldakkd_helper(h, buf, length, &r.hdr, &r.body);
        free(buf);
        buf = nullptr;
        length = 0;
        if (n < 0)
            return -1;
        r.length = n;
        // Asked before the operation is compared: a reply that dropOwedReply claims does not end
        // the wait, even when it carries the operation waited for.
        if (dropOwedReply(h, r.hdr.operation, kOpHostInfoReply))
            continue;
        if (r.hdr.operation == kOpHostInfoReply)
            break;
        // Anything else, an error reply 110 too, is queued when it is an event and
        // dropped otherwise: only the host information ends the wait.
        pushMessage(h, &r.hdr, r.body);
    }
    // Looked at only for the host-information reply itself. Its status becomes the caller's error,
    // and the body is then not decoded.
    if (r.hdr.status != 0) {
        setErr(r.hdr.status);
        return -1;
    }
    return takeHostInfo(r, hosts, attrNames);
}

}  // namespace kiv

extern "C" {

dakname *dak_uname(dak_handle_t *h)
{
    if (missing({h}))
        return nullptr;
    Reply r;
    if (kiv::exchangeEmpty(h, {0, 1}, &r) < 0)
        return nullptr;
    dakname *name = nullptr;
    // The codec allocates the record, so success is a pointer that is not null. The result of
    // decodeReply needs no check, because name is still null when the codec gave nothing.
    kiv::decodeReply(r, [&](XDR *x, header *hd) { return (name = xdr_dakname_a(x, hd)) != nullptr; });
    return name;
}

int dak_halt(dak_handle_t *h)
{
    if (missing({h}))
        return -1;
    return plainRequest(h, {22, 23});
}

int dak_reboot(dak_handle_t *h)
{
    if (missing({h}))
        return -1;
    return plainRequest(h, {24, 25});
}

// The count is set to 0 when the reply does not decode, but is not written when the exchange
// itself fails. Callers should test the pointer before they read the count.
hostgroup *dak_hostgroups(dak_handle_t *h, int *count)
{
    if (missing({h, count}))
        return nullptr;
    Reply r;
    if (kiv::exchangeEmpty(h, {2, 3}, &r) < 0)
        return nullptr;
    hostgroup *groups = nullptr;
    if (!kiv::decodeReply(r, [&](XDR *x, header *hd) { return (groups = xdr_hostgroup_a(x, count, hd)) != nullptr; }))
        *count = 0;
    return groups;
}

// Sends the same operation pair as dak_hostgroups but returns the reply's body undecoded.
char *dak_trees(dak_handle_t *h)
{
    return rawReplyRequest(h, {2, 3});
}

char *dak_allocations(dak_handle_t *h)
{
    return rawReplyRequest(h, {113, 114});
}

char *dak_vmstat(dak_handle_t *h)
{
    return rawReplyRequest(h, {115, 116});
}

// A null result can mean an empty list or a failure. *count is not written when the exchange
// fails, so a caller that must tell the two apart should give it a value other than 0 before the
// call.
clients *dak_clients(dak_handle_t *h, int *count)
{
    if (missing({h, count}))
        return nullptr;
    Reply r;
    if (kiv::exchangeEmpty(h, {12, 13}, &r) < 0)
        return nullptr;
    clients *list = nullptr;
    // An empty list is no failure: null with a count of 0.
    kiv::decodeReply(r, [&](XDR *x, header *) {
        list = xdr_clients_a(x, count);
        return list != nullptr || *count == 0;
    });
    return list;
}

// Both records are optional. Without a request a zeroed one is sent; without a reply record the
// answer is still decoded, into a local one, so that a malformed answer is reported as a failure
// either way.
int dak_getlogonuser4win(dak_handle_t *h, dak_logon_user4win_req *request,
                         dak_logon_user4win_reply *reply)
{
    if (missing({h}))
        return -1;
    dak_logon_user4win_req none{};
    dak_logon_user4win_req *req = request != nullptr ? request : &none;
    Reply r;
    if (kiv::exchangeWith(h, {364, 365}, xdrsize_dak_logon_user4win_req(req),
                          [&](XDR *x, header *hd) { return xdr_dak_logon_user4win_req(x, req, hd) != 0; },
                          &r)
        < 0)
        return -1;
    dak_logon_user4win_reply local{};
    dak_logon_user4win_reply *out = reply != nullptr ? reply : &local;
    if (!kiv::decodeReply(r, [&](XDR *x, header *hd) { return xdr_dak_logon_user4win_reply(x, out, hd) != 0; }))
        return -1;
    // Only the local record is cleared here. What was decoded into the caller's record stays there
    // for the caller to clear.
    if (reply == nullptr)
        dak_clearlogonuserreply(&local);
    return 0;
}

int dak_getHostInfo(dak_handle_t *h, dak_hostquery *query, dak_hostinfo **hosts,
                    char ***attrNames)
{
    if (missing({h, query, hosts, attrNames}))
        return -1;
    dak_hostinforeq req = hostInfoRequest(query);
    Reply r;
    if (kiv::exchangeWith(h, {kOpHostInfo, kOpHostInfoReply}, xdrsize_dak_hostinforeq(&req),
                          [&](XDR *x, header *hd) { return xdr_dak_hostinforeq(x, &req, hd) != 0; }, &r)
        < 0)
        return -1;
    return takeHostInfo(r, hosts, attrNames);
}

int dak_getHostSummary(dak_handle_t *h, dak_hostsummary *summary)
{
    if (recordReplyRequest<xdr_dak_hostsummary>(h, {41, 42}, summary) < 0)
        return -1;
    // Clears the error on success. The two record calls below do not, so after them dak_errno has
    // a meaning only when the result is -1.
    setErr(0);
    return 0;
}

int dak_getMasterHostList(dak_handle_t *h, dak_masterlist *list)
{
    return recordReplyRequest<xdr_dak_masterlist>(h, {37, 38}, list);
}

int dak_getDefinedHostType(dak_handle_t *h, dak_hosttypes *types)
{
    return recordReplyRequest<xdr_dak_hosttypes>(h, {39, 40}, types);
}

int dak_removeclient(dak_handle_t *h, const char *clientName)
{
    if (missing({h, clientName}))
        return -1;
    return stringsRequest(h, {65, 66}, {clientName});
}

// The names end with a null pointer and are counted here, unlike in dak_block4alloc, which is told
// the count. The body is the id, the count and then the names; the 4 in the size is the count.
int dak_unblock4alloc(dak_handle_t *h, const char *allocId, char **hostNames)
{
    if (missing({h, allocId, hostNames}))
        return -1;
    int n = kiv::countNames(hostNames);
    Reply r;
    return kiv::exchangeWith(h, {59, 60}, kiv::xdrsizeString(allocId) + 4 + kiv::sizeStrings(hostNames, n),
                             [&](XDR *x, header *) {
                                 // xdr_string2 serves both directions and so wants a pointer to a
                                 // writable string. Here it encodes, which only reads it.
                                 char *id = const_cast<char *>(allocId);
                                 return xdr_string2(x, &id) && xdr_int(x, &n)
                                     && kiv::encodeStrings(x, hostNames, n);
                             },
                             &r);
}

int dak_block4alloc(dak_handle_t *h, int option, const char *allocId, int count,
                    char **hostNames)
{
    if (missing({h, allocId, hostNames}))
        return -1;
    // A negative count stands for no names when sizing and encoding, but the number itself is sent
    // unchanged: a count of -1 goes out as -1 with no strings after it.
    int names = count > 0 ? count : 0;
    Reply r;
    // The 8 covers the two integers, option and count. The encoder below writes option, id, count
    // and names, and this order is what the receiver has to read.
    return kiv::exchangeWith(h, {239, 240},
                             8 + kiv::xdrsizeString(allocId) + kiv::sizeStrings(hostNames, names),
                             [&](XDR *x, header *) {
                                 char *id = const_cast<char *>(allocId);
                                 return xdr_int(x, &option) && xdr_string2(x, &id) && xdr_int(x, &count)
                                     && kiv::encodeStrings(x, hostNames, names);
                             },
                             &r);
}

// Only path is required. second is passed on as it came, null included.
int dak_verifyconsumerpath(dak_handle_t *h, const char *path, const char *second)
{
    if (missing({h, path}))
        return -1;
    return stringsRequest(h, {63, 64}, {path, second});
}

int dak_verifyresreq(dak_handle_t *h, const char *requirement)
{
    if (missing({h, requirement}))
        return -1;
    return stringsRequest(h, {61, 62}, {requirement});
}

// Returns the master's number itself. A negative one is returned unchanged with error 3, so a
// reply of -2 gives -2; callers should test for a value below 0 and not just for -1.
int dak_checkHostInResreq(dak_handle_t *h, const char *requirement)
{
    if (missing({h, requirement}))
        return -1;
    Reply r;
    char *req = const_cast<char *>(requirement);
    if (kiv::exchangeWith(h, {219, 220, kiv::kCallExchangeErr25}, kiv::xdrsizeString(requirement),
                          [&](XDR *x, header *) { return xdr_string2(x, &req) != 0; }, &r)
        < 0)
        return -1;
    int value = -1;
    if (!kiv::decodeReply(r, [&](XDR *x, header *) { return xdr_int(x, &value) != 0; }))
        return -1;
    if (value < 0)
        setErr(3);
    return value;
}

// Returns the number of distances, one for each pair of the request. The array can be left out by
// passing null, in which case the values are decoded as a check and then freed.
int dak_getdistance(dak_handle_t *h, dak_distancereq *request, double **distances)
{
    if (missing({h, request}))
        return -1;
    if (distances != nullptr)
        *distances = nullptr;
    Reply r;
    if (kiv::exchangeWith(h, {229, 230, kiv::kCallExchangeErr25}, xdrsize_dak_distancereq(request),
                          [&](XDR *x, header *hd) { return xdr_dak_distancereq(x, request, hd) != 0; }, &r)
        < 0)
        return -1;
    // The count comes from the request, since the reply is read as bare doubles with no number in
    // front. Three pairs mean exactly three doubles, 24 bytes in XDR. A negative pairCount is
    // treated as 0, which gives no array and a result of 0.
    int count = request->pairCount > 0 ? request->pairCount : 0;
    double *values = nullptr;
    // Zeroed, so entries after a failed value read as 0.0. If the second of three does not decode,
    // the caller gets -1 and an array with the first distance and two zeros, which it still has to
    // free.
    if (count > 0 && (values = static_cast<double *>(calloc(static_cast<size_t>(count), sizeof(double)))) == nullptr) {
        setErr(2);
        return -1;
    }
    // The values decoded so far stay the caller's when one fails.
    if (distances != nullptr)
        *distances = values;
    bool ok = kiv::decodeReply(r, [&](XDR *x, header *hd) {
        for (int i = 0; i < count; i++)
            if (!kiv::xdrElement<codeDouble>(x, &values[i], hd))
                return false;
        return true;
    });
    if (distances == nullptr)
        free(values);
    if (!ok)
        return -1;
    setErr(0);
    return count;
}

int dak_gethostgroupinfo(dak_handle_t *h, kiv_hostgroupreq_t *request,
                         dak_hostgroupinfo **groups)
{
    if (missing({h, request, groups}))
        return -1;
    // The size function wants a header, but the bound is needed before exchangeWith passes its own
    // header to the encoder. A freshly initialised one is used for the sizing alone.
    struct header sizing;
    initheader(&sizing);
    Reply r;
    if (kiv::exchangeWith(h, {74, 75}, xdrsize_dak_hostgroupreq(request, &sizing),
                          [&](XDR *x, header *hd) { return xdr_dak_hostgroupreq(x, request, hd) != 0; }, &r)
        < 0)
        return -1;
    // The codec delivers the number of groups separately from the array. It is this function's
    // result, so 0 is a valid answer and not a failure.
    int count = 0;
    if (!kiv::decodeReply(r, [&](XDR *x, header *hd) { return xdr_dak_hostgroupinfo_reply(x, groups, &count, hd) != 0; }))
        return -1;
    setErr(0);
    return count;
}

int dak_setmasterlist(dak_handle_t *h, char **hostNames)
{
    if (missing({h}))
        return -1;
    // The list carries no count of its own and ends with a null pointer. The count is sent first,
    // which is the 4 added to the size.
    int n = kiv::countNames(hostNames);
    Reply r;
    if (kiv::exchangeWith(h, {98, 99, kiv::kCallExchangeErr25}, 4 + kiv::sizeStrings(hostNames, n),
                          [&](XDR *x, header *) { return xdr_int(x, &n) && kiv::encodeStrings(x, hostNames, n); },
                          &r)
        < 0)
        return -1;
    setErr(0);
    return 0;
}

int dak_debug(dak_handle_t *h, dak_debugreq *request)
{
    if (missing({h, request}))
        return -1;
    Reply r;
    // This codec takes the address of the record pointer, where the other requests here pass the
    // record itself.
    return kiv::exchangeWith(h, {96, 97}, xdrsize_dak_debugreq(request),
                             [&](XDR *x, header *hd) { return xdr_dak_debugreq(x, &request, hd) != 0; }, &r);
}

int dak_gettimeintervals(dak_handle_t *h, const char *name, char **out)
{
    if (missing({h, name, out}))
        return -1;
    *out = nullptr;
    // *out is cleared before the exchange, so a failed call leaves null there and not a stale
    // pointer the caller might free again.
    char *n = const_cast<char *>(name);
    Reply r;
    if (kiv::exchangeWith(h, {102, 103, kiv::kCallExchangeErr25}, kiv::xdrsizeString(name),
                          [&](XDR *x, header *) { return xdr_string2(x, &n) != 0; }, &r)
        < 0)
        return -1;
    return kiv::decodeStringReply(r, out) ? 0 : -1;
}

}  // extern "C"
