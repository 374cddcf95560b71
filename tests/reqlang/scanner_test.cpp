// The requirement scanner: what each kind of input writes, and to which section.
#include "reqlang/rpiscan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "reqlang/resreq.h"

using kiv::reqlang::sections;
using kiv::reqlang::Section;

namespace {

// Scans text into fresh section buffers, starting in the select buffer.
bool scan(const std::string &text)
{
    // The buffers are sized from the text length plus one, so this has to be redone for each text
    // before the scan writes anything.
    resreq_init(nullptr);
    if (resreq_initBuffer(static_cast<int>(text.size() + 1)) != 0)
        return false;
    // The scanner writes through cur, and a section word moves it, so each scan has to point it
    // back at the select buffer first.
    sections.cur = &sections.buf[kiv::reqlang::SEL];
    sections.overflow = false;
    // This also makes the new buffer the one rpilex reads, so no separate switch is needed.
    RPI_BUFFER_STATE b = rpi_scan_string(text.c_str());
    if (b == nullptr)
        return false;
    int rc = rpilex();
    // Deleted before the return code is looked at, so a failed scan releases its buffer too.
    rpi_delete_buffer(b);
    return rc == 0;
}

// Copies the section up to its terminating null, so the result outlives the next scan.
std::string out(Section s)
{
    return sections.buf[s].data;
}

// The words of a section, one blank between them.
std::string words(Section s)
{
    std::string w, text = out(s);
    size_t at = text.find_first_not_of(" ");
    while (at != std::string::npos) {
        size_t end = text.find(' ', at);
        if (!w.empty())
            w += ' ';
        // For the last word end is npos: substr takes the rest, and the search from npos then
        // finds nothing, which ends the loop.
        w += text.substr(at, end == std::string::npos ? end : end - at);
        at = text.find_first_not_of(" ", end);
    }
    return w;
}

}  // namespace

// Compares the raw buffer, blanks included. Parentheses, operators and numbers bring a blank on
// both sides, so two neighbours show two blanks: " >= " followed by " 1 " gives ">=  1".
TEST(Scanner, WritesPaddedWordsExactly)
{
    struct Case {
        const char *in, *sbuf;
    } cases[] = {
        {"select(a>=1)", " ( a >=  1  ) "},
        {"a \t\n b", "a   b"},  // one run of white space, three blanks
        {"x=='a b'", "x == a b"},
        {"mem:swp", "mem  swp"},
        {"''", " '  ' "},  // an empty quoted text is two single quotes
        {"ab'cd'", "abcd"},
        {"s<5", " s<  5 "},
        {"s<=", " s<= "},
        {"a<in>b", "a <in> b"},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(scan(c.in)) << c.in;
        EXPECT_EQ(out(kiv::reqlang::SEL), c.sbuf) << c.in;
    }
}

// Here just the word boundaries count, since words() folds the blanks. A lower-case select is
// dropped while Select and selected stay ordinary words, a dot joins a.b but splits a_b.c, and an
// s before a comparison sign forms one word with it.
TEST(Scanner, SplitsWordsByRule)
{
    struct Case {
        const char *in, *words;
    } cases[] = {
        {"Select(a)", "Select ( a )"},
        {"selected", "selected"},
        {"1.5 .5 10.1.2.3 3.", "1.5 .5 10.1.2.3 3."},
        {"10.1.2.", "10.1.2 ."},
        {"a.b", "a.b"},
        {"a_b.c", "a_b . c"},
        {"x1.y2.z3", "x1.y2.z3"},
        {"select[a]", "[ a ]"},
        {"2001:db8::1", "2001 db8 1"},
        {"'2001:db8::1'", "2001:db8::1"},
        {"@x|y", "@x | y"},
        {"a&&!b||c", "a && ! b || c"},
        {"a~*'.*x' b~c", "a ~* .*x b ~ c"},
        {"$x%2^3,4", "$x % 2 ^ 3 , 4"},
        {"a;b?c", "a ; b ? c"},
        {"\"a\"#\\`", "\" a \" # \\ `"},
        {"s==s!=s>s>=", "s== s!= s> s>="},
        {"a=b", "a = b"},
        {"a-b*c/d+e", "a - b * c / d + e"},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(scan(c.in)) << c.in;
        EXPECT_EQ(words(kiv::reqlang::SEL), c.words) << c.in;
    }
}

TEST(Scanner, SectionWordsSwitchBuffers)
{
    // The leading expression has no section word and lands in select because scan() starts there;
    // the section words themselves are not written.
    ASSERT_TRUE(scan("(a==b)order(c) consume(n=1) reserveon(h1) samehost(h2) diffhost(h3) rusage(m=2)"));
    EXPECT_EQ(words(kiv::reqlang::SEL), "( a == b )");
    EXPECT_EQ(words(kiv::reqlang::ORD), "( c )");
    EXPECT_EQ(words(kiv::reqlang::CONS), "( n = 1 )");
    EXPECT_EQ(words(kiv::reqlang::RESV), "( h1 )");
    EXPECT_EQ(words(kiv::reqlang::SAME), "( h2 )");
    EXPECT_EQ(words(kiv::reqlang::DIFF), "( h3 )");
    EXPECT_EQ(words(kiv::reqlang::RUSG), "( m = 2 )");

    // A section word inside an expression still switches.
    ASSERT_TRUE(scan("(a == order)"));
    EXPECT_EQ(words(kiv::reqlang::SEL), "( a ==");
    EXPECT_EQ(words(kiv::reqlang::ORD), ")");
}

TEST(Scanner, WorstCaseFitsTheBuffers)
{
    // Every character widened to three: the buffers are sized for it.
    std::string text(5000, '<');
    // Each '<' becomes " < ", so 5000 characters fill 15000 bytes, the most the buffers have to
    // hold for this length.
    ASSERT_TRUE(scan(text));
    EXPECT_EQ(strlen(out(kiv::reqlang::SEL).c_str()), 15000u);
    EXPECT_FALSE(sections.overflow);
}

TEST(Scanner, BufferInterface)
{
    char exact[] = {'a', 0, 0};
    char unterminated[] = {'a', 'b', 'c'};
    // The block must end in two null bytes that count in the size: {'a', 0, 0} is one character of
    // text. Other blocks are refused with null.
    EXPECT_EQ(rpi_scan_buffer(unterminated, sizeof(unterminated)), nullptr);
    EXPECT_EQ(rpi_scan_buffer(exact, 1), nullptr);
    RPI_BUFFER_STATE b = rpi_scan_buffer(exact, sizeof(exact));
    ASSERT_NE(b, nullptr);
    rpi_delete_buffer(b);  // the caller's block stays the caller's
    rpi_delete_buffer(nullptr);

    rpiset_lineno(7);
    rpiset_debug(1);
    EXPECT_EQ(rpiget_lineno(), 7);
    EXPECT_EQ(rpiget_debug(), 1);

    // A stream is scanned to its end.
    resreq_initBuffer(64);
    sections.cur = &sections.buf[kiv::reqlang::SEL];
    char text[] = "select(x>2)order(y)";
    FILE *in = fmemopen(text, strlen(text), "r");
    ASSERT_NE(in, nullptr);
    rpiset_in(in);
    EXPECT_EQ(rpilex(), 0);
    EXPECT_EQ(rpiget_in(), in);
    EXPECT_EQ(words(kiv::reqlang::SEL), "( x > 2 )");
    EXPECT_EQ(words(kiv::reqlang::ORD), "( y )");
    // The last token stays readable after the scan has reached its end.
    EXPECT_STREQ(rpiget_text(), ")");
    EXPECT_EQ(rpiget_leng(), 1);
    fclose(in);
    // Destroying puts the scanner's globals back to their starting values, so the line number 7
    // and debug flag 1 set above are gone.
    EXPECT_EQ(rpilex_destroy(), 0);
    EXPECT_EQ(rpiget_in(), nullptr);
    EXPECT_EQ(rpiget_lineno(), 1);
    EXPECT_EQ(rpiget_debug(), 0);

    // Pushed buffers stack; popping returns to the one below.
    RPI_BUFFER_STATE outer = rpi_scan_string("a");
    RPI_BUFFER_STATE inner = rpi_scan_bytes("b", 1);
    ASSERT_NE(outer, nullptr);
    ASSERT_NE(inner, nullptr);
    // Scanning the second text made inner current, so outer has to be selected again before inner
    // is pushed on top of it. The pop frees inner, which leaves outer as the one to delete by
    // hand.
    rpi_switch_to_buffer(outer);
    rpipush_buffer_state(inner);
    rpipop_buffer_state();  // deletes inner
    rpi_delete_buffer(outer);
    EXPECT_EQ(rpilex_destroy(), 0);
}
