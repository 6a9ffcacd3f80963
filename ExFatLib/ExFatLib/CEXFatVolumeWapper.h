#pragma once
// The exFAT engine behind IVolume: engine paths become the engine's UTF-8 paths, handles
// are records of this adapter and checked before use.
#include <set>

#include "CDirectoryIterator.h"
#include "ExFatEngine.h"
#include "IVolume.h"

class CEXFatVolumeWapper : public IVolume {
public:
    CEXFatVolumeWapper() = default;
    ~CEXFatVolumeWapper() override;
    CEXFatVolumeWapper(const CEXFatVolumeWapper&) = delete;
    CEXFatVolumeWapper& operator=(const CEXFatVolumeWapper&) = delete;

    int GetVolumeType() const override;
    int Mount(IStorageDevice* device) override;
    int Umount() override;
    int GetFileInfoByHandle(void* file, _FIND_FILE_DATA* record) override;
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
    unsigned int GetClusterSize() const override;
    unsigned long long GetUsedClusterCount() override;
    unsigned long long GetTotalClusterCount() override { return m_mounted ? m_volume.cluster_count : 0; }
    int GetVolLabel(unsigned short* buffer, unsigned int capacity) override;
    int UpdateFileTime(void* file, _FILETIME* access, _FILETIME* write) override;
    int CheckDisk() override;
    bool IsVolumeDirty() const override;
    std::string ReadOnlyReason() const override
    {
        if (!IsReadOnly()) return std::string();
        return m_volume.was_dirty ? kUncleanReason : "the device does not take writes";
    }
    unsigned long long DirtyWrites() const override
    {
        return m_mounted && m_volume.marked_dirty ? m_volume.dev->writes : 0;
    }
    int SettleVolume() override;
    int FlushFileBuffers(void* file) override;
    int WriteFileBuffers(void* file) override;
    int BeginVolumeFlush() override;
    int EndVolumeFlush() override;
    int LastErrno() const override { return m_lastErrno; }
    int SetFileAttributes(unsigned short* path, unsigned int attributes) override;
    int UpdateDirectoryTime(unsigned short* path, _FILETIME* access, _FILETIME* write) override;
    // The root has no entry set and keeps no times: once a name in it changed or its times were
    // set, those times, for as long as the volume is mounted.
    int GetRootFileInfo(_FIND_FILE_DATA* record) override;

    bool IsReadOnly() const { return m_mounted && m_volume.ro != 0; }

private:
    struct FileHandle {
        uint64_t position = 0;
        exfat_node* node = nullptr;
        // Written to the device by WriteFileBuffers and unchanged since: its close leaves the
        // device flush to the caller's next FlushFileBuffers.
        bool writtenBack = false;
        // Made, written, cut or given times through this handle: a handle that only read flushes
        // nothing when it closes.
        bool changed = false;
    };
    FileHandle* File(void* file) const;
    bool Commit();
    // Writes the cluster bitmap after a change, without flushing the device.
    bool Written();
    void CloseAll();
    // Notes the engine's answer `rc` (0 or a negated engine error number) as the last errno;
    // true when it is 0.
    bool Note(int rc);
    // Notes a failure the engine did not number, as `error`; false.
    bool Fail(int error);

    int m_lastErrno = 0;
    exfat m_volume;
    bool m_mounted = false;
    bool m_flushBegun = false;  // BeginVolumeFlush took the device's writes; EndVolumeFlush flushes them
    std::set<FileHandle*> m_files;
    std::set<CDirectoryIterator*> m_finds;
};
