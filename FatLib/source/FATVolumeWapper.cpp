/*
 * Adapts handle-based calls with UTF-16 paths to a CFATVolume that takes UTF-8. Calls that record
 * an error run Begin first, which clears the notes of both layers, and then pass their result
 * through Done, which turns it into 1 or 0 and fetches the cause; listing, size, label and close
 * calls leave the recorded error as it was. Truncate, WriteFile and UpdateFileTime put their
 * handle in m_written, and CloseFileHandle takes it out to decide whether the close must flush the
 * device.
 */
#include "FATVolumeWapper.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "CharConverter.h"
#include "FileFinder.h"
#include "FileObject.h"

namespace {
// The UTF-8 form of an engine path, however long; false when it does not convert whole.
bool ToPath(const unsigned short* path, std::string& out)
{
    if (!path) return false;
    size_t units = 0;
    while (path[units]) ++units;
    // A unit takes at most three bytes.
    std::vector<char> buf(3 * units + 1);
    // Surrogate pairs fit too: two units become four bytes, within the six reserved. A result of
    // zero or less leaves `out` untouched.
    if (UTF16ToUTF8(const_cast<unsigned short*>(path), buf.data(), static_cast<int>(buf.size())) <= 0) return false;
    out = buf.data();
    return true;
}

// A listing ends in the separator and a plain "*" that the bridge appends unconverted; a name
// "*" arrives as its private-use form and stays a name.
bool IsListing(const unsigned short* path)
{
    size_t n = 0;
    while (path[n]) ++n;
    // The star must stand right after the separator: one that ends a longer name, as in "b*", does
    // not count, and a lone "*" is too short.
    return n >= 2 && path[n - 1] == u'*' && path[n - 2] == kEnginePathSeparator;
}

// The cast is unchecked, so the handle must come from CreateFile, never from FindFirstFile.
CFATFileObject* File(void* handle) { return static_cast<CFATFileObject*>(handle); }
} // namespace

void CFATVolumeWapper::Begin()
{
    m_lastErrno = 0;
    m_volume.ClearLastErrno();
}

int CFATVolumeWapper::Done(bool ok)
{
    // A call refused before it reaches the volume, such as one with a null handle, finds no note
    // after Begin and so reports EIO.
    if (!ok) m_lastErrno = m_volume.LastErrno() != 0 ? m_volume.LastErrno() : EIO;
    return ok ? 1 : 0;
}

int CFATVolumeWapper::Unconvertible()
{
    // The bridge's engine paths always convert, whatever their length: this one holds a unit no
    // name may hold.
    m_lastErrno = EINVAL;
    return 0;
}

void* CFATVolumeWapper::FindFirstFile(unsigned short* pattern, _FIND_FILE_DATA* record)
{
    std::string path;
    if (!record || !ToPath(pattern, path)) return nullptr;
    return m_volume.FindFirstFile(path, IsListing(pattern), record);
}

int CFATVolumeWapper::FindNextFile(void* find, _FIND_FILE_DATA* record)
{
    return m_volume.FindNextFile(static_cast<CFileFinder*>(find), record);
}

int CFATVolumeWapper::CloseFindHandle(void* find)
{
    delete static_cast<CFileFinder*>(find);
    return 1;
}

void* CFATVolumeWapper::CreateFile(unsigned short* path, unsigned int, unsigned int disposition, unsigned int)
{
    Begin();
    std::string p;
    if (!ToPath(path, p)) {
        Unconvertible();
        return nullptr;
    }
    CFATFileObject* file = m_volume.CreateFile(p, disposition);
    Done(file != nullptr);
    return file;
}

int CFATVolumeWapper::Truncate(void* file, long long size)
{
    Begin();
    if (!file) return Done(false);
    // Marked before the attempt, because a truncate that fails may already have changed something
    // that the close has to flush.
    m_written.insert(file);
    return Done(File(file)->Truncate(size));
}

int CFATVolumeWapper::ReadFile(void* file, void* buffer, int count, int* done)
{
    Begin();
    if (done) *done = 0;
    // A negative count must stop here: cast to uint32_t, -1 would ask for 4294967295 bytes.
    if (!file || !buffer || count < 0) return Done(false);
    uint32_t n = 0;
    const bool ok = File(file)->ReadFile(static_cast<uint8_t*>(buffer), static_cast<uint32_t>(count), &n);
    if (done) *done = static_cast<int>(n);
    return Done(ok);
}

int CFATVolumeWapper::WriteFile(void* file, void* buffer, int count, int* done)
{
    Begin();
    if (done) *done = 0;
    if (!file || !buffer || count < 0) return Done(false);
    uint32_t n = 0;
    m_written.insert(file);
    const bool ok = File(file)->WriteFile(static_cast<const uint8_t*>(buffer), static_cast<uint32_t>(count), &n);
    if (done) *done = static_cast<int>(n);
    return Done(ok);
}

// Returns 0 on success, 1 for a refused position and 0xFFFFFFFF for a null handle. The low word
// goes to SeekFile as it is, a nonzero high word is refused, and the last parameter is ignored.
unsigned int CFATVolumeWapper::SetFilePointer(void* file, unsigned int* low, int* high, unsigned int)
{
    Begin();
    if (!file) {
        Done(false);
        return 0xFFFFFFFF;
    }
    // FAT positions stop at the file size, which is below 4 GiB.
    if (!low || (high && *high != 0) || !File(file)->SeekFile(*low)) {
        m_lastErrno = EINVAL;
        return 1;
    }
    return 0;
}

int CFATVolumeWapper::GetFileSize(void* file, unsigned int* low, unsigned int*)
{
    if (!file || !low) return 0;
    *low = File(file)->Entry().GetSize();
    return 1;
}

int CFATVolumeWapper::CloseFileHandle(void* file)
{
    // The handle leaves the set before its object is closed, so a later object at the same address
    // does not inherit the mark. The sync follows CloseFile so that it covers whatever the close
    // itself writes.
    const bool wrote = m_written.erase(file) != 0;
    m_volume.CloseFile(File(file));
    // What a close reports as done is on the medium when it returns.
    return wrote ? m_volume.SyncDevice() : 1;
}

int CFATVolumeWapper::RenameFile(unsigned short* path, unsigned short* newName)
{
    Begin();
    std::string p, n;
    if (!ToPath(path, p) || !ToPath(newName, n)) return Unconvertible();
    return Done(m_volume.RenameFile(p, n));
}

int CFATVolumeWapper::MoveFileTo(unsigned short* path, unsigned short* targetDirectory)
{
    Begin();
    std::string p, t;
    if (!ToPath(path, p) || !ToPath(targetDirectory, t)) return Unconvertible();
    return Done(m_volume.MoveFileTo(p, t));
}

int CFATVolumeWapper::MoveFileAs(unsigned short* path, unsigned short* targetDirectory, unsigned short* newName)
{
    Begin();
    std::string p, t, n;
    if (!ToPath(path, p) || !ToPath(targetDirectory, t) || !ToPath(newName, n)) return Unconvertible();
    return Done(m_volume.MoveFileTo(p, t, n));
}

int CFATVolumeWapper::CreateDirectory(unsigned short* path, unsigned int)
{
    Begin();
    std::string p;
    if (!ToPath(path, p)) return Unconvertible();
    return Done(m_volume.CreateDirectory(p));
}

int CFATVolumeWapper::RemoveDirectory(unsigned short* path)
{
    Begin();
    std::string p;
    if (!ToPath(path, p)) return Unconvertible();
    return Done(m_volume.RemoveDirectory(p));
}

int CFATVolumeWapper::DeleteFile(const unsigned short* path)
{
    Begin();
    std::string p;
    if (!ToPath(path, p)) return Unconvertible();
    return Done(m_volume.DeleteFile(p));
}

int CFATVolumeWapper::SetFileAttributes(unsigned short* path, unsigned int attributes)
{
    Begin();
    std::string p;
    if (!ToPath(path, p)) return Unconvertible();
    // Only the read-only bit is acted on; other attribute bits are dropped without an error.
    return Done(m_volume.SetReadOnly(p, (attributes & FILE_ATTRIBUTE_READONLY) != 0));
}

unsigned long long CFATVolumeWapper::GetUsedClusterCount()
{
    return m_volume.Table() ? m_volume.Table()->GetUsedClusterCount() : 0;
}

int CFATVolumeWapper::GetVolLabel(unsigned short* buffer, unsigned int capacity)
{
    if (!buffer || capacity == 0) return 0;
    buffer[0] = 0;
    if (capacity == 1 || m_volume.Label().empty()) return 1;
    // One unit is held back, so a capacity of 12 gives 22 bytes; from 512 units on the limit stays
    // at 1022 bytes, which keeps the doubling from overflowing.
    const int bytes = capacity > 512 ? 1022 : static_cast<int>((capacity - 1) * 2);
    return UTF8ToUTF16(m_volume.Label().c_str(), buffer, bytes) >= 0;
}

int CFATVolumeWapper::GetRootFileInfo(_FIND_FILE_DATA* record)
{
    const long long written = m_volume.RootWriteTime();
    const long long accessed = m_volume.RootAccessTime();
    // With just one of the two times set, the record is still filled and the other is converted
    // from 0 ticks.
    if (!record || (written == 0 && accessed == 0)) return 0;
    std::memset(record, 0, sizeof *record);
    record->dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
    record->ftLastWriteTime = TicksToFileTime(written);
    record->ftLastAccessTime = TicksToFileTime(accessed);
    return 1;
}

int CFATVolumeWapper::UpdateDirectoryTime(unsigned short* path, _FILETIME* access, _FILETIME* write)
{
    Begin();
    std::string p;
    if (!ToPath(path, p)) return Unconvertible();
    const long long a = access ? FileTimeToTicks(*access) : 0;
    const long long w = write ? FileTimeToTicks(*write) : 0;
    // The pointer, not the value, says whether a time was given, so the 0 held for an absent one
    // never reaches the volume.
    return Done(m_volume.SetDirectoryTimes(p, access ? &a : nullptr, write ? &w : nullptr));
}

int CFATVolumeWapper::UpdateFileTime(void* file, _FILETIME* access, _FILETIME* write)
{
    Begin();
    if (!file) return Done(false);
    long long a = 0, w = 0;
    if (access) a = FileTimeToTicks(*access);
    if (write) w = FileTimeToTicks(*write);
    m_written.insert(file);
    return Done(File(file)->SetTimes(access ? &a : nullptr, write ? &w : nullptr));
}
