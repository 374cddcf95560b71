/*
 * Parses a configuration file into a tree of condition nodes and line blocks, then walks that tree
 * to hand out the lines of the chosen branches. vq_getconf drives the parse: readTree takes lines,
 * places nodes through linkNode, resolves macro names on the way and registers conditions with
 * addCond. The finished handle carries the tree, the condition values and a walk position with its
 * own stack. nextConfLine advances that position and asks checkCond for a branch on entering a
 * condition node, so values must be set before the first line is read. A node's state field serves
 * both phases with different meanings.
 */
#include "baselib/condconf.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "baselib/baselog.h"
#include "baselib/conflines.h"
#include "baselib/confmsg.h"
#include "baselib/confwords.h"
#include "baselib/os/i18n.h"
#include "baselib/vqerrno.h"

namespace {

using kiv::confMsg;
using kiv::genericMsg;
using kiv::isConfSpace;

constexpr char kName[] = "vq_getconf";

// The stacks of the read in progress: the #if nodes still open, and for each the node
// whose branch is being filled (the #if node or its latest #elif).
nodeStack *blockStack = nullptr;
// Has the same depth as blockStack between directives. The tops are the same node until an #elif
// replaces the one here, while blockStack keeps the #if node that #endif has to close.
nodeStack *ptrStack = nullptr;

// Logs the failed call and sets vqerrno to 23. It returns nothing, so callers join it to their own
// failure value with a comma, as in "return noMemory(...), false".
void noMemory(const char *call, size_t size)
{
    vq_syslog(3, genericMsg(8, "%s: %s(%d) failed."), kName, call, static_cast<int>(size));
    vqerrno = 23;
}

// Macros of one read, each name with its condition already resolved.
struct Macros {
    // Only the first count slots of both arrays are filled; the destructor frees just those.
    int count = 0;
    int capacity = 0;
    char **names = nullptr;
    char **conds = nullptr;

    // Runs on every way out of readTree. The tree and the handle hold their own copies of the
    // resolved names, so nothing points into this table afterwards.
    ~Macros()
    {
        for (int i = 0; i < count; i++) {
            free(names[i]);
            free(conds[i]);
        }
        free(names);
        free(conds);
    }
    // Returns the condition behind a macro, or the argument itself when it is no macro. The result
    // is borrowed from the table or from the caller. One lookup is enough because define stores
    // conditions already resolved.
    const char *resolve(const char *cond) const
    {
        for (int i = 0; i < count; i++) {
            if (strcmp(names[i], cond) == 0)
                return conds[i];
        }
        return cond;
    }
    // A macro defined twice keeps its first condition. False when memory ran out.
    bool define(const char *name, const char *cond)
    {
        for (int i = 0; i < count; i++) {
            if (strcmp(names[i], name) == 0)
                return true;
        }
        if (count == capacity) {
            // Capacity goes 5, 10, 20 and so on. Each array pointer is stored as soon as its
            // realloc succeeds, and capacity is raised only after both, so a failure on the second
            // array leaves a table that can still be freed.
            int grown = capacity == 0 ? 5 : capacity * 2;
            size_t size = sizeof(char *) * static_cast<size_t>(grown);
            char **n = static_cast<char **>(realloc(names, size));
            if (n == nullptr)
                return noMemory("realloc", size), false;
            names = n;
            char **c = static_cast<char **>(realloc(conds, size));
            if (c == nullptr)
                return noMemory("realloc", size), false;
            conds = c;
            capacity = grown;
        }
        char *nameCopy = strdup(name);
        // Resolving here flattens chains: after "#define A x", "#define B A" stores x for B. In
        // the reverse order B keeps the text A, since A was not yet a macro.
        char *condCopy = strdup(resolve(cond));
        if (nameCopy == nullptr || condCopy == nullptr) {
            free(nameCopy);
            free(condCopy);
            return noMemory("malloc", strlen(name) + strlen(cond) + 2), false;
        }
        names[count] = nameCopy;
        conds[count] = condCopy;
        count++;
        return true;
    }
};

enum class Directive { None, Define, If, Elif, Else, Endif };

// The whole word must match, in either letter case: "#IF" is a directive, while "#ifdef" or a "#"
// standing apart from its word is an ordinary line.
Directive directiveOf(const char *word)
{
    if (word[0] != '#')
        return Directive::None;
    static const struct {
        const char *name;
        Directive d;
    } table[] = {{"define", Directive::Define}, {"if", Directive::If}, {"elif", Directive::Elif},
                 {"else", Directive::Else},     {"endif", Directive::Endif}};
    for (const auto &row : table) {
        if (strcasecmp(word + 1, row.name) == 0)
            return row.d;
    }
    return Directive::None;
}

const char *skipBlanks(const char *p)
{
    while (isConfSpace(static_cast<unsigned char>(*p)))
        p++;
    return p;
}

const char *skipWord(const char *p)
{
    while (*p != '\0' && !isConfSpace(static_cast<unsigned char>(*p)))
        p++;
    return p;
}

// The condition text from p on: cut at its first "#", trailing white space removed.
std::string conditionAt(const char *p)
{
    // Inner blanks survive, so "  A B  # note" gives "A B". An empty result means the condition is
    // missing, which the callers report as a syntax error.
    std::string cond(skipBlanks(p));
    size_t hash = cond.find('#');
    if (hash != std::string::npos)
        cond.resize(hash);
    while (!cond.empty() && isConfSpace(static_cast<unsigned char>(cond.back())))
        cond.pop_back();
    return cond;
}

// Copies the text, since the reader's line is only borrowed. lineCount goes up after the copy
// succeeds, so freeNode never meets an unfilled slot.
bool appendLine(condNode *block, const char *text)
{
    size_t size = sizeof(char *) * static_cast<size_t>(block->lineCount + 1);
    char **grown = static_cast<char **>(realloc(block->lines, size));
    if (grown == nullptr)
        return noMemory("realloc", size), false;
    block->lines = grown;
    if ((block->lines[block->lineCount] = strdup(text)) == nullptr)
        return noMemory("malloc", strlen(text) + 1), false;
    block->lineCount++;
    return true;
}

// Reads the file into a tree whose root is set in *root; false on any error (logged),
// the partial tree then still reachable from *root.
bool readTree(FILE *file, const char *path, condConf *handle, condNode **root)
{
    // prev is the node the next one is attached to. It has to follow each directive exactly,
    // because linkNode picks the slot from prev's condition and state alone.
    Macros macros;
    condNode *prev = nullptr;
    condNode *block = nullptr;  // the line block being filled, until a directive
    int lineNum = 0;
    // Attaches a new node after the previous one (the first node is the root).
    auto attach = [&](condNode *node) {
        if (prev == nullptr) {
            *root = node;
            return true;
        }
        if (linkNode(prev, node) == 1)
            return true;
        // A refused node is not in the tree, so it is freed here; once attached, a node is
        // released through the root.
        freeNode(node);
        return false;
    };
    // Builds a condition node under its resolved name and registers that name in the handle, so
    // macro names never show up among the conditions. Registration comes before attaching, so a
    // failure there can free the node without leaving a dangling link in the tree. The caller must
    // move prev to the result.
    auto newCondNode = [&](const std::string &cond) -> condNode * {
        const char *resolved = macros.resolve(cond.c_str());
        condNode *node = newNode();
        if (node == nullptr || (node->cond = strdup(resolved)) == nullptr) {
            freeNode(node);
            noMemory("malloc", sizeof(condNode));
            return nullptr;
        }
        if (addCond(handle, resolved) != 1) {
            freeNode(node);
            vqerrno = 23;
            return nullptr;
        }
        if (!attach(node))
            return nullptr;
        return node;
    };

    for (;;) {
        const char *line = getNextLineD_(file, &lineNum, 0);
        if (line == nullptr) {
            // Null stands for both end of input and lack of memory; vqerrno tells them apart,
            // which is why vq_getconf clears it before the read.
            if (vqerrno == 23)
                return false;
            break;
        }
        const char *first = skipBlanks(line);
        std::string word(first, skipWord(first));
        Directive d = directiveOf(word.c_str());
        if (d == Directive::None) {
            // The first ordinary line after a directive opens a new block. Further lines join it
            // without touching prev.
            if (block == nullptr) {
                if ((block = newNode()) == nullptr)
                    return noMemory("malloc", sizeof(condNode)), false;
                block->firstLine = lineNum;
                if (!attach(block))
                    return false;
                prev = block;
            }
            if (!appendLine(block, line))
                return false;
            continue;
        }
        block = nullptr;
        const char *rest = skipWord(first);
        switch (d) {
        case Directive::Define: {
            const char *macro = skipBlanks(rest);
            if (*macro == '\0') {
                vq_syslog(3, "%s: %s(%d): %s.", kName, path, lineNum,
                          confMsg(6002, "Both macro and condition name expected after #define"));
                return false;
            }
            const char *macroEnd = skipWord(macro);
            std::string cond = conditionAt(macroEnd);
            if (cond.empty()) {
                vq_syslog(3, "vq_getconf: %s(%d): %s", path, lineNum,
                          confMsg(6003, "Both macro and condition name expected after #define."));
                return false;
            }
            if (!macros.define(std::string(macro, macroEnd).c_str(), cond.c_str()))
                return false;
            break;
        }
        case Directive::If: {
            std::string cond = conditionAt(rest);
            if (cond.empty()) {
                vq_syslog(3, "vq_getconf: %s(%d): %s.", path, lineNum,
                          confMsg(6004, "Condition name expected after #if."));
                return false;
            }
            condNode *node = newCondNode(cond);
            if (node == nullptr)
                return false;
            prev = node;
            // The node is already in the tree, so a failed push leaves it to be freed with the
            // root.
            if (pushStack(blockStack, node) != 0 || pushStack(ptrStack, node) != 0)
                return vqerrno = 23, false;
            break;
        }
        case Directive::Elif: {
            // top is null when no block is open; the test of blockStack comes first and keeps it
            // from being dereferenced.
            condNode *top = ptrStack->top >= 0 ? ptrStack->nodes[ptrStack->top] : nullptr;
            // After #else the lines would escape the block: refused as an if-less elif.
            if (blockStack->top < 0 || top->state == 1) {
                vq_syslog(3, confMsg(6007, "vq_getconf: %s(%d): If-less elif."), path, lineNum);
                return false;
            }
            std::string cond = conditionAt(rest);
            if (cond.empty()) {
                vq_syslog(3, "vq_getconf: %s(%d): %s.", path, lineNum,
                          confMsg(6005, "Condition name expected after #elif."));
                return false;
            }
            // The #elif node takes over as the branch being filled and hangs in the else-branch of
            // the one before. State 1 must be set before the node is attached: with an #if that
            // has no lines, linkNode would otherwise take the empty then-branch.
            popStack(ptrStack);
            top->state = 1;
            prev = top;
            condNode *node = newCondNode(cond);
            if (node == nullptr)
                return false;
            prev = node;
            if (pushStack(ptrStack, node) != 0)
                return vqerrno = 23, false;
            break;
        }
        case Directive::Else: {
            condNode *top = ptrStack->top >= 0 ? ptrStack->nodes[ptrStack->top] : nullptr;
            // A second #else in one block is refused the same way.
            if (blockStack->top < 0 || top->state == 1) {
                vq_syslog(3, confMsg(6008, "vq_getconf: %s(%d): If-less else."), path, lineNum);
                return false;
            }
            // State 1 steers the next node into the else-branch, even when nothing stood in the
            // then-branch, and makes a later #elif or #else in this block fail the check above.
            top->state = 1;
            prev = top;
            break;
        }
        case Directive::Endif: {
            if (blockStack->top < 0) {
                vq_syslog(3, confMsg(6009, "vq_getconf: %s(%d): If-less endif."), path, lineNum);
                return false;
            }
            // The #if node is closed, not the latest #elif, because what follows the whole block
            // belongs in the #if node's next. State 2 makes linkNode pass over the branches;
            // without it, lines after an #if that has no #else would land in its else-branch.
            condNode *node = popStack(blockStack);
            popStack(ptrStack);
            node->state = 2;
            prev = node;
            break;
        }
        case Directive::None:
            break;
        }
    }
    // lineNum is here the count reached at the end of input, not the line of the open #if.
    if (blockStack->top >= 0) {
        vq_syslog(3, "vq_getconf: %s(%d): %s endif.", path, lineNum, confMsg(6006, "Missing"));
        return false;
    }
    return true;
}

bool isEmptyLine(const char *s)
{
    return *skipBlanks(s) == '\0';
}

// The joined line of the switch-on reader: grows as needed, kept between calls.
std::string cookedLine;

// Appends one stored line, cooked; true when it ends in a continuation.
bool cookPart(const char *text)
{
    // Appends to cookedLine and leaves clearing to the caller, so the parts of a continued line
    // build up there. A "#" ends the part, and a backslash as its last character asks for the next
    // one.
    const char *p = text;
    while (*p != '\0' && *p != '#') {
        if (*p == '\\') {
            if (p[1] == '\0')
                return true;
            if (isConfSpace(static_cast<unsigned char>(p[1]))) {
                p += 2;
                continue;
            }
            cookedLine += '\\';
            p++;
            continue;
        }
        // Both bytes go over together, because the second byte of a Shift_JIS character can have
        // the value of a backslash and would be misread as one.
        if (isSHIFT_JIS(p)) {
            cookedLine.append(p, 2);
            p += 2;
            continue;
        }
        cookedLine += isConfSpace(static_cast<unsigned char>(*p)) ? ' ' : *p;
        p++;
    }
    // Trims the joined text, not just this part: "ab \" followed by "  # note" gives "ab". Leading
    // blanks stay, and a part that ends in a continuation returns before this point with its
    // blanks kept.
    while (!cookedLine.empty() && cookedLine.back() == ' ')
        cookedLine.pop_back();
    return false;
}

}  // namespace

extern "C" {

condNode *newNode(void)
{
    return static_cast<condNode *>(calloc(1, sizeof(condNode)));
}

// top must be set to -1 by hand, since the zero from calloc would mean one node is stored. The
// capacity has to match the number of slots allocated.
nodeStack *initStack(void)
{
    auto *stack = static_cast<nodeStack *>(calloc(1, sizeof(nodeStack)));
    if (stack == nullptr)
        return nullptr;
    stack->nodes = static_cast<condNode **>(calloc(5, sizeof(condNode *)));
    if (stack->nodes == nullptr) {
        free(stack);
        return nullptr;
    }
    stack->top = -1;
    stack->capacity = 5;
    return stack;
}

int pushStack(nodeStack *stack, condNode *node)
{
    if (stack == nullptr || node == nullptr)
        return -1;
    // With capacity 5 and top 4 the array doubles to 10 before the store. A failed realloc leaves
    // the stack as it was.
    if (stack->top + 1 >= stack->capacity) {
        size_t size = sizeof(condNode *) * static_cast<size_t>(stack->capacity) * 2;
        auto *grown = static_cast<condNode **>(realloc(stack->nodes, size));
        if (grown == nullptr) {
            vq_syslog(3, genericMsg(1, "%s: %s() failed."), "pushStack", "malloc");
            return -1;
        }
        stack->nodes = grown;
        stack->capacity *= 2;
    }
    stack->nodes[++stack->top] = node;
    return 0;
}

condNode *popStack(nodeStack *stack)
{
    if (stack == nullptr || stack->top < 0)
        return nullptr;
    return stack->nodes[stack->top--];
}

// Releases the array only; the nodes belong to the tree.
void freeStack(nodeStack *stack)
{
    if (stack == nullptr)
        return;
    free(stack->nodes);
    free(stack);
}

int addCond(condConf *handle, const char *name)
{
    if (handle == nullptr || name == nullptr)
        return 0;
    // A condition used in several blocks is listed once, so one value set by the caller governs
    // all of them.
    for (int i = 0; i < handle->nConds; i++) {
        if (strcmp(handle->condNames[i], name) == 0)
            return 1;
    }
    size_t n = static_cast<size_t>(handle->nConds) + 1;
    auto *names = static_cast<char **>(realloc(handle->condNames, n * sizeof(char *)));
    if (names == nullptr)
        return noMemory("realloc", n * sizeof(char *)), 0;
    // The names array is stored at once, as realloc may have moved it. nConds goes up last, so
    // after a later failure the handle still describes only complete entries.
    handle->condNames = names;
    auto *values = static_cast<int *>(realloc(handle->condValues, n * sizeof(int)));
    if (values == nullptr)
        return noMemory("realloc", n * sizeof(int)), 0;
    handle->condValues = values;
    if ((names[handle->nConds] = strdup(name)) == nullptr)
        return noMemory("malloc", strlen(name) + 1), 0;
    values[handle->nConds] = 0;
    handle->nConds++;
    return 1;
}

int checkCond(condConf *handle, const char *name)
{
    if (handle == nullptr || name == nullptr)
        return 0;
    for (int i = 0; i < handle->nConds; i++) {
        if (strcmp(handle->condNames[i], name) == 0)
            return handle->condValues[i] != 0 ? 1 : 0;
    }
    return 0;
}

int linkNode(condNode *previous, condNode *node)
{
    if (previous == nullptr || node == nullptr)
        return 0;
    // State 0 with an empty then-branch takes the node there, state 1 sends it to the else-branch,
    // and state 2 falls through to next. The caller keeps ownership of the node when 0 is
    // returned.
    if (previous->cond != nullptr && previous->state != 2) {
        if (previous->state != 1 && previous->thenBranch == nullptr) {
            previous->thenBranch = node;
            return 1;
        }
        if (previous->elseBranch == nullptr) {
            previous->elseBranch = node;
            return 1;
        }
    }
    if (previous->next != nullptr)
        return 0;
    previous->next = node;
    return 1;
}

// Branches recurse (as deep as the blocks nest); the successor chain, which grows with
// the length of the file, is walked in a loop.
void freeNode(condNode *node)
{
    while (node != nullptr) {
        // The successor is read before the node is freed. Each #elif sits in the else-branch of
        // the one before, so a long #elif chain deepens the recursion too.
        condNode *next = node->next;
        freeNode(node->thenBranch);
        freeNode(node->elseBranch);
        free(node->cond);
        for (int i = 0; i < node->lineCount; i++)
            free(node->lines[i]);
        free(node->lines);
        free(node->fileName);
        free(node);
        node = next;
    }
}

condConf *vq_getconf(const char *path)
{
    if (path == nullptr) {
        vq_syslog(3, "%s: %s.", kName, confMsg(6000, "Null filename"));
        vqerrno = 80;
        return nullptr;
    }
    // Cleared so that a null result with vqerrno still 0 means a syntax error, and so that
    // readTree does not take an old 23 for a memory failure.
    vqerrno = 0;
    auto *handle = static_cast<condConf *>(calloc(1, sizeof(condConf)));
    blockStack = initStack();
    ptrStack = initStack();
    condNode *root = nullptr;
    FILE *file = nullptr;
    bool ok = false;
    if (handle == nullptr || blockStack == nullptr || ptrStack == nullptr) {
        vq_syslog(3, genericMsg(9, "%s: %s(%d) failed, %m."), kName, "malloc",
                  static_cast<int>(sizeof(condConf)));
        vqerrno = 23;
    } else if ((file = fopen(path, "r")) == nullptr) {
        vq_syslog(3, "%s: %s <%s>.", kName, confMsg(6001, "Can't open configuration file"), path);
        vqerrno = 80;
    } else if (readTree(file, path, handle, &root)) {
        auto *pos = static_cast<condConfPos *>(calloc(1, sizeof(condConfPos)));
        char *name = strdup(path);
        nodeStack *walk = initStack();
        if (pos == nullptr || name == nullptr || walk == nullptr) {
            free(pos);
            free(name);
            freeStack(walk);
            noMemory("malloc", sizeof(condConfPos));
        } else {
            *pos = condConfPos{root, name, root, 0, walk};
            // The handle takes over the tree only here, when nothing can fail any more. On the
            // failure path pos is still null, so freeing root and then the handle releases each
            // node once.
            handle->pos = pos;
            ok = true;
        }
    }
    if (file != nullptr)
        fclose(file);
    freeStack(blockStack);
    freeStack(ptrStack);
    blockStack = ptrStack = nullptr;
    if (ok)
        return handle;
    freeNode(root);
    vq_freeconf(handle);
    return nullptr;
}

void vq_freeconf(condConf *handle)
{
    if (handle == nullptr)
        return;
    if (handle->pos != nullptr) {
        // Starts from root, as current may be anywhere in the tree or null after the last line.
        // Lines handed out with the switch off point into this tree and end with it.
        freeNode(handle->pos->root);
        free(handle->pos->fileName);
        freeStack(handle->pos->stack);
        free(handle->pos);
    }
    for (int i = 0; i < handle->nConds; i++)
        free(handle->condNames[i]);
    free(handle->condNames);
    free(handle->condValues);
    free(handle);
}

// Walks depth first and resumes where the last call stopped. Take "#if A", x, "#elif B", y,
// "#endif", z with only B true: A is entered and leads to its else-branch B, B is entered and
// yields y; then B is left, A is left, and A's next yields z.
char *nextConfLine(condConf *handle, int *lineNum)
{
    if (handle == nullptr || handle->pos == nullptr)
        return nullptr;
    condConfPos *pos = handle->pos;
    condNode *node = pos->current;
    if (node == nullptr)
        return nullptr;
    for (;;) {
        if (node == nullptr) {
            // The successor chain ended: go back to the condition node around it, which
            // is then left.
            node = popStack(pos->stack);
            // Popping and pushing back is a peek at the top. The pop has just freed a slot, so the
            // push needs no growth. An empty stack means the outermost chain has ended, and the
            // null current makes later calls return null at once.
            if (node == nullptr || pushStack(pos->stack, node) != 0) {
                pos->current = nullptr;
                return nullptr;
            }
            continue;
        }
        if (node->cond == nullptr) {
            if (pos->lineIndex < node->lineCount) {
                pos->current = node;
                if (lineNum != nullptr)
                    *lineNum = node->firstLine + pos->lineIndex;
                return node->lines[pos->lineIndex++];
            }
        } else if (node->state != 3) {
            if (pushStack(pos->stack, node) != 0) {
                pos->current = nullptr;
                return nullptr;
            }
            node->state = 3;
            // The condition's value is read at this moment, so a later change affects only nodes
            // not yet entered. A missing branch gives null, and the next turn comes back to this
            // node through the stack.
            node = checkCond(handle, node->cond) ? node->thenBranch : node->elseBranch;
            pos->lineIndex = 0;
            continue;
        } else {
            // Meeting state 3 again means the branch is finished, and this node is the one just
            // put back on the stack. It is removed before going on to its successor.
            popStack(pos->stack);
            node->state = 0;
        }
        node = node->next;
        pos->lineIndex = 0;
    }
}

char *getNextLineC_conf(condConf *handle, int *lineNum, int sw)
{
    if (handle == nullptr)
        return nullptr;
    int ignored = 0;
    int *counter = lineNum != nullptr ? lineNum : &ignored;
    if (sw == 0) {
        // Only blank lines are dropped here; a comment line such as "# note" is returned.
        for (;;) {
            char *line = nextConfLine(handle, counter);
            if (line == nullptr || !isEmptyLine(line))
                return line;
        }
    }
    // Clearing ends the life of the text returned by the previous call, whichever handle it came
    // from.
    cookedLine.clear();
    for (;;) {
        const char *part = nextConfLine(handle, counter);
        if (part == nullptr) {
            // A continued part collected when the lines end is handed out, as the line
            // readers do at the end of their input.
            if (cookedLine.empty())
                return nullptr;
            return cookedLine.data();
        }
        // A continued part loops without being returned, and the counter is overwritten by each
        // part read. A line that cooks down to nothing, such as a lone comment, is passed over
        // below.
        if (cookPart(part))
            continue;
        if (!cookedLine.empty())
            return cookedLine.data();
    }
}

char *getNextLine_conf(condConf *handle, int sw)
{
    int counter = 0;
    return getNextLineC_conf(handle, &counter, sw);
}

}
