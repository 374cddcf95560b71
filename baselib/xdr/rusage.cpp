/*
 * Codes resource usage records of jobs, whose layout grew over protocol versions. A decode picks
 * the fields by the sender's version in the header and zeroes or leaves alone those the sender did
 * not have; an encode goes by the header, by the process-wide client version, or by both,
 * depending on the field. xdr_jRusage codes the common part with its two heap lists, and the later
 * records put their own fields behind it. Times are split into two 32-bit halves, the low one in
 * the old place and the high one after the lists. If a decode fails after the lists were read,
 * they are released before returning.
 */
#include "baselib/xdr/rusage.h"

#include <climits>
#include <cstdlib>

#include "baselib/baselog.h"
#include "baselib/os/i18n.h"
#include "baselib/xdr/basexdr.h"
#include "foundation/baselogclass.h"
#include "wire/libxdr.h"

using kiv::baselc::LC_EXEC;
using kiv::baselc::LC_TRACE;

namespace {

// -1 means no peer version is set, in which case clientReads lets optional fields through.
int clientXdrVersion = -1;

// The sender's version; a missing header stands for this library's own.
int versionOf(const KIVHeader *hdr)
{
    return hdr != nullptr ? hdr->version : KIV_HEADER_VERSION;
}

// Whether the peer set by setClientXdrVersion reads fields added in version v.
bool clientReads(int v)
{
    // Matters for encoding only; decoding relies on the version in the header.
    return clientXdrVersion == -1 || clientXdrVersion >= v;
}

bool traced()
{
    return (logclass & (LC_EXEC | LC_TRACE)) != 0;
}

void logFailed(const char *fn, const char *call, const char *what)
{
    // The format comes from the message catalogue, with the English text as default, so a
    // translation must keep the three %s in this order.
    vq_syslog(3, _i18n_msg_get(vq_catd, 33, 5, "%s: %s(%s) failed."), fn, call, what);
}

// The trace lines of the time halves (LC_EXEC or LC_TRACE, level 10).
void traceBefore(const char *fn, const char *direction, long long t, int v)
{
    if (traced())
        vq_syslog(10, "%s: before %s, current timeval: %ld(%#lx), hdr version: %d", fn, direction,
                  static_cast<long>(t), static_cast<unsigned long>(t), v);
}

void traceDecoded(const char *fn, int word, long long t, int v)
{
    if (traced())
        vq_syslog(10, "%s: after decode, source %d(%#x), current timeval: %ld(%#lx), hdr version: %d",
                  fn, word, static_cast<unsigned int>(word), static_cast<long>(t),
                  static_cast<unsigned long>(t), v);
}

// One half of a time value; a failure is logged.
bool timeWord(XDR *xdrs, int *word, const char *fn)
{
    if (kiv::xdrInt(xdrs, word))
        return true;
    logFailed(fn, "xdr_int", "tmp");
    return false;
}

// A 64-bit value that travels in 32 bits: clamped to that range, so that a large
// value arrives as the largest one rather than as something unrelated.
int clamp32(long long v)
{
    // 3000000000 becomes 2147483647, where a plain cut to 32 bits would give -1294967296.
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

bool_t pidEntry(XDR *xdrs, pidInfo *pi, KIVHeader *)
{
    return xdr_pidInfo(xdrs, pi);
}

bool_t intEntry(XDR *xdrs, int *v, KIVHeader *)
{
    return kiv::xdrInt(xdrs, v);
}

// A counted list of elements: the count, then each entry as a length-prefixed element.
// A decode refuses a negative count and one the bytes left cannot hold, and on any
// failure leaves no array and a count of 0. The entries hold no heap members.
template <auto Entry, class E>
bool_t countedElements(XDR *xdrs, int *count, E **array, KIVHeader *hdr, u_int minBytes)
{
    if (!kiv::xdrInt(xdrs, count))
        return 0;
    if (xdrs->x_op == XDR_DECODE && *count < 0) {
        *count = 0;
        return 0;
    }
    // A failure below frees *array, so on decode the caller must have set it to null beforehand,
    // as xdr_jRusage does. minBytes is the smallest wire size of one entry including its length
    // word, and bounds the count before memory is committed to it.
    if (kiv::xdrListEntries<Entry>(xdrs, count, array, hdr, kiv::XdrList::Elements, minBytes))
        return 1;
    if (xdrs->x_op == XDR_DECODE) {
        std::free(*array);
        *array = nullptr;
        *count = 0;
    }
    return 0;
}

// The energy value and the four counters of the later job records. With noEnergy set
// (a decode whose header says so) nothing is read and both are zero.
bool_t energyAndCounters(XDR *xdrs, double *energy, double *hw, KIVHeader *hdr, bool noEnergy,
                         const char *fn)
{
    int v = versionOf(hdr);
    bool decoding = xdrs->x_op == XDR_DECODE;
    if (decoding && noEnergy) {
        *energy = 0.0;
        for (int i = 0; i < JRUSAGE_HW_COUNTERS; i++)
            hw[i] = 0.0;
        return 1;
    }
    // The version thresholds apply to the sender when decoding and to the receiver when encoding.
    // A version 28 peer has the energy value but not the counters, which came with 29.
    if (decoding ? v >= 28 : clientReads(28)) {
        // The energy is a double in the record but a float on the wire, so large values lose
        // precision: 16777217 arrives as 16777216.
        float f = static_cast<float>(*energy);
        if (!xdr_float(xdrs, &f)) {
            logFailed(fn, "xdr_float", "tmp_fp_energy");
            return 0;
        }
        if (decoding)
            *energy = f;
    } else if (decoding) {
        *energy = 0.0;
    }
    if (decoding ? v >= 29 : clientReads(29)) {
        for (int i = 0; i < JRUSAGE_HW_COUNTERS; i++)
            if (!xdr_double(xdrs, &hw[i])) {
                logFailed(fn, "xdr_double", "runRusage->hwCounters");
                return 0;
            }
    } else if (decoding) {
        // Fields the sender did not have are zeroed, so a reused record does not show counters of
        // an earlier message.
        for (int i = 0; i < JRUSAGE_HW_COUNTERS; i++)
            hw[i] = 0.0;
    }
    return 1;
}

// After a failed decode: no process or group list is left behind; the members
// decoded before the failure stay.
void dropLists(jRusage *ru)
{
    // Either pointer may already be null, which free accepts. The counts are reset with the
    // pointers so that the size functions and list walks see empty lists.
    std::free(ru->pidInfo);
    std::free(ru->pgid);
    ru->pidInfo = nullptr;
    ru->pgid = nullptr;
    ru->npids = 0;
    ru->npgids = 0;
}

template <class R>
int sizeWithLists(const R *r, int fixed)
{
    if (r == nullptr)
        return 0;
    // A pidInfo entry takes 16 bytes plus a length word, a group id 4 plus a length word. With
    // fixed 132, 3 processes and 2 groups the result is 132 + 60 + 16 = 208. xdrsize_pidInfo is
    // used merely to get the constant from a non-null list; it does not look at the entry.
    return fixed + r->ru.npids * (xdrsize_pidInfo(r->ru.pidInfo) + 4) + r->ru.npgids * 8;
}

}  // namespace

extern "C" {

int getClientXdrVersion(void)
{
    return clientXdrVersion;
}

// Returns the previous value so that a caller can restore it after encoding for one peer. The
// setting applies to the whole process, not to one stream.
int setClientXdrVersion(int version)
{
    int old = clientXdrVersion;
    clientXdrVersion = version;
    return old;
}

bool_t xdr_qrmRusage(XDR *xdrs, qrmRusage *ru)
{
    // Walks the record as an array of doubles starting at ru_utime, which therefore must stay the
    // first member. The assertion catches a changed size but not a changed order, and the order is
    // the wire order.
    double *v = &ru->ru_utime;
    static_assert(sizeof(qrmRusage) == QRM_RUSAGE_VALUES * sizeof(double));
    for (int i = 0; i < QRM_RUSAGE_VALUES; i++)
        if (!xdr_double(xdrs, &v[i]))
            return 0;
    return 1;
}

bool_t xdr_pidInfo(XDR *xdrs, pidInfo *pi)
{
    return kiv::xdrInt(xdrs, &pi->pid) && kiv::xdrInt(xdrs, &pi->ppid)
        && kiv::xdrInt(xdrs, &pi->pgid) && kiv::xdrInt(xdrs, &pi->jobid);
}

int xdrsize_pidInfo(const pidInfo *pi)
{
    return pi != nullptr ? 16 : 0;
}

// Encodes the low 32 bits whatever the version, so this word is present in old and new layouts
// alike. Without its counterpart xdr_rusage_time_high_half, a decode from a version 34 peer yields
// just the low part.
bool_t xdr_rusage_time_low_half(XDR *xdrs, long long *t, KIVHeader *hdr)
{
    static const char *fn = "xdr_rusage_time_low_half";
    int v = versionOf(hdr);
    int tmp = 0;
    switch (xdrs->x_op) {
    case XDR_FREE:
        return 1;
    case XDR_DECODE:
        traceBefore(fn, "decode", *t, v);
        if (!timeWord(xdrs, &tmp, fn))
            return 0;
        // From version 34 the high half follows at the end, so this is the unsigned
        // low half; an older peer sent the whole (signed) value here.
        *t = v >= 34 ? static_cast<long long>(static_cast<unsigned int>(tmp)) : tmp;
        traceDecoded(fn, tmp, *t, v);
        return 1;
    case XDR_ENCODE:
        traceBefore(fn, "encode", *t, v);
        // The conversion runs through unsigned types so that the bits are kept unchanged.
        // 3000000000 goes out as the int -1294967296, and a version 34 decode reads it back as
        // 3000000000.
        tmp = static_cast<int>(static_cast<unsigned int>(static_cast<unsigned long long>(*t)));
        if (traced())
            vq_syslog(10, "%s: encode as %d(%#x), current timeval: %ld(%#lx), hdr version: %d, clientXdr version %d",
                      fn, tmp, static_cast<unsigned int>(tmp), static_cast<long>(*t),
                      static_cast<unsigned long>(*t), v, clientXdrVersion);
        return timeWord(xdrs, &tmp, fn);
    }
    return 0;
}

bool_t xdr_rusage_time_high_half(XDR *xdrs, long long *t, KIVHeader *hdr)
{
    static const char *fn = "xdr_rusage_time_high_half";
    int v = versionOf(hdr);
    int tmp = 0;
    switch (xdrs->x_op) {
    case XDR_FREE:
        return 1;
    case XDR_DECODE: {
        // An older sender has no such word. *t already holds its complete signed value and must
        // not be touched.
        if (v < 34)
            return 1;
        traceBefore(fn, "decode", *t, v);
        if (!timeWord(xdrs, &tmp, fn))
            return 0;
        // Keeps the low half that xdr_rusage_time_low_half stored earlier, so that call has to
        // come first. For 5000000000 the low half is 705032704, and a high word of 1 adds
        // 4294967296.
        unsigned long long low = static_cast<unsigned long long>(*t) & 0xFFFFFFFFull;
        unsigned long long high = static_cast<unsigned int>(tmp);
        *t = static_cast<long long>(low | (high << 32));
        traceDecoded(fn, tmp, *t, v);
        return 1;
    }
    case XDR_ENCODE:
        // The word is left out if either the header or the client version is below 34. Inside
        // xdr_encodeMsg_KIV the header already says 34, so there only the client version can
        // suppress it.
        if ((hdr != nullptr && hdr->version < 34) || !clientReads(34))
            return 1;
        traceBefore(fn, "encode", *t, v);
        tmp = static_cast<int>(static_cast<unsigned int>(static_cast<unsigned long long>(*t) >> 32));
        if (!timeWord(xdrs, &tmp, fn))
            return 0;
        if (traced())
            vq_syslog(10, "%s: after encode, encode as %d(%#x), current timeval: %ld(%#lx), hdr version:%d, clientXdrVersion version %d",
                      fn, tmp, static_cast<unsigned int>(tmp), static_cast<long>(*t),
                      static_cast<unsigned long>(*t), v, clientXdrVersion);
        return 1;
    }
    return 0;
}

// The wire order is mem, swap, the low halves of both times, the process list, the group list,
// then the high halves. The high halves stand last so that the words before them keep the
// positions an older peer expects.
bool_t xdr_jRusage(XDR *xdrs, jRusage *ru, KIVHeader *hdr)
{
    if (xdrs->x_op == XDR_FREE) {
        std::free(ru->pidInfo);
        std::free(ru->pgid);
        ru->pidInfo = nullptr;
        ru->pgid = nullptr;
        return 1;
    }
    if (xdrs->x_op == XDR_DECODE) {
        // Old pointers are dropped, not freed, so a record that still owns lists must go through
        // the free direction before it is decoded into again.
        ru->pidInfo = nullptr;
        ru->pgid = nullptr;
    }
    // The members are wider than the wire words, so they pass through locals. An encode leaves the
    // record itself unclamped, and a decode copies the values back only once both words and the
    // times were read.
    int mem = clamp32(ru->mem);
    int swap = clamp32(ru->swap);
    if (!kiv::xdrInt(xdrs, &mem) || !kiv::xdrInt(xdrs, &swap)
        || !xdr_rusage_time_low_half(xdrs, &ru->utime, hdr)
        || !xdr_rusage_time_low_half(xdrs, &ru->stime, hdr))
        return 0;
    if (xdrs->x_op == XDR_DECODE) {
        ru->mem = mem;
        ru->swap = swap;
    }
    // 20 is a length word plus the four ints of a pidInfo; the 8 for group ids is a length word
    // plus one int. A failure at this point leaves no list to release, unlike the steps after it.
    if (!countedElements<pidEntry>(xdrs, &ru->npids, &ru->pidInfo, hdr, 20))
        return 0;
    if (countedElements<intEntry>(xdrs, &ru->npgids, &ru->pgid, hdr, 8)
        && xdr_rusage_time_high_half(xdrs, &ru->utime, hdr)
        && xdr_rusage_time_high_half(xdrs, &ru->stime, hdr))
        return 1;
    if (xdrs->x_op == XDR_DECODE)
        dropLists(ru);
    return 0;
}

bool_t xdr_jRusage2(XDR *xdrs, jRusage2 *ru, KIVHeader *hdr)
{
    if (!xdr_jRusage(xdrs, &ru->ru, hdr))
        return 0;
    // The lists are the only heap members, and xdr_jRusage has just released them.
    if (xdrs->x_op == XDR_FREE)
        return 1;
    bool ok = true;
    // Here the header version decides in both directions; the client version is not asked.
    if (hdr == nullptr || hdr->version >= 13)
        ok = kiv::xdrInt(xdrs, &ru->jr2Int);
    else if (xdrs->x_op == XDR_DECODE)
        ru->jr2Int = 0;
    ok = ok && energyAndCounters(xdrs, &ru->energy, ru->hwCounters, hdr, false, "xdr_jRusage2");
    // The common part was decoded in full, so its lists are held by now and have to go before the
    // failure is reported.
    if (!ok && xdrs->x_op == XDR_DECODE)
        dropLists(&ru->ru);
    return ok;
}

bool_t xdr_jRusage3(XDR *xdrs, jRusage3 *ru, KIVHeader *hdr)
{
    if (!xdr_jRusage(xdrs, &ru->ru, hdr))
        return 0;
    if (xdrs->x_op == XDR_FREE)
        return 1;
    // When the header carries this flag, a decode expects neither energy nor counters on the wire,
    // whatever the version.
    bool noEnergy = hdr != nullptr && (hdr->reserved1 & JRUSAGE_NO_ENERGY) != 0;
    if (energyAndCounters(xdrs, &ru->energy, ru->hwCounters, hdr, noEnergy, "xdr_jRusage3"))
        return 1;
    if (xdrs->x_op == XDR_DECODE)
        dropLists(&ru->ru);
    return 0;
}

// Carries power and a counted set of counters from version 30 on, judged by the header alone. For
// an older header it succeeds without touching the stream or ext, so the caller must initialise
// ext itself.
bool_t xdr_jRusageExtension(XDR *xdrs, jRusageExtension *ext, KIVHeader *hdr)
{
    static const char *fn = "xdr_jRusageExtension";
    int v = versionOf(hdr);
    // Clearing first means a peer that sends fewer counters leaves the rest at zero: with a count
    // of 3, the last two stay 0.
    if (xdrs->x_op == XDR_DECODE && v >= 30) {
        ext->power = 0.0;
        ext->nHwCounters = 0;
        for (double &c : ext->hwCounters)
            c = 0.0;
    }
    if (v < 30 || xdrs->x_op == XDR_FREE)
        return 1;
    if (!xdr_double(xdrs, &ext->power)) {
        logFailed(fn, "xdr_double", "runRusage->power");
        return 0;
    }
    // An encode sends the full set, overwriting the count the caller had in the record.
    if (xdrs->x_op == XDR_ENCODE)
        ext->nHwCounters = JRUSAGE_EXT_COUNTERS;
    if (!kiv::xdrInt(xdrs, &ext->nHwCounters)) {
        logFailed(fn, "xdr_int", "runRusage->nHwCounters");
        return 0;
    }
    // The record has room for five counters; a peer's count beyond that is refused.
    if (ext->nHwCounters < 0 || ext->nHwCounters > JRUSAGE_EXT_COUNTERS) {
        logFailed(fn, "xdr_int", "runRusage->nHwCounters");
        // The refused count is reset so that later code does not use it to index the array.
        ext->nHwCounters = 0;
        return 0;
    }
    for (int i = 0; i < ext->nHwCounters; i++)
        if (!xdr_double(xdrs, &ext->hwCounters[i])) {
            logFailed(fn, "xdr_double", "runRusage->hwCounters");
            return 0;
        }
    return 1;
}

int xdrsize_jRusage2(const jRusage2 *ru)
{
    return sizeWithLists(ru, 132);
}

int xdrsize_jRusage3(const jRusage3 *ru)
{
    return sizeWithLists(ru, 100);
}

int xdrsize_jRusageExtension(int present)
{
    // The argument is a flag, not a count. The coded fields take 8 + 4 + 5 * 8 = 52 bytes, which
    // fits within the 72 reported.
    return present != 0 ? 72 : 0;
}

}  // extern "C"
