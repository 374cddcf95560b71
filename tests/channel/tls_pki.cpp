/*
 * Creates throw-away certificates and keys through OpenSSL, saves them in a temporary directory,
 * and supplies the loopback and TLS peers that tests connect to. Both CAs are issued before the
 * leaves, which are signed with CA keys still in memory; the parameter strings afterwards refer
 * only to the saved files. A loopback peer runs a callback on one accepted socket in its own
 * thread, and the TLS server puts its handshake inside that callback. Its results are read only
 * after that thread has been joined. Setup steps checked through must throw on failure.
 */
#include "tests/channel/tls_pki.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <stdexcept>

#include "channel/ssl.h"
#include "foundation/libsyslog.h"

namespace kivtest {

namespace {

void must(bool ok, const char *what)
{
    if (!ok)
        throw std::runtime_error(std::string("test PKI: ") + what);
}

void addExt(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // X509_add_ext stores a copy, so ext still has to be freed here; position -1 appends it.
    must(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, "extension");
    X509_EXTENSION_free(ext);
}

struct Issued {
    EVP_PKEY *key;
    X509 *cert;
};

// A certificate for a fresh P-256 key; self-signed when issuer is null.
Issued issue(const std::string &cn, const Issued *issuer, bool ca, long serial)
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    must(key != nullptr, "key");
    X509 *x = X509_new();
    must(x != nullptr, "certificate");
    // The version field counts from zero: 2 means X.509 v3, the version that permits extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    // Validity is relative to the current time, from one hour ago to 604800 seconds ahead, so a
    // small clock difference does not make the certificate not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 7 * 86400);
    X509_set_pubkey(x, key);
    X509_NAME *name = X509_get_subject_name(x);
    must(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char *>(cn.data()),
                                    static_cast<int>(cn.size()), -1, 0)
             == 1,
         "name");
    // Without an issuer the certificate is its own signer, so its subject must already be filled
    // in when the issuer name is copied from it.
    X509 *signer = issuer != nullptr ? issuer->cert : x;
    X509_set_issuer_name(x, X509_get_subject_name(signer));
    if (ca) {
        addExt(x, signer, NID_basic_constraints, "critical,CA:TRUE");
        addExt(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExt(x, signer, NID_basic_constraints, "CA:FALSE");
    }
    // Signing comes last because the signature covers every field and extension set above.
    // X509_sign returns the signature length, hence the test for a positive value.
    must(X509_sign(x, issuer != nullptr ? issuer->key : key, EVP_sha256()) > 0, "sign");
    // The caller owns both objects and gives them back through release.
    return {key, x};
}

void save(const TempDir &dir, const std::string &name, const Issued &it)
{
    FILE *f = fopen(dir.file(name + ".pem").c_str(), "w");
    must(f != nullptr && PEM_write_X509(f, it.cert) == 1, "write certificate");
    fclose(f);
    f = fopen(dir.file(name + ".key").c_str(), "w");
    // The null cipher writes the key unencrypted, so loading it needs no passphrase.
    must(f != nullptr && PEM_write_PrivateKey(f, it.key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
         "write key");
    fclose(f);
    f = fopen(dir.file(name + ".der").c_str(), "w");
    must(f != nullptr && i2d_X509_fp(f, it.cert) == 1, "write DER certificate");
    fclose(f);
    f = fopen(dir.file(name + ".key.der").c_str(), "w");
    must(f != nullptr && i2d_PrivateKey_fp(f, it.key) == 1, "write DER key");
    fclose(f);
}

void release(Issued &it)
{
    X509_free(it.cert);
    EVP_PKEY_free(it.key);
}

}  // namespace

TestPki::TestPki()
{
    Issued ca = issue("kiv test CA", nullptr, true, 1);
    Issued foreignCa = issue("kiv foreign CA", nullptr, true, 1);
    save(dir_, "ca", ca);
    save(dir_, "foreign-ca", foreignCa);

    // Leaves signed by ca take 10 to 13 in the loop and 14 for nulname, so no serial repeats under
    // that issuer, whose own certificate has 1.
    long serial = 10;
    for (const char *cn : {"hostA", "srvA", "node1.a", "client1"}) {
        Issued leaf = issue(cn, &ca, false, serial++);
        save(dir_, cn, leaf);
        release(leaf);
    }
    // The explicit length keeps the embedded NUL: 5 characters, the NUL and 5 more make 11.
    // Building the string from the literal alone would stop at "hostA".
    Issued nul = issue(std::string("hostA\0.evil", 11), &ca, false, serial++);
    save(dir_, "nulname", nul);
    release(nul);
    // The common name equals that of the good hostA certificate, so only checking the chain tells
    // the two apart.
    Issued foreign = issue("hostA", &foreignCa, false, 2);
    save(dir_, "foreign-hostA", foreign);
    release(foreign);

    // A CA directory as the library looks it up: <subject hash>.0 links.
    must(mkdir(caPath().c_str(), 0700) == 0, "capath");
    char link[32];
    // The link name is the subject hash as eight hex digits plus ".0", for example 0012ab34.0,
    // which is how OpenSSL searches a CA directory.
    snprintf(link, sizeof(link), "%08lx.0", X509_NAME_hash_ex(X509_get_subject_name(ca.cert),
                                                               nullptr, nullptr, nullptr));
    must(symlink(caFile().c_str(), (caPath() + "/" + link).c_str()) == 0, "capath link");
    release(ca);
    release(foreignCa);
}

const TestPki &TestPki::get()
{
    // Initialisation of a local static is thread-safe and happens once; if the constructor throws,
    // the next call tries again.
    static const TestPki pki;
    return pki;
}

std::string TestPki::serverParam(const std::string &name, const std::string &extra) const
{
    std::string s = "SSL[CERTIFICATE=" + cert(name) + ",PRIVATE_KEY=" + key(name);
    if (!extra.empty())
        s += "," + extra;
    return s + "]";
}

std::string TestPki::clientParam(const std::string &extra) const
{
    std::string s = "SSL[CAFILE=" + caFile();
    if (!extra.empty())
        s += "," + extra;
    return s + "]";
}

LoopbackPeer::LoopbackPeer(std::function<void(int fd)> serve)
{
    listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
    must(listenFd_ >= 0, "socket");
    addr_.sin_family = AF_INET;
    addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below, so tests
    // running in parallel do not collide.
    addr_.sin_port = 0;
    must(bind(listenFd_, reinterpret_cast<struct sockaddr *>(&addr_), sizeof(addr_)) == 0, "bind");
    must(listen(listenFd_, 4) == 0, "listen");
    socklen_t len = sizeof(addr_);
    getsockname(listenFd_, reinterpret_cast<struct sockaddr *>(&addr_), &len);
    port_ = ntohs(addr_.sin_port);
    // The thread starts after listen has succeeded and the port is known. A client may therefore
    // connect as soon as the constructor returns, even before accept runs, because the connection
    // waits in the backlog.
    thread_ = std::thread([this, serve = std::move(serve)] {
        // The test's peer may write to a client that already gave up; the signal
        // that raises stays pending on this thread and goes with it.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        int fd = accept(listenFd_, nullptr, nullptr);
        if (fd < 0)
            return;
        serve(fd);
        close(fd);
    });
}

void LoopbackPeer::join()
{
    // After the first join the thread is no longer joinable, so repeated calls return at once.
    if (thread_.joinable())
        thread_.join();
}

LoopbackPeer::~LoopbackPeer()
{
    // A peer still waiting in accept is released by a connection of our own.
    if (thread_.joinable()) {
        // If the peer has already accepted someone, this connection just stays in the backlog and
        // the join waits for serve to return.
        int fd = connectLoopback(port_);
        thread_.join();
        if (fd >= 0)
            close(fd);
    }
    // Closed only after the thread has ended, since accept uses this descriptor.
    close(listenFd_);
}

int connectLoopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// Members are initialised in declaration order, with peer_ last, so the context and both result
// fields exist before the thread can touch them.
TlsServer::TlsServer(const std::string &param, std::function<void(SSL *)> serve)
    : ctx_(chanSSLinit(param.c_str(), 1)),
      peer_([this, serve = std::move(serve)](int fd) {
          SSL *ssl = ctx_ != nullptr ? acceptTls(ctx_.get(), fd) : nullptr;
          accepted_ = ssl != nullptr;
          // OpenSSL keeps its error queue per thread, so the reason must be taken here; the test's
          // thread would find nothing.
          if (ssl == nullptr)
              reason_ = ERR_GET_REASON(ERR_peek_error());
          if (ssl != nullptr && serve)
              serve(ssl);
          // One call sends our close_notify without waiting for the peer's. The socket itself is
          // closed by LoopbackPeer, as SSL_set_fd leaves its ownership outside the SSL object.
          if (ssl != nullptr)
              SSL_shutdown(ssl);
          SSL_free(ssl);
          ERR_clear_error();
      })
{
}

bool TlsServer::accepted()
{
    peer_.join();
    return accepted_;
}

int TlsServer::reason()
{
    // Joining first makes the value final; it stays 0 when the handshake succeeded.
    peer_.join();
    return reason_;
}

LogCapture::LogCapture()
{
    // The member cap_ is constructed before this body runs, so the capture exists before the log
    // is opened.
    dak_openlog("wub", nullptr, 1, "LOG_DEBUG");
}

LogCapture::~LogCapture()
{
    if (open_)
        dak_closelog();
}

std::string LogCapture::take()
{
    // The log is closed before the text is collected, and clearing open_ keeps the destructor or a
    // second take from closing it again.
    if (open_)
        dak_closelog();
    open_ = false;
    return cap_.take();
}

SSL *acceptTls(SSL_CTX *ctx, int fd)
{
    SSL *ssl = SSL_new(ctx);
    if (ssl == nullptr)
        return nullptr;
    SSL_set_fd(ssl, fd);
    // Only 1 means a completed handshake. On failure the error queue is left as it is, so
    // TlsServer can still read the reason from it.
    if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        return nullptr;
    }
    return ssl;
}

SSL_CTX *tls11OnlyClient()
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    // Security level 0, or the library itself would not offer TLS 1.1 at all
    // and the server would never see the attempt.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT@SECLEVEL=0");
    // Equal minimum and maximum leave TLS 1.1 as the sole version on offer.
    SSL_CTX_set_min_proto_version(ctx, TLS1_1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return ctx;
}

}  // namespace kivtest
