// Renaming and moving entries: a new entry goes into the index before the old one leaves it.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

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

// ---- new names for a record ----

// Takes the names that `entries` name (in directory `parent`) out of `record` and puts the
// $FILE_NAME attributes `attributes` back in their place, with the link count to match.
bool CNTFSVolume::PutNamesBack(CFullFileRecord* record, uint64_t parent,
                               const std::vector<std::vector<uint8_t>>& entries,
                               const std::vector<std::vector<uint8_t>>& attributes)
{
    bool whole = true;
    for (const auto& e : entries) {
        const int length = e[kIndexEntryNameLength];
        std::vector<unsigned short> units(static_cast<size_t>(length));
        for (int i = 0; i < length; ++i)
            units[static_cast<size_t>(i)] = GetLe16(&e[kIndexEntryName + 2 * static_cast<size_t>(i)]);
        if (RemoveNameAttribute(record, parent, units))
            SetLinkCount(record, -LinkWeight(e[kIndexEntryNameSpace]));
        else
            whole = false;
    }
    for (const auto& bytes : attributes) {
        CAttribute attribute(static_cast<int>(bytes.size()), 1, nullptr);
        std::memcpy(attribute.GetBytes(), bytes.data(), bytes.size());
        const size_t nameSpaceAt = GetLe16(&bytes[offsetof(ATTRIB_HEADER, Resident.ValueOffset)]) + 0x41u;
        // A name that lived in an extension record may find the base record full: it goes back
        // to an extension record then.
        CAttribute* placed = &attribute;
        if (nameSpaceAt < bytes.size() &&
            (record->InsertAttribute(&attribute, 1) || record->InsertAttribute(&placed, 1) == 0))
            SetLinkCount(record, LinkWeight(bytes[nameSpaceAt]));
        else
            whole = false;
    }
    return whole;
}

// Moves the name `name` of `record` (with its 8.3 companion) from `source` to `target` under
// `newName`, all or nothing: the new entries commit before the old ones go, and a step that fails
// takes back every step before it, so that the file keeps its old names.
unsigned int CNTFSVolume::ReplaceName(CDirectory* source, CDirectory* target, CFullFileRecord* record,
                                      const unsigned short* name, int length, const unsigned short* newName,
                                      int newLength)
{
    const uint64_t from = static_cast<uint64_t>(source->GetRecordNumber());
    const NameAttribute* self = nullptr;
    const NameAttribute* companion = nullptr;
    std::vector<NameAttribute> names = NamesOf(record);
    if (!FindNameAndPartner(names, from, name, length, &self, &companion))
        return ERROR_FILE_CORRUPT;
    // The long name keeps POSIX rules when it had them; Win32 names get their 8.3 name anew.
    const bool posix = self->nameSpace() == kNameSpacePosix;
    // The new names go into the base record. The old ones free room there when they are there
    // (another system may have put them into an extension record, a file with many links or
    // streams); room needed beyond that is made first, the old names kept where they are (an 8.3
    // name is counted whether or not the new name turns out to need one).
    int freed = 0;
    std::vector<std::vector<uint8_t>> keep;
    for (const NameAttribute* n : {self, companion}) {
        if (!n)
            continue;
        if (n->view->GetParent() == static_cast<CFileRecord*>(record))
            freed += static_cast<int>(n->view->GetLength());
        keep.emplace_back(n->value, n->value + n->length);
    }
    const int needed = (posix ? 0 : NameAttributeLength(kShortNameUnits - 1)) +
                       std::max(NameAttributeLength(newLength), kNonStrictRoom);
    if (unsigned int r = MakeRoomForNames(record, freed, needed, keep))
        return r;
    // Making room rebuilt the views: the old names are looked up again.
    names = NamesOf(record);
    if (!FindNameAndPartner(names, from, name, length, &self, &companion))
        return ERROR_FILE_CORRUPT;
    std::vector<std::vector<unsigned short>> oldNames;
    std::vector<std::vector<uint8_t>> oldEntries;
    std::vector<std::vector<uint8_t>> oldAttributes;
    for (const NameAttribute* n : {self, companion}) {
        if (!n)
            continue;
        std::vector<unsigned short> units(static_cast<size_t>(n->nameLength()));
        for (int i = 0; i < n->nameLength(); ++i)
            units[static_cast<size_t>(i)] = n->unit(i);
        oldNames.push_back(units);
        oldEntries.push_back(EntryForName(record, n->value, n->nameLength()));
        oldAttributes.emplace_back(n->view->GetBytes(), n->view->GetBytes() + n->view->GetLength());
    }
    const int weight = LinkWeight(self->nameSpace()) + (companion ? LinkWeight(companion->nameSpace()) : 0);
    uint8_t key[kFileNameHeaderSize];
    std::memcpy(key, self->value, kFileNameHeaderSize);
    PutLe64(key, MakeReference(static_cast<uint64_t>(target->GetRecordNumber()), target->GetRecord()->GetUsedCount()));
    // A change of letter case only: the new key collates equal to the old, so the old entries
    // must leave first.
    const bool sameSlot = source == target && source->CompareKeys(name, length, newName, newLength) == 0;
    record->BackupOriginalRecord();
    for (const auto& n : oldNames)
        RemoveNameAttribute(record, from, n);
    SetLinkCount(record, -weight);

    std::vector<std::vector<uint8_t>> removed; // old entries out of the index
    std::vector<std::vector<uint8_t>> added;   // new entries in the index
    std::vector<std::vector<uint8_t>> entries; // the new names' entries, as the record holds them
    bool written = false;
    // Takes back what was done, in an order that leaves the file an entry at every step.
    auto undo = [&](unsigned int r) {
        bool whole = true;
        auto dropAdded = [&]() {
            for (auto it = added.rbegin(); it != added.rend(); ++it)
                whole = DeleteEntryOf(target, *it) == 0 && whole;
        };
        auto returnRemoved = [&]() {
            for (const auto& e : removed)
                whole = InsertFileNameEntry(source, e) == 0 && whole;
        };
        if (sameSlot)
            dropAdded();
        else
            returnRemoved();
        if (written) {
            // The record on disk holds the new names, and its list was written for them (into
            // clusters of its own, the old ones given back): the old names go back as attributes,
            // and the write lists them anew rather than naming the old list's clusters again.
            whole = PutNamesBack(record, static_cast<uint64_t>(target->GetRecordNumber()), entries, oldAttributes) &&
                    whole;
            whole = UpdateFileRecord(record, static_cast<long long*>(nullptr), nullptr, nullptr) && whole;
        } else {
            record->RestoreOriginalRecord();
        }
        if (sameSlot)
            returnRemoved();
        else
            dropAdded();
        if (!whole)
            CDevLogs::Instance().WriteLog("NTFS: record %lld: a failed rename could not be taken back whole (%u)",
                                          record->GetRecordNumber(), r);
        return r;
    };
    // Takes the old entries out of `source`; an 8.3 companion the index lacks is no obstacle.
    auto removeOld = [&]() {
        for (size_t i = 0; i < oldEntries.size(); ++i) {
            unsigned int r = DeleteEntryOf(source, oldEntries[i]);
            if (r == ERROR_FILE_NOT_FOUND && i > 0)
                continue;
            if (r)
                return r;
            removed.push_back(oldEntries[i]);
        }
        return 0u;
    };

    if (sameSlot) {
        if (unsigned int r = removeOld())
            return undo(r);
    }
    unsigned int r = 0;
    if (posix) {
        std::vector<uint8_t> entry;
        r = AddFileNameAttribute(record, key, newName, newLength, kNameSpacePosix, &entry);
        entries.push_back(entry);
    } else {
        r = AddLongAndShortName(target, record, key, newName, newLength, &entries);
    }
    if (r)
        return undo(r);
    for (const auto& e : entries) {
        if ((r = InsertFileNameEntry(target, e)) != 0)
            return undo(r);
        added.push_back(e);
    }
    if (!UpdateFileRecord(record, static_cast<long long*>(nullptr), nullptr, nullptr))
        return undo(m_iLastError ? m_iLastError : ERROR_INTERNAL_ERROR);
    written = true;
    if (!sameSlot) {
        if ((r = removeOld()) != 0)
            return undo(r);
    }
    return 0;
}

bool CNTFSVolume::RenameFile(const unsigned short* path, const unsigned short* newName)
{
    int newLength = newName ? lstrlenW(newName) : 0;
    unsigned int r = IsWritable() ? CheckNewFileName(newName, newLength) : 0;
    EntryChange entry;
    if (!r)
        r = OpenEntry(path, &entry, false, true);
    CDirectory* directory = entry.directory;
    const std::vector<unsigned short>& name = entry.name;
    CFullFileRecord* record = entry.record;
    if (!r) {
        bool sameName = static_cast<int>(name.size()) == newLength &&
                        std::equal(name.begin(), name.end(), newName);
        CIndexEntry* existing = nullptr;
        if (sameName) {
            r = 0;
        } else if (directory->CompareKeys(name.data(), static_cast<int>(name.size()), newName, newLength) != 0 &&
                   directory->LookupName(newName, newLength, &existing) == 0) {
            // Another entry holds the name (or it is the file's own 8.3 name).
            r = ERROR_FILE_EXISTS;
        } else {
            DirectoryTouch touch(this, directory);
            r = ReplaceName(directory, directory, record, name.data(), static_cast<int>(name.size()), newName,
                            newLength);
            if (!r)
                touch.Commit();
        }
    }
    entry.Release();
    m_iLastError = r;
    return r == 0;
}

bool CNTFSVolume::MoveFileTo(const unsigned short* path, const unsigned short* targetDirectory)
{
    if (!path || !targetDirectory) {
        m_iLastError = ERROR_INVALID_PARAMETER;
        return false;
    }
    if (!IsWritable()) {
        m_iLastError = ERROR_ACCESS_DENIED;
        return false;
    }
    // The target directory: the root, or a directory found by its path.
    long long targetNumber = kMftRecordRoot;
    if (!(targetDirectory[0] == kEnginePathSeparator && targetDirectory[1] == 0)) {
        CDirectory* holder = nullptr;
        std::vector<unsigned short> leaf;
        uint64_t ref = 0;
        if ((m_iLastError = LocateEntry(targetDirectory, &holder, &leaf, &ref)) != 0)
            return false;
        holder->Dereference();
        targetNumber = static_cast<long long>(ReferenceRecord(ref));
    }
    CDirectory* target = nullptr;
    unsigned int r = ReferenceDirectory(targetNumber, &target);
    if (r) {
        m_iLastError = r == ERROR_INVALID_PARAMETER ? ERROR_DIRECTORY : r;
        return false;
    }
    EntryChange entry;
    r = OpenEntry(path, &entry, true, false);
    if (!r && target->GetRecordNumber() == kMftRecordExtend)
        r = ERROR_ACCESS_DENIED;
    if (!r)
        r = ReferenceFileRecordByReference(entry.reference, &entry.record);
    CDirectory* source = entry.directory;
    const std::vector<unsigned short>& name = entry.name;
    const uint64_t reference = entry.reference;
    CFullFileRecord* record = entry.record;
    if (!r && source == target) {
        r = 0;
    } else if (!r) {
        // A directory cannot move below itself.
        if (record->IsDirectory())
            r = CheckNotBelow(target, static_cast<long long>(ReferenceRecord(reference)));
        CIndexEntry* existing = nullptr;
        if (!r && target->LookupName(name.data(), static_cast<int>(name.size()), &existing) == 0)
            r = ERROR_FILE_EXISTS;
        DirectoryTouch fromTouch(this, r ? nullptr : source);
        DirectoryTouch toTouch(this, r ? nullptr : target);
        if (!r)
            r = ReplaceName(source, target, record, name.data(), static_cast<int>(name.size()), name.data(),
                            static_cast<int>(name.size()));
        if (!r) {
            fromTouch.Commit();
            toTouch.Commit();
        }
    }
    entry.Release();
    target->Dereference();
    m_iLastError = r;
    return r == 0;
}

// Walks from `directory` up to the root by the first name's parent; 87 when `number` is met.
unsigned int CNTFSVolume::CheckNotBelow(CDirectory* directory, long long number)
{
    long long current = directory->GetRecordNumber();
    for (int depth = 0; depth < 4096; ++depth) {
        if (current == number)
            return ERROR_INVALID_PARAMETER;
        if (current == kMftRecordRoot)
            return 0;
        CFullFileRecord* rec = nullptr;
        if (unsigned int r = ReferenceFileRecord(current, &rec))
            return r;
        std::vector<NameAttribute> names = NamesOf(rec);
        long long up = names.empty() ? -1 : static_cast<long long>(ReferenceRecord(names[0].parent()));
        rec->Dereference();
        if (up < 0 || up == current)
            return ERROR_FILE_CORRUPT;
        current = up;
    }
    return ERROR_FILE_CORRUPT;
}
