// The service-director plug-in interface: the records and tables that pass between
// the controller and a plug-in library. Binding for plug-ins built elsewhere: the
// layouts, the entry point's name and the result codes do not change.
#pragma once

#include <cstddef>

extern "C" {

// One change of a service's published locations; it belongs to the controller and a
// plug-in keeps no pointer into it after the call.
typedef struct yod_update_request {
    char *serviceName;
    int addressCount;
    char **addresses;  // textual IP addresses without port
    int operation;     // 1 add, 0 withdraw (0 without addresses: withdraw all)
    void *reserved;    // always zero
} yod_update_request;

// The process's allocator, so that blocks may change hands.
typedef struct yod_plugin_utils {
    void *(*calloc)(size_t count, size_t size);
    void *(*malloc)(size_t size);
    void (*free)(void *block);
    void *(*realloc)(void *block, size_t size);
    char *(*strdup)(const char *text);
} yod_plugin_utils;

// What a plug-in fills in; startup, shutdown and update_service are required.
typedef struct yod_plugin_ops {
    void *data;  // freed by the host through the utility table's free
    int (*finalize)(void);
    int (*startup)(const char *host);
    int (*shutdown)(const char *host);
    int (*update_service)(yod_update_request *request);
    int (*query_service)(void *a, void *b);
} yod_plugin_ops;

// The entry point every plug-in exports under the name yod_plugin_initialize;
// parameterFilePath is null when the plug-in has no parameter file. 0 on success.
typedef int (*yod_plugin_initialize_fn)(yod_plugin_utils *utils, const char *parameterFilePath,
                                        yod_plugin_ops *ops);

}  // extern "C"
