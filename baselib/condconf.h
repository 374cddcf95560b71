// The conditional configuration reader: a file whose lines may stand in blocks chosen
// by "#if", "#elif", "#else" and "#endif" on plain condition names ("#define" gives a
// macro name to a condition). vq_getconf reads the whole file into a tree and lists
// every condition, all false; the caller sets the values it wants in the handle and
// then reads the lines of the chosen blocks in file order, once (there is no rewind).
//
// Not reentrant: reading uses two file-static stacks and the line readers' buffers, and
// a line handed out with the switch on lives in one static buffer for every handle.
#pragma once

extern "C" {

// A node of the tree: a condition node (condition set, no lines) or a block of lines.
typedef struct condNode {
    struct condNode *thenBranch;  // first node under #if / #elif
    struct condNode *elseBranch;  // the following #elif node, or the first under #else
    struct condNode *next;        // the node after this one (after #endif)
    char *cond;                   // owned; null for a line block
    int firstLine;                // file line number of the block's first line
    int lineCount;
    char **lines;                 // owned array of owned texts
    // Reading: 0 open, 1 #else (or a following #elif) seen, 2 #endif seen.
    // Walking: 3 entered, back to 0 when left.
    unsigned char state;
    char *fileName;               // owned; when set, named in messages instead of the file's
} condNode;

typedef struct nodeStack {
    int top;          // -1 when empty
    int capacity;
    condNode **nodes; // owned array; the nodes are not
} nodeStack;

typedef struct condConfPos {
    condNode *root;     // null for a file without lines
    char *fileName;     // owned copy of the path read
    condNode *current;
    int lineIndex;      // next line of the current block
    nodeStack *stack;   // condition nodes entered and not yet left
} condConfPos;

typedef struct condConf {
    condConfPos *pos;
    int nConds;
    char **condNames;   // owned; every condition of the file in order of first use
    int *condValues;    // 0 after reading; the caller sets the ones that hold
} condConf;

// A new handle, or null: vqerrno 80 for a null path or a file that cannot be opened, 23
// when memory runs out, 0 for a syntax error (logged).
condConf *vq_getconf(const char *path);
void vq_freeconf(condConf *handle);
// Next line of the chosen blocks, or null at the end (or for a null handle). With the
// switch on, comments are cut, continued lines joined and white space made blanks, in
// a static buffer; with it off, the stored lines come back as they stand. Empty lines
// are skipped. The counter receives the file line number (of the last part joined).
char *getNextLineC_conf(condConf *handle, int *lineNum, int sw);
char *getNextLine_conf(condConf *handle, int sw);

condNode *newNode(void);
nodeStack *initStack(void);
// 0, or -1 for a null stack or node or when the array cannot grow.
int pushStack(nodeStack *stack, condNode *node);
condNode *popStack(nodeStack *stack);
void freeStack(nodeStack *stack);
// 1 when the name is listed (added false when new), 0 when memory ran out or an
// argument is null.
int addCond(condConf *handle, const char *name);
// 1 when the name is listed with a value other than 0.
int checkCond(condConf *handle, const char *name);
// Attaches the new node after the previous one: as the then-branch or else-branch of an
// open condition node, else as the successor; 0 when the place is taken.
int linkNode(condNode *previous, condNode *node);
// Releases the node with its branches and successors.
void freeNode(condNode *node);
// Next stored line of the chosen blocks with its line number; null at the end.
char *nextConfLine(condConf *handle, int *lineNum);

}
