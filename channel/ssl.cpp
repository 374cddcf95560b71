// TLS on channels: the parameter string and SERVER_AUTH grammar, contexts, the
// peer-name check, blocking client handshakes and blocking reads and writes.
#include "channel/ssl.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <rpc/xdr.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "channel/chan_internal.h"
#include "channel/channel.h"
#include "foundation/libstate.h"
#include "foundation/liberr.h"
#include "foundation/libsyslog.h"
#include "foundation/libthread.h"
#include "nameservice/sockaddr.h"

extern "C" {

const char *const SSLparams[] = {"CERTIFICATE", "PRIVATE_KEY", "SERVER_AUTH", "CAFILE",
                                 "CAPATH",      "FILETYPE",    "CIPHER",      "MATCH_NAME",
                                 nullptr};

const subParamMeta SSLMeta = {"SSL", SSLparams};

}  // extern "C"

namespace {

constexpr int kVerifyRequired = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;

// Authenticated suites only: no anonymous key exchange, no null encryption.
constexpr const char *kDefaultCiphers = "HIGH:!aNULL:!eNULL";

// Once-per-process set-up of the TLS library.
std::atomic<int> SSLinit{0};
int sslMutexCreated = 0;
pthread_mutex_t ssl_mutex;

// One mutex per lock the TLS library reports.
pthread_mutex_t *lock_cs = nullptr;
int lockCount = 0;

int fail(int err)
{
    dak_errno = err;
    return -1;
}

bool yes(const char *s)
{
    return s != nullptr && strcasecmp(s, "Y") == 0;
}

// The own host is named by an entry when it is the entry itself, or the entry
// followed by a dot and more labels; never by a plain prefix.
bool entryNamesHost(std::string_view entry, const char *host, bool exact)
{
    std::string_view h(host);
    if (h == entry)
        return true;
    return !exact && h.size() > entry.size() && h.substr(0, entry.size()) == entry
        && h[entry.size()] == '.';
}

// hqy_getTsVerify with the MATCH_NAME switch given by the caller.
int tsVerifyResolve(const char *value, const char *host, tsVerify *out, bool exact)
{
    if (value == nullptr)
        return -1;
    if (out != nullptr) {
        out->mode = 0;
        out->name[0] = '\0';
    }
    if (strcasecmp(value, "NONE") == 0)
        return 0;
    if (strcasecmp(value, "HOST") == 0) {
        if (out != nullptr)
            out->mode = 1;
        return 0;
    }

    const bool checking = host == nullptr && out == nullptr;
    const char *p = value;
    bool haveDefault = false;
    if (*p == '{') {
        const char *close = strchr(p + 1, '}');
        if (close == nullptr)
            return -1;
        if (checking && validateInput(p + 1, close) != 0)
            return -1;
        size_t len = static_cast<size_t>(close - (p + 1));
        // An empty default names nothing a certificate could carry.
        if (len == 0 || len > 1022)
            return -1;
        if (out != nullptr) {
            memcpy(out->name, p + 1, len);
            out->name[len] = '\0';
        }
        haveDefault = true;
        p = close + 1;
    }

    const char *open;
    while ((open = strchr(p, '{')) != nullptr) {
        std::string_view entryHost(p, static_cast<size_t>(open - p));
        if (entryHost.empty())
            return -1;
        if (checking && validateInput(p, open) != 0)
            return -1;
        const char *close = strchr(open + 1, '}');
        if (host != nullptr && entryNamesHost(entryHost, host, exact)) {
            if (close == nullptr)
                return -1;
            size_t len = static_cast<size_t>(close - (open + 1));
            if (len == 0 || len >= 1024)
                return -1;
            if (out != nullptr) {
                memcpy(out->name, open + 1, len);
                out->name[len] = '\0';
                out->mode = 2;
            }
            return 0;
        }
        if (close == nullptr || close == open + 1)
            return -1;
        if (checking && validateInput(open + 1, close) != 0)
            return -1;
        p = close + 1;
    }

    if (checking)
        return *p == '\0' ? 0 : -1;
    if (!haveDefault)
        return -1;
    if (out != nullptr)
        out->mode = 2;
    return 0;
}

}  // namespace

namespace kiv {

int sslLockCount()
{
    return lockCount;
}

}  // namespace kiv

namespace {

std::string tlsErrorText(unsigned long e)
{
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    return buf;
}

// The first entry of the calling thread's TLS error queue as text, taken off the
// queue; the system error when the queue is empty.
std::string takeTlsError()
{
    unsigned long e = ERR_get_error();
    if (e != 0)
        return tlsErrorText(e);
    return errno != 0 ? strerror(errno) : "no further information";
}

// The first common name of the certificate's subject, when it is plain text of
// 1 to 256 characters. A name with an embedded NUL is refused: compared as a C
// string it would pass for its own prefix.
bool commonName(X509 *cert, std::string &out)
{
    X509_NAME *subject = X509_get_subject_name(cert);
    int idx = subject != nullptr ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
    if (idx < 0)
        return false;
    ASN1_STRING *data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx));
    unsigned char *utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, data);
    if (len < 0)
        return false;
    bool ok = len > 0 && len <= 256 && memchr(utf8, 0, static_cast<size_t>(len)) == nullptr;
    if (ok)
        out.assign(reinterpret_cast<char *>(utf8), static_cast<size_t>(len));
    OPENSSL_free(utf8);
    return ok;
}

std::string_view firstLabel(std::string_view s)
{
    return s.substr(0, s.find('.'));
}

bool sameNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A peer host name against the certificate's common name: equal ignoring case,
// or a short name on either side equal to the other's first label.
bool peerNameMatches(std::string_view peer, std::string_view cn)
{
    if (sameNoCase(peer, cn))
        return true;
    if (peer.find('.') == std::string_view::npos && sameNoCase(peer, firstLabel(cn)))
        return true;
    return cn.find('.') == std::string_view::npos && sameNoCase(cn, firstLabel(peer));
}

// A socket BIO whose writes never raise SIGPIPE: a peer that went away fails the
// write like any other socket error instead of ending the process.
int noSigpipeWrite(BIO *b, const char *in, int n)
{
    int fd = -1;
    BIO_get_fd(b, &fd);
    errno = 0;
    int r = static_cast<int>(send(fd, in, static_cast<size_t>(n), MSG_NOSIGNAL));
    BIO_clear_retry_flags(b);
    if (r <= 0 && BIO_sock_should_retry(r))
        BIO_set_retry_write(b);
    return r;
}

BIO_METHOD *socketMethod()
{
    static BIO_METHOD *method = [] {
        const BIO_METHOD *base = BIO_s_socket();
        BIO_METHOD *m = BIO_meth_new(BIO_TYPE_SOCKET, "socket, no SIGPIPE");
        if (m == nullptr)
            return m;
        BIO_meth_set_write(m, noSigpipeWrite);
        BIO_meth_set_read(m, BIO_meth_get_read(base));
        BIO_meth_set_puts(m, BIO_meth_get_puts(base));
        BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
        BIO_meth_set_create(m, BIO_meth_get_create(base));
        BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
        return m;
    }();
    return method;
}

}  // namespace

namespace kiv {

bool sslAttach(SSL *ssl, int sock)
{
    BIO_METHOD *m = socketMethod();
    BIO *bio = m != nullptr ? BIO_new(m) : nullptr;
    if (bio == nullptr)
        return false;
    BIO_set_fd(bio, sock, BIO_NOCLOSE);
    SSL_set_bio(ssl, bio, bio);
    return true;
}

namespace {

// Whether our close_notify may go out now: the connection is established and
// sound, and its socket can take the alert at once.
bool mayNotify(SSL *ssl, int fd)
{
    if (!SSL_is_init_finished(ssl) || (SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN) != 0)
        return false;
    struct pollfd p = {fd, POLLOUT, 0};
    if (poll(&p, 1, 0) != 1)
        return false;
    return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0 && (p.revents & POLLOUT) != 0;
}

}  // namespace

void sslClose(SSL *ssl, bool notify)
{
    if (ssl == nullptr)
        return;
    int fd = SSL_get_fd(ssl);
    if (notify && fd >= 0 && mayNotify(ssl, fd)) {
        // A blocking socket (a client connection) is made non-blocking for the one
        // attempt, and put back: the socket stays the caller's.
        int fl = fcntl(fd, F_GETFL);
        bool blocking = fl >= 0 && (fl & O_NONBLOCK) == 0;
        if (blocking)
            fcntl(fd, F_SETFL, fl | O_NONBLOCK);
        ERR_clear_error();
        SSL_shutdown(ssl);
        ERR_clear_error();
        // Bytes the peer sent that nobody will read (TLS 1.3 session tickets, say)
        // would make the close of the socket a reset, which can overtake the alert
        // and destroy it at the peer; what has already arrived is dropped here.
        char sink[4096];
        for (int i = 0; i < 16 && recv(fd, sink, sizeof(sink), MSG_DONTWAIT) > 0; i++) {
        }
        if (blocking)
            fcntl(fd, F_SETFL, fl);
    }
    SSL_free(ssl);
}

}  // namespace kiv

extern "C" {

int hqy_getsubparam(const char *param, const subParamMeta *meta, const char *key, char *value,
                    int size)
{
    if (value != nullptr && size > 0)
        value[0] = '\0';
    if (param == nullptr)
        return 0;
    if (key != nullptr && (value == nullptr || size < 1))
        return -1;

    if (meta != nullptr) {
        size_t plen = strlen(meta->prefix);
        if (strlen(param) <= plen || strncasecmp(param, meta->prefix, plen) != 0
            || param[plen] != '[')
            return -1;
    }
    const char *p = strchr(param, '[');
    if (p == nullptr)
        return -1;
    p++;

    for (;;) {
        const char *eq = strchr(p, '=');
        if (*p == '=' || eq == nullptr)
            return -1;
        std::string_view pairKey(p, static_cast<size_t>(eq - p));
        // A key running over a separator is a pair without a value.
        if (pairKey.find_first_of(",]") != std::string_view::npos)
            return -1;
        const char *v = eq + 1;
        const char *end = v + strcspn(v, ",]");
        if (*end == '\0')
            return -1;

        if (key != nullptr && strncmp(pairKey.data(), key, pairKey.size()) == 0
            && strlen(key) >= pairKey.size()) {
            size_t len = static_cast<size_t>(end - v);
            if (len >= static_cast<size_t>(size))
                return -1;
            memcpy(value, v, len);
            value[len] = '\0';
            return 0;
        }
        if (meta != nullptr) {
            bool allowed = false;
            for (const char *const *k = meta->keys; *k != nullptr && !allowed; k++)
                allowed = strlen(*k) >= pairKey.size()
                       && strncmp(pairKey.data(), *k, pairKey.size()) == 0;
            if (!allowed)
                return -1;
        }
        if (*end == ']')
            return 0;
        p = end + 1;
    }
}

int hqy_getTsVerify(const char *value, const char *host, tsVerify *out)
{
    return tsVerifyResolve(value, host, out, yes(getenv("MATCH_NAME")));
}

int validateInput(const char *start, const char *end)
{
    if (start == nullptr || end == nullptr || end < start)
        return -1;
    for (const char *c = start; c < end; c++)
        if (*c == '{' || *c == '}')
            return -1;
    return 0;
}

void ssl_thread_setup(void)
{
    if (lock_cs != nullptr)
        return;
    int n = CRYPTO_num_locks();
    lock_cs = static_cast<pthread_mutex_t *>(calloc(static_cast<size_t>(n), sizeof(pthread_mutex_t)));
    if (lock_cs == nullptr)
        return;
    for (int i = 0; i < n; i++)
        pthread_mutex_init(&lock_cs[i], nullptr);
    lockCount = n;
    // The library in use locks for itself and takes no callback.
}

void pthreads_locking_callback(int mode, int type, const char *file, int line)
{
    if (lock_cs == nullptr || type < 0 || type >= lockCount)
        return;
    if (mode & CRYPTO_LOCK)
        pthread_mutex_lock(&lock_cs[type]);
    else
        pthread_mutex_unlock(&lock_cs[type]);
}

void thread_cleanup(void)
{
    if (lock_cs == nullptr)
        return;
    for (int i = 0; i < lockCount; i++)
        pthread_mutex_destroy(&lock_cs[i]);
    free(lock_cs);
    lock_cs = nullptr;
    lockCount = 0;
}

SSL_CTX *chanSSLinit(const char *param, int server)
{
    if (!SSLinit.load(std::memory_order_acquire)) {
        bool locked = dak_threadsafe(&sslMutexCreated, &ssl_mutex) != 0;
        if (locked)
            dak_mutex_lock(&ssl_mutex);
        if (!SSLinit.load(std::memory_order_relaxed)) {
            OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                             nullptr);
            ssl_thread_setup();
            time_t t = time(nullptr);
            RAND_add(&t, sizeof(t), 0.0);
            SSLinit.store(1, std::memory_order_release);
        }
        if (locked)
            dak_mutex_unlock(&ssl_mutex);
    }

    SSL_CTX *ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (ctx == nullptr) {
        fail(2);
        return nullptr;
    }
    char value[1024];
    char cafile[1024];
    char capath[1024];
    int fileType = SSL_FILETYPE_PEM;
    int err = 0;

    auto get = [&](const char *key, char *buf) {
        return hqy_getsubparam(param, &SSLMeta, key, buf, sizeof(value)) == 0;
    };

    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
        err = 86;
        goto fail;
    }

    if (!get("CIPHER", value)) {
        err = 85;
        goto fail;
    }
    if (value[0] != '\0') {
        if (SSL_CTX_set_cipher_list(ctx, value) != 1) {
            err = 85;
            goto fail;
        }
    } else if (SSL_CTX_set_cipher_list(ctx, kDefaultCiphers) != 1) {
        err = 86;
        goto fail;
    }

    if (!get("FILETYPE", value)) {
        err = 85;
        goto fail;
    }
    if (strcmp(value, "ASN1") == 0) {
        fileType = SSL_FILETYPE_ASN1;
    } else if (value[0] != '\0' && strcmp(value, "PEM") != 0) {
        err = 85;
        goto fail;
    }

    if (!get("CERTIFICATE", value)) {
        err = 85;
        goto fail;
    }
    if (value[0] != '\0' && SSL_CTX_use_certificate_file(ctx, value, fileType) != 1) {
        err = 85;
        goto fail;
    }
    if (!get("PRIVATE_KEY", value)) {
        err = 85;
        goto fail;
    }
    if (value[0] != '\0' && SSL_CTX_use_PrivateKey_file(ctx, value, fileType) != 1) {
        err = 85;
        goto fail;
    }

    if (!get("CAFILE", cafile) || !get("CAPATH", capath)) {
        err = 85;
        goto fail;
    }
    if ((cafile[0] != '\0' || capath[0] != '\0')
        && SSL_CTX_load_verify_locations(ctx, cafile[0] != '\0' ? cafile : nullptr,
                                         capath[0] != '\0' ? capath : nullptr)
               != 1) {
        err = 85;
        goto fail;
    }

    if (!get("SERVER_AUTH", value)) {
        err = 85;
        goto fail;
    }
    {
        const bool none = value[0] == '\0' || strcasecmp(value, "NONE") == 0;
        if (!none && hqy_getTsVerify(value, nullptr, nullptr) != 0) {
            err = 85;
            goto fail;
        }
        if (!server) {
            // The server's certificate is verified whatever SERVER_AUTH says, so a
            // client needs something to verify it against.
            if (cafile[0] == '\0' && capath[0] == '\0') {
                err = 85;
                goto fail;
            }
            SSL_CTX_set_verify(ctx, none ? SSL_VERIFY_PEER : kVerifyRequired, nullptr);
        } else if (!none) {
            if (cafile[0] == '\0' && capath[0] != '\0') {
                dak_syslog(LOG_ERR,
                           "%s:The CAPATH setting is not supported for SSL communication "
                           "between DAKKD and VUX. Do not include the CAPATH setting in the "
                           "kiv.conf file when configuring SSL between DAKKD and VUX.",
                           "chanSSLinit");
                err = 85;
                goto fail;
            }
            SSL_CTX_set_verify(ctx, kVerifyRequired, nullptr);
            if (cafile[0] != '\0') {
                STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(cafile);
                if (names == nullptr) {
                    err = 85;
                    goto fail;
                }
                SSL_CTX_set_client_CA_list(ctx, names);
            }
        }
    }

    if (server && SSL_CTX_set_dh_auto(ctx, 1) != 1) {
        err = 2;
        goto fail;
    }
    ERR_clear_error();
    return ctx;

fail:
    ERR_clear_error();
    SSL_CTX_free(ctx);
    dak_errno = err;
    return nullptr;
}

int sslServerAuth(SSL *ssl, const char *param, const char *host, const char *peerNames)
{
    if (ssl == nullptr)
        return -1;
    if (SSL_get_verify_mode(ssl) != kVerifyRequired)
        return 0;

    char value[1024];
    if (hqy_getsubparam(param, &SSLMeta, "MATCH_NAME", value, sizeof(value)) != 0)
        return -1;
    // The string's switch goes to the check directly; the environment is only
    // read, since other threads read it at the same time.
    bool exact = yes(value) || yes(getenv("MATCH_NAME"));
    if (hqy_getsubparam(param, &SSLMeta, "SERVER_AUTH", value, sizeof(value)) != 0)
        return -1;
    tsVerify tv;
    if (tsVerifyResolve(value, host, &tv, exact) != 0)
        return -1;

    if (SSL_get_verify_result(ssl) != X509_V_OK)
        return -1;
    X509 *cert = SSL_get1_peer_certificate(ssl);
    if (cert == nullptr)
        return -1;
    std::string cn;
    bool haveCn = commonName(cert, cn);
    X509_free(cert);

    static constexpr const char *kMismatch =
        "The SERVER_AUTH value specified in the kiv.conf file does not match value "
        "specified in the certificate.";
    switch (tv.mode) {
    case 1: {
        if (peerNames == nullptr || peerNames[0] == '\0') {
            dak_syslog(LOG_ERR,
                       "The peer host name is not provided. The sslServerAuth function will "
                       "exit.");
            return -1;
        }
        std::string_view names(peerNames);
        constexpr const char *kSpace = " \t\r\n\f\v";
        for (size_t pos = names.find_first_not_of(kSpace); haveCn && pos != names.npos;) {
            size_t end = names.find_first_of(kSpace, pos);
            std::string_view word = names.substr(pos, end == names.npos ? names.npos : end - pos);
            if (peerNameMatches(word, cn))
                return 0;
            pos = end == names.npos ? end : names.find_first_not_of(kSpace, end);
        }
        dak_syslog(LOG_ERR, "%s", kMismatch);
        return -1;
    }
    case 2:
        if (haveCn && cn == tv.name)
            return 0;
        dak_syslog(LOG_ERR, "%s", kMismatch);
        return -1;
    default:
        return 0;
    }
}

int chanSSLConnect(SSL_CTX *ctx, SSL **out, const char *param, const char *host,
                   const char *peerNames, int sock, int timeoutMs)
{
    if (out != nullptr)
        *out = nullptr;
    if (ctx == nullptr || out == nullptr || sock < 0)
        return fail(1);

    int fl = fcntl(sock, F_GETFL);
    if (fl >= 0)
        fcntl(sock, F_SETFL, timeoutMs > 0 ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK));

    SSL *ssl = SSL_new(ctx);
    if (ssl == nullptr)
        return fail(2);
    int err = 0;
    int remaining = timeoutMs;
    if (!kiv::sslAttach(ssl, sock)) {
        err = 86;
    } else {
        for (;;) {
            ERR_clear_error();
            int r = SSL_connect(ssl);
            int verdict = SSL_get_error(ssl, r);
            if (verdict == SSL_ERROR_NONE) {
                if (sslServerAuth(ssl, param, host, peerNames) != 0) {
                    err = 84;
                    break;
                }
                *out = ssl;
                return 0;
            }
            if (verdict != SSL_ERROR_WANT_READ && verdict != SSL_ERROR_WANT_WRITE) {
                err = 86;
                break;
            }
            struct pollfd p = {sock, POLLIN, 0};
            if (verdict == SSL_ERROR_WANT_WRITE)
                p.events |= POLLOUT;
            long long waitStart = kiv::chan::monotonicMs();
            int pr = poll(&p, 1, timeoutMs > 0 ? remaining : -1);
            if ((pr < 0 && errno != EINTR) || (pr > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)))) {
                err = 26;
                break;
            }
            if (timeoutMs > 0) {
                remaining -= static_cast<int>(kiv::chan::monotonicMs() - waitStart);
                if (pr == 0 || remaining <= 0) {
                    err = 27;
                    break;
                }
            }
        }
    }
    ERR_clear_error();
    SSL_free(ssl);
    return fail(err);
}

int sslchanblock(SSL *ssl)
{
    int fd = ssl != nullptr ? SSL_get_fd(ssl) : -1;
    if (fd < 0)
        return -1;
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0)
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    SSL_clear_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_mode(ssl, SSL_MODE_AUTO_RETRY);
    return fd;
}

int sslchanunblock(SSL *ssl)
{
    int fd = ssl != nullptr ? SSL_get_fd(ssl) : -1;
    if (fd < 0)
        return -1;
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0)
        fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_clear_mode(ssl, SSL_MODE_AUTO_RETRY);
    return fd;
}

extern "C++" {
namespace {

// Moves exactly n bytes in blocking mode through one TLS operation (SSL_write or
// SSL_read); n, or -1 at the first failure.
template <class Op>
int sslBlockIo(SSL *ssl, char *buf, int n, Op op)
{
    if (n <= 0)
        return n;
    if (ssl == nullptr || buf == nullptr || sslchanblock(ssl) < 0)
        return -1;
    for (int done = 0; done < n;) {
        ERR_clear_error();
        int k = op(ssl, buf + done, n - done);
        if (SSL_get_error(ssl, k) != SSL_ERROR_NONE) {
            ERR_clear_error();
            return -1;
        }
        done += k;
    }
    return n;
}

}  // namespace
}  // extern "C++"

int sslwriteblock(SSL *ssl, char *buf, int n)
{
    return sslBlockIo(ssl, buf, n, [](SSL *s, char *b, int k) { return SSL_write(s, b, k); });
}

int sslreadblock(SSL *ssl, char *buf, int n)
{
    return sslBlockIo(ssl, buf, n, [](SSL *s, char *b, int k) { return SSL_read(s, b, k); });
}

void chan_SSL_free(SSL *ssl)
{
    kiv::sslClose(ssl, true);
}

void chan_SSL_CTX_free(SSL_CTX *ctx)
{
    SSL_CTX_free(ctx);
}

}  // extern "C"

namespace {

char *copyOrNull(const char *s, bool *failed)
{
    if (s == nullptr)
        return nullptr;
    char *c = strdup(s);
    if (c == nullptr)
        *failed = true;
    return c;
}

using kiv::chan::decodeHeader;

// Whether a whole message on recv is one the reader delivers: a consistent frame
// whose operation the owner's check accepts. A refused header stays on recv as a
// 28-byte "whole" buffer until the owner closes the channel; it must never pass.
bool deliverable(const chanBuffer *b)
{
    struct header h;
    if (b->length < DAK_HEADER_LEN || !decodeHeader(b->data, &h))
        return false;
    if (h.length < 0 || h.length > CHAN_MAX_BODY || b->length - DAK_HEADER_LEN != h.length)
        return false;
    int (*check)(struct header *) = kiv::chan::state().prm.opCheck;
    return check == nullptr || check(&h) != 0;
}

// Gives back what a failed open took: its client port, its socket, its record.
void dropOpen(chanRecord *ch, int sock)
{
    int e = errno;
    if (sock >= 0)
        kiv::chan::dropClientSocket(sock);
    memset(&ch->peer, 0, sizeof(ch->peer));
    kiv::chan::giveBack(ch);
    errno = e;
}

// One step of a non-blocking handshake through op (SSL_accept or SSL_connect). Done,
// the peer check decides; waiting, sslFlags tells on what (wantRead or wantWrite);
// failed in the TLS library, failed() logs it and -1 comes back.
int handshakeStep(chanRecord *ch, int (*op)(SSL *), int wantRead, int wantWrite,
                  void (*failed)())
{
    if (ch == nullptr || ch->ssl == nullptr)
        return fail(1);
    auto *ssl = static_cast<SSL *>(ch->ssl);
    ERR_clear_error();
    int r = op(ssl);
    switch (SSL_get_error(ssl, r)) {
    case SSL_ERROR_NONE:
        if (sslServerAuth(ssl, ch->sslParam, ch->sslLocalName, ch->sslPeerName) != 0)
            return fail(84);
        ch->sslFlags = 0;
        return 0;
    case SSL_ERROR_WANT_READ:
        ch->sslFlags = wantRead;
        return 0;
    case SSL_ERROR_WANT_WRITE:
        ch->sslFlags = wantWrite;
        return 0;
    default:
        failed();
        return -1;
    }
}

}  // namespace

extern "C" {

int chanSSLAccept(chanRecord *ch)
{
    return handshakeStep(ch, SSL_accept, 0x03, 0x05, [] {
        dak_syslog(LOG_ERR, "chanSSLAccept: SSL_accept() failed (%s)", takeTlsError().c_str());
        ERR_clear_error();
    });
}

int chanSSLConnectAsync(chanRecord *ch)
{
    return handshakeStep(ch, SSL_connect, 0x22, 0x24, [] {
        constexpr const char *kLine = "The OpenSSL API SSL_connect() could not complete the SSL "
                                      "handshake to connect with SSL (%s).";
        dak_syslog(LOG_ERR, kLine, takeTlsError().c_str());
        unsigned long e;
        while ((e = ERR_get_error()) != 0)
            dak_syslog(LOG_ERR, kLine, tlsErrorText(e).c_str());
    });
}

chanRecord *_chanSSLOpen_(const struct sockaddr *addr, int timeoutMs, const char *param,
                          SSL_CTX **ctx, const char *host, const char *peerNames)
{
    if (addr == nullptr || sockaddr_size(addr) <= 0)
        return nullptr;
    if (ctx == nullptr) {
        fail(1);
        return nullptr;
    }
    if (*ctx == nullptr && (*ctx = chanSSLinit(param, 0)) == nullptr)
        return nullptr;

    int s = -1;
    chanRecord *ch = kiv::chan::startOpen(addr, &s, __func__);
    if (ch == nullptr)
        return nullptr;
    char w[64];
    chanwho(addr, w);
    if (_chanConnect_(s, addr, timeoutMs) < 0) {
        CHAN_LOG(LOG_DEBUG, "%s: failed to connect to peer %s %m", w);
        dropOpen(ch, s);
        return nullptr;
    }
    SSL *ssl = nullptr;
    if (chanSSLConnect(*ctx, &ssl, param, host, peerNames, s, timeoutMs) != 0) {
        CHAN_LOG(LOG_DEBUG, "%s: failed to ssl connect to peer %s %m", w);
        dropOpen(ch, s);
        return nullptr;
    }

    kiv::chan::fillOpened(ch, s, addr, 1);
    ch->state = CHAN_OPEN;
    ch->sslParam = nullptr;
    ch->ssl = ssl;
    sslchanunblock(ssl);
    sockfd_setkeepalive(s);
    listenque(kiv::chan::state().active, ch);
    return ch;
}

chanRecord *_chanSSLOpenAsync_(const struct sockaddr *addr, int timeoutMs, SSL_CTX **ctx,
                               void (*callback)(chanRecord *ch, int ok), const char *param,
                               const char *host, const char *peerNames)
{
    bool noMemory = false;
    char *copy = copyOrNull(param, &noMemory);
    if (noMemory) {
        fail(2);
        return nullptr;
    }
    if (ctx == nullptr) {
        free(copy);
        fail(1);
        return nullptr;
    }
    if (*ctx == nullptr)
        *ctx = chanSSLinit(copy, 0);
    if (*ctx == nullptr || addr == nullptr || sockaddr_size(addr) <= 0) {
        free(copy);
        return nullptr;
    }

    int s = -1;
    chanRecord *ch = kiv::chan::startOpen(addr, &s, __func__);
    if (ch == nullptr) {
        free(copy);
        return nullptr;
    }
    SSL *ssl = nullptr;
    char *local = nullptr;
    char *peers = nullptr;
    if (_chanConnectAsync_(s, addr) < 0) {
        char w[64];
        chanwho(addr, w);
        CHAN_LOG(LOG_DEBUG, "%s: failed to connect to peer %s %m", w);
        goto fail;
    }
    if ((ssl = SSL_new(*ctx)) == nullptr) {
        dak_errno = 2;
        goto fail;
    }
    if (!kiv::sslAttach(ssl, s)) {
        dak_errno = 86;
        goto fail;
    }
    local = copyOrNull(host, &noMemory);
    peers = copyOrNull(peerNames, &noMemory);
    if (noMemory) {
        dak_errno = 2;
        goto fail;
    }

    kiv::chan::fillOpened(ch, s, addr, 1);
    ch->state = CHAN_CONNECTING;
    ch->sslFlags = 0x20;
    ch->connectCallback = callback;
    sslchanunblock(ssl);
    ch->sslParam = copy;
    ch->ssl = ssl;
    ch->sslLocalName = local;
    ch->sslPeerName = peers;
    kiv::chan::setDeadline(ch, timeoutMs);
    listenque(kiv::chan::state().active, ch);
    return ch;

fail:
    SSL_free(ssl);
    free(local);
    free(peers);
    free(copy);
    dropOpen(ch, s);
    return nullptr;
}

int sslchanasyncread(chanRecord *ch)
{
    if (ch == nullptr || ch->ssl == nullptr)
        return -1;
    auto *ssl = static_cast<SSL *>(ch->ssl);
    chanBuffer *b = ch->recv->count > 0 ? reinterpret_cast<chanBuffer *>(ch->recv->forw) : nullptr;
    if (b == nullptr) {
        b = static_cast<chanBuffer *>(calloc(1, sizeof(chanBuffer)));
        if (b == nullptr) {
            ch->pollFlags = CHAN_POLL_FAILED;
            return -1;
        }
        listpush(ch->recv, b);
    }
    if (b->length == 0) {
        b->data = static_cast<char *>(calloc(1, DAK_HEADER_LEN));
        if (b->data == nullptr) {
            ch->pollFlags = CHAN_POLL_FAILED;
            return -1;
        }
        b->position = 0;
        b->length = DAK_HEADER_LEN;
        kiv::chan::noteRecvAlloc(ch, DAK_HEADER_LEN);
    }
    // A whole message still waits for its owner: nothing is read over it.
    if (b->position == b->length) {
        ch->pollFlags = deliverable(b) ? CHAN_POLL_READY : CHAN_POLL_FAILED;
        return 0;
    }
    // A bounded connection is read on within the pass up to a step, record after
    // record; any other takes one record a call.
    const bool stepped = kiv::chan::bounded(ch) != nullptr;
    long long stepLeft = kiv::chan::kReadStep;
    bool took = false;
    for (;;) {
        // A body fills what it was given before more is given to it.
        if (kiv::chan::roomLeft(ch, b) == 0 && !kiv::chan::makeRoom(ch, b))
            return 0;
        int want = kiv::chan::roomLeft(ch, b);
        if (stepped)
            want = static_cast<int>(std::min<long long>(want, stepLeft));
        ERR_clear_error();
        int r = SSL_read(ssl, b->data + b->position, want);
        ch->sslFlags &= ~(0x08 | 0x02);
        const int err = SSL_get_error(ssl, r);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            ch->sslFlags |= err == SSL_ERROR_WANT_READ ? 0x02 : 0x08;
            // No plaintext came of it. While part of a record is in, a request has
            // begun to arrive all the same and its time runs; a record that ended
            // without plaintext (a key update, an empty record) began nothing, and
            // the buffer begun for its header goes.
            kiv::chan::noteRecord(ch, SSL_has_pending(ssl) != 0);
            kiv::chan::dropUnread(ch);
            kiv::chan::noteStepEnded(ch, false);
            return took ? 0 : -1;
        }
        if (err != SSL_ERROR_NONE) {
            ERR_clear_error();
            ch->pollFlags = CHAN_POLL_FAILED;
            return -1;
        }
        b->position += r;
        stepLeft -= r;
        took = true;

        if (b->length == DAK_HEADER_LEN && b->position == DAK_HEADER_LEN) {
            struct header h;
            // A negative or oversized body length is as undecodable as a short header.
            if (!decodeHeader(b->data, &h) || h.length < 0 || h.length > CHAN_MAX_BODY) {
                CHAN_LOG(LOG_ERR, "%s: failed decode header from %s %m", ch->who);
                ch->pollFlags = CHAN_POLL_FAILED;
                return -1;
            }
            if (kiv::chan::bodyRefused(__func__, ch, &h) || kiv::chan::operationRefused(__func__, ch, &h))
                return -1;
            if (h.length != 0 && !kiv::chan::growBody(ch, b, h.length)) {
                ch->pollFlags = CHAN_POLL_FAILED;
                return -1;
            }
        }
        kiv::chan::noteTakenIn(ch, b);
        if (b->position == b->length) {
            ch->pollFlags = CHAN_POLL_READY;
            return 0;
        }
        if (!stepped || stepLeft <= 0)
            break;
    }
    // The step ended with the message not whole: what of it waits already is read
    // on by the next pass.
    int inSocket = 0;
    const bool more = SSL_pending(ssl) > 0 || SSL_has_pending(ssl) != 0
                      || (ioctl(ch->sock, FIONREAD, &inSocket) == 0 && inSocket > 0);
    kiv::chan::noteStepEnded(ch, more);
    return 0;
}

int sslchanasyncwrite(chanRecord *ch, int all)
{
    if (ch == nullptr || ch->ssl == nullptr)
        return -1;
    auto *ssl = static_cast<SSL *>(ch->ssl);
    for (;;) {
        if (ch->send->count == 0)
            return 0;
        auto *b = reinterpret_cast<chanBuffer *>(ch->send->back);
        BIO *wbio = SSL_get_wbio(ssl);
        const uint64_t sentBefore = wbio != nullptr ? BIO_number_written(wbio) : 0;
        ERR_clear_error();
        int w = SSL_write(ssl, b->data + b->position, b->length - b->position);
        ch->sslFlags &= ~0x10;
        // What went to the socket is progress, whether or not the write got to its
        // end: a buffer larger than the socket takes goes over many passes, and its
        // peer is reading it all along.
        if (wbio != nullptr && BIO_number_written(wbio) > sentBefore)
            kiv::chan::noteSent(ch);
        switch (SSL_get_error(ssl, w)) {
        case SSL_ERROR_NONE:
            b->position += w;
            kiv::chan::noteSent(ch);
            break;
        case SSL_ERROR_WANT_READ:
            ch->sslFlags |= 0x10;
            return 0;
        case SSL_ERROR_WANT_WRITE:
            // The socket took less than the record: its peer has the rest to read.
            kiv::chan::noteBlocked(ch);
            return 0;
        default:
            ERR_clear_error();
            ch->pollFlags = CHAN_POLL_FAILED;
            return -1;
        }
        bool whole = b->position >= b->length;
        if (whole) {
            listrm(ch->send, b);
            kiv::chan::noteUnqueued(ch, b->length);
            _chanFreeBuf_(b);
        }
        if (!all || !whole || ch->send->count == 0)
            return 0;
    }
}

}  // extern "C"
