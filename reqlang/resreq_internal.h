// What the parser, the evaluator and the default context of the requirement language
// share inside the library.
#pragma once

#include <pthread.h>

#include "reqlang/resreq.h"

namespace kiv::reqlang {

// Opcodes, each the row of its operator in the operator table plus one.
enum Op : int {
    OP_OR = 1, OP_AND, OP_EQ, OP_NE, OP_LT, OP_GT, OP_LE, OP_GE, OP_ADD, OP_SUB, OP_MUL,
    OP_DIV, OP_NOT, OP_POW, OP_ASSIGN, OP_IN, OP_SEQ, OP_SNE, OP_SLT, OP_SLE, OP_SGT, OP_SGE,
    OP_JOIN, OP_MATCH, OP_IMATCH, OP_MOD
};

struct MathOp {
    char name[8];
    int priority;
    int opcode;
};

constexpr int kMathOpCount = 26;
extern const MathOp mathops[kMathOpCount];

// Creates resreqLock and the operator index once, race-free.
void opsinit();
// The process-wide lock of every parse and evaluation (after opsinit).
pthread_mutex_t *lock();

// Opcode of an operator word, 0 for any other word (also null).
int isop(const char *word);
// The operator's name for an opcode, or "?".
const char *opname(int opcode);

// A new item holding a copy of name (none for null) with value 0; null when memory
// runs out. freeItem releases it with its name and value cell; null is accepted.
resreq_item_t *newItem(const char *name);
void freeItem(resreq_item_t *item);

// Result items of the running evaluation, released by emptyMemlink.
int keepResult(resreq_item_t *item);
void emptyMemlink();

// Number readers: the leading number (error 1 when there is none), and the whole text
// as one number with only white space after it (an empty text is 0 without error).
double matof(const char *text, int *error);
double fullmatof(const char *text, int *error);

}  // namespace kiv::reqlang
