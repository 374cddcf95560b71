// Message header and XDR codecs of the master daemon's protocol (also used by the
// channel layer and the controller's client protocol).
#pragma once

extern "C" {

// The 28-byte header in front of every message: seven XDR ints in this order.
struct header {
    int version;    // always 12 on what this side sends
    int operation;  // request, reply (request + 1) or pushed-event code
    int length;     // body bytes after the header
    int reserved1;  // sent as 0
    int status;     // reply status or error code
    int flags;      // sent as 0; nested-record context flags while a body is coded
    int reserved2;  // sent as 0
};

#define DAK_HEADER_LEN 28
#define DAK_PROTOCOL_VERSION 12

}
