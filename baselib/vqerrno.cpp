/*
 * Holds the library's error code and turns it into text. A failing call stores a code in vqerrno,
 * and vq_sysmsg later answers with "Error" and the number for a code without a text, with the text
 * and the description of errno for a failed system call, or with the plain text. Plain texts come
 * through codeText from the message catalogue, while the composed ones are built in a static
 * buffer. errno is read only at that point, so vq_sysmsg or vq_perror must run before another call
 * changes it.
 */
#include "baselib/vqerrno.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "baselib/os/i18n.h"

extern "C" {
// Texts by code; their catalogue numbers are 100 + code.
const char *vq_errmsg[kiv::kVqErrCount] = {
    /*   0 */ "Error 0",
    /*   1 */ "XDR operation error",
    /*   2 */ "Failed in sending/receiving a message",
    /*   3 */ "Bad arguments",
    /*   4 */ "Cannot locate master ZOV now, try later",
    /*   5 */ "ZOV is down; try later",
    /*   6 */ "ZOV protocol error",
    /*   7 */ "A socket operation has failed",
    /*   8 */ "Failed in an accept system call",
    /*   9 */ "Bad QRM task configuration file format",
    /*  10 */ "Not enough host(s) currently eligible",
    /*  11 */ "No host is eligible",
    /*  12 */ "Communication time out",
    /*  13 */ "Tuvo has not been started",
    /*  14 */ "Operation permission denied by ZOV",
    /*  15 */ "Operation ignored by ZOV",
    /*  16 */ "Host name not recognizable by ZOV",
    /*  17 */ "Host already locked",
    /*  18 */ "Host was not locked",
    /*  19 */ "Unknown host model",
    /*  20 */ "A signal related system call failed",
    /*  21 */ "Bad resource requirement syntax",
    /*  22 */ "No remote child",
    /*  23 */ "Memory allocation failed",
    /*  24 */ "Unable to open file qrm.conf",
    /*  25 */ "Bad configuration environment, something missing in qrm.conf?",
    /*  26 */ "Zov is not a registered service",
    /*  27 */ "Vop is not a registered service",
    /*  28 */ "VOP is serving too many connections",
    /*  29 */ "Bad user ID",
    /*  30 */ "Root user rejected",
    /*  31 */ "User permission denied",
    /*  32 */ "Bad operation code",
    /*  33 */ "Protocol error with VOP",
    /*  34 */ "VOP callback fails; see VOP error log for more details",
    /*  35 */ "VOP malloc fails",
    /*  36 */ "Fatal error in VOP; check VOP error log for more details",
    /*  37 */ "VOP cannot alloc pty",
    /*  38 */ "VOP cannot allocate socketpair as stdin/stdout/stderr for task",
    /*  39 */ "VOP fork fails",
    /*  40 */ "Running out of privileged socks",
    /*  41 */ "getwd failed",
    /*  42 */ "Connection is lost",
    /*  43 */ "No such remote child",
    /*  44 */ "Permission denied",
    /*  45 */ "Ptymode inconsistency on vq_rtask",
    /*  46 */ "Bad host name",
    /*  47 */ "TUVO protocol error",
    /*  48 */ "A wait system call failed",
    /*  49 */ "Bad parameters for setstdin",
    /*  50 */ "Insufficient list length for returned rpids",
    /*  51 */ "Invalid cluster name",
    /*  52 */ "Incompatible versions of tty params",
    /*  53 */ "Failed in a execv() system call",
    /*  54 */ "No such directory",
    /*  55 */ "Directory may not be accessible",
    /*  56 */ "Invalid service Id",
    /*  57 */ "Request from a non-QRM host rejected",
    /*  58 */ "Unknown resource name",
    /*  59 */ "Unknown resource value",
    /*  60 */ "Task already exists",
    /*  61 */ "Task does not exist",
    /*  62 */ "Task table is full",
    /*  63 */ "A resource limit system call failed",
    /*  64 */ "Bad index name list",
    /*  65 */ nullptr,
    /*  66 */ "ZOV malloc failed",
    /*  67 */ "NIO not initialized",
    /*  68 */ "Bad syntax in qrm.conf",
    /*  69 */ "File operation failed",
    /*  70 */ "A connect sys call failed",
    /*  71 */ "A select system call failed",
    /*  72 */ "End of file",
    /*  73 */ "Bad qrm accounting record format",
    /*  74 */ "Bad time specification",
    /*  75 */ "Unable to fork child",
    /*  76 */ "Failed to setup pipe",
    /*  77 */ "Unable to access tarn/pluvo file",
    /*  78 */ "Failed to execute DCE task",
    /*  79 */ "External authentication failed",
    /*  80 */ "Cannot open file",
    /*  81 */ "Out of communication channels",
    /*  82 */ "Bad communication channel",
    /*  83 */ "Internal library error",
    /*  84 */ "Protocol error with server",
    /*  85 */ "A thread system call failed",
    /*  86 */ "A system call failed",
    /*  87 */ "Failed to logon user",
    /*  88 */ "Failed to get rusage",
    /*  89 */ "No shared resources",
    /*  90 */ "Bad resource name",
    /*  91 */ "Failed to contact VOP parent",
    /*  92 */ "Failed to get user password. Use the vqpasswd command to register user "
              "password",
    /*  93 */ "Unable to open qrm.sudoers",
    /*  94 */ "qrm.sudoers must only be readable by root",
    /*  95 */ "i18n setlocale failed",
    /*  96 */ "i18n catopen failed",
    /*  97 */ "i18n malloc failed",
    /*  98 */ "Cannot allocate memory",
    /*  99 */ "A registry system call failed",
    /* 100 */ "Close a NULL-FILE pointer",
    /* 101 */ "Slave ZOV configuration is not ready yet",
    /* 102 */ "Master ZOV is down; try later",
    /* 103 */ "Requested label is not valid",
    /* 104 */ "Requested label is above your allowed range",
    /* 105 */ "Request label rejected by /etc/rhost.conf",
    /* 106 */ "Request label doesn't dominate current label",
    /* 107 */ nullptr,
    /* 108 */ "The network location cannot be reached. For information about network "
              "troubleshooting, see Windows Help",
    /* 109 */ "Failed to get configuration information from hosts specified by the "
              "QRM_SERVER_HOSTS parameter in qrm.conf",
    /* 110 */ "Failed to initialize terminal service session.",
    /* 111 */ "Dynamic addHost denied.",
    /* 112 */ nullptr,
    /* 113 */ "Unable to open file kiv.conf",
    /* 114 */ "There is either a configuration error in kiv.conf or some mandatory "
              "parameters are missing in kiv.conf or in one or more environment "
              "variables.",
    /* 115 */ "Bad syntax in kiv.conf",
    /* 116 */ "Failed to get configuration information from hosts specified by the "
              "KIV_MASTER_LIST parameter in kiv.conf",
    /* 117 */ "Failed to lookup hostname from Name server",
    /* 118 */ "User password incorrect.",
    /* 119 */ "User name is not in password database.",
    /* 120 */ "The host is not a Windows host.",
    /* 121 */ "The host is not a master candidate host.",
    /* 122 */ "Permission denied. This command must be issued from a master, master "
              "candidate or local host.",
    /* 123 */ "KIV_DISABLE_UNRESOLVABLE_HOST is configured, master will ingore "
              "unresolvable host.",
    /* 124 */ "Resource is not consumable.",
    /* 125 */ "Host is in exiting loop for rejected by clusters.",
    /* 126 */ "Bad string syntax.",
    /* 127 */ "Fail to persist live reconfig in master ZOV.",
    /* 128 */ "Live reconfig operation is failed in ZOV.",
    /* 129 */ "The host type can not be recognized. Please check "
              "QRM_WINDOWS_HOST_TYPES, and assure the host types defined by "
              "QRM_WINDOWS_HOST_TYPES also be defined in qrm.shared.",
    /* 130 */ nullptr,
    /* 131 */ nullptr,
    /* 132 */ "Miss error message for VQE_SLOTS_IN_RUSAGE",
    /* 133 */ "Miss error message for VQE_INVALID_EXCLAMATION_MARK",
    /* 134 */ "Miss error message for VQE_INVALID_MASTERHOSTS_NUMBER",
    /* 135 */ "Cannot remove XJ job container",
    /* 136 */ "",
    /* 137 */ "The registering host is recognized as a server or static client",
    /* 138 */ "ZOV could not complete the host registration",
    /* 139 */ "An integer must follow an open bracket",
    /* 140 */ "An end index must follow a dash or colon",
    /* 141 */ "Integers must come before and after the comma",
    /* 142 */ "Incorrect condensed host specification",
    /* 143 */ "The start index cannot be greater than the end index",
    /* 144 */ "The index must be fewer than 10 digits",
    /* 145 */ "You specified an end index that has fewer digits than the start index",
    /* 146 */ "The end index you specified has more prefix numbers (zeroes) than that "
              "of the start index",
    /* 147 */ "Index must be an integer or a range",
    /* 148 */ "You cannot specify a number of hosts with -m option that exceeds the "
              "value of QRB_MAX_ASKED_HOSTS_NUMBER in qrm.conf",
    /* 149 */ "No space left on device.",
    /* 150 */ "No nvidia gpu topology on host",
    /* 151 */ "Zov failed to initialize cpu binding information",
};
}

namespace {

// The catalogue set for the texts used here. Numbers 2 and 3 are the two formats of vq_sysmsg; the
// table's texts run from 100 (code 0) to 251 (code 151), so the groups do not meet.
constexpr int kCatSet = 23;

// Codes raised by a failed system call: the saved errno explains them.
constexpr int kSysCallCodes[] = {2, 7, 8, 20, 48, 53, 63, 69, 70, 71, 76, 77, 86, 99};

// Decides whether errno belongs in the message. A code absent from the list reads as its text
// alone, whatever errno holds: 76 ("Failed to setup pipe") gets the description, 75 ("Unable to
// fork child") does not.
bool isSysCallCode(int code)
{
    for (int c : kSysCallCodes) {
        if (c == code)
            return true;
    }
    return false;
}

// Indexes the table unchecked, so the code must lie between 0 and 151 and have a text that is not
// null. vq_sysmsg tests both before passing its code, and the fixed 102 it also passes meets them;
// 102 is looked up as number 202.
const char *codeText(int code)
{
    return _i18n_msg_get(vq_catd, kCatSet, 100 + code, vq_errmsg[code]);
}

}  // namespace

extern "C" {

// No code here sets it back to 0, so a nonzero value may stem from an earlier call and does not
// prove that the last one failed. parsewindow may set 68 for a dropped window and still return the
// others.
int vqerrno = 0;
// Other code can change this variable, so vq_sysmsg also checks the constant: a lower value hides
// codes, but a higher one does not carry the index past the table.
int vq_nerr = kiv::kVqErrCount;

const char *vq_sysmsg(void)
{
    // Static so that its address can be returned. The next composed message overwrites it, so a
    // caller that needs two must copy the first; snprintf cuts a message after 255 characters.
    static char buf[256];
    // Taken before anything else runs, as the lookups and formatting below may change errno and
    // the explanation of a failed system call needs the caller's value.
    int savedErrno = errno;
    int code = vqerrno;
    bool listed = code >= 0 && code < vq_nerr && code < kiv::kVqErrCount;
    // The range must be tested first, as it guards the table index. 200 lies outside the table and
    // 65 has a null slot, so they read "Error 200" and "Error 65".
    if (!listed || vq_errmsg[code] == nullptr) {
        snprintf(buf, sizeof(buf), _i18n_msg_get(vq_catd, kCatSet, 2, "Error %d"), code);
    } else if (isSysCallCode(code)) {
        // An errno unknown to strerrordesc_np gives null and leads to the second format. So does
        // 0, whose description would be "Success": code 7 reads "A socket operation has failed:
        // Connection refused" with ECONNREFUSED, but ends in "unknown system error 0" with errno
        // 0.
        const char *sys = savedErrno > 0 ? strerrordesc_np(savedErrno) : nullptr;
        if (sys != nullptr)
            snprintf(buf, sizeof(buf), "%s: %s", codeText(code), sys);
        else
            snprintf(buf, sizeof(buf),
                     _i18n_msg_get(vq_catd, kCatSet, 3, "%s: unknown system error %d"),
                     vq_errmsg[code], savedErrno);
    } else if (code == 5 && masterZovDown == 1) {
        errno = savedErrno;
        // Only the wording changes, from "ZOV is down; try later" to "Master ZOV is down; try
        // later"; vqerrno stays 5.
        return codeText(102);
    } else {
        errno = savedErrno;
        return codeText(code);
    }
    // Formatting may have changed errno; with the old value back, a repeated call explains the
    // same failure.
    errno = savedErrno;
    return buf;
}

void vq_perror(const char *prefix)
{
    // Fetched before the first fprintf, which could change errno and with it the explanation of a
    // failed system call.
    const char *text = vq_sysmsg();
    // An empty prefix still prints the colon and blank; only null leaves them out.
    if (prefix != nullptr)
        fprintf(stderr, "%s: ", prefix);
    fprintf(stderr, "%s\n", text);
}

}
