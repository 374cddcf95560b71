// The load-information client's process-wide state, shared by its request core and
// its two transports (not exported).
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

#include "baselib/zov/zovrec.h"

namespace kiv::zov {

struct State {
    int chans[4] = {-1, -1, -1, -1};
    struct sockaddr_storage ids[4] = {};
    int family = -1;
    bool firstCall = true;
    int connTimeout = 5;   // seconds
    int recvTimeout = 20;  // seconds
    int inCall = 0;
    int masterKnown = 0;
    int retries = -1;
    int udpOptimize = 0;
    int enforceMulticast = 0;
    int zovMode = 0;
    char *masterList = nullptr;
    char *hostName = nullptr;    // last host reached over TCP
    char *masterName = nullptr;  // last master reached over TCP
    char *keptHost = nullptr;    // last named host of a UDP request
};

extern State st;

// The process-wide master record filled by wrong-master replies and request 5.
extern masterInfo masterRec;

inline struct sockaddr *slot(int i)
{
    return reinterpret_cast<struct sockaddr *>(&st.ids[i]);
}

// The addresses one UDP request has been sent to; a datagram from any other sender
// is not its reply.
struct Destinations {
    std::vector<struct sockaddr_storage> addrs;
    void add(const struct sockaddr *sa);
    bool has(const struct sockaddr *sa) const;
};

// Closes a slot's channel when open and marks it -1.
void closeSlot(int i);

// The first address of a host name (the cache bypassed when fresh), copied into the
// slot keeping the slot's port; false when the name does not resolve.
bool resolveInto(const char *name, int slotIndex, bool fresh);

// Copies an address into a slot keeping the slot's port (or the port given, >= 0).
void setSlotAddr(int slotIndex, const struct sockaddr *sa, int port = -1);

// The option is "y" ignoring case.
bool isYes(const char *value);

// The port from the port and debug keys, or -1 with vqerrno 26; proto "udp"/"tcp".
int zovPort(const char *proto);

// Logged when logclass has LC_TRACE or LC_COMM.
bool traceComm();

}  // namespace kiv::zov
