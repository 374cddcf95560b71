/*
 * Matches an address against a blank-separated list of patterns and checks such lists for form.
 * Text is classed by its separators as IPv4, mapped or IPv6, split into fields, and the fields are
 * compared from the left as numeric ranges. The matcher does not validate the list as a whole, so
 * a caller that wants malformed entries refused runs validateAddrRange on it first. The families
 * passed between these functions are 1 and 2; only isAddressRangeAvaileble4Family takes the AF_
 * constants.
 */
#include "baselib/addrrange.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "baselib/baselog.h"
#include "baselib/os/i18n.h"
#include "foundation/baselogclass.h"

namespace {

// One less than the size of the module buffer, so a copy without "::" always fits there with its
// terminator.
constexpr size_t kCopyMax = 2047;
constexpr int kIPv4 = 1;
constexpr int kIPv6 = 2;
// The debug class of the comparison's messages.
constexpr int kAddrClass = 0x40;
// Holds the result of convertCompressZeros only; the other functions build their own strings and
// leave it alone.
char expanded[2048];

// The text must not be null, since a string cannot be built from a null pointer; the callers test
// for that first.
std::string copyOf(const char *text)
{
    std::string s(text);
    if (s.size() > kCopyMax)
        s.resize(kCopyMax);
    return s;
}

std::string lowered(std::string s)
{
    // tolower is defined only for EOF and unsigned char values, so a byte above 0x7f has to be
    // cast before the call.
    for (char &c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Declared ahead because this test and ipv4Form call each other.
bool mappedForm(const std::string &s);

bool ipv4Form(const std::string &s) { return s.find('.') != std::string::npos && !mappedForm(s); }

bool mappedForm(const std::string &s)
{
    return s.size() >= 7 && lowered(s.substr(0, 7)) == "::ffff:" && ipv4Form(s.substr(7));
}

bool ipv6Form(const std::string &s)
{
    return s.find(':') != std::string::npos && s.find('.') == std::string::npos;
}

// The "::" of an IPv6 text expanded to the zero fields that make eight.
std::string expandZeros(const std::string &s)
{
    size_t at = s.find("::");
    if (at == std::string::npos)
        return s;
    std::string before = s.substr(0, at);
    std::string after = s.substr(at + 2);
    // Each half has one field more than it has colons, or none when it is empty. "fe80::1" counts
    // 1 + 1 = 2, so six zero fields are put in and the result is "fe80:0:0:0:0:0:0:1".
    long fields = long(std::count(before.begin(), before.end(), ':')) + (before.empty() ? 0 : 1)
        + long(std::count(after.begin(), after.end(), ':')) + (after.empty() ? 0 : 1);
    std::string out = before;
    if (!before.empty())
        out += ':';
    std::string zeros;
    for (long i = fields; i < 8; i++)
        zeros += "0:";
    // With nothing after the "::" the last zero would leave a trailing colon. "fe80::" becomes
    // "fe80" and seven zeros, without a separator at the end.
    if (after.empty() && !zeros.empty())
        zeros.pop_back();
    return out + zeros + after;
}

// The fields of a text from the left; the scan ends when the rest is empty, so a
// trailing separator adds no field.
std::vector<std::string> fieldsOf(const std::string &s, char sep)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < s.size()) {
        size_t end = s.find(sep, at);
        if (end == std::string::npos)
            end = s.size();
        // Two separators in a row give an empty field, so "10..1" splits into "10", "" and "1".
        out.push_back(s.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Any white space separates entries, and a run of it counts as one separator, so no empty entry is
// ever returned.
std::vector<std::string> entriesOf(const std::string &list)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < list.size()) {
        while (at < list.size() && isspace(static_cast<unsigned char>(list[at])))
            ++at;
        size_t end = at;
        while (end < list.size() && !isspace(static_cast<unsigned char>(list[end])))
            ++end;
        // At the end of a list with trailing blanks nothing is left between the two positions, and
        // no entry is added.
        if (end > at)
            out.push_back(list.substr(at, end - at));
        at = end;
    }
    return out;
}

// One part of a field: "*" (the fallback value), or digits of the base (empty: 0) of
// value at most max. False for anything else.
bool partValue(const std::string &part, int base, long max, long star, long *value)
{
    // Only a lone star takes the fallback; in "*5" the star is no digit and the part is refused.
    if (part == "*") {
        *value = star;
        return true;
    }
    long v = 0;
    for (char c : part) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = v * base + d;
        // Tested after each digit, so the value cannot overflow however long the text is. With a
        // limit of 255, "2567" is refused at 256, before the 7 is read.
        if (v > max)
            return false;
    }
    *value = v;
    return true;
}

// A number of the comparison: strtol in the base, kept within int.
long readValue(const char *text, int base)
{
    // strtol stops at the first character outside the base and gives 0 when there are no digits,
    // so unlike partValue this reports no malformed text.
    long v = strtol(text, nullptr, base);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return v;
}

// The default text must take two strings, the routine name and then the offending value. Nothing
// is looked up in the catalogue unless the debug class is on.
void compareDebug(int number, const char *dflt, const char *what)
{
    if (logclass & kAddrClass)
        vq_syslog(10, _i18n_msg_get(vq_catd, 23, number, dflt), "compareAddrValues", what);
}

// Checks the fields of one entry; the family, separator and field limit by its form.
bool validEntry(const std::string &entry)
{
    static const char fn[] = "validateAddrRange";
    int family;
    char sep;
    size_t max;
    std::string body = entry;
    if (mappedForm(entry)) {
        // Only the part after the seven-character prefix is split, so the fields are checked as
        // plain IPv4; the messages still show the whole entry.
        body = entry.substr(7);
        family = kIPv4, sep = '.', max = 4;
    } else if (ipv4Form(entry)) {
        family = kIPv4, sep = '.', max = 4;
    } else if (ipv6Form(entry)) {
        size_t first = entry.find("::");
        if (first != std::string::npos && entry.find("::", first + 2) != std::string::npos)
            return false;
        family = kIPv6, sep = ':', max = first != std::string::npos && first != 0 ? 7 : 8;
    } else {
        // Reached when the text has neither '.' nor ':'. A single field is checked against the
        // wider hexadecimal range, so "300" and "fe80" both pass although neither is an IPv4
        // field.
        family = kIPv6, sep = ':', max = 1;
    }
    size_t accepted = 0;
    for (const std::string &field : fieldsOf(body, sep)) {
        if (accepted >= max) {
            vq_syslog(3, _i18n_msg_get(vq_catd, 23, 5717, "%s: too many fields in address range <%s>"),
                      fn, entry.c_str());
            return false;
        }
        if (!validateAddrValue(field.c_str(), family)) {
            vq_syslog(3, _i18n_msg_get(vq_catd, 23, 9999, "%s: invalid address range <%s>\n"), fn,
                      entry.c_str());
            return false;
        }
        ++accepted;
    }
    if (accepted < 1 || accepted > max) {
        vq_syslog(3, _i18n_msg_get(vq_catd, 23, 5718, "%s: invalid address range <%s>\n"), fn,
                  entry.c_str());
        return false;
    }
    return true;
}

// An address or an entry as its family and fields: 0 for a form that has none.
int familyFields(const std::string &text, std::vector<std::string> *fields)
{
    if (mappedForm(text)) {
        *fields = fieldsOf(text.substr(7), '.');
        return kIPv4;
    }
    if (ipv4Form(text)) {
        *fields = fieldsOf(text, '.');
        return kIPv4;
    }
    // The zeros are filled in before the split so that equal positions in pattern and address mean
    // the same field.
    if (ipv6Form(text)) {
        *fields = fieldsOf(expandZeros(text), ':');
        return kIPv6;
    }
    return 0;
}

}  // namespace

extern "C" {

// Writes to the text even when the answer is 0, so it must be given a modifiable buffer, not a
// literal.
int isIPv4MappedIPv6Format(char *text)
{
    if (text == nullptr)
        return 0;
    for (char *p = text; *p != '\0'; ++p)
        *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    return strncmp(text, "::ffff:", 7) == 0 && hasIPv4Separator(text + 7) ? 1 : 0;
}

int hasIPv4Separator(char *text)
{
    if (text == nullptr || strchr(text, '.') == nullptr)
        return 0;
    return isIPv4MappedIPv6Format(text) ? 0 : 1;
}

int hasIPv6Separator(const char *text)
{
    return text != nullptr && strchr(text, ':') != nullptr && strchr(text, '.') == nullptr ? 1 : 0;
}

char *convertCompressZeros(char *text)
{
    if (text == nullptr)
        return nullptr;
    // Expanded from a copy before the caller's text is cut below; cutting first would lose the
    // half after the "::".
    std::string out = expandZeros(copyOf(text));
    snprintf(expanded, sizeof expanded, "%s", out.c_str());
    // A caller that passed "fe80::1" is left with "fe80" and must use the returned buffer for the
    // full address.
    if (char *cut = strstr(text, "::"))
        *cut = '\0';
    return expanded;
}

int validateAddrValue(const char *field, int family)
{
    if (field == nullptr || (family != kIPv4 && family != kIPv6))
        return 0;
    int base = family == kIPv4 ? 10 : 16;
    long max = family == kIPv4 ? 255 : 65535;
    std::string f = copyOf(field);
    // The first dash splits the field; a second one ends up in the high part and is refused there
    // as no digit.
    size_t dash = f.find('-');
    // The defaults serve a field without a dash: high stays at the maximum, so the last test holds
    // for any number in range. "5-2" fails that test with low 5 and high 2, while "5-*" gets the
    // maximum as its high end.
    long low = 0;
    long high = max;
    if (!partValue(f.substr(0, dash), base, max, 0, &low))
        return 0;
    if (dash != std::string::npos && !partValue(f.substr(dash + 1), base, max, max, &high))
        return 0;
    return high >= low ? 1 : 0;
}

int validateAddrRange(const char *list)
{
    if (list == nullptr)
        return 1;
    // A list of blanks has no entries and so is valid, like an empty one. Checking stops at the
    // first bad entry.
    for (const std::string &entry : entriesOf(copyOf(list)))
        if (!validEntry(entry))
            return 0;
    return 1;
}

// Limits of 255 or 65535 are not applied here; that is the validator's part. In family 2, pattern
// "1-ff" and value "a0" compare as 1 <= 160 <= 255 and match.
int compareAddrValues(const char *pattern, const char *value, int family)
{
    if (pattern == nullptr || value == nullptr || (family != kIPv4 && family != kIPv6))
        return 0;
    int base = family == kIPv4 ? 10 : 16;
    std::string v = copyOf(value);
    long val = readValue(v.c_str(), base);
    if (val < 0) {
        compareDebug(5710, "%s: Bad address value <%s>", v.c_str());
        return 0;
    }
    std::string p = copyOf(pattern);
    size_t dash = p.find('-');
    std::string lowText = p.substr(0, dash);
    // Without a dash both ends are read from the same text, so "5" is the range 5 to 5 and "*" is
    // 0 to INT_MAX.
    std::string highText = dash == std::string::npos ? p : p.substr(dash + 1);
    long high;
    if (!highText.empty() && highText[0] == '*') {
        high = INT_MAX;
    } else if ((high = readValue(highText.c_str(), base)) < 0) {
        compareDebug(5711, "%s: Bad high range value <%s>", highText.c_str());
        return 0;
    }
    long low;
    if (!lowText.empty() && lowText[0] == '*') {
        low = 0;
    } else if ((low = readValue(lowText.c_str(), base)) < 0) {
        compareDebug(5712, "%s: Bad low range value <%s>", lowText.c_str());
        return 0;
    }
    // The casts lose nothing, because readValue has kept the three numbers within int.
    if (logclass & kAddrClass)
        vq_syslog(10, _i18n_msg_get(vq_catd, 23, 5715, "%s: Low <%d> High <%d> Value <%d>"),
                  "compareAddrValues", int(low), int(high), int(val));
    return low <= val && val <= high ? 1 : 0;
}

int withinAddrRange(const char *list, const char *addr)
{
    // A null list means no filter and admits the address, whereas an empty list admits none;
    // callers must keep the two apart.
    if (list == nullptr)
        return 1;
    if (*list == '\0' || addr == nullptr || *addr == '\0')
        return 0;
    std::vector<std::string> addrFields;
    int family = familyFields(copyOf(addr), &addrFields);
    if (family == 0)
        return 0;
    for (const std::string &entry : entriesOf(copyOf(list))) {
        std::vector<std::string> fields;
        int entryFamily = familyFields(entry, &fields);
        // A single field has no separator to show its family. One that is valid as decimal 0 to
        // 255 applies to either family, so "10" also covers IPv6 addresses whose first field is
        // hexadecimal 10; "fe80" is valid only in hexadecimal and covers IPv6 alone.
        if (entryFamily == 0) {
            fields = {entry};
            if (validateAddrValue(entry.c_str(), kIPv4))
                entryFamily = family;
            else if (validateAddrValue(entry.c_str(), kIPv6))
                entryFamily = kIPv6;
            else
                entryFamily = family;
        }
        if (entryFamily != family)
            continue;
        bool match = true;
        for (size_t i = 0; i < fields.size() && i < addrFields.size(); i++) {
            if (!compareAddrValues(fields[i].c_str(), addrFields[i].c_str(), family)) {
                match = false;
                break;
            }
        }
        if (match)
            return 1;
    }
    return 0;
}

int isAddressRangeAvaileble4Family(const char *list, int family)
{
    // A null list gives 0 here, although withinAddrRange lets every address pass for one.
    if (list == nullptr || *list == '\0' || (family != AF_INET && family != AF_INET6))
        return 0;
    for (const std::string &entry : entriesOf(copyOf(list))) {
        bool v4 = ipv4Form(entry);
        bool mapped = mappedForm(entry);
        bool v6 = ipv6Form(entry);
        // An entry with neither separator, such as "*" or "10", counts for both families. Only the
        // form is looked at; the fields are not validated.
        if (family == AF_INET && (v4 || mapped || !v6))
            return 1;
        if (family == AF_INET6 && (v6 || (!v4 && !mapped)))
            return 1;
    }
    return 0;
}

}
