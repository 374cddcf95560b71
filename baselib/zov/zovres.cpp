#include "baselib/zov/zovres.h"

#include <cstdlib>

#include "baselib/vqerrno.h"
#include "baselib/xdr/basexdr.h"
#include "baselib/zov/zovclient.h"
#include "wire/libxdr.h"

namespace {

constexpr int kNoMemory = 23;

// The array of a decoded list: none for a count of zero or below; a count the bytes
// left cannot hold fails before anything is allocated.
template <class E>
bool allocList(XDR *xdrs, int count, E **array)
{
    *array = nullptr;
    if (count <= 0)
        return true;
    if (!kiv::xdrFits(xdrs, count, 4))
        return false;
    *array = static_cast<E *>(std::calloc(static_cast<size_t>(count), sizeof(E)));
    if (*array == nullptr) {
        vqerrno = kNoMemory;
        return false;
    }
    return true;
}

// Codes the entries of a list whose count has been coded. When an entry fails to
// decode, the count becomes the number of entries before it, and the failed entry's
// own partial data is released at once, so that the free direction covers all that
// was taken. A failed encode leaves the record as it was: its owner still releases
// every entry. The free direction releases the array after its entries.
template <class E, bool_t (*Entry)(XDR *, E *, KIVHeader *)>
bool_t codeEntries(XDR *xdrs, int *count, E **array, KIVHeader *hdr, bool framed)
{
    if (xdrs->x_op == XDR_DECODE && !allocList(xdrs, *count, array))
        return 0;
    if (*count > 0 && *array == nullptr && xdrs->x_op != XDR_FREE)
        return 0;
    for (int i = 0; *array != nullptr && i < *count; i++) {
        bool_t ok = 0;
        if (framed)
            ok = xdr_arrayElement(xdrs, &(*array)[i], hdr, kiv::zov::codecOf<E, Entry>, nullptr);
        else
            ok = Entry(xdrs, &(*array)[i], hdr);
        if (!ok) {
            if (xdrs->x_op == XDR_DECODE) {
                xdr_qrmfree(kiv::zov::codecOf<E, Entry>, &(*array)[i], hdr);
                *count = i;
            }
            return 0;
        }
    }
    if (xdrs->x_op == XDR_FREE) {
        std::free(*array);
        *array = nullptr;
        *count = 0;
    }
    return 1;
}

bool_t nameEntry(XDR *xdrs, char **text, KIVHeader *)
{
    return xdr_var_string(xdrs, text);
}

}  // namespace

extern "C" {

bool_t xdr_resourceInfoReq(XDR *xdrs, resourceInfoReq *req, KIVHeader *hdr)
{
    if (xdrs->x_op == XDR_DECODE) {
        req->nResources = 0;
        req->resourceNames = nullptr;
        req->hostName = nullptr;
    }
    if (xdrs->x_op == XDR_ENCODE && req->hostName == nullptr)
        return 0;
    if (!xdr_int(xdrs, &req->nResources) || !xdr_int(xdrs, &req->options))
        return 0;
    if (!codeEntries<char *, nameEntry>(xdrs, &req->nResources, &req->resourceNames, hdr, false))
        return 0;
    if (xdrs->x_op == XDR_FREE) {
        std::free(req->hostName);
        req->hostName = nullptr;
        return 1;
    }
    return xdr_var_string(xdrs, &req->hostName);
}

bool_t xdr_resourceInfoReply(XDR *xdrs, resourceInfoReply *reply, KIVHeader *hdr)
{
    if (xdrs->x_op == XDR_DECODE) {
        reply->nResources = 0;
        reply->resources = nullptr;
    }
    if (!xdr_int(xdrs, &reply->nResources) || !xdr_int(xdrs, &reply->badIndex))
        return 0;
    return codeEntries<vqResourceInfo, xdr_vqResourceInfo>(xdrs, &reply->nResources, &reply->resources, hdr, true);
}

bool_t xdr_vqResourceInfo(XDR *xdrs, vqResourceInfo *info, KIVHeader *hdr)
{
    if (xdrs->x_op == XDR_DECODE) {
        info->resourceName = nullptr;
        info->nInstances = 0;
        info->instances = nullptr;
    }
    if (!xdr_var_string(xdrs, &info->resourceName) || !xdr_int(xdrs, &info->nInstances))
        return 0;
    return codeEntries<vqResourceInstance, xdr_vqResourceInstance>(xdrs, &info->nInstances, &info->instances, hdr, true);
}

bool_t xdr_vqResourceInstance(XDR *xdrs, vqResourceInstance *inst, KIVHeader *)
{
    if (xdrs->x_op == XDR_DECODE) {
        inst->value = nullptr;
        inst->nHosts = 0;
        inst->hostList = nullptr;
    }
    if (!xdr_var_string(xdrs, &inst->value) || !xdr_int(xdrs, &inst->nHosts))
        return 0;
    if (xdrs->x_op == XDR_FREE) {
        if (inst->hostList != nullptr) {
            xdr_array_string(xdrs, inst->hostList, ZOV_RES_HOST_LEN, inst->nHosts);
            std::free(inst->hostList);
        }
        inst->hostList = nullptr;
        inst->nHosts = 0;
        return 1;
    }
    if (inst->nHosts <= 0)
        return 1;
    if (xdrs->x_op == XDR_DECODE && !allocList(xdrs, inst->nHosts, &inst->hostList)) {
        inst->nHosts = 0;
        return 0;
    }
    if (!xdr_array_string(xdrs, inst->hostList, ZOV_RES_HOST_LEN, inst->nHosts)) {
        if (xdrs->x_op == XDR_DECODE) {
            std::free(inst->hostList);
            inst->hostList = nullptr;
            inst->nHosts = 0;
        }
        return 0;
    }
    return 1;
}

}  // extern "C"
