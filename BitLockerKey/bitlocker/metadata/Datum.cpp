/*
 * Walks the datums of a metadata block and picks out those wanted by type, protection range or
 * GUID. get_header_safe is the gate: the walks take each datum from it, so its size is known to
 * fit the bytes left and to cover the fixed header of its type. Results point into the caller's
 * block, which must outlive them; get_payload_safe and get_bl_vol_name copy instead.
 */
#include "Datum.h"

#include <cstring>

#include "../BitLockerFormat.h"
#include "LeView.h"
#include "../support/Memory.h"

namespace bl {

// Returns 0 for an unknown value type, which get_payload_safe treats as a failure.
size_t DatumHeaderSize(uint16_t valueType)
{
    return valueType < kDatumValueTypeCount ? datum_types_prop[valueType].headerSize : 0;
}

}  // namespace bl

using bl::Datum;

// Leaves datum empty on failure, so a caller cannot pick up a stale one.
bool get_header_safe(const uint8_t* p, size_t avail, Datum& datum)
{
    datum = {};
    if (!p)
        return false;
    LeView v(p, avail);
    uint16_t size = 0, entry = 0, value = 0;
    if (!v.u16(0, size) || !v.u16(2, entry) || !v.u16(4, value))
        return false;
    if (size < sizeof(_header_safe) || value >= bl::kDatumValueTypeCount)
        return false;
    // The size must fit the bytes left and hold the type's fixed header: a DATUM_AES_CCM of 30
    // bytes is refused, as it needs 36.
    if (size > avail || size < bl::DatumHeaderSize(value))
        return false;
    datum.p = p;
    datum.size = size;
    datum.entryType = entry;
    datum.valueType = value;
    return true;
}

// On success the caller owns the allocated buffer. A datum with nothing after its header, such as
// a 12-byte DATUM_KEY, fails with a null buffer and size 0.
bool get_payload_safe(const Datum& datum, uint8_t** buffer, size_t* size)
{
    if (!buffer || !size)
        return false;
    *buffer = nullptr;
    *size = 0;
    if (!datum.p)
        return false;
    size_t header = bl::DatumHeaderSize(datum.valueType);
    if (header == 0 || datum.size <= header)
        return false;
    *size = datum.size - header;
    *buffer = static_cast<uint8_t*>(xmalloc(*size));
    std::memcpy(*buffer, datum.p + header, *size);
    return true;
}

// Finds the first match after previous, or from the start of the dataset when previous is null or
// empty; -1 matches any type. previous must not be the same object as datum, which is cleared
// before previous is read.
bool get_next_datum(const bl::DatasetView& dataset, int entryType, int valueType, const Datum* previous, Datum& datum)
{
    datum = {};
    if (!dataset.base)
        return false;
    const uint8_t* end = dataset.base + dataset.size;
    const uint8_t* cur = previous && previous->p ? previous->p + previous->size : dataset.base + dataset.headerSize;
    // Each step advances by at least 8 bytes, so the walk ends.
    while (cur < end) {
        Datum d;
        // A malformed datum ends the search, because its size is needed to find the next one.
        if (!get_header_safe(cur, static_cast<size_t>(end - cur), d))
            return false;
        if (entryType == -1 && valueType == -1) {
            datum = d;
            return true;
        }
        if ((entryType == -1 || entryType == d.entryType) && (valueType == -1 || valueType == d.valueType)) {
            datum = d;
            return true;
        }
        cur += d.size;
    }
    return false;
}

bool get_nested_datum(const Datum& parent, Datum& nested)
{
    nested = {};
    if (!parent.p || parent.valueType >= bl::kDatumValueTypeCount || !bl::datum_types_prop[parent.valueType].nests)
        return false;
    size_t header = bl::DatumHeaderSize(parent.valueType);
    if (parent.size <= header)
        return false;
    // The available length is the parent's remaining bytes, so a nested datum cannot reach past
    // its parent.
    return get_header_safe(parent.p + header, parent.size - header, nested);
}

// Searches the direct children only, not the datums nested inside them.
bool get_nested_datumtype(const Datum& parent, uint16_t valueType, Datum& nested)
{
    nested = {};
    Datum cur;
    if (!get_nested_datum(parent, cur))
        return false;
    const uint8_t* end = parent.p + parent.size;
    while (true) {
        if (cur.valueType == valueType) {
            nested = cur;
            return true;
        }
        const uint8_t* next = cur.p + cur.size;
        if (next >= end)
            return false;
        if (!get_header_safe(next, static_cast<size_t>(end - next), cur))
            return false;
    }
}

bool datum_type_must_be(const Datum& datum, uint16_t valueType) { return datum.p && datum.valueType == valueType; }

// The read at offset 34 fits, since a parsed VMK datum has at least 36 bytes.
bool get_vmk_protection(const Datum& vmk, uint16_t& protection)
{
    if (!datum_type_must_be(vmk, bl::DATUM_VMK))
        return false;
    return LeView(vmk.p, vmk.size).u16(offsetof(_datum_vmk, protection), protection);
}

// Both bounds are inclusive. Passing the last result as previous continues the search after it.
bool get_vmk_datum_from_range(const bl::DatasetView& dataset, uint16_t low, uint16_t high, const Datum* previous,
                              Datum& datum)
{
    Datum cur;
    const Datum* prev = previous;
    while (get_next_datum(dataset, bl::TYPE_VMK, bl::DATUM_VMK, prev, cur)) {
        uint16_t protection = 0;
        if (get_vmk_protection(cur, protection) && protection >= low && protection <= high) {
            datum = cur;
            return true;
        }
        // datum holds the position between rounds, because cur is cleared by the next search; it
        // is emptied if nothing matches.
        datum = cur;
        prev = &datum;
    }
    datum = {};
    return false;
}

bool has_clear_key(const bl::DatasetView& dataset, Datum& datum)
{
    return get_vmk_datum_from_range(dataset, bl::kProtectionClearKeyLow, bl::kProtectionClearKeyHigh, nullptr, datum);
}

bool check_match_guid(const uint8_t* a, const uint8_t* b) { return a && b && std::memcmp(a, b, 16) == 0; }

bool get_vmk_datum_from_guid(const bl::DatasetView& dataset, const uint8_t guid[16], Datum& datum)
{
    Datum cur;
    Datum prev;
    const Datum* p = nullptr;
    while (get_next_datum(dataset, bl::TYPE_VMK, bl::DATUM_VMK, p, cur)) {
        // The GUID lies within the 36-byte fixed header that parsing has already required, so
        // comparing 16 bytes stays inside the datum.
        if (check_match_guid(cur.p + offsetof(_datum_vmk, guid), guid)) {
            datum = cur;
            return true;
        }
        // Copied out because the next search clears cur before it reads the previous datum.
        prev = cur;
        p = &prev;
    }
    datum = {};
    return false;
}

bool get_bl_vol_name(const uint8_t* block, size_t length, uint16_t* text, size_t capacity, size_t* bytes)
{
    if (!text || !bytes || capacity == 0)
        return false;
    *bytes = 0;
    bl::DatasetView dataset;
    if (!is_metadata_valid(block, length) || !get_dataset(block, length, dataset))
        return false;
    Datum d;
    if (!get_next_datum(dataset, bl::TYPE_DESCRIPTION, bl::DATUM_UNICODE, nullptr, d))
        return false;
    size_t header = bl::DatumHeaderSize(d.valueType);
    // Cannot underflow, since parsing refuses a datum smaller than its header.
    size_t payload = d.size - header;
    // Equality is refused to leave room for a terminator: with a capacity of 4 units, 6 bytes fit
    // and 8 do not.
    if (payload >= capacity * sizeof(uint16_t))
        return false;
    // Zeroing the whole buffer first supplies that terminator, which the reported byte count
    // leaves out.
    std::memset(text, 0, capacity * sizeof(uint16_t));
    std::memcpy(text, d.p + header, payload);
    *bytes = payload;
    return true;
}
