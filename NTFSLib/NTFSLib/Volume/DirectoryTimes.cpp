// A directory's times follow the changes of its names.
#include "Volume/DirectoryTimes.h"

#include "CDevLogs.h"
#include "LeView.h"
#include "Library/FullFileRecord.h"
#include "Volume/Directory.h"
#include "Volume/FileHandleIndex.h"
#include "Volume/NTFSVolume.h"

namespace {
constexpr long long kTicksPerSecond = 10000000;

CAttribute* StandardInformation(CFullFileRecord* record)
{
    CAttribute* si = record ? record->GetAttribute(AttributeStandardInformation, nullptr, 0, 0) : nullptr;
    const uint8_t* value = nullptr;
    return si && si->GetResidentValue(&value) >= offsetof(_STANDARD_INFORMATION, FileAttributes) ? si : nullptr;
}

uint16_t UpdateSequence(CAttribute* si)
{
    const uint8_t* image = si->GetParent()->GetImage();
    return GetLe16(image + GetLe16(image + offsetof(_RECORD_HEADER, UsaOffset)));
}
} // namespace

bool DirectoryTouch::Fields(std::vector<uint8_t*>* fields) const
{
    fields->clear();
    CFullFileRecord* record = m_directory->GetRecord();
    CAttribute* si = StandardInformation(record);
    if (!si)
        return false;
    const uint8_t* value = nullptr;
    si->GetResidentValue(&value);
    uint8_t* p = const_cast<uint8_t*>(value);
    fields->push_back(p + offsetof(_STANDARD_INFORMATION, ModificationTime));
    fields->push_back(p + offsetof(_STANDARD_INFORMATION, ChangeTime));
    for (int i = 0;; ++i) {
        CAttribute* fn = record->GetAttribute(AttributeFileName, nullptr, 0, i);
        if (!fn)
            break;
        if (fn->GetResidentValue(&value) < kFileNameHeaderSize)
            continue;
        p = const_cast<uint8_t*>(value);
        fields->push_back(p + offsetof(_FILE_NAME, ModificationTime));
        fields->push_back(p + offsetof(_FILE_NAME, ChangeTime));
    }
    return true;
}

bool DirectoryTouch::Written() const
{
    CAttribute* si = StandardInformation(m_directory->GetRecord());
    return si && UpdateSequence(si) != m_sequence;
}

DirectoryTouch::DirectoryTouch(CNTFSVolume* volume, CDirectory* directory) : m_volume(volume), m_directory(directory)
{
    if (!m_directory)
        return;
    m_directory->Reference();
    std::vector<uint8_t*> fields;
    if (!Fields(&fields))
        return;
    m_now = NtfsNowTicks();
    // Times are shown to the second: a change within the second the directory shows already
    // writes nothing more, so that a run of changes writes the directory once a second at most.
    if (static_cast<long long>(GetLe64(fields[0])) / kTicksPerSecond == m_now / kTicksPerSecond)
        return;
    // Set without marking the record changed: that would make the index commit its change the
    // long way round. A write of the record takes the bytes as they are.
    for (uint8_t* field : fields) {
        m_old.push_back(GetLe64(field));
        PutLe64(field, static_cast<uint64_t>(m_now));
    }
    m_sequence = UpdateSequence(StandardInformation(m_directory->GetRecord()));
    m_active = true;
}

DirectoryTouch::~DirectoryTouch()
{
    std::vector<uint8_t*> fields;
    // The change did not happen: the times it set go back, where they still stand.
    if (m_active && !Written() && Fields(&fields)) {
        for (size_t i = 0; i < fields.size() && i < m_old.size(); ++i)
            if (static_cast<long long>(GetLe64(fields[i])) == m_now)
                PutLe64(fields[i], m_old[i]);
    }
    if (m_directory)
        m_directory->Dereference();
}

void DirectoryTouch::Commit()
{
    if (!m_active)
        return;
    m_active = false;
    CFullFileRecord* record = m_directory->GetRecord();
    // The change of names itself is done: a failure here only loses time.
    unsigned int r = 0;
    if (!Written()) {
        long long write = m_now;
        if (!m_volume->UpdateFileRecord(record, static_cast<long long*>(nullptr), &write, nullptr))
            r = m_volume->GetLastError() ? m_volume->GetLastError() : ERROR_INTERNAL_ERROR;
    }
    // The copies of its names in its parent's index follow, as a close does for a file.
    if (!r)
        r = UpdateIndexEntries(m_volume, record);
    if (r)
        CDevLogs::Instance().WriteLog("NTFS: directory %lld: its new times could not be written (%u)",
                                      record->GetRecordNumber(), r);
}
