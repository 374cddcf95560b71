// Channel authentication: the start-up checks of the configured plug-ins, entering
// authentication, the token messages and both sides of the exchange.
#include "channel/chanauth.h"

#include <openssl/crypto.h>
#include <rpc/xdr.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "channel/chan_internal.h"
#include "channel/misc.h"
#include "nameservice/lookup.h"
#include "channel/secexplain.h"
#include "channel/secplugin.h"
#include "foundation/check.h"
#include "foundation/libsyslog.h"

namespace {

constexpr int kExplain = 512;
// hostOf passes this length to the lookup whatever buffer it is given, so each host array handed
// to it must be at least this long.
constexpr int kHostLen = 1025;

// Clears n bytes before freeing them. OPENSSL_cleanse is used because a plain memset just before a
// free may be optimised away, which would leave key material in the heap.
void wipeFree(void *p, size_t n)
{
    if (p == nullptr)
        return;
    OPENSSL_cleanse(p, n);
    std::free(p);
}

// Wipes and frees a message buffer together with its data. It does not unlink the buffer, so one
// that is still on authRecv or authSend has to be taken off its list first.
void freeAuthBuffer(chanBuffer *b)
{
    if (b == nullptr)
        return;
    wipeFree(b->data, b->length > 0 ? static_cast<size_t>(b->length) : 0);
    std::free(b);
}

// Tokens come back from the plug-in in its allocator; they are wiped first.
void freeToken(char **token, int len)
{
    if (*token != nullptr && len > 0)
        OPENSSL_cleanse(*token, static_cast<size_t>(len));
    sec_free(token);
}

// The first entry, in order, whose plug-in loaded and matches name.
chanAuthParams *findEntry(const char *name)
{
    // The result points into the layer's own parameters. Channels keep its pluginFile as
    // authPlugin without copying it, so those strings must outlive every channel that uses them.
    chanParams &prm = kiv::chan::state().prm;
    for (int i = 0; i < prm.authCount && i < CHAN_MAX_AUTH; i++) {
        // An entry whose pluginFile is null is passed over, so a configured plug-in that did not
        // load is treated like one that was never configured.
        if (prm.auth[i].pluginFile != nullptr && isEqualPlugin(prm.auth[i].pluginFile, name))
            return &prm.auth[i];
    }
    return nullptr;
}

// Whether some configured plug-in name contains name.
bool configuredPluginContains(const char *name)
{
    // This looks at the configured names, loaded or not, whereas findEntry needs a loaded file.
    // The server side uses the difference to decide whether an unknown name deserves a log line.
    chanParams &prm = kiv::chan::state().prm;
    for (int i = 0; i < prm.authCount && i < CHAN_MAX_AUTH; i++) {
        if (prm.auth[i].plugin != nullptr && std::strstr(prm.auth[i].plugin, name) != nullptr)
            return true;
    }
    return false;
}

const char *ownHost()
{
    return kiv::chan::state().localhostname;
}

// The peer's host name in host (1025 bytes); null when it cannot be looked up.
const char *hostOf(const struct sockaddr *sa, char *host)
{
    // The buffer is emptied first, and an empty result counts as a failed lookup even when the
    // call itself returned a pointer.
    host[0] = '\0';
    if (ns_getHostNameBySockaddr_(sa, host, kHostLen) == nullptr || host[0] == '\0')
        return nullptr;
    return host;
}

const char *peerHost(chanRecord *ch, char *host)
{
    return hostOf(reinterpret_cast<const struct sockaddr *>(&ch->peer), host);
}

// Replaces the two principal strings of the channel's callbacks.
void setPrincipals(chanRecord *ch, const chanAuthParams *e, const char *clientHost,
                   const char *serverHost)
{
    // Slot 0 holds the client's principal and slot 1 the server's, whichever side this host plays;
    // the callers choose which host name goes where. Both strings belong to the channel, and the
    // previous pair is freed here, so pointers obtained earlier from clientPrincipal or
    // serverPrincipal are dead afterwards.
    char *c = host_insert(e->clientPrincipal, clientHost);
    char *s = host_insert(e->serverPrincipal, serverHost);
    std::free(ch->callbacks[0].data);
    std::free(ch->callbacks[1].data);
    ch->callbacks[0] = {1, channelcallback, c};
    ch->callbacks[1] = {2, channelcallback, s};
    // The entry with id 0 ends the table for the plug-in layer.
    ch->callbacks[2] = {0, nullptr, nullptr};
}

const char *clientPrincipal(chanRecord *ch)
{
    return static_cast<const char *>(ch->callbacks[0].data);
}

const char *serverPrincipal(chanRecord *ch)
{
    return static_cast<const char *>(ch->callbacks[1].data);
}

// A principal as log lines show it.
std::string shown(const char *principal)
{
    // host_remove returns a string that is ours to free; a null result is shown as an empty name
    // so that the log calls never receive a null pointer.
    char *p = host_remove(principal);
    std::string s = p != nullptr ? p : "";
    std::free(p);
    return s;
}

// The extension is cut in place inside the string's own storage. Returning c_str() builds a new
// string that ends at the first NUL, so the length matches the shortened text.
std::string stripped(const char *name)
{
    std::string s = name != nullptr ? name : "";
    stripoutFileExtension(s.data());
    return s.c_str();
}

// Refuses the exchange for good: once the flag is set, doAuthentication returns 1 at once and
// handles no further token. The peer is told with a DECLINED message.
void decline(chanRecord *ch)
{
    ch->flags |= CHAN_FLAG_AUTH_FAILED;
    _chanauthErrorReply_(ch, CHAN_AUTH_DECLINED);
}

// Writes the name padded with zeros. A name that fills the whole block has no terminating NUL,
// which is why nameFromBlock measures it with a bounded length.
void fillNameBlock(char *block, const char *file)
{
    std::memset(block, 0, CHAN_AUTH_NAME_BLOCK);
    size_t n = strnlen(file, CHAN_AUTH_NAME_BLOCK);
    std::memcpy(block, file, n);
}

// Reads up to CHAN_AUTH_NAME_BLOCK bytes, so the caller must have checked that the payload is at
// least that long.
std::string nameFromBlock(const char *payload)
{
    return std::string(payload, strnlen(payload, CHAN_AUTH_NAME_BLOCK));
}

using kiv::chan::decodeHeader;

// Steps 1 and 2 of both start-up checks: load the plug-in, check its file name.
int loadEntryPlugin(const char *func, const char *plugin, const char *param, char **pluginFile,
                    const char *cp, const char *sp)
{
    *pluginFile = nullptr;
    // On success *pluginFile is a heap string that passes to the caller; every failure below
    // leaves it null, which is how findEntry later recognises an entry that cannot be used.
    int rc = sec_initialize2(plugin, param, pluginFile);
    if (rc != SEC_OK) {
        char explain[kExplain];
        parseErrorMsg(explain, kExplain, rc, cp, sp, plugin);
        CHAN_LOG_AS(func, LOG_ERR,
                    "%s: channel security plug-in initialization failed. %s Restart daemon "
                    "after error is fixed.",
                    explain);
        *pluginFile = nullptr;
        return -1;
    }
    // The file name travels in the fixed name block of the first token. One longer than the block
    // would be cut and match nothing at the peer; one of exactly the block's size still fits.
    if (std::strlen(*pluginFile) > CHAN_AUTH_NAME_BLOCK) {
        CHAN_LOG_AS(func, LOG_ERR, "%s: plug-in name %s too long.", *pluginFile);
        std::free(*pluginFile);
        *pluginFile = nullptr;
        return -1;
    }
    return 0;
}

// Logs a failed context creation: the explanation, and the debug text when any.
void logInitFailure(const char *func, const char *side, int code, const char *first,
                    const char *second, const char *plugin, const char *tail)
{
    char explain[kExplain], debug[kExplain];
    parseErrorMsg(explain, kExplain, code, first, second, plugin);
    // The side and the tail are spliced into the format here, while the %s marks stay for the log
    // call: the first takes the function's name, the next two the plug-in and the explanation.
    // Neither spliced text may contain a percent sign.
    std::string fmt = std::string("%s: ") + side + " security plug-in <%s> initialization failed. %s" +
                      tail;
    CHAN_LOG_AS(func, LOG_ERR, fmt.c_str(), plugin, explain);
    parseDebugMsg(debug, kExplain, code, first, second, plugin);
    if (debug[0] != '\0') {
        std::string dfmt = std::string("%s: ") + side + " security plug-in initialization failed. %s";
        CHAN_LOG_AS(func, LOG_DEBUG, dfmt.c_str(), debug);
    }
}

// What a finished step leads to, on both sides.
int finishStep(chanRecord *ch, const char *func, int rc, const char *own, const char *peer)
{
    // SEC_AUTH_OK opens the channel and SEC_CONTINUE leaves it as it is, waiting for the peer's
    // next token. Other codes are logged and declined. The code is handed back unchanged in each
    // case.
    if (rc == SEC_AUTH_OK) {
        char *user = nullptr;
        // A missing user name does not undo the success: remoteUser then keeps its former value
        // and the channel opens all the same.
        if (sec_remote_username(ch->secCtx, &user) == SEC_OK)
            ch->remoteUser = user;
        // The callback learns of the success with the peer's name already in place.
        ch->state = CHAN_OPEN;
        connectNotify(ch, 1);
    } else if (rc != SEC_CONTINUE) {
        char explain[kExplain];
        parseErrorMsg(explain, kExplain, rc, own, peer, nullptr);
        CHAN_LOG_AS(func, LOG_ERR, "%s: authentication failed %s", explain);
        decline(ch);
    }
    return rc;
}

}  // namespace

namespace kiv::chan {

// Empties a token list, wiping each message because it may hold credentials. The list head itself
// stays allocated and can be used again; a null list is accepted.
void freeAuthBuffers(list_t *list)
{
    if (list == nullptr)
        return;
    void *p;
    while ((p = listpop(list)) != nullptr)
        freeAuthBuffer(static_cast<chanBuffer *>(p));
}

}  // namespace kiv::chan

extern "C" {

// Loads the plug-in and then runs the first client step on a throwaway context, so that bad
// credentials show at start-up and not at the first connection. Returns 0 with *pluginFile set and
// owned by the caller, or -1 with it null.
int _AuthClientInit_(const char *plugin, const char *param, char **pluginFile,
                     const char *clientPrincipal, const char *serverPrincipal)
{
    if (pluginFile == nullptr)
        return -1;
    if (loadEntryPlugin(__func__, plugin, param, pluginFile, clientPrincipal, serverPrincipal) < 0)
        return -1;

    // The same layout as setPrincipals gives a channel, but on the stack and borrowing the
    // caller's strings, so nothing in it is freed.
    sec_callback cbs[3] = {{1, channelcallback, const_cast<char *>(clientPrincipal)},
                           {2, channelcallback, const_cast<char *>(serverPrincipal)},
                           {0, nullptr, nullptr}};
    sec_ctx *ctx = nullptr;
    int rc = sec_client_initialize2(&ctx, cbs, *pluginFile);
    if (rc != SEC_OK) {
        logInitFailure(__func__, "client", rc, clientPrincipal, serverPrincipal, *pluginFile,
                       " Restart daemon after error is fixed.");
        std::free(*pluginFile);
        *pluginFile = nullptr;
        return -1;
    }
    // The check proves that an exchange can begin; its token is never sent.
    char *token = nullptr;
    int len = 0;
    rc = sec_client_start(ctx, &token, &len);
    freeToken(&token, len);
    // SEC_CONTINUE is a success here: it means that the first token was made and the plug-in now
    // wants the peer's answer, which this check has no peer to give.
    if (rc != SEC_AUTH_OK && rc != SEC_CONTINUE) {
        char explain[kExplain];
        parseErrorMsg(explain, kExplain, rc, clientPrincipal, serverPrincipal, *pluginFile);
        CHAN_LOG(LOG_ERR, "%s: Authentication failed: %s Restart daemon after error is fixed",
                 explain);
        std::free(*pluginFile);
        *pluginFile = nullptr;
        sec_client_finalize(&ctx);
        return -1;
    }
    sec_client_finalize(&ctx);
    return 0;
}

// Loads the plug-in and checks its name, with no trial exchange, because a server context has
// nothing to work on until a client's token arrives. The principals serve just to word the error
// message.
int _AuthServerInit_(const char *plugin, const char *param, char **pluginFile,
                     const char *clientPrincipal, const char *serverPrincipal)
{
    if (pluginFile == nullptr)
        return -1;
    return loadEntryPlugin(__func__, plugin, param, pluginFile, clientPrincipal, serverPrincipal);
}

int _chanAuthServerSocket_(int low, int high)
{
    chanRecord *ch = nullptr;
    int s = _chanServerSocket2(low, high, &ch);
    // The flag goes on the listener's record. The socket number, or the failure value, is returned
    // as _chanServerSocket2 gave it.
    if (s >= 0 && ch != nullptr)
        ch->flags |= CHAN_FLAG_AUTH;
    return s;
}

chanRecord *_chanAuthOpenAsync_(const struct sockaddr *addr, int timeoutMs,
                                void (*callback)(chanRecord *ch, int ok), void *unused1,
                                void *unused2, const char *plugin)
{
    // The open is begun before the plug-in is looked up, so an unknown plug-in has to undo it: the
    // record is marked dormant and the caller gets null.
    chanRecord *ch = _chanOpenAsync_(addr, timeoutMs, callback);
    if (ch == nullptr)
        return nullptr;
    chanAuthParams *e = plugin != nullptr ? findEntry(plugin) : nullptr;
    if (e == nullptr) {
        ch->state = CHAN_DORMANT;
        dak_syslog(LOG_ERR, "Plug-in %s has not been loaded in", stripped(plugin).c_str());
        return nullptr;
    }
    char host[kHostLen];
    // This side is the client, so its own host goes into the client principal and the host of the
    // address being opened into the server principal. A failed lookup passes a null host on.
    setPrincipals(ch, e, ownHost(), hostOf(addr, host));
    ch->authPlugin = e->pluginFile;
    ch->flags |= CHAN_FLAG_AUTH | CHAN_FLAG_AUTH_CLIENT;
    // Zero makes doAuthentication start the exchange with no token in hand, as the client speaks
    // first.
    ch->authStarted = 0;
    return ch;
}

// Called on the side that will act as server: it names a plug-in and asks the peer to begin as
// client. The role is fixed here, so the peer's answering token goes straight to
// doServerAuthentication.
int _chanAuthRequest_(chanRecord *ch, const char *plugin)
{
    if (ch == nullptr || plugin == nullptr)
        return -1;
    chanAuthParams *e = findEntry(plugin);
    if (e == nullptr) {
        ch->state = CHAN_DORMANT;
        dak_syslog(LOG_ERR, "Plug-in %s has not been loaded in", stripped(plugin).c_str());
        return -1;
    }
    ch->authPlugin = e->pluginFile;
    char block[CHAN_AUTH_NAME_BLOCK];
    fillNameBlock(block, ch->authPlugin);
    ch->authStarted = 0;
    ch->flags |= CHAN_FLAG_AUTH | CHAN_FLAG_AUTH_SERVER;
    ch->state = CHAN_AUTHENTICATING;
    // The message carries the name block followed by these two bytes. doAuthentication at the
    // receiving end reads just the block of a request and does not look at them.
    static const char kRequestTail[2] = {0x20, 0x00};
    return PackToken(ch, kRequestTail, sizeof(kRequestTail), block, CHAN_AUTH_REQUEST);
}

// Collects one message at the front of authRecv over as many calls as it takes, with at most one
// read in each. A closed or broken socket returns 0 with pollFlags set to failed, so callers must
// look at pollFlags as well as at the result.
int ReadToken(chanRecord *ch)
{
    if (ch == nullptr)
        return -1;
    // The list is circular, so on an empty one forw leads back to the head, which is no
    // chanBuffer; the count has to be checked first.
    chanBuffer *b =
        ch->authRecv->count > 0 ? reinterpret_cast<chanBuffer *>(ch->authRecv->forw) : nullptr;
    if (b == nullptr) {
        b = static_cast<chanBuffer *>(std::calloc(1, sizeof(chanBuffer)));
        KIV_CHECK(b);
        listpush(ch->authRecv, b);
    }
    // A new buffer starts at the size of a header, since the length of the body is not known until
    // the header has been decoded.
    if (b->data == nullptr) {
        b->data = static_cast<char *>(std::calloc(1, DAK_HEADER_LEN));
        KIV_CHECK(b->data);
        b->position = 0;
        b->length = DAK_HEADER_LEN;
    }
    // A whole message waits for doAuthentication; nothing is read over it.
    if (b->position == b->length)
        return 0;

    // Asks for no more than the current part still lacks, so bytes of a following message stay in
    // the socket. With a 28-byte header of which 10 bytes are in, it asks for 18.
    ssize_t r = read(ch->sock, b->data + b->position, static_cast<size_t>(b->length - b->position));
    // Zero means that the peer closed. An interrupted or empty read is no failure; the partial
    // message stays on the list and the next call goes on from position.
    if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
        ch->pollFlags = CHAN_POLL_FAILED;
        return 0;
    }
    if (r < 0)
        return 0;
    b->position += static_cast<int>(r);

    // True once per message with a body: growing the buffer raises length past the header size.
    // For a body of 100 bytes length goes from 28 to 128 while position stays 28, and the next
    // call reads the body.
    if (b->length == DAK_HEADER_LEN && b->position == DAK_HEADER_LEN) {
        struct header h;
        // The length comes from the peer, so it is checked before it sizes an allocation: a
        // negative or oversized one fails the channel.
        if (!decodeHeader(b->data, b->length, &h) || h.length < 0 || h.length > CHAN_MAX_BODY) {
            char w[64];
            CHAN_LOG(LOG_ERR, "%s: failed decode header from %s %m",
                     chanwho(reinterpret_cast<struct sockaddr *>(&ch->peer), w));
            ch->pollFlags = CHAN_POLL_FAILED;
            return -1;
        }
        if (h.length != 0 && !kiv::chan::growToBody(b, h.length)) {
            CHAN_LOG(LOG_ERR, "%s: out of memory");
            ch->pollFlags = CHAN_POLL_FAILED;
            return 0;
        }
        // The operation is judged as soon as the header is in, so a message that does not belong
        // here is stopped before its body is read.
        switch (h.operation) {
        case CHAN_AUTH_DECLINED:
            CHAN_LOG(LOG_ERR, "%s: authentication request was declined by %s.", ch->who);
            // The flag is set directly and not through decline(), so a refusal is not answered
            // with another refusal.
            ch->flags |= CHAN_FLAG_AUTH_FAILED;
            ch->pollFlags = CHAN_POLL_FAILED;
            break;
        case CHAN_AUTH_TOKEN:
        case CHAN_AUTH_REQUEST:
            break;
        default: {
            if (kiv::chan::operationRefused(__func__, ch, &h))
                return -1;
            // An ordinary message before the exchange: nothing of it is delivered.
            ch->flags |= CHAN_FLAG_AUTH_FAILED;
            // Unlinked before it is freed; otherwise the next ReadToken would find a dangling
            // buffer at the front of the list.
            listrm(ch->authRecv, b);
            freeAuthBuffer(b);
            ch->pollFlags = CHAN_POLL_FAILED;
            break;
        }
        }
    }
    return 0;
}

// Moves the exchange on by one step: it takes a whole message if there is one, settles this side's
// role if it is still open, and calls the client or server side. SEC_CONTINUE is also the result
// when there was nothing to do; 1 stands for a null channel, one already refused, or a message
// refused here.
int doAuthentication(chanRecord *ch)
{
    if (ch == nullptr || (ch->flags & CHAN_FLAG_AUTH_FAILED))
        return 1;

    // Declared ahead of the first goto because C++ does not allow a jump past an initialisation
    // into its scope, and because the clean-up at done reads taken, token and len on every path.
    chanBuffer *taken = nullptr;
    char *token = nullptr;
    int len = 0, op = 0, rc = SEC_CONTINUE;
    chanBuffer *b = nullptr;
    // Peeked at before it is dequeued: a message still being read has to stay on authRecv, where
    // ReadToken continues it.
    if (_chanAuthPeek_(ch, &b) == 0 && b->data != nullptr && b->position >= b->length) {
        taken = _chanAuthDequeue_(ch);
        if (UnpackToken(ch, taken, &token, &len, &op) != 0 || token == nullptr || len <= 0) {
            decline(ch);
            rc = 1;
            goto done;
        }
        // The operation picks a role just while there is none: a REQUEST makes this side the
        // client, a TOKEN the server. With a role already set, the payload goes to that side.
        bool noRole = !(ch->flags & (CHAN_FLAG_AUTH_CLIENT | CHAN_FLAG_AUTH_SERVER));
        if (op == CHAN_AUTH_REQUEST && noRole) {
            // Nothing is read past the payload: a request too short for the name
            // block is refused.
            if (len < CHAN_AUTH_NAME_BLOCK) {
                decline(ch);
                rc = 1;
                goto done;
            }
            std::string name = nameFromBlock(token);
            chanAuthParams *e = findEntry(name.c_str());
            if (e == nullptr) {
                CHAN_LOG(LOG_ERR, "%s: Plug-in <%s> has not been initialized successfully.",
                         stripped(name.c_str()).c_str());
                _chanauthErrorReply_(ch, CHAN_AUTH_DECLINED);
                rc = 1;
                goto done;
            }
            char host[kHostLen];
            // The peer asked this side to be the client, so the own host fills the client
            // principal even though the peer may have been the one that was connected to.
            setPrincipals(ch, e, ownHost(), peerHost(ch, host));
            ch->authPlugin = e->pluginFile;
            ch->flags |= CHAN_FLAG_AUTH_CLIENT;
            // The client side starts on the next writable turn (state 2, then 4).
            ch->state = CHAN_CONNECTING;
            goto done;
        }
        if (op == CHAN_AUTH_TOKEN && noRole) {
            // A token on a channel without a role is the peer's first one, so this side serves.
            // The role code below then handles that same token in this call.
            ch->flags |= CHAN_FLAG_AUTH_SERVER;
            ch->state = CHAN_AUTHENTICATING;
        }
    }

    if (ch->flags & CHAN_FLAG_AUTH_CLIENT) {
        // The client acts on a token, or once without one to start. The server has nothing to say
        // before it has received a token, so its branch does nothing without one.
        if (taken != nullptr)
            rc = doClientAuthentication(ch, token, len);
        else if (ch->authStarted == 0)
            rc = doClientAuthentication(ch, nullptr, 0);
    } else if (ch->flags & CHAN_FLAG_AUTH_SERVER) {
        if (taken != nullptr)
            rc = doServerAuthentication(ch, token, len);
    }

done:
    // Both are released on every path that reaches here: the token is a decoded copy apart from
    // the buffer. A length that is not positive wipes nothing, and null pointers are accepted.
    freeAuthBuffer(taken);
    wipeFree(token, len > 0 ? static_cast<size_t>(len) : 0);
    return rc;
}

// The first call creates the context and makes the opening token, ignoring any token passed in;
// later calls feed the peer's token to the same context.
int doClientAuthentication(chanRecord *ch, char *token, int len)
{
    if (ch == nullptr)
        return 1;
    char *out = nullptr;
    int outLen = 0, rc;
    bool first = ch->authStarted == 0;
    char block[CHAN_AUTH_NAME_BLOCK];
    const std::string own = shown(clientPrincipal(ch)), peer = shown(serverPrincipal(ch));
    if (first) {
        if (ch->authPlugin == nullptr) {
            decline(ch);
            return 1;
        }
        CHAN_LOG(LOG_INFO,
                 "%s: The <%s> security plug-in is authenticating local principal <%s> and "
                 "remote principal <%s>.",
                 ch->authPlugin, own.c_str(), peer.c_str());
        // The server cannot know which plug-in to use until it is told, so the first token is sent
        // with the name in front; later ones go without it.
        fillNameBlock(block, ch->authPlugin);
        rc = sec_client_initialize2(&ch->secCtx, ch->callbacks, ch->authPlugin);
        if (rc != SEC_OK) {
            logInitFailure(__func__, "client", rc, clientPrincipal(ch), serverPrincipal(ch),
                           ch->authPlugin, "");
            decline(ch);
            return SEC_AUTH_FAILED;
        }
        rc = sec_client_start(ch->secCtx, &out, &outLen);
        ch->authStarted = 1;
    } else {
        rc = sec_client_step(ch->secCtx, token, len, &out, &outLen);
    }
    // The output is queued whatever the step returned: a plug-in may finish on this side with a
    // last token that the peer still needs. It goes out before finishStep opens the channel and
    // calls the owner back.
    if (out != nullptr && outLen > 0 &&
        PackToken(ch, out, outLen, first ? block : nullptr, CHAN_AUTH_TOKEN) != 0)
        rc = 1;
    freeToken(&out, outLen);
    return finishStep(ch, __func__, rc, clientPrincipal(ch), serverPrincipal(ch));
}

int doServerAuthentication(chanRecord *ch, char *token, int len)
{
    if (ch == nullptr)
        return 1;
    char *out = nullptr;
    int outLen = 0, rc;
    if (ch->authStarted == 0) {
        // Nothing is read past the payload: a first token without the whole name
        // block in front is refused.
        if (token == nullptr || len < CHAN_AUTH_NAME_BLOCK) {
            decline(ch);
            return 1;
        }
        // The client chooses the plug-in by name, but the name is just looked up among the loaded
        // entries; it is the entry's own file name that reaches the plug-in layer.
        std::string name = nameFromBlock(token);
        chanAuthParams *e = findEntry(name.c_str());
        if (e == nullptr) {
            // Logged when no configured name contains the one asked for. A configured plug-in that
            // failed to load was already reported at start-up. The peer is declined in both cases.
            if (!configuredPluginContains(name.c_str())) {
                std::string s = stripped(name.c_str());
                CHAN_LOG(LOG_ERR,
                         "%s: server security plug-in <%s> does not exist. Ensure that security "
                         "plug-in <%s> is in use and successfully initialized.",
                         s.c_str(), s.c_str());
            }
            _chanauthErrorReply_(ch, CHAN_AUTH_DECLINED);
            return 1;
        }
        char host[kHostLen];
        // The mirror of the client side: the peer's host goes into the client principal and the
        // own host into the server principal.
        setPrincipals(ch, e, peerHost(ch, host), ownHost());
        ch->authPlugin = e->pluginFile;
        CHAN_LOG(LOG_INFO,
                 "%s: The <%s> security plug-in is authenticating local principal <%s> and "
                 "remote principal <%s>.",
                 ch->authPlugin, shown(serverPrincipal(ch)).c_str(),
                 shown(clientPrincipal(ch)).c_str());
        rc = sec_server_initialize2(&ch->secCtx, ch->callbacks, ch->authPlugin);
        if (rc != SEC_OK) {
            logInitFailure(__func__, "server", rc, serverPrincipal(ch), clientPrincipal(ch),
                           ch->authPlugin, "");
            decline(ch);
            return rc;
        }
        // The plug-in gets what follows the name block. A first payload of the block plus 40 bytes
        // gives it a 40-byte token; one of exactly the block gives it an empty token.
        rc = sec_server_start(ch->secCtx, token + CHAN_AUTH_NAME_BLOCK,
                              len - CHAN_AUTH_NAME_BLOCK, &out, &outLen);
        ch->authStarted = 1;
    } else {
        rc = sec_server_step(ch->secCtx, token, len, &out, &outLen);
    }
    if (out != nullptr && outLen > 0 && PackToken(ch, out, outLen, nullptr, CHAN_AUTH_TOKEN) != 0)
        rc = 1;
    freeToken(&out, outLen);
    return finishStep(ch, __func__, rc, serverPrincipal(ch), clientPrincipal(ch));
}

// Builds a whole message, header included, and queues it on the channel; the bytes go out later
// through WriteToken. The token is copied, so the caller keeps its own and may wipe it at once.
// Returns 0 when queued, -1 otherwise.
int PackToken(chanRecord *ch, const char *token, int len, const char *nameBlock, int operation)
{
    if (ch == nullptr || len < 0 || (len > 0 && token == nullptr))
        return -1;
    const int plen = len + (nameBlock != nullptr ? CHAN_AUTH_NAME_BLOCK : 0);
    // At least one byte is asked for, because malloc(0) may return null and would then look like a
    // lack of memory.
    char *payload = static_cast<char *>(std::malloc(plen > 0 ? plen : 1));
    if (payload == nullptr) {
        CHAN_LOG(LOG_ERR, "%s: out of memory");
        return -1;
    }
    int off = 0;
    if (nameBlock != nullptr) {
        std::memcpy(payload, nameBlock, CHAN_AUTH_NAME_BLOCK);
        off = CHAN_AUTH_NAME_BLOCK;
    }
    if (len > 0)
        std::memcpy(payload + off, token, static_cast<size_t>(len));

    dak_lendata ld{plen, payload};
    const int size = DAK_HEADER_LEN + xdrsize_dak_lendata(&ld);
    char *buf = static_cast<char *>(std::calloc(1, static_cast<size_t>(size)));
    if (buf == nullptr) {
        CHAN_LOG(LOG_ERR, "%s: out of memory");
        wipeFree(payload, static_cast<size_t>(plen));
        return -1;
    }
    int encoded = kiv::chan::encodeLendata(buf, size, &ld, operation);
    // Wiped before the result is looked at, so the plain copy of the token goes away whether the
    // encoding worked or not.
    wipeFree(payload, static_cast<size_t>(plen));
    if (encoded < 0) {
        CHAN_LOG(LOG_ERR, "%s: failed encode message");
        wipeFree(buf, static_cast<size_t>(size));
        return -1;
    }
    // The buffer is handed over here and not touched again; it carries the encoded length, which
    // may differ from the size computed for it.
    _chanAuthEnque_(ch, buf, encoded);
    return 0;
}

// On success the token is a heap copy that the caller must wipe and free. On failure it stays null
// with length 0, though the operation may already be set if the header could be decoded.
int UnpackToken(chanRecord *ch, chanBuffer *buf, char **token, int *len, int *operation)
{
    if (buf == nullptr || token == nullptr || len == nullptr || operation == nullptr)
        return -1;
    *token = nullptr;
    *len = 0;
    struct header h;
    if (!decodeHeader(buf->data, buf->length, &h)) {
        CHAN_LOG(LOG_ERR, "%s: failed decode header");
        return -1;
    }
    *operation = h.operation;
    dak_lendata ld{0, nullptr};
    if (!kiv::chan::decodeLendata(buf, &h, &ld)) {
        CHAN_LOG(LOG_ERR, "%s: failed decode message");
        return -1;
    }
    // The decoded payload is already a copy of its own; it is handed over as is.
    *token = ld.data;
    *len = ld.length;
    return 0;
}

// Sends queued messages from the front of authSend. Returns -1 when a send took nothing, which
// includes a full socket; it is pollFlags that tells a real failure from a wait. A partly sent
// message gives 0.
int WriteToken(chanRecord *ch)
{
    if (ch == nullptr)
        return -1;
    int count = 0;
    while (ch->authSend->count > 0) {
        auto *b = reinterpret_cast<chanBuffer *>(ch->authSend->forw);
        if (b->position < b->length) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error handled below, where
            // SIGPIPE would by default end the process.
            ssize_t w = send(ch->sock, b->data + b->position,
                             static_cast<size_t>(b->length - b->position), MSG_NOSIGNAL);
            if (w < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    ch->pollFlags = CHAN_POLL_FAILED;
                return -1;
            }
            // The position survives between calls: if 60 of 100 bytes are taken, the message stays
            // at the front and the next call sends the other 40, so messages never mix on the
            // wire.
            b->position += static_cast<int>(w);
            if (b->position < b->length)
                return 0;
        }
        listrm(ch->authSend, b);
        freeAuthBuffer(b);
        // Bounds the time one channel takes in a pass. The count is raised before the comparison,
        // so with writeBatch 4 the loop ends after the fifth finished message.
        if (++count > kiv::chan::state().prm.writeBatch)
            break;
    }
    return 0;
}

// Takes the front message whether or not it is complete, so doAuthentication checks it through
// _chanAuthPeek_ first. The caller then owns the buffer and must free it.
chanBuffer *_chanAuthDequeue_(chanRecord *ch)
{
    if (ch == nullptr)
        return nullptr;
    return static_cast<chanBuffer *>(listdeque(ch->authRecv));
}

// Shows the front message without removing it; the list still owns it. With an empty list the
// result is -1 and *out is null.
int _chanAuthPeek_(chanRecord *ch, chanBuffer **out)
{
    if (out != nullptr)
        *out = nullptr;
    if (ch == nullptr || out == nullptr || ch->authRecv->count == 0)
        return -1;
    *out = reinterpret_cast<chanBuffer *>(ch->authRecv->forw);
    return 0;
}

}  // extern "C"
