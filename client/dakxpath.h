// XPath queries on a parsed XML document with one namespace prefix bound: the
// library reads resource plans with it, and the controller reuses it for the
// documents it reads.
#pragma once

#include <libxml/tree.h>
#include <libxml/xpath.h>

namespace kiv {

// The result of expression on doc with prefix bound to uri, when its node set holds
// at least one node (the caller frees it with xmlXPathFreeObject); else null. A
// context or evaluation failure is logged at debug level.
xmlXPathObjectPtr xpathGetNodeSet(xmlDocPtr doc, const char *expression, const char *prefix, const char *uri);

}  // namespace kiv
