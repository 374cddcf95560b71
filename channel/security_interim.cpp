// Interim: TLS on channels is not built yet. Until it is, nothing can switch a
// channel to TLS (secType 1): every TLS call fails with library error 86 ("SSL API
// failed"). The TLS module replaces this file.
#include <openssl/ssl.h>

#include "channel/channel.h"
#include "client/liberr.h"

namespace {
// Gives the TLS calls here one way to fail. Functions with an int result pass its -1 on, those
// with a pointer result drop it and return null; the empty thread hooks and the two release
// functions don't use it.
int tlsFails()
{
    dak_errno = 86;
    return -1;
}
}  // namespace

extern "C" {

int sslchanasyncread(chanRecord *ch)
{
    // The failure is also marked on the record, where it outlasts the return value; a null record
    // gets only the error number.
    if (ch != nullptr)
        ch->pollFlags = CHAN_POLL_FAILED;
    return tlsFails();
}

int sslchanasyncwrite(chanRecord *ch, int all)
{
    if (ch != nullptr)
        ch->pollFlags = CHAN_POLL_FAILED;
    return tlsFails();
}

int hqy_getsubparam(const char *param, const void *meta, const char *key, char *value, int size)
{
    // Leaves an empty string, so a caller that ignores the result reads no uninitialised bytes;
    // size 0 has no room even for the terminator.
    if (value != nullptr && size > 0)
        value[0] = '\0';
    return tlsFails();
}

int hqy_getTsVerify(const char *value, const char *host, tsVerify *out)
{
    return tlsFails();
}

int validateInput(const char *start, const char *end)
{
    return tlsFails();
}

SSL_CTX *chanSSLinit(const char *param, int server)
{
    tlsFails();
    return nullptr;
}

int sslServerAuth(SSL *ssl, const char *param, const char *host, const char *peerNames)
{
    return tlsFails();
}

int chanSSLAccept(chanRecord *ch)
{
    return tlsFails();
}

int chanSSLConnectAsync(chanRecord *ch)
{
    return tlsFails();
}

int chanSSLConnect(SSL_CTX *ctx, SSL **out, const char *param, const char *host,
                   const char *peerNames, int sock, int timeoutMs)
{
    // A caller that cleans up through *out after the failure then holds null, which SSL_free
    // ignores.
    if (out != nullptr)
        *out = nullptr;
    return tlsFails();
}

chanRecord *_chanSSLOpen_(const struct sockaddr *addr, int timeoutMs, const char *param,
                          SSL_CTX **ctx, const char *host, const char *peerNames)
{
    tlsFails();
    return nullptr;
}

// The callback is never called and *ctx stays as passed; the null result and dak_errno are the
// only report.
chanRecord *_chanSSLOpenAsync_(const struct sockaddr *addr, int timeoutMs, SSL_CTX **ctx,
                               void (*callback)(chanRecord *ch, int ok), const char *param,
                               const char *host, const char *peerNames)
{
    tlsFails();
    return nullptr;
}

int sslwriteblock(SSL *ssl, char *buf, int n)
{
    return tlsFails();
}

int sslreadblock(SSL *ssl, char *buf, int n)
{
    return tlsFails();
}

int sslchanblock(SSL *ssl)
{
    return tlsFails();
}

int sslchanunblock(SSL *ssl)
{
    return tlsFails();
}

void ssl_thread_setup(void) {}

void pthreads_locking_callback(int mode, int type, const char *file, int line) {}

void thread_cleanup(void) {}

// Unlike the calls above, this does real work; null is a no-op.
void chan_SSL_free(SSL *ssl)
{
    SSL_free(ssl);
}

void chan_SSL_CTX_free(SSL_CTX *ctx)
{
    SSL_CTX_free(ctx);
}

}  // extern "C"
