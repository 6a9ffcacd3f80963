#pragma once
#include <map>

#include "IStorageDevice.h"

// Turns a device node and an optional BitLocker password into the device the engines mount.
class CMiniDeviceManager {
public:
    static CMiniDeviceManager& Instance();
    // The device is claimed while it is open: shared when read-only, else exclusive, so that no
    // second mount or check reaches a device that one serves.
    IStorageDevice* GetDeviceFromPath(const char* path, const char* password, signed char cached,
                                      bool readOnly = false);
    // The last GetDeviceFromPath failed because another holder has the device.
    bool DeviceInUse() const { return m_inUse; }
    // The last GetDeviceFromPath was asked for writing and found the device write-protected: the
    // device it gave is read-only.
    bool DeviceWriteProtected() const { return m_writeProtected; }
    IStorageDevice* GetBitLockerDevice(const char* path, IStorageDevice* device, const char* password);
    // Deletes a device from GetDeviceFromPath, with the raw device a BitLocker device wraps.
    void ReleaseDevice(IStorageDevice* device);

private:
    std::map<IStorageDevice*, IStorageDevice*> m_inner;  // BitLocker device -> its raw device
    bool m_inUse = false;
    bool m_writeProtected = false;
};
