#include "wire/hosts.h"

#include <syslog.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "foundation/liberr.h"
#include "foundation/libsyslog.h"
#include "wire/recordkit.h"

namespace kiv {

bool xdrCgroupScalars(XDR *xdrs, dak_cgroups *cg, bool wideQuota)
{
    if (!xdr_string2(xdrs, &cg->path) || !xdr_int(xdrs, &cg->CPULimit))
        return false;
    if (wideQuota) {
        if (!xdr_dak_longint(xdrs, &cg->cpuQutaUs))
            return false;
    } else {
        // Clamped rather than cut: a quota beyond the int range must not turn into
        // an unrelated (possibly negative) value at the peer.
        int quota = 0;
        if (xdrs->x_op == XDR_ENCODE)
            quota = cg->cpuQutaUs > INT_MAX ? INT_MAX
                : cg->cpuQutaUs < INT_MIN   ? INT_MIN
                                            : static_cast<int>(cg->cpuQutaUs);
        if (!xdr_int(xdrs, &quota))
            return false;
        if (xdrs->x_op == XDR_DECODE)
            cg->cpuQutaUs = quota;
    }
    return xdr_dak_longint(xdrs, &cg->memoryLimit) && xdr_dak_longint(xdrs, &cg->memorySwapLimit)
        && xdr_int(xdrs, &cg->diskLimitNumber) && xdr_string2(xdrs, &cg->NetworkClassID)
        && xdr_int(xdrs, &cg->priorityClass);
}

bool xdrCgroupDiskLimit(XDR *xdrs, dak_cgroups *cg, int i)
{
    return xdr_string2(xdrs, &cg->diskLimitDevIDs[i])
        && xdr_string2(xdrs, &cg->diskLimitOperation[i])
        && xdr_dak_longint(xdrs, &cg->diskLimitBps[i]);
}

int cgroupAllocDiskArrays(XDR *xdrs, dak_cgroups *cg)
{
    int n = cg->diskLimitNumber;
    if (n < 0)
        return 1;
    if (n == 0)
        return 0;
    // Each disk limit takes at least 16 bytes: two empty strings and a 64-bit value.
    if (!xdrFits(xdrs, n, 16))
        return 1;
    size_t count = static_cast<size_t>(n);
    cg->diskLimitOperation = static_cast<char **>(std::calloc(count, sizeof(char *)));
    if (cg->diskLimitOperation == nullptr)
        return 1;
    cg->diskLimitDevIDs = static_cast<char **>(std::calloc(count, sizeof(char *)));
    if (cg->diskLimitDevIDs == nullptr)
        return 2;
    cg->diskLimitBps = static_cast<int64_t *>(std::calloc(count, sizeof(int64_t)));
    if (cg->diskLimitBps == nullptr)
        return 3;
    return 0;
}

}  // namespace kiv

extern "C" {

bool_t xdr_dak_host(XDR *xdrs, dak_host *host, struct header *hdr)
{
    if (host != nullptr && xdrs->x_op == XDR_FREE)
        host->slots = 0;
    return kiv::xdrRecord(xdrs, host, [&] {
        return xdr_string2(xdrs, &host->hostName) && kiv::xdrInt(xdrs, &host->slots)
            && (!kiv::xdrPeerHas(xdrs, hdr, 7) || xdr_string2(xdrs, &host->extra1))
            && (!kiv::xdrPeerHas(xdrs, hdr, 9)
                || (xdr_string2(xdrs, &host->extra2) && xdr_string2(xdrs, &host->extra3)
                    && xdr_string2(xdrs, &host->extra4)));
    });
}

int xdrsize_dak_host(const dak_host *host)
{
    if (host == nullptr)
        return 0;
    return kiv::xdrsizeString(host->hostName) + kiv::xdrsizeString(host->extra1)
        + kiv::xdrsizeString(host->extra2) + kiv::xdrsizeString(host->extra3)
        + kiv::xdrsizeString(host->extra4) + 4;
}

bool_t xdr_dak_hostattr(XDR *xdrs, dak_hostattr *hostattr, struct header *hdr)
{
    return kiv::xdrRecord(xdrs, hostattr, [&] {
        return kiv::xdrCountedList<xdr_dak_attribute>(xdrs, &hostattr->count, &hostattr->attrs,
                                                      hdr, kiv::XdrList::Elements);
    });
}

int xdrsize_dak_hostattr(const dak_hostattr *hostattr)
{
    if (hostattr == nullptr)
        return 0;
    int total = 4;
    if (hostattr->attrs != nullptr)
        for (int i = 0; i < hostattr->count; i++)
            total += xdrsize_dak_attribute(&hostattr->attrs[i]) + 4;
    return total;
}

bool_t xdr_dak_rlimit(XDR *xdrs, dak_rlimit *rlimit)
{
    if (xdrs == nullptr)
        return 0;
    return kiv::xdrRecord(xdrs, rlimit, [&] {
        return xdr_dak_longint(xdrs, &rlimit->soft) && xdr_dak_longint(xdrs, &rlimit->hard);
    });
}

int xdrsize_dak_rlimit(const dak_rlimit *rlimit)
{
    return rlimit != nullptr ? 16 : 0;
}

bool_t xdr_dak_cgroups(XDR *xdrs, dak_cgroups **cgroups, struct header *hdr)
{
    if (xdrs == nullptr || cgroups == nullptr)
        return 0;
    dak_cgroups *cg = nullptr;
    switch (xdrs->x_op) {
    case XDR_FREE:
        dak_free_ActivitySpecContainerCG(*cgroups);
        *cgroups = nullptr;
        return 1;
    case XDR_ENCODE:
        cg = *cgroups;
        if (cg == nullptr)
            return 1;
        if (cg->diskLimitNumber > 0
            && (cg->diskLimitDevIDs == nullptr || cg->diskLimitOperation == nullptr
                || cg->diskLimitBps == nullptr))
            return 0;
        break;
    case XDR_DECODE:
        *cgroups = nullptr;
        cg = dak_create_ActivitySpecContainerCG();
        if (cg == nullptr)
            return 0;
        break;
    }

    bool ok = kiv::xdrCgroupScalars(xdrs, cg, false);
    if (ok && xdrs->x_op == XDR_DECODE && cg->diskLimitNumber > 0)
        ok = kiv::cgroupAllocDiskArrays(xdrs, cg) == 0;
    for (int i = 0; ok && i < cg->diskLimitNumber; i++)
        ok = kiv::xdrCgroupDiskLimit(xdrs, cg, i);

    if (xdrs->x_op == XDR_DECODE) {
        if (!ok) {
            dak_free_ActivitySpecContainerCG(cg);
            return 0;
        }
        *cgroups = cg;
    }
    return ok;
}

int xdrsize_dak_cgroups(const dak_cgroups *cgroups)
{
    if (cgroups == nullptr)
        return 0;
    dak_syslog(LOG_DEBUG, "%s: %s", "xdrsize_dak_cgroups()", kiv::logText(cgroups->path));
    int total = kiv::xdrsizeString(cgroups->path) + 32;
    if (cgroups->diskLimitNumber > 0)
        total += 8 * cgroups->diskLimitNumber
            + kiv::xdrsizeStrings(cgroups->diskLimitDevIDs, cgroups->diskLimitNumber)
            + kiv::xdrsizeStrings(cgroups->diskLimitOperation, cgroups->diskLimitNumber);
    return total + kiv::xdrsizeString(cgroups->NetworkClassID) + 4;
}

dak_cgroups *dak_create_cgropus(int n)
{
    dak_cgroups *cg = static_cast<dak_cgroups *>(std::calloc(1, sizeof(dak_cgroups)));
    if (cg == nullptr) {
        dak_errno = 2;
        return nullptr;
    }
    cg->cpuQutaUs = 0;
    cg->CPULimit = -1;
    cg->memoryLimit = -1;
    cg->memorySwapLimit = -1;
    cg->priorityClass = -1;
    if (n >= 1) {
        size_t count = static_cast<size_t>(n);
        cg->diskLimitNumber = n;
        cg->diskLimitBps = static_cast<int64_t *>(std::calloc(count, sizeof(int64_t)));
        cg->diskLimitDevIDs = static_cast<char **>(std::calloc(count, sizeof(char *)));
        cg->diskLimitOperation = static_cast<char **>(std::calloc(count, sizeof(char *)));
        if (cg->diskLimitBps == nullptr || cg->diskLimitDevIDs == nullptr
            || cg->diskLimitOperation == nullptr) {
            dak_free_ActivitySpecContainerCG(cg);
            dak_errno = 2;
            return nullptr;
        }
    }
    return cg;
}

dak_cgroups *dak_create_ActivitySpecContainerCG(void)
{
    return dak_create_cgropus(0);
}

void dak_free_ActivitySpecContainerCG(dak_cgroups *cgroups)
{
    if (cgroups == nullptr)
        return;
    std::free(cgroups->path);
    kiv::freeStringArray(&cgroups->diskLimitDevIDs, cgroups->diskLimitNumber);
    kiv::freeStringArray(&cgroups->diskLimitOperation, cgroups->diskLimitNumber);
    std::free(cgroups->diskLimitBps);
    std::free(cgroups->NetworkClassID);
    std::free(cgroups);
}

const char *rlimit2str(int index)
{
    if (index < 0 || index >= DAK_RLIMIT_NUM)
        return "unknown limit";
    return kiv::kRlimitNames[index];
}

int rlimit2index(const char *name)
{
    if (name == nullptr)
        return -1;
    for (int i = 0; i < DAK_RLIMIT_NUM; i++)
        if (std::strcmp(name, kiv::kRlimitNames[i]) == 0)
            return i;
    return -1;
}

dak_host *dak_clear_host(dak_host *host)
{
    if (host == nullptr)
        return nullptr;
    kiv::freeString(&host->hostName);
    kiv::freeString(&host->extra1);
    kiv::freeString(&host->extra2);
    kiv::freeString(&host->extra3);
    kiv::freeString(&host->extra4);
    host->slots = 0;
    return host;
}

dak_hostattr *dak_clear_hostattr(dak_hostattr *hostattr)
{
    if (hostattr == nullptr)
        return nullptr;
    if (hostattr->attrs != nullptr) {
        for (int i = 0; i < hostattr->count; i++) {
            dak_attribute *a = &hostattr->attrs[i];
            kiv::freeString(&a->name);
            if (a->value.type == DAK_VALUE_STRING)
                kiv::freeString(&a->value.value.str);
        }
        std::free(hostattr->attrs);
        hostattr->attrs = nullptr;
    }
    hostattr->count = 0;
    return hostattr;
}

}  // extern "C"
