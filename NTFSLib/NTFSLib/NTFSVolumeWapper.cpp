/*
 * Translates calls on void handles and engine paths into CNTFSVolume calls, and the engine's
 * sector requests into calls on a storage device. Most path and data operations run between Begin,
 * which clears the noted error, and Done, which turns the engine's last error into an errno and
 * the outcome into 1 or 0. The engine reaches the device through CStorageWapper, which also
 * records that something was written, so that a later Sync knows there is data to flush. The
 * volume uses that storage object for its whole life, so the volume is always torn down first.
 */
#include "NTFSVolumeWapper.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "Common/Errors.h"
#include "LeView.h"
#include "Common/OnDisk.h"
#include "Library/FullFileRecord.h"
#include "Volume/FileHandle.h"
#include "Volume/MFT.h"
#include "Volume/FileHandleIndex.h"
#include "Volume/FindHandle.h"

namespace {
// Names on NTFS hold at most 255 UTF-16 units.
constexpr int kMaxNameUnits = 255;

// Units of the last component of an engine path (or of a bare name).
int LeafUnits(const unsigned short* path)
{
    if (!path)
        return 0;
    int units = 0;
    // The count restarts at each separator, so components "ab" and "cde" give 3, and a path that
    // ends in a separator gives 0.
    for (const unsigned short* p = path; *p; ++p)
        units = *p == kEnginePathSeparator ? 0 : units + 1;
    return units;
}
} // namespace

// The length test comes before the switch because the engine uses one error number for two cases:
// with a name of 256 units ERROR_INVALID_PARAMETER becomes ENAMETOOLONG, with 255 or fewer it
// stays EINVAL. An error of 0, left when a call failed before the engine noted anything, falls to
// the default and becomes EIO.
int NtfsErrno(unsigned int error, bool readOnly, int nameUnits)
{
    // The engine refuses a name it cannot store as an invalid parameter.
    if (nameUnits > kMaxNameUnits && error == ERROR_INVALID_PARAMETER)
        return ENAMETOOLONG;
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
        return readOnly ? EROFS : EPERM;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
        return ENOMEM;
    case ERROR_SHARING_VIOLATION:
        return EBUSY;
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_NOT_SUPPORTED:
        return EOPNOTSUPP;
    case ERROR_FILE_EXISTS:
        return EEXIST;
    case ERROR_INVALID_PARAMETER:
        return EINVAL;
    case ERROR_DIR_NOT_EMPTY:
        return ENOTEMPTY;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    default:
        // A damaged structure, a failed transfer, an internal signal that got out: the volume
        // could not do it.
        return EIO;
    }
}

// A transfer counts as all or nothing: on success done receives the full count, on failure it is
// left untouched. The notification block is ignored, since the device call has finished by the
// time this returns.
unsigned int CNTFSVolumeWapper::CStorageWapper::ReadSector(void* buffer, long long* first, int count, int* done,
                                                           _STORAGE_NOTIFICATION_BLOCK*)
{
    if (!m_pDevice->ReadSector(buffer, *first, count))
        return kStorageFailure;
    if (done)
        *done = count;
    return 0;
}

unsigned int CNTFSVolumeWapper::CStorageWapper::WriteSector(void* buffer, long long* first, int count, int* done,
                                                            _STORAGE_NOTIFICATION_BLOCK*)
{
    const bool written = m_pDevice->WriteSector(buffer, *first, count);
    // Marked whatever the result: a failed write may still have changed part of the medium.
    m_sync.Wrote();
    if (!written)
        return kStorageFailure;
    if (done)
        *done = count;
    return 0;
}

void CNTFSVolumeWapper::CStorageWapper::GetVolumeProfile(_VOLUME_PROFILE* profile)
{
    profile->TotalSectors = static_cast<unsigned long long>(m_pDevice->GetTotalSectors());
    profile->SectorSize = static_cast<unsigned int>(m_pDevice->GetSectorSize());
    profile->Constant = 8;
}

// Returns a mounted adapter that the caller owns, or null when the device is null, memory runs out
// or the mount fails. The device is only borrowed: nothing here deletes it, so it must outlive the
// adapter.
IVolume* OpenNtfsVolume(IStorageDevice* device)
{
    if (!device)
        return nullptr;
    auto* adapter = new (std::nothrow) CNTFSVolumeWapper();
    if (!adapter)
        return nullptr;
    if (adapter->Mount(device))
        return adapter;
    delete adapter;
    return nullptr;
}

// The volume goes first, because unmounting it may still write through the storage object that is
// deleted after it.
CNTFSVolumeWapper::~CNTFSVolumeWapper()
{
    DropVolume();
    delete m_pStorageWapper;
}

// Unmounts only a volume that is still mounted, so it can follow an explicit Umount, which leaves
// the volume object in place. Clearing the pointer makes a second call harmless.
void CNTFSVolumeWapper::DropVolume()
{
    if (m_pVolume && m_pVolume->IsMounted())
        m_pVolume->Umount();
    delete m_pVolume;
    m_pVolume = nullptr;
}

// Can be called again on the same adapter: the previous volume is unmounted and deleted before its
// storage object is replaced. After a failure m_pVolume is null, which the other methods test for,
// while the storage object may remain until the next Mount or the destructor.
int CNTFSVolumeWapper::Mount(IStorageDevice* device)
{
    DropVolume();
    delete m_pStorageWapper;
    m_pStorageWapper = nullptr;
    if (!device)
        return 0;
    m_pStorageWapper = new (std::nothrow) CStorageWapper(device);
    if (!m_pStorageWapper)
        return 0;
    m_pVolume = new (std::nothrow) CNTFSVolume(m_pStorageWapper);
    if (!m_pVolume)
        return 0;
    if (!m_pVolume->Mount()) {
        delete m_pVolume;
        m_pVolume = nullptr;
        return 0;
    }
    return 1;
}

// The device is flushed even when the volume's unmount failed, and either failure gives 0. The
// flush goes straight to the device instead of through Sync, so it does not depend on whether a
// write was noted. The volume object stays allocated until DropVolume.
int CNTFSVolumeWapper::Umount()
{
    if (!m_pVolume)
        return 0;
    bool ok = m_pVolume->Umount();
    if (m_pStorageWapper && !m_pStorageWapper->Device()->Flush())
        ok = false;
    return ok ? 1 : 0;
}

// Clears the engine's error as well as the errno. Otherwise a call that fails before reaching the
// engine, for instance on a null path, would have Done translate the error of an earlier
// operation.
void CNTFSVolumeWapper::Begin()
{
    m_lastErrno = 0;
    if (m_pVolume)
        m_pVolume->SetLastError(0);
}

// Must run before anything else can change the engine's last error. On success it leaves
// m_lastErrno at the 0 set by Begin. Callers pass a name only when the call creates one, so that
// NtfsErrno can tell a name that is too long from another invalid parameter; without a volume the
// errno is EIO.
int CNTFSVolumeWapper::Done(bool ok, const unsigned short* name)
{
    if (!ok)
        m_lastErrno = m_pVolume ? NtfsErrno(m_pVolume->GetLastError(), m_pVolume->IsReadOnly(), LeafUnits(name)) : EIO;
    return ok ? 1 : 0;
}

int CNTFSVolumeWapper::GetFileInfoByHandle(void* file, _FIND_FILE_DATA* record)
{
    return m_pVolume && m_pVolume->GetFileInfoByHandle(static_cast<CFileHandle*>(file), record) ? 1 : 0;
}

// The find calls go without Begin and Done, so they leave the errno of the previous operation as
// it was. A non-null result has to be given back through CloseFindHandle.
void* CNTFSVolumeWapper::FindFirstFile(unsigned short* pattern, _FIND_FILE_DATA* record)
{
    if (!pattern || !record || !m_pVolume)
        return nullptr;
    return m_pVolume->FindFirstFile(pattern, record);
}

int CNTFSVolumeWapper::FindNextFile(void* find, _FIND_FILE_DATA* record)
{
    return m_pVolume && record && m_pVolume->FindNextFile(static_cast<CFindHandle*>(find), record) ? 1 : 0;
}

int CNTFSVolumeWapper::CloseFindHandle(void* find)
{
    return m_pVolume && m_pVolume->CloseFindHandle(static_cast<CFindHandle*>(find)) ? 1 : 0;
}

// The path is passed to Done because a create can fail on the length of its last component.
void* CNTFSVolumeWapper::CreateFile(unsigned short* path, unsigned int attributes, unsigned int disposition,
                                   unsigned int access)
{
    Begin();
    void* handle = m_pVolume ? m_pVolume->CreateFile(path, attributes, disposition, access) : nullptr;
    Done(handle != nullptr, path);
    return handle;
}

int CNTFSVolumeWapper::Truncate(void* file, long long size)
{
    Begin();
    return Done(m_pVolume && m_pVolume->TruncateFile(static_cast<CFileHandle*>(file), size));
}

int CNTFSVolumeWapper::ReadFile(void* file, void* buffer, int count, int* done)
{
    Begin();
    return Done(m_pVolume && m_pVolume->ReadFile(static_cast<CFileHandle*>(file), buffer, count, done));
}

int CNTFSVolumeWapper::WriteFile(void* file, void* buffer, int count, int* done)
{
    Begin();
    return Done(m_pVolume && m_pVolume->WriteFile(static_cast<CFileHandle*>(file), buffer, count, done));
}

// A result of 0 counts as success here, unlike the other calls, which return 1. Without a volume
// the result is 0xFFFFFFFF.
unsigned int CNTFSVolumeWapper::SetFilePointer(void* file, unsigned int* low, int* high, unsigned int method)
{
    Begin();
    const unsigned int result =
        m_pVolume ? m_pVolume->SetFilePointer(static_cast<CFileHandle*>(file), low, high, method) : 0xFFFFFFFFu;
    Done(result == 0);
    return result;
}

int CNTFSVolumeWapper::GetFileSize(void* file, unsigned int* low, unsigned int* high)
{
    return m_pVolume && m_pVolume->GetFileSize(static_cast<CFileHandle*>(file), low, high) ? 1 : 0;
}

int CNTFSVolumeWapper::CloseFileHandle(void* file)
{
    if (!m_pVolume)
        return 0;
    auto* handle = static_cast<CFileHandle*>(file);
    // The modified flag has to be read before the close, after which the handle may no longer
    // exist. IsFileHandle comes first so that a pointer the volume does not know is not
    // dereferenced.
    bool wrote = m_pVolume->IsFileHandle(handle) && handle->m_bModified;
    bool ok = m_pVolume->CloseFileHandle(handle);
    // What a close reports as done is on the medium when it returns; a flush of the handle
    // that already made it so leaves nothing to flush here.
    if (wrote && m_pStorageWapper && !m_pStorageWapper->Sync())
        ok = false;
    return ok ? 1 : 0;
}

// The length check in Done applies to the new name, since that is the one the volume has to store.
int CNTFSVolumeWapper::RenameFile(unsigned short* path, unsigned short* newName)
{
    Begin();
    return Done(m_pVolume && path && newName && m_pVolume->RenameFile(path, newName), newName);
}

int CNTFSVolumeWapper::MoveFileTo(unsigned short* path, unsigned short* targetDirectory)
{
    Begin();
    return Done(m_pVolume && m_pVolume->MoveFileTo(path, targetDirectory));
}

int CNTFSVolumeWapper::CreateDirectory(unsigned short* path, unsigned int attributes)
{
    Begin();
    return Done(m_pVolume && path && m_pVolume->CreateDirectory(path, attributes), path);
}

int CNTFSVolumeWapper::RemoveDirectory(unsigned short* path)
{
    Begin();
    return Done(m_pVolume && path && m_pVolume->RemoveDirectory(path));
}

int CNTFSVolumeWapper::DeleteFile(const unsigned short* path)
{
    Begin();
    return Done(m_pVolume && path && m_pVolume->DeleteFile(path));
}

int CNTFSVolumeWapper::UpdateFileTime(void* file, _FILETIME* access, _FILETIME* write)
{
    Begin();
    if (!m_pVolume || !file || !access || !write)
        return Done(false);
    // The creation time takes the write time too.
    return Done(m_pVolume->UpdateFileTime(static_cast<CFileHandle*>(file), write, write, access));
}

namespace {
// Records below this number are the volume's own files, which keep their attributes.
constexpr long long kFirstUserRecord = 16;

// Sets or clears the read-only flag in $STANDARD_INFORMATION and in every $FILE_NAME (which the
// directory entries copy); true when anything changed.
bool SetReadOnlyFlag(CFullFileRecord* record, bool readOnly)
{
    bool changed = false;
    auto apply = [&](CAttribute* attribute, unsigned int offset) {
        const uint8_t* value;
        // The value must reach the end of the four-byte flags field: at offset 0x20 it needs at
        // least 36 bytes, at 0x38 at least 60. A missing or shorter attribute is skipped.
        if (!attribute || attribute->GetResidentValue(&value) < offset + 4)
            return;
        uint8_t* p = const_cast<uint8_t*>(value);
        const uint32_t old = GetLe32(p + offset);
        // Only the read-only bit (1) changes: 0x20 becomes 0x21 when set and 0x20 again when
        // cleared. Equal flags return early, so an unchanged record is not marked dirty.
        const uint32_t flags = readOnly ? old | FILE_ATTRIBUTE_READONLY : old & ~FILE_ATTRIBUTE_READONLY;
        if (flags == old)
            return;
        PutLe32(p + offset, flags);
        attribute->SetDirty();
        changed = true;
    };
    apply(record->GetAttribute(AttributeStandardInformation, nullptr, 0, 0), 0x20);
    // A file can carry several names, such as hard links or a short name, so the index runs until
    // no further $FILE_NAME is found.
    for (int i = 0;; ++i) {
        CAttribute* name = record->GetAttribute(AttributeFileName, nullptr, 0, i);
        if (!name)
            break;
        apply(name, 0x38);
    }
    return changed;
}
} // namespace

// Only the read-only bit of attributes is used; other bits are ignored. The path is resolved to a
// record number through a find, the flag is changed in the record, the record is written, and then
// the directory entries that copy it are updated. If the flag already has the wanted state,
// nothing is written to the record or the index.
int CNTFSVolumeWapper::SetFileAttributes(unsigned short* path, unsigned int attributes)
{
    Begin();
    if (!m_pVolume || !path)
        return Done(false);
    if (!m_pVolume->IsWritable()) {
        m_pVolume->SetLastError(ERROR_ACCESS_DENIED);
        return Done(false);
    }
    _FIND_FILE_DATA found{};
    CFindHandle* find = m_pVolume->FindFirstFile(path, &found);
    if (!find)
        return Done(false);
    // The find handle is closed at once, since only the record number in found is needed from here
    // on.
    m_pVolume->CloseFindHandle(find);
    const long long number = static_cast<long long>(found.FileId);
    if (number < kFirstUserRecord) {
        m_pVolume->SetLastError(ERROR_ACCESS_DENIED);
        return Done(false);
    }
    CFullFileRecord* record = nullptr;
    if (unsigned int err = m_pVolume->ReferenceFileRecord(number, &record)) {
        m_pVolume->SetLastError(err);
        return Done(false);
    }
    bool ok = true;
    if (SetReadOnlyFlag(record, (attributes & FILE_ATTRIBUTE_READONLY) != 0)) {
        ok = m_pVolume->UpdateFileRecord(record, static_cast<long long*>(nullptr), nullptr, nullptr);
        if (ok) {
            // The index entries are refreshed from the record, so this follows the successful
            // write of the record. The result is stored as the last error because Done reads it
            // from there.
            const unsigned int err = UpdateIndexEntries(m_pVolume, record);
            m_pVolume->SetLastError(err);
            ok = err == 0;
        }
    }
    // Balances ReferenceFileRecord and must be reached on success and failure alike, so the steps
    // above set ok instead of returning.
    record->Dereference();
    if (ok && m_pStorageWapper)
        m_pStorageWapper->Sync();
    return Done(ok);
}

int CNTFSVolumeWapper::UpdateDirectoryTime(unsigned short* path, _FILETIME* access, _FILETIME* write)
{
    Begin();
    if (!m_pVolume || !path)
        return Done(false);
    if (!m_pVolume->IsWritable()) {
        m_pVolume->SetLastError(ERROR_ACCESS_DENIED);
        return Done(false);
    }
    long long number = kMftRecordRoot;
    // The root path skips the lookup and takes its fixed record number. That number lies below
    // kFirstUserRecord, so the check inside the branch would otherwise refuse it.
    if (!(path[0] == kEnginePathSeparator && path[1] == 0)) {
        _FIND_FILE_DATA found{};
        CFindHandle* find = m_pVolume->FindFirstFile(path, &found);
        if (!find)
            return Done(false);
        m_pVolume->CloseFindHandle(find);
        number = static_cast<long long>(found.FileId);
        // A record of the volume itself is refused as access denied even if it is a directory; any
        // other entry that is not a directory is an invalid parameter, which Done turns into
        // EINVAL.
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || number < kFirstUserRecord) {
            m_pVolume->SetLastError(number < kFirstUserRecord ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
            return Done(false);
        }
    }
    CFullFileRecord* record = nullptr;
    if (unsigned int err = m_pVolume->ReferenceFileRecord(number, &record)) {
        m_pVolume->SetLastError(err);
        return Done(false);
    }
    // As a file's times: $STANDARD_INFORMATION and every $FILE_NAME, then their copies in the
    // parent's index, which is what a listing shows. The creation time stays.
    bool ok = m_pVolume->UpdateFileRecord(record, access, write, static_cast<_FILETIME*>(nullptr));
    if (ok) {
        const unsigned int err = UpdateIndexEntries(m_pVolume, record);
        m_pVolume->SetLastError(err);
        ok = err == 0;
    }
    record->Dereference();
    return Done(ok);
}

unsigned int CNTFSVolumeWapper::GetClusterSize() const
{
    return m_pVolume ? m_pVolume->GetClusterSize() : 8;
}

unsigned long long CNTFSVolumeWapper::GetUsedClusterCount()
{
    return m_pVolume ? m_pVolume->GetUsedClusterCount() : 0;
}

unsigned long long CNTFSVolumeWapper::GetTotalClusterCount()
{
    // The sectors past the last cluster (the backup boot sector at least) are no cluster.
    return m_pVolume && m_pVolume->GetTotalClusters() > 0 ? static_cast<unsigned long long>(m_pVolume->GetTotalClusters())
                                                          : 0;
}

// Estimates how many files fit: the existing records plus those the free clusters could hold. With
// 256 records, 56 of them free, and 100 free clusters of 4096 bytes at 1024 bytes a record, growth
// is 400, total 656 and free 456. It returns false, leaving both outputs untouched, when the
// counts contradict each other.
bool CNTFSVolumeWapper::GetFileCounts(unsigned long long* total, unsigned long long* free)
{
    if (!m_pVolume || !m_pVolume->GetMFT() || !total || !free)
        return false;
    const long long records = m_pVolume->GetMftRecordCount();
    const long long freeRecords = m_pVolume->GetMFT()->GetFreeRecordCount();
    const unsigned long long recordSize = m_pVolume->Geometry().fileRecordSize;
    if (records <= 0 || freeRecords < 0 || freeRecords > records || recordSize == 0)
        return false;
    const unsigned long long clusters = GetTotalClusterCount();
    const unsigned long long used = GetUsedClusterCount();
    // The comparison keeps the unsigned subtraction from wrapping when the used count is not below
    // the total.
    const unsigned long long growth = clusters > used ? (clusters - used) * GetClusterSize() / recordSize : 0;
    *total = static_cast<unsigned long long>(records) + growth;
    *free = static_cast<unsigned long long>(freeRecords) + growth;
    return true;
}

// The root is read straight from its record instead of through a find. The reference taken on it
// is dropped once the data has been copied into the caller's record.
int CNTFSVolumeWapper::GetRootFileInfo(_FIND_FILE_DATA* record)
{
    if (!m_pVolume || !record)
        return 0;
    CFullFileRecord* root = nullptr;
    if (m_pVolume->ReferenceFileRecord(kMftRecordRoot, &root) != 0)
        return 0;
    // The root is its own parent, under the name ".".
    const unsigned short dot[] = {'.'};
    m_pVolume->FillFindData(root, dot, 1, MakeReference(kMftRecordRoot, 0), record);
    root->Dereference();
    return 1;
}

int CNTFSVolumeWapper::GetVolLabel(unsigned short* buffer, unsigned int capacity)
{
    if (!buffer || capacity == 0 || !m_pVolume)
        return 0;
    return m_pVolume->GetVolLabel(buffer, capacity) ? 1 : 0;
}

int CNTFSVolumeWapper::CheckDisk()
{
    // The adapter passes itself in; as an IPriorityController its Acquire answers 1 at once,
    // without waiting.
    if (m_pVolume)
        m_pVolume->CheckDisk(this);
    return 0;
}
