/*
 * Turns decoded cluster and host replies into the records callers receive, replacing table
 * indexes, masks and bitmaps with pointers to names. expandSCinfo and expandSHinfo hand their
 * entries to expandEach, which allocates a zeroed array and fills it through expandCluster or
 * expandHost; these build their name lists with expandList_ or expandList1_. The current array and
 * count of each kind sit in static variables, and replacing an array releases the one before.
 * Failure handling rests on the zeroed memory: a half-filled array can go to the same release
 * routine as a complete one.
 */
#include "baselib/zov/inforec.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "baselib/params.h"
#include "baselib/vqerrno.h"
#include "baselib/zov/infocalls.h"
#include "nameservice/sockaddr.h"

// A replacement must return zeroed memory that std::free accepts: the release routines free
// whatever pointers they find in a record, also in records that were never filled.
void *(*kiv::zov::infoRecordAlloc)(size_t count, size_t size) = std::calloc;

namespace {

constexpr int kNoMemory = 23;

// Shared by the records with an unknown type or model; releaseHosts therefore leaves hostType and
// hostModel alone.
char unknownName[] = "unknown";

clusterInfo *clusterRecords = nullptr;
int clusterCount = 0;
hostInfo *hostArray = nullptr;
int hostCount = 0;

// A zeroed array of n (at least one, so that a reply of no entries still has a
// result to return).
template <class T>
T *allocate(int n)
{
    return static_cast<T *>(kiv::zov::infoRecordAlloc(static_cast<size_t>(std::max(n, 1)), sizeof(T)));
}

// The bits of a mask that a table of n names has entries for.
int maskWithin(int mask, int n)
{
    // Shifting a 32-bit value by 32 or more is undefined, so larger tables take the mask as it is.
    // With n = 3 the mask is cut by 7, and 0x1A becomes 2.
    if (n >= 32)
        return mask;
    return n <= 0 ? 0 : static_cast<int>(static_cast<unsigned int>(mask) & ((1u << n) - 1));
}

// A bit count cut to the bits the words carry and the names the table has.
int bitsWithin(int bitCount, long long words, int n)
{
    // The smallest of three limits wins: 70 bits in 2 words with a table of 70 names gives 64,
    // since bit 64 would lie in a third word.
    return static_cast<int>(std::min<long long>({bitCount, words * 32, n}));
}

// A name list from a bitmap of the given words when the entry carries one, else
// from the single-word mask.
int nameList(char ***out, bool useBitmap, int bitCount, long long words, const unsigned int *bitmap,
             int mask, char **table, int tableSize)
{
    if (useBitmap)
        return expandList1_(out, bitsWithin(bitCount, words, tableSize), bitmap, table);
    return expandList_(out, maskWithin(mask, tableSize), table);
}

void freeList(char ***list)
{
    std::free(*list);
    *list = nullptr;
}

void releaseCluster(clusterInfo *rec)
{
    freeList(&rec->resources);
    freeList(&rec->hostTypes);
    freeList(&rec->hostModels);
    // The count alone is not enough: expandCluster stores nAdmins before the copy, and a failed
    // copyAdmins_ leaves it positive with admins null.
    if (rec->nAdmins > 0 && rec->admins != nullptr)
        for (int i = 0; i < rec->nAdmins; i++)
            std::free(rec->admins[i]);
    freeList(&rec->admins);
    std::free(rec->adminIds);
    rec->adminIds = nullptr;
}

void releaseClusters(clusterInfo *recs, int n)
{
    if (recs == nullptr)
        return;
    for (int i = 0; i < n; i++)
        releaseCluster(&recs[i]);
    std::free(recs);
}

// Frees the pointer arrays and the tree but not the names, extText or loadValues, which the record
// only borrows from the reply.
void releaseHosts(hostInfo *recs, int n)
{
    if (recs == nullptr)
        return;
    for (int i = 0; i < n; i++) {
        freeList(&recs[i].resources);
        freeList(&recs[i].resources2);
        xtree_destroy(recs[i].topology);
        recs[i].topology = nullptr;
    }
    std::free(recs);
}

// Copies a text into a field of size bytes, always terminated.
void copyText(char *field, const char *text, size_t size)
{
    // strncpy writes no terminator when the text fills the space it is given, hence the explicit
    // zero in the last byte.
    std::strncpy(field, text, size - 1);
    field[size - 1] = '\0';
}

bool expandCluster(clusterInfo *rec, const shortCInfo *e, const shortVqInfo *t)
{
    copyText(rec->clusterName, e->clusterName, sizeof(rec->clusterName));
    copyText(rec->masterName, e->masterName, sizeof(rec->masterName));
    copyText(rec->adminName, e->adminName, sizeof(rec->adminName));
    copyText(rec->longText, e->longText, sizeof(rec->longText));
    copyText(rec->nameA, e->nameA, sizeof(rec->nameA));
    copyText(rec->nameB, e->nameB, sizeof(rec->nameB));
    rec->valueH = e->valueH;
    rec->valueA = e->valueA;
    rec->valueB = e->valueB;
    rec->valueF = e->valueF;
    rec->valueG = e->valueG;
    rec->nAdmins = e->nAdmins;
    if (copyAdmins_(rec, e) < 0)
        return false;
    // Without short tables the three counts are 0, which empties every mask and bit count, so the
    // null table pointers passed below are never read.
    int nRes = t != nullptr ? t->nRes : 0;
    int nTypes = t != nullptr ? std::min(t->nTypes, ZOV_MAX_TYPES) : 0;
    int nModels = t != nullptr ? std::min(t->nModels, ZOV_MAX_MODELS) : 0;
    // Converts a bit count to the words that carry it: 40 gives 2, 64 gives 3, and 0 gives none.
    auto words = [](int count) { return count > 0 ? count / 32 + 1 : 0; };
    // Here resBitCount only chooses the bitmap and sets its word count; the bits read are limited
    // by nRes. With resBitCount 40 and nRes 50, 2 words allow 64 bits and 50 are examined. Types
    // and models below are limited by their own bit counts as well.
    rec->nRes = nameList(&rec->resources, e->resBitCount != 0, nRes, words(e->resBitCount), e->resBits,
                         e->resMask, t != nullptr ? t->resNames : nullptr, nRes);
    if (rec->nRes < 0)
        return false;
    rec->nTypes = nameList(&rec->hostTypes, e->typeBitCount != 0, e->typeBitCount, words(e->typeBitCount),
                           e->typeBits, e->typeMask, t != nullptr ? const_cast<char **>(t->hostTypes) : nullptr,
                           nTypes);
    if (rec->nTypes < 0)
        return false;
    rec->nModels = nameList(&rec->hostModels, e->modelBitCount != 0, e->modelBitCount,
                            words(e->modelBitCount), e->modelBits, e->modelMask,
                            t != nullptr ? const_cast<char **>(t->hostModels) : nullptr, nModels);
    return rec->nModels >= 0;
}

bool expandHost(hostInfo *rec, shortHInfo *e, const hostInfoReply *reply)
{
    const shortVqInfo *t = reply->shortVqInfo;
    int nRes = t != nullptr ? t->nRes : 0;
    int nTypes = t != nullptr ? t->nTypes : 0;
    int nModels = t != nullptr ? t->nModels : 0;
    copyText(rec->hostName, e->hostName, sizeof(rec->hostName));
    // An index the tables have no entry for reads as unknown.
    bool knownType = e->typeIndex >= 0 && e->typeIndex < std::min(nTypes, ZOV_MAX_TYPES)
        && t->hostTypes[e->typeIndex] != nullptr;
    // The limit on the index covers both the reply's count and the fixed maximum, and is tested
    // before the table is touched. With no tables the count is 0, so t is not dereferenced.
    bool knownModel = e->modelIndex >= 0 && e->modelIndex < std::min(nModels, ZOV_MAX_MODELS)
        && t->hostModels[e->modelIndex] != nullptr;
    rec->hostType = knownType ? t->hostTypes[e->typeIndex] : unknownName;
    rec->hostModel = knownModel ? t->hostModels[e->modelIndex] : unknownName;
    rec->cpuFactor = knownModel ? t->cpuFactor[e->modelIndex] : 1.0f;
    rec->shortAttr = e->shortAttr;
    rec->capacity1 = e->capacity1;
    rec->capacity2 = e->capacity2;
    rec->capacity3 = e->capacity3;
    rec->attrA = e->attrA;
    rec->extText = e->extText;
    rec->nIndx = reply->nIndx;
    rec->loadValues = e->loadValues;
    // Bit 8 is tested before bit 1. Flags of 11 give flagKind 2, flagNot2 0 and, further down,
    // flag16 0.
    rec->flagKind = static_cast<char>((e->flags & 8) ? 2 : (e->flags & 1) ? 1 : 0);
    rec->flagNot2 = static_cast<char>((e->flags & 2) ? 0 : 1);
    rec->attrB = e->attrB;
    rec->attrC = e->attrC;
    rec->attrD = e->attrD;
    rec->attrE = e->attrE;
    if (sockaddr_ntop_address(reinterpret_cast<const sockaddr *>(&e->addr), rec->addrText,
                              sizeof(rec->addrText), 0)
        == nullptr)
        rec->addrText[0] = '\0';
    rec->attrF = e->attrF;
    rec->attrG = e->attrG;
    rec->attrH = e->attrH;
    rec->hostTime = e->hostTime;
    rec->flag16 = (e->flags & 16) ? 1 : 0;

    char **names = t != nullptr ? t->resNames : nullptr;
    bool bitmaps = e->nBitWords != 0;
    rec->nRes = nameList(&rec->resources, bitmaps, nRes, e->nBitWords, e->resBitmap, e->resMask, names, nRes);
    if (rec->nRes < 0)
        return false;
    // The second list exists only in bitmap form. For an entry with a plain mask, nRes2 and
    // resources2 keep the zeros of the fresh record.
    if (bitmaps) {
        rec->nRes2 = expandList1_(&rec->resources2, bitsWithin(nRes, e->nBitWords, nRes), e->resBitmap2, names);
        if (rec->nRes2 < 0)
            return false;
    }

    // The record gets its own copy of the tree; the reply's is emptied.
    xtree *tree = e->topology;
    // A tree of type 0 counts as no tree, and the record's topology stays null.
    if (tree != nullptr && tree->type != 0) {
        rec->topology = xtree_duplicate(tree);
        if (rec->topology == nullptr)
            return false;
        // The mark goes on the copy. If adding it fails, the copy is already in the record, so
        // expandEach releases it with the rest.
        if ((e->flags & HINFO_TOPO_MARK) && xtree_new_attr(rec->topology, XKEY_TOPO_MARKED, XDATA_INT, 1) < 0)
            return false;
    }
    xtree_fini(tree);
    return true;
}

// The records of a reply's n entries, each filled from its entry: null with vqerrno
// 3 for a reply without its entries, and with 23 when memory runs out, everything
// made so far then being released.
template <class Rec, class Entry, class Fill>
Rec *expandEach(int n, Entry *entries, Fill fill, void (*release)(Rec *, int))
{
    // Zero entries with a null pointer is a valid reply: the result is then a non-null array that
    // holds no meaningful record.
    if (n < 0 || (n > 0 && entries == nullptr)) {
        vqerrno = 3;
        return nullptr;
    }
    Rec *recs = allocate<Rec>(n);
    if (recs == nullptr) {
        vqerrno = kNoMemory;
        return nullptr;
    }
    for (int i = 0; i < n; i++)
        if (!fill(&recs[i], &entries[i])) {
            // All n records are passed, not just the i + 1 attempted; those not reached are still
            // zeroed and hold nothing to free.
            release(recs, n);
            vqerrno = kNoMemory;
            return nullptr;
        }
    return recs;
}

}  // namespace

// The pointer is good until the next successful expandSHinfo or free4hostinfo, and must be read
// together with hostRecordCount.
hostInfo *kiv::zov::hostRecords()
{
    return hostArray;
}

int kiv::zov::hostRecordCount()
{
    return hostCount;
}

extern "C" {

int expandList_(char ***out, int mask, char **table)
{
    // Unsigned, so that bit 31 is counted and tested like the others. A mask of 10 has two bits
    // set and yields table[1] and table[3].
    unsigned int bits = static_cast<unsigned int>(mask);
    int n = __builtin_popcount(bits);
    *out = nullptr;
    if (n == 0)
        return 0;
    char **list = allocate<char *>(n);
    if (list == nullptr) {
        vqerrno = kNoMemory;
        return -1;
    }
    int k = 0;
    for (int j = 0; j < 32; j++)
        if (bits & (1u << j))
            list[k++] = table[j];
    *out = list;
    return n;
}

int expandList1_(char ***out, int bitCount, const unsigned int *bitmap, char **table)
{
    // Leaves *out unwritten, so the caller's pointer must already be null; the expansions meet
    // this with zeroed records.
    if (bitCount < 1 || bitmap == nullptr)
        return 0;
    // Sized for every bit being set, so it may be longer than the result. With 40 bits and words 0
    // and 0x81, bits 32 and 39 are set and 2 of the 40 slots are used.
    char **list = allocate<char *>(bitCount);
    if (list == nullptr) {
        vqerrno = kNoMemory;
        return -1;
    }
    int n = 0;
    for (int j = 0; j < bitCount; j++)
        if (bitmap[j / 32] & (1u << (j % 32)))
            list[n++] = table[j];
    if (n == 0)
        freeList(&list);
    *out = list;
    return n;
}

int copyAdmins_(clusterInfo *rec, const shortCInfo *entry)
{
    int n = entry->nAdmins;
    if (n < 1)
        return 0;
    rec->adminIds = allocate<int>(n);
    rec->admins = allocate<char *>(n);
    // A positive count without its name or id array is handled as a failure too, and ends with the
    // same vqerrno as a lack of memory.
    bool ok = rec->adminIds != nullptr && rec->admins != nullptr && entry->admins != nullptr
        && entry->adminIds != nullptr;
    for (int i = 0; ok && i < n; i++) {
        rec->adminIds[i] = entry->adminIds[i];
        ok = (rec->admins[i] = putstr_(entry->admins[i])) != nullptr;
    }
    if (ok)
        return 0;
    // Names not yet copied are null in the zeroed array, so the loop can cover all n.
    if (rec->admins != nullptr)
        for (int i = 0; i < n; i++)
            std::free(rec->admins[i]);
    freeList(&rec->admins);
    std::free(rec->adminIds);
    // The pointers must be cleared here because releaseCluster runs over the same record
    // afterwards and would free them again.
    rec->adminIds = nullptr;
    vqerrno = kNoMemory;
    return -1;
}

clusterInfo *expandSCinfo(clusterInfoReply *reply)
{
    // Released before the reply is looked at, so even a null reply ends the life of the earlier
    // cluster records.
    releaseClusters(clusterRecords, clusterCount);
    clusterRecords = nullptr;
    clusterCount = 0;
    if (reply == nullptr) {
        vqerrno = 3;
        return nullptr;
    }
    clusterRecords = expandEach(
        reply->nClus, reply->clusterEntries,
        [&](clusterInfo *rec, shortCInfo *e) { return expandCluster(rec, e, reply->shortVqInfo); }, releaseClusters);
    clusterCount = clusterRecords != nullptr ? reply->nClus : 0;
    return clusterRecords;
}

hostInfo *expandSHinfo(hostInfoReply *reply)
{
    if (reply == nullptr) {
        vqerrno = 3;
        return nullptr;
    }
    hostInfo *recs = expandEach(
        reply->nHosts, reply->hosts, [&](hostInfo *rec, shortHInfo *e) { return expandHost(rec, e, reply); },
        releaseHosts);
    // A failed call leaves the previous records as they were.
    if (recs == nullptr)
        return nullptr;
    // The old array goes only after the new one is complete, so both exist in memory for a moment.
    // Array and count change together, since releaseHosts walks the array by that count.
    releaseHosts(hostArray, hostCount);
    hostArray = recs;
    hostCount = reply->nHosts;
    return recs;
}

int free4hostinfo(void)
{
    // Clearing the pointer afterwards makes a repeated call harmless for the host records. Cluster
    // records are not touched; only expandSCinfo replaces them.
    releaseHosts(hostArray, hostCount);
    hostArray = nullptr;
    hostCount = 0;
    kiv::zov::releaseClusterNames();
    return 0;
}

}  // extern "C"
