// Value readers of the definition documents and the keyword tables.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "controller/definitions/sdxml.h"
#include "controller/definitions/wubsd.h"

extern "C" {

const wub_keyword_t RlimitType[] = {
    {"CPU", 0}, {"FSIZE", 1}, {"DATA", 2}, {"STACK", 3}, {"CORE", 4},
    {"RSS", 5}, {"NOFILE", 6}, {"VMEM", 7}, {nullptr, 0},
};
const wub_keyword_t StartType[] = {{"AUTOMATIC", 0}, {"MANUAL", 1}, {nullptr, 0}};
const wub_keyword_t CredentialType[] = {{"FALSE", 0}, {"TRUE", 1}, {nullptr, 0}};
const wub_keyword_t CollectUsageFlag[] = {{"FALSE", 0}, {"TRUE", 1}, {nullptr, 0}};

}  // extern "C"

namespace {

// Digit value of c (0-9, then letters for 10 to 35), or 99.
int get_char(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    return 99;
}

// The shared conversion: accumulates in the width of T and stops at the first step
// that makes the value smaller than before (the width wrapped). *digits counts the
// digits taken.
template <class T, class U>
T convert(const char *text, char **end, int base, T maxValue, int *digits)
{
    const char *p = text;
    *digits = 0;
    while (std::isspace(static_cast<unsigned char>(*p)))
        p++;
    const char *blankEnd = p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        p++;
    }
    if ((base == 16 || base == 0) && p[0] == '0' && p[1] == 'x') {
        p += 2;
        base = 16;
    } else if ((base == 8 || base == 0) && p[0] == '0') {
        base = 8;
    } else if (base == 0) {
        base = 10;
    }
    T value = 0;
    bool overflow = false;
    for (;; p++) {
        int d = get_char(*p);
        if (d >= base)
            break;
        // Wrap-around arithmetic in the unsigned type of the same width, read back
        // as signed: the same result a plain signed accumulator would give.
        T next = static_cast<T>(static_cast<U>(value) * static_cast<U>(base) + static_cast<U>(d));
        (*digits)++;
        if (next < value) {
            overflow = true;
            p++;
            break;
        }
        value = next;
    }
    if (end != nullptr)
        *end = const_cast<char *>(*digits > 0 ? p : blankEnd);
    if (overflow) {
        errno = ERANGE;
        return negative ? static_cast<T>(-1) : maxValue;
    }
    return negative ? static_cast<T>(-static_cast<U>(value)) : value;
}

}  // namespace

namespace kiv::sd {

DefinitionLimits definitionLimits;
ValueBudget *valueBudget = nullptr;

bool valueBudgetExceeded()
{
    return valueBudget != nullptr && valueBudget->exceeded;
}

}  // namespace kiv::sd

namespace {

// Collects one value into one buffer, as the library's own readers would give it,
// within the budget in force. The library's readers join the pieces by copying
// the whole value so far for each piece (quadratic for an entity used many times)
// and know no limit; this one grows its buffer by doubling and stops at the limit.
class Collector {
public:
    Collector(xmlDocPtr doc, const xmlChar *name) : doc_(doc), name_(name) {}

    // A node list as xmlNodeListGetString(doc, list, 1) reads it: text and CDATA
    // nodes and the content of the entities referenced, nothing of child elements.
    bool list(const xmlNode *n)
    {
        for (; n != nullptr; n = n->next) {
            if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
                if (!add(n->content))
                    return false;
            } else if (n->type == XML_ENTITY_REF_NODE) {
                xmlEntityPtr ent = xmlGetDocEntity(doc_, n->name);
                if (!(ent != nullptr ? list(ent->children) : add(n->content)))
                    return false;
            }
        }
        return true;
    }

    // One node as xmlNodeGetContent reads it: an element with the text of all its
    // descendants; an entity reference with its entity's content.
    bool content(const xmlNode *n)
    {
        switch (n->type) {
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
        case XML_COMMENT_NODE:
        case XML_PI_NODE:
            return add(n->content);
        case XML_ENTITY_REF_NODE:
            return entity(n);
        case XML_ELEMENT_NODE:
        case XML_DOCUMENT_FRAG_NODE:
            return descendants(n);
        default:
            return true;
        }
    }

    bool add(const xmlChar *text)
    {
        if (text == nullptr)
            return true;
        size_t n = std::strlen(reinterpret_cast<const char *>(text));
        kiv::sd::ValueBudget *b = kiv::sd::valueBudget;
        if (b != nullptr) {
            const kiv::sd::DefinitionLimits &limits = kiv::sd::definitionLimits;
            bool one = out_.size() + n > limits.value;
            if (one || b->used + out_.size() + n > limits.values) {
                b->exceeded = true;
                b->whole = !one;
                b->what = name_ != nullptr ? reinterpret_cast<const char *>(name_) : "";
                return false;
            }
        }
        out_.append(reinterpret_cast<const char *>(text), n);
        return true;
    }

    // The value as a new malloc'ed string, counted against the budget; null when it
    // was refused or cannot be copied.
    char *take(bool ok)
    {
        if (kiv::sd::valueBudget != nullptr)
            kiv::sd::valueBudget->used += out_.size();
        if (!ok)
            return nullptr;
        char *copy = static_cast<char *>(std::malloc(out_.size() + 1));
        if (copy != nullptr)
            std::memcpy(copy, out_.c_str(), out_.size() + 1);
        return copy;
    }
    bool empty() const { return out_.empty(); }

private:
    // Comments and processing instructions inside an element give no text.
    bool descendants(const xmlNode *e)
    {
        for (const xmlNode *c = e->children; c != nullptr; c = c->next) {
            bool ok = true;
            if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE)
                ok = add(c->content);
            else if (c->type == XML_ENTITY_REF_NODE)
                ok = entity(c);
            else if (c->type == XML_ELEMENT_NODE)
                ok = descendants(c);
            if (!ok)
                return false;
        }
        return true;
    }
    bool entity(const xmlNode *ref)
    {
        xmlEntityPtr ent = xmlGetDocEntity(ref->doc, ref->name);
        for (const xmlNode *c = ent != nullptr ? ent->children : nullptr; c != nullptr; c = c->next)
            if (!content(c))
                return false;
        return true;
    }

    xmlDocPtr doc_;
    const xmlChar *name_;
    std::string out_;
};

}  // namespace

namespace kiv::sd {

char *nodeText(xmlDocPtr doc, xmlNodePtr node)
{
    if (node == nullptr || node->children == nullptr || valueBudgetExceeded())
        return nullptr;
    Collector c(doc, node->name);
    bool ok = c.list(node->children);
    if (ok && c.empty())
        ok = false;  // no text at all
    return c.take(ok);
}

bool isElement(xmlNodePtr node, const char *name)
{
    return node != nullptr && node->type == XML_ELEMENT_NODE
        && std::strcmp(reinterpret_cast<const char *>(node->name), name) == 0;
}

char *attrText(xmlNodePtr node, const char *name)
{
    // The attribute as xmlGetProp finds it: by name whatever its namespace, else a
    // default of the document's type declaration.
    xmlAttrPtr prop = xmlHasProp(node, reinterpret_cast<const xmlChar *>(name));
    if (prop == nullptr || valueBudgetExceeded())
        return nullptr;
    Collector c(node->doc, prop->name);
    bool ok = prop->type == XML_ATTRIBUTE_DECL ? c.add(reinterpret_cast<xmlAttributePtr>(prop)->defaultValue)
                                                : c.list(prop->children);
    return c.take(ok);
}

char *contentText(xmlNodePtr node)
{
    if (node == nullptr || valueBudgetExceeded())
        return nullptr;
    Collector c(node->doc, node->name);
    bool ok = c.content(node);
    return c.take(ok);
}

int getXMLInt(xmlDocPtr doc, xmlNodePtr node)
{
    char *text = nodeText(doc, node);
    if (text == nullptr)
        return -1;
    errno = 0;
    int digits = 0;
    int v = convert<int32_t, uint32_t>(text, nullptr, 0, INT_MAX, &digits);
    bool bad = digits == 0 || (errno == ERANGE && (v == INT_MAX || v == -1));
    std::free(text);
    return bad ? -1 : v;
}

}  // namespace kiv::sd

extern "C" {

int wub_strtoI32(const char *text, char **end, int base)
{
    int digits = 0;
    return convert<int32_t, uint32_t>(text, end, base, INT_MAX, &digits);
}

long long wub_strtoll(const char *text, char **end, int base)
{
    int digits = 0;
    return convert<int64_t, uint64_t>(text, end, base, LLONG_MAX, &digits);
}

char *getXMLStr(xmlDocPtr doc, xmlNodePtr node)
{
    return kiv::sd::nodeText(doc, node);
}

long long getXMLInt64(xmlDocPtr doc, xmlNodePtr node)
{
    char *text = kiv::sd::nodeText(doc, node);
    if (text == nullptr)
        return -2;
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(text, &end, 0);
    bool bad = end == text || (errno == ERANGE && (v == LLONG_MAX || v == LLONG_MIN));
    std::free(text);
    return bad ? -2 : v;
}

int transXMLEnum(const char *text, const wub_keyword_t *table)
{
    if (text == nullptr || table == nullptr)
        return -1;
    for (int i = 0; table[i].name != nullptr; i++)
        if (strcasecmp(table[i].name, text) == 0)
            return table[i].value;
    return -1;
}

int getXMLEnum(xmlDocPtr doc, xmlNodePtr node, const wub_keyword_t *table)
{
    char *text = kiv::sd::nodeText(doc, node);
    int v = transXMLEnum(text, table);
    std::free(text);
    return v;
}

const char *putXMLEnum(int value, const wub_keyword_t *table)
{
    static char buffer[2048];
    buffer[0] = '\0';
    for (int i = 0; table != nullptr && table[i].name != nullptr; i++)
        if (table[i].value == value) {
            std::strncpy(buffer, table[i].name, sizeof buffer - 1);
            buffer[sizeof buffer - 1] = '\0';
        }
    return buffer;
}

float getXMLPercent(xmlDocPtr doc, xmlNodePtr node, int *flags)
{
    *flags = 0;
    char *text = kiv::sd::nodeText(doc, node);
    if (text == nullptr)
        return -1.0f;
    char *end = nullptr;
    float v = std::strtof(text, &end);
    if (*end == '%')
        *flags |= WUB_INSTANCES_PERCENT;
    else if (*end != '\0')
        *flags |= WUB_INSTANCES_BAD_SUFFIX;
    std::free(text);
    return v;
}

int getXMLDur(xmlDocPtr doc, xmlNodePtr node, int strict)
{
    char *text = kiv::sd::nodeText(doc, node);
    if (text == nullptr)
        return -1;
    const char *p = text;
    long long total = -1;
    if (strict) {
        if (std::strncmp(text, "PT", 2) != 0)
            goto out;
        p = text + 2;
    } else if (const char *t = std::strchr(text, 'T')) {
        p = t + 1;
    }
    total = 0;
    while (*p != '\0') {
        char *end = nullptr;
        int v = wub_strtoI32(p, &end, 0);
        if (end == p) {
            total = -1;
            break;
        }
        char unit = *end;
        if (unit == '.') {
            char *fracEnd = nullptr;
            double d = std::strtod(p, &fracEnd);
            long long whole = d < 4e18 && d > -4e18 ? static_cast<long long>(d) : -1;
            if (whole < 0 || (*fracEnd != 's' && *fracEnd != 'S')) {
                total = -1;
                break;
            }
            total += whole;
            p = fracEnd + 1;
            if (total > INT_MAX) {
                total = -1;
                break;
            }
            continue;
        }
        if (!strict)
            unit = static_cast<char>(std::toupper(static_cast<unsigned char>(unit)));
        if (unit == 'H')
            total += 3600LL * v;
        else if (unit == 'M')
            total += 60LL * v;
        else if (unit == 'S')
            total += v;
        else {
            total = -1;
            break;
        }
        p = end + 1;
        if (total > INT_MAX || total < INT_MIN) {
            total = -1;
            break;
        }
    }
out:
    std::free(text);
    return static_cast<int>(total);
}

}  // extern "C"
