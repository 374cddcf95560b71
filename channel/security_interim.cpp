// Interim: the authentication exchange, data protection and TLS are not built yet.
// Until they are, nothing can switch a channel to authentication (flags 0x2) or to
// TLS (secType 1): every entry point here refuses. The start-up checks fail, so a
// configuration with authentication entries makes _chanInit_ fail; every TLS call
// fails with library error 86 ("SSL API failed"). The real modules replace this
// file and security_interim.h.
#include <openssl/ssl.h>

#include "channel/channel.h"
#include "client/liberr.h"

namespace {
int tlsFails()
{
    dak_errno = 86;
    return -1;
}
}  // namespace

extern "C" {

int ReadToken(chanRecord *ch)
{
    if (ch != nullptr)
        ch->pollFlags = CHAN_POLL_FAILED;
    return -1;
}

int WriteToken(chanRecord *ch)
{
    if (ch != nullptr)
        ch->pollFlags = CHAN_POLL_FAILED;
    return -1;
}

int doAuthentication(chanRecord *ch)
{
    return 1;
}

int dataWrap(chanRecord *ch, chanBuffer *buf)
{
    return -1;
}

int dataUnwrap(chanRecord *ch, chanBuffer *buf)
{
    return -1;
}

int _AuthClientInit_(const char *plugin, const char *param, char **pluginFile,
                     const char *clientPrincipal, const char *serverPrincipal)
{
    if (pluginFile != nullptr)
        *pluginFile = nullptr;
    return -1;
}

int _AuthServerInit_(const char *plugin, const char *param, char **pluginFile,
                     const char *clientPrincipal, const char *serverPrincipal)
{
    if (pluginFile != nullptr)
        *pluginFile = nullptr;
    return -1;
}

int sec_client_finalize(sec_ctx **ctx)
{
    return 8;
}

int sec_server_finalize(sec_ctx **ctx)
{
    return 8;
}

int sslchanasyncread(chanRecord *ch)
{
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

int chanSSLAccept(chanRecord *ch)
{
    return tlsFails();
}

int chanSSLConnectAsync(chanRecord *ch)
{
    return tlsFails();
}

chanRecord *_chanSSLOpen_(const struct sockaddr *addr, int timeoutMs, const char *param,
                          SSL_CTX **ctx, const char *host, const char *peerNames)
{
    tlsFails();
    return nullptr;
}

chanRecord *_chanSSLOpenAsync_(const struct sockaddr *addr, int timeoutMs, SSL_CTX **ctx,
                               void (*callback)(chanRecord *ch, int ok), const char *param,
                               const char *host, const char *peerNames)
{
    tlsFails();
    return nullptr;
}

}  // extern "C"
