/*
 * Checks the content in the constructor and records the target's length once all checks have
 * passed; until then it stays -1, meaning no link. GetLink copies from the caller's content, kept
 * by pointer, so that memory must outlive the object.
 */
#include "CSymbolLinkPraser.h"

#include "CMD5Wapper.h"
#include "SymbolLinkFormat.h"

#include <cstring>

using namespace SymbolLinkFormat;

namespace {
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLowerHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); }
} // namespace

CSymbolLinkPraser::CSymbolLinkPraser(const char* content, size_t length) : m_content(content), m_length(length)
{
    if (content == nullptr || length != kFileSize || std::memcmp(content, "XSym\n", 5) != 0)
        return;
    long target = 0;
    for (size_t i = kLengthOffset; i < kLengthOffset + 4; ++i) {
        if (!IsDigit(content[i]))
            return;
        target = target * 10 + (content[i] - '0');
    }
    // Bounded before target serves as an offset: four digits can say 9999, far past the end of the
    // content.
    if (content[kLengthOffset + 4] != '\n' || target > static_cast<long>(kMaxTarget))
        return;
    for (size_t i = kDigestOffset; i < kDigestOffset + kDigestLength; ++i)
        if (!IsLowerHex(content[i]))
            return;
    if (content[kDigestOffset + kDigestLength] != '\n' || content[kTargetOffset + target] != '\n')
        return;
    CMD5Wapper md5(content + kTargetOffset, static_cast<size_t>(target));
    if (md5.GetLength() != kDigestLength ||
        std::memcmp(md5.GetDigest(), content + kDigestOffset, kDigestLength) != 0)
        return;
    m_targetLength = target;
}

int CSymbolLinkPraser::GetLink(char* buffer, size_t size) const
{
    if (buffer == nullptr || size == 0 || !IsLink())
        return -1;
    // The digest covers exactly the recorded length, so the target is copied whole (a newline
    // inside a target is part of it), cut only to the caller's buffer.
    size_t count = static_cast<size_t>(m_targetLength);
    // One byte is kept for the NUL: a 10-byte target in a buffer of 8 is cut to 7 bytes, and the
    // call still returns 0.
    if (count > size - 1)
        count = size - 1;
    std::memcpy(buffer, m_content + kTargetOffset, count);
    buffer[count] = '\0';
    return 0;
}
