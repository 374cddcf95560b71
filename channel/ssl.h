// TLS on channels and on blocking client connections, through OpenSSL.
//
// A TLS endpoint is described by a parameter string
//   SSL[KEY=value,KEY=value,...]
// whose keys are those of SSLparams (a shortened key such as CERT names
// CERTIFICATE). A value runs to the next comma or closing bracket and so holds
// neither. Contexts are built from it with chanSSLinit; the TLS library is set up
// once per process on the first call.
//
// Every context negotiates TLS 1.2 or later. A client always verifies the
// server's certificate against CAFILE/CAPATH and fails the handshake when it does
// not verify; SERVER_AUTH other than empty or "NONE" adds a check of the name the
// certificate carries (sslServerAuth). On a server, SERVER_AUTH other than empty
// or "NONE" requires a client certificate that verifies and carries the name.
//
// Library error numbers: 2 no memory, 26 socket failure, 27 time-out, 84 the
// peer's certificate name was refused, 85 configuration error, 86 TLS failure.
#pragma once

#include <sys/socket.h>

extern "C" {

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
struct chanRecord;

// The prefix of a parameter string and its allowed keys (null-terminated).
typedef struct subParamMeta {
    const char *prefix;
    const char *const *keys;
} subParamMeta;

// "CERTIFICATE", "PRIVATE_KEY", "SERVER_AUTH", "CAFILE", "CAPATH", "FILETYPE",
// "CIPHER", "MATCH_NAME", null.
extern const char *const SSLparams[];
// Prefix "SSL" (matched without regard to case) and SSLparams.
extern const subParamMeta SSLMeta;

// What a SERVER_AUTH value requires of the peer's certificate for one host.
typedef struct tsVerify {
    int mode;  // 0 no name check, 1 a peer host name, 2 the name below
    char name[1024];
} tsVerify;

// The value of key in the parameter string, into value (size bytes, always
// terminated; empty when the key is absent or the string is null). With meta the
// string must start with its prefix and "[", and every key up to the one asked
// for must be an allowed one; a null key checks the whole string. 0, or -1 for a
// malformed string, a key not allowed, or a value that does not fit.
int hqy_getsubparam(const char *param, const subParamMeta *meta, const char *key, char *value,
                    int size);

// Resolves a SERVER_AUTH value ("NONE", "HOST", or "{default}host{name}...") for
// the own host name. An entry names the own host when it equals it, or when the
// own host continues after it with a dot; with MATCH_NAME=Y in the environment
// only equality counts. With host and out both null only the syntax is checked.
// 0, or -1 when the value is malformed or no name applies.
int hqy_getTsVerify(const char *value, const char *host, tsVerify *out);

// -1 when the text from start up to (not including) end holds a brace, else 0.
int validateInput(const char *start, const char *end);

// A new TLS context from the parameter string (server non-zero: a server
// context), owned by the caller; null with the library error number set.
SSL_CTX *chanSSLinit(const char *param, int server);

// The check of the peer's certificate after a handshake: 0 accepted, -1 refused.
// host is the name under which SERVER_AUTH is resolved; peerNames the peer's host
// names, separated by white space (used by "HOST").
int sslServerAuth(SSL *ssl, const char *param, const char *host, const char *peerNames);

// One non-blocking step of the server or client handshake of a channel; 0 when
// finished or waiting (sslFlags say which), -1 on failure.
int chanSSLAccept(struct chanRecord *ch);
int chanSSLConnectAsync(struct chanRecord *ch);

// The client handshake on a connected socket within timeoutMs (0 or less: no
// limit, blocking). 0 with the new connection in *out (the caller frees it with
// chan_SSL_free), or -1 with the library error number set.
int chanSSLConnect(SSL_CTX *ctx, SSL **out, const char *param, const char *host,
                   const char *peerNames, int sock, int timeoutMs);

// A TLS client channel of the table, connected and verified (state 1); a client
// context is built into *ctx from param when *ctx is null and left to the
// caller. Null on failure.
struct chanRecord *_chanSSLOpen_(const struct sockaddr *addr, int timeoutMs, const char *param,
                                 SSL_CTX **ctx, const char *host, const char *peerNames);
// As _chanSSLOpen_, but returns at once a channel in state 2 whose connect and
// handshake the poll pass runs, ending in the callback.
struct chanRecord *_chanSSLOpenAsync_(const struct sockaddr *addr, int timeoutMs, SSL_CTX **ctx,
                                      void (*callback)(struct chanRecord *ch, int ok),
                                      const char *param, const char *host,
                                      const char *peerNames);

// Blocking write of all n bytes and blocking read of exactly n bytes over a TLS
// connection (switched to blocking use first); n, or -1.
int sslwriteblock(SSL *ssl, char *buf, int n);
int sslreadblock(SSL *ssl, char *buf, int n);

// Switch a connection and its socket to blocking or non-blocking use (partial
// writes and moving write buffers only in non-blocking use); its socket, or -1.
int sslchanblock(SSL *ssl);
int sslchanunblock(SSL *ssl);

// One mutex per lock the TLS library reports, and the callback that takes them.
// The library in use manages its own locking, so the callback is never installed.
void ssl_thread_setup(void);
void pthreads_locking_callback(int mode, int type, const char *file, int line);
void thread_cleanup(void);

// Free a connection or a context; null is ignored. A connection whose handshake
// completed and that has not failed first sends its close_notify (kiv::sslClose).
void chan_SSL_free(SSL *ssl);
void chan_SSL_CTX_free(SSL_CTX *ctx);

}  // extern "C"

namespace kiv {

// Attaches a connection to a socket through a socket layer whose writes never
// raise SIGPIPE; false when the library cannot.
bool sslAttach(SSL *ssl, int sock);

// Frees a connection. With notify, a connection whose handshake completed, that
// has met no fatal error and whose socket is neither reset nor hung up first sends
// one close_notify: a single non-blocking attempt that neither waits for the peer's
// nor for a full socket buffer, so the peer can tell an orderly end from a cut
// connection. A failed connection is freed without a word.
void sslClose(SSL *ssl, bool notify);

// Number of mutexes ssl_thread_setup made (0 before it, or after thread_cleanup).
int sslLockCount();

}  // namespace kiv
