// initenv_: the first call reads the configuration once per process; later calls fill
// the caller's table only.
#include "baselib/initenv.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "baselib/conffiles.h"
#include "baselib/mirror.h"
#include "baselib/nsstart.h"
#include "baselib/os/i18n.h"
#include "baselib/os/osshim.h"
#include "baselib/portsw.h"
#include "baselib/sizeunits.h"
#include "baselib/switches.h"
#include "baselib/vqerrno.h"
#include "nameservice/nsinit.h"

namespace {

// Becomes 1 once genParams_ has been read and overridden, before the checks that follow; a first
// call that fails earlier is therefore repeated in full by the next one.
int qrmenvset = 0;
// Set while the first call reads: the zov client it may reach calls initenv_ again.
bool firstReadRunning = false;
// A first call that found the configuration broken (a mandatory directory missing,
// the mask list not built): later calls fail the same way instead of calling it good.
int rememberedFailure = 0;

void quotesToBlanks(int position)
{
    for (char *p = genParams_[position].value; p != nullptr && *p != '\0'; p++) {
        if (*p == '"')
            *p = ' ';
    }
}

// An empty string counts as set; only a null value gets the copy.
void setDefault(int position, const char *value)
{
    if (genParams_[position].value == nullptr)
        genParams_[position].value = putstr_(value);
}

int fail(int code)
{
    rememberedFailure = code;
    vqerrno = code;
    return -1;
}

// Fills genParams_ and the caller's table in one read, then runs the process-wide steps in order.
// A -1 returned before qrmenvset is set lets the next call start over, while a failure through
// fail() is final until resetInitenv.
int firstCall(confParam *table, const char *confDir, int allowOverride)
{
    using namespace kiv::gp;
    kiv::base::setInitenvMode(1);
    firstReadRunning = true;
    int rc = readconfenv_(genParams_, table, confDir);
    firstReadRunning = false;
    if (rc < 0)
        return -1;
    if (allowOverride == 1 && doEnvParams_(genParams_) < 0)
        return -1;
    qrmenvset = 1;
    // A failure in the caller's own table is held back until the end, so the process-wide set-up
    // still completes. It is not remembered: a later call with a null table returns 0.
    bool tableFailed = doEnvParams_(table) < 0;

    if (isKivMode()) {
        if (kiv::genParam(KIV_CONFDIR) == nullptr || kiv::genParam(KIV_SERVERDIR) == nullptr)
            return fail(114);
    } else if (kiv::genParam(QRM_CONFDIR) == nullptr || kiv::genParam(QRM_SERVERDIR) == nullptr) {
        return fail(25);
    }

    // The result is not tested, so a failed read here does not fail the call.
    readconfenv_(nullptr, sudoParams_, kivEnabled ? "/etc/kiv.sudoers" : "/etc/qrm.sudoers");
    if (kivEnabled)
        kiv::base::convertToKivParams();
    else
        kiv::base::convertAllToQrmParams();
    // Runs after the conversion, so a default only fills what the conversion left null.
    setDefault(QRM_KRB_SERVICE, "qrmd");
    setDefault(QRM_KRB_SRVTAB_FILE, "/etc/krb-srvtab");
    quotesToBlanks(QRM_SERVER_HOSTS);
    quotesToBlanks(QRM_MASTER_LIST);
    if (hqy_init_ip_mask_list(kiv::genParam(KIV_PREFERRED_IP_MASK), &kivPreferredIPMaskList) != 0)
        return fail(23);
    vqTmpDir_ = const_cast<char *>(getTempDir_());
    const char *sjis = kiv::genParam(QRM_SHIFT_JIS_INPUT);
    if (sjis != nullptr && strcasecmp(sjis, "y") == 0)
        hqy_set_shift_jis(1);
    setEnableSupport4IPv6();
    kiv::base::nsStartFromInitenv();
    getUnifiedUnit(kiv::genParam(QRM_UNIT_FOR_LIMITS));
    if (tableFailed) {
        vqerrno = 23;
        return -1;
    }
    vqerrno = 0;
    return 0;
}

}  // namespace

namespace kiv::base {
void resetInitenv()
{
    qrmenvset = 0;
    firstReadRunning = false;
    rememberedFailure = 0;
}
}  // namespace kiv::base

extern "C" {

int initenv_(confParam *table, const char *confDir)
{
    // The nested call gets 0 with its table untouched. The test comes before any other step, since
    // qrmenvset is still 0 here and the call would otherwise start the first read again.
    if (firstReadRunning)
        return 0;
    if (osInit_() < 0)
        return -1;
    ns_initThreadInfo();
    int allowOverride = getAllowOverride();
    if (!qrmenvset)
        return firstCall(table, confDir, allowOverride);
    if (rememberedFailure != 0) {
        vqerrno = rememberedFailure;
        return -1;
    }
    if (table == nullptr)
        return 0;
    kiv::base::setInitenvMode(1);
    if (readconfenv_(nullptr, table, confDir) < 0)
        return -1;
    return doEnvParams_(table) < 0 ? -1 : 0;
}

int cleanupConfParams4Base(void)
{
    for (confParam *table : {genParams_, sudoParams_}) {
        // Both tables end at an entry with a null name.
        for (confParam *p = table; p->name != nullptr; p++) {
            kiv::releaseValue(p->name, p->value);
            p->value = nullptr;
        }
    }
    return 0;
}

int free4initVar(void)
{
    kiv::base::forgetConfPaths();
    return 0;
}

int getConfParam(const char *name, char *buffer, int size)
{
    if (name == nullptr || buffer == nullptr)
        return 0;
    for (confParam *p = genParams_; p->name != nullptr; p++) {
        if (strcmp(p->name, name) != 0)
            continue;
        if (size > 0) {
            buffer[0] = '\0';
            // The terminator needs a byte too: a value of 4 characters fits a size of 5 but not 4.
            // A size of 0 or less writes nothing and still gives 1.
            if (p->value != nullptr && strlen(p->value) < static_cast<size_t>(size))
                strcpy(buffer, p->value);
        }
        return 1;
    }
    return 0;
}

int setConfParam(const char *name, const char *value)
{
    if (name == nullptr)
        return -1;
    for (confParam *p = genParams_; p->name != nullptr; p++) {
        if (strcmp(p->name, name) != 0)
            continue;
        // The copy is made before the old value is released, so a failed copy leaves the setting
        // as it was, and value may point at the present text.
        char *copy = nullptr;
        if (value != nullptr && (copy = putstr_(value)) == nullptr)
            return -1;
        kiv::releaseValue(p->name, p->value);
        p->value = copy;
        return 0;
    }
    return -1;
}

}
