/*
 * Lays out one metadata block in a zeroed byte vector: a 64-byte header, then a dataset that opens
 * with 0x30 bytes of its own header and continues with packed datums. The constructor fills the
 * fixed fields; Add serialises an entry through Datum, copies it behind the previous one and lets
 * Sync refresh both copies of the dataset's end offset. Datum and Vmk are static and return plain
 * bytes, so a test can nest datums inside a protector body before adding it. The Put methods and
 * data() change the block in place without moving that end.
 */
#pragma once
// Builds FVE metadata blocks in memory for the metadata tests.
#include <cstdint>
#include <cstring>
#include <vector>

#include "BitLockerFormat.h"

class BlockBuilder {
public:
    explicit BlockBuilder(size_t length = 4096) : m_block(length, 0)
    {
        std::memcpy(m_block.data(), bl::kSignature, 8);
        Put16(8, 0x37);
        Put16(10, 2);
        Put16(12, 4);
        Put16(14, 4);
        Put32(64 + 4, 1);
        Put32(64 + 8, 0x30);
        Put16(64 + 36, bl::AES_XTS_128);
        m_end = 0x30;
        Sync();
    }

    // Appends a datum to the dataset; returns its offset in the dataset.
    size_t Add(uint16_t entry, uint16_t value, const std::vector<uint8_t>& body)
    {
        size_t at = m_end;
        std::vector<uint8_t> d = Datum(entry, value, body);
        std::memcpy(m_block.data() + 64 + at, d.data(), d.size());
        m_end += d.size();
        Sync();
        return at;
    }

    static std::vector<uint8_t> Datum(uint16_t entry, uint16_t value, const std::vector<uint8_t>& body)
    {
        std::vector<uint8_t> d(8 + body.size());
        // The size counts the 8-byte header, so a 28-byte body gives 36, stored low byte first as
        // 0x24, 0x00.
        uint16_t size = static_cast<uint16_t>(d.size());
        d[0] = static_cast<uint8_t>(size);
        d[1] = static_cast<uint8_t>(size >> 8);
        d[2] = static_cast<uint8_t>(entry);
        d[3] = static_cast<uint8_t>(entry >> 8);
        d[4] = static_cast<uint8_t>(value);
        d[5] = static_cast<uint8_t>(value >> 8);
        std::memcpy(d.data() + 8, body.data(), body.size());
        return d;
    }

    // A key protector body: GUID, padding, protection type, nested datums.
    static std::vector<uint8_t> Vmk(uint8_t guidByte, uint16_t protection, const std::vector<uint8_t>& nested)
    {
        std::vector<uint8_t> body(28, 0);
        std::memset(body.data(), guidByte, 16);
        body[26] = static_cast<uint8_t>(protection);
        body[27] = static_cast<uint8_t>(protection >> 8);
        body.insert(body.end(), nested.begin(), nested.end());
        return body;
    }

    void Put16(size_t at, uint16_t v) { std::memcpy(m_block.data() + at, &v, 2); }
    void Put32(size_t at, uint32_t v) { std::memcpy(m_block.data() + at, &v, 4); }
    void Put64(size_t at, uint64_t v) { std::memcpy(m_block.data() + at, &v, 8); }
    uint8_t* data() { return m_block.data(); }
    size_t size() const { return m_block.size(); }
    std::vector<uint8_t>& bytes() { return m_block; }

private:
    void Sync()
    {
        Put32(64 + 0, static_cast<uint32_t>(m_end));
        Put32(64 + 12, static_cast<uint32_t>(m_end));
    }
    std::vector<uint8_t> m_block;
    // Counted from the dataset at byte 64, not from the block start: the first datum goes to 0x30,
    // which is block byte 112.
    size_t m_end;
};
