// Definition texts for the reader and check tests: the fixture definition, edited
// per case, read strictly (as a client's text) or leniently (as a file), with a
// controller context built in a temporary configuration directory.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "controller/definitions/wubsd.h"
#include "controller/server/wub.h"
#include "tests/support/support.h"

namespace sdtest {

inline std::string fixture(const std::string &name)
{
    return kivtest::readFile(std::string(KIV_TEST_FIXTURES) + "/" + name);
}

// The valid base definition: service svc1, 1 to 2 instances, resource group rg.
inline std::string baseDef()
{
    return fixture("definitions/base.xml");
}

// text with the first `from` replaced by `to`; a missing `from` fails the case.
inline std::string edit(std::string text, const std::string &from, const std::string &to)
{
    size_t at = text.find(from);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no " << from << " in the definition";
        return text;
    }
    return text.replace(at, from.size(), to);
}

// Insertion points of the base definition.
inline std::string atRoot(const std::string &xml)
{
    return edit(baseDef(), "<sc:Priority>10</sc:Priority>", "<sc:Priority>10</sc:Priority>" + xml);
}
inline std::string inActivity(const std::string &xml)
{
    return edit(baseDef(), "<sc:Command>/bin/sleep 100</sc:Command>", "<sc:Command>/bin/sleep 100</sc:Command>" + xml);
}
inline std::string inPolicy(const std::string &xml)
{
    return edit(baseDef(), "<sc:MaxRestarts>3</sc:MaxRestarts>", "<sc:MaxRestarts>3</sc:MaxRestarts>" + xml);
}
inline std::string inResource(const std::string &xml)
{
    return edit(baseDef(), "</sc:ResourceRequirement>", "</sc:ResourceRequirement>" + xml);
}

// A read definition, freed with the holder.
struct Read {
    wub_service_t *svc = nullptr;
    int code = 0;
    Read() = default;
    Read(const Read &) = delete;
    Read &operator=(const Read &) = delete;
    ~Read() { wub_free_service(svc); }
    wub_service_context *ctx() const { return svc->context; }
    dak_container_spec *activity(int i = 0) const { return svc->context->instanceDefs[i]->activity; }
};

// A controller context over a temporary configuration directory.
class Context : public testing::Test {
protected:
    // One context per process (it is never freed, like the daemon's); each case
    // starts with no services registered.
    void SetUp() override
    {
        static kivtest::TempDir dir;
        static std::string path = dir.path();
        if (wub == nullptr) {
            dir.write("kivsc_conf.xml",
                      "<ServiceControllerConfiguration><WUB_PORT>7870</WUB_PORT></ServiceControllerConfiguration>");
            wub = newWUB(path.data());
        }
        ASSERT_NE(wub, nullptr);
    }
    void TearDown() override
    {
        if (wub == nullptr)
            return;
        hashempty(wub->services);
        while (void *s = listdeque(wub->serviceList))
            wub_free_service(static_cast<wub_service_t *>(s));
        std::free(wub->serviceCredential);
        wub->serviceCredential = nullptr;
    }

    // The client's text, read strictly.
    void strict(const std::string &text, Read *r) { r->svc = loadServiceDefinition(text.c_str(), 1, &r->code); }
    // The same text as a file of the services directory, read leniently.
    void lenient(const std::string &text, Read *r)
    {
        std::string path = conf_.write("def.xml", text);
        r->svc = loadServiceDefinition(path.c_str(), 0, &r->code);
    }

    kivtest::TempDir conf_;
};

}  // namespace sdtest
