#pragma once
// IVolume over a CFATVolume: converts engine paths to UTF-8 and hands out file objects and
// finders as handles.
#include <set>

#include "FATVolume.h"
#include "IVolume.h"

class CFATVolumeWapper : public IVolume {
public:
    int GetVolumeType() const override { return VOLUME_TYPE_FAT; }
    int Mount(IStorageDevice* device) override { return m_volume.MountVolume(device); }
    int Umount() override { return m_volume.UnMountVolume(); }
    int GetFileInfoByHandle(void*, _FIND_FILE_DATA*) override { return 0; }
    void* FindFirstFile(unsigned short* pattern, _FIND_FILE_DATA* record) override;
    int FindNextFile(void* find, _FIND_FILE_DATA* record) override;
    int CloseFindHandle(void* find) override;
    void* CreateFile(unsigned short* path, unsigned int attributes, unsigned int disposition,
                     unsigned int access) override;
    int Truncate(void* file, long long size) override;
    int ReadFile(void* file, void* buffer, int count, int* done) override;
    int WriteFile(void* file, void* buffer, int count, int* done) override;
    unsigned int SetFilePointer(void* file, unsigned int* low, int* high, unsigned int method) override;
    int GetFileSize(void* file, unsigned int* low, unsigned int* high) override;
    int CloseFileHandle(void* file) override;
    int RenameFile(unsigned short* path, unsigned short* newName) override;
    int MoveFileTo(unsigned short* path, unsigned short* targetDirectory) override;
    int MoveFileAs(unsigned short* path, unsigned short* targetDirectory, unsigned short* newName) override;
    int CreateDirectory(unsigned short* path, unsigned int attributes) override;
    int RemoveDirectory(unsigned short* path) override;
    int DeleteFile(const unsigned short* path) override;
    unsigned int GetClusterSize() const override { return m_volume.Boot().GetClusterBytes(); }
    unsigned long long GetUsedClusterCount() override;
    unsigned long long GetTotalClusterCount() override { return m_volume.Boot().GetDataClusters(); }
    int GetVolLabel(unsigned short* buffer, unsigned int capacity) override;
    int UpdateFileTime(void* file, _FILETIME* access, _FILETIME* write) override;
    int CheckDisk() override { return 0; }
    bool IsVolumeDirty() const override { return false; }
    std::string ReadOnlyReason() const override { return m_volume.ReadOnlyReason(); }
    unsigned long long DirtyWrites() const override { return m_volume.DirtyWrites(); }
    int SettleVolume() override { return m_volume.Settle() ? 1 : 0; }
    int FlushFileBuffers(void* file) override;
    int WriteFileBuffers(void* file) override;
    int BeginVolumeFlush() override;
    int EndVolumeFlush() override;
    int LastErrno() const override { return m_lastErrno; }
    int SetFileAttributes(unsigned short* path, unsigned int attributes) override;
    int UpdateDirectoryTime(unsigned short* path, _FILETIME* access, _FILETIME* write) override;
    // The root has no entry and keeps no times: once a name in it changed or its times were set,
    // those times, for as long as the volume is mounted.
    int GetRootFileInfo(_FIND_FILE_DATA* record) override;

private:
    // Every operation starts with no error noted; a failure takes the engine's note, or EIO.
    void Begin();
    int Done(bool ok);
    // A path that does not convert to UTF-8: 0, with EINVAL noted.
    int Unconvertible();

    int m_lastErrno = 0;
    CFATVolume m_volume;
    // Handles that changed their file since it was last made durable: their close flushes.
    std::set<void*> m_written;
};
