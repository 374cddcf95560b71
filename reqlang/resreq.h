// The resource-requirement language: a requirement text such as
//   select(type==LINUX && mem>100) order((0-ut)) consume(ncpus=1) rusage(mem=100)
// is parsed into a resreq_t (postfix queues per expression, entry lists for the
// consume and rusage sections, word lists for the placement sections) and then
// evaluated against resources through an evaluation context that says what an
// operand means for a resource. The default context works on RPI resource records.
//
// Every parse and every evaluation runs under one process-wide leaf lock
// (resreqLock): the scanner, the section buffers and the temporaries are shared. A
// parsed requirement's operand items change at each evaluation, so one caller at a
// time evaluates a given requirement.
#pragma once

#include <cstdint>

#include "foundation/link.h"
#include "wire/rpi.h"

extern "C" {

// Item flags.
#define RESREQ_PATTERN 0x10    // the word right after "~" or "~*"
#define RESREQ_VARIABLE 0x40   // the word began with "$" (stored without it)
#define RESREQ_LITERAL 0x80    // an operand of an expression with variables, no variable
#define RESREQ_HASVARS 0x100   // operand of an expression holding a variable
#define RESREQ_OWNTEXT 0x200   // set by a context: the name is the string value
#define RESREQ_OWNTEXT2 0x4    // the same, by a context's symbol evaluation

// Operand kinds.
#define RESREQ_KIND_NONE 0
#define RESREQ_KIND_NUMBER 1
#define RESREQ_KIND_STRING 2
#define RESREQ_KIND_DYNAMIC 3

// One operand or operator of a postfix queue, or a temporary result of an
// evaluation. value is a cell of its own, owned by the item.
typedef struct resreq_item_t {
    char *name;  // null for a computed number
    double *value;
    int opcode;  // 0 for an operand
    int flags;
    int kind;
} resreq_item_t;

// What operands mean for a resource. getDouble, getString and evalSym are required;
// canConsume, orderCmp and checkSym may be null. They run under resreqLock and must
// not call into this library.
typedef struct EvalCtx {
    // Error 0 success, 1 no such attribute (or its text is no number), 2 no value.
    double (*getDouble)(void *resource, const char *name, int *error);
    // Error 0 success, 1 no such attribute, 2 not a text; the text is not the caller's.
    char *(*getString)(void *resource, const char *name, int *error);
    int (*evalSym)(resreq_item_t *item, void *resource);
    int (*canConsume)(void *resource, const char *name, double amount);
    int (*orderCmp)(const void *a, const void *b);
    int (*checkSym)(resreq_item_t *item);
} EvalCtx;

typedef struct resreq_consume_t {
    char *name;
    double amount;
} resreq_consume_t;

typedef struct resreq_rusage_t {
    char *name;
    int amount;  // at least 1
    int64_t reserved;
} resreq_rusage_t;

// A parsed requirement; every queue is null when its section was absent.
typedef struct resreq_t {
    link_t *selectQ;    // of resreq_item_t
    link_t *orderQ;     // of link_t postfix queues
    link_t *consumeQ;   // of resreq_consume_t
    link_t *reserveQ;   // of owned words
    link_t *samehostQ;  // of owned words
    link_t *diffhostQ;  // of owned words
    link_t *rusageQ;    // of resreq_rusage_t
    EvalCtx *evalCtx;   // not owned
} resreq_t;

// The value an evaluation delivers when it fails.
#define RESREQ_EVAL_FAILED (-2147483648.0)

extern EvalCtx defEvalCtx;

// Parsing. Each returns null for a null text or any error, freeing what it built.
resreq_t *kiv_parseresreq(const char *text);
resreq_t *resreq_parseresreq(EvalCtx *ctx, const char *text);
link_t *resreq_makeQ(EvalCtx *ctx, const char *text);
link_t *resreq_makeOrderQ(EvalCtx *ctx, const char *text);
// Section buffers for a text of length - 1 characters; 0 or -1 (none left then).
int resreq_initBuffer(int length);
// Creates the lock and the operator index once; returns p.
void *resreq_init(void *p);

// Releasing; each accepts null, the resreq_t forms also a null reference.
void resreq_freeQ(link_t *queue);
void resreq_freeOrderQ(link_t *queues);
void kiv_freeresreq(resreq_t **req);
void resreq_freeresreq(resreq_t **req);
void resreq_free(void *block);

// The select and order queues to the daemon log at debug level.
void kiv_presreq(resreq_t *req);
void resreq_presreq(resreq_t *req);

// Evaluation of one postfix queue against a resource: 0 with the value, or -1 with
// RESREQ_EVAL_FAILED. A null or empty queue gives 0 with 1.0.
int resreq_evalQ(EvalCtx *ctx, link_t *queue, void *resource, double *result);
// 1 when the whole text matches the ICU pattern; 0 otherwise or without ICU.
int do_regex_match(const char *text, const char *pattern, int ignoreCase);

// Sections against resources (the kiv_ forms call the resreq_ forms).
int kiv_evalselect(resreq_t *req, void *resource);
int resreq_evalselect(resreq_t *req, void *resource);
resreq_t *kiv_evalorder(resreq_t *req, void **items, int count);
resreq_t *resreq_evalorder(resreq_t *req, void **items, int count);
double kiv_evalOrderVal(resreq_t *req, void *resource);
double resreq_evalOrderVal(resreq_t *req, void *resource);
// A new array of one value per order expression (released with resreq_free), or null.
double *kiv_evalOrderVals(resreq_t *req, void *resource, int *count);
double *resreq_evalOrderVals(resreq_t *req, void *resource, int *count);
int resreq_evalOrderNums(resreq_t *req);
int kiv_evalconsume(resreq_t *req, void *resource);
int resreq_evalconsume(resreq_t *req, void *resource);

// The default context over kiv_rpiresource records.
kiv_rpiattribute *findRPIRsrcAttribute(kiv_rpiresource *resource, const char *name);
double asRPIRsrcDouble(void *resource, const char *name, int *error);
char *asRPIRsrcString(void *resource, const char *name, int *error);
int evalRPIRsrcSym(resreq_item_t *item, void *resource);
int evalRPIRsrcConsume(void *resource, const char *name, double amount);
int orderRPIRsrcCmp(const void *a, const void *b);

}  // extern "C"
