// Checksums of the boot region, entry sets and up-case table; name hashes; the up-case table.
#include <cstring>

#include "ExFatEngine.h"

// Folds bytes into running sums by rotating the sum right one bit and adding the next byte: 32
// bits wide for boot sectors and the up-case table, 16 bits wide for entry sets and name hashes. A
// sum carries over from call to call, so sectors and entries must be fed in disk order, beginning
// with the start variant, which leaves out bytes that may not count. Name hashing and comparison
// both fold units through ef->upcase first, so names that differ only in case agree in both.
uint32_t exfat_vbr_start_checksum(const void* sector, size_t size)
{
    const uint8_t* p = static_cast<const uint8_t*>(sector);
    uint32_t sum = 0;
    for (size_t i = 0; i < size; i++) {
        if (i == 106 || i == 107 || i == 112) continue;  // volume flags and percent in use
        sum = ((sum << 31) | (sum >> 1)) + p[i];
    }
    return sum;
}

uint32_t exfat_vbr_add_checksum(const void* sector, size_t size, uint32_t sum)
{
    const uint8_t* p = static_cast<const uint8_t*>(sector);
    for (size_t i = 0; i < size; i++) sum = ((sum << 31) | (sum >> 1)) + p[i];
    return sum;
}

uint16_t exfat_start_checksum(const uint8_t* entry)
{
    uint16_t sum = 0;
    for (size_t i = 0; i < EXFAT_ENTRY_SIZE; i++) {
        // Bytes 2 and 3 hold the stored checksum itself, so they cannot be part of the sum.
        if (i == 2 || i == 3) continue;
        sum = uint16_t(((sum << 15) | (sum >> 1)) + entry[i]);
    }
    return sum;
}

uint16_t exfat_add_checksum(const uint8_t* entry, uint16_t sum)
{
    for (size_t i = 0; i < EXFAT_ENTRY_SIZE; i++) sum = uint16_t(((sum << 15) | (sum >> 1)) + entry[i]);
    return sum;
}

uint16_t exfat_set_checksum(const uint8_t* entries, int count)
{
    uint16_t sum = exfat_start_checksum(entries);
    for (int i = 1; i < count; i++) sum = exfat_add_checksum(entries + size_t(i) * EXFAT_ENTRY_SIZE, sum);
    return sum;
}

uint16_t exfat_upcase(const exfat* ef, uint16_t c)
{
    // Units past the end of the table map to themselves; with an empty table, names compare
    // exactly.
    return c < ef->upcase.size() ? ef->upcase[c] : c;
}

uint16_t exfat_calc_name_hash(const exfat* ef, const uint16_t* name, size_t length)
{
    uint16_t hash = 0;
    for (size_t i = 0; i < length; i++) {
        uint16_t c = exfat_upcase(ef, name[i]);
        hash = uint16_t(((hash << 15) | (hash >> 1)) + (c & 0xFF));
        hash = uint16_t(((hash << 15) | (hash >> 1)) + (c >> 8));
    }
    return hash;
}

uint32_t exfat_upcase_checksum(const uint8_t* data, size_t size, uint32_t sum)
{
    for (size_t i = 0; i < size; i++) sum = ((sum << 31) | (sum >> 1)) + data[i];
    return sum;
}

bool exfat_name_equal(const exfat* ef, const uint16_t* a, const uint16_t* b)
{
    size_t i = 0;
    for (; a[i] && b[i]; i++)
        if (exfat_upcase(ef, a[i]) != exfat_upcase(ef, b[i])) return false;
    // The loop stops at the first terminator, so a name that is a mere prefix of the other fails
    // here.
    return a[i] == 0 && b[i] == 0;
}

int exfat_build_name_entries(const uint16_t* name, size_t length, uint8_t* out, int room)
{
    // Rounds up: at 15 units per entry, 16 units need 2 entries, and an empty name needs none.
    int count = int((length + EXFAT_ENAME_MAX - 1) / EXFAT_ENAME_MAX);
    if (count > room) return -EXFAT_EINVAL;
    for (int e = 0; e < count; e++) {
        uint8_t* entry = out + size_t(e) * EXFAT_ENTRY_SIZE;
        memset(entry, 0, EXFAT_ENTRY_SIZE);
        LeWriter w(entry, EXFAT_ENTRY_SIZE);
        w.u8(0, EXFAT_ENTRY_FILE_NAME);
        for (int k = 0; k < EXFAT_ENAME_MAX; k++) {
            size_t i = size_t(e) * EXFAT_ENAME_MAX + size_t(k);
            w.u16(2 + size_t(k) * 2, i < length ? name[i] : 0);
        }
    }
    return count;
}
