// Shared steps of the ConsumerTrees.xml readers (library-internal).
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <string>

#include "foundation/list.h"

namespace kiv::xmlread {

// Parses a file (or, with istext, the text itself). With an error log the parser's
// messages are captured into it, newest first. Null when nothing could be parsed.
xmlDocPtr parse(const char *source, list_t *errlog, bool istext);

// True when the element is named name.
bool named(xmlNodePtr n, const char *name);
// The first element child of parent named name, or null.
xmlNodePtr child(xmlNodePtr parent, const char *name);
// The element's text; false when it is missing or empty.
bool text(xmlNodePtr n, std::string &out);
// The attribute's value; false when absent.
bool attr(xmlNodePtr n, const char *name, std::string &out);
// The text after the last "/".
std::string lastname(const std::string &s);

}  // namespace kiv::xmlread
