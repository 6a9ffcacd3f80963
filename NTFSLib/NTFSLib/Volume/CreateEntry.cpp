// Creating files and directories. No operation may lose a file: a new record is written before
// its entry commits.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "B+Tree/IndexCollation.h"
#include "CDevLogs.h"
#include "LeView.h"
#include "Library/DOSFileName.h"
#include "Library/FullFileRecord.h"
#include "Volume/Directory.h"
#include "Volume/DirectoryTimes.h"
#include "Volume/FileHandle.h"
#include "Volume/FileHandleIndex.h"
#include "Volume/FindHandle.h"
#include "Volume/MFT.h"
#include "Volume/NTFSVolume.h"
#include "Volume/NameChange.h"

// ---- new records ----

unsigned int CNTFSVolume::CreateEmptyFileRecord(const unsigned short* name, int length, unsigned int attributes,
                                                CDirectory* parent, CFullFileRecord** result)
{
    *result = nullptr;
    // Both checks come before a record is taken, so a refused name or a read-only volume leaves
    // the MFT untouched. Neither sets m_iLastError; CreateDirectory and CreateNewFile store the
    // returned code.
    if (unsigned int r = CheckNewFileName(name, length))
        return r;
    if (!IsWritable())
        return ERROR_ACCESS_DENIED;
    const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // The allocator hands out the image of an empty record marked in use; the record is written
    // once, below, with its content.
    long long number = 0;
    // A std::malloc-style buffer: the paths that fail before a record object exists must free it
    // here. Once the constructor below has taken it, this function no longer does.
    void* image = nullptr;
    if (unsigned int r = TakeEmptyFileRecord(&number, &image))
        return r;
    // A stale object of a record freed earlier must not stand for the new one.
    if (CChainElement* stale = m_FileRecords.SearchElement(
            [](CChainElement* e, void* p) {
                return static_cast<int>(static_cast<CFullFileRecord*>(e)->GetRecordNumber() ==
                                        *static_cast<long long*>(p));
            },
            &number)) {
        auto* old = static_cast<CFullFileRecord*>(stale);
        // Someone still holds the old object, so deleting it would leave them a dangling pointer.
        // The creation fails instead, and the buffer and the record number both go back.
        if (old->GetReferenceCount() != 0) {
            std::free(image);
            DeleteFileRecordFromMFT(number);
            return ERROR_INTERNAL_ERROR;
        }
        m_FileRecords.RemoveElement(old);
        delete old;
    }
    // For failures where no record object is left: returns the number to the MFT, then stores the
    // error and passes it on.
    auto giveBack = [&](unsigned int r) {
        DeleteFileRecordFromMFT(number);
        return m_iLastError = r;
    };
    unsigned int r = 0;
    auto* record = new (std::nothrow) CFullFileRecord(number, image, this);
    if (!record) {
        std::free(image);
        return giveBack(ERROR_NOT_ENOUGH_MEMORY);
    }
    // The undo for failures between the construction of the record object and the insertion of the
    // entries. The order matters: the free state is written while the object still exists, the
    // object leaves the volume's list before it is deleted, and the number is given back last.
    auto drop = [&](unsigned int e) {
        // A write of the record may have reached the disk; it goes back free.
        record->ReleaseFileRecord();
        // The qualified call runs the base class's Flush directly, without virtual dispatch.
        record->CFileRecord::Flush();
        m_FileRecords.RemoveElement(record);
        delete record;
        return giveBack(e);
    };
    if (!record->IsValid())
        return drop(ERROR_FILE_CORRUPT);
    record->SetUsedFlag();
    if (directory)
        record->SetDirectoryFlag();
    // No $FILE_NAME is in the record yet, so the link count starts at zero.
    PutLe16(record->GetImage() + offsetof(_FILE_RECORD_HEADER, HardLinkCount), 0);

    // One reading of the clock serves both $STANDARD_INFORMATION and the index key, so all eight
    // times of a new file agree.
    const long long now = NtfsNowTicks();
    {
        CAttribute si(kResidentHeaderSize + kStandardInformationSize, 1, nullptr);
        uint8_t* b = si.GetBytes();
        PutLe32(b, AttributeStandardInformation);
        PutLe32(b + offsetof(ATTRIB_HEADER, Resident.ValueLength), kStandardInformationSize);
        PutLe16(b + offsetof(ATTRIB_HEADER, Resident.ValueOffset), kResidentHeaderSize);
        uint8_t* v = b + kResidentHeaderSize;
        // The four times fill the start of the value, at offsets 0, 8, 16 and 24.
        for (int i = 0; i < 4; ++i)
            PutLe64(v + 8 * i, static_cast<uint64_t>(now));
        // The directory bit is not stored here: attributes 0x30 become 0x20. That a record is a
        // directory is told by its header flag and by the flags in the name key.
        PutLe32(v + offsetof(_STANDARD_INFORMATION, FileAttributes), (attributes & ~FILE_ATTRIBUTE_DIRECTORY) & 0xFFFF);
        // A new entry takes over its parent's security id, except directly under the root, where
        // the volume's default is used.
        PutLe32(v + offsetof(_STANDARD_INFORMATION, SecurityId),
            parent->GetRecordNumber() == kMftRecordRoot ? m_iDefaultSecurityId : parent->GetSecurityID());
        if (!record->InsertAttribute(&si, 0))
            return drop(ERROR_INSUFFICIENT_BUFFER);
    }
    if (directory) {
        // The 8 bytes hold the name "$I30" (four 2-byte units). The 48 are the index root with its
        // index header (32) and one end entry (16).
        CAttribute root(kResidentHeaderSize + 8 + 48, 1, nullptr);
        uint8_t* b = root.GetBytes();
        PutLe32(b, AttributeIndexRoot);
        // Byte 9 of the attribute header is the name length, in units and not in bytes.
        b[9] = 4;
        PutLe16(b + offsetof(ATTRIB_HEADER, NameOffset), kResidentHeaderSize);
        PutLe32(b + offsetof(ATTRIB_HEADER, Resident.ValueLength), 48);
        PutLe16(b + offsetof(ATTRIB_HEADER, Resident.ValueOffset), kResidentHeaderSize + 8);
        for (int i = 0; i < 4; ++i)
            PutLe16(b + kResidentHeaderSize + 2 * i, g_DefaultIndexName[i]);
        uint8_t* v = b + kResidentHeaderSize + 8;
        PutLe32(v + offsetof(_INDEX_ROOT, IndexedAttributeType), AttributeFileName);
        PutLe32(v + offsetof(_INDEX_ROOT, CollationRule), kCollationFileName);
        PutLe32(v + offsetof(_INDEX_ROOT, IndexRecordSize), GetIndexRecordSize());
        // Counted in index block units: a 4096-byte index record is 1 with a unit of 4096, and 8
        // with a unit of 512.
        v[offsetof(_INDEX_ROOT, ClustersPerIndexRecord)] =
            static_cast<uint8_t>(GetIndexRecordSize() / GetIndexBlockUnit());
        // These offsets count from the index header, not from the start of the value: the first
        // entry is at 16 and the used length is 16 + 16 = 32. Allocated equals used, so the root
        // has no slack.
        PutLe32(v + offsetof(_INDEX_ROOT, Header.FirstEntryOffset), sizeof(_INDEX_HEADER));
        PutLe32(v + offsetof(_INDEX_ROOT, Header.IndexLength), sizeof(_INDEX_HEADER) + sizeof(_INDEX_ENTRY));
        PutLe32(v + offsetof(_INDEX_ROOT, Header.AllocatedSize), sizeof(_INDEX_HEADER) + sizeof(_INDEX_ENTRY));
        PutLe16(v + sizeof(_INDEX_ROOT) + offsetof(_INDEX_ENTRY, EntrySize), sizeof(_INDEX_ENTRY));
        // A lone end entry without a child is what RemoveDirectory accepts as an empty directory.
        PutLe16(v + sizeof(_INDEX_ROOT) + offsetof(_INDEX_ENTRY, IndexFlags), kIndexEntryEnd);
        if (!record->InsertAttribute(&root, 0))
            return drop(ERROR_INSUFFICIENT_BUFFER);
    } else {
        // A new file gets an unnamed, resident $DATA that is a bare header: its content is zero
        // bytes long and needs no clusters.
        CAttribute data(kResidentHeaderSize, 1, nullptr);
        PutLe32(data.GetBytes(), AttributeData);
        if (!record->InsertAttribute(&data, 0))
            return drop(ERROR_INSUFFICIENT_BUFFER);
    }

    uint8_t key[kFileNameHeaderSize] = {};
    CFullFileRecord* parentRecord = parent->GetRecord();
    // The parent's sequence number travels with its record number, so a reference to a record that
    // was freed and reused can be told apart. Record 5 with sequence 5 gives 0x0005000000000005.
    PutLe64(key, MakeReference(static_cast<uint64_t>(parent->GetRecordNumber()), parentRecord->GetUsedCount()));
    for (int i = 0; i < 4; ++i)
        PutLe64(key + offsetof(_FILE_NAME, CreationTime) + 8 * i, static_cast<uint64_t>(now));
    uint32_t flags = attributes & ~FILE_ATTRIBUTE_DIRECTORY;
    if (directory)
        flags |= kFileNameDirectoryFlag;
    // The size fields of the key keep the zeros of its initializer, which is right for a file
    // without content.
    PutLe32(key + offsetof(_FILE_NAME, Flags), flags);

    std::vector<std::vector<uint8_t>> entries;
    // The index entries are collected here and inserted further down, after the record has been
    // written.
    if ((r = AddLongAndShortName(parent, record, key, name, length, &entries)) != 0)
        return drop(r);
    // The record reaches disk before any entry names it.
    if (!UpdateFileRecord(record, static_cast<long long*>(nullptr), nullptr, nullptr))
        return drop(m_iLastError ? m_iLastError : ERROR_INTERNAL_ERROR);
    DirectoryTouch touch(this, parent);
    // By now the record is on disk as in use. Without its entries no name would lead to it, so it
    // is marked free and written again before its number goes back.
    if ((r = InsertEntries(parent, entries)) != 0) {
        record->ReleaseFileRecord();
        record->CFileRecord::Flush();
        m_FileRecords.RemoveElement(record);
        delete record;
        return giveBack(r);
    }
    touch.Commit();
    *result = record;
    // The caller receives the record with a reference and has to release it, as CreateDirectory
    // does.
    return m_iLastError = 0;
}

// Creates a directory at `path`. The lookup must answer "not found" for the work to go on: a hit
// becomes ERROR_FILE_EXISTS, and another error, such as a damaged index, is passed on.
bool CNTFSVolume::CreateDirectory(const unsigned short* path, unsigned int attributes)
{
    if (!IsWritable()) {
        m_iLastError = ERROR_ACCESS_DENIED;
        return false;
    }
    CDirectory* parent = nullptr;
    std::vector<unsigned short> name;
    if ((m_iLastError = LocateEntry(path, &parent, &name, nullptr)) != 0)
        return false;
    unsigned int r = 0;
    CIndexEntry* existing = nullptr;
    if (parent->GetRecordNumber() == kMftRecordExtend)
        r = ERROR_ACCESS_DENIED;
    else if ((r = parent->LookupName(name.data(), static_cast<int>(name.size()), &existing)) == 0)
        r = ERROR_FILE_EXISTS;
    else if (r == ERROR_FILE_NOT_FOUND)
        r = 0;
    CFullFileRecord* record = nullptr;
    if (!r)
        r = CreateEmptyFileRecord(name.data(), static_cast<int>(name.size()), attributes | FILE_ATTRIBUTE_DIRECTORY,
                                  parent, &record);
    if (record)
        record->Dereference();
    parent->Dereference();
    // Set after the two Dereference calls, so that nothing they do can replace the result.
    m_iLastError = r;
    return r == 0;
}

// Creates a file and returns its record with a reference the caller must drop, or null with
// m_iLastError set. The directory bit is masked out, so the result is a plain file whatever the
// caller passes. `parentRef` is filled once the parent was located, even when the creation then
// fails.
CFullFileRecord* CNTFSVolume::CreateNewFile(const unsigned short* path, unsigned int attributes, uint64_t* parentRef,
                                            std::vector<unsigned short>* leaf)
{
    CDirectory* parent = nullptr;
    if ((m_iLastError = LocateEntry(path, &parent, leaf, nullptr)) != 0)
        return nullptr;
    CFullFileRecord* record = nullptr;
    unsigned int r = parent->GetRecordNumber() == kMftRecordExtend
                         ? ERROR_ACCESS_DENIED
                         : CreateEmptyFileRecord(leaf->data(), static_cast<int>(leaf->size()),
                                                 attributes & ~FILE_ATTRIBUTE_DIRECTORY, parent, &record);
    *parentRef = MakeReference(static_cast<uint64_t>(parent->GetRecordNumber()), parent->GetRecord()->GetUsedCount());
    // The parent is let go after its number and sequence have been read for `parentRef`.
    parent->Dereference();
    m_iLastError = r;
    return record;
}
