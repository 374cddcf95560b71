// The controller configuration file kivsc_conf.xml: one element per key under the
// root ServiceControllerConfiguration, read once at start-up into the context.
#pragma once

#include "controller/server/wub.h"

extern "C" {

// Reads confDir/kivsc_conf.xml into ctx. 0, or -1 for a file that cannot be read
// or parsed, a wrong root and a missing, zero or negative WUB_PORT; every other bad
// value is repaired with a warning.
int loadWUBConf(wub_t *ctx, const char *confDir);

// Takes ownership of text (may be null) and returns it with its first ${NAME}
// replaced by the value of the kiv.conf key NAME (get_key); unchanged when there is
// no complete reference or the key has no value.
char *wub_glob(char *text);

}  // extern "C"

namespace kiv::sd {

// TMPDIR when it names an existing directory, else "/tmp"; a new string.
char *getTempDir_();

}  // namespace kiv::sd
