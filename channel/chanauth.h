// Channel authentication: a channel proves its peer's identity in-band, through a
// security plug-in, before it carries any ordinary message. Security tokens travel
// in messages with negative operation codes (CHAN_AUTH_*): one dak_lendata body
// whose payload is the token, with the 64-byte plug-in name block in front of the
// client's first token. Once the exchange succeeds (state 1), every message on the
// channel is data-protected (dataWrap, dataUnwrap).
//
// A channel enters authentication when it is accepted on a listener opened with
// _chanAuthServerSocket_ (its role follows from the peer's first message), opened
// with _chanAuthOpenAsync_ (security client), or handed to _chanAuthRequest_
// (security server: the peer is asked to authenticate). ReadToken, WriteToken and
// doAuthentication are driven by the poll pass; they and _AuthClientInit_ /
// _AuthServerInit_ are declared in channel.h. Everything runs on the poll-loop
// thread and takes no lock.
#pragma once

#include "channel/channel.h"

extern "C" {

// Size of the plug-in name block: a file name zero-padded to 64 bytes (a name of
// exactly 64 characters fills it without a terminator).
#define CHAN_AUTH_NAME_BLOCK 64

// A listening channel whose accepted channels authenticate; the socket or the
// negative result of _chanServerSocket2.
int _chanAuthServerSocket_(int low, int high);

// Starts an asynchronous connect that then authenticates as the security client
// with the named plug-in; null when the connect cannot start or no entry has it.
chanRecord *_chanAuthOpenAsync_(const struct sockaddr *addr, int timeoutMs,
                                void (*callback)(chanRecord *ch, int ok), void *unused1,
                                void *unused2, const char *plugin);

// Makes an open channel the security server and asks its peer to authenticate
// with the named plug-in. 0, or -1.
int _chanAuthRequest_(chanRecord *ch, const char *plugin);

// One step of the client or the server side: 9 success, 12 continue, else failed.
int doClientAuthentication(chanRecord *ch, char *token, int len);
int doServerAuthentication(chanRecord *ch, char *token, int len);

// Frames a token (behind a name block when one is given) as one message with the
// given negative operation and queues it on authSend. 0, or -1.
int PackToken(chanRecord *ch, const char *token, int len, const char *nameBlock, int operation);

// Decodes an authentication message: its operation and a new copy of its payload
// (the caller frees it). 0, or -1.
int UnpackToken(chanRecord *ch, chanBuffer *buf, char **token, int *len, int *operation);

// The oldest buffer of authRecv, taken off (null when empty) or only shown.
chanBuffer *_chanAuthDequeue_(chanRecord *ch);
int _chanAuthPeek_(chanRecord *ch, chanBuffer **out);

}  // extern "C"

namespace kiv::chan {

// Wipes and frees every buffer of an authentication list (tokens may carry
// credentials).
void freeAuthBuffers(list_t *list);

}  // namespace kiv::chan
