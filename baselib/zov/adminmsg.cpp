/*
 * Moves administration records to and from XDR and releases what a decode allocated, with the
 * stream's x_op choosing the direction. The plain records list their fields in a lambda run by
 * kiv::xdrRecord and hand their text arrays to countedTexts, which needs the count coded first
 * because it sizes the arrays. Passwords and the live-host reply clean up for themselves, since
 * some password blocks may belong to the caller and the reply's union depends on its status.
 * Failures come back as 0.
 */
#include "baselib/zov/adminmsg.h"

#include <cstdlib>
#include <cstring>

#include "baselib/auth/kelpa.h"
#include "baselib/vqerrno.h"
#include "nameservice/lookup.h"
#include "wire/libxdr.h"
#include "wire/recordkit.h"

namespace {

constexpr int kNoMemory = 23;

// The texts of a record whose count is coded: names, and values beside them when the
// record has pairs. A decode allocates zeroed arrays for a positive count the bytes
// left can hold; the free direction releases the texts and arrays and, unless told
// to keep it, clears the count.
bool_t countedTexts(XDR *xdrs, int *count, char ***names, char ***values, bool keepCount = false)
{
    // Only an encode, or a decode whose arrays are in place, reaches the loop below; the free
    // direction and an empty decode return from their own case.
    switch (xdrs->x_op) {
    case XDR_FREE:
        if (*count > 0) {
            kiv::freeStringArray(names, *count);
            if (values != nullptr)
                kiv::freeStringArray(values, *count);
            if (!keepCount)
                *count = 0;
        }
        return 1;
    case XDR_DECODE:
        *names = nullptr;
        if (values != nullptr)
            *values = nullptr;
        if (*count == 0)
            return 1;
        // Each text takes at least its four-byte length word, so a pair needs 8 bytes: with 40
        // bytes left, 5 pairs can fit and 6 cannot. Checking before calloc keeps a false count
        // from asking for a huge array.
        if (*count < 0 || !kiv::xdrFits(xdrs, *count, values != nullptr ? 8 : 4))
            return 0;
        *names = static_cast<char **>(std::calloc(static_cast<size_t>(*count), sizeof(char *)));
        if (values != nullptr)
            *values = static_cast<char **>(std::calloc(static_cast<size_t>(*count), sizeof(char *)));
        // One of the two arrays may have been allocated, so both are released and nulled; free
        // accepts the null one.
        if (*names == nullptr || (values != nullptr && *values == nullptr)) {
            std::free(*names);
            *names = nullptr;
            if (values != nullptr) {
                std::free(*values);
                *values = nullptr;
            }
            vqerrno = kNoMemory;
            return 0;
        }
        break;
    case XDR_ENCODE:
        if (*count > 0 && (*names == nullptr || (values != nullptr && *values == nullptr)))
            return 0;
        break;
    }
    // Names and values alternate in the stream: name 0, value 0, name 1, value 1. When a text
    // fails midway, the entries after it are still null from calloc.
    for (int i = 0; i < *count; i++)
        if (!xdr_var_string(xdrs, &(*names)[i])
            || (values != nullptr && !xdr_var_string(xdrs, &(*values)[i])))
            return 0;
    return 1;
}

// One password block: always 64 bytes on the way out; on the way in at most 64,
// into the record's block or a new zeroed one of 64 bytes. The free direction wipes
// the block before releasing it. newBlock tells a decode's caller it allocated.
bool passBlock(XDR *xdrs, char **block, bool *newBlock)
{
    switch (xdrs->x_op) {
    case XDR_FREE:
        if (*block != nullptr) {
            explicit_bzero(*block, USER_PASSWD_LEN);
            std::free(*block);
            *block = nullptr;
        }
        return true;
    case XDR_ENCODE: {
        if (*block == nullptr)
            return false;
        char *p = *block;
        // With its length word the block takes 68 bytes. All 64 are read whatever the text's
        // length, so a shorter buffer would be overrun.
        u_int len = USER_PASSWD_LEN;
        return xdr_bytes(xdrs, &p, &len, USER_PASSWD_LEN);
    }
    case XDR_DECODE: {
        char staging[USER_PASSWD_LEN];
        // Because p is not null, xdr_bytes fills staging instead of allocating, and it refuses a
        // length above 64. The record's block stays untouched until the whole read has succeeded.
        char *p = staging;
        u_int len = 0;
        bool ok = xdr_bytes(xdrs, &p, &len, USER_PASSWD_LEN);
        if (ok && *block == nullptr) {
            *block = static_cast<char *>(std::calloc(1, USER_PASSWD_LEN));
            *newBlock = *block != nullptr;
            if (*block == nullptr) {
                vqerrno = kNoMemory;
                ok = false;
            }
        }
        if (ok) {
            // If 10 bytes arrive, they are copied and the other 54 are zeroed, so nothing of an
            // older password remains in a reused block. A full 64 bytes leaves no terminating
            // zero.
            std::memcpy(*block, staging, len);
            std::memset(*block + len, 0, USER_PASSWD_LEN - len);
        }
        // Runs on failure too, as part of a password may have been read; unlike a plain memset,
        // explicit_bzero is not optimised away.
        explicit_bzero(staging, sizeof staging);
        return ok;
    }
    }
    return false;
}

// Releases, after a failed decode, what the decode allocated; blocks the caller
// gave are left to the caller.
void dropDecoded(userPasswd *up, bool newPass, bool newNewPass)
{
    std::free(up->userName);
    up->userName = nullptr;
    // The free case of passBlock looks at x_op alone, so a zeroed stream without a buffer is
    // enough.
    XDR x{};
    x.x_op = XDR_FREE;
    bool unused = false;
    if (newPass)
        passBlock(&x, &up->passwd, &unused);
    if (newNewPass)
        passBlock(&x, &up->newPasswd, &unused);
}

bool_t enumField(XDR *xdrs, int *v)
{
    // The cast below is sound only while both types have the same size.
    static_assert(sizeof(enum_t) == sizeof(int));
    return xdr_enum(xdrs, reinterpret_cast<enum_t *>(v));
}

}  // namespace

extern "C" {

bool_t xdr_qrmUpdConf(XDR *xdrs, qrmUpdConf *conf, KIVHeader *)
{
    return kiv::xdrRecord(xdrs, conf, [&] {
        return kiv::xdrInt(xdrs, &conf->nPairs)
            && countedTexts(xdrs, &conf->nPairs, &conf->names, &conf->values);
    });
}

bool_t xdr_qrmUpdAdmins(XDR *xdrs, qrmUpdAdmins *adm, KIVHeader *)
{
    return kiv::xdrRecord(xdrs, adm, [&] {
        return kiv::xdrInt(xdrs, &adm->nAdmins)
            && countedTexts(xdrs, &adm->nAdmins, &adm->admins, nullptr);
    });
}

bool_t xdr_qrmAddHost(XDR *xdrs, qrmAddHost *add, KIVHeader *)
{
    return kiv::xdrRecord(xdrs, add, [&] {
        return xdr_var_string(xdrs, &add->hostName) && kiv::xdrInt(xdrs, &add->nPairs)
            && countedTexts(xdrs, &add->nPairs, &add->names, &add->values);
    });
}

bool_t xdr_qrmRemoveHost(XDR *xdrs, qrmRemoveHost *rem, KIVHeader *)
{
    return kiv::xdrRecord(xdrs, rem, [&] { return xdr_var_string(xdrs, &rem->hostName); });
}

bool_t xdr_userPasswd(XDR *xdrs, userPasswd *up, KIVHeader *)
{
    if (up == nullptr)
        return 0;
    // Cleared because dropDecoded frees this pointer after a failure. The password pointers are
    // kept, so before a decode the caller must set each to null or to a block of 64 bytes.
    if (xdrs->x_op == XDR_DECODE)
        up->userName = nullptr;
    bool newPass = false;
    bool newNewPass = false;
    // The order here is the wire order. A failure stops the chain, so the flag of a block not yet
    // reached stays false and that block is left alone.
    if (xdr_var_string(xdrs, &up->userName) && passBlock(xdrs, &up->passwd, &newPass)
        && passBlock(xdrs, &up->newPasswd, &newNewPass))
        return 1;
    if (xdrs->x_op == XDR_DECODE)
        dropDecoded(up, newPass, newNewPass);
    return 0;
}

bool_t xdr_userPasswdWithAuth(XDR *xdrs, userPasswd *up, KIVHeader *hdr)
{
    if (up == nullptr)
        return 0;
    bool decoding = xdrs->x_op == XDR_DECODE;
    if (decoding)
        up->auth = nullptr;
    // Noted before the call, because xdr_userPasswd fills null pointers and keeps its own flags to
    // itself. If passwd was given and newPasswd was null, a later failure wipes and frees
    // newPasswd only.
    bool hadPass = up->passwd != nullptr;
    bool hadNewPass = up->newPasswd != nullptr;
    // A failed decode has already been cleaned up inside this call, so dropDecoded is needed only
    // when the authentication block fails.
    if (!xdr_userPasswd(xdrs, up, hdr))
        return 0;
    if (kiv::xdrPointer(xdrs, &up->auth, [&](qrmAuth *a) { return xdr_qrmAuth(xdrs, a, hdr); }))
        return 1;
    if (decoding)
        dropDecoded(up, !hadPass, !hadNewPass);
    return 0;
}

bool_t xdr_kivEzovEnv(XDR *xdrs, kivEzovEnv *env, KIVHeader *)
{
    if (env == nullptr)
        return 0;
    // A failed decode clears the record, so the caller's pointer is set aside and put back
    // whatever the outcome.
    void *reserved = env->reserved;
    bool_t ok = kiv::xdrRecord(xdrs, env, [&] {
        return xdr_var_string(xdrs, &env->name) && xdr_var_string(xdrs, &env->value);
    });
    env->reserved = reserved;
    return ok;
}

bool_t xdr_zovHostAnnReq(XDR *xdrs, zovHostAnnReq *req, KIVHeader *)
{
    if (xdrs == nullptr || req == nullptr)
        return 0;
    // On the wire option comes between the count and the names, unlike the order in the struct.
    // The last argument makes countedTexts leave nHosts as it is when freeing.
    return kiv::xdrRecord(xdrs, req, [&] {
        return kiv::xdrInt(xdrs, &req->nHosts) && kiv::xdrInt(xdrs, &req->option)
            && countedTexts(xdrs, &req->nHosts, &req->hostNames, nullptr, true);
    });
}

int xdrsize_zovHostAnnReq(const zovHostAnnReq *req)
{
    if (req == nullptr)
        return 0;
    // The 8 bytes are the two integers, nHosts and option.
    return 8 + kiv::xdrsizeStrings(req->hostNames, req->nHosts);
}

bool_t xdr_liveHostReplay(XDR *xdrs, liveHostReplay *rep, KIVHeader *hdr)
{
    if (xdrs == nullptr || rep == nullptr || hdr == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE) {
        // status tells which union member is live, so it must be unchanged since the decode;
        // otherwise a reply would be released as a text or the reverse.
        if (rep->status != 0)
            return xdr_var_errMsg(xdrs, &rep->errMsg);
        if (rep->hostReply != nullptr) {
            // The tables record hangs from the reply and has to go first. The hosts are not freed
            // here, as they belong to the reply codec's kept block.
            std::free(rep->hostReply->shortVqInfo);
            std::free(rep->hostReply);
            rep->hostReply = nullptr;
        }
        return 1;
    }
    bool decoding = xdrs->x_op == XDR_DECODE;
    if (decoding)
        *rep = liveHostReplay{};
    if (!kiv::xdrInt(xdrs, &rep->status))
        return 0;
    if (rep->status != 0) {
        if (xdr_var_errMsg(xdrs, &rep->errMsg))
            return 1;
        // Resets the status as well, so a later free sees status 0 with a null reply and does
        // nothing.
        if (decoding)
            *rep = liveHostReplay{};
        return 0;
    }
    if (decoding) {
        auto *reply = static_cast<hostInfoReply *>(std::calloc(1, sizeof(hostInfoReply)));
        auto *tables = static_cast<shortVqInfo *>(std::calloc(1, sizeof(shortVqInfo)));
        // Neither block is attached to rep until both exist, so hostReply is still null on this
        // path.
        if (reply == nullptr || tables == nullptr) {
            std::free(tables);
            std::free(reply);
            vqerrno = kNoMemory;
            return 0;
        }
        reply->shortVqInfo = tables;
        rep->hostReply = reply;
    } else if (rep->hostReply == nullptr) {
        // The status word is already in the stream by now, so the caller has to discard what was
        // encoded.
        return 0;
    }
    if (xdr_hostInfoReply(xdrs, rep->hostReply, hdr))
        return 1;
    if (decoding) {
        std::free(rep->hostReply->shortVqInfo);
        std::free(rep->hostReply);
        rep->hostReply = nullptr;
    }
    return 0;
}

bool_t xdr_qrmLiveConf(XDR *xdrs, qrmLiveConf *conf, KIVHeader *hdr)
{
    if (xdrs == nullptr || conf == nullptr || hdr == nullptr)
        return 0;
    return kiv::xdrRecord(xdrs, conf, [&] {
        return enumField(xdrs, &conf->kind) && enumField(xdrs, &conf->subKind)
            && xdr_var_string(xdrs, &conf->objectName) && kiv::xdrInt(xdrs, &conf->nPairs)
            && countedTexts(xdrs, &conf->nPairs, &conf->names, &conf->values);
    });
}

bool_t xdr_qrmLiveConf_auth(XDR *xdrs, qrmLiveConf *conf, KIVHeader *hdr)
{
    const char *me = vq_getmyhostname2();
    if (xdrs == nullptr || conf == nullptr || hdr == nullptr || me == nullptr)
        return 0;
    // The authentication block is never stored in the record, so freeing concerns the
    // configuration alone.
    if (xdrs->x_op == XDR_FREE)
        return xdr_qrmLiveConf(xdrs, conf, hdr);
    qrmAuth auth{};
    if (xdrs->x_op == XDR_ENCODE) {
        kelpaEnvVars env{};
        env.client = const_cast<char *>("user");
        env.server = const_cast<char *>("zov");
        // A block getAuth_ could not fill completely still goes out; the daemon
        // judges it.
        getAuth_(&auth, me, &env);
    }
    // The result is held back so that the local block is released whether or not its coding
    // worked; the record follows only if it did.
    bool_t ok = xdr_qrmAuth(xdrs, &auth, hdr);
    xdr_qrmfree(&kiv::xdrProc<xdr_qrmAuth>, &auth, hdr);
    return ok && xdr_qrmLiveConf(xdrs, conf, hdr);
}

}  // extern "C"
