// Records and codecs of the processor-binding and GPU information.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "baselib/baselog.h"
#include "baselib/os/i18n.h"
#include "baselib/vqerrno.h"
#include "baselib/xdr/basexdr.h"
#include "baselib/zov/gpuinfo.h"
#include "baselib/zov/zovclient.h"
#include "baselib/zov/zovcodec.h"
#include "wire/libxdr.h"

using kiv::zov::codecOf;
using kiv::zov::fixedText;

namespace {

constexpr int kNoMemory = 23;

// Smallest wire forms, which bound a decoded count by the bytes left.
constexpr u_int kMinGpuAttr = 28;
// Nine items of four bytes: four integers and enumerations, four floats and the length of the
// text.
constexpr u_int kMinGpuLoad = 36;
// The element's length prefix and the lengths of the two strings, 4 bytes each.
constexpr u_int kMinKeyValElement = 12;
// The element's length prefix, the lengths of the two texts and nGpus. A host with no GPUs has
// nothing after them.
constexpr u_int kMinHostElement = 16;

// Puts xdrInt into the three-argument form that listOf expects of an entry codec.
bool_t intEntry(XDR *xdrs, int *v, KIVHeader *)
{
    return kiv::xdrInt(xdrs, v);
}

// The entries of a list whose count is coded, one after the other or each as a
// length-prefixed element. A decode refuses a negative count and one the bytes left
// cannot hold, allocates a zeroed array (vqerrno 23 when memory runs out) and, when
// an entry fails, releases the entries and the array: no array and a count of 0. The
// free direction releases the entries and the array and clears the count.
template <class E, bool_t (*Entry)(XDR *, E *, KIVHeader *)>
bool_t listOf(XDR *xdrs, int *count, E **array, KIVHeader *hdr, bool elements, u_int minBytes)
{
    // Serves the free direction and a decode that breaks off. All *count entries are visited;
    // those a decode did not reach are still zeroed and hold no pointers to free.
    auto release = [&] {
        if (*array != nullptr) {
            XDR x{};
            x.x_op = XDR_FREE;
            for (int i = 0; i < *count; i++)
                Entry(&x, &(*array)[i], hdr);
            std::free(*array);
            *array = nullptr;
        }
        *count = 0;
    };
    switch (xdrs->x_op) {
    case XDR_FREE:
        release();
        return 1;
    case XDR_DECODE:
        *array = nullptr;
        if (*count == 0)
            return 1;
        // The calling codec has just read the count from the wire. With 40 bytes left and entries
        // of at least 28, a count of 2 would need 56 and is refused, so a wrong count cannot cause
        // a huge allocation.
        if (*count < 0 || !kiv::xdrFits(xdrs, *count, minBytes)) {
            *count = 0;
            return 0;
        }
        *array = static_cast<E *>(std::calloc(static_cast<size_t>(*count), sizeof(E)));
        if (*array == nullptr) {
            vqerrno = kNoMemory;
            *count = 0;
            return 0;
        }
        break;
    case XDR_ENCODE:
        // A count without an array would make the loop below read through null.
        if (*count > 0 && *array == nullptr)
            return 0;
        break;
    }
    for (int i = 0; i < *count; i++) {
        bool_t ok = elements ? xdr_arrayElement(xdrs, &(*array)[i], hdr, codecOf<E, Entry>, nullptr)
                             : Entry(xdrs, &(*array)[i], hdr);
        if (!ok) {
            // An encode leaves the entries alone, since they belong to the caller.
            if (xdrs->x_op == XDR_DECODE)
                release();
            return 0;
        }
    }
    return 1;
}

void logFailed(const char *fn, const char *call, const char *what)
{
    vq_syslog(3, _i18n_msg_get(vq_catd, 33, 4, "%s: %s() failed, %s."), fn, call, what);
}

xtree *newTree()
{
    // The root comes from calloc because vq_freeHostGpuInfoFields later gives it to xtree_destroy,
    // as it does with a duplicated tree.
    auto *t = static_cast<xtree *>(std::calloc(1, sizeof(xtree)));
    if (t != nullptr)
        xtree_init(t);
    return t;
}

// xdr_kvs does nothing in the free direction, so the pairs are released through listOf directly.
// That frees the strings and the array and leaves a null pointer and a count of 0.
void freeKvs(int *count, keyVal **kvs)
{
    XDR x{};
    x.x_op = XDR_FREE;
    listOf<keyVal, xdr_keyVal>(&x, count, kvs, nullptr, true, kMinKeyValElement);
}

// The fields of a host record after its counts (the GPUs, the tree, the pairs).
bool_t hostGpuFields(XDR *xdrs, hostGpuInfo *info, KIVHeader *hdr, bool &newTreeMade)
{
    if (!xdr_float(xdrs, &info->hValue1) || !xdr_float(xdrs, &info->hValue2)
        || !xdr_float(xdrs, &info->hValue3))
        return 0;
    // The two arrays have nGpus entries each; the second list gets its own count.
    int nLoads = info->nGpus;
    // On failure listOf clears the count it was given. If the loads below shared info->nGpus,
    // their failure would set it to 0 while the attributes still exist, and the NVLink masks would
    // no longer be found for release.
    if (!listOf<gpuAttr, xdr_gpuAttr>(xdrs, &info->nGpus, &info->gpuAttrs, hdr, false, kMinGpuAttr))
        return 0;
    if (!listOf<gpuLoad, xdr_gpuLoad>(xdrs, &nLoads, &info->gpuLoads, hdr, false, kMinGpuLoad))
        return 0;
    // On encode this tells the receiver whether a tree follows; on decode the value read replaces
    // it. Without a tree on the wire, one the caller prepared stays as it was.
    int marker = info->topology != nullptr ? 1 : 0;
    if (!kiv::xdrInt(xdrs, &marker))
        return 0;
    if (marker == 1) {
        if (xdrs->x_op == XDR_DECODE && info->topology == nullptr) {
            if ((info->topology = newTree()) == nullptr) {
                vqerrno = kNoMemory;
                return 0;
            }
            // Tells xdr_hostGpuInfo to destroy this tree if a later field fails, where a tree the
            // caller prepared is only emptied.
            newTreeMade = true;
        }
        if (!xtree_xdr(xdrs, info->topology))
            return 0;
    }
    if (!xdr_kvs(xdrs, &info->nKvs, &info->gKvs, hdr)) {
        logFailed("xdr_hostGpuInfo", "xdr_kvs", "gpuInfo->gKvs");
        return 0;
    }
    return 1;
}

}  // namespace

extern "C" {

bool_t xdr_cpuBindInfo(XDR *xdrs, cpuBindInfo *info, KIVHeader *hdr)
{
    // The count has to come before the list, because listOf sizes the array from it. Here the
    // entries follow one another without a length prefix, so 4 bytes is the least one takes.
    return kiv::xdrRecord(xdrs, info, [&] {
        return kiv::xdrInt(xdrs, &info->daemon) && kiv::xdrInt(xdrs, &info->tag)
            && kiv::xdrInt(xdrs, &info->nCpus)
            && listOf<int, intEntry>(xdrs, &info->nCpus, &info->cpus, hdr, false, 4);
    });
}

bool_t xdr_cpuBindInfoList(XDR *xdrs, cpuBindInfoList *list, KIVHeader *hdr)
{
    // The least an entry takes is 12 bytes: its daemon, tag and processor count, with no
    // processors after them. Releasing the list also releases the processors, because listOf runs
    // xdr_cpuBindInfo on its entries.
    return kiv::xdrRecord(xdrs, list, [&] {
        return kiv::xdrInt(xdrs, &list->nInfos)
            && listOf<cpuBindInfo, xdr_cpuBindInfo>(xdrs, &list->nInfos, &list->infos, hdr, false, 12);
    });
}

bool_t xdr_nvlinkMask_int(XDR *xdrs, int *mask, KIVHeader *)
{
    if (xdrs == nullptr || mask == nullptr)
        return 0;
    return kiv::xdrInt(xdrs, mask);
}

bool_t xdr_gpuAttr(XDR *xdrs, gpuAttr *attr, KIVHeader *hdr)
{
    // The masks travel as length-prefixed elements, unlike the processors of a binding entry. One
    // takes 8 bytes, 4 for the prefix and 4 for the integer.
    return kiv::xdrRecord(xdrs, attr, [&] {
        return kiv::xdrInt(xdrs, &attr->aNum) && fixedText(xdrs, attr->aText1, GPU_TEXT_LEN)
            && fixedText(xdrs, attr->aText2, GPU_TEXT_LEN) && fixedText(xdrs, attr->aText3, GPU_TEXT_LEN)
            && xdr_float(xdrs, &attr->aValue) && fixedText(xdrs, attr->aText4, GPU_TEXT_LEN)
            && kiv::xdrInt(xdrs, &attr->nNvlink)
            && listOf<int, xdr_nvlinkMask_int>(xdrs, &attr->nNvlink, &attr->nvlinkMask, hdr, true, 8);
    });
}

bool_t xdr_gpuLoad(XDR *xdrs, gpuLoad *load, KIVHeader *)
{
    // lState is an int in the record but is coded through an enum_t pointer, so the two must have
    // the same size.
    static_assert(sizeof(enum_t) == sizeof(int));
    return kiv::xdrRecord(xdrs, load, [&] {
        return kiv::xdrInt(xdrs, &load->lNum) && xdr_float(xdrs, &load->lValue1)
            && xdr_enum(xdrs, reinterpret_cast<enum_t *>(&load->lState))
            && fixedText(xdrs, load->lText, GPU_LOAD_TEXT_LEN) && kiv::xdrInt(xdrs, &load->lInt1)
            && kiv::xdrInt(xdrs, &load->lInt2) && xdr_float(xdrs, &load->lValue2)
            && xdr_float(xdrs, &load->lValue3) && xdr_float(xdrs, &load->lValue4);
    });
}

bool_t xdr_keyVal(XDR *xdrs, keyVal *kv, KIVHeader *)
{
    return kiv::xdrRecord(xdrs, kv, [&] {
        return xdr_var_string(xdrs, &kv->key) && xdr_var_string(xdrs, &kv->value);
    });
}

bool_t xdr_kvs(XDR *xdrs, int *count, keyVal **kvs, KIVHeader *hdr)
{
    static const char *fn = "xdr_kvs";
    if (xdrs == nullptr || count == nullptr || kvs == nullptr)
        return 0;
    // The pairs are released by freeKvs instead, so a caller using the free direction of this
    // codec still owns its array.
    if (xdrs->x_op == XDR_FREE)
        return 1;
    bool decoding = xdrs->x_op == XDR_DECODE;
    // A decode changes the caller's fields only once the whole list is in.
    int n = decoding ? 0 : *count;
    keyVal *array = decoding ? nullptr : *kvs;
    if (!kiv::xdrInt(xdrs, &n)) {
        logFailed(fn, "xdr_int", "numkvs");
        return 0;
    }
    if (decoding && n != 0) {
        // A count the bytes left cannot hold is refused before anything is allocated,
        // and logged as the allocation of that many pairs failing would be.
        if (n < 0 || !kiv::xdrFits(xdrs, n, kMinKeyValElement)) {
            logFailed(fn, "calloc", "kvs");
            return 0;
        }
        array = static_cast<keyVal *>(std::calloc(static_cast<size_t>(n), sizeof(keyVal)));
        if (array == nullptr) {
            vqerrno = kNoMemory;
            logFailed(fn, "calloc", "kvs");
            return 0;
        }
    } else if (n > 0 && array == nullptr) {
        return 0;
    }
    for (int i = 0; i < n; i++) {
        if (xdr_arrayElement(xdrs, &array[i], hdr, codecOf<keyVal, xdr_keyVal>, nullptr))
            continue;
        char what[32];
        snprintf(what, sizeof what, "kvs[%d]", i);
        logFailed(fn, "xdr_arrayElement", what);
        // n and array are locals here, so the pairs decoded so far are released while the caller's
        // count and pointer keep their values.
        if (decoding)
            freeKvs(&n, &array);
        return 0;
    }
    if (decoding) {
        *count = n;
        *kvs = array;
    }
    return 1;
}

bool_t xdr_hostGpuInfo(XDR *xdrs, hostGpuInfo *info, KIVHeader *hdr)
{
    if (xdrs == nullptr || info == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE) {
        vq_freeHostGpuInfoFields(info);
        return 1;
    }
    if (xdrs->x_op == XDR_DECODE) {
        // Only the tree a caller prepared survives from what the record held.
        xtree *prepared = info->topology;
        // Whatever else the record pointed to is forgotten, not freed, so a record in use must be
        // released before it is decoded into again.
        std::memset(static_cast<void *>(info), 0, sizeof *info);
        info->topology = prepared;
    }
    bool newTreeMade = false;
    // With nGpus 0 the record ends there on the wire: no values, tree or pairs are coded, and
    // after a decode those fields stay zero.
    bool_t ok = fixedText(xdrs, info->hostName, GPU_HOST_NAME_LEN)
        && fixedText(xdrs, info->hText, GPU_TEXT_LEN) && kiv::xdrInt(xdrs, &info->nGpus)
        && (info->nGpus == 0 || hostGpuFields(xdrs, info, hdr, newTreeMade));
    if (ok || xdrs->x_op != XDR_DECODE)
        return ok;
    // A failed decode gives the record back empty. A tree made here is destroyed, while one the
    // caller prepared is set aside, so that the release below does not destroy it, then emptied
    // and put back.
    xtree *prepared = newTreeMade ? nullptr : info->topology;
    if (newTreeMade)
        xtree_destroy(info->topology);
    info->topology = nullptr;
    vq_freeHostGpuInfoFields(info);
    std::memset(static_cast<void *>(info), 0, sizeof *info);
    if (prepared != nullptr) {
        xtree_fini(prepared);
        xtree_init(prepared);
    }
    info->topology = prepared;
    return 0;
}

bool_t xdr_hostGpuInfoReply(XDR *xdrs, hostGpuInfoReply *reply, KIVHeader *hdr)
{
    if (xdrs == nullptr || reply == nullptr)
        return 0;
    // Null host pointers are skipped by vq_freeHostGpuInfo, so this also cleans up an array whose
    // records were only partly allocated.
    auto release = [reply] {
        if (reply->hosts != nullptr) {
            for (int i = 0; i < reply->nHosts; i++)
                vq_freeHostGpuInfo(&reply->hosts[i]);
            std::free(reply->hosts);
            reply->hosts = nullptr;
        }
        reply->nHosts = 0;
    };
    if (xdrs->x_op == XDR_FREE) {
        release();
        return 1;
    }
    bool decoding = xdrs->x_op == XDR_DECODE;
    // Clears without freeing, so a reply that still holds hosts has to go through the free
    // direction first.
    if (decoding)
        *reply = hostGpuInfoReply{};
    if (!kiv::xdrInt(xdrs, &reply->nHosts) || !kiv::xdrInt(xdrs, &reply->reserved)) {
        if (decoding)
            *reply = hostGpuInfoReply{};
        return 0;
    }
    if (decoding && reply->nHosts != 0) {
        if (reply->nHosts < 0 || !kiv::xdrFits(xdrs, reply->nHosts, kMinHostElement)) {
            *reply = hostGpuInfoReply{};
            return 0;
        }
        // The reply holds pointers, so the records are allocated one by one, and each gets an
        // empty tree that xdr_hostGpuInfo then fills. The loop ends at the first allocation that
        // fails.
        reply->hosts = static_cast<hostGpuInfo **>(
            std::calloc(static_cast<size_t>(reply->nHosts), sizeof(hostGpuInfo *)));
        bool made = reply->hosts != nullptr;
        for (int i = 0; made && i < reply->nHosts; i++) {
            reply->hosts[i] = static_cast<hostGpuInfo *>(std::calloc(1, sizeof(hostGpuInfo)));
            made = reply->hosts[i] != nullptr
                && (reply->hosts[i]->topology = newTree()) != nullptr;
        }
        if (!made) {
            release();
            *reply = hostGpuInfoReply{};
            vqerrno = kNoMemory;
            return 0;
        }
    } else if (!decoding && reply->nHosts > 0 && reply->hosts == nullptr) {
        return 0;
    }
    // On encode a null host fails the call, because the count already written promised that many
    // elements.
    for (int i = 0; i < reply->nHosts; i++) {
        if (reply->hosts[i] == nullptr
            || !xdr_arrayElement(xdrs, reply->hosts[i], hdr, codecOf<hostGpuInfo, xdr_hostGpuInfo>,
                                 nullptr)) {
            if (decoding) {
                release();
                *reply = hostGpuInfoReply{};
            }
            return 0;
        }
    }
    return 1;
}

int xdrsize_keyValue(const keyVal *kv)
{
    if (kv == nullptr)
        return 0;
    return kiv::xdrsizeString(kv->key) + kiv::xdrsizeString(kv->value);
}

int xdrsize_kvs(const keyVal *kvs, int count)
{
    if (count == 0 || kvs == nullptr)
        return 0;
    // Starts with the 4 bytes of the count and adds the coded size of both strings of a pair.
    int size = 4;
    for (int i = 0; i < count; i++)
        size += xdrsize_keyValue(&kvs[i]);
    return size;
}

int xdrsize_encodeHost_4HINFO(const char *hostName, const char *text, int n4, int n8)
{
    // With n4 of 2 and n8 of 3 this gives 322 + 8 + 24 = 354 bytes, plus the two strings.
    return 322 + 4 * n4 + 8 * n8 + kiv::xdrsizeString(hostName) + kiv::xdrsizeString(text);
}

int xdrsize_encodeHost_4LINFO(int count)
{
    // A count of 5 gives 288 + 40 = 328 bytes.
    return 288 + 8 * count;
}

gpuAttr *freeHostGpuAttrFields(gpuAttr *attr)
{
    if (attr == nullptr)
        return nullptr;
    // The record itself is left alone, as it is normally an element of a host's gpuAttrs array.
    std::free(attr->nvlinkMask);
    attr->nvlinkMask = nullptr;
    attr->nNvlink = 0;
    return attr;
}

gpuLoad *freeHostGpuLoadFields(gpuLoad *load)
{
    // A load record holds its text in place and owns no heap memory, so there is nothing to
    // release.
    return load;
}

hostGpuInfo *vq_freeHostGpuInfoFields(hostGpuInfo *info)
{
    if (info == nullptr)
        return nullptr;
    if (info->gpuAttrs != nullptr) {
        // The masks go first, while nGpus still tells how many attributes there are. The name, the
        // text and the three values of the host are not touched.
        for (int i = 0; i < info->nGpus; i++)
            freeHostGpuAttrFields(&info->gpuAttrs[i]);
        std::free(info->gpuAttrs);
        info->gpuAttrs = nullptr;
    }
    std::free(info->gpuLoads);
    info->gpuLoads = nullptr;
    info->nGpus = 0;
    xtree_destroy(info->topology);
    info->topology = nullptr;
    freeKvs(&info->nKvs, &info->gKvs);
    return info;
}

void vq_freeHostGpuInfo(hostGpuInfo **info)
{
    // Takes the address of the pointer so that it can be cleared, and a second call does nothing.
    if (info == nullptr || *info == nullptr)
        return;
    vq_freeHostGpuInfoFields(*info);
    std::free(*info);
    *info = nullptr;
}

void destroyCpuBindInfoList(cpuBindInfoList *list)
{
    if (list == nullptr)
        return;
    XDR x{};
    x.x_op = XDR_FREE;
    // Releases the entries and their processors but not the record, which is freed next and so
    // must come from the heap.
    xdr_cpuBindInfoList(&x, list, nullptr);
    std::free(list);
}

}  // extern "C"
