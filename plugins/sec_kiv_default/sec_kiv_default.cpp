// sec_kiv_default: the default security plug-in, a user and password logon.
//
// The parameter is the path of a user file of "name:password" lines ("#" starts a
// comment line); the file must be a regular file that neither group nor others may
// read or write. Without a parameter the plug-in serves the client side only.
//
// Exchange (the first byte of every token is its type):
//   client -> HELLO     lifetime (4 bytes, minutes), user name
//          or CRED      lifetime, a stored credential
//   server -> CHALLENGE 32 random bytes                      (after HELLO)
//   client -> RESPONSE  HMAC-SHA256(password; nonce || name)
//   server -> SUCCESS   a new credential, or FAILURE reason (4 bytes)
// The password never travels. A credential is the text
//   "1.<expiry>.<hex user>.<hex HMAC-SHA256(password; "1.<expiry>.<hex user>")>"
// so only the server, which holds the password, can make or check one.
//
// Failure reasons (sec_failreason): 0 wrong password or bad token, 2 expired
// credential, 5 unknown or missing user, 8 a user name above 255 bytes.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "channel/secplugin.h"

namespace {

// Runs both ends of a token exchange as a set of operations that sec_plugin_initialize_ext puts in
// the host's table. The host creates a context, calls start once and then step with each token
// received, until the result is no longer SEC_CONTINUE. Each context carries a Ctx whose phase
// decides which token is acceptable next. The server side reads the user file again whenever it
// needs a password, and both the response and the credential are proven with an HMAC keyed by that
// password.
enum : unsigned char {
    kHello = 1,
    kCred = 2,
    kChallenge = 3,
    kResponse = 4,
    kSuccess = 5,
    kFailure = 6,
};

constexpr int kNonceLen = 32;
constexpr int kMacLen = 32;
constexpr size_t kMaxName = 255;
constexpr int kDefaultLifetime = 480;    // minutes
constexpr long kMaxLifetime = 5270400;   // minutes, ten years
constexpr off_t kMaxUserFile = 1 << 20;  // bytes

constexpr int kReasonWrong = 0;
constexpr int kReasonExpired = 2;
constexpr int kReasonUnknownUser = 5;
constexpr int kReasonNameTooLong = 8;

// Callback ids: 1 the user (or the client principal on channels), 3 the password,
// 4 the credential lifetime in minutes, as decimal text.
constexpr int kCbUser = 1;
constexpr int kCbPassword = 3;
constexpr int kCbLifetime = 4;

// A copy of the host's function table, filled by sec_plugin_initialize_ext. The operations reach
// the host's allocator, callbacks and per-context data through it, so that entry point must run
// first.
sec_plugin_utils U;
char userFile[PATH_MAX];  // empty: client side only

// Overwrites before clearing, because clear leaves the old bytes in the buffer and sets the size
// to 0. OPENSSL_cleanse is used since a plain memset of memory about to be released may be
// optimised away.
void wipe(std::string &s)
{
    if (!s.empty())
        OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

// The state of one exchange, attached to the host's context by newCtx and deleted by dropCtx. A
// client's phase goes 0, 1, 2, 3 with a password, or 0, 2, 3 with a stored credential. A server's
// goes 0, 1, 3, or straight from 0 to 3 when it receives a credential. A rejected exchange also
// ends at 3.
struct Ctx {
    bool server = false;
    int phase = 0;  // 0 nothing sent, 1 HELLO/CHALLENGE sent, 2 waiting for the end, 3 done
    bool authenticated = false;
    bool haveCred = false;  // client: a stored credential was handed in
    // Starts as 0, which is also the code for a wrong password, so it has a meaning only after a
    // failure.
    int reason = kReasonWrong;
    int lifetime = kDefaultLifetime;
    unsigned char nonce[kNonceLen] = {};
    std::string user;  // client: who logs on; server: who was authenticated
    std::string cred;

    ~Ctx()
    {
        OPENSSL_cleanse(nonce, sizeof(nonce));
        wipe(user);
        wipe(cred);
    }
};

Ctx *ctxOf(sec_ctx *ctx)
{
    void *d = nullptr;
    U.getplugindata(ctx, &d);
    return static_cast<Ctx *>(d);
}

// One value from the caller's callbacks; false when there is none.
bool callbackValue(sec_ctx *ctx, int id, std::string &out)
{
    sec_callback *cbs = nullptr;
    if (U.getcallbacks(ctx, &cbs) != 0 || cbs == nullptr)
        return false;
    char *s = nullptr;
    int len = 0;
    if (U.callcallback(cbs, id, &s, &len) != 0 || s == nullptr)
        return false;
    // A length of zero or less means the text is terminated; otherwise len bounds it. Either way
    // the value ends at its first zero byte, so "secret" reported with length 7 still yields 6
    // characters.
    size_t n = len > 0 ? static_cast<size_t>(len) : std::strlen(s);
    n = strnlen(s, n);
    out.assign(s, n);
    OPENSSL_cleanse(s, n);
    U.free(s);
    return true;
}

// The user name without its first "${host}" marker.
std::string removeHostMarker(std::string s)
{
    size_t at = s.find("${host}");
    // The marker is 7 characters long, so "al${host}" becomes "al".
    if (at != std::string::npos)
        s.erase(at, 7);
    return s;
}

// An unusable value falls back to 480 minutes instead of failing the logon: absent, empty,
// negative, above the limit, or with trailing text such as "60m". 0 is accepted; a credential made
// with it has expired the moment it is issued.
int lifetimeOf(sec_ctx *ctx)
{
    std::string text;
    if (!callbackValue(ctx, kCbLifetime, text) || text.empty())
        return kDefaultLifetime;
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < 0 || v > kMaxLifetime)
        return kDefaultLifetime;
    return static_cast<int>(v);
}

// Opens the user file and checks that only its owner may read or write it.
int openUserFile(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    // The checks use the open descriptor, so they describe the very file that will be read even if
    // the path is renamed meanwhile. Mode 0600 passes and 0640 does not; a file of exactly 1 MiB
    // still passes.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0 || st.st_size > kMaxUserFile) {
        close(fd);
        return -1;
    }
    return fd;
}

// The password of a user from the user file. 0 found, kReasonUnknownUser when the
// user has no line, -1 when the file cannot be used.
int lookupPassword(const std::string &user, std::string &password)
{
    if (userFile[0] == '\0')
        return -1;
    // The file is read afresh for each look-up, so edits to it take effect without reloading the
    // plug-in.
    int fd = openUserFile(userFile);
    if (fd < 0)
        return -1;
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0 && text.size() < static_cast<size_t>(kMaxUserFile))
        text.append(buf, static_cast<size_t>(n));
    OPENSSL_cleanse(buf, sizeof(buf));
    close(fd);
    int rc = kReasonUnknownUser;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos)
            eol = text.size();
        size_t colon = text.find(':', pos);
        // The colon < eol test matters because find runs on into later lines when this one has no
        // colon. The first colon splits the line, so a password may itself contain colons, and the
        // first matching line wins.
        if (text[pos] != '#' && colon != std::string::npos && colon < eol &&
            text.compare(pos, colon - pos, user) == 0 && colon - pos == user.size()) {
            size_t end = eol;
            // For "al:pw" ending in CR LF, colon is 2 and end drops from 6 to 5, so the two
            // characters "pw" are taken.
            if (end > colon + 1 && text[end - 1] == '\r')
                end--;
            password.assign(text, colon + 1, end - colon - 1);
            rc = 0;
            break;
        }
        pos = eol + 1;
    }
    wipe(text);
    return rc;
}

bool hmac(const std::string &key, const unsigned char *data, size_t len, unsigned char out[kMacLen])
{
    unsigned int outLen = 0;
    return HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data, len, out, &outLen) !=
               nullptr &&
           outLen == kMacLen;
}

std::string hex(const unsigned char *p, size_t n)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Takes only the lower-case digits that hex writes; upper case, odd lengths and other characters
// fail. "6c" gives 6 << 4 | 12, which is 108, the letter l. On failure out may hold a partial
// result.
bool unhex(const std::string &s, std::string &out)
{
    if (s.size() % 2 != 0)
        return false;
    auto val = [](char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    out.clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        int hi = val(s[i]), lo = val(s[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out += static_cast<char>(hi << 4 | lo);
    }
    return true;
}

// A credential for user, valid for lifetime minutes from now.
bool makeCredential(const std::string &user, const std::string &password, int lifetime,
                    std::string &cred)
{
    long long expiry = static_cast<long long>(std::time(nullptr)) + 60LL * lifetime;
    std::string body = "1." + std::to_string(expiry) + "." +
                       hex(reinterpret_cast<const unsigned char *>(user.data()), user.size());
    unsigned char mac[kMacLen];
    if (!hmac(password, reinterpret_cast<const unsigned char *>(body.data()), body.size(), mac))
        return false;
    cred = body + "." + hex(mac, sizeof(mac));
    return true;
}

struct ParsedCred {
    std::string body;  // the part the MAC covers
    std::string user;
    long long expiry = 0;
    std::string mac;
};

// Checks the form only; serverCredential, which has the password, checks the MAC.
// "1.2000000000.616c." followed by 64 hex digits gives expiry 2000000000, user "al" and a body
// that stops before the third dot, just as makeCredential signed it.
bool parseCredential(const std::string &cred, ParsedCred &p)
{
    size_t d1 = cred.find('.');
    // A missing dot carries npos down the chain, so the one test of d3 covers all three.
    size_t d2 = d1 == std::string::npos ? d1 : cred.find('.', d1 + 1);
    size_t d3 = d2 == std::string::npos ? d2 : cred.find('.', d2 + 1);
    if (d3 == std::string::npos || cred.compare(0, d1, "1") != 0 || d1 != 1)
        return false;
    std::string exp = cred.substr(d1 + 1, d2 - d1 - 1);
    // At most 18 digits keeps the number within long long, so stoll cannot throw.
    if (exp.empty() || exp.size() > 18 || exp.find_first_not_of("0123456789") != std::string::npos)
        return false;
    p.expiry = std::stoll(exp);
    if (!unhex(cred.substr(d2 + 1, d3 - d2 - 1), p.user) || p.user.empty() ||
        p.user.size() > kMaxName)
        return false;
    if (!unhex(cred.substr(d3 + 1), p.mac) || p.mac.size() != kMacLen)
        return false;
    p.body = cred.substr(0, d3);
    return true;
}

// The second named by expiry already counts as expired.
bool expired(long long expiry)
{
    return static_cast<long long>(std::time(nullptr)) >= expiry;
}

// A token of type t followed by body, allocated for the caller.
int emit(unsigned char t, const void *body, size_t len, char **token, int *tokenLen)
{
    // One extra byte holds the type, so a challenge token is 33 bytes long. When the allocation
    // fails the outputs are not touched and keep the null and 0 that the operations store first.
    auto *buf = static_cast<char *>(U.malloc(len + 1));
    if (buf == nullptr)
        return SEC_NOMEM;
    buf[0] = static_cast<char>(t);
    if (len > 0)
        std::memcpy(buf + 1, body, len);
    *token = buf;
    *tokenLen = static_cast<int>(len + 1);
    return SEC_OK;
}

// Most significant byte first whatever the machine's own order, so both ends agree: 480 becomes 00
// 00 01 e0.
void putU32(unsigned char *p, unsigned v)
{
    p[0] = v >> 24;
    p[1] = v >> 16;
    p[2] = v >> 8;
    p[3] = v;
}

unsigned getU32(const unsigned char *p)
{
    return unsigned(p[0]) << 24 | unsigned(p[1]) << 16 | unsigned(p[2]) << 8 | p[3];
}

// First token of the client: lifetime then the name or the stored credential.
int emitFirst(unsigned char t, int lifetime, const std::string &s, char **token, int *len)
{
    std::string body(4, '\0');
    putU32(reinterpret_cast<unsigned char *>(body.data()), static_cast<unsigned>(lifetime));
    body += s;
    int rc = emit(t, body.data(), body.size(), token, len);
    wipe(body);
    return rc;
}

// Ends a server exchange with a failure token; returns 11 (or 7).
int serverFail(Ctx *c, int reason, char **token, int *len)
{
    // The token is handed over together with a failing return, so the host has something to send
    // although the logon is over. If the token cannot be built, the exchange is ended all the
    // same.
    c->reason = reason;
    c->phase = 3;
    unsigned char r[4];
    putU32(r, static_cast<unsigned>(reason));
    int rc = emit(kFailure, r, sizeof(r), token, len);
    return rc == SEC_OK ? SEC_AUTH_FAILED : rc;
}

// Ends a server exchange with success and a new credential for c->user.
int serverSucceed(Ctx *c, std::string &password, char **token, int *len)
{
    // c->user must be set already, as the credential is made for it. The password is used up here:
    // it is wiped whatever the outcome.
    std::string cred;
    bool ok = makeCredential(c->user, password, c->lifetime, cred);
    wipe(password);
    if (!ok)
        return serverFail(c, kReasonWrong, token, len);
    int rc = emit(kSuccess, cred.data(), cred.size(), token, len);
    c->cred = cred;
    wipe(cred);
    if (rc != SEC_OK)
        return rc;
    c->authenticated = true;
    c->phase = 3;
    return SEC_AUTH_OK;
}

int serverCredential(Ctx *c, const std::string &text, char **token, int *len)
{
    ParsedCred p;
    if (!parseCredential(text, p))
        return serverFail(c, kReasonWrong, token, len);
    std::string password;
    // The name is not proven yet; it only picks the password whose HMAC then proves it. Since the
    // key is the current password, changing it in the file voids credentials issued before.
    int found = lookupPassword(p.user, password);
    if (found != 0)
        return serverFail(c, found == kReasonUnknownUser ? kReasonUnknownUser : kReasonWrong,
                          token, len);
    unsigned char mac[kMacLen];
    bool ok = hmac(password, reinterpret_cast<const unsigned char *>(p.body.data()),
                   p.body.size(), mac) &&
              CRYPTO_memcmp(mac, p.mac.data(), kMacLen) == 0;
    if (!ok) {
        wipe(password);
        return serverFail(c, kReasonWrong, token, len);
    }
    // Expiry is judged after the MAC, so reason 2 is reported only for a credential that was
    // really signed with this password.
    if (expired(p.expiry)) {
        wipe(password);
        return serverFail(c, kReasonExpired, token, len);
    }
    c->user = p.user;
    return serverSucceed(c, password, token, len);
}

// ---- operations ----

int pluginClose(void)
{
    userFile[0] = '\0';
    return 0;
}

int newCtx(sec_ctx *ctx, bool server)
{
    Ctx *c = new (std::nothrow) Ctx;
    if (c == nullptr)
        return SEC_NOMEM;
    c->server = server;
    U.setplugindata(ctx, c);
    return SEC_OK;
}

int dropCtx(sec_ctx *ctx)
{
    // The destructor wipes the nonce, name and credential. Clearing the pointer makes a second
    // finalize do nothing, since deleting null has no effect.
    delete ctxOf(ctx);
    U.setplugindata(ctx, nullptr);
    return SEC_OK;
}

int clientInitialize(sec_ctx *ctx)
{
    return newCtx(ctx, false);
}

int serverInitialize(sec_ctx *ctx)
{
    return newCtx(ctx, true);
}

int clientStart(sec_ctx *ctx, char **token, int *len)
{
    Ctx *c = ctxOf(ctx);
    *token = nullptr;
    *len = 0;
    if (c == nullptr || c->server || c->phase != 0)
        return SEC_BAD_ARGS;
    c->lifetime = lifetimeOf(ctx);
    // A stored credential takes precedence over the user callback. No challenge follows it, so
    // phase goes straight to 2.
    if (c->haveCred) {
        int rc = emitFirst(kCred, c->lifetime, c->cred, token, len);
        if (rc != SEC_OK)
            return rc;
        c->phase = 2;
        return SEC_CONTINUE;
    }
    std::string user;
    if (callbackValue(ctx, kCbUser, user))
        user = removeHostMarker(user);
    if (user.empty()) {
        c->reason = kReasonUnknownUser;
        c->phase = 3;
        return SEC_AUTH_FAILED;
    }
    c->user = user;
    int rc = emitFirst(kHello, c->lifetime, user, token, len);
    if (rc != SEC_OK)
        return rc;
    // phase moves only once the token exists, so a start that ran out of memory can be tried
    // again.
    c->phase = 1;
    return SEC_CONTINUE;
}

int clientStep(sec_ctx *ctx, char *in, int inLen, char **token, int *len)
{
    Ctx *c = ctxOf(ctx);
    *token = nullptr;
    *len = 0;
    if (c == nullptr || c->server)
        return SEC_BAD_ARGS;
    const auto *p = reinterpret_cast<const unsigned char *>(in);
    if (p == nullptr || inLen < 1 || c->phase == 0 || c->phase == 3) {
        c->reason = kReasonWrong;
        c->phase = 3;
        return SEC_AUTH_FAILED;
    }
    if (p[0] == kChallenge && c->phase == 1 && inLen == 1 + kNonceLen) {
        std::string password;
        // The callback comes first; the user file is consulted only when it gives no value, and
        // only helps if the plug-in was loaded with one.
        bool have = callbackValue(ctx, kCbPassword, password) ||
                    lookupPassword(c->user, password) == 0;
        if (!have) {
            c->reason = kReasonWrong;
            c->phase = 3;
            return SEC_AUTH_FAILED;
        }
        // serverStep builds the same bytes in the same order. The nonce has a fixed length, so no
        // separator is needed before the name.
        std::string msg(reinterpret_cast<const char *>(p + 1), kNonceLen);
        msg += c->user;
        unsigned char mac[kMacLen];
        bool ok = hmac(password, reinterpret_cast<const unsigned char *>(msg.data()), msg.size(),
                       mac);
        wipe(password);
        wipe(msg);
        if (!ok) {
            c->reason = kReasonWrong;
            c->phase = 3;
            return SEC_AUTH_FAILED;
        }
        int rc = emit(kResponse, mac, sizeof(mac), token, len);
        OPENSSL_cleanse(mac, sizeof(mac));
        if (rc != SEC_OK)
            return rc;
        c->phase = 2;
        return SEC_CONTINUE;
    }
    // Success counts only in phase 2, after a response or a credential was sent. One that arrives
    // in answer to HELLO falls through to the failure below.
    if (p[0] == kSuccess && c->phase == 2) {
        ParsedCred pc;
        std::string cred(in + 1, static_cast<size_t>(inLen - 1));
        if (!parseCredential(cred, pc)) {
            wipe(cred);
            c->reason = kReasonWrong;
            c->phase = 3;
            return SEC_AUTH_FAILED;
        }
        c->user = pc.user;
        c->cred = cred;
        wipe(cred);
        c->authenticated = true;
        c->phase = 3;
        return SEC_AUTH_OK;
    }
    // A failure token is the type and four bytes: 06 00 00 00 02 gives reason 2. Other tokens that
    // get this far count as reason 0.
    c->reason = p[0] == kFailure && inLen == 5 ? static_cast<int>(getU32(p + 1)) : kReasonWrong;
    c->phase = 3;
    return SEC_AUTH_FAILED;
}

int serverStart(sec_ctx *ctx, char *in, int inLen, char **token, int *len)
{
    Ctx *c = ctxOf(ctx);
    *token = nullptr;
    *len = 0;
    if (c == nullptr || !c->server || c->phase != 0)
        return SEC_BAD_ARGS;
    const auto *p = reinterpret_cast<const unsigned char *>(in);
    // Five bytes are the type and the lifetime. A token of exactly five passes and leaves rest
    // empty, which is an unknown user for HELLO and a malformed credential for CRED.
    if (userFile[0] == '\0' || p == nullptr || inLen < 5 || (p[0] != kHello && p[0] != kCred))
        return serverFail(c, kReasonWrong, token, len);
    unsigned lifetime = getU32(p + 1);
    // The client asks and the server bounds: 60 is kept, while 4294967295 exceeds the limit and
    // becomes 480.
    c->lifetime = lifetime <= kMaxLifetime ? static_cast<int>(lifetime) : kDefaultLifetime;
    std::string rest(in + 5, static_cast<size_t>(inLen - 5));
    if (p[0] == kCred) {
        int rc = serverCredential(c, rest, token, len);
        wipe(rest);
        return rc;
    }
    if (rest.size() > kMaxName)
        return serverFail(c, kReasonNameTooLong, token, len);
    std::string password;
    // Only the user's existence matters here. The password is wiped and looked up again in
    // serverStep, so it is not held while waiting for the client.
    int found = rest.empty() ? kReasonUnknownUser : lookupPassword(rest, password);
    wipe(password);
    if (found != 0)
        return serverFail(c, found == kReasonUnknownUser ? kReasonUnknownUser : kReasonWrong,
                          token, len);
    if (RAND_bytes(c->nonce, kNonceLen) != 1)
        return serverFail(c, kReasonWrong, token, len);
    c->user = rest;
    int rc = emit(kChallenge, c->nonce, kNonceLen, token, len);
    if (rc != SEC_OK)
        return rc;
    c->phase = 1;
    return SEC_CONTINUE;
}

int serverStep(sec_ctx *ctx, char *in, int inLen, char **token, int *len)
{
    Ctx *c = ctxOf(ctx);
    *token = nullptr;
    *len = 0;
    if (c == nullptr || !c->server)
        return SEC_BAD_ARGS;
    const auto *p = reinterpret_cast<const unsigned char *>(in);
    if (c->phase != 1 || p == nullptr || inLen != 1 + kMacLen || p[0] != kResponse)
        return serverFail(c, kReasonWrong, token, len);
    std::string password;
    if (lookupPassword(c->user, password) != 0)
        return serverFail(c, kReasonUnknownUser, token, len);
    std::string msg(reinterpret_cast<const char *>(c->nonce), kNonceLen);
    msg += c->user;
    unsigned char mac[kMacLen];
    bool ok = hmac(password, reinterpret_cast<const unsigned char *>(msg.data()), msg.size(), mac) &&
              CRYPTO_memcmp(mac, p + 1, kMacLen) == 0;
    wipe(msg);
    OPENSSL_cleanse(mac, sizeof(mac));
    // A nonce answers one response only.
    OPENSSL_cleanse(c->nonce, sizeof(c->nonce));
    if (!ok) {
        wipe(password);
        return serverFail(c, kReasonWrong, token, len);
    }
    return serverSucceed(c, password, token, len);
}

int localUsername(sec_ctx *ctx, char **name)
{
    Ctx *c = ctxOf(ctx);
    // The name is known once clientStart has sent HELLO or a credential was set, which is before
    // the logon has succeeded. The caller receives its own copy.
    if (c == nullptr || c->server || c->user.empty())
        return SEC_ANONYMOUS;
    *name = U.strdup(c->user.c_str());
    return *name == nullptr ? SEC_NOMEM : SEC_OK;
}

// The authenticated peer's name stays owned by the context.
int remoteUsername(sec_ctx *ctx, char **name)
{
    Ctx *c = ctxOf(ctx);
    if (c == nullptr || !c->server)
        return SEC_ANONYMOUS;
    // c->user is filled when the challenge goes out, so the name is withheld until the response
    // has been checked.
    if (!c->authenticated)
        return SEC_NOT_AUTHENTICATED;
    *name = c->user.data();
    return SEC_OK;
}

int getCred(sec_ctx *ctx, char **cred, int *len)
{
    Ctx *c = ctxOf(ctx);
    if (c == nullptr || !c->authenticated || c->cred.empty())
        return SEC_NOT_AUTHENTICATED;
    *cred = U.strdup(c->cred.c_str());
    if (*cred == nullptr)
        return SEC_NOMEM;
    *len = static_cast<int>(c->cred.size());
    return SEC_OK;
}

int setCred(sec_ctx *ctx, char *cred, int len)
{
    Ctx *c = ctxOf(ctx);
    if (c == nullptr || c->server || c->phase != 0 || cred == nullptr || len <= 0)
        return SEC_BAD_ARGS;
    // A terminator counted in len is dropped here; left in, it would fail the hex check of the
    // MAC.
    std::string text(cred, strnlen(cred, static_cast<size_t>(len)));
    ParsedCred p;
    if (!parseCredential(text, p)) {
        wipe(text);
        return SEC_BAD_ARGS;
    }
    // Judged by the client's own clock, which spares a round trip; the server judges again by its
    // own.
    if (expired(p.expiry)) {
        wipe(text);
        return SEC_CRED_EXPIRED;
    }
    c->cred = text;
    c->user = p.user;
    c->haveCred = true;
    wipe(text);
    return SEC_OK;
}

int failReason(sec_ctx *ctx, int *reason)
{
    Ctx *c = ctxOf(ctx);
    if (c == nullptr)
        return SEC_BAD_ARGS;
    *reason = c->reason;
    return SEC_OK;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int sec_plugin_initialize_ext(
    int version, sec_plugin_utils *utils, char *param, sec_plugin_table *table)
{
    if (utils == nullptr || table == nullptr)
        return SEC_BAD_ARGS;
    U = *utils;
    if (param != nullptr && param[0] != '\0') {
        // The >= leaves room for the terminator that the strcpy below writes.
        if (std::strlen(param) >= sizeof(userFile))
            return SEC_BAD_PARAM;
        // Opened only to report an unusable file at load time; look-ups open it again.
        int fd = openUserFile(param);
        if (fd < 0)
            return SEC_BAD_PARAM;
        close(fd);
        std::strcpy(userFile, param);
    } else {
        userFile[0] = '\0';
    }
    table->name = U.strdup("sec_kiv_default");
    table->close = pluginClose;
    table->client_initialize = clientInitialize;
    table->client_start = clientStart;
    table->client_step = clientStep;
    table->client_finalize = dropCtx;
    table->server_initialize = serverInitialize;
    table->server_start = serverStart;
    table->server_step = serverStep;
    table->server_finalize = dropCtx;
    table->local_username = localUsername;
    table->remote_username = remoteUsername;
    table->get_cred = getCred;
    table->set_cred = setCred;
    table->failreason = failReason;
    table->version = 1;
    return SEC_OK;
}
