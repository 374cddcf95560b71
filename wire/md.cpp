/*
 * Codes, sizes and releases the protocol's multi-dimensional records: sub-demands with their
 * units, preferred hosts, linger tags and share tables, attribute lists, and plan properties with
 * metrics. The sub-demand codec is the centre and calls most of the smaller codecs in wire order.
 * Each codec also serves as the release routine, through its free direction, and cleans up after a
 * failed decode. The size functions mirror the codecs field by field without seeing a header, so a
 * change to a layout has to be made in both.
 */
#include "wire/md.h"

#include <cstdlib>
#include <cstring>

#include "wire/mdkit.h"

using kiv::XdrList;
using kiv::xdrsizeString;

namespace kiv {

// A null name, an empty one and a single space all count as no plan; two spaces would count as a
// name. The properties codec decides by this whether metrics are on the wire, so changing the test
// changes the format.
bool mdsPlanNameCarriesMetrics(const char *name)
{
    return name != nullptr && name[0] != '\0' && std::strcmp(name, " ") != 0;
}

}  // namespace kiv

namespace {

// The rows of a share-by-use table, three bare ints each. Unlike other lists a count
// of 0 gives an (empty) array and a negative count fails.
bool codeShareRows(XDR *xdrs, kiv_alloc_share_by_use_table *t)
{
    switch (xdrs->x_op) {
    case XDR_FREE:
        // This also runs over a half-decoded table. The array starts zeroed, so rows that were
        // never allocated are null and free ignores them.
        if (t->entries != nullptr) {
            for (int i = 0; i < t->entryCount; i++)
                std::free(t->entries[i]);
            std::free(t->entries);
            t->entries = nullptr;
        }
        t->entryCount = 0;
        return true;
    case XDR_ENCODE:
        if (t->entryCount > 0 && t->entries == nullptr)
            return false;
        break;
    case XDR_DECODE:
        // A row takes 12 bytes, three ints of 4. A count of 1000 is therefore refused unless 12000
        // bytes are left, before anything is allocated.
        if (t->entryCount < 0 || !kiv::xdrFits(xdrs, t->entryCount, 12))
            return false;
        // At least one slot is requested because calloc may return null for zero entries, which
        // the next check would take for a lack of memory.
        t->entries = static_cast<kiv_share_by_use_entry **>(
            std::calloc(t->entryCount > 0 ? t->entryCount : 1, sizeof(kiv_share_by_use_entry *)));
        if (t->entries == nullptr)
            return false;
        break;
    }
    for (int i = 0; i < t->entryCount; i++) {
        // Rows are allocated one by one as they are read. A failure here frees nothing itself: the
        // pointer form that called this function runs it again in the free direction.
        if (xdrs->x_op == XDR_DECODE) {
            t->entries[i] =
                static_cast<kiv_share_by_use_entry *>(std::calloc(1, sizeof(kiv_share_by_use_entry)));
            if (t->entries[i] == nullptr)
                return false;
        }
        kiv_share_by_use_entry *e = t->entries[i];
        // The second value travels before the first, as the totals do in the table's head.
        // Encoding fails on a null row.
        if (e == nullptr || !xdr_int(xdrs, &e->threshold) || !xdr_int(xdrs, &e->secondBefore)
            || !xdr_int(xdrs, &e->firstBefore))
            return false;
    }
    return true;
}

}  // namespace

extern "C" {

bool_t xdr_kiv_value(XDR *xdrs, kiv_value *value)
{
    return xdr_dak_value(xdrs, value);
}

bool_t xdr_kiv_unit_md(XDR *xdrs, kiv_unit_md **unit, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    // The count comes first because decoding needs it to know how many value slots follow.
    return kiv::xdrPointerOrDefault(xdrs, unit, [&](kiv_unit_md *u) {
        return xdr_int(xdrs, &u->valueCount)
            && kiv::xdrRecordSlots<xdr_kiv_value>(xdrs, &u->valueCount, &u->values, hdr);
    });
}

bool_t xdr_kiv_alloc_prefer_host_md(XDR *xdrs, kiv_alloc_prefer_host_md **host,
                                    struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    return kiv::xdrPointer(xdrs, host, [&](kiv_alloc_prefer_host_md *h) {
        return xdr_string2(xdrs, &h->hostName) && xdr_int(xdrs, &h->number);
    });
}

// Because a null table writes nothing, the codec relies on being wrapped in an element, as the
// sub-demand does. The element is then just its length word, 4, and decoding it skips this codec
// and leaves the table null. Without the length word a reader would take the following fields for
// a table.
bool_t xdr_kiv_alloc_share_by_use_table(XDR *xdrs, kiv_alloc_share_by_use_table **table,
                                        struct header *hdr)
{
    if (xdrs == nullptr || table == nullptr)
        return 0;
    // A demand without ratio pairs has no table: nothing is written.
    if (xdrs->x_op == XDR_ENCODE && *table == nullptr)
        return 1;
    return kiv::xdrPointer(xdrs, table, [&](kiv_alloc_share_by_use_table *t) {
        return xdr_int(xdrs, &t->entryCount) && xdr_int(xdrs, &t->secondTotal)
            && xdr_int(xdrs, &t->firstTotal) && codeShareRows(xdrs, t);
    });
}

bool_t xdr_kiv_linger_tag_md(XDR *xdrs, kiv_linger_tag_md **tag, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    // The inner tag has no length word of its own, so it is required on encode, and a field added
    // to it would shift whatever is coded after it.
    return kiv::xdrPointer(xdrs, tag, [&](kiv_linger_tag_md *t) {
        return xdr_int(xdrs, &t->number1) && xdr_string2(xdrs, &t->text1)
            && xdr_dak_lingertag(xdrs, &t->tag, hdr);
    });
}

bool_t xdr_kiv_alloc_sub_demand_md(XDR *xdrs, kiv_alloc_sub_demand_md **demand,
                                   struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    return kiv::xdrPointer(xdrs, demand, [&](kiv_alloc_sub_demand_md *d) {
        // These fields go to every peer version. The unit is coded directly, without an element's
        // length word, unlike the preferred hosts before it.
        bool older = xdr_string2(xdrs, &d->name) && xdr_int(xdrs, &d->maxUnits)
            && xdr_int(xdrs, &d->number1) && xdr_string2(xdrs, &d->resourceRequirement)
            && xdr_int(xdrs, &d->number2) && xdr_int(xdrs, &d->number3)
            && xdr_int(xdrs, &d->number4)
            && kiv::xdrCountedList<xdr_kiv_alloc_prefer_host_md>(
                xdrs, &d->preferHostCount, &d->preferHosts, hdr, XdrList::Elements)
            && xdr_kiv_unit_md(xdrs, &d->unit, hdr);
        if (!older)
            return false;
        // With a version below 11 or no header, encode and decode both stop here, and a decoded
        // record keeps zeros in the later members. The free direction passes the gate, so those
        // members are released whatever the version. If the table fails to decode, textCount is
        // already set while texts is still null; the free pass accepts that and resets the count.
        if (!kiv::xdrPeerHas(xdrs, hdr, 11))
            return true;
        // The text count travels before the table, the texts after it.
        return kiv::xdrCountedList<xdr_kiv_linger_tag_md>(xdrs, &d->lingerTagCount,
                                                          &d->lingerTags, hdr, XdrList::Elements)
            && xdr_int(xdrs, &d->number5) && xdr_int(xdrs, &d->number6)
            && xdr_int(xdrs, &d->textCount)
            && kiv::xdrElement<xdr_kiv_alloc_share_by_use_table>(xdrs, &d->shareByUseTable, hdr)
            && kiv::xdrListEntries<xdr_string2>(xdrs, &d->textCount, &d->texts, hdr,
                                                XdrList::Bare);
    });
}

bool_t xdr_kiv_attribute_md(XDR *xdrs, kiv_attribute_md **attribute, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    return kiv::xdrPointer(xdrs, attribute, [&](kiv_attribute_md *a) {
        return xdr_string2(xdrs, &a->name) && xdr_kiv_value(xdrs, &a->value);
    });
}

bool_t xdr_kiv_reqattr_md(XDR *xdrs, kiv_reqattr_md **attrs, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    return kiv::xdrPointerOrDefault(xdrs, attrs, [&](kiv_reqattr_md *r) {
        return kiv::xdrCountedList<xdr_kiv_attribute_md>(xdrs, &r->attributeCount,
                                                         &r->attributes, hdr, XdrList::Elements);
    });
}

bool_t xdr_kiv_hostattr_md(XDR *xdrs, kiv_hostattr_md **attrs, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    // The wire form is the same as that of xdr_kiv_reqattr_md: a count, then each attribute as an
    // element.
    return kiv::xdrPointerOrDefault(xdrs, attrs, [&](kiv_hostattr_md *r) {
        return kiv::xdrCountedList<xdr_kiv_attribute_md>(xdrs, &r->attributeCount,
                                                         &r->attributes, hdr, XdrList::Elements);
    });
}

bool_t xdr_resource_metric(XDR *xdrs, resource_metric **metric, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    return kiv::xdrPointer(xdrs, metric, [&](resource_metric *m) {
        return xdr_string2(xdrs, &m->metricName) && xdr_double(xdrs, &m->metricValue);
    });
}

bool_t xdr_mds_properties(XDR *xdrs, mds_properties *props, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    // Encoding null sends a record with an empty plan name and count 0, 8 bytes in all. Decoding
    // into null succeeds without reading anything, so the stream does not move past a record that
    // is there. The call below recurses only once, since its argument is not null.
    if (props == nullptr) {
        if (xdrs->x_op != XDR_ENCODE)
            return 1;
        mds_properties empty{};
        return xdr_mds_properties(xdrs, &empty, hdr);
    }
    return kiv::xdrRecord(xdrs, props, [&] {
        if (!xdr_string2(xdrs, &props->resourcePlanName) || !xdr_int(xdrs, &props->metricCount))
            return false;
        // Judged on the values just coded, so both sides agree whether metrics follow.
        bool metrics =
            kiv::mdsPlanNameCarriesMetrics(props->resourcePlanName) && props->metricCount != 0;
        // When metrics are left out, the count stays as it was sent. A record with an empty name
        // and count 3 decodes to metricCount 3 and a null array, so readers must test the array
        // too.
        if (!kiv::xdrWhen(xdrs, metrics))
            return true;
        // The cast keeps all returns of the lambda of type bool; bool_t is an integer type, and
        // mixed types would not compile.
        return static_cast<bool>(kiv::xdrListEntries<xdr_resource_metric>(
            xdrs, &props->metricCount, &props->metrics, hdr, XdrList::Elements));
    });
}

int xdrsize_kiv_value(const kiv_value *value)
{
    return xdrsize_dak_value(value);
}

int xdrsize_kiv_unit_md(const kiv_unit_md *unit)
{
    if (unit == nullptr)
        return 4;  // sent as an empty unit
    return 4 + kiv::xdrsizeElements(unit->values, unit->valueCount, xdrsize_kiv_value);
}

int xdrsize_kiv_alloc_prefer_host_md(const kiv_alloc_prefer_host_md *host)
{
    if (host == nullptr)
        return 0;
    return xdrsizeString(host->hostName) + 4;
}

int xdrsize_kiv_alloc_share_by_use_table(const kiv_alloc_share_by_use_table *table)
{
    if (table == nullptr)
        return 0;
    // The head is three ints and so is each row, so two rows give 12 + 24 = 36. A negative count
    // adds nothing.
    return 12 + 12 * (table->entryCount > 0 ? table->entryCount : 0);
}

int xdrsize_kiv_linger_tag_md(const kiv_linger_tag_md *tag)
{
    if (tag == nullptr)
        return 0;
    return 4 + xdrsizeString(tag->text1) + xdrsize_dak_lingertag(tag->tag);
}

int xdrsize_kiv_alloc_sub_demand_md(const kiv_alloc_sub_demand_md *demand)
{
    if (demand == nullptr)
        return 0;
    const kiv_alloc_sub_demand_md *d = demand;
    // The 40 is ten ints: maxUnits, number1 to number6 and the counts of preferred hosts, linger
    // tags and texts. The 4 after the table's size is its length word, which is sent even when the
    // table is null. Fields gated on version 11 are always counted, so the result is higher than
    // needed for an older peer.
    return xdrsizeString(d->name) + xdrsizeString(d->resourceRequirement) + 40
        + kiv::xdrsizeElements(d->preferHosts, d->preferHostCount,
                               xdrsize_kiv_alloc_prefer_host_md)
        + xdrsize_kiv_unit_md(d->unit) + 4
        + kiv::xdrsizeElements(d->lingerTags, d->lingerTagCount, xdrsize_kiv_linger_tag_md)
        + xdrsize_kiv_alloc_share_by_use_table(d->shareByUseTable) + 4
        + kiv::xdrsizeStrings(d->texts, d->textCount);
}

int xdrsize_kiv_attribute(const kiv_attribute_md *attribute)
{
    if (attribute == nullptr)
        return 0;
    return xdrsizeString(attribute->name) + xdrsize_kiv_value(&attribute->value);
}

int xdrsize_kiv_reqattr_md(const kiv_reqattr_md *attrs)
{
    if (attrs == nullptr)
        return 16;
    return 4 + kiv::xdrsizeElements(attrs->attributes, attrs->attributeCount, xdrsize_kiv_attribute);
}

int xdrsize_kiv_hostattr_md(const kiv_hostattr_md *attrs)
{
    if (attrs == nullptr)
        return 4;  // sent as an empty list
    return 4 + kiv::xdrsizeElements(attrs->attributes, attrs->attributeCount, xdrsize_kiv_attribute);
}

int xdrsize_resource_metric(const resource_metric *metric)
{
    if (metric == nullptr)
        return 0;
    return xdrsizeString(metric->metricName) + 8;
}

int xdrsize_mds_properties(const mds_properties *props)
{
    if (props == nullptr)
        return xdrsizeString(nullptr) + 4;  // sent as an empty plan name and count 0
    // Metrics are counted even if the plan name keeps them off the wire, so the result can exceed
    // what is sent.
    return xdrsizeString(props->resourcePlanName) + 4
        + kiv::xdrsizeElements(props->metrics, props->metricCount, xdrsize_resource_metric);
}

kiv_value *kiv_free_kiv_value(kiv_value *value)
{
    // The record-form codec releases only what the value owns, so the value itself is freed
    // separately. It must be a heap block of its own, not one embedded in an attribute. The null
    // result lets a caller clear its pointer by assignment.
    if (value != nullptr) {
        kiv::releaseMembers<xdr_kiv_value>(value);
        std::free(value);
    }
    return nullptr;
}

kiv_unit_md *kiv_free_kiv_unit(kiv_unit_md *unit)
{
    kiv::releasePointer<xdr_kiv_unit_md>(unit);
    return nullptr;
}

kiv_alloc_share_by_use_table **freeShareUseTable(kiv_alloc_share_by_use_table **table)
{
    // Taking the pointer's address lets the codec null the caller's table pointer, so a second
    // call does nothing. The result is the location passed in, not null as in the neighbouring
    // functions.
    if (table != nullptr && *table != nullptr) {
        header hdr = kiv::freshHeader();
        kiv::xdrFree<xdr_kiv_alloc_share_by_use_table>(table, &hdr);
    }
    return table;
}

kiv_alloc_sub_demand_md *kiv_free_subdemand_md(kiv_alloc_sub_demand_md *demand)
{
    if (demand == nullptr)
        return nullptr;
    // The codec leaves the ratio pairs to whoever filled them; this function is that
    // owner's release.
    if (demand->subRatios != nullptr) {
        // The pairs have to go before the codec runs, because releasing the demand frees the
        // record that points to them.
        for (int i = 0; i < demand->subRatioCount; i++)
            std::free(demand->subRatios[i]);
        std::free(demand->subRatios);
        demand->subRatios = nullptr;
    }
    demand->subRatioCount = 0;
    kiv::releasePointer<xdr_kiv_alloc_sub_demand_md>(demand);
    return nullptr;
}

kiv_alloc_sub_demand_md **kiv_free_subdemand_array_md(kiv_alloc_sub_demand_md **demands, int n)
{
    if (demands == nullptr)
        return nullptr;
    // Null entries are accepted, and n must not exceed the array's length.
    for (int i = 0; i < n; i++)
        kiv_free_subdemand_md(demands[i]);
    std::free(demands);
    return nullptr;
}

kiv_hostattr_md **kiv_free_hostattr_array(kiv_hostattr_md **lists, int n, int withMembers)
{
    if (lists == nullptr || n <= 0)
        return nullptr;
    for (int i = 0; i < n; i++) {
        kiv_hostattr_md *list = lists[i];
        if (list == nullptr)
            continue;
        if (list->attributes != nullptr) {
            for (int j = 0; j < list->attributeCount; j++) {
                kiv_attribute_md *a = list->attributes[j];
                if (a == nullptr)
                    continue;
                // With withMembers 0 the names and value contents survive, so something else must
                // still own them; only the attribute records, arrays and lists are freed. This
                // choice is why the loop works by hand: the list codec would release the members
                // every time.
                if (withMembers) {
                    std::free(a->name);
                    // The value is embedded in the attribute, so only its contents are released
                    // here; its storage goes with the attribute below.
                    kiv::releaseMembers<xdr_kiv_value>(&a->value);
                }
                std::free(a);
            }
            std::free(list->attributes);
        }
        std::free(list);
    }
    std::free(lists);
    return nullptr;
}

}  // extern "C"
