// The channel tests' throw-away PKI and TLS server, built into this binary too.
#include "tests/channel/tls_pki.cpp"
