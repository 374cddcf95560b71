// The consumer tree and its sorted form. Without collation keys (ICU cannot be
// loaded) the tree is handed out unsorted.
#include "client/dakcsmtree.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "client/dak_internal.h"
#include "client/dakcollate.h"

namespace {

using kiv::Call;
using kiv::Reply;
using kiv::setErr;

constexpr const char *kSortLocale = "en_US";
constexpr const char *kConsumer = "Consumer";
constexpr const char *kConsumerName = "ConsumerName";

bool isConsumer(const xmlNode *n)
{
    return n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST kConsumer) == 0;
}

// One sibling consumer: its collation key and its node.
struct Keyed {
    std::string key;
    xmlNodePtr node;
};

// Re-orders the "Consumer" elements among head and its following siblings by
// collation key, after every other child of their parent. Equal keys keep their
// document order and an element without a name sorts as the empty name, so no
// element is lost. 0 (nothing changes for fewer than two consumers), -1 with the
// list as it was.
int xmlSiblingSort(xmlNodePtr head)
{
    std::vector<xmlNodePtr> nodes;
    for (xmlNodePtr n = head; n != nullptr; n = n->next)
        if (isConsumer(n))
            nodes.push_back(n);
    if (nodes.size() < 2)
        return 0;
    std::vector<std::string> names;
    for (xmlNodePtr n : nodes) {
        xmlChar *name = xmlGetProp(n, BAD_CAST kConsumerName);
        names.emplace_back(name != nullptr ? reinterpret_cast<const char *>(name) : "");
        xmlFree(name);
    }
    std::vector<std::string> keys;
    if (!kiv::getSortKey4UnicodeStr(kSortLocale, names, keys))
        return -1;
    std::vector<Keyed> sorted;
    for (size_t i = 0; i < nodes.size(); i++)
        sorted.push_back({std::move(keys[i]), nodes[i]});
    std::stable_sort(sorted.begin(), sorted.end(), [](const Keyed &a, const Keyed &b) { return a.key < b.key; });
    xmlNodePtr parent = head->parent;
    for (xmlNodePtr n : nodes)
        xmlUnlinkNode(n);
    for (const Keyed &k : sorted)
        xmlAddChild(parent, k.node);
    return 0;
}

xmlNodePtr firstConsumerChild(xmlNodePtr n)
{
    for (xmlNodePtr c = n->children; c != nullptr; c = c->next)
        if (isConsumer(c))
            return c;
    return nullptr;
}

// Sorts every sibling group below the section, level by level. -1 when there is no
// such section or it has no children, or a group cannot be sorted.
int sortTreeSection(xmlDocPtr doc, const char *section)
{
    xmlNodePtr root = doc != nullptr && section != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    if (root == nullptr)
        return -1;
    xmlNodePtr sec = root->children;
    while (sec != nullptr && !(sec->type == XML_ELEMENT_NODE && xmlStrcmp(sec->name, BAD_CAST section) == 0))
        sec = sec->next;
    if (sec == nullptr || sec->children == nullptr)
        return -1;
    std::deque<xmlNodePtr> heads{sec->children};
    while (!heads.empty()) {
        xmlNodePtr head = heads.front();
        heads.pop_front();
        xmlNodePtr parent = head->parent;
        if (xmlSiblingSort(head) < 0)
            return -1;
        for (xmlNodePtr c = parent->children; c != nullptr; c = c->next)
            if (xmlNodePtr sub = c->type == XML_ELEMENT_NODE ? firstConsumerChild(c) : nullptr)
                heads.push_back(sub);
    }
    return 0;
}

// The sorted text of a tree, or null when it does not parse or sort. Blank text is
// dropped for this document only: the process-wide parser defaults stay what other
// readers rely on.
char *sortedTree(const char *text)
{
    xmlDocPtr doc = xmlReadDoc(BAD_CAST text, nullptr, nullptr, XML_PARSE_NOBLANKS);
    if (doc == nullptr)
        return nullptr;
    char *out = nullptr;
    if (sortTreeSection(doc, "ConsumerHierarchy") == 0) {
        xmlChar *buf = nullptr;
        int len = 0;
        xmlDocDumpFormatMemoryEnc(doc, &buf, &len, "UTF-8", 1);
        if (buf != nullptr && len >= 0)
            out = strndup(reinterpret_cast<const char *>(buf), static_cast<size_t>(len));
        xmlFree(buf);
    }
    xmlFreeDoc(doc);
    return out;
}

}  // namespace

extern "C" {

int dak_getconsumertree(dak_handle_t *h, dak_consumertreereq *req, char **text)
{
    if (kiv::missing({h, req, text}))
        return -1;
    *text = nullptr;
    Reply r;
    if (kiv::exchangeRecord<xdr_dak_consumertreereq>(h, Call{67, 68, kiv::kCallExchangeErr25}, req, 8, &r) < 0)
        return -1;
    char *got = nullptr;
    if (!kiv::decodeReply(r, [&](XDR *x, header *) { return xdr_dak_csmtree_reply(x, &got) != 0; })) {
        std::free(got);
        return -1;
    }
    if (req->sortConsumers != 0 && got != nullptr) {
        if (char *sorted = sortedTree(got)) {
            std::free(got);
            got = sorted;
        }
    }
    *text = got;
    return 0;
}

}  // extern "C"
