// The parse of a client's definition text within bounds: nothing is loaded from
// outside, no element carries or is declared with more attributes than a
// definition can use, and no form the parser reads at a cost beyond its size gets
// to the parser, so that no text within the size limit costs the main thread more
// than a moment to accept or refuse.
#include <cstring>
#include <map>
#include <string>
#include <strings.h>
#include <vector>

#include <libxml/encoding.h>
#include <libxml/globals.h>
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

bool asciiLetter(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool asciiDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

// The first character of a name and the rest, in the ASCII range the parser reads
// names in without a second look.
bool nameStart(unsigned char c)
{
    return asciiLetter(c) || c == '_' || c == ':';
}

bool nameChar(unsigned char c)
{
    return nameStart(c) || asciiDigit(c) || c == '-' || c == '.';
}

// The longest processing-instruction target passed over. The parser takes no name
// beyond its own bound (50,000 bytes) and reads what follows "<?" as content then;
// a target needs nowhere near that.
constexpr size_t kMaxTarget = 1024;

bool startsWith(const char *p, const char *end, const char *what)
{
    size_t n = std::strlen(what);
    return static_cast<size_t>(end - p) >= n && std::memcmp(p, what, n) == 0;
}

// The first `what` in [p, end), or null.
const char *find(const char *p, const char *end, const char *what)
{
    if (p >= end)
        return nullptr;
    return static_cast<const char *>(memmem(p, static_cast<size_t>(end - p), what, std::strlen(what)));
}

// Whether [p, end) holds nothing but characters the parser reads on without
// stopping: valid UTF-8 of XML characters. A comment, CDATA section, processing
// instruction or literal of the document type that holds anything else may end
// where the parser stops reading it, so it is not passed over.
bool clean(const char *p, const char *end)
{
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    const auto *e = reinterpret_cast<const unsigned char *>(end);
    while (u < e) {
        unsigned char c = *u;
        if (c < 0x80) {
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
                return false;
            u++;
            continue;
        }
        int n = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 ? 1 : -1;
        if (n < 0 || c > 0xF4 || e - u <= n)
            return false;
        unsigned int v = c & (0x3F >> n);
        for (int i = 1; i <= n; i++) {
            if ((u[i] & 0xC0) != 0x80)
                return false;
            v = (v << 6) | (u[i] & 0x3F);
        }
        bool shortest = (n == 1 && v >= 0x80) || (n == 2 && v >= 0x800) || (n == 3 && v >= 0x10000);
        if (!shortest || (v >= 0xD800 && v <= 0xDFFF) || v == 0xFFFE || v == 0xFFFF || v > 0x10FFFF)
            return false;
        u += n + 1;
    }
    return true;
}

// ---- Counting -------------------------------------------------------------------

const char *skipBlanks(const char *p, const char *end)
{
    while (p < end && blank(static_cast<unsigned char>(*p)))
        p++;
    return p;
}

bool tagNameByte(unsigned char c)
{
    return !blank(c) && c != '=' && c != '>' && c != '/' && c != '<' && c != '"' && c != '\'';
}

const char *skipTagName(const char *p, const char *end)
{
    while (p < end && tagNameByte(static_cast<unsigned char>(*p)))
        p++;
    return p;
}

// Whether the start tag at lt ("<" and a name, then name="value" pairs) carries more
// than cap attributes; *next is where the look ended. A value ends at the next
// "<" at the latest: the parser reads none across one, and takes the "<" for the
// start of new markup.
bool tagOver(const char *lt, const char *end, int cap, const char **next)
{
    const char *stop = static_cast<const char *>(std::memchr(lt + 1, '<', static_cast<size_t>(end - lt - 1)));
    if (stop == nullptr)
        stop = end;
    const char *p = skipTagName(lt + 1, stop);
    int attributes = 0;
    for (;;) {
        p = skipBlanks(p, stop);
        if (p >= stop || !tagNameByte(static_cast<unsigned char>(*p)))
            break;
        p = skipBlanks(skipTagName(p, stop), stop);
        if (p >= stop || *p != '=')
            break;
        p = skipBlanks(p + 1, stop);
        if (p >= stop || (*p != '"' && *p != '\''))
            break;
        const char *close = static_cast<const char *>(std::memchr(p + 1, *p, static_cast<size_t>(stop - p - 1)));
        if (close == nullptr) {
            p++;
            break;
        }
        p = close + 1;
        if (++attributes > cap)
            return true;
    }
    *next = p;
    return false;
}

bool tagStart(const char *lt, const char *end)
{
    return lt + 1 < end && tagNameByte(static_cast<unsigned char>(lt[1])) && lt[1] != '!' && lt[1] != '?';
}

// Whether any start tag in [p, end) carries more than cap attributes, wherever it
// stands: in content, a comment, a CDATA section, a processing instruction or a
// literal. Linear: every look at a tag ends before the next "<".
bool anyTagOverCap(const char *p, const char *end, int cap)
{
    while (p < end) {
        const char *lt = static_cast<const char *>(std::memchr(p, '<', static_cast<size_t>(end - p)));
        if (lt == nullptr)
            return false;
        p = lt + 1;
        if (!tagStart(lt, end))
            continue;
        if (tagOver(lt, end, cap, &p))
            return true;
    }
    return false;
}

// Whether a parenthesised list in [p, end) (the text of attribute-list
// declarations) names more than cap names: an enumerated or notation attribute
// type, whose names the parser compares each with all before it (the lists of a
// content model cost it nothing like that, and are not looked at). A name here is
// anything up to a blank, "|", "(" or ")", so that no list the parser reads counts
// fewer names than it has. Linear: the look for the next "(" starts where a list
// ended.
bool listOverCap(const char *p, const char *end, int cap)
{
    while (p < end) {
        const char *open = static_cast<const char *>(std::memchr(p, '(', static_cast<size_t>(end - p)));
        if (open == nullptr)
            return false;
        p = open + 1;
        int names = 0;
        for (;;) {
            p = skipBlanks(p, end);
            const char *name = p;
            while (p < end && !blank(static_cast<unsigned char>(*p)) && *p != '|' && *p != '(' && *p != ')')
                p++;
            if (p == name)
                break;
            if (++names > cap)
                return true;
            p = skipBlanks(p, end);
            if (p >= end || *p != '|')
                break;
            p++;
        }
    }
    return false;
}

// Whether an attribute type in [p, end) may list more than cap names, wherever an
// attribute-list declaration may stand: every list from a "<!ATTLIST" to the next
// "<" (or the end) counts. The parser reads no "<" inside an attribute-list
// declaration, not even in a default value, so all of one lies there; a content
// model or any other list counts only where a "<!ATTLIST" stands before it with no
// "<" between. Linear: each look ends before the next keyword.
bool attributeTypeOverCap(const char *p, const char *end, int cap)
{
    for (const char *decl = find(p, end, "<!ATTLIST"); decl != nullptr; decl = find(p, end, "<!ATTLIST")) {
        p = static_cast<const char *>(std::memchr(decl + 1, '<', static_cast<size_t>(end - decl - 1)));
        if (p == nullptr)
            p = end;
        if (listOverCap(decl, p, cap))
            return true;
    }
    return false;
}

// ---- What the parser passes over ------------------------------------------------
// Each returns where the construct at lt ends as the parser reads it, or null when
// the parser may read it otherwise (it is then looked at as content).

// A comment whose first "--" closes it, all of it characters: the parser's two ways
// of reading a comment (one pairs the hyphens of a run, the other does not) then end
// it at the same place.
const char *commentEnd(const char *lt, const char *end)
{
    const char *dashes = find(lt + 4, end, "--");
    if (dashes == nullptr || dashes + 2 >= end || dashes[2] != '>' || !clean(lt + 4, dashes))
        return nullptr;
    return dashes + 3;
}

const char *cdataEnd(const char *lt, const char *end)
{
    const char *close = find(lt + 9, end, "]]>");
    if (close == nullptr || !clean(lt + 9, close))
        return nullptr;
    return close + 3;
}

// A processing instruction with a short ASCII target, then a blank or its end.
const char *piEnd(const char *lt, const char *end)
{
    const char *p = lt + 2;
    if (p >= end || !nameStart(static_cast<unsigned char>(*p)))
        return nullptr;
    while (p < end && nameChar(static_cast<unsigned char>(*p)))
        p++;
    if (p >= end || static_cast<size_t>(p - lt - 2) > kMaxTarget || (!blank(static_cast<unsigned char>(*p)) && *p != '?'))
        return nullptr;
    const char *close = find(p, end, "?>");
    if (close == nullptr || !clean(p, close))
        return nullptr;
    return close + 2;
}

// A quoted literal of the document type at p: past its closing quote, or null. Only
// an entity's value may hold a "<"; in any other literal the parser stops there and
// may go on to read an element.
const char *literalEnd(const char *p, const char *end, bool entityValue)
{
    const char *close = static_cast<const char *>(std::memchr(p + 1, *p, static_cast<size_t>(end - p - 1)));
    if (close == nullptr || !clean(p + 1, close))
        return nullptr;
    if (!entityValue && std::memchr(p + 1, '<', static_cast<size_t>(close - p - 1)) != nullptr)
        return nullptr;
    return close + 1;
}

// An ASCII name followed by an ASCII byte that ends it: past the name, or null.
const char *nameEnd(const char *p, const char *end)
{
    if (p >= end || !nameStart(static_cast<unsigned char>(*p)))
        return nullptr;
    while (p < end && nameChar(static_cast<unsigned char>(*p)))
        p++;
    return p < end && static_cast<unsigned char>(*p) < 0x80 ? p : nullptr;
}

// The rest of a markup declaration from p: names, keywords, the punctuation of
// content models and quoted literals up to its ">". A "<", "[", "]", "%", "&" or
// anything else there is a declaration the parser reads differently or not at all.
// The lists of names of an attribute-list declaration are counted between its
// literals: *longList is set when one lists more than kMaxEnumeration (longList is
// null for any other declaration, whose lists are not attribute types). A list the
// parser reads ends at a quote, so none runs across a literal.
const char *declarationEnd(const char *p, const char *end, bool *longList)
{
    const char *stretch = p;  // the declaration since its last literal
    while (p < end) {
        auto c = static_cast<unsigned char>(*p);
        if (longList != nullptr && (c == '>' || c == '"' || c == '\'')) {
            if (listOverCap(stretch, p, kiv::sd::kMaxEnumeration))
                *longList = true;
        }
        if (c == '>')
            return p + 1;
        if (c == '"' || c == '\'') {
            p = literalEnd(p, end, false);
            if (p == nullptr)
                return nullptr;
            stretch = p;
            continue;
        }
        if (!blank(c) && !nameChar(c) && std::strchr("#()|,?*+", c) == nullptr)
            return nullptr;
        p++;
    }
    return nullptr;
}

// A document type declaration at lt, read as the parser reads one that is well
// formed: a name, an external identifier, then an internal subset of markup
// declarations, comments, processing instructions and blanks. References to
// parameter entities and anything else the parser would stop at or read on from in
// another way give null. *longList is set when an attribute type of its
// attribute-list declarations (a list outside their literals) lists more than
// kMaxEnumeration; the content models of its element declarations, and what its
// comments, processing instructions and literals hold, are passed over whole.
const char *doctypeEnd(const char *lt, const char *end, bool *longList)
{
    const char *p = nameEnd(skipBlanks(lt + 9, end), end);
    if (p == nullptr)
        return nullptr;
    p = skipBlanks(p, end);
    int literals = startsWith(p, end, "SYSTEM") ? 1 : startsWith(p, end, "PUBLIC") ? 2 : 0;
    if (literals > 0)
        p += 6;
    for (int i = 0; i < literals; i++) {
        const char *q = skipBlanks(p, end);
        if (q == p || q >= end || (*q != '"' && *q != '\''))
            return nullptr;
        p = literalEnd(q, end, false);
        if (p == nullptr)
            return nullptr;
    }
    p = skipBlanks(p, end);
    if (p < end && *p == '[') {
        p++;
        for (;;) {
            p = skipBlanks(p, end);
            if (p >= end)
                return nullptr;
            if (*p == ']') {
                p = skipBlanks(p + 1, end);
                break;
            }
            if (startsWith(p, end, "<!--")) {
                p = commentEnd(p, end);
            } else if (startsWith(p, end, "<?")) {
                p = piEnd(p, end);
            } else if (startsWith(p, end, "<!ENTITY")) {
                // The parser reads a literal straight after the entity's name as its
                // value, which may hold markup.
                const char *q = skipBlanks(p + 8, end);
                if (q == p + 8)
                    return nullptr;
                if (q < end && *q == '%') {
                    p = skipBlanks(q + 1, end);
                    if (p == q + 1)
                        return nullptr;
                    q = p;
                }
                p = nameEnd(q, end);
                if (p == nullptr)
                    return nullptr;
                q = skipBlanks(p, end);
                if (q == p || q >= end)
                    return nullptr;
                if (*q == '"' || *q == '\'') {
                    q = literalEnd(q, end, true);
                    if (q == nullptr)
                        return nullptr;
                }
                p = declarationEnd(q, end, nullptr);
            } else if (startsWith(p, end, "<!ELEMENT") || startsWith(p, end, "<!ATTLIST")
                       || startsWith(p, end, "<!NOTATION")) {
                const char *q = p + (p[3] == 'O' ? 10 : 9);
                if (q >= end || !blank(static_cast<unsigned char>(*q)))
                    return nullptr;
                p = declarationEnd(q, end, p[2] == 'A' ? longList : nullptr);
            } else {
                return nullptr;
            }
            if (p == nullptr)
                return nullptr;
        }
    }
    return p < end && *p == '>' ? p + 1 : nullptr;
}

// An XML declaration at the start of the text: the parser ends it at its first ">"
// however it reads what stands before. Null when a "<" comes first.
const char *xmlDeclarationEnd(const char *p, const char *end)
{
    if (!startsWith(p, end, "<?xml") || p + 5 >= end || !blank(static_cast<unsigned char>(p[5])))
        return p;
    for (const char *q = p + 1; q < end; q++) {
        if (*q == '>')
            return q + 1;
        if (*q == '<')
            return nullptr;
    }
    return nullptr;
}

// What the look at a text before its parse found.
struct Scan {
    bool tagOver = false;          // some start tag the parser may read carries more than cap attributes
    const char *unsure = nullptr;  // where the look stopped following the parser; null when it followed it to the end
    bool doctypeKnown = false;     // it read the document type declaration as the parser does, or the prolog without one
    bool longList = false;         // ... and an attribute type of that declaration lists more than kMaxEnumeration
};

// The look at a text before its parse, following the parser through the prolog
// (the XML and document type declarations, comments and processing instructions
// before the first tag) and the content. It passes over only what the parser reads
// as a comment, a CDATA section, a processing instruction or the XML declaration
// without looking for tags inside: a tag a description quotes there is not
// counted. The document type declaration is read to the end of its internal subset
// and no further: its attribute types are counted there, and only there. It holds no
// start tag outside its comments, processing instructions and literals, and the
// tags of an entity's value are counted where the parser declares the entity, in
// its replacement text. From anything the look is not sure of on, it counts every
// tag of the rest, whatever stands around it. One pass, and at most a second over
// what follows such a point.
Scan scanText(const char *p, const char *end, int cap)
{
    Scan s;
    const char *start = p;
    p = xmlDeclarationEnd(start, end);
    if (p == nullptr) {
        s.unsure = start;
        s.tagOver = anyTagOverCap(start, end, cap);
        return s;
    }
    bool prolog = true;
    while (p < end && s.unsure == nullptr) {
        const char *lt = static_cast<const char *>(std::memchr(p, '<', static_cast<size_t>(end - p)));
        if (lt == nullptr)
            break;
        const char *skipped = nullptr;
        if (startsWith(lt, end, "<!--")) {
            skipped = commentEnd(lt, end);
        } else if (startsWith(lt, end, "<?")) {
            auto c = lt + 2 < end ? static_cast<unsigned char>(lt[2]) : 0;
            // Without a target the parser takes "<?" for text in content.
            if (!prolog && c < 0x80 && !nameStart(c)) {
                p = lt + 2;
                continue;
            }
            skipped = piEnd(lt, end);
        } else if (prolog && startsWith(lt, end, "<!DOCTYPE")) {
            // The parser reads one document type declaration at most, the first.
            bool longList = false;
            skipped = doctypeEnd(lt, end, &longList);
            if (skipped != nullptr && !s.doctypeKnown) {
                s.doctypeKnown = true;
                s.longList = longList;
            }
        } else if (!prolog && startsWith(lt, end, "<![CDATA[")) {
            skipped = cdataEnd(lt, end);
        } else if (!prolog && lt + 1 < end && (lt[1] == '!' || lt[1] == '/')) {
            // In content the parser reads "<!" of anything else as text after its
            // "<", and an end tag up to its ">".
            p = lt + 2;
            continue;
        } else if (tagStart(lt, end)) {
            if (tagOver(lt, end, cap, &p)) {
                s.tagOver = true;
                return s;
            }
            if (prolog)
                s.doctypeKnown = true;
            prolog = false;
            continue;
        } else if (!prolog) {
            p = lt + 1;
            continue;
        }
        if (skipped == nullptr)
            s.unsure = lt;
        else
            p = skipped;
    }
    if (s.unsure == nullptr)
        s.doctypeKnown = true;
    else
        s.tagOver = anyTagOverCap(s.unsure, end, cap);
    return s;
}

// ---- What the parser pays for ---------------------------------------------------
// Forms the parser reads at a cost far beyond their size: each is refused before
// the parser meets it.

// Whether a comment in [p, end) holds "--" before its end, taking every "<!--" there
// for the start of a comment (where the scan of the tags is not sure of what the
// parser reads, and in an entity's replacement text). The parser reports each such
// "--" with a copy of the comment read so far, which costs the square of the
// comment's length; and it is not well-formed. Linear: the "--" looked for after one
// "<!--" lies no further than the next "<!--".
bool hyphensInComment(const char *p, const char *end)
{
    for (const char *open = find(p, end, "<!--"); open != nullptr; open = find(open + 1, end, "<!--")) {
        const char *dashes = find(open + 4, end, "--");
        if (dashes == nullptr)
            return false;
        if (dashes + 2 >= end || dashes[2] != '>')
            return true;
    }
    return false;
}

// ---- The text as the parser reads it ----------------------------------------------

// What the parser makes of an XML declaration at the start of text[0, length): the
// encoding it switches to ("" when none) and where the switch takes effect, just
// past the closing quote of the encoding's name.
struct Declared {
    std::string encoding;
    size_t switchAt = 0;
};

Declared declaredEncoding(const char *text, size_t length)
{
    Declared d;
    size_t i = 0;
    auto at = [&](size_t k) -> unsigned char { return k < length ? static_cast<unsigned char>(text[k]) : 0; };
    auto skip = [&] {
        while (blank(at(i)))
            i++;
    };
    auto word = [&](const char *w) {
        size_t n = std::strlen(w);
        for (size_t k = 0; k < n; k++)
            if (at(i + k) != static_cast<unsigned char>(w[k]))
                return false;
        i += n;
        return true;
    };
    if (!word("<?xml") || !blank(at(i)))
        return d;
    skip();
    // The version: what the parser reads of it stays read, right or wrong.
    if (word("version")) {
        skip();
        if (at(i) == '=') {
            i++;
            skip();
            unsigned char quote = at(i);
            if (quote == '"' || quote == '\'') {
                i++;
                if (asciiDigit(at(i))) {
                    i++;
                    if (at(i) == '.') {
                        i++;
                        while (asciiDigit(at(i)))
                            i++;
                    }
                }
                if (at(i) == quote)
                    i++;
            }
        }
    }
    if (!blank(at(i)) && at(i) == '?' && at(i + 1) == '>')
        return d;
    skip();
    if (!word("encoding"))
        return d;
    skip();
    if (at(i) != '=')
        return d;
    i++;
    skip();
    unsigned char quote = at(i);
    if (quote != '"' && quote != '\'')
        return d;
    size_t start = ++i;
    if (!asciiLetter(at(i)))
        return d;
    while (asciiLetter(at(i)) || asciiDigit(at(i)) || at(i) == '.' || at(i) == '_' || at(i) == '-')
        i++;
    if (at(i) != quote)
        return d;
    d.encoding.assign(text + start, i - start);
    d.switchAt = i + 1;
    return d;
}

// Names the parser reads in the encoding it already has.
bool nativeEncoding(const std::string &name)
{
    for (const char *n : {"UTF-8", "UTF8", "UTF-16", "UTF16"})
        if (strcasecmp(name.c_str(), n) == 0)
            return true;
    return false;
}

// text converted to UTF-8 by the handler, as far as it converts, appended to *out;
// the bytes it took.
size_t decode(xmlCharEncodingHandlerPtr handler, const char *text, size_t length, std::string *out)
{
    size_t taken = 0;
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
        taken = length - static_cast<size_t>(xmlBufferLength(in));
        out->append(reinterpret_cast<const char *>(xmlBufferContent(utf8)), static_cast<size_t>(xmlBufferLength(utf8)));
    }
    xmlBufferFree(in);
    xmlBufferFree(utf8);
    return taken;
}

size_t decodeAs(xmlCharEncoding encoding, const char *text, size_t length, std::string *out)
{
    xmlCharEncodingHandlerPtr handler = xmlGetCharEncodingHandler(encoding);
    if (handler == nullptr)
        return 0;
    size_t taken = decode(handler, text, length, out);
    xmlCharEncCloseFunc(handler);
    return taken;
}

// The first bytes the parser converts from a text it found in EBCDIC before it
// reads the declaration; it converts the rest in the encoding declared there.
constexpr size_t kFirstEbcdicPiece = 45;

// The text as the parser reads it, in UTF-8, into *view when it is converted at
// all; otherwise *from and *to bound the bytes the parser reads. A text in 8-bit
// bytes is read as it stands, past a UTF-8 byte-order mark, up to the closing
// quote of an encoding it declares and converted from there (a declared UTF-16 is
// not converted: the parser reads on in UTF-8). A text found in EBCDIC is
// converted in two pieces: its first bytes in the library's EBCDIC, which the
// declaration is read in, and the rest in the encoding declared there. Nothing is
// converted for an encoding the library does not know.
bool asParsed(const char *text, size_t length, std::string *view, const char **from, const char **to)
{
    *from = text;
    *to = text + length;
    const auto *u = reinterpret_cast<const unsigned char *>(text);
    xmlCharEncoding found = length >= 4 ? xmlDetectCharEncoding(u, 4) : XML_CHAR_ENCODING_NONE;
    if (found == XML_CHAR_ENCODING_EBCDIC) {
        std::string first;
        size_t n = length < kFirstEbcdicPiece ? length : kFirstEbcdicPiece;
        size_t taken = decodeAs(XML_CHAR_ENCODING_EBCDIC, text, n, &first);
        Declared d = declaredEncoding(first.data(), first.size());
        xmlCharEncodingHandlerPtr declared = nullptr;
        // When the encoding's closing quote is the last of the first piece, or
        // beyond, the parser reads on and converts the whole text before it
        // switches.
        if (taken == n && d.switchAt < first.size() && !d.encoding.empty() && !nativeEncoding(d.encoding))
            declared = xmlFindCharEncodingHandler(d.encoding.c_str());
        if (declared == nullptr) {
            decodeAs(XML_CHAR_ENCODING_EBCDIC, text, length, view);
            return true;
        }
        *view = first;
        decode(declared, text + taken, length - taken, view);
        xmlCharEncCloseFunc(declared);
        return true;
    }
    if (length >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0)
        *from = text + 3;
    size_t rest = static_cast<size_t>(*to - *from);
    Declared d = declaredEncoding(*from, rest);
    if (d.encoding.empty() || nativeEncoding(d.encoding))
        return false;
    xmlCharEncodingHandlerPtr handler = xmlFindCharEncodingHandler(d.encoding.c_str());
    if (handler == nullptr)
        return false;
    view->assign(*from, d.switchAt);
    decode(handler, *from + d.switchAt, rest - d.switchAt, view);
    xmlCharEncCloseFunc(handler);
    return true;
}

// The state of one client parse, reached from the parser through _private (the
// parser hands it on to the parse of an entity's content).
struct Guard {
    int cap;
    kiv::sd::TextRefusal refusal = kiv::sd::TextRefusal::None;
    std::map<std::string, int> declared;  // attributes declared per element
    std::vector<int> namespaces;          // declared by each open element, innermost last
    int inScope = 0;                      // their sum
    std::map<const xmlEntity *, bool> markup;  // whether an entity's replacement text holds a "<"
    int errors = 0;                            // messages of the parser so far
};

void refuse(xmlParserCtxtPtr ctxt, kiv::sd::TextRefusal why)
{
    auto *g = static_cast<Guard *>(ctxt->_private);
    if (g->refusal == kiv::sd::TextRefusal::None)
        g->refusal = why;
    xmlStopParser(ctxt);
}

// An entity's replacement text is parsed as content where it is first referenced:
// its start tags are counted and its comments looked at before that. A parameter
// entity is refused where it is declared, before any reference to it: the parser
// reads its replacement text again at every reference, in declarations and in the
// values of further entities, without bound, and none of that text is seen before
// the parse. A definition has no use for one: its document type is never validated.
void guardedEntityDecl(void *ctx, const xmlChar *name, int type, const xmlChar *publicId, const xmlChar *systemId,
                       xmlChar *content)
{
    auto *ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    auto *g = static_cast<Guard *>(ctxt->_private);
    xmlSAX2EntityDecl(ctx, name, type, publicId, systemId, content);
    if (g == nullptr)
        return;
    if (type == XML_INTERNAL_PARAMETER_ENTITY || type == XML_EXTERNAL_PARAMETER_ENTITY) {
        refuse(ctxt, kiv::sd::TextRefusal::ParameterEntity);
        return;
    }
    if (content != nullptr) {
        const char *c = reinterpret_cast<const char *>(content);
        const char *end = c + std::strlen(c);
        if (anyTagOverCap(c, end, g->cap))
            refuse(ctxt, kiv::sd::TextRefusal::TooManyAttributes);
        else if (hyphensInComment(c, end))
            refuse(ctxt, kiv::sd::TextRefusal::HyphensInComment);
    }
}

// A reference in an attribute value to an entity whose replacement text holds a
// "<" is not well-formed, and the parser looks for that "<" again at each such
// reference: the text is refused at the first. Each entity's text is looked at once.
xmlEntityPtr guardedGetEntity(void *ctx, const xmlChar *name)
{
    auto *ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    auto *g = static_cast<Guard *>(ctxt->_private);
    xmlEntityPtr entity = xmlSAX2GetEntity(ctx, name);
    if (g == nullptr || entity == nullptr || ctxt->instate != XML_PARSER_ATTRIBUTE_VALUE
        || entity->etype == XML_INTERNAL_PREDEFINED_ENTITY || entity->content == nullptr)
        return entity;
    auto [at, fresh] = g->markup.try_emplace(entity, false);
    if (fresh)
        at->second = std::strchr(reinterpret_cast<const char *>(entity->content), '<') != nullptr;
    if (at->second)
        refuse(ctxt, kiv::sd::TextRefusal::MarkupInAttributeValue);
    return entity;
}

// The most messages the parser gives for a text it already knows is not
// well-formed. By then the daemon's message buffer (4096 bytes, a line of 20 bytes
// or more per message) is long full: nothing the parser says after is kept.
constexpr int kMaxErrors = 1000;

// Every message of the parser on its way to the handler in force. A text that is not
// well-formed is refused whatever follows, and the parser pays for every message
// (some forms raise two per byte): once it has given kMaxErrors, it reads no
// further. The stop leaves the input where it is, unlike xmlStopParser: the message
// may come from the middle of a read that goes on using the input.
void guardedError(void *, xmlErrorPtr error)
{
    if (xmlStructuredError != nullptr)
        xmlStructuredError(xmlStructuredErrorContext, error);
    else if (error->message != nullptr)
        xmlGenericError(xmlGenericErrorContext, "%s", error->message);
    auto *ctxt = static_cast<xmlParserCtxtPtr>(error->ctxt);
    auto *g = ctxt != nullptr ? static_cast<Guard *>(ctxt->_private) : nullptr;
    if (g != nullptr && ++g->errors >= kMaxErrors && ctxt->wellFormed == 0) {
        ctxt->disableSAX = 1;
        ctxt->instate = XML_PARSER_EOF;
    }
}

// The parser looks each prefix up among all namespace declarations in scope, and
// the tree it builds among those of every ancestor: at most kMaxNamespacesInScope
// are taken at once.
void guardedStartElementNs(void *ctx, const xmlChar *localname, const xmlChar *prefix, const xmlChar *uri,
                           int namespaceCount, const xmlChar **namespaces, int attributeCount, int defaulted,
                           const xmlChar **attributes)
{
    auto *ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    auto *g = static_cast<Guard *>(ctxt->_private);
    if (g != nullptr) {
        g->namespaces.push_back(namespaceCount);
        g->inScope += namespaceCount;
        if (g->inScope > kiv::sd::kMaxNamespacesInScope) {
            refuse(ctxt, kiv::sd::TextRefusal::TooManyNamespaces);
            return;
        }
    }
    xmlSAX2StartElementNs(ctx, localname, prefix, uri, namespaceCount, namespaces, attributeCount, defaulted,
                          attributes);
}

void guardedEndElementNs(void *ctx, const xmlChar *localname, const xmlChar *prefix, const xmlChar *uri)
{
    auto *ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    auto *g = static_cast<Guard *>(ctxt->_private);
    if (g != nullptr && !g->namespaces.empty()) {
        g->inScope -= g->namespaces.back();
        g->namespaces.pop_back();
    }
    xmlSAX2EndElementNs(ctx, localname, prefix, uri);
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
    std::string view;
    const char *from = nullptr;
    const char *to = nullptr;
    if (asParsed(text, length, &view, &from, &to)) {
        from = view.data();
        to = from + view.size();
    }
    Scan scan = scanText(from, to, g.cap);
    bool longList = scan.longList;
    if (!scan.doctypeKnown) {
        // Where the look did not follow the parser to the document type's end, every
        // list that may belong to an attribute-list declaration after its keyword is
        // counted: nothing before the keyword is read as a declaration.
        const char *doctype = find(from, to, "<!DOCTYPE");
        longList = doctype != nullptr && attributeTypeOverCap(doctype, to, kMaxEnumeration);
    }
    if (scan.tagOver)
        *refusal = TextRefusal::TooManyAttributes;
    else if (scan.unsure != nullptr && hyphensInComment(scan.unsure, to))
        *refusal = TextRefusal::HyphensInComment;
    else if (longList)
        *refusal = TextRefusal::LongEnumeration;
    if (*refusal != TextRefusal::None)
        return nullptr;
    // The conversion may have reported what did not convert; the parser says so
    // again in its own words.
    kiv::server::clearXmlErrors();
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (ctxt == nullptr)
        return nullptr;
    ctxt->_private = &g;
    ctxt->sax->entityDecl = guardedEntityDecl;
    ctxt->sax->attributeDecl = guardedAttributeDecl;
    ctxt->sax->getEntity = guardedGetEntity;
    ctxt->sax->startElementNs = guardedStartElementNs;
    ctxt->sax->endElementNs = guardedEndElementNs;
    ctxt->sax->serror = guardedError;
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
