#include "FileFinder.h"

#include "FATVolume.h"

namespace {
bool NameEqualsFolded(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}
} // namespace

bool CFileFinder::Init(const CDirectoryEntry& directory, const std::string& pattern, bool listing, bool includeLabels)
{
    if (m_dir || pattern.size() > 1023) return false;
    m_dir = std::make_unique<CFATDirectory>(m_volume, directory);
    if (!m_dir->Open()) return false;
    m_pattern = pattern;
    m_listing = listing;
    m_includeLabels = includeLabels;
    m_cursor = 0;
    return true;
}

bool CFileFinder::Next(CDirectoryEntry& out)
{
    if (!m_dir || !m_volume.IsMounted()) return false;
    CDirectoryEntry e;
    while (m_dir->NextEntry(m_cursor, e, m_includeLabels)) {
        if (m_listing || NameEqualsFolded(e.GetFileName(), m_pattern) || NameEqualsFolded(e.GetShortName(), m_pattern)) {
            m_current = e;
            out = e;
            return true;
        }
    }
    return false;
}

bool CFileFinder::FindNextFile(_FIND_FILE_DATA* record)
{
    if (!record) return false;
    CDirectoryEntry e;
    while (Next(e)) {
        // An entry whose name does not convert cannot be named by any path: skip it.
        if (m_volume.EntryToFindData(e, record)) return true;
    }
    return false;
}
