/*
 * Reads and writes little-endian integers byte by byte, so neither the host's byte order nor
 * alignment matters. Typed reads of a LeView go through get(), which checks the range with has()
 * first. The Put functions and GetLe functions take bare pointers instead, so their callers must
 * know that the bytes exist.
 */
#pragma once
// Bounds-checked little-endian access to on-disk bytes. Every read names an
// offset; one outside the view fails instead of reading past the buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>

class LeView {
public:
    LeView() = default;
    // Null data forces the size to 0, so reads of such a view fail rather than dereference it.
    LeView(const void* data, size_t size) : m_p(static_cast<const uint8_t*>(data)), m_n(data ? size : 0) {}

    size_t size() const { return m_n; }
    const uint8_t* data() const { return m_p; }
    // Subtracting after the first test avoids the overflow that offset + length could have. In a
    // 16-byte view, offset 12 with length 8 fails because 8 > 4.
    bool has(size_t offset, size_t length) const { return offset <= m_n && length <= m_n - offset; }

    bool u8(size_t off, uint8_t& v) const { return get(off, v); }
    bool u16(size_t off, uint16_t& v) const { return get(off, v); }
    bool u32(size_t off, uint32_t& v) const { return get(off, v); }
    bool u64(size_t off, uint64_t& v) const { return get(off, v); }
    bool i64(size_t off, int64_t& v) const
    {
        uint64_t u;
        if (!get(off, u))
            return false;
        // The bits are kept, so eight 0xFF bytes read as -1.
        v = static_cast<int64_t>(u);
        return true;
    }

    // A sub-view; empty (and false from has()) when out of range.
    LeView sub(size_t offset, size_t length) const
    {
        return has(offset, length) ? LeView(m_p + offset, length) : LeView();
    }

    // Unchecked helpers for callers that have validated the range first.
    uint16_t u16At(size_t off) const { uint16_t v = 0; get(off, v); return v; }
    // An offset out of range gives 0 here, which looks the same as a stored zero.
    uint32_t u32At(size_t off) const { uint32_t v = 0; get(off, v); return v; }
    uint64_t u64At(size_t off) const { uint64_t v = 0; get(off, v); return v; }
    uint8_t u8At(size_t off) const { uint8_t v = 0; get(off, v); return v; }

private:
    // Leaves v untouched on failure, so a caller's default survives.
    template <typename T>
    bool get(size_t off, T& v) const
    {
        if (!has(off, sizeof(T)))
            return false;
        T r = 0;
        // The byte at the lowest offset becomes the lowest eight bits: 46 49 4C 45 reads as
        // 0x454C4946.
        for (size_t i = 0; i < sizeof(T); ++i)
            r = static_cast<T>(r | (static_cast<T>(m_p[off + i]) << (8 * i)));
        v = r;
        return true;
    }

    const uint8_t* m_p = nullptr;
    size_t m_n = 0;
};

// Writes without a range check; p must have room for the full width, as for the two wider
// versions.
inline void PutLe16(void* p, uint16_t v)
{
    uint8_t* b = static_cast<uint8_t*>(p);
    b[0] = static_cast<uint8_t>(v);
    b[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLe32(void* p, uint32_t v)
{
    uint8_t* b = static_cast<uint8_t*>(p);
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutLe64(void* p, uint64_t v)
{
    uint8_t* b = static_cast<uint8_t*>(p);
    for (int i = 0; i < 8; ++i)
        b[i] = static_cast<uint8_t>(v >> (8 * i));
}
// The view is made exactly as wide as the value, so it catches a null pointer, which reads as 0,
// but not the end of the caller's buffer.
inline uint16_t GetLe16(const void* p) { return LeView(p, 2).u16At(0); }
inline uint32_t GetLe32(const void* p) { return LeView(p, 4).u32At(0); }
inline uint64_t GetLe64(const void* p) { return LeView(p, 8).u64At(0); }
