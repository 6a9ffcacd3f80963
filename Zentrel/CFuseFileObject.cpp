/*
 * Turns positioned reads and writes into seek-and-transfer loops on one engine handle, which the
 * object owns and closes when destroyed. The public calls check their arguments and the file size,
 * then leave the transfer to ReadAt and WriteAt. Size, flush and truncate are virtual, so the same
 * code also works for a subclass that holds bytes back. m_changed is raised before an engine call
 * that may alter the file, so that even a failed call counts as a change.
 */
#include "CFuseFileObject.h"

#include <cerrno>

CFuseFileObject::CFuseFileObject(IVolume* volume, void* handle) : m_volume(volume), m_handle(handle) {}

CFuseFileObject::~CFuseFileObject()
{
    if (m_handle != nullptr && m_volume != nullptr)
        m_volume->CloseFileHandle(m_handle);
}

// Must directly follow the failed call, before another engine call can replace the volume's error.
// A LastErrno of 28 answers -28, and 0 answers `otherwise`.
int CFuseFileObject::EngineFailed(int otherwise)
{
    m_engineErrno = m_volume->LastErrno();
    return m_engineErrno > 0 ? -m_engineErrno : otherwise;
}

// The engine takes the offset in two halves: 0x180000000 goes in as low 0x80000000 and high 1.
// SetFilePointer reports success with 0, unlike the other engine calls here, where 0 means
// failure.
bool CFuseFileObject::Seek(long long offset)
{
    const unsigned int wantLow = static_cast<unsigned int>(offset);
    const int wantHigh = static_cast<int>(static_cast<unsigned long long>(offset) >> 32);
    unsigned int low = wantLow;
    int high = wantHigh;
    // Engines that clamp write the reached position back; only an exact arrival counts.
    return m_volume->SetFilePointer(m_handle, &low, &high, FILE_BEGIN) == 0 && low == wantLow && high == wantHigh;
}

long long CFuseFileObject::EngineFileSize()
{
    unsigned int low = 0;
    unsigned int high = 0;
    if (!m_volume->GetFileSize(m_handle, &low, &high))
        return -1;
    return static_cast<long long>((static_cast<unsigned long long>(high) << 32) | low);
}

// All or nothing: a failure after some bytes still answers an error, not the partial count. The
// caller must first cut `count` to the file's end, because a transfer of 0 bytes counts as a
// failure here.
long CFuseFileObject::ReadAt(long long offset, void* buffer, int count)
{
    char* out = static_cast<char*>(buffer);
    int got = 0;
    while (got < count) {
        int done = 0;
        // A `done` beyond what was asked is refused too, so `got` cannot pass `count`.
        if (!Seek(offset + got) || !m_volume->ReadFile(m_handle, out + got, count - got, &done) || done <= 0 ||
            done > count - got)
            return EngineFailed(-EIO);
        got += done;
    }
    return got;
}

// Unlike ReadAt, this reports partial progress: if 1024 of 4096 bytes went out before a failure,
// the answer is 1024. Only a write that moved nothing answers an error.
long CFuseFileObject::WriteAt(long long offset, const void* data, int count)
{
    const char* in = static_cast<const char*>(data);
    int put = 0;
    m_changed = true;
    while (put < count) {
        int done = 0;
        if (!Seek(offset + put) ||
            !m_volume->WriteFile(m_handle, const_cast<char*>(in + put), count - put, &done) || done <= 0 ||
            done > count - put)
            return put > 0 ? put : -EIO;
        put += done;
    }
    return put;
}

// Also grows a file, which WriteFile uses to reach an offset past the end. Why the engine refused
// is left in m_engineErrno.
bool CFuseFileObject::TruncateFile(long long size)
{
    if (size < 0)
        return false;
    m_changed = true;
    if (m_volume->Truncate(m_handle, size) != 0)
        return true;
    EngineFailed(0);
    return false;
}

bool CFuseFileObject::AllocateRange(long long offset, long long length)
{
    // Whatever is buffered reaches the engine first, so that the sizes it sees are the file's.
    if (!Flush())
        return false;
    m_changed = true;
    if (m_volume->AllocateFileRange(m_handle, offset, length) != 0)
        return true;
    EngineFailed(0);
    return false;
}

long long CFuseFileObject::GetFileSize() { return EngineFileSize(); }

long CFuseFileObject::ReadFile(long long offset, void* buffer, int count)
{
    if (offset < 0 || count < 0 || buffer == nullptr)
        return -EINVAL;
    long long size = GetFileSize();
    if (size < 0)
        return -EIO;
    if (count == 0 || offset >= size)
        return 0;
    // Cuts the read at the end of the file: with a size of 1000, 200 bytes asked at 900 become
    // 100.
    if (size - offset < count)
        count = static_cast<int>(size - offset);
    return ReadAt(offset, buffer, count);
}

long CFuseFileObject::WriteFile(long long offset, const void* data, int count)
{
    if (offset < 0 || count < 0 || data == nullptr)
        return -EINVAL;
    if (count == 0)
        return 0;
    m_engineErrno = 0;
    long long size = GetFileSize();
    m_sizeBeforeWrite = size;
    if (size < 0)
        return -EIO;
    // A write past the end leaves zeros in the gap, and some engines refuse to seek past the end.
    const bool extended = offset > size;
    if (extended && !TruncateFile(offset))
        return m_engineErrno > 0 ? -m_engineErrno : -EIO;
    long written = WriteAt(offset, data, count);
    // A write that moved nothing leaves the file as it found it; what went wrong stays noted.
    if (written < 0 && extended) {
        const int noted = m_engineErrno;
        TruncateFile(size);
        m_engineErrno = noted;
    }
    return written;
}

// Nothing is held back at this level; a subclass with a buffer overrides this.
bool CFuseFileObject::Flush() { return true; }

// Flush comes first so that held bytes are part of what the engine makes durable. The engine is
// asked even when Flush failed, and m_changed stays set after a failure of either step, so the
// object still counts as unsynced.
bool CFuseFileObject::Sync()
{
    bool ok = Flush();
    if (m_volume->FlushFileBuffers(m_handle) == 0)
        ok = false;
    if (ok)
        m_changed = false;
    return ok;
}

bool CFuseFileObject::WriteBack()
{
    bool ok = Flush();
    if (m_volume->WriteFileBuffers(m_handle) == 0)
        ok = false;
    if (ok)
        m_changed = false;
    return ok;
}

bool CFuseFileObject::UpdateFileTime(const _FILETIME& accessTime, const _FILETIME& writeTime)
{
    // The engine takes non-const pointers, so it gets copies and the caller's times stay
    // untouched.
    _FILETIME access = accessTime;
    _FILETIME write = writeTime;
    m_changed = true;
    if (m_volume->UpdateFileTime(m_handle, &access, &write) != 0)
        return true;
    EngineFailed(0);
    return false;
}

bool CFuseFileObject::GetFileInfo(_FIND_FILE_DATA* record)
{
    return record != nullptr && m_volume->GetFileInfoByHandle(m_handle, record) != 0;
}
