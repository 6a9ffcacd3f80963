#pragma once
// Walking the datums of a dataset: typed, length-prefixed records, some nesting others.
// A datum is valid only when its header, its type's header and its whole size lie inside
// the range that holds it; a walk stops at the first invalid one.
#include <cstddef>
#include <cstdint>

#include "Metadata.h"

namespace bl {

struct Datum {
    const uint8_t* p = nullptr;  // the datum header
    size_t size = 0;             // whole datum, header included
    uint16_t entryType = 0;
    uint16_t valueType = 0;
};

// The payload or nested datums begin this many bytes into a datum of that type.
size_t DatumHeaderSize(uint16_t valueType);

}  // namespace bl

// Reads a datum header at p with avail bytes left in its container.
bool get_header_safe(const uint8_t* p, size_t avail, bl::Datum& datum);
// Copies the payload (after the type's header) into a fresh buffer handed to the caller.
bool get_payload_safe(const bl::Datum& datum, uint8_t** buffer, size_t* size);
// Next datum matching entry and value type (-1 matches any) after previous (null: the first).
bool get_next_datum(const bl::DatasetView& dataset, int entryType, int valueType, const bl::Datum* previous,
                    bl::Datum& datum);
bool get_nested_datum(const bl::Datum& parent, bl::Datum& nested);
bool get_nested_datumtype(const bl::Datum& parent, uint16_t valueType, bl::Datum& nested);
bool datum_type_must_be(const bl::Datum& datum, uint16_t valueType);
// Key protectors (entry type 2, value type 8) with protection type in [low, high]; after previous when given.
bool get_vmk_datum_from_range(const bl::DatasetView& dataset, uint16_t low, uint16_t high, const bl::Datum* previous,
                              bl::Datum& datum);
bool has_clear_key(const bl::DatasetView& dataset, bl::Datum& datum);
bool check_match_guid(const uint8_t* a, const uint8_t* b);
bool get_vmk_datum_from_guid(const bl::DatasetView& dataset, const uint8_t guid[16], bl::Datum& datum);
// Protection type (u16 at 34) of a key protector datum.
bool get_vmk_protection(const bl::Datum& vmk, uint16_t& protection);
// Copies the volume description text (UTF-16); bytes is its length. Fails when it does not fit.
bool get_bl_vol_name(const uint8_t* block, size_t length, uint16_t* text, size_t capacity, size_t* bytes);
