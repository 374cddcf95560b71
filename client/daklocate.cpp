// Look-up of registered clients by name (request 49, reply 50).
#include "client/dak_internal.h"

extern "C" {

int dak_locate(dak_handle_t *h, const char *clientName, dak_clientinfo **result)
{
    if (h == nullptr || result == nullptr) {
        kiv::setErr(1);
        return -1;
    }
    char *name = const_cast<char *>(clientName);  // a null name travels as ""
    kiv::Reply r;
    if (kiv::exchangeWith(h, {49, 50}, kiv::xdrsizeString(clientName),
                          [&](XDR *x, header *) { return xdr_string2(x, &name) != 0; }, &r)
        < 0)
        return -1;
    dak_client_info_reply reply{};
    if (!kiv::decodeReply(r, [&](XDR *x, header *hd) {
            return xdr_dak_client_info_reply(x, &reply, hd) != 0;
        }))
        return -1;
    *result = reply.clientInfos;
    return reply.clientCount;
}

}  // extern "C"
