// Small helpers over the XML library shared by the configuration and definition
// readers. Not exported.
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>

namespace kiv::sd {

// The node's text (all text and entity children joined, entities substituted) as a
// new malloc'ed string; null when the node has no text at all.
char *nodeText(xmlDocPtr doc, xmlNodePtr node);

// Whether the node is an element of that local name.
bool isElement(xmlNodePtr node, const char *name);

// A new malloc'ed copy of an attribute's value; null when absent.
char *attrText(xmlNodePtr node, const char *name);

}  // namespace kiv::sd
