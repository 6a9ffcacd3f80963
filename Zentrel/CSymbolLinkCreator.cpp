/*
 * Lays out a link target as a fixed-size text: magic, length, MD5 and target lines, then spaces as
 * padding. The constructor does it all; a null or too long target, or a failed digest, leaves null
 * content.
 */
#include "CSymbolLinkCreator.h"

#include "CMD5Wapper.h"
#include "SymbolLinkFormat.h"

#include <cstdio>
#include <cstring>

using namespace SymbolLinkFormat;

CSymbolLinkCreator::CSymbolLinkCreator(const char* target)
{
    if (target == nullptr)
        return;
    size_t length = std::strlen(target);
    if (length > kMaxTarget)
        return;
    CMD5Wapper md5(target, length);
    if (md5.GetLength() != kDigestLength)
        return;
    m_content = new char[kFileSize];
    std::memset(m_content, ' ', kFileSize);
    std::memcpy(m_content, "XSym\n", 5);
    char digits[8];
    // A length of 42 becomes "0042"; the four digits are copied without snprintf's NUL.
    std::snprintf(digits, sizeof digits, "%04d", static_cast<int>(length));
    std::memcpy(m_content + kLengthOffset, digits, 4);
    m_content[kLengthOffset + 4] = '\n';
    std::memcpy(m_content + kDigestOffset, md5.GetDigest(), kDigestLength);
    m_content[kDigestOffset + kDigestLength] = '\n';
    std::memcpy(m_content + kTargetOffset, target, length);
    m_content[kTargetOffset + length] = '\n';
    m_length = kFileSize;
}

CSymbolLinkCreator::~CSymbolLinkCreator() { delete[] m_content; }
