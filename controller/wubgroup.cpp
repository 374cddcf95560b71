/*
 * Codes, measures and releases the group, name-list and per-service result records. Each codec
 * hands its field sequence to xdrClearedRecord together with the record's clear function, so a
 * decode that fails half way releases what it had read. The size routines cover the same fields
 * and give a bound for the encoded bytes. The clear functions set the counts back to 0 along with
 * the lists they describe.
 */
#include "controller/wubgroup.h"

#include <cstdlib>

#include "controller/wubkit.h"
#include "wire/codecparts.h"
#include "wire/recordkit.h"

namespace {

using kiv::XdrList;
using kiv::xdrPeerHas;
using kiv::xdrsizeString;
using kiv::xdrsizeStrings;
using kiv::parts::xdrClearedRecord;
using kiv::parts::xdrStrings;
using kiv::wub::clearStringList;
using kiv::wub::freeRecord;

// Smallest wire size of a group written in line: two strings and the member count.
constexpr u_int kMinGroup = 12;
// Smallest wire size of one consumer result: its name and its code.
constexpr u_int kMinResult = 8;

}  // namespace

extern "C" {

bool_t xdr_wub_service_group_info(XDR *xdrs, wub_service_group_info *g, struct header *hdr)
{
    return xdrClearedRecord(xdrs, g, wub_clear_srvgrp_info, [&] {
        // The member count and names follow the two strings. Usage goes last and depends on the
        // peer: below version 9 it is neither written nor read.
        return xdr_string2(xdrs, &g->name) && xdr_string2(xdrs, &g->description)
            && xdrStrings(xdrs, &g->memberCount, &g->members)
            && (!xdrPeerHas(xdrs, hdr, 9) || xdr_wub_rusage(xdrs, &g->rusage, hdr));
    });
}

bool_t xdr_wub_service_group_info_reply(XDR *xdrs, wub_service_group_info_reply *r,
                                        struct header *hdr)
{
    return xdrClearedRecord(xdrs, r, wub_clear_srvgrp_info_reply, [&] {
        // Groups are held by value and coded in line. As a group takes at least 12 bytes, a count
        // of 10 needs at least 120 bytes of input.
        return kiv::xdrCountedList<xdr_wub_service_group_info>(xdrs, &r->count, &r->groups, hdr,
                                                               XdrList::Bare, kMinGroup);
    });
}

bool_t xdr_wub_srv_info_reply(XDR *xdrs, wub_srv_info_reply *r)
{
    return xdrClearedRecord(xdrs, r, wub_clear_srv_info_reply,
                            [&] { return xdrStrings(xdrs, &r->count, &r->names); });
}

bool_t xdr_wub_service_group_exec_info(XDR *xdrs, wub_service_group_exec_info *e)
{
    return xdrClearedRecord(xdrs, e, wub_clear_service_group_exec_info, [&] {
        if (!xdr_int(xdrs, &e->count))
            return false;
        // A decoded count is checked against the input before a list is built on it: at 8 bytes
        // per result, a count of 100 needs at least 800 bytes.
        if (xdrs->x_op == XDR_DECODE && e->count > 0 && !kiv::xdrFits(xdrs, e->count, kMinResult))
            return false;
        // The results share the count with the names: a copy, so that a failure there
        // cannot zero the count the names are released by.
        int results = e->count;
        // The count was coded above, so both lists are coded as entries only, first the names and
        // then the codes.
        return kiv::parts::xdrStringEntries(xdrs, &e->count, &e->names)
            && kiv::xdrListEntries<xdr_int>(xdrs, &results, &e->results, nullptr,
                                            XdrList::Bare);
    });
}

bool_t xdr_wub_cleanup_activity_info(XDR *xdrs, wub_cleanup_activity_info *i)
{
    return xdrClearedRecord(xdrs, i, wub_clear_cleanup_activity_info,
                            [&] { return xdrStrings(xdrs, &i->count, &i->containerIds); });
}

int xdrsize_wub_srvgrp_info_reply(const wub_service_group_info *g)
{
    if (g == nullptr)
        return 0;
    // The 4 is the member count. Usage is added whatever the version, so for a peer below 9 the
    // bound is larger than what is sent.
    return xdrsizeString(g->name) + xdrsizeString(g->description) + 4
        + xdrsizeStrings(g->members, g->memberCount) + xdrsize_wub_rusage(&g->rusage);
}

int xdrsize_wub_srvgrps_info_reply(const wub_service_group_info_reply *r)
{
    if (r == nullptr)
        return 0;
    // Starts with the group count, which an empty reply carries too.
    int total = 4;
    if (r->groups != nullptr)
        for (int i = 0; i < r->count; i++)
            total += xdrsize_wub_srvgrp_info_reply(&r->groups[i]);
    return total;
}

int xdrsize_wub_srv_info_reply(const wub_srv_info_reply *r)
{
    return r != nullptr ? 4 + xdrsizeStrings(r->names, r->count) : 0;
}

int xdrsize_cleanup_activity_info(const wub_cleanup_activity_info *i)
{
    return i != nullptr ? 4 + xdrsizeStrings(i->containerIds, i->count) : 0;
}

int xdrsize_wub_service_group_exec_info(const wub_service_group_exec_info *e)
{
    if (e == nullptr)
        return 0;
    // The two lists share one count, hence a single 4. With 3 services the codes add 12 bytes; a
    // negative count adds nothing for them.
    return 4 + xdrsizeStrings(e->names, e->count) + (e->count > 0 ? 4 * e->count : 0);
}

void wub_clear_srvgrp_info(wub_service_group_info *g)
{
    if (g == nullptr)
        return;
    kiv::clearStrings(g, &wub_service_group_info::name, &wub_service_group_info::description);
    clearStringList(&g->memberCount, &g->members);
    // Sets the usage fields to -1, which stands for unknown, and not to 0.
    wub_clear_rusage(&g->rusage);
}

void wub_free_srvgrp_info(wub_service_group_info *g)
{
    freeRecord(g, wub_clear_srvgrp_info);
}

void wub_clear_srvgrp_info_reply(wub_service_group_info_reply *r)
{
    if (r == nullptr)
        return;
    kiv::wub::clearRecords(&r->count, &r->groups, wub_clear_srvgrp_info);
}

void wub_free_srvgrp_info_reply(wub_service_group_info_reply *r)
{
    freeRecord(r, wub_clear_srvgrp_info_reply);
}

void wub_clear_srv_info_reply(wub_srv_info_reply *r)
{
    if (r != nullptr)
        clearStringList(&r->count, &r->names);
}

void wub_free_srv_info_reply(wub_srv_info_reply *r)
{
    freeRecord(r, wub_clear_srv_info_reply);
}

void wub_clear_cleanup_activity_info(wub_cleanup_activity_info *i)
{
    if (i != nullptr)
        clearStringList(&i->count, &i->containerIds);
}

void wub_free_cleanup_activity_info(wub_cleanup_activity_info *i)
{
    freeRecord(i, wub_clear_cleanup_activity_info);
}

void wub_clear_service_group_exec_info(wub_service_group_exec_info *e)
{
    if (e == nullptr)
        return;
    // clearIntList zeroes the count it is given. Passing e->count itself would leave
    // clearStringList with 0 and the names could not be released.
    int results = e->count;
    kiv::wub::clearIntList(&results, &e->results);
    clearStringList(&e->count, &e->names);
}

}  // extern "C"
