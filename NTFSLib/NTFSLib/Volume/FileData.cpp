// Opening files and reading their data.
#include <algorithm>
#include <cstring>
#include <new>

#include "CDevLogs.h"
#include "Common/Fatal.h"
#include "LeView.h"
#include "Library/FullFileRecord.h"
#include "Volume/BitmapData.h"
#include "Volume/Directory.h"
#include "Volume/FileHandle.h"
#include "Volume/FileHandleIndex.h"
#include "Volume/FindHandle.h"
#include "Volume/NTFSVolume.h"

namespace {
// Opens, reads, writes, resizes, re-times and closes files on the volume. CreateFile turns a path
// into a file record and wraps it in a CFileHandle; the handle-taking calls made on it later first
// look it up in m_FileHandles. Handles on one file share its record, so sizes are refreshed before
// use, and after a write or a resize they are copied to the file's other handles. WriteFile and
// TruncateFile both grow data through WriteFileData, under the record's write lock. Written data
// goes out at once, but the last write time stays in the handle until a flush or CloseFileHandle
// passes it to the directory entry.
bool ValidOpenPath(const unsigned short* path)
{
    if (!path || path[0] != kEnginePathSeparator)
        return false;
    // A "*" or "?" is part of a name here, as another system may have stored it; a new name may
    // not hold one.
    int n = lstrlenW(path);
    return n >= 2 && path[n - 1] != kEnginePathSeparator;
}
} // namespace

// Compares addresses along the chain and does not read through the argument, so a null or already
// closed handle is refused without touching its memory. The calls below rely on this before they
// use a handle's fields.
bool CNTFSVolume::IsFileHandle(CFileHandle* handle)
{
    for (int i = 0;; ++i) {
        CChainElement* e = m_FileHandles.GetElement(i);
        if (!e)
            return false;
        if (e == handle)
            return true;
    }
}

// Resolves the parent directory first, then the last name in it, and only then decides by
// disposition. On failure it returns null with the reason in m_iLastError. Directories are refused
// twice: by the requested attributes here, and by the record itself once it is loaded.
CFileHandle* CNTFSVolume::CreateFile(const unsigned short* path, unsigned int attributes, unsigned int disposition,
                                     unsigned int access)
{
    if (!ValidOpenPath(path) || (attributes & FILE_ATTRIBUTE_DIRECTORY) || disposition < CREATE_NEW ||
        disposition > TRUNCATE_EXISTING) {
        m_iLastError = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    uint64_t parentRef = 0, unused = 0;
    std::vector<unsigned short> name;
    bool pattern = false;
    m_iLastError = LookupPath(path, &parentRef, &unused, &name, &pattern);
    if (m_iLastError)
        return nullptr;
    CDirectory* dir = nullptr;
    unsigned int err = ReferenceDirectory(static_cast<long long>(ReferenceRecord(parentRef)), &dir);
    if (err) {
        m_iLastError = err == ERROR_INVALID_PARAMETER ? ERROR_FILE_NOT_FOUND : err;
        return nullptr;
    }
    uint64_t ref = 0;
    DirectoryEntry entry;
    err = dir->LookupName(name.data(), static_cast<int>(name.size()), &ref, &entry);
    // The directory is released before the lookup result is examined, so none of the returns below
    // has to do it.
    dir->Dereference();
    // Records 0 to 11 hold the file system's own metadata files and cannot be opened by name. The
    // error set here also keeps the creating branch below from running, since that needs
    // ERROR_FILE_NOT_FOUND.
    if (!err && static_cast<long long>(ReferenceRecord(ref)) < 12)
        err = ERROR_ACCESS_DENIED;
    if (err == ERROR_FILE_NOT_FOUND && disposition != OPEN_EXISTING && disposition != TRUNCATE_EXISTING) {
        // The creating dispositions: a new record named in its directory.
        CFullFileRecord* created = CreateNewFile(path, attributes, &parentRef, &name);
        if (!created)
            return nullptr;
        // The handle takes over the reference to the new record. If it cannot be allocated, that
        // reference is dropped here, but the file itself stays in its directory.
        auto* made = new (std::nothrow) CFileHandle(created, this, access, parentRef, name);
        if (!made) {
            created->Dereference();
            m_iLastError = ERROR_NOT_ENOUGH_MEMORY;
            return nullptr;
        }
        m_iLastError = 0;
        return made;
    }
    if (err) {
        m_iLastError = err;
        return nullptr;
    }
    if (disposition == CREATE_NEW) {
        m_iLastError = ERROR_FILE_EXISTS;
        return nullptr;
    }
    // An existing file is not emptied by opening it. Past this point the disposition is
    // OPEN_EXISTING or OPEN_ALWAYS; a caller that wants an empty file opens it and calls
    // TruncateFile.
    if (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) {
        m_iLastError = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    CFullFileRecord* rec = nullptr;
    err = ReferenceFileRecordByReference(ref, &rec);
    if (err) {
        m_iLastError = err;
        return nullptr;
    }
    if (rec->IsDirectory()) {
        rec->Dereference();
        m_iLastError = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    if (entry.nameSpace == kNameSpaceDos) {
        // Opened by its 8.3 name; the handle still reports a long name when there is one.
        for (int i = 0;; ++i) {
            CAttribute* a = rec->GetAttribute(AttributeFileName, nullptr, 0, i);
            if (!a)
                break;
            const uint8_t* v;
            unsigned int len = a->GetResidentValue(&v);
            // The parent must match because a hard link in another directory has its own name in
            // the same record. The length test keeps the copy inside the value: v[0x40] counts
            // 16-bit characters, so a name of 10 needs 20 bytes after the header.
            if (len >= kFileNameHeaderSize && ReferenceRecord(GetLe64(v)) == ReferenceRecord(parentRef) &&
                v[0x41] != kNameSpaceDos && kFileNameHeaderSize + 2u * v[0x40] <= len) {
                entry.name.resize(v[0x40]);
                for (int k = 0; k < v[0x40]; ++k)
                    entry.name[k] = GetLe16(v + offsetof(_FILE_NAME, Name) + 2 * k);
                break;
            }
        }
    }
    auto* handle = new (std::nothrow) CFileHandle(rec, this, access, parentRef, entry.name);
    if (!handle) {
        rec->Dereference();
        m_iLastError = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    m_iLastError = 0;
    return handle;
}

bool CNTFSVolume::ReadFile(CFileHandle* handle, void* buffer, int count, int* done)
{
    if (done)
        *done = 0;
    if (!IsFileHandle(handle)) {
        m_iLastError = ERROR_INVALID_HANDLE;
        return false;
    }
    if (!(handle->m_uAccess & ACCESS_READ)) {
        m_iLastError = ERROR_ACCESS_DENIED;
        return false;
    }
    if (count < 0 || (!buffer && count > 0)) {
        m_iLastError = ERROR_INVALID_PARAMETER;
        return false;
    }
    handle->RefreshSizes();
    handle->m_LastAccessTime = NtfsNowTicks();
    long long left = handle->m_lFileSize - handle->m_lFilePointer;
    // Limits the read to what is left of the file. With size 100, position 90 and count 50, it
    // reads 10 bytes. A position past the end, possible after a truncation, makes the remainder
    // negative; it becomes 0 and the call succeeds with no bytes.
    unsigned int want = static_cast<unsigned int>(std::max<long long>(0, std::min<long long>(count, left)));
    unsigned int got = 0;
    if (want) {
        unsigned int err = handle->GetRecord()->GetAttributeData(AttributeData, nullptr, 0, handle->m_lFilePointer,
                                                                 want, buffer, &got);
        if (err) {
            m_iLastError = err;
            return false;
        }
    }
    // Moves by the bytes really read. A failed read has returned above and leaves the position
    // where it was.
    handle->m_lFilePointer += got;
    if (done)
        *done = static_cast<int>(got);
    m_iLastError = 0;
    return true;
}

// Takes a 64-bit distance in two halves and returns the new position the same way. Without the
// high half the distance is not sign-extended: a low half of 0xFFFFFFFF moves 4294967295 bytes
// forward, so a negative distance needs both halves.
unsigned int CNTFSVolume::SetFilePointer(CFileHandle* handle, unsigned int* low, int* high, unsigned int method)
{
    if (!IsFileHandle(handle))
        return m_iLastError = ERROR_INVALID_HANDLE;
    if (!low || method > FILE_END)
        return m_iLastError = ERROR_INVALID_PARAMETER;
    long long distance = static_cast<long long>((static_cast<uint64_t>(high ? static_cast<uint32_t>(*high) : 0) << 32) |
                                                *low);
    handle->RefreshSizes();
    long long size = handle->m_lFileSize, pos;
    if (method == FILE_BEGIN)
        pos = distance;
    else if (method == FILE_CURRENT)
        pos = handle->m_lFilePointer + distance;
    else
        pos = size - distance;
    // The position stays between 0 and the file size, so seeking past the end stops at the end and
    // cannot prepare a gap.
    pos = std::clamp<long long>(pos, 0, size);
    handle->m_lFilePointer = pos;
    *low = static_cast<unsigned int>(pos);
    if (high)
        *high = static_cast<int>(static_cast<uint64_t>(pos) >> 32);
    return m_iLastError = 0;
}

bool CNTFSVolume::GetFileSize(CFileHandle* handle, unsigned int* low, unsigned int* high)
{
    if (!IsFileHandle(handle)) {
        m_iLastError = ERROR_INVALID_HANDLE;
        return false;
    }
    // Another handle may have changed the file since, so the size is taken afresh. It is split
    // into halves: 5368709120 bytes gives high 1 and low 0x40000000. Either output may be null.
    handle->RefreshSizes();
    if (low)
        *low = static_cast<unsigned int>(handle->m_lFileSize);
    if (high)
        *high = static_cast<unsigned int>(static_cast<uint64_t>(handle->m_lFileSize) >> 32);
    m_iLastError = 0;
    return true;
}

bool CNTFSVolume::GetFileInfoByHandle(CFileHandle* handle, _FIND_FILE_DATA* data)
{
    if (!IsFileHandle(handle) || !data) {
        m_iLastError = ERROR_INVALID_HANDLE;
        return false;
    }
    handle->RefreshSizes();
    FillFindData(handle->GetRecord(), handle->m_name.data(), static_cast<int>(handle->m_name.size()),
                 handle->m_uParent, data);
    // Set after FillFindData so that the size just refreshed in the handle is the one reported.
    data->nFileSizeHigh = static_cast<uint32_t>(static_cast<uint64_t>(handle->m_lFileSize) >> 32);
    data->nFileSizeLow = static_cast<uint32_t>(handle->m_lFileSize);
    // A write or a change of size reaches the record at the close; until then the handle has
    // the time, and fstat of the open file must show it.
    if (handle->m_bModified)
        data->ftLastWriteTime = TicksToFileTime(handle->m_LastWriteTime);
    m_iLastError = 0;
    return true;
}

// Stores count bytes at position, growing the data as needed, and returns an error code. A null
// buffer means growth without data; it does not shrink anything. The caller holds the record's
// write lock, keeps position within the file size, and looks after the file pointer and times
// itself.
unsigned int CNTFSVolume::WriteFileData(CFileHandle* handle, long long position, long long count, const void* buffer)
{
    CFullFileRecord* rec = handle->GetRecord();
    CAttribute* a = rec->GetAttribute(AttributeData, nullptr, 0, 0);
    if (!a)
        return ERROR_FILE_CORRUPT;
    if (count <= 0)
        return 0;
    long long end = position + count;
    if (a->IsResident()) {
        const uint8_t* v;
        unsigned int len = a->GetResidentValue(&v);
        unsigned int valueOff = static_cast<unsigned int>(a->GetAttributeHeaderSize());
        // Attribute lengths are multiples of 8. With the value at offset 24 and an end of 100, 124
        // rounds up to 128, and the record must have room for the difference from the present
        // length.
        long long grown = (static_cast<long long>(valueOff) + end + 7) / 8 * 8;
        if (end <= len) {
            if (buffer) {
                std::memcpy(const_cast<uint8_t*>(v) + position, buffer, static_cast<size_t>(count));
                a->SetDirty();
            }
            return 0;
        }
        // The comparison with the record size comes first and also keeps the end small enough for
        // the int cast below.
        if (end < rec->GetRecordSize() && grown - a->GetLength() <= a->GetParent()->GetFreeSpaceSize(0)) {
            unsigned int err = a->ChangeAttributeSize(static_cast<int>(valueOff + end), nullptr);
            NTFS_ASSERT(err == 0);
            // Fetched again because resizing can move the value. The bytes from the old length to
            // the new end are zeroed before the copy, which covers growth with a null buffer.
            a->GetResidentValue(&v);
            uint8_t* p = const_cast<uint8_t*>(v);
            std::memset(p + len, 0, static_cast<size_t>(end - len));
            if (buffer)
                std::memcpy(p + position, buffer, static_cast<size_t>(count));
            // The value length is kept apart from the attribute's rounded length: here it is the
            // exact end, such as 100 in an attribute of 128 bytes.
            PutLe32(a->GetBytes() + offsetof(ATTRIB_HEADER, Resident.ValueLength), static_cast<uint32_t>(end));
            a->SetDirty();
            return 0;
        }
        // The value no longer fits in the record, so it moves out to clusters and the record is
        // written at once. If either step fails, the original record comes back. The attribute is
        // looked up again afterwards, and the write goes on as for any nonresident file.
        unsigned int err = rec->NonresidentData(a);
        if (!err && !UpdateFileRecord(rec, static_cast<long long*>(nullptr), nullptr, nullptr))
            err = m_iLastError ? m_iLastError : ERROR_INTERNAL_ERROR;
        if (err) {
            rec->RestoreOriginalRecord();
            return err;
        }
        a = rec->GetAttribute(AttributeData, nullptr, 0, 0);
    }
    if (a->IsCompressed() || a->IsSparse())
        return WriteUnitFileData(handle, position, count, buffer);
    long long cs = m_geo.clusterSize;
    long long data = 0, alloc = 0, init = 0;
    rec->GetAttributeSizes(AttributeData, nullptr, 0, &data, &alloc, &init);
    // Every cluster from the initialized end (which the gap fill writes) to the
    // write's end must be the file's own.
    long long from = buffer ? std::min(init, position) / cs : data / cs;
    std::vector<std::pair<long long, long long>> added;
    unsigned int err = rec->AllocateVcnRange(AttributeData, nullptr, 0, from, (end + cs - 1) / cs, &added);
    // WriteFile looks for disk full to decide on a short write, so the allocator's own code is
    // translated here.
    if (err == ERROR_INSUFFICIENT_BUFFER)
        err = ERROR_HANDLE_DISK_FULL;
    if (err)
        return err;
    if (!added.empty()) {
        // The record names the new clusters before any data goes into them.
        if (!UpdateFileRecord(rec, static_cast<long long*>(nullptr), nullptr, nullptr)) {
            err = m_iLastError ? m_iLastError : ERROR_INTERNAL_ERROR;
            // The record is restored before the clusters are freed, so that it no longer names
            // them when they become available to other files.
            rec->RestoreOriginalRecord();
            for (auto& r : added)
                FreeClusters(&r.first, static_cast<int>(r.second));
            return err;
        }
    }
    // Growth alone raises the data size and leaves the initialized size. The new tail then reads
    // as zeros without being written.
    if (!buffer) {
        rec->SetSizes(AttributeData, nullptr, 0, std::max(data, end), init);
        return 0;
    }
    // Bytes between the initialized end and the write were never written: zeros.
    if (position > init) {
        // The initialized size stays at its old value during the fill, so a failure does not make
        // unwritten clusters count as data. With 5000 initialized and a write at 8000, bytes 5000
        // to 7999 are zeroed.
        rec->SetSizes(AttributeData, nullptr, 0, std::max(data, end), init);
        err = rec->ZeroAttributeData(AttributeData, nullptr, 0, init, position);
        if (err)
            return err;
    }
    unsigned int done = 0;
    err = rec->SetAttributeData(AttributeData, nullptr, 0, position, static_cast<unsigned int>(count), buffer, &done);
    if (err)
        return err;
    // The initialized size moves up after the data is stored, for the same reason. Taking the
    // maximum keeps an overwrite in the middle from shortening the file.
    rec->SetSizes(AttributeData, nullptr, 0, std::max(data, end), std::max(init, end));
    return 0;
}

bool CNTFSVolume::WriteFile(CFileHandle* handle, void* buffer, int count, int* done)
{
    if (done)
        *done = 0;
    if (!IsFileHandle(handle)) {
        m_iLastError = ERROR_INVALID_HANDLE;
        return false;
    }
    if (!(handle->m_uAccess & ACCESS_WRITE) || m_bReadOnly) {
        m_iLastError = ERROR_ACCESS_DENIED;
        return false;
    }
    if (count < 0) {
        m_iLastError = ERROR_INVALID_PARAMETER;
        return false;
    }
    handle->RefreshSizes();
    // A write never leaves a gap: a position past the end comes back to it.
    long long position = std::min(handle->m_lFilePointer, handle->m_lFileSize);
    handle->GetRecord()->WriteLock();
    m_iLastError = WriteFileData(handle, position, count, buffer);
    // Room is counted as the clusters already owned plus the free ones. With 4096-byte clusters, 2
    // owned, 3 free and position 6000, 5 * 4096 - 6000 leaves 14480 bytes, so a request for 20000
    // is retried with 14480. When nothing fits, the error stands.
    if (m_iLastError == ERROR_HANDLE_DISK_FULL && buffer && m_pBitmap) {
        // A full volume takes what still fits: the caller sees a short write,
        // and disk full on the next one.
        long long cs = m_geo.clusterSize;
        long long freeClusters = m_geo.totalClusters - m_pBitmap->GetUsedBlockCount();
        long long owned = (handle->m_lAllocatedSize + cs - 1) / cs;
        long long fits = (owned + freeClusters) * cs - position;
        if (fits > 0 && fits < count) {
            count = static_cast<int>(fits);
            m_iLastError = WriteFileData(handle, position, count, buffer);
        }
    }
    handle->GetRecord()->WriteUnlock();
    handle->RefreshSizes();
    if (m_iLastError) {
        CDevLogs::Instance().WriteLog("NTFS: writing %d bytes at %lld of record %lld failed (%u)", count, position,
                                      handle->GetRecordIndex(), m_iLastError);
        // Sizes can change before a later step fails, so the other handles are brought up to date
        // here too.
        UpdateAllOpenedFileHandle(handle);
        return false;
    }
    // Counted from the position really used, which may be lower than the old file pointer, and
    // with the count that a short write has reduced.
    handle->m_lFilePointer = position + count;
    handle->m_bModified = 1;
    handle->m_LastWriteTime = NtfsNowTicks();
    UpdateAllOpenedFileHandle(handle);
    if (done)
        *done = count;
    return true;
}

// Sets the file size in either direction. The file pointer is left alone: if it ends up past the
// new end, ReadFile returns no bytes and WriteFile starts at the end. An unchanged size returns
// early without marking the handle modified.
bool CNTFSVolume::TruncateFile(CFileHandle* handle, long long size)
{
    if (!IsFileHandle(handle)) {
        m_iLastError = ERROR_INVALID_HANDLE;
        return false;
    }
    if (size < 0) {
        m_iLastError = ERROR_INVALID_PARAMETER;
        return false;
    }
    if (!(handle->m_uAccess & ACCESS_WRITE) || m_bReadOnly) {
        m_iLastError = ERROR_ACCESS_DENIED;
        return false;
    }
    handle->RefreshSizes();
    long long old = handle->m_lFileSize;
    if (size == old) {
        m_iLastError = 0;
        return true;
    }
    CFullFileRecord* rec = handle->GetRecord();
    rec->WriteLock();
    unsigned int err = 0;
    CAttribute* a = rec->GetAttribute(AttributeData, nullptr, 0, 0);
    if (!a) {
        err = ERROR_FILE_CORRUPT;
    } else if (size > old) {
        // Growing is a write without a buffer from the old end: from 100 to 1000 bytes it passes
        // position 100 and count 900.
        err = WriteFileData(handle, old, size - old, nullptr);
    } else if (a->IsResident()) {
        unsigned int valueOff = static_cast<unsigned int>(a->GetAttributeHeaderSize());
        err = a->ChangeAttributeSize(static_cast<int>(valueOff + size), nullptr);
        if (!err) {
            PutLe32(a->GetBytes() + offsetof(ATTRIB_HEADER, Resident.ValueLength), static_cast<uint32_t>(size));
            a->SetDirty();
        }
    } else if (a->IsCompressed() || a->IsSparse()) {
        err = TruncateUnitFileData(handle, size);
    } else {
        // Clusters past the new end are the volume's again.
        long long init = 0, cs = m_geo.clusterSize;
        rec->GetAttributeSizes(AttributeData, nullptr, 0, nullptr, nullptr, &init);
        // The initialized size may not exceed the data size, so it comes down with it.
        rec->SetSizes(AttributeData, nullptr, 0, size, std::min(init, size));
        // Rounds up to keep a partly used cluster: a size of 5000 with 4096-byte clusters frees
        // from cluster 2 on, and a size of 0 frees from cluster 0.
        err = rec->FreeFromVcn(AttributeData, nullptr, 0, (size + cs - 1) / cs);
        // An empty file keeps its $DATA resident, as a new one has it.
        CAttribute* first = rec->GetAttribute(AttributeData, nullptr, 0, 0);
        // The conversion needs the whole stream in one attribute, hence the check that no second
        // $DATA piece is left.
        if (!err && size == 0 && first && !rec->GetAttribute(AttributeData, nullptr, 0, 1)) {
            first->SetFlags(static_cast<unsigned short>(first->GetFlags() & ~kAttributeSparse));
            first->SetResidentFlag(1);
            // The header size is asked for after the resident flag is set, and using it as the
            // full length leaves no value bytes.
            err = first->ChangeAttributeSize(first->GetAttributeHeaderSize(), nullptr);
            rec->SetDirtyFlag();
            if (!err && rec->HasAttributeList())
                err = rec->RebuildAttributeList();
        }
    }
    if (!err && !UpdateFileRecord(rec, static_cast<long long*>(nullptr), nullptr, nullptr))
        err = m_iLastError ? m_iLastError : ERROR_INTERNAL_ERROR;
    rec->WriteUnlock();
    handle->RefreshSizes();
    UpdateAllOpenedFileHandle(handle);
    m_iLastError = err;
    if (err)
        return false;
    handle->m_bModified = 1;
    handle->m_LastWriteTime = NtfsNowTicks();
    return true;
}

// A null time means that it is not to be changed. The record is updated first and the directory
// entries, which hold copies of the times, follow; if those fail, the call returns false although
// the record has its new times.
bool CNTFSVolume::UpdateFileTime(CFileHandle* handle, _FILETIME* creation, _FILETIME* write, _FILETIME* access)
{
    if (!IsFileHandle(handle)) {
        m_iLastError = ERROR_INVALID_HANDLE;
        return false;
    }
    if (m_bReadOnly) {
        m_iLastError = ERROR_ACCESS_DENIED;
        return false;
    }
    // The times go in as access, write, creation, which is not the order of this method's own
    // parameters.
    if (!UpdateFileRecord(handle->GetRecord(), access, write, creation))
        return false;
    // The handle's own times follow, so that its close does not put back older ones.
    if (write) {
        handle->m_LastWriteTime = FileTimeToTicks(*write);
        handle->m_bModified = 1;
    }
    if (access)
        handle->m_LastAccessTime = FileTimeToTicks(*access);
    m_iLastError = UpdateIndexEntries(this, handle->GetRecord());
    return m_iLastError == 0;
}

// Copies the sizes to the other handles on the same record. Their file pointers are not changed,
// so one may lie past the end after a truncation.
void CNTFSVolume::UpdateAllOpenedFileHandle(CFileHandle* handle)
{
    long long index = handle->GetRecordIndex();
    for (int i = 0;; ++i) {
        auto* other = static_cast<CFileHandle*>(m_FileHandles.GetElement(i));
        if (!other)
            break;
        if (other != handle && other->GetRecordIndex() == index) {
            other->m_lFileSize = handle->m_lFileSize;
            other->m_lAllocatedSize = handle->m_lAllocatedSize;
            other->m_lInitializedSize = handle->m_lInitializedSize;
        }
    }
}

// The first handle found will do, since all handles on a record share its sizes. A result of 0 can
// mean an empty file or that no handle is open on it.
long long CNTFSVolume::GetFileSizeFromOpenedFile(long long recordIndex)
{
    for (int i = 0;; ++i) {
        auto* h = static_cast<CFileHandle*>(m_FileHandles.GetElement(i));
        if (!h)
            return 0;
        if (h->GetRecordIndex() == recordIndex) {
            h->RefreshSizes();
            return h->m_lFileSize;
        }
    }
}

// Writes pending times and sizes, then releases the handle even if that failed. A false result
// after the handle check therefore still means it is closed and must not be used again.
bool CNTFSVolume::CloseFileHandle(CFileHandle* handle)
{
    if (!IsFileHandle(handle)) {
        m_iLastError = ERROR_INVALID_HANDLE;
        return false;
    }
    unsigned int err = 0;
    CFullFileRecord* rec = handle->GetRecord();
    if (!m_bReadOnly && (handle->m_uAccess & ACCESS_WRITE) && (handle->m_bModified || rec->IsDirty())) {
        // Sizes live in the record that every handle shares, so no handle can
        // put back a size that another one changed.
        long long access = handle->m_LastAccessTime, write = handle->m_LastWriteTime;
        rec->WriteLock();
        // The write time is passed on only if this handle changed the file. A record made dirty in
        // another way is still written, without a new write time from here.
        err = handle->UpdateDirectoryDesc(&access, handle->m_bModified ? &write : nullptr);
        rec->WriteUnlock();
        handle->m_bModified = 0;
        // The handle is about to go, so the volume remembers the failure in its place.
        if (err)
            m_bFlushFailed = true;
    }
    handle->Dereference();
    m_iLastError = err;
    return err == 0;
}
