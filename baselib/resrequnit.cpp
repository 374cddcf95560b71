/*
 * Rewrites values with units in a resource-requirement text. convertCusValInResreq() scans for
 * keywords, copies everything else unchanged and hands each value to
 * convCustomizedUnitString4Resreq(), which converts it word by word. The result is collected in a
 * separate string and written over the caller's text at the very end, so an earlier failure leaves
 * that text intact.
 */
#include "baselib/resrequnit.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "baselib/baselog.h"
#include "baselib/confwords.h"
#include "baselib/numtext.h"
#include "baselib/os/i18n.h"
#include "baselib/params.h"
#include "baselib/sizeunits.h"
#include "foundation/baselogclass.h"

namespace {

// Longest value text; the converter's buffer has one more byte for the terminator.
constexpr size_t kValueMax = 511;
constexpr int kMB = 2;

enum Kind { kNone, kTmp, kMem, kSwap, kGmem, kGmodelSize };

bool alnum(char c) { return isalnum(static_cast<unsigned char>(c)) != 0; }

Kind kindOf(const std::string &word)
{
    if (word == "tmp" || word == "maxtmp")
        return kTmp;
    if (word == "mem" || word == "maxmem")
        return kMem;
    if (word == "swp" || word == "swap" || word == "maxswp")
        return kSwap;
    if (word == "gmem")
        return kGmem;
    return kNone;
}

void allocFailed(const char *fn, const char *call)
{
    vq_syslog(3, _i18n_msg_get(vq_catd, 33, 1, "%s: %s() failed."), fn, call);
}

// A unifiedUnit outside 1 to 7 counts as not configured and falls back to MB.
int configuredUnit() { return unifiedUnit >= 1 && unifiedUnit <= 7 ? unifiedUnit : kMB; }

}  // namespace

extern "C" {

char *convCustomizedUnitString4Resreq(const char *value, int isTmp, int isGmem, int isGmodel)
{
    if (value == nullptr)
        return nullptr;
    auto *out = static_cast<char *>(calloc(kValueMax + 1, 1));
    if (out == nullptr) {
        allocFailed("convCustomizedUnitString4Resreq", "calloc");
        return nullptr;
    }
    std::string result;
    const char *p = value;
    while (*p == ' ')
        result += *p++;
    const char *tmpUnit = kiv::genParam(kiv::gp::QRM_ENABLE_TMP_UNIT);
    int unit = configuredUnit();
    if (isTmp && !(tmpUnit != nullptr && (strcmp(tmpUnit, "Y") == 0 || strcmp(tmpUnit, "y") == 0)))
        unit = kMB;
    std::string copy = p;
    char *cursor = copy.data();
    while (char *word = getNextWord_(&cursor)) {
        // -1.0 marks a word to be copied as it stands. Plain integers get it without a conversion,
        // so "10" stays "10" and does not become "10.00".
        double v = isint_(word) ? -1.0 : convCustomizedUnit4Resreq(word, unit);
        if (v == -1.0) {
            result += word;
        } else {
            // Room for the largest double in full: 309 digits, sign, point and six decimals.
            char num[400];
            // gmem and gmodel sizes keep six decimals, the other values two.
            snprintf(num, sizeof num, isGmem || isGmodel ? "%lf" : "%.2f", v);
            result += num;
        }
        while (*cursor == ' ')
            result += *cursor++;
    }
    if (result.size() > kValueMax)
        result.resize(kValueMax);
    memcpy(out, result.data(), result.size());
    return out;
}

char **convertCusValInResreq(char **text)
{
    static const char fn[] = "convertCusValInResreq";
    if (text == nullptr)
        return nullptr;
    if (*text == nullptr || **text == '\0')
        return text;
    bool trace = (logclass & kiv::baselc::LC_RESREQ) != 0;
    if (trace)
        vq_syslog(9, "%s: original RES_REQ:%s", fn, *text);
    const std::string in = *text;
    std::string out;
    try {
        out.reserve(in.size() + 512);
        size_t pos = 0;
        while (pos < in.size()) {
            // pos is the start of the text not yet copied, la looks ahead. For "rusage[mem=10G]"
            // the first pass copies "rusage", the second copies "[mem=" and converts "10G", the
            // third copies "]".
            size_t la = pos;
            while (la < in.size() && !alnum(in[la]))
                ++la;
            size_t wordStart = la;
            while (la < in.size() && alnum(in[la]))
                ++la;
            std::string word = in.substr(wordStart, la - wordStart);
            Kind kind = kindOf(word);
            // The size follows the model name: in "gmodel=ab1-12G" the scan passes "=", "ab1" and
            // "-", leaving "12G" as the value. Without a dash there is no size and the text is
            // copied unchanged.
            if (word == "gmodel") {
                while (la < in.size() && (in[la] == '=' || in[la] == ' '))
                    ++la;
                while (la < in.size() && alnum(in[la]))
                    ++la;
                bool dash = false;
                while (la < in.size() && (in[la] == '-' || in[la] == ' '))
                    dash |= in[la++] == '-';
                if (dash)
                    kind = kGmodelSize;
            }
            if (kind == kNone) {
                out.append(in, pos, la - pos);
                pos = la;
                continue;
            }
            bool list = false;
            while (la < in.size() && strchr("=<>!( ", in[la]) != nullptr) {
                // A bracket after mem or maxmem opens a list such as "mem=(10G 20G)"; everything
                // up to ")" then goes to the converter as one value.
                if (in[la] == '(' && kind == kMem)
                    list = true;
                ++la;
            }
            out.append(in, pos, la - pos);
            pos = la;
            size_t end = pos;
            if (list) {
                while (end < in.size() && in[end] != ')')
                    ++end;
            } else {
                while (end < in.size() && (isdigit(static_cast<unsigned char>(in[end])) || in[end] == '.'))
                    ++end;
                while (end < in.size() && isalpha(static_cast<unsigned char>(in[end])))
                    ++end;
            }
            std::string value = in.substr(pos, end - pos);
            pos = end;
            // A value too long for the converter's buffers is left as it stands.
            if (value.size() > kValueMax) {
                out += value;
                continue;
            }
            char *converted = convCustomizedUnitString4Resreq(value.c_str(), kind == kTmp,
                                                              kind == kGmem, kind == kGmodelSize);
            // The caller's text has not been touched yet, so returning here drops the partial
            // result.
            if (converted == nullptr)
                return text;
            out += converted;
            free(converted);
        }
    } catch (const std::bad_alloc &) {
        allocFailed(fn, "calloc");
        return text;
    }
    // The block is enlarged just for a longer result; a failed realloc leaves the old block valid
    // and unchanged.
    if (out.size() > in.size()) {
        auto *grown = static_cast<char *>(realloc(*text, out.size() + 1));
        if (grown == nullptr) {
            allocFailed(fn, "realloc");
            return text;
        }
        *text = grown;
    }
    memcpy(*text, out.c_str(), out.size() + 1);
    if (trace)
        vq_syslog(9, "%s: converted RES_REQ:%s", fn, *text);
    return text;
}

}
