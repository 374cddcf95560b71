// Permission answers for many objects at once (request 231).
#include "client/dak_internal.h"
#include "wire/user.h"

extern "C" {

// One answer per object, in order (1: allowed). 0 with error number 0, or -1: 1
// for a missing argument, 3 when the reply does not decode (every answer is zeroed
// before anything is sent, so none is left from an earlier call).
int dak_isallowed_array(dak_handle_t *h, dak_rbacreq *auth, int n, char **objects, const char *permission,
                        int *answers)
{
    if (h == nullptr || auth == nullptr || auth->userName == nullptr || objects == nullptr || permission == nullptr
        || n < 0 || (n > 0 && answers == nullptr)) {
        kiv::setErr(1);
        return -1;
    }
    for (int i = 0; i < n; i++)
        answers[i] = 0;
    char *perm = const_cast<char *>(permission);
    long long bound = xdrsize_dak_rbacreq(auth) + kiv::xdrsizeString(perm) + 4;
    for (int i = 0; i < n; i++)
        bound += kiv::xdrsizeString(objects[i]) + 4;
    if (bound > 0x7fffffff - DAK_HEADER_LEN) {
        kiv::setErr(2);
        return -1;
    }
    auto encode = [&](XDR *x, header *hdr) {
        if (!xdr_dak_rbacreq(x, auth, hdr) || !xdr_int(x, &n) || !xdr_string2(x, &perm))
            return false;
        for (int i = 0; i < n; i++) {
            char *o = objects[i];
            if (!kiv::xdrElement<xdr_string2>(x, &o, hdr))
                return false;
        }
        return true;
    };
    kiv::Reply reply;
    if (kiv::exchangeWith(h, kiv::Call{231, 232, kiv::kCallExchangeErr25}, static_cast<int>(bound), encode, &reply)
        < 0)
        return -1;
    if (n > 0 && !kiv::decodeReply(reply, [&](XDR *x, header *hdr) {
            for (int i = 0; i < n; i++)
                if (!kiv::xdrElement<xdr_int>(x, &answers[i], hdr))
                    return false;
            return true;
        }))
        return -1;
    kiv::setErr(0);
    return 0;
}

}  // extern "C"
