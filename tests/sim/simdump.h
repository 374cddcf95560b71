// Reading the stand-in's dump in tests: the parsed JSON and look-ups in it.
#pragma once

#include <cJSON.h>

#include <string>

#include "tests/sim/simfixture.h"

namespace kivtest {

struct Json {
    cJSON *root = nullptr;
    explicit Json(const std::string &text) : root(cJSON_Parse(text.c_str())) {}
    ~Json() { cJSON_Delete(root); }
    Json(const Json &) = delete;
    Json &operator=(const Json &) = delete;
};

inline cJSON *get(cJSON *o, const char *key)
{
    return cJSON_GetObjectItemCaseSensitive(o, key);
}

// The element of array whose string member key equals value, or null.
inline cJSON *findByName(cJSON *array, const char *key, const std::string &value)
{
    cJSON *e;
    cJSON_ArrayForEach(e, array)
    {
        cJSON *v = get(e, key);
        if (cJSON_IsString(v) && value == v->valuestring)
            return e;
    }
    return nullptr;
}

// Waits until the stand-in holds client name without a connection.
inline bool waitAbsent(const SimDaemon &sim, const char *name)
{
    return waitFor([&] {
        Json d(sim.ctl({"dump"}));
        cJSON *c = findByName(get(d.root, "clients"), "name", name);
        return c != nullptr && cJSON_IsFalse(get(c, "connected"));
    });
}

}  // namespace kivtest
