/*
 * Maps a target host and port to the proxy host and port that stand for it, using proxy.conf in
 * the directory named by KIV_CONFDIR. The first kivns_getProxy_ call reads the file through
 * readproxyconf, which feeds each line from getNextLine to parseProxyValue. The outcome, good or
 * bad, is kept for the life of the process, so later edits of the file have no effect. Both
 * exported calls hold LockedScope while they use the shared array and last error text; the helpers
 * take no lock themselves. Error texts are handed out as heap copies that the receiver frees.
 */
#include "nameservice/proxy.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/liberr.h"
#include "foundation/conf.h"
#include "foundation/kivconf.h"
#include "nameservice/hostfile.h"
#include "nameservice/kivns.h"

namespace kiv::ns {

namespace {

constexpr const char *kBadArgs = "Bad arguments for APIs";
constexpr const char *kNoMemory = "Cannot allocate memory";
constexpr int kArrayStep = 128;
constexpr int kLineStep = 1024;
constexpr size_t kNameMax = 255;
constexpr const char *kWhite = " \t\r\v\f\n";

// State of the locked instance, guarded by its mutex. Accepted entries are never
// freed: the proxy host handed out points into them.
int firstCallStatus = 1;
proxyinfo **proxyInfoArray = nullptr;
int proxyInfoArraySize = 0;
char *lastErrorMessage = nullptr;

// strchr also finds the terminator, so zero is excluded first; otherwise the loops that skip
// blanks would run past the end of the text.
bool white(char c) { return c != '\0' && strchr(kWhite, c) != nullptr; }

void setError(char **err, const char *text)
{
    // The old value of *err is overwritten, not freed, so the slot must not own a string at this
    // point. A null err means the caller wants no text.
    if (err != nullptr)
        *err = text ? strdup(text) : nullptr;
}

// Digits only, no sign, no leading zero, at most INT_MAX: the text "%d" prints back.
bool portValue(const std::string &text, int *out)
{
    // Ten digits are enough for INT_MAX (2147483647) and keep stoll from throwing on overflow.
    // 9999999999 gets past this test and is refused by the comparison below.
    if (text.empty() || text.size() > kNameMax || text.size() > 10)
        return false;
    for (char c : text)
        if (!isdigit(static_cast<unsigned char>(c)))
            return false;
    if (text.size() > 1 && text[0] == '0')
        return false;
    long long v = std::stoll(text);
    if (v > INT_MAX)
        return false;
    *out = static_cast<int>(v);
    return true;
}

// The library error number set by the reader, without disturbing the caller's.
template <typename F>
int withLibraryError(F call, int *code)
{
    int saved = dak_errno;
    // Zeroed first, so a code found after the call was set by that call and is not a leftover.
    dak_errno = 0;
    int failed = call();
    *code = dak_errno;
    dak_errno = saved;
    return failed;
}

}  // namespace

// Frees the two strings but not the record, which the caller frees. The nulled pointers make a
// second call harmless.
void clear_proxyinfo(proxyinfo *p)
{
    if (p == nullptr)
        return;
    free(p->host);
    free(p->proxyHost);
    p->host = nullptr;
    p->proxyHost = nullptr;
}

// Frees the entries and nulls their slots; the array block itself stays with the caller.
void free_proxyinfo_array(proxyinfo **array, int count)
{
    for (int i = 0; array != nullptr && i < count; i++) {
        clear_proxyinfo(array[i]);
        free(array[i]);
        array[i] = nullptr;
    }
}

int extendBuffer(char **buf, int *size, int add, char **err)
{
    setError(err, nullptr);
    int code = 0;
    int rc = withLibraryError([&] { return _extendBuffer_(buf, size, add); }, &code);
    // Code 1 is reported as bad arguments, any other failure as lack of memory.
    if (rc != 0)
        setError(err, code == 1 ? kBadArgs : kNoMemory);
    return rc;
}

char *getNextLine(FILE *fp, int *lineNum, int confFormat, char **buf, int *size, char **err)
{
    setError(err, nullptr);
    if (fp == nullptr || buf == nullptr || size == nullptr) {
        setError(err, kBadArgs);
        return nullptr;
    }
    char *line = nullptr;
    int code = 0;
    withLibraryError(
        [&] {
            line = _getNextLineC_r(fp, lineNum, confFormat, buf, size);
            return line == nullptr;
        },
        &code);
    // Null is returned both at the end of the file and on failure. Only codes 1 and 2 leave a
    // text, so the caller tells the two apart by *err.
    if (line == nullptr && (code == 1 || code == 2))
        setError(err, code == 1 ? kBadArgs : kNoMemory);
    return line;
}

// Takes "proxyhost:low[-high] host:low[-high]" and returns a new entry that the caller must clear
// and free. For example "gw:6000-6002 node1:7000-7002" gives proxy ports 6000 to 6002 for ports
// 7000 to 7002 of node1. On failure it returns null and *err quotes the line or reports lack of
// memory.
proxyinfo *parseProxyValue(const char *line, char **err)
{
    setError(err, nullptr);
    auto bad = [&]() -> proxyinfo * {
        if (err != nullptr) {
            std::string text = std::string("Bad syntax for line <") + (line ? line : "") +
                               "> in proxy.conf, correct it and try again";
            *err = strdup(text.c_str());
        }
        return nullptr;
    };
    if (line == nullptr)
        return bad();
    const char *p = line;
    while (white(*p))
        p++;

    const char *colon = strchr(p, ':');
    if (colon == nullptr || static_cast<size_t>(colon - p) > kNameMax)
        return bad();
    std::string proxyHost(p, colon);
    p = colon + 1;
    size_t n = strcspn(p, "- \t\r\v\f\n");
    // The text ended right after the first port, so the target half is absent.
    if (p[n] == '\0')
        return bad();
    const bool range = p[n] == '-';
    std::string proxyLow(p, n), proxyHigh;
    if (range) {
        const char *q = p + n + 1;
        // Only white space ends the high port, so a second hyphen stays in the text and portValue
        // refuses it later.
        size_t m = strcspn(q, kWhite);
        if (q[m] == '\0')
            return bad();
        proxyHigh.assign(q, m);
        p = q + m;
    } else {
        // A single port is handled as a range of one, which lets the checks below serve both
        // forms.
        proxyHigh = proxyLow;
        p += n;
    }
    while (white(*p))
        p++;

    colon = strchr(p, ':');
    if (colon == nullptr || static_cast<size_t>(colon - p) > kNameMax)
        return bad();
    std::string host(p, colon);
    p = colon + 1;
    n = strcspn(p, "- \t\r\v\f\n");
    std::string low(p, n), high;
    // Both halves must use the same form: "gw:6000 node1:7000-7000" is refused although the widths
    // agree.
    if (range) {
        if (p[n] != '-')
            return bad();
        high = p + n + 1;
        // The line must end with the last port; even a trailing blank makes it bad, here and in
        // the single-port form.
        if (high.find_first_of(kWhite) != std::string::npos)
            return bad();
    } else {
        if (p[n] != '\0')
            return bad();
        high = low;
    }

    int pl = 0, ph = 0, l = 0, h = 0;
    if (!portValue(proxyLow, &pl) || !portValue(proxyHigh, &ph) || !portValue(low, &l) || !portValue(high, &h))
        return bad();
    // Equal widths give every target port exactly one proxy port: 6000-6002 fits 7000-7002 (both
    // span 2) but not 7000-7003. portValue accepts "0", so the lower bound is tested here.
    if (pl < 1 || pl > ph || l < 1 || l > h || ph - pl != h - l)
        return bad();

    auto *e = static_cast<proxyinfo *>(calloc(1, sizeof(proxyinfo)));
    if (e == nullptr) {
        setError(err, kNoMemory);
        return nullptr;
    }
    e->host = strdup(host.c_str());
    e->proxyHost = strdup(proxyHost.c_str());
    // calloc zeroed the record, and free accepts null, so clear_proxyinfo copes with either copy
    // having failed.
    if (e->host == nullptr || e->proxyHost == nullptr) {
        clear_proxyinfo(e);
        free(e);
        setError(err, kNoMemory);
        return nullptr;
    }
    e->lowPort = l;
    e->highPort = h;
    e->proxyLowPort = pl;
    e->proxyHighPort = ph;
    return e;
}

// A directory whose file path would not fit the path buffer gives no file, rather
// than a cut path naming another file.
int readproxyconf(proxyinfo ***array, int *count, char **err)
{
    // Returns 0 with the array untouched when there is no directory or file to read, 0 with the
    // entries when it was read, and -1 when set-up fails or a line is bad.
    setError(err, nullptr);
    const char *dir = kiv::dirEnv("KIV_CONFDIR");
    if (dir == nullptr)
        return 0;
    char path[1024];
    int n = snprintf(path, sizeof(path), "%s/proxy.conf", dir);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(path))
        return 0;
    FILE *f = fopen(path, "r");
    if (f == nullptr)
        return 0;

    int capacity = kArrayStep, used = 0;
    auto **arr = static_cast<proxyinfo **>(calloc(static_cast<size_t>(capacity), sizeof(proxyinfo *)));
    char *buf = nullptr;
    int size = 0;
    if (arr == nullptr || extendBuffer(&buf, &size, kLineStep, err) != 0) {
        free(arr);
        fclose(f);
        // extendBuffer leaves its own text; a failed calloc of the array skips that call and
        // leaves none, so it is supplied here.
        if (err != nullptr && *err == nullptr)
            setError(err, kNoMemory);
        return -1;
    }
    int lineNum = 0;
    const char *line;
    // The loop ends at the end of the file or when the line buffer cannot grow. The latter leaves
    // a text in *err, yet the entries read so far are still returned with 0.
    while ((line = getNextLine(f, &lineNum, 1, &buf, &size, err)) != nullptr) {
        proxyinfo *e = parseProxyValue(line, err);
        // One bad line rejects the whole file, including the good entries before it.
        if (e == nullptr) {
            free(buf);
            fclose(f);
            free_proxyinfo_array(arr, used);
            free(arr);
            return -1;
        }
        // Grows in steps of 128: the 129th entry raises the capacity to 256.
        if (used == capacity) {
            auto **grown = static_cast<proxyinfo **>(
                realloc(arr, sizeof(proxyinfo *) * static_cast<size_t>(capacity + kArrayStep)));
            if (grown == nullptr) {
                // As a line buffer that cannot grow: the entries read so far are used.
                clear_proxyinfo(e);
                free(e);
                setError(err, kNoMemory);
                break;
            }
            arr = grown;
            capacity += kArrayStep;
        }
        arr[used++] = e;
    }
    free(buf);
    fclose(f);
    *array = arr;
    *count = used;
    return 0;
}

}  // namespace kiv::ns

extern "C" {

int kivns_getProxy_(const char *host, int port, char **proxyHost, int *proxyPort, char **errText)
{
    using namespace kiv::ns;
    LockedScope lock;
    if (errText != nullptr)
        *errText = nullptr;
    if (proxyHost != nullptr)
        *proxyHost = nullptr;
    if (proxyPort != nullptr)
        *proxyPort = 0;
    if (host == nullptr || proxyHost == nullptr || proxyPort == nullptr) {
        setError(errText, kBadArgs);
        return -1;
    }
    if (firstCallStatus == 1) {
        char *err = nullptr;
        // The status changes from 1 to 0 or -1 here and never returns to 1, so the file is read
        // once, under the lock.
        firstCallStatus = readproxyconf(&proxyInfoArray, &proxyInfoArraySize, &err);
        // A text can arrive with status 0 too, when memory ran out part-way. It is kept for
        // kivns_getProxyLastError_ while the look-up goes on.
        if (err != nullptr) {
            free(lastErrorMessage);
            lastErrorMessage = err;
        }
    }
    *proxyHost = nullptr;
    *proxyPort = 0;
    // A failed read is not retried; later calls report the same stored text.
    if (firstCallStatus == -1) {
        setError(errText, lastErrorMessage);
        return -1;
    }
    // No file was read, so no proxy applies: success with a null host and port 0. A file without
    // entries does leave an array, and then the search below ends in the not-found error.
    if (proxyInfoArray == nullptr)
        return 0;
    for (int i = 0; i < proxyInfoArraySize; i++) {
        const proxyinfo *e = proxyInfoArray[i];
        // The first entry in file order wins. With target ports 7000-7002 and proxy ports
        // 6000-6002, port 7001 gives 6000 + (7001 - 7000) = 6001.
        if (equalHost_(e->host, host) && e->lowPort <= port && port <= e->highPort) {
            *proxyHost = e->proxyHost;
            *proxyPort = e->proxyLowPort + (port - e->lowPort);
            return 0;
        }
    }
    std::string text = std::string("Cannot find proxy information for <") + host + ":" + std::to_string(port) +
                       ">, check proxy.conf and try again";
    // Only the latest failure is kept. A later successful look-up does not clear it.
    free(lastErrorMessage);
    lastErrorMessage = strdup(text.c_str());
    setError(errText, lastErrorMessage);
    return -1;
}

void kivns_getProxyLastError_(char **out)
{
    using namespace kiv::ns;
    LockedScope lock;
    // Hands out a copy for the caller to free, because the next failed look-up frees the stored
    // text.
    if (out != nullptr)
        *out = lastErrorMessage ? strdup(lastErrorMessage) : nullptr;
}

}
