// Resource plug-in, decision migration, scheduler and policy-statistics requests of
// the multi-dimensional generation, each the common wrapper shape around
// kiv::exchange, and the constructors of the resource-plug-in records.
#include "client/dakrpi.h"

#include <cstring>

#include "client/dak_internal.h"
#include "wire/slotinfo.h"

namespace {

using kiv::Call;
using kiv::missing;
using kiv::Reply;
using kiv::setErr;

// Size of every string buffer the two constructors below hand out. calloc zeroes the buffers, so
// an untouched one reads as an empty string, and a caller may store up to 127 characters plus the
// terminating zero.
constexpr size_t kTextBuffer = 128;

// The common body of the calls that send one string and get nothing back.
int sendCharBuf(dak_handle_t *h, const char *text, int op, int replyOp)
{
    if (missing({h, text}))
        return -1;
    return kiv::stringsRequest(h, Call{op, replyOp}, {text});
}

// A request whose reply is decoded by an allocating array decoder of the wire
// layer, whose null result (and error number) the caller gets unchanged.
template <class T>
T **arrayRequest(dak_handle_t *h, const Call &call, std::initializer_list<const char *> texts,
                 T **(*decode)(XDR *, struct header *))
{
    // The XDR stream reads r.body in place, so r has to outlive the decode call; it does, being
    // released only when this function returns.
    Reply r;
    // An empty list selects a request without a body. A list holding one empty string is still a
    // string request, which is why the two cases are told apart by the number of texts and not by
    // their content.
    int rc = texts.size() == 0 ? kiv::exchangeEmpty(h, call, &r) : kiv::stringsRequest(h, call, texts, &r);
    if (rc < 0)
        return nullptr;
    XDR xdrs;
    xdrmem_create(&xdrs, r.body, static_cast<u_int>(r.length), XDR_DECODE);
    T **out = decode(&xdrs, &r.hdr);
    xdr_destroy(&xdrs);
    return out;
}

}  // namespace

extern "C" {

int kiv_updaterpiresourceinfo(dak_handle_t *h, const char *text)
{
    return sendCharBuf(h, text, 257, 258);
}

kiv_rpiresource **kiv_getrpiresourceinfo(dak_handle_t *h, const char *text)
{
    if (missing({h}))
        return nullptr;
    // A null text becomes "" so that the list keeps one entry; arrayRequest then still sends a
    // string body.
    return arrayRequest<kiv_rpiresource>(h, Call{259, 260}, {text != nullptr ? text : ""}, xdr_rpi_resources);
}

kiv_rpiresource **kiv_getpossiblehosts(dak_handle_t *h, kiv_getpossiblehost_req_t *req)
{
    // The strings are looked at only after req itself has passed, because || stops at the first
    // missing argument. The same two-step test opens the other calls that take a request record.
    if (missing({h, req}) || missing({req->text1, req->text2}))
        return nullptr;
    return arrayRequest<kiv_rpiresource>(h, Call{271, 272}, {req->text1, req->text2}, xdr_rpi_resources);
}

kiv_rpi_group **kiv_getrpigroupinfo(dak_handle_t *h)
{
    if (missing({h}))
        return nullptr;
    return arrayRequest<kiv_rpi_group>(h, Call{261, 262}, {}, xdr_rpi_groups);
}

int kiv_getxmlrpigroupinfo(dak_handle_t *h, char **text)
{
    if (missing({h, text}))
        return -1;
    Reply r;
    if (kiv::exchangeEmpty(h, Call{263, 264, kiv::kCallExchangeErr25}, &r) < 0)
        return -1;
    // Starting at null keeps the free below valid whether or not the decoder stored a string
    // before it failed. The caller's *text is written only after a complete decode.
    char *xml = nullptr;
    if (!kiv::decodeReply(r, [&](XDR *x, header *) { return xdr_string2(x, &xml) != 0; })) {
        free(xml);
        return -1;
    }
    *text = xml;
    return 0;
}

int kiv_rmrpigroup(dak_handle_t *h, const char *groupName)
{
    return sendCharBuf(h, groupName, 265, 266);
}

int kiv_migratedecision(dak_handle_t *h, kiv_migratedecision_t *req)
{
    // Only the first three strings are checked here; text4 and text5 reach the size sum and the
    // encoder as the caller left them.
    if (missing({h, req}) || missing({req->text1, req->text2, req->text3}))
        return -1;
    // Room for the body written below: five strings plus 4 bytes for the XDR int. A field added to
    // the encoder must be added to this sum too.
    int bound = kiv::xdrsizeString(req->text1) + kiv::xdrsizeString(req->text2) + kiv::xdrsizeString(req->text3)
        + kiv::xdrsizeString(req->text4) + 4 + kiv::xdrsizeString(req->text5);
    Reply r;
    // The order of the calls is the order on the wire, with the int between the fourth and the
    // fifth string.
    return kiv::exchangeWith(h, Call{267, 268}, bound, [&](XDR *x, header *) {
        return xdr_string2(x, &req->text1) && xdr_string2(x, &req->text2) && xdr_string2(x, &req->text3)
            && xdr_string2(x, &req->text4) && xdr_int(x, &req->number) && xdr_string2(x, &req->text5);
    }, &r);
}

char *kiv_migratedecision_withouttarget(dak_handle_t *h, kiv_migratedecision_withouttarget_t *req)
{
    if (missing({h, req}) || missing({req->text1, req->text2, req->text3}))
        return nullptr;
    Reply r;
    if (kiv::stringsRequest(h, Call{269, 270}, {req->text1, req->text2, req->text3}, &r) < 0)
        return nullptr;
    char *target = nullptr;
    // The result of decodeReply is not needed: target stays null unless the decoder produced a
    // string, so it carries the outcome itself.
    kiv::decodeReply(r, [&](XDR *x, header *hdr) { return (target = xdr_targethost_a(x, hdr)) != nullptr; });
    return target;
}

int kiv_getschedpluginlist(dak_handle_t *h, kiv_schedpluginlist **list)
{
    if (missing({h, list}))
        return -1;
    *list = nullptr;
    // The list is allocated before the exchange, so running out of memory here means that no
    // request is sent.
    auto *out = static_cast<kiv_schedpluginlist *>(calloc(1, sizeof(kiv_schedpluginlist)));
    if (out == nullptr) {
        setErr(2);
        return -1;
    }
    Reply r;
    // Decoding starts only after a successful exchange. Either failure ends in the same cleanup,
    // which releases the list with whatever the decoder had already put into it.
    if (kiv::exchangeEmpty(h, Call{245, 246}, &r) < 0
        || !kiv::decodeReply(r, [&](XDR *x, header *hdr) { return xdr_kiv_schedpluginlist(x, out, hdr) != 0; })) {
        kiv_free_schedpluginlist(out);
        return -1;
    }
    *list = out;
    return 0;
}

kiv_policystat_reply_t *kiv_getpolicystat(dak_handle_t *h, kiv_policystat_t *req)
{
    if (missing({h, req}) || missing({req->text1}))
        return nullptr;
    Reply r;
    if (kiv::exchangeWith(h, Call{247, 248, kiv::kCallNoStatus}, kiv::xdrsizeString(req->text1) + 4,
                          [&](XDR *x, header *) { return xdr_string2(x, &req->text1) && xdr_int(x, &req->number); },
                          &r)
        < 0)
        return nullptr;
    // The status is stored even when it is 0, so a good reply also resets the error number; a
    // later allocation failure then replaces it with 2.
    setErr(r.hdr.status);
    if (r.hdr.status != 0)
        return nullptr;
    auto *out = static_cast<kiv_policystat_reply_t *>(calloc(1, sizeof(kiv_policystat_reply_t)));
    if (out == nullptr) {
        setErr(2);
        return nullptr;
    }
    // The length is copied before take hands the body over to the record, whose owner then frees
    // it.
    out->length = r.length;
    out->data = r.take();
    return out;
}

kiv_rpiresource_t *kiv_alloc_rpiresource(void)
{
    auto *r = static_cast<kiv_rpiresource_t *>(calloc(1, sizeof(kiv_rpiresource_t)));
    if (r == nullptr)
        return nullptr;
    r->resourceName = static_cast<char *>(calloc(1, kTextBuffer));
    r->resourceType = static_cast<char *>(calloc(1, kTextBuffer));
    r->text3 = static_cast<char *>(calloc(1, kTextBuffer));
    // One test covers all three buffers: free ignores null, so the same cleanup fits whichever of
    // them failed.
    if (r->resourceName == nullptr || r->resourceType == nullptr || r->text3 == nullptr) {
        free(r->resourceName);
        free(r->resourceType);
        free(r->text3);
        free(r);
        return nullptr;
    }
    return r;
}

kiv_rpiattribute_t *kiv_alloc_rpiattribute(void)
{
    auto *a = static_cast<kiv_rpiattribute_t *>(calloc(1, sizeof(kiv_rpiattribute_t)));
    if (a == nullptr)
        return nullptr;
    a->name = static_cast<char *>(calloc(1, kTextBuffer));
    if (a->name == nullptr) {
        free(a);
        return nullptr;
    }
    return a;
}

}  // extern "C"
