// The parse of a client's definition text within bounds: nothing is loaded from
// outside, and no element carries or is declared with more attributes than a
// definition can use, so that no text within the size limit costs the main thread
// more than a moment to accept or refuse.
#include <cstring>
#include <map>
#include <string>
#include <strings.h>

#include <libxml/encoding.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/SAX2.h>

#include "controller/definitions/sdxml.h"
#include "controller/definitions/wubsd.h"
#include "controller/server/wub.h"

namespace {

// Nothing from outside: no network, and (by leaving them out) no substituted or
// external entities, no external subset, no default attributes, no validation, no
// XInclude and none of the library's size limits lifted.
constexpr int kClientOptions = XML_PARSE_NONET;

bool blank(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Whether some start tag in [p, end) carries more than `cap` attributes. A start
// tag is "<" and a name, then name="value" pairs; anything else ends the look at
// that tag. The scan goes on where the look ended, and a quote found nowhere
// further is not looked for again, so it stays linear whatever the text. Tags
// inside comments or CDATA sections count too: a definition has no cause to hide
// one with that many attributes there.
bool tagOverCap(const char *p, const char *end, int cap)
{
    auto nameByte = [](unsigned char c) {
        return !blank(c) && c != '=' && c != '>' && c != '/' && c != '<' && c != '"' && c != '\'';
    };
    const char *noDouble = end;  // no '"' from here on
    const char *noSingle = end;  // no '\'' from here on
    while (p < end) {
        const char *lt = static_cast<const char *>(std::memchr(p, '<', static_cast<size_t>(end - p)));
        if (lt == nullptr)
            return false;
        p = lt + 1;
        if (p >= end || !nameByte(static_cast<unsigned char>(*p)) || *p == '!' || *p == '?')
            continue;
        while (p < end && nameByte(static_cast<unsigned char>(*p)))
            p++;
        int attributes = 0;
        for (;;) {
            while (p < end && blank(static_cast<unsigned char>(*p)))
                p++;
            if (p >= end || !nameByte(static_cast<unsigned char>(*p)))
                break;
            while (p < end && nameByte(static_cast<unsigned char>(*p)))
                p++;
            while (p < end && blank(static_cast<unsigned char>(*p)))
                p++;
            if (p >= end || *p != '=')
                break;
            p++;
            while (p < end && blank(static_cast<unsigned char>(*p)))
                p++;
            if (p >= end || (*p != '"' && *p != '\''))
                break;
            const char *&none = *p == '"' ? noDouble : noSingle;
            const char *close = p + 1 >= none ? nullptr
                : static_cast<const char *>(std::memchr(p + 1, *p, static_cast<size_t>(end - p - 1)));
            if (close == nullptr) {
                // Not a value: whatever follows is looked at afresh.
                if (p + 1 < none)
                    none = p + 1;
                p++;
                break;
            }
            p = close + 1;
            if (++attributes > cap)
                return true;
        }
    }
    return false;
}

// The encoding named by an XML declaration at the start of text ("" when none),
// read as the parser reads it: "<?xml", then a version if there is one, then the
// encoding if it comes next.
std::string declaredEncoding(const char *text, size_t length)
{
    const char *p = text;
    const char *end = text + length;
    auto skipBlanks = [&] {
        while (p < end && blank(static_cast<unsigned char>(*p)))
            p++;
    };
    auto word = [&](const char *w) {
        size_t n = std::strlen(w);
        if (static_cast<size_t>(end - p) < n || std::memcmp(p, w, n) != 0)
            return false;
        p += n;
        return true;
    };
    // ... = "value" or 'value'; false when it is not there.
    auto value = [&](std::string *out) {
        skipBlanks();
        if (p >= end || *p != '=')
            return false;
        p++;
        skipBlanks();
        if (p >= end || (*p != '"' && *p != '\''))
            return false;
        const char *close = static_cast<const char *>(std::memchr(p + 1, *p, static_cast<size_t>(end - p - 1)));
        if (close == nullptr)
            return false;
        out->assign(p + 1, close);
        p = close + 1;
        return true;
    };
    if (length >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0)
        p += 3;
    if (!word("<?xml") || p >= end || !blank(static_cast<unsigned char>(*p)))
        return "";
    std::string version;
    std::string encoding;
    skipBlanks();
    if (word("version") && !value(&version))
        return "";
    skipBlanks();
    if (!word("encoding") || !value(&encoding))
        return "";
    return encoding;
}

// text converted to UTF-8 by the library's converter for the handler, as far as
// it converts.
std::string decoded(xmlCharEncodingHandlerPtr handler, const char *text, size_t length)
{
    std::string out;
    xmlBufferPtr in = xmlBufferCreateSize(length + 1);
    xmlBufferPtr utf8 = xmlBufferCreateSize(2 * length + 1);
    if (in != nullptr && utf8 != nullptr && xmlBufferAdd(in, reinterpret_cast<const xmlChar *>(text), static_cast<int>(length)) == 0) {
        // Each call converts what fits the room it gives itself; stop when one
        // makes no progress (the rest does not convert).
        while (xmlBufferLength(in) > 0) {
            int before = xmlBufferLength(in);
            xmlCharEncInFunc(handler, utf8, in);
            if (xmlBufferLength(in) == before)
                break;
        }
        out.assign(reinterpret_cast<const char *>(xmlBufferContent(utf8)), static_cast<size_t>(xmlBufferLength(utf8)));
    }
    xmlBufferFree(in);
    xmlBufferFree(utf8);
    return out;
}

// The text as the parser reads it, in UTF-8, when it declares another encoding (or
// starts in EBCDIC), so that no markup hides from the count behind an encoding;
// *converted tells. Nothing is converted for a text in UTF-8, nor for an encoding
// the library does not know: the parser then stops at the declaration.
std::string asParsed(const char *text, size_t length, bool *converted)
{
    *converted = false;
    xmlCharEncodingHandlerPtr handler = nullptr;
    const auto *u = reinterpret_cast<const unsigned char *>(text);
    if (length >= 4 && xmlDetectCharEncoding(u, 4) == XML_CHAR_ENCODING_EBCDIC) {
        xmlCharEncodingHandlerPtr ebcdic = xmlGetCharEncodingHandler(XML_CHAR_ENCODING_EBCDIC);
        if (ebcdic == nullptr)
            return "";
        std::string head = decoded(ebcdic, text, length < 200 ? length : 200);
        xmlCharEncCloseFunc(ebcdic);
        std::string name = declaredEncoding(head.data(), head.size());
        handler = name.empty() ? xmlGetCharEncodingHandler(XML_CHAR_ENCODING_EBCDIC)
                               : xmlFindCharEncodingHandler(name.c_str());
    } else {
        // A text labelled UTF-16 that reached here in 8-bit bytes the parser reads
        // as UTF-8 (and refuses, but only at its end).
        std::string name = declaredEncoding(text, length);
        const char *native[] = {"UTF-8", "UTF8", "UTF-16", "UTF16"};
        for (const char *n : native)
            if (strcasecmp(name.c_str(), n) == 0)
                return "";
        if (name.empty())
            return "";
        handler = xmlFindCharEncodingHandler(name.c_str());
    }
    if (handler == nullptr)
        return "";
    *converted = true;
    std::string out = decoded(handler, text, length);
    xmlCharEncCloseFunc(handler);
    return out;
}

// The state of one client parse, reached from the parser through _private.
struct Guard {
    int cap;
    kiv::sd::TextRefusal refusal = kiv::sd::TextRefusal::None;
    std::map<std::string, int> declared;  // attributes declared per element
};

void refuse(xmlParserCtxtPtr ctxt, kiv::sd::TextRefusal why)
{
    auto *g = static_cast<Guard *>(ctxt->_private);
    if (g->refusal == kiv::sd::TextRefusal::None)
        g->refusal = why;
    xmlStopParser(ctxt);
}

// An entity's replacement text is parsed as content where it is first referenced:
// its start tags are counted before that.
void guardedEntityDecl(void *ctx, const xmlChar *name, int type, const xmlChar *publicId, const xmlChar *systemId,
                       xmlChar *content)
{
    auto *ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    auto *g = static_cast<Guard *>(ctxt->_private);
    xmlSAX2EntityDecl(ctx, name, type, publicId, systemId, content);
    if (g != nullptr && content != nullptr) {
        const char *c = reinterpret_cast<const char *>(content);
        if (tagOverCap(c, c + std::strlen(c), g->cap))
            refuse(ctxt, kiv::sd::TextRefusal::TooManyAttributes);
    }
}

// The parser checks every start tag of an element against every attribute declared
// for it: the declarations of one element are held to the count of attributes on
// a tag. A namespace declaration with a default the parser adds to every element
// of that name, a few bytes of text each, whatever the other options say: none is
// taken.
void guardedAttributeDecl(void *ctx, const xmlChar *elem, const xmlChar *fullname, int type, int def,
                          const xmlChar *defaultValue, xmlEnumerationPtr tree)
{
    auto *ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    auto *g = static_cast<Guard *>(ctxt->_private);
    const char *name = fullname != nullptr ? reinterpret_cast<const char *>(fullname) : "";
    bool namespaceDefault = defaultValue != nullptr
        && (std::strcmp(name, "xmlns") == 0 || std::strncmp(name, "xmlns:", 6) == 0);
    xmlSAX2AttributeDecl(ctx, elem, fullname, type, def, defaultValue, tree);
    if (g == nullptr)
        return;
    if (namespaceDefault)
        refuse(ctxt, kiv::sd::TextRefusal::DefaultNamespace);
    else if (++g->declared[elem != nullptr ? reinterpret_cast<const char *>(elem) : ""] > g->cap)
        refuse(ctxt, kiv::sd::TextRefusal::TooManyDeclaredAttributes);
}

}  // namespace

namespace kiv::sd {

xmlDocPtr readClientText(const char *text, size_t length, TextRefusal *refusal)
{
    *refusal = TextRefusal::None;
    Guard g{definitionLimits.attributes};
    bool converted = false;
    std::string scanned = asParsed(text, length, &converted);
    const char *s = converted ? scanned.data() : text;
    size_t n = converted ? scanned.size() : length;
    if (tagOverCap(s, s + n, g.cap)) {
        *refusal = TextRefusal::TooManyAttributes;
        return nullptr;
    }
    // The conversion may have reported what did not convert; the parser says so
    // again in its own words.
    kiv::server::clearXmlErrors();
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (ctxt == nullptr)
        return nullptr;
    ctxt->_private = &g;
    ctxt->sax->entityDecl = guardedEntityDecl;
    ctxt->sax->attributeDecl = guardedAttributeDecl;
    xmlDocPtr doc = xmlCtxtReadMemory(ctxt, text, static_cast<int>(length), nullptr, nullptr, kClientOptions);
    // A stopped parse may still hand back what it built.
    if (g.refusal != TextRefusal::None && doc != nullptr) {
        xmlFreeDoc(doc);
        doc = nullptr;
    }
    *refusal = g.refusal;
    xmlFreeParserCtxt(ctxt);
    return doc;
}

}  // namespace kiv::sd
