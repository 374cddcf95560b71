// The line writer every base-library log line passes through: error placeholders of
// the format expanded, the line stamped with time, process id, level and version, and
// repetitions of one message folded into a "Last message repeated" line.
//
// In a format "%M" stands for the text of vqerrno, "%m" (or, without one, "%k") for
// the system text of the caller's errno. Only the first placeholder is expanded; the
// others, and every "%" of the inserted text, print as written.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

extern "C" {

// Written into every line with a level; the release number until replaced.
extern const char *LOG_VERSION;
// 0 off, 1 on, 2 on with a second time stamp in angle brackets after the version.
extern int estMode;

// The format to use: the format itself when it holds no placeholder, else the
// destination (4096 bytes) with the first placeholder expanded.
char *err_str_(int errnum, const char *format, char *destination);

// One line: "<time> <pid> <level> <version> <message>" (no level and no version part
// for a negative level). An identical message within 600 seconds of the last written
// line is only counted; the count is reported before the next line written.
void verrlog_(int level, FILE *stream, const char *format, va_list ap);
// One query-log line: "<time> <message>", without repeat control.
void verrlogQuery_(FILE *stream, const char *format, va_list ap);
// verrlog_ without a level.
void vq_errlog(FILE *stream, const char *format, ...) __attribute__((format(printf, 2, 3)));
int getEstimatorLogMode(void);

}

namespace kiv {
// err_str_ into a destination of the given size (the system-log path uses a larger one).
char *expandErrorFormat(int errnum, const char *format, char *destination, size_t size);
}  // namespace kiv
