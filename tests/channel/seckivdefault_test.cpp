// The default user/password plug-in driven through the framework, client and
// server contexts side by side in one process.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <cstring>
#include <string>
#include <vector>

#include "channel/secplugin.h"
#include "tests/channel/sec_support.h"
#include "tests/support/support.h"

namespace {

// A fresh random password per call, so that a later search for it in tokens or in the log cannot
// match by chance.
std::string randomPassword()
{
    unsigned char raw[16];
    EXPECT_EQ(RAND_bytes(raw, sizeof(raw)), 1);
    return kivtest::hexText(raw, sizeof(raw));
}

// Both results start at -1, so a server value of SEC_AUTH_FAILED shows that a token did reach the
// server and was refused there.
struct Exchange {
    int client = -1;
    int server = -1;
    std::vector<std::string> tokens;  // every token in the order sent
};

// Runs one exchange to its end; the contexts stay for inspection.
Exchange run(sec_ctx *client, sec_ctx *server)
{
    Exchange x;
    char *tok = nullptr;
    int len = 0;
    x.client = sec_client_start(client, &tok, &len);
    bool serverStarted = false;
    // A password logon goes round twice: name out and challenge back, then response out and
    // success back. The second sec_client_step then returns SEC_AUTH_OK, which ends the loop. A
    // client that fails in its start never enters it, and x.server stays -1.
    while (x.client == SEC_CONTINUE && tok != nullptr) {
        x.tokens.emplace_back(tok, len);
        char *reply = nullptr;
        int rlen = 0;
        // The server context is opened by the first token and takes later ones as steps, whatever
        // the first call returned.
        x.server = serverStarted ? sec_server_step(server, tok, len, &reply, &rlen)
                                 : sec_server_start(server, tok, len, &reply, &rlen);
        serverStarted = true;
        // The token was copied into x.tokens above, so it can be released before tok is reused for
        // the client's next output.
        sec_free(&tok);
        if (reply == nullptr)
            break;
        x.tokens.emplace_back(reply, rlen);
        x.client = sec_client_step(client, reply, rlen, &tok, &len);
        sec_free(&reply);
    }
    // Releases a token that the client may have handed out together with a final result.
    sec_free(&tok);
    return x;
}

// Loads the plug-in once per test with a user file holding bob and alice, and keeps one client and
// one server context. Tests call contexts first, then run, then query the contexts, which stay
// alive until the next contexts call or TearDown.
class KivDefault : public ::testing::Test {
protected:
    void SetUp() override
    {
        password_ = randomPassword();
        users_ = sectest::writeUserFile(dir_, "# users\nbob:other\nalice:" + password_ + "\n");
        ASSERT_FALSE(users_.empty());
        ASSERT_EQ(sec_initialize(sectest::builtPlugin("sec_kiv_default").c_str(), users_.c_str()),
                  SEC_OK);
    }
    void TearDown() override
    {
        // Contexts go before sec_finalize, since they belong to the plug-in that it shuts down.
        sec_client_finalize(&client_);
        sec_server_finalize(&server_);
        sec_finalize();
    }

    // Fresh client and server contexts; null strings leave their callbacks out.
    void contexts(const char *user, const char *password, const char *lifetime = nullptr)
    {
        // The old contexts are finalized before the strings below change, because their callbacks
        // point into those strings.
        sec_client_finalize(&client_);
        sec_server_finalize(&server_);
        // The values are kept in members, not locals: the callbacks hold raw pointers to them and
        // are used after this method has returned.
        user_ = user ? user : "";
        pw_ = password ? password : "";
        life_ = lifetime ? lifetime : "";
        // n advances only for callbacks that are present, so the terminator directly follows the
        // last one. With a password alone, entry 0 has id 3 and entry 1 ends the table.
        int n = 0;
        if (user)
            cbs_[n++] = {1, sectest::stringValue, user_.data()};
        if (password)
            cbs_[n++] = {3, sectest::stringValue, pw_.data()};
        if (lifetime)
            cbs_[n++] = {4, sectest::stringValue, life_.data()};
        cbs_[n] = {0, nullptr, nullptr};
        ASSERT_EQ(sec_client_initialize(&client_, cbs_), SEC_OK);
        ASSERT_EQ(sec_server_initialize(&server_, nullptr), SEC_OK);
    }

    // Both ends name the same user: the server the one it authenticated, the client
    // the one it logged on as.
    void expectUser(const char *name)
    {
        // A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
        // to stop the test as well.
        char *remote = nullptr;
        ASSERT_EQ(sec_remote_username(server_, &remote), SEC_OK);
        EXPECT_STREQ(remote, name);
        char *local = nullptr;
        ASSERT_EQ(sec_local_username(client_, &local), SEC_OK);
        EXPECT_STREQ(local, name);
        sec_free(&local);
    }

    // Logs alice on with her password and the given credential lifetime, and puts
    // the credential she receives in *credential.
    void obtainCredential(const char *lifetime, std::string *credential)
    {
        contexts("alice", password_.c_str(), lifetime);
        ASSERT_EQ(run(client_, server_).client, SEC_AUTH_OK);
        char *cred = nullptr;
        int len = 0;
        ASSERT_EQ(sec_get_cred(client_, &cred, &len), SEC_OK);
        ASSERT_GT(len, 0);
        // Copied by length, so the credential need not be a C string.
        credential->assign(cred, static_cast<size_t>(len));
        sec_free(&cred);
    }

    int clientReason()
    {
        int reason = -1;
        EXPECT_EQ(sec_failreason(client_, &reason), SEC_OK);
        return reason;
    }

    kivtest::TempDir dir_;
    std::string password_, users_, user_, pw_, life_;
    // Room for user, password and lifetime plus the terminating entry; a further callback needs a
    // larger array.
    sec_callback cbs_[4] = {};
    sec_ctx *client_ = nullptr;
    sec_ctx *server_ = nullptr;
};

TEST_F(KivDefault, RightPasswordAuthenticatesWithoutSendingIt)
{
    // Capture starts before the contexts are made, so the log check covers their setup as well as
    // the exchange.
    kivtest::StderrCapture err;
    contexts("alice", password_.c_str());
    Exchange x = run(client_, server_);
    std::string log = err.take();
    EXPECT_EQ(x.client, SEC_AUTH_OK);
    EXPECT_EQ(x.server, SEC_AUTH_OK);
    ASSERT_EQ(x.tokens.size(), 4u);  // name, challenge, response, success
    ASSERT_NO_FATAL_FAILURE(expectUser("alice"));
    for (const auto &t : x.tokens)
        EXPECT_EQ(t.find(password_), std::string::npos);
    EXPECT_EQ(log.find(password_), std::string::npos);
}

// The marker sits in the middle of the name: ali${host}ce must become alice, or the lookup in the
// user file would fail.
TEST_F(KivDefault, PrincipalMarkerIsRemovedFromTheUserName)
{
    contexts("ali${host}ce", password_.c_str());
    Exchange x = run(client_, server_);
    EXPECT_EQ(x.server, SEC_AUTH_OK);
    char *remote = nullptr;
    ASSERT_EQ(sec_remote_username(server_, &remote), SEC_OK);
    EXPECT_STREQ(remote, "alice");
}

// With no password callback the client takes alice's password from the loaded user file. Both
// sides share that file in this process, so the passwords agree.
TEST_F(KivDefault, ClientFallsBackToItsOwnFileEntry)
{
    contexts("alice", nullptr);
    Exchange x = run(client_, server_);
    EXPECT_EQ(x.client, SEC_AUTH_OK);
    EXPECT_EQ(x.server, SEC_AUTH_OK);
}

struct FailCase {
    const char *name;
    std::string user;
    bool rightPassword;
    int reason;
};

// Reason 0 stands for a password that does not match, 5 for a user that is unknown or not given,
// and 8 for a name that is too long, here 256 bytes against a limit of 255.
TEST_F(KivDefault, FailuresCarryTheirReasons)
{
    const FailCase cases[] = {
        {"wrong password", "alice", false, 0},
        {"other user's password", "bob", true, 0},
        {"unknown user", "carol", true, 5},
        {"name above 255 bytes", std::string(256, 'a'), true, 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The right password with one character added, so a matching prefix must not be enough.
        std::string wrong = password_ + "x";
        contexts(c.user.c_str(), c.rightPassword ? password_.c_str() : wrong.c_str());
        Exchange x = run(client_, server_);
        EXPECT_EQ(x.client, SEC_AUTH_FAILED);
        EXPECT_EQ(x.server, SEC_AUTH_FAILED);
        EXPECT_EQ(clientReason(), c.reason);
        // After a failure neither end may give out a result: no user name from the server, no
        // credential from the client.
        char *remote = nullptr;
        EXPECT_NE(sec_remote_username(server_, &remote), SEC_OK);
        char *cred = nullptr;
        int len = 0;
        EXPECT_NE(sec_get_cred(client_, &cred, &len), SEC_OK);
    }
    // A client with no user at all fails at once.
    contexts(nullptr, password_.c_str());
    // The client is started directly instead of through run, since it must fail before producing a
    // token for the server.
    char *tok = nullptr;
    int len = 0;
    EXPECT_EQ(sec_client_start(client_, &tok, &len), SEC_AUTH_FAILED);
    EXPECT_EQ(tok, nullptr);
    EXPECT_EQ(clientReason(), 5);
}

TEST_F(KivDefault, AResponseIsNotAcceptedTwice)
{
    contexts("alice", password_.c_str());
    Exchange first = run(client_, server_);
    ASSERT_EQ(first.server, SEC_AUTH_OK);
    // Replay the old name and response to a new server context: the nonce differs.
    sec_server_finalize(&server_);
    ASSERT_EQ(sec_server_initialize(&server_, nullptr), SEC_OK);
    char *reply = nullptr;
    int rlen = 0;
    // Token 0 is the recorded name, which is valid again and earns a new challenge.
    ASSERT_EQ(sec_server_start(server_, first.tokens[0].data(), first.tokens[0].size(), &reply,
                               &rlen),
              SEC_CONTINUE);
    EXPECT_NE(std::string(reply, rlen), first.tokens[1]);
    sec_free(&reply);
    // Token 2 answered the first challenge, so it must fail against the new one even though the
    // password behind it was right.
    EXPECT_EQ(sec_server_step(server_, first.tokens[2].data(), first.tokens[2].size(), &reply,
                              &rlen),
              SEC_AUTH_FAILED);
    sec_free(&reply);
}

TEST_F(KivDefault, CredentialLogsOnWithoutUserOrPassword)
{
    std::string credential;
    ASSERT_NO_FATAL_FAILURE(obtainCredential("60", &credential));
    EXPECT_EQ(credential.find(password_), std::string::npos);

    // No callbacks at all: the user name can only come from the credential.
    contexts(nullptr, nullptr);
    ASSERT_EQ(sec_set_cred(client_, credential.data(), credential.size()), SEC_OK);
    Exchange x = run(client_, server_);
    EXPECT_EQ(x.client, SEC_AUTH_OK);
    EXPECT_EQ(x.server, SEC_AUTH_OK);
    // Credential and success; the challenge and response of a password logon are skipped.
    EXPECT_EQ(x.tokens.size(), 2u);
    ASSERT_NO_FATAL_FAILURE(expectUser("alice"));
    // The logon renews the credential.
    char *cred = nullptr;
    int len = 0;
    ASSERT_EQ(sec_get_cred(client_, &cred, &len), SEC_OK);
    sec_free(&cred);

    // A credential altered anywhere is refused by the server.
    std::string forged = credential;
    // The last character is replaced by a different one in every case: 0 becomes 1, anything else
    // becomes 0.
    forged[forged.size() - 1] = forged.back() == '0' ? '1' : '0';
    contexts(nullptr, nullptr);
    // The client accepts the altered credential, as its form is still valid; the refusal with
    // reason 0 comes from the exchange.
    ASSERT_EQ(sec_set_cred(client_, forged.data(), forged.size()), SEC_OK);
    x = run(client_, server_);
    EXPECT_EQ(x.client, SEC_AUTH_FAILED);
    EXPECT_EQ(clientReason(), 0);

    // Text without the form of a credential is already rejected when it is set. sizeof counts the
    // terminating NUL too, giving 17 bytes.
    char junk[] = "not a credential";
    EXPECT_EQ(sec_set_cred(client_, junk, sizeof(junk)), SEC_BAD_ARGS);
}

TEST_F(KivDefault, ExpiredCredentialIsRefused)
{
    // A lifetime of 0 minutes makes a credential that has expired at once.
    std::string credential;
    ASSERT_NO_FATAL_FAILURE(obtainCredential("0", &credential));

    contexts(nullptr, nullptr);
    // The client itself notices the expiry and does not keep the credential, so the start below
    // finds neither user nor credential and fails with reason 5.
    EXPECT_EQ(sec_set_cred(client_, credential.data(), credential.size()), SEC_CRED_EXPIRED);
    char *tok = nullptr;
    int len = 0;
    EXPECT_EQ(sec_client_start(client_, &tok, &len), SEC_AUTH_FAILED);
    EXPECT_EQ(clientReason(), 5);

    // A server shown the expired credential anyway answers reason 2.
    std::string token(1, '\2');
    // The token is assembled by hand because the client refuses to send this credential. The
    // explicit length 4 matters: the literal begins with zero bytes and would otherwise give an
    // empty string.
    token += std::string("\0\0\0\x3c", 4) + credential;
    char *reply = nullptr;
    int rlen = 0;
    EXPECT_EQ(sec_server_start(server_, token.data(), token.size(), &reply, &rlen), SEC_AUTH_FAILED);
    // The reason is the last of five bytes, so the length must hold before reply[4] is read.
    ASSERT_EQ(rlen, 5);
    EXPECT_EQ(reply[4], 2);
    sec_free(&reply);
}

// Outside the fixture, because each case loads the plug-in itself with a different file state.
TEST(KivDefaultLoad, UserFileMustBeAPrivateRegularFile)
{
    kivtest::TempDir dir;
    std::string plugin = sectest::builtPlugin("sec_kiv_default");
    // Owner-only modes pass, even read-only 0400. A single read or write bit for group or others
    // is enough for SEC_BAD_PARAM.
    const std::pair<mode_t, int> modes[] = {
        {0600, SEC_OK}, {0400, SEC_OK}, {0604, SEC_BAD_PARAM},
        {0640, SEC_BAD_PARAM}, {0620, SEC_BAD_PARAM}, {0602, SEC_BAD_PARAM},
    };
    // Written once and then changed with chmod, as writeUserFile creates its file with O_EXCL and
    // would fail on a second call in the same directory.
    std::string users = sectest::writeUserFile(dir, "alice:" + randomPassword() + "\n");
    for (const auto &[mode, expected] : modes) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(chmod(users.c_str(), mode), 0);
        EXPECT_EQ(sec_initialize(plugin.c_str(), users.c_str()), expected);
        // Runs after refused loads too, so every case starts from an unloaded framework.
        sec_finalize();
    }
    EXPECT_EQ(sec_initialize(plugin.c_str(), dir.file("missing").c_str()), SEC_BAD_PARAM);
    // A directory exists and can be opened, but is not a regular file.
    EXPECT_EQ(sec_initialize(plugin.c_str(), dir.path().c_str()), SEC_BAD_PARAM);
    // No sec_finalize follows the two failures above, so a failed load must itself leave the count
    // at -1.
    EXPECT_EQ(kiv::secPluginCount(), -1);
}

TEST(KivDefaultLoad, WithoutUserFileOnlyTheClientSideWorks)
{
    ASSERT_EQ(sec_initialize(sectest::builtPlugin("sec_kiv_default").c_str(), ""), SEC_OK);
    sec_ctx *ctx = nullptr;
    ASSERT_EQ(sec_admin_initialize(&ctx, nullptr), SEC_OK);
    char *name = nullptr;
    // Starting at -1 shows that the 0 expected below was really stored.
    int caps = -1;
    EXPECT_EQ(sec_capabilities(ctx, &name, &caps), SEC_OK);
    EXPECT_STREQ(name, "sec_kiv_default");
    EXPECT_EQ(caps, 0);
    EXPECT_EQ(sec_crypt_isimpl(ctx), SEC_GENERIC);
    free(name);
    // This admin context is released by hand; callbacks is reached through ctx and so must be
    // freed first.
    free(ctx->callbacks);
    free(ctx);

    char user[] = "alice", pw[] = "secret-not-used";
    // The entries point at the two arrays above, which outlive both contexts. The last entry has
    // id 0 and ends the table.
    sec_callback cbs[] = {{1, sectest::stringValue, user}, {3, sectest::stringValue, pw}, {0}};
    sec_ctx *client = nullptr, *server = nullptr;
    ASSERT_EQ(sec_client_initialize(&client, cbs), SEC_OK);
    ASSERT_EQ(sec_server_initialize(&server, nullptr), SEC_OK);
    Exchange x = run(client, server);
    // The client does send its first token; it is the server that refuses, and the client then
    // learns of the failure from the reply.
    EXPECT_EQ(x.server, SEC_AUTH_FAILED);
    EXPECT_EQ(x.client, SEC_AUTH_FAILED);
    sec_client_finalize(&client);
    sec_server_finalize(&server);
    sec_finalize();
}

}  // namespace
