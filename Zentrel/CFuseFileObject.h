#pragma once
#include <ctime>

#include "IVolume.h"

// One engine file handle shared by every FUSE open of a path. Reads and writes are positioned;
// they answer the byte count or a negative errno, and 0 only at the end of the file.
class CFuseFileObject {
public:
    CFuseFileObject(IVolume* volume, void* handle);
    virtual ~CFuseFileObject();
    CFuseFileObject(const CFuseFileObject&) = delete;
    CFuseFileObject& operator=(const CFuseFileObject&) = delete;

    virtual bool TruncateFile(long long size);
    // Makes [offset, offset + length) take space on the volume, growing the file past its end.
    bool AllocateRange(long long offset, long long length);
    // The size in bytes, or -1 when the engine cannot tell.
    virtual long long GetFileSize();
    virtual long ReadFile(long long offset, void* buffer, int count);
    virtual long WriteFile(long long offset, const void* data, int count);
    virtual bool Flush();
    // The access and modification times, as the volume keeps them (to its own resolution).
    virtual bool UpdateFileTime(const _FILETIME& access, const _FILETIME& write);
    virtual bool GetFileInfo(_FIND_FILE_DATA* record);

    // Makes what was changed through this object durable: the buffered range reaches the engine,
    // which writes the file's sizes and times and flushes the device. False when any step failed.
    bool Sync();
    // Writes what was changed through this object to the device (the buffered range, the file's
    // sizes and times) without flushing the device. False when any step failed.
    bool WriteBack();
    // Whether anything was changed through this object since it was last made durable.
    bool HasUnsyncedChanges() const { return m_changed; }
    // Why the engine refused the last call that failed here (the volume's LastErrno, taken at
    // once), or 0 when the volume could not tell.
    int EngineErrno() const { return m_engineErrno; }
    // The file size that the last WriteFile found before writing, or -1.
    long long SizeBeforeWrite() const { return m_sizeBeforeWrite; }

    int m_refCount = 1;

protected:
    bool m_changed = false;
    int m_engineErrno = 0;
    long long m_sizeBeforeWrite = -1;

    // Notes why the engine call that just failed failed; the negative errno to answer, `otherwise`
    // when the volume cannot tell.
    int EngineFailed(int otherwise);

    // Engine I/O at a position, looping until every byte moved.
    long ReadAt(long long offset, void* buffer, int count);
    long WriteAt(long long offset, const void* data, int count);
    long long EngineFileSize();

    IVolume* m_volume;
    void* m_handle;

private:
    bool Seek(long long offset);
};
