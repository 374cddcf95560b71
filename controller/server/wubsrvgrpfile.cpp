// ServiceGroups.xml in the configuration directory: read once at start-up after the
// service definitions, rewritten in full after every successful group change.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "controller/definitions/sdxml.h"
#include "controller/definitions/wubsd.h"
#include "controller/server/wubsrvgrp.h"
#include "controller/wubschema.h"
#include "foundation/libsyslog.h"
#include "foundation/libthread.h"

namespace {

using kiv::sd::attrText;
using kiv::sd::isElement;
using kiv::sd::nodeText;

// Turns ServiceGroups.xml into registered groups and back. Reading goes from loadServiceGroups
// through loadServiceGroupsDefinition to readGroup, which builds one record, fills it by
// loadServiceGroupDefinition and readMembers, and hands it to addServiceGroup. Members must
// already be registered services, so the service definitions have to be loaded first; a group with
// an unknown member is dropped and its traces on other services are undone. Writing builds the
// whole document from wub->serviceGroupList in memory, writes a temporary file and moves it over
// the old one.
constexpr const char *kFileName = "ServiceGroups.xml";
constexpr const char *kRoot = "ServiceGroupConfiguration";
constexpr const char *kGroup = "ServiceGroup";
constexpr const char *kList = "ServiceList";
constexpr const char *kEntry = "ServiceEntry";
constexpr const char *kNs_xsi = "http://www.w3.org/2001/XMLSchema-instance";
constexpr size_t kMaxPath = 1023;

const xmlChar *X(const char *s)
{
    return reinterpret_cast<const xmlChar *>(s);
}

const char *nameOfNode(xmlNodePtr n)
{
    return reinterpret_cast<const char *>(n->name);
}

// The file's path, or empty when there is no directory or it would be too long.
std::string groupFile(const char *dir)
{
    if (dir == nullptr)
        return "";
    std::string p = std::string(dir) + "/" + kFileName;
    // The slash and the file name take 18 characters, so a directory of 1005 still passes (1005 +
    // 18 = 1023), while one of 1006 gives the empty path that callers treat as a failure.
    return p.size() <= kMaxPath ? p : "";
}

// Takes the group's name off the lists of groups of the members read so far.
void forgetMembers(wub_srvgrp_t *g)
{
    // Needed because readMembers links services as it goes: with entries A, B and an unregistered
    // C, both A and B already name the group when -3 comes back. Freeing the group alone would
    // leave them naming a group that was not registered.
    list_t *l = g->ServiceList;
    for (auto *e = reinterpret_cast<wub_service_name_t *>(l->forw); e != reinterpret_cast<wub_service_name_t *>(l);
         e = e->forw)
        updateSrvgrp4Srv(1, e->name, g->name);
}

// Reads one ServiceList element into g: 0 or -3.
int readMembers(wub_srvgrp_t *g, xmlNodePtr list)
{
    static const char fn[] = "loadServiceGroupDefinition()";
    for (xmlNodePtr e = list->children; e != nullptr; e = e->next) {
        // Comments and text between the entries are nodes too; they are passed over without a log
        // line.
        if (e->type != XML_ELEMENT_NODE)
            continue;
        if (!isElement(e, kEntry)) {
            dak_syslog(4, "%s: entry %s defined in %s section is not valid, it will be ignored", fn, nameOfNode(e),
                       kList);
            continue;
        }
        char *id = attrText(e, "ServiceID");
        if (id == nullptr) {
            dak_syslog(4, "%s: no %s property defined in %s section, it will be ignored", fn, "ServiceID", kEntry);
            continue;
        }
        int rc = 0;
        // Looked up before the service, so a repeated entry costs a warning and not a second link
        // on the service. The table belongs to the group, so a repeat in a second ServiceList
        // element is caught as well.
        if (hashlookup(g->serviceHash, id) != nullptr) {
            dak_syslog(4, "%s: defined duplicate service <%s> in service group <%s>, it will be ignored", fn, id,
                       g->name);
        } else if (wub_service_t *s = getService(id)) {
            // Both sides are linked together: the group gets the name, the service gets the group.
            // The result of appendMember needs no test, as the look-up above has ruled out a
            // duplicate.
            kiv::server::appendMember(g, id);
            addSgInfotoSrv(s, g->name);
        } else {
            dak_syslog(3, "%s: defined unregistered service <%s> in service group <%s>", fn, id, g->name);
            // Kept in rc instead of returned here, so that id is freed on this path too.
            rc = -3;
        }
        std::free(id);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// Reads one ServiceGroup element, registering the group when it is good.
void readGroup(xmlNodePtr n, const char *kind, const char *source)
{
    static const char fn[] = "loadServiceGroupsDefinition()";
    char *name = attrText(n, "name");
    // The record is made before the name is checked; a missing attribute simply gives a record
    // with a null name. From here the function owns g, and each refusal below has to free it.
    wub_srvgrp_t *g = kiv::server::newServiceGroup(name, nullptr);
    std::free(name);
    if (g->name == nullptr || g->name[0] == '\0') {
        dak_syslog(3, "%s: bad ServiceGroup entry without property %s in %s %s, it will be ignored", fn, "name", kind,
                   source);
        wub_free_srvgrp(g);
        return;
    }
    if (!isLegalServiceName(g->name)) {
        dak_syslog(3,
                   "%s:service group name <%s> in %s %s contains characters that are not valid or its length exceeds "
                   "the limit; it will be ignored.",
                   fn, g->name, kind, source);
        wub_free_srvgrp(g);
        return;
    }
    // addServiceGroup makes the same test but answers 0 either way, so the duplicate is caught
    // here, where it can be logged and the record freed. Of two groups with one name in the file,
    // the first good one wins.
    if (getServiceGroup(g->name) != nullptr || getService(g->name) != nullptr) {
        dak_syslog(3, "%s: duplicate service group name <%s> defined, it will be ignored", fn, g->name);
        wub_free_srvgrp(g);
        return;
    }
    int rc = loadServiceGroupDefinition(g, n);
    if (rc == -3) {
        dak_syslog(4, "%s: bad service group definition in %s %s, it will be ignored", fn, kind, source);
        // Has to run before the free, since it reads both the member list and the name from the
        // record.
        forgetMembers(g);
        wub_free_srvgrp(g);
        return;
    }
    if (rc == -1)
        dak_syslog(3, "%s : failed to load service group definition", fn);
    // Ownership passes to the context; g must not be freed here afterwards.
    addServiceGroup(g);
}

// The document of every registered group, or null when a node cannot be made.
xmlDocPtr buildDocument()
{
    xmlDocPtr doc = xmlNewDoc(X("1.0"));
    xmlNodePtr root = doc != nullptr ? xmlNewDocNode(doc, nullptr, X(kRoot), nullptr) : nullptr;
    if (root == nullptr) {
        // xmlFreeDoc accepts null, so this covers a failed document as well as a failed root node.
        xmlFreeDoc(doc);
        return nullptr;
    }
    xmlDocSetRootElement(doc, root);
    // A null prefix makes this the default namespace, so the elements below are written without a
    // prefix. It is declared on the root and handed to each child explicitly.
    xmlNsPtr ns = xmlNewNs(root, X(KIV_NS_BASE), nullptr);
    xmlNsPtr xsi = xmlNewNs(root, X(kNs_xsi), X("xsi"));
    // Once ok turns false both loops below stop, and the half-built document is freed in one place
    // at the end; a partial document is not returned.
    bool ok = ns != nullptr && xsi != nullptr;
    if (ok) {
        xmlSetNs(root, ns);
        std::string location = std::string(KIV_NS_BASE) + " ../kiv.xsd";
        ok = xmlNewNsProp(root, xsi, X("schemaLocation"), X(location.c_str())) != nullptr;
    }
    list_t *l = wub->serviceGroupList;
    for (auto *g = reinterpret_cast<wub_srvgrp_t *>(l->forw); ok && g != reinterpret_cast<wub_srvgrp_t *>(l);
         g = g->forw) {
        xmlNodePtr gn = xmlNewChild(root, ns, X(kGroup), nullptr);
        ok = gn != nullptr && xmlNewProp(gn, X("name"), X(g->name)) != nullptr;
        // xmlNewTextChild takes its content as plain text, so a description such as "R&D" is
        // escaped on writing and reads back the same; xmlNewChild would take the ampersand for the
        // start of an entity reference.
        if (ok && g->Description != nullptr && g->Description[0] != '\0')
            ok = xmlNewTextChild(gn, ns, X("Description"), X(g->Description)) != nullptr;
        // A group without members gets no ServiceList element; when ok is false, the continue
        // leads to the loop condition, which ends the walk.
        if (!ok || g->ServiceList->count == 0)
            continue;
        xmlNodePtr ln = xmlNewChild(gn, ns, X(kList), nullptr);
        ok = ln != nullptr;
        list_t *ml = g->ServiceList;
        for (auto *e = reinterpret_cast<wub_service_name_t *>(ml->forw);
             ok && e != reinterpret_cast<wub_service_name_t *>(ml); e = e->forw) {
            xmlNodePtr en = xmlNewChild(ln, ns, X(kEntry), nullptr);
            ok = en != nullptr && xmlNewProp(en, X("ServiceID"), X(e->name)) != nullptr;
        }
    }
    if (!ok) {
        xmlFreeDoc(doc);
        return nullptr;
    }
    return doc;
}

}  // namespace

extern "C" {

int loadServiceGroups(const char *configDir)
{
    static const char fn[] = "loadServiceGroups()";
    std::string path = groupFile(configDir);
    if (path.empty()) {
        dak_syslog(3, "%s: the path of %s in <%s> is too long", fn, kFileName, kiv::model::orEmpty(configDir));
        wubexit(101);
        return -1;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        dak_syslog(7, "%s: file %s does not exist", fn, path.c_str());
        return 0;
    }
    int code = 0;
    if (loadServiceGroupsDefinition(path.c_str(), 0, &code) != 0) {
        if (code == 2) {
            dak_syslog(3, "%s: no memory", fn);
            wubexit(102);
        } else {
            wubexit(101);
        }
        return -1;
    }
    return 0;
}

int loadServiceGroupsDefinition(const char *source, int isText, int *outCode)
{
    static const char fn[] = "loadServiceGroupsDefinition()";
    if (source == nullptr)
        return -1;
    const char *kind = isText ? "string" : "file";
    dak_syslog(6, "%s:begin to parse service definition %s %s ", fn, kind, source);
    // Done before parsing because xmlErrorBuffer is logged after a failed parse and should not
    // show messages of an earlier one.
    kiv::server::clearXmlErrors();
    // XML_PARSE_NONET keeps the parser from fetching anything over the network; XML_PARSE_NOBLANKS
    // drops blank text nodes.
    constexpr int kOptions = XML_PARSE_NOBLANKS | XML_PARSE_NONET;
    xmlDocPtr doc = isText ? xmlReadMemory(source, static_cast<int>(std::strlen(source)), nullptr, nullptr, kOptions)
                           : xmlReadFile(source, nullptr, kOptions);
    xmlNodePtr root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    if (doc == nullptr)
        dak_syslog(3, "%s: LIBXML2 failed to parse service group definition %s %s\n%s", fn, kind, source,
                   xmlErrorBuffer);
    else if (root == nullptr)
        dak_syslog(3, "%s: empty service group definition in %s %s", fn, kind, source);
    else if (!isElement(root, kRoot))
        dak_syslog(3, "%s: no %s section in %s %s", fn, kRoot, kind, source);
    // root is null when doc is, so this one exit serves all three failures logged above.
    if (root == nullptr || !isElement(root, kRoot)) {
        dak_syslog(3, "%s:parse service group definition %s %s failed", fn, kind, source);
        xmlFreeDoc(doc);
        if (outCode != nullptr)
            *outCode = 0;
        return -1;
    }
    // The result does not depend on the single groups: a document whose groups are all dropped
    // still gives 0.
    for (xmlNodePtr n = root->children; n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE)
            continue;
        if (!isElement(n, kGroup)) {
            dak_syslog(4, "%s: %s section is expected in %s %s, while current section is %s, it will be ignored", fn,
                       kGroup, kind, source, nameOfNode(n));
            continue;
        }
        readGroup(n, kind, source);
    }
    xmlFreeDoc(doc);
    return 0;
}

int loadServiceGroupDefinition(wub_srvgrp_t *g, xmlNodePtr element)
{
    static const char fn[] = "loadServiceGroupDefinition()";
    if (g == nullptr || element == nullptr)
        return -1;
    // A flag and not a test of g->Description, so that a first Description whose text came back
    // null still counts and a later one is ignored.
    bool described = false;
    for (xmlNodePtr n = element->children; n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE)
            continue;
        if (isElement(n, "Description")) {
            if (described) {
                dak_syslog(4, "%s: %s has already been defined as <%s>, it will be ignored", fn, "Description",
                           kiv::model::orEmpty(g->Description));
                continue;
            }
            described = true;
            // Overwrites the pointer without freeing it, so the record must arrive with a null
            // Description, as the one from readGroup does.
            g->Description = nodeText(element->doc, n);
        } else if (isElement(n, kList)) {
            if (readMembers(g, n) != 0)
                return -3;
        } else {
            dak_syslog(4, "%s: invalid section %s defined in %s section, it will be ignored", fn, nameOfNode(n), kGroup);
        }
    }
    return 0;
}

int updSrvGrpsConfFile(void)
{
    static const char fn[] = "updSrvGrpsConfFile()";
    std::string path = groupFile(wub != nullptr ? wub->confDir : nullptr);
    if (path.empty())
        return 9;
    // Built completely before a file is touched, so running out of memory here leaves the disk as
    // it was.
    xmlDocPtr doc = buildDocument();
    if (doc == nullptr) {
        dak_syslog(3, "%s: no memory", fn);
        return 2;
    }
    // Placed beside the target, so the move stays within one directory, and the old file remains
    // in place until the new one is fully written.
    std::string tmp = path + ".tmp";
    int rc = 0;
    if (kiv::sd::writeDocument(doc, tmp.c_str(), 0644, fn) != 0) {
        dak_syslog(3, "%s: failed to dump service group information to file %s", fn, tmp.c_str());
        rc = 9;
    } else if (saferename(tmp.c_str(), path.c_str()) != 0) {
        // Saved at once, because the lstat below may overwrite errno before the message is
        // composed.
        int err = errno;
        struct stat st;
        // Moved after all when the temporary file is gone.
        if (lstat(tmp.c_str(), &st) == 0) {
            dak_syslog(3, "%s: failed to rename service group tmp file %s to %s, %s", fn, tmp.c_str(), path.c_str(),
                       std::strerror(err));
            unlink(tmp.c_str());
            rc = 9;
        }
    }
    xmlFreeDoc(doc);
    return rc;
}

}  // extern "C"
