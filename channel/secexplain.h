// Security explanations: plug-in names compared without their library extension,
// the principals a channel hands its plug-in, and the explanation and debug texts
// that turn a security result code into a log line. Principals are always shown
// with their "${host}" marker removed.
#pragma once

#include "channel/channel.h"

extern "C" {

// 1 when the names are equal once a trailing ".so" or ".dll" is ignored on each.
int isEqualPlugin(const char *a, const char *b);

// Cuts a trailing ".so" or ".dll" off name in place; returns name.
char *stripoutFileExtension(char *name);

// For id 1 (client) or 2 (server): a new copy of that principal of the channel's
// callbacks with its marker removed; null for any other id or no principal.
char *_chanGetNameFromCallback_(int id, chanRecord *ch);

// Write the explanation or the debug text of a result code into buf (size bytes,
// zeroed first; codes without a text leave it empty). Both return 0.
int parseErrorMsg(char *buf, int size, int code, const char *first, const char *second,
                  const char *plugin);
int parseDebugMsg(char *buf, int size, int code, const char *first, const char *second,
                  const char *plugin);

}  // extern "C"
