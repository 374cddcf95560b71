// A scripted master that answers a fixed list of exchanges in order and keeps the
// requests it received, for tests of the request wrappers.
#pragma once

#include <string>
#include <vector>

#include "tests/client/peer.h"

namespace clienttest {

// A literal where a wire record wants a writable string (the record only borrows it).
inline char *cstr(const char *s)
{
    return const_cast<char *>(s);
}

// One request the scripted master expects and the reply it gives.
struct Exchange {
    int op;
    int replyOp;
    int status;
    std::string reply;
};

// A master that answers the exchanges in order and keeps what it received.
struct Scripted {
    Session s;
    std::vector<Message> got;
    dak_handle_t *h = nullptr;

    explicit Scripted(std::vector<Exchange> script)
    {
        h = s.open([this, script = std::move(script)](Conn &c) {
            for (const Exchange &e : script) {
                got.push_back(c.expect(e.op));
                c.send(e.replyOp, e.status, e.reply);
            }
            c.closedByClient();
        });
    }
    // The requests received, once the client has closed the connection.
    const std::vector<Message> &requests()
    {
        dak_close(h);
        s.h = nullptr;
        s.finish();
        return got;
    }
};

}  // namespace clienttest
