// Value readers of the definition documents and the small checks on names,
// addresses and numbers.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include <libxml/parser.h>

#include "controller/definitions/sdxml.h"
#include "controller/definitions/wubsd.h"

namespace {

// One element <e>text</e> parsed, freed with the holder.
class Element {
public:
    // The text goes in unescaped, so a case may hold character references or whole child elements:
    // "&#x31;5" reaches a reader as 15. EXPECT_NE is not fatal, so after a failed parse doc_ stays
    // null and the test goes on.
    explicit Element(const std::string &text)
    {
        std::string doc = "<e>" + text + "</e>";
        doc_ = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), nullptr, nullptr, 0);
        EXPECT_NE(doc_, nullptr) << text;
    }
    ~Element() { xmlFreeDoc(doc_); }
    // The destructor frees doc_, so a copy would free the same tree twice.
    Element(const Element &) = delete;
    Element &operator=(const Element &) = delete;
    xmlDocPtr doc() const { return doc_; }
    xmlNodePtr node() const { return xmlDocGetRootElement(doc_); }

private:
    xmlDocPtr doc_ = nullptr;
};

// -1 is this reader's answer for text without a leading number and for values beyond int. The base
// follows the prefix, so "022" is octal, 2 * 8 + 2 = 18, and trailing text as in "12abc" is
// ignored.
TEST(ValueReaders, Integers)
{
    struct Case {
        const char *text;
        int value;
    } cases[] = {
        {"12", 12},      {"  -7", -7},      {"0x1f", 31},       {"022", 18},      {"12abc", 12},
        {"", -1},        {"abc", -1},       {"2147483647", INT_MAX}, {"2147483648", -1}, {"99999999999", -1},
        {"0", 0},        {"&#x31;5", 15},
    };
    for (const Case &c : cases) {
        Element e(c.text);
        EXPECT_EQ(kiv::sd::getXMLInt(e.doc(), e.node()), c.value) << c.text;
    }
    // The 64-bit reader answers -2, not -1, both for overflow and for text without a number.
    Element big("0x7fffffffffffffff");
    EXPECT_EQ(getXMLInt64(big.doc(), big.node()), LLONG_MAX);
    Element over("99999999999999999999");
    EXPECT_EQ(getXMLInt64(over.doc(), over.node()), -2);
    Element none("x");
    EXPECT_EQ(getXMLInt64(none.doc(), none.node()), -2);
}

TEST(ValueReaders, ConversionStopsOnWrapAround)
{
    // errno is cleared before each overflow case, so the ERANGE seen afterwards must come from
    // that call.
    char *end = nullptr;
    errno = 0;
    // 4294967296 is 2^32, which would wrap to 0 in 32 bits. Overflow therefore has to be noticed
    // while digits are added, not judged from the final value.
    EXPECT_EQ(wub_strtoI32("4294967296x", &end, 0), INT_MAX);
    EXPECT_EQ(errno, ERANGE);
    errno = 0;
    EXPECT_EQ(wub_strtoI32("-4294967296", &end, 10), -1) << "a negative text overflows to -1";
    EXPECT_EQ(errno, ERANGE);
    const char *blank = "   ";
    EXPECT_EQ(wub_strtoI32(blank, &end, 0), 0);
    // On blanks alone the end pointer moves past them, where the standard strtol would hand back
    // the start of the text.
    EXPECT_EQ(end, blank + 3);
    EXPECT_EQ(wub_strtoI32("zz", &end, 36), 35 * 36 + 35);
    EXPECT_EQ(wub_strtoI32("0X10", &end, 0), 0) << "only a lower-case x marks hexadecimal";
    errno = 0;
    EXPECT_EQ(wub_strtoll("9223372036854775808", &end, 10), LLONG_MAX);
    EXPECT_EQ(errno, ERANGE);
}

// Strict reading wants the PT form, while lenient reading also takes "1h" and skips the day part
// of "P1DT2S", leaving 2. A fraction is dropped on seconds (2.9 gives 2) but refused on minutes.
// 99999999 hours is about 3.6e11 seconds, beyond int, hence -1. A bare "PT" is 0, unlike an empty
// text.
TEST(ValueReaders, Durations)
{
    struct Case {
        const char *text;
        int strict;
        int lenient;
    } cases[] = {
        {"PT1H30M", 5400, 5400}, {"PT2.9S", 2, 2},  {"1h", -1, 3600},  {"PT", 0, 0},     {"PT5M", 300, 300},
        {"5m", -1, 300},         {"PT5", -1, -1},   {"PT5X", -1, -1},  {"PT-1.5S", -1, -1}, {"", -1, -1},
        {"P1DT2S", -1, 2},       {"PT1.5M", -1, -1}, {"PT99999999H", -1, -1},
    };
    for (const Case &c : cases) {
        Element e(c.text);
        EXPECT_EQ(getXMLDur(e.doc(), e.node(), 1), c.strict) << c.text;
        EXPECT_EQ(getXMLDur(e.doc(), e.node(), 0), c.lenient) << c.text;
    }
}

TEST(ValueReaders, PercentagesStringsAndKeywords)
{
    struct Case {
        const char *text;
        float value;
        int flags;
    } cases[] = {{"50%", 50.0f, 0x1}, {"5x", 5.0f, 0x100}, {"7", 7.0f, 0}, {"", -1.0f, 0}, {"2.5%", 2.5f, 0x1}};
    for (const Case &c : cases) {
        Element e(c.text);
        // Starting from -1 shows that the reader writes the flags even when there is no suffix:
        // "7" must bring them to 0.
        int flags = -1;
        EXPECT_FLOAT_EQ(getXMLPercent(e.doc(), e.node(), &flags), c.value) << c.text;
        EXPECT_EQ(flags, c.flags) << c.text;
    }
    Element empty("");
    EXPECT_EQ(getXMLStr(empty.doc(), empty.node()), nullptr) << "an empty text is never a string";
    Element entity("a&amp;b");
    char *s = getXMLStr(entity.doc(), entity.node());
    EXPECT_STREQ(s, "a&b");
    // The string belongs to the caller, who releases it with free.
    free(s);
    Element manual("manual");
    EXPECT_EQ(getXMLEnum(manual.doc(), manual.node(), StartType), 1);
    EXPECT_EQ(getXMLEnum(empty.doc(), empty.node(), StartType), -1);
    EXPECT_EQ(transXMLEnum("sometimes", StartType), -1);
    EXPECT_STREQ(putXMLEnum(6, RlimitType), "NOFILE");
    // A number outside the table gives an empty string rather than null, unlike the -1 of the
    // opposite direction.
    EXPECT_STREQ(putXMLEnum(9, RlimitType), "");
    // The table ends at a row with a null name. The fixed count means that adding or removing a
    // row must be matched here.
    int rows = 0;
    while (RlimitType[rows].name != nullptr)
        rows++;
    EXPECT_EQ(rows, 8);
}

// The library's own readers' result as a string ("(null)" for none), freed.
std::string taken(xmlChar *v)
{
    std::string s = v != nullptr ? reinterpret_cast<const char *>(v) : "(null)";
    // The overloads differ in how they release: text allocated by libxml2 goes back through
    // xmlFree, plain char text through free. Null is passed on too, as "(null)", which keeps a
    // missing value apart from an empty one.
    xmlFree(v);
    return s;
}
std::string taken(char *v)
{
    std::string s = v != nullptr ? v : "(null)";
    std::free(v);
    return s;
}

// A whole document parsed as a client's text is, freed with the holder.
struct Doc {
    xmlDocPtr doc;
    // With options 0 libxml2 leaves entity references as nodes in the tree instead of substituting
    // them, so the readers under test have to expand them themselves.
    explicit Doc(const std::string &text) : doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, 0))
    {
        EXPECT_NE(doc, nullptr) << text;
    }
    ~Doc() { xmlFreeDoc(doc); }
    Doc(const Doc &) = delete;
    Doc &operator=(const Doc &) = delete;
    xmlNodePtr root() const { return xmlDocGetRootElement(doc); }
};

TEST(ValueReaders, EachReaderGivesWhatTheLibrarysReaderGives)
{
    // Entity b nests a, c brings an element and a comment, and ext names an external file.
    // Attribute d has a default, so it has a value even on elements that don't write it, while p
    // is declared without one.
    const std::string dtd = "<!DOCTYPE e [<!ENTITY a 'x&amp;y'><!ENTITY b '[&a;&a;]'><!ENTITY c '<i>in</i>t<!--k-->'>"
                            "<!ENTITY ext SYSTEM 'nowhere.txt'><!ATTLIST e d CDATA 'fix&a;ed' p CDATA #IMPLIED>]>";
    const char *bodies[] = {
        "<e/>",
        "<e></e>",
        "<e>plain</e>",
        "<e>a&amp;b&#x31;<![CDATA[<c>]]></e>",
        "<e>&a;-&b;-&a;</e>",
        "<e>t1<i>child &a;</i>t2<!-- note --><?pi data?></e>",
        "<e>&c;</e>",
        "<e>&ext;</e>",
        "<e x='1&a;2' y=''/>",
        "<e xmlns:p='urn:p' p:x='ns' x='plain'/>",
        "<e d='given' x='&b;'/>",
        "<e x='a&#10;b&#9;c'/>",
    };
    for (const char *body : bodies) {
        Doc d(dtd + body);
        // The constructor has already recorded the failure, so the body is just skipped to avoid
        // walking a null tree.
        if (d.doc == nullptr)
            continue;
        xmlNodePtr e = d.root();
        SCOPED_TRACE(body);
        // An element without children must give null, so the library is asked only when there is a
        // list to join. This form leaves child elements out: "t1<i>child &a;</i>t2" gives "t1t2".
        EXPECT_EQ(taken(kiv::sd::nodeText(d.doc, e)),
                  e->children != nullptr ? taken(xmlNodeListGetString(d.doc, e->children, 1)) : "(null)");
        // Unlike nodeText, this descends into child elements, so the same body gives "t1child
        // x&yt2".
        EXPECT_EQ(taken(kiv::sd::contentText(e)), taken(xmlNodeGetContent(e)));
        for (const char *attr : {"x", "y", "d", "p", "missing"})
            EXPECT_EQ(taken(kiv::sd::attrText(e, attr)), taken(xmlGetProp(e, reinterpret_cast<const xmlChar *>(attr))))
                << attr;
    }
}

// The readers within a value budget and low limits, as a client's text is read.
class Budget : public testing::Test {
protected:
    void SetUp() override
    {
        // The limits and the budget pointer are globals shared by all readers, so the old limits
        // are kept for TearDown to put back.
        kept_ = kiv::sd::definitionLimits;
        kiv::sd::definitionLimits.value = 100;
        kiv::sd::definitionLimits.values = 250;
        kiv::sd::valueBudget = &budget_;
    }
    void TearDown() override
    {
        // budget_ dies with the fixture, so the global pointer must be cleared before that or
        // later tests would read through a dangling one.
        kiv::sd::valueBudget = nullptr;
        kiv::sd::definitionLimits = kept_;
    }
    kiv::sd::ValueBudget budget_;
    kiv::sd::DefinitionLimits kept_;
};

TEST_F(Budget, AnExpansionStopsAtTheValueLimit)
{
    // An entity of 10 bytes used 11 times: 110 bytes, 10 beyond the limit.
    Doc d("<!DOCTYPE e [<!ENTITY t '0123456789'>]><e n='&t;&t;&t;&t;&t;&t;&t;&t;&t;&t;'>"
          "<v>&t;&t;&t;&t;&t;&t;&t;&t;&t;&t;</v><w>&t;&t;&t;&t;&t;&t;&t;&t;&t;&t;&t;</w><v>x</v></e>");
    // This check is fatal because the tree is walked next. The document has no white space between
    // elements, so each next is directly the following element.
    ASSERT_NE(d.doc, nullptr);
    xmlNodePtr v = d.root()->children;
    xmlNodePtr w = v->next;
    std::string ten;
    for (int i = 0; i < 10; i++)
        ten += "0123456789";
    EXPECT_EQ(taken(kiv::sd::nodeText(d.doc, v)), ten) << "exactly the limit is taken";
    EXPECT_FALSE(budget_.exceeded);
    EXPECT_EQ(taken(kiv::sd::nodeText(d.doc, w)), "(null)");
    EXPECT_TRUE(budget_.exceeded);
    // whole tells which limit was hit: false for a single value that is too long, true for the sum
    // of all values.
    EXPECT_FALSE(budget_.whole);
    EXPECT_EQ(budget_.what, "w");
    // 100 bytes were used by v, and at most another 100 may be built for w before it is refused.
    EXPECT_LE(budget_.used, 200u) << "no more than the limit is built for the refused value";
    // Refusal is lasting: even the one-byte "x" gives null, so a caller can read on and test
    // exceeded once at the end.
    EXPECT_EQ(taken(kiv::sd::nodeText(d.doc, w->next)), "(null)") << "nothing more is read once refused";
    EXPECT_EQ(taken(kiv::sd::attrText(d.root(), "n")), "(null)");
}

// Each value is 90 bytes, under the limit of 100, but 90 + 90 + 90 = 270 passes 250 at the third.
// Three different readers are used to show that they draw on the same budget.
TEST_F(Budget, AllValuesTogetherStopAtTheirLimit)
{
    Doc d("<!DOCTYPE e [<!ENTITY t '0123456789'>]><e n='&t;&t;&t;&t;&t;&t;&t;&t;&t;'>"
          "<v>&t;&t;&t;&t;&t;&t;&t;&t;&t;</v><v>&t;&t;&t;&t;&t;&t;&t;&t;&t;</v></e>");
    ASSERT_NE(d.doc, nullptr);
    EXPECT_EQ(taken(kiv::sd::attrText(d.root(), "n")).size(), 90u);
    EXPECT_EQ(taken(kiv::sd::nodeText(d.doc, d.root()->children)).size(), 90u);
    EXPECT_EQ(taken(kiv::sd::contentText(d.root()->children->next)), "(null)") << "250 bytes in all";
    EXPECT_TRUE(budget_.exceeded);
    EXPECT_TRUE(budget_.whole);
    EXPECT_LE(budget_.used, 250u);
}

// These rules differ from getXMLDur's: a fraction of seconds is refused here, while a day part is
// accepted, which the strict duration reader refuses.
TEST(ValueReaders, Periods)
{
    struct Case {
        const char *text;
        int valid;
    } cases[] = {{"PT13S", 1}, {"PT1.5S", 0}, {"13", 0}, {"PT", 0}, {"", 0}, {"PTs", 1}, {"P1DT2H", 1}};
    for (const Case &c : cases) {
        Element e(c.text);
        EXPECT_EQ(isValidPeriod(e.doc(), e.node()), c.valid) << c.text;
    }
}

// A name starts with a letter, may go on with digits and hyphens, and has at most 200 characters.
// Null is answered with 0, like an illegal name.
TEST(Checks, ServiceNames)
{
    std::string n200(200, 'a');
    std::string n201(201, 'a');
    struct Case {
        std::string name;
        int legal;
    } cases[] = {{n200, 1}, {n201, 0}, {"a-1", 1}, {"1a", 0}, {"-a", 0}, {"a_b", 0}, {"", 0}, {"a.xml", 0}};
    for (const Case &c : cases)
        EXPECT_EQ(isLegalServiceName(c.name.c_str()), c.legal) << c.name;
    EXPECT_EQ(isLegalServiceName(nullptr), 0);
}

TEST(Checks, Addresses)
{
    int parts[4] = {0, 0, 0, 0};
    // Here 0 means valid and -1 invalid, the reverse of the sense used by isLegalServiceName.
    EXPECT_EQ(isValidIPv4("10.0.0.1", parts), 0);
    EXPECT_EQ(parts[0], 10);
    EXPECT_EQ(parts[3], 1);
    for (const char *bad : {"010.0.0.1", "10.0.0.1 ", "10.0.0", "10.0.0.256", "+10.0.0.1", "1.2.3.4.5", "a.b.c.d",
                            "1..2.3", "1000.0.0.1"})
        EXPECT_EQ(isValidIPv4(bad, parts), -1) << bad;
    EXPECT_EQ(fractionalIpToBinary("10.0.0.1"), 0x0a000001u);
    EXPECT_EQ(fractionalIpToBinary("255.255.255.0"), 0xffffff00u);
    EXPECT_EQ(fractionalIpToBinary("10.0.0"), 0xffffffffu);
    EXPECT_EQ(fractionalIpToBinary("10.0.0.1x"), 0xffffffffu);

    struct Vip {
        const char *ip;
        const char *mask;
        int code;
    } vips[] = {
        {"10.0.0.0", nullptr, 132},  {"10.0.0.1", nullptr, 0},     {"10.0.0.1", "255.255.0.0", 0},
        {"10.0.0.1", "255.0.255.0", 131}, {"172.16.0.1", "255.0.0.0", 132}, {"224.0.0.1", nullptr, 130},
        {"  10.0.0.1 ", nullptr, 0}, {"10.0.0.300", nullptr, 130}, {nullptr, nullptr, 130},
    };
    for (const Vip &v : vips) {
        wub_service_vip_settings s{v.ip != nullptr ? strdup(v.ip) : nullptr, v.mask != nullptr ? strdup(v.mask) : nullptr};
        int code = 0;
        EXPECT_EQ(validateVipSettings(&s, &code), v.code == 0 ? 0 : -1) << (v.ip ? v.ip : "none");
        EXPECT_EQ(code, v.code) << (v.ip ? v.ip : "none");
        free(s.BaseVirtualIP);
        free(s.Netmask);
    }
}

TEST(Checks, MetricValuesAndCleanupText)
{
    // Trailing zeros don't count towards the two decimals allowed: "1.230" passes as 1.23, while
    // "2.001" needs three.
    for (const char *ok : {"2.50", "2.5", "7", "1.230", "10.00"})
        EXPECT_EQ(validMetricValue(ok), 1) << ok;
    // The cast gives every entry the same type, without which the list's type could not be
    // deduced.
    for (const char *bad : {"2.125", "2.001", "", static_cast<const char *>(nullptr)})
        EXPECT_EQ(validMetricValue(bad), 0) << (bad ? bad : "null");
    char text[] = "  run me  ";
    EXPECT_STREQ(trimCleanupCmd(text), "run me");
    char blanks[] = "    ";
    EXPECT_STREQ(trimCleanupCmd(blanks), "");
    char tab[] = "\tx\t";
    EXPECT_STREQ(trimCleanupCmd(tab), "\tx\t") << "only blanks are trimmed";
}

// The first value other than zero wins: 0 then 5 gives 5, and 5 then 6 stays 5. An empty value is
// passed over, but a malformed one refuses the whole metric.
TEST(ValueReaders, ResourceMetrics)
{
    struct Case {
        const char *xml;
        double value;  // -1: refused with 182
    } cases[] = {
        {"<MetricName>cpu</MetricName><MetricValue>0</MetricValue><MetricValue>5</MetricValue>", 5},
        {"<MetricName>cpu</MetricName><MetricValue>5</MetricValue><MetricValue>6</MetricValue>", 5},
        {"<MetricValue>1.230</MetricValue>", 1.23},
        {"<MetricValue></MetricValue><MetricValue>7</MetricValue>", 7},
        {"<MetricValue>1.234</MetricValue>", -1},
        {"<MetricValue>3abc</MetricValue>", -1},
        {"<MetricValue>1e3</MetricValue>", -1},
    };
    for (const Case &c : cases) {
        Element e(c.xml);
        int code = 0;
        resource_metric *m = parseMetric(e.doc(), e.node(), 1, &code);
        if (c.value < 0) {
            EXPECT_EQ(m, nullptr) << c.xml;
            EXPECT_EQ(code, 182) << c.xml;
            continue;
        }
        ASSERT_NE(m, nullptr) << c.xml;
        EXPECT_DOUBLE_EQ(m->metricValue, c.value) << c.xml;
        // The caller owns both the metric and its name, and the name goes first because it is
        // reached through the metric.
        free(m->metricName);
        free(m);
    }
}

// The set starts as a null array with count 0, and both are passed by address so that insertion
// can grow them. Adding 5 twice leaves one entry, and the caller frees the array.
TEST(Checks, ExitValueSet)
{
    int count = 0;
    int *values = nullptr;
    for (int v : {5, 5, 6})
        insertExitValue(v, &count, &values);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(values[0], 5);
    EXPECT_EQ(values[1], 6);
    free(values);
}

}  // namespace
