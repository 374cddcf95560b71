/*
 * Fetches message texts from catalogues, formats times, searches Shift-JIS text and turns escape
 * sequences into bytes. _i18n_init sets I18nRunningFlag from NLSPATH, and that flag decides
 * between catalogue texts with strftime layouts and the callers' defaults with asctime forms. Only
 * _i18n_msg_get runs the initialisation by itself; the array and time functions take the flag as
 * they find it, so _i18n_init belongs before them. Several results live in static buffers or
 * tables that the next call replaces.
 */
#include "baselib/os/i18n.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "baselib/params.h"
#include "baselib/vqerrno.h"

namespace {

constexpr int kLayouts = 7;
// Messages 1 to 7 of this catalogue set hold the layouts 0 to 6.
constexpr int kLayoutSet = 35;

// Layouts while catalogues are active (strftime texts).
constexpr const char *builtinLayouts[kLayouts] = {
    "%Ec\n", "%a %b %d %T %Y", "%b %d %T %Y", "%a %b %d %T", "%b %d %H:%M", "%m/%d/%Y", "%H:%M:%S",
};

// The active layout table; entries that _i18n_ctime_init copied are owned.
char *activeLayouts[kLayouts];
// Tells copies made by putstr_ from pointers to the built-in literals, which must not be freed.
bool activeOwned = false;

char **msgArray = nullptr;
int msgArrayCount = 0;

char timeStr[80];
char i18nPrintBuffer[1024];

int use_SHIFT_JIS = 0;

// The platform's catalogue service is asked only through a handle that can be open.
bool usable(nl_catd catd)
{
    // catopen reports failure as -1, so null and -1 both mean that there is no catalogue.
    return catd != nullptr && catd != reinterpret_cast<nl_catd>(-1);
}

const char *lookup(nl_catd catd, int set, int number, const char *dflt)
{
    // catgets itself returns the default when the message is missing, so callers get their default
    // in either case.
    return usable(catd) ? catgets(catd, set, number, dflt) : dflt;
}

void releaseMsgArray()
{
    if (msgArray == nullptr)
        return;
    for (int i = 0; i < msgArrayCount; i++)
        std::free(msgArray[i]);
    std::free(msgArray);
    msgArray = nullptr;
    msgArrayCount = 0;
}

void releaseActiveLayouts()
{
    for (char *&e : activeLayouts) {
        if (activeOwned)
            std::free(e);
        e = nullptr;
    }
    activeOwned = false;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

extern "C" {

int I18nInitFlag = 0;
int I18nRunningFlag = 0;
nl_catd vq_catd = nullptr;

int _i18n_init(int n)
{
    if (I18nInitFlag)
        return 0;
    // I18nInitFlag stays 0 on this path, so a later direct call looks at NLSPATH again.
    if (getenv("NLSPATH") == nullptr) {
        I18nRunningFlag = 0;
        return 0;
    }
    I18nRunningFlag = 1;
    if (n < 1 || n > 12)
        return -1;
    vq_catd = nullptr;
    I18nInitFlag = 1;
    return 0;
}

int _i18n_end(void)
{
    if (!usable(vq_catd)) {
        errno = EBADF;
        return -1;
    }
    return catclose(vq_catd);
}

const char *_i18n_msg_get(nl_catd catd, int set, int number, const char *dflt)
{
    if (!I18nInitFlag) {
        _i18n_init(1);
        // Set here even without NLSPATH, so the environment is not asked again for every message.
        I18nInitFlag = 1;
    }
    if (!I18nRunningFlag)
        return dflt;
    // The caller's handle goes before vq_catd; if the chosen one is not usable, the result is the
    // default.
    return lookup(catd != nullptr ? catd : vq_catd, set, number, dflt);
}

char **_i18n_msgArray_get(nl_catd catd, int set, const int *numbers, char **defaults)
{
    // The caller gets its own array back in this case, so the result must not be freed. With
    // catalogues running the result belongs to this module.
    if (!I18nRunningFlag)
        return defaults;
    // Pointers from an earlier call become invalid here, so the defaults must not be the array
    // that call returned.
    releaseMsgArray();
    int count = 0;
    while (defaults != nullptr && defaults[count] != nullptr)
        count++;
    // The extra zeroed entry ends the array with null, as the defaults end.
    msgArray = static_cast<char **>(std::calloc(static_cast<size_t>(count) + 1, sizeof(char *)));
    if (msgArray == nullptr) {
        vqerrno = 96;
        return nullptr;
    }
    for (int i = 0; i < count; i++) {
        // The numbers need as many entries as there are defaults. The texts are copied so that
        // they do not depend on the catalogue staying open.
        msgArray[i] = putstr_(lookup(catd, set, numbers[i], defaults[i]));
        if (msgArray[i] == nullptr) {
            // Limits the release to the entries already filled: a failure at index 2 frees entries
            // 0 and 1.
            msgArrayCount = i;
            releaseMsgArray();
            vqerrno = 96;
            return nullptr;
        }
    }
    msgArrayCount = count;
    return msgArray;
}

void _i18n_ctime_init(nl_catd catd)
{
    releaseActiveLayouts();
    if (!I18nRunningFlag) {
        for (int i = 0; i < kLayouts; i++)
            activeLayouts[i] = const_cast<char *>(builtinLayouts[i]);
        return;
    }
    activeOwned = true;
    // A copy that fails leaves null, which i18n_ctime_r answers with the built-in layout.
    for (int i = 0; i < kLayouts; i++)
        activeLayouts[i] = putstr_(_i18n_msg_get(catd, kLayoutSet, i + 1, builtinLayouts[i]));
}

void i18n_ctime_r(nl_catd catd, int layout, const time_t *t, char *buf, int len)
{
    if (buf == nullptr || len < 2 || t == nullptr)
        return;
    // Any failure from here on leaves an empty text; with the arguments refused above the buffer
    // is not touched.
    buf[0] = '\0';
    struct tm tm;
    if (localtime_r(t, &tm) == nullptr)
        return;
    if (layout < 0 || layout >= kLayouts)
        layout = 0;
    if (I18nRunningFlag) {
        // An entry that _i18n_ctime_init has not filled uses the built-in layout.
        const char *fmt = activeLayouts[layout] != nullptr ? activeLayouts[layout]
                                                           : builtinLayouts[layout];
        // strftime returns 0 when the text does not fit and leaves the buffer's content undefined,
        // hence the reset.
        if (strftime(buf, static_cast<size_t>(len), fmt, &tm) == 0)
            buf[0] = '\0';
        return;
    }
    char work[32];
    if (asctime_r(&tm, work) == nullptr)
        return;
    std::string out;
    // The cases cut the fixed columns of asctime, such as "Thu Jan  1 00:00:00 1970" and a
    // newline. Layout 1 drops the newline, 2 starts at the month, 3 leaves out the year, and 4
    // gives "Jan  1 00:00". The default keeps the whole line with its newline.
    switch (layout) {
    case 1: out.assign(work, 24); break;
    case 2: out.assign(work + 4, 20); break;
    case 3: out.assign(work, 19); break;
    case 4: out.assign(work + 4, 12); break;
    case 5: {
        char tmp[32];
        snprintf(tmp, sizeof(tmp), "%.2d/%.2d/%.4d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900);
        out = tmp;
        break;
    }
    case 6: {
        char tmp[32];
        snprintf(tmp, sizeof(tmp), "%.2d:%.2d:%.2d", tm.tm_hour, tm.tm_min, tm.tm_sec);
        out = tmp;
        break;
    }
    default: out = work; break;
    }
    size_t n = std::min(out.size(), static_cast<size_t>(len - 1));
    std::memcpy(buf, out.data(), n);
    buf[n] = '\0';
}

char *i18n_ctime(nl_catd catd, int layout, const time_t *t)
{
    i18n_ctime_r(catd, layout, t, timeStr, sizeof(timeStr));
    return timeStr;
}

char *_i18n_printf(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    // Longer text is cut at 1023 characters without notice.
    vsnprintf(i18nPrintBuffer, sizeof(i18nPrintBuffer), format, ap);
    va_end(ap);
    return i18nPrintBuffer;
}

int isSJIS1(unsigned char c)
{
    return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xF5) ? 1 : 0;
}

int isSJIS2(unsigned char c)
{
    // The range takes in ASCII letters and the backslash (0x5C), so a plain byte search could hit
    // the second half of a character.
    return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFC) ? 1 : 0;
}

void hqy_set_shift_jis(int on)
{
    use_SHIFT_JIS = on;
}

int isSHIFT_JIS(const char *p)
{
    // Reading p[1] is allowed because p[0] is a lead byte and not the terminator. A NUL is no
    // second byte, so callers that skip a pair cannot run past the end.
    return use_SHIFT_JIS && p != nullptr && isSJIS1(static_cast<unsigned char>(p[0]))
            && isSJIS2(static_cast<unsigned char>(p[1]))
        ? 1
        : 0;
}

char *hqy_strchr(const char *s, int c)
{
    if (s == nullptr)
        return nullptr;
    unsigned char want = static_cast<unsigned char>(c);
    for (; *s != '\0'; s++) {
        if (static_cast<unsigned char>(*s) == want)
            return const_cast<char *>(s);
        // Skips the second byte: in the pair 0x83 0x5C a search for a backslash finds nothing.
        if (isSHIFT_JIS(s))
            s++;
    }
    return want == 0 ? const_cast<char *>(s) : nullptr;
}

char *hqy_strrchr(const char *s, int c)
{
    if (s == nullptr)
        return nullptr;
    unsigned char want = static_cast<unsigned char>(c);
    const char *last = nullptr;
    // Scans forward from the start, because going backwards one cannot tell whether a byte is the
    // first or second half of a pair. A search for 0 gives null, unlike hqy_strchr.
    for (; *s != '\0'; s++) {
        if (static_cast<unsigned char>(*s) == want)
            last = s;
        if (isSHIFT_JIS(s))
            s++;
    }
    return const_cast<char *>(last);
}

char *convertToUTF8(char *text)
{
    if (text == nullptr || std::strstr(text, "\\u") == nullptr)
        return text;
    // Reading from a copy lets the text be rewritten in place. It never grows, since six
    // characters become at most three bytes.
    char *copy = strdup(text);
    if (copy == nullptr)
        return text;
    char *out = text;
    for (const char *p = copy; *p != '\0';) {
        int d[4] = {-1, -1, -1, -1};
        if (p[0] == '\\' && p[1] == 'u') {
            for (int i = 0; i < 4 && p[2 + i] != '\0'; i++)
                d[i] = hexValue(p[2 + i]);
        }
        // Fewer than four hex digits leave a -1 behind, and the backslash is then copied as
        // ordinary text.
        if (d[0] < 0 || d[1] < 0 || d[2] < 0 || d[3] < 0) {
            *out++ = *p++;
            continue;
        }
        unsigned v = static_cast<unsigned>(d[0] << 12 | d[1] << 8 | d[2] << 4 | d[3]);
        // Zero is written as the two bytes C0 80, because a NUL byte would end the text. Otherwise
        // 00e9 becomes C3 A9 and 20ac becomes E2 82 AC.
        if (v == 0) {
            *out++ = static_cast<char>(0xC0);
            *out++ = static_cast<char>(0x80);
        } else if (v < 0x80) {
            *out++ = static_cast<char>(v);
        } else if (v < 0x800) {
            *out++ = static_cast<char>(0xC0 | v >> 6);
            *out++ = static_cast<char>(0x80 | (v & 0x3F));
        } else {
            *out++ = static_cast<char>(0xE0 | v >> 12);
            *out++ = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
            *out++ = static_cast<char>(0x80 | (v & 0x3F));
        }
        p += 6;
    }
    *out = '\0';
    std::free(copy);
    return text;
}

void vq_convertInput(int argc, char **argv)
{
    const char *on = getenv("QRM_CONVERT_8BIT_INPUT");
    if (on == nullptr || (std::strcmp(on, "y") != 0 && std::strcmp(on, "Y") != 0)
        || argv == nullptr)
        return;
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    for (int a = 0; a < argc; a++) {
        if (argv[a] == nullptr || std::strstr(argv[a], "\\x") == nullptr)
            continue;
        char *copy = strdup(argv[a]);
        // Arguments handled before memory ran out stay converted; this one and the rest keep their
        // escapes.
        if (copy == nullptr)
            return;
        char *out = argv[a];
        for (const char *p = copy; *p != '\0';) {
            // Despite the x, the three digits are octal, and the first must be 2 or 3, so only
            // bytes 128 to 255 can result: 351 gives 192 + 40 + 1 = 233. Anything else is copied
            // as it stands.
            if (p[0] == '\\' && p[1] == 'x' && (p[2] == '2' || p[2] == '3') && octal(p[3])
                && octal(p[4])) {
                *out++ = static_cast<char>((p[2] - '0') << 6 | (p[3] - '0') << 3 | (p[4] - '0'));
                p += 5;
            } else {
                *out++ = *p++;
            }
        }
        *out = '\0';
        std::free(copy);
    }
}

}
