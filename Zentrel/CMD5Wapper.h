#pragma once
#include <cstddef>

// The MD5 digest of a byte range as 32 lower-case hexadecimal digits (empty when libcrypto fails).
class CMD5Wapper {
public:
    CMD5Wapper(const char* data, size_t length);
    const char* GetDigest() const { return m_digest; }
    size_t GetLength() const { return m_length; }

private:
    char m_digest[33] = {};
    size_t m_length = 0;
};
