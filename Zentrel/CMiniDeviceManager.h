#pragma once
#include <map>

#include "IStorageDevice.h"

// Turns a device node and an optional BitLocker password into the device the engines mount.
class CMiniDeviceManager {
public:
    static CMiniDeviceManager& Instance();
    IStorageDevice* GetDeviceFromPath(const char* path, const char* password, signed char cached,
                                      bool readOnly = false);
    IStorageDevice* GetBitLockerDevice(const char* path, IStorageDevice* device, const char* password);
    // Deletes a device from GetDeviceFromPath, with the raw device a BitLocker device wraps.
    void ReleaseDevice(IStorageDevice* device);

private:
    std::map<IStorageDevice*, IStorageDevice*> m_inner;  // BitLocker device -> its raw device
};
