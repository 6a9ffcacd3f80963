/*
 * Converts multi-sector records between their disk and memory forms through the update sequence
 * array. FixupRecord and GenerateFixup are inverse passes over that array, and both let
 * CheckUpdateSequence prove its bounds first. GenerateFixup stamps whatever number the array
 * holds, so AdvanceUpdateSequence must run before it when a write is to carry a new number.
 * AdvanceUpdateSequence does no bounds check of its own.
 */
#include "Library/Record.h"

#include "LeView.h"

bool CRecord::CheckUpdateSequence(const _RECORD_HEADER* image, int size)
{
    if (!image || size < kUpdateStride || size % kUpdateStride)
        return false;
    LeView v(image, static_cast<size_t>(size));
    uint16_t off = v.u16(offsetof(_RECORD_HEADER, UsaOffset)), count = v.u16(offsetof(_RECORD_HEADER, UsaCount));
    // One word for the sequence number plus one per stride: a 1024-byte record needs a count of 3.
    if (count != size / kUpdateStride + 1)
        return false;
    // The array must lie inside the first stride, before the stride's last word.
    return off >= 8 && static_cast<size_t>(off) + 2u * count <= static_cast<size_t>(kUpdateStride) - 2;
}

int CRecord::FixupRecord(_RECORD_HEADER* image, int size)
{
    if (!CheckUpdateSequence(image, size))
        return 0;
    uint8_t* p = reinterpret_cast<uint8_t*>(image);
    uint16_t off = GetLe16(p + 4), count = GetLe16(p + 6);
    uint16_t usn = GetLe16(p + off);
    for (int i = 1; i < count; ++i) {
        uint8_t* last = p + i * kUpdateStride - 2;
        if (GetLe16(last) != usn)
            return 0;
        PutLe16(last, GetLe16(p + off + 2 * i));
    }
    return 1;
}

int CRecord::GenerateFixup(_RECORD_HEADER* image, int size)
{
    if (!CheckUpdateSequence(image, size))
        return 0;
    uint8_t* p = reinterpret_cast<uint8_t*>(image);
    uint16_t off = GetLe16(p + 4), count = GetLe16(p + 6);
    uint16_t usn = GetLe16(p + off);
    for (int i = 1; i < count; ++i) {
        uint8_t* last = p + i * kUpdateStride - 2;
        // The original word must be saved before the sequence number replaces it.
        PutLe16(p + off + 2 * i, GetLe16(last));
        PutLe16(last, usn);
    }
    return 1;
}

void CRecord::AdvanceUpdateSequence(_RECORD_HEADER* image)
{
    uint8_t* p = reinterpret_cast<uint8_t*>(image);
    uint16_t off = GetLe16(p + 4);
    uint16_t usn = static_cast<uint16_t>(GetLe16(p + off) + 1);
    // 0xFFFF plus one wraps to 0 in 16 bits and is stored as 1.
    PutLe16(p + off, usn ? usn : 1);
}
