// The cluster configuration file kiv.conf: KEY=value lines read into a caller's key
// table (an environment variable of the same name overriding the file), and the
// rewriting of one key in place. Failures leave the library error number set:
// 1 bad arguments, 2 no memory, 31 the file cannot be opened, 41 a malformed line.
#pragma once

#include <string>

extern "C" {

// One key of a table; a table ends with an entry whose name is null. The name is the
// caller's; the value is owned by the table (null while the key was not found).
// A name may appear in several entries: each receives the value.
struct kivconf_param {
    const char *name;
    char *value;
};

// readkivconf (result ignored), then _setConfEnvs_. Always 0.
int initkivenv(const char *path, struct kivconf_param *table);

// Fills the table from the file at path (the default path when null, or when path
// cannot be opened). Every value must be null on entry. 0 once the end of the file
// is reached, -1 on failure with the library error number set; after a memory
// failure no value of the file is kept.
int readkivconf(const char *path, struct kivconf_param *table);

// Replaces the value of every entry whose name is set in the environment (also to
// the empty string), as kiv::confEnv allows: a set-id process keeps the file's
// values. 0, or -1 with library error 1 (no table) or 2 (no memory; the entries
// before it are already replaced).
int _setConfEnvs_(struct kivconf_param *table);

// Frees every value and sets it to null; returns the table.
struct kivconf_param *_freeValues_(struct kivconf_param *table);

// Splits one logical line into key and value; both buffers hold at least the
// line's length plus one. 0, or -1 with library error 1 or 41.
int _parseKeyValue_(const char *line, char *key, char *value);

// Gives every entry named key a copy of value. 0, or -1 with library error 1 or 2.
int _setKeyValue_(struct kivconf_param *table, const char *key, const char *value);

// kiv.conf in $KIV_ENVDIR, else in $KIV_CONFDIR (each when set and the file exists),
// else in /etc; in a set-id process always /etc (kiv::dirEnv). A new string the
// caller frees; null when memory runs out.
char *_getKivConfFilePath(void);

// Rewrites every KEY= line of the file as KEY="v1 v2 ... " (each value followed by
// one blank), appending one when there is none; with count below 1 or no values the
// key's lines are removed. The result of saferename, or -1 with the file untouched.
int setkivconfparam(const char *path, const char *key, int count, char **values);

}

namespace kiv {

// The value of the configuration key name in the environment, or null when it is
// unset. A process whose real and effective user or group ids differ, or that the
// system started set-id, takes no key from the environment at all: whoever started
// it must not choose the master, ports, plug-ins or files it uses. Every reader of a
// kiv.conf key's environment override goes through here.
const char *confEnv(const char *name);

// The value of the directory variable name in the environment (KIV_ENVDIR,
// KIV_CONFDIR, KIV_LIBDIR and the like) under the same rule as confEnv: null in a
// set-id process. Every reader of a directory variable goes through here.
const char *dirEnv(const char *name);

// The plug-in directory: KIV_LIBDIR read as every kiv.conf key is (the environment
// first, within what dirEnv allows, then the default kiv.conf). Empty when neither
// sets it. The library error number is left as it was.
std::string pluginDirectory();

// The file a plug-in loader opens for name. A name holding "/" is a path the caller
// built from its own configured directory and is taken as given; a bare name is
// looked up in pluginDirectory() only, never on the system loader's search path.
// Empty when a bare name meets no plug-in directory.
std::string pluginFile(const char *name);

}  // namespace kiv
