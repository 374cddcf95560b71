// Evaluation of one postfix queue against a resource. Each operator is applied in one
// of three ways chosen by its operands' kinds: over a list-valued (dynamic) operand,
// over texts, or numerically. Result items live on memlink until the evaluation ends.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/compare.h"
#include "foundation/libsyslog.h"
#include "foundation/libthread.h"
#include "nameservice/sockaddr.h"
#include "reqlang/icubind.h"
#include "reqlang/resreq_internal.h"

using namespace kiv::reqlang;

namespace {

// Computes a postfix queue with an operand stack under resreqLock. The context classifies each
// operand; run then pops the operands of an operator, hands them to doDynamicOp, doStrOp or doop,
// and pushes the result item. A null result means failure and ends the whole evaluation, so a
// failing side of || or && is not masked by the other side. Operand items stay with the queue and
// results with memlink, which resreq_evalQ empties before it unlocks. The remaining helpers serve
// subset tests, address masks and comparisons with a tolerance.
constexpr double kTolerance = 0.0001;

// A new result item holding a number (or, with a text, a text result) on memlink;
// null when memory runs out.
resreq_item_t *result(double value, const char *text = nullptr)
{
    // newItem copies the text, so a caller may free its own afterwards. A text result is passed
    // with value 0, the same form as a literal text.
    resreq_item_t *item = newItem(text);
    if (item == nullptr)
        return nullptr;
    *item->value = value;
    if (text != nullptr)
        item->kind = RESREQ_KIND_STRING;
    // Once kept, the item belongs to memlink; if keeping fails, nobody else would free it.
    if (keepResult(item) != 0) {
        freeItem(item);
        return nullptr;
    }
    return item;
}

// Relies on the order of the Op enum, where OP_IN to OP_SGE are adjacent. An opcode inserted
// between them would be treated as a text operator over lists.
bool isDynamicStrOp(int op)
{
    return op >= OP_IN && op <= OP_SGE;
}

// The operand's text: its own name when a context marked it so, else the context's.
const char *asString(EvalCtx *ctx, resreq_item_t *item, void *resource, int *error)
{
    // On this path error is not written, so callers set it to 0 beforehand. Either way the text is
    // borrowed and must not be freed.
    if (*item->value == -1.0 || (item->flags & (RESREQ_OWNTEXT | RESREQ_OWNTEXT2)) != 0)
        return item->name;
    return ctx->getString(resource, item->name, error);
}

// Splits at sep, dropping empty pieces.
std::vector<std::string> split(const std::string &text, char sep)
{
    // "a,,b" gives "a" and "b", and an empty text gives no pieces at all.
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find(sep, at);
        if (end == std::string::npos)
            end = text.size();
        if (end > at)
            out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Items of a subset list: each starts after its leading white space and runs to the
// next "," (trailing white space belongs to it).
std::vector<std::string> subsetItems(const std::string &text)
{
    // "a, b ,c" gives "a", "b " and "c". Unlike split, an empty text gives one empty item.
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        while (at < text.size() && isspace(static_cast<unsigned char>(text[at])))
            ++at;
        size_t end = text.find(',', at);
        out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return out;
}

// Returns 1 when one of the alternatives in right, separated by ";", holds all items of left.
// "a,b" fits "c;b,a" through the second alternative but not "a;b", since items are not collected
// across alternatives. An empty left fits the first alternative, yet an empty right has none and
// gives 0.
int isSubset(const char *left, const char *right)
{
    std::vector<std::string> want;
    if (*left != '\0')
        want = subsetItems(left);
    for (const std::string &alt : split(right, ';')) {
        std::vector<std::string> have = subsetItems(alt);
        bool all = true;
        for (const std::string &w : want) {
            bool found = false;
            for (const std::string &h : have)
                if (h == w)
                    found = true;
            if (!found) {
                all = false;
                break;
            }
        }
        if (all)
            return 1;
    }
    return 0;
}

std::string subnet_mask_v4(int prefix)
{
    // For 24 the shift gives 256, minus one is 255, and the complement is 255.255.255.0. The ends
    // are handled apart because shifting a 32-bit value by 32 is undefined.
    uint32_t mask = prefix <= 0 ? 0 : prefix >= 32 ? 0xffffffffu : ~((1u << (32 - prefix)) - 1);
    char text[32];
    snprintf(text, sizeof(text), "%d.%d.%d.%d", static_cast<int>(mask >> 24), static_cast<int>((mask >> 16) & 255),
             static_cast<int>((mask >> 8) & 255), static_cast<int>(mask & 255));
    return text;
}

// The masked address as a new text, or null.
char *formatAddress(const struct sockaddr_storage &sa)
{
    char text[INET6_ADDRSTRLEN + 8];
    if (sockaddr_ntop_address(reinterpret_cast<const struct sockaddr *>(&sa), text, sizeof(text), 0) == nullptr)
        return nullptr;
    return strdup(text);
}

char *maskedv4ip(const char *address, int prefix)
{
    struct sockaddr_storage sa {};
    if (sockaddr_pton(&sa, address) < 0 || sa.ss_family != AF_INET || prefix < 0 || prefix > 32)
        return nullptr;
    struct in_addr mask;
    if (inet_pton(AF_INET, subnet_mask_v4(prefix).c_str(), &mask) != 1)
        return nullptr;
    // Both sides are in network byte order, so the AND needs no conversion.
    reinterpret_cast<struct sockaddr_in *>(&sa)->sin_addr.s_addr &= mask.s_addr;
    return formatAddress(sa);
}

// A negative prefix is refused.
char *maskedv6ip(const char *address, int prefix)
{
    struct sockaddr_storage sa {};
    if (prefix < 0 || sockaddr_pton(&sa, address) < 0 || sa.ss_family != AF_INET6)
        return nullptr;
    uint8_t *bytes = reinterpret_cast<struct sockaddr_in6 *>(&sa)->sin6_addr.s6_addr;
    // Clears the bits from prefix to the end, counted from the top of the first byte: bit 10 is
    // 0x20 in byte 1. A prefix of 128 or more changes nothing.
    for (int bit = prefix; bit < 128; ++bit)
        bytes[bit / 8] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
    return formatAddress(sa);
}

// Accepts whole numbers in the int32 range. The range test comes before the cast, which would be
// undefined outside it, and is written so that NaN fails too; 2.5 is cast to 2 and then differs
// from the original.
bool asInt32(double v, int32_t *out)
{
    if (!(v >= INT32_MIN && v <= INT32_MAX))
        return false;
    *out = static_cast<int32_t>(v);
    return static_cast<double>(*out) == v;
}

// The numeric operators on x and y; false for a failure. The relational operators
// allow the tolerance in the numeric evaluation and compare exactly over a dynamic
// operand's elements; equality always allows it.
bool numeric(int op, double x, double y, bool tolerant, double *out)
{
    // With the tolerance of 0.0001, 100.00005 > 100 is 0 and 100.00005 <= 100 is 1.
    const double tol = tolerant ? kTolerance : 0.0;
    switch (op) {
    case OP_OR: *out = (x != 0 || y != 0); return true;
    case OP_AND: *out = (x != 0 && y != 0); return true;
    case OP_EQ:
    case OP_ASSIGN:
    case OP_IN: *out = doublecmpr(x, y, kTolerance) == 0; return true;
    case OP_NE: *out = doublecmpr(x, y, kTolerance) != 0; return true;
    case OP_LT: *out = tolerant ? x - y < -tol : x < y; return true;
    case OP_GT: *out = tolerant ? x - y > tol : x > y; return true;
    case OP_LE: *out = tolerant ? x - y <= tol : x <= y; return true;
    case OP_GE: *out = tolerant ? x - y >= -tol : x >= y; return true;
    case OP_ADD: *out = x + y; return true;
    case OP_SUB: *out = x - y; return true;
    case OP_MUL: *out = x * y; return true;
    case OP_DIV:
        if (y == 0)
            return false;
        *out = x / y;
        return true;
    // The single operand of a negation arrives as y; x is unused.
    case OP_NOT: *out = (y == 0); return true;
    case OP_POW: *out = pow(x, y); return true;
    case OP_MOD: {
        // The remainder is taken on int32 values, so a fraction or a zero divisor is a failure.
        // INT32_MIN % -1 would overflow, and a remainder by -1 is 0 anyway, hence the separate
        // case.
        int32_t a, b;
        if (!asInt32(x, &a) || !asInt32(y, &b) || b == 0)
            return false;
        *out = (b == -1) ? 0 : a % b;
        return true;
    }
    // Operators that exist for texts alone, such as OP_SEQ or OP_JOIN, fail on two numbers.
    default: return false;
    }
}

// A defined text attribute (kind 2, value 1) counts as its number where it has one.
double numberOf(EvalCtx *ctx, resreq_item_t *item, void *resource)
{
    // An attribute text that is no number falls back to its value 1, so a defined attribute counts
    // as true.
    if (item->kind == RESREQ_KIND_STRING && *item->value == 1.0) {
        int err = 0;
        double v = ctx->getDouble(resource, item->name, &err);
        if (err == 0)
            return v;
    }
    return *item->value;
}

resreq_item_t *doop(EvalCtx *ctx, resreq_item_t *left, resreq_item_t *right, int op, void *resource)
{
    double x = left != nullptr ? numberOf(ctx, left, resource) : 0.0;
    double y = numberOf(ctx, right, resource);
    double out;
    if (!numeric(op, x, y, true, &out))
        return nullptr;
    return result(out);
}

// Applies the operator between left and the elements of right, a comma-separated list or a single
// value. The left side is not split: for a numeric operator a dynamic left has to be one number as
// a whole, or the evaluation fails.
resreq_item_t *doDynamicOp(EvalCtx *ctx, resreq_item_t *left, resreq_item_t *right, int op, void *resource)
{
    if (op == OP_JOIN || op == OP_MATCH || op == OP_IMATCH)
        return nullptr;
    bool textOp = isDynamicStrOp(op);
    const char *leftText = nullptr;
    double x = *left->value;
    int err = 0;
    if (left->kind == RESREQ_KIND_DYNAMIC && *left->value == 1.0) {
        if (textOp) {
            leftText = asString(ctx, left, resource, &err);
            if (err == 0 && leftText == nullptr)
                leftText = "";
        } else {
            x = ctx->getDouble(resource, left->name, &err);
        }
        if (err != 0)
            return nullptr;
    } else if (left->kind == RESREQ_KIND_STRING && *left->value == 0.0) {
        leftText = left->name != nullptr ? left->name : "";
    }

    std::vector<std::string> elements;
    if (right->kind == RESREQ_KIND_DYNAMIC && *right->value == 1.0) {
        const char *text = asString(ctx, right, resource, &err);
        if (err != 0)
            return nullptr;
        elements = split(text != nullptr ? text : "", ',');
    } else if (right->kind == RESREQ_KIND_STRING && *right->value == 0.0) {
        elements.push_back(right->name != nullptr ? right->name : "");
    } else {
        char text[64];
        // A number becomes a one-element list so that the loop below has a single form; it is
        // written with six decimals and read back by atof.
        snprintf(text, sizeof(text), "%f", *right->value);
        elements.push_back(text);
    }

    double out = 0.0;
    // Runs from the last element to the first and stops at the first nonzero result. For a
    // comparison one fitting element is enough: 5 < "3,9" is 1 through 9. For arithmetic that
    // element supplies the value: 10 + "1,2,3" is 13. An empty list gives 0.
    for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
        double r = 0.0;
        if (op == OP_IN) {
            r = leftText != nullptr ? isSubset(leftText, it->c_str()) : 0;
        } else if (textOp) {
            if (leftText != nullptr) {
                int c = strcmp(leftText, it->c_str());
                switch (op) {
                case OP_SEQ: r = c == 0; break;
                case OP_SNE: r = c != 0; break;
                case OP_SLT: r = c < 0; break;
                case OP_SLE: r = c <= 0; break;
                case OP_SGT: r = c > 0; break;
                default: r = c >= 0; break;
                }
            }
        } else if (!numeric(op, x, atof(it->c_str()), false, &r)) {
            // A failing element fails the evaluation unless a later element of the list has
            // already given a result: 10 / "0,5" stops at 5 with 2 and does not reach the 0.
            return nullptr;
        }
        if (r != 0) {
            out = r;
            break;
        }
    }
    return result(out);
}

// First finds the text of both sides, then applies the operator. It also runs when just one side
// is a text, so a number literal is compared by its written form: the text "7.0" does not equal 7.
resreq_item_t *doStrOp(EvalCtx *ctx, resreq_item_t *left, resreq_item_t *right, int op, void *resource)
{
    bool logic = op == OP_OR || op == OP_AND;
    const char *text[2] = {"", ""};
    resreq_item_t *side[2] = {left, right};
    for (int i = 0; i < 2; ++i) {
        resreq_item_t *item = side[i];
        // A computed number has no name and thus no text, which makes the result 0. The logical
        // operators work on the values and can go on without it.
        if (item->name == nullptr) {
            if (!logic)
                return result(0.0);
            continue;
        }
        if (item->flags & RESREQ_LITERAL) {
            text[i] = item->name;
            continue;
        }
        int err = 0;
        const char *s = asString(ctx, item, resource, &err);
        // The resource has no such attribute. A plain word then stands for itself, as LINUX does
        // in type==LINUX, while an undefined variable makes the operator's result 0.
        if (err == 1) {
            if (item->flags & RESREQ_VARIABLE)
                return result(0.0);
            s = item->name;
        } else if (err != 0) {
            return nullptr;
        }
        text[i] = s != nullptr ? s : "";
    }
    // The order is by bytes and not by number: "10" comes before "9".
    int c = strcmp(text[0], text[1]);
    switch (op) {
    case OP_OR: return result(*left->value != 0 || *right->value != 0);
    case OP_AND: return result(*left->value != 0 && *right->value != 0);
    case OP_EQ:
    case OP_ASSIGN:
    case OP_SEQ: return result(c == 0);
    case OP_NE:
    case OP_SNE: return result(c != 0);
    case OP_LT:
    case OP_SLT: return result(c < 0);
    case OP_GT:
    case OP_SGT: return result(c > 0);
    case OP_LE:
    case OP_SLE: return result(c <= 0);
    case OP_GE:
    case OP_SGE: return result(c >= 0);
    case OP_IN: return result(isSubset(text[0], text[1]));
    case OP_DIV: {
        bool v4 = straddr_isIPv4(text[0]) != 0;
        if (!v4 && straddr_isIPv6(text[0]) == 0)
            return result(strstr(text[0], text[1]) != nullptr);
        int prefix = atoi(text[1]);
        char *masked = v4 ? maskedv4ip(text[0], prefix) : maskedv6ip(text[0], prefix);
        if (masked == nullptr)
            return nullptr;
        resreq_item_t *r = result(0.0, masked);
        free(masked);
        return r;
    }
    // Joins with a comma, the separator of subset lists, so the result can be the left side of
    // OP_IN.
    case OP_JOIN: return result(0.0, (std::string(text[0]) + "," + text[1]).c_str());
    case OP_MATCH: return result(do_regex_match(text[0], text[1], 0));
    case OP_IMATCH: return result(do_regex_match(text[0], text[1], 1));
    // Arithmetic such as OP_ADD or OP_MUL has no meaning for texts, so it is logged and fails the
    // evaluation.
    default:
        dak_syslog(4, "%s: Invalid operator <%s> for string resource type", "doStrOp()", opname(op));
        return nullptr;
    }
}

// Runs the queue; false on any failure. Called with resreqLock held.
bool run(EvalCtx *ctx, link_t *queue, void *resource, double *value)
{
    // Holds borrowed pointers: operands belong to the queue, results to memlink. Popping therefore
    // frees nothing.
    std::vector<resreq_item_t *> stack;
    link_t *cursor;
    traverseInit(queue, &cursor);
    while (auto *item = static_cast<resreq_item_t *>(traverseLink(&cursor))) {
        if (isop(item->name) == 0) {
            // Rewrites kind and value inside the parsed queue, so they describe the latest
            // resource the queue was evaluated against.
            ctx->evalSym(item, resource);
            stack.push_back(item);
            continue;
        }
        resreq_item_t *r;
        if (item->opcode == OP_NOT) {
            if (stack.empty())
                return false;
            resreq_item_t *right = stack.back();
            stack.pop_back();
            r = doop(ctx, nullptr, right, item->opcode, resource);
        } else {
            if (stack.size() < 2)
                return false;
            // The right operand was pushed last and comes off first; swapping the two would
            // reverse subtraction and comparisons. For "mem 100 >" with mem at 150, right is 100,
            // left is 150 and the result is 1.
            resreq_item_t *right = stack.back();
            stack.pop_back();
            resreq_item_t *left = stack.back();
            stack.pop_back();
            // The order of the tests matters: a list beside a text must go to the list form, and a
            // text beside a number to the text form.
            if (left->kind == RESREQ_KIND_DYNAMIC || right->kind == RESREQ_KIND_DYNAMIC)
                r = doDynamicOp(ctx, left, right, item->opcode, resource);
            else if (left->kind == RESREQ_KIND_STRING || right->kind == RESREQ_KIND_STRING)
                r = doStrOp(ctx, left, right, item->opcode, resource);
            else
                r = doop(ctx, left, right, item->opcode, resource);
        }
        if (r == nullptr)
            return false;
        stack.push_back(r);
    }
    // A well-formed queue leaves exactly one item; leftovers mean that an operator was missing.
    // The value of a text item is delivered as it stands, so a lone literal text gives 0.
    if (stack.size() != 1)
        return false;
    *value = *stack.back()->value;
    return true;
}

}  // namespace

extern "C" {

// The check for an empty queue comes before the one for the context, so an absent section is true
// even without a context. The value pointer is written on each path and must not be null.
int resreq_evalQ(EvalCtx *ctx, link_t *queue, void *resource, double *value)
{
    if (queue == nullptr || queue->count == 0) {
        *value = 1.0;
        return 0;
    }
    if (ctx == nullptr) {
        *value = RESREQ_EVAL_FAILED;
        return -1;
    }
    // Has to precede lock(), since it creates the mutex that lock() returns.
    opsinit();
    dak_mutex_lock(lock());
    bool ok = run(ctx, queue, resource, value);
    if (!ok)
        *value = RESREQ_EVAL_FAILED;
    // Runs after success and failure alike, and before the unlock because the result list is
    // shared by the whole process. The value was copied out of its item by then.
    emptyMemlink();
    dak_mutex_unlock(lock());
    return ok ? 0 : -1;
}

int do_regex_match(const char *text, const char *pattern, int ignoreCase)
{
    if (text == nullptr || pattern == nullptr)
        return 0;
    UErrorCode status = 0;
    URegularExpression *re =
        uregex_openC_55(pattern, ignoreCase ? KIV_UREGEX_CASE_INSENSITIVE : 0, nullptr, &status);
    if (re == nullptr)
        return 0;
    int matched = 0;
    // ICU reports errors as positive codes and warnings as negative ones, so a warning still
    // allows the match.
    if (status <= 0) {
        size_t len = strlen(text);
        // Leaves room for the terminator, which the length of -1 given to uregex_setText_55 relies
        // on. ICU keeps a pointer to this buffer instead of copying it, so it has to live until
        // the match is done.
        std::vector<UChar> subject(len + 2);
        if (u_uastrncpy_55(subject.data(), text, static_cast<int32_t>(len + 1)) != nullptr) {
            uregex_setText_55(re, subject.data(), -1, &status);
            if (status <= 0 && uregex_matches_55(re, 0, &status) && status <= 0)
                matched = 1;
        }
    }
    uregex_close_55(re);
    return matched;
}

}  // extern "C"
