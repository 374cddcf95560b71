/*
 * Keeps the library's settings in two name and value tables and provides the steps that fill them.
 * parseLine splits a configuration line, the setConfEnv family stores a value under a known name,
 * and doEnvParams_ lays the environment over what is there. Values are heap strings owned by their
 * table, so a replacement is copied first and the old one then released. mirrorPair keeps a QRM_
 * setting and its KIV_ twin equal.
 */
#include "baselib/params.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "baselib/confwords.h"
#include "baselib/os/i18n.h"
#include "baselib/vqerrno.h"
#include "foundation/kivconf.h"

extern "C" {

// Code reaches entries by position through the kiv::gp constants, so the order here must match
// theirs. The assertion further down checks just the last position: two swapped entries would
// still compile. The null name at the end stops the loops that walk the table.
confParam genParams_[GEN_PARAMS_COUNT + 1] = {
    {"QRM_CONFDIR", nullptr}, {"QRM_SERVERDIR", nullptr}, {"QRM_ZOV_DEBUG", nullptr},
    {"QRM_VOP_DEBUG", nullptr}, {"QRM_STRIP_DOMAIN", nullptr}, {"QRM_ZOV_PORT", nullptr},
    {"QRM_VOP_PORT", nullptr}, {"QRM_LOG_MASK", nullptr}, {"QRM_SERVER_HOSTS", nullptr},
    {"QRM_AFS_CELLNAME", nullptr}, {"QRM_KRB_SERVICE", nullptr},
    {"QRM_KRB_SRVTAB_FILE", nullptr}, {"QRM_AUTH", nullptr}, {"QRM_USE_HOSTEQUIV", nullptr},
    {"QRM_ID_PORT", nullptr}, {"QRM_DCE_KEYFILE", nullptr}, {"QRM_DCE_PRINCIPAL", nullptr},
    {"QRM_VOP_TIMEOUT", nullptr}, {"QRM_API_CONNTIMEOUT", nullptr},
    {"QRM_API_RECVTIMEOUT", nullptr}, {"QRM_AM_OPTIONS", nullptr}, {"QRM_TMPDIR", nullptr},
    {"QRM_LOGDIR", nullptr}, {"QRM_CLUSTER_ID", nullptr}, {"QRM_DB_HOST", nullptr},
    {"QRM_EVENT_RECEIVER", nullptr}, {"QRM_EVENT_PROGRAM", nullptr},
    {"QRM_SECUREDIR", nullptr}, {"QRM_DHCP_ENV", nullptr}, {"QRM_SYMBOLIC_LINK", nullptr},
    {"QRM_MASTER_LIST", nullptr}, {"QRM_MLS_LOG", nullptr}, {"QRM_ULDB_DOMAIN", nullptr},
    {"QRM_ENABLE_CSA", nullptr}, {"QRM_INTERACTIVE_STDERR", nullptr},
    {"QRM_USER_DOMAIN", nullptr}, {"QRM_LOG_MASK_WIN", nullptr}, {"QRM_USE_KJX", nullptr},
    {"QRM_MC_NON_PRIVILEGED_PORTS", nullptr}, {"QRM_GET_CONF", nullptr},
    {"QRM_GETCONF_MAX", nullptr}, {"QRM_SECURE_COMM", nullptr}, {"QRM_DEBUG_ZOV", nullptr},
    {"QRM_TIME_ZOV", nullptr}, {"QRM_RSH", nullptr}, {"QRM_STRICT_CHECKING", nullptr},
    {"QRM_MC_ALLOW_ADDRESS_MAPPING", nullptr}, {"QRM_HOST_NET_FILTER", nullptr},
    {"QRM_DT_CLUSTER_WINDOW", nullptr}, {"QRM_DT_CLUSTER_EVALUATE_INTERVAL", nullptr},
    {"QRM_NON_PRIVILEGED_PORTS", nullptr}, {"QRM_USE_PWD_WIN", nullptr},
    {"QRM_LOGDIR_USE_WIN_REG", nullptr}, {"QRM_SLURM_TMPDIR", nullptr},
    {"QRM_HOST_CACHE_DISABLE", nullptr}, {"QRM_SHIFT_JIS_INPUT", nullptr},
    {"KIV_CONFDIR", nullptr}, {"KIV_SERVERDIR", nullptr}, {"KIV_ZOV_DEBUG", nullptr},
    {"KIV_STRIP_DOMAIN", nullptr}, {"KIV_ZOV_PORT", nullptr}, {"KIV_LOG_MASK", nullptr},
    {"KIV_MASTER_LIST", nullptr}, {"KIV_ZOV_CONNTIMEOUT", nullptr},
    {"KIV_ZOV_RECVTIMEOUT", nullptr}, {"KIV_TMPDIR", nullptr}, {"KIV_LOGDIR", nullptr},
    {"KIV_CLUSTER_ID", nullptr}, {"KIV_GET_CONF", nullptr}, {"KIV_GETCONF_MAX", nullptr},
    {"KIV_DEBUG_ZOV", nullptr}, {"KIV_TIME_ZOV", nullptr},
    {"KIV_PREFERRED_IP_MASK", nullptr}, {"KIV_QRM_CONFDIR", nullptr},
    {"KIV_QRM_ENVDIR", nullptr}, {"KIV_HOST_CACHE_DISABLE", nullptr}, {"KIV_RSH", nullptr},
    {"QRM_DUALSTACK_PREFER_IPV6", nullptr}, {"QRM_HOST_CACHE_PTTL", nullptr},
    {"QRM_HOST_CACHE_NTTL", nullptr}, {"KIV_DUALSTACK_PREFER_IPV6", nullptr},
    {"KIV_HOST_CACHE_PTTL", nullptr}, {"KIV_HOST_CACHE_NTTL", nullptr},
    {"QRM_LINUX_LEGACY_ACCT", nullptr}, {"KIV_DHCP_ENV", nullptr},
    {"KIV_ENABLE_SUPPORT_IPV6", nullptr}, {"QRM_ENABLE_SUPPORT_IPV6", nullptr},
    {"QRM_DT_CLUSTER_DISPATCH_WINDOW_ENH", nullptr}, {"QRM_KIV_ENVDIR", nullptr},
    {"QRM_UNIT_FOR_LIMITS", nullptr}, {"SIMU_LARGE_MEMINFO_FILE", nullptr},
    {"SIMU_LARGE_ZUDINFO_MULTIPLIED_BY", nullptr}, {"QRM_GETPASSWD_RETRY_COUNT", nullptr},
    {"KIV_LOGDIR_USE_WIN_REG", nullptr}, {"QRM_LOAD_USER_PROFILE", nullptr},
    {"QRM_IO_TIMEOUT", nullptr}, {"QRM_ZOV_API_NTRIES", nullptr},
    {"KIV_SIMPLIFIED_HUV", nullptr}, {"QRM_TUVO_PORT_RANGE", nullptr},
    {"KIV_PREDEFINED_RESOURCES", nullptr}, {"QRM_ENABLE_KIV", nullptr},
    {"QRM_STRICT_RESREQ", nullptr}, {"KIV_EXEC_PASSWORD_CIPHER", nullptr},
    {"QRM_EXEC_PASSWORD_CIPHER", nullptr}, {"KIV_ENABLE_AUTO_DAEMON_SHUTDOWN", nullptr},
    {"DAEMON_SHUTDOWN_DELAY", nullptr}, {"QRM_CRAY_PS_CLIENT", nullptr},
    {"KIV_LOGFILE_OWNER", nullptr}, {"QRM_LOGFILE_OWNER", nullptr},
    {"KIV_TMPDIR_USE_WIN_REG", nullptr}, {"QRM_TMPDIR_USE_WIN_REG", nullptr},
    {"QRM_SIMULATION", nullptr}, {"QRM_JOB_PROC_CHKINTERVAL", nullptr},
    {"QRM_SIMU_DISABLE_AUTODNS", nullptr}, {"QRB_UPPERCASE_DOMAIN_NAME", nullptr},
    {"QRM_SAVE_OLD_FORMAT_PASSWD", nullptr}, {"QRM_PASSWD_DIR", nullptr},
    {"QRM_REMOTE_COPY_CMD", nullptr}, {"QRM_ZUD_LINUX_ENHANCE", nullptr},
    {"QRM_WINDOWS_HOST_TYPES", nullptr}, {"QRM_ZUD_REDHAT_LINUX_ENHANCE", nullptr},
    {"QRM_REG_HOSTCACHE", nullptr}, {"QRB_SHAREDIR", nullptr},
    {"QRM_NON_SHARED_SERVERS", nullptr}, {"QRM_XJ_CONFDIR", nullptr},
    {"QRM_WORSK_INSTALL_DIR", nullptr}, {"QRM_XJ_TIMEOUT", nullptr},
    {"QRM_PROCESS_TRACKING", nullptr}, {"QRM_LINUX_CGROUP_ACCT", nullptr},
    {"QRM_WIN_USE_THREAD_TOKEN", nullptr}, {"QRM_GETPWNAM_RETRY", nullptr},
    {"QRB_RESOURCE_ENFORCE", nullptr}, {"QRB_FANOUT_TIMEOUT_PER_LAYER", nullptr},
    {"KIV_WORKDIR", nullptr}, {"QRB_CGROUP_MEM_INCLUDE_CACHE", nullptr},
    {"QRB_CGROUP_MEMSWAP_USAGE", nullptr}, {"QRM_MC_TCP_KEEPALIVE", nullptr},
    {"QRM_REG_FLOAT_HOSTS", nullptr}, {"QRM_ENABLE_TMP_UNIT", nullptr},
    {"QRM_CALL_ZOV_WITH_TCP", nullptr}, {"QRM_DNS_CACHE_FLUSH_INTERVAL", nullptr},
    {"QRM_DNS_CACHE", nullptr}, {"QRM_UDP_PORT_RANGE", nullptr},
    {"QRM_EXT_SERVERDIR", nullptr}, {"QRM_MQ_BROKER_HOSTS", nullptr},
    {"MQTT_BROKER_HOST", nullptr}, {"MQTT_BROKER_PORT", nullptr},
    {"QRM_IMAGE_INFO_EXPIRE_INTERVAL", nullptr}, {"QRM_EXT_DISPLAY_UNROUNDED", nullptr},
    {"SIMU_LARGE_MAXMEM", nullptr}, {"SIMU_LARGE_MAXTMP", nullptr},
    {"SIMU_LARGE_MAXMEM_MULTIPLIED_BY", nullptr},
    {"SIMU_LARGE_MAXTMP_MULTIPLIED_BY", nullptr}, {"QRM_GPU_AUTOCONFIG", nullptr},
    {"QRB_KRB_IMPERSONATE", nullptr},
    {nullptr, nullptr},
};

// Same layout and the same rule of order, with the kiv::sp constants. Both names that releaseValue
// wipes are in this table.
confParam sudoParams_[SUDO_PARAMS_COUNT + 1] = {
    {"QRM_STARTUP_USERS", nullptr}, {"QRM_STARTUP_PATH", nullptr},
    {"QRB_PRE_POST_EXEC_USER", nullptr}, {"QRM_PLUVO_USER", nullptr},
    {"QRM_KELPA_USER", nullptr}, {"QRM_KELPA_KEY", nullptr},
    {"QRM_LOAD_PLUGINS", nullptr}, {"QRB_PRE_POST_EXEC_LABEL", nullptr},
    {"KIV_STARTUP_USERS", nullptr}, {"KIV_STARTUP_PATH", nullptr},
    {"QRM_AUDIT_ENABLE", nullptr}, {"QRM_AUDIT_DIR", nullptr},
    {"QRM_KIV_ADMIN_USER", nullptr}, {"QRM_KIV_ADMIN_PASSWD", nullptr},
    {"KIV_STARTUP_ALTERNATE_PATHS", nullptr}, {"QRB_IMPERSONATION_USERS", nullptr},
    {nullptr, nullptr},
};

int kivEnabled = 1;
char *stripDomains_ = nullptr;
ip_mask_list *kivPreferredIPMaskList = nullptr;
hostNetFilter qrmHostNetFilter = {0, nullptr, 0, nullptr};
// Clock ticks per second; -1 until osInit_ has run, so test for a positive value before dividing
// by it.
int clockticks = -1;

// Null is copied as an empty string, so a null result can only mean that memory ran out. The
// caller owns the copy.
char *putstr_(const char *text)
{
    return strdup(text != nullptr ? text : "");
}

// Makes both values equal, the second winning when it is set: "a" and "b" become "b" and "b",
// while "a" and null become "a" and "a". Two nulls stay as they are, with result 0. Each side has
// its own copy, so the two can be freed separately.
int replaceQrmByKiv(char **first, char **second)
{
    if (first == nullptr || second == nullptr)
        return -1;
    char **from = *second != nullptr ? second : first;
    char **to = from == second ? first : second;
    if (*from == nullptr)
        return 0;
    // Copied before the old value is freed, so a failure leaves both sides unchanged.
    char *copy = putstr_(*from);
    if (copy == nullptr)
        return -1;
    std::free(*to);
    *to = copy;
    return 0;
}

}

// Catches an entry added to or removed from the table, or its constants, without the matching
// change elsewhere.
static_assert(kiv::gp::QRB_KRB_IMPERSONATE == GEN_PARAMS_COUNT - 1);
static_assert(kiv::sp::QRB_IMPERSONATION_USERS == SUDO_PARAMS_COUNT - 1);

namespace {

// KIV_ settings accepted from qrm.conf; every other KIV_ value there is dropped.
constexpr const char *kQrmKivParams[] = {
    "KIV_PREDEFINED_RESOURCES", "KIV_WORKDIR", "KIV_DAEMONS_CPUS", "KIV_DEFINE_NCPUS",
    "KIV_SLAVE_CTRL_REMOTE_HOST", "KIV_ZUD_SWAP_REPORT", "KIV_DISABLE_UNRESOLVABLE_HOST",
    "KIV_ESZOV_TIMEOUT", "KIV_ENABLE_AUTO_DAEMON_SHUTDOWN", "KIV_STATIC_EZOV_TIMEOUT",
    "KIV_ZOV_PG_SMOOTH_FACTOR",
};
static_assert(std::size(kQrmKivParams) == 11);

// parseLine refuses lines of this length or more, so the longest accepted has 4094 characters and
// any part of it fits the buffers with its terminator.
constexpr size_t kLineMax = 4095;

// parseLine's buffers.
char key[kLineMax + 1];
char val[kLineMax + 1];

// Settings whose text is overwritten before its memory is returned. A new secret setting has to be
// listed here to get the same treatment.
constexpr const char *kSecretNames[] = {"QRM_KIV_ADMIN_PASSWD", "QRM_KELPA_KEY"};

void wipe(void *p, size_t n)
{
    // A plain memset just before free may be optimised away as a dead store; explicit_bzero is
    // not.
    explicit_bzero(p, n);
}

bool isDirectory(const char *path)
{
    struct stat st;
    return path != nullptr && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

extern "C" {

int errLineNum_ = 0;
char *vqTmpDir_ = nullptr;

// Splits NAME=value into the two static buffers: "QRM_RSH=ssh" gives "QRM_RSH" and "ssh". The
// pointers handed out are overwritten by the next call, so the caller must copy what it keeps and
// must not free them. On failure the result is -1 with the reason in vqerrno, and the buffers may
// hold part of the line.
int parseLine(const char *line, char **name, char **value)
{
    if (line == nullptr || name == nullptr || value == nullptr) {
        vqerrno = 68;
        return -1;
    }
    if (strlen(line) >= kLineMax) {
        vqerrno = 25;
        return -1;
    }
    *name = key;
    *value = val;
    val[0] = '\0';
    char *cursor = const_cast<char *>(line);
    // The '=' has to be in the first word, so a line that puts a blank between the name and the
    // '=' is refused.
    if (getNextWord_r(&cursor, key, sizeof(key)) == nullptr ||
        hqy_strchr(key, '=') == nullptr) {
        key[0] = '\0';
        vqerrno = 68;
        return -1;
    }
    *hqy_strchr(key, '=') = '\0';
    // Searched again in the line itself, because the cut above was made in the copy. The copied
    // word held an '=', so the line has one as well.
    char *after = hqy_strchr(line, '=') + 1;
    if (*after == ' ' || *after == '\t') {
        vqerrno = 68;
        return -1;
    }
    // "NAME=" is valid and gives the empty value set at the start.
    if (*after == '\0')
        return 0;
    cursor = after;
    const char *v = getNextValueQ_(&cursor, '"', '"');
    if (v == nullptr) {
        if (vqerrno == 0)
            vqerrno = 68;
        return -1;
    }
    // The value is saved before the next read, which only looks for something left over: "A=b c"
    // is refused because c follows the value.
    snprintf(val, sizeof(val), "%s", v);
    if (getNextValueQ_(&cursor, '"', '"') != nullptr || vqerrno != 0) {
        vqerrno = 68;
        return -1;
    }
    return 0;
}

// Environment values replace those already in the table. When memory runs out the loop stops with
// -1: entries before that point have their new values, the rest their old ones.
int doEnvParams_(confParam *table)
{
    if (table == nullptr)
        return 0;
    const char *noPack = getenv("QRB_INTERNAL_DISABLE_PACK_ENV");
    // The switch counts only when it is non-empty; the three names tested below then keep their
    // table values.
    bool packOff = noPack != nullptr && *noPack != '\0';
    for (confParam *p = table; p->name != nullptr; p++) {
        if (!kivEnabled && strncmp(p->name, "KIV_", 4) == 0)
            continue;
        if (packOff && (strcmp(p->name, "QRB_PACK_BITARN") == 0 ||
                        strcmp(p->name, "QRB_MAX_PACK_JOBS") == 0 ||
                        strcmp(p->name, "QRB_PACK_SKIP_ERROR") == 0))
            continue;
        // Not taken from the environment at all; its value has to be stored by other means, such
        // as setConfEnv.
        if (strcmp(p->name, "QRM_UNIT_FOR_LIMITS") == 0)
            continue;
        // A set-id process keeps its files' values: its caller's environment must
        // not choose the master, ports or files it uses.
        const char *env = kiv::confEnv(p->name);
        if (env == nullptr)
            continue;
        // The old value is released only once the copy exists, so a failure does not leave the
        // entry empty.
        char *copy = putstr_(env);
        if (copy == nullptr) {
            vqerrno = 23;
            return -1;
        }
        kiv::releaseValue(p->name, p->value);
        p->value = copy;
    }
    return 0;
}

// Exact, case-sensitive search that tells whether the table has the name, whether or not a value
// is set.
int matchEnv(const char *name, confParam *table)
{
    if (name == nullptr || table == nullptr)
        return 0;
    for (confParam *p = table; p->name != nullptr; p++) {
        if (strcmp(p->name, name) == 0)
            return 1;
    }
    return 0;
}

// Returns 0 only when memory runs out. An unknown name, a null table or a value kept because
// replace is 0 also gives 1, so use matchEnv to learn whether the name exists. A null value is
// stored as an empty string.
int setConfEnvOv(const char *name, const char *value, confParam *table, int replace)
{
    if (name == nullptr || table == nullptr)
        return 1;
    for (confParam *p = table; p->name != nullptr; p++) {
        if (strcmp(p->name, name) != 0)
            continue;
        if (p->value != nullptr && !replace)
            return 1;
        char *copy = putstr_(value);
        if (copy == nullptr) {
            vqerrno = 23;
            return 0;
        }
        kiv::releaseValue(p->name, p->value);
        p->value = copy;
        return 1;
    }
    return 1;
}

int setConfEnv(const char *name, const char *value, confParam *table)
{
    return setConfEnvOv(name, value, table, 1);
}

// Null selects genParams_ here, while setConfEnv does nothing with a null table and returns 1.
int setConfEnv2(const char *name, const char *value, confParam *table)
{
    return setConfEnv(name, value, table != nullptr ? table : genParams_);
}

// A match does not mean that genParams_ has the entry: KIV_DAEMONS_CPUS is accepted here but has
// no place there, so setConfEnv would pass over it.
int matchKIVInQRMPara(const char *name)
{
    if (name == nullptr)
        return 0;
    for (const char *k : kQrmKivParams) {
        if (strcmp(k, name) == 0)
            return 1;
    }
    return 0;
}

// Decided once: the directory stays valid when the table is released.
const char *getTempDir_(void)
{
    // The first call fixes the answer, so settings must be loaded before it: a QRM_TMPDIR stored
    // later has no effect. The string belongs to this function and must not be freed.
    static char *kept = nullptr;
    if (kept != nullptr)
        return kept;
    const char *chosen = "/tmp";
    // The configured directory comes first, then TMPDIR, then /tmp. A path that is missing or not
    // a directory is passed over.
    if (isDirectory(genParams_[kiv::gp::QRM_TMPDIR].value))
        chosen = genParams_[kiv::gp::QRM_TMPDIR].value;
    else if (isDirectory(getenv("TMPDIR")))
        chosen = getenv("TMPDIR");
    // If the copy fails, /tmp is returned for this call and the next one chooses again.
    kept = strdup(chosen);
    return kept != nullptr ? kept : "/tmp";
}

}

namespace kiv {

// The side named last wins when both are set: the KIV_ value while kivEnabled is set, otherwise
// the QRM_ value. With only one side set, that one is copied to the other in either mode.
void mirrorPair(int qrmPosition, int kivPosition)
{
    if (kivEnabled)
        replaceQrmByKiv(&genParams_[qrmPosition].value, &genParams_[kivPosition].value);
    else
        replaceQrmByKiv(&genParams_[kivPosition].value, &genParams_[qrmPosition].value);
}

// The name decides whether the text is wiped, so pass the entry's own name; with a null name the
// value is just freed. The caller still holds the old pointer and must replace it.
void releaseValue(const char *name, char *value)
{
    if (value == nullptr)
        return;
    for (const char *secret : kSecretNames) {
        if (name != nullptr && strcmp(name, secret) == 0)
            wipe(value, strlen(value));
    }
    free(value);
}

// The last parsed line stays in the static buffers and may hold a password. Call this after the
// values are copied out, since the pointers from parseLine then show empty strings.
void wipeParseBuffers()
{
    wipe(key, sizeof(key));
    wipe(val, sizeof(val));
}

}  // namespace kiv
