// Logon and credentials: loading the security plug-in once per process, the token
// exchange with the master, the impersonation logon, logoff, the logon user, the
// credential refresh and the replays a reconnection runs.
#include "client/daklogon.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <syslog.h>

#include "channel/misc.h"
#include "foundation/libsyslog.h"
#include "foundation/textsplit.h"
#include "nameservice/lookup.h"

namespace {

// Cap that dak_logon_as_service puts on the handle's credTTL: 5270400 / 1440 is 3660 days. A
// longer request is shortened without an error.
constexpr int kMaxLifetime = 5270400;  // minutes
constexpr size_t kNameMax = 1024;
constexpr int kHostBuf = 1025;

// Guards sec_init, warnedUnauthenticated and the loading and finalising of the plug-in, which
// handles of the process share.
pthread_mutex_t sec_mutex = PTHREAD_MUTEX_INITIALIZER;
int sec_init = 0;
bool warnedUnauthenticated = false;

// The value function of every plug-in parameter: a fresh copy of the entry's
// string and its length, or 1 when the entry has none.
int getstaticinput(int, void *data, void *first, void *second)
{
    // A null entry is answered with 1, so callers may add a user or password they do not have and
    // the plug-in learns that it is absent.
    const char *s = static_cast<const char *>(data);
    if (s == nullptr || first == nullptr)
        return 1;
    char *copy = strdup(s);
    if (copy == nullptr)
        return 1;
    *static_cast<char **>(first) = copy;
    // The length excludes the terminating NUL; a caller that passes no second pointer still gets
    // the string.
    if (second != nullptr)
        *static_cast<int *>(second) = static_cast<int>(strlen(copy));
    return 0;
}

// The plug-in parameters of one logon: ids 1 user, 2 principal, 3 password, 4 the
// lifetime text; the strings stay the caller's and must outlive the exchange.
struct Params {
    // The list is handed to the plug-in without its count. Each logon adds three parameters, so
    // the fourth entry stays zeroed; add() has no bounds check, so a fifth parameter needs a
    // larger array.
    sec_callback list[4]{};
    int n = 0;
    void add(int id, const char *value) { list[n++] = sec_callback{id, getstaticinput, const_cast<char *>(value)}; }
};

// The lifetime asked of the plug-in, in minutes, as decimal text.
std::string getCredttl(const dak_handle_t *h)
{
    // credTTL is 0 until a service logon sets it and again after a logoff, which gives "480"; a
    // stored 60 gives "60".
    return h->credTTL >= 1 ? std::to_string(h->credTTL) : "480";
}

int contextError(int code)
{
    // 49 is the catch-all for creation failures; dak_getlogonuser tests for it to put its own
    // number in its place.
    return code == SEC_NOMEM ? 2 : code == SEC_BAD_ARGS ? 1 : 49;
}

// Error of a failed authentication: the plug-in's reason when it gives one.
int authError(sec_ctx *ctx)
{
    // The reason lives in the context, so this must run before the context is finalised.
    int reason = 0;
    return sec_failreason(ctx, &reason) == SEC_OK ? secreason2dake(reason) : 43;
}

void replaceString(char **slot, const char *value, bool secret)
{
    // The copy is made before the old string is freed, so value may point into the slot's own
    // string. A null value empties the slot.
    char *copy = value != nullptr ? strdup(value) : nullptr;
    if (secret)
        kiv::freeWiped(*slot);
    else
        free(*slot);
    *slot = copy;
}

// The context's credential as a new NUL-terminated string, or null.
char *credentialOf(sec_ctx *ctx)
{
    char *cred = nullptr;
    int len = 0;
    if (ctx == nullptr || sec_get_cred(ctx, &cred, &len) != SEC_OK || cred == nullptr)
        return nullptr;
    // The length the plug-in reports may include a NUL: with len 6 and the bytes "abcd", NUL, "x",
    // n becomes 4. Without a positive length the text must be NUL-terminated.
    size_t n = len > 0 ? strnlen(cred, static_cast<size_t>(len)) : strlen(cred);
    char *out = static_cast<char *>(malloc(n + 1));
    if (out != nullptr) {
        memcpy(out, cred, n);
        out[n] = '\0';
    }
    // The plug-in's buffer is wiped even when malloc failed, and goes back through sec_free
    // because the plug-in allocated it.
    explicit_bzero(cred, n);
    sec_free(&cred);
    return out;
}

// Hands the caller's credential its replacement: the old string wiped and freed.
void handOutCredential(sec_ctx *ctx, char **credential)
{
    if (credential == nullptr)
        return;
    // The new string is fetched before the old one goes. The caller's pointer becomes null when
    // the context yields no credential, and earlier copies of the old pointer, such as stored in
    // the logon functions, dangle from here on.
    char *fresh = credentialOf(ctx);
    kiv::freeWiped(*credential);
    *credential = fresh;
}

// Loads the security plug-in once per process. 0 when it is loaded, 1 when the
// default plug-in is missing and no plug-in was asked for (the logon goes on
// without authentication), -1 with the error number set.
int loadPlugin(const char *name, const char *config, bool isDefault)
{
    kiv::MutexLock lock(&sec_mutex);
    // The first plug-in loaded serves the whole process: until dak_finalize, later calls return
    // here without looking at their name or config.
    if (sec_init)
        return 0;
    // The file is found in the plug-in directory only: a name must not lead
    // anywhere else.
    if (name == nullptr || *name == '\0' || strchr(name, '/') != nullptr) {
        kiv::setErr(137);
        return -1;
    }
    char file[kNameMax];
    snprintf(file, sizeof(file), "%s.so", name);
    int rc = sec_initialize(file, config);
    if (rc == SEC_OK) {
        // Set on success alone, so a failed load is tried again by the next logon.
        sec_init = 1;
        return 0;
    }
    // Falling back to an anonymous handle is allowed for the default plug-in; a configured or
    // explicitly passed name ends in an error instead.
    if (isDefault) {
        // The warning appears once per process, though each later logon tries the load again and
        // also returns 1.
        if (!warnedUnauthenticated) {
            warnedUnauthenticated = true;
            dak_syslog(LOG_WARNING, "%s: the default security plug-in %s cannot be loaded; the handle stays anonymous",
                       "dak_logon()", file);
        }
        return 1;
    }
    kiv::setErr(rc == SEC_DLERROR ? 137 : secerror2dake(rc));
    return -1;
}

// One turn of the exchange: sends the token with op and waits for the reply op.
// The master's token, or false with the error number set.
using Turn = bool (*)(dak_handle_t *h, int op, int replyOp, dak_lendata *out, dak_lendata *in);

bool decodeToken(kiv::Reply &reply, dak_lendata *in)
{
    // An answer without a body has no token to hand to the plug-in, so it counts as a malformed
    // message, error 13.
    if (reply.body == nullptr || reply.length <= 0) {
        kiv::setErr(13);
        return false;
    }
    return kiv::decodeReply(reply, [&](XDR *x, header *hdr) { return xdr_dak_lendata(x, in, hdr) != 0; });
}

// Turn for an ordinary logon, going through the handle's normal request path. The caller frees
// in->data, also after a failure.
bool callTurn(dak_handle_t *h, int op, int replyOp, dak_lendata *out, dak_lendata *in)
{
    kiv::Reply reply;
    auto encode = [&](XDR *x, header *hdr) { return xdr_dak_lendata(x, out, hdr) != 0; };
    if (kiv::exchangeWith(h, kiv::Call{op, replyOp, kiv::kCallExchangeErr25}, xdrsize_dak_lendata(out), encode,
                          &reply) < 0)
        return false;
    return decodeToken(reply, in);
}

// Reads messages until one of the wanted operations, logging and dropping the
// others as refusals. False with the helper's error number on a failed read.
bool readAnswer(dak_handle_t *h, char *request, int length, const char *who, int want1, int want2,
                kiv::Reply *reply)
{
    // The request goes out with the first pass alone; later passes hand over null and 0 and just
    // read the next message, so a dropped message does not cause the logon token to be sent twice.
    bool first = true;
    for (;;) {
        char *body = nullptr;
        int n = kiv::calldakkd_helper(h, first ? request : nullptr, first ? length : 0, &reply->hdr, &body);
        first = false;
        if (n < 0)
            return false;
        if (reply->hdr.operation == want1 || reply->hdr.operation == want2) {
            // The body now belongs to the reply; bodies of dropped messages are freed in the loop.
            reply->body = body;
            reply->length = n;
            return true;
        }
        // The body need not end in a NUL, so its text is cut at the first NUL or at n bytes.
        std::string text = body != nullptr && n > 0 ? std::string(body, strnlen(body, static_cast<size_t>(n))) : "";
        dak_syslog(LOG_WARNING, "%s: recovery logon is refused by dakkd due to <%s>", who, text.c_str());
        free(body);
    }
}

// Turn for the replay during a reconnection, using the helper call instead of exchangeWith. It
// ignores the reply operation it is given and accepts 93 or 238, the answers to both kinds of
// token logon.
bool helperTurn(dak_handle_t *h, int op, int, dak_lendata *out, dak_lendata *in)
{
    int length = 0;
    char *request = kiv::encodeRequest(op, xdrsize_dak_lendata(out),
                                 [&](XDR *x, header *hdr) { return xdr_dak_lendata(x, out, hdr) != 0; }, &length);
    if (request == nullptr)
        return false;
    kiv::Reply reply;
    bool ok = readAnswer(h, request, length, "recover_logon()", 93, 238, &reply);
    free(request);
    if (!ok)
        return false;
    // readAnswer matches on the operation alone, so the master's status is checked here before the
    // token is decoded.
    if (reply.hdr.status != 0) {
        kiv::setErr(reply.hdr.status);
        return false;
    }
    return decodeToken(reply, in);
}

// For tokens the plug-in allocated: wiped, then released with sec_free. Tokens decoded from the
// master are malloc memory and must go through free instead.
void freeToken(char **token, int len)
{
    if (*token != nullptr) {
        if (len > 0)
            explicit_bzero(*token, static_cast<size_t>(len));
        sec_free(token);
    }
}

// The token exchange on a created context. strict: plug-in result 1 is a failure
// too (service-principal logon and the replay). 0 when authenticated; -1 with the
// error number set and -2 when the plug-in refused; the caller finalises ctx.
int runExchange(dak_handle_t *h, sec_ctx *ctx, int op, int replyOp, bool strict, Turn turn)
{
    char *token = nullptr;
    int len = 0;
    int rc = sec_client_start(ctx, &token, &len);
    // Results that finish the exchange. SEC_GENERIC is final in strict mode only; otherwise the
    // loop sends the next token and lets the master answer.
    auto ends = [&](int r) { return r == SEC_AUTH_OK || r == SEC_AUTH_FAILED || (strict && r == SEC_GENERIC); };
    // Success at the start skips the loop, so no message is sent at all; a failure here is
    // reported without involving the master.
    if (rc == SEC_CLIENT_ABORT || (rc != SEC_AUTH_OK && ends(rc))) {
        freeToken(&token, len);
        kiv::setErr(authError(ctx));
        return -2;
    }
    while (rc != SEC_AUTH_OK) {
        dak_lendata out{len, token};
        dak_lendata in{};
        bool ok = turn(h, op, replyOp, &out, &in);
        // The token is released as soon as the turn is over, before the result is tested, so the
        // failure path does not leak it and sec_client_step can store the next one in the same
        // variable.
        freeToken(&token, len);
        if (!ok) {
            free(in.data);
            return -1;
        }
        rc = sec_client_step(ctx, in.data, in.length, &token, &len);
        // The master's token is wiped before it is freed; a negative length counts as 0 because
        // the cast to size_t would make it huge.
        if (in.data != nullptr)
            explicit_bzero(in.data, static_cast<size_t>(in.length > 0 ? in.length : 0));
        free(in.data);
        if (ends(rc) && rc != SEC_AUTH_OK) {
            freeToken(&token, len);
            kiv::setErr(authError(ctx));
            return -2;
        }
    }
    // A final token produced together with SEC_AUTH_OK is released, not sent.
    freeToken(&token, len);
    return 0;
}

// Creates a client context with the parameters and hands it the stored
// credential. 0, or -1 with the error number set (ctx null then); *code is the
// plug-in's result of the creation.
int newContext(sec_ctx **ctx, Params &params, const char *credential, bool haveUserAndPassword, int *code)
{
    *code = sec_client_initialize(ctx, params.list);
    // The output pointer is nulled so that callers can tell from ctx whether there is anything to
    // finalise.
    if (*code != SEC_OK) {
        *ctx = nullptr;
        kiv::setErr(contextError(*code));
        return -1;
    }
    if (credential != nullptr) {
        int rc = sec_set_cred(*ctx, const_cast<char *>(credential), static_cast<int>(strlen(credential)));
        // An expired credential is fatal only when nothing else can authenticate; with user and
        // password at hand the plug-in can still log on with those. Other results of sec_set_cred
        // do not stop the logon here.
        if (rc == SEC_CRED_EXPIRED && !haveUserAndPassword) {
            sec_client_finalize(ctx);
            kiv::setErr(66);
            return -1;
        }
    }
    return 0;
}

// Cuts at every "#" (runs count as one, empty pieces skipped).
bool isDigits(const std::string &s)
{
    // The empty test is needed because an empty string contains no non-digit and would otherwise
    // pass.
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

bool isUUID(const std::string &s)
{
    if (s.empty())
        return false;
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        // Dashes are required at offsets 8, 13, 18 and 23, which follow groups of 8, 4, 4 and 4
        // characters.
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')))
            return false;
    }
    return true;
}

const char *confPathOf(const dak_handle_t *h)
{
    return h->openOptions != nullptr ? h->openOptions->confPath : nullptr;
}

// Logon with a ready-made credential instead of a plug-in: the master checks the string and
// answers with the user name. No security context is created, so the handle is marked through
// logonFlags.
int dak_logon_impersonate(dak_handle_t *h, char **credential)
{
    if (credential == nullptr || *credential == nullptr || h == nullptr || h->secCtx != nullptr)
        return -1;
    char *cred = *credential;
    kiv::Reply reply;
    auto encode = [&](XDR *x, header *) { return xdr_string2(x, &cred) != 0; };
    // Upper bound of the XDR string, a 4-byte length plus text padded to a multiple of 4. For 5
    // characters, 14 & ~3 gives 12, that is 4 + 8; for 4 characters it gives 12 where 8 would do.
    int bound = (8 + static_cast<int>(strlen(cred)) + 1) & ~3;
    if (kiv::exchangeWith(h, kiv::Call{366, 367, kiv::kCallExchangeErr25}, bound, encode, &reply) < 0)
        return -1;
    char *user = nullptr;
    if (!kiv::decodeReply(reply, [&](XDR *x, header *) { return xdr_string2(x, &user) != 0; }) || user == nullptr) {
        free(user);
        kiv::setErr(3);
        return -1;
    }
    // The decoded name is malloc memory and changes owner here, so it is not freed again.
    free(h->recovery->logonUser);
    h->recovery->logonUser = user;
    // The credential itself is kept as the secret: recover_logon_impersonate sends it again and
    // dak_refreshcredential hands out copies of it.
    replaceString(&h->recovery->logonSecret, cred, true);
    // With secCtx null, this bit is what tells the other calls that the handle is logged on.
    h->logonFlags |= 2;
    kiv::setErr(0);
    return 0;
}

}  // namespace

namespace kiv {

bool isImpersonationCredential(const char *credential)
{
    if (credential == nullptr || strchr(credential, '#') == nullptr)
        return false;
    // The credential needs at least three non-empty pieces, digits first and a UUID last:
    // "12#x#01234567-89ab-cdef-0123-456789abcdef" qualifies, while "12#x" goes to the plug-in as
    // an ordinary credential.
    std::vector<std::string> pieces = kiv::splitNonEmpty(credential, '#');
    return pieces.size() >= 3 && isDigits(pieces.front()) && isUUID(pieces.back());
}

// Runs a logon, or a refresh when refresh is non-zero, into a separate context and leaves the
// handle's secCtx alone. On success the caller owns *ctx and must install or finalise it.
int _dak_common_logon(dak_handle_t *h, sec_ctx **ctx, const char *user, const char *password, char **credential,
                      int refresh)
{
    std::string ttl = getCredttl(h);
    Params params;
    params.add(1, user);
    params.add(3, password);
    params.add(4, ttl.c_str());
    int code;
    const char *stored = credential != nullptr ? *credential : nullptr;
    if (newContext(ctx, params, stored, user != nullptr && password != nullptr, &code) < 0)
        return -1;
    // Reply operations are the request plus one: 92 is answered by 93, 108 by 109.
    int op = refresh ? 108 : 92;
    if (runExchange(h, *ctx, op, op + 1, false, callTurn) != 0) {
        sec_client_finalize(ctx);
        return -1;
    }
    handOutCredential(*ctx, credential);
    return 0;
}

// Replays the logon on a new connection from what the first logon stored. Returns 0, -1 when
// memory or the transport failed, or -2 when the plug-in or the credential was turned down.
int recover_logon(dak_handle_t *h)
{
    if (h == nullptr)
        return -2;
    dak_recovery_t *r = h->recovery;
    std::string ttl = getCredttl(h);
    // Taken from the old context, which therefore has to stay alive until here.
    char *current = credentialOf(h->secCtx);
    // dak_sys_logon fills both fields, so their presence selects the principal parameters and
    // operation 237; otherwise user and secret go out with 92.
    bool service = r->sysLogonUser != nullptr && r->sysLogonPrincipal != nullptr;
    Params params;
    if (service) {
        params.add(1, r->sysLogonUser);
        params.add(2, r->sysLogonPrincipal);
    } else {
        params.add(1, r->logonUser);
        params.add(3, r->logonSecret);
    }
    params.add(4, ttl.c_str());
    sec_ctx *ctx = nullptr;
    int code;
    int rc = newContext(&ctx, params, current, r->logonUser != nullptr && r->logonSecret != nullptr, &code);
    freeWiped(current);
    if (rc < 0)
        return code == SEC_NOMEM ? -1 : -2;
    int op = service ? 237 : 92;
    rc = runExchange(h, ctx, op, op + 1, true, helperTurn);
    if (rc != 0) {
        sec_client_finalize(&ctx);
        return rc;
    }
    // The old context is replaced only after the new one has authenticated, so a failed replay
    // leaves the handle with the context it had.
    if (h->secCtx != nullptr)
        sec_client_finalize(&h->secCtx);
    h->secCtx = ctx;
    return 0;
}

// Replay for handles logged on by credential string. It refuses with -2 when a context exists or
// no secret was kept, since then there is nothing of this kind to replay.
int recover_logon_impersonate(dak_handle_t *h)
{
    if (h == nullptr || h->secCtx != nullptr || h->recovery->logonSecret == nullptr)
        return -2;
    char *cred = h->recovery->logonSecret;
    int length = 0;
    char *request = kiv::encodeRequest(366, (8 + static_cast<int>(strlen(cred)) + 1) & ~3,
                                 [&](XDR *x, header *) { return xdr_string2(x, &cred) != 0; }, &length);
    if (request == nullptr)
        return -1;
    kiv::Reply reply;
    bool ok = readAnswer(h, request, length, "recover_logon_impersonate()", 367, 367, &reply);
    // The encoded request contains the credential in clear, so it is wiped before it is freed.
    explicit_bzero(request, static_cast<size_t>(length));
    free(request);
    if (!ok) {
        // Replaces whatever number the failed read left behind.
        setErr(25);
        return -1;
    }
    if (reply.hdr.status != 0) {
        setErr(reply.hdr.status);
        return -1;
    }
    char *user = nullptr;
    if (!decodeReply(reply, [&](XDR *x, header *) { return xdr_string2(x, &user) != 0; }) || user == nullptr) {
        free(user);
        setErr(3);
        return -1;
    }
    free(h->recovery->logonUser);
    h->recovery->logonUser = user;
    setErr(0);
    return 0;
}

}  // namespace kiv

extern "C" {

int secerror2dake(int code)
{
    static const int table[24] = {49,  155, 156, 49,  49,  157, 158, 49,  159, 160, 161, 162,
                                  163, 164, 165, 166, 167, 168, 169, 170, 171, 172, 173, 174};
    // The plug-in's code is the index: 5 gives 157 and 23 gives 174. The range test keeps a code
    // outside 0 to 23 from reading past the table.
    return code >= 0 && code <= 23 ? table[code] : 49;
}

int secreason2dake(int reason)
{
    // Reason 2 maps to 66, the number newContext sets for an expired stored credential, so both
    // ways of finding it look alike to the client.
    switch (reason) {
    case 2:
        return 66;
    case 3:
        return 67;
    case 5:
        return 170;
    case 8:
        return 167;
    default:
        return 43;
    }
}

int dak_logon(dak_handle_t *h, const char *user, const char *password, char **credential)
{
    if (h == nullptr) {
        kiv::setErr(1);
        return -1;
    }
    // One logon per handle: a plug-in logon shows as secCtx, an impersonation logon as bit 2, and
    // both must be tested. dak_logoff clears them.
    if (h->secCtx != nullptr || (h->logonFlags & 2)) {
        kiv::setErr(50);
        return -1;
    }
    const char *stored = credential != nullptr ? *credential : nullptr;
    // Decided before the plug-in is loaded, because this kind of credential does not use it.
    if (kiv::isImpersonationCredential(stored))
        return dak_logon_impersonate(h, credential);
    char *name = dak_getconfparam("KIV_SEC_PLUGIN", confPathOf(h));
    char *config = dak_getconfparam("KIV_SEC_CONF", confPathOf(h));
    // A null name means none was configured, which is what permits the anonymous fallback.
    int loaded = loadPlugin(name != nullptr ? name : "sec_kiv_default", config, name == nullptr);
    free(name);
    free(config);
    // A positive result still means success for the caller, but the handle has no context, so
    // dak_getlogonuser reports 45 afterwards.
    if (loaded != 0)
        return loaded > 0 ? 0 : -1;
    // With nothing given, both become non-null, so the plug-in receives values instead of
    // "absent". A stored credential alone leaves them null.
    if (user == nullptr && password == nullptr && stored == nullptr)
        user = password = "";
    std::string ttl = getCredttl(h);
    Params params;
    params.add(1, user);
    params.add(3, password);
    params.add(4, ttl.c_str());
    sec_ctx *ctx = nullptr;
    int code;
    if (newContext(&ctx, params, stored, user != nullptr && password != nullptr, &code) < 0)
        return -1;
    if (runExchange(h, ctx, 92, 93, false, callTurn) != 0) {
        sec_client_finalize(&ctx);
        return -1;
    }
    // Handle and recovery data change only after the exchange succeeded, so a failed logon leaves
    // both as they were.
    h->secCtx = ctx;
    replaceString(&h->recovery->logonUser, user, false);
    replaceString(&h->recovery->logonSecret, password, true);
    handOutCredential(ctx, credential);
    return 0;
}

int dak_logon_as_service(dak_handle_t *h, const char *user, const char *password, char **credential, int lifetime)
{
    if (h == nullptr || lifetime <= 0) {
        kiv::setErr(1);
        return -1;
    }
    // Must be set before dak_logon, which reads it through getCredttl. It stays on the handle, so
    // refreshes and replays ask for the same lifetime.
    h->credTTL = lifetime < kMaxLifetime ? lifetime : kMaxLifetime;
    return dak_logon(h, user, password, credential);
}

int dak_sys_logon(dak_handle_t *h, const char *user, const char *plugin, const char *config, char **credential)
{
    if (h == nullptr || user == nullptr || plugin == nullptr || config == nullptr) {
        kiv::setErr(1);
        return -1;
    }
    if (h->secCtx != nullptr || (h->logonFlags & 2)) {
        kiv::setErr(50);
        return -1;
    }
    char *pattern = dak_getconfparam("KIV_SEC_KRB_SERVICENAME", confPathOf(h));
    std::string pat = pattern != nullptr ? pattern : "dakkd/${host}";
    free(pattern);
    char host[kHostBuf] = "";
    if (ns_getHostNameBySockaddr_(h->masterAddr, host, sizeof(host)) == nullptr)
        host[0] = '\0';
    // Passing false makes a missing plug-in an error: a service logon does not fall back to an
    // anonymous handle.
    if (loadPlugin(plugin, config, false) != 0)
        return -1;
    char *principal = host_insert(pat.c_str(), host);
    if (principal == nullptr) {
        kiv::setErr(2);
        return -1;
    }
    std::string ttl = getCredttl(h);
    Params params;
    params.add(1, user);
    // Without a host name the principal would be incomplete, so the plug-in is told there is none.
    params.add(2, host[0] != '\0' ? principal : nullptr);
    params.add(4, ttl.c_str());
    sec_ctx *ctx = nullptr;
    int code;
    const char *stored = credential != nullptr ? *credential : nullptr;
    if (newContext(&ctx, params, stored, false, &code) < 0 || runExchange(h, ctx, 237, 238, true, callTurn) != 0) {
        // newContext leaves ctx null when it fails, while a failed exchange leaves a context that
        // still has to be finalised.
        if (ctx != nullptr)
            sec_client_finalize(&ctx);
        free(principal);
        return -1;
    }
    h->secCtx = ctx;
    replaceString(&h->recovery->sysLogonUser, user, false);
    free(h->recovery->sysLogonPrincipal);
    // Ownership of principal moves to the recovery data, which is why only the failure path frees
    // it.
    h->recovery->sysLogonPrincipal = principal;
    handOutCredential(ctx, credential);
    return 0;
}

int dak_logoff(dak_handle_t *h)
{
    if (h == nullptr) {
        kiv::setErr(1);
        return -1;
    }
    // Logging off a handle that is not logged on, or is anonymous, succeeds without a message to
    // the master.
    if (h->secCtx == nullptr && !(h->logonFlags & 2))
        return 0;
    kiv::Reply reply;
    // The master is told first; if that fails, the local logon state stays and the call can be
    // repeated.
    if (kiv::exchangeEmpty(h, kiv::Call{94, 95, kiv::kCallExchangeErr25}, &reply) < 0)
        return -1;
    h->logonFlags &= ~2;
    if (h->secCtx != nullptr && sec_client_finalize(&h->secCtx) != SEC_OK) {
        // The context counts as gone even when finalising it failed, so the handle can log on
        // again.
        h->secCtx = nullptr;
        kiv::setErr(43);
        return -1;
    }
    h->secCtx = nullptr;
    h->credTTL = 0;
    return 0;
}

int dak_getlogonuser(dak_handle_t *h, char **user)
{
    if (h == nullptr || user == nullptr) {
        kiv::setErr(1);
        return -1;
    }
    if (h->secCtx == nullptr && !(h->logonFlags & 2)) {
        kiv::setErr(45);
        return -1;
    }
    // Starting value for a handle without a context, so that the error mapping at the end has a
    // result to work on.
    int rc = SEC_GENERIC;
    if (h->secCtx != nullptr) {
        char *name = nullptr;
        rc = sec_local_username(h->secCtx, &name);
        if (rc == SEC_OK && name != nullptr) {
            *user = strdup(name);
            sec_free(&name);
            if (*user == nullptr) {
                kiv::setErr(2);
                return -1;
            }
            return 0;
        }
    }
    // Used when there is no context or the plug-in gave no name. In either case the caller
    // receives a malloc copy to free.
    if ((h->logonFlags & 2) && h->recovery->logonUser != nullptr) {
        *user = strdup(h->recovery->logonUser);
        if (*user == nullptr) {
            kiv::setErr(2);
            return -1;
        }
        return 0;
    }
    // Out of memory and bad arguments keep their numbers 2 and 1; the catch-all 49 becomes 43.
    kiv::setErr(contextError(rc) == 49 ? 43 : contextError(rc));
    return -1;
}

int dak_refreshcredential(dak_handle_t *h, char **credential)
{
    if (h == nullptr || credential == nullptr) {
        kiv::setErr(1);
        return -1;
    }
    // An impersonation credential is not renewed with the master: the caller gets a copy of the
    // stored one.
    if ((h->logonFlags & 2) && h->recovery->logonSecret != nullptr) {
        *credential = strdup(h->recovery->logonSecret);
        if (*credential == nullptr) {
            kiv::setErr(2);
            return -1;
        }
        return 0;
    }
    if (h->secCtx == nullptr) {
        kiv::setErr(45);
        return -1;
    }
    char *cred = nullptr;
    {
        // The lock covers reading the credential and is released before the exchange, so the
        // handle is not blocked while waiting for the master.
        kiv::MutexLock lock(&h->mutex);
        if (h->recovering) {
            kiv::setErr(64);
            return -1;
        }
        cred = credentialOf(h->secCtx);
        if (cred == nullptr) {
            kiv::setErr(45);
            return -1;
        }
    }
    sec_ctx *fresh = nullptr;
    // On success cred already holds the renewed credential, because _dak_common_logon wipes the
    // old string and replaces it.
    if (kiv::_dak_common_logon(h, &fresh, nullptr, nullptr, &cred, 1) < 0) {
        kiv::freeWiped(cred);
        return -1;
    }
    kiv::MutexLock lock(&h->mutex);
    // Checked again because a reconnection may have begun while the lock was free. Recovery
    // installs its own context, so the fresh one is dropped and the caller gets 64.
    if (h->recovering) {
        sec_client_finalize(&fresh);
        kiv::freeWiped(cred);
        kiv::setErr(64);
        return -1;
    }
    sec_client_finalize(&h->secCtx);
    h->secCtx = fresh;
    *credential = cred;
    return 0;
}

// The plug-in is finalised only when a logon of this process loaded it; the next
// logon loads it again, the next open makes a new master cache.
int dak_finalize(void)
{
    {
        kiv::MutexLock lock(&sec_mutex);
        if (sec_init) {
            sec_finalize();
            // Makes the next loadPlugin load again instead of returning early. Contexts still held
            // by handles belong to the plug-in, so log those handles off first.
            sec_init = 0;
        }
    }
    kiv::freeMasterCache();
    return 0;
}

}  // extern "C"
