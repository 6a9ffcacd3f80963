#pragma once
// The engine's own sector interface; the adapter implements it over the
// mount service's device. Results: 0 success, 0xFFFFFFFF failure.
struct _STORAGE_NOTIFICATION_BLOCK;

struct _VOLUME_PROFILE {
    unsigned long long TotalSectors;
    unsigned int SectorSize;
    unsigned int Constant;
};

class CStorage {
public:
    virtual unsigned int ReadSector(void* buffer, long long* first, int count, int* done,
                                    _STORAGE_NOTIFICATION_BLOCK* block) = 0;
    virtual unsigned int WriteSector(void* buffer, long long* first, int count, int* done,
                                     _STORAGE_NOTIFICATION_BLOCK* block) = 0;
    virtual long long GetTotalSectors() = 0;
    virtual int IsAccessible() = 0;
    virtual int UnlockVolume() = 0;
    virtual void GetVolumeProfile(_VOLUME_PROFILE* profile) = 0;
    virtual int GetDeviceSectorSize() = 0;

protected:
    ~CStorage() = default;
};

constexpr unsigned int kStorageFailure = 0xFFFFFFFFu;
