#pragma once
#include <map>
#include <string>

#include "IStorageDevice.h"

class CStorageDevice;

// Turns a device node and an optional BitLocker password into the device the engines mount.
class CMiniDeviceManager {
public:
    static CMiniDeviceManager& Instance();
    // The device's volume is claimed while it is open: shared when read-only, else exclusive, so
    // that no second mount or check reaches a volume that one serves, by whatever path.
    IStorageDevice* GetDeviceFromPath(const char* path, const char* password, signed char cached,
                                      bool readOnly = false);
    // The last GetDeviceFromPath failed because another holder has the device's volume; what holds it.
    bool DeviceInUse() const { return m_inUse; }
    // ... or because its hold could not be noted where other mounts would see it.
    bool DeviceUnclaimable() const { return m_unclaimable; }
    // What holds the volume, or why the hold could not be noted.
    const std::string& DeviceInUseReason() const { return m_inUseReason; }
    // The mount or check using `device` (from GetDeviceFromPath) is ending: another one of the same
    // volume that comes meanwhile waits for it to let go rather than being refused.
    void DeviceEnding(IStorageDevice* device);
    // The last GetDeviceFromPath was asked for writing and found the device write-protected: the
    // device it gave is read-only.
    bool DeviceWriteProtected() const { return m_writeProtected; }
    IStorageDevice* GetBitLockerDevice(const char* path, IStorageDevice* device, const char* password);
    // Deletes a device from GetDeviceFromPath, with the raw device a BitLocker device wraps.
    void ReleaseDevice(IStorageDevice* device);

private:
    std::map<IStorageDevice*, IStorageDevice*> m_inner;  // BitLocker device -> its raw device
    std::map<IStorageDevice*, CStorageDevice*> m_claimed;  // device given out -> the one holding the claim
    bool m_inUse = false;
    bool m_unclaimable = false;
    std::string m_inUseReason;
    bool m_writeProtected = false;
};
