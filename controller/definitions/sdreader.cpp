// The definition document's root level, instance descriptions and network policy,
// and the loading of files and client text.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>

#include <libxml/parser.h>
#include <libxml/xmlsave.h>

#include "controller/definitions/sdxml.h"
#include "controller/definitions/wubsd.h"
#include "controller/server/wub.h"
#include "controller/wubproto.h"
#include "foundation/libsyslog.h"

using kiv::sd::isElement;
using kiv::sd::nodeText;

namespace {

constexpr const char kSD[] = "xmlParseSD()";
constexpr const char kRootName[] = "ServiceDefinition";
constexpr size_t kMaxLogPath = 1024;
constexpr int kBadDefinition = 22;  // "The XML format for the file is invalid"

// Appends one instance definition, keeping the null slot after the last one.
bool appendInstanceDef(wub_service_context *ctx, wub_service_instance_def *def)
{
    // Room for two more pointers than the current count: the new definition and the null after it.
    // With 3 definitions held, 5 slots are requested: 0 to 2 keep the old ones, 3 takes def and 4
    // becomes null. If realloc fails, the old array is untouched and still held by ctx, and def
    // still belongs to the caller.
    auto **defs = static_cast<wub_service_instance_def **>(
        std::realloc(ctx->instanceDefs, sizeof(wub_service_instance_def *) * (ctx->instanceDefCount + 2)));
    if (defs == nullptr)
        return false;
    defs[ctx->instanceDefCount++] = def;
    defs[ctx->instanceDefCount] = nullptr;
    ctx->instanceDefs = defs;
    return true;
}

// Reads an Attribute of an instance description or a fencing definition into
// *hostType (the last one wins). emptyCode is the strict-reading code of an empty
// text. 0 or -1.
int readHostTypeAttribute(xmlDocPtr doc, xmlNodePtr n, int strict, int *code, int emptyCode,
                          char **hostType, const char *fn)
{
    // The three strings are owned here and released at the bottom, whichever branch is taken.
    char *name = kiv::sd::attrText(n, "name");
    char *type = kiv::sd::attrText(n, "type");
    char *text = nodeText(doc, n);
    int rc = 0;
    // In strict reading the name, the type and the text are checked in that order, and the first
    // one that fails decides the code: 39, 40 or emptyCode. Without strict none of them is
    // checked, so the text of an Attribute with another name is stored as the host type too.
    if (strict && (name == nullptr || std::strcmp(name, "hostType") != 0)) {
        dak_syslog(3, "%s: No or invalid name, refused. It should be <%s>", fn, "hostType");
        *code = 39;
        rc = -1;
    } else if (strict && (type == nullptr || std::strcmp(type, "xsd:string") != 0)) {
        dak_syslog(3, "%s: No or invalid type, refused. It should be <%s>", fn, "xsd:string");
        *code = 40;
        rc = -1;
    } else if (strict && text == nullptr) {
        dak_syslog(3, "%s: Undefined Attribute of ActivityDescription, refused", fn);
        *code = emptyCode;
        rc = -1;
    } else {
        // The earlier value is released first because the last Attribute wins. A missing text,
        // which gets here only without strict, becomes "all".
        std::free(*hostType);
        *hostType = text != nullptr ? text : strdup("all");
        // The string now belongs to *hostType; clearing the local pointer keeps the free below
        // from releasing it.
        text = nullptr;
    }
    std::free(name);
    std::free(type);
    std::free(text);
    return rc;
}

// Builds one instance definition from the children of node, which may come in any order.
// activityName is the version-dependent element name picked by xmlParseSD. The result belongs to
// the caller; on failure the partly filled definition is freed here and null is returned.
wub_service_instance_def *parseInstanceDescription(xmlDocPtr doc, xmlNodePtr node, int strict, int *code,
                                                   wub_service_context *ctx, const char *activityName)
{
    static const char fn[] = "xmlParseSID()";
    auto *def = static_cast<wub_service_instance_def *>(std::calloc(1, sizeof(wub_service_instance_def)));
    if (def == nullptr) {
        *code = 2;
        return nullptr;
    }
    for (xmlNodePtr n = node->children; n != nullptr; n = n->next) {
        if (isElement(n, "Attribute")) {
            if (readHostTypeAttribute(doc, n, strict, code, 49, &def->hostType, fn) < 0)
                goto fail;
        } else if (isElement(n, activityName)) {
            // The first activity wins. A later one is skipped without being parsed, so mistakes
            // inside it are not reported.
            if (def->activity != nullptr)
                continue;
            def->activity = xmlParseCS(doc, n, strict, code, ctx);
            if (def->activity == nullptr)
                goto fail;
        } else if (isElement(n, "LogPath")) {
            if (def->logPath != nullptr)
                continue;
            // A path of 1024 bytes is kept and one of 1025 is dropped with a warning. An empty or
            // too long path does not fail the definition and leaves logPath null, so a later
            // LogPath element can still supply it.
            char *text = nodeText(doc, n);
            if (text == nullptr) {
                dak_syslog(6, "%s: Specified an empty value for %s", fn, "LogPath");
            } else if (std::strlen(text) > kMaxLogPath) {
                dak_syslog(4, "%s: The length of %s exceeds the maximum length of %d; it will be ignored", fn,
                           "LogPath", static_cast<int>(kMaxLogPath));
                std::free(text);
            } else {
                def->logPath = text;
                dak_syslog(7, "%s: srvins->logPath is set to %s ", fn, text);
            }
        }
    }
    // Checked after the loop, because only then is it known which children were present.
    if (validSIDefinition(def, strict, code, ctx) < 0)
        goto fail;
    return def;
fail:
    wub_free_serviceInstanceDef(def);
    return nullptr;
}

// Expects service->networkPolicy to be null, which parseRootChild checks before calling. Returns
// the result of validateNetworkPolicy, or -1 on an earlier failure.
int parseNetworkPolicy(xmlDocPtr doc, xmlNodePtr node, wub_service_t *service, int *code)
{
    static const char fn[] = "xmlParseNetworkPolicy()";
    auto *np = static_cast<wub_service_network_policy *>(std::calloc(1, sizeof(wub_service_network_policy)));
    if (np == nullptr) {
        *code = 2;
        return -1;
    }
    // Attached before it is filled, so the error returns below need no cleanup:
    // loadServiceDefinition frees the whole service when the reading fails. The same holds for
    // vipSettings.
    service->networkPolicy = np;
    for (xmlNodePtr n = node->children; n != nullptr; n = n->next) {
        // Only the first VirtualIPSettings is read; once vipSettings is set, later ones are
        // skipped without a message.
        if (!isElement(n, "VirtualIPSettings") || np->vipSettings != nullptr)
            continue;
        auto *vip = static_cast<wub_service_vip_settings *>(std::calloc(1, sizeof(wub_service_vip_settings)));
        if (vip == nullptr) {
            *code = 2;
            return -1;
        }
        np->vipSettings = vip;
        for (xmlNodePtr c = n->children; c != nullptr; c = c->next) {
            // Picks the destination by element name, so that both fields share the same duplicate
            // check. Other elements give null and are skipped.
            char **field = isElement(c, "BaseVirtualIP") ? &vip->BaseVirtualIP
                         : isElement(c, "Netmask")       ? &vip->Netmask
                                                         : nullptr;
            if (field == nullptr)
                continue;
            // The first value wins. A field still null after an earlier element can be filled by a
            // later one.
            if (*field != nullptr) {
                dak_syslog(4, "%s: %s has already defined as <%s>, ignoring ...", fn,
                           reinterpret_cast<const char *>(c->name), *field);
                continue;
            }
            *field = nodeText(doc, c);
        }
        if (validateVipSettings(vip, code) < 0)
            return -1;
    }
    return validateNetworkPolicy(np, code);
}

// InstanceToSlotRatio is N:1 or 1:M; a malformed side counts as 1.
bool validRatioText(const char *text)
{
    // Both sides start at 1, so a side that parseRatio leaves alone still counts. Values a=4, b=1
    // pass by the first test and a=1, b=3 by the second; a=2, b=3 fails both, and so does a=0,
    // b=1.
    int a = 1;
    int b = 1;
    parseRatio(text, &a, &b);
    return (a >= 1 && b == 1) || (b >= 2 && a == 1);
}

// Compares the exact text, so "1.10" or a version with a space around it is unknown. v must not be
// null.
bool versionKnown(const char *v)
{
    return std::strcmp(v, "1.0") == 0 || std::strcmp(v, "1.1") == 0 || std::strcmp(v, "1.2") == 0;
}

// One child of the root. 0, or -1 to stop the reading.
int parseRootChild(xmlDocPtr doc, xmlNodePtr n, wub_service_t *service, int strict, int *code,
                   const char *instanceName, const char *activityName)
{
    // The context must already be set, with ServiceName in it. How a repeated element is treated
    // depends on its branch: some keep the first value, some take the last, and instance
    // descriptions add up. An element that matches no branch is ignored and counts as success.
    wub_service_context *ctx = service->context;
    const char *name = reinterpret_cast<const char *>(n->name);
    // Releases the earlier value before storing the new one, so repeating the element does not
    // leak.
    auto lastWins = [&](char **field) {
        std::free(*field);
        *field = getXMLStr(doc, n);
    };
    if (std::strcmp(name, "Description") == 0) {
        if (ctx->Description != nullptr)
            dak_syslog(4, "%s: %s has already defined as <%s>, ignoring ...", kSD, name, ctx->Description);
        else
            ctx->Description = getXMLStr(doc, n);
    } else if (std::strcmp(name, "Type") == 0) {
        lastWins(&ctx->Type);
    } else if (std::strcmp(name, "Impersonate") == 0) {
        lastWins(&ctx->Impersonate);
    } else if (std::strcmp(name, "NeedCredential") == 0) {
        // Any result other than 0 is stored as 1.
        ctx->NeedCredential = getXMLEnum(doc, n, CredentialType) == 0 ? 0 : 1;
    } else if (std::strcmp(name, "CollectUsage") == 0) {
        char *text = getXMLStr(doc, n);
        // With no text the field keeps its value, which is the -1 set by xmlParseSD unless an
        // earlier CollectUsage changed it. An unknown word is refused in files as well as in
        // client text.
        if (text != nullptr) {
            int v = transXMLEnum(text, CollectUsageFlag);
            std::free(text);
            if (v < 0) {
                dak_syslog(3, "%s: Invalid value of %s, refused", kSD, name);
                *code = 156;
                return -1;
            }
            ctx->CollectUsage = v;
        }
    } else if (std::strcmp(name, "MinInstances") == 0) {
        ctx->MinInstances = getXMLPercent(doc, n, &ctx->MinInstancesFlags);
    } else if (std::strcmp(name, "MaxInstances") == 0) {
        ctx->MaxInstances = getXMLPercent(doc, n, &ctx->MaxInstancesFlags);
    } else if (std::strcmp(name, "Priority") == 0) {
        ctx->Priority = kiv::sd::getXMLInt(doc, n);
        // Refused whether strict or not, unlike the per-slot and per-host limits below.
        if (ctx->Priority < 0) {
            dak_syslog(3, "%s: Invalid %s, refused", kSD, name);
            *code = 47;
            return -1;
        }
    } else if (std::strcmp(name, "MaxInstancesPerSlot") == 0 || std::strcmp(name, "MaxInstancesPerHost") == 0) {
        // "MaxInstancesPer" is 15 characters long, so index 15 is the first letter that differs:
        // 'S' for Slot, 'H' for Host.
        int *field = name[15] == 'S' ? &ctx->MaxInstancesPerSlot : &ctx->MaxInstancesPerHost;
        *field = kiv::sd::getXMLInt(doc, n);
        // Only strict reading stops here; from a file a negative value stays in the field and the
        // reading goes on.
        if (*field < 0 && strict) {
            dak_syslog(3, "%s: Invalid %s, refused", kSD, name);
            *code = 47;
            return -1;
        }
    } else if (std::strcmp(name, "InstanceToSlotRatio") == 0) {
        char *text = getXMLStr(doc, n);
        // Checked before the old value is released. On refusal ctx does not own the new text yet,
        // so it must be freed here.
        if (!validRatioText(text)) {
            dak_syslog(3, "                            %s: Invalid instance to slot ratio specified", kSD);
            std::free(text);
            *code = 146;
            return -1;
        }
        std::free(ctx->InstanceToSlotRatio);
        ctx->InstanceToSlotRatio = text;
    } else if (std::strcmp(name, "AllocationSpecification") == 0) {
        // The same element is read twice, into two separate structures, each with its own copy of
        // the service name. Each is guarded by its own null check, so a second
        // AllocationSpecification changes nothing once both exist.
        if (ctx->AllocationSpecification == nullptr) {
            ctx->AllocationSpecification = xmlParseAS(doc, n, service, strict, code);
            if (ctx->AllocationSpecification == nullptr)
                return -1;
            ctx->AllocationSpecification->name = strdup(ctx->ServiceName);
        }
        if (ctx->allocationRequestMd == nullptr) {
            ctx->allocationRequestMd = xmlParseAS_md(doc, n, service, strict, code);
            if (ctx->allocationRequestMd == nullptr)
                return -1;
            ctx->allocationRequestMd->name = strdup(ctx->ServiceName);
        }
    } else if (std::strcmp(name, "ControlPolicy") == 0) {
        if (service->policy == nullptr) {
            service->policy = xmlParsePolicy(doc, n, strict, code, ctx);
            if (service->policy == nullptr)
                return -1;
        }
    } else if (std::strcmp(name, "NetworkPolicy") == 0) {
        // The null check comes first, so a second NetworkPolicy is skipped without being parsed
        // and cannot overwrite, and leak, the first.
        if (service->networkPolicy == nullptr && parseNetworkPolicy(doc, n, service, code) < 0)
            return -1;
    } else if (std::strcmp(name, instanceName) == 0) {
        // Each matching element adds a definition, in document order.
        wub_service_instance_def *def = parseInstanceDescription(doc, n, strict, code, ctx, activityName);
        if (def == nullptr)
            return -1;
        // ctx owns the definition only after a successful append; until then it has to be freed
        // here.
        if (!appendInstanceDef(ctx, def)) {
            wub_free_serviceInstanceDef(def);
            *code = 2;
            return -1;
        }
    }
    return 0;
}

// The value budget of one client text, in force while the text is read.
class BudgetScope {
public:
    // Remembers the budget in force and installs the new one. A null budget is installed as well,
    // so a file is read without a budget even if one was in force before.
    explicit BudgetScope(kiv::sd::ValueBudget *budget) : previous_(kiv::sd::valueBudget)
    {
        kiv::sd::valueBudget = budget;
    }
    // Runs on every way out of the enclosing scope, so the global pointer never outlives the
    // budget it refers to.
    ~BudgetScope() { kiv::sd::valueBudget = previous_; }
    // A copy would restore the previous pointer a second time, possibly over a budget installed
    // since.
    BudgetScope(const BudgetScope &) = delete;
    BudgetScope &operator=(const BudgetScope &) = delete;

private:
    kiv::sd::ValueBudget *previous_;
};

// A definition file as it has always been read (UTF-8, the recover option);
// *recovered tells whether it needed the recovery to give a document.
xmlDocPtr readDefinitionFile(const char *path, bool *recovered)
{
    *recovered = false;
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (ctxt == nullptr)
        return nullptr;
    // The recover option makes libxml2 hand back a tree even for a document that is not
    // well-formed. The wellFormed flag lives in the context, so it has to be read before the
    // context is freed; the document outlives the context and goes to the caller.
    xmlDocPtr doc = xmlCtxtReadFile(ctxt, path, "UTF-8", XML_PARSE_RECOVER);
    *recovered = doc != nullptr && !ctxt->wellFormed;
    xmlFreeParserCtxt(ctxt);
    return doc;
}

// Accepts a client's file name only as a plain base name by the service-name rule,
// so that the definition can never be written outside the services directory.
bool safeFileName(const char *name)
{
    // Two dots are refused anywhere in the name, so "a..b" fails as well as "..". name must not be
    // null.
    return std::strchr(name, '/') == nullptr && std::strstr(name, "..") == nullptr && isLegalServiceName(name);
}

}  // namespace

extern "C" {

// Returns a string the caller must free. The first Version element decides: its text, or "" if it
// has none. With no such element, or a null root, the answer is "1.0". Keeping "" apart from "1.0"
// lets xmlParseSD refuse an empty version in strict reading while accepting a missing one.
char *getServiceVersion(xmlNodePtr root)
{
    for (xmlNodePtr n = root != nullptr ? root->children : nullptr; n != nullptr; n = n->next) {
        if (!isElement(n, "Version"))
            continue;
        // A version beyond the value budget reads as empty; the reading is refused.
        char *v = kiv::sd::contentText(n);
        return v != nullptr ? v : strdup("");
    }
    return strdup("1.0");
}

// Fills service from the root element: name, file name and version first, then the children in
// document order, then the check of the whole. A failure leaves the partly filled context attached
// to service, and the caller frees both. service must come without a context, since the pointer is
// overwritten.
int xmlParseSD(xmlDocPtr doc, xmlNodePtr root, wub_service_t *service, int strict, int *code)
{
    auto *ctx = static_cast<wub_service_context *>(std::calloc(1, sizeof(wub_service_context)));
    if (ctx == nullptr) {
        *code = 2;
        return -1;
    }
    service->context = ctx;
    ctx->ServiceName = kiv::sd::attrText(root, "ServiceName");
    if (ctx->ServiceName == nullptr) {
        // A name can also be missing because it went over the value budget; loadServiceDefinition
        // reports that case itself, so the misleading line is left out.
        if (!kiv::sd::valueBudgetExceeded())
            dak_syslog(3, "%s: ServiceName not specified", kSD);
        return -1;
    }
    // Only strict reading takes the file name from the document, falling back to the service name.
    // For a file, defFile already holds the path that was opened and must stay.
    if (strict) {
        char *file = kiv::sd::attrText(root, "ServiceFileName");
        if (file != nullptr && !safeFileName(file)) {
            dak_syslog(3, "%s: Invalid ServiceFileName <%s>, refused. It must be a plain file name", kSD, file);
            std::free(file);
            return -1;
        }
        std::free(service->defFile);
        service->defFile = file != nullptr ? file : strdup(ctx->ServiceName);
    }

    // Read ahead of the loop because the version decides which child names are looked for, and the
    // Version element may stand after those children.
    ctx->Version = getServiceVersion(root);
    if (ctx->Version == nullptr) {
        *code = 2;
        return -1;
    }
    // Must come before the test for an empty version: a version over the budget reads as "" and
    // would otherwise be reported as empty.
    if (kiv::sd::valueBudgetExceeded())
        return -1;
    // Strict reading refuses an empty version; a file with one is read as 1.0.
    if (ctx->Version[0] == '\0') {
        if (strict) {
            dak_syslog(3, "%s:the version of service <%s> is empty", kSD, ctx->ServiceName);
            return -1;
        }
        std::free(ctx->Version);
        ctx->Version = strdup("1.0");
    }
    if (!versionKnown(ctx->Version)) {
        dak_syslog(3, "%s:the version <%s> of service <%s> is not supported", kSD, ctx->Version, ctx->ServiceName);
        *code = 50;
        return -1;
    }
    // Version 1.0 uses the Container names, 1.1 and 1.2 the Activity names. An ActivityDescription
    // in a 1.0 document therefore matches nothing in parseRootChild and is ignored.
    bool v10 = std::strcmp(ctx->Version, "1.0") == 0;
    const char *instanceName = v10 ? "ContainerDescription" : "ActivityDescription";
    const char *activityName = v10 ? "ContainerSpecification" : "ActivitySpecification";

    // Marks the setting as not given. The zero left by calloc would not do, since parseRootChild
    // accepts 0 as a value.
    ctx->CollectUsage = -1;
    for (xmlNodePtr n = root->children; n != nullptr; n = n->next) {
        if (n->type == XML_ELEMENT_NODE
            && parseRootChild(doc, n, service, strict, code, instanceName, activityName) < 0)
            return -1;
        // A value beyond the budget refuses the whole definition: nothing more is read.
        if (kiv::sd::valueBudgetExceeded())
            return -1;
    }
    // Runs last, when all children have been read, so it can judge them together.
    return validServiceDefinition(service, code);
}

// Reads a definition from a client's text, or from the file whose path is source when fromClient
// is 0. Client text is read strictly and under size limits; a file is read leniently and with
// recovery. Returns a service the caller owns, or null after freeing everything built so far. code
// may be null.
wub_service_t *loadServiceDefinition(const char *source, int fromClient, int *code)
{
    static const char fn[] = "loadServiceDefinition()";
    const char *kind = fromClient ? "string" : "file";
    int ignored = 0;
    if (code == nullptr)
        code = &ignored;
    if (source == nullptr)
        return nullptr;
    const size_t length = fromClient ? std::strlen(source) : 0;
    const kiv::sd::DefinitionLimits &limits = kiv::sd::definitionLimits;
    // A client's text may carry environment values such as credentials: its lines
    // name its size, never the text itself.
    std::string shownText;
    if (fromClient)
        shownText.append("(").append(std::to_string(length)).append(" bytes)");
    else
        shownText = source;
    const char *shown = shownText.c_str();
    dak_syslog(6, "%s:begin to parse service definition %s %s ", fn, kind, shown);
    auto *service = static_cast<wub_service_t *>(std::calloc(1, sizeof(wub_service_t)));
    if (service == nullptr)
        return nullptr;
    // The values of a client's text are read within its budget.
    kiv::sd::ValueBudget budget;
    // Declared after budget and so destroyed before it: the global pointer is put back while the
    // budget still exists.
    BudgetScope scope(fromClient ? &budget : nullptr);
    // This and the next three variables are declared ahead of the first goto, because C++ does not
    // allow a jump to fail to pass over an initialised declaration in the same scope.
    kiv::sd::TextRefusal refusal = kiv::sd::TextRefusal::None;
    xmlDocPtr doc = nullptr;
    xmlNodePtr root = nullptr;
    bool recovered = false;
    // Tested before parsing, so an oversized text costs no parsing work. A text of exactly
    // limits.text bytes is accepted.
    if (fromClient && length > limits.text) {
        dak_syslog(3, "%s: service definition string of %zu bytes is longer than %zu bytes, refused", fn, length,
                   limits.text);
        *code = kBadDefinition;
        goto fail;
    }
    if (fromClient) {
        doc = kiv::sd::readClientText(source, length, &refusal);
    } else {
        // Messages of earlier parses are cleared first, because xmlErrorBuffer is logged below as
        // the explanation for this file.
        kiv::server::clearXmlErrors();
        service->defFile = strdup(source);
        doc = readDefinitionFile(source, &recovered);
    }
    // From here each refusal reason gets its own message, and all of them share one code. For a
    // file refusal stays None, so the whole chain is passed over.
    if (refusal == kiv::sd::TextRefusal::TooManyAttributes) {
        dak_syslog(3, "%s: an element of service definition string %s carries more than %d attributes, refused", fn,
                   shown, limits.attributes);
        *code = kBadDefinition;
        goto fail;
    }
    if (refusal == kiv::sd::TextRefusal::TooManyDeclaredAttributes) {
        dak_syslog(3, "%s: service definition string %s declares more than %d attributes for one element, refused",
                   fn, shown, limits.attributes);
        *code = kBadDefinition;
        goto fail;
    }
    if (refusal == kiv::sd::TextRefusal::DefaultNamespace) {
        dak_syslog(3, "%s: service definition string %s declares a namespace by default, refused", fn, shown);
        *code = kBadDefinition;
        goto fail;
    }
    if (refusal == kiv::sd::TextRefusal::HyphensInComment) {
        dak_syslog(3, "%s: service definition string %s holds \"--\" inside a comment, refused", fn, shown);
        *code = kBadDefinition;
        goto fail;
    }
    if (refusal == kiv::sd::TextRefusal::ParameterEntity) {
        dak_syslog(3, "%s: service definition string %s declares a parameter entity, refused", fn, shown);
        *code = kBadDefinition;
        goto fail;
    }
    if (refusal == kiv::sd::TextRefusal::LongEnumeration) {
        dak_syslog(3, "%s: service definition string %s lists more than %d names for one attribute type, refused",
                   fn, shown, kiv::sd::kMaxEnumeration);
        *code = kBadDefinition;
        goto fail;
    }
    if (refusal == kiv::sd::TextRefusal::TooManyNamespaces) {
        dak_syslog(3, "%s: service definition string %s has more than %d namespace declarations in scope at one "
                      "element, refused", fn, shown, kiv::sd::kMaxNamespacesInScope);
        *code = kBadDefinition;
        goto fail;
    }
    if (refusal == kiv::sd::TextRefusal::MarkupInAttributeValue) {
        dak_syslog(3, "%s: service definition string %s refers to an entity holding markup in an attribute value, "
                      "refused", fn, shown);
        *code = kBadDefinition;
        goto fail;
    }
    // Reached with a null document only when no specific refusal was given, so the parser's own
    // messages are logged.
    if (doc == nullptr) {
        dak_syslog(3, "%s: LIBXML2 fail to parse service definition %s %s\n%s", fn, kind, shown, xmlErrorBuffer);
        goto fail;
    }
    // Recovery leaves out what it cannot read: the administrator is told which file
    // lost content.
    if (recovered)
        dak_syslog(4, "%s: service definition file <%s> is not well-formed; it was read with the recover option and "
                      "what could not be read is left out\n%s", fn, source, xmlErrorBuffer);
    root = xmlDocGetRootElement(doc);
    if (root == nullptr) {
        dak_syslog(3, "%s: empty service definition in %s %s", fn, kind, shown);
        goto fail;
    }
    if (std::strcmp(reinterpret_cast<const char *>(root->name), kRootName) != 0) {
        dak_syslog(3, "%s: no %s section in %s %s", fn, kRootName, kind, shown);
        goto fail;
    }
    // The budget is tested even when xmlParseSD succeeds, so an overrun noticed as late as the
    // final validation still refuses the text. For a file the budget is never installed and
    // exceeded stays false.
    if (xmlParseSD(doc, root, service, fromClient ? 1 : 0, code) < 0 || budget.exceeded) {
        if (budget.exceeded) {
            // Tells an overrun of all values together from one value that is too long by itself;
            // only the second can name the element.
            if (budget.whole)
                dak_syslog(3, "%s: the values of service definition string %s are longer than %zu bytes in all, "
                              "refused", fn, shown, limits.values);
            else
                dak_syslog(3, "%s: the value of <%s> in service definition string %s is longer than %zu bytes, "
                              "refused", fn, budget.what.c_str(), shown, limits.value);
            *code = kBadDefinition;
        } else if (!kiv::sd::hostGroupRetryDue()) {
            // Left out when hostGroupRetryDue() is true; the closing failure line after the
            // cleanup is logged either way.
            dak_syslog(3, "%s: parse section %s failed", fn, kRootName);
        }
        goto fail;
    }
    {
        // The inner block keeps these declarations out of the scope that the later goto jumps
        // across.
        xmlChar *text = nullptr;
        int size = 0;
        // The stored text is written anew from the tree, indented and in UTF-8, so it can differ
        // from the source in layout. For a recovered file it lacks whatever the parser left out.
        // libxml2 allocates the buffer, and the service takes it over.
        xmlDocDumpFormatMemoryEnc(doc, &text, &size, "UTF-8", 1);
        if (text == nullptr) {
            *code = 2;
            goto fail;
        }
        service->xmlText = reinterpret_cast<char *>(text);
    }
    // The run-time containers are created only after the definition is accepted, so a refused one
    // never gets them.
    service->siList = listmake("service instances");
    service->indexHash = hashmake(101);
    service->indexSet = newset(2);  // 64 bits
    service->groupNames = listmake("service groups");
    service->hostStats = hashmake(101);
    service->cleanupHosts = initLink();
    if (service->cleanupHosts == nullptr) {
        *code = 2;
        goto fail;
    }
    service->state = 0;
    service->updateTime = 0;
    dak_syslog(6, "%s:parse service definition %s %s successfully", fn, kind, shown);
    // The tree goes away here while the service lives on, so nothing in the service may point into
    // the document.
    xmlFreeDoc(doc);
    return service;
// Every failure after the service is allocated ends here. The service is freed with whatever was
// already attached to it, and doc may still be null if nothing was parsed.
fail:
    wub_free_service(service);
    if (doc != nullptr)
        xmlFreeDoc(doc);
    dak_syslog(3, "%s:parse service definition %s %s failed", fn, kind, shown);
    return nullptr;
}

// Same as loadServicesCounting, with the number of failed files dropped; a return of 0 does not
// mean that every file was loaded.
int loadServices(const char *confDir)
{
    int failed = 0;
    return kiv::sd::loadServicesCounting(confDir, &failed);
}

}  // extern "C"

namespace kiv::sd {

// Returns -1 when the directory cannot be used and 0 otherwise, even if single files failed.
// *failed counts files that could not be loaded or rewritten; duplicates and skipped entries are
// not counted.
int loadServicesCounting(const char *confDir, int *failed)
{
    static const char fn[] = "loadServices()";
    *failed = 0;
    if (confDir == nullptr)
        return -1;
    std::string dir = std::string(confDir) + "/services";
    // Longest accepted directory path is 1024 characters, "/services" included.
    if (dir.size() >= 1025) {
        dak_syslog(3, "%s: path %s is too long", fn, dir.c_str());
        return -1;
    }
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        dak_syslog(3, "%s: stat %s failed :%s", fn, dir.c_str(), std::strerror(errno));
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        dak_syslog(3, "%s: %s is not a directory: %d", fn, dir.c_str(), static_cast<int>(st.st_mode));
        return -1;
    }
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        dak_syslog(3, "%s: fail to open directory <%s>: %s", fn, dir.c_str(), std::strerror(errno));
        return -1;
    }
    // Done once per pass, ahead of the first file, and not again for each definition.
    resetHostGroupInfoCache();
    while (struct dirent *e = readdir(d)) {
        const char *name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        size_t len = std::strlen(name);
        // The suffix is compared without regard to case, so "a.XML" is loaded too. The length test
        // keeps name + len - 4 from pointing before the start of a short name.
        if (len < 4 || strcasecmp(name + len - 4, ".xml") != 0)
            continue;
        std::string path = dir + "/" + name;
        // stat follows symbolic links, so a link to a regular file is loaded, while a directory
        // named like "x.xml" is skipped.
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        int code = 0;
        wub_service_t *service = loadServiceDefinition(path.c_str(), 0, &code);
        if (service == nullptr) {
            dak_syslog(3, "%s: failed to load service definition from <%s>", fn, path.c_str());
            (*failed)++;
            continue;
        }
        // The service registered first wins. readdir promises no order, so which of two files with
        // the same ServiceName is kept can vary.
        if (getService(service->context->ServiceName) != nullptr) {
            dak_syslog(3, "%s: Service <%s> has already existed, ignoring", fn, service->context->ServiceName);
            wub_free_service(service);
            continue;
        }
        // Done before registration, so a service whose text could not be rewritten is never added.
        // It still belongs to this loop and is freed here.
        if (rewriteXmlDefStr(service) != 0) {
            dak_syslog(7, "%s: fail rewriting service<%s> XmlDefStr using definition file<%s>", fn,
                       service->context->ServiceName, path.c_str());
            wub_free_service(service);
            (*failed)++;
            continue;
        }
        // From here on the service is registered and this loop must not free it.
        addService(service);
    }
    // Only logged: the services are already registered, so the result stays 0.
    if (closedir(d) != 0)
        dak_syslog(3, "%s: fail to closedir(%s): %s", fn, dir.c_str(), std::strerror(errno));
    return 0;
}

}  // namespace kiv::sd
