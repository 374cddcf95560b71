/*
 * Keeps one record per remote host in a hash table keyed by official name, plus a linked list that
 * leads from a socket back to its host. connected_ creates and updates both, and getConnectionNum_
 * removes a host from both. The list nodes borrow the table's key strings, so they have to go
 * before the entry that owns the key. Look-ups by host first turn the given name into the official
 * one, while connected_ takes its name as the key unchanged. No lock guards this shared state.
 */
#include "baselib/hosts/conntbl.h"

#include <syslog.h>

#include <cstdlib>
#include <cstring>

#include "baselib/baselog.h"
#include "baselib/vqerrno.h"
#include "foundation/baselibtable.h"
#include "nameservice/lookup.h"

namespace {

constexpr int kOfficialLen = 1025;
constexpr size_t kMaxNameCopy = 1024;

struct HostSock {
    int sock;
    char *hostName;  // the table's key
    HostSock *next;
};

h_tab_t conn_table{};
HostSock *hostSock = nullptr;
connList *connlist = nullptr;
char **connnamelist = nullptr;
char *emptyNames[1] = {nullptr};

h_tab_t *table()
{
    if (!h_tabReady_(&conn_table))
        initconntbl_();
    return &conn_table;
}

// New nodes go to the front, so searches meet the newest node of a socket number first. The key
// pointer is stored, not copied.
bool addIndex(char *host, int sock)
{
    auto *node = static_cast<HostSock *>(malloc(sizeof(HostSock)));
    if (node == nullptr) {
        vq_syslog(LOG_ERR, "hostIndex_ : malloc HostSock failed");
        return false;
    }
    *node = HostSock{sock, host, hostSock};
    hostSock = node;
    return true;
}

h_ent_t *entryOf(const char *host)
{
    char official[kOfficialLen];
    if (host == nullptr || ns_getHostNameByName_(host, official, sizeof official) == nullptr)
        return nullptr;
    if (!h_tabReady_(&conn_table))
        return nullptr;
    return h_getEnt_(&conn_table, official);
}

}  // namespace

extern "C" {

// Nodes are freed, not dropped: nothing else refers to them.
void inithostsock_(void)
{
    while (hostSock != nullptr) {
        HostSock *gone = hostSock;
        hostSock = gone->next;
        free(gone);
    }
}

// A table made before is emptied first, with the index nodes that name its keys.
void initconntbl_(void)
{
    if (h_tabReady_(&conn_table)) {
        inithostsock_();
        h_freeTab_(&conn_table, nullptr);
    }
    h_initTab_(&conn_table, 0);
}

int connected_(const char *host, int sock, int sock2, int curseqno)
{
    int isNew = 0;
    h_ent_t *e = host != nullptr ? h_addEnt_(table(), host, &isNew) : nullptr;
    if (e == nullptr) {
        vqerrno = host == nullptr ? 3 : 23;
        return -1;
    }
    if (isNew) {
        auto *rec = static_cast<hostConn *>(malloc(sizeof(hostConn)));
        if (rec == nullptr) {
            // Other functions read through an entry's data without a null check, so an entry
            // without a record may not stay.
            h_rmEnt_(&conn_table, e);
            vqerrno = 23;
            return -1;
        }
        *rec = hostConn{-1, -1, -1};
        e->data = rec;
    }
    auto *rec = static_cast<hostConn *>(e->data);
    if (sock >= 0) {
        // The node is added before the record changes, so a failure leaves the old sock in place.
        // A host given another socket keeps its earlier node until that is removed. sock2 is not
        // indexed.
        if (!addIndex(e->key, sock)) {
            vqerrno = 23;
            return -1;
        }
        rec->sock = sock;
    }
    if (sock2 >= 0)
        rec->sock2 = sock2;
    if (curseqno >= 0)
        rec->curseqno = curseqno;
    return 0;
}

void hostIndex_(char *host, int sock) { addIndex(host, sock); }

int delhostbysock_(int sock)
{
    // at points to the link that leads to the node, so the first node is unlinked in the same way
    // as later ones.
    for (HostSock **at = &hostSock; *at != nullptr; at = &(*at)->next) {
        if ((*at)->sock == sock) {
            HostSock *gone = *at;
            *at = gone->next;
            free(gone);
            return 0;
        }
    }
    return -1;
}

int gethostbysock_(int sock, char *buf)
{
    if (buf == nullptr)
        return -1;
    for (HostSock *n = hostSock; n != nullptr; n = n->next) {
        if (n->sock == sock && n->hostName != nullptr) {
            // The name is cut at 1024 characters, so buf needs room for 1025 bytes with the
            // terminator.
            size_t len = strnlen(n->hostName, kMaxNameCopy);
            memcpy(buf, n->hostName, len);
            buf[len] = '\0';
            return 0;
        }
    }
    strcpy(buf, "QRM_HOST_NULL");
    return -1;
}

hostConn *_gethostdata_(const char *host)
{
    h_ent_t *e = entryOf(host);
    return e != nullptr ? static_cast<hostConn *>(e->data) : nullptr;
}

// A result of 1 says that a record exists; the numbers handed back may still be -1. For an unknown
// host the caller's variables are left alone.
int _isconnected_(const char *host, int *sock, int *sock2)
{
    hostConn *rec = _gethostdata_(host);
    if (rec == nullptr)
        return 0;
    if (sock != nullptr)
        *sock = rec->sock;
    if (sock2 != nullptr)
        *sock2 = rec->sock2;
    return 1;
}

int _getcurseqno_(const char *host)
{
    hostConn *rec = _gethostdata_(host);
    return rec != nullptr ? rec->curseqno : -1;
}

void _setcurseqno_(const char *host, int seqno)
{
    if (hostConn *rec = _gethostdata_(host))
        rec->curseqno = seqno;
}

int vq_isconnected(const char *host) { return entryOf(host) != nullptr ? 1 : 0; }

int getConnectionNum_(const char *host)
{
    h_ent_t *e = entryOf(host);
    if (e == nullptr)
        return -1;
    // Read first, because the record is out of reach once the entry is deleted. The socket is only
    // returned, not closed here.
    int sock = static_cast<hostConn *>(e->data)->sock;
    for (HostSock **at = &hostSock; *at != nullptr;) {
        // Nodes are matched by key pointer, not by text, so a node made with another copy of the
        // name would stay behind.
        if ((*at)->hostName == e->key) {
            HostSock *gone = *at;
            *at = gone->next;
            free(gone);
        } else {
            at = &(*at)->next;
        }
    }
    h_delEnt_(&conn_table, e);
    return sock;
}

int _findmyconnections_(connList **list)
{
    if (!h_tabReady_(&conn_table) || conn_table.count == 0)
        return 0;
    auto *grown = static_cast<connList *>(
        realloc(connlist, sizeof(connList) * size_t(conn_table.count)));
    if (grown == nullptr) {
        vqerrno = 23;
        return 0;
    }
    connlist = grown;
    int n = 0;
    h_cursor_t c;
    for (h_ent_t *e = h_firstEnt_(&conn_table, &c); e != nullptr; e = h_nextEnt_(&c)) {
        auto *rec = static_cast<hostConn *>(e->data);
        connlist[n++] = connList{e->key, rec->sock, rec->sock2};
    }
    if (list != nullptr)
        *list = connlist;
    return n;
}

char **vq_findmyconnections(void)
{
    int count = h_tabReady_(&conn_table) ? conn_table.count : 0;
    // An empty listing is a static array holding just the terminator, so null is left to mean that
    // memory ran out.
    if (count == 0)
        return emptyNames;
    auto *grown = static_cast<char **>(realloc(connnamelist, sizeof(char *) * size_t(count + 1)));
    if (grown == nullptr) {
        vqerrno = 23;
        return nullptr;
    }
    connnamelist = grown;
    int n = 0;
    h_cursor_t c;
    for (h_ent_t *e = h_firstEnt_(&conn_table, &c); e != nullptr; e = h_nextEnt_(&c))
        connnamelist[n++] = e->key;
    connnamelist[n] = nullptr;
    return connnamelist;
}
}

namespace kiv::conntbl {
bool holdsSocket(int fd)
{
    if (!h_tabReady_(&conn_table))
        return false;
    h_cursor_t c;
    for (h_ent_t *e = h_firstEnt_(&conn_table, &c); e != nullptr; e = h_nextEnt_(&c)) {
        auto *rec = static_cast<hostConn *>(e->data);
        // An unset number is -1, so fd must be 0 or more for a meaningful answer.
        if (rec->sock == fd || rec->sock2 == fd)
            return true;
    }
    return false;
}
}  // namespace kiv::conntbl
