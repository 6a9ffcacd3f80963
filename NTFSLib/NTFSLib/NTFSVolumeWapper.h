#pragma once
// The engine's face towards the mount service: IVolume over CNTFSVolume,
// and the engine's sector interface over the service's device.

#include "DeviceSync.h"
#include "IVolume.h"
#include "Volume/Chkdsk.h"
#include "Volume/NTFSVolume.h"

class CNTFSVolumeWapper : public IVolume, public IPriorityController {
public:
    class CStorageWapper final : public CStorage {
    public:
        explicit CStorageWapper(IStorageDevice* device) : m_pDevice(device) {}
        unsigned int ReadSector(void* buffer, long long* first, int count, int* done,
                                _STORAGE_NOTIFICATION_BLOCK*) override;
        unsigned int WriteSector(void* buffer, long long* first, int count, int* done,
                                 _STORAGE_NOTIFICATION_BLOCK*) override;
        long long GetTotalSectors() override { return m_pDevice->GetTotalSectors(); }
        int IsAccessible() override { return m_pDevice != nullptr; }
        int UnlockVolume() override { return 1; }
        void GetVolumeProfile(_VOLUME_PROFILE* profile) override;
        int GetDeviceSectorSize() override { return m_pDevice->GetSectorSize(); }
        // Flushes the device when anything was written since its last flush.
        bool Sync() { return m_sync.Sync(m_pDevice); }
        void BeginSync() { m_sync.BeginFlush(); }
        bool EndSync() { return m_sync.EndFlush(m_pDevice); }
        IStorageDevice* Device() const { return m_pDevice; }

    private:
        IStorageDevice* m_pDevice;
        DeviceSync m_sync;  // written since the device's last flush
    };

    CNTFSVolumeWapper() = default;
    ~CNTFSVolumeWapper() override;

    int GetVolumeType() const override { return VOLUME_TYPE_NTFS; }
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
    int CreateDirectory(unsigned short* path, unsigned int attributes) override;
    int RemoveDirectory(unsigned short* path) override;
    int DeleteFile(const unsigned short* path) override;
    unsigned int GetClusterSize() const override;
    unsigned long long GetUsedClusterCount() override;
    unsigned long long GetTotalClusterCount() override;
    // The MFT's records, and those its growth into the free clusters could add.
    bool GetFileCounts(unsigned long long* total, unsigned long long* free) override;
    int GetVolLabel(unsigned short* buffer, unsigned int capacity) override;
    int UpdateFileTime(void* file, _FILETIME* access, _FILETIME* write) override;
    int CheckDisk() override;
    bool IsVolumeDirty() const override { return false; }
    std::string ReadOnlyReason() const override
    {
        return m_pVolume && m_pVolume->IsReadOnly() ? m_pVolume->GetReadOnlyReason() : std::string();
    }
    int FlushFileBuffers(void* file) override;
    int WriteFileBuffers(void* file) override;
    int BeginVolumeFlush() override;
    int EndVolumeFlush() override;
    int GetRootFileInfo(_FIND_FILE_DATA* record) override;
    int LastErrno() const override { return m_lastErrno; }
    int SetFileAttributes(unsigned short* path, unsigned int attributes) override;
    int UpdateDirectoryTime(unsigned short* path, _FILETIME* access, _FILETIME* write) override;
    int Acquire() override { return 1; }

    CNTFSVolume* GetVolume() const { return m_pVolume; }

private:
    void DropVolume();
    // Every operation starts with no error noted; a failure notes the engine's error as an errno.
    void Begin();
    int Done(bool ok, const unsigned short* name = nullptr);

    int m_lastErrno = 0;
    CStorageWapper* m_pStorageWapper = nullptr;
    CNTFSVolume* m_pVolume = nullptr;
};

// The errno for a Windows error number of the engine; `readOnly` tells a refusal of a read-only
// volume from one of a protected entry, and `nameUnits` (the name the call made, 0 when none) a
// name the engine refused for its length.
int NtfsErrno(unsigned int error, bool readOnly, int nameUnits);
