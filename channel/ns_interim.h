// Interim: the two name-service look-ups the channel layer needs until the name
// service's forward and reverse look-ups are in this tree. Same prototypes as the
// real ones; delete this header and ns_interim.cpp when they arrive.
#pragma once

#include <sys/socket.h>

extern "C" {

// The own host name (process-wide text, not to be freed), or null.
char *vq_getmyhostname2(void);

// The host name of a socket address in buf (cut to len - 1), or null.
char *ns_getHostNameBySockaddr_(const struct sockaddr *sa, char *buf, int len);

}
