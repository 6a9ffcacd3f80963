#pragma once
#include <cstddef>

// Builds the 1,067-byte content of an XSym link file; GetLength() is 0 when the target does not fit.
class CSymbolLinkCreator {
public:
    explicit CSymbolLinkCreator(const char* target);
    ~CSymbolLinkCreator();
    CSymbolLinkCreator(const CSymbolLinkCreator&) = delete;
    CSymbolLinkCreator& operator=(const CSymbolLinkCreator&) = delete;

    const char* GetContent() const { return m_content; }
    size_t GetLength() const { return m_length; }

private:
    char* m_content = nullptr;
    size_t m_length = 0;
};
