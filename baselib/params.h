// The base library's parameter tables and the process-wide settings its modules read:
// genParams_ (the library's own settings, reached by position), sudoParams_ (the
// sudoers settings), the kiv switch, the strip-domain and preferred-address lists,
// the host network filter and the clock-tick rate. The readers and setters of these
// tables belong to the configuration half of the library.
#pragma once

#include "nameservice/ipmask.h"

extern "C" {

// One setting: the name is the program's (not owned); the value an owned heap text, or
// null while nothing was read. A table is an array ended by an entry with a null name.
typedef struct confParam {
    const char *name;
    char *value;
} confParam;

#define GEN_PARAMS_COUNT 155
#define SUDO_PARAMS_COUNT 16

extern confParam genParams_[GEN_PARAMS_COUNT + 1];
extern confParam sudoParams_[SUDO_PARAMS_COUNT + 1];

// 1 while the kiv half of the configuration is in use; decides which of a QRM_/KIV_
// pair wins.
extern int kivEnabled;

// The name service's strip-domain list after its last start (per domain a length byte
// and its characters, ended by a zero byte), or null.
extern char *stripDomains_;

// Preferred address masks built from KIV_PREFERRED_IP_MASK, or null.
extern ip_mask_list *kivPreferredIPMaskList;

// Host network filter: address-range texts, and the entries that did not parse.
typedef struct hostNetFilter {
    int count;
    char **entries;
    int badCount;
    char **badEntries;
} hostNetFilter;

// Nothing in this system fills it, so it stays empty.
extern hostNetFilter qrmHostNetFilter;

// Clock ticks per second; -1 until the operating-system set-up has run.
extern int clockticks;

// Makes two values of a QRM_/KIV_ pair equal: a set second value replaces the first
// (a new copy), else a set first value is copied into the second. 0, or -1 for a null
// address or a failed copy (both values then as they were).
int replaceQrmByKiv(char **first, char **second);

// Initialises the base library, reading the configuration (from the directory, or the
// default one for null) into genParams_ and the caller's table (or null) on the first
// call; 0, or -1 with vqerrno.
int initenv_(confParam *table, const char *confDir);

// A heap copy of the text (of the empty text for null); null when memory runs out.
char *putstr_(const char *text);

// Line number of the first malformed line of the file or text last read (0: none).
extern int errLineNum_;
// The temporary directory the library settled on, or null until then.
extern char *vqTmpDir_;

// Splits a NAME=value line: the first word holds the "=", no blank follows it, the
// value is one word or one double-quoted text. 0 with the outputs pointing into the
// parser's buffers (valid until the next call), or -1 with vqerrno 25 (line of 4095
// characters or more) or 68 (malformed).
int parseLine(const char *line, char **name, char **value);
// 1 when the name is one of the table's names.
int matchEnv(const char *name, confParam *table);
// Stores a copy of the value (the empty text for null) under the name: 1, or 0 with
// vqerrno 23. A null name or table, or a name not in the table, also gives 1.
int setConfEnv(const char *name, const char *value, confParam *table);
// setConfEnv on the table, on genParams_ when it is null.
int setConfEnv2(const char *name, const char *value, confParam *table);
// The temporary directory: QRM_TMPDIR, else TMPDIR, when it names a directory, else
// "/tmp"; decided on the first call, never null.
const char *getTempDir_(void);

// Library-internal (not exported).
// Replaces values by environment variables of the same name (none in a set-id
// process, kiv::confEnv); 0, or -1 with vqerrno 23.
int doEnvParams_(confParam *table);
// setConfEnv that leaves a value already set alone while replace is 0.
int setConfEnvOv(const char *name, const char *value, confParam *table, int replace);
// 1 when the name is one of the KIV_ settings qrm.conf may hold.
int matchKIVInQRMPara(const char *name);

}

// Positions of genParams_, in the table's order.
namespace kiv::gp {
enum : int {
    QRM_CONFDIR = 0, QRM_SERVERDIR, QRM_ZOV_DEBUG, QRM_VOP_DEBUG, QRM_STRIP_DOMAIN,
    QRM_ZOV_PORT, QRM_VOP_PORT, QRM_LOG_MASK, QRM_SERVER_HOSTS, QRM_AFS_CELLNAME,
    QRM_KRB_SERVICE, QRM_KRB_SRVTAB_FILE, QRM_AUTH, QRM_USE_HOSTEQUIV, QRM_ID_PORT,
    QRM_DCE_KEYFILE, QRM_DCE_PRINCIPAL, QRM_VOP_TIMEOUT, QRM_API_CONNTIMEOUT,
    QRM_API_RECVTIMEOUT, QRM_AM_OPTIONS, QRM_TMPDIR, QRM_LOGDIR, QRM_CLUSTER_ID,
    QRM_DB_HOST, QRM_EVENT_RECEIVER, QRM_EVENT_PROGRAM, QRM_SECUREDIR, QRM_DHCP_ENV,
    QRM_SYMBOLIC_LINK, QRM_MASTER_LIST, QRM_MLS_LOG, QRM_ULDB_DOMAIN, QRM_ENABLE_CSA,
    QRM_INTERACTIVE_STDERR, QRM_USER_DOMAIN, QRM_LOG_MASK_WIN, QRM_USE_KJX,
    QRM_MC_NON_PRIVILEGED_PORTS, QRM_GET_CONF, QRM_GETCONF_MAX, QRM_SECURE_COMM,
    QRM_DEBUG_ZOV, QRM_TIME_ZOV, QRM_RSH, QRM_STRICT_CHECKING,
    QRM_MC_ALLOW_ADDRESS_MAPPING, QRM_HOST_NET_FILTER, QRM_DT_CLUSTER_WINDOW,
    QRM_DT_CLUSTER_EVALUATE_INTERVAL, QRM_NON_PRIVILEGED_PORTS, QRM_USE_PWD_WIN,
    QRM_LOGDIR_USE_WIN_REG, QRM_SLURM_TMPDIR, QRM_HOST_CACHE_DISABLE, QRM_SHIFT_JIS_INPUT,
    KIV_CONFDIR, KIV_SERVERDIR, KIV_ZOV_DEBUG, KIV_STRIP_DOMAIN, KIV_ZOV_PORT,
    KIV_LOG_MASK, KIV_MASTER_LIST, KIV_ZOV_CONNTIMEOUT, KIV_ZOV_RECVTIMEOUT, KIV_TMPDIR,
    KIV_LOGDIR, KIV_CLUSTER_ID, KIV_GET_CONF, KIV_GETCONF_MAX, KIV_DEBUG_ZOV, KIV_TIME_ZOV,
    KIV_PREFERRED_IP_MASK, KIV_QRM_CONFDIR, KIV_QRM_ENVDIR, KIV_HOST_CACHE_DISABLE,
    KIV_RSH, QRM_DUALSTACK_PREFER_IPV6, QRM_HOST_CACHE_PTTL, QRM_HOST_CACHE_NTTL,
    KIV_DUALSTACK_PREFER_IPV6, KIV_HOST_CACHE_PTTL, KIV_HOST_CACHE_NTTL,
    QRM_LINUX_LEGACY_ACCT, KIV_DHCP_ENV, KIV_ENABLE_SUPPORT_IPV6, QRM_ENABLE_SUPPORT_IPV6,
    QRM_DT_CLUSTER_DISPATCH_WINDOW_ENH, QRM_KIV_ENVDIR, QRM_UNIT_FOR_LIMITS,
    SIMU_LARGE_MEMINFO_FILE, SIMU_LARGE_ZUDINFO_MULTIPLIED_BY, QRM_GETPASSWD_RETRY_COUNT,
    KIV_LOGDIR_USE_WIN_REG, QRM_LOAD_USER_PROFILE, QRM_IO_TIMEOUT, QRM_ZOV_API_NTRIES,
    KIV_SIMPLIFIED_HUV, QRM_TUVO_PORT_RANGE, KIV_PREDEFINED_RESOURCES, QRM_ENABLE_KIV,
    QRM_STRICT_RESREQ, KIV_EXEC_PASSWORD_CIPHER, QRM_EXEC_PASSWORD_CIPHER,
    KIV_ENABLE_AUTO_DAEMON_SHUTDOWN, DAEMON_SHUTDOWN_DELAY, QRM_CRAY_PS_CLIENT,
    KIV_LOGFILE_OWNER, QRM_LOGFILE_OWNER, KIV_TMPDIR_USE_WIN_REG, QRM_TMPDIR_USE_WIN_REG,
    QRM_SIMULATION, QRM_JOB_PROC_CHKINTERVAL, QRM_SIMU_DISABLE_AUTODNS,
    QRB_UPPERCASE_DOMAIN_NAME, QRM_SAVE_OLD_FORMAT_PASSWD, QRM_PASSWD_DIR,
    QRM_REMOTE_COPY_CMD, QRM_ZUD_LINUX_ENHANCE, QRM_WINDOWS_HOST_TYPES,
    QRM_ZUD_REDHAT_LINUX_ENHANCE, QRM_REG_HOSTCACHE, QRB_SHAREDIR, QRM_NON_SHARED_SERVERS,
    QRM_XJ_CONFDIR, QRM_WORSK_INSTALL_DIR, QRM_XJ_TIMEOUT, QRM_PROCESS_TRACKING,
    QRM_LINUX_CGROUP_ACCT, QRM_WIN_USE_THREAD_TOKEN, QRM_GETPWNAM_RETRY,
    QRB_RESOURCE_ENFORCE, QRB_FANOUT_TIMEOUT_PER_LAYER, KIV_WORKDIR,
    QRB_CGROUP_MEM_INCLUDE_CACHE, QRB_CGROUP_MEMSWAP_USAGE, QRM_MC_TCP_KEEPALIVE,
    QRM_REG_FLOAT_HOSTS, QRM_ENABLE_TMP_UNIT, QRM_CALL_ZOV_WITH_TCP,
    QRM_DNS_CACHE_FLUSH_INTERVAL, QRM_DNS_CACHE, QRM_UDP_PORT_RANGE, QRM_EXT_SERVERDIR,
    QRM_MQ_BROKER_HOSTS, MQTT_BROKER_HOST, MQTT_BROKER_PORT,
    QRM_IMAGE_INFO_EXPIRE_INTERVAL, QRM_EXT_DISPLAY_UNROUNDED, SIMU_LARGE_MAXMEM,
    SIMU_LARGE_MAXTMP, SIMU_LARGE_MAXMEM_MULTIPLIED_BY, SIMU_LARGE_MAXTMP_MULTIPLIED_BY,
    QRM_GPU_AUTOCONFIG, QRB_KRB_IMPERSONATE,
};
}  // namespace kiv::gp

// Positions of sudoParams_.
namespace kiv::sp {
enum : int {
    QRM_STARTUP_USERS = 0, QRM_STARTUP_PATH, QRB_PRE_POST_EXEC_USER, QRM_PLUVO_USER,
    QRM_KELPA_USER, QRM_KELPA_KEY, QRM_LOAD_PLUGINS, QRB_PRE_POST_EXEC_LABEL,
    KIV_STARTUP_USERS, KIV_STARTUP_PATH, QRM_AUDIT_ENABLE, QRM_AUDIT_DIR,
    QRM_KIV_ADMIN_USER, QRM_KIV_ADMIN_PASSWD, KIV_STARTUP_ALTERNATE_PATHS,
    QRB_IMPERSONATION_USERS,
};
}  // namespace kiv::sp

namespace kiv {
// The value of genParams_ at a position (null when unset).
inline const char *genParam(int position)
{
    return genParams_[position].value;
}
// Makes a QRM_/KIV_ pair of genParams_ equal, the KIV_ side winning while kivEnabled
// is set and the QRM_ side otherwise.
void mirrorPair(int qrmPosition, int kivPosition);
// Releases a value of the named setting; secrets (the kiv administrator's password,
// the kelpa key) are wiped first.
void releaseValue(const char *name, char *value);
// Wipes the name and value buffers of parseLine (after a read of secrets).
void wipeParseBuffers();
}  // namespace kiv
