/*
 * Ties an open file to its record: construction joins the volume's handle list and takes sizes and
 * times from the record, destruction gives the record reference back, and UpdateDirectoryDesc
 * carries sizes and times out to the names.
 */
#include "Volume/FileHandle.h"

#include "LeView.h"
#include "Library/FullFileRecord.h"
#include "Volume/FileHandleIndex.h"
#include "Volume/NTFSVolume.h"

CFileHandle::CFileHandle(CFullFileRecord* record, CNTFSVolume* volume, unsigned int access, uint64_t parent,
                         std::vector<unsigned short> name)
    : m_uAccess(access), m_uParent(parent), m_name(std::move(name)), m_pRecord(record), m_pVolume(volume)
{
    volume->FileHandles().AddElement(this);
    Reference();
    RefreshSizes();
    m_LastAccessTime = NtfsNowTicks();
    m_LastWriteTime = m_LastAccessTime;
    // Without a $FILE_NAME that is long enough, the write time stays the moment of the open.
    if (CAttribute* fn = record->GetAttribute(AttributeFileName, nullptr, 0, 0)) {
        const uint8_t* v;
        if (fn->GetResidentValue(&v) >= kFileNameHeaderSize)
            m_LastWriteTime = static_cast<long long>(GetLe64(v + offsetof(_FILE_NAME, ModificationTime)));
    }
}

CFileHandle::~CFileHandle()
{
    if (m_pRecord)
        m_pRecord->Dereference();
}

long long CFileHandle::GetRecordIndex() const { return m_pRecord->GetRecordNumber(); }

void CFileHandle::RefreshSizes()
{
    m_pRecord->GetAttributeSizes(AttributeData, nullptr, 0, &m_lFileSize, &m_lAllocatedSize, &m_lInitializedSize);
}

unsigned int CFileHandle::UpdateDirectoryDesc(long long* access, long long* write)
{
    // The order matters: UpdateIndexEntries copies out of the record's $FILE_NAME values, so these
    // must hold the new sizes first.
    SetFileNameSizes(m_pRecord);
    if (!m_pVolume->UpdateFileRecord(m_pRecord, access, write, nullptr))
        return m_pVolume->GetLastError();
    return UpdateIndexEntries(m_pVolume, m_pRecord);
}
