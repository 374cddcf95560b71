// Reading parsed queues back as text in the requirement-language tests.
#pragma once

#include <string>

#include "reqlang/resreq.h"

namespace kivtest {

// The item names of a postfix queue, one blank between them.
inline std::string postfix(link_t *q)
{
    std::string s;
    link_t *cursor;
    traverseInit(q, &cursor);
    while (auto *item = static_cast<resreq_item_t *>(traverseLink(&cursor))) {
        if (!s.empty())
            s += ' ';
        s += item->name;
    }
    return s;
}

// Frees a parsed requirement at the end of a scope.
struct ParsedReq {
    explicit ParsedReq(const char *text) : req(kiv_parseresreq(text)) {}
    ~ParsedReq() { kiv_freeresreq(&req); }
    ParsedReq(const ParsedReq &) = delete;
    ParsedReq &operator=(const ParsedReq &) = delete;
    resreq_t *req;
};

}  // namespace kivtest
