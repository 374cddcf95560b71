// Client metadata (211, 213), the cluster administrators (215), lingering
// containers (221, 223, 356, 358), the slots of host groups and consumers (227,
// 233, 235) and the host-name comparison with wildcards.
#include "client/dakmeta.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "client/copykit.h"
#include "wire/libmisc.h"

namespace {

using kiv::Call;
using kiv::Reply;
using kiv::setErr;

constexpr unsigned kErr25 = kiv::kCallExchangeErr25;

// Callers put the null tests first in the expression, so the field tests after them never read
// through a null pointer. The error number is left alone when nothing is wrong.
bool refused(bool bad)
{
    if (bad)
        setErr(1);
    return bad;
}

// The one-int body of the option requests.
bool_t codeInt(XDR *xdrs, int *value)
{
    // Gives the bare int the shape of a record codec, so it can be a template argument of
    // fillingRequest. Its callers pass 4 as the bound, the size of one int in XDR.
    return xdr_int(xdrs, value);
}

// A request whose reply fills the caller's record: 0 (error number 0 when asked),
// or -1 with the error number set.
template <auto ReqCodec, auto ReplyCodec>
int fillingRequest(dak_handle_t *h, const Call &call, kiv::XdrRecordOf<ReqCodec> *req, int bound,
                   kiv::XdrRecordOf<ReplyCodec> *out, bool clearErr = true)
{
    // Decoding runs only after a successful exchange, so a failed one leaves *out as the caller
    // had it.
    Reply reply;
    if (kiv::exchangeRecord<ReqCodec>(h, call, req, bound, &reply) < 0 || !kiv::decodeReplyInto<ReplyCodec>(reply, out))
        return -1;
    if (clearErr)
        setErr(0);
    return 0;
}

// Whether count 4-byte words still fit in the body after the stream's position.
bool countFits(XDR *x, const Reply &reply, int count)
{
    // Worked out in long long so that neither the difference nor count times 4 can wrap. With a
    // body of 20 bytes read up to position 4, 16 are left: a count of 4 passes and 5 does not.
    // Callers check this before allocating, so a wrong count in a reply cannot ask for a huge
    // array.
    long long left = static_cast<long long>(reply.length) - xdr_getpos(x);
    return count >= 0 && static_cast<long long>(count) * 4 <= left;
}

void freeMdGroups(dak_lingerinfo_md **groups, int n, header *hdr)
{
    for (int i = 0; groups != nullptr && i < n; i++) {
        // Entries the decoder never reached are still null when a reply breaks off halfway.
        if (groups[i] == nullptr)
            continue;
        // Releases what the element points to; the element itself is freed on the next line, so
        // the order matters.
        kiv::xdrFree<xdr_dak_lingerinfo_md>(&groups[i], hdr);
        std::free(groups[i]);
    }
    std::free(groups);
}

void freeStrings(char **list, int n)
{
    for (int i = 0; list != nullptr && i < n; i++)
        std::free(list[i]);
    std::free(list);
}

}  // namespace

extern "C" {

int dak_setmetadata(dak_handle_t *h, dak_metadata_req *req)
{
    if (refused(h == nullptr || req == nullptr))
        return -1;
    Reply reply;
    // Only the outcome of the exchange counts here; the reply's body is not decoded.
    if (kiv::exchangeRecord<xdr_dak_metadata_req>(h, Call{211, 212, kErr25}, req, xdrsize_dak_metadata_req(req), &reply) < 0)
        return -1;
    setErr(0);
    return 0;
}

int dak_getmetadata(dak_handle_t *h, dak_metadata_req *req, dak_metadata_reply *out)
{
    if (refused(h == nullptr || req == nullptr || out == nullptr))
        return -1;
    return fillingRequest<xdr_dak_metadata_req, xdr_dak_metadata_reply>(h, Call{213, 214, kErr25}, req,
                                                                        xdrsize_dak_metadata_req(req), out);
}

int dak_getClusterAdmins(dak_handle_t *h, int option, dak_cluster_admin_info_reply *out)
{
    if (refused(h == nullptr || out == nullptr))
        return -1;
    // The last argument keeps the error number from being reset to 0 on success, unlike the other
    // calls that use fillingRequest.
    return fillingRequest<codeInt, xdr_dak_cluster_admin_info_reply>(h, Call{215, 216, kErr25}, &option, 4, out,
                                                                     false);
}

// A null result means failure. An empty list comes back as a non-null array with *count 0, which
// the caller still has to free.
dak_lingerinfo **dak_lingers(dak_handle_t *h, int *count)
{
    if (refused(h == nullptr || count == nullptr))
        return nullptr;
    *count = 0;
    Reply reply;
    if (kiv::exchangeEmpty(h, Call{221, 222}, &reply) < 0)
        return nullptr;
    dak_lingerinfo **list = nullptr;
    int n = 0;
    bool noMemory = false;
    bool ok = kiv::decodeReply(reply, [&](XDR *x, header *hdr) {
        // The count is checked against the bytes left before it is used as an allocation size.
        if (!xdr_int(x, &n) || !countFits(x, reply, n))
            return false;
        // An empty list is an array all the same.
        list = static_cast<dak_lingerinfo **>(std::calloc(n > 0 ? static_cast<size_t>(n) : 1, sizeof(*list)));
        if (list == nullptr) {
            // The lambda can only report false, so this flag tells lack of memory from a malformed
            // body and lets error 2 be set after decodeReply returns.
            noMemory = true;
            return false;
        }
        for (int i = 0; i < n; i++)
            if (!kiv::xdrElement<xdr_dak_lingerinfo>(x, &list[i], hdr))
                return false;
        return true;
    });
    if (!ok) {
        // If the count was refused, n may hold any value, but list is still null and the loop does
        // not run.
        for (int i = 0; list != nullptr && i < n; i++)
            dak_free_lingerinfo(list[i]);
        std::free(list);
        if (noMemory)
            setErr(2);
        return nullptr;
    }
    *count = n;
    return list;
}

// The reply holds the number of groups, then, if that is above 0, the number of strings, the
// strings and the groups. Null comes back for failure and for no groups alike; *stringCount and
// *strings are written only when groups are returned.
dak_lingerinfo_md **dak_lingers_md(dak_handle_t *h, kiv_linger_viewreq_md *req, int *groups, int *stringCount,
                                   char ***strings)
{
    if (refused(h == nullptr || req == nullptr || groups == nullptr || stringCount == nullptr || strings == nullptr
                || (req->text1 == nullptr && req->text2 == nullptr)))
        return nullptr;
    *groups = 0;
    Reply reply;
    // Passes the address of the pointer, because this codec works on a pointer to the record and
    // not on the record itself.
    if (kiv::exchangeRecord<xdr_kiv_linger_viewreq_md>(h, Call{356, 357, kErr25}, &req, xdrsize_kiv_linger_viewreq_md(req),
                                                  &reply)
        < 0)
        return nullptr;
    int n = 0;
    int ns = 0;
    char **names = nullptr;
    dak_lingerinfo_md **list = nullptr;
    // This copy of the header serves both the decoding of the groups and the freeing of them after
    // a failure.
    header hdr = reply.hdr;
    int err = 0;
    XDR x;
    xdrmem_create(&x, reply.body, static_cast<u_int>(reply.length), XDR_DECODE);
    if (!xdr_int(&x, &n)) {
        err = 3;
    } else if (n > 0) {
        // From here on err stops each later step and loop at the first failure, so everything
        // reaches the single cleanup below. 3 stands for a body that does not decode, 2 for lack
        // of memory.
        if (!xdr_int(&x, &ns) || !countFits(&x, reply, ns))
            err = 3;
        else if (ns > 0 && (names = kiv::newPointerArray<char>(ns)) == nullptr)
            err = 2;
        for (int i = 0; err == 0 && i < ns; i++)
            if (!xdr_string2(&x, &names[i]))
                err = 3;
        // The group count is checked only now because the strings have used up part of the body;
        // checking it earlier would measure against too many bytes.
        if (err == 0 && !countFits(&x, reply, n))
            err = 3;
        else if (err == 0 && (list = kiv::newPointerArray<dak_lingerinfo_md>(n)) == nullptr)
            err = 2;
        for (int i = 0; err == 0 && i < n; i++)
            if (!kiv::xdrElement<xdr_dak_lingerinfo_md>(&x, &list[i], &hdr))
                err = 3;
    }
    xdr_destroy(&x);
    // A count of 0 or less without an error is an empty answer: nothing was allocated, both frees
    // do nothing and no error number is set here.
    if (err != 0 || n <= 0) {
        freeMdGroups(list, n, &hdr);
        freeStrings(names, ns);
        if (err != 0)
            setErr(err);
        return nullptr;
    }
    *groups = n;
    *stringCount = ns;
    *strings = names;
    return list;
}

// The type needs the word struct because the function of the same name hides it.
int dak_linger_control(dak_handle_t *h, struct dak_linger_control *control)
{
    // The action has to lie between 1 and 3, and at least one of the two name lists has to be
    // given.
    if (refused(h == nullptr || control == nullptr || control->action < 1 || control->action > 3
                || (control->firstNames == nullptr && control->secondNames == nullptr)))
        return -1;
    Reply reply;
    return kiv::exchangeRecord<xdr_dak_linger_control>(h, Call{223, 224}, control, xdrsize_dak_linger_control(control),
                                                 &reply);
}

int dak_linger_kill_md(dak_handle_t *h, dak_linger_killreq_md *req)
{
    // Either a name count above 0 or text1 has to be there; a request with neither is refused
    // before anything is sent.
    if (refused(h == nullptr || req == nullptr || (req->nameCount <= 0 && req->text1 == nullptr)))
        return -1;
    Reply reply;
    return kiv::exchangeRecord<xdr_dak_linger_killreq_md>(h, Call{358, 359}, &req, xdrsize_dak_linger_killreq_md(req),
                                                    &reply);
}

int dak_gethostslotinfo4group(dak_handle_t *h, dak_hostslotinfo4group_req *req, dak_hostslotinfo4group_reply *out)
{
    // An empty group name is refused like a missing one.
    if (refused(h == nullptr || req == nullptr || out == nullptr || req->groupName == nullptr
                || req->groupName[0] == '\0'))
        return -1;
    return fillingRequest<xdr_dak_hostslotinfo4group_req, xdr_dak_hostslotinfo4group_reply>(
        h, Call{227, 228, kErr25}, req, xdrsize_dak_hostslotinfo4group_req(req), out);
}

int dak_gethostslotinfo4group2(dak_handle_t *h, int option, dak_hostslotinfo4group2_reply *out)
{
    if (refused(h == nullptr || out == nullptr))
        return -1;
    return fillingRequest<codeInt, xdr_dak_hostslotinfo4group2_reply>(h, Call{233, 234, kErr25}, &option, 4, out);
}

int dak_getconsumergroupallocinfo(dak_handle_t *h, dak_consumerhostallocinfo_req *req,
                                  dak_consumerhostallocinfo_reply *out)
{
    if (refused(h == nullptr || req == nullptr || out == nullptr))
        return -1;
    return fillingRequest<xdr_dak_consumerhostallocinfo_req, xdr_dak_consumerhostallocinfo_reply>(
        h, Call{235, 236, kErr25}, req, xdrsize_dak_consumerhostallocinfo_req(req), out);
}

// Returns 1 when the names are equal or one continues the other after a dot, so "hosta" matches
// "hosta.example.com" either way round but not "hostab". An empty name or pattern matches nothing,
// not even "*".
int equalhostfuzzycmp(int caseSensitive, const char *name, const char *pattern)
{
    if (name == nullptr || pattern == nullptr || name[0] == '\0' || pattern[0] == '\0')
        return 0;
    size_t ln = std::strlen(name);
    size_t lp = std::strlen(pattern);
    size_t l = ln < lp ? ln : lp;
    bool same = caseSensitive ? std::strncmp(name, pattern, l) == 0 : strncasecmp(name, pattern, l) == 0;
    // Position l is the terminator of the shorter text, so reading it is in bounds for both, and a
    // dot can only turn up in the longer one. For "hosta" and "hostab" l is 5 and the pattern has
    // 'b' there, so this test fails.
    if (same && (name[l] == '\0' || name[l] == '.') && (pattern[l] == '\0' || pattern[l] == '.'))
        return 1;
    // Wildcards count only in the pattern and only after the plain comparison failed; a '*' in
    // name is an ordinary character for this test.
    if (std::strpbrk(pattern, "*?") != nullptr)
        return fuzzyCmp(caseSensitive, name, pattern);
    return 0;
}

}  // extern "C"
