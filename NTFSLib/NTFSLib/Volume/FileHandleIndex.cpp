/*
 * Brings the copies of a file's sizes and times in line with its record. SetFileNameSizes first
 * puts the $DATA sizes into the $FILE_NAME values and marks the changed ones dirty;
 * UpdateIndexEntries then takes those values as its source and patches the matching entries in the
 * parent directories. Run the other way round, the directories would receive the old sizes.
 */
#include "Volume/FileHandleIndex.h"

#include <cstring>
#include <vector>

#include "LeView.h"
#include "Library/FullFileRecord.h"
#include "Volume/Directory.h"
#include "Volume/NTFSVolume.h"

namespace {
// Bytes of the key that a close refreshes: times, sizes and flags.
constexpr unsigned int kKeyFrom = 0x08, kKeyTo = 0x3C;
} // namespace

void SetFileNameSizes(CFullFileRecord* record)
{
    long long data = 0, alloc = 0;
    CAttribute* d = record->GetAttribute(AttributeData, nullptr, 0, 0);
    if (!d)
        return;
    record->GetAttributeSizes(AttributeData, nullptr, 0, &data, &alloc, nullptr);
    // Resident data owns no clusters, so its length rounded up to 8 bytes stands as the
    // allocation: 13 bytes give 20 / 8 * 8 = 16.
    if (d->IsResident())
        alloc = (data + 7) / 8 * 8;
    for (int i = 0;; ++i) {
        CAttribute* fn = record->GetAttribute(AttributeFileName, nullptr, 0, i);
        if (!fn)
            break;
        const uint8_t* v;
        if (fn->GetResidentValue(&v) < kFileNameHeaderSize)
            continue;
        uint8_t* p = const_cast<uint8_t*>(v);
        if (static_cast<long long>(GetLe64(p + offsetof(_FILE_NAME, AllocatedSize))) == alloc &&
            static_cast<long long>(GetLe64(p + offsetof(_FILE_NAME, DataSize))) == data)
            continue;
        PutLe64(p + offsetof(_FILE_NAME, AllocatedSize), static_cast<uint64_t>(alloc));
        PutLe64(p + offsetof(_FILE_NAME, DataSize), static_cast<uint64_t>(data));
        fn->SetDirty();
    }
}

unsigned int UpdateIndexEntries(CNTFSVolume* volume, CFullFileRecord* record)
{
    // The values are copied first: updating a directory may reload records.
    std::vector<std::vector<uint8_t>> names;
    for (int i = 0;; ++i) {
        CAttribute* fn = record->GetAttribute(AttributeFileName, nullptr, 0, i);
        if (!fn)
            break;
        const uint8_t* v;
        unsigned int len = fn->GetResidentValue(&v);
        // The name length at 0x40 counts 16-bit units, hence the doubling; a value too short for
        // its own name is left out, so the name loop below stays inside the copy.
        if (len >= kFileNameHeaderSize && kFileNameHeaderSize + 2u * v[0x40] <= len)
            names.emplace_back(v, v + len);
    }
    for (const auto& n : names) {
        // Through the directory object, so its cached blocks and what is on disk stay one.
        CDirectory* dir = nullptr;
        long long parent = static_cast<long long>(ReferenceRecord(GetLe64(n.data())));
        if (volume->ReferenceDirectory(parent, &dir))
            continue;
        int length = n[0x40];
        std::vector<unsigned short> name(static_cast<size_t>(length));
        for (int i = 0; i < length; ++i)
            name[i] = GetLe16(n.data() + kFileNameHeaderSize + 2 * i);
        CIndexEntry* entry = nullptr;
        unsigned int err = 0;
        // An entry of the same name that points at another record is left alone.
        if (dir->LookupName(name.data(), length, &entry) == 0 && entry != nullptr &&
            ReferenceRecord(entry->GetFileReference()) == static_cast<uint64_t>(record->GetRecordNumber()) &&
            entry->GetEntrySize() >= kIndexEntryHeaderSize + kKeyTo) {
            uint8_t* key = entry->GetEntry() + kIndexEntryHeaderSize;
            if (std::memcmp(key + kKeyFrom, n.data() + kKeyFrom, kKeyTo - kKeyFrom) != 0) {
                // Only bytes 0x08 to 0x3B change, 52 in all; the parent reference before them and
                // the name after them stay, so the entry keeps its place in the collation order.
                std::memcpy(key + kKeyFrom, n.data() + kKeyFrom, kKeyTo - kKeyFrom);
                err = dir->UpdateFileEntry(entry->GetHost());
            }
        }
        dir->Dereference();
        if (err)
            return err;
    }
    return 0;
}
