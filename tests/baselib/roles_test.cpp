// Master candidates, the switches taken from genParams_, the mirroring of the
// QRM_/KIV_ pairs and the name-service start.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "baselib/baselog.h"
#include "baselib/mastercand.h"
#include "baselib/mirror.h"
#include "baselib/nsstart.h"
#include "baselib/params.h"
#include "baselib/switches.h"
#include "baselib/vqerrno.h"
#include "foundation/baselogclass.h"
#include "tests/baselib/baselib_support.h"
#include "tests/baselib/conf_support.h"
#include "tests/support/fakeresolver.h"
#include "tests/support/support.h"
#include "nameservice/nsinit.h"

using namespace kivtest;
namespace gp = kiv::gp;
namespace sp = kiv::sp;

namespace {

// The old text goes through free, so a value in the table has to be a heap string or null; a
// literal is passed through putstr_ first. Null clears the entry.
void set(int position, const char *value)
{
    std::free(genParams_[position].value);
    genParams_[position].value = value != nullptr ? putstr_(value) : nullptr;
}

// Hosts ma, mb (with its long name mb.example.com) and this host ma.
struct Candidates : testing::Test {
    ConfState state;
    FakeResolver fake;
    nsInitParams params{};

    // The resolver entries and VIRTUAL_HOSTNAME have to be in place before ns_init_ and before a
    // test builds a list, because candidate names are looked up. "mb" carries mb.example.com as
    // its official name, and the long name is registered too, so both spellings lead to the same
    // host. "nosuch" fails with EAI_NONAME.
    void SetUp() override
    {
        fake.addHost("ma", {"10.1.0.1"});
        fake.addHost("mb", {"10.1.0.2"}, "mb.example.com");
        fake.addHost("mb.example.com", {"10.1.0.2"}, "mb.example.com");
        fake.failName("nosuch", EAI_NONAME);
        state.env().set("VIRTUAL_HOSTNAME", "ma");
        params.confDir = state.dir().path().c_str();
        ns_init_(&params);
    }
    // Walks the numbers 0 to count - 1 in list order, so a comparison with the result checks order
    // as well as content.
    std::vector<std::string> names()
    {
        std::vector<std::string> out;
        for (int i = 0; i < getNumMasterCandidates_(); i++)
            out.push_back(shown(getMasterCandidateNameByNo_(i)));
        return out;
    }
};

}  // namespace

// Names are stored as the resolver gives them: "mb" becomes mb.example.com, yet a question about
// the short "mb" still matches. Lookup by name ignores case, so "MB.example.com" finds number 1,
// and an unknown name gives -1.
TEST_F(Candidates, TheListBecomesOfficialNames)
{
    set(gp::KIV_MASTER_LIST, "\"ma\" \"mb\"");
    ASSERT_EQ(initMasterList_(), 0);
    EXPECT_EQ(names(), (std::vector<std::string>{"ma", "mb.example.com"}));
    EXPECT_EQ(getIsMasterCandidate_(), 1);
    EXPECT_EQ(isAMasterCandidate("mb"), 1);
    EXPECT_EQ(isAMasterCandidate(nullptr), 0);
    EXPECT_EQ(getMasterCandidateNoByName_("MB.example.com"), 1);
    EXPECT_EQ(getMasterCandidateNoByName_("mc"), -1);
    EXPECT_EQ(getMasterCandidateNameByNo_(-1), nullptr);
    // With two candidates the valid numbers are 0 and 1, so -1 and 2 are the nearest ones outside
    // on either side.
    EXPECT_EQ(getMasterCandidateNameByNo_(2), nullptr);
    char **list = nullptr;
    EXPECT_EQ(getMasterCandidateList(&list), 2);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list[0], "ma");
    // Without a place to put the list the count is 0, although two candidates exist.
    EXPECT_EQ(getMasterCandidateList(nullptr), 0);
    EXPECT_EQ(isFirstMaster("ma"), 1);
    EXPECT_EQ(isFirstMaster("mb"), 0);
    // Built once.
    set(gp::KIV_MASTER_LIST, "mb");
    EXPECT_EQ(initMasterList_(), 0);
    // The setting now names only mb, but the count stays 2. Reading a changed list takes a call of
    // resetMasterCandidates first, as the next test does for each row.
    EXPECT_EQ(getNumMasterCandidates_(), 2);
    freeupMasterCandidate_(0);
    // Number 5 is past the end and has to be ignored; number 0 leaves an empty slot that reads
    // back as null.
    freeupMasterCandidate_(5);
    EXPECT_EQ(getMasterCandidateNameByNo_(0), nullptr);
}

TEST_F(Candidates, DroppedNames)
{
    // The column kiv picks the side that is read, rc is the return value, err the vqerrno left
    // behind, and thisHost says whether ma is among the candidates.
    struct Case {
        int kiv;
        const char *list;
        int rc;
        int err;
        std::vector<std::string> names;
        int thisHost;
    } cases[] = {
        {1, "mb mb.example.com", 0, 15, {"mb.example.com"}, 0},
        {1, "nosuch ma", 0, 15, {"ma"}, 1},
        {1, "localhost", -1, 10, {}, 0},
        {0, "mb", 0, 0, {"mb.example.com"}, 0},
    };
    // Row by row: mb and mb.example.com resolve to one host, so the second is dropped; nosuch does
    // not resolve and only ma remains; both still return 0 but leave 15. localhost leaves no
    // candidate, hence -1 and 10. With kivEnabled 0 the QRM_ list is read, without an error.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list);
        kiv::base::resetMasterCandidates();
        kivEnabled = c.kiv;
        set(c.kiv ? gp::KIV_MASTER_LIST : gp::QRM_MASTER_LIST, c.list);
        // Cleared for each row, because the last row expects 0 and the row before it leaves 10.
        vqerrno = 0;
        EXPECT_EQ(initMasterList_(), c.rc);
        EXPECT_EQ(vqerrno, c.err);
        EXPECT_EQ(names(), c.names);
        EXPECT_EQ(getIsMasterCandidate_(), c.thisHost);
        if (c.rc < 0) {
            // A list without a usable host stays broken.
            vqerrno = 0;
            // Called again without a reset: the failure is remembered, and vqerrno is set anew,
            // which the clearing just before makes visible.
            EXPECT_EQ(initMasterList_(), -1);
            EXPECT_EQ(vqerrno, 10);
        }
        set(gp::KIV_MASTER_LIST, nullptr);
        set(gp::QRM_MASTER_LIST, nullptr);
    }
}

// With no list set, this host counts as a candidate while the list itself stays empty, so there is
// no first master to compare "ma" with.
TEST_F(Candidates, WithoutAListThisHostIsACandidate)
{
    EXPECT_EQ(initMasterList_(), 0);
    EXPECT_EQ(getIsMasterCandidate_(), 1);
    EXPECT_EQ(getNumMasterCandidates_(), 0);
    EXPECT_EQ(isFirstMaster("ma"), 0);
}

TEST(Switches, ZovPort)
{
    ConfState state;
    // The KIV_ port is preferred (65535 against 1), and the QRM_ port is used when the KIV_ one is
    // unset. Text that is no number from 1 to 65535 gives 0: 70000, 0, abc and -5.
    struct Case {
        const char *kivPort;
        const char *qrmPort;
        unsigned short expect;
    } cases[] = {{"6878", nullptr, 6878}, {nullptr, "7000", 7000}, {"65535", "1", 65535},
                 {"70000", nullptr, 0},   {"0", nullptr, 0},       {"abc", nullptr, 0},
                 {"-5", nullptr, 0},      {nullptr, nullptr, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(shown(c.kivPort));
        // The port is kept after the first question, so without this reset later rows would see
        // the answer of an earlier one.
        kiv::base::resetSwitches();
        set(gp::KIV_ZOV_PORT, c.kivPort);
        set(gp::QRM_ZOV_PORT, c.qrmPort);
        EXPECT_EQ(getZovPort(), c.expect);
    }
    // The first port is kept; the text can change, the port does not.
    kiv::base::resetSwitches();
    set(gp::KIV_ZOV_PORT, "6878");
    set(gp::QRM_ZOV_PORT, nullptr);
    EXPECT_EQ(getZovPort(), 6878);
    setGenParamsZovPort("6000");
    EXPECT_EQ(genShown(gp::KIV_ZOV_PORT), "6000");
    setGenParamsZovPort(nullptr);
    EXPECT_EQ(genShown(gp::KIV_ZOV_PORT), "6000");
    EXPECT_EQ(getZovPort(), 6878);
}

TEST(Switches, ModesAndFlags)
{
    ConfState state;
    EXPECT_EQ(isKivMode(), 0);
    setKivMode();
    EXPECT_EQ(isKivMode(), 1);
    // The mode needs both its own setting and kivEnabled: switching kivEnabled off hides a mode
    // that is still set. It is switched on again before unsetKivMode, so the 0 that follows comes
    // from the unset alone.
    kivEnabled = 0;
    EXPECT_EQ(isKivMode(), 0);
    kivEnabled = 1;
    unsetKivMode();
    EXPECT_EQ(isKivMode(), 0);
    EXPECT_EQ(setKivOperationMode(3), 3);
    EXPECT_EQ(getKivOperationMode(), 3);

    EXPECT_EQ(setDisableDNSCache(1), 1);
    EXPECT_EQ(isDNSCacheDisabled(), 1);
    // The setter hands back its argument, here 2, while the question about the flag still answers
    // 1.
    EXPECT_EQ(setDisableDNSCache(2), 2);
    EXPECT_EQ(isDNSCacheDisabled(), 1);
    EXPECT_EQ(setDisableDNSCache(0), 0);
    EXPECT_EQ(isDNSCacheDisabled(), 0);

    resetGenParamsStrictCheck("n");
    EXPECT_EQ(genShown(gp::QRM_STRICT_CHECKING), "n");
    // Null leaves the former text in place, as it does in setGenParamsZovPort.
    resetGenParamsStrictCheck(nullptr);
    EXPECT_EQ(genShown(gp::QRM_STRICT_CHECKING), "n");
}

TEST(Switches, AddOnClusterProduct)
{
    ConfState state;
    // The product counts as enabled as soon as QRM_WORSK_INSTALL_DIR has a value; the
    // configuration directory stays null until it is set itself.
    EXPECT_EQ(isQVEnabled(), 0);
    EXPECT_EQ(get_QV_timeout(), 5);
    set(gp::QRM_WORSK_INSTALL_DIR, "/opt/w");
    EXPECT_EQ(isQVEnabled(), 1);
    EXPECT_EQ(shown(getQV_qorTopDir()), "/opt/w");
    EXPECT_EQ(getQVConfDir(), nullptr);
    // Whole numbers from 0 up are taken, 0 included. Negative, fractional or non-numeric text
    // falls back to 5.
    for (auto [text, expect] : std::vector<std::pair<const char *, int>>{
             {"7", 7}, {"0", 0}, {"-1", 5}, {"x", 5}, {"2.5", 5}}) {
        set(gp::QRM_XJ_TIMEOUT, text);
        EXPECT_EQ(get_QV_timeout(), expect) << text;
    }
}

TEST(Switches, ExtensionWords)
{
    // Without words the mask is 0x8008. The two NO_ words take bits away: NO_HOST_RUSAGE clears
    // 0x8000 and NO_CUMULATIVE_RUSAGE clears 0x8, so with both only the bits of the other words
    // remain, 0x400 | 0x4000. Other known words add their bit, case does not matter, and unknown
    // words are skipped.
    struct Case {
        const char *words;
        int mask;
    } cases[] = {
        {nullptr, 0x8008},
        {"", 0x8008},
        {"short_pidlist no_host_rusage", 0x1 | 0x8},
        {"PJE_AUTH NO_CUMULATIVE_RUSAGE", 0x80 | 0x8000},
        {"SIBLING_TOPOLOGY pje_alloc unknown", 0x40 | 0x100 | 0x8008},
        {"TASK_MEMLIMIT PAM_VOP_PING_ENH NO_HOST_RUSAGE NO_CUMULATIVE_RUSAGE", 0x400 | 0x4000},
    };
    for (const Case &c : cases)
        EXPECT_EQ(getQRMHPCExtensions_(c.words), c.mask) << shown(c.words);
}

TEST(Switches, MalformedNetFilterEntriesAreLogged)
{
    // The null entry checks that a missing text is logged as <NULL>.
    const char *bad[] = {"10.0.0", nullptr};
    qrmHostNetFilter.badCount = 2;
    qrmHostNetFilter.badEntries = const_cast<char **>(bad);
    StderrCapture err;
    // A null caller is replaced by the function's own name, and a null message only leaves out the
    // leading line.
    logBadQrmHostNetFIlters(nullptr, "check the filter");
    logBadQrmHostNetFIlters("caller", nullptr);
    // Emptying the filter checks that a bad count of 0 logs nothing, not even the message. It also
    // drops the pointer to the local array before that array goes away.
    qrmHostNetFilter = hostNetFilter{};
    logBadQrmHostNetFIlters("quiet", "nothing to say");
    EXPECT_EQ(baseLogTexts(err.take()),
              "4 logBadQrmHostNetFIlters: check the filter\n"
              "4 logBadQrmHostNetFIlters: a component of QRM_HOST_NET_FILTER has an incorrect format, <10.0.0>\n"
              "4 logBadQrmHostNetFIlters: a component of QRM_HOST_NET_FILTER has an incorrect format, <NULL>\n"
              "4 caller: a component of QRM_HOST_NET_FILTER has an incorrect format, <10.0.0>\n"
              "4 caller: a component of QRM_HOST_NET_FILTER has an incorrect format, <NULL>\n");
}

TEST(Mirroring, KivEnabledTheKivSideWins)
{
    ConfState state;
    set(gp::QRM_MASTER_LIST, "q");
    set(gp::QRM_ZOV_PORT, "1");
    set(gp::KIV_ZOV_PORT, "2");
    set(gp::QRM_HOST_NET_FILTER, "10.0.0.0/8");
    set(gp::KIV_LOGDIR, "");
    set(gp::QRM_LOGDIR, "/ql");
    set(gp::KIV_TMPDIR, "/kt");
    set(gp::QRM_TMPDIR, "/qt");
    sudoParams_[sp::KIV_STARTUP_USERS].value = putstr_("kim");
    sudoParams_[sp::QRM_STARTUP_USERS].value = putstr_("quinn");
    // An unset or empty KIV_ value is filled from its QRM_ partner: the master list becomes q and
    // the log directory /ql. Where both are set, the KIV_ value overwrites the other, so port 2
    // replaces 1. The temporary directories keep a value each, and the startup users are joined on
    // the KIV_ side only.
    kiv::base::convertToKivParams();
    EXPECT_EQ(genShown(gp::KIV_MASTER_LIST), "q");
    EXPECT_EQ(genShown(gp::QRM_ZOV_PORT), "2");
    EXPECT_EQ(genShown(gp::KIV_PREFERRED_IP_MASK), "10.0.0.0/8");
    EXPECT_EQ(genShown(gp::KIV_LOGDIR), "/ql");
    EXPECT_EQ(genShown(gp::KIV_TMPDIR), "/kt");
    EXPECT_EQ(genShown(gp::QRM_TMPDIR), "/qt");
    // A pair with neither side set stays unset on both.
    EXPECT_EQ(genShown(gp::KIV_CLUSTER_ID), "(null)");
    EXPECT_EQ(genShown(gp::QRM_CLUSTER_ID), "(null)");
    EXPECT_EQ(shown(sudoParams_[sp::KIV_STARTUP_USERS].value), "kim quinn");
    EXPECT_EQ(shown(sudoParams_[sp::QRM_STARTUP_USERS].value), "quinn");
}

TEST(Mirroring, KivDisabledTheQrmSideWins)
{
    ConfState state;
    kivEnabled = 0;
    set(gp::QRM_MASTER_LIST, "q");
    set(gp::KIV_MASTER_LIST, "k");
    set(gp::KIV_CONFDIR, "/kc");
    set(gp::QRM_SERVERDIR, "/qs");
    sudoParams_[sp::QRM_STARTUP_USERS].value = putstr_("quinn");
    // Here q replaces k on the KIV_ side, but an unset QRM_ value is still filled from its
    // partner: QRM_KIV_ENVDIR takes /kc from KIV_CONFDIR.
    kiv::base::convertAllToQrmParams();
    EXPECT_EQ(genShown(gp::KIV_MASTER_LIST), "q");
    EXPECT_EQ(genShown(gp::QRM_KIV_ENVDIR), "/kc");
    EXPECT_EQ(genShown(gp::KIV_SERVERDIR), "/qs");
    // The startup users are not mirrored in this direction.
    EXPECT_EQ(sudoParams_[sp::KIV_STARTUP_USERS].value, nullptr);
}

TEST(NameServiceStart, OnceFromTheSettings)
{
    ConfState state;
    // Creates the directory kiv with no hosts file in it, which leads to the fallback to
    // QRM_CONFDIR and its log line.
    state.file("kiv/.keep", "");
    set(gp::KIV_CONFDIR, state.dir().file("kiv").c_str());
    set(gp::QRM_CONFDIR, state.dir().path().c_str());
    set(gp::QRM_STRIP_DOMAIN, ".example.com");
    StderrCapture err;
    kiv::base::nsInitWrapper();
    std::string log = baseLogTexts(err.take());
    EXPECT_NE(log.find("5 ns_init_wrapper: could not find a hosts file in KIV_CONFDIR, using QRM_CONFDIR.\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(kiv::base::nsInitCalled(), 1);
    ASSERT_NE(stripDomains_, nullptr);
    char *kept = stripDomains_;
    // A second call does nothing.
    set(gp::QRM_STRIP_DOMAIN, ".other.org");
    kiv::base::nsInitWrapper();
    // The pointer is compared, not the text: a repeated start would have put the new setting in
    // place of the kept string.
    EXPECT_EQ(stripDomains_, kept);
}

TEST(NameServiceStart, SkippedWhileTheDnsCacheIsOff)
{
    ConfState state;
    // Cleared so that a value left by an earlier start cannot be taken for the work of this one.
    std::free(stripDomains_);
    stripDomains_ = nullptr;
    set(gp::QRM_STRIP_DOMAIN, ".example.com");
    setDisableDNSCache(1);
    kiv::base::nsInitWrapper();
    // The skipped start still counts as called. That is why the call after the cache is switched
    // on again does not make up for it and stripDomains_ stays null.
    EXPECT_EQ(kiv::base::nsInitCalled(), 1);
    EXPECT_EQ(stripDomains_, nullptr);
    setDisableDNSCache(0);
    kiv::base::nsInitWrapper();
    EXPECT_EQ(stripDomains_, nullptr);
}
