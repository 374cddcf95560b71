/*
 * Encodes, decodes, sizes and releases the records for user accounts, roles, permissions and
 * authorisation questions. Each working codec hands xdrClearedRecord its record, the matching
 * clear function and a step that passes the fields in wire order. The information replies share
 * infoReply and lay out their records as counted elements, and sizeElements counts the same layout
 * for the size bounds. Clearing runs from the outside in: a reply clears each record, a record its
 * strings and nested list, and then the array is freed. A new field therefore has to be handled in
 * the codec, the size function and, if it owns memory, the clear function.
 */
#include "wire/user.h"

#include "wire/codecparts.h"

using kiv::xdrPeerHas;
using kiv::xdrsizeString;
using kiv::XdrList;
using kiv::freeString;
using kiv::parts::xdrClearedRecord;

namespace {

// The three information replies: the count, then count records held in place, each
// as an element. They refuse a null header in every direction, freeing included.
template <auto ItemCodec, class R, class Clear>
bool_t infoReply(XDR *xdrs, R *reply, int *count, kiv::XdrRecordOf<ItemCodec> **items,
                 header *hdr, Clear clear)
{
    if (xdrs == nullptr || reply == nullptr || hdr == nullptr)
        return 0;
    // The clear function covers the whole reply, so a decode that fails at the third record also
    // releases the two before it.
    return xdrClearedRecord(xdrs, reply, clear, [&] {
        return kiv::xdrCountedList<ItemCodec>(xdrs, count, items, hdr, XdrList::Elements, 4);
    });
}

// Clears the records one by one while the array still exists, since their strings can be reached
// only through it. A count of 0 or less clears no record but still frees the array, and the count
// ends at 0 even when the array was null.
template <class T, class Clear>
void clearArray(T **array, int *count, Clear clear)
{
    if (*array != nullptr) {
        for (int i = 0; i < *count; i++)
            clear(&(*array)[i]);
        std::free(*array);
        *array = nullptr;
    }
    *count = 0;
}

// Size of a counted list: 4 bytes for the count, then each item's own size plus 4 for its element
// prefix. Two items of 20 and 32 bytes give 4 + 24 + 36 = 64. A null array counts as empty
// whatever count says.
template <auto ItemSize, class T>
int sizeElements(const T *items, int count)
{
    int total = 4;
    if (items != nullptr)
        for (int i = 0; i < count; i++)
            total += ItemSize(&items[i]) + 4;
    return total;
}

}  // namespace

extern "C" {

bool_t xdr_dak_user(XDR *xdrs, dak_user *u, struct header *hdr)
{
    return xdrClearedRecord(xdrs, u, dak_clear_user, [&] {
        // The order of these calls is the wire format, and the first failure stops the rest. A
        // field the peer is too old for counts as success without touching the stream: with a
        // version 8 peer number1 travels, while detail5 and number2 are skipped.
        return xdr_string2(xdrs, &u->userName) && xdr_string2(xdrs, &u->detail1)
            && xdr_string2(xdrs, &u->detail2) && xdr_string2(xdrs, &u->detail3)
            && xdr_string2(xdrs, &u->detail4)
            && (!xdrPeerHas(xdrs, hdr, 6) || xdr_int(xdrs, &u->number1))
            && (!xdrPeerHas(xdrs, hdr, 9)
                || (xdr_string2(xdrs, &u->detail5) && xdr_int(xdrs, &u->number2)));
    });
}

bool_t xdr_dak_userinfo_reply(XDR *xdrs, dak_userinfo_reply *reply, struct header *hdr)
{
    // The member addresses are taken only from a non-null reply; for a null one infoReply gets
    // null pointers and returns 0 before using them.
    return infoReply<xdr_dak_user>(xdrs, reply, reply ? &reply->count : nullptr,
                                   reply ? &reply->users : nullptr, hdr,
                                   dak_clear_userInfoReply);
}

// A failed decode of a role, a permission or an authorisation question releases
// what it decoded, like every other record, so a caller that decodes one on its own
// never has to clean up after it.
bool_t xdr_dak_role(XDR *xdrs, dak_role *role, struct header *hdr)
{
    return xdrClearedRecord(xdrs, role, dak_clear_role, [&] {
        // No field here depends on the peer version, so hdr goes unused.
        return xdr_int(xdrs, &role->roleType) && xdr_string2(xdrs, &role->roleName);
    });
}

bool_t xdr_dak_permission(XDR *xdrs, dak_permission *p, struct header *hdr)
{
    return xdrClearedRecord(xdrs, p, dak_clear_permission, [&] {
        // Following the struct order here would still decode without an error, but permText1 and
        // permText2 would swap contents between peers.
        return xdr_int(xdrs, &p->permFlags) && xdr_string2(xdrs, &p->permText2)
            && xdr_string2(xdrs, &p->permText1) && xdr_string2(xdrs, &p->permText3);
    });
}

bool_t xdr_dak_rbac_role(XDR *xdrs, dak_rbac_role *role, struct header *hdr)
{
    return xdrClearedRecord(xdrs, role, dak_clear_rbac_role, [&] {
        // hdr is handed on to the codec of each permission in the list.
        return xdr_string2(xdrs, &role->roleText1) && xdr_string2(xdrs, &role->roleText2)
            && kiv::xdrCountedList<xdr_dak_permission>(xdrs, &role->permissionCount,
                                                       &role->permissions, hdr,
                                                       XdrList::Elements, 4);
    });
}

bool_t xdr_dak_permissioninfo_reply(XDR *xdrs, dak_permissioninfo_reply *reply,
                                    struct header *hdr)
{
    return infoReply<xdr_dak_permission>(xdrs, reply, reply ? &reply->count : nullptr,
                                         reply ? &reply->permissions : nullptr, hdr,
                                         dak_clear_permissionInfoReply);
}

bool_t xdr_dak_rbacroleinfo_reply(XDR *xdrs, dak_rbacroleinfo_reply *reply, struct header *hdr)
{
    return infoReply<xdr_dak_rbac_role>(xdrs, reply, reply ? &reply->count : nullptr,
                                        reply ? &reply->roles : nullptr, hdr,
                                        dak_clear_rbacroleInfoReply);
}

bool_t xdr_dak_rbacreq(XDR *xdrs, dak_rbacreq *req, struct header *hdr)
{
    return xdrClearedRecord(xdrs, req, dak_clear_rbacreq, [&] {
        return xdr_string2(xdrs, &req->userName) && xdr_string2(xdrs, &req->rbacText);
    });
}

bool_t xdr_dak_userlist_t(XDR *xdrs, dak_userlist_t *list, struct header *hdr)
{
    return xdrClearedRecord(xdrs, list, dak_clear_userlist, [&] {
        if (!xdr_int(xdrs, &list->count))
            return false;
        // Only a decoded count comes from the stream, so the check is limited to that direction.
        // It has to run before the names, whose number it sets: -1 fails here, 0 passes as an
        // empty list.
        if (xdrs->x_op == XDR_DECODE && list->count < 0)
            return false;
        // The comparison turns the result into a bool, because all returns of a lambda without a
        // declared return type must have the same type.
        return kiv::parts::xdrStringEntries(xdrs, &list->count, &list->names) != 0;
    });
}

bool_t xdr_dak_rolelist_reply(XDR *, dak_rolelist_reply *, struct header *)
{
    // Encoding, decoding and freeing all fail alike, and neither the stream nor the record is
    // touched.
    return 0;
}

bool_t xdr_dak_userlist_reply(XDR *, dak_userlist_reply *, struct header *)
{
    return 0;
}

int xdrsize_dak_user(const dak_user *u)
{
    if (u == nullptr)
        return 0;
    // An upper bound for every peer version, as no header is consulted: the 8 covers number1 and
    // number2, and detail5 is counted too, even for a version 5 peer that gets none of the three.
    return xdrsizeString(u->userName) + xdrsizeString(u->detail1) + xdrsizeString(u->detail2)
        + xdrsizeString(u->detail3) + xdrsizeString(u->detail4) + xdrsizeString(u->detail5)
        + 8;
}

int xdrsize_dak_userinfo_reply(const dak_userinfo_reply *reply)
{
    if (reply == nullptr)
        return 0;
    return sizeElements<xdrsize_dak_user>(reply->users, reply->count);
}

int xdrsize_dak_role(const dak_role *role)
{
    if (role == nullptr)
        return 0;
    // The 4 is roleType.
    return xdrsizeString(role->roleName) + 4;
}

int xdrsize_dak_permission(const dak_permission *p)
{
    if (p == nullptr)
        return 0;
    // The 4 is permFlags; the order of the texts does not matter for a sum.
    return xdrsizeString(p->permText1) + xdrsizeString(p->permText2)
        + xdrsizeString(p->permText3) + 4;
}

int xdrsize_dak_rbac_role(const dak_rbac_role *role)
{
    if (role == nullptr)
        return 0;
    // sizeElements already includes the 4 bytes of permissionCount, so only the two texts are
    // added.
    return sizeElements<xdrsize_dak_permission>(role->permissions, role->permissionCount)
        + xdrsizeString(role->roleText1) + xdrsizeString(role->roleText2);
}

int xdrsize_dak_permissioninfo_reply(const dak_permissioninfo_reply *reply)
{
    if (reply == nullptr)
        return 0;
    return sizeElements<xdrsize_dak_permission>(reply->permissions, reply->count);
}

int xdrsize_dak_rbacroleinfo_reply(const dak_rbacroleinfo_reply *reply)
{
    if (reply == nullptr)
        return 0;
    // The element prefixes nest: a role without permissions takes 4 bytes for its own empty list
    // plus its texts, and 4 more as an element of this reply.
    return sizeElements<xdrsize_dak_rbac_role>(reply->roles, reply->count);
}

int xdrsize_dak_rbacreq(const dak_rbacreq *req)
{
    if (req == nullptr)
        return 0;
    return xdrsizeString(req->userName) + xdrsizeString(req->rbacText);
}

int xdrsize_dak_userlist_t(const dak_userlist_t *list)
{
    if (list == nullptr)
        return 0;
    // The 4 is the count that goes ahead of the names.
    return 4 + kiv::xdrsizeStrings(list->names, list->count);
}

int xdrsize_dak_rolelist_reply(const dak_rolelist_reply *reply)
{
    if (reply == nullptr)
        return 0;
    return sizeElements<xdrsize_dak_role>(reply->roles, reply->count);
}

int xdrsize_dak_userlist_reply(const dak_userlist_reply *)
{
    return 0;
}

dak_user *dak_clear_user(dak_user *u)
{
    // A string missing from this list would leak wherever users are released, as the reply and
    // dak_free_user_array both rely on this function.
    return kiv::clearStrings(u, &dak_user::userName, &dak_user::detail1, &dak_user::detail2,
                             &dak_user::detail3, &dak_user::detail4, &dak_user::detail5);
}

dak_userinfo_reply *dak_clear_userInfoReply(dak_userinfo_reply *reply)
{
    if (reply == nullptr)
        return nullptr;
    clearArray(&reply->users, &reply->count, dak_clear_user);
    return reply;
}

dak_role *dak_clear_role(dak_role *role)
{
    if (role == nullptr)
        return nullptr;
    role->roleType = 0;
    freeString(&role->roleName);
    return role;
}

dak_permission *dak_clear_permission(dak_permission *p)
{
    if (p == nullptr)
        return nullptr;
    p->permFlags = 0;
    freeString(&p->permText1);
    freeString(&p->permText2);
    freeString(&p->permText3);
    return p;
}

dak_rbacreq *dak_clear_rbacreq(dak_rbacreq *req)
{
    if (req == nullptr)
        return nullptr;
    freeString(&req->userName);
    freeString(&req->rbacText);
    return req;
}

dak_rbac_role *dak_clear_rbac_role(dak_rbac_role *role)
{
    if (role == nullptr)
        return nullptr;
    // Each permission's texts go with it, and permissionCount becomes 0 along with the null array.
    clearArray(&role->permissions, &role->permissionCount, dak_clear_permission);
    freeString(&role->roleText1);
    freeString(&role->roleText2);
    return role;
}

dak_permissioninfo_reply *dak_clear_permissionInfoReply(dak_permissioninfo_reply *reply)
{
    if (reply == nullptr)
        return nullptr;
    clearArray(&reply->permissions, &reply->count, dak_clear_permission);
    return reply;
}

dak_rbacroleinfo_reply *dak_clear_rbacroleInfoReply(dak_rbacroleinfo_reply *reply)
{
    if (reply == nullptr)
        return nullptr;
    clearArray(&reply->roles, &reply->count, dak_clear_rbac_role);
    return reply;
}

dak_userlist_t *dak_clear_userlist(dak_userlist_t *list)
{
    if (list == nullptr)
        return nullptr;
    // The count tells how many names to free, so it is reset only afterwards.
    kiv::freeStringArray(&list->names, list->count);
    list->count = 0;
    return list;
}

// The array dak_userlist hands out holds user records, not strings: each record's
// strings are released before the array.
dak_user **dak_free_user_array(dak_user **users, int n)
{
    // Unlike clearArray, this leaves the array allocated and the pointer unchanged when n is 0, so
    // n must be the real number of records.
    if (users == nullptr || *users == nullptr || n <= 0)
        return users;
    for (int i = 0; i < n; i++)
        dak_clear_user(&(*users)[i]);
    // The records lie in place in one block, so a single free releases them all.
    std::free(*users);
    *users = nullptr;
    return users;
}

// Works like dak_free_user_array, with dak_clear_role releasing each name. The double pointer is
// the address of the caller's array pointer, not an array of role pointers.
dak_role **dak_free_role_array(dak_role **roles, int n)
{
    if (roles == nullptr || *roles == nullptr || n <= 0)
        return roles;
    for (int i = 0; i < n; i++)
        dak_clear_role(&(*roles)[i]);
    std::free(*roles);
    *roles = nullptr;
    return roles;
}

}  // extern "C"
