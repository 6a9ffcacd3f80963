/*
 * A LeView borrows its range and never frees it, so the bytes must outlive the view. Integer
 * reads, copies and comparisons all pass through has() before touching memory. The free Load and
 * Store functions have no length to check, so their callers must supply 4 or 8 accessible bytes.
 */
#pragma once
// Bounds-checked little-endian reads over a byte range: a read past the end fails.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace bl {

class LeView {
public:
    // Null data gets size 0, so integer reads fail instead of dereferencing it.
    LeView(const uint8_t* data, size_t size) : m_data(data), m_size(data ? size : 0) {}

    size_t size() const { return m_size; }
    const uint8_t* data() const { return m_data; }
    // Subtracting avoids the overflow of offset + length: with size 10, offset 8 and length 4, the
    // test is 4 <= 2 and fails.
    bool has(size_t offset, size_t length) const { return offset <= m_size && length <= m_size - offset; }

    bool u16(size_t offset, uint16_t& v) const { return read(offset, 2, v); }
    bool u32(size_t offset, uint32_t& v) const { return read(offset, 4, v); }
    bool u64(size_t offset, uint64_t& v) const { return read(offset, 8, v); }
    bool bytes(size_t offset, void* out, size_t length) const
    {
        if (!has(offset, length))
            return false;
        std::memcpy(out, m_data + offset, length);
        return true;
    }
    bool equals(size_t offset, const void* what, size_t length) const
    {
        return has(offset, length) && std::memcmp(m_data + offset, what, length) == 0;
    }

private:
    // On failure v keeps its value, which lets callers preset a default. Bytes are assembled by
    // shifts, so alignment and host order do not matter: 34 12 reads as 0x1234.
    template <typename T>
    bool read(size_t offset, size_t n, T& v) const
    {
        if (!has(offset, n))
            return false;
        uint64_t x = 0;
        for (size_t i = 0; i < n; ++i)
            x |= static_cast<uint64_t>(m_data[offset + i]) << (8 * i);
        v = static_cast<T>(x);
        return true;
    }

    const uint8_t* m_data;
    size_t m_size;
};

inline uint32_t LoadLe32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
inline void StoreLe32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
inline void StoreLe64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace bl
