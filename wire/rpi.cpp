/*
 * Decodes counted arrays of resources and groups into null-terminated arrays, and codes and sizes
 * plug-in lists and two small records. Both array decoders run through decodeArray, which checks
 * the peer's count, gives each entry a zeroed record and has decodeResource or decodeGroup fill
 * it. They return only a pointer, so the cause of a null goes into dak_errno, where 0 stands for
 * an empty list. The two plug-in lists share pluginList in the same way. Arrays handed out belong
 * to the caller and go back through the matching free function.
 */
#include "wire/rpi.h"

#include "foundation/liberr.h"
#include "wire/codecparts.h"

using kiv::xdrsizeString;
using kiv::freeString;

namespace {

// Smallest wire forms, which bound a peer's counts: a resource is three empty
// strings, a number, a time and an attribute count; an attribute an empty name, a
// type and the smallest value; a group two empty strings and a string count.
constexpr u_int kMinResourceBytes = 28;
// 4 bytes for the empty name, 4 for the type and 4 for the value, whose shortest form is an empty
// string; a double takes 8.
constexpr u_int kMinAttributeBytes = 12;
constexpr u_int kMinGroupBytes = 12;

// Outcome of the two array decoders, as library error numbers.
constexpr int kOk = -1;
// This and the next value can end up in dak_errno. kOk never does: a successful decode leaves
// dak_errno as it was.
constexpr int kNoMemory = 2;
constexpr int kUndecodable = 3;

// One slot more than count, zeroed, so the array ends in null however far it gets filled: a count
// of 3 gives 4 slots. The cast comes before the addition so that the largest int cannot overflow.
// Even a count of 0 asks for one slot, so null here means no memory.
template <class T>
T **newPointerArray(int count)
{
    return static_cast<T **>(std::calloc(static_cast<size_t>(count) + 1, sizeof(T *)));
}

// Every type other than the two numeric ones counts as a string. This must match the choice in
// decodeAttribute, or freeAttribute would treat a number as a pointer or leak a string.
bool isStringAttribute(int type)
{
    return type != KIV_RPI_ATTR_INT64 && type != KIV_RPI_ATTR_DOUBLE;
}

void freeAttribute(kiv_rpiattribute *a)
{
    freeString(&a->name);
    if (isStringAttribute(a->type))
        freeString(&a->value.str);
    std::free(a);
}

// With upToNull the attributes are found by the terminator alone, which a half-decoded resource
// needs: its attributeCount is still 0 although some attributes exist. Without it the count limits
// the walk too, and a null entry still ends it. The record itself is freed as well, so r is gone
// afterwards.
void freeResource(kiv_rpiresource *r, bool upToNull)
{
    if (r->attributes != nullptr) {
        for (int i = 0; (upToNull || i < r->attributeCount) && r->attributes[i] != nullptr; i++)
            freeAttribute(r->attributes[i]);
        std::free(r->attributes);
        r->attributes = nullptr;
    }
    r->attributeCount = 0;
    freeString(&r->resourceName);
    freeString(&r->resourceType);
    freeString(&r->text3);
    std::free(r);
}

// A count read from the peer: negative or larger than the stream can hold is a
// decode failure.
int readCount(XDR *xdrs, int *count, u_int minEntryBytes)
{
    // The tests run in this order so that a negative count never reaches the fit test. A count of
    // 0 passes; what it means is left to the caller.
    if (!xdr_int(xdrs, count) || *count < 0 || !kiv::xdrFits(xdrs, *count, minEntryBytes))
        return kUndecodable;
    return kOk;
}

// The type read from the peer decides how the value is read, and an unknown type is read as a
// string. If the type or value cannot be read, the zeroed record still holds nothing that
// freeAttribute could mistake for a string.
int decodeAttribute(XDR *xdrs, kiv_rpiattribute *a)
{
    if (!xdr_string2(xdrs, &a->name) || !xdr_int(xdrs, &a->type))
        return kUndecodable;
    bool ok = a->type == KIV_RPI_ATTR_INT64    ? xdr_dak_longint(xdrs, &a->value.i64)
              : a->type == KIV_RPI_ATTR_DOUBLE ? xdr_double(xdrs, &a->value.d)
                                               : xdr_string2(xdrs, &a->value.str);
    return ok ? kOk : kUndecodable;
}

int decodeResource(XDR *xdrs, kiv_rpiresource *r)
{
    if (!xdr_string2(xdrs, &r->resourceName) || !xdr_string2(xdrs, &r->resourceType)
        || !xdr_string2(xdrs, &r->text3) || !xdr_int(xdrs, &r->number1)
        || !xdr_dak_time_t(xdrs, &r->time1))
        return kUndecodable;
    int count = 0;
    if (int e = readCount(xdrs, &count, kMinAttributeBytes); e != kOk)
        return e;
    // Allocated even for a count of 0, so a decoded resource has a non-null, terminated attribute
    // array.
    r->attributes = newPointerArray<kiv_rpiattribute>(count);
    if (r->attributes == nullptr)
        return kNoMemory;
    for (int i = 0; i < count; i++) {
        auto *a = static_cast<kiv_rpiattribute *>(std::calloc(1, sizeof(kiv_rpiattribute)));
        if (a == nullptr)
            return kNoMemory;
        // Stored before it is decoded, so that a failure inside decodeAttribute leaves it where
        // freeResource finds it.
        r->attributes[i] = a;
        if (int e = decodeAttribute(xdrs, a); e != kOk)
            return e;
    }
    // Set only once all attributes are in. If the third of five fails, the count stays 0 while
    // three records are in the array, which is why the decoder's cleanup passes upToNull.
    r->attributeCount = count;
    return kOk;
}

// Releases just the name, text3 and the strings, the pointers that decodeGroup fills, and relies
// on the null after the last string. A group with other fields or an unterminated string array
// must not come here.
void freeGroup(kiv_rpi_group *g)
{
    freeString(&g->name);
    freeString(&g->text3);
    if (g->strings != nullptr) {
        for (int i = 0; g->strings[i] != nullptr; i++)
            freeString(&g->strings[i]);
        std::free(g->strings);
    }
    std::free(g);
}

int decodeGroup(XDR *xdrs, kiv_rpi_group *g)
{
    if (!xdr_string2(xdrs, &g->name) || !xdr_string2(xdrs, &g->text3))
        return kUndecodable;
    int count = 0;
    // An empty string takes 4 bytes, the least a list entry can need.
    if (int e = readCount(xdrs, &count, 4); e != kOk)
        return e;
    g->strings = newPointerArray<char>(count);
    if (g->strings == nullptr)
        return kNoMemory;
    // May be set before the strings are read, since freeGroup goes by the terminator and not by
    // this count.
    g->stringCount = count;
    for (int i = 0; i < count; i++)
        if (!xdr_string2(xdrs, &g->strings[i]))
            return kUndecodable;
    return kOk;
}

// Both array decoders: the count (0 gives null with error 0), a null-terminated
// outer array, then each record decoded into a zeroed record stored before it is
// read, so that a failure releases exactly what exists.
template <class T, class Decode, class Release>
T **decodeArray(XDR *xdrs, u_int minEntryBytes, int noRecordError, Decode decode,
                Release release)
{
    int count = 0;
    if (int e = readCount(xdrs, &count, minEntryBytes); e != kOk) {
        dak_errno = e;
        return nullptr;
    }
    // An empty list and a failure both return null; only dak_errno tells them apart.
    if (count == 0) {
        dak_errno = 0;
        return nullptr;
    }
    T **array = newPointerArray<T>(count);
    if (array == nullptr) {
        dak_errno = kNoMemory;
        return nullptr;
    }
    // On success dak_errno is not touched, so a caller must look at the pointer first and at the
    // error only when it is null.
    int error = kOk;
    for (int i = 0; i < count && error == kOk; i++) {
        array[i] = static_cast<T *>(std::calloc(1, sizeof(T)));
        error = array[i] == nullptr ? noRecordError : decode(xdrs, array[i]);
    }
    if (error == kOk)
        return array;
    // The record that failed is released too, as it was stored first. With five entries and a
    // failure at index 2, entries 0 to 2 are released and the null at index 3 ends the walk; if
    // the allocation at index 2 failed, the walk ends there.
    for (int i = 0; array[i] != nullptr; i++)
        release(array[i]);
    std::free(array);
    dak_errno = error;
    return nullptr;
}

// The plug-in lists: count, then each plug-in bare in a record of its own. A failed
// decode releases the plug-ins decoded so far and leaves the list empty.
template <auto PluginCodec, class L>
bool_t pluginList(XDR *xdrs, L *list, header *hdr)
{
    using P = kiv::XdrRecordOf<PluginCodec>;
    // Entries may be null when a decode stopped early, so each is tested. The codec frees what a
    // plug-in holds, then the record itself goes, since the list owns both.
    auto release = [&](L *l) {
        if (l->plugins != nullptr) {
            for (int i = 0; i < l->pluginCount; i++) {
                if (l->plugins[i] != nullptr) {
                    kiv::xdrFree<PluginCodec>(l->plugins[i], hdr);
                    std::free(l->plugins[i]);
                }
            }
            std::free(l->plugins);
            l->plugins = nullptr;
        }
        l->pluginCount = 0;
    };
    if (xdrs == nullptr)
        return 0;
    return kiv::parts::xdrClearedRecord(xdrs, list, release, [&] {
        if (!xdr_int(xdrs, &list->pluginCount))
            return false;
        if (xdrs->x_op == XDR_ENCODE && list->pluginCount > 0 && list->plugins == nullptr)
            return false;
        // 12 bytes is the three empty strings that either kind of plug-in has at least. On failure
        // the count is reset so that the list does not claim entries it lacks.
        if (xdrs->x_op == XDR_DECODE
            && !kiv::xdrListAlloc(xdrs, list->pluginCount, &list->plugins, 12)) {
            list->pluginCount = 0;
            return false;
        }
        for (int i = 0; i < list->pluginCount; i++) {
            // A reference to the slot, so a new record is in the list before its codec runs and a
            // failure there still gets it released.
            P *&p = list->plugins[i];
            if (xdrs->x_op == XDR_DECODE) {
                p = static_cast<P *>(std::calloc(1, sizeof(P)));
                if (p == nullptr)
                    return false;
            }
            // On encode a null entry fails the whole list, because plug-ins travel bare, with
            // nothing to mark one as absent.
            if (p == nullptr || !PluginCodec(xdrs, p, hdr))
                return false;
        }
        return true;
    });
}

}  // namespace

extern "C" {

// Decodes only; any other operation gives null with error 3. The caller owns the result and
// releases it with kiv_free_rpiresource_array. The cleanup passes upToNull because the resource
// that failed may hold attributes it has not counted yet.
kiv_rpiresource **xdr_rpi_resources(XDR *xdrs, struct header *hdr)
{
    if (xdrs == nullptr || xdrs->x_op != XDR_DECODE) {
        dak_errno = kUndecodable;
        return nullptr;
    }
    return decodeArray<kiv_rpiresource>(xdrs, kMinResourceBytes, kNoMemory, decodeResource,
                                        [](kiv_rpiresource *r) { freeResource(r, true); });
}

// The result is released with kiv_free_rpigroup, which walks to the terminator as the decoder's
// own cleanup does.
kiv_rpi_group **xdr_rpi_groups(XDR *xdrs, struct header *hdr)
{
    if (xdrs == nullptr || xdrs->x_op != XDR_DECODE) {
        dak_errno = kUndecodable;
        return nullptr;
    }
    // A group record that cannot be had reports 3, not 2, as callers expect.
    return decodeArray<kiv_rpi_group>(xdrs, kMinGroupBytes, kUndecodable, decodeGroup,
                                      freeGroup);
}

bool_t xdr_kiv_resplugin(XDR *xdrs, kiv_resplugin *p, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    return kiv::xdrRecord(xdrs, p, [&] {
        return xdr_string2(xdrs, &p->text1) && xdr_string2(xdrs, &p->text2)
            && xdr_string2(xdrs, &p->text3);
    });
}

bool_t xdr_kiv_respluginlist(XDR *xdrs, kiv_respluginlist *list, struct header *hdr)
{
    return pluginList<xdr_kiv_resplugin>(xdrs, list, hdr);
}

// The three strings come first, then the string list together with its count.
bool_t xdr_kiv_schedplugin(XDR *xdrs, kiv_schedplugin *p, struct header *hdr)
{
    if (xdrs == nullptr)
        return 0;
    return kiv::xdrRecord(xdrs, p, [&] {
        return xdr_string2(xdrs, &p->text1) && xdr_string2(xdrs, &p->text2)
            && xdr_string2(xdrs, &p->text3)
            && kiv::parts::xdrStrings(xdrs, &p->listCount, &p->list);
    });
}

bool_t xdr_kiv_schedpluginlist(XDR *xdrs, kiv_schedpluginlist *list, struct header *hdr)
{
    return pluginList<xdr_kiv_schedplugin>(xdrs, list, hdr);
}

// Here the number travels before the text, in rpigrpstate after it; the two are not
// interchangeable on the wire although their sizes are computed alike.
bool_t xdr_rpigrouptree(XDR *xdrs, rpigrouptree *node)
{
    if (xdrs == nullptr)
        return 0;
    return kiv::xdrRecord(xdrs, node, [&] {
        return xdr_int(xdrs, &node->value) && xdr_string2(xdrs, &node->text);
    });
}

bool_t xdr_rpigrpstate(XDR *xdrs, rpigrpstate *state)
{
    if (xdrs == nullptr)
        return 0;
    return kiv::xdrRecord(xdrs, state, [&] {
        return xdr_string2(xdrs, &state->text) && xdr_int(xdrs, &state->value);
    });
}

// Starts from 4 for the count. Null entries add nothing here, but pluginList refuses to encode
// them.
int xdrsize_kiv_respluginlist(const kiv_respluginlist *list)
{
    if (list == nullptr)
        return 0;
    int total = 4;
    if (list->plugins != nullptr)
        for (int i = 0; i < list->pluginCount; i++)
            if (const kiv_resplugin *p = list->plugins[i])
                total += xdrsizeString(p->text1) + xdrsizeString(p->text2)
                    + xdrsizeString(p->text3);
    return total;
}

int xdrsize_kiv_schedpluginlist(const kiv_schedpluginlist *list)
{
    if (list == nullptr)
        return 0;
    int total = 4;
    if (list->plugins != nullptr)
        for (int i = 0; i < list->pluginCount; i++)
            if (const kiv_schedplugin *p = list->plugins[i])
                total += xdrsizeString(p->text1) + xdrsizeString(p->text2)
                    + xdrsizeString(p->text3) + 4 + kiv::xdrsizeStrings(p->list, p->listCount);
    return total;
}

int xdrsize_rpigrouptree(const rpigrouptree *node)
{
    return node != nullptr ? xdrsizeString(node->text) + 4 : 0;
}

int xdrsize_rpigrpstate(const rpigrpstate *state)
{
    return state != nullptr ? xdrsizeString(state->text) + 4 : 0;
}

// Frees one resource and nulls the caller's pointer. Called on a slot of an array, it leaves a
// null there, and kiv_free_rpiresource_array would stop at it. Returns -1 when there was nothing
// to free.
int kiv_free_rpiresource(kiv_rpiresource **resource)
{
    if (resource == nullptr || *resource == nullptr)
        return -1;
    freeResource(*resource, false);
    *resource = nullptr;
    return 0;
}

int kiv_free_rpiresource_array(kiv_rpiresource **resources)
{
    // An array whose first entry is null gives -1 and is not freed. xdr_rpi_resources does not
    // produce one, as it returns null for an empty list.
    if (resources == nullptr || resources[0] == nullptr)
        return -1;
    for (int i = 0; resources[i] != nullptr; i++)
        freeResource(resources[i], true);
    std::free(resources);
    return 0;
}

// Unlike the resource version, returns 0 for null as well, and an array without groups is still
// freed.
int kiv_free_rpigroup(kiv_rpi_group **groups)
{
    if (groups == nullptr)
        return 0;
    for (int i = 0; groups[i] != nullptr; i++)
        freeGroup(groups[i]);
    std::free(groups);
    return 0;
}

}  // extern "C"
