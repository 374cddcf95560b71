// Recording doubles of the master-daemon calls the grant, start and release code
// makes, and a fixture with services ready to receive grants.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "controller/model/wubgrant.h"
#include "tests/controller/model_support.h"

namespace granttest {

// One start request as the master would have seen it.
struct Start {
    std::string allocId, host, tag, vip, netmask, decisionId, user;
    std::vector<std::string> env;
    int flags = 0;
    int index = 0;
};

struct Signal {
    std::string id;
    int signal = 0;
    int flags = 0;
};

struct Master {
    std::vector<Start> starts;
    std::vector<std::string> releases;  // "A1 h1:3 flags=2", "A1 md flags=1 d1,d2"
    std::vector<Signal> signals;
    std::vector<std::string> reallocs;  // "A1 max=0 min=0 flags=2"
    std::vector<std::string> frees;
    int startError = 0;                 // the error a start fails with, 0 for success
    int releaseError = 0;
    int allocError = 0;
    std::vector<int> chunkResults;      // statuses handed out at the end of a batch
    bool inBatch = false;
    int batched = 0;
    std::vector<bool> batchedStarts;   // per batched call: a container start

    int nextContainer = 1;
    // Plan look-ups: the allocations known and the plan text.
    std::vector<std::pair<std::string, std::string>> mdAllocs;  // (id, consumer path)
    std::string planName = "plan1";
    std::string planText;
    int allocInfoCalls = 0;
};

inline Master &master()
{
    static Master m;
    return m;
}

inline std::string str(const char *s)
{
    return s != nullptr ? s : "";
}

inline int fail(int err)
{
    dak_errno = err;
    return -1;
}

// Stored metadata as "key=value", in call order.
inline std::vector<std::string> &metadata()
{
    static std::vector<std::string> m;
    return m;
}

inline int &metadataError()
{
    static int e = 0;
    return e;
}

// The metadata store recorded into metadata(), failing with metadataError(). The
// fixture's handles are no real handles: the library's own call would lock a mutex
// inside whatever memory follows them.
inline void installMetadataStore()
{
    metadata().clear();
    metadataError() = 0;
    kiv::model::master.setMetadata = [](dak_handle_t *, dak_metadata_req *r) {
        for (int i = 0; i < r->itemCount; i++)
            metadata().push_back(str(r->items[i].key) + "=" + str(r->items[i].value));
        return metadataError() != 0 ? fail(metadataError()) : 0;
    };
}

// Installs the doubles; every call is recorded in master() (metadata in metadata()).
inline void installMaster()
{
    master() = Master{};
    installMetadataStore();
    auto &mc = kiv::model::master;
    mc.alloc = [](dak_handle_t *, dak_allocreq *, char **id) {
        if (master().allocError != 0)
            return fail(master().allocError);
        *id = strdup("A1");
        return 0;
    };
    mc.allocMd = [](dak_handle_t *, kiv_allocreq_md *, char **id) {
        *id = strdup("MD1");
        return 0;
    };
    mc.allocfree = [](dak_handle_t *, char **id) {
        master().frees.push_back(*id);
        return 0;
    };
    mc.allocfreeMd = mc.allocfree;
    mc.release = [](dak_handle_t *, dak_releasereq *r) {
        std::string s = str(r->allocId);
        for (int i = 0; i < r->hostCount; i++)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
            s += " " + str(r->hosts[i].hostName) + ":" + std::to_string(r->hosts[i].slots);
#pragma GCC diagnostic pop
        master().releases.push_back(s + " flags=" + std::to_string(r->flags));
        return master().releaseError != 0 ? fail(master().releaseError) : 0;
    };
    mc.releaseMd = [](dak_handle_t *, kiv_releasereq_md *r) {
        std::string s = str(r->allocId) + " md flags=" + std::to_string(r->number1) + " ";
        for (int i = 0; i < r->decisionIdCount; i++)
            s += std::string(i ? "," : "") + r->decisionIds[i];
        master().releases.push_back(s);
        return master().releaseError != 0 ? fail(master().releaseError) : 0;
    };
    mc.realloc = [](dak_handle_t *, dak_reallocreq *r) {
        master().reallocs.push_back(str(r->allocId) + " max=" + std::to_string(r->maxslots) + " min="
                                    + std::to_string(r->minslots) + " flags=" + std::to_string(r->flags));
        return 0;
    };
    mc.reallocMd = [](dak_handle_t *, kiv_reallocreq_md *r) {
        master().reallocs.push_back(str(r->allocId) + " units="
                                    + std::to_string(r->subDemandCount > 0 ? r->subDemands[0]->maxUnits : -1));
        return 0;
    };
    mc.startContainer = [](dak_handle_t *, dak_container_start_req *r, char **id) {
        Start s{str(r->allocId), str(r->hostName), str(r->tag), str(r->spec->vip), str(r->spec->netmask),
                str(r->decisionId), str(r->optionText), {}, r->flags, r->clientData};
        for (int i = 0; i < r->spec->envNum; i++)
            s.env.push_back(r->spec->env[i]);
        master().starts.push_back(s);
        if (master().startError != 0)
            return fail(master().startError);
        if (master().inBatch) {
            master().batched++;
            master().batchedStarts.push_back(true);
            return fail(118);
        }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
        *id = strdup(("c" + std::to_string(master().nextContainer++)).c_str());
#pragma GCC diagnostic pop
        return 0;
    };
    mc.signalContainer = [](dak_handle_t *, dak_container_signal_req *r) {
        master().signals.push_back({str(r->containerId), r->signalNumber, r->flags});
        if (master().inBatch) {
            master().batched++;
            master().batchedStarts.push_back(false);
            return fail(118);
        }
        return 0;
    };
    mc.startChunk = [](dak_handle_t *) {
        master().inBatch = true;
        return 0;
    };
    mc.endChunk = [](dak_handle_t *, dak_chunkret_t ***rets, int *n) {
        Master &m = master();
        m.inBatch = false;
        *n = m.batched;
        *rets = static_cast<dak_chunkret_t **>(std::calloc(static_cast<size_t>(m.batched) + 1, sizeof(void *)));
        for (int i = 0; i < m.batched; i++) {
            (*rets)[i] = static_cast<dak_chunkret_t *>(std::calloc(1, sizeof(dak_chunkret_t)));
            (*rets)[i]->status = i < static_cast<int>(m.chunkResults.size()) ? m.chunkResults[static_cast<size_t>(i)] : 0;
            // A started container comes back with its new id.
            if ((*rets)[i]->status == 0 && m.batchedStarts[static_cast<size_t>(i)])
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive on "text" + std::string (its bug 105329)
                (*rets)[i]->data = strdup(("c" + std::to_string(m.nextContainer++)).c_str());
#pragma GCC diagnostic pop
        }
        m.batched = 0;
        m.batchedStarts.clear();
        return 0;
    };
    mc.getAllocInfoMd = [](dak_handle_t *, kiv_allocinforeq_md *, kiv_allocation_md ***out) {
        Master &m = master();
        m.allocInfoCalls++;
        int n = static_cast<int>(m.mdAllocs.size());
        *out = static_cast<kiv_allocation_md **>(std::calloc(static_cast<size_t>(n) + 1, sizeof(void *)));
        for (int i = 0; i < n; i++) {
            auto *a = static_cast<kiv_allocation_md *>(std::calloc(1, sizeof(kiv_allocation_md)));
            a->allocId = strdup(m.mdAllocs[static_cast<size_t>(i)].first.c_str());
            a->request = static_cast<kiv_allocreq_md *>(std::calloc(1, sizeof(kiv_allocreq_md)));
            a->request->consumer = strdup(m.mdAllocs[static_cast<size_t>(i)].second.c_str());
            a->request->resourcePlanName = strdup(m.planName.c_str());
            (*out)[i] = a;
        }
        return n;
    };
    mc.getResourcePlan = [](dak_handle_t *, kiv_resplanreq *r, char **text) {
        if (str(r->planName) != master().planName || str(r->schedulerName) != "md" || r->option != 1)
            return fail(4);
        *text = strdup(master().planText.c_str());
        return 0;
    };
}

inline void restoreMaster()
{
    kiv::model::master = kiv::model::MasterCalls{};
}

// The attributes of a granted host, as the master sends them.
struct Attrs {
    std::vector<std::string> keep;
    std::vector<dak_attribute> list;
    dak_hostattr rec{};
    Attrs(std::initializer_list<std::pair<const char *, const char *>> kv)
    {
        for (auto &p : kv) {
            keep.push_back(p.first);
            keep.push_back(p.second);
        }
        for (size_t i = 0; i < keep.size(); i += 2) {
            dak_attribute a{};
            a.name = keep[i].data();
            a.value.type = DAK_VALUE_STRING;
            a.value.value.str = keep[i + 1].data();
            list.push_back(a);
        }
        rec.count = static_cast<int>(list.size());
        rec.attrs = list.data();
    }
};

inline dak_host grantOf(const char *host, int slots)
{
    dak_host h{};
    h.hostName = const_cast<char *>(host);
    h.slots = slots;
    return h;
}

// The value of a variable in a recorded environment, or "-" when it is absent.
inline std::string envValue(const std::vector<std::string> &env, const std::string &name)
{
    for (const std::string &e : env)
        if (e.compare(0, name.size() + 1, name + "=") == 0)
            return e.substr(name.size() + 1);
    return "-";
}

inline std::vector<std::string> envOf(const dak_container_spec *spec)
{
    std::vector<std::string> v;
    for (int i = 0; i < spec->envNum; i++)
        v.push_back(spec->env[i]);
    return v;
}

inline std::vector<wub_serviceInstance_t *> instancesOf(wub_service_t *s)
{
    std::vector<wub_serviceInstance_t *> v;
    for (auto *si = reinterpret_cast<wub_serviceInstance_t *>(s->siList->forw);
         si != reinterpret_cast<wub_serviceInstance_t *>(s->siList); si = si->forw)
        v.push_back(si);
    return v;
}

inline wub_allocatedHost_t *heldHost(wub_service_t *s, const char *name)
{
    return static_cast<wub_allocatedHost_t *>(hashlookup(s->allocation->hosts, name));
}

// Frees every container holder (detached from its instance, off the kill list) and
// forgets every allocation id, so that the next test starts from empty tables.
inline void dropHoldersAndAllocations()
{
    hash_walk_t w;
    hashwalkstart(wub->containers, &w);
    while (auto *h = static_cast<wub_container_t *>(hashwalk(&w))) {
        if (h->onKillList)
            removeFromDelList(h);
        if (wub_serviceInstance_t *si = h->instance) {
            if (si->container == h)
                si->container = nullptr;
            if (si->fencingContainer == h)
                si->fencingContainer = nullptr;
            h->instance = nullptr;
        }
        wub_free_container(h);
    }
    hashwalkend(&w);
    hashempty(wub->containers);
    hashempty(wub->allocations);
}

// A registered service with an allocation "A1" from acquireAllocation.
inline wub_service_t *allocatedService(modeltest::Def d, int perSlot = 0, int perHost = 0)
{
    wub_service_t *s = modeltest::addNew(d);
    s->context->MaxInstancesPerSlot = perSlot;
    s->context->MaxInstancesPerHost = perHost;
    EXPECT_EQ(acquireAllocation(s), 0);
    return s;
}

// The model context with the master doubles and without the allocation doubles, so
// that the real allocation, grant and release code runs.
class Grants : public modeltest::Model {
protected:
    void SetUp() override
    {
        Model::SetUp();
        kiv::model::doubles = {};
        installMaster();
        wub->WUB_HOLD_SLOT_FOR_JOB_CONTROLLER = 0;
        // The doubles never look at the handles; the code only needs them present.
        wub->dakHandle = reinterpret_cast<dak_handle_t *>(&handles_);
        wub->dakHandleMD = reinterpret_cast<dak_handle_t *>(&handles_ + 1);
        loadExeUserEnv = 0;
        loadBashrc = 0;
    }
    void TearDown() override
    {
        restoreMaster();
        Model::TearDown();
        wub->dakHandle = nullptr;
        wub->dakHandleMD = nullptr;
    }
    wub_service_t *allocated(modeltest::Def d, int perSlot = 0, int perHost = 0)
    {
        return allocatedService(d, perSlot, perHost);
    }
    Attrs x86{{"type", "X86_64"}, {"rgroup", "rg1"}};

private:
    int handles_[2] = {};
};

}  // namespace granttest
