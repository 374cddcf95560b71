/*
 * Turns a host's list of run windows into the list the caller keeps. parsewindow cuts the list
 * into words and has validWindow test a copy of each window; when the list holds letters, it also
 * reads a zone after the window, gets its offset from validTimeZone and lets transTimeZone move
 * the window into local time. The parsing helpers write string ends into the text they are given,
 * so text needed again must be copied first. A bad window is logged and dropped, and the rest of
 * the list goes on.
 */
#include "baselib/timewindow.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "baselib/baselog.h"
#include "baselib/confmsg.h"
#include "baselib/confwords.h"
#include "baselib/numtext.h"
#include "baselib/vqerrno.h"

namespace {

// The first name that matches in any case wins, so an abbreviation used in several regions has one
// meaning here: CST is 480, not the American -360.
struct Zone {
    const char *name;
    int offset;
};

// Offsets in minutes east of UTC.
constexpr Zone kZones[] = {
    {"ACDT", 630}, {"ACST", 570}, {"ACWST", 525}, {"ADT", -180}, {"AEDT", 660}, {"AEST", 600},
    {"AFT", 270}, {"AKDT", -480}, {"AKST", -540}, {"ALMT", 360}, {"AMST", -180}, {"AMT", -240},
    {"ANAST", 720}, {"ANAT", 720}, {"AOE", -720}, {"AQTT", 300}, {"ART", -180}, {"AST", -240},
    {"AWDT", 540}, {"AWST", 480}, {"AZOST", 0}, {"AZOT", -60}, {"AZST", 300}, {"AZT", 240},
    {"BNT", 480}, {"BOT", -240}, {"BRST", -120}, {"BRT", -180}, {"BST", 60}, {"BTT", 360},
    {"CAST", 480}, {"CAT", 120}, {"CCT", 390}, {"CDT", -300}, {"CEST", 120}, {"CET", 60},
    {"CHADT", 825}, {"CHAST", 765}, {"CHOST", 540}, {"CHOT", 480}, {"ChST", 600}, {"CHUT",
    600}, {"CIDST", -240}, {"CIST", -300}, {"CKT", -600}, {"CLST", -180}, {"CLT", -240},
    {"COT", -300}, {"CST", 480}, {"CT", -360}, {"CVT", -60}, {"CXT", 420}, {"DAVT", 420},
    {"DDUT", 600}, {"EASST", -300}, {"EAST", -360}, {"EAT", 180}, {"ECT", -300}, {"EDT", -240},
    {"EEST", 180}, {"EET", 120}, {"EGST", 0}, {"EGT", -60}, {"EST", -300}, {"FET", 180},
    {"FJST", 780}, {"FJT", 720}, {"FKST", -180}, {"FKT", -240}, {"FNT", -120}, {"GALT", -360},
    {"GAMT", -540}, {"GET", 240}, {"GFT", -180}, {"GILT", 720}, {"GMT", 0}, {"GST", -120},
    {"GYT", -240}, {"HDT", -540}, {"HKT", 480}, {"HOVST", 480}, {"HOVT", 420}, {"HST", -600},
    {"ICT", 420}, {"IDT", 180}, {"IOT", 360}, {"IRDT", 270}, {"IRKST", 540}, {"IRKT", 480},
    {"IRST", 210}, {"IST", 330}, {"JST", 540}, {"KGT", 360}, {"KOST", 660}, {"KRAST", 480},
    {"KRAT", 420}, {"KST", 540}, {"KUYT", 240}, {"LHDT", 660}, {"LHST", 630}, {"LINT", 840},
    {"MAGST", 720}, {"MAGT", 660}, {"MART", -570}, {"MAWT", 300}, {"MDT", -360}, {"MHT", 720},
    {"MMT", 390}, {"MSD", 240}, {"MSK", 180}, {"MST", -420}, {"MUT", 240}, {"MVT", 300},
    {"MYT", 480}, {"NCT", 660}, {"NDT", -150}, {"NFT", 660}, {"NOVST", 420}, {"NOVT", 420},
    {"NPT", 345}, {"NRT", 720}, {"NST", -210}, {"NUT", -660}, {"NZDT", 780}, {"NZST", 720},
    {"OMSST", 420}, {"OMST", 360}, {"ORAT", 300}, {"PDT", -420}, {"PET", -300}, {"PETST", 720},
    {"PETT", 720}, {"PGT", 600}, {"PHOT", 780}, {"PHT", 480}, {"PKT", 300}, {"PMDT", -120},
    {"PMST", -180}, {"PONT", 660}, {"PST", -480}, {"PWT", 540}, {"PYST", -180}, {"PYT", -240},
    {"QYZT", 360}, {"RET", 240}, {"ROTT", -180}, {"SAKT", 660}, {"SAMT", 240}, {"SAST", 120},
    {"SBT", 660}, {"SCT", 240}, {"SGT", 480}, {"SRET", 660}, {"SRT", -180}, {"SST", -660},
    {"SYOT", 180}, {"TAHT", -600}, {"TFT", 300}, {"TJT", 300}, {"TKT", 780}, {"TLT", 540},
    {"TMT", 300}, {"TOST", 840}, {"TOT", 780}, {"TRT", 180}, {"TVT", 720}, {"ULAST", 540},
    {"ULAT", 480}, {"UTC", 0}, {"UYST", -120}, {"UYT", -180}, {"UZT", 300}, {"VET", -240},
    {"VLAST", 660}, {"VLAT", 600}, {"VOST", 360}, {"VUT", 660}, {"WAKT", 720}, {"WARST", -180},
    {"WAST", 120}, {"WAT", 60}, {"WEDT", 60}, {"WEST", 60}, {"WESZ", 60}, {"WET", 0}, {"WEZ", 0},
    {"WFT", 720}, {"WGST", -120}, {"WGT", -180}, {"WIB", 420}, {"WIT", 540}, {"WITA", 480},
    {"WST", 60}, {"WT", 0}, {"YAKST", 600}, {"YAKT", 540}, {"YAPT", 600}, {"YEKST", 360},
    {"YEKT", 300},
};
static_assert(sizeof(kZones) / sizeof(kZones[0]) == 199);

// The minutes of a whole day, beyond the largest offset in the table (840). A value such as -1
// would not do, since negative offsets are valid.
constexpr int kUnknownZone = 1440;

// A whole, not negative number within the upper bound; -1 otherwise.
int part(const char *text, int upper)
{
    if (!isint_(text))
        return -1;
    long v = strtol(text, nullptr, 10);
    // A number too large for long arrives as LONG_MAX and fails the upper bound, so the cast to
    // int loses nothing.
    return v >= 0 && v <= upper ? static_cast<int>(v) : -1;
}

// Splits a time into day, hour and minute (the day 0 when the time has none).
int readTime(char *text, int *day, int *hour, int *minute)
{
    *day = 0;
    *hour = 0;
    *minute = 0;
    char *hourText = text;
    // Fields are taken from the right, because the day and the minutes may be absent: "5:18:30"
    // gives minute 30, hour 18 and day 5, "18:30" leaves the day 0, and "18" is an hour alone.
    if (char *colon = strrchr(text, ':'); colon != nullptr) {
        if ((*minute = part(colon + 1, 59)) < 0)
            return -1;
        *colon = '\0';
        if (char *second = strrchr(text, ':'); second != nullptr) {
            *second = '\0';
            hourText = second + 1;
            if (!isint_(text))
                return -1;
            long d = strtol(text, nullptr, 10);
            if (d < 0)
                return -1;
            // Day 0 is stored as 7, which leaves 0 free to mean that no day was given.
            if (d == 0)
                d = 7;
            if (d > 7)
                return -1;
            *day = static_cast<int>(d);
        }
    }
    return (*hour = part(hourText, 23)) < 0 ? -1 : 0;
}

struct Time {
    int day, hour, minute;
};

// Moves the time by delta minutes.
void shift(Time *t, int delta)
{
    int minutes = t->minute + delta;
    // Rounds the hours down, also below zero, where plain division would round towards zero. 9:00
    // moved by -330 gives -330 minutes: (59 + 330) / 60 is 6, so the carry is -6, the minute -330
    // + 360 = 30 and the time 3:30.
    int carry = minutes >= 0 ? minutes / 60 : -((59 - minutes) / 60);
    t->minute = minutes - carry * 60;
    t->hour += carry;
    while (t->hour < 0) {
        t->hour += 24;
        t->day--;
    }
    while (t->hour > 23) {
        t->hour -= 24;
        t->day++;
    }
    // Wraps the day into 1 to 7: 8 becomes 1 and 0 becomes 7. The 7 is added because % keeps the
    // sign of a negative operand. A time without a day also gets a number here, which
    // transTimeZone does not print.
    t->day = ((t->day - 1) % 7 + 7) % 7 + 1;
}

void badExpression(const char *fileName, int lineNum, const char *section, const char *what,
                   const char *text)
{
    std::string format = std::string("File %s section %s at line %d: ") + what + " <%s>; ignored.";
    vq_syslog(3, kiv::confMsg(5165, format.c_str()), fileName, section, lineNum, text);
    vqerrno = 68;
}

}  // namespace

namespace kiv::timewin {

int parse_time_conf2(char *text, int *day, int *hour, int *minute)
{
    return readTime(text, day, hour, minute);
}

int parse_time_conf(char *text, float *hour, int *day)
{
    int h, m;
    if (readTime(text, day, &h, &m) < 0)
        return -1;
    *hour = static_cast<float>(h) + static_cast<float>(m) / 60.0f;
    return 0;
}

int validWindow(char *window, const char *section)
{
    char *dash = strchr(window, '-');
    float startHour, endHour;
    int startDay, endDay;
    if (dash != nullptr) {
        *dash = '\0';
        if (parse_time_conf(dash + 1, &endHour, &endDay) == 0 &&
            parse_time_conf(window, &startHour, &startDay) == 0) {
            // Both ends must name a day or neither, so "5:18:00-8:00" is refused. The hours are
            // not compared, and a window across midnight such as "22-6" passes.
            if ((startDay == 0) != (endDay == 0)) {
                vq_syslog(3, confMsg(5169, "Ambiguous time in %s"), section);
                return -1;
            }
            return 0;
        }
    }
    vq_syslog(3, confMsg(5166, "Bad time expression in %s"), section);
    return -1;
}

}  // namespace kiv::timewin

extern "C" {

int validTimeZone(const char *zone)
{
    if (zone == nullptr)
        return kUnknownZone;
    for (const Zone &z : kZones) {
        if (strcasecmp(z.name, zone) == 0)
            return z.offset;
    }
    return kUnknownZone;
}

char *transTimeZone(char *window, int zoneOffset)
{
    Time start{}, end{};
    char *dash = strchr(window, '-');
    if (dash != nullptr) {
        *dash = '\0';
        kiv::timewin::parse_time_conf2(dash + 1, &end.day, &end.hour, &end.minute);
    }
    kiv::timewin::parse_time_conf2(window, &start.day, &start.hour, &start.minute);
    // The start alone decides the output form, since validWindow accepts a day only on both ends.
    // It must be noted before shift, which turns the 0 of a missing day into 1 to 7.
    bool weekly = start.day != 0;
    tzset();
    // timezone, set by tzset, counts seconds west of UTC, so the sign is turned. On a host at
    // UTC+1 local is 60, and an EST window (-300) moves by 360 minutes: "18-23" becomes "0-5".
    int local = static_cast<int>(-timezone / 60);
    shift(&start, local - zoneOffset);
    shift(&end, local - zoneOffset);
    char text[64];
    if (weekly)
        snprintf(text, sizeof(text), "%d:%02d:%02d-%d:%02d:%02d", start.day, start.hour,
                 start.minute, end.day, end.hour, end.minute);
    else if (start.minute != 0 || end.minute != 0)
        snprintf(text, sizeof(text), "%d:%02d-%d:%02d", start.hour, start.minute, end.hour,
                 end.minute);
    else
        snprintf(text, sizeof(text), "%d-%d", start.hour, end.hour);
    return strdup(text);
}

char *parsewindow(const char *list, const char *fileName, int *lineNum, const char *section)
{
    if (list == nullptr)
        return nullptr;
    int line = lineNum != nullptr ? *lineNum : 0;
    // One letter anywhere makes the whole list a sequence of windows and zones: the word after a
    // valid window is then taken as its zone. A last window with no word after it is kept
    // untranslated.
    bool zones = false;
    for (const char *c = list; *c != '\0'; c++)
        zones = zones || isalpha(static_cast<unsigned char>(*c)) != 0;
    std::string words = list;
    std::string result;
    char *cursor = words.data();
    for (const char *w; (w = getNextWord_(&cursor)) != nullptr;) {
        // Copied at once, because reading the zone reuses the word reader's buffer.
        std::string window = w;
        std::string checked = window;
        if (kiv::timewin::validWindow(checked.data(), section) < 0) {
            badExpression(fileName, line, section, "Bad time expression", window.c_str());
            continue;
        }
        std::string kept = window;
        if (zones) {
            if (const char *zone = getNextWord_(&cursor); zone != nullptr) {
                int offset = validTimeZone(zone);
                if (offset == kUnknownZone) {
                    badExpression(fileName, line, section, "Invalid time zone", zone);
                    continue;
                }
                char *moved = transTimeZone(window.data(), offset);
                if (moved == nullptr)
                    return nullptr;
                kept = moved;
                free(moved);
            }
        }
        if (!result.empty())
            result += ' ';
        result += kept;
    }
    return result.empty() ? nullptr : strdup(result.c_str());
}

}
