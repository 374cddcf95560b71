#include "baselib/errlog.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "baselib/os/i18n.h"
#include "baselib/vqerrno.h"
#include "foundation/clock.h"

#ifndef KIV_BASE_RELEASE
#define KIV_BASE_RELEASE "10.1"
#endif

extern "C" {
const char *LOG_VERSION = KIV_BASE_RELEASE;
int estMode = 0;
}

namespace {

constexpr size_t kFormatSize = 4096;
constexpr size_t kMessageSize = 16384;
constexpr time_t kRepeatWindow = 600;

// A text to be inserted into a format, with each "%" doubled so that the formatting
// that follows prints it as it stands.
void appendLiteral(std::string &out, const char *text)
{
    for (const char *p = text; *p != '\0'; p++) {
        if (*p == '%')
            out += '%';
        out += *p;
    }
}

std::string timeText(time_t t)
{
    return i18n_ctime(vq_catd, 2, &t);
}

// Expands the placeholders with the caller's errno and formats the message (cut at
// the buffer's size); errno stays as it was.
template <size_t N>
void formatMessage(char (&message)[N], int savedErrno, const char *format, va_list ap)
{
    static_assert(N == kMessageSize);
    char expanded[kFormatSize];
    const char *fmt = kiv::expandErrorFormat(savedErrno, format, expanded, sizeof(expanded));
    errno = savedErrno;
    vsnprintf(message, N, fmt, ap);
}

}  // namespace

namespace kiv {

// The placeholders are found by a scan that steps over "%%", so "%%M" prints "%M".
// The C library expands "%m" on its own, so every placeholder that is not the one
// expanded is escaped as well.
char *expandErrorFormat(int errnum, const char *format, char *destination, size_t size)
{
    if (format == nullptr || destination == nullptr || size == 0)
        return const_cast<char *>(format);
    const char *first[3] = {nullptr, nullptr, nullptr};  // M, m, k
    for (const char *p = format; *p != '\0'; p++) {
        if (*p != '%')
            continue;
        if (p[1] == '%') {
            p++;
            continue;
        }
        int kind = p[1] == 'M' ? 0 : p[1] == 'm' ? 1 : p[1] == 'k' ? 2 : -1;
        if (kind >= 0 && first[kind] == nullptr)
            first[kind] = p;
    }
    const char *chosen = first[0] != nullptr ? first[0] : first[1] != nullptr ? first[1]
                                                                              : first[2];
    if (chosen == nullptr)
        return const_cast<char *>(format);

    std::string out;
    for (const char *p = format; *p != '\0'; p++) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        if (p[1] == '%') {
            out += "%%";
            p++;
        } else if (p == chosen) {
            if (p[1] == 'M') {
                int saved = errno;
                errno = errnum;
                appendLiteral(out, vq_sysmsg());
                errno = saved;
            } else {
                const char *sys = strerrordesc_np(errnum);
                std::string unknown = "error " + std::to_string(errnum);
                appendLiteral(out, sys != nullptr ? sys : unknown.c_str());
            }
            p++;
        } else if (p[1] == 'M' || p[1] == 'm' || p[1] == 'k') {
            out += "%%";
            out += p[1];
            p++;
        } else {
            out += '%';
        }
    }
    if (out.size() >= size) {
        out.resize(size - 1);
        // A cut through "%%" would leave a lone "%" at the end.
        size_t run = 0;
        while (run < out.size() && out[out.size() - 1 - run] == '%')
            run++;
        if (run % 2 == 1)
            out.pop_back();
    }
    memcpy(destination, out.c_str(), out.size() + 1);
    return destination;
}

}  // namespace kiv

extern "C" {

char *err_str_(int errnum, const char *format, char *destination)
{
    return kiv::expandErrorFormat(errnum, format, destination, kFormatSize);
}

// One set of statics for the whole process: the repeat control spans every stream.
void verrlog_(int level, FILE *stream, const char *format, va_list ap)
{
    static char message[kMessageSize];
    static char lastMessage[kMessageSize];
    static time_t lastWritten = 0;
    static time_t lastRepeat = 0;
    static int repeats = 0;

    int savedErrno = errno;
    if (stream == nullptr || format == nullptr)
        return;
    formatMessage(message, savedErrno, format, ap);

    time_t now = kiv::clockNow();
    std::string stamp2;
    if (estMode >= 2)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
        stamp2 = "<" + timeText(now) + ">";
#pragma GCC diagnostic pop

    if (lastMessage[0] != '\0' && strcmp(message, lastMessage) == 0 &&
        now - lastWritten < kRepeatWindow) {
        repeats++;
        lastRepeat = now;
        errno = savedErrno;
        return;
    }
    int pid = static_cast<int>(getpid());
    if (repeats != 0) {
        fprintf(stream, "%s %d ", timeText(lastRepeat).c_str(), pid);
        fprintf(stream, _i18n_msg_get(vq_catd, 23, 1, "Last message repeated %d time(s).\n"),
                repeats);
    }
    fprintf(stream, "%s %d ", timeText(now).c_str(), pid);
    std::string rest = LOG_VERSION != nullptr ? LOG_VERSION : "";
    if (level >= 0)
        rest = std::to_string(level) + " " + rest;
    if (level >= 0 && estMode >= 2)
        rest += " " + stamp2;
    rest += " ";
    rest += message;
    if (rest.size() > kMessageSize - 1)
        rest.resize(kMessageSize - 1);
    fputs(rest.c_str(), stream);
    fputc('\n', stream);
    fflush(stream);

    memcpy(lastMessage, message, sizeof(lastMessage));
    repeats = 0;
    lastWritten = now;
    errno = savedErrno;
}

void verrlogQuery_(FILE *stream, const char *format, va_list ap)
{
    static char message[kMessageSize];
    int savedErrno = errno;
    if (stream == nullptr || format == nullptr)
        return;
    formatMessage(message, savedErrno, format, ap);
    fprintf(stream, "%s %s ", timeText(kiv::clockNow()).c_str(), message);
    fputc('\n', stream);
    fflush(stream);
    errno = savedErrno;
}

void vq_errlog(FILE *stream, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    verrlog_(-1, stream, format, ap);
    va_end(ap);
}

int getEstimatorLogMode(void)
{
    return estMode;
}

}
