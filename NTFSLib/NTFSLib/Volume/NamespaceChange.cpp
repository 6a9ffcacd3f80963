// Changing names: creating files and directories, deleting, renaming and moving entries.
// No operation may lose a file: a new record is written before its entry commits, and a new
// entry goes into the index before the old one leaves it.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "B+Tree/IndexCollation.h"
#include "CDevLogs.h"
#include "Common/LeView.h"
#include "Library/DOSFileName.h"
#include "Library/FullFileRecord.h"
#include "Volume/Directory.h"
#include "Volume/FileHandle.h"
#include "Volume/FindHandle.h"
#include "Volume/MFT.h"
#include "Volume/NTFSVolume.h"

namespace {
// What $FILE_NAME can hold; Windows makes names this long too.
constexpr int kMaxNewNameUnits = 255;
constexpr uint32_t kStandardInformationSize = 72;
constexpr uint16_t kNameAttributeHeader = 0x18;

long long NowTicks()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return kFileTimeUnixEpochTicks + static_cast<long long>(ts.tv_sec) * 10000000LL + ts.tv_nsec / 100;
}

bool IsForbiddenUnit(unsigned short c)
{
    return c < 0x20 || c == '\\' || c == '/' || c == ':' || c == '"' || c == '<' || c == '>' || c == '|' ||
           c == '*' || c == '?';
}

unsigned short Upper(unsigned short c) { return (c >= 'a' && c <= 'z') ? static_cast<unsigned short>(c - 32) : c; }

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

struct NameAttribute {
    CAttribute* view;
    const uint8_t* value;
    unsigned int length;
    uint8_t nameSpace() const { return value[0x41]; }
    int nameLength() const { return value[0x40]; }
    unsigned short unit(int i) const { return GetLe16(value + kFileNameHeaderSize + 2 * i); }
    uint64_t parent() const { return GetLe64(value); }
};

// Every sound $FILE_NAME of the record.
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

// The index entry that names `record` by the $FILE_NAME value `value`.
std::vector<uint8_t> EntryForName(CFullFileRecord* record, const uint8_t* value, int nameLength)
{
    std::vector<uint8_t> entry(IndexEntrySizeForName(nameLength), 0);
    PutLe64(entry.data(), MakeReference(static_cast<uint64_t>(record->GetRecordNumber()), record->GetUsedCount()));
    PutLe16(&entry[0x08], static_cast<uint16_t>(entry.size()));
    PutLe16(&entry[0x0A], static_cast<uint16_t>(kFileNameHeaderSize + 2 * nameLength));
    std::memcpy(&entry[kIndexEntryHeaderSize], value, kFileNameHeaderSize + 2u * static_cast<unsigned int>(nameLength));
    return entry;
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

// Removes the $FILE_NAME of `record` in directory `parent` named exactly `name`; views of the
// record's attributes are rebuilt by every removal, so each is looked up afresh.
// The name `name` under `parent` and, for a long or 8.3 name, its partner of the other kind;
// POSIX names and other links are not partners. False when the record has no such name.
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
    int count = static_cast<int>(GetLe16(image + 0x12)) + delta;
    PutLe16(image + 0x12, static_cast<uint16_t>(count < 0 ? 0 : count));
    record->SetDirty();
    record->SetDirtyFlag();
}

// Every $FILE_NAME counts, an 8.3 name of its own too: other implementations
// free the record once the count reaches 0, and take one off for each name
// they remove, so a long name with an 8.3 name must count 2.
int LinkWeight(uint8_t) { return 1; }
} // namespace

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

CDOSPromptFileName* CNTFSVolume::ShortNames()
{
    if (!m_pShortNames)
        m_pShortNames = new (std::nothrow) CDOSPromptFileName(this);
    return m_pShortNames;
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
    PutLe16(e + 0x08, static_cast<uint16_t>(entry->size()));
    PutLe16(e + 0x0A, static_cast<uint16_t>(keyLength));
    std::memcpy(e + kIndexEntryHeaderSize, keyTemplate, kFileNameHeaderSize);
    e[kIndexEntryNameLength] = static_cast<uint8_t>(length);
    e[kIndexEntryNameLength + 1] = nameSpace;
    for (int i = 0; i < length; ++i)
        PutLe16(e + kIndexEntryName + 2 * i, name[i]);

    attribute->assign((kNameAttributeHeader + keyLength + 7) & ~7u, 0);
    uint8_t* a = attribute->data();
    PutLe32(a, AttributeFileName);
    PutLe32(a + 4, static_cast<uint32_t>(attribute->size()));
    PutLe32(a + 0x10, keyLength);
    PutLe16(a + 0x14, kNameAttributeHeader);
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
    // Names stay in the base record: the attribute list is not rewritten here.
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

// The 8.3 name `name` gets in `directory`: itself when it is one, else a generated one.
unsigned int CNTFSVolume::GenerateAlternateFileNameDesc(CDirectory* directory, const unsigned short* name,
                                                        int length, unsigned short* shortName, int* shortLength)
{
    int dots = 0, dot = -1;
    bool blank = false;
    for (int i = 0; i < length; ++i) {
        if (name[i] == '.') {
            ++dots;
            dot = i;
        }
        if (name[i] == ' ')
            blank = true;
    }
    bool fits = !blank && dots <= 1 && dot != 0 && dot != length - 1 &&
                (dots == 0 ? length <= 8 : (dot <= 8 && length - dot - 1 <= 3)) &&
                CDOSPromptFileName::IsValidDOSFileName(name, length);
    for (int i = 0; fits && i < length; ++i)
        fits = name[i] < 0x80;
    if (fits) {
        for (int i = 0; i < length; ++i)
            shortName[i] = name[i];
        shortName[length] = 0;
        *shortLength = length;
        // Taken by another entry already: the long name stays long and gets a generated 8.3 name.
        CIndexEntry* existing = nullptr;
        unsigned int r = directory->LookupName(shortName, length, &existing);
        if (r == ERROR_FILE_NOT_FOUND)
            return 0;
        if (r)
            return r;
    }
    CDOSPromptFileName* names = ShortNames();
    if (!names)
        return ERROR_NOT_ENOUGH_MEMORY;
    if (unsigned int r = names->CreateDOSPromptFileName(directory, name, length, shortName))
        return r;
    *shortLength = lstrlenW(shortName);
    return 0;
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

// ---- new records ----

unsigned int CNTFSVolume::CreateEmptyFileRecord(const unsigned short* name, int length, unsigned int attributes,
                                                CDirectory* parent, CFullFileRecord** result)
{
    *result = nullptr;
    if (unsigned int r = CheckNewFileName(name, length))
        return r;
    if (!IsWritable())
        return ERROR_ACCESS_DENIED;
    const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // The allocator hands out a record already made empty and marked in use on disk.
    CFileRecord* fresh = nullptr;
    if (unsigned int r = ReferenceEmptyFileRecordFromMFT(&fresh, 0))
        return r;
    long long number = fresh->GetFileRecordIndex();
    delete fresh;
    // A stale object of a record freed earlier must not stand for the new one.
    if (CChainElement* stale = m_FileRecords.SearchElement(
            [](CChainElement* e, void* p) {
                return static_cast<int>(static_cast<CFullFileRecord*>(e)->GetRecordNumber() ==
                                        *static_cast<long long*>(p));
            },
            &number)) {
        auto* old = static_cast<CFullFileRecord*>(stale);
        if (old->GetReferenceCount() != 0) {
            DeleteFileRecordFromMFT(number);
            return ERROR_INTERNAL_ERROR;
        }
        m_FileRecords.RemoveElement(old);
        delete old;
    }
    auto giveBack = [&](unsigned int r) {
        DeleteFileRecordFromMFT(number);
        return m_iLastError = r;
    };
    int rs = GetFileRecordSize();
    void* image = std::malloc(static_cast<size_t>(rs));
    if (!image)
        return giveBack(ERROR_NOT_ENOUGH_MEMORY);
    unsigned int r = ReadFileRecord(number, image);
    if (r) {
        std::free(image);
        return giveBack(r);
    }
    auto* record = new (std::nothrow) CFullFileRecord(number, image, this);
    if (!record)
        return giveBack(ERROR_NOT_ENOUGH_MEMORY);
    auto drop = [&](unsigned int e) {
        // The allocator marked the record in use on disk; it goes back free.
        record->ReleaseFileRecord();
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
    PutLe16(record->GetImage() + 0x12, 0);

    const long long now = NowTicks();
    {
        CAttribute si(kResidentHeaderSize + kStandardInformationSize, 1, nullptr);
        uint8_t* b = si.GetBytes();
        PutLe32(b, AttributeStandardInformation);
        PutLe32(b + 0x10, kStandardInformationSize);
        PutLe16(b + 0x14, kResidentHeaderSize);
        uint8_t* v = b + kResidentHeaderSize;
        for (int i = 0; i < 4; ++i)
            PutLe64(v + 8 * i, static_cast<uint64_t>(now));
        PutLe32(v + 0x20, (attributes & ~FILE_ATTRIBUTE_DIRECTORY) & 0xFFFF);
        PutLe32(v + 0x34, parent->GetRecordNumber() == kMftRecordRoot ? m_iDefaultSecurityId : parent->GetSecurityID());
        if (!record->InsertAttribute(&si, 0))
            return drop(ERROR_INSUFFICIENT_BUFFER);
    }
    if (directory) {
        CAttribute root(kResidentHeaderSize + 8 + 48, 1, nullptr);
        uint8_t* b = root.GetBytes();
        PutLe32(b, AttributeIndexRoot);
        b[9] = 4;
        PutLe16(b + 0x0A, kResidentHeaderSize);
        PutLe32(b + 0x10, 48);
        PutLe16(b + 0x14, kResidentHeaderSize + 8);
        for (int i = 0; i < 4; ++i)
            PutLe16(b + kResidentHeaderSize + 2 * i, g_DefaultIndexName[i]);
        uint8_t* v = b + kResidentHeaderSize + 8;
        PutLe32(v + 0x00, AttributeFileName);
        PutLe32(v + 0x04, 1);
        PutLe32(v + 0x08, GetIndexRecordSize());
        v[0x0C] = static_cast<uint8_t>(GetIndexRecordSize() / GetIndexBlockUnit());
        PutLe32(v + 0x10, 0x10);
        PutLe32(v + 0x14, 0x20);
        PutLe32(v + 0x18, 0x20);
        PutLe16(v + 0x20 + 0x08, 16);
        PutLe16(v + 0x20 + 0x0C, kIndexEntryEnd);
        if (!record->InsertAttribute(&root, 0))
            return drop(ERROR_INSUFFICIENT_BUFFER);
    } else {
        CAttribute data(kResidentHeaderSize, 1, nullptr);
        PutLe32(data.GetBytes(), AttributeData);
        if (!record->InsertAttribute(&data, 0))
            return drop(ERROR_INSUFFICIENT_BUFFER);
    }

    uint8_t key[kFileNameHeaderSize] = {};
    CFullFileRecord* parentRecord = parent->GetRecord();
    PutLe64(key, MakeReference(static_cast<uint64_t>(parent->GetRecordNumber()), parentRecord->GetUsedCount()));
    for (int i = 0; i < 4; ++i)
        PutLe64(key + 0x08 + 8 * i, static_cast<uint64_t>(now));
    uint32_t flags = attributes & ~FILE_ATTRIBUTE_DIRECTORY;
    if (directory)
        flags |= kFileNameDirectoryFlag;
    PutLe32(key + 0x38, flags);

    std::vector<std::vector<uint8_t>> entries;
    if ((r = AddLongAndShortName(parent, record, key, name, length, &entries)) != 0)
        return drop(r);
    // The record reaches disk before any entry names it.
    if (!UpdateFileRecord(record, static_cast<long long*>(nullptr), nullptr, nullptr))
        return drop(m_iLastError ? m_iLastError : ERROR_INTERNAL_ERROR);
    if ((r = InsertEntries(parent, entries)) != 0) {
        record->ReleaseFileRecord();
        record->CFileRecord::Flush();
        m_FileRecords.RemoveElement(record);
        delete record;
        return giveBack(r);
    }
    *result = record;
    return m_iLastError = 0;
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
    if (pattern || name->empty())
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
    // No name is left: the clusters and the record go.
    unsigned int first = 0;
    CAutoArray<CAttribute*>& all = record->GetAllAttributes();
    for (int i = 0; i < all.GetCount(); ++i) {
        CAttribute* a = all[i];
        if (a->IsResident())
            continue;
        int count = 0;
        _LITEM_LIST* runs = a->GetDataRuns(&count);
        for (int k = 0; runs && k < count; ++k) {
            long long lcn = runs[k].offset;
            unsigned int e = FreeClusters(&lcn, static_cast<int>(runs[k].length));
            if (e && !first)
                first = e;
        }
        std::free(runs);
    }
    for (int i = 0; i < record->GetExtensionRecordCount(); ++i) {
        CFileRecord* ext = record->GetExtensionRecord(i);
        ext->ReleaseFileRecord();
        if (unsigned int e = ext->Flush(); e && !first)
            first = e;
        DeleteFileRecordFromMFT(ext->GetFileRecordIndex());
    }
    record->ReleaseFileRecord();
    if (unsigned int e = record->CFileRecord::Flush(); e && !first)
        first = e;
    DeleteFileRecordFromMFT(record->GetRecordNumber());
    return first;
}

bool CNTFSVolume::DeleteFile(const unsigned short* path)
{
    if (!IsWritable()) {
        m_iLastError = ERROR_ACCESS_DENIED;
        return false;
    }
    CDirectory* directory = nullptr;
    std::vector<unsigned short> name;
    uint64_t reference = 0;
    if ((m_iLastError = LocateEntry(path, &directory, &name, &reference)) != 0)
        return false;
    unsigned int r = 0;
    CFullFileRecord* record = nullptr;
    if (IsProtected(directory, reference))
        r = ERROR_ACCESS_DENIED;
    else
        r = ReferenceFileRecordByReference(reference, &record);
    if (!r && record->IsDirectory())
        r = ERROR_ACCESS_DENIED;
    // An open file keeps its names; the service deletes it when the last handle closes.
    if (!r && IsRecordOpen(record))
        r = ERROR_SHARING_VIOLATION;
    if (!r)
        r = DeleteFileName(directory, record, name.data(), static_cast<int>(name.size()));
    // Once the name is out of the index the file is gone for everyone; a record or clusters
    // that could not be released are only lost space, and the delete is not undone.
    if (!r && (r = DeleteFileData(record)) != 0) {
        CDevLogs::Instance().WriteLog("NTFS: record %lld lost its last name but could not be released (%u)",
                                      record->GetRecordNumber(), r);
        r = 0;
    }
    if (record)
        record->Dereference();
    directory->Dereference();
    m_iLastError = r;
    return r == 0;
}

bool CNTFSVolume::RemoveDirectory(const unsigned short* path)
{
    if (!IsWritable()) {
        m_iLastError = ERROR_ACCESS_DENIED;
        return false;
    }
    CDirectory* parent = nullptr;
    std::vector<unsigned short> name;
    uint64_t reference = 0;
    if ((m_iLastError = LocateEntry(path, &parent, &name, &reference)) != 0)
        return false;
    unsigned int r = 0;
    CDirectory* target = nullptr;
    if (IsProtected(parent, reference) || ReferenceRecord(reference) == kMftRecordRoot)
        r = ERROR_ACCESS_DENIED;
    else
        r = ReferenceDirectory(static_cast<long long>(ReferenceRecord(reference)), &target);
    if (r == ERROR_INVALID_PARAMETER)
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
        parent->Dereference();
        m_iLastError = r;
        return false;
    }
    record->Reference();
    // The directory object goes; nothing may find it again.
    m_Directories.RemoveElement(target);
    delete target;
    r = DeleteFileName(parent, record, name.data(), static_cast<int>(name.size()));
    if (!r && (r = DeleteFileData(record)) != 0) {
        CDevLogs::Instance().WriteLog("NTFS: directory %lld lost its name but could not be released (%u)",
                                      record->GetRecordNumber(), r);
        r = 0;
    }
    record->Dereference();
    parent->Dereference();
    m_iLastError = r;
    return r == 0;
}

// ---- new names for a record ----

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
    // Names are changed in the base record; one that another system put into an extension
    // record (a file with many links) is left alone rather than half moved.
    if (self->view->GetParent() != static_cast<CFileRecord*>(record) ||
        (companion && companion->view->GetParent() != static_cast<CFileRecord*>(record)))
        return ERROR_NOT_SUPPORTED;
    // The long name keeps POSIX rules when it had them; Win32 names get their 8.3 name anew.
    const bool posix = self->nameSpace() == kNameSpacePosix;
    // The new names go where the old ones were, in the base record; room they need beyond that
    // is made first (an 8.3 name is counted whether or not the new name turns out to need one).
    const int freed = static_cast<int>(self->view->GetLength()) +
                      (companion ? static_cast<int>(companion->view->GetLength()) : 0);
    const int needed = (posix ? 0 : NameAttributeLength(kShortNameUnits - 1)) +
                       std::max(NameAttributeLength(newLength), kNonStrictRoom);
    if (unsigned int r = MakeRoomForNames(record, freed, needed))
        return r;
    // Making room rebuilt the views: the old names are looked up again.
    names = NamesOf(record);
    if (!FindNameAndPartner(names, from, name, length, &self, &companion))
        return ERROR_FILE_CORRUPT;
    std::vector<std::vector<unsigned short>> oldNames;
    std::vector<std::vector<uint8_t>> oldEntries;
    for (const NameAttribute* n : {self, companion}) {
        if (!n)
            continue;
        std::vector<unsigned short> units(static_cast<size_t>(n->nameLength()));
        for (int i = 0; i < n->nameLength(); ++i)
            units[static_cast<size_t>(i)] = n->unit(i);
        oldNames.push_back(units);
        oldEntries.push_back(EntryForName(record, n->value, n->nameLength()));
    }
    const int weight = LinkWeight(self->nameSpace()) + (companion ? LinkWeight(companion->nameSpace()) : 0);
    uint8_t key[kFileNameHeaderSize];
    std::memcpy(key, self->value, kFileNameHeaderSize);
    PutLe64(key, MakeReference(static_cast<uint64_t>(target->GetRecordNumber()), target->GetRecord()->GetUsedCount()));
    // A change of letter case only: the new key collates equal to the old, so the old entries
    // must leave first.
    const bool sameSlot = source == target && source->CompareKeys(name, length, newName, newLength) == 0;
    // The base record as it was, to put back once the new names were written.
    const std::vector<uint8_t> before(record->GetImage(), record->GetImage() + record->GetRecordSize());

    record->BackupOriginalRecord();
    for (const auto& n : oldNames)
        RemoveNameAttribute(record, from, n);
    SetLinkCount(record, -weight);

    std::vector<std::vector<uint8_t>> removed; // old entries out of the index
    std::vector<std::vector<uint8_t>> added;   // new entries in the index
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
            whole = record->ReplaceImage(before.data()) && whole;
            record->GenerateAttributeArray();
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
    std::vector<std::vector<uint8_t>> entries;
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
    if (!IsWritable()) {
        m_iLastError = ERROR_ACCESS_DENIED;
        return false;
    }
    int newLength = newName ? lstrlenW(newName) : 0;
    if ((m_iLastError = CheckNewFileName(newName, newLength)) != 0)
        return false;
    CDirectory* directory = nullptr;
    std::vector<unsigned short> name;
    uint64_t reference = 0;
    if ((m_iLastError = LocateEntry(path, &directory, &name, &reference)) != 0)
        return false;
    unsigned int r = 0;
    CFullFileRecord* record = nullptr;
    if (IsProtected(directory, reference))
        r = ERROR_ACCESS_DENIED;
    else
        r = ReferenceFileRecordByReference(reference, &record);
    if (!r) {
        bool sameName = static_cast<int>(name.size()) == newLength &&
                        std::equal(name.begin(), name.end(), newName);
        CIndexEntry* existing = nullptr;
        if (sameName) {
            r = 0;
        } else if (directory->CompareKeys(name.data(), static_cast<int>(name.size()), newName, newLength) != 0 &&
                   directory->LookupName(newName, newLength, &existing) == 0) {
            // Another entry holds the name (or it is the file's own 8.3 name).
            r = ReferenceRecord(existing->GetFileReference()) == ReferenceRecord(reference) ? ERROR_FILE_EXISTS
                                                                                               : ERROR_FILE_EXISTS;
        } else {
            r = ReplaceName(directory, directory, record, name.data(), static_cast<int>(name.size()), newName,
                            newLength);
        }
    }
    if (record)
        record->Dereference();
    directory->Dereference();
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
    CDirectory* source = nullptr;
    std::vector<unsigned short> name;
    uint64_t reference = 0;
    if ((r = LocateEntry(path, &source, &name, &reference)) != 0) {
        target->Dereference();
        m_iLastError = r;
        return false;
    }
    CFullFileRecord* record = nullptr;
    if (IsProtected(source, reference) || ReferenceRecord(reference) == kMftRecordRoot ||
        target->GetRecordNumber() == kMftRecordExtend)
        r = ERROR_ACCESS_DENIED;
    else
        r = ReferenceFileRecordByReference(reference, &record);
    if (!r && source == target) {
        r = 0;
    } else if (!r) {
        // A directory cannot move below itself.
        if (record->IsDirectory())
            r = CheckNotBelow(target, static_cast<long long>(ReferenceRecord(reference)));
        CIndexEntry* existing = nullptr;
        if (!r && target->LookupName(name.data(), static_cast<int>(name.size()), &existing) == 0)
            r = ERROR_FILE_EXISTS;
        if (!r)
            r = ReplaceName(source, target, record, name.data(), static_cast<int>(name.size()), name.data(),
                            static_cast<int>(name.size()));
    }
    if (record)
        record->Dereference();
    source->Dereference();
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
    m_iLastError = r;
    return r == 0;
}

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
    parent->Dereference();
    m_iLastError = r;
    return record;
}
