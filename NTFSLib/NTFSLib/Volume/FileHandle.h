#pragma once
// An open file: its record, position and the name it was opened by.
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
    long long m_lFilePointer = 0;
    long long m_lFileSize = 0;
    long long m_lAllocatedSize = 0;
    long long m_lInitializedSize = 0;
    unsigned int m_uAccess = 0;
    uint64_t m_uParent = 0;
    std::vector<unsigned short> m_name;

private:
    CFullFileRecord* m_pRecord;
};
