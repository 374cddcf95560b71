/*
 * Reads name=value settings from a configuration file into a caller's table, lets environment
 * variables override them, and rewrites one setting in a file. A read takes each line through the
 * parser and then the setter, which fills the rows of that name; the environment pass runs
 * afterwards, so its values win. A table ends at the row with a null name and owns its values as
 * heap strings, which must be null before a read and are released by _freeValues_. Plug-in paths
 * are resolved through the same passes on a small table of their own.
 */
#include "foundation/kivconf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/liberr.h"
#include "foundation/conf.h"
#include "foundation/libthread.h"
#include "foundation/tmpfile.h"

namespace {

constexpr size_t kDefaultPathSize = 256;
constexpr size_t kRewritePathSize = 1024;
constexpr size_t kKeyLineSize = 1024;

// A fixed set, so parsing does not change with the locale as isspace could.
inline bool isWhite(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Grows a buffer to hold at least need bytes.
bool ensureSize(char **buf, int *size, int need)
{
    // The extension is passed as the shortfall, not the new size: a buffer of 10 that must hold 25
    // is extended by 15.
    return *size >= need || _extendBuffer_(buf, size, need - *size) == 0;
}

// Replaces the value of one parameter with a copy of value; false, with dak_errno set
// and the old value kept, when memory runs out.
bool setValue(struct kivconf_param *e, const char *value)
{
    char *copy = strdup(value);
    if (copy == nullptr) {
        dak_errno = 2;
        return false;
    }
    free(e->value);
    e->value = copy;
    return true;
}

}  // namespace

namespace kiv {

const char *confEnv(const char *name)
{
    if (name == nullptr)
        return nullptr;
    // secure_getenv answers null in a process the system started set-id; the id
    // check also covers one that changed its effective ids after it started.
    if (getuid() != geteuid() || getgid() != getegid())
        return nullptr;
    return secure_getenv(name);
}

const char *dirEnv(const char *name)
{
    return confEnv(name);
}

// KIV_LIBDIR from the environment, else from the default configuration file, else an empty string.
// dak_errno is put back because a missing file or a malformed line would otherwise change it for a
// caller that only asked for a path.
std::string pluginDirectory()
{
    int saved = dak_errno;
    kivconf_param table[2] = {{"KIV_LIBDIR", nullptr}, {nullptr, nullptr}};
    initkivenv(nullptr, table);
    std::string dir = table[0].value != nullptr ? table[0].value : "";
    _freeValues_(table);
    dak_errno = saved;
    return dir;
}

// An empty result means there is no path to load. Without the check for an empty directory, the
// name "x.so" would become "/x.so" and be sought in the root directory.
std::string pluginFile(const char *name)
{
    if (name == nullptr || *name == '\0')
        return "";
    if (strchr(name, '/') != nullptr)
        return name;
    std::string dir = pluginDirectory();
    if (dir.empty())
        return "";
    return dir + "/" + name;
}

}  // namespace kiv

extern "C" {

// KIV_ENVDIR is tried before KIV_CONFDIR, and the first one whose kiv.conf exists wins. The
// fallback is returned without checking that it exists, so the open must still be tested. The
// caller frees the result, which is null when memory runs out.
char *_getKivConfFilePath(void)
{
    for (const char *var : {"KIV_ENVDIR", "KIV_CONFDIR"}) {
        const char *dir = kiv::dirEnv(var);
        if (dir == nullptr)
            continue;
        char path[kDefaultPathSize];
        // A candidate that does not fit is skipped: cut short it would name another file.
        int n = snprintf(path, sizeof(path), "%s/kiv.conf", dir);
        if (n < 0 || static_cast<size_t>(n) >= sizeof(path))
            continue;
        struct stat st;
        if (stat(path, &st) == 0)
            return strdup(path);
    }
    return strdup("/etc/kiv.conf");
}

// The key and value buffers must each hold the whole line plus its terminator; they are written
// only once the line is accepted. A=b and A="b c" parse, and A= gives an empty value, while A = b
// and A=b c fail with 41.
int _parseKeyValue_(const char *line, char *key, char *value)
{
    if (line == nullptr || key == nullptr || value == nullptr) {
        dak_errno = 1;
        return -1;
    }
    const char *p = line;
    while (*p != '\0' && isWhite(static_cast<unsigned char>(*p)))
        p++;
    const char *keyStart = p;
    while (*p != '\0' && *p != '=' && !isWhite(static_cast<unsigned char>(*p)))
        p++;
    if (p == keyStart || *p != '=') {
        dak_errno = 41;
        return -1;
    }
    size_t keyLen = static_cast<size_t>(p - keyStart);
    p++;
    if (isWhite(static_cast<unsigned char>(*p))) {
        dak_errno = 41;
        return -1;
    }
    const char *valStart;
    const char *valEnd;
    if (*p == '"') {
        valStart = p + 1;
        valEnd = strchr(valStart, '"');
        if (valEnd == nullptr) {
            // No closing quote: the value runs to the end of the line.
            valEnd = valStart + strlen(valStart);
            p = valEnd;
        } else {
            p = valEnd + 1;
        }
    } else {
        valStart = p;
        while (*p != '\0' && !isWhite(static_cast<unsigned char>(*p)))
            p++;
        valEnd = p;
    }
    // Only white space may follow the value, so A="b"c is refused.
    for (; *p != '\0'; p++) {
        if (!isWhite(static_cast<unsigned char>(*p))) {
            dak_errno = 41;
            return -1;
        }
    }
    memcpy(key, keyStart, keyLen);
    key[keyLen] = '\0';
    size_t valLen = static_cast<size_t>(valEnd - valStart);
    memcpy(value, valStart, valLen);
    value[valLen] = '\0';
    return 0;
}

// Sets every row of that name. A key the table does not list is ignored and counts as success, so
// a file may hold settings meant for other readers.
int _setKeyValue_(struct kivconf_param *table, const char *key, const char *value)
{
    if (table == nullptr || key == nullptr || value == nullptr) {
        dak_errno = 1;
        return -1;
    }
    for (struct kivconf_param *e = table; e->name != nullptr; e++) {
        if (strcmp(e->name, key) == 0 && !setValue(e, value))
            return -1;
    }
    return 0;
}

struct kivconf_param *_freeValues_(struct kivconf_param *table)
{
    if (table == nullptr)
        return nullptr;
    for (struct kivconf_param *e = table; e->name != nullptr; e++) {
        free(e->value);
        e->value = nullptr;
    }
    return table;
}

// The row names double as variable names. An unset variable leaves the row as it was, but one set
// to an empty string replaces the value.
int _setConfEnvs_(struct kivconf_param *table)
{
    if (table == nullptr) {
        dak_errno = 1;
        return -1;
    }
    for (struct kivconf_param *e = table; e->name != nullptr; e++) {
        const char *env = kiv::confEnv(e->name);
        if (env != nullptr && !setValue(e, env))
            return -1;
    }
    return 0;
}

int readkivconf(const char *path, struct kivconf_param *table)
{
    if (table == nullptr) {
        dak_errno = 1;
        return -1;
    }
    for (struct kivconf_param *e = table; e->name != nullptr; e++) {
        if (e->value != nullptr) {
            dak_errno = 1;
            return -1;
        }
    }

    // A given path that cannot be opened falls back to the default file, just as a null path does.
    FILE *fp = path ? fopen(path, "r") : nullptr;
    if (fp == nullptr) {
        char *def = _getKivConfFilePath();
        if (def == nullptr) {
            dak_errno = 2;
            return -1;
        }
        fp = fopen(def, "r");
        free(def);
        if (fp == nullptr) {
            dak_errno = 31;
            return -1;
        }
    }

    char *line = nullptr;
    int lineSize = 0;
    char *key = nullptr;
    int keySize = 0;
    char *value = nullptr;
    int valueSize = 0;
    int lineNum = 0;
    int rc = 0;
    for (;;) {
        char *l = _getNextLineC_r(fp, &lineNum, 1, &line, &lineSize);
        if (l == nullptr) {
            // Anything but the end of the file is a failure of the reader.
            if (!feof(fp)) {
                dak_errno = 2;
                rc = -1;
            }
            break;
        }
        // Neither part can be longer than the line, so this size meets the parser's precondition.
        int need = static_cast<int>(strlen(l)) + 1;
        if (!ensureSize(&key, &keySize, need) || !ensureSize(&value, &valueSize, need)) {
            dak_errno = 2;
            rc = -1;
            break;
        }
        // A malformed line is skipped without failing the read, yet leaves dak_errno at 41, so
        // success must be judged by the return value.
        if (_parseKeyValue_(l, key, value) != 0)
            continue;
        if (_setKeyValue_(table, key, value) != 0) {
            dak_errno = 2;
            rc = -1;
            break;
        }
    }
    // A failed read leaves no partial settings: every value is null again.
    if (rc != 0)
        _freeValues_(table);
    fclose(fp);
    free(line);
    free(key);
    free(value);
    return rc;
}

// Both results are dropped on purpose of the fixed return of 0: environment values apply even when
// no file could be read, and a setting found nowhere shows as a null value.
int initkivenv(const char *path, struct kivconf_param *table)
{
    if (table != nullptr) {
        readkivconf(path, table);
        _setConfEnvs_(table);
    }
    return 0;
}

// The new file is written beside the old one and renamed over it, so a failure at
// any point before the rename leaves the old file as it was. Values and keys the
// reader could not give back unchanged are refused rather than written.
int setkivconfparam(const char *path, const char *key, int count, char **values)
{
    if (path == nullptr || key == nullptr || *key == '\0' || strpbrk(key, "=# \t\n\v\f\r") != nullptr) {
        dak_errno = 1;
        return -1;
    }
    // Without values the call removes the key: matching lines are dropped and nothing is appended.
    const bool writeKey = count >= 1 && values != nullptr;
    std::string keyLine;
    if (writeKey) {
        keyLine = key;
        keyLine += "=\"";
        for (int i = 0; i < count; i++) {
            if (values[i] == nullptr || strpbrk(values[i], "\"\\\n#") != nullptr) {
                dak_errno = 1;
                return -1;
            }
            // Each value is followed by a space, the last one too: key K with values a and b gives
            // K="a b ", and the reader returns that trailing space.
            keyLine += values[i];
            keyLine += ' ';
        }
        keyLine += "\"\n";
        if (keyLine.size() + 1 > kKeyLineSize) {
            dak_errno = 1;
            return -1;
        }
    }

    char tmpPath[kRewritePathSize];
    int n = snprintf(tmpPath, sizeof(tmpPath), "%s.tmp", path);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(tmpPath)) {
        dak_errno = 1;
        return -1;
    }

    FILE *in = fopen(path, "r");
    if (in == nullptr)
        return -1;
    struct stat st;
    if (fstat(fileno(in), &st) != 0) {
        fclose(in);
        return -1;
    }
    mode_t mode = st.st_mode & 07777;
    // A stale temporary file goes; anything else standing there fails the rewrite.
    int fd = kiv::createTmpFile(tmpPath, mode);
    if (fd < 0) {
        fclose(in);
        return -1;
    }
    fchmod(fd, mode);  // the umask must not narrow the old file's mode
    // On success the stream owns the descriptor, so only the failure branch closes it directly.
    FILE *out = fdopen(fd, "w");
    if (out == nullptr) {
        close(fd);
        unlink(tmpPath);
        fclose(in);
        return -1;
    }

    const size_t keyLen = strlen(key);
    char *buf = nullptr;
    size_t cap = 0;
    ssize_t len;
    bool found = false;
    bool endsInNewline = true;
    while ((len = getline(&buf, &cap, in)) >= 0) {
        const char *eq = static_cast<const char *>(memchr(buf, '=', static_cast<size_t>(len)));
        // The key must start the line and touch the "=": for AB, the line AB=1 matches but ABC=1
        // does not. Every match is rewritten, so a later duplicate cannot bring back the old
        // value.
        bool isKeyLine = eq != nullptr && static_cast<size_t>(eq - buf) == keyLen && memcmp(buf, key, keyLen) == 0;
        if (isKeyLine) {
            found = true;
            if (writeKey) {
                fputs(keyLine.c_str(), out);
                endsInNewline = true;
            }
            continue;
        }
        fwrite(buf, 1, static_cast<size_t>(len), out);
        endsInNewline = len > 0 && buf[len - 1] == '\n';
    }
    free(buf);
    // getline also returns -1 when it fails, even for lack of memory, so only reaching the end of
    // the file proves the copy is complete.
    bool readFailed = ferror(in) || !feof(in);
    fclose(in);
    if (!found && writeKey) {
        // An appended line must not run on from a last line without a newline.
        if (!endsInNewline)
            fputc('\n', out);
        fputs(keyLine.c_str(), out);
    }
    // Single writes go unchecked because the stream remembers an error; the flush and the close
    // catch what was still buffered.
    bool writeFailed = fflush(out) != 0 || ferror(out);
    if (fclose(out) != 0)
        writeFailed = true;
    if (readFailed || writeFailed) {
        unlink(tmpPath);
        return -1;
    }
    return saferename(tmpPath, path);
}

}  // extern "C"
