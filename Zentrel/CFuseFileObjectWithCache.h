#pragma once
#include <memory>

#include "CFuseFileObject.h"

// The write-combining file object: adjacent writes gather in one buffer of up to 2 MiB that
// reaches the engine at Flush, when a write does not continue it, or when it would overflow.
class CFuseFileObjectWithCache : public CFuseFileObject {
public:
    static constexpr int MAX_CACHE_COUNT = 0x200000;

    CFuseFileObjectWithCache(IVolume* volume, void* handle);
    ~CFuseFileObjectWithCache() override;

    bool TruncateFile(long long size) override;
    long long GetFileSize() override;
    long ReadFile(long long offset, void* buffer, int count) override;
    long WriteFile(long long offset, const void* data, int count) override;
    bool Flush() override;
    bool UpdateFileTime(const _FILETIME& access, const _FILETIME& write) override;
    bool GetFileInfo(_FIND_FILE_DATA* record) override;

private:
    bool FlushBuffer();

    std::unique_ptr<char[]> m_buffer;
    long long m_cachedOffset = -1;
    int m_cachedCount = 0;
    long long m_lastWrite = 0;  // FILETIME ticks of the last buffered write; 0 = none
};
