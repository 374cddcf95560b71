#include "wire/hosts.h"

#include <arpa/inet.h>
#include <syslog.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "foundation/liberr.h"
#include "foundation/libsyslog.h"
#include "wire/recordkit.h"

namespace {

// Reads a memory stream in place: its position and the bytes left behind it, handed
// back to the stream (sync) once a record is read whole. The checks and results are
// those of xdr_int and xdr_string2 on the same bytes.
struct MemReader {
    const char *at;
    u_int left;

    explicit MemReader(const XDR *xdrs)
        : at(static_cast<const char *>(xdrs->x_private)), left(xdrs->x_handy)
    {
    }

    void sync(XDR *xdrs) const
    {
        xdrs->x_private = const_cast<char *>(at);
        xdrs->x_handy = left;
    }

    bool word(uint32_t *v)
    {
        if (left < 4)
            return false;
        std::memcpy(v, at, 4);
        *v = ntohl(*v);
        at += 4;
        left -= 4;
        return true;
    }

    // A NULL-tolerant string into an allocation of its own (an empty one for length
    // 0): the length is bounded by the bytes left before anything is allocated.
    bool string(char **s)
    {
        uint32_t n;
        if (!word(&n) || n > INT_MAX || n > left)
            return false;
        u_int padded = n + ((4 - (n & 3)) & 3);
        if (padded > left)
            return false;
        char *buf = static_cast<char *>(std::malloc(n + 1));
        if (buf == nullptr)
            return false;
        std::memcpy(buf, at, n);
        buf[n] = '\0';
        *s = buf;
        at += padded;
        left -= padded;
        return true;
    }
};

// Opens the element whose length word is at r, with the checks of the element
// framing: *end is where the element ends, null for an empty element.
bool openElement(MemReader &r, const char **end)
{
    uint32_t len;
    if (!r.word(&len) || len > INT_MAX || len < 4 || len - 4 > r.left)
        return false;
    *end = len == 4 ? nullptr : r.at + (len - 4);
    return true;
}

// Closes an element ending at end: false when its item read beyond it; else skips
// what a newer peer added at the end of the item.
bool closeElement(MemReader &r, const char *end)
{
    if (r.at > end)
        return false;
    r.left -= static_cast<u_int>(end - r.at);
    r.at = end;
    return true;
}

// One attribute element of a host's list at r, into *a (written whole, whatever
// happens). Integer and string values are read in place; any other kind goes
// through xdr_dak_value on the stream. The checks are those of the element framing
// and xdr_dak_attribute.
bool readAttrElement(XDR *xdrs, MemReader &r, dak_attribute *a)
{
    *a = dak_attribute{};
    const char *end;
    if (!openElement(r, &end))
        return false;
    if (end == nullptr)
        return true;  // an empty element: the attribute stays empty
    if (!r.string(&a->name))
        return false;
    MemReader value = r;  // at the value's tag
    uint32_t tag;
    if (!r.word(&tag))
        return false;
    if (tag == DAK_VALUE_STRING) {
        a->value.type = DAK_VALUE_STRING;
        if (!r.string(&a->value.value.str))
            return false;
    } else if (tag == DAK_VALUE_INT) {
        uint32_t v;
        if (!r.word(&v))
            return false;
        a->value.type = DAK_VALUE_INT;
        a->value.value.i = static_cast<int>(v);
    } else {
        value.sync(xdrs);
        bool ok = xdr_dak_value(xdrs, &a->value) != 0;
        r = MemReader(xdrs);
        if (!ok)
            return false;
    }
    return closeElement(r, end);
}

// Decode of a host attribute list read in place from a memory stream; every text
// is an allocation of its own. -1 for a list the general decoder answers (empty,
// negative or a count the stream cannot hold); else the result.
int decodeAttrsInPlace(XDR *xdrs, dak_hostattr *ha)
{
    MemReader r(xdrs);
    uint32_t raw;
    if (!r.word(&raw))
        return -1;
    int count = static_cast<int>(raw);
    // Each element takes at least its length word.
    if (count <= 0 || static_cast<unsigned long long>(count) * 4 > r.left)
        return -1;
    ha->count = 0;
    ha->attrs = nullptr;
    // Every entry is written by readAttrElement, so the array is not cleared first.
    auto *attrs = static_cast<dak_attribute *>(
        std::malloc(static_cast<size_t>(count) * sizeof(dak_attribute)));
    if (attrs == nullptr)
        return 0;
    for (int i = 0; i < count; i++) {
        if (!readAttrElement(xdrs, r, &attrs[i])) {
            dak_hostattr partial{i + 1, attrs};
            dak_clear_hostattr(&partial);
            return 0;
        }
    }
    r.sync(xdrs);
    ha->count = count;
    ha->attrs = attrs;
    return 1;
}

}  // namespace

namespace kiv {

bool_t xdrHostElement(XDR *xdrs, dak_host *host, header *hdr)
{
    if (host == nullptr || xdrs->x_op != XDR_DECODE || !xdrIsMemStream(xdrs)) {
        if (host != nullptr && xdrs->x_op == XDR_DECODE)
            *host = dak_host{};
        return xdrElement<xdr_dak_host>(xdrs, host, hdr);
    }
    const bool v7 = xdrPeerHas(xdrs, hdr, 7);
    const bool v9 = xdrPeerHas(xdrs, hdr, 9);
    MemReader r(xdrs);
    dak_host h{};
    const char *end = nullptr;
    uint32_t slots = 0;
    bool ok = openElement(r, &end);
    if (ok && end != nullptr)
        ok = r.string(&h.hostName) && r.word(&slots) && (!v7 || r.string(&h.extra1))
            && (!v9 || (r.string(&h.extra2) && r.string(&h.extra3) && r.string(&h.extra4)))
            && closeElement(r, end);
    if (!ok) {
        dak_clear_host(&h);
        *host = dak_host{};
        return 0;
    }
    h.slots = static_cast<int>(slots);
    *host = h;
    r.sync(xdrs);
    return 1;
}

bool_t xdrHostAttrElement(XDR *xdrs, dak_hostattr *hostattr, header *hdr)
{
    if (hostattr == nullptr || xdrs->x_op != XDR_DECODE || !xdrIsMemStream(xdrs)) {
        if (hostattr != nullptr && xdrs->x_op == XDR_DECODE)
            *hostattr = dak_hostattr{};
        return xdrElement<xdr_dak_hostattr>(xdrs, hostattr, hdr);
    }
    *hostattr = dak_hostattr{};
    MemReader r(xdrs);
    const char *end;
    if (!openElement(r, &end))
        return 0;
    r.sync(xdrs);
    if (end == nullptr)
        return 1;
    // xdr_dak_hostattr reads the list in place where it can.
    if (!xdr_dak_hostattr(xdrs, hostattr, hdr))
        return 0;
    r = MemReader(xdrs);
    if (!closeElement(r, end)) {
        dak_clear_hostattr(hostattr);
        return 0;
    }
    r.sync(xdrs);
    return 1;
}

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
    if (host != nullptr && xdrs->x_op == XDR_FREE) {
        dak_clear_host(host);
        return 1;
    }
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
    if (hostattr != nullptr && xdrs->x_op == XDR_FREE) {
        dak_clear_hostattr(hostattr);
        return 1;
    }
    if (hostattr != nullptr && xdrs->x_op == XDR_DECODE && kiv::xdrIsMemStream(xdrs)) {
        int inPlace = decodeAttrsInPlace(xdrs, hostattr);
        if (inPlace >= 0)
            return inPlace;
    }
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
    host->slots = 0;
    kiv::freeString(&host->extra1);
    kiv::freeString(&host->extra2);
    kiv::freeString(&host->extra3);
    kiv::freeString(&host->extra4);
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
