// Service definitions: the reader of definition documents (files of the services
// directory and text sent by clients), the checks every definition passes, and the
// instance limits and slot sizing derived from them.
//
// Readers take the parsed document and an element; `strict` is 1 for a definition
// sent by a client, 0 for a file. `code` receives a controller error code (see
// controller/wuberr.h) when the failing step names one; other failures leave it
// untouched, so callers set it to 0 first.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include <libxml/tree.h>

#include "client/libdep.h"
#include "client/libmem.h"
#include "controller/model/wubservice.h"
#include "controller/wubdef.h"
#include "controller/wubname.h"

extern "C" {

// A keyword table: {name, value} pairs ended by a null name.
typedef struct wub_keyword_t {
    const char *name;
    int value;
} wub_keyword_t;

extern const wub_keyword_t RlimitType[];
extern const wub_keyword_t StartType[];
extern const wub_keyword_t CredentialType[];
extern const wub_keyword_t CollectUsageFlag[];

// ---- Reading a definition -----------------------------------------------------

// source is a file path (fromClient 0, lenient reading) or the XML text itself
// (fromClient 1, strict reading). A new runtime service with its definition
// records, checked, or null.
wub_service_t *loadServiceDefinition(const char *source, int fromClient, int *code);

// Loads every *.xml file of confDir/services and registers each new service. 0 when
// the directory could be read (whatever happened to single files), else -1.
int loadServices(const char *confDir);

int xmlParseSD(xmlDocPtr doc, xmlNodePtr root, wub_service_t *service, int strict, int *code);
// The text of the root's first Version child (a new string), or a copy of "1.0".
char *getServiceVersion(xmlNodePtr root);

// Value readers: the element's text converted. See each for its "no value" result.
char *getXMLStr(xmlDocPtr doc, xmlNodePtr node);                 // null when empty
long long getXMLInt64(xmlDocPtr doc, xmlNodePtr node);           // -2 when no number
int getXMLEnum(xmlDocPtr doc, xmlNodePtr node, const wub_keyword_t *table);  // -1
float getXMLPercent(xmlDocPtr doc, xmlNodePtr node, int *flags);  // -1.0 when empty
int getXMLDur(xmlDocPtr doc, xmlNodePtr node, int strict);        // seconds, -1
int transXMLEnum(const char *text, const wub_keyword_t *table);  // case-insensitive
// The name of the last entry with that value in a static buffer (valid until the
// next call); empty when there is none.
const char *putXMLEnum(int value, const wub_keyword_t *table);

// Integer conversion of the definitions: optional blanks and sign, "0x" (base 16 or
// 0) and a leading "0" (base 8 or 0) prefixes. On overflow errno is ERANGE and the
// result INT_MAX (-1 for a negative text); the wider one alike in 64 bits.
int wub_strtoI32(const char *text, char **end, int base);
long long wub_strtoll(const char *text, char **end, int base);

// ---- Parts of a definition ----------------------------------------------------

dak_container_spec *xmlParseCS(xmlDocPtr doc, xmlNodePtr node, int strict, int *code,
                               wub_service_context *ctx);
// 1 when the text has a "P", a "T", one of H, M, S (any case) and no "."; else 0.
int isValidPeriod(xmlDocPtr doc, xmlNodePtr node);

dak_allocreq *xmlParseAS(xmlDocPtr doc, xmlNodePtr node, wub_service_t *service, int strict, int *code);
int xmlParseRS(xmlDocPtr doc, xmlNodePtr node, dak_allocreq *req, wub_service_t *service, int strict,
               int *code);
int parseAffinityRequirements(xmlDocPtr doc, xmlNodePtr node, wub_service_t *service, int strict,
                              int *code);
// Appends a copy of name: targets stay in definition order. 0 or -1.
int addAffinityTarget(link_t *queue, const char *name);
kiv_allocreq_md *xmlParseAS_md(xmlDocPtr doc, xmlNodePtr node, wub_service_t *service, int strict,
                               int *code);
int xmlParseRS_md(xmlDocPtr doc, xmlNodePtr node, kiv_allocreq_md *req, wub_service_t *service,
                  int strict, int *code);
int parseMdsProperties(xmlDocPtr doc, xmlNodePtr node, wub_service_t *service, int strict, int *code);
resource_metric *parseMetric(xmlDocPtr doc, xmlNodePtr node, int strict, int *code);
int validAllocReq_md(kiv_allocreq_md *req, int *code);
int validMetricValue(const char *text);

wub_service_policy *xmlParsePolicy(xmlDocPtr doc, xmlNodePtr node, int strict, int *code,
                                   wub_service_context *ctx);
int xmlParseExitvalue(xmlDocPtr doc, xmlNodePtr node, int *count, int **values, int strict, int *code);
void insertExitValue(int value, int *count, int **values);
wub_service_fencing_def *xmlParseServiceFailoverFencing(xmlDocPtr doc, xmlNodePtr node, int strict,
                                                        int *code, wub_service_context *ctx);

// ---- Checks ---------------------------------------------------------------------

// Each returns 0 (accepted, possibly after repairs) or -1 (refused).
int validServiceDefinition(wub_service_t *service, int *code);
int validateControlPolicy(wub_service_policy *policy, int *code, wub_service_context *ctx);
int validSIDefinition(wub_service_instance_def *def, int strict, int *code, wub_service_context *ctx);
int validContainerSpec(dak_container_spec *spec, int *code, wub_service_context *ctx);
int validAllocReq(dak_allocreq *req);
int validateVipSettings(wub_service_vip_settings *vip, int *code);
int validateNetworkPolicy(wub_service_network_policy *policy, int *code);

// 0 and the four numbers for a canonical dotted IPv4 text, else -1.
int isValidIPv4(const char *text, int parts[4]);
// The four numbers as one 32-bit address, -1 for any other text.
unsigned int fractionalIpToBinary(const char *text);
int setDimensionsToReq(kiv_allocreq_md *req, int n, char **names, double *values);
// Blanks off both ends of the text, in place (trimCleanupCmd: spaces only).
char *trimCleanupCmd(char *text);

// ---- Instance limits and slot sizing ---------------------------------------------

int wub_get_maxinstance(wub_service_context *ctx);
int wub_get_mininstance(wub_service_context *ctx);
// Refreshes eslotSize from the master's host-group information: 0, or negative when
// it is not available; *changed is 1 when eslotSize changed.
int updEslotSize(wub_service_context *ctx, int retries, int *changed);
int gethostgroupinfo(const char *group, const char *resreq, int retries, kiv_hostgroupinfo_t **info);
// The select section of a resource requirement (static buffer or the requirement).
const char *getSelectFromResreq(const char *resreq);
void resetHostGroupInfoCache(void);
int isZebServiceContext(wub_service_context *ctx);
int isDiriganServiceContext(wub_service_context *ctx);
int isMDService(wub_service_t *service);

}  // extern "C"

namespace kiv::sd {

// A count written as a float, cut to a whole number and held to the int range (a
// value beyond it counts as the range's end, NaN as 0).
int countOf(double value);

// The element's text by the integer rule (wub_strtoI32, base 0); -1 when empty, when
// no digit was taken or on overflow.
int getXMLInt(xmlDocPtr doc, xmlNodePtr node);

// loadServices, also counting the definitions that failed to load.
int loadServicesCounting(const char *confDir, int *failed);

// What a client's definition text may hold; beyond any of it the text is refused
// with code 22. A text longer than `text` bytes is refused before it is parsed; an
// element may carry, and the document type may declare for one element, at most
// `attributes` attributes (a definition needs a handful: the parser's work on one
// tag grows with the square of its attributes); one value read from it, its
// entities expanded, may hold `value` bytes and all values read from it together
// `values` bytes. The file reader takes a value of up to 10,000,000 bytes, so
// everything accepted here reads back whole; a text without entities never meets
// the value limits (some elements are read twice, hence twice the text). The files
// of the services directory are read without these limits. Tests lower them.
struct DefinitionLimits {
    size_t text = 1 << 20;
    size_t value = 1 << 20;
    size_t values = 2 << 20;
    int attributes = 32;
};
extern DefinitionLimits definitionLimits;

// The wait between two host-group requests (3000 ms); tests replace it.
extern void (*hostGroupRetryWait)(int ms);

// The waits of a host-group question asked in steps, so that a client's request
// does not hold the main thread: while one is installed, a request that fails with
// retries left returns -1 at once with `due` set and `left` the retries still left;
// the caller asks again (the same record installed) once kHostGroupRetryWaitMs have
// passed. The count of requests and the waits stay those of the blocking form.
constexpr int kHostGroupRetryWaitMs = 3000;
struct HostGroupRetry {
    int left = -1;     // retries left after an earlier try; -1 before the first
    bool due = false;  // the last try failed and the next one is due after the wait
    // The question that waits, so that a later try asks it without reading the
    // definition again.
    std::string group;
    std::string resreq;
    bool hasResreq = false;
    bool exhausted = false;  // no try is left: the question fails without asking
};
extern HostGroupRetry *hostGroupRetry;
// True while the installed question waits for its next try.
bool hostGroupRetryDue();
// The next try of a question that waits (retry->due set): asks the master once on
// the retries left. True when the definition can now be read to its end: the
// answer came (and waits in the cache for the reading) or no retry is left (the
// reading then fails as the last try did, without asking again); false with `due`
// set again when the next try waits once more.
bool askHostGroupAgain(HostGroupRetry *retry);

// Replaces the service's kept XML text by its definition in the writer's form (no
// file is touched). 0, or -1 with the text as it was.
int rewriteXmlDefStr(wub_service_t *service);

// Saves doc over path through "<path>.tmp" (a stale regular file there is removed;
// a link or other non-regular file fails the save), synchronised and renamed into
// place. 0, or -1 with path and any link target untouched; fn names the caller.
int saveDocument(xmlDocPtr doc, const char *path, const char *fn);
// The first half of saveDocument: doc written, indented UTF-8 and synchronised, into
// the new file tmp made with mode (a stale regular file there is removed first; a
// link or other non-regular file fails the write). 0, or -1 with nothing left at tmp.
int writeDocument(xmlDocPtr doc, const char *tmp, mode_t mode, const char *fn);
// Replaces the service's kept XML text by doc dumped as indented UTF-8; 0 or -1
// with the text as it was.
int keepDocumentText(xmlDocPtr doc, wub_service_t *service);

}  // namespace kiv::sd
