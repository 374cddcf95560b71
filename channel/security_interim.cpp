// Interim: the authentication exchange and data protection are not built yet.
// Until they are, nothing can switch a channel to authentication (flags 0x2):
// every entry point here refuses. The start-up checks fail, so a configuration
// with authentication entries makes _chanInit_ fail. The real modules replace
// this file and security_interim.h.
#include "channel/channel.h"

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

}  // extern "C"
