// Parsing of ConsumerTrees.xml with the parser's messages captured into a caller's log.
#include "reqlang/xmlread.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "reqlang/policyxml.h"

namespace {

// The generic error handler while a read runs: ctx is the parser context, whose
// private pointer holds the log.
void captureXMLParserError(void *ctx, const char *fmt, ...)
{
    auto *pctx = static_cast<xmlParserCtxtPtr>(ctx);
    list_t *log = pctx == nullptr ? nullptr : static_cast<list_t *>(pctx->_private);
    // Without a log there is nowhere to put the message, so it is dropped.
    if (log == nullptr)
        return;
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    // Longer messages are cut to 511 characters plus the terminator.
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    size_t len = strlen(buf);
    // Strips one trailing newline, so "bad tag\n" is stored as "bad tag". Each handler call makes
    // one log item.
    if (len > 0 && buf[len - 1] == '\n')
        buf[len - 1] = '\0';
    auto *item = static_cast<parser_log_item_t *>(calloc(1, sizeof(parser_log_item_t)));
    if (item == nullptr)
        return;
    item->text = strdup(buf);
    if (item->text == nullptr) {
        free(item);
        return;
    }
    listenque(log, item);
}

void _free_parser_log_item(void *p)
{
    auto *item = static_cast<parser_log_item_t *>(p);
    // The text came from strdup and is owned by the item.
    free(item->text);
    free(item);
}

}  // namespace

extern "C" void free_xml_parser_error_log(list_t *log)
{
    if (log != nullptr)
        listfree(log, _free_parser_log_item);
}

namespace kiv::xmlread {

xmlDocPtr parse(const char *source, list_t *errlog, bool istext)
{
    if (source == nullptr)
        return nullptr;
    int len = istext ? static_cast<int>(strlen(source)) : 0;
    // Without a log the parser's messages go to whatever generic handler is installed.
    if (errlog == nullptr)
        return istext ? xmlReadMemory(source, len, nullptr, nullptr, 0) : xmlReadFile(source, nullptr, 0);
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (ctxt == nullptr)
        return nullptr;
    // The log must be attached before parsing, because the handler finds it through the context.
    ctxt->_private = errlog;
    xmlSetGenericErrorFunc(ctxt, captureXMLParserError);
    xmlDocPtr doc = istext ? xmlCtxtReadMemory(ctxt, source, len, nullptr, nullptr, 0)
                           : xmlCtxtReadFile(ctxt, source, nullptr, 0);
    // The handler is reset to the library default before the context is freed, so no later message
    // reaches a dead context. The document outlives the context and belongs to the caller.
    ctxt->_private = nullptr;
    xmlSetGenericErrorFunc(nullptr, nullptr);
    xmlFreeParserCtxt(ctxt);
    return doc;
}

bool named(xmlNodePtr n, const char *name)
{
    return n != nullptr && n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST name) == 0;
}

xmlNodePtr child(xmlNodePtr parent, const char *name)
{
    // Searches direct children only and returns the first match.
    for (xmlNodePtr c = parent == nullptr ? nullptr : parent->children; c != nullptr; c = c->next)
        if (named(c, name))
            return c;
    return nullptr;
}

bool text(xmlNodePtr n, std::string &out)
{
    xmlChar *t = n == nullptr ? nullptr : xmlNodeGetContent(n);
    if (t == nullptr)
        return false;
    out = reinterpret_cast<const char *>(t);
    xmlFree(t);
    // Empty content also returns false, but out has been overwritten by then.
    return !out.empty();
}

bool attr(xmlNodePtr n, const char *name, std::string &out)
{
    xmlChar *v = xmlGetProp(n, BAD_CAST name);
    // A missing attribute leaves out untouched; one that is present but empty returns true.
    if (v == nullptr)
        return false;
    out = reinterpret_cast<const char *>(v);
    xmlFree(v);
    return true;
}

std::string lastname(const std::string &s)
{
    size_t p = s.rfind('/');
    // "/R/a/b" gives "b", a string without a slash comes back whole, and a trailing slash gives an
    // empty string.
    return p == std::string::npos ? s : s.substr(p + 1);
}

}  // namespace kiv::xmlread
