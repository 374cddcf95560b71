// Builders and checks shared by the tests of the multi-dimensional records and the
// resource-plan records.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "tests/wire/decode_check.h"
#include "tests/wire/records_support.h"
#include "wire/libxdr.h"
#include "wire/md.h"
#include "wire/md_alloc.h"
#include "wire/md_linger.h"

namespace mdtest {

// The record-test vocabulary every multi-dimensional test uses.
using kivtest::Bytes;
using kivtest::decodeBody;
using kivtest::dup;
using kivtest::encodeBody;
using kivtest::expectRoundTrip;
using kivtest::fixture;
using kivtest::hex;
using kivtest::hexOf;
using kivtest::peerHeader;
using kivtest::release;

// Zeroed memory means null pointers and zero counts, so a builder sets only what it needs. It
// comes from calloc because the records are released with free, and no constructor runs, so T has
// to be a plain struct.
template <class T>
T *make()
{
    return static_cast<T *>(std::calloc(1, sizeof(T)));
}

// Builds the pointer array of a record's list. The array takes over the items, but the caller sets
// the matching count itself, and the two must agree.
template <class T>
T **slots(std::initializer_list<T *> items)
{
    // An empty list still gets one slot, so the array is never requested with size zero.
    T **a = static_cast<T **>(std::calloc(items.size() > 0 ? items.size() : 1, sizeof(T *)));
    size_t i = 0;
    for (T *p : items)
        a[i++] = p;
    return a;
}

// The type tag and the union member have to match, since the tag decides which member is read. A
// double of 1.0 goes out as 3ff00000 00000000 after its type word.
inline kiv_value *doubleValue(double d)
{
    kiv_value *v = make<kiv_value>();
    v->type = DAK_VALUE_DOUBLE;
    v->value.d = d;
    return v;
}

inline kiv_value *intValue(int i)
{
    kiv_value *v = make<kiv_value>();
    v->type = DAK_VALUE_INT;
    v->value.i = i;
    return v;
}

// The text is copied, so the value owns it and a literal can be passed.
inline kiv_value *stringValue(const char *s)
{
    kiv_value *v = make<kiv_value>();
    v->type = DAK_VALUE_STRING;
    v->value.str = dup(s);
    return v;
}

// The unit owns one heap value per number. unitOf({1.0, 512.0}) has valueCount 2, and the spare
// slot keeps the array non-empty even without values.
inline kiv_unit_md *unitOf(std::initializer_list<double> values)
{
    kiv_unit_md *u = make<kiv_unit_md>();
    u->valueCount = static_cast<int>(values.size());
    u->values = static_cast<kiv_value **>(std::calloc(values.size() + 1, sizeof(kiv_value *)));
    int i = 0;
    for (double d : values)
        u->values[i++] = doubleValue(d);
    return u;
}

// Consumes value, which must not be null or used again afterwards.
inline kiv_attribute_md *attribute(const char *name, kiv_value *value)
{
    kiv_attribute_md *a = make<kiv_attribute_md>();
    a->name = dup(name);
    // A shallow copy: a string inside now belongs to the attribute, so only the outer shell is
    // freed next. Releasing the value in full would leave the attribute with a dangling pointer.
    a->value = *value;
    std::free(value);
    return a;
}

// Count and array come from the same list, so they cannot disagree. The attributes then belong to
// the result.
inline kiv_hostattr_md *hostAttrs(std::initializer_list<kiv_attribute_md *> attrs)
{
    kiv_hostattr_md *h = make<kiv_hostattr_md>();
    h->attributeCount = static_cast<int>(attrs.size());
    h->attributes = slots(attrs);
    return h;
}

inline kiv_reqattr_md *reqAttrs(std::initializer_list<kiv_attribute_md *> attrs)
{
    kiv_reqattr_md *r = make<kiv_reqattr_md>();
    r->attributeCount = static_cast<int>(attrs.size());
    r->attributes = slots(attrs);
    return r;
}

// The two tag texts live in a nested record with its own allocation. With one-letter texts the tag
// takes 32 bytes on the wire: length, number and three texts of 8 bytes each.
inline kiv_linger_tag_md *lingerTag(int number, const char *text, const char *t1, const char *t2)
{
    kiv_linger_tag_md *t = make<kiv_linger_tag_md>();
    t->number1 = number;
    t->text1 = dup(text);
    t->tag = make<dak_lingertag>();
    t->tag->tag1 = dup(t1);
    t->tag->tag2 = dup(t2);
    return t;
}

// A share-by-use table built by hand: rows of (threshold, secondBefore, firstBefore).
inline kiv_alloc_share_by_use_table *shareTable(int firstTotal, int secondTotal,
                                                std::initializer_list<kiv_share_by_use_entry> rows)
{
    auto *t = make<kiv_alloc_share_by_use_table>();
    t->entryCount = static_cast<int>(rows.size());
    t->firstTotal = firstTotal;
    t->secondTotal = secondTotal;
    t->entries = static_cast<kiv_share_by_use_entry **>(
        std::calloc(rows.size() + 1, sizeof(kiv_share_by_use_entry *)));
    int i = 0;
    // Each row gets its own allocation, because the table holds pointers and the rows of the
    // initializer list end with the call.
    for (const kiv_share_by_use_entry &r : rows) {
        t->entries[i] = make<kiv_share_by_use_entry>();
        *t->entries[i++] = r;
    }
    return t;
}

// A demand as the controller builds one: name, maxUnits, requirement and a unit.
inline kiv_alloc_sub_demand_md *demand(const char *name, int maxUnits, const char *resreq,
                                       kiv_unit_md *unit)
{
    kiv_alloc_sub_demand_md *d = make<kiv_alloc_sub_demand_md>();
    d->name = dup(name);
    d->maxUnits = maxUnits;
    // May be given as null, as allocRequest does. The unit is taken over, not copied.
    d->resourceRequirement = dup(resreq);
    d->unit = unit;
    return d;
}

// A demand with every list filled.
inline kiv_alloc_sub_demand_md *fullDemand()
{
    kiv_alloc_sub_demand_md *d = demand("svc1", 4, "select(ncpus>1)", unitOf({1.0, 512.0}));
    // The numbers differ from one another, so two fields that change places also change the
    // encoding.
    d->number1 = 1;
    d->number2 = 2;
    d->number3 = 3;
    d->number4 = 4;
    auto *h = make<kiv_alloc_prefer_host_md>();
    h->hostName = dup("hostA");
    h->number = 7;
    d->preferHostCount = 1;
    d->preferHosts = slots({h});
    d->lingerTagCount = 1;
    d->lingerTags = slots({lingerTag(9, "lt", "tagA", "tagB")});
    // The orders differ: the totals are given first then second, the rows second then first. The
    // last row thus has 1 second and 3 first before it, against totals of 2 and 4.
    d->shareByUseTable = shareTable(4, 2, {{6, 0, 0}, {4, 1, 3}});
    d->number5 = 5;
    d->number6 = 6;
    d->textCount = 2;
    d->texts = kivtest::dupArray({"x", "yz"});
    return d;
}

// Takes over the unit. The remaining texts, the list and the linger group stay null until a caller
// such as fullDecision fills them.
inline kiv_decision_md *decision(const char *id, const char *alloc, const char *host,
                                 kiv_unit_md *unit)
{
    kiv_decision_md *d = make<kiv_decision_md>();
    d->decisionId = dup(id);
    d->allocId = dup(alloc);
    d->hostName = dup(host);
    d->unit = unit;
    return d;
}

// The number is stored as given, marker bit included. A group built with the top bit set survives
// free_kiv_linger_md until the caller clears it.
inline kiv_linger_md *lingerGroup(int number, const char *text1)
{
    kiv_linger_md *g = make<kiv_linger_md>();
    g->number1 = number;
    g->text1 = dup(text1);
    return g;
}

// A decision with every field, texts and a lingering group.
inline kiv_decision_md *fullDecision(const char *id, const char *host)
{
    // The allocation is a1 whatever the caller builds around it, so a decision placed in another
    // allocation or reclaim still names a1.
    kiv_decision_md *d = decision(id, "a1", host, unitOf({2.0, 1024.0}));
    d->text1 = dup("t1");
    d->number1 = 11;
    d->text2 = dup("t2");
    d->text3 = dup("t3");
    d->textCount = 2;
    d->texts = kivtest::dupArray({"e1", "e2"});
    d->number2 = 12;
    d->number3 = 13;
    d->linger = lingerGroup(3, "g");
    d->linger->tagCount = 1;
    d->linger->tags = slots({lingerTag(1, "t", "a", "b")});
    d->linger->unit = unitOf({1.0});
    return d;
}

// Takes over the decisions. Host attributes are left empty, and a test that wants them adds the
// list and its count.
inline kiv_allocreply_md *allocReply(const char *allocId,
                                     std::initializer_list<kiv_decision_md *> decisions)
{
    kiv_allocreply_md *r = make<kiv_allocreply_md>();
    r->allocId = dup(allocId);
    r->clientName = dup("kivsc");
    r->decisionCount = static_cast<int>(decisions.size());
    r->decisions = slots(decisions);
    return r;
}

inline kiv_allocreq_md *allocRequest(const char *name)
{
    kiv_allocreq_md *r = make<kiv_allocreq_md>();
    r->name = dup(name);
    r->consumer = dup("/c");
    r->resourcePlanName = dup("rp");
    r->flags = KIV_ALLOC_SERVICE;
    r->maxUnitsPerHost = -1;
    r->subDemandCount = 1;
    // The demand's unit has one value per dimension name below: 1 for ncpus and 2048 for mem.
    // Changing one list means changing the other.
    r->subDemands = slots({demand(name, 3, nullptr, unitOf({1.0, 2048.0}))});
    r->dimensionCount = 2;
    r->dimensionNames = kivtest::dupArray({"ncpus", "mem"});
    return r;
}

// Takes over both the request and the decisions. The request may be null, as in an allocation
// rebuilt for reconnection.
inline kiv_allocation_md *allocation(const char *allocId, kiv_allocreq_md *request,
                                     std::initializer_list<kiv_decision_md *> decisions)
{
    kiv_allocation_md *a = make<kiv_allocation_md>();
    a->allocId = dup(allocId);
    a->request = request;
    a->decisionCount = static_cast<int>(decisions.size());
    a->decisions = slots(decisions);
    a->text1 = dup("x1");
    a->text2 = dup("x2");
    return a;
}

inline kiv_reclaim_md *reclaim(const char *text, std::initializer_list<kiv_decision_md *> decisions)
{
    kiv_reclaim_md *r = make<kiv_reclaim_md>();
    r->text1 = dup(text);
    r->number1 = 2;
    r->decisionCount = static_cast<int>(decisions.size());
    r->decisions = slots(decisions);
    return r;
}

// A whole message (header and body) encoded through xdr_encodemsg.
template <auto Codec>
Bytes encodeMessage(int operation, kiv::XdrRecordOf<Codec> *body)
{
    // The buffer holds 65536 bytes. A larger message fails to encode, which fails the expectation
    // and returns no bytes.
    Bytes buf(1 << 16);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(buf.data()), static_cast<u_int>(buf.size()),
                  XDR_ENCODE);
    header hdr{};
    hdr.operation = operation;
    bool ok = xdr_encodemsg(&x, body, &hdr, &kiv::xdrProc<Codec>);
    // Read before the stream is destroyed. It is the number of bytes written, header included, and
    // the buffer is cut to it.
    u_int n = xdr_getpos(&x);
    xdr_destroy(&x);
    EXPECT_TRUE(ok);
    buf.resize(ok ? n : 0);
    return buf;
}

// The body of a message: what follows the 28 header bytes.
inline Bytes bodyOf(const Bytes &message)
{
    // A message shorter than the header gives an empty body instead of an iterator past the end.
    // One of 40 bytes gives the last 12.
    return message.size() < DAK_HEADER_LEN ? Bytes{}
                                           : Bytes(message.begin() + DAK_HEADER_LEN, message.end());
}

// The encoding of rec at a peer version fits its size bound.
template <auto Codec, class Size>
void expectBound(kiv::XdrRecordOf<Codec> *rec, Size size, int version = DAK_PROTOCOL_VERSION)
{
    // The size may exceed the encoding but not fall below it, since a buffer of that size has to
    // hold the record.
    Bytes b = kivtest::encodeBody<Codec>(rec, kivtest::peerHeader(version));
    EXPECT_GE(static_cast<size_t>(size), b.size()) << "version " << version;
}

// Round trip at each version, then the hostile-input check on each encoding.
template <auto Codec>
void roundTripsAndHostile(kiv::XdrRecordOf<Codec> *rec, std::initializer_list<int> versions,
                          kivtest::HostileCheck check = {})
{
    // The check is a copy, so setting its header per version does not reach the caller. Its
    // offsets stay the same for every version, so they have to be valid in each encoding.
    for (int v : versions) {
        SCOPED_TRACE("peer version " + std::to_string(v));
        Bytes b = kivtest::expectRoundTrip<Codec>(rec, v);
        check.hdr = kivtest::peerHeader(v);
        kivtest::checkHostileDecodes<Codec>(b, check);
    }
}

// A codec whose free direction also frees the record, as the holder of a record
// whose codec leaves it allocated does.
template <auto Codec>
bool_t heldThenFreed(XDR *xdrs, kiv::XdrRecordOf<Codec> *loc, header *hdr)
{
    // The codec goes first, because it needs the record to find the members it releases. Encoding
    // and decoding pass through unchanged.
    bool_t ok = Codec(xdrs, loc, hdr);
    // A null pointer means there is no record left to free. Nulling it afterwards keeps a second
    // free pass from releasing it again.
    if (xdrs->x_op == XDR_FREE && *loc != nullptr) {
        std::free(*loc);
        *loc = nullptr;
    }
    return ok;
}

// Heap bytes in use, to see that a release leaves nothing behind.
inline size_t heapInUse()
{
    // Meant for comparing two readings: whatever is allocated between them must be gone by the
    // second, local buffers included.
    return kivtest::heap::inUse();
}

}  // namespace mdtest
