/*
 * Gathers neighbouring writes into one buffered range and hands it to the engine in one go, while
 * reads, sizes and file records already include the waiting bytes. The range is m_cachedOffset and
 * m_cachedCount; a count of 0 means nothing waits, even if the memory is still allocated.
 * WriteFile extends the range or flushes it and starts another, and FlushBuffer passes it to the
 * base class. Since a buffered write answers success at once, an engine failure shows up only in a
 * later write or Flush.
 */
#include "CFuseFileObjectWithCache.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

CFuseFileObjectWithCache::CFuseFileObjectWithCache(IVolume* volume, void* handle) : CFuseFileObject(volume, handle)
{
}

// The buffer must go out here, because the base destructor that runs next closes the handle. A
// destructor cannot report failure, so a caller who needs the result has to call Flush first.
CFuseFileObjectWithCache::~CFuseFileObjectWithCache()
{
    if (m_volume != nullptr && m_handle != nullptr)
        FlushBuffer();
}

bool CFuseFileObjectWithCache::FlushBuffer()
{
    if (m_cachedCount == 0)
        return true;
    // Anything short of the whole range counts as failure. The range is then kept as it was, and
    // the next attempt writes the same bytes to the same place again.
    if (CFuseFileObject::WriteFile(m_cachedOffset, m_buffer.get(), m_cachedCount) != m_cachedCount)
        return false;
    m_cachedOffset = -1;
    m_cachedCount = 0;
    return true;
}

long CFuseFileObjectWithCache::WriteFile(long long offset, const void* data, int count)
{
    if (offset < 0 || count < 0 || data == nullptr)
        return -EINVAL;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    m_lastWrite = FileTimeToTicks(TimespecToFileTime(now));
    if (count == 0)
        return 0;
    m_changed = true;
    // A write too big for the buffer goes straight on, after what is buffered, so that the older
    // buffered bytes never land on top of it later.
    if (count > MAX_CACHE_COUNT) {
        if (!FlushBuffer())
            return -EIO;
        return CFuseFileObject::WriteFile(offset, data, count);
    }
    if (m_cachedCount > 0) {
        const long long cachedEnd = m_cachedOffset + m_cachedCount;
        // With 1000 to 1500 buffered, 400 bytes at 1200 make the range 1000 to 1600, a count of
        // 600. A write at 1500 still continues it; one at 1600 or at 900 does not, and flushes it.
        // A write wholly inside leaves the count alone, thanks to the max.
        const bool continues = offset >= m_cachedOffset && offset <= cachedEnd;
        if (continues && std::max(cachedEnd, offset + count) - m_cachedOffset <= MAX_CACHE_COUNT) {
            std::memcpy(m_buffer.get() + (offset - m_cachedOffset), data, static_cast<size_t>(count));
            m_cachedCount = static_cast<int>(std::max(cachedEnd, offset + count) - m_cachedOffset);
            return count;
        }
        if (!FlushBuffer())
            return -EIO;
    }
    // Allocated at the first buffered write and reused after FlushBuffer; Flush is what gives the
    // memory back.
    if (!m_buffer)
        m_buffer.reset(new char[MAX_CACHE_COUNT]);
    std::memcpy(m_buffer.get(), data, static_cast<size_t>(count));
    m_cachedOffset = offset;
    m_cachedCount = count;
    return count;
}

long CFuseFileObjectWithCache::ReadFile(long long offset, void* buffer, int count)
{
    if (offset < 0 || count < 0 || buffer == nullptr)
        return -EINVAL;
    const long long cachedEnd = m_cachedOffset + m_cachedCount;
    // A read wholly inside the buffered range is answered without touching the engine.
    if (m_cachedCount > 0 && offset >= m_cachedOffset && offset + count <= cachedEnd) {
        std::memcpy(buffer, m_buffer.get() + (offset - m_cachedOffset), static_cast<size_t>(count));
        return count;
    }
    const long long engineSize = EngineFileSize();
    if (engineSize < 0)
        return -EIO;
    const long long size = m_cachedCount > 0 ? std::max(engineSize, cachedEnd) : engineSize;
    if (count == 0 || offset >= size)
        return 0;
    if (size - offset < count)
        count = static_cast<int>(size - offset);
    char* out = static_cast<char*>(buffer);
    // The engine's bytes, zeros where only the buffer reaches, then the buffered bytes on top.
    long fromEngine = 0;
    // Take an engine size of 1000, 1200 to 1500 buffered, and a read of 600 bytes at 900. The
    // engine gives 100 bytes, the other 500 are zeroed, and the buffered 300 land at position 300
    // of the output. ReadAt must not be asked for more than the engine holds, since it fails at
    // the end of the file.
    if (offset < engineSize) {
        fromEngine = static_cast<long>(std::min<long long>(count, engineSize - offset));
        long got = ReadAt(offset, out, static_cast<int>(fromEngine));
        if (got != fromEngine)
            return -EIO;
    }
    std::memset(out + fromEngine, 0, static_cast<size_t>(count - fromEngine));
    if (m_cachedCount > 0) {
        const long long from = std::max(offset, m_cachedOffset);
        const long long to = std::min(offset + count, cachedEnd);
        if (from < to)
            std::memcpy(out + (from - offset), m_buffer.get() + (from - m_cachedOffset), static_cast<size_t>(to - from));
    }
    return count;
}

long long CFuseFileObjectWithCache::GetFileSize()
{
    long long size = EngineFileSize();
    if (size < 0 || m_cachedCount == 0)
        return size;
    // Buffered bytes may reach past what the engine knows of, and callers must see the file as if
    // they were already written.
    return std::max(size, m_cachedOffset + m_cachedCount);
}

bool CFuseFileObjectWithCache::TruncateFile(long long size)
{
    // The engine goes first, so a refusal leaves the buffer whole. Afterwards the buffer is cut to
    // match, or a later flush would grow the file again: 1000 to 1500 cut at 1200 keeps 200 bytes,
    // and a cut at 1000 or below drops them all.
    if (!CFuseFileObject::TruncateFile(size))
        return false;
    if (m_cachedCount > 0) {
        if (m_cachedOffset >= size) {
            m_cachedOffset = -1;
            m_cachedCount = 0;
        } else if (m_cachedOffset + m_cachedCount > size) {
            m_cachedCount = static_cast<int>(size - m_cachedOffset);
        }
    }
    return true;
}

bool CFuseFileObjectWithCache::Flush()
{
    bool ok = FlushBuffer();
    // An open file with nothing waiting then holds no 2 MiB buffer. After a failed flush the
    // memory stays, as it has the only copy of the bytes.
    if (m_cachedCount == 0)
        m_buffer.reset();
    return ok;
}

bool CFuseFileObjectWithCache::UpdateFileTime(const _FILETIME& access, const _FILETIME& write)
{
    // Buffered bytes written afterwards would stamp the file again.
    FlushBuffer();
    // Forgets the noted write time; GetFileInfo would otherwise show it in place of the time set
    // here.
    m_lastWrite = 0;
    return CFuseFileObject::UpdateFileTime(access, write);
}

bool CFuseFileObjectWithCache::GetFileInfo(_FIND_FILE_DATA* record)
{
    if (!CFuseFileObject::GetFileInfo(record))
        return false;
    // The engine's record knows nothing of buffered bytes, so the size and the last write time are
    // laid over it.
    long long size = GetFileSize();
    if (size >= 0) {
        record->nFileSizeHigh = static_cast<uint32_t>(static_cast<unsigned long long>(size) >> 32);
        record->nFileSizeLow = static_cast<uint32_t>(size);
    }
    if (m_lastWrite != 0)
        record->ftLastWriteTime = TicksToFileTime(m_lastWrite);
    return true;
}
