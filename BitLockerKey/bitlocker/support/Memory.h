#pragma once
// Allocation and wiping of key material. Running out of memory ends the process with status 2.
#include <cstddef>
#include <cstdint>

void* xmalloc(size_t size);
void xfree(void* p);
// Zeroes len bytes and frees them.
void memclean(void* p, size_t len);
// Wipes memory in a way the compiler keeps.
void secure_zero(void* p, size_t len);
// out = a XOR b, or a ^= b when out is null.
void xor_buffer(uint8_t* a, const uint8_t* b, uint8_t* out, size_t n);

namespace bl {

// An owned byte buffer that is wiped before it is freed.
class SecureBuffer {
public:
    SecureBuffer() = default;
    explicit SecureBuffer(size_t size);
    ~SecureBuffer();
    SecureBuffer(SecureBuffer&& other) noexcept;
    SecureBuffer& operator=(SecureBuffer&& other) noexcept;
    SecureBuffer(const SecureBuffer&) = delete;
    SecureBuffer& operator=(const SecureBuffer&) = delete;

    uint8_t* data() { return m_data; }
    const uint8_t* data() const { return m_data; }
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    void reset();

private:
    uint8_t* m_data = nullptr;
    size_t m_size = 0;
};

}  // namespace bl
