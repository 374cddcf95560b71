// The consumer tree: fetched from the stand-in master (unsorted, sorted by the
// "en_US" collation through the installed ICU, and without ICU), and the sibling
// sort on trees the scripted master sends. The ICU binding decides once per process
// whether ICU is there, so a case that needs ICU and one that must go without it
// each rely on running in a fresh process, as CTest runs them.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "client/dakcsmtree.h"
#include "tests/client/peer.h"
#include "tests/client/scripted.h"
#include "tests/client/simsession.h"
#include "tests/support/support.h"

namespace {

using clienttest::Body;
using clienttest::Scripted;

// The stand-in's tree of the consumers b (with y, Z and x below it), A and a: siblings
// in byte order.
const std::string kSimTree =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<DistributionPolicyConfiguration>\n  <ConsumerHierarchy>\n"
    "    <Consumer ConsumerName=\"A\"/>\n"
    "    <Consumer ConsumerName=\"a\"/>\n"
    "    <Consumer ConsumerName=\"b\">\n"
    "      <Consumer ConsumerName=\"Z\"/>\n"
    "      <Consumer ConsumerName=\"x\"/>\n"
    "      <Consumer ConsumerName=\"y\"/>\n"
    "    </Consumer>\n"
    "  </ConsumerHierarchy>\n</DistributionPolicyConfiguration>\n";

// Element names below the root in document order, with ConsumerName and id
// attributes, children in brackets: Consumer(a) Consumer(b)[Consumer(X) ...].
void outlineOf(xmlNodePtr n, std::string &out)
{
    for (; n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE)
            continue;
        if (!out.empty() && out.back() != '[')
            out += ' ';
        out += reinterpret_cast<const char *>(n->name);
        xmlChar *name = xmlGetProp(n, BAD_CAST "ConsumerName");
        xmlChar *id = xmlGetProp(n, BAD_CAST "id");
        if (name != nullptr)
            out += std::string("(") + reinterpret_cast<char *>(name) + ")";
        if (id != nullptr)
            out += std::string("#") + reinterpret_cast<char *>(id);
        xmlFree(name);
        xmlFree(id);
        if (n->children != nullptr && n->children->type == XML_ELEMENT_NODE) {
            out += '[';
            outlineOf(n->children, out);
            out += ']';
        }
    }
}

std::string outline(const char *text)
{
    xmlDocPtr doc = xmlReadDoc(BAD_CAST text, nullptr, nullptr, XML_PARSE_NOBLANKS);
    if (doc == nullptr)
        return "(does not parse)";
    std::string out;
    outlineOf(xmlDocGetRootElement(doc)->children, out);
    xmlFreeDoc(doc);
    return out;
}

std::string treeReply(const std::string &text)
{
    return Body().s(text.c_str()).bytes();
}

class ConsumerTree : public ::testing::Test {
protected:
    void SetUp() override { env.unset("KIV_LIBDIR"); }
    void withIcu() { env.set("QRM_LIBDIR", KIV_ICU_LIBDIR); }
    void withoutIcu() { env.set("QRM_LIBDIR", noIcu.path()); }
    kivtest::EnvGuard env;
    kivtest::TempDir noIcu;
};

struct StandIn {
    clienttest::SimSession s;
    dak_handle_t *h = nullptr;
    bool start()
    {
        if (!s.start(", \"consumers\": [\"/b/y\", \"/b/Z\", \"/b/x\", \"/A\", \"/a\"]"))
            return false;
        h = s.open();
        return h != nullptr;
    }
    // The tree of selector 3, sorted or not; "(failed)" with the error number
    // otherwise, the error number left for the caller.
    std::string fetch(int sort)
    {
        dak_consumertreereq req{3, sort};
        char *text = nullptr;
        if (dak_getconsumertree(h, &req, &text) != 0 || text == nullptr)
            return "(failed " + std::to_string(dak_errno) + ")";
        std::string t = text;
        std::free(text);
        return t;
    }
};

TEST_F(ConsumerTree, SortedByCollationNotByBytes)
{
    withIcu();
    StandIn m;
    ASSERT_TRUE(m.start()) << m.s.sim.errText();
    std::string text = m.fetch(1);
    EXPECT_EQ(outline(text.c_str()),
              "ConsumerHierarchy[Consumer(a) Consumer(A) Consumer(b)[Consumer(x) Consumer(y) Consumer(Z)]]");
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", 0), 0u) << text;
    EXPECT_NE(text.find("\n    <Consumer ConsumerName=\"a\"/>\n"), std::string::npos) << text;

    // The sort parsed without blanks for its own document only: a document read
    // afterwards with the defaults keeps its blank text.
    xmlDocPtr doc = xmlParseDoc(BAD_CAST "<Service>\n  <Name>s</Name>\n</Service>");
    ASSERT_NE(doc, nullptr);
    xmlNodePtr first = xmlDocGetRootElement(doc)->children;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->type, XML_TEXT_NODE);
    xmlFreeDoc(doc);
}

TEST_F(ConsumerTree, UnsortedIsTheMastersTextAndNoIcuLeavesItUnsorted)
{
    withoutIcu();
    StandIn m;
    ASSERT_TRUE(m.start()) << m.s.sim.errText();
    EXPECT_EQ(m.fetch(0), kSimTree);
    kivtest::StderrCapture err;
    dak_errno = 0;
    EXPECT_EQ(m.fetch(1), kSimTree);
    EXPECT_EQ(err.take(), "Failed to load ICU library shared objects.\n");
    EXPECT_EQ(dak_errno, 0);
}

// Sibling groups as the scripted master sends them, and the outline they come back in.
TEST_F(ConsumerTree, EveryElementKeptAndOtherChildrenFirst)
{
    withIcu();
    struct Case {
        const char *what;
        std::string tree;
        std::string expect;  // empty: the text comes back as received
    };
    const auto doc = [](const std::string &hierarchy) {
        return "<DistributionPolicyConfiguration><Other/><ConsumerHierarchy>" + hierarchy
            + "</ConsumerHierarchy></DistributionPolicyConfiguration>";
    };
    const std::vector<Case> cases = {
        {"equal keys keep document order, the unnamed one first",
         doc("<Consumer ConsumerName=\"x\" id=\"1\"/><Consumer ConsumerName=\"x\" id=\"2\"/>"
             "<Consumer id=\"3\"/>"),
         "Other ConsumerHierarchy[Consumer#3 Consumer(x)#1 Consumer(x)#2]"},
        {"other children of a consumer stay before its sorted consumers",
         doc("<Consumer ConsumerName=\"p\"><Consumer ConsumerName=\"b\"/><Policy/>"
             "<Consumer ConsumerName=\"a\"/><Limits/></Consumer>"),
         "Other ConsumerHierarchy[Consumer(p)[Policy Limits Consumer(a) Consumer(b)]]"},
        {"every level sorted once",
         doc("<Consumer ConsumerName=\"q\"><Consumer ConsumerName=\"z\"/><Consumer ConsumerName=\"m\"/>"
             "</Consumer><Consumer ConsumerName=\"p\"><Consumer ConsumerName=\"d\"><Consumer ConsumerName=\"k\"/>"
             "<Consumer ConsumerName=\"j\"/></Consumer><Consumer ConsumerName=\"c\"/></Consumer>"),
         "Other ConsumerHierarchy[Consumer(p)[Consumer(c) Consumer(d)[Consumer(j) Consumer(k)]] "
         "Consumer(q)[Consumer(m) Consumer(z)]]"},
        {"a one-consumer group is left as it is",
         doc("<Consumer ConsumerName=\"only\"><Consumer ConsumerName=\"s\"/></Consumer>"),
         "Other ConsumerHierarchy[Consumer(only)[Consumer(s)]]"},
        {"an empty hierarchy", doc(""), ""},
        {"no hierarchy", "<DistributionPolicyConfiguration><Other/></DistributionPolicyConfiguration>", ""},
        {"text that does not parse", "<DistributionPolicyConfiguration><Consumer>", ""},
    };
    std::vector<clienttest::Exchange> script;
    for (const Case &c : cases)
        script.push_back({67, 68, 0, treeReply(c.tree)});
    Scripted m(script);
    ASSERT_NE(m.h, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dak_consumertreereq req{3, 1};
        char *text = nullptr;
        ASSERT_EQ(dak_getconsumertree(m.h, &req, &text), 0) << dak_errno;
        ASSERT_NE(text, nullptr);
        if (c.expect.empty())
            EXPECT_EQ(text, c.tree);
        else
            EXPECT_EQ(outline(text), c.expect);
        std::free(text);
    }
    const auto &got = m.requests();
    ASSERT_EQ(got.size(), cases.size());
    EXPECT_EQ(got[0].body, Body().i(3).i(1).bytes());
}

TEST_F(ConsumerTree, Failures)
{
    Scripted m({{67, 68, 0, Body().i(64).bytes()}, {67, 68, 17, ""}});
    ASSERT_NE(m.h, nullptr);
    dak_consumertreereq req{3, 0};
    char *text = reinterpret_cast<char *>(&req);
    EXPECT_EQ(dak_getconsumertree(m.h, &req, &text), -1);
    EXPECT_EQ(dak_errno, 3);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(dak_getconsumertree(m.h, &req, &text), -1);
    EXPECT_EQ(dak_errno, 17);
    EXPECT_EQ(dak_getconsumertree(m.h, nullptr, &text), -1);
    EXPECT_EQ(dak_errno, 1);
    EXPECT_EQ(dak_getconsumertree(m.h, &req, nullptr), -1);
    EXPECT_EQ(dak_errno, 1);
    m.requests();

    // The master goes away before it answers.
    clienttest::Session s;
    ASSERT_NE(s.open([](clienttest::Conn &c) { c.expect(67); }), nullptr);
    EXPECT_EQ(dak_getconsumertree(s.h, &req, &text), -1);
    EXPECT_EQ(dak_errno, 25);
    EXPECT_EQ(text, nullptr);
}

}  // namespace
