#include "foundation/windoz.h"

#include <cstdlib>
#include <ctime>
#include <mutex>

#include "foundation/check.h"
#include "foundation/clock.h"
#include "foundation/libsyslog.h"
#include "foundation/list.h"

namespace {

// One element of the day and hour rings: a list element followed by its number.
struct ringElem {
    ringElem *forw;
    ringElem *back;
    int n;
};

list_t *days;
list_t *hours;
std::once_flag ringsOnce;

// Builds both rings once for the life of the process. Elements go in with listenque,
// so walking from the head along the back pointers visits 0, 1, 2, ... and wraps
// around through the head.
void initwindoz()
{
    days = listmake("days");
    for (int i = 0; i < 7; ++i) {
        auto *d = static_cast<ringElem *>(malloc(sizeof(ringElem)));
        KIV_CHECK(d);
        d->n = i;
        listenque(days, d);
    }
    hours = listmake("hours");
    for (int i = 0; i < 24; ++i) {
        auto *h = static_cast<ringElem *>(malloc(sizeof(ringElem)));
        KIV_CHECK(h);
        h->n = i;
        listenque(hours, h);
    }
}

ringElem *ringNext(list_t *ring, ringElem *e)
{
    ringElem *n = e->back;
    if (n == reinterpret_cast<ringElem *>(ring))
        n = n->back;
    return n;
}

// True when, walking forward around the ring from start, cur comes before end. A value
// that is not on the ring (only a hand-made window has one) is never reached.
bool reachedBefore(list_t *ring, int start, int end, int cur)
{
    ringElem *e = nullptr;
    int k = 0;
    for (ringElem *p = reinterpret_cast<ringElem *>(ring)->back;
         p != reinterpret_cast<ringElem *>(ring); p = p->back)
        if (p->n == start)
            e = p;
    if (e == nullptr)
        return false;
    for (e = ringNext(ring, e); e->n != end && k < ring->count; e = ringNext(ring, e), ++k)
        if (e->n == cur)
            return true;
    return false;
}

// The common rule of both levels: S, E and T are the start, end and current unit (day
// or hour); s, e and t the times within it (minutes of the day, or minutes).
bool tell(list_t *ring, int S, int s, int E, int e, int T, int t)
{
    if (S == E) {
        if (s < e)
            return T == S && s <= t && t < e;
        return T != S || t >= s || t < e;
    }
    if (T == S)
        return t >= s;
    if (T == E)
        return t < e;
    return reachedBefore(ring, S, E, T);
}

bool telldays(const windoz_t *w, const struct tm &now)
{
    return tell(days, w->startDay, w->startHour * 60 + w->startMinute, w->endDay,
                w->endHour * 60 + w->endMinute, now.tm_wday, now.tm_hour * 60 + now.tm_min);
}

bool tellhours(const windoz_t *w, const struct tm &now)
{
    return tell(hours, w->startHour, w->startMinute, w->endHour, w->endMinute, now.tm_hour,
                now.tm_min);
}

int readOr(const char *s, int absent)
{
    return s != nullptr ? atoi(s) : absent;
}

}  // namespace

namespace kiv {

int validateTimeWindow(int sh, int sm, int eh, int em)
{
    if (sh == -1 && sm == -1 && eh == -1 && em == -1)
        return 1;
    auto hour = [](int h) { return h >= 0 && h <= 23; };
    auto minute = [](int m) { return m >= 0 && m <= 59; };
    return hour(sh) && hour(eh) && minute(sm) && minute(em) ? 1 : 0;
}

int windok(const windozdef_t *def)
{
    if (def == nullptr)
        return -1;
    int sd = readOr(def->startDay, -1);
    int ed = readOr(def->endDay, -1);
    auto day = [](int d) { return d >= 0 && d <= 6; };
    if (!((day(sd) && day(ed)) || (sd == -1 && ed == -1))) {
        dak_syslog(7, "windok(): invalid start/end day configuration.");
        return -1;
    }
    if (!validateTimeWindow(readOr(def->startHour, -1), readOr(def->startMinute, -1),
                            readOr(def->endHour, -1), readOr(def->endMinute, -1))) {
        dak_syslog(7, "windok(): invalid start/end time configuration.");
        return -1;
    }
    return 0;
}

}  // namespace kiv

extern "C" {

windoz_t *mkwindoz_(const windozdef_t *def)
{
    if (kiv::windok(def) != 0) {
        dak_syslog(7, "mkwindoz_(): failed because of invalid window definition.");
        return nullptr;
    }
    auto *w = static_cast<windoz_t *>(malloc(sizeof(windoz_t)));
    KIV_CHECK(w);
    w->startDay = -1;
    w->endDay = -1;
    w->startHour = readOr(def->startHour, -1);
    w->startMinute = readOr(def->startMinute, -1);
    w->endHour = readOr(def->endHour, -1);
    w->endMinute = readOr(def->endMinute, -1);
    // Without any clock time there is nothing to bound within a day: the window is a
    // daily one that is always open, whatever days were given.
    if (w->startHour == -1)
        return w;
    if (def->startDay != nullptr)
        w->startDay = atoi(def->startDay);
    if (def->endDay != nullptr)
        w->endDay = atoi(def->endDay);
    return w;
}

void shutwindoz_(windoz_t *w)
{
    free(w);
}

void shutwindozdef(windozdef_t *def)
{
    if (def == nullptr)
        return;
    free(def->startDay);
    free(def->startHour);
    free(def->startMinute);
    free(def->endDay);
    free(def->endHour);
    free(def->endMinute);
    free(def);
}

int iswindozopen(const windoz_t *w)
{
    if (w == nullptr)
        return 1;
    std::call_once(ringsOnce, initwindoz);
    time_t t = kiv::clockNow();
    struct tm now;
    localtime_r(&t, &now);
    bool open = w->startDay == -1 ? tellhours(w, now) : telldays(w, now);
    return open ? 1 : 0;
}

int printwindoz(const char *label, const windoz_t *w)
{
    if (w == nullptr)
        return 0;
    dak_syslog(7, "printwindoz: %s: start %d %d:%d end %d %d:%d", label ? label : "",
               w->startDay, w->startHour, w->startMinute, w->endDay, w->endHour,
               w->endMinute);
    return 0;
}

int windowcmp(const windoz_t *a, const windoz_t *b)
{
    if (a == nullptr && b == nullptr)
        return 0;
    if (a == nullptr || b == nullptr)
        return 1;
    return a->startDay == b->startDay && a->startHour == b->startHour &&
                   a->startMinute == b->startMinute && a->endDay == b->endDay &&
                   a->endHour == b->endHour && a->endMinute == b->endMinute
               ? 0
               : 1;
}

windoz_t *windowcp(windoz_t *dst, const windoz_t *src)
{
    if (dst != nullptr && src != nullptr)
        *dst = *src;
    return dst;
}

}  // extern "C"
