// Deleting files and directories: the entries go first, then the record and its clusters, so a
// failure never leaves an entry that names a freed record.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "B+Tree/IndexCollation.h"
#include "CDevLogs.h"
#include "LeView.h"
#include "Library/DOSFileName.h"
#include "Library/FullFileRecord.h"
#include "Volume/Directory.h"
#include "Volume/DirectoryTimes.h"
#include "Volume/FileHandle.h"
#include "Volume/FindHandle.h"
#include "Volume/MFT.h"
#include "Volume/NTFSVolume.h"
#include "Volume/NameChange.h"

// ---- removing names ----

unsigned int CNTFSVolume::DeleteFileName(CDirectory* directory, CFullFileRecord* record, const unsigned short* name,
                                         int length)
{
    std::vector<NameAttribute> names = NamesOf(record);
    const uint64_t parent = static_cast<uint64_t>(directory->GetRecordNumber());
    const NameAttribute* self = nullptr;
    const NameAttribute* companion = nullptr;
    if (!FindNameAndPartner(names, parent, name, length, &self, &companion))
        return ERROR_BAD_FORMAT;
    const uint8_t ns = self->nameSpace();
    std::vector<unsigned short> other;
    if (companion) {
        other.resize(companion->nameLength());
        for (int i = 0; i < companion->nameLength(); ++i)
            other[i] = companion->unit(i);
    }
    // The 8.3 entry goes first: when the second deletion fails, the long name still lists
    // the file as it was.
    std::vector<unsigned short> self8(name, name + length);
    const bool selfFirst = !companion || ns == kNameSpaceDos;
    const std::vector<unsigned short>& firstName = selfFirst ? self8 : other;
    const std::vector<unsigned short>& secondName = selfFirst ? other : self8;
    unsigned int r = directory->DeleteEntry(firstName.data(), static_cast<int>(firstName.size()));
    if (r && !(r == ERROR_FILE_NOT_FOUND && companion && !selfFirst))
        return r;
    if (companion) {
        r = directory->DeleteEntry(secondName.data(), static_cast<int>(secondName.size()));
        if (r && (r != ERROR_FILE_NOT_FOUND || !selfFirst))
            return r;
    }
    // Entries first, then the record: a record whose name has no entry is found by no one
    // and loses nothing.
    int weight = LinkWeight(ns) + (companion ? LinkWeight(companion->nameSpace()) : 0);
    RemoveNameAttribute(record, parent, std::vector<unsigned short>(name, name + length));
    if (companion)
        RemoveNameAttribute(record, parent, other);
    SetLinkCount(record, -weight);
    return 0;
}

unsigned int CNTFSVolume::DeleteFileData(CFullFileRecord* record)
{
    if (!NamesOf(record).empty())
        return UpdateFileRecord(record, static_cast<long long*>(nullptr), nullptr, nullptr) ? 0 : m_iLastError;
    // No name is left: the record goes, then its clusters. A power cut in between leaves
    // clusters that nothing uses, never a record in use whose clusters are free for others.
    unsigned int first = 0;
    std::vector<std::pair<long long, int>> clusters;
    CAutoArray<CAttribute*>& all = record->GetAllAttributes();
    for (int i = 0; i < all.GetCount(); ++i) {
        CAttribute* a = all[i];
        if (a->IsResident())
            continue;
        int count = 0;
        _LITEM_LIST* runs = a->GetDataRuns(&count);
        for (int k = 0; runs && k < count; ++k)
            clusters.emplace_back(runs[k].offset, static_cast<int>(runs[k].length));
        std::free(runs);
    }
    for (int i = 0; i < record->GetExtensionRecordCount(); ++i) {
        CFileRecord* ext = record->GetExtensionRecord(i);
        ext->ReleaseFileRecord();
        if (unsigned int e = ext->Flush(); e && !first)
            first = e;
    }
    record->ReleaseFileRecord();
    if (unsigned int e = record->CFileRecord::Flush(); e && !first)
        first = e;
    for (auto& [lcn, length] : clusters)
        if (unsigned int e = FreeClusters(&lcn, length); e && !first)
            first = e;
    for (int i = 0; i < record->GetExtensionRecordCount(); ++i)
        DeleteFileRecordFromMFT(record->GetExtensionRecord(i)->GetFileRecordIndex());
    DeleteFileRecordFromMFT(record->GetRecordNumber());
    return first;
}

bool CNTFSVolume::DeleteFile(const unsigned short* path)
{
    EntryChange entry;
    unsigned int r = OpenEntry(path, &entry, false, true);
    CFullFileRecord* record = entry.record;
    if (!r && record->IsDirectory())
        r = ERROR_ACCESS_DENIED;
    // An open file keeps its last name and the name it was opened by; the service deletes it
    // when the last handle closes.
    if (!r && NameInUse(entry.directory, record, entry.name))
        r = ERROR_SHARING_VIOLATION;
    DirectoryTouch touch(this, r ? nullptr : entry.directory);
    if (!r)
        r = DeleteFileName(entry.directory, record, entry.name.data(), static_cast<int>(entry.name.size()));
    // Once the name is out of the index the file is gone for everyone; a record or clusters
    // that could not be released are only lost space, and the delete is not undone.
    if (!r && (r = DeleteFileData(record)) != 0) {
        CDevLogs::Instance().WriteLog("NTFS: record %lld lost its last name but could not be released (%u)",
                                      record->GetRecordNumber(), r);
        r = 0;
    }
    if (!r)
        touch.Commit();
    entry.Release();
    m_iLastError = r;
    return r == 0;
}

bool CNTFSVolume::RemoveDirectory(const unsigned short* path)
{
    EntryChange entry;
    unsigned int r = OpenEntry(path, &entry, true, false);
    if (r && !entry.directory) {
        m_iLastError = r;
        return false;
    }
    CDirectory* parent = entry.directory;
    const uint64_t reference = entry.reference;
    CDirectory* target = nullptr;
    if (!r && (r = ReferenceDirectory(static_cast<long long>(ReferenceRecord(reference)), &target)) ==
                  ERROR_INVALID_PARAMETER)
        r = ERROR_DIRECTORY;
    CFullFileRecord* record = target ? target->GetRecord() : nullptr;
    if (!r && record->GetUsedCount() != ReferenceSequence(reference) && ReferenceSequence(reference) != 0)
        r = ERROR_FILE_CORRUPT;
    // Open listings or files inside keep it busy.
    if (!r && target->GetReferenceCount() >= 2)
        r = ERROR_ACCESS_DENIED;
    if (!r) {
        CIndexRoot* root = target->GetDirectoryRoot();
        CIndexEntry* first = root ? root->GetEntry(0) : nullptr;
        if (!first)
            r = ERROR_FILE_CORRUPT;
        else if (!first->IsEndEntry() || first->HasChild())
            r = ERROR_DIR_NOT_EMPTY;
    }
    if (r) {
        if (target)
            target->Dereference();
        entry.Release();
        m_iLastError = r;
        return false;
    }
    record->Reference();
    // The directory object goes; nothing may find it again.
    m_Directories.RemoveElement(target);
    delete target;
    DirectoryTouch touch(this, parent);
    r = DeleteFileName(parent, record, entry.name.data(), static_cast<int>(entry.name.size()));
    if (!r && (r = DeleteFileData(record)) != 0) {
        CDevLogs::Instance().WriteLog("NTFS: directory %lld lost its name but could not be released (%u)",
                                      record->GetRecordNumber(), r);
        r = 0;
    }
    if (!r)
        touch.Commit();
    record->Dereference();
    entry.Release();
    m_iLastError = r;
    return r == 0;
}
