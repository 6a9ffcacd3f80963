#pragma once
// One enumeration of a directory: a name lookup or a listing (the engine's find handle).
#include <memory>
#include <string>

#include "FATDirectory.h"
#include "VolumeTypes.h"

class CFATVolume;

class CFileFinder {
public:
    explicit CFileFinder(CFATVolume& volume) : m_volume(volume) {}
    // `listing` matches every entry; otherwise `pattern` is a name, "*" included.
    bool Init(const CDirectoryEntry& directory, const std::string& pattern, bool listing, bool includeLabels);
    // The next match; false at the end.
    bool Next(CDirectoryEntry& out);
    bool FindNextFile(_FIND_FILE_DATA* record);
    const CDirectoryEntry& Current() const { return m_current; }

private:
    CFATVolume& m_volume;
    std::shared_ptr<CFATDirectory> m_dir;
    std::string m_pattern;
    bool m_listing = false;
    bool m_looked = false;  // a name is looked up once, in the directory's index
    bool m_includeLabels = false;
    uint32_t m_cursor = 0;
    CDirectoryEntry m_current;
};
