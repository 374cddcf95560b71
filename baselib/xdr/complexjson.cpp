// A record graph described by field tables as a JSON tree: records become objects
// keyed by field name, arrays JSON arrays, numbers of every kind doubles. A block met
// again (a shared pointer, a cycle) adds nothing unless the new field shows more of
// it, as the binary coding carries a block as large as its largest reference.
#include <cJSON.h>

#include <climits>
#include <cstdlib>

#include "baselib/xdr/complex.h"
#include "baselib/xdr/complexwalk.h"

using namespace kiv::cplx;

namespace {

constexpr int kTabSize = 13;
// Nesting beyond this fails the conversion rather than the stack.
constexpr int kMaxDepth = 1000;

// Adds item under key to *obj, making the object on its first member. The item is
// deleted when it cannot be added.
bool addJsonField(cJSON **obj, const char *key, cJSON *item)
{
    if (*obj == nullptr)
        *obj = cJSON_CreateObject();
    if (*obj == nullptr || key == nullptr || !cJSON_AddItemToObject(*obj, key, item)) {
        cJSON_Delete(item);
        return false;
    }
    return true;
}

bool addToArray(cJSON **arr, cJSON *item)
{
    if (*arr == nullptr)
        *arr = cJSON_CreateArray();
    if (*arr == nullptr || !cJSON_AddItemToArray(*arr, item)) {
        cJSON_Delete(item);
        return false;
    }
    return true;
}

// The largest view of a block converted so far: its element type and count.
struct SeenBlock {
    BlockType type;
    int count;
};

struct JsonWalk {
    h_tab_t seen{};

    JsonWalk() { h_initTab_(&seen, kTabSize); }
    ~JsonWalk() { h_delTab_(&seen); }

    // True when the block is to be converted under this field: the first time it is
    // met, or when the field shows more elements of it as the same type than any
    // field before (an array first met through a single pointer). An exact or
    // smaller repeat adds nothing, which also ends every cycle: each return to a
    // block must name more of it. The root stays one record, and a block met as
    // another type keeps its first, as in the binary coding.
    bool visit(const void *p, BlockType type, int count, bool &failed)
    {
        char key[40];
        addrKey(key, sizeof(key), p);
        int isNew = 0;
        h_ent_t *e = h_addEnt_(&seen, key, &isNew);
        if (e == nullptr) {
            failed = true;
            return false;
        }
        auto *s = static_cast<SeenBlock *>(e->data);
        if (!isNew) {
            if (s == nullptr || s->type.sinfo != type.sinfo || s->type.prim != type.prim
                || count <= s->count)
                return false;
            s->count = count;
            return true;
        }
        s = static_cast<SeenBlock *>(std::calloc(1, sizeof(SeenBlock)));
        if (s == nullptr) {
            failed = true;
            return false;
        }
        *s = SeenBlock{type, count};
        e->data = s;
        return true;
    }

    // The JSON members of one record element go into *obj (made on the first one).
    bool record(cJSON **obj, const char *elem, const STRUCTINFO *sinfo, int depth)
    {
        if (depth > kMaxDepth)
            return false;
        for (const STRUCTINFO *row = sinfo; row->fieldType != FIELDTYPE_END; row++) {
            const char *field = elem + row->offset;
            if (row->fieldType == FIELDTYPE_ELEM) {
                if (row->prim == nullptr || row->prim->tojson == nullptr)
                    continue;
                cJSON *v = row->prim->tojson(field);
                if (v != nullptr && !addJsonField(obj, row->fieldName, v))
                    return false;
                continue;
            }
            if (!isPointerRow(row))
                continue;
            void *p = pointerAt(elem, row);
            if (p == nullptr)
                continue;
            int count = row->fieldType == FIELDTYPE_PTR ? 1
                                                        : getNumArrayElements(elem, sinfo, row->fieldType);
            bool failed = false;
            if (!visit(p, pointedType(row), count, failed)) {
                if (failed)
                    return false;
                continue;
            }
            cJSON *value = nullptr;
            if (!pointed(&value, p, pointedType(row), row->fieldType == FIELDTYPE_PTR, count, depth))
                return false;
            if (value != nullptr && !addJsonField(obj, row->fieldName, value))
                return false;
        }
        return true;
    }

    // The value of a pointer field: one value or object, or an array of them. A
    // primitive array is made even when empty; a record array only for a member.
    bool pointed(cJSON **out, const void *p, BlockType type, bool single, int count, int depth)
    {
        const char *base = static_cast<const char *>(p);
        size_t size = elementSize(type);
        if (type.prim != nullptr) {
            if (type.prim->tojson == nullptr)
                return true;
            if (single) {
                *out = type.prim->tojson(p);
                return true;
            }
            *out = cJSON_CreateArray();
            if (*out == nullptr)
                return false;
            for (int i = 0; i < count; i++) {
                cJSON *v = type.prim->tojson(base + static_cast<size_t>(i) * size);
                if (v != nullptr && !addToArray(out, v))
                    return fail(out);
            }
            return true;
        }
        if (type.sinfo == nullptr)
            return true;
        if (single)
            return record(out, base, type.sinfo, depth + 1) || fail(out);
        for (int i = 0; i < count; i++) {
            cJSON *elem = nullptr;
            if (!record(&elem, base + static_cast<size_t>(i) * size, type.sinfo, depth + 1)) {
                cJSON_Delete(elem);
                return fail(out);
            }
            if (elem != nullptr && !addToArray(out, elem))
                return fail(out);
        }
        return true;
    }

    static bool fail(cJSON **out)
    {
        cJSON_Delete(*out);
        *out = nullptr;
        return false;
    }
};

}  // namespace

extern "C" {

int convertCtoJSON(void *root, const STRUCTINFO *sinfo, cJSON **json)
{
    if (root == nullptr || sinfo == nullptr || json == nullptr)
        return -1;
    *json = nullptr;
    cJSON *obj = cJSON_CreateObject();
    if (obj == nullptr)
        return -1;
    JsonWalk walk;
    bool failed = false;
    walk.visit(root, {sinfo, nullptr}, INT_MAX, failed);
    if (failed || !walk.record(&obj, static_cast<const char *>(root), sinfo, 0)) {
        cJSON_Delete(obj);
        return -1;
    }
    *json = obj;
    return 0;
}

int convertCtoJSON_string(void *root, const STRUCTINFO *sinfo, char **text)
{
    if (text == nullptr)
        return -1;
    *text = nullptr;
    cJSON *json = nullptr;
    if (convertCtoJSON(root, sinfo, &json) != 0)
        return -1;
    *text = cJSON_Print(json);
    cJSON_Delete(json);
    return *text != nullptr ? 0 : -1;
}

}  // extern "C"
