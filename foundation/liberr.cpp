/*
 * Finds the calling thread's error number and turns numbers into texts. Each use of dak_errno runs
 * __dak_errno_location, which has a thread-specific key created once and then gives each thread a
 * zeroed int of its own, kept under that key until the thread ends. When the library is not
 * thread-safe, or the key or the cell cannot be had, callers share one process-wide int instead,
 * so an address always comes back. dak_strerror and dak_perror read the table of texts and refuse
 * numbers outside it.
 */
#include "foundation/liberr.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "foundation/libstate.h"
#include "foundation/check.h"

namespace {

// Names the slot in which each thread keeps the pointer to its own int. It means something only
// while use_tsd_key is 1: a zeroed pthread_key_t may equal a real key of other code, so the value
// itself cannot show whether the key exists.
pthread_key_t dak_errno_key;
// Lets init_dak_errno run once even when several threads ask for their error number at the same
// moment; the others wait in pthread_once until the key is there. The control is never set back,
// so no new key follows after dak_delete_thread_key.
pthread_once_t dak_errno_key_once = PTHREAD_ONCE_INIT;
// 1 from the creation of the key until dak_delete_thread_key. It is written with release and read
// with acquire order, so a thread that sees 1 also sees the key that was stored before it.
int use_tsd_key = 0;
// Stands in for a thread's own cell when there is none. Threads that land here while the library
// is thread-safe share one number, and the last one written is what they all read.
int _dakerrno = 0;

}  // namespace

extern "C" {

// Rows without a text of their own answer like a number outside the table.
const char *dak_errlist[DAK_NERR] = {
    "", /* 0 */
    "Bad arguments for APIs", /* 1 */
    "Cannot allocate memory", /* 2 */
    "XDR encode/decode error", /* 3 */
    "Allocation does not exist or cannot be used by client", /* 4 */
    "API or service is not implemented", /* 5 */
    "Activity does not exist", /* 6 */
    "VUX host is not container execution host", /* 7 */
    "Obsolete status update", /* 8 */
    "Unexpected status update", /* 9 */
    "Vux is unreachable", /* 10 */
    "Failed to create a new process", /* 11 */
    "Unrecognized user", /* 12 */
    "Bad protocol message", /* 13 */
    "Failed to deliver signal to container, please retry", /* 14 */
    "No container id can be used now", /* 15 */
    "Container has already finished", /* 16 */
    "Container is being signalled", /* 17 */
    "Host is unknown or unresolved", /* 18 */
    "Unregistered client", /* 19 */
    "Execution resource does not belong to the allocation", /* 20 */
    "Host is unavailable", /* 21 */
    "Container id already in use", /* 22 */
    "No allocation id can be used now", /* 23 */
    "Recoverable client name in use", /* 24 */
    "The cluster is not responding", /* 25 */
    "A socket operation has failed", /* 26 */
    "Operation timed out", /* 27 */
    "A thread operation has failed", /* 28 */
    "No such resource group", /* 29 */
    "No such consumer", /* 30 */
    "System error", /* 31 */
    "Unknown event", /* 32 */
    "Incorrect file format", /* 33 */
    "The end of dak status or event file", /* 34 */
    "Specified path exists, but is not a directory", /* 35 */
    "Host is closed", /* 36 */
    "Vux fails to start container", /* 37 */
    "Bad resource requirement specification", /* 38 */
    "Bad numeric range specified", /* 39 */
    "No such client", /* 40 */
    "Bad syntax in kiv.conf", /* 41 */
    "Bad configuration environment", /* 42 */
    "Authentication failed", /* 43 */
    "No privileges to perform this action", /* 44 */
    "Not logged on", /* 45 */
    "Not well-formed XML", /* 46 */
    "Invalid XML document", /* 47 */
    "No such parameter", /* 48 */
    "Security library initialization failed", /* 49 */
    "Already authenticated", /* 50 */
    "No such user name in KIV database", /* 51 */
    "User name is in use", /* 52 */
    "User is not granted the role", /* 53 */
    "Failed to apply change to consumer since consumer has allocation request", /* 54 */
    "Consumer already exists", /* 55 */
    "Consumer belongs to wrong resource group", /* 56 */
    "Invalid policy configuration", /* 57 */
    "No execution user defined ", /* 58 */
    "Consumer hierarchy is not consistent with server-side configuration", /* 59 */
    "Bad time window configuration", /* 60 */
    "Bad ownership configuration", /* 61 */
    "Parent of target consumer does not exist", /* 62 */
    "Bad resource distribution request", /* 63 */
    "Recover in processing", /* 64 */
    "The specified consumer is not a leaf node, or the leaf node is not in a resource group", /* 65 */
    "Authentication failed, credential expired", /* 66 */
    "Authentication failed, because the clock settings of the client host and management host differ", /* 67 */
    "Authentication failed, unknown user", /* 68 */
    "Default cluster administrator cannot be deleted", /* 69 */
    "ZOV operation failed, please refer to daemon log files for details", /* 70 */
    "Cluster administrator role cannot be removed from default cluster administrator", /* 71 */
    "User name length exceeded limit", /* 72 */
    "Password length exceeded limit", /* 73 */
    "Must log on as cluster administrator", /* 74 */
    "File operation failed", /* 75 */
    "Consumer not found in resource group", /* 76 */
    "Policy tree does not exist", /* 77 */
    "Resource group does not exist", /* 78 */
    "Resource group with same name already exists", /* 79 */
    "The system could not apply changes to the resource group. A current or pending allocation is using this resource group.", /* 80 */
    "Consumer name already exists", /* 81 */
    "Host(s) not in the blocked list of the allocation", /* 82 */
    "LOST_AND_FOUND is reserved for system use, no operation is allowed on this resource group", /* 83 */
    "SSL server certificate authentication fail", /* 84 */
    "SSL configuration error", /* 85 */
    "SSL API failed", /* 86 */
    "The request is refused because dakkd only allow SSL connection", /* 87 */
    "The consumer is not a leaf consumer in the resource distribution tree associated with the specified resource group", /* 88 */
    "SSL is not implemented", /* 89 */
    "Cannot create a consumer named LOST_AND_FOUND. This name is a keyword reserved for internal system use. Create a consumer with a different name.", /* 90 */
    "The host has an invalid host priority. You can only activate a host with a priority within the established range", /* 91 */
    "Switching from anonymous session to logged on session is not permitted. Unregister the client and logon again", /* 92 */
    "While in simplified workload execution mode, the execution user must be either the cluster administrator OS account or null. For example, Windows: .\\Administrator, xLinux: root", /* 93 */
    "The resource requirement contains invalid (dynamic resource) requirements for resource group.", /* 94 */
    "The user group doesn't exist", /* 95 */
    "The name is already used by other another user group", /* 96 */
    "Bad name specified for user group", /* 97 */
    "The user is already group's member", /* 98 */
    "The user is not a member of the group", /* 99 */
    "Security plugin error", /* 100 */
    "Security plugin doesn't support this function", /* 101 */
    "Invalid scheduler decision ID", /* 102 */
    "No such plugin", /* 103 */
    "The specified function is not implemnented by plugin", /* 104 */
    "The input formula is not valid.", /* 105 */
    "Allocation release request is refused: The system cannot release more slots than are currently free. The slots may already be recalled by KIV", /* 106 */
    "Duplicate event", /* 107 */
    "Group is not granted the role", /* 108 */
    "Allocation diagnose failed in scheduler", /* 109 */
    "Allocation is idle, requested max is zero", /* 110 */
    "Invalid consumer name.The consumer name cannot exceed 40 characters and  must be a valid character string.Invalid characters are: \"<>&?|*:/", /* 111 */
    "The role is already defined", /* 112 */
    "No such role", /* 113 */
    "Authorization libraray initialization failed", /* 114 */
    "You cannot change the policy parameter configuration from non-exclusive to exclusive or from exclusive to non-exclusive while workload is running.", /* 115 */
    "Multiple hosts found in blocked list of the allocation for one or more of the specified host names. Specify host name with fully qualified domain name", /* 116 */
    "Thread local storage not properly initialized", /* 117 */
    "The result of the API call is not ready becuase it is in a chunk", /* 118 */
    "dak_startchunk was not properly called", /* 119 */
    "A comment is required for this operation", /* 120 */
    "<Cluster Admin> has been restricted from user privilege", /* 121 */
    "<Cluster User Admin> cannot be <Consumer Admin>|<Consumer User> at the same time", /* 122 */
    "A <Cluster User Admin> cannot administer users with <Cluster Admin> or <Cluster User Admin> roles; therefore, the user delete operation failed. To delete the user, first unassign the role of <Cluster User Admin> by logging on with <Cluster Admin> without restriction, and then try to delete the user again", /* 123 */
    "Host must be in the following state to be removed: Host previously joined the cluster dynamically; Host is closed or unavailable; Host has no workload. To clean up workload in a host, try closing it with reclaim", /* 124 */
    "Host is being removed from the cluster", /* 125 */
    "Slots alert event is disabled. The value was set successfully but will not take effect unless KIV_MINIMUM_SLOTS_ALERT=Y in kiv.conf", /* 126 */
    "This operation can only be performed on a host that has dynamically joined the cluster", /* 127 */
    "This operation cannot be performed on a host that is open", /* 128 */
    "The host has running workload", /* 129 */
    "Failed to get cluster admins", /* 130 */
    "The read-only admin cannot perform this operation", /* 131 */
    "You cannot assign other roles to a read-only user", /* 132 */
    "You cannot assign the read-only role to a user account that was granted other roles", /* 133 */
    "The specified agent ID is not valid", /* 134 */
    "The specified instance ID is not valid", /* 135 */
    "No such topology namespace", /* 136 */
    "Security library loading failed. Possible reasons: <1> wrong KIV_SEC_PLUGIN was set <2> the specified security library has a problem. Check the KIV_SEC_PLUGIN set in kiv.conf or set by env", /* 137 */
    "The requested operation is partially successful", /* 138 */
    "Host(s) already in the blocked list of the allocation", /* 139 */
    "Consumer Administrator does not have permission to update priority of root consumer", /* 140 */
    "Consumer Administrator does not have permission to update sharing policy of root consumer", /* 141 */
    "Consumer Administrator does not have permission to update lending policy of root consumer", /* 142 */
    "Consumer Administrator does not have permission to update borrowing policy of root consumer", /* 143 */
    "Not enough resources in the system", /* 144 */
    "RPI protocol format error", /* 145 */
    "Hierarchical resource group information could not be found. This may occur if important QOR components fail to start. Shut down and then restart all QOR services", /* 146 */
    "Unknown KIV error", /* 147: no text of its own */
    "No resource in the cluster meets current resource requirement", /* 148 */
    "Role has been assigned to user", /* 149 */
    "Failed to update user role", /* 150 */
    "Failed to update role permission", /* 151 */
    "No such role for assignment", /* 152 */
    "Role <Cluster Admin> cannot be an assignable role", /* 153 */
    "Built-in roles cannot be modified or updated", /* 154 */
    "The system encountered a generic failure", /* 155 */
    "Initialize doesn't use sec_initialize()", /* 156 */
    "The system detected an unknown user", /* 157 */
    "The system could not authenticate the context", /* 158 */
    "The system encountered bad arguments", /* 159 */
    "The system authenticated successfully", /* 160 */
    "The client sent signal to abort authentication", /* 161 */
    "The system could not authenticate", /* 162 */
    "The client and server continue to send authentication information", /* 163 */
    "The plug-in was not initialized properly", /* 164 */
    "The plug-in initialization function failed", /* 165 */
    "The plug-in is already initialized", /* 166 */
    "The specified user name exceeds the maximum length", /* 167 */
    "The system could not locate the context key", /* 168 */
    "Credentials have expired", /* 169 */
    "The system could not recognize the specified user", /* 170 */
    "The maximum number of plug-ins to load has exceeded", /* 171 */
    "The system could not recognize the specified plug-in", /* 172 */
    "The token sent has expired", /* 173 */
    "A bad configuration parameter was passed into the plug-ins", /* 174 */
    "Only the user who originally registered this client can re-register it", /* 175 */
    "Failed to generate ID for the role. Try again to create a new role", /* 176 */
    "Duplicate resource plan name", /* 177 */
    "No such resource plan", /* 178 */
    "No resource plan name", /* 179 */
    "No sub demand specified in allocatin request", /* 180 */
    "No resource plan specified in allocatin request", /* 181 */
    "No decision id specified in allocatin request", /* 182 */
    "No such decision in dakkd", /* 183 */
    "can't transfer decision to differnt host", /* 184 */
    "No last decision id specified in realloc request", /* 185 */
    "Duplicate subdemand name", /* 186 */
    "No subdemand name specified", /* 187 */
    "No dimenison information specified", /* 188 */
    "The decision is being reclaimed", /* 189 */
    "The subdemand name specified is not valid", /* 190 */
    "The specified resource plan does not exist. Ensure that the multidimensional resource plan is already created and try again", /* 191 */
    "Ensure you use the API appropriate for your type of request, whether a multidimensional scheduling request or a slot-based scheduling request.", /* 192 */
    "Can't recover client with different register", /* 193 */
    "Bad dimension info", /* 194 */
    "Consumer not found in resource plan", /* 195 */
    "The consumer is not a leaf consumer in the resource plan", /* 196 */
    "Resource group is not associated to any resource plan", /* 197 */
    "Failed to apply change since resource plan has allocation request", /* 198 */
    "Resource group is already associated with another plan", /* 199 */
    "The virtual IP address for this service instance is assigned to another running service instance. Specify a unique virtual IP address for this service instance", /* 200 */
    "The IP address failed to apply to the target host", /* 201 */
    "The plan name already exists. Choose a different plan name.", /* 202 */
    "The revision version is not consistent with server-side configuration", /* 203 */
    "The API has not been supported", /* 204 */
    "The host list contains duplicated hosts", /* 205 */
    "The sum of the share ratios of child consumers at the same level does not equal the base value. A consumer may have been deleted. The Cluster Administrator needs to reconfigure the share ratios.", /* 206 */
    "Duplicate user name in the execution user list. Check the DAKKD log for details", /* 207 */
    "Duplicate group name in the execution group list. Check the DAKKD log for details", /* 208 */
    "A user in the execution user list is not a valid operating system user. Check the DAKKD log for details", /* 209 */
    "A group in the execution group list is not a valid operating system group. Check the DAKKD log for details", /* 210 */
    "The execution group list cannot be configured because the security plug-in cannot get the group information from the operating system", /* 211 */
    "A user in the execution user list is not in the execution user or group list of its parent consumer. Check the DAKKD log for details", /* 212 */
    "A group in the execution group list is not in the execution group list of its parent consumer. Check the DAKKD log for details", /* 213 */
    "The execution user is not in the execution user or group list. The container cannot be started. Check the DAKKD log for details", /* 214 */
    "Path of the consumer is not a full consumer path", /* 215 */
    "It is not a path to a leaf consumer", /* 216 */
    "The execution user is not in the execution user or group list. Check the DAKKD log for details", /* 217 */
    "The execution user is not in the execution user or group list of its parent consumer. Check the DAKKD log for details", /* 218 */
    "The consumer name must start with a letter and can contain letters (uppercase and lowercase), numbers, dashes, and underscores. The maximum length of consumer name is 128 characters. The maximum length of consumer path is 1000 characters", /* 219 */
    "Unknown KIV error", /* 220: no text of its own */
    "The client name is too long. The maximum length is 256 characters", /* 221 */
    "A resource plan which has the same name already exists", /* 222 */
    "The user has been locked because the user has unsuccessfully logged on more times than the system allows", /* 223 */
    "The client is not allowed to perform this action", /* 224 */
    "Cannot get OS user information", /* 225 */
    "The resource group is not configured in any resource plan", /* 226 */
    "You cannot change the policy parameter configuration for consumer level exclusive while workload is running", /* 227 */
    "An exclusive consumer's ancestor must also be an exclusive consumer", /* 228 */
};

// Runs through pthread_once in __dak_errno_location and has no guard of its own against a second
// run: a direct call does not count for the once control, and each run stores a new key over the
// last one.
void init_dak_errno(void)
{
    // free is the destructor: when a thread ends, the system passes it that thread's non-null
    // pointer. Whatever is stored under the key therefore has to come from malloc or calloc. A
    // thread that never used dak_errno stored nothing, so nothing is freed for it.
    int rc = pthread_key_create(&dak_errno_key, free);
    KIV_CHECK(rc == 0);
    // Comes after the key is made: the flag tells the other functions that dak_errno_key may be
    // used, and an early 1 would let them work with a key not yet created.
    __atomic_store_n(&use_tsd_key, 1, __ATOMIC_RELEASE);
}

// Once the key exists, turns per-thread numbers off for the rest of the process: later calls of
// __dak_errno_location find the once control used and the flag at 0, and return the shared cell.
// Numbers held in the threads' own cells are not copied there. A repeated call does nothing, and
// neither does one made before the first use of dak_errno, which will then create the key as
// usual.
void dak_delete_thread_key(void)
{
    // Without this test, a call made before the key exists would pass on the zeroed value, which
    // may be the key of other code.
    if (__atomic_load_n(&use_tsd_key, __ATOMIC_ACQUIRE)) {
        pthread_key_delete(dak_errno_key);
        __atomic_store_n(&use_tsd_key, 0, __ATOMIC_RELEASE);
    }
}

// Returns an address rather than a value so that the macro dak_errno can be both read and
// assigned. If one thread sets it to 31 and another then uses it for the first time, the second
// reads 0 from its own new cell. The pointer is never null, and the macro relies on that by using
// it without a test. It must not be freed by the caller, and a thread's own cell is gone once that
// thread has ended.
int *__dak_errno_location(void)
{
    // Tested on each call, before any thread function is used. If the switch changes while the
    // program runs, the next call turns to the other cell, and a number set before is not carried
    // over.
    if (!threadSafeLibrary)
        return &_dakerrno;
    // Has to come before the flag is read: on the first call this is what sets the flag, and a
    // test made earlier would send that call to the shared cell, where the thread's next call
    // would no longer look.
    pthread_once(&dak_errno_key_once, init_dak_errno);
    if (!__atomic_load_n(&use_tsd_key, __ATOMIC_ACQUIRE))
        return &_dakerrno;
    int *cell = static_cast<int *>(pthread_getspecific(dak_errno_key));
    // Null means that this thread has no cell yet, as a new key starts out null in every thread.
    // Each thread allocates and stores only its own cell, so no lock is needed here.
    if (cell == nullptr) {
        cell = static_cast<int *>(calloc(1, sizeof(int)));
        // With no memory left the number still needs a place, perhaps to report error 2, which
        // means just that. The next call tries to allocate again.
        if (cell == nullptr)
            return &_dakerrno;
        // If the pointer cannot be stored, the next call would not find the cell, and both the
        // number written there and the memory would be lost. So the cell is freed and the shared
        // one returned.
        if (pthread_setspecific(dak_errno_key, cell) != 0) {
            free(cell);
            return &_dakerrno;
        }
    }
    return cell;
}

// The string belongs to the table, so callers must not change or free it. 41 gives "Bad syntax in
// kiv.conf"; -1 and 229 give the same words as rows 147 and 220, so the text alone does not show
// whether a number was in the table. dak_errno is not looked at here: to describe the last
// failure, pass it in, as my_vsnprintf does for "%M".
const char *dak_strerror(int err)
{
    // The last valid row is DAK_NERR - 1, that is 228. A new text needs DAK_NERR raised with it:
    // more texts than the bound do not compile, while a bound raised without a text leaves a null
    // row that passes this test.
    if (err < 0 || err >= DAK_NERR)
        return "Unknown KIV error";
    return dak_errlist[err];
}

// Prints the calling thread's current number and leaves it as it is. With prefix "load" and number
// 2 the line reads "load: Cannot allocate memory."; a null or empty prefix drops the colon too.
void dak_perror(const char *prefix)
{
    // Read once, before any output: dak_errno calls __dak_errno_location at each use, and the copy
    // keeps the range test and the table index on the same number.
    int err = dak_errno;
    if (prefix != nullptr && prefix[0] != '\0')
        fprintf(stderr, "%s: ", prefix);
    // Shows the number itself, which the text of dak_strerror for this case leaves out: 229 prints
    // "Unknown DAK error 229."
    if (err < 0 || err >= DAK_NERR)
        fprintf(stderr, "Unknown DAK error %d.\n", err);
    else
        fprintf(stderr, "%s.\n", dak_errlist[err]);
}

}  // extern "C"
