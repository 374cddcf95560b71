// Host groups, parameters and cluster requests: the administrative calls no client
// of this tree makes itself but the library offers, each the common wrapper shape
// around kiv::exchange.
#include "client/dakadmin.h"

#include <climits>
#include <cstring>

#include "client/dak_internal.h"
#include "wire/libmisc.h"

namespace {

using kiv::Call;
using kiv::missing;
using kiv::Reply;
using kiv::setErr;

// Each of these requests is answered by the operation one higher (117 by 118, 119 by 120), which
// is how the common body finds its reply.
constexpr int kOpAddGroup = 117;
constexpr int kOpSetGroup = 119;
constexpr unsigned kGroupListRelease = 0x20000;
constexpr int kErrDuplicateHosts = 205;
constexpr unsigned kSmallestPair = 8;  // two empty strings

// The common body of adding and changing a host group.
int dak_addsethostgroup(dak_handle_t *h, dak_hostgroupconf *conf, int op)
{
    if (missing({h, conf}))
        return -1;
    if (op != kOpAddGroup && op != kOpSetGroup) {
        setErr(1);
        return -1;
    }
    // Each pair of host names is compared once, so four hosts take six comparisons. A duplicate
    // ends the call with 205 before anything is sent; a null host array skips the check.
    for (int i = 0; conf->hosts != nullptr && i < conf->hostCount; i++)
        for (int j = i + 1; j < conf->hostCount; j++)
            if (equalhost(conf->hosts[i].hostName, conf->hosts[j].hostName)) {
                setErr(kErrDuplicateHosts);
                return -1;
            }
    // The caller's members travel as they are; the record is only a view of them.
    dak_hostgroupconf req{};
    req.groupName = conf->groupName;
    req.text1 = conf->text1;
    req.value1 = conf->value1;
    req.flags = conf->flags;
    req.text2 = conf->text2;
    req.hostCount = conf->hostCount;
    req.hosts = conf->hosts;
    req.text3 = conf->text3;
    // Below this header version the list and text4 keep the zeros of req{}, so whatever the caller
    // put there is not sent.
    if (dak_header_version >= kGroupListRelease) {
        req.listCount = conf->listCount;
        req.list = conf->list;
        req.text4 = conf->text4;
    }
    Reply r;
    // A failed exchange gives error 25, but a non-zero status word from the master still arrives
    // as its own number.
    if (kiv::exchangeRecord<xdr_dak_hostgroupconf>(h, Call{op, op + 1, kiv::kCallExchangeErr25}, &req,
                                                   xdrsize_dak_hostgroupconf(&req), &r)
        < 0)
        return -1;
    setErr(0);
    return 0;
}

// The common body of the two parameter calls: the reply's status is the error
// number either way.
int setparams(dak_handle_t *h, dak_params *params, int op, int replyOp)
{
    if (missing({h, params}))
        return -1;
    // The bound sizes the request buffer, so it has to cover all that xdr_dak_params writes. A
    // null name or value array is sized as that many null strings.
    int bound = 4;
    for (int i = 0; i < params->paramCount; i++) {
        bound += kiv::xdrsizeString(params->paramNames != nullptr ? params->paramNames[i] : nullptr);
        bound += kiv::xdrsizeString(params->paramValues != nullptr ? params->paramValues[i] : nullptr);
    }
    Reply r;
    // With kCallNoStatus a non-zero status does not fail the exchange, so a negative result here
    // means that no usable reply came, and the status is read below.
    if (kiv::exchangeWith(h, Call{op, replyOp, kiv::kCallNoStatus | kiv::kCallExchangeErr25}, bound,
                          [&](XDR *x, header *hdr) { return xdr_dak_params(x, params, hdr) != 0; }, &r)
        < 0)
        return -1;
    setErr(r.hdr.status);
    return r.hdr.status != 0 ? -1 : 0;
}

// Also releases a partly filled array: calloc left the unread members null, and free accepts null.
void freePairs(dak_confpair_t *pairs, int count)
{
    for (int i = 0; pairs != nullptr && i < count; i++) {
        free(pairs[i].name);
        free(pairs[i].value);
    }
    free(pairs);
}

// The configuration pairs of reply 192; the count is bounded by the bytes left.
bool decodePairs(XDR *x, int *count, dak_confpair_t **pairs)
{
    int n = 0;
    // The count comes from the wire, so it is checked before it sizes an allocation: with 80 bytes
    // left, at most 10 pairs of 8 bytes can follow.
    if (!xdr_int(x, &n) || n < 0 || !kiv::xdrFits(x, n, kSmallestPair))
        return false;
    // The outputs are not written here; dak_get_conf has already set them to 0 and null.
    if (n == 0)
        return true;
    auto *out = static_cast<dak_confpair_t *>(calloc(static_cast<size_t>(n), sizeof(dak_confpair_t)));
    if (out == nullptr)
        return false;
    for (int i = 0; i < n; i++)
        if (!xdr_string2(x, &out[i].name) || !xdr_string2(x, &out[i].value)) {
            // Pair i is included because its name may have been decoded before its value failed: a
            // failure at i = 2 releases pairs 0 to 2.
            freePairs(out, i + 1);
            return false;
        }
    *count = n;
    *pairs = out;
    return true;
}

}  // namespace

extern "C" {

int dak_addhostgroup(dak_handle_t *h, dak_hostgroupconf *conf)
{
    return dak_addsethostgroup(h, conf, kOpAddGroup);
}

int dak_sethostgroup(dak_handle_t *h, dak_hostgroupconf *conf)
{
    return dak_addsethostgroup(h, conf, kOpSetGroup);
}

int dak_delhostgroup(dak_handle_t *h, const char *groupName)
{
    if (missing({h, groupName}))
        return -1;
    if (kiv::stringsRequest(h, Call{121, 122, kiv::kCallExchangeErr25}, {groupName}) < 0)
        return -1;
    setErr(0);
    return 0;
}

int dak_setpolicyparams(dak_handle_t *h, dak_params *params)
{
    return setparams(h, params, 125, 126);
}

int dak_setclusterparams(dak_handle_t *h, dak_params *params)
{
    return setparams(h, params, 208, 209);
}

// Request and reply share operation 192. On success the caller owns the array and every name and
// value in it; on failure the outputs stay 0 and null once the arguments have passed.
int dak_get_conf(dak_handle_t *h, int *count, dak_confpair_t **pairs)
{
    if (missing({h, count, pairs}))
        return -1;
    *count = 0;
    *pairs = nullptr;
    Reply r;
    if (kiv::exchangeEmpty(h, Call{192, 192, kiv::kCallExchangeErr25}, &r) < 0)
        return -1;
    if (!kiv::decodeReply(r, [&](XDR *x, header *) { return decodePairs(x, count, pairs); }))
        return -1;
    setErr(0);
    return 0;
}

int dak_activatehost(dak_handle_t *h, dak_activatehostreq *req)
{
    // Two separate checks, because the list of a single one would read req->hostName before req
    // was tested for null.
    if (missing({h, req}) || missing({req->hostName}))
        return -1;
    Reply r;
    // Without kCallExchangeErr25 a failed exchange keeps its own error number.
    return kiv::exchangeWith(h, Call{127, 128}, xdrsize_dak_activatehostreq(req),
                             [&](XDR *x, header *) { return xdr_dak_activatehostreq(x, req) != 0; }, &r);
}

int dak_get_avail_resources_for_consumer(dak_handle_t *h, const char *consumer, const char *second,
                                         dak_get_avail_resources_for_consumer_reply *reply)
{
    if (missing({h}))
        return -1;
    // The master reads the bound as the body length, so the whole bound is sent,
    // zeros after the strings.
    int bound = xdrsize_dak_get_avail_resources_for_consumer_req(consumer, second);
    // With a bound of 40 the message is 68 bytes; if the strings fill only 24, the last 16 are the
    // zeros calloc left.
    int size = DAK_HEADER_LEN + bound;
    char *buf = static_cast<char *>(calloc(1, static_cast<size_t>(size)));
    if (buf == nullptr) {
        setErr(2);
        return -1;
    }
    struct header hdr;
    initheader(&hdr);
    hdr.operation = 123;
    hdr.length = bound;
    char *first = const_cast<char *>(consumer);
    char *next = const_cast<char *>(second);
    XDR xdrs;
    // The body is coded first, behind the space kept for the header; the header goes in front only
    // once the body has encoded.
    xdrmem_create(&xdrs, buf + DAK_HEADER_LEN, static_cast<u_int>(bound), XDR_ENCODE);
    bool ok = xdr_string2(&xdrs, &first) && xdr_string2(&xdrs, &next);
    xdr_destroy(&xdrs);
    if (ok) {
        xdrmem_create(&xdrs, buf, DAK_HEADER_LEN, XDR_ENCODE);
        ok = xdr_header(&xdrs, &hdr);
        xdr_destroy(&xdrs);
    }
    if (!ok) {
        free(buf);
        setErr(3);
        return -1;
    }
    Reply r;
    int n = calldakkd(h, buf, size, &r.hdr, &r.body, 124);
    free(buf);
    if (n < 0) {
        setErr(25);
        return -1;
    }
    // decodeReply limits its stream to this length, which exchange would otherwise have filled in.
    r.length = n;
    // This path bypasses exchange, so the status word has to be tested here before the body is
    // decoded.
    if (r.hdr.status != 0) {
        setErr(r.hdr.status);
        return -1;
    }
    if (!kiv::decodeReply(r, [&](XDR *x, header *) {
            return xdr_dak_get_avail_resources_for_consumer_reply(x, reply) != 0;
        }))
        return -1;
    return 0;
}

void *dak_resources(dak_handle_t *h)
{
    return nullptr;
}

}  // extern "C"
