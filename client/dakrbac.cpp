// Role-based access control. The working calls are the common wrapper shape around
// kiv::exchange; the retired generation only answers that it is not supported.
#include "client/dakrbac.h"

#include "client/dak_internal.h"

namespace {

using kiv::Call;
using kiv::missing;
using kiv::Reply;
using kiv::setErr;

// The error left by each call of the retired generation.
constexpr int kErrRetired = 204;
// Set by kiv_isallowed when the master answered but the answer was not 1.
constexpr int kErrNoPrivilege = 44;

// The retired calls end here without sending anything. They ignore their arguments, so a null
// handle gives the same error, and output records keep whatever the caller had in them.
int retired()
{
    setErr(kErrRetired);
    return -1;
}

// Decodes a list reply into the caller's record; its count, or -1 (3 for a null
// record or a body that does not decode).
template <auto Codec>
int decodeList(Reply &r, kiv::XdrRecordOf<Codec> *out)
{
    // Checked only now, after the exchange, so a call with a null record has already sent its
    // request when it fails with 3. A result of 0 from this function is an empty list, not a
    // failure.
    if (out == nullptr) {
        setErr(3);
        return -1;
    }
    if (!kiv::decodeReplyInto<Codec>(r, out))
        return -1;
    return out->count;
}

// A request of one string answered by a list.
template <auto Codec>
int nameForList(dak_handle_t *h, const Call &call, const char *name, kiv::XdrRecordOf<Codec> *out)
{
    // Only the handle is required here; name goes on to stringsRequest as it came, null included.
    if (missing({h}))
        return -1;
    Reply r;
    if (kiv::stringsRequest(h, call, {name}, &r) < 0)
        return -1;
    return decodeList<Codec>(r, out);
}

// Shared body of kiv_roleadd and kiv_rolemodify, which differ only in op. The reply's operation is
// the next number, so 284 is answered by 285 and 286 by 287.
int roleaddmodify(dak_handle_t *h, kiv_rbac_role_baseinfo *role, kiv_rbac_permlist *perms, int op)
{
    if (missing({h, role}))
        return -1;
    // A missing permission list is sent as an empty one, because the body holds the role followed
    // by a list in both cases.
    kiv_rbac_permlist none{};
    kiv_rbac_permlist *p = perms != nullptr ? perms : &none;
    // The buffer has to hold both records, so their bounds are added. The encoder below writes
    // them in the same order, role first.
    int bound = xdrsize_kiv_rbac_role_baseinfo(role) + xdrsize_kiv_rbac_permlist(p);
    Reply r;
    if (kiv::exchangeWith(h, Call{op, op + 1, kiv::kCallExchangeErr25}, bound,
                          [&](XDR *x, header *hdr) {
                              return xdr_kiv_rbac_role_baseinfo(x, role, hdr) && xdr_kiv_rbac_permlist(x, p, hdr);
                          },
                          &r)
        < 0)
        return -1;
    setErr(0);
    return 0;
}

// Every element names what the master needs to apply it: an assignment its
// assignee, a role permission its role.
bool firstStrings(const kiv_rbac_role_assignments *list)
{
    // A null list and a list with a count of 0 both pass, since there is no element to check. With
    // a count of 2 and the second assignee null, the result is false and nothing is sent.
    for (int i = 0; list != nullptr && i < list->count; i++)
        if (list->assignments == nullptr || list->assignments[i] == nullptr
            || list->assignments[i]->assignee == nullptr)
            return false;
    return true;
}

// The overload for role permissions; updateLists picks between the two by the type of its lists.
bool firstStrings(const kiv_rbac_role_permissions *list)
{
    for (int i = 0; list != nullptr && i < list->count; i++)
        if (list->entries == nullptr || list->entries[i] == nullptr || list->entries[i]->roleStr == nullptr)
            return false;
    return true;
}

// The common shape of the two update calls: a status of partialFailure still
// carries the list of entries that were not applied.
template <auto Codec, class List>
int updateLists(dak_handle_t *h, List *additions, List *removals, kiv_rbac_update_error *errors, int op,
                int partialFailure, int (*size)(const List *))
{
    // At least one of the two lists has to be given. The result is 0 when the master reports
    // status 0 and -1 otherwise, including the case where only some entries were applied.
    if (missing({h}) || (additions == nullptr && removals == nullptr)) {
        setErr(1);
        return -1;
    }
    // Done before anything is sent, so one incomplete element rejects the whole update and no part
    // of it reaches the master.
    if (!firstStrings(removals) || !firstStrings(additions)) {
        setErr(1);
        return -1;
    }
    // Both lists are part of every body, additions first and removals second. A missing one is
    // encoded as an empty list, so the second list is found in its place.
    List none{};
    List *add = additions != nullptr ? additions : &none;
    List *rm = removals != nullptr ? removals : &none;
    Reply r;
    // kCallNoStatus leaves the judging of the status to the code below, which needs the reply's
    // body even when the status is not 0.
    if (kiv::exchangeWith(h, Call{op, op + 1, kiv::kCallNoStatus | kiv::kCallExchangeErr25}, size(add) + size(rm),
                          [&](XDR *x, header *hdr) { return Codec(x, add, hdr) && Codec(x, rm, hdr); }, &r)
        < 0)
        return -1;
    int status = r.hdr.status;
    // Other failures end here without decoding a list. For user roles partialFailure is 150, so a
    // status of 150 goes on to the list while 151 returns -1 at once.
    if (status != 0 && status != partialFailure) {
        setErr(status);
        return -1;
    }
    if (errors == nullptr)
        setErr(3);
    else
        kiv::decodeReplyInto<xdr_kiv_rbac_update_error>(r, errors);
    // The status is set after the list was decoded, so that it is the error the caller sees. With
    // -1 and the partial-failure code, errors holds the entries that were not applied; callers
    // should read it in that case too.
    if (status != 0) {
        setErr(status);
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" {

int dak_getroles4user(dak_handle_t *, const char *, dak_role **)
{
    return retired();
}

int dak_getusers4role(dak_handle_t *, const char *, dak_userlist_t *)
{
    return retired();
}

int dak_addroleuser(dak_handle_t *, const char *, dak_userlist_t *)
{
    return retired();
}

int dak_delroleuser(dak_handle_t *, const char *, dak_userlist_t *)
{
    return retired();
}

int dak_isallowed(dak_handle_t *, dak_rbacreq *, const char *, const char *)
{
    return retired();
}

int dak_roledel(dak_handle_t *, const char *)
{
    return retired();
}

int dak_getpermissions(dak_handle_t *, dak_permissioninfo_reply *)
{
    return retired();
}

int dak_getusers4rbacrole(dak_handle_t *, const char *, dak_userlist_t *)
{
    return retired();
}

// The last argument tells adding, 1, from modifying, 0. The two wrappers below pass it, and both
// end in the same refusal.
int dak_roleaddmodify(dak_handle_t *, dak_rbac_role *, int)
{
    return retired();
}

int dak_roleadd(dak_handle_t *h, dak_rbac_role *role)
{
    return dak_roleaddmodify(h, role, 1);
}

int dak_rolemodify(dak_handle_t *h, dak_rbac_role *role)
{
    return dak_roleaddmodify(h, role, 0);
}

// The last argument is 0 for a lookup from dak_getrbacroles and 1 for one from
// dak_getrbacroles4user.
int dak_getrbacrolesinfo(dak_handle_t *, const char *, dak_rbacroleinfo_reply *, int)
{
    return retired();
}

int dak_getrbacroles(dak_handle_t *h, const char *name, dak_rbacroleinfo_reply *reply)
{
    return dak_getrbacrolesinfo(h, name, reply, 0);
}

int dak_getrbacroles4user(dak_handle_t *h, const char *name, dak_rbacroleinfo_reply *reply)
{
    return dak_getrbacrolesinfo(h, name, reply, 1);
}

// The fourth argument is 1 to assign and 0 to unassign, as the two wrappers below pass it.
int dak_adddelrbacroleuser(dak_handle_t *, const char *, dak_userlist_t *, int, const char *)
{
    return retired();
}

int dak_assignusers2rbacrole(dak_handle_t *h, const char *roleName, dak_userlist_t *users, const char *consumer)
{
    return dak_adddelrbacroleuser(h, roleName, users, 1, consumer);
}

int dak_unassignusers4rbacrole(dak_handle_t *h, const char *roleName, dak_userlist_t *users, const char *consumer)
{
    return dak_adddelrbacroleuser(h, roleName, users, 0, consumer);
}

// Returns the master's answer, where 1 alone means allowed; -1 means that the question could not
// be asked or the reply not read. Callers must compare with 1 and not test for non-zero, or a
// failed call would count as permission. first and second may be null, third may not.
int kiv_isallowed(dak_handle_t *h, const char *first, const char *second, const char *third)
{
    if (missing({h, third}))
        return -1;
    Reply r;
    if (kiv::stringsRequest(h, Call{280, 281, kiv::kCallExchangeErr25}, {first, second, third}, &r) < 0)
        return -1;
    int answer = 0;
    if (!kiv::decodeReply(r, [&](XDR *x, header *) { return xdr_int(x, &answer) != 0; }))
        return -1;
    // Any answer but 1 leaves error 44, so an answer of 0 returns 0 with that error set, which
    // tells a refusal from a failed call.
    setErr(answer == 1 ? 0 : kErrNoPrivilege);
    return answer;
}

int kiv_roleadd(dak_handle_t *h, kiv_rbac_role_baseinfo *role, kiv_rbac_permlist *perms)
{
    return roleaddmodify(h, role, perms, 284);
}

int kiv_rolemodify(dak_handle_t *h, kiv_rbac_role_baseinfo *role, kiv_rbac_permlist *perms)
{
    return roleaddmodify(h, role, perms, 286);
}

int kiv_roledel(dak_handle_t *h, const char *roleName, int option)
{
    if (missing({h, roleName}))
        return -1;
    // The codec wants a writable pointer for both directions; encoding does not change the
    // caller's string. The 4 in the size below is for option, which follows the name in the body.
    char *name = const_cast<char *>(roleName);
    Reply r;
    if (kiv::exchangeWith(h, Call{288, 289, kiv::kCallExchangeErr25}, kiv::xdrsizeString(roleName) + 4,
                          [&](XDR *x, header *) { return xdr_string2(x, &name) && xdr_int(x, &option); }, &r)
        < 0)
        return -1;
    setErr(0);
    return 0;
}

int kiv_getpermissions(dak_handle_t *h, kiv_rbac_permissions *perms)
{
    if (missing({h}))
        return -1;
    Reply r;
    if (kiv::exchangeEmpty(h, Call{276, 277, kiv::kCallExchangeErr25}, &r) < 0)
        return -1;
    return decodeList<xdr_kiv_rbac_permissions>(r, perms);
}

int kiv_getrbacroles(dak_handle_t *h, const char *name, kiv_rbac_roles *roles)
{
    return nameForList<xdr_kiv_rbac_roles>(h, Call{290, 291, kiv::kCallExchangeErr25}, name, roles);
}

int kiv_getusers4rbacroles(dak_handle_t *h, const char *name, kiv_rbac_role_assignments *assignments, int variant)
{
    // The variant changes only the request's operation, 294 or 308. Both are answered by 295, so
    // the rule that the reply is the request plus one does not hold here.
    return nameForList<xdr_kiv_rbac_role_assignments>(
        h, Call{variant == 0 ? 294 : 308, 295, kiv::kCallExchangeErr25}, name, assignments);
}

// The user is optional: null is sent as a zeroed record. kiv_getpermissions4user below uses the
// same record but insists on one.
int kiv_getrbacroles4users(dak_handle_t *h, kiv_rbac_user *user, kiv_rbac_role_assignments *assignments,
                           int variant)
{
    if (missing({h}))
        return -1;
    kiv_rbac_user none{};
    kiv_rbac_user *u = user != nullptr ? user : &none;
    Reply r;
    // As with the role lookup above, two request operations, 292 and 306, share one reply, 293.
    if (kiv::exchangeRecord<xdr_kiv_rbac_user>(h, Call{variant == 0 ? 292 : 306, 293, kiv::kCallExchangeErr25}, u,
                                               xdrsize_kiv_rbac_user(u), &r)
        < 0)
        return -1;
    return decodeList<xdr_kiv_rbac_role_assignments>(r, assignments);
}

int kiv_getpermissions4user(dak_handle_t *h, kiv_rbac_user *user, kiv_rbac_assignedpermissions *perms)
{
    if (missing({h, user}))
        return -1;
    Reply r;
    if (kiv::exchangeRecord<xdr_kiv_rbac_user>(h, Call{278, 279, kiv::kCallExchangeErr25}, user,
                                               xdrsize_kiv_rbac_user(user), &r)
        < 0)
        return -1;
    return decodeList<xdr_kiv_rbac_assignedpermissions>(r, perms);
}

int kiv_updateuserrole(dak_handle_t *h, kiv_rbac_role_assignments *additions, kiv_rbac_role_assignments *removals,
                       kiv_rbac_update_error *errors)
{
    // Operation 300 is answered by 301, and status 150 marks an update that was applied in part.
    return updateLists<xdr_kiv_rbac_role_assignments>(h, additions, removals, errors, 300, 150,
                                                      xdrsize_kiv_rbac_role_assignments);
}

// Passes null for the removals, which then travel as an empty list. Null additions leave nothing
// to send and give error 1.
int kiv_adduserrole(dak_handle_t *h, kiv_rbac_role_assignments *additions, kiv_rbac_update_error *errors)
{
    return kiv_updateuserrole(h, additions, nullptr, errors);
}

int kiv_deleteuserrole(dak_handle_t *h, kiv_rbac_role_assignments *removals, kiv_rbac_update_error *errors)
{
    return kiv_updateuserrole(h, nullptr, removals, errors);
}

int kiv_updaterolepermission(dak_handle_t *h, kiv_rbac_role_permissions *additions,
                             kiv_rbac_role_permissions *removals, kiv_rbac_update_error *errors)
{
    // Operation 302 is answered by 303, and status 151 marks the partly applied update, where the
    // user roles have 150.
    return updateLists<xdr_kiv_rbac_role_permissions>(h, additions, removals, errors, 302, 151,
                                                      xdrsize_kiv_rbac_role_permissions);
}

int kiv_getroleidbyname(dak_handle_t *h, const char *name, char **roleId)
{
    if (missing({h}))
        return -1;
    Reply r;
    if (kiv::stringsRequest(h, Call{304, 305, kiv::kCallExchangeErr25}, {name}, &r) < 0)
        return -1;
    // Like the null record in decodeList, a missing output is noticed only after the reply has
    // come in, and gives the same error 3.
    if (roleId == nullptr) {
        setErr(3);
        return -1;
    }
    return kiv::decodeStringReply(r, roleId) ? 0 : -1;
}

int kiv_getusergroups(dak_handle_t *h, const char *name, kiv_user_groups *groups)
{
    return nameForList<xdr_kiv_user_groups>(h, Call{351, 352, kiv::kCallExchangeErr25}, name, groups);
}

}  // extern "C"
