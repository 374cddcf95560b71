// Small helpers over the XML library shared by the configuration and definition
// readers. Not exported.
#pragma once

#include <cstddef>
#include <string>

#include <libxml/parser.h>
#include <libxml/tree.h>

namespace kiv::sd {

// The node's text (all text and entity children joined, entities substituted) as a
// new malloc'ed string; null when the node has no text at all, or when the value
// budget in force refuses it.
char *nodeText(xmlDocPtr doc, xmlNodePtr node);

// Whether the node is an element of that local name.
bool isElement(xmlNodePtr node, const char *name);

// A new malloc'ed copy of an attribute's value (entities substituted; a default the
// document's type declaration gives counts as present); null when absent, or when the
// value budget in force refuses it.
char *attrText(xmlNodePtr node, const char *name);

// The whole text content of an element (its child elements' text too) as a new
// malloc'ed string, "" when it has none; null when the value budget refuses it.
char *contentText(xmlNodePtr node);

// What the value readers may build while one client text is read. Every value is
// collected into one buffer, so the work is linear in what is built, and the
// readers stop at the first value that would pass the limits of
// definitionLimits (one value, all values of the text together): an entity that
// expands beyond them is never built. Once exceeded, every later read gives null.
struct ValueBudget {
    size_t used = 0;        // bytes built by the reads so far
    bool exceeded = false;  // a read went beyond a limit
    bool whole = false;     // ... the one of all values together, else one value's
    std::string what;       // the element or attribute whose value went beyond
};
// The budget in force; null (no limit) while a file of the configuration directory
// is read.
extern ValueBudget *valueBudget;
bool valueBudgetExceeded();

// Why a client's text was refused before or while it was parsed, beyond what the
// parser itself reports.
enum class TextRefusal {
    None,
    TooManyAttributes,
    TooManyDeclaredAttributes,
    DefaultNamespace,
    HyphensInComment,
    ParameterEntity,
    LongEnumeration,
    TooManyNamespaces,
    MarkupInAttributeValue,
};

// The most names one enumerated or notation attribute type of a client's document
// type may list: the parser compares each name with all before it.
constexpr int kMaxEnumeration = 256;
// The most namespace declarations in scope at one element of a client's text: the
// parser looks a prefix up among all of them, and the tree among those of every
// ancestor.
constexpr int kMaxNamespacesInScope = 256;

// A client's definition text parsed with nothing loaded from outside (no network,
// no external entity or subset, no XInclude) and within the attribute limit of
// definitionLimits: before the parse every start tag the parser may read is counted
// (in UTF-8 when the text declares another encoding), and while the parse runs every
// internal entity's replacement text and the attribute declarations of its
// document type; a namespace declaration given by default is refused (the parser
// adds it to every element of that name). Refused as well, before the parser pays
// for them: a "--" inside a comment of the text or of an entity, an enumerated or
// notation attribute type of more than kMaxEnumeration names in the attribute-list
// declarations of the document type (the content models of its element
// declarations, its comments, processing instructions and literals, and the
// content after it, list none; where the end of its subset is in doubt, every list
// from a "<!ATTLIST" to the next "<" counts), a parameter entity, more than
// kMaxNamespacesInScope namespace declarations in scope, and a reference in an
// attribute value to an entity holding markup; a text that is not well-formed is
// read no further than the parser's first 1000 messages. The document, or null
// with *refusal set when a limit was passed (TextRefusal::None: the parser's own
// refusal, its messages in xmlErrorBuffer).
xmlDocPtr readClientText(const char *text, size_t length, TextRefusal *refusal);

}  // namespace kiv::sd
