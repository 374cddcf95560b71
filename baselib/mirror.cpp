// The pair tables of the two mirrorings.
#include "baselib/mirror.h"

#include <cstdlib>
#include <iterator>
#include <string>

#include "baselib/params.h"

namespace {

using namespace kiv::gp;

// One setting under its two names, held as positions in genParams_. The table says nothing about
// which side wins; that is decided by the argument order where the pairs are mirrored.
struct Pair {
    int qrm;
    int kiv;
};

// Mirrored with kiv enabled, in this order.
constexpr Pair kToKiv[] = {
    {QRM_ZOV_DEBUG, KIV_ZOV_DEBUG},
    {QRM_STRIP_DOMAIN, KIV_STRIP_DOMAIN},
    {QRM_ZOV_PORT, KIV_ZOV_PORT},
    {QRM_MASTER_LIST, KIV_MASTER_LIST},
    {QRM_API_CONNTIMEOUT, KIV_ZOV_CONNTIMEOUT},
    {QRM_API_RECVTIMEOUT, KIV_ZOV_RECVTIMEOUT},
    {QRM_CLUSTER_ID, KIV_CLUSTER_ID},
    {QRM_GET_CONF, KIV_GET_CONF},
    {QRM_GETCONF_MAX, KIV_GETCONF_MAX},
    {QRM_DEBUG_ZOV, KIV_DEBUG_ZOV},
    {QRM_TIME_ZOV, KIV_TIME_ZOV},
    {QRM_HOST_CACHE_DISABLE, KIV_HOST_CACHE_DISABLE},
    {QRM_RSH, KIV_RSH},
    {QRM_DUALSTACK_PREFER_IPV6, KIV_DUALSTACK_PREFER_IPV6},
    {QRM_HOST_CACHE_PTTL, KIV_HOST_CACHE_PTTL},
    {QRM_HOST_CACHE_NTTL, KIV_HOST_CACHE_NTTL},
    {QRM_DHCP_ENV, KIV_DHCP_ENV},
    {QRM_HOST_NET_FILTER, KIV_PREFERRED_IP_MASK},
    {QRM_ENABLE_SUPPORT_IPV6, KIV_ENABLE_SUPPORT_IPV6},
};
// Stops the build when a pair is added or dropped without the count being changed with it.
static_assert(std::size(kToKiv) == 19);

// The QRM_ side fills an unset or empty KIV_ side.
constexpr Pair kToKivWhenEmpty[] = {
    {QRM_LOGDIR, KIV_LOGDIR},
    {QRM_LOG_MASK, KIV_LOG_MASK},
    {QRM_TMPDIR, KIV_TMPDIR},
};

// Mirrored with kiv disabled, in this order.
constexpr Pair kToQrm[] = {
    {QRM_CLUSTER_ID, KIV_CLUSTER_ID},
    {QRM_DEBUG_ZOV, KIV_DEBUG_ZOV},
    {QRM_DHCP_ENV, KIV_DHCP_ENV},
    {QRM_DUALSTACK_PREFER_IPV6, KIV_DUALSTACK_PREFER_IPV6},
    {QRM_GETCONF_MAX, KIV_GETCONF_MAX},
    {QRM_GET_CONF, KIV_GET_CONF},
    {QRM_HOST_CACHE_DISABLE, KIV_HOST_CACHE_DISABLE},
    {QRM_HOST_CACHE_NTTL, KIV_HOST_CACHE_NTTL},
    {QRM_HOST_CACHE_PTTL, KIV_HOST_CACHE_PTTL},
    {QRM_API_CONNTIMEOUT, KIV_ZOV_CONNTIMEOUT},
    {QRM_API_RECVTIMEOUT, KIV_ZOV_RECVTIMEOUT},
    {QRM_MASTER_LIST, KIV_MASTER_LIST},
    {QRM_HOST_NET_FILTER, KIV_PREFERRED_IP_MASK},
    {QRM_RSH, KIV_RSH},
    {QRM_TIME_ZOV, KIV_TIME_ZOV},
    {QRM_ZOV_DEBUG, KIV_ZOV_DEBUG},
    {QRM_ZOV_PORT, KIV_ZOV_PORT},
    {QRM_STRIP_DOMAIN, KIV_STRIP_DOMAIN},
    {QRM_KIV_ENVDIR, KIV_CONFDIR},
    {QRM_LOG_MASK, KIV_LOG_MASK},
    {QRM_LOGDIR, KIV_LOGDIR},
    {QRM_SERVERDIR, KIV_SERVERDIR},
    {QRM_TMPDIR, KIV_TMPDIR},
    {QRM_CONFDIR, KIV_QRM_CONFDIR},
    {QRM_ENABLE_SUPPORT_IPV6, KIV_ENABLE_SUPPORT_IPV6},
    {QRM_LOGDIR_USE_WIN_REG, KIV_LOGDIR_USE_WIN_REG},
    {QRM_TMPDIR_USE_WIN_REG, KIV_TMPDIR_USE_WIN_REG},
};
// The 19 pairs of kToKiv plus 8 more, among them the directories and the log mask, which go across
// here without the emptiness test of convertToKivParams.
static_assert(std::size(kToQrm) == 27);

// Gives a reference to the stored pointer, so that callers can take its address and have the entry
// itself replaced. The position is not range-checked.
char *&value(int position)
{
    return genParams_[position].value;
}

// A null QRM_ list leaves the KIV_ list as it is. Every call appends again: "a b" and "c" give "a
// b c", and a second call would give "a b c c", so run it once per loaded configuration.
void joinStartupUsers()
{
    char *&kivUsers = sudoParams_[kiv::sp::KIV_STARTUP_USERS].value;
    const char *qrmUsers = sudoParams_[kiv::sp::QRM_STARTUP_USERS].value;
    if (qrmUsers == nullptr)
        return;
    std::string joined = kivUsers != nullptr ? std::string(kivUsers) + " " + qrmUsers : qrmUsers;
    // The copy comes before the free, so that a null copy leaves the old list in place.
    char *copy = putstr_(joined.c_str());
    if (copy == nullptr)
        return;
    std::free(kivUsers);
    kivUsers = copy;
}

}  // namespace

namespace kiv::base {

void convertToKivParams()
{
    joinStartupUsers();
    // The losing side is the first argument and the winning side the second; convertAllToQrmParams
    // passes them the other way round.
    for (const Pair &p : kToKiv)
        replaceQrmByKiv(&value(p.qrm), &value(p.kiv));
    for (const Pair &p : kToKivWhenEmpty) {
        // An empty text counts as unset here. A KIV_ value with text in it is kept, and the QRM_
        // value is then left alone as well.
        if (value(p.kiv) == nullptr || *value(p.kiv) == '\0')
            replaceQrmByKiv(&value(p.kiv), &value(p.qrm));
    }
}

void convertAllToQrmParams()
{
    for (const Pair &p : kToQrm)
        replaceQrmByKiv(&value(p.kiv), &value(p.qrm));
}

}  // namespace kiv::base
