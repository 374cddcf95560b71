#include "wire/hosts.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <syslog.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "foundation/liberr.h"
#include "foundation/libsyslog.h"
#include "wire/recordkit.h"

namespace {

// Reading ahead in a memory stream without moving it, with the checks xdr_string2
// and the element framing make: how many bytes the texts of a record will take.
struct Peek {
    const char *at;
    u_int left;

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

    // A string's length word and padded bytes; adds its length and terminator to
    // *bytes. False wherever xdr_string2 would refuse the string.
    bool string(size_t *bytes)
    {
        uint32_t n;
        if (!word(&n) || n > INT_MAX || n > left)
            return false;
        u_int padded = n + ((4 - (n & 3)) & 3);
        if (padded > left)
            return false;
        at += padded;
        left -= padded;
        *bytes += n + 1;
        return true;
    }
};

// Takes the string at the stream's position into a block at *cursor (before end),
// moving the stream as xdr_string2 does.
bool takeString(XDR *xdrs, char **cursor, const char *end, char **s)
{
    Peek p{static_cast<const char *>(xdrs->x_private), xdrs->x_handy};
    size_t need = 0;
    if (!p.string(&need) || need > static_cast<size_t>(end - *cursor))
        return false;
    std::memcpy(*cursor, static_cast<const char *>(xdrs->x_private) + 4, need - 1);
    (*cursor)[need - 1] = '\0';
    *s = *cursor;
    *cursor += need;
    xdrs->x_private = const_cast<char *>(p.at);
    xdrs->x_handy = p.left;
    return true;
}

// The allocated block that starts at a record's first text or array (none for
// null): the texts a decode put in it are released with it, any other text is a
// block of its own.
class SharedBlock {
public:
    explicit SharedBlock(const void *start)
        : base_(reinterpret_cast<uintptr_t>(start)),
          room_(start != nullptr ? malloc_usable_size(const_cast<void *>(start)) : 0)
    {
    }

    // Frees *s unless it lies in the block; nulls it.
    void release(char **s) const
    {
        auto p = reinterpret_cast<uintptr_t>(*s);
        if (*s != nullptr && !(p >= base_ && p - base_ < room_))
            std::free(*s);
        *s = nullptr;
    }

private:
    uintptr_t base_;
    size_t room_;
};

// Decode of a host attribute list on a memory stream with the array and every text
// in one allocation: a grant carries one such list per host. -1 when the read-ahead
// finds a list it cannot size; the general decoder then takes it (and refuses what
// it always refused).
int decodePackedAttrs(XDR *xdrs, dak_hostattr *ha)
{
    Peek p{static_cast<const char *>(xdrs->x_private), xdrs->x_handy};
    uint32_t raw;
    if (!p.word(&raw))
        return -1;
    int count = static_cast<int>(raw);
    // The general decoder's answer for an empty list and a count the stream cannot
    // hold (each element at least its length word).
    if (count <= 0 || static_cast<unsigned long long>(count) * 4 > p.left)
        return -1;
    size_t arrayBytes = static_cast<size_t>(count) * sizeof(dak_attribute);
    size_t bytes = arrayBytes;
    for (int i = 0; i < count; i++) {
        uint32_t len;
        if (!p.word(&len) || len > INT_MAX || len < 4 || len - 4 > p.left)
            return -1;
        Peek item{p.at, len - 4};
        p.at += len - 4;
        p.left -= len - 4;
        if (len == 4)
            continue;
        uint32_t tag;
        if (!item.string(&bytes) || !item.word(&tag))
            return -1;
        if (tag == DAK_VALUE_STRING && !item.string(&bytes))
            return -1;
    }

    std::memset(static_cast<void *>(ha), 0, sizeof(*ha));
    char *block = static_cast<char *>(std::malloc(bytes));
    if (block == nullptr)
        return 0;
    auto *attrs = reinterpret_cast<dak_attribute *>(block);
    std::memset(static_cast<void *>(attrs), 0, arrayBytes);
    char *cursor = block + arrayBytes;
    const char *end = block + bytes;
    int n = 0;
    bool ok = kiv::xdrInt(xdrs, &n);
    for (int i = 0; ok && i < count; i++) {
        dak_attribute *a = &attrs[i];
        ok = kiv::detail::memElement(xdrs, [&]() -> bool_t {
            if (!takeString(xdrs, &cursor, end, &a->name))
                return 0;
            uint32_t tag;
            if (xdrs->x_handy < 4)
                return 0;
            std::memcpy(&tag, xdrs->x_private, 4);
            if (ntohl(tag) != DAK_VALUE_STRING)
                return xdr_dak_value(xdrs, &a->value);
            int t = 0;
            if (!kiv::xdrInt(xdrs, &t))
                return 0;
            a->value.type = DAK_VALUE_STRING;
            return takeString(xdrs, &cursor, end, &a->value.value.str);
        });
    }
    if (!ok) {
        std::free(block);
        return 0;
    }
    ha->count = count;
    ha->attrs = attrs;
    return 1;
}

}  // namespace

namespace kiv {

bool_t xdrPackedHost(XDR *xdrs, dak_host *host, header *hdr)
{
    if (host == nullptr || xdrs->x_op != XDR_DECODE || !xdrIsMemStream(xdrs))
        return xdr_dak_host(xdrs, host, hdr);
    const bool v7 = xdrPeerHas(xdrs, hdr, 7);
    const bool v9 = xdrPeerHas(xdrs, hdr, 9);
    Peek p{static_cast<const char *>(xdrs->x_private), xdrs->x_handy};
    size_t bytes = 0;
    uint32_t slots;
    if (!(p.string(&bytes) && p.word(&slots) && (!v7 || p.string(&bytes))
          && (!v9 || (p.string(&bytes) && p.string(&bytes) && p.string(&bytes)))))
        return xdr_dak_host(xdrs, host, hdr);  // refuses the host where it always did

    std::memset(static_cast<void *>(host), 0, sizeof(*host));
    char *block = static_cast<char *>(std::malloc(bytes));
    if (block == nullptr)
        return 0;
    char *cursor = block;
    const char *end = block + bytes;
    // hostName comes first on the wire, so it starts the block.
    bool ok = takeString(xdrs, &cursor, end, &host->hostName) && xdrInt(xdrs, &host->slots)
        && (!v7 || takeString(xdrs, &cursor, end, &host->extra1))
        && (!v9
            || (takeString(xdrs, &cursor, end, &host->extra2)
                && takeString(xdrs, &cursor, end, &host->extra3)
                && takeString(xdrs, &cursor, end, &host->extra4)));
    if (!ok) {
        std::free(block);
        std::memset(static_cast<void *>(host), 0, sizeof(*host));
        return 0;
    }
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
        int packed = decodePackedAttrs(xdrs, hostattr);
        if (packed >= 0)
            return packed;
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
    // Texts that share hostName's block (a decoded grant or allocation host) go
    // with it; every other text is a block of its own.
    const SharedBlock block(host->hostName);
    block.release(&host->extra1);
    block.release(&host->extra2);
    block.release(&host->extra3);
    block.release(&host->extra4);
    kiv::freeString(&host->hostName);
    host->slots = 0;
    return host;
}

dak_hostattr *dak_clear_hostattr(dak_hostattr *hostattr)
{
    if (hostattr == nullptr)
        return nullptr;
    if (hostattr->attrs != nullptr) {
        // A decoded list holds its texts in the array's own block.
        const SharedBlock block(hostattr->attrs);
        for (int i = 0; i < hostattr->count; i++) {
            dak_attribute *a = &hostattr->attrs[i];
            block.release(&a->name);
            if (a->value.type == DAK_VALUE_STRING)
                block.release(&a->value.value.str);
        }
        std::free(hostattr->attrs);
        hostattr->attrs = nullptr;
    }
    hostattr->count = 0;
    return hostattr;
}

}  // extern "C"
