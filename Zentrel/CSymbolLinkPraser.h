#pragma once
#include <cstddef>

// Reads the target back from the content of a link file. Only content of exactly 1,067 bytes
// with a valid header (magic, four-digit length, matching MD5 line) is a link.
class CSymbolLinkPraser {
public:
    CSymbolLinkPraser(const char* content, size_t length);

    bool IsLink() const { return m_targetLength >= 0; }
    // The target's length in bytes; -1 when the content is no link.
    long TargetLength() const { return m_targetLength; }
    // 0 with the target (cut to the buffer, NUL-terminated) in `buffer`; -1 when the buffer is
    // null or empty or the content is no link.
    int GetLink(char* buffer, size_t size) const;

private:
    const char* m_content;
    size_t m_length;
    long m_targetLength = -1;
};
