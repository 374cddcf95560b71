// Consumers and user accounts, each the common wrapper shape around kiv::exchange,
// with the naming rule checked on this side before a consumer is sent.
#include "client/dakconsumer.h"

#include <cstring>

#include "client/dak_internal.h"

namespace {

using kiv::Call;
using kiv::missing;
using kiv::Reply;
using kiv::setErr;

// Checks consumer and user requests locally, sends them and hands back what the reply holds. The
// four add and change calls for consumers share dak_addsetconsumer, and the two for users share
// sendUser; in both the operation number selects the checks, and the reply is expected under the
// next number. The remaining calls send a string, a record or an empty body through the kiv
// helpers. Local checks come before the exchange, so a refused argument costs no round trip.
constexpr int kOpAdd = 53;
constexpr int kOpSet = 57;
constexpr int kOpAddExt = 150;
constexpr int kOpSetExt = 152;
constexpr int kErrNotFullPath = 215;
constexpr int kErrNotLeaf = 216;
constexpr int kErrBadName = 219;
constexpr size_t kMaxName = 128;
constexpr size_t kMaxPath = 1000;

// ASCII letters only, whatever the locale. Bytes from 0x80 up are negative as signed char and fall
// outside both ranges, so a UTF-8 accented letter is refused.
bool isLetter(signed char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Every entry present and non-empty.
bool entriesFilled(char *const *list, int count)
{
    // An empty list passes even when the pointer is null; with a positive count a null list fails.
    for (int i = 0; i < count; i++)
        if (list == nullptr || list[i] == nullptr || list[i][0] == '\0')
            return false;
    return true;
}

// The common body of the four add and change calls; ext is the record's extended
// form when the operation carries it (prop is then &ext->prop).
int dak_addsetconsumer(dak_handle_t *h, dak_consumer_prop *prop, dak_consumer_prop_ext *ext, const char *path,
                       int op)
{
    if (missing({h, prop, path}))
        return -1;
    // The root is refused here for operation 57 only. For 152 it fails further down, where its
    // empty last part cannot equal a valid name.
    if (path[0] != '/' || (op == kOpSet && std::strcmp(path, "/") == 0) || prop->consumerName == nullptr) {
        setErr(1);
        return -1;
    }
    // Comes after the test for a null name, so that a missing name gives 1 and a malformed one
    // 219.
    if (checkConsumerNamingRule(prop->consumerName, path) != 0) {
        setErr(kErrBadName);
        return -1;
    }
    // text1 may be absent, but if present it must not be empty.
    if (!entriesFilled(prop->list1, prop->list1Count) || !entriesFilled(prop->list2, prop->list2Count)
        || !entriesFilled(prop->list4, prop->list4Count) || !entriesFilled(prop->list5, prop->list5Count)
        || (prop->text1 != nullptr && prop->text1[0] == '\0')) {
        setErr(1);
        return -1;
    }
    if (op == kOpSet || op == kOpSetExt) {
        // A change names the consumer by its own path, whose last part is its name.
        const char *last = std::strrchr(path, '/') + 1;
        // The leading slash checked above guarantees that strrchr found one. For /a/b the name
        // must be b; /a/b/ has an empty last part and fails.
        if (std::strcmp(last, prop->consumerName) != 0) {
            setErr(1);
            return -1;
        }
    }
    char *p = const_cast<char *>(path);
    bool extended = op == kOpAddExt || op == kOpSetExt;
    // The bound covers both parts of the body: the path, which is encoded first, and the record
    // after it.
    int bound = (extended ? xdrsize_dak_consumer_prop_ext(ext) : xdrsize_dak_consumer_prop(prop))
                + kiv::xdrsizeString(path);
    Reply r;
    if (kiv::exchangeWith(h, Call{op, op + 1, kiv::kCallExchangeErr25}, bound,
                          [&](XDR *x, header *hdr) {
                              return xdr_string2(x, &p)
                                     && (extended ? xdr_dak_consumer_prop_ext(x, ext, hdr)
                                                  : xdr_dak_consumer_prop(x, prop, hdr));
                          },
                          &r)
        < 0)
        return -1;
    // Clears an error number left by an earlier call; exchange itself sets one only on failure.
    setErr(0);
    return 0;
}

// Requests 76 and 78: one user record.
int sendUser(dak_handle_t *h, dak_user *user, int op)
{
    if (missing({h, user}))
        return -1;
    bool named = user->userName != nullptr && user->userName[0] != '\0';
    // detail1 is required when a user is added (76); a change (78) may leave it null or empty.
    bool secondSet = op != 76 || (user->detail1 != nullptr && user->detail1[0] != '\0');
    if (!named || !secondSet) {
        setErr(1);
        return -1;
    }
    return kiv::exchangeRecord<xdr_dak_user>(h, Call{op, op + 1}, user, xdrsize_dak_user(user));
}

}  // namespace

extern "C" {

// Returns 0 or -1 and sets no error number; dak_addsetconsumer turns -1 into 219. An empty name
// fails because its first character is not a letter.
int checkConsumerNamingRule(const char *name, const char *path)
{
    if (name == nullptr)
        return -1;
    size_t len = std::strlen(name);
    size_t pathLen = path != nullptr ? std::strlen(path) : 0;
    // The extra 1 stands for the separator between path and name: a name of 100 with a path of 899
    // makes exactly 1000 and passes, while a path of 900 fails.
    if (len > kMaxName || len + pathLen + 1 > kMaxPath || !isLetter(static_cast<signed char>(name[0])))
        return -1;
    for (size_t i = 1; i < len; i++) {
        auto c = static_cast<signed char>(name[i]);
        if (!isLetter(c) && !(c >= '0' && c <= '9') && c != '_' && c != '-')
            return -1;
    }
    return 0;
}

int dak_getconsumer(dak_handle_t *h, dak_consumerreq *req, dak_consumer_reply *reply)
{
    if (missing({h, req, reply}))
        return -1;
    Reply r;
    // The short circuit leaves the caller's reply record untouched when the exchange fails.
    if (kiv::exchangeRecord<xdr_dak_consumerreq>(h, Call{225, 226, kiv::kCallExchangeErr25}, req,
                                                 xdrsize_dak_consumerreq(req), &r)
            < 0
        || !kiv::decodeReplyInto<xdr_dak_consumer_reply>(r, reply))
        return -1;
    return 0;
}

// Success is 1, not 0. The string goes to the caller through *path, or is freed when path is null,
// which makes the call a mere test that the name resolves.
int kiv_getconsumerfullpath(dak_handle_t *h, const char *name, char **path)
{
    if (missing({h, name}))
        return -1;
    Reply r;
    if (kiv::stringsRequest(h, Call{354, 355, kiv::kCallExchangeErr25}, {name}, &r) < 0)
        return -1;
    char *got = nullptr;
    if (!kiv::decodeStringReply(r, &got))
        return -1;
    if (path != nullptr)
        *path = got;
    else
        free(got);
    return 1;
}

int dak_addconsumer(dak_handle_t *h, dak_consumer_prop *prop, const char *parentPath)
{
    return dak_addsetconsumer(h, prop, nullptr, parentPath, kOpAdd);
}

int dak_setconsumer(dak_handle_t *h, dak_consumer_prop *prop, const char *path)
{
    return dak_addsetconsumer(h, prop, nullptr, path, kOpSet);
}

int dak_addconsumer_ext(dak_handle_t *h, dak_consumer_prop_ext *prop, const char *parentPath)
{
    // Passes null on for a null record, so that the shared function's argument check catches it
    // before either form is used.
    return dak_addsetconsumer(h, prop != nullptr ? &prop->prop : nullptr, prop, parentPath, kOpAddExt);
}

int dak_setconsumer_ext(dak_handle_t *h, dak_consumer_prop_ext *prop, const char *path)
{
    return dak_addsetconsumer(h, prop != nullptr ? &prop->prop : nullptr, prop, path, kOpSetExt);
}

int dak_delconsumer(dak_handle_t *h, const char *path)
{
    if (missing({h, path}))
        return -1;
    // The order gives each bad path its own number: an empty one 1, a/b 215, /a/ 216. The root
    // alone also ends in a slash and gets 216. The test for an empty path also protects the index
    // of the last character below.
    if (path[0] == '\0') {
        setErr(1);
        return -1;
    }
    if (path[0] != '/') {
        setErr(kErrNotFullPath);
        return -1;
    }
    if (path[std::strlen(path) - 1] == '/') {
        setErr(kErrNotLeaf);
        return -1;
    }
    if (kiv::stringsRequest(h, Call{55, 56, kiv::kCallExchangeErr25}, {path}) < 0)
        return -1;
    setErr(0);
    return 0;
}

int dak_useradd(dak_handle_t *h, dak_user *user)
{
    return sendUser(h, user, 76);
}

int dak_usermodify(dak_handle_t *h, dak_user *user)
{
    return sendUser(h, user, 78);
}

int dak_userdel(dak_handle_t *h, const char *userName)
{
    if (missing({h, userName}))
        return -1;
    return kiv::stringsRequest(h, Call{80, 81}, {userName});
}

// Returns the number of users, so 0 is a valid empty list and only -1 is a failure; *users is then
// null.
int dak_userlist(dak_handle_t *h, dak_user **users)
{
    if (missing({h, users}))
        return -1;
    *users = nullptr;
    Reply r;
    if (kiv::exchangeEmpty(h, Call{82, 83, kiv::kCallExchangeErr25}, &r) < 0)
        return -1;
    // Starts zeroed so that clearing it after a decode that stopped early meets only null or
    // filled fields. On success the array passes to the caller and is not cleared here.
    dak_userinfo_reply list{};
    if (!kiv::decodeReplyInto<xdr_dak_userinfo_reply>(r, &list)) {
        dak_clear_userInfoReply(&list);
        return -1;
    }
    *users = list.users;
    return list.count;
}

}  // extern "C"
