/*
 * Supplies memory that is never null and ties wiping to release: SecureBuffer takes its block from
 * xmalloc, zeroes it, and gives it back through memclean.
 */
#include "Memory.h"

#include <cstdlib>
#include <cstring>

void* xmalloc(size_t size)
{
    // malloc(0) may return null, which would be mistaken for running out of memory.
    void* p = std::malloc(size ? size : 1);
    if (!p)
        std::_Exit(2);
    return p;
}

void xfree(void* p) { std::free(p); }

void secure_zero(void* p, size_t len)
{
    if (!p || !len)
        return;
    std::memset(p, 0, len);
    // The empty asm claims to read the memory behind p, so the memset cannot be dropped as a dead
    // store before a free.
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

void memclean(void* p, size_t len)
{
    secure_zero(p, len);
    xfree(p);
}

void xor_buffer(uint8_t* a, const uint8_t* b, uint8_t* out, size_t n)
{
    uint8_t* dst = out ? out : a;
    for (size_t i = 0; i < n; ++i)
        dst[i] = static_cast<uint8_t>(a[i] ^ b[i]);
}

namespace bl {

SecureBuffer::SecureBuffer(size_t size) : m_data(static_cast<uint8_t*>(xmalloc(size))), m_size(size)
{
    std::memset(m_data, 0, size);
}

SecureBuffer::~SecureBuffer() { reset(); }

SecureBuffer::SecureBuffer(SecureBuffer&& other) noexcept : m_data(other.m_data), m_size(other.m_size)
{
    // Emptying the source keeps its destructor from freeing the same block.
    other.m_data = nullptr;
    other.m_size = 0;
}

SecureBuffer& SecureBuffer::operator=(SecureBuffer&& other) noexcept
{
    // A self-move would otherwise wipe the data it is meant to keep.
    if (this != &other) {
        reset();
        m_data = other.m_data;
        m_size = other.m_size;
        other.m_data = nullptr;
        other.m_size = 0;
    }
    return *this;
}

void SecureBuffer::reset()
{
    if (m_data)
        memclean(m_data, m_size);
    m_data = nullptr;
    m_size = 0;
}

}  // namespace bl
