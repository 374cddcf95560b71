// Run windows of the cluster file's hosts: lists of "start-end" windows, each time an
// hour, hour:minute or day:hour:minute (days 1 to 7, 0 read as 7), and the time-zone
// abbreviations that may follow each window. Windows given in a zone are moved into
// the local standard time of the reading host (daylight saving time is not applied:
// the zone names carry it, EST and EDT, CET and CEST).
//
// Not reentrant: the list is cut into words with the word reader's static buffer.
#pragma once

extern "C" {

// The valid windows of the list (translated where a zone follows them) joined by
// single blanks, in a new text the caller releases. Every dropped window is logged
// with the file, section and line and sets vqerrno 68. Null for a null list, a list
// without a valid window, or when memory runs out.
char *parsewindow(const char *list, const char *fileName, int *lineNum, const char *section);
// Offset of the zone from UTC in minutes, east positive (any case); 1440 when unknown.
int validTimeZone(const char *zone);
// The valid window (cut in place) moved from the zone offset into local standard time,
// in a new text the caller releases; null when memory runs out.
char *transTimeZone(char *window, int zoneOffset);

}

namespace kiv::timewin {

// 0 when the window (cut in place) is valid, -1 after logging why not.
int validWindow(char *window, const char *section);
// A time (cut in place): the hour with the minutes as a fraction and the day (0 when
// none); 0, or -1 when invalid.
int parse_time_conf(char *text, float *hour, int *day);
// The same as three integers.
int parse_time_conf2(char *text, int *day, int *hour, int *minute);

}  // namespace kiv::timewin
