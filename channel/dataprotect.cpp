// Data protection on authenticated channels: every ordinary message is handed to
// the plug-in of the channel's exchange before it is written (dataWrap) and after
// it is read (dataUnwrap). A plug-in that returns its input unchanged lets the
// message travel as it is; anything else travels as a CHAN_AUTH_WRAPPED message
// whose dak_lendata payload is the plug-in's output over the whole plain message.
// A failed check sets CHAN_FLAG_PROTECTION_FAILED for good and tells the peer.
// dataWrap and dataUnwrap are declared in channel.h.
#include <rpc/xdr.h>
#include <syslog.h>

#include <cstdlib>
#include <cstring>

#include "channel/chan_internal.h"
#include "channel/channel.h"
#include "channel/secplugin.h"

namespace {

using kiv::chan::decodeHeader;

int failProtection(chanRecord *ch)
{
    ch->flags |= CHAN_FLAG_PROTECTION_FAILED;
    _chanauthErrorReply_(ch, CHAN_AUTH_PROTECTION_FAILED);
    return -1;
}

}  // namespace

extern "C" {

int dataWrap(chanRecord *ch, chanBuffer *buf)
{
    if (ch == nullptr || buf == nullptr)
        return -1;
    struct header h;
    if (!decodeHeader(buf->data, buf->length, &h)) {
        CHAN_LOG(LOG_ERR, "%s: failed decode header");
        return -1;
    }
    // A wrapped message whose write was interrupted goes on as it is.
    if (h.operation == CHAN_AUTH_WRAPPED)
        return 0;

    char *out = nullptr;
    int outLen = 0;
    int rc = sec_encrypt(ch->secCtx, buf->data, buf->length, &out, &outLen);
    if (rc == SEC_CRED_EXPIRED) {
        ch->pollFlags = CHAN_POLL_FAILED;
        return -1;
    }
    if (rc != SEC_OK) {
        CHAN_LOG(LOG_ERR, "%s: failed to get message signature");
        return failProtection(ch);
    }
    if (out == buf->data) {
        if (outLen == buf->length)
            return 0;
        // The input handed back with another length is neither kind of answer.
        CHAN_LOG(LOG_ERR, "%s: failed to get message signature");
        return failProtection(ch);
    }

    dak_lendata ld{outLen, out};
    const int size = DAK_HEADER_LEN + xdrsize_dak_lendata(&ld);
    char *wrapped = static_cast<char *>(std::calloc(1, static_cast<size_t>(size)));
    if (wrapped == nullptr) {
        CHAN_LOG(LOG_ERR, "%s: out of memory");
        sec_free(&out);
        return failProtection(ch);
    }
    int encoded = kiv::chan::encodeLendata(wrapped, size, &ld, CHAN_AUTH_WRAPPED);
    sec_free(&out);
    if (encoded < 0) {
        CHAN_LOG(LOG_ERR, "%s: failed encode message");
        std::free(wrapped);
        return failProtection(ch);
    }
    std::free(buf->data);
    buf->data = wrapped;
    buf->length = encoded;
    buf->position = 0;
    return 0;
}

int dataUnwrap(chanRecord *ch, chanBuffer *buf)
{
    if (ch == nullptr || buf == nullptr)
        return -1;
    struct header h;
    if (!decodeHeader(buf->data, buf->length, &h)) {
        CHAN_LOG(LOG_ERR, "%s: failed decode header");
        return failProtection(ch);
    }
    char *out = nullptr;
    int outLen = 0;

    if (h.operation != CHAN_AUTH_WRAPPED) {
        // A message that arrived unwrapped passes only when the plug-in hands the
        // very message back; any other answer fails the check.
        int rc = sec_decrypt(ch->secCtx, buf->data, buf->length, &out, &outLen);
        if (rc == SEC_OK && out == buf->data && outLen == buf->length)
            return 0;
        if (rc == SEC_OK && out != buf->data)
            sec_free(&out);
        CHAN_LOG(LOG_ERR,
                 "%s: connection of %s is closed because of a failed data-protection check. "
                 "Ensure that both the master and compute nodes have enabled data-protection "
                 "check.",
                 ch->who);
        return failProtection(ch);
    }

    dak_lendata ld{0, nullptr};
    if (!kiv::chan::decodeLendata(buf, &h, &ld)) {
        CHAN_LOG(LOG_ERR, "%s: failed decode message");
        return -1;
    }
    int rc = ld.length > 0 ? sec_decrypt(ch->secCtx, ld.data, ld.length, &out, &outLen)
                           : SEC_BAD_ARGS;
    if (out == ld.data) {
        // The plug-in left wrapped data unchanged: the peer protects, this side not.
        CHAN_LOG(LOG_ERR,
                 "%s: connection of %s is closed because of a failed data-protection check. "
                 "Ensure that both the master and compute nodes have enabled data-protection "
                 "check.",
                 ch->who);
        std::free(ld.data);
        return failProtection(ch);
    }
    std::free(ld.data);
    if (rc == SEC_CRED_EXPIRED) {
        ch->pollFlags = CHAN_POLL_FAILED;
        return -1;
    }
    if (rc != SEC_OK) {
        CHAN_LOG(LOG_ERR,
                 "%s: connection of %s is closed because of a failed data-protection check.",
                 ch->who);
        return failProtection(ch);
    }
    struct header inner;
    // The plain message must be one whole frame: its header and its body length.
    if (!decodeHeader(out, outLen, &inner) || inner.length != outLen - DAK_HEADER_LEN) {
        CHAN_LOG(LOG_ERR, "%s: failed decode header");
        sec_free(&out);
        return failProtection(ch);
    }
    int (*check)(struct header *) = kiv::chan::state().prm.opCheck;
    if (check != nullptr && check(&inner) == 0) {
        CHAN_LOG(LOG_ERR,
                 "%s:invalid %d operation code received socket %d from %s, abort connection",
                 inner.operation, ch->sock, ch->who);
        sec_free(&out);
        ch->pollFlags = CHAN_POLL_FAILED;
        return -1;
    }
    std::free(buf->data);
    buf->data = out;
    buf->length = outLen;
    buf->position = outLen;
    return 0;
}

}  // extern "C"
