// The requirement parser: the scanner splits a requirement into section texts, and
// each section is built here (postfix queues by an operator-precedence parser, consume
// and rusage entries, word lists).
#include "reqlang/resreq.h"

#include <strings.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/check.h"
#include "foundation/conf.h"
#include "foundation/hash.h"
#include "foundation/libsyslog.h"
#include "foundation/libthread.h"
#include "reqlang/resreq_internal.h"
#include "reqlang/rpiscan.h"

namespace kiv::reqlang {

// Rows must stay in opcode order, because priority() and opname() index the table with opcode - 1:
// "+" has opcode 9 and sits at index 8. The middle number is the binding strength, higher binding
// tighter, so "*" at 6 is applied before "+" at 5. Opcodes start at 1 because isop() uses 0 for a
// word that is no operator.
const MathOp mathops[kMathOpCount] = {
    {"||", 0, 1},  {"&&", 1, 2},   {"==", 3, 3},  {"!=", 3, 4},  {"<", 4, 5},   {">", 4, 6},
    {"<=", 4, 7},  {">=", 4, 8},   {"+", 5, 9},   {"-", 5, 10},  {"*", 6, 11},  {"/", 6, 12},
    {"!", 7, 13},  {"^", 8, 14},   {"=", 4, 15},  {"<in>", 4, 16}, {"s==", 4, 17}, {"s!=", 4, 18},
    {"s<", 4, 19}, {"s<=", 4, 20}, {"s>", 4, 21}, {"s>=", 4, 22}, {",", 6, 23},  {"~", 4, 24},
    {"~*", 4, 25}, {"%", 6, 26},
};

namespace {

pthread_mutex_t resreqLock;
hash_t *ops = nullptr;
std::once_flag opsOnce;
// Created by the first keepResult() and kept between parses; emptyMemlink() drops the items but
// leaves the list for reuse.
link_t *memlink = nullptr;

}  // namespace

// Creates the lock and the operator table exactly once, however many threads arrive together.
// Every path that takes the lock or looks up an operator has to come through here first, since
// neither exists before. The table holds pointers into mathops, so its values are not heap blocks
// to be freed.
void opsinit()
{
    std::call_once(opsOnce, [] {
        dak_mutex_create(&resreqLock);
        ops = hashmake(26);
        KIV_CHECK(ops);
        for (const MathOp &op : mathops)
            hashinstall(ops, op.name, const_cast<MathOp *>(&op));
    });
}

// The mutex is usable only after opsinit() has created it. It guards the shared section buffers,
// which each scan frees and refills.
pthread_mutex_t *lock()
{
    return &resreqLock;
}

int isop(const char *word)
{
    if (word == nullptr)
        return 0;
    opsinit();
    const auto *op = static_cast<const MathOp *>(hashlookup(ops, word));
    return op != nullptr ? op->opcode : 0;
}

const char *opname(int opcode)
{
    return opcode >= 1 && opcode <= kMathOpCount ? mathops[opcode - 1].name : "?";
}

// The value cell is allocated along with the item and starts at 0.0, while a null name is allowed
// and stays null. On a failed allocation the half-built item goes through freeItem(), which copes
// because calloc left the unset pointers null.
resreq_item_t *newItem(const char *name)
{
    auto *item = static_cast<resreq_item_t *>(calloc(1, sizeof(resreq_item_t)));
    if (item == nullptr)
        return nullptr;
    item->value = static_cast<double *>(calloc(1, sizeof(double)));
    if (item->value == nullptr || (name != nullptr && (item->name = strdup(name)) == nullptr)) {
        freeItem(item);
        return nullptr;
    }
    return item;
}

void freeItem(resreq_item_t *item)
{
    if (item == nullptr)
        return;
    free(item->name);
    free(item->value);
    free(item);
}

// On success the item belongs to memlink and is freed by the next emptyMemlink(), so the caller
// must not free it; on -1 it still belongs to the caller. No lock is taken here, whereas
// resreq_parseresreq() empties the list with the lock held.
int keepResult(resreq_item_t *item)
{
    if (memlink == nullptr && (memlink = initLink()) == nullptr)
        return -1;
    return enqueueLink(memlink, item);
}

void emptyMemlink()
{
    if (memlink == nullptr)
        return;
    while (void *item = popLink(memlink))
        freeItem(static_cast<resreq_item_t *>(item));
}

// A leading number is enough and the rest is ignored: "12abc" gives 12 with no error, "abc" gives
// 0.0 with *error set to 1. fullmatof() is the strict form.
double matof(const char *text, int *error)
{
    char *end = nullptr;
    double v = strtod(text, &end);
    if (end == text) {
        *error = 1;
        return 0.0;
    }
    *error = 0;
    return v;
}

// The whole text must be one number, with white space allowed around it: " 12 " gives 12, while
// "12abc" sets *error. Blank text counts as 0.0 without an error, unlike in matof().
double fullmatof(const char *text, int *error)
{
    *error = 0;
    const char *p = text;
    while (isspace(static_cast<unsigned char>(*p)))
        ++p;
    if (*p == '\0')
        return 0.0;
    char *end = nullptr;
    double v = strtod(text, &end);
    if (end == text) {
        *error = 1;
        return 0.0;
    }
    while (isspace(static_cast<unsigned char>(*end)))
        ++end;
    if (*end != '\0') {
        *error = 1;
        return 0.0;
    }
    return v;
}

}  // namespace kiv::reqlang

using namespace kiv::reqlang;

namespace {

// Gives -1 for anything that is not an operator, "(" included. As the weakest operator has 0, an
// open parenthesis on the stack of makeQ() stops the popping for each of them.
int priority(const char *word)
{
    int op = isop(word);
    return op != 0 ? mathops[op - 1].priority : -1;
}

// A lone "$" has no name after it and is treated as an ordinary word.
bool isvariable(const char *word)
{
    return word[0] == '$' && word[1] != '\0';
}

// Parentheses become blanks instead of being removed, so words that touched one stay apart: "a(b"
// turns into "a b".
void stripbra(std::string &text)
{
    for (char &c : text)
        if (c == '(' || c == ')')
            c = ' ';
}

void freeItems(link_t *q)
{
    if (q == nullptr)
        return;
    while (void *item = popLink(q))
        freeItem(static_cast<resreq_item_t *>(item));
    finLink(q);
}

void freeWords(link_t *q)
{
    freeLink(q, nullptr);
}

void freeConsume(void *p)
{
    auto *e = static_cast<resreq_consume_t *>(p);
    free(e->name);
    free(e);
}

void freeRusage(void *p)
{
    auto *e = static_cast<resreq_rusage_t *>(p);
    free(e->name);
    free(e);
}

// Fills the section buffers from text, starting in the given section; 0 or -1.
int scan(const char *text, Section start)
{
    // The added 1 counts the terminating null, so even an empty text asks for a length of 1.
    if (resreq_initBuffer(static_cast<int>(strlen(text) + 1)) != 0)
        return -1;
    sections.cur = &sections.buf[start];
    sections.overflow = false;
    RPI_BUFFER_STATE b = rpi_scan_string(text);
    if (b == nullptr)
        return -1;
    int rc = rpilex();
    rpi_delete_buffer(b);
    return rc;
}

const char *sectionText(Section s)
{
    return sections.buf[s].data;
}

bool sectionEmpty(Section s)
{
    return sections.buf[s].len == 0;
}

// Shunting yard over the words of one expression; null when it is rejected.
link_t *makeQ(EvalCtx *ctx, const char *text)
{
    std::string copy(text);
    // Set in a pass of its own, because one "$" word anywhere changes how all ordinary operands
    // are flagged, including those that come before it.
    bool varMode = false;
    char *cur = copy.data();
    while (char *w = _getNextWord_(&cur))
        if (isvariable(w))
            varMode = true;

    link_t *out = initLink();
    if (out == nullptr)
        return nullptr;
    // Holds open parentheses and operators still waiting for their right operand. An item is owned
    // either by this stack or by out, which lets the failure path free both without freeing
    // anything twice.
    std::vector<resreq_item_t *> stack;
    bool pattern = false;
    bool ok = true;
    cur = copy.data();
    while (ok) {
        char *w = _getNextWord_(&cur);
        if (w == nullptr)
            break;
        resreq_item_t *item = newItem(w);
        if (item == nullptr) {
            ok = false;
            break;
        }
        // The word after "~" or "~*" is queued as a string before the tests below, so a pattern
        // starting with "(" does not open a group, and checkSym is not asked about it.
        if (pattern) {
            item->flags = RESREQ_PATTERN;
            item->kind = RESREQ_KIND_STRING;
            pattern = false;
            ok = enqueueLink(out, item) == 0;
            if (!ok)
                freeItem(item);
        } else if (w[0] == '(') {
            stack.push_back(item);
        } else if (int op = isop(w)) {
            item->opcode = op;
            if (op == OP_MATCH || op == OP_IMATCH)
                pattern = true;
            int pri = mathops[op - 1].priority;
            // Every operator needs an enclosing "(" (priority -1) below it.
            for (;;) {
                if (stack.empty()) {
                    freeItem(item);
                    ok = false;
                    break;
                }
                resreq_item_t *top = stack.back();
                stack.pop_back();
                // Waiting operators of equal or higher priority leave first, which makes equal
                // ones group from the left: "( a - b - c )" becomes a b - c -. A weaker one goes
                // back under the new operator: in "( a + b * c )" the "*" at 6 lands above the "+"
                // at 5, giving a b c * +.
                if (priority(top->name) < pri) {
                    stack.push_back(top);
                    stack.push_back(item);
                    break;
                }
                if (enqueueLink(out, top) != 0) {
                    freeItem(top);
                    freeItem(item);
                    ok = false;
                    break;
                }
            }
        } else if (w[0] == ')') {
            freeItem(item);
            // Moves the operators of the group to the output until its "(" turns up. Both
            // parentheses are freed, as postfix order has no use for them.
            while (!stack.empty()) {
                resreq_item_t *top = stack.back();
                stack.pop_back();
                if (top->name[0] == '(') {
                    freeItem(top);
                    break;
                }
                if (enqueueLink(out, top) != 0) {
                    freeItem(top);
                    ok = false;
                    break;
                }
            }
        } else {
            if (varMode) {
                item->flags |= RESREQ_HASVARS;
                if (isvariable(item->name)) {
                    item->flags |= RESREQ_VARIABLE;
                    // Drops the leading "$". The length counts the "$" but not the null, so moving
                    // that many bytes from the second character carries the terminator along: for
                    // "$ab" the three bytes are a, b and the null.
                    memmove(item->name, item->name + 1, strlen(item->name));
                } else {
                    item->flags |= RESREQ_LITERAL;
                }
            }
            // checkSym sees the final flags and the name without its "$", and may veto the operand
            // with a negative result, which rejects the whole expression. At this point the item
            // is in neither list, so it is freed here.
            if ((ctx != nullptr && ctx->checkSym != nullptr && ctx->checkSym(item) < 0)
                || enqueueLink(out, item) != 0) {
                freeItem(item);
                ok = false;
            }
        }
    }
    // Anything left on the stack means a "(" was not closed, and the expression is rejected.
    if (ok && stack.empty())
        return out;
    for (resreq_item_t *item : stack)
        freeItem(item);
    freeItems(out);
    return nullptr;
}

// A dry run of the queue: every operator finds its operands and one value is left.
int verifyQ(link_t *q)
{
    std::vector<const resreq_item_t *> stack;  // null for a computed placeholder
    link_t *cursor;
    traverseInit(q, &cursor);
    while (auto *item = static_cast<const resreq_item_t *>(traverseLink(&cursor))) {
        if (int op = isop(item->name)) {
            size_t need = op == OP_NOT ? 1 : 2;
            if (stack.size() < need)
                return -1;
            // The operands give way to one null placeholder for the result. For a b c * + the
            // depth runs 1, 2, 3, then 2 after "*" and 1 after "+", which passes; a b alone ends
            // at 2 and fails, and an empty queue fails at 0.
            stack.resize(stack.size() - need);
            stack.push_back(nullptr);
        } else {
            stack.push_back(item);
        }
    }
    if (stack.size() != 1 || (stack[0] != nullptr && isop(stack[0]->name)))
        return -1;
    return 0;
}

bool queueFilled(link_t *q)
{
    return q != nullptr && q->count > 0;
}

// The number of top-level parenthesised groups when the text holds nothing else (white
// space aside), else 0.
int onlyGroups(const std::string &text)
{
    int depth = 0, groups = 0;
    for (char c : text) {
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (depth == 0)
                return 0;
            // Only the return to depth 0 counts a group, so "(a) (b)" gives 2 but "((a) (b))"
            // gives 1.
            if (--depth == 0)
                ++groups;
        } else if (depth == 0 && !isspace(static_cast<unsigned char>(c))) {
            return 0;
        }
    }
    return depth == 0 ? groups : 0;
}

// One postfix queue per top-level parenthesised group, in text order; null when a
// group is rejected. The parentheses of the section itself do not count as a group
// when all they hold is groups: order((0-ut) (mem)) is two expressions, while
// order(ut, mem) and order() are one each.
link_t *makeOrderQ(EvalCtx *ctx, const char *text)
{
    std::string copy(text);
    // Peels off one outer pair, and only if groups are all it holds. "((0-ut) (mem))" becomes
    // "(0-ut) (mem)", while the inside of "(ut, mem)" has words at the top level, so that text
    // stays whole.
    if (onlyGroups(copy) == 1) {
        size_t open = copy.find('('), close = copy.rfind(')');
        std::string inner = copy.substr(open + 1, close - open - 1);
        if (onlyGroups(inner) > 0)
            copy = inner;
    }
    link_t *result = initLink();
    if (result == nullptr)
        return nullptr;
    std::vector<size_t> opens;
    for (size_t i = 0; i < copy.size(); ++i) {
        if (copy[i] == '(') {
            opens.push_back(i);
        } else if (copy[i] == ')' && !opens.empty()) {
            size_t start = opens.back();
            opens.pop_back();
            // A position still on the stack means this ")" closed a nested pair, which is part of
            // the expression around it and is parsed with it.
            if (!opens.empty())
                continue;
            // makeQ() reads up to a null, so the blank behind the group is overwritten to end the
            // text there. In "(a) (b)" the blank at index 3 becomes the null, makeQ() gets "(a)",
            // and the scan resumes at the second "(".
            if (i + 1 < copy.size() && isspace(static_cast<unsigned char>(copy[i + 1])))
                copy[++i] = '\0';
            link_t *q = makeQ(ctx, copy.c_str() + start);
            if (q == nullptr || enqueueLink(result, q) != 0) {
                // q is null when makeQ() rejected the group, which freeItems() accepts; the queues
                // already collected are freed with result.
                freeItems(q);
                resreq_freeOrderQ(result);
                return nullptr;
            }
        }
    }
    return result;
}

// Reads the next word of at most 127 characters; false at the end or for a longer one
// (too long sets *tooLong).
bool consWord(const char *&p, std::string &word, bool &tooLong)
{
    while (*p != '\0' && isspace(static_cast<unsigned char>(*p)))
        ++p;
    if (*p == '\0')
        return false;
    const char *start = p;
    while (*p != '\0' && !isspace(static_cast<unsigned char>(*p)))
        ++p;
    word.assign(start, p);
    if (word.size() > 127) {
        tooLong = true;
        return false;
    }
    return true;
}

// Reads triples of name, "=" and number, split at white space alone, so "=" must stand as its own
// word: "(a = 1.5 b = 2)" gives a with 1.5 and b with 2. Blank text yields an empty queue, not
// null. One bad triple discards the entries before it too.
link_t *makeConsQ(const char *text)
{
    std::string copy(text);
    stripbra(copy);
    link_t *q = initLink();
    if (q == nullptr)
        return nullptr;
    const char *p = copy.c_str();
    for (;;) {
        std::string w[3];
        bool tooLong = false;
        int n = 0;
        while (n < 3 && consWord(p, w[n], tooLong))
            ++n;
        // The text ended cleanly between two triples. An overlong first word also leaves n at 0,
        // and tooLong keeps that case from passing as the end.
        if (n == 0 && !tooLong)
            return q;
        if (n < 3 || w[1] != "=") {
            dak_syslog(3, "%s: parsing error of expression %s", "makeConsQ()", text);
            break;
        }
        int err;
        double amount = matof(w[2].c_str(), &err);
        if (err) {
            dak_syslog(3, "%s: specified value %s in expression %s is not a floating point number",
                       "makeConsQ()", w[2].c_str(), text);
            break;
        }
        auto *e = static_cast<resreq_consume_t *>(calloc(1, sizeof(resreq_consume_t)));
        if (e == nullptr)
            break;
        e->amount = amount;
        if ((e->name = strdup(w[0].c_str())) == nullptr || enqueueLink(q, e) != 0) {
            freeConsume(e);
            break;
        }
    }
    freeLink(q, freeConsume);
    return nullptr;
}

const char *orNull(const char *s)
{
    return s != nullptr ? s : "(null)";
}

// A copy of the next word, or an empty optional-like null.
bool nextWord(char **cur, std::string &word)
{
    char *w = _getNextWord_(cur);
    if (w == nullptr)
        return false;
    word = w;
    return true;
}

bool allDigits(const std::string &s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Expects name = value entries parted by ":" and closed by ")". For "( mem = 10 : swp = 20 )" the
// first round skips "(" and stores mem, the second takes ":" and stores swp, and the third meets
// ")" and returns. That is the one successful exit, so a text without the closing ")" gives null.
link_t *makeRusageQ(const char *text)
{
    const char *fn = "makeRusageQ()";
    dak_syslog(7, "%s: parsing expression %s.", fn, text);
    std::string copy(text);
    char *cur = copy.data();
    link_t *q = initLink();
    if (q == nullptr)
        return nullptr;
    for (bool first = true;; first = false) {
        std::string sep;
        if (!first) {
            if (!nextWord(&cur, sep))
                break;
            if (sep[0] == ')')
                return q;
        }
        std::string name, op, value;
        bool haveName = nextWord(&cur, name);
        if (haveName && name[0] == '(')
            haveName = nextWord(&cur, name);
        bool haveOp = nextWord(&cur, op);
        bool haveValue = nextWord(&cur, value);
        dak_syslog(7, "%s: get name %s, operand %s, value %s from the expression.", fn,
                   orNull(haveName ? name.c_str() : nullptr), orNull(haveOp ? op.c_str() : nullptr),
                   orNull(haveValue ? value.c_str() : nullptr));
        dak_syslog(7, "%s: the left string is %s.", fn, cur);
        if (!first && sep != ":")
            break;
        if (!haveName || !haveOp || !haveValue || op != "=" || !allDigits(value))
            break;
        // More than ten digits are not converted but replaced by LONG_MAX, which the next test
        // refuses where long is wider than int. Accepted amounts run from 1 to INT_MAX, so
        // 2147483647 passes and both 0 and 2147483648 fail.
        long amount = value.size() <= 10 ? strtol(value.c_str(), nullptr, 10) : LONG_MAX;
        if (amount <= 0 || amount > INT_MAX) {
            dak_syslog(7, "%s: specified value %s in expression %s is not a positive integer", fn,
                       value.c_str(), text);
            break;
        }
        // Names are compared without regard to case, so "mem" followed by "MEM" rejects the whole
        // section instead of adding up or overriding.
        bool seen = false;
        link_t *cursor;
        traverseInit(q, &cursor);
        while (auto *e = static_cast<resreq_rusage_t *>(traverseLink(&cursor)))
            if (strcasecmp(e->name, name.c_str()) == 0)
                seen = true;
        if (seen)
            break;
        auto *e = static_cast<resreq_rusage_t *>(calloc(1, sizeof(resreq_rusage_t)));
        if (e == nullptr)
            break;
        e->amount = static_cast<int>(amount);
        if ((e->name = strdup(name.c_str())) == nullptr || enqueueLink(q, e) != 0) {
            freeRusage(e);
            break;
        }
    }
    freeLink(q, freeRusage);
    return nullptr;
}

// The words of a reserveon, samehost or diffhost section.
link_t *makeWordQ(const char *text)
{
    std::string copy(text);
    stripbra(copy);
    link_t *q = initLink();
    if (q == nullptr)
        return nullptr;
    char *cur = copy.data();
    while (char *w = _getNextWord_(&cur)) {
        char *word = strdup(w);
        if (word == nullptr || enqueueLink(q, word) != 0) {
            free(word);
            freeWords(q);
            return nullptr;
        }
    }
    return q;
}

// Every order expression is there and passes the arity check.
bool orderValid(link_t *orderQ)
{
    if (!queueFilled(orderQ))
        return false;
    link_t *cursor;
    traverseInit(orderQ, &cursor);
    while (auto *q = static_cast<link_t *>(traverseLink(&cursor)))
        if (verifyQ(q) != 0)
            return false;
    return true;
}

// Results are stored in req before they are judged, so that after a false return the caller's
// resreq_freeresreq() also releases the rejected one. An empty section leaves its field null.
// Rusage, select and order must yield at least one entry, whereas consume, reserve, samehost and
// diffhost may yield an empty queue.
bool buildSections(EvalCtx *ctx, resreq_t *req)
{
    if (!sectionEmpty(CONS) && (req->consumeQ = makeConsQ(sectionText(CONS))) == nullptr)
        return false;
    if (!sectionEmpty(RUSG)
        && (!queueFilled(req->rusageQ = makeRusageQ(sectionText(RUSG)))))
        return false;
    if (!sectionEmpty(SEL)
        && (!queueFilled(req->selectQ = makeQ(ctx, sectionText(SEL))) || verifyQ(req->selectQ) != 0))
        return false;
    if (!sectionEmpty(ORD) && !orderValid(req->orderQ = makeOrderQ(ctx, sectionText(ORD))))
        return false;
    if (!sectionEmpty(RESV) && (req->reserveQ = makeWordQ(sectionText(RESV))) == nullptr)
        return false;
    if (!sectionEmpty(SAME) && (req->samehostQ = makeWordQ(sectionText(SAME))) == nullptr)
        return false;
    if (!sectionEmpty(DIFF) && (req->diffhostQ = makeWordQ(sectionText(DIFF))) == nullptr)
        return false;
    return true;
}

void logQueue(link_t *q)
{
    link_t *cursor;
    traverseInit(q, &cursor);
    while (auto *item = static_cast<resreq_item_t *>(traverseLink(&cursor)))
        dak_syslog(7, " %s ", orNull(item->name));
}

// Scans text starting in the given section and builds from the section that is current
// at its end, all under the lock; null for a null text or an empty section.
template <class Build>
link_t *buildOne(const char *text, Section start, Build build)
{
    if (text == nullptr)
        return nullptr;
    // Must come before the lock is taken, since this call creates the mutex.
    opsinit();
    dak_mutex_lock(lock());
    link_t *q = nullptr;
    if (scan(text, start) == 0 && sections.cur->len > 0)
        q = build(sections.cur->data);
    dak_mutex_unlock(lock());
    return q;
}

}  // namespace

extern "C" {

resreq_t *kiv_parseresreq(const char *text)
{
    return resreq_parseresreq(&defEvalCtx, text);
}

resreq_t *resreq_parseresreq(EvalCtx *ctx, const char *text)
{
    if (text == nullptr)
        return nullptr;
    opsinit();
    dak_mutex_lock(lock());
    resreq_t *req = nullptr;
    if (scan(text, SEL) == 0 && (req = static_cast<resreq_t *>(calloc(1, sizeof(resreq_t)))) != nullptr) {
        // The pointer is kept, not a copy, so the context must outlive the request;
        // resreq_freeresreq() does not free it.
        req->evalCtx = ctx;
        if (!buildSections(ctx, req))
            resreq_freeresreq(&req);
    }
    emptyMemlink();
    dak_mutex_unlock(lock());
    return req;
}

// Rejects an empty queue but does not run verifyQ(), which for a select section happens in
// buildSections(). The caller releases the result with resreq_freeQ().
link_t *resreq_makeQ(EvalCtx *ctx, const char *text)
{
    return buildOne(text, SEL, [ctx](const char *section) {
        link_t *q = makeQ(ctx, section);
        if (!queueFilled(q)) {
            freeItems(q);
            q = nullptr;
        }
        return q;
    });
}

// Each expression has also passed the arity check. The result is a queue of queues, to be released
// with resreq_freeOrderQ(), not resreq_freeQ().
link_t *resreq_makeOrderQ(EvalCtx *ctx, const char *text)
{
    return buildOne(text, ORD, [ctx](const char *section) {
        link_t *q = makeOrderQ(ctx, section);
        if (q != nullptr && !orderValid(q)) {
            resreq_freeOrderQ(q);
            q = nullptr;
        }
        return q;
    });
}

// Replaces all section buffers with zeroed ones of equal size, since any section might receive
// nearly the whole text. A length of 11 gives 3 * 11 + 1024 = 1057 bytes each. If one allocation
// fails, all are freed and size stays 0, leaving no half-made set.
int resreq_initBuffer(int length)
{
    for (SectionBuffer &b : sections.buf) {
        free(b.data);
        b = SectionBuffer{};
    }
    sections.cur = nullptr;
    sections.size = 0;
    if (length < 1)
        length = 1;
    // The scanner writes at most three characters for each one it reads.
    size_t size = 3 * static_cast<size_t>(length) + 1024;
    for (SectionBuffer &b : sections.buf) {
        if ((b.data = static_cast<char *>(calloc(1, size))) == nullptr) {
            for (SectionBuffer &f : sections.buf) {
                free(f.data);
                f = SectionBuffer{};
            }
            return -1;
        }
    }
    sections.size = size;
    return 0;
}

void *resreq_init(void *p)
{
    opsinit();
    return p;
}

void resreq_freeQ(link_t *queue)
{
    freeItems(queue);
}

// Null is accepted, which resreq_freeresreq() relies on for a request without an order section.
void resreq_freeOrderQ(link_t *queues)
{
    if (queues == nullptr)
        return;
    while (void *q = popLink(queues))
        freeItems(static_cast<link_t *>(q));
    finLink(queues);
}

void kiv_freeresreq(resreq_t **req)
{
    resreq_freeresreq(req);
}

// Clears the caller's pointer, so a second call on it does nothing. Fields may be null after a
// parse that stopped halfway. Consume and rusage entries need their own free functions because
// each owns a name.
void resreq_freeresreq(resreq_t **req)
{
    if (req == nullptr || *req == nullptr)
        return;
    resreq_t *r = *req;
    freeItems(r->selectQ);
    resreq_freeOrderQ(r->orderQ);
    freeLink(r->consumeQ, freeConsume);
    freeLink(r->rusageQ, freeRusage);
    freeWords(r->reserveQ);
    freeWords(r->samehostQ);
    freeWords(r->diffhostQ);
    free(r);
    *req = nullptr;
}

void resreq_free(void *block)
{
    free(block);
}

void kiv_presreq(resreq_t *req)
{
    resreq_presreq(req);
}

void resreq_presreq(resreq_t *req)
{
    if (req == nullptr)
        return;
    dak_syslog(7, "%s: postfix: ", "resreq_presreq()");
    logQueue(req->selectQ);
    dak_syslog(7, "%s: postfix: ", "resreq_presreq()");
    link_t *cursor;
    traverseInit(req->orderQ, &cursor);
    while (auto *q = static_cast<link_t *>(traverseLink(&cursor)))
        logQueue(q);
}

}  // extern "C"
