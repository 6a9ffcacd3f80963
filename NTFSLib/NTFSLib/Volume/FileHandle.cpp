#include "Volume/FileHandle.h"

#include "Library/FullFileRecord.h"
#include "Volume/NTFSVolume.h"

CFileHandle::CFileHandle(CFullFileRecord* record, CNTFSVolume* volume, unsigned int access, uint64_t parent,
                         std::vector<unsigned short> name)
    : m_uAccess(access), m_uParent(parent), m_name(std::move(name)), m_pRecord(record)
{
    volume->FileHandles().AddElement(this);
    Reference();
    record->GetAttributeSizes(AttributeData, nullptr, 0, &m_lFileSize, &m_lAllocatedSize, &m_lInitializedSize);
}

CFileHandle::~CFileHandle()
{
    if (m_pRecord)
        m_pRecord->Dereference();
}
