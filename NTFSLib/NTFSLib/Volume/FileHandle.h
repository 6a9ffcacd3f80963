#pragma once
// An open file: its record, position, the name it was opened by, and the
// handle's own view of size and times until close.
#include <vector>

#include "Library/Share.h"

class CFullFileRecord;
class CNTFSVolume;

class CFileHandle : public CShareElement {
public:
    // Takes over one reference of `record`.
    CFileHandle(CFullFileRecord* record, CNTFSVolume* volume, unsigned int access, uint64_t parent,
                std::vector<unsigned short> name);
    ~CFileHandle() override;

    CFullFileRecord* GetRecord() const { return m_pRecord; }
    long long GetRecordIndex() const;
    // Takes size and allocation from the record, which every handle of the file shares.
    void RefreshSizes();
    // Writes sizes and times into every $FILE_NAME and into the index entries
    // of the directories that name the file.
    unsigned int UpdateDirectoryDesc(long long* access, long long* write);

    long long m_lFilePointer = 0;
    long long m_lFileSize = 0;
    long long m_lAllocatedSize = 0;
    long long m_lInitializedSize = 0;
    unsigned int m_uAccess = 0;
    uint64_t m_uParent = 0;
    std::vector<unsigned short> m_name;
    int m_bModified = 0;
    long long m_LastWriteTime = 0;   // ticks; from the first $FILE_NAME at open
    long long m_LastAccessTime = 0;  // ticks; the open or the last read

private:
    CFullFileRecord* m_pRecord;
    CNTFSVolume* m_pVolume;
};
