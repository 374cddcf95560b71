// The ICU binding. The wrappers keep ICU 55's names because their callers use them;
// each resolves "<name>_<M>" at run time, M being the major version of the ICU this
// system was built beside. No symbol of ours ends in "_<M>": other libraries of the
// process (libxml2) load that very ICU, and such a name would interpose on it.
#include "reqlang/icubind.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "baselib/baselog.h"
#include "baselib/conffiles.h"
#include "baselib/os/dynload.h"
#include "baselib/params.h"
#include "baselib/switches.h"

#ifndef KIV_ICU_MAJOR
#error "KIV_ICU_MAJOR (the installed ICU's major version) must be set by the build"
#endif

namespace {

// Entry points in the order they are resolved; each names its library.
enum Slot : int {
    // The values index both kEntryPoints and slots, so this list and the table must keep the same
    // order: E_u_strlen is 7, and row 7 of the table, counted from 0, is "u_strlen". A name added
    // to just one list would send later wrappers to the wrong function. E_COUNT must stay last, as
    // it sizes both arrays.
    E_u_errorName, E_ures_close, E_udata_setAppData, E_uloc_getDefault, E_ures_open,
    E_ures_getByKey, E_ures_getStringByKey, E_u_strlen, E_u_austrcpy, E_u_uastrcpy,
    E_u_vformatMessage, E_unum_open, E_unum_formatDouble, E_unum_close, E_unum_formatInt64,
    E_udat_open, E_udat_parse, E_udat_format, E_udat_close, E_ucol_open, E_ucol_getSortKey,
    E_ucol_close, E_uregex_openC, E_u_uastrncpy, E_uregex_setText, E_uregex_matches,
    E_uregex_close, E_COUNT
};

// One row of the table that loadUcolSo walks to fill slots.
struct EntryPoint {
    const char *name;  // without the version suffix
    // Chooses the handle searched for the symbol: libicui18n when true, libicuuc when false.
    bool i18n;         // else the common library
};

// The library is marked row by row, so rows need not be grouped: u_uastrncpy belongs to the common
// library though it stands among i18n entries.
constexpr std::array<EntryPoint, E_COUNT> kEntryPoints = {{
    {"u_errorName", false}, {"ures_close", false}, {"udata_setAppData", false},
    {"uloc_getDefault", false}, {"ures_open", false}, {"ures_getByKey", false},
    {"ures_getStringByKey", false}, {"u_strlen", false}, {"u_austrcpy", false},
    {"u_uastrcpy", false}, {"u_vformatMessage", true}, {"unum_open", true},
    {"unum_formatDouble", true}, {"unum_close", true}, {"unum_formatInt64", true},
    {"udat_open", true}, {"udat_parse", true}, {"udat_format", true}, {"udat_close", true},
    {"ucol_open", true}, {"ucol_getSortKey", true}, {"ucol_close", true},
    {"uregex_openC", true}, {"u_uastrncpy", false}, {"uregex_setText", true},
    {"uregex_matches", true}, {"uregex_close", true},
}};

constexpr const char *kLoadFailed = "Failed to load ICU library shared objects.";

// 0 not tried yet (or a previous try missed an entry point), 1 loaded, -1 failed for
// good. Written only under loadLock; read without it once it is final.
std::atomic<int> icuSoLoaded{0};
// Lets one thread at a time load; it guards the handles, slots and icuParams while they are being
// filled.
std::mutex loadLock;

// Symbols are looked up through the UC and I18N handles only; the data and io libraries are opened
// but not searched.
void *icuSoHandle_DATA = nullptr;
void *icuSoHandle_UC = nullptr;
void *icuSoHandle_I18N = nullptr;
void *icuSoHandle_IO = nullptr;
// Filled by loadUcolSo before the state becomes 1, and read only after icuReady has returned true.
void *slots[E_COUNT];

// The row with the null name ends the table. The order of the first two rows matters, since
// loadUcolSo prefers row 0.
confParam icuParams[] = {
    {"QRM_LIBDIR", nullptr},
    {"KIV_LIBDIR", nullptr},
    {nullptr, nullptr},
};

// Environment overrides for a parameter table; the value replaced is released. A
// set-id process takes nothing from its caller's environment.
int icuDoEnvParams_(confParam *table)
{
    if (table == nullptr)
        return 0;
    for (confParam *p = table; p->name != nullptr; ++p) {
        const char *env = secure_getenv(p->name);
        // An unset variable leaves the configured value in place.
        if (env == nullptr)
            continue;
        // The copy is made before the old value is released, so a failed copy leaves the table as
        // it was.
        char *copy = putstr_(env);
        if (copy == nullptr)
            return -1;
        free(p->value);
        p->value = copy;
    }
    return 0;
}

// A root process loads code only from files that only root can change.
bool trustedForRoot(const std::string &path)
{
    // The ownership test binds root alone; for other users each path passes without a stat.
    if (geteuid() != 0)
        return true;
    struct stat st;
    // For root, a path that cannot be examined is refused.
    if (stat(path.c_str(), &st) != 0)
        return false;
    // A root-owned file of mode 0755 passes; 0775 fails for its group write bit, and another owner
    // fails whatever the mode.
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Makes the failure final: with the state at -1, icuReady no longer calls the loader, so the
// message appears once per process. A missing symbol does not come through here.
int loadFailed()
{
    vq_syslog(LOG_ERR, "%s", kLoadFailed);
    fprintf(stderr, "%s\n", kLoadFailed);
    icuSoLoaded.store(-1, std::memory_order_release);
    return -1;
}

// Called with loadLock held.
int loadUcolSo()
{
    // The directories never come from zov, and the fetch could hold the calling
    // (main) thread for minutes: it is off for this one read.
    int fetch = getCalllim();
    setCalllim(0);
    readconfenv_(nullptr, icuParams, nullptr);
    // Puts the caller's limit back as soon as the read is over.
    setCalllim(fetch);
    // Runs after the configuration read so that the environment has the last word.
    icuDoEnvParams_(icuParams);

    // With QRM_LIBDIR unset and KIV_LIBDIR "/opt/k/lib", the latter is used. If both are set, only
    // the first is tried, and a relative directory ends the load.
    const char *dir = icuParams[0].value != nullptr ? icuParams[0].value : icuParams[1].value;
    if (dir == nullptr || dir[0] != '/' || !trustedForRoot(dir))
        return loadFailed();

    struct Library {
        const char *base;
        void **handle;
    };
    // Dependencies come first: libicuuc needs libicudata, and libicui18n needs libicuuc.
    const Library libraries[] = {
        {"libicudata", &icuSoHandle_DATA},
        {"libicuuc", &icuSoHandle_UC},
        {"libicui18n", &icuSoHandle_I18N},
        {"libicuio", &icuSoHandle_IO},
    };
    // A retry opens every file again: the directory may have been mended meanwhile.
    for (const Library &lib : libraries) {
        char path[4096];
        // For the directory "/usr/lib64" and major version 67 this gives
        // "/usr/lib64/libicuuc.so.67".
        int n = snprintf(path, sizeof(path), "%s/%s.%s.%d", dir, lib.base, "so", KIV_ICU_MAJOR);
        // snprintf returns the length it wanted to write, so a result of 4096 or more means a path
        // cut short, which must not be opened.
        if (n < 0 || static_cast<size_t>(n) >= sizeof(path) || !trustedForRoot(path))
            return loadFailed();
        if ((*lib.handle = soOpen_(path)) == nullptr)
            return loadFailed();
    }

    for (int i = 0; i < E_COUNT; ++i) {
        // With major version 67, "u_strlen" is looked up as "u_strlen_67".
        std::string name = std::string(kEntryPoints[i].name) + "_" + std::to_string(KIV_ICU_MAJOR);
        // Discards any earlier error, so that the check after the lookup concerns this symbol
        // alone.
        soError_();
        slots[i] = soSym_(kEntryPoints[i].i18n ? icuSoHandle_I18N : icuSoHandle_UC, name.c_str());
        if (soError_() != nullptr || slots[i] == nullptr)
            return -1;  // state stays 0: the next use tries again
    }
    // Comes after the last slot is filled. The release store pairs with the acquire load in
    // icuReady, so a thread that reads 1 also sees the filled slots.
    icuSoLoaded.store(1, std::memory_order_release);
    return 1;
}

// Gate for the wrappers: the first use triggers the load, and later uses cost one atomic read once
// the state is 1 or -1.
bool icuReady()
{
    int state = icuSoLoaded.load(std::memory_order_acquire);
    if (state == 0) {
        std::lock_guard<std::mutex> guard(loadLock);
        // Another thread may have finished the load while this one waited for the lock, so the
        // state is tested again.
        if (icuSoLoaded.load(std::memory_order_acquire) == 0)
            loadUcolSo();
        // The state decides, not the loader's result: it tells a final failure (-1) from a missed
        // symbol (0). Both give false now, but only 0 leads to another try.
        state = icuSoLoaded.load(std::memory_order_acquire);
    }
    return state == 1;
}

// Forwards to the resolved entry point with the wrapper's own signature, or returns
// the fallback when ICU is not there.
template <Slot S, typename R, typename... A>
R forward(R fallback, A... args)
{
    // Nothing is written to the caller's arguments on this path, so a status code keeps the value
    // it had before the call.
    if (!icuReady())
        return fallback;
    // The function type is built from the argument types as deduced, so a wrapper must pass its
    // parameters on with exactly the types ICU declares. A literal or a converted value would
    // change the type called.
    return reinterpret_cast<R (*)(A...)>(slots[S])(args...);
}

// Counterpart for functions without a result; when ICU is not there the call does nothing.
template <Slot S, typename... A>
void forwardVoid(A... args)
{
    if (icuReady())
        reinterpret_cast<void (*)(A...)>(slots[S])(args...);
}

}  // namespace

extern "C" {

// Null stands for "ICU not loaded", so the result needs a test before it is printed.
const char *u_errorName_55(UErrorCode code)
{
    return forward<E_u_errorName, const char *>(nullptr, code);
}

void ures_close_55(UResourceBundle *bundle)
{
    forwardVoid<E_ures_close>(bundle);
}

void udata_setAppData_55(const char *packageName, const void *data, UErrorCode *status)
{
    forwardVoid<E_udata_setAppData>(packageName, data, status);
}

const char *uloc_getDefault_55(void)
{
    return forward<E_uloc_getDefault, const char *>(nullptr);
}

UResourceBundle *ures_open_55(const char *packageName, const char *locale, UErrorCode *status)
{
    return forward<E_ures_open, UResourceBundle *>(nullptr, packageName, locale, status);
}

UResourceBundle *ures_getByKey_55(const UResourceBundle *bundle, const char *key,
                                  UResourceBundle *fillIn, UErrorCode *status)
{
    return forward<E_ures_getByKey, UResourceBundle *>(nullptr, bundle, key, fillIn, status);
}

const UChar *ures_getStringByKey_55(const UResourceBundle *bundle, const char *key, int32_t *length,
                                    UErrorCode *status)
{
    return forward<E_ures_getStringByKey, const UChar *>(nullptr, bundle, key, length, status);
}

int32_t u_strlen_55(const UChar *s)
{
    return forward<E_u_strlen, int32_t>(0, s);
}

// Without ICU the result is null and dst is not written, not even with a terminator.
char *u_austrcpy_55(char *dst, const UChar *src)
{
    return forward<E_u_austrcpy, char *>(nullptr, dst, src);
}

UChar *u_uastrcpy_55(UChar *dst, const char *src)
{
    return forward<E_u_uastrcpy, UChar *>(nullptr, dst, src);
}

// A variable argument list cannot pass through forward, so this wrapper checks icuReady itself and
// calls the va_list variant, u_vformatMessage. There the list stands before status, not after it.
int32_t u_formatMessage_55(const char *locale, const UChar *pattern, int32_t patternLength,
                           UChar *result, int32_t resultLength, UErrorCode *status, ...)
{
    if (!icuReady())
        return 0;
    using Fn = int32_t (*)(const char *, const UChar *, int32_t, UChar *, int32_t, va_list,
                           UErrorCode *);
    va_list ap;
    // status is the last named parameter, so the message arguments start right after it.
    va_start(ap, status);
    int32_t n = reinterpret_cast<Fn>(slots[E_u_vformatMessage])(locale, pattern, patternLength,
                                                                 result, resultLength, ap, status);
    va_end(ap);
    return n;
}

// Yields null when ICU is not loaded, as the other open wrappers do.
UNumberFormat *unum_open_55(UNumberFormatStyle style, const UChar *pattern, int32_t patternLength,
                            const char *locale, UParseError *parseError, UErrorCode *status)
{
    return forward<E_unum_open, UNumberFormat *>(nullptr, style, pattern, patternLength, locale,
                                                 parseError, status);
}

int32_t unum_formatDouble_55(const UNumberFormat *format, double number, UChar *result,
                             int32_t resultLength, UFieldPosition *position, UErrorCode *status)
{
    return forward<E_unum_formatDouble, int32_t>(0, format, number, result, resultLength, position,
                                                 status);
}

void unum_close_55(UNumberFormat *format)
{
    forwardVoid<E_unum_close>(format);
}

int32_t unum_formatInt64_55(const UNumberFormat *format, int64_t number, UChar *result,
                            int32_t resultLength, UFieldPosition *position, UErrorCode *status)
{
    return forward<E_unum_formatInt64, int32_t>(0, format, number, result, resultLength, position,
                                                status);
}

UDateFormat *udat_open_55(UDateFormatStyle timeStyle, UDateFormatStyle dateStyle, const char *locale,
                          const UChar *tzID, int32_t tzIDLength, const UChar *pattern,
                          int32_t patternLength, UErrorCode *status)
{
    return forward<E_udat_open, UDateFormat *>(nullptr, timeStyle, dateStyle, locale, tzID,
                                               tzIDLength, pattern, patternLength, status);
}

// The fallback 0.0 is also a real date, the start of 1970, so the result alone does not show that
// ICU was absent.
UDate udat_parse_55(const UDateFormat *format, const UChar *text, int32_t textLength,
                    int32_t *parsePos, UErrorCode *status)
{
    return forward<E_udat_parse, UDate>(0.0, format, text, textLength, parsePos, status);
}

int32_t udat_format_55(const UDateFormat *format, UDate date, UChar *result, int32_t resultLength,
                       UFieldPosition *position, UErrorCode *status)
{
    return forward<E_udat_format, int32_t>(0, format, date, result, resultLength, position, status);
}

void udat_close_55(UDateFormat *format)
{
    forwardVoid<E_udat_close>(format);
}

UCollator *ucol_open_55(const char *locale, UErrorCode *status)
{
    return forward<E_ucol_open, UCollator *>(nullptr, locale, status);
}

// A result of 0 means that no key was written to the buffer when ICU is not loaded.
int32_t ucol_getSortKey_55(const UCollator *collator, const UChar *source, int32_t sourceLength,
                           uint8_t *result, int32_t resultLength)
{
    return forward<E_ucol_getSortKey, int32_t>(0, collator, source, sourceLength, result,
                                               resultLength);
}

void ucol_close_55(UCollator *collator)
{
    forwardVoid<E_ucol_close>(collator);
}

URegularExpression *uregex_openC_55(const char *pattern, uint32_t flags, UParseError *parseError,
                                    UErrorCode *status)
{
    return forward<E_uregex_openC, URegularExpression *>(nullptr, pattern, flags, parseError, status);
}

UChar *u_uastrncpy_55(UChar *dst, const char *src, int32_t n)
{
    return forward<E_u_uastrncpy, UChar *>(nullptr, dst, src, n);
}

void uregex_setText_55(URegularExpression *regex, const UChar *text, int32_t textLength,
                       UErrorCode *status)
{
    forwardVoid<E_uregex_setText>(regex, text, textLength, status);
}

// The fallback 0 looks the same as a text that does not match.
UBool uregex_matches_55(URegularExpression *regex, int32_t startIndex, UErrorCode *status)
{
    return forward<E_uregex_matches, UBool>(0, regex, startIndex, status);
}

void uregex_close_55(URegularExpression *regex)
{
    forwardVoid<E_uregex_close>(regex);
}

// Lets a caller trigger the load ahead of the first real use. The outcome is not reported; each
// wrapper checks it again for itself.
void ICU_loadSoSymbols(void)
{
    icuReady();
}

}  // extern "C"
