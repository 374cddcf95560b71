/*
 * Encodes, decodes, sizes and clears the access-control records: roles, permissions, assignments,
 * users and user groups, and the lists of them. One codec per record serves all directions, chosen
 * by the stream's x_op; it passes its clear function and a body that codes the fields in wire
 * order to xdrClearedRecord. The list codecs mostly share itemList, which runs the element codec
 * on separately allocated items. The size functions add up the same fields without a stream, so a
 * field added to a codec must also be added to the size function and, if it owns memory, to the
 * clear function. Clear functions release what a record owns but leave the record itself to the
 * caller.
 */
#include "wire/acl.h"

#include <initializer_list>

#include "wire/codecparts.h"

using kiv::xdrsizeString;
using kiv::XdrList;
using kiv::freeString;
using kiv::parts::xdrClearedRecord;

namespace {

// Returns null when memory runs out, so callers must check. The zero fill matters because a decode
// may stop halfway: the clear function then finds null pointers and zero counts instead of
// garbage. Memory from here is released with std::free, and no constructor runs, so T must be a
// plain C struct.
template <class T>
T *newZeroed()
{
    return static_cast<T *>(std::calloc(1, sizeof(T)));
}

// A list record: count, then count elements each holding one separately allocated
// item.
template <auto ItemCodec, class L, class ItemClear, class ListClear>
bool_t itemList(XDR *xdrs, L *list, kiv::XdrRecordOf<ItemCodec> **L::*array, header *hdr,
                ItemClear itemClear, ListClear listClear)
{
    // The array is reached through a pointer to member, so one template serves lists whose arrays
    // have different names, such as roles, entries or groups. Only the name count is common to
    // them.
    return xdrClearedRecord(xdrs, list, listClear, [&] {
        // The count must be coded before the elements, since on decode it tells how many follow.
        // If it fails, the && keeps the elements from being touched.
        return xdr_int(xdrs, &list->count)
            && kiv::parts::xdrItemEntries<ItemCodec>(xdrs, &list->count, &(list->*array), hdr,
                                                     XdrList::Elements, itemClear, 4);
    });
}

// Bound for a list: 4 bytes for the count, then each item's own size plus 4. Two items of 20 and
// 24 bytes give 4 + 24 + 28 = 56. A null item adds just the 4, because the item size functions
// used here return 0 for null, and a null array gives 4 whatever the count says.
template <auto ItemSize, class T>
int sizeItems(T *const *items, int count)
{
    int total = 4;
    if (items != nullptr)
        for (int i = 0; i < count; i++)
            total += ItemSize(items[i]) + 4;
    return total;
}

// A permission list nested in a role or a role permission: decode allocates the list
// record; encode sends an absent list as count 0.
bool nestedPermlist(XDR *xdrs, kiv_rbac_permlist **list, header *hdr)
{
    // Allocates only when the parent has no list yet, so a record that
    // xdr_kiv_rbac_role_permission allocated beforehand is kept. The new list is attached to the
    // parent at once, so if reading it fails the parent's clear function can still release it.
    if (xdrs->x_op == XDR_DECODE && *list == nullptr) {
        *list = newZeroed<kiv_rbac_permlist>();
        if (*list == nullptr)
            return false;
    }
    return xdr_kiv_rbac_permlist(xdrs, *list, hdr) != 0;
}

// The names are reachable only through the list record, so they go first, then the record. Nulling
// the parent's pointer makes a second call do nothing.
void freePermlist(kiv_rbac_permlist **list)
{
    if (*list != nullptr) {
        kiv_clear_permlist(*list);
        std::free(*list);
        *list = nullptr;
    }
}

// One member of a user group, bare: name, then value.
bool_t xdrMember(XDR *xdrs, kiv_usergroup_member *m, header *)
{
    // A member has no cleanup wrapper of its own; the list codec supplies clearMember for that.
    // The unused header parameter is there to match the signature that xdrItemEntries is given for
    // other items.
    return xdr_string2(xdrs, &m->memberName) && xdr_int(xdrs, &m->memberValue);
}

// The name is the only memory a member owns; memberValue keeps its number.
void clearMember(kiv_usergroup_member *m)
{
    freeString(&m->memberName);
}

}  // namespace

extern "C" {

// The one codec here that handles a null record itself: encoding null writes a count of 0, so the
// receiver cannot tell an absent list from an empty one. Other operations on null fail, as there
// is no record to fill or release.
bool_t xdr_kiv_rbac_permlist(XDR *xdrs, kiv_rbac_permlist *list, struct header *hdr)
{
    // Must come before the null list branch, which reads x_op.
    if (xdrs == nullptr)
        return 0;
    if (list == nullptr) {
        if (xdrs->x_op != XDR_ENCODE)
            return 0;
        // xdr_int takes an address, so the zero needs a variable.
        int none = 0;
        return xdr_int(xdrs, &none);
    }
    return xdrClearedRecord(xdrs, list, kiv_clear_permlist, [&] {
        return kiv::parts::xdrStrings(xdrs, &list->count, &list->names) != 0;
    });
}

// Same wire layout as a permission list, but null is not turned into a count of 0 here; the size
// function accordingly gives 0 for null, not 4.
bool_t xdr_kiv_rbac_update_error(XDR *xdrs, kiv_rbac_update_error *err, struct header *hdr)
{
    return xdrClearedRecord(xdrs, err, kiv_clear_rbac_update_error, [&] {
        return kiv::parts::xdrStrings(xdrs, &err->count, &err->names) != 0;
    });
}

// The integer sits between the third and fourth strings, and the permission list comes last.
// nestedPermlist allocates that list on decode and lets a role without one be encoded.
bool_t xdr_kiv_rbac_role(XDR *xdrs, kiv_rbac_role *r, struct header *hdr)
{
    return xdrClearedRecord(xdrs, r, kiv_clear_rbac_role, [&] {
        return xdr_string2(xdrs, &r->roleStr1) && xdr_string2(xdrs, &r->roleStr2)
            && xdr_string2(xdrs, &r->roleStr3) && xdr_int(xdrs, &r->roleValue)
            && xdr_string2(xdrs, &r->roleStr4) && xdr_string2(xdrs, &r->roleStr5)
            && nestedPermlist(xdrs, &r->permList, hdr);
    });
}

// The wire order is 1, 2, 5, 6, 7, 4, 3, not the numeric order. As all seven are strings, sorting
// these calls would still decode without an error but put the texts into the wrong fields.
bool_t xdr_kiv_rbac_permission(XDR *xdrs, kiv_rbac_permission *p, struct header *hdr)
{
    return xdrClearedRecord(xdrs, p, kiv_clear_rbac_permission, [&] {
        return xdr_string2(xdrs, &p->permStr1) && xdr_string2(xdrs, &p->permStr2)
            && xdr_string2(xdrs, &p->permStr5) && xdr_string2(xdrs, &p->permStr6)
            && xdr_string2(xdrs, &p->permStr7) && xdr_string2(xdrs, &p->permStr4)
            && xdr_string2(xdrs, &p->permStr3);
    });
}

// The field order is fixed by the wire: assignValue is the second item, between two strings, so
// moving it would make a number be read as a string length.
bool_t xdr_kiv_rbac_role_assignment(XDR *xdrs, kiv_rbac_role_assignment *a, struct header *hdr)
{
    return xdrClearedRecord(xdrs, a, kiv_clear_rbac_role_assignment, [&] {
        return xdr_string2(xdrs, &a->assignStr1) && xdr_int(xdrs, &a->assignValue)
            && xdr_string2(xdrs, &a->assignee) && xdr_string2(xdrs, &a->roleName)
            && xdr_string2(xdrs, &a->assignStr2);
    });
}

// assignedStr travels before consumers. Both are strings, so swapping them would exchange the
// values silently.
bool_t xdr_kiv_rbac_assignedpermission(XDR *xdrs, kiv_rbac_assignedpermission *p,
                                       struct header *hdr)
{
    return xdrClearedRecord(xdrs, p, kiv_clear_rbac_assignedpermission, [&] {
        return xdr_string2(xdrs, &p->permissionName) && xdr_string2(xdrs, &p->assignedStr)
            && xdr_string2(xdrs, &p->consumers);
    });
}

bool_t xdr_kiv_rbac_role_permission(XDR *xdrs, kiv_rbac_role_permission *rp, struct header *hdr)
{
    return xdrClearedRecord(xdrs, rp, kiv_clear_rbac_role_permission, [&] {
        // The list record is allocated before anything is read.
        if (xdrs->x_op == XDR_DECODE) {
            // From here on nestedPermlist finds a list and allocates none. If roleStr then fails
            // to decode, the empty list already hangs on rp, where kiv_clear_rbac_role_permission
            // can release it.
            rp->permList = newZeroed<kiv_rbac_permlist>();
            if (rp->permList == nullptr)
                return false;
        }
        // The list lies between the two strings on the wire, so rolePermStr can be found only
        // after the whole list has been read.
        return xdr_string2(xdrs, &rp->roleStr) && nestedPermlist(xdrs, &rp->permList, hdr)
            && xdr_string2(xdrs, &rp->rolePermStr);
    });
}

bool_t xdr_kiv_rbac_role_baseinfo(XDR *xdrs, kiv_rbac_role_baseinfo *b, struct header *hdr)
{
    return xdrClearedRecord(xdrs, b, kiv_clear_rbac_role_baseinfo, [&] {
        return xdr_string2(xdrs, &b->baseStr1) && xdr_string2(xdrs, &b->baseStr2)
            && xdr_string2(xdrs, &b->baseStr3) && xdr_string2(xdrs, &b->baseStr4);
    });
}

bool_t xdr_kiv_rbac_user(XDR *xdrs, kiv_rbac_user *u, struct header *hdr)
{
    return xdrClearedRecord(xdrs, u, kiv_clear_rbac_user, [&] {
        return xdr_string2(xdrs, &u->userName) && xdr_int(xdrs, &u->userValue);
    });
}

// Calls xdrItemEntries directly instead of going through itemList, because members use the Bare
// layout while itemList is tied to Elements.
bool_t xdr_kiv_usergroup_member_list(XDR *xdrs, kiv_usergroup_member_list *list,
                                     struct header *hdr)
{
    return xdrClearedRecord(xdrs, list, kiv_clear_user_group_member_list, [&] {
        return xdr_int(xdrs, &list->count)
            && kiv::parts::xdrItemEntries<xdrMember>(xdrs, &list->count, &list->members, hdr,
                                                     XdrList::Bare, clearMember, 8);
    });
}

bool_t xdr_kiv_user_group(XDR *xdrs, kiv_user_group *g, struct header *hdr)
{
    return xdrClearedRecord(xdrs, g, kiv_clear_user_group, [&] {
        // The two strings and the number precede the member list, and a failure here returns
        // before any list is allocated.
        if (!xdr_string2(xdrs, &g->groupName) || !xdr_string2(xdrs, &g->groupStr)
            || !xdr_int(xdrs, &g->groupValue))
            return false;
        // Only decoding needs a new list record; encoding uses the one the group already holds. It
        // is attached to the group before being filled, so a failed read leaves it where
        // kiv_clear_user_group can free it.
        if (xdrs->x_op == XDR_DECODE) {
            g->members = newZeroed<kiv_usergroup_member_list>();
            if (g->members == nullptr)
                return false;
        }
        return xdr_kiv_usergroup_member_list(xdrs, g->members, hdr) != 0;
    });
}

// Two clear functions are passed, one for a single role and one for the whole list; the array
// member pointer tells itemList where the roles are.
bool_t xdr_kiv_rbac_roles(XDR *xdrs, kiv_rbac_roles *list, struct header *hdr)
{
    return itemList<xdr_kiv_rbac_role>(xdrs, list, &kiv_rbac_roles::roles, hdr,
                                       kiv_clear_rbac_role, kiv_clear_rbac_roles);
}

bool_t xdr_kiv_rbac_permissions(XDR *xdrs, kiv_rbac_permissions *list, struct header *hdr)
{
    return itemList<xdr_kiv_rbac_permission>(xdrs, list, &kiv_rbac_permissions::permissions, hdr,
                                             kiv_clear_rbac_permission,
                                             kiv_clear_rbac_permissions);
}

bool_t xdr_kiv_rbac_role_assignments(XDR *xdrs, kiv_rbac_role_assignments *list,
                                     struct header *hdr)
{
    return itemList<xdr_kiv_rbac_role_assignment>(
        xdrs, list, &kiv_rbac_role_assignments::assignments, hdr, kiv_clear_rbac_role_assignment,
        kiv_clear_rbac_role_assignments);
}

bool_t xdr_kiv_rbac_assignedpermissions(XDR *xdrs, kiv_rbac_assignedpermissions *list,
                                        struct header *hdr)
{
    return itemList<xdr_kiv_rbac_assignedpermission>(
        xdrs, list, &kiv_rbac_assignedpermissions::permissions, hdr,
        kiv_clear_rbac_assignedpermission, kiv_clear_rbac_assignedpermissions);
}

// Each entry carries a permission list of its own, so decoding nests two levels: this list, then
// the names inside each entry.
bool_t xdr_kiv_rbac_role_permissions(XDR *xdrs, kiv_rbac_role_permissions *list,
                                     struct header *hdr)
{
    return itemList<xdr_kiv_rbac_role_permission>(xdrs, list, &kiv_rbac_role_permissions::entries,
                                                  hdr, kiv_clear_rbac_role_permission,
                                                  kiv_clear_rbac_role_permissions);
}

// Each group brings its member list along, allocated by xdr_kiv_user_group while the outer array
// is being decoded.
bool_t xdr_kiv_user_groups(XDR *xdrs, kiv_user_groups *list, struct header *hdr)
{
    return itemList<xdr_kiv_user_group>(xdrs, list, &kiv_user_groups::groups, hdr,
                                        kiv_clear_user_group, kiv_clear_user_groups);
}

// Null gives 4, not 0, matching the count word that xdr_kiv_rbac_permlist writes for a null list.
// The role sizes depend on this when permList is absent.
int xdrsize_kiv_rbac_permlist(const kiv_rbac_permlist *list)
{
    if (list == nullptr)
        return 4;
    return 4 + kiv::xdrsizeStrings(list->names, list->count);
}

int xdrsize_kiv_rbac_update_error(const kiv_rbac_update_error *err)
{
    if (err == nullptr)
        return 0;
    return 4 + kiv::xdrsizeStrings(err->names, err->count);
}

// The permission list adds at least 4 bytes, even when null, and the last 4 are roleValue.
int xdrsize_kiv_rbac_role(const kiv_rbac_role *r)
{
    if (r == nullptr)
        return 0;
    return xdrsize_kiv_rbac_permlist(r->permList) + xdrsizeString(r->roleStr1)
        + xdrsizeString(r->roleStr2) + xdrsizeString(r->roleStr3) + xdrsizeString(r->roleStr4)
        + xdrsizeString(r->roleStr5) + 4;
}

// The order of the terms does not matter for a sum, unlike in the codec; what counts is that all
// seven strings are present.
int xdrsize_kiv_rbac_permission(const kiv_rbac_permission *p)
{
    if (p == nullptr)
        return 0;
    return xdrsizeString(p->permStr1) + xdrsizeString(p->permStr2) + xdrsizeString(p->permStr3)
        + xdrsizeString(p->permStr4) + xdrsizeString(p->permStr5) + xdrsizeString(p->permStr6)
        + xdrsizeString(p->permStr7);
}

// The 4 stands for assignValue, the only field that is not a string.
int xdrsize_kiv_rbac_role_assignment(const kiv_rbac_role_assignment *a)
{
    if (a == nullptr)
        return 0;
    return xdrsizeString(a->assignee) + xdrsizeString(a->roleName)
        + xdrsizeString(a->assignStr1) + xdrsizeString(a->assignStr2) + 4;
}

int xdrsize_kiv_assignedpermission(const kiv_rbac_assignedpermission *p)
{
    if (p == nullptr)
        return 0;
    return xdrsizeString(p->permissionName) + xdrsizeString(p->consumers)
        + xdrsizeString(p->assignedStr);
}

// rp->permList may be null; it then still counts as 4 bytes for the zero count.
int xdrsize_kiv_rbac_role_permission(const kiv_rbac_role_permission *rp)
{
    if (rp == nullptr)
        return 0;
    return xdrsizeString(rp->roleStr) + xdrsize_kiv_rbac_permlist(rp->permList)
        + xdrsizeString(rp->rolePermStr);
}

int xdrsize_kiv_rbac_role_baseinfo(const kiv_rbac_role_baseinfo *b)
{
    if (b == nullptr)
        return 0;
    return xdrsizeString(b->baseStr1) + xdrsizeString(b->baseStr2) + xdrsizeString(b->baseStr3)
        + xdrsizeString(b->baseStr4);
}

int xdrsize_kiv_rbac_user(const kiv_rbac_user *u)
{
    if (u == nullptr)
        return 0;
    return xdrsizeString(u->userName) + 4;
}

int xdrsize_kiv_usergroup_member_list(const kiv_usergroup_member_list *list)
{
    if (list == nullptr)
        return 0;
    int total = 4;
    // The 4 per entry is memberValue; unlike sizeItems, nothing further is added for an element. A
    // null entry is counted as a null name plus its value, so it does not crash the loop.
    if (list->members != nullptr)
        for (int i = 0; i < list->count; i++)
            total += xdrsizeString(list->members[i] ? list->members[i]->memberName : nullptr) + 4;
    return total;
}

// A group without a member list gets nothing for it, since the member list size is 0 for null; the
// final 4 is groupValue.
int xdrsize_kiv_user_group(const kiv_user_group *g)
{
    if (g == nullptr)
        return 0;
    return xdrsizeString(g->groupName) + xdrsizeString(g->groupStr)
        + xdrsize_kiv_usergroup_member_list(g->members) + 4;
}

// A null list gives 0, while an empty one gives 4 for its count. The other list sizes below follow
// the same rule.
int xdrsize_kiv_rbac_roles(const kiv_rbac_roles *list)
{
    return list ? sizeItems<xdrsize_kiv_rbac_role>(list->roles, list->count) : 0;
}

int xdrsize_kiv_rbac_permissions(const kiv_rbac_permissions *list)
{
    return list ? sizeItems<xdrsize_kiv_rbac_permission>(list->permissions, list->count) : 0;
}

int xdrsize_kiv_rbac_role_assignments(const kiv_rbac_role_assignments *list)
{
    return list ? sizeItems<xdrsize_kiv_rbac_role_assignment>(list->assignments, list->count)
                : 0;
}

int xdrsize_kiv_rbac_assignedpermissions(const kiv_rbac_assignedpermissions *list)
{
    // The element size function is named without rbac, unlike the element's codec and clear
    // function.
    return list ? sizeItems<xdrsize_kiv_assignedpermission>(list->permissions, list->count) : 0;
}

int xdrsize_kiv_rbac_role_permissions(const kiv_rbac_role_permissions *list)
{
    return list ? sizeItems<xdrsize_kiv_rbac_role_permission>(list->entries, list->count) : 0;
}

int xdrsize_kiv_user_groups(const kiv_user_groups *list)
{
    return list ? sizeItems<xdrsize_kiv_user_group>(list->groups, list->count) : 0;
}

kiv_rbac_permlist *kiv_clear_permlist(kiv_rbac_permlist *list)
{
    if (list == nullptr)
        return nullptr;
    // The count is needed to free the names, so it may be reset only afterwards. The list record
    // itself stays allocated and is returned; freePermlist is what frees a nested one.
    kiv::freeStringArray(&list->names, list->count);
    list->count = 0;
    return list;
}

kiv_rbac_update_error *kiv_clear_rbac_update_error(kiv_rbac_update_error *err)
{
    if (err == nullptr)
        return nullptr;
    kiv::freeStringArray(&err->names, err->count);
    err->count = 0;
    return err;
}

kiv_rbac_roles *kiv_clear_rbac_roles(kiv_rbac_roles *list)
{
    if (list == nullptr)
        return nullptr;
    // Count and array go in by address and kiv_clear_rbac_role is applied to the items, so nested
    // permission lists are released along with the role strings.
    kiv::freeRecords(&list->count, &list->roles, kiv_clear_rbac_role);
    return list;
}

kiv_rbac_permissions *kiv_clear_rbac_permissions(kiv_rbac_permissions *list)
{
    if (list == nullptr)
        return nullptr;
    kiv::freeRecords(&list->count, &list->permissions, kiv_clear_rbac_permission);
    return list;
}

kiv_rbac_role_assignments *kiv_clear_rbac_role_assignments(kiv_rbac_role_assignments *list)
{
    if (list == nullptr)
        return nullptr;
    kiv::freeRecords(&list->count, &list->assignments, kiv_clear_rbac_role_assignment);
    return list;
}

kiv_rbac_assignedpermissions *kiv_clear_rbac_assignedpermissions(
    kiv_rbac_assignedpermissions *list)
{
    if (list == nullptr)
        return nullptr;
    kiv::freeRecords(&list->count, &list->permissions, kiv_clear_rbac_assignedpermission);
    return list;
}

kiv_rbac_role_permissions *kiv_clear_rbac_role_permissions(kiv_rbac_role_permissions *list)
{
    if (list == nullptr)
        return nullptr;
    // The item clear function frees the two strings and the nested permission list of an entry.
    kiv::freeRecords(&list->count, &list->entries, kiv_clear_rbac_role_permission);
    return list;
}

kiv_user_groups *kiv_clear_user_groups(kiv_user_groups *list)
{
    if (list == nullptr)
        return nullptr;
    // Clearing reaches three levels down: each group, its member list, and the name of each
    // member.
    kiv::freeRecords(&list->count, &list->groups, kiv_clear_user_group);
    return list;
}

// Also frees the permission list record, not just its names, because decoding allocates it.
// roleValue is left as it was.
kiv_rbac_role *kiv_clear_rbac_role(kiv_rbac_role *r)
{
    if (r == nullptr)
        return nullptr;
    freePermlist(&r->permList);
    freeString(&r->roleStr1);
    freeString(&r->roleStr2);
    freeString(&r->roleStr3);
    freeString(&r->roleStr4);
    freeString(&r->roleStr5);
    return r;
}

kiv_rbac_permission *kiv_clear_rbac_permission(kiv_rbac_permission *p)
{
    if (p == nullptr)
        return nullptr;
    // The loop runs over the addresses of the fields, not their values, so that freeString can
    // work on the record's own pointers.
    for (char **s : {&p->permStr1, &p->permStr2, &p->permStr3, &p->permStr4, &p->permStr5,
                     &p->permStr6, &p->permStr7})
        freeString(s);
    return p;
}

kiv_rbac_role_assignment *kiv_clear_rbac_role_assignment(kiv_rbac_role_assignment *a)
{
    if (a == nullptr)
        return nullptr;
    freeString(&a->assignee);
    freeString(&a->roleName);
    freeString(&a->assignStr1);
    freeString(&a->assignStr2);
    return a;
}

kiv_rbac_assignedpermission *kiv_clear_rbac_assignedpermission(kiv_rbac_assignedpermission *p)
{
    if (p == nullptr)
        return nullptr;
    freeString(&p->permissionName);
    freeString(&p->consumers);
    freeString(&p->assignedStr);
    return p;
}

// The nested list is freed as a whole, as in kiv_clear_rbac_role, so a decoded entry needs no
// further release of permList.
kiv_rbac_role_permission *kiv_clear_rbac_role_permission(kiv_rbac_role_permission *rp)
{
    if (rp == nullptr)
        return nullptr;
    freeString(&rp->roleStr);
    freePermlist(&rp->permList);
    freeString(&rp->rolePermStr);
    return rp;
}

kiv_rbac_role_baseinfo *kiv_clear_rbac_role_baseinfo(kiv_rbac_role_baseinfo *b)
{
    if (b == nullptr)
        return nullptr;
    freeString(&b->baseStr1);
    freeString(&b->baseStr2);
    freeString(&b->baseStr3);
    freeString(&b->baseStr4);
    return b;
}

kiv_rbac_user *kiv_clear_rbac_user(kiv_rbac_user *u)
{
    if (u == nullptr)
        return nullptr;
    freeString(&u->userName);
    return u;
}

kiv_user_group *kiv_clear_user_group(kiv_user_group *g)
{
    if (g == nullptr)
        return nullptr;
    freeString(&g->groupName);
    freeString(&g->groupStr);
    // The members must be cleared while the list record still exists, then the record goes back
    // with std::free, which matches the calloc in newZeroed. The null pointer left behind makes a
    // repeated clear skip this block.
    if (g->members != nullptr) {
        kiv_clear_user_group_member_list(g->members);
        std::free(g->members);
        g->members = nullptr;
    }
    return g;
}

// Leaves the list record itself alone: kiv_clear_user_group frees it when it belongs to a group,
// and otherwise it is the caller's.
kiv_usergroup_member_list *kiv_clear_user_group_member_list(kiv_usergroup_member_list *list)
{
    if (list == nullptr)
        return nullptr;
    kiv::freeRecords(&list->count, &list->members, clearMember);
    return list;
}

}  // extern "C"
