// The two types of the security plug-in framework that every channel record holds,
// and the two framework calls that closing a channel makes. Interim: the framework
// proper replaces this header (same names and layouts) together with
// security_interim.cpp.
#pragma once

extern "C" {

// Security context of one exchange; opaque to the channel layer.
typedef struct sec_ctx sec_ctx;

// One entry of a callback list, which ends with the first entry whose id is 0.
// Called as func(id, data, result1, result2); 0 on success.
typedef struct sec_callback {
    int id;
    int (*func)(int id, void *data, void *result1, void *result2);
    void *data;
} sec_callback;

int sec_client_finalize(sec_ctx **ctx);
int sec_server_finalize(sec_ctx **ctx);

}
