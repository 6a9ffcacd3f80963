// Names: what a new name may be, a record's $FILE_NAME attributes and the index entries that
// name it, and the lookup every change of a name starts with. Creating, deleting, renaming and
// moving are in CreateEntry, DeleteEntry and RenameEntry; 8.3 names in ShortNames.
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
#include "Volume/FileHandle.h"
#include "Volume/FindHandle.h"
#include "Volume/MFT.h"
#include "Volume/NTFSVolume.h"
#include "Volume/NameChange.h"

namespace {
bool IsForbiddenUnit(unsigned short c)
{
    return c < 0x20 || c == '\\' || c == '/' || c == ':' || c == '"' || c == '<' || c == '>' || c == '|' ||
           c == '*' || c == '?';
}

// Device names Windows reserves in every directory, with or without an extension.
bool IsReservedDeviceName(const unsigned short* name, int length)
{
    int base = 0;
    while (base < length && name[base] != '.')
        ++base;
    // Trailing blanks before the extension do not make a different name to Windows.
    while (base > 0 && name[base - 1] == ' ')
        --base;
    char b[5] = {};
    if (base < 3 || base > 4)
        return false;
    for (int i = 0; i < base; ++i) {
        if (name[i] > 0x7F)
            return false;
        b[i] = static_cast<char>(Upper(name[i]));
    }
    if (base == 3)
        return !std::strcmp(b, "CON") || !std::strcmp(b, "PRN") || !std::strcmp(b, "AUX") || !std::strcmp(b, "NUL");
    return (!std::strncmp(b, "COM", 3) || !std::strncmp(b, "LPT", 3)) && b[3] >= '1' && b[3] <= '9';
}

bool SameUnits(const NameAttribute& n, const unsigned short* name, int length)
{
    if (n.nameLength() != length)
        return false;
    for (int i = 0; i < length; ++i)
        if (n.unit(i) != name[i])
            return false;
    return true;
}
} // namespace

std::vector<NameAttribute> NamesOf(CFullFileRecord* record)
{
    std::vector<NameAttribute> out;
    for (int i = 0;; ++i) {
        CAttribute* a = record->GetAttribute(AttributeFileName, nullptr, 0, i);
        if (!a)
            break;
        const uint8_t* v = nullptr;
        unsigned int len = a->GetResidentValue(&v);
        if (len < kFileNameHeaderSize || kFileNameHeaderSize + 2u * v[0x40] > len || v[0x40] == 0)
            continue;
        out.push_back({a, v, len});
    }
    return out;
}

std::vector<uint8_t> EntryForName(CFullFileRecord* record, const uint8_t* value, int nameLength)
{
    std::vector<uint8_t> entry(IndexEntrySizeForName(nameLength), 0);
    PutLe64(entry.data(), MakeReference(static_cast<uint64_t>(record->GetRecordNumber()), record->GetUsedCount()));
    PutLe16(&entry[0x08], static_cast<uint16_t>(entry.size()));
    PutLe16(&entry[0x0A], static_cast<uint16_t>(kFileNameHeaderSize + 2 * nameLength));
    std::memcpy(&entry[kIndexEntryHeaderSize], value, kFileNameHeaderSize + 2u * static_cast<unsigned int>(nameLength));
    return entry;
}

bool FindNameAndPartner(const std::vector<NameAttribute>& names, uint64_t parent, const unsigned short* name,
                        int length, const NameAttribute** self, const NameAttribute** partner)
{
    *self = nullptr;
    *partner = nullptr;
    for (const NameAttribute& n : names)
        if (ReferenceRecord(n.parent()) == parent && SameUnits(n, name, length)) {
            *self = &n;
            break;
        }
    if (*self == nullptr)
        return false;
    uint8_t ns = (*self)->nameSpace();
    if (ns == kNameSpaceWin32 || ns == kNameSpaceDos) {
        uint8_t want = ns == kNameSpaceWin32 ? kNameSpaceDos : kNameSpaceWin32;
        for (const NameAttribute& n : names)
            if (&n != *self && ReferenceRecord(n.parent()) == parent && n.nameSpace() == want) {
                *partner = &n;
                break;
            }
    }
    return true;
}

bool RemoveNameAttribute(CFullFileRecord* record, uint64_t parent, const std::vector<unsigned short>& name)
{
    for (const NameAttribute& n : NamesOf(record)) {
        if (ReferenceRecord(n.parent()) != parent || !SameUnits(n, name.data(), static_cast<int>(name.size())))
            continue;
        n.view->GetParent()->RemoveAttribute(n.view);
        record->GenerateAttributeArray();
        return true;
    }
    return false;
}

void SetLinkCount(CFullFileRecord* record, int delta)
{
    uint8_t* image = record->GetImage();
    int count = static_cast<int>(GetLe16(image + offsetof(_FILE_RECORD_HEADER, HardLinkCount))) + delta;
    PutLe16(image + offsetof(_FILE_RECORD_HEADER, HardLinkCount), static_cast<uint16_t>(count < 0 ? 0 : count));
    record->SetDirty();
    record->SetDirtyFlag();
}

unsigned int CNTFSVolume::CheckNewFileName(const unsigned short* name, int length)
{
    if (name && length > kMaxNewNameUnits)
        return ERROR_FILENAME_EXCED_RANGE;
    return CheckValidSingleFileName(name, length) ? 0 : ERROR_INVALID_PARAMETER;
}

bool CNTFSVolume::CheckValidSingleFileName(const unsigned short* name, int length)
{
    if (!name || length <= 0 || length > kMaxNewNameUnits)
        return false;
    bool dotsOnly = true;
    for (int i = 0; i < length; ++i) {
        if (IsForbiddenUnit(name[i]))
            return false;
        if (name[i] != '.')
            dotsOnly = false;
    }
    // Windows cannot open a name that ends in a blank or a dot, nor a device name.
    if (dotsOnly || name[length - 1] == ' ' || name[length - 1] == '.')
        return false;
    return !IsReservedDeviceName(name, length);
}

// ---- one name: the $FILE_NAME attribute and the index entry ----

unsigned int CNTFSVolume::GenerateNewFileName(const uint8_t* keyTemplate, const unsigned short* name, int length,
                                              uint8_t nameSpace, std::vector<uint8_t>* attribute,
                                              std::vector<uint8_t>* entry)
{
    if (length <= 0 || length > 255)
        return ERROR_INVALID_PARAMETER;
    const uint32_t keyLength = kFileNameHeaderSize + 2u * static_cast<uint32_t>(length);
    entry->assign(IndexEntrySizeForName(length), 0);
    uint8_t* e = entry->data();
    PutLe16(e + offsetof(_INDEX_ENTRY, EntrySize), static_cast<uint16_t>(entry->size()));
    PutLe16(e + offsetof(_INDEX_ENTRY, KeyLength), static_cast<uint16_t>(keyLength));
    std::memcpy(e + kIndexEntryHeaderSize, keyTemplate, kFileNameHeaderSize);
    e[kIndexEntryNameLength] = static_cast<uint8_t>(length);
    e[kIndexEntryNameSpace] = nameSpace;
    for (int i = 0; i < length; ++i)
        PutLe16(e + kIndexEntryName + 2 * i, name[i]);

    attribute->assign(RoundUp8(kNameAttributeHeader + keyLength), 0);
    uint8_t* a = attribute->data();
    PutLe32(a, AttributeFileName);
    PutLe32(a + offsetof(ATTRIB_HEADER, Length), static_cast<uint32_t>(attribute->size()));
    PutLe32(a + offsetof(ATTRIB_HEADER, Resident.ValueLength), keyLength);
    PutLe16(a + offsetof(ATTRIB_HEADER, Resident.ValueOffset), kNameAttributeHeader);
    a[0x16] = 1; // indexed
    std::memcpy(a + kNameAttributeHeader, e + kIndexEntryHeaderSize, keyLength);
    return 0;
}

unsigned int CNTFSVolume::AddFileNameAttribute(CFullFileRecord* record, const uint8_t* keyTemplate,
                                               const unsigned short* name, int length, uint8_t nameSpace,
                                               std::vector<uint8_t>* entry)
{
    std::vector<uint8_t> bytes;
    if (unsigned int r = GenerateNewFileName(keyTemplate, name, length, nameSpace, &bytes, entry))
        return r;
    PutLe64(entry->data(), MakeReference(static_cast<uint64_t>(record->GetRecordNumber()), record->GetUsedCount()));
    CAttribute attribute(static_cast<int>(bytes.size()), 1, nullptr);
    std::memcpy(attribute.GetBytes(), bytes.data(), bytes.size());
    // Names stay in the base record; a list the file has is written anew with the record.
    if (!record->InsertAttribute(&attribute, 0))
        return ERROR_INSUFFICIENT_BUFFER;
    SetLinkCount(record, LinkWeight(nameSpace));
    record->SetDirtyFlag();
    return 0;
}

unsigned int CNTFSVolume::InsertFileNameEntry(CDirectory* directory, const std::vector<uint8_t>& entry)
{
    CIndexEntry* item = CIndexEntry::CreateOwned(entry.data(), entry.size(), directory);
    if (!item)
        return ERROR_NOT_ENOUGH_MEMORY;
    unsigned int r = directory->InsertIndexEntry(nullptr, item);
    delete item;
    return r;
}

// Adds `name` (and its 8.3 name when it needs one) to the record; the entries to insert into
// `directory` come back in `entries`, 8.3 name first.
unsigned int CNTFSVolume::AddLongAndShortName(CDirectory* directory, CFullFileRecord* record, const uint8_t* keyTemplate,
                                              const unsigned short* name, int length,
                                              std::vector<std::vector<uint8_t>>* entries)
{
    unsigned short shortName[kShortNameUnits + 1];
    int shortLength = 0;
    if (unsigned int r = GenerateAlternateFileNameDesc(directory, name, length, shortName, &shortLength))
        return r;
    bool same = shortLength == length;
    for (int i = 0; same && i < length; ++i)
        same = shortName[i] == name[i] || (Upper(shortName[i]) == Upper(name[i]));
    entries->clear();
    std::vector<uint8_t> entry;
    if (same) {
        if (unsigned int r = AddFileNameAttribute(record, keyTemplate, name, length, kNameSpaceWin32AndDos, &entry))
            return r;
        entries->push_back(entry);
        return 0;
    }
    if (unsigned int r = AddFileNameAttribute(record, keyTemplate, shortName, shortLength, kNameSpaceDos, &entry))
        return r;
    entries->push_back(entry);
    if (unsigned int r = AddFileNameAttribute(record, keyTemplate, name, length, kNameSpaceWin32, &entry))
        return r;
    entries->push_back(entry);
    return 0;
}

// Inserts every entry or none.
unsigned int CNTFSVolume::InsertEntries(CDirectory* directory, const std::vector<std::vector<uint8_t>>& entries)
{
    for (size_t i = 0; i < entries.size(); ++i) {
        unsigned int r = InsertFileNameEntry(directory, entries[i]);
        if (r) {
            while (i-- > 0)
                DeleteEntryOf(directory, entries[i]);
            return r;
        }
    }
    return 0;
}

unsigned int CNTFSVolume::DeleteEntryOf(CDirectory* directory, const std::vector<uint8_t>& entry)
{
    int length = entry[kIndexEntryNameLength];
    std::vector<unsigned short> name(length);
    for (int i = 0; i < length; ++i)
        name[i] = GetLe16(&entry[kIndexEntryName + 2 * i]);
    return directory->DeleteEntry(name.data(), length, GetLe64(entry.data()));
}

// ---- looking an entry up for a change ----

// The directory holding the last component of `path`, that component, and its entry.
unsigned int CNTFSVolume::LocateEntry(const unsigned short* path, CDirectory** directory,
                                      std::vector<unsigned short>* name, uint64_t* reference)
{
    *directory = nullptr;
    uint64_t parentRef = 0, unused = 0;
    bool pattern = false;
    unsigned int r = LookupPath(path, &parentRef, &unused, name, &pattern);
    if (r)
        return r;
    // A change names its entry exactly: a "*" or "?" is part of the name (a new name may not
    // hold one, which its own check refuses).
    if (name->empty())
        return ERROR_INVALID_PARAMETER;
    if ((r = ReferenceDirectory(static_cast<long long>(ReferenceRecord(parentRef)), directory)) != 0)
        return r == ERROR_INVALID_PARAMETER ? ERROR_FILE_NOT_FOUND : r;
    if (reference) {
        CIndexEntry* entry = nullptr;
        r = (*directory)->LookupName(name->data(), static_cast<int>(name->size()), &entry);
        if (r) {
            (*directory)->Dereference();
            *directory = nullptr;
            return r;
        }
        *reference = entry->GetFileReference();
        // The stored name: the one the index and the record hold.
        name->resize(entry->GetNameLength());
        entry->GetFileName(name->data(), static_cast<int>(2 * name->size()));
    }
    return 0;
}

bool CNTFSVolume::IsRecordOpen(CFullFileRecord* record)
{
    for (int i = 0;; ++i) {
        CChainElement* e = m_FileHandles.GetElement(i);
        if (!e)
            return false;
        if (static_cast<CFileHandle*>(e)->GetRecord() == record)
            return true;
    }
}

// Files of the system and the $Extend directory are never changed from outside.
bool CNTFSVolume::IsProtected(CDirectory* directory, uint64_t reference)
{
    return ReferenceRecord(reference) < static_cast<uint64_t>(CMFT::kFirstUserRecord) ||
           directory->GetRecordNumber() == kMftRecordExtend;
}

// The step every change of an existing entry starts with: the volume takes writes, the path
// names an entry, and that entry is not the system's (nor the root, with `refuseRoot`). With
// `referenceRecord` the entry's record is referenced too. What was referenced stays in `change`
// on failure as well; Release it.
unsigned int CNTFSVolume::OpenEntry(const unsigned short* path, EntryChange* change, bool refuseRoot,
                                    bool referenceRecord)
{
    if (!IsWritable())
        return ERROR_ACCESS_DENIED;
    if (unsigned int r = LocateEntry(path, &change->directory, &change->name, &change->reference))
        return r;
    if (IsProtected(change->directory, change->reference) ||
        (refuseRoot && ReferenceRecord(change->reference) == kMftRecordRoot))
        return ERROR_ACCESS_DENIED;
    return referenceRecord ? ReferenceFileRecordByReference(change->reference, &change->record) : 0;
}

void EntryChange::Release()
{
    if (record)
        record->Dereference();
    if (directory)
        directory->Dereference();
    record = nullptr;
    directory = nullptr;
}
