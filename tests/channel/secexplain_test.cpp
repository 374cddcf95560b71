/*
 * Checks the text and name helpers of the channel layer: comparing plug-in names, cutting a
 * library extension, turning failure codes into messages and reading principals out of a callback
 * table. The string tests work on literals and caller-supplied buffers, with no plug-in loaded.
 * The last test builds a chanRecord on the stack whose callback entries point at local arrays,
 * then reads it through name lookup and through the callback itself. The marker ${host} is cut
 * from principals that are shown or looked up, but kept in what the callback hands out.
 */
#include "channel/secexplain.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "channel/misc.h"

namespace {

TEST(PluginNames, EqualityIgnoresOnlySoAndDll)
{
    const struct {
        const char *a, *b;
        int equal;
    } cases[] = {
        {"sec_kiv_default.so", "sec_kiv_default", 1},
        {"sec_kiv_default.so", "sec_kiv_default.dll", 1},
        {"sec_kiv_default", "sec_kiv_default", 1},
        {"sec_kiv_default.sox", "sec_kiv_default", 0},
        {"sec_kiv_default.sox", "sec_kiv_default.sox", 1},
        {"sec_kiv_default.so.1", "sec_kiv_default.so", 0},
        {"a.so", "ab.so", 0},
        {"", ".so", 1},
        {nullptr, "a", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " / " + c.b);
        EXPECT_EQ(isEqualPlugin(c.a, c.b), c.equal);
        // The swapped call demands a symmetric answer and also puts the null name in second place.
        EXPECT_EQ(isEqualPlugin(c.b, c.a), c.equal);
    }
}

// One extension is cut per call, so plug.so.so becomes plug.so, and a .so inside a directory part
// stays.
TEST(PluginNames, StripCutsOnlyTheLibraryExtension)
{
    const std::pair<const char *, const char *> cases[] = {
        {"plug.so", "plug"},       {"plug.dll", "plug"},    {"plug.sox", "plug.sox"},
        {"plug.so.so", "plug.so"}, {"plug", "plug"},        {"dir.so/plug", "dir.so/plug"},
    };
    for (const auto &[in, out] : cases) {
        // The cut happens in place, so each literal is first copied into writable memory, and the
        // returned pointer must be that same buffer.
        char buf[32];
        std::strcpy(buf, in);
        EXPECT_EQ(stripoutFileExtension(buf), buf);
        EXPECT_STREQ(buf, out);
    }
    EXPECT_EQ(stripoutFileExtension(nullptr), nullptr);
}

TEST(Explanations, ErrorTextsShowPrincipalsWithoutTheMarker)
{
    char buf[512];
    parseErrorMsg(buf, sizeof(buf), 11, "c/${host}node1", "s/${host}node2", "p.so");
    EXPECT_STREQ(buf,
                 "With principal <c/node1> and <s/node2>. Ensure that the client/server principal "
                 "name is correct, that the credential cache file and keytab file are accessible "
                 "and contain the client and server principal names.");
    // The plug-in name may be null for code 19, whose text shows only the two principals.
    parseErrorMsg(buf, sizeof(buf), 19, "a${host}", "b", nullptr);
    EXPECT_STREQ(buf,
                 "Cannot get the credentials of principal <a>. Check if the format of <a> and <b> "
                 "is not supported. or if the principal name defined in KIV_AUTH_DAKKD_PRINCIPAL "
                 "and the credential cache file (if defined in KIV_AUTH_CONF) is available.");
    parseErrorMsg(buf, sizeof(buf), 3, "a", "b", "/lib/p.so");
    EXPECT_STREQ(buf,
                 "Cannot open /lib/p.so. Check whether the plug-in name is correct and whether "
                 "the plug-in file is under correct directory.");
    parseErrorMsg(buf, sizeof(buf), 18, "a", "b", nullptr);
    EXPECT_STREQ(buf, "Credentials of principal <a> have expired. Renew or get new credentials.");
    parseErrorMsg(buf, sizeof(buf), 16, "a", "b", nullptr);
    EXPECT_STREQ(buf, "<a> or <b> is too long. Ensure the name is fewer than 64 characters.");
    parseErrorMsg(buf, sizeof(buf), 22, "a", "b", nullptr);
    EXPECT_STREQ(buf, "Token received has expired.");
    parseErrorMsg(buf, sizeof(buf), 23, "a", "b", nullptr);
    EXPECT_STREQ(buf, "KIV_AUTH_CONF is not properly defined. Check the parameter value in kiv.conf.");

    // A code outside the table leaves the whole buffer zeroed.
    for (int code : {0, 9, 12, 21, 24, -1}) {
        // Filling with x first exposes any byte left unwritten, because the comparison covers all
        // 512 bytes instead of stopping at the first NUL.
        std::memset(buf, 'x', sizeof(buf));
        EXPECT_EQ(parseErrorMsg(buf, sizeof(buf), code, "a", "b", "p"), 0);
        EXPECT_EQ(std::string(buf, sizeof(buf)), std::string(sizeof(buf), '\0')) << code;
    }
    // The text is cut to the buffer.
    char small[16];
    // The 15 characters kept and the terminating NUL fill the 16 bytes exactly.
    parseErrorMsg(small, sizeof(small), 22, "a", "b", nullptr);
    EXPECT_STREQ(small, "Token received ");
}

TEST(Explanations, DebugTexts)
{
    // The two tables of codes differ: 21 has a text here but none in parseErrorMsg, and 11 the
    // reverse. A code without a text still returns 0 and leaves an empty string.
    const std::pair<int, const char *> cases[] = {
        {3, "Plug-in load error"},
        {7, "Out of memory"},
        {8, "Bad argument"},
        {13, "No plug-in initialization funcion"},
        {14, "plug-in initialization error"},
        {15, "Default plug-in already initialized"},
        {20, "Load too many plug-ins"},
        {21, "No such plug-in sec_test.so"},
        {11, ""},
        {0, ""},
    };
    for (const auto &[code, text] : cases) {
        char buf[512];
        std::memset(buf, 'x', sizeof(buf));
        EXPECT_EQ(parseDebugMsg(buf, sizeof(buf), code, "a", "b", "sec_test.so"), 0);
        EXPECT_STREQ(buf, text) << code;
    }
}

TEST(Principals, ChannelCallbacksAndNamesFromThem)
{
    char client[] = "client/${host}h1", server[] = "server";
    chanRecord r{};
    r.callbacks[0] = {1, channelcallback, client};
    r.callbacks[1] = {2, channelcallback, server};
    // Id 0 ends the table, so the lookup of id 0 below must return null and not match this entry.
    r.callbacks[2] = {0, nullptr, nullptr};
    char *name = _chanGetNameFromCallback_(1, &r);
    EXPECT_STREQ(name, "client/h1");
    free(name);
    name = _chanGetNameFromCallback_(2, &r);
    EXPECT_STREQ(name, "server");
    free(name);
    EXPECT_EQ(_chanGetNameFromCallback_(3, &r), nullptr);
    EXPECT_EQ(_chanGetNameFromCallback_(0, &r), nullptr);
    // The entry is still there under id 2, but without data it yields no name.
    r.callbacks[1].data = nullptr;
    EXPECT_EQ(_chanGetNameFromCallback_(2, &r), nullptr);

    // The plug-in gets the principal with its marker kept, through the callback.
    char *copy = nullptr;
    int len = 0;
    EXPECT_EQ(sec_callcallback(r.callbacks, 1, &copy, &len), 0);
    EXPECT_STREQ(copy, client);
    EXPECT_EQ(len, static_cast<int>(std::strlen(client)));
    free(copy);
    // Clearing the freed pointer lets the last check prove that the failing callback stored
    // nothing.
    copy = nullptr;
    EXPECT_EQ(channelcallback(1, nullptr, &copy, &len), 1);
    EXPECT_EQ(copy, nullptr);
}

}  // namespace
