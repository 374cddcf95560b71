// Resource plans against the scripted master (what the master receives, its replies
// and failures), the plan reader over the plan fixtures, the XPath query and the
// share-by-use table.
#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <climits>
#include <string>
#include <vector>

#include "client/dakresplan.h"
#include "client/dakxpath.h"
#include "tests/client/peer.h"
#include "tests/support/daemon_log_env.h"

namespace {

using clienttest::Body;
using clienttest::Conn;
using clienttest::Message;
using clienttest::decodeSent;
using clienttest::freeSent;

// The client calls take char * arguments even where a literal is passed, hence the cast. Use it
// only for text that isn't written to: the set calls trim the path in place, so paths passed to
// them come from writable buffers, since writing to a literal is undefined.
char *cstr(const char *s)
{
    return const_cast<char *>(s);
}

std::string fixture(const char *name)
{
    return kivtest::readFile(std::string(KIV_TEST_FIXTURES) + "/" + name);
}

// A master that answers every request with an empty reply (op + 1) and keeps them.
struct Recorder {
    std::vector<Message> got;
    std::function<void(Conn &)> script(int requests)
    {
        // The lambda captures this, so the Recorder must outlive the session that runs the script.
        // The tests declare it before the Session, which makes it the later one to be destroyed.
        return [this, requests](Conn &c) {
            // The count must equal the number of requests the test will cause, because expect() is
            // called exactly that many times. Calls refused on the client side must not be
            // counted.
            for (int i = 0; i < requests; i++) {
                got.push_back(c.expect());
                c.send(got.back().hdr.operation + 1, 0, "");
            }
        };
    }
};

// Runs each path through the three set calls, then decodes what was recorded in the same order.
// Trimming must show up twice: in the buffer the caller passed and in the path that was sent. A
// relative path is refused by all three and its buffer stays as it was.
TEST(ResourcePlan, SettingCallsTrimThePathInTheCallersBuffer)
{
    struct Case {
        const char *path;
        const char *sent;  // null: refused with 1, nothing sent
    };
    const std::vector<Case> cases = {{"/plan/", "/plan"}, {"/", "/"}, {"//", "/"}, {"/a/b", "/a/b"}, {"plan", nullptr}};
    int sends = 0;
    // Each accepted path causes three requests, one per set call. Four of the five paths are
    // accepted, so the script answers 12.
    for (const Case &c : cases)
        sends += c.sent != nullptr ? 3 : 0;
    Recorder rec;
    clienttest::Session s;
    dak_handle_t *h = s.open(rec.script(sends));
    ASSERT_NE(h, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        std::string expectBuf = c.sent != nullptr ? c.sent : c.path;
        // Each call edits its own copy, so a trim done by one call can't hide a missing trim in
        // the next.
        std::string p1 = c.path, p2 = c.path, p3 = c.path;
        // The record points into p3 rather than at a copy, so trimming md's path is visible
        // through p3 below.
        dak_setcsmtree md{p3.data(), cstr("<x/>"), cstr("aux"), 7};
        int want = c.sent != nullptr ? 0 : -1;
        dak_errno = 0;
        EXPECT_EQ(dak_setresourceplan(h, p1.data(), cstr("<x/>")), want);
        EXPECT_EQ(kiv_setresourceplan(h, p2.data(), cstr("<x/>"), 1), want);
        EXPECT_EQ(kiv_setresourceplan_md(h, &md), want);
        // The error number is cleared once per case and checked after all three calls, so an
        // accepted path must leave it at 0 throughout.
        EXPECT_EQ(dak_errno, c.sent != nullptr ? 0 : 1);
        EXPECT_STREQ(p1.c_str(), expectBuf.c_str());
        EXPECT_STREQ(p2.c_str(), expectBuf.c_str());
        EXPECT_STREQ(p3.c_str(), expectBuf.c_str());
    }
    s.finish();
    ASSERT_EQ(rec.got.size(), static_cast<size_t>(sends));
    size_t i = 0;
    for (const Case &c : cases) {
        // A refused path left no message behind, so i must not advance here or all later cases
        // would be compared with the wrong requests.
        if (c.sent == nullptr)
            continue;
        // The records start zeroed because XDR string decoding allocates only when the pointer is
        // null.
        dak_setcsmtree plain{};
        kiv_setcsmtree flagged{};
        dak_setcsmtree md{};
        // The plain call and the md call share operation 104, while the call with a flag uses 341.
        // The three reads with i++ must stay in the order in which the calls were made above.
        EXPECT_EQ(rec.got[i].hdr.operation, 104);
        decodeSent<xdr_dak_setcsmtree>(rec.got[i++], &plain);
        EXPECT_EQ(rec.got[i].hdr.operation, 341);
        decodeSent<xdr_kiv_setcsmtree>(rec.got[i++], &flagged);
        EXPECT_EQ(rec.got[i].hdr.operation, 104);
        decodeSent<xdr_dak_setcsmtree>(rec.got[i++], &md);
        EXPECT_STREQ(plain.consumerPath, c.sent);
        EXPECT_STREQ(plain.text, "<x/>");
        EXPECT_STREQ(plain.auxText, "");  // a null text travels as the empty one
        EXPECT_EQ(plain.auxValue, 0);
        EXPECT_STREQ(flagged.consumerPath, c.sent);
        EXPECT_EQ(flagged.auxValue2, 1);
        // The caller's own record goes out as it is, but for the path.
        EXPECT_STREQ(md.consumerPath, c.sent);
        EXPECT_STREQ(md.auxText, "aux");
        EXPECT_EQ(md.auxValue, 7);
        freeSent<xdr_dak_setcsmtree>(&plain);
        freeSent<xdr_kiv_setcsmtree>(&flagged);
        freeSent<xdr_dak_setcsmtree>(&md);
    }
}

// Only a flag of exactly 1 is sent as 1. Other values, even non-zero ones such as 2 and -1, go out
// as 0.
TEST(ResourcePlan, FlagTravelsOnlyAsOneOrZero)
{
    Recorder rec;
    clienttest::Session s;
    dak_handle_t *h = s.open(rec.script(3));
    ASSERT_NE(h, nullptr);
    for (int flag : {2, 1, -1}) {
        char path[] = "/p";
        EXPECT_EQ(kiv_setresourceplan(h, path, cstr("<x/>"), flag), 0) << dak_errno;
    }
    s.finish();
    ASSERT_EQ(rec.got.size(), 3u);
    int want[] = {0, 1, 0};
    for (int i = 0; i < 3; i++) {
        kiv_setcsmtree sent{};
        decodeSent<xdr_kiv_setcsmtree>(rec.got[i], &sent);
        EXPECT_EQ(sent.auxValue2, want[i]);
        freeSent<xdr_kiv_setcsmtree>(&sent);
    }
}

// Each call lacks one needed argument and must return -1 with error 1 while the master sees no
// traffic.
TEST(ResourcePlan, MissingArgumentsAreRefusedBeforeAnythingIsSent)
{
    // The master expects nothing: the first request it would see fails the test.
    clienttest::Session s;
    dak_handle_t *h = s.open([](Conn &c) { EXPECT_TRUE(c.silentFor(200)); });
    ASSERT_NE(h, nullptr);
    char path[] = "/p";
    char *text = nullptr;
    // These two records each lack a single field, so a refusal can be put down to that field
    // alone. noDoc shares path with the direct calls, and path is checked after the loop to be
    // unchanged.
    dak_setcsmtree noDoc{path, nullptr, nullptr, 0};
    dak_setcsmtree noPath{nullptr, cstr("<x/>"), nullptr, 0};
    kiv_del_resplan_req noName{nullptr};
    kiv_resplanreq plan{cstr("p"), cstr("md"), 1, 0};
    dak_resplan_inslots_req slots{1, cstr("p")};
    std::vector<std::pair<const char *, std::function<int()>>> calls = {
        {"set without document", [&] { return dak_setresourceplan(h, path, nullptr); }},
        {"set without handle", [&] { return dak_setresourceplan(nullptr, path, cstr("<x/>")); }},
        {"kiv set without path", [&] { return kiv_setresourceplan(h, nullptr, cstr("<x/>"), 0); }},
        {"md set without document", [&] { return kiv_setresourceplan_md(h, &noDoc); }},
        {"md set without path", [&] { return kiv_setresourceplan_md(h, &noPath); }},
        {"md set without request", [&] { return kiv_setresourceplan_md(h, nullptr); }},
        {"delete without name", [&] { return kiv_delresourceplan_md(h, &noName); }},
        {"get without text", [&] { return kiv_getresourceplan(h, &plan, nullptr); }},
        {"get without request", [&] { return kiv_getresourceplan(h, nullptr, &text); }},
        {"dak get without request", [&] { return dak_getresourceplan(h, nullptr, &text); }},
        {"get2 without handle", [&] {
             kiv_resplan_info_t *info = nullptr;
             return kiv_getresourceplan2(nullptr, &plan, &info);
         }},
        {"slots without text", [&] { return dak_getResPlanInSlots(h, &slots, nullptr); }},
        {"slots without request", [&] { return dak_getResPlanInSlots(h, nullptr, &text); }},
    };
    for (auto &[name, call] : calls) {
        SCOPED_TRACE(name);
        // Cleared before each call, so the 1 checked below was set by this call and not left over
        // from the one before.
        dak_errno = 0;
        EXPECT_EQ(call(), -1);
        EXPECT_EQ(dak_errno, 1);
    }
    EXPECT_STREQ(path, "/p");
    // A null out record of the parsed fetch leaves the error number alone.
    dak_errno = 77;
    EXPECT_EQ(kiv_getresourceplan2(h, &plan, nullptr), -1);
    EXPECT_EQ(dak_errno, 77);
    s.finish();
}

// Checks the three fetch calls and the delete in both directions: the text handed back to the
// caller and the fields that reached the master. The calls below must follow the order of the
// script, as expect() names the operation it waits for.
TEST(ResourcePlan, FetchSendsTheRequestFieldsAndHandsOverTheText)
{
    std::vector<Message> got;
    clienttest::Session s;
    dak_handle_t *h = s.open([&](Conn &c) {
        for (const char *reply : {"<plan a/>", "<plan b/>"}) {
            got.push_back(c.expect(343));
            c.send(344, 0, Body().s(reply));
        }
        got.push_back(c.expect(273));
        c.send(274, 0, Body().s("slots text"));
        got.push_back(c.expect(339));
        c.send(340, 0, "");
    });
    ASSERT_NE(h, nullptr);
    kiv_resplanreq req{cstr("mdplan"), cstr("md"), 1, 5};
    char *text = nullptr;
    ASSERT_EQ(kiv_getresourceplan(h, &req, &text), 0) << dak_errno;
    EXPECT_STREQ(text, "<plan a/>");
    // The fetched text belongs to the caller, who releases it with free().
    free(text);
    ASSERT_EQ(dak_getresourceplan(h, &req, &text), 0) << dak_errno;
    EXPECT_STREQ(text, "<plan b/>");
    free(text);
    EXPECT_EQ(req.option2, 5);  // the caller's request is not changed
    dak_resplan_inslots_req slots{4, cstr("mdplan")};
    ASSERT_EQ(dak_getResPlanInSlots(h, &slots, &text), 0) << dak_errno;
    EXPECT_STREQ(text, "slots text");
    free(text);
    kiv_del_resplan_req del{cstr("oldplan")};
    EXPECT_EQ(kiv_delresourceplan_md(h, &del), 0) << dak_errno;
    s.finish();

    ASSERT_EQ(got.size(), 4u);
    // Both fetches use operation 343 and were given the same request with option2 set to 5. The
    // first sends it on as 5, the dak variant sends 0, and since req still holds 5 afterwards,
    // that zero never reaches the caller's record.
    for (int i = 0; i < 2; i++) {
        kiv_resplanreq sent{};
        decodeSent<xdr_kiv_resplanreq>(got[i], &sent);
        EXPECT_STREQ(sent.planName, "mdplan");
        EXPECT_STREQ(sent.schedulerName, "md");
        EXPECT_EQ(sent.option, 1);
        EXPECT_EQ(sent.option2, i == 0 ? 5 : 0) << "request " << i;
        freeSent<xdr_kiv_resplanreq>(&sent);
    }
    dak_resplan_inslots_req sentSlots{};
    XDR x;
    // This request is decoded straight from the raw body with a filter that takes just the stream
    // and the record. The string it allocates is released with free() below.
    xdrmem_create(&x, got[2].body.data(), static_cast<u_int>(got[2].body.size()), XDR_DECODE);
    EXPECT_TRUE(xdr_dak_resplan_inslots_req(&x, &sentSlots));
    xdr_destroy(&x);
    EXPECT_EQ(sentSlots.value, 4);
    EXPECT_STREQ(sentSlots.text, "mdplan");
    free(sentSlots.text);
    kiv_del_resplan_req sentDel{};
    decodeSent<xdr_kiv_del_resplan_req>(got[3], &sentDel);
    EXPECT_STREQ(sentDel.planName, "oldplan");
    freeSent<xdr_kiv_del_resplan_req>(&sentDel);
}

// Four failures over one connection, in script order: a refused delete, a refused parsed fetch, a
// reply that can't be decoded and a connection that ends. A master's refusal code, here 191,
// arrives unchanged in dak_errno, whereas the last two give the client's own 3 and 25.
TEST(ResourcePlan, MasterRefusalsAndLostConnection)
{
    clienttest::Session s;
    dak_handle_t *h = s.open([](Conn &c) {
        c.expect(339);
        c.send(340, 191, "");
        c.expect(343);
        c.send(344, 191, "");
        c.expect(343);
        // The length prefix announces 9 characters but only 2 follow. The literal is split so that
        // "ab" isn't read as part of the hex escape, and the size of 6 is given because the string
        // starts with zero bytes.
        c.send(344, 0, std::string("\0\0\0\x09" "ab", 6));  // a text cut short
        c.expect(104);
        // The connection ends without a reply.
    });
    ASSERT_NE(h, nullptr);
    kiv_del_resplan_req del{cstr("nosuch")};
    EXPECT_EQ(kiv_delresourceplan_md(h, &del), -1);
    EXPECT_EQ(dak_errno, 191);
    kiv_resplanreq req{cstr("nosuch"), cstr("md"), 1, 0};
    // Starting from a non-null value proves that a failed fetch resets the out pointer. A null
    // start would pass even if the call never touched it.
    kiv_resplan_info_t *info = reinterpret_cast<kiv_resplan_info_t *>(&req);  // any non-null value
    EXPECT_EQ(kiv_getresourceplan2(h, &req, &info), -1);
    EXPECT_EQ(dak_errno, 191);
    EXPECT_EQ(info, nullptr);
    char *text = nullptr;
    EXPECT_EQ(kiv_getresourceplan(h, &req, &text), -1);
    EXPECT_EQ(dak_errno, 3);
    EXPECT_EQ(text, nullptr);
    char path[] = "/p";
    EXPECT_EQ(dak_setresourceplan(h, path, cstr("<x/>")), -1);
    EXPECT_EQ(dak_errno, 25);
}

// The master's reply succeeds in every case, so the outcome depends only on the document. A plan
// without resources, a broken document and one in another namespace all look alike to the caller:
// -1, a null info and an untouched error number.
TEST(ResourcePlan, ParsedFetchOverThePlanFixtures)
{
    struct Case {
        const char *name;
        std::string document;
        std::vector<std::string> resources;  // empty: the fetch fails with info null
    };
    const std::vector<Case> cases = {
        {"three resources", fixture("plan_three.xml"), {"cpu", "mem", "slots"}},
        {"none", fixture("plan_none.xml"), {}},
        {"an empty one", fixture("plan_empty.xml"), {}},
        {"not well formed", "<ResourcePlan xmlns=\"urn:kiv:schema:resource-plan\"><Consumable", {}},
        {"another namespace", "<P xmlns=\"urn:other\"><ConsumableResource>cpu</ConsumableResource></P>", {}},
        {"empty text", "", {}},
    };
    clienttest::Session s;
    dak_handle_t *h = s.open([&](Conn &c) {
        // One reply per case in table order, matching the loop of fetches below.
        for (const Case &k : cases) {
            c.expect(343);
            c.send(344, 0, Body().s(k.document.c_str()));
        }
    });
    ASSERT_NE(h, nullptr);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        kiv_resplanreq req{cstr("mdplan"), cstr("md"), 1, 0};
        kiv_resplan_info_t *info = nullptr;
        dak_errno = 0;
        int rc = kiv_getresourceplan2(h, &req, &info);
        EXPECT_EQ(dak_errno, 0);
        if (k.resources.empty()) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(info, nullptr);
            continue;
        }
        ASSERT_EQ(rc, 0);
        ASSERT_NE(info, nullptr);
        ASSERT_EQ(info->count, static_cast<int>(k.resources.size()));
        for (int i = 0; i < info->count; i++)
            EXPECT_EQ(info->resources[i], k.resources[i]);
        EXPECT_EQ(info->name, nullptr);
        // The fetch leaves name null, so the test plants a heap string to show that the release
        // frees and clears this member too. It must come from malloc or strdup, not be a literal.
        info->name = strdup("released with the members");
        EXPECT_EQ(kiv_free_resplan_info(info), 0);
        EXPECT_EQ(info->name, nullptr);
        EXPECT_EQ(info->resources, nullptr);
        // kiv_free_resplan_info releases the members and nulls them but leaves the record itself,
        // which is still readable above and has to be freed by the caller.
        free(info);
    }
    EXPECT_EQ(kiv_free_resplan_info(nullptr), 0);
}

// The parsed fetch drops blank nodes of its own document only.
TEST(ResourcePlan, OtherParsesKeepTheirBlankNodes)
{
    clienttest::Session s;
    std::string plan = fixture("plan_three.xml");
    dak_handle_t *h = s.open([&](Conn &c) {
        c.expect(343);
        c.send(344, 0, Body().s(plan.c_str()));
    });
    ASSERT_NE(h, nullptr);
    kiv_resplanreq req{cstr("mdplan"), cstr("md"), 1, 0};
    kiv_resplan_info_t *info = nullptr;
    ASSERT_EQ(kiv_getresourceplan2(h, &req, &info), 0);
    kiv_free_resplan_info(info);
    free(info);
    // Parsed with options 0, so the parser's defaults decide about blank nodes. If the fetch above
    // had changed such a default for the whole process, the indentation would be missing here.
    xmlDocPtr doc = xmlReadMemory(plan.data(), static_cast<int>(plan.size()), nullptr, nullptr, 0);
    ASSERT_NE(doc, nullptr);
    xmlNodePtr first = xmlDocGetRootElement(doc)->children;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->type, XML_TEXT_NODE);  // the indentation is still there
    xmlFreeDoc(doc);
}

// A result is either null or a node set with at least one node, so callers may read nodesetval
// after a single null check. No match and a failed evaluation both give null.
TEST(ResourcePlan, XPathQueryAnswersOnlyANonEmptyNodeSet)
{
    std::string plan = fixture("plan_three.xml");
    xmlDocPtr doc = xmlReadMemory(plan.data(), static_cast<int>(plan.size()), nullptr, nullptr, XML_PARSE_NOBLANKS);
    ASSERT_NE(doc, nullptr);
    // The prefix is bound to the URI passed along with it, and names match by that URI. The same
    // query bound to urn:other therefore finds nothing further down.
    xmlXPathObjectPtr r = kiv::xpathGetNodeSet(doc, "//kiv:ConsumableResource", "kiv", KIV_NS_RESOURCE_PLAN);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->nodesetval->nodeNr, 3);
    // The caller owns the result object. Freeing it leaves the document intact for the next query.
    xmlXPathFreeObject(r);
    r = kiv::xpathGetNodeSet(doc, "//kiv:DistributionTree/kiv:SlotMapping/kiv:Dimension/kiv:Resource[@Name='ncpus']",
                             "kiv", KIV_NS_RESOURCE_PLAN);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->nodesetval->nodeNr, 1);
    xmlXPathFreeObject(r);
    // No match, the right names under another URI, a query that does not evaluate.
    EXPECT_EQ(kiv::xpathGetNodeSet(doc, "//kiv:Nothing", "kiv", KIV_NS_RESOURCE_PLAN), nullptr);
    EXPECT_EQ(kiv::xpathGetNodeSet(doc, "//kiv:ConsumableResource", "kiv", "urn:other"), nullptr);
    // Capture starts only now, so the text searched below comes from the malformed query and not
    // from the two lookups before it.
    kivtest::StderrCapture cap;
    EXPECT_EQ(kiv::xpathGetNodeSet(doc, "//kiv:[", "kiv", KIV_NS_RESOURCE_PLAN), nullptr);
    EXPECT_NE(kivtest::logTexts(cap.take()).find("xpathGetNodeSet: error in xmlXPathEvalExpression.\n"),
              std::string::npos);
    xmlFreeDoc(doc);
}

// A plain copy of one table row, which lets whole tables be compared as vectors and written as
// literals in the cases.
struct Entry {
    int threshold, secondBefore, firstBefore;
    bool operator==(const Entry &) const = default;
};

// Lets gtest print rows as readable numbers when a comparison fails.
std::ostream &operator<<(std::ostream &os, const Entry &e)
{
    return os << "(" << e.threshold << ", " << e.secondBefore << ", " << e.firstBefore << ")";
}

// Rows are ordered by falling first-to-second ratio, and the two "before" columns sum the values
// of the rows ahead. In "three thresholds" 2:1 comes first with threshold 2 * 4 / 1 = 8 and
// nothing before it. Then 1:1 has 1 and 2 before it, and 1:2 has 1 + 1 = 2 and 2 + 1 = 3.
TEST(ShareByUse, TablesFromShareRatios)
{
    struct Case {
        const char *name;
        std::vector<kiv_sub_ratio> ratios;  // (first, second)
        int secondTotal, firstTotal;
        std::vector<Entry> entries;
    };
    // Ratios with equal thresholds share one row but still count in full in the totals. In "merge
    // after sorting" 1:2 and 2:4 aren't neighbours in the input and meet only once 3:1 has moved
    // to the front, leaving two rows, with totals of 2 + 1 + 4 = 7 and 1 + 3 + 2 = 6.
    const std::vector<Case> cases = {
        {"three thresholds", {{1, 1}, {2, 1}, {1, 2}}, 4, 4, {{8, 0, 0}, {5, 1, 2}, {4, 2, 3}}},
        {"equal thresholds merge", {{1, 1}, {2, 2}}, 3, 3, {{3, 0, 0}}},
        {"merge after sorting", {{1, 2}, {3, 1}, {2, 4}}, 7, 6, {{21, 0, 0}, {7, 1, 3}}},
        {"one ratio", {{3, 5}}, 5, 3, {{3, 0, 0}}},
        // A second value of 0 saturates at the int range, also through the running sums.
        {"second value 0", {{1, 0}, {1, 1}}, 1, 2, {{INT_MAX, 0, 0}, {2, 0, 1}}},
        {"nothing shared", {{0, 0}}, 0, 0, {{INT_MAX, 0, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases are const while the function takes non-const pointers, so it works on a copy.
        // ptrs points into this vector, which must not grow or be destroyed while they are in use.
        std::vector<kiv_sub_ratio> ratios = c.ratios;
        std::vector<kiv_sub_ratio *> ptrs;
        for (auto &r : ratios)
            ptrs.push_back(&r);
        kiv_alloc_share_by_use_table *t = convertSubRatioToShareUseTable(ptrs.data(), static_cast<int>(ptrs.size()));
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->secondTotal, c.secondTotal);
        EXPECT_EQ(t->firstTotal, c.firstTotal);
        std::vector<Entry> got;
        for (int i = 0; i < t->entryCount; i++)
            got.push_back({t->entries[i]->threshold, t->entries[i]->secondBefore, t->entries[i]->firstBefore});
        EXPECT_EQ(got, c.entries);
        // The release returns the address it was given and nulls the pointer behind it, so a
        // second call is harmless, as the null cases below show.
        EXPECT_EQ(freeShareUseTable(&t), &t);
        EXPECT_EQ(t, nullptr);
    }
    EXPECT_EQ(convertSubRatioToShareUseTable(nullptr, 0), nullptr);
    kiv_sub_ratio one{1, 1};
    kiv_sub_ratio *p = &one;
    EXPECT_EQ(convertSubRatioToShareUseTable(&p, 0), nullptr);
    EXPECT_EQ(convertSubRatioToShareUseTable(&p, -1), nullptr);
    kiv_alloc_share_by_use_table *none = nullptr;
    EXPECT_EQ(freeShareUseTable(&none), &none);
    EXPECT_EQ(freeShareUseTable(nullptr), nullptr);
}

// The table travels on the wire as built, its merged-away slots left behind.
TEST(ShareByUse, MergedTableEncodesItsEntryCount)
{
    // 4:1 sorts first, then 1:1 and 2:2 merge, so three ratios give two entries. The totals still
    // cover all three: 1 + 2 + 1 = 4 for the second values and 1 + 2 + 4 = 7 for the first.
    kiv_sub_ratio a{1, 1}, b{2, 2}, c{4, 1};
    kiv_sub_ratio *ptrs[] = {&a, &b, &c};
    kiv_alloc_share_by_use_table *t = convertSubRatioToShareUseTable(ptrs, 3);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->entryCount, 2);
    // The buffer gets exactly the size computed for the table, so encoding fails if the size
    // function counts less than the filter writes.
    std::vector<char> buf(static_cast<size_t>(xdrsize_kiv_alloc_share_by_use_table(t)));
    struct header h;
    initheader(&h);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    ASSERT_TRUE(xdr_kiv_alloc_share_by_use_table(&x, &t, &h));
    xdr_destroy(&x);
    // Starts null so that decoding builds a table of its own. It shares nothing with t, and both
    // are released at the end.
    kiv_alloc_share_by_use_table *back = nullptr;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_DECODE);
    ASSERT_TRUE(xdr_kiv_alloc_share_by_use_table(&x, &back, &h));
    xdr_destroy(&x);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->entryCount, 2);
    EXPECT_EQ(back->secondTotal, 4);
    EXPECT_EQ(back->firstTotal, 7);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(back->entries[i]->threshold, t->entries[i]->threshold);
        EXPECT_EQ(back->entries[i]->firstBefore, t->entries[i]->firstBefore);
    }
    freeShareUseTable(&back);
    freeShareUseTable(&t);
}

}  // namespace
