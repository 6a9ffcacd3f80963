// Looking paths up and listing directories.
#include <algorithm>
#include <cstring>
#include <new>

#include "LeView.h"
#include "Library/FullFileRecord.h"
#include "Volume/Directory.h"
#include "Volume/FindHandle.h"
#include "Volume/NTFSVolume.h"

namespace {
// Callback for the search in ReferenceDirectory. `p` must point to a long long that holds the
// wanted record number, since it is cast back without a check.
int MatchDirectory(CChainElement* e, void* p)
{
    return static_cast<CDirectory*>(e)->GetRecordNumber() == *static_cast<long long*>(p);
}

bool HasWildcard(const std::vector<unsigned short>& s)
{
    return std::any_of(s.begin(), s.end(), [](unsigned short c) { return c == '*' || c == '?'; });
}

// Starts one unit past the beginning, so the caller must have checked that the path opens with a
// separator. With / standing for it, /a/b gives "a" and "b", /a/ gives "a" and an empty part, and
// / alone gives one empty part. The result therefore has at least one part, which LookupPath
// relies on when it takes the last.
void SplitPath(const unsigned short* path, std::vector<std::vector<unsigned short>>* parts)
{
    std::vector<unsigned short> cur;
    for (const unsigned short* p = path + 1;; ++p) {
        // The end of the string closes a part just as a separator does, so the last part is stored
        // before the loop stops.
        if (*p == kEnginePathSeparator || *p == 0) {
            parts->push_back(cur);
            cur.clear();
            if (*p == 0)
                break;
        } else {
            cur.push_back(*p);
        }
    }
}
} // namespace

// On success the caller holds a reference and must call Dereference on the directory; on failure
// `*directory` stays null. A record that is free or is no directory gives ERROR_INVALID_PARAMETER,
// which the path lookups turn into ERROR_FILE_NOT_FOUND.
unsigned int CNTFSVolume::ReferenceDirectory(long long number, CDirectory** directory)
{
    *directory = nullptr;
    // A directory already in the list is shared: it gains a reference, and its record is not read
    // again.
    if (auto* e = m_Directories.SearchElement(MatchDirectory, &number)) {
        auto* d = static_cast<CDirectory*>(e);
        d->Reference();
        *directory = d;
        return 0;
    }
    CFullFileRecord* rec = nullptr;
    unsigned int err = ReferenceFileRecord(number, &rec);
    if (err)
        return err;
    // The record was referenced just above, so it has to be given back before this early return.
    if (!rec->IsInUse() || !rec->IsDirectory()) {
        rec->Dereference();
        return m_iLastError = ERROR_INVALID_PARAMETER;
    }
    auto* d = new (std::nothrow) CDirectory(rec, this);
    if (!d) {
        rec->Dereference();
        return m_iLastError = ERROR_NOT_ENOUGH_MEMORY;
    }
    err = d->InitializeDirectory();
    if (err) {
        // The list must forget the object before it is deleted, or a later search would follow a
        // dangling pointer.
        m_Directories.RemoveElement(d);
        delete d;
        return m_iLastError = err;
    }
    *directory = d;
    return 0;
}

// Resolves every component but the last; `parentRef` gets the directory that
// holds the last component, `lastName` the component itself.
unsigned int CNTFSVolume::LookupPath(const unsigned short* path, uint64_t* parentRef, uint64_t* fileRef,
                                     std::vector<unsigned short>* lastName, bool* isPattern)
{
    if (!path || path[0] != kEnginePathSeparator)
        return ERROR_INVALID_PARAMETER;
    std::vector<std::vector<unsigned short>> parts;
    SplitPath(path, &parts);
    CFullFileRecord* root = nullptr;
    unsigned int err = ReferenceFileRecord(kMftRecordRoot, &root);
    if (err)
        return err;
    // The walk carries full file references, so the root's is built from its record number and its
    // current use count.
    uint64_t dirRef = MakeReference(kMftRecordRoot, root->GetUsedCount());
    root->Dereference();
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        // A directory on the way is named exactly: a "*" or "?" in it is part of its name.
        if (parts[i].empty())
            return ERROR_INVALID_PARAMETER;
        CDirectory* dir = nullptr;
        err = ReferenceDirectory(static_cast<long long>(ReferenceRecord(dirRef)), &dir);
        // An intermediate record that is free or not a directory means the path does not exist, so
        // the caller sees that instead of a parameter error.
        if (err)
            return err == ERROR_INVALID_PARAMETER ? ERROR_FILE_NOT_FOUND : err;
        CIndexEntry* entry = nullptr;
        err = dir->LookupName(parts[i].data(), static_cast<int>(parts[i].size()), &entry);
        // The reference and the flags are copied out while the directory is still held, because
        // the entry is reached through it. Without an entry both become 0, and the directory test
        // below then fails.
        uint64_t ref = entry ? entry->GetFileReference() : 0;
        uint32_t flags = entry ? GetLe32(entry->GetEntry() + kIndexEntryHeaderSize + offsetof(_FILE_NAME, Flags)) : 0;
        dir->Dereference();
        if (err)
            return err;
        // The flags come from the copy of $FILE_NAME in the index entry, so a plain file in the
        // middle of a path is refused without opening its record.
        if (!(flags & kFileNameDirectoryFlag))
            return ERROR_FILE_NOT_FOUND;
        dirRef = ref;
    }
    *parentRef = dirRef;
    *lastName = parts.back();
    *isPattern = HasWildcard(parts.back());
    *fileRef = 0;
    return 0;
}

// Combines three sources: the name passed in, the record's $FILE_NAME attributes under `parent`
// for the 8.3 name and fallback times, and $STANDARD_INFORMATION, which overrides those times and
// flags when it is long enough.
void CNTFSVolume::FillFindData(CFullFileRecord* file, const unsigned short* name, int nameLength, uint64_t parent,
                               _FIND_FILE_DATA* data)
{
    // Both arrays are cleared first, so the units after a shorter name are zero.
    std::memset(data->cFileName, 0, sizeof(data->cFileName));
    std::memset(data->cAlternateFileName, 0, sizeof(data->cAlternateFileName));
    int n = std::min(nameLength, 511);
    std::copy(name, name + n, data->cFileName);

    // The 8.3 name: this directory's DOS name of the file, or the name itself
    // when it is already both.
    uint32_t fnFlags = 0;
    long long fnTimes[3] = {0, 0, 0};
    bool haveFileName = false;
    for (int i = 0;; ++i) {
        CAttribute* a = file->GetAttribute(AttributeFileName, nullptr, 0, i);
        if (!a)
            break;
        const uint8_t* value;
        unsigned int len = a->GetResidentValue(&value);
        LeView v(value, len);
        uint8_t fnLen;
        // The stored length is checked against the value before any unit is read: a name of 5
        // units needs the header plus 10 bytes. A value that is too short is skipped, not treated
        // as an error.
        if (!v.u8(offsetof(_FILE_NAME, NameLength), fnLen) || kFileNameHeaderSize + 2u * fnLen > len)
            continue;
        // Only record numbers are compared. FillFromHandle builds `parent` with sequence number 0,
        // so comparing whole references would reject real matches.
        if (ReferenceRecord(v.u64(offsetof(_FILE_NAME, ParentReference))) != ReferenceRecord(parent))
            continue;
        uint8_t ns = v.u8(offsetof(_FILE_NAME, NameSpace));
        fnFlags = v.u32(offsetof(_FILE_NAME, Flags));
        fnTimes[0] = static_cast<long long>(v.u64(offsetof(_FILE_NAME, CreationTime)));
        fnTimes[1] = static_cast<long long>(v.u64(offsetof(_FILE_NAME, ModificationTime)));
        fnTimes[2] = static_cast<long long>(v.u64(offsetof(_FILE_NAME, AccessTime)));
        haveFileName = true;
        // The DOS bit is set both for a pure 8.3 name and for a name that serves as both kinds. 12
        // units is the longest 8.3 name: 8, a dot and 3.
        if ((ns & kNameSpaceDos) && fnLen <= 12) {
            bool same = ns == kNameSpaceWin32AndDos;
            if (ns == kNameSpaceWin32AndDos) {
                // A name of both kinds is reported as the 8.3 name only if it equals the listed
                // name unit for unit; otherwise it belongs to another link in the same directory.
                same = fnLen == nameLength;
                for (int k = 0; same && k < fnLen; ++k)
                    same = v.u16(offsetof(_FILE_NAME, Name) + 2 * k) == name[k];
            }
            if (ns == kNameSpaceDos || same) {
                std::memset(data->cAlternateFileName, 0, sizeof(data->cAlternateFileName));
                for (int k = 0; k < fnLen; ++k)
                    data->cAlternateFileName[k] = v.u16(offsetof(_FILE_NAME, Name) + 2 * k);
            }
        }
    }

    uint32_t attributes = fnFlags;
    long long creation = fnTimes[0], write = fnTimes[1], access = fnTimes[2];
    // $STANDARD_INFORMATION is what Windows keeps current; $FILE_NAME copies go stale.
    if (CAttribute* si = file->GetAttribute(AttributeStandardInformation, nullptr, 0, 0)) {
        const uint8_t* value;
        unsigned int len = si->GetResidentValue(&value);
        LeView v(value, len);
        if (len >= kStandardInformationMinSize) {
            creation = static_cast<long long>(v.u64(offsetof(_STANDARD_INFORMATION, CreationTime)));
            write = static_cast<long long>(v.u64(offsetof(_STANDARD_INFORMATION, ModificationTime)));
            access = static_cast<long long>(v.u64(offsetof(_STANDARD_INFORMATION, AccessTime)));
            // The directory flag is carried over from $FILE_NAME, because replacing the attributes
            // outright would lose it.
            attributes = v.u32(offsetof(_STANDARD_INFORMATION, FileAttributes)) | (fnFlags & kFileNameDirectoryFlag);
        }
    }
    (void)haveFileName;
    bool isDirectory = file->IsDirectory() || (attributes & kFileNameDirectoryFlag);
    // The on-disk directory flag is dropped here and expressed as FILE_ATTRIBUTE_DIRECTORY below,
    // the form callers expect.
    attributes &= ~(kFileNameDirectoryFlag | 0x20000000u);
    if (isDirectory)
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    else
        attributes &= ~FILE_ATTRIBUTE_DIRECTORY;
    data->dwFileAttributes = attributes;
    data->ftCreationTime = TicksToFileTime(creation);
    data->ftLastWriteTime = TicksToFileTime(write);
    data->ftLastAccessTime = TicksToFileTime(access);
    long long size = 0;
    if (!isDirectory)
        file->GetAttributeSizes(AttributeData, nullptr, 0, &size, nullptr, nullptr);
    // The 64-bit size is split in two: 0x100000005 gives high 1 and low 5. Directories report 0.
    data->nFileSizeHigh = static_cast<uint32_t>(static_cast<uint64_t>(size) >> 32);
    data->nFileSizeLow = static_cast<uint32_t>(size);
    data->FileId = static_cast<uint64_t>(file->GetRecordNumber());
}

// The long name of `file` in directory `parent`, for an entry found by its 8.3 name.
bool CNTFSVolume::LongNameOf(CFullFileRecord* file, uint64_t parent, std::vector<unsigned short>* name)
{
    for (int i = 0;; ++i) {
        CAttribute* a = file->GetAttribute(AttributeFileName, nullptr, 0, i);
        if (!a)
            return false;
        const uint8_t* v;
        unsigned int len = a->GetResidentValue(&v);
        // The header length is tested first, so the name length at 0x40 is read only when it lies
        // inside the value.
        if (len < kFileNameHeaderSize || kFileNameHeaderSize + 2u * v[0x40] > len)
            continue;
        // Any name under this parent that is not purely 8.3 will do. If there is none, `name` is
        // left untouched and the caller goes on with the 8.3 name.
        if (ReferenceRecord(GetLe64(v)) != ReferenceRecord(parent) || v[0x41] == kNameSpaceDos)
            continue;
        name->resize(v[0x40]);
        for (int k = 0; k < v[0x40]; ++k)
            (*name)[k] = GetLe16(v + offsetof(_FILE_NAME, Name) + 2 * k);
        return true;
    }
}

// Fills `data` from the handle's entries, from `entry` on, skipping those whose record does
// not open; false (and the last error) at the end or on a damaged index.
bool CNTFSVolume::FillFromHandle(CFindHandle* handle, CIndexEntry* entry, unsigned int r, _FIND_FILE_DATA* data)
{
    uint64_t parent = MakeReference(static_cast<uint64_t>(handle->GetDirectory()->GetRecordNumber()), 0);
    // `r` is the result of the search that produced `entry`, so an initial failure skips the body.
    // A `continue` still runs the step that fetches the next match.
    for (; r == ERROR_SUCCESS; r = handle->GetNextMatchFile(&entry)) {
        CFullFileRecord* rec = nullptr;
        // An entry whose record fails its checks is left out of the listing.
        if (ReferenceFileRecordByReference(entry->GetFileReference(), &rec))
            continue;
        // The name is copied out of the entry; the buffer size is passed in bytes, two for each
        // unit.
        std::vector<unsigned short> name(entry->GetNameLength());
        entry->GetFileName(name.data(), static_cast<int>(2 * name.size()));
        if (entry->GetEntry()[kIndexEntryNameSpace] == kNameSpaceDos)
            LongNameOf(rec, parent, &name);
        FillFindData(rec, name.data(), static_cast<int>(name.size()), parent, data);
        rec->Dereference();
        // Clears an error that a skipped record may have left, so that success is reported with 0.
        m_iLastError = 0;
        return true;
    }
    m_iLastError = r;
    return false;
}

CFindHandle* CNTFSVolume::FindFirstFile(const unsigned short* path, _FIND_FILE_DATA* data)
{
    uint64_t parentRef = 0, fileRef = 0;
    std::vector<unsigned short> last;
    bool pattern = false;
    m_iLastError = LookupPath(path, &parentRef, &fileRef, &last, &pattern);
    if (m_iLastError)
        return nullptr;
    if (last.empty()) {
        m_iLastError = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    CDirectory* dir = nullptr;
    unsigned int err = ReferenceDirectory(static_cast<long long>(ReferenceRecord(parentRef)), &dir);
    if (err) {
        m_iLastError = err == ERROR_INVALID_PARAMETER ? ERROR_FILE_NOT_FOUND : err;
        return nullptr;
    }
    // Once the handle exists, the directory's reference goes with it: the later failure path
    // releases the handle alone. Only a failed allocation has to release the directory here.
    auto* handle = new (std::nothrow) CFindHandle(dir, this);
    if (!handle) {
        dir->Dereference();
        m_iLastError = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    CIndexEntry* entry = nullptr;
    err = handle->GenerateSearchData(last.data(), static_cast<int>(last.size())) ? handle->SearchFile(&entry)
                                                                                  : ERROR_NOT_ENOUGH_MEMORY;
    if (!FillFromHandle(handle, entry, err, data)) {
        // The error is saved across the release of the handle, which could overwrite it.
        err = m_iLastError;
        handle->Dereference();
        m_iLastError = err;
        return nullptr;
    }
    return handle;
}

// Compares addresses only and never reads through `handle`, so a null or foreign pointer can be
// tested. FindNextFile and CloseFindHandle both call it before they use the handle.
bool CNTFSVolume::IsFindHandle(CFindHandle* handle)
{
    for (int i = 0;; ++i) {
        CChainElement* e = m_FindHandles.GetElement(i);
        if (!e)
            return false;
        if (e == handle)
            return true;
    }
}

bool CNTFSVolume::FindNextFile(CFindHandle* handle, _FIND_FILE_DATA* data)
{
    if (!IsFindHandle(handle)) {
        m_iLastError = ERROR_INVALID_HANDLE;
        return false;
    }
    CIndexEntry* entry = nullptr;
    unsigned int r = handle->GetNextMatchFile(&entry);
    return FillFromHandle(handle, entry, r, data);
}

bool CNTFSVolume::CloseFindHandle(CFindHandle* handle)
{
    m_iLastError = 0;
    if (!IsFindHandle(handle)) {
        m_iLastError = ERROR_INVALID_HANDLE;
        return false;
    }
    // Gives up the reference that FindFirstFile returned; the caller must not use the handle after
    // this.
    handle->Dereference();
    return true;
}
