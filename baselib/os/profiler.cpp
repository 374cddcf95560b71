/*
 * Adds up the times of instrumented call sites per thread and per call stack, and turns the totals
 * into log lines. Entering pushes a site on the calling thread's stack; leaving adds the measured
 * times to the record of the whole stack and then pops it, so the two calls must pair up and nest.
 * A dump takes the records out under profileLock and formats them after releasing it. The stored
 * process id ties this state to one process, and funcProfile_enabled checks it.
 */
#include "baselib/os/profiler.h"

#include <strings.h>
#include <sys/time.h>
#include <sys/times.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "baselib/baselog.h"
#include "baselib/confwords.h"
#include "baselib/logmask.h"
#include "baselib/numtext.h"
#include "baselib/os/tsshim.h"
#include "baselib/params.h"
#include "foundation/baselibtable.h"
#include "foundation/clock.h"

extern "C" {
int funcProfileEnabled = 0;
int funcProfileTimeLevel = 5;
int funcProfileInterval = 300;
float funcProfileThreshold = 0.01f;
int funcProfileLogLevel = 6;
funcProfileLogFn funcProfileLogFunc = vq_syslog;
time_t funcProfileStartTime = 0;
}

namespace {

// Start value of a minimum, in microseconds (about 2147 seconds); the first shorter time replaces
// it.
constexpr int64_t kMinStart = 2147483648LL;
constexpr int kPathMax = 126;

// One thread's open sites and its statistics. depth counts the sites now open, capacity is the
// allocated length of stack, and stackTab maps a stack key to the StackStat it owns.
struct ThreadData {
    long threadId;
    int depth;
    int capacity;
    int **stack;  // outermost first
    h_tab_t stackTab;
};

// After add(2500) and add(5000) this holds 2500, 5000 and 7500; the average is worked out at dump
// time from the record's count.
struct Measure {
    int64_t min = kMinStart, max = 0, total = 0;
    void add(int64_t v)
    {
        total += v;
        if (v > max)
            max = v;
        if (v < min)
            min = v;
    }
};

// Statistics of one distinct stack. The addresses are a private copy, since the thread's own array
// changes with each enter and leave.
struct StackStat {
    int depth;
    int **stack;
    int count;
    Measure m[3];  // real, user, system
};

int myPid = 0;
h_tab_t funcNameTab{};
h_tab_t threadTab{};
// Last thread looked up, kept to skip the table search. It must be dropped before thread records
// are freed, or it would point at freed memory.
long cachedThreadId = -1;
ThreadData *cachedThreadData = nullptr;
int myCount = 0;
double myRtime = 0, myUtime = 0, myStime = 0;
int profileLock = 0;  // the thread shim's locks take any address
long profileLogThread = 0;

// A clock reading: wall time and process times.
struct Stamp {
    struct timeval wall;
    struct tms cpu;
    static Stamp now()
    {
        Stamp s;
        gettimeofday(&s.wall, nullptr);
        times(&s.cpu);
        return s;
    }
};

void freeStackStat(void *p)
{
    auto *s = static_cast<StackStat *>(p);
    if (s == nullptr)
        return;
    free(s->stack);
    free(s);
}

void freeThreadData(void *p)
{
    auto *t = static_cast<ThreadData *>(p);
    if (t == nullptr)
        return;
    // A null bucket array marks a table that was not set up or has moved to a snapshot, so there
    // is nothing to free.
    if (t->stackTab.buckets != nullptr)
        h_freeTab_(&t->stackTab, freeStackStat);
    free(t->stack);
    free(t);
}

void freeFuncProfileData()
{
    if (funcNameTab.buckets != nullptr)
        h_freeTab_(&funcNameTab, nullptr);
    if (threadTab.buckets != nullptr)
        h_freeTab_(&threadTab, freeThreadData);
    funcNameTab = h_tab_t{};
    threadTab = h_tab_t{};
    cachedThreadId = -1;
    cachedThreadData = nullptr;
}

// The profiler's own cost of one enter or leave, from its first reading on.
void funcProfile_myCost(const Stamp &start)
{
    Stamp end = Stamp::now();
    // The microsecond part may be negative: from 10.9 to 11.1 seconds gives 1000 - 800 = 200 ms.
    double r = (end.wall.tv_sec - start.wall.tv_sec) * 1000.0 + (end.wall.tv_usec - start.wall.tv_usec) / 1000.0;
    double u = 0, s = 0;
    // clockticks is -1 until osInit_ sets it, and the processor cost then counts as 0. At 100
    // ticks a second, 3 ticks become 30 ms.
    if (clockticks > 0) {
        u = static_cast<double>(end.cpu.tms_utime - start.cpu.tms_utime) * 1000.0 / clockticks;
        s = static_cast<double>(end.cpu.tms_stime - start.cpu.tms_stime) * 1000.0 / clockticks;
    }
    ts_mutex_lock(&profileLock);
    myRtime += r;
    myUtime += u;
    myStime += s;
    myCount++;
    ts_mutex_unlock(&profileLock);
}

// The record of the calling thread; made when add is set and there is none. Null
// when there is none (or it cannot be made).
ThreadData *threadData(bool add)
{
    // The caller must hold profileLock, which guards the table and the cache. Only positive ids
    // are served from the cache; an id of 0 goes through the table.
    long id = ts_current_thread_id();
    if (id > 0 && id == cachedThreadId)
        return cachedThreadData;
    char key[32];
    snprintf(key, sizeof(key), "%ld", id);
    ThreadData *t = nullptr;
    if (!add) {
        h_ent_t *e = h_getEnt_(&threadTab, key);
        t = e ? static_cast<ThreadData *>(e->data) : nullptr;
    } else {
        int isNew = 0;
        h_ent_t *e = h_addEnt_(&threadTab, key, &isNew);
        if (e == nullptr)
            return nullptr;
        if (e->data == nullptr) {
            t = static_cast<ThreadData *>(calloc(1, sizeof(ThreadData)));
            if (t == nullptr) {
                h_rmEnt_(&threadTab, e);
                return nullptr;
            }
            t->threadId = id;
            h_initTab_(&t->stackTab, 1000);
            e->data = t;
        }
        t = static_cast<ThreadData *>(e->data);
    }
    if (t != nullptr) {
        cachedThreadId = id;
        cachedThreadData = t;
    }
    return t;
}

// Joins the addresses from the outermost site inwards, so order and depth both count: A then B
// differs from B then A, and a recursive call gets a key of its own.
std::string stackKey(int *const *stack, int depth)
{
    std::string key;
    char one[32];
    for (int i = 0; i < depth; i++) {
        snprintf(one, sizeof(one), "%p#", static_cast<const void *>(stack[i]));
        key += one;
    }
    return key;
}

// Needs profileLock held and a depth of at least 1. Null means the record could not be made, and
// that one measurement is dropped.
StackStat *getRecForCurrStack(ThreadData *t)
{
    int isNew = 0;
    h_ent_t *e = h_addEnt_(&t->stackTab, stackKey(t->stack, t->depth).c_str(), &isNew);
    if (e == nullptr)
        return nullptr;
    if (e->data == nullptr) {
        auto *s = static_cast<StackStat *>(calloc(1, sizeof(StackStat)));
        int **copy = s ? static_cast<int **>(malloc(sizeof(int *) * static_cast<size_t>(t->depth))) : nullptr;
        if (copy == nullptr) {
            free(s);
            h_rmEnt_(&t->stackTab, e);
            return nullptr;
        }
        // calloc alone would leave each minimum at 0, which no later time could lower; assigning a
        // default StackStat puts kMinStart there. It also clears the other fields, so depth and
        // stack are set after it.
        memcpy(copy, t->stack, sizeof(int *) * static_cast<size_t>(t->depth));
        *s = StackStat{};
        s->depth = t->depth;
        s->stack = copy;
        e->data = s;
    }
    return static_cast<StackStat *>(e->data);
}

const char *getFuncNameFromAddr(const int *site)
{
    char key[32];
    snprintf(key, sizeof(key), "%p", static_cast<const void *>(site));
    h_ent_t *e = h_getEnt_(&funcNameTab, key);
    // Names arrive on a site's first leave, so an outer function still in its first call shows as
    // this placeholder.
    return e != nullptr && e->data != nullptr ? static_cast<const char *>(e->data) : "<?>";
}

// Statistics detached from their thread, so they can be written without the lock; funcProfile_dump
// frees tab.
struct Snapshot {
    long threadId;
    h_tab_t tab;
};

void funcProfile_dumpThreadProfile(Snapshot &snap, time_t start, time_t end)
{
    // Smallest total real time that earns a line, in microseconds: 300 seconds at a threshold of
    // 0.01 gives about 3,000,000, so stacks with less than 3 seconds are left out.
    auto limit = static_cast<int64_t>(static_cast<float>(end - start) * 1000000.0f * funcProfileThreshold);
    h_cursor_t c;
    for (h_ent_t *e = h_firstEnt_(&snap.tab, &c); e != nullptr; e = h_nextEnt_(&c)) {
        auto *s = static_cast<StackStat *>(e->data);
        if (s == nullptr || s->depth < 1 || s->count < 1 || s->m[0].total < limit)
            continue;
        std::string path;
        for (int i = 0; i < s->depth; i++) {
            // With 120 characters used, the part "compute#" of 8 is cut to "comput" and the loop
            // ends at 126.
            std::string part = std::string(getFuncNameFromAddr(s->stack[i])) + "#";
            if (path.size() + part.size() > kPathMax)
                part.resize(kPathMax - path.size());
            path += part;
            if (path.size() >= kPathMax)
                break;
        }
        if (!path.empty() && path.back() == '#')
            path.pop_back();
        long v[12];
        for (int k = 0; k < 3; k++) {
            const Measure &m = s->m[k];
            // Microseconds become whole milliseconds, fractions dropped: times of 2500 and 5000
            // give minimum 2, maximum 5, average 7500 / 2000 = 3 and total 7.
            v[k * 4] = static_cast<long>(m.min / 1000);
            v[k * 4 + 1] = static_cast<long>(m.max / 1000);
            v[k * 4 + 2] = static_cast<long>(m.total / (static_cast<int64_t>(s->count) * 1000));
            v[k * 4 + 3] = static_cast<long>(m.total / 1000);
        }
        // The first name is the innermost site. The twelve times are minimum, maximum, average and
        // total, for real, then user, then system time.
        funcProfileLogFunc(funcProfileLogLevel,
                           "PROFILE \"%s\": %d %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %d \"%s\"",
                           getFuncNameFromAddr(s->stack[s->depth - 1]), s->count, v[0], v[1], v[2], v[3], v[4], v[5],
                           v[6], v[7], v[8], v[9], v[10], v[11], static_cast<long>(start), static_cast<long>(end),
                           snap.threadId, s->depth, path.c_str());
    }
}

// Takes the lock and forgets the cached thread; false, with the lock released, when
// there is no thread record.
bool lockWithThreads()
{
    // Callers go on to remove thread records, which is why the cache is dropped. After true, the
    // caller must release the lock.
    ts_mutex_lock(&profileLock);
    cachedThreadId = -1;
    cachedThreadData = nullptr;
    if (threadTab.count != 0)
        return true;
    ts_mutex_unlock(&profileLock);
    return false;
}

bool readInt(const char *text, int *out)
{
    if (!isint_(text))
        return false;
    *out = atoi(text);
    return true;
}

}  // namespace

extern "C" {

int funcProfile_parseConfig(const char *text, funcProfileParams *params, const char **error)
{
    if (text == nullptr || params == nullptr)
        return -1;
    *params = funcProfileParams{};
    if (strcasecmp(text, "n") == 0)
        return 0;
    funcProfileParams p{};
    p.flags = FUNC_PROFILE_ON;
    if (strcasecmp(text, "y") == 0) {
        *params = p;
        return 0;
    }
    const char *msg = nullptr;
    std::string copy(text);
    char *cursor = copy.data();
    // Words come in pairs, with brackets as separators: "[INTERVAL 60] [TIME_LEVEL 3]" gives
    // interval 60, timeLevel 3 and flags 1 + 4 + 2 = 7. The first error ends the loop.
    for (char *w; msg == nullptr && (w = getNextWordSet(&cursor, "[] ")) != nullptr;) {
        std::string key(w);
        char *v = getNextWordSet(&cursor, "[] ");
        if (v == nullptr) {
            msg = "cannot parse this expression";
        } else if (strcasecmp(key.c_str(), "TIME_LEVEL") == 0) {
            if (!readInt(v, &p.timeLevel) || p.timeLevel < 1)
                msg = "TIME_LEVEL must be an integer greater than 0";
            p.flags |= FUNC_PROFILE_TIME_LEVEL;
        } else if (strcasecmp(key.c_str(), "INTERVAL") == 0) {
            if (!readInt(v, &p.interval) || p.interval < 1)
                msg = "INTERVAL must be an integer (seconds) greater than 0";
            p.flags |= FUNC_PROFILE_INTERVAL;
        } else if (strcasecmp(key.c_str(), "THRESHOLD") == 0) {
            p.threshold = my_atof(v, 1.0f, -1.0f);
            if (p.threshold < 0.0f || p.threshold >= 1.0f)
                msg = "THRESHOLD must be a number less than 1.0, and no less than 0.0";
            p.flags |= FUNC_PROFILE_THRESHOLD;
        } else if (strcasecmp(key.c_str(), "LOG_LEVEL") == 0) {
            if (parseLogLevel(v, &p.logLevel) != 0)
                msg = "unknown value for LOG_LEVEL";
            p.flags |= FUNC_PROFILE_LOG_LEVEL;
        } else {
            msg = "cannot parse this expression";
        }
    }
    if (msg != nullptr) {
        if (error != nullptr)
            *error = msg;
        return -1;
    }
    *params = p;
    return 0;
}

int funcProfile_init(const funcProfileParams *params)
{
    const char *fn = "funcProfile_init";
    if (params == nullptr) {
        vq_syslog(7, "%s: function called with NULL input", fn);
        return -1;
    }
    // Asked first because the query also resets the flag in a forked child, which then goes
    // through the full start below.
    bool on = funcProfile_enabled() != 0;
    if (!(params->flags & FUNC_PROFILE_ON) && !on) {
        vq_syslog(6, "%s: function profiler is not enabled", fn);
        return 0;
    }
    if (!on)
        ts_mutex_create(&profileLock);
    ts_mutex_lock(&profileLock);
    myPid = static_cast<int>(getpid());
    if (params->flags & FUNC_PROFILE_ON) {
        // The whole record is checked before the first setting changes, so a rejected call leaves
        // the old settings in force.
        if (((params->flags & FUNC_PROFILE_TIME_LEVEL) && params->timeLevel < 0) ||
            ((params->flags & FUNC_PROFILE_INTERVAL) && params->interval < 0) ||
            ((params->flags & FUNC_PROFILE_THRESHOLD) && (params->threshold < 0.0f || params->threshold >= 1.0f))) {
            ts_mutex_unlock(&profileLock);
            return -1;
        }
        if (params->flags & FUNC_PROFILE_TIME_LEVEL)
            funcProfileTimeLevel = params->timeLevel;
        if (params->flags & FUNC_PROFILE_INTERVAL)
            funcProfileInterval = params->interval;
        if (params->flags & FUNC_PROFILE_THRESHOLD)
            funcProfileThreshold = params->threshold;
        if (params->flags & FUNC_PROFILE_LOG_LEVEL)
            funcProfileLogLevel = params->logLevel;
        if ((params->flags & FUNC_PROFILE_LOG_FUNC) && params->logFunc != nullptr)
            funcProfileLogFunc = params->logFunc;
        if (!on) {
            // A child that inherited the tables of its parent's profiler starts afresh.
            freeFuncProfileData();
            h_initTab_(&funcNameTab, 100);
            h_initTab_(&threadTab, 100);
            funcProfileStartTime = kiv::clockNow();
            // Set once the tables exist, since it opens them to enter and leave calls.
            funcProfileEnabled = 1;
            ts_thread_create(&profileLogThread, perodicProfileDump, nullptr);
        }
    } else {
        vq_syslog(4, "%s: You must restart the process to disable function profiling", fn);
    }
    const char *level = convertInt2StrLogMask(funcProfileLogLevel);
    vq_syslog(6, "%s: function profiler initialized with TIME_LEVEL=<%d>, INTERVAL=<%d>, THRESHOLD=<%f>, LOG_LEVEL=<%s>",
              fn, funcProfileTimeLevel, funcProfileInterval, static_cast<double>(funcProfileThreshold),
              level ? level : "<unknown>");
    ts_mutex_unlock(&profileLock);
    return 0;
}

int funcProfile_enabled(void)
{
    // A forked child inherits the flag but has another process id, so its first query clears the
    // flag.
    if (static_cast<int>(getpid()) != myPid)
        funcProfileEnabled = 0;
    return funcProfileEnabled;
}

int funcProfile_trackTime(int level)
{
    // With the default of 5, levels 0 to 4 are timed and 5 is not.
    return funcProfile_enabled() && level < funcProfileTimeLevel ? 1 : 0;
}

void funcProfile_enterFunc(int *site)
{
    if (!funcProfile_enabled())
        return;
    Stamp start = Stamp::now();
    ts_mutex_lock(&profileLock);
    ThreadData *t = threadData(true);
    // Capacity grows from 0 to 100, then 300, then 700.
    if (t != nullptr && t->depth == t->capacity) {
        int cap = t->capacity * 2 + 100;
        auto *grown = static_cast<int **>(realloc(t->stack, sizeof(int *) * static_cast<size_t>(cap)));
        if (grown != nullptr) {
            t->stack = grown;
            t->capacity = cap;
        }
    }
    if (t != nullptr && t->depth < t->capacity)
        t->stack[t->depth++] = site;
    ts_mutex_unlock(&profileLock);
    funcProfile_myCost(start);
}

void funcProfile_leaveFunc(int *site, const char *name, long rtime, long utime, long stime)
{
    if (!funcProfile_enabled())
        return;
    Stamp start = Stamp::now();
    ts_mutex_lock(&profileLock);
    // The int at the site is 0 until its name is stored, and later leaves then skip the insert. It
    // becomes 1 only when the copy succeeded, so a failed one is tried again.
    if (site != nullptr && *site == 0) {
        char key[32];
        snprintf(key, sizeof(key), "%p", static_cast<void *>(site));
        int isNew = 0;
        h_ent_t *e = h_addEnt_(&funcNameTab, key, &isNew);
        if (e != nullptr && e->data == nullptr) {
            char *copy = putstr_(name);
            // '#' separates the names of a path and a space the fields of the line, so "do it#2"
            // is stored as "do_it!2".
            for (char *p = copy; p != nullptr && *p != '\0'; p++) {
                if (*p == '#')
                    *p = '!';
                else if (*p == ' ')
                    *p = '_';
            }
            e->data = copy;
        }
        if (e != nullptr && e->data != nullptr)
            *site = 1;
    }
    // No record is made here, so a leave on a thread that entered nothing is ignored. The times
    // are added before the pop because the key must include the site being left.
    ThreadData *t = threadData(false);
    if (t != nullptr && t->depth > 0) {
        StackStat *s = getRecForCurrStack(t);
        if (s != nullptr) {
            s->m[0].add(rtime);
            s->m[1].add(utime);
            s->m[2].add(stime);
            s->count++;
        }
        t->depth--;
    }
    ts_mutex_unlock(&profileLock);
    funcProfile_myCost(start);
}

int funcProfile_dump(void)
{
    if (!funcProfile_enabled())
        return -1;
    if (!lockWithThreads())
        return 0;
    std::vector<Snapshot> snaps;
    h_cursor_t c;
    for (h_ent_t *e = h_firstEnt_(&threadTab, &c); e != nullptr; e = h_nextEnt_(&c)) {
        auto *t = static_cast<ThreadData *>(e->data);
        if (t == nullptr)
            continue;
        // The table moves to the snapshot; clearing the thread's own header stops freeThreadData
        // from freeing what the snapshot now owns.
        snaps.push_back({t->threadId, t->stackTab});
        t->stackTab = h_tab_t{};
        // A thread with no open site is forgotten and gets a new record on its next enter. One in
        // the middle of a call keeps its stack, so the matching leave still finds it.
        if (t->depth == 0) {
            h_rmEnt_(&threadTab, e);
            freeThreadData(t);
        } else {
            h_initTab_(&t->stackTab, 100);
        }
    }
    time_t start = funcProfileStartTime;
    time_t end = kiv::clockNow();
    funcProfileStartTime = end;
    // Both sides are milliseconds: over 300 seconds at 0.01, the line appears once the overhead
    // passes about 3000.
    if (myRtime > static_cast<double>(end - start) * 1000.0 * funcProfileThreshold)
        funcProfileLogFunc(funcProfileLogLevel, "%s: profiling overhead: count=%d rtime=%f utime=%f stime=%f",
                           "funcProfile_dump", myCount, myRtime, myUtime, myStime);
    myCount = 0;
    myRtime = myUtime = myStime = 0;
    ts_mutex_unlock(&profileLock);
    for (auto &s : snaps) {
        funcProfile_dumpThreadProfile(s, start, end);
        h_freeTab_(&s.tab, freeStackStat);
    }
    return 0;
}

int funcProfile_clear(void)
{
    // The process id is taken over first and the flag read directly, so a forked child that has
    // not yet asked funcProfile_enabled carries on profiling, with any records of its parent
    // dropped.
    myPid = static_cast<int>(getpid());
    if (!funcProfileEnabled)
        return -1;
    if (!lockWithThreads())
        return 0;
    // Names are kept, because a site whose int is already 1 does not register again.
    h_freeTab_(&threadTab, freeThreadData);
    h_initTab_(&threadTab, 100);
    funcProfileStartTime = kiv::clockNow();
    myCount = 0;
    myRtime = myUtime = myStime = 0;
    ts_mutex_unlock(&profileLock);
    return 0;
}

void *perodicProfileDump(void *arg)
{
    for (;;) {
        time_t from = time(nullptr);
        // sleep returns early on a signal, so the rest is worked out from the clock: woken after
        // 100 of 300 seconds, it sleeps 200 more. A changed interval takes effect here too.
        for (time_t left = funcProfileInterval; left > 0; left = from + funcProfileInterval - time(nullptr))
            sleep(static_cast<unsigned>(left));
        funcProfile_dump();
    }
    return nullptr;
}

}
