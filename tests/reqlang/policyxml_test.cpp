// Readers of ConsumerTrees.xml: policy trees in both formats, the small readers, and
// the consumer hierarchy.
#include "reqlang/policyxml.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <syslog.h>

#include <set>
#include <string>
#include <vector>

#include "foundation/liberr.h"
#include "tests/support/daemon_log.h"
#include "tests/support/support.h"

namespace {

const std::string kFixtures = KIV_TEST_FIXTURES;

std::string fixture(const char *name)
{
    return kFixtures + "/" + name;
}

// The whole text has to be equal, so the tests below pin the messages to the letter, with their
// spelling as it is.
bool logged(const kivtest::DaemonLog &log, int level, const std::string &text)
{
    for (const auto &[lv, t] : log.lines())
        if (lv == level && t == text)
            return true;
    return false;
}

// The node's data has no type of its own. It is a weight_t only in trees from
// xml_makepolicytrees(); in the hierarchy trees it is a userprop_t, which U() reads.
weight_t *W(treenode_t *n)
{
    return static_cast<weight_t *>(n->data);
}

// The pointers still belong to the tree and must not be used after freelist().
std::vector<weight_t *> policies(treenode_t *n)
{
    std::vector<weight_t *> out;
    link_t *cur;
    traverseInit(n->policies, &cur);
    while (auto *w = static_cast<weight_t *>(traverseLink(&cur)))
        out.push_back(w);
    return out;
}

std::vector<std::string> strings(link_t *l)
{
    std::vector<std::string> out;
    link_t *cur;
    traverseInit(l, &cur);
    while (auto *s = static_cast<const char *>(traverseLink(&cur)))
        out.emplace_back(s);
    return out;
}

// A set is used because the order of a hash walk is not something to compare. The walk copies each
// key into the local buffer, whose size is passed along, and has to be closed with hashwalkend().
std::set<std::string> keys(hash_t *h)
{
    std::set<std::string> out;
    hash_walk_t w;
    char key[256];
    hashwalkstart(h, &w);
    while (hashwalk2(&w, key, sizeof(key)) != nullptr)
        out.insert(key);
    hashwalkend(&w);
    return out;
}

// xml_makepolicytrees() returns its trees chained through next. The link is read before tree_rm(),
// because the tree must not be touched afterwards.
void freelist(tree_t *t)
{
    while (t != nullptr) {
        tree_t *next = t->next;
        tree_rm(t);
        t = next;
    }
}

TEST(PolicyXml, SmallDocumentInTextMode)
{
    kivtest::DaemonLog log;
    const char *doc =
        "<DistributionPolicyConfiguration><Version>1.1</Version><DistributionTree DistributionTreeName=\"T1\">"
        "<Consumer ConsumerName=\"/Dept/Web\" RevisionVersion=\"0\"/><Consumer ConsumerName=\"Db\"/>"
        "</DistributionTree></DistributionPolicyConfiguration>";
    // The third argument says what the first one is: 1 for the document itself, 0 for the path of
    // a file. The second would take the parser's messages, and the fourth permits hybrid policies.
    tree_t *t = xml_makepolicytrees(doc, nullptr, 1, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->next, nullptr);
    EXPECT_STREQ(t->name, "T1");
    EXPECT_STREQ(t->version, "1.1");
    EXPECT_STREQ(t->root->name, "T1");
    // The document gives the root no policy, so this share of 1 is what the reader sets by itself.
    EXPECT_EQ(W(t->root)->basket[BASKET_SHARE].share, 1);
    // A consumer written as /Dept/Web is filed under its last part only, directly below the root.
    // It can then be found by bare name, by a path from below the root, or by a path that starts
    // with the root's name; all three have to give the same node.
    treenode_t *web = tree_gimmenode(t, "/Web");
    ASSERT_NE(web, nullptr);
    EXPECT_EQ(tree_gimmenode(t, "/T1/Web"), web);
    EXPECT_EQ(tree_gimmenode(t, "Web"), web);
    EXPECT_EQ(tree_gimmenode(t, "/"), t->root);
    // RevisionVersion="0" is not a valid version, so the node falls back to 1 and the first
    // message below reports it.
    EXPECT_EQ(web->version, 1);
    EXPECT_STREQ(web->path, "/T1/Web");
    EXPECT_STREQ(tree_gimmenode(t, "Db")->path, "/T1/Db");
    EXPECT_TRUE(logged(log, LOG_DEBUG,
                       "eatconsumerpolicy(): A child consumer of node T1 has an invalid version number."));
    EXPECT_TRUE(logged(log, LOG_DEBUG,
                       "eatconsumerpolicy(): A child consumer of node T1 does not have a version number."));
    EXPECT_TRUE(logged(log, LOG_DEBUG,
                       "eatconsumerpolicy(): A child consumer of node T1 does not have a exclusive number."));
    freelist(t);
}

TEST(PolicyXml, CurrentFormatWithPoliciesAndHybrid)
{
    kivtest::DaemonLog log;
    // With the last argument 0 hybrid is not permitted. The same fixture is read again further
    // down with 1, and the two readings differ in the flags and in what remains of the share
    // policies.
    tree_t *t = xml_makepolicytrees(fixture("policy-current.xml").c_str(), nullptr, 0, 0);
    ASSERT_NE(t, nullptr);
    ASSERT_NE(t->next, nullptr);
    EXPECT_EQ(t->next->next, nullptr);

    EXPECT_STREQ(t->name, "Batch");
    EXPECT_EQ(strings(t->resgroups), std::vector<std::string>{"rg1"});
    EXPECT_EQ(t->distributeby, TREE_DISTRIBUTE_EXCLUSIVE);
    EXPECT_EQ(t->basevalue, 40);
    EXPECT_EQ(t->flags, 0);
    EXPECT_TRUE(logged(log, LOG_INFO,
                       "eattree(): Policy Parameter DistributeBy is configured as Exclusive in DistributionTree Batch"));

    treenode_t *web = tree_gimmenode(t, "Web");
    ASSERT_NE(web, nullptr);
    EXPECT_STREQ(web->path, "/Batch/Web");
    EXPECT_EQ(web->version, 3);
    EXPECT_EQ(web->exclusive, 1);
    // A level of 3 is not accepted. The node stays in the tree with level 0, so a bad preference
    // costs the setting and not the consumer.
    EXPECT_EQ(web->preferenceLevel, 0);
    EXPECT_TRUE(logged(log, LOG_ERR, "eatconsumerpolicy(): Node Web has bad PreferenceLevel configuration (3), set it to (0)."));
    EXPECT_EQ(tree_gimmenode(t, "/Web/Leaf")->parent, web);
    EXPECT_EQ(tree_gimmenode(t, "Db")->exclusive, 0);
    EXPECT_TRUE(logged(log, LOG_DEBUG,
                       "eatconsumerpolicy(): A child consumer of node Batch has an invalid exclusive number."));
    // The unnamed consumer goes with its child, the reserved name alone.
    EXPECT_EQ(tree_gimmenode(t, "Hidden"), nullptr);
    EXPECT_EQ(tree_gimmenode(t, "LOST_AND_FOUND"), nullptr);
    EXPECT_TRUE(logged(log, LOG_DEBUG, "eatconsumerpolicy(): A child consumer of node Batch does not have a name."));
    EXPECT_TRUE(logged(log, LOG_WARNING,
                       "eatconsumerpolicy(): cannot create child consumer of node Batch with name LOST_AND_FOUND, "
                       "this name is a keyword reserved for internal system use, create a consumer with a "
                       "different name."));

    // Three policies remain for Web, and the messages checked further down report the bad time
    // window and the bad priority. The ASSERT on the size protects the indexing that follows.
    std::vector<weight_t *> p = policies(web);
    ASSERT_EQ(p.size(), 3u);
    const weight_t *full = p[0];
    EXPECT_EQ(full->priority, 7);
    ASSERT_NE(full->when, nullptr);
    EXPECT_EQ(full->when->startDay, 1);
    EXPECT_EQ(full->when->startHour, 8);
    EXPECT_EQ(full->when->endDay, 5);
    EXPECT_EQ(full->when->endMinute, 30);
    EXPECT_EQ(full->basket[BASKET_OWN].own, 4);
    EXPECT_EQ(full->basket[BASKET_SHARE].share, 5);
    EXPECT_EQ(full->basket[BASKET_SHARE].limit, 9);
    EXPECT_EQ(full->basket[BASKET_LEND].lendLimit, 6);
    ASSERT_EQ(full->lendTo->count, 2);
    // lendTo is the head of the list and carries no entry of interest, so the first consumer is at
    // next and the second at next->next. The count asserted above guarantees that both exist.
    auto *l1 = static_cast<basket_t *>(full->lendTo->next->ptr);
    auto *l2 = static_cast<basket_t *>(full->lendTo->next->next->ptr);
    EXPECT_STREQ(l1->name, "Db");
    EXPECT_EQ(l1->lend, 2);
    EXPECT_STREQ(l2->name, "Y");
    // This is the largest 32-bit int, so code that adds lend amounts together has to mind the
    // overflow.
    EXPECT_EQ(l2->lend, 2147483647);
    EXPECT_EQ(full->basket[BASKET_BORROW].borrowLimit, 3);
    EXPECT_EQ(strings(full->borrowFrom), std::vector<std::string>{"Db"});

    // Shares 0 without ownership closes the share limit.
    EXPECT_EQ(p[1]->basket[BASKET_SHARE].limit, 0);
    EXPECT_EQ(p[1]->when, nullptr);
    // Hybrid owned slots in a share-ratio tree are dropped after reading.
    EXPECT_EQ(p[2]->basket[BASKET_SHARE].share, 0);
    EXPECT_EQ(p[2]->basket[BASKET_SHARE].own, 0);
    EXPECT_EQ(p[2]->basket[BASKET_SHARE].cfgReserve, 0);
    // The level is chosen by the first letter of the text: the message from eatshare() is a
    // warning, the two from validateHybrid() are informational. A new row has to fit that rule or
    // it will be looked up at the wrong level.
    for (const char *text : {
             "eatshare(): cannot define both share ratio and hybrid owned slots",
             "validateHybrid(): cannot define hybrid owned slots for node Web in tree Batch, the policy is share "
             "ratio, the configuration is ignored.",
             "validateHybrid(): cannot define reserve for for node Web in tree Batch, the policy is share ratio, the "
             "configuration is ignored.",
         })
        EXPECT_TRUE(logged(log, text[0] == 'e' ? LOG_WARNING : LOG_INFO, text)) << text;
    for (const char *text : {
             "eatpolicy(): Unable to create time window for node Web. Either the definition is invalid or the "
             "system does not have enough memory.",
             "eatpolicy(): Node Web has bad time-based policy configuration.",
             "eatpolicy(): Node Web has bad priority configuration.",
         })
        EXPECT_TRUE(logged(log, LOG_DEBUG, text)) << text;

    tree_t *h = t->next;
    // The tree keeps its hybrid flag even though the message says the setting is ignored. The flag
    // records what was configured; TREE_FLAG_HYBRID_PERMITTED, absent here, tells whether it may
    // take effect.
    EXPECT_EQ(h->flags, TREE_FLAG_HYBRID);
    EXPECT_TRUE(logged(log, LOG_WARNING,
                       "eattree(): cannot define hybrid for all nodes in tree Hybrid, KIV_ADJUST_SHARE_TO_WORKLOAD is "
                       "not configured in kiv.conf, the configuration is ignored."));
    EXPECT_TRUE(logged(log, LOG_INFO,
                       "eattree(): Policy Parameter EnableHybrid is configured as y in DistributionTree Hybrid"));
    // Because hybrid is not permitted, neither a share nor owned slots are left in the policies of
    // H1.
    for (weight_t *w : policies(tree_gimmenode(h, "H1"))) {
        EXPECT_EQ(w->basket[BASKET_SHARE].share, 0);
        EXPECT_EQ(w->basket[BASKET_SHARE].own, 0);
    }
    freelist(t);

    // With hybrid permitted, a share ratio is what gets dropped.
    t = xml_makepolicytrees(fixture("policy-current.xml").c_str(), nullptr, 0, 1);
    ASSERT_NE(t, nullptr);
    // The permission is given to both trees of the document, while the hybrid flag itself is found
    // only on the one that asks for it. Batch therefore has one bit and Hybrid two.
    EXPECT_EQ(t->flags, TREE_FLAG_HYBRID_PERMITTED);
    EXPECT_EQ(t->next->flags, TREE_FLAG_HYBRID | TREE_FLAG_HYBRID_PERMITTED);
    // These are the policies of the node that read 0 and 0 in the first pass. The first still ends
    // with share 0, its ratio being dropped, while the second now keeps a share of 6 and own at
    // -1.
    std::vector<weight_t *> hp = policies(tree_gimmenode(t->next, "H1"));
    ASSERT_EQ(hp.size(), 2u);
    EXPECT_EQ(hp[0]->basket[BASKET_SHARE].share, 0);
    EXPECT_EQ(hp[1]->basket[BASKET_SHARE].share, 6);
    EXPECT_EQ(hp[1]->basket[BASKET_SHARE].own, -1);
    EXPECT_TRUE(logged(log, LOG_INFO,
                       "validateHybrid(): cannot define share ratio for node H1 in tree Hybrid, the policy is hybrid, "
                       "the configuration is ignored."));
    freelist(t);
}

TEST(PolicyXml, OlderFormat)
{
    kivtest::DaemonLog log;
    // The same entry point reads the older format; the caller does not say which one it has. Both
    // trees of the file come back chained, and the version reads "1.0".
    tree_t *t = xml_makepolicytrees(fixture("policy-10.xml").c_str(), nullptr, 0, 0);
    ASSERT_NE(t, nullptr);
    ASSERT_NE(t->next, nullptr);
    EXPECT_STREQ(t->next->name, "Old2");
    // A tree without consumers is still a tree: it has a root, and the root has no child.
    EXPECT_EQ(t->next->root->firstchild, nullptr);
    EXPECT_STREQ(t->version, "1.0");
    treenode_t *a = tree_gimmenode(t, "A");
    ASSERT_NE(a, nullptr);
    // Only the policy before the first nested consumer counts; all nested consumers do.
    std::vector<weight_t *> p = policies(a);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0]->basket[BASKET_SHARE].share, 3);
    EXPECT_EQ(p[0]->basket[BASKET_OWN].own, 1);
    EXPECT_NE(p[0]->when, nullptr);
    // A nested consumer is reached by its path below the root, and its parent link must lead to
    // the very node that the name lookup gave.
    EXPECT_EQ(tree_gimmenode(t, "/A/A2")->parent, a);
    EXPECT_EQ(policies(tree_gimmenode(t, "A1"))[0]->basket[BASKET_SHARE].share, 1);
    EXPECT_EQ(tree_gimmenode(t, "Skipped"), nullptr);
    EXPECT_TRUE(policies(tree_gimmenode(t, "B")).empty());
    EXPECT_TRUE(logged(log, LOG_DEBUG, "eat10policy(): Bad shares value -1"));
    freelist(t);
}

TEST(PolicyXml, DocumentsThatFailAsAWhole)
{
    kivtest::DaemonLog log;
    kivtest::TempDir dir;
    // An empty message means that only the null result is checked for that row.
    struct Case {
        std::string source;
        std::string message;
    };
    // One fault is enough to lose the whole document. In the two rows without a tree name, the
    // first tree, A, is well formed and is still not returned, so a caller never gets a partial
    // chain.
    const Case cases[] = {
        {fixture("policy-duplicate.xml"), "xml_makepolicytrees(): failed to make path/name hashes for tree T"},
        {fixture("policy-noversion.xml"),
         "xml_makepolicytrees(): No version info found in ConsumerTrees.xml. Treat it as KIV 1.0 configuration."},
        {dir.write("empty-version.xml",
                   "<DistributionPolicyConfiguration><Version/></DistributionPolicyConfiguration>"),
         "xml_makepolicytrees(): Empty version element in ConsumerTrees.xml."},
        {dir.write("bad-root.xml", "<ConsumerTreeConfiguration><Version>1.1</Version></ConsumerTreeConfiguration>"),
         "xml_makepolicytrees(): Unexpected root element in ConsumerTrees.xml"},
        {dir.write("no-tree-name.xml",
                   "<DistributionPolicyConfiguration><Version>1.1</Version><DistributionTree DistributionTreeName=\"A\"/>"
                   "<DistributionTree/></DistributionPolicyConfiguration>"),
         ""},
        {dir.write("no-10-name.xml",
                   "<ConsumerTreeConfiguration><ConsumerTree treeName=\"A\"><Consumer ConsumerID=\"c\"/></ConsumerTree>"
                   "<ConsumerTree/></ConsumerTreeConfiguration>"),
         ""},
        {fixture("unparsable.xml"), ""},
        {dir.file("missing.xml"), ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(xml_makepolicytrees(c.source.c_str(), nullptr, 0, 0), nullptr) << c.source;
        // The rows report at different levels, so either debug or error is accepted here.
        if (!c.message.empty()) {
            EXPECT_TRUE(logged(log, LOG_DEBUG, c.message) || logged(log, LOG_ERR, c.message)) << c.message;
        }
    }
    // The duplicate is reported twice: makepaths() names the consumer, and xml_makepolicytrees()
    // then names the tree that could not be built.
    EXPECT_TRUE(logged(log, LOG_ERR, "makepaths(): duplicated consumer name x"));
}

TEST(PolicyXml, IntegerText)
{
    kivtest::DaemonLog log;
    struct Case {
        const char *text;
        int priority;  // -1: the policy is dropped
        const char *message;
    };
    // The prefix selects the base, so 0x10 is 16 and 010 is octal 8. Blanks may stand in front but
    // not behind, and a negative number counts as no integer. 4294967297 is 2 to the power 32 plus
    // 1 and comes out as its low 32 bits, 1.
    const Case cases[] = {
        {"0x10", 16, nullptr},
        {"010", 8, nullptr},
        {" 12", 12, nullptr},
        {"4294967297", 1, nullptr},
        {"12 ", -1, "xmlatoi_: the content is not a integer"},
        {"-1", -1, "xmlatoi_: the content is not a integer"},
        {"abc", -1, "xmlatoi_: the content is not a integer"},
        {"", -1, "xmlatoi_: no content  ..."},
    };
    for (const Case &c : cases) {
        std::string doc = std::string("<DistributionPolicyConfiguration><Version>1.1</Version>")
            + "<DistributionTree DistributionTreeName=\"T\"><Consumer ConsumerName=\"c\"><DistributionPolicies>"
            + "<Priority>" + c.text + "</Priority></DistributionPolicies></Consumer></DistributionTree>"
            + "</DistributionPolicyConfiguration>";
        // A priority that cannot be read costs only its policy. The tree and the consumer are
        // still there, which is why the tree is asserted before the two outcomes part.
        tree_t *t = xml_makepolicytrees(doc.c_str(), nullptr, 1, 0);
        ASSERT_NE(t, nullptr);
        std::vector<weight_t *> p = policies(tree_gimmenode(t, "c"));
        if (c.priority < 0) {
            EXPECT_TRUE(p.empty()) << c.text;
            EXPECT_TRUE(logged(log, LOG_ERR, c.message)) << c.text;
        } else {
            ASSERT_EQ(p.size(), 1u) << c.text;
            EXPECT_EQ(p[0]->priority, c.priority) << c.text;
        }
        freelist(t);
    }
}

TEST(PolicyXml, ParserMessagesAndOtherLibxmlUse)
{
    const char *mine = "<keep><child/></keep>";
    // This document is parsed before the readers run and stays open across them. libxml2 keeps
    // state for the whole process, so a reader that cleaned it up could damage a document which
    // belongs to its caller.
    xmlDocPtr own = xmlReadMemory(mine, static_cast<int>(strlen(mine)), nullptr, nullptr, 0);
    ASSERT_NE(own, nullptr);

    // The caller makes the log and owns it; the reader only appends to it.
    list_t *errlog = listmake("errors");
    EXPECT_EQ(xml_makepolicytrees("<a>", errlog, 1, 0), nullptr);
    ASSERT_GE(errlog->count, 1);
    // The list is a ring whose head is errlog itself, so the walk ends on returning to the head
    // and not on null. An entry is a parser_log_item_t seen through its list links, hence the
    // cast.
    for (list_t *e = errlog->forw; e != errlog; e = e->forw) {
        const char *text = reinterpret_cast<parser_log_item_t *>(e)->text;
        ASSERT_NE(text, nullptr);
        // libxml2 ends its messages with a line break, and the stored text must have lost it. The
        // length is tested first, since an empty text has no last character.
        EXPECT_TRUE(strlen(text) == 0 || text[strlen(text) - 1] != '\n') << text;
    }
    // The count is kept because the next parse gets no log and also fails. If the reader went on
    // using the earlier log, which is soon freed, the number would grow.
    int count = errlog->count;
    // A parse without a log adds nothing to an earlier one.
    EXPECT_EQ(xml_makepolicytrees(fixture("unparsable.xml").c_str(), nullptr, 0, 0), nullptr);
    EXPECT_EQ(errlog->count, count);
    free_xml_parser_error_log(errlog);

    // The caller's own document survives the reads.
    tree_t *t = xml_makepolicytrees(fixture("policy-10.xml").c_str(), nullptr, 0, 0);
    freelist(t);
    // Going through names and children proves the tree is still whole, not merely that the pointer
    // is set.
    xmlNodePtr root = xmlDocGetRootElement(own);
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char *>(root->name), "keep");
    EXPECT_STREQ(reinterpret_cast<const char *>(root->children->name), "child");
    xmlFreeDoc(own);
}

TEST(PolicyXml, AdminsAndSwitches)
{
    kivtest::TempDir dir;
    std::string path = fixture("policy-current.xml");
    // The last argument is the name of the element to collect, and the result is a hash with the
    // names as its keys. The separate count guards against entries that the set would merge.
    hash_t *admins = xml_getadmins(path.c_str(), nullptr, "Admin");
    ASSERT_NE(admins, nullptr);
    EXPECT_EQ(keys(admins), (std::set<std::string>{"alice", "bob"}));
    EXPECT_EQ(admins->count, 2);
    hashreffree(admins);
    std::string other = dir.write("other.xml", "<Other><Admin>x</Admin></Other>");
    // The file does hold an Admin element, but under a foreign root, and that gives null and not
    // an empty hash.
    EXPECT_EQ(xml_getadmins(other.c_str(), nullptr, "Admin"), nullptr);
    EXPECT_EQ(xml_getadmins(fixture("unparsable.xml").c_str(), nullptr, "Admin"), nullptr);

    // The table ends with a null name. The starting values are chosen so that a change shows:
    // EnableAdmin begins at 0 and Preempt at 1.
    policyparam_t table[] = {{"EnableAdmin", 0}, {"Preempt", 1}, {nullptr, 0}};
    EXPECT_EQ(xml_getpolicyparams(path.c_str(), table, nullptr), 0);
    // Only EnableAdmin changes from 0 to 1 here. Preempt keeps its 1 until the cluster reader, run
    // on the same file and table, turns it to 0, so each reader leaves alone what it does not find
    // in its own part.
    EXPECT_EQ(table[0].enable, 1);
    EXPECT_EQ(table[1].enable, 1);
    EXPECT_EQ(xml_getclusterparams(path.c_str(), table, nullptr), 0);
    EXPECT_EQ(table[1].enable, 0);

    // The word is compared without regard to case, and "enabled" switches on. A null value leaves
    // the switch as it was, whereas a word that is not recognised, such as "enabl", switches it
    // off.
    EXPECT_EQ(setpolicyparams(table, "Preempt", "ENABLEd"), 0);
    EXPECT_EQ(table[1].enable, 1);
    EXPECT_EQ(setclusterparams(table, "Preempt", nullptr), 0);
    EXPECT_EQ(table[1].enable, 1);
    EXPECT_EQ(setpolicyparams(table, "Preempt", "enabl"), 0);
    EXPECT_EQ(table[1].enable, 0);
    // The error number is cleared before each call, so the 1 found afterwards must come from that
    // call and not from the one before.
    dak_errno = 0;
    EXPECT_EQ(setpolicyparams(nullptr, "Preempt", "enable"), -1);
    EXPECT_EQ(dak_errno, 1);
    dak_errno = 0;
    EXPECT_EQ(setclusterparams(table, nullptr, "enable"), -1);
    EXPECT_EQ(dak_errno, 1);
}

// Hierarchy trees are taken apart by hand, and the order counts. The branch below the root is cut
// first and root is cleared so that kiv::freetrees() does not meet the nodes again; the lists in
// the name table are emptied before the tree that holds the table goes.
void freehierarchy(tree_t *t)
{
    treecutHbranch(t->root);
    t->root = nullptr;
    // The key is not wanted, so no buffer is passed. Each value is a list of its own, and the loop
    // ends when the table is empty.
    while (link_t *l = static_cast<link_t *>(hashpop2(t->nodebyname, nullptr, 0)))
        finLink(l);
    kiv::freetrees(t);
}

// Null stands both for a node that is not there and for one without properties, so a test that
// needs to tell them apart has to ask tree_gimmenode() itself.
userprop_t *U(tree_t *t, const char *key)
{
    treenode_t *n = tree_gimmenode(t, key);
    return n == nullptr ? nullptr : static_cast<userprop_t *>(n->data);
}

TEST(HierarchyXml, CurrentFormat)
{
    kivtest::DaemonLog log;
    tree_t *t = xml_makehierarchytree(fixture("hierarchy-current.xml").c_str(), nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->name, "consumers");
    EXPECT_STREQ(t->root->name, "consumers");
    EXPECT_STREQ(t->version, "1.1");
    // The root carries properties too, so code that walks the nodes can read them from the top
    // down.
    ASSERT_NE(t->root->data, nullptr);
    userprop_t *dept = U(t, "Dept");
    ASSERT_NE(dept, nullptr);
    // Names are kept as they were cut from the text: " carl" still has its leading blank and would
    // not match "carl". The count of 4 shows that the hash holds nothing beyond these keys.
    EXPECT_EQ(keys(dept->allowedUsers), (std::set<std::string>{"ann", "bob", " carl", "dan"}));
    EXPECT_EQ(dept->allowedUsers->count, 4);
    EXPECT_EQ(dept->allowedGroups->count, 1);
    EXPECT_STREQ(dept->executionUser, "first");
    EXPECT_EQ(dept->reclaimTimeout, 30);
    EXPECT_EQ(dept->rebalance, 1);
    EXPECT_EQ(dept->slaBreachAlertTimeout, 5);
    EXPECT_EQ(dept->slaBreachAlertMinimum, 0);
    // The full path begins with the root's name. Web turns rebalance off while its parent Dept has
    // it on, so the value is not simply taken from above.
    EXPECT_EQ(U(t, "/consumers/Dept/Web")->rebalance, 0);
    // None of these names may be found. A refused consumer must leave no trace in the lookup
    // tables, and the rest of the document is still read.
    for (const char *gone : {"a b", "under", "LOST_AND_FOUND", "unnamed", "second"})
        EXPECT_EQ(tree_gimmenode(t, gone), nullptr) << gone;
    EXPECT_TRUE(logged(log, LOG_WARNING,
                       "eatconsumerhierarchy(): cannot create consumer 'a b' due to space in its name, this name is "
                       "invalid, create the consumer with a different name."));
    EXPECT_TRUE(logged(log, LOG_DEBUG,
                       "eatconsumerhierarchy(): In the hierarchy tree, a child consumer of node Dept does not have a "
                       "name."));
    // The reader prints the finished hierarchy to the log at info level, one message for each
    // property, so these lines also show that the path was already set by then.
    EXPECT_TRUE(logged(log, LOG_INFO, "pconsumer(): consumer Web /consumers/Dept/Web:"));
    EXPECT_TRUE(logged(log, LOG_INFO, "pconsumer(): Execution user is first"));
    freehierarchy(t);

    // A hierarchy without consumers is valid and gives a lone root, which sets it apart from the
    // null of the failures below.
    t = xml_makehierarchytree(fixture("hierarchy-empty.xml").c_str(), nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->root->firstchild, nullptr);
    EXPECT_STREQ(t->root->name, "consumers");
    freehierarchy(t);

    // In the current format a duplicate name loses the whole hierarchy. The older format reports
    // the same trouble but keeps its tree, as the next test shows.
    EXPECT_EQ(xml_makehierarchytree(fixture("hierarchy-duplicate.xml").c_str(), nullptr), nullptr);
    EXPECT_TRUE(logged(log, LOG_ERR, "xml_makehierarchytree(): faile to make path/name hashes for hierarchy tree."));
    // A policy document is well-formed XML and still refused here, so each reader has to be given
    // a file of its own kind.
    EXPECT_EQ(xml_makehierarchytree(fixture("policy-noversion.xml").c_str(), nullptr), nullptr);
    list_t *errlog = listmake("errors");
    EXPECT_EQ(xml_makehierarchytree(fixture("unparsable.xml").c_str(), errlog), nullptr);
    EXPECT_GE(errlog->count, 1);
    free_xml_parser_error_log(errlog);
}

TEST(HierarchyXml, OlderFormatMergesByName)
{
    kivtest::DaemonLog log;
    tree_t *t = xml_makehierarchytree(fixture("hierarchy-10.xml").c_str(), nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->version, "1.0");
    // A1 stands under A and under B: the tables stop there, the links are whole.
    EXPECT_TRUE(logged(log, LOG_ERR, "xml_make10hierarchy(): faile to make path/name hashes for hierarchy tree."));
    // The walk uses the child and sibling links and not tree_gimmenode(), because the lookup
    // tables are incomplete for this tree and a name might not be found although its node exists.
    treenode_t *a = t->root->firstchild;
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->name, "A");
    // right leads to the next sibling. The null after B shows that A and B are the only consumers
    // directly below the root, however often the file mentions them.
    ASSERT_NE(a->right, nullptr);
    EXPECT_STREQ(a->right->name, "B");
    EXPECT_EQ(a->right->right, nullptr);
    EXPECT_STREQ(a->firstchild->name, "A1");
    EXPECT_STREQ(a->right->firstchild->name, "A1");
    auto *p = static_cast<userprop_t *>(a->data);
    // The older format fills admins and users, where the current one fills allowedUsers and
    // allowedGroups. Code that reads the properties has to know which version the tree came from.
    EXPECT_EQ(keys(p->admins), std::set<std::string>{"adm"});
    EXPECT_EQ(keys(p->users), (std::set<std::string>{"u1", "u2"}));
    EXPECT_STREQ(p->executionUser, "e1");
    // The field holds the good value 7. The -5 that was also given for A is reported in the
    // message below and does not replace it.
    EXPECT_EQ(p->reclaimTimeout, 7);
    EXPECT_TRUE(logged(log, LOG_DEBUG,
                       "eat10hierarchy(): invalid -5 reclaimTimeout specified for consumer A, feature disabled"));
    // The nodes are released from the root through their links, so the incomplete tables do not
    // matter here.
    freehierarchy(t);
}

}  // namespace
