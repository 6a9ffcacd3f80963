#pragma once
// Little-endian access to on-disk bytes for every engine. Every read and write names an offset;
// one outside the buffer fails instead of touching memory past it.
#include <cstddef>
#include <cstdint>
#include <cstring>

class LeView {
public:
    LeView() = default;
    LeView(const void* data, size_t size) : m_p(static_cast<const uint8_t*>(data)), m_n(data ? size : 0) {}

    size_t size() const { return m_n; }
    const uint8_t* data() const { return m_p; }
    bool has(size_t offset, size_t length) const { return offset <= m_n && length <= m_n - offset; }

    // Reads that say whether they could: past the end they answer false and leave v as it was.
    bool u8(size_t off, uint8_t& v) const { return get(off, v); }
    bool u16(size_t off, uint16_t& v) const { return get(off, v); }
    bool u32(size_t off, uint32_t& v) const { return get(off, v); }
    bool u64(size_t off, uint64_t& v) const { return get(off, v); }
    bool i64(size_t off, int64_t& v) const
    {
        uint64_t u;
        if (!get(off, u))
            return false;
        v = static_cast<int64_t>(u);
        return true;
    }

    // Reads for a record parsed field by field: past the end they answer 0 and leave ok() false,
    // so the caller checks once when the record is read.
    uint8_t u8(size_t off) const { return value<uint8_t>(off); }
    uint16_t u16(size_t off) const { return value<uint16_t>(off); }
    uint32_t u32(size_t off) const { return value<uint32_t>(off); }
    uint64_t u64(size_t off) const { return value<uint64_t>(off); }
    bool ok() const { return m_ok; }

    bool bytes(size_t off, void* out, size_t length) const
    {
        if (!fits(off, length))
            return false;
        std::memcpy(out, m_p + off, length);
        return true;
    }
    bool equals(size_t off, const void* what, size_t length) const
    {
        return has(off, length) && std::memcmp(m_p + off, what, length) == 0;
    }

    // A part of the view; empty (has() false for any length) when out of range.
    LeView sub(size_t offset, size_t length) const
    {
        return has(offset, length) ? LeView(m_p + offset, length) : LeView();
    }

private:
    bool fits(size_t off, size_t length) const
    {
        if (has(off, length))
            return true;
        m_ok = false;
        return false;
    }
    template <typename T>
    bool get(size_t off, T& v) const
    {
        if (!fits(off, sizeof(T)))
            return false;
        T r = 0;
        for (size_t i = 0; i < sizeof(T); ++i)
            r = static_cast<T>(r | (static_cast<T>(m_p[off + i]) << (8 * i)));
        v = r;
        return true;
    }
    template <typename T>
    T value(size_t off) const
    {
        T v = 0;
        get(off, v);
        return v;
    }

    const uint8_t* m_p = nullptr;
    size_t m_n = 0;
    mutable bool m_ok = true;
};

// The writing side: a store past the buffer is dropped, answers false and leaves ok() false.
class LeWriter {
public:
    LeWriter(void* data, size_t size) : m_p(static_cast<uint8_t*>(data)), m_n(data ? size : 0) {}

    size_t size() const { return m_n; }
    bool has(size_t offset, size_t length) const { return offset <= m_n && length <= m_n - offset; }
    bool ok() const { return m_ok; }

    bool u8(size_t off, uint8_t v) { return put(off, v); }
    bool u16(size_t off, uint16_t v) { return put(off, v); }
    bool u32(size_t off, uint32_t v) { return put(off, v); }
    bool u64(size_t off, uint64_t v) { return put(off, v); }
    bool bytes(size_t off, const void* in, size_t length)
    {
        if (!fits(off, length))
            return false;
        std::memcpy(m_p + off, in, length);
        return true;
    }

private:
    bool fits(size_t off, size_t length)
    {
        if (has(off, length))
            return true;
        m_ok = false;
        return false;
    }
    template <typename T>
    bool put(size_t off, T v)
    {
        if (!fits(off, sizeof(T)))
            return false;
        for (size_t i = 0; i < sizeof(T); ++i)
            m_p[off + i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
        return true;
    }

    uint8_t* m_p;
    size_t m_n;
    bool m_ok = true;
};

// Single fields at a place the caller has already checked lies within its buffer.
inline void PutLe16(void* p, uint16_t v) { LeWriter(p, 2).u16(0, v); }
inline void PutLe32(void* p, uint32_t v) { LeWriter(p, 4).u32(0, v); }
inline void PutLe64(void* p, uint64_t v) { LeWriter(p, 8).u64(0, v); }
inline uint16_t GetLe16(const void* p) { return LeView(p, 2).u16(0); }
inline uint32_t GetLe32(const void* p) { return LeView(p, 4).u32(0); }
inline uint64_t GetLe64(const void* p) { return LeView(p, 8).u64(0); }
