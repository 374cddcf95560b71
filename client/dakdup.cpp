// Deep copies of the pushed event records, for clients that keep an event beyond
// its callback.
#include "client/dakdup.h"

#include <syslog.h>

#include <cstdlib>
#include <cstring>

#include "client/copykit.h"
#include "client/libmem.h"
#include "foundation/libsyslog.h"
#include "wire/containerspec.h"
#include "wire/md_linger.h"

namespace {

using kiv::dupStr;

// The release word from which grants carry lingering-container groups.
constexpr unsigned kLingerRelease = 0x10205;

// Only trivially constructible records come from here, as calloc runs no constructor. The zero
// fill matters: a copy abandoned halfway reaches its release function with null in every pointer
// not yet filled. A count of zero gives null without asking calloc, whose answer for zero bytes
// varies by platform.
template <class T>
T *zeroed(size_t n = 1)
{
    return n > 0 ? static_cast<T *>(std::calloc(n, sizeof(T))) : nullptr;
}

// A copy of src made by fill into a new zeroed record, released with release when
// fill fails.
template <class T, class Fill, class Release>
T *newCopy(const T *src, Fill &&fill, Release &&release)
{
    // A null source and a lack of memory both end in null, so a caller that must tell them apart
    // has to test the source first.
    if (src == nullptr)
        return nullptr;
    T *dst = zeroed<T>();
    if (dst == nullptr)
        return nullptr;
    // fill may stop at the first copy that fails. Whatever it has stored by then belongs to dst
    // and goes with it through release, so fill must not leave a pointer of the source in dst.
    if (!fill(dst)) {
        release(dst);
        return nullptr;
    }
    return dst;
}

// The pointer is cleared as well as freed, because the record lives on and its holder's later
// release would otherwise free the same string twice.
void freeStr(char **s)
{
    std::free(*s);
    *s = nullptr;
}

// A copy of a container spec record into a new one, or null.
dak_container_spec *copySpec(const dak_container_spec *src)
{
    dak_container_spec *c = dak_create_containerSpec();
    // A failed spec copy leaves c with this function, so it is freed here. That differs from
    // dup_dak_linger, which frees its own destination when it fails.
    if (c != nullptr && dup_dak_containerSpec(c, src) != 0) {
        dak_free_containerSpec(c);
        return nullptr;
    }
    return c;
}

// A new copy of a lingering group of a decision, or null.
kiv_linger_md *copyLingerMd(const kiv_linger_md *g)
{
    auto *c = zeroed<kiv_linger_md>();
    if (c == nullptr)
        return nullptr;
    // The keep mark belongs to whoever holds the source; the copy goes with its decision.
    c->number1 = static_cast<int>(static_cast<unsigned>(g->number1) & ~KIV_LINGER_KEEP);
    // The chain stops at the first failure, leaving the later members null from the zeroed record.
    // A source without a spec or a unit is no failure: the member just stays null in the copy.
    bool ok = dupStr(&c->text1, g->text1) && dupStr(&c->text2, g->text2) && dupStr(&c->text3, g->text3)
        && kiv::copyArray(&c->tagCount, &c->tags, g->tagCount, g->tags, kiv_copy_linger_tag_md)
        && (g->spec == nullptr || (c->spec = copySpec(g->spec)) != nullptr)
        && kiv::copyStringList(&c->nameCount, &c->names, g->nameCount, g->names)
        && (g->unit == nullptr || (c->unit = kiv_copy_unit_md(g->unit)) != nullptr);
    // The release takes the address of c, and the return after it relies on c having been cleared
    // through that address to report the failure.
    if (!ok)
        free_kiv_linger_md(&c);
    return c;
}

// A decision with everything it holds: the library's decision copy leaves the
// lingering group out, an event copy keeps it.
kiv_decision_md *copyDecision(const kiv_decision_md *d)
{
    kiv_decision_md *c = kiv_copy_decision(d);
    if (c == nullptr || d->linger == nullptr)
        return c;
    // This is the one step added to the library's copy. When it fails the whole decision is
    // released, so a caller gets either a decision with its group or no decision at all.
    c->linger = copyLingerMd(d->linger);
    return c->linger != nullptr ? c : kiv_free_decision_md(c);
}

}  // namespace

extern "C" {

// The block is uninitialised and comes from the C allocator, so it is released with free().
void *dak_malloc(size_t size)
{
    return std::malloc(size);
}

hoststatechange *dak_dup_hoststatechange(const hoststatechange *src)
{
    return newCopy(
        src,
        [&](hoststatechange *d) {
            d->state = src->state;
            d->number = src->number;
            return dupStr(&d->hostName, src->hostName) && dupStr(&d->allocId, src->allocId)
                && dupStr(&d->text1, src->text1) && dupStr(&d->text2, src->text2);
        },
        dak_free_hoststatechange);
}

containerstatechg *dak_dup_containerstatechg(const containerstatechg *src)
{
    return newCopy(
        src,
        [&](containerstatechg *d) {
            *d = *src;  // every number and the time
            // The structure assignment has just put the source's own string pointers into d. They
            // are cleared before the first dupStr, since a failure there would otherwise make the
            // release free strings that still belong to the source.
            d->containerId = d->allocId = d->text1 = nullptr;
            return dupStr(&d->containerId, src->containerId) && dupStr(&d->allocId, src->allocId)
                && dupStr(&d->text1, src->text1);
        },
        dak_free_containerstatechg);
}

containerUserInfoUpdate *dak_dup_containerUserInfoUpdate(const containerUserInfoUpdate *src)
{
    return newCopy(
        src,
        [&](containerUserInfoUpdate *d) {
            // Each string is copied and then logged before the next one is tried, so a debug line
            // appears only for a copy that succeeded, and the last line seen tells how far a
            // failed copy got.
            if (!dupStr(&d->containerId, src->containerId))
                return false;
            dak_syslog(LOG_DEBUG, "dak_dup_containerUserInfoUpdate: t->containerId is now :%s", d->containerId);
            if (!dupStr(&d->clientName, src->clientName))
                return false;
            dak_syslog(LOG_DEBUG, "dak_dup_containerUserInfoUpdate: t->clientName is now :%s", d->clientName);
            if (!dupStr(&d->userInfo, src->userInfo))
                return false;
            dak_syslog(LOG_DEBUG, "dak_dup_containerUserInfoUpdate: t->userInfo is now :%s", d->userInfo);
            return true;
        },
        dak_free_containerinfoUpdate);
}

dak_host *dup_dak_host(dak_host *dst, const dak_host *src)
{
    if (dst == nullptr || src == nullptr)
        return dst;
    dst->slots = src->slots;
    // The result is ignored here on purpose of the contract in the header: only the four extra
    // strings decide between dst and null.
    dupStr(&dst->hostName, src->hostName);
    if (!(dupStr(&dst->extra1, src->extra1) && dupStr(&dst->extra2, src->extra2)
          && dupStr(&dst->extra3, src->extra3) && dupStr(&dst->extra4, src->extra4)))
        return nullptr;
    return dst;
}

reclaim *dup_dak_reclaim(reclaim *dst, const reclaim *src)
{
    if (dst == nullptr || src == nullptr)
        return dst;
    // Neither string's result is checked, so a reclaim can count as copied with one of them
    // missing. Only a failing host below turns the result into null.
    dupStr(&dst->allocId, src->allocId);
    dupStr(&dst->text1, src->text1);
    dst->hostCount = src->hostCount;
    if (src->hostCount > 0 && src->hosts != nullptr) {
        dst->hosts = zeroed<dak_host>(static_cast<size_t>(src->hostCount));
        if (dst->hosts == nullptr) {
            // The count goes back to zero so that no later walk over hosts follows a null array.
            // The return value is still dst, so dak_dup_allocreclaim takes this as success and
            // keeps the emptied entry; reclaimScope is not copied on this path.
            dst->hostCount = 0;
            freeStr(&dst->allocId);
            freeStr(&dst->text1);
            return dst;
        }
        for (int i = 0; i < src->hostCount; i++)
            if (dup_dak_host(&dst->hosts[i], &src->hosts[i]) == nullptr)
                return nullptr;
    }
    dst->reclaimScope = src->reclaimScope;
    return dst;
}

dak_allocreclaim *dak_dup_allocreclaim(const dak_allocreclaim *src)
{
    if (src == nullptr)
        return nullptr;
    auto *dst = zeroed<dak_allocreclaim>();
    if (dst == nullptr)
        return nullptr;
    dst->reclaimCount = src->reclaimCount;
    dst->reclaimType = src->reclaimType;
    bool ok = dupStr(&dst->clientName, src->clientName);
    if (ok && src->reclaimCount > 0 && src->reclaims != nullptr) {
        // The array is zeroed in full before the first entry is copied. With three reclaims and a
        // failure in the second, the third is still all null when dak_free_allocreclaim receives
        // the record.
        dst->reclaims = zeroed<reclaim>(static_cast<size_t>(src->reclaimCount));
        ok = dst->reclaims != nullptr;
        for (int i = 0; ok && i < src->reclaimCount; i++)
            ok = dup_dak_reclaim(&dst->reclaims[i], &src->reclaims[i]) != nullptr;
    }
    if (!ok) {
        dak_free_allocreclaim(dst);
        return nullptr;
    }
    return dst;
}

dak_value *copyDakAttr(dak_value *dst, const dak_value *src)
{
    if (dst == nullptr || src == nullptr)
        return dst;
    dst->type = src->type;
    // Only a string owns memory outside the record and needs its own copy. Any other type is held
    // in the value itself, so plain assignment is enough; assigning a string that way would give
    // two records the same pointer.
    if (src->type == DAK_VALUE_STRING)
        dupStr(&dst->value.str, src->value.str);
    else
        dst->value = src->value;
    return dst;
}

dak_hostattr *dup_dak_hostattr(dak_hostattr *dst, const dak_hostattr *src)
{
    if (dst == nullptr || src == nullptr)
        return dst;
    dst->count = src->count;
    if (src->count <= 0 || src->attrs == nullptr)
        return dst;
    dst->attrs = zeroed<dak_attribute>(static_cast<size_t>(src->count));
    // Dropping the count to zero keeps count and attrs in step, and the caller sees a host without
    // attributes, not an error. Names and string values that fail in the loop below are not
    // reported either.
    if (dst->attrs == nullptr) {
        dst->count = 0;
        return dst;
    }
    for (int i = 0; i < src->count; i++) {
        dupStr(&dst->attrs[i].name, src->attrs[i].name);
        copyDakAttr(&dst->attrs[i].value, &src->attrs[i].value);
    }
    return dst;
}

int dup_dak_linger(dak_linger *dst, const dak_linger *src)
{
    // This exit comes before the cleanup below, so a non-null dst stays with the caller here. The
    // other -1, further down, has already freed it; dak_dup_allocreply has to tell the two apart.
    if (dst == nullptr || src == nullptr)
        return -1;
    dst->number1 = src->number1;
    dst->number2 = src->number2;
    // The spec is tested first, so a source without one fails before anything is copied. The spec
    // itself is copied last, after the strings, tags and names.
    bool ok = src->spec != nullptr && dupStr(&dst->text1, src->text1) && dupStr(&dst->text2, src->text2)
        && dupStr(&dst->text3, src->text3)
        && kiv::copyArray(&dst->tagCount, &dst->tags, src->tagCount, src->tags,
                          [](const dak_lingertag *t) {
                              auto *c = zeroed<dak_lingertag>();
                              // The tag is not yet in the array, so it must clean up after itself.
                              // If tag2 fails, tag1 is already allocated and is freed with the
                              // record; if tag1 fails, tag2 is never tried.
                              if (c != nullptr && (!dupStr(&c->tag1, t->tag1) || !dupStr(&c->tag2, t->tag2))) {
                                  std::free(c->tag1);
                                  std::free(c);
                                  c = nullptr;
                              }
                              return c;
                          })
        && kiv::copyStringList(&dst->nameCount, &dst->names, src->nameCount, src->names)
        && (dst->spec = copySpec(src->spec)) != nullptr;
    if (!ok) {
        dak_free_linger(dst);
        return -1;
    }
    return 0;
}

allocreply *dak_dup_allocreply(const allocreply *src)
{
    if (src == nullptr)
        return nullptr;
    auto *dst = zeroed<allocreply>();
    if (dst == nullptr)
        return nullptr;
    dupStr(&dst->allocId, src->allocId);
    dupStr(&dst->text1, src->text1);
    dst->hostCount = src->hostCount;
    if (src->hostCount > 0) {
        size_t n = static_cast<size_t>(src->hostCount);
        // hosts and hostAttrs are parallel arrays that share hostCount, and either may be absent
        // in the source. Each is allocated only if the source has it, and the loop below tests the
        // source pointers again before it indexes.
        if ((src->hosts != nullptr && (dst->hosts = zeroed<dak_host>(n)) == nullptr)
            || (src->hostAttrs != nullptr && (dst->hostAttrs = zeroed<dak_hostattr>(n)) == nullptr)) {
            dak_free_allocreply(dst);
            return nullptr;
        }
        for (int i = 0; i < src->hostCount; i++) {
            if (src->hosts != nullptr && dup_dak_host(&dst->hosts[i], &src->hosts[i]) == nullptr) {
                dak_free_allocreply(dst);
                return nullptr;
            }
            if (src->hostAttrs != nullptr)
                dup_dak_hostattr(&dst->hostAttrs[i], &src->hostAttrs[i]);
        }
    }
    dupStr(&dst->text2, src->text2);
    // The comparison excludes the release word itself: 0x10205 returns here without groups,
    // 0x10206 goes on to copy them. lingerCount is still zero from the allocation, so the early
    // return leaves a consistent record.
    if (dak_header_version <= kLingerRelease || src->lingerCount <= 0 || src->lingers == nullptr)
        return dst;
    dst->lingers = kiv::newPointerArray<dak_linger>(src->lingerCount);
    if (dst->lingers == nullptr)
        return dst;
    for (int i = 0; i < src->lingerCount; i++) {
        auto *l = zeroed<dak_linger>();
        if (l == nullptr || dup_dak_linger(l, src->lingers[i]) != 0) {
            // With a null source entry dup_dak_linger returned before its cleanup, so l is still
            // owned here. In the other failures l was either never allocated or already freed by
            // that function, and a second free would corrupt the heap.
            if (src->lingers[i] == nullptr)
                std::free(l);
            break;
        }
        dst->lingers[i] = l;
        // The count rises only after its slot is filled. If the third of four groups fails,
        // lingerCount stays 2 and the copy is handed out with the first two.
        dst->lingerCount = i + 1;
    }
    return dst;
}

kiv_hostattr_md *dup_kiv_hostattr(kiv_hostattr_md *dst, const kiv_hostattr_md *src)
{
    if (dst == nullptr || src == nullptr)
        return dst;
    dst->attributeCount = src->attributeCount;
    if (src->attributeCount <= 0 || src->attributes == nullptr)
        return dst;
    dst->attributes = kiv::newPointerArray<kiv_attribute_md>(src->attributeCount);
    // As in dup_dak_hostattr, running out of memory for the array yields an empty attribute list
    // and still returns dst.
    if (dst->attributes == nullptr) {
        dst->attributeCount = 0;
        return dst;
    }
    // An attribute that cannot be copied leaves its slot null.
    for (int i = 0; i < src->attributeCount; i++)
        dst->attributes[i] = kiv_copy_attribute(src->attributes[i]);
    return dst;
}

kiv_allocreply_md *kiv_dup_allocreply_md(const kiv_allocreply_md *src)
{
    return newCopy(
        src,
        [&](kiv_allocreply_md *d) {
            return dupStr(&d->allocId, src->allocId) && dupStr(&d->text1, src->text1)
                && dupStr(&d->clientName, src->clientName)
                && kiv::copyArray(&d->decisionCount, &d->decisions, src->decisionCount, src->decisions,
                                  copyDecision)
                && kiv::copyArray(&d->hostAttrCount, &d->hostAttrs, src->hostAttrCount, src->hostAttrs,
                                  [](const kiv_hostattr_md *a) {
                                      auto *c = zeroed<kiv_hostattr_md>();
                                      // Null, which makes the reply copy fail, comes only from a
                                      // missing record. Attributes lost inside dup_kiv_hostattr do
                                      // not fail the reply, while a decision that cannot be copied
                                      // does.
                                      return c != nullptr ? dup_kiv_hostattr(c, a) : nullptr;
                                  })
                && kiv::copyStringList(&d->textCount, &d->texts, src->textCount, src->texts);
        },
        kiv_free_allocreply_md);
}

kiv_allocreclaim_md *kiv_dup_allocreclaim_md(const kiv_allocreclaim_md *src)
{
    return newCopy(
        src,
        [&](kiv_allocreclaim_md *d) {
            // The type decides with the client name which queued reclaims may be merged, so the
            // copy has to carry it.
            d->reclaimType = src->reclaimType;
            return dupStr(&d->clientName, src->clientName)
                && kiv::copyArray(&d->decisionCount, &d->decisions, src->decisionCount, src->decisions,
                                  copyDecision);
        },
        kiv_free_allocreclaim_md);
}

kiv_recoveryreply_md *kiv_dup_recoveryreply_md(const kiv_recoveryreply_md *src)
{
    return newCopy(
        src,
        [&](kiv_recoveryreply_md *d) {
            // Each allocation goes through the full grant copy above, so the nested decisions keep
            // their lingering groups and one failed allocation fails the whole recovery reply.
            return kiv::copyArray(&d->allocationCount, &d->allocations, src->allocationCount, src->allocations,
                                  kiv_dup_allocreply_md);
        },
        kiv_free_recoveryreply_md);
}

}  // extern "C"
