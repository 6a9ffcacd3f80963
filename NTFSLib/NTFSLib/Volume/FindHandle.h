#pragma once
// A listing or a lookup of one directory: the matching entries, taken from
// the index in collation order when the listing starts.
#include <vector>

#include "Library/Share.h"
#include "Volume/Directory.h"

class CFindHandle : public CShareElement {
public:
    // Takes over one reference of `directory`.
    CFindHandle(CDirectory* directory, CNTFSVolume* volume);
    ~CFindHandle() override;

    std::vector<DirectoryEntry>& Entries() { return m_entries; }
    size_t& Cursor() { return m_cursor; }
    CDirectory* GetDirectory() const { return m_pDirectory; }

    // Pattern matching of listings: '*' ends the compared part, '?' stands
    // for one unit; letters compare through the volume's $UpCase.
    static bool MatchPattern(const CNTFSVolume* volume, const unsigned short* pattern, int patternLength,
                             const unsigned short* name, int nameLength);

private:
    CDirectory* m_pDirectory;
    std::vector<DirectoryEntry> m_entries;
    size_t m_cursor = 0;
};
