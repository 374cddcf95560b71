// The held instances of a service kept at the master daemon as allocation metadata,
// so that a restarted controller can put them on hold again.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "controller/model/wubgrant.h"
#include "controller/server/wub.h"
#include "foundation/libsyslog.h"

using kiv::model::master;

namespace {

// A blank inside a value would shift every later field of the text; a missing
// value is written as "-" so that each held instance stays three fields.
std::string field(const char *s)
{
    return s != nullptr && s[0] != '\0' ? s : "-";
}

}  // namespace

extern "C" {

int constructMetadata(wub_service_t *s, dak_metadata_info *entry)
{
    static const char fn[] = "constructMetadata()";
    if (s == nullptr || entry == nullptr || s->allocation == nullptr || s->allocation->allocId == nullptr)
        return -1;
    int held = s->indexHash != nullptr ? s->indexHash->count : 0;
    char head[64];
    std::snprintf(head, sizeof head, "%d %d %d", 0, s->state, held);
    std::string text = head;
    if (held > 0) {
        hash_walk_t w;
        hashwalkstart(s->indexHash, &w);
        while (auto *si = static_cast<wub_serviceInstance_t *>(hashwalk(&w)))
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
            text += " " + std::to_string(si->seqno) + " " + field(si->host) + " " + field(si->rgroup);
#pragma GCC diagnostic pop
        hashwalkend(&w);
    }
    entry->key = strdup(s->allocation->allocId);
    entry->value = strdup(text.c_str());
    if (entry->key == nullptr || entry->value == nullptr) {
        // An empty entry would overwrite the held instances stored at the master.
        dak_syslog(4, "%s: calloc failed.", fn);
        std::free(entry->key);
        std::free(entry->value);
        entry->key = nullptr;
        entry->value = nullptr;
        return -1;
    }
    return 0;
}

int updateMetadata(wub_service_t *s)
{
    static const char fn[] = "updateMetadata()";
    if (s == nullptr || s->allocation == nullptr || s->allocation->allocId == nullptr)
        return 55;
    dak_metadata_info entry{};
    if (constructMetadata(s, &entry) != 0)
        return 55;
    dak_metadata_req req{};
    req.itemCount = 1;
    req.items = &entry;
    int rc = master.setMetadata(wub != nullptr ? wub->dakHandle : nullptr, &req);
    std::free(entry.key);
    std::free(entry.value);
    if (rc < 0) {
        dak_syslog(3, "%s; Failed to persist meta data. %s.\n", fn, dak_strerror(dak_errno));
        return 55;
    }
    return 0;
}

}  // extern "C"
