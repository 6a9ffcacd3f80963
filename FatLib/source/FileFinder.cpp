#include "FileFinder.h"

#include "FATVolume.h"


bool CFileFinder::Init(const CDirectoryEntry& directory, const std::string& pattern, bool listing, bool includeLabels)
{
    if (m_dir || pattern.size() > 1023) return false;
    m_dir = m_volume.Directory(directory);
    if (!m_dir) return false;
    m_pattern = pattern;
    m_listing = listing;
    m_includeLabels = includeLabels;
    m_cursor = 0;
    return true;
}

bool CFileFinder::Next(CDirectoryEntry& out)
{
    if (!m_dir || !m_volume.IsMounted()) return false;
    if (!m_listing) {
        if (m_looked) return false;
        m_looked = true;
        auto e = m_dir->GetEntryFromName(m_pattern);
        if (!e) return false;
        m_current = *e;
        out = *e;
        return true;
    }
    CDirectoryEntry e;
    if (!m_dir->NextEntry(m_cursor, e, m_includeLabels)) return false;
    m_current = e;
    out = e;
    return true;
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
