#pragma once
#include "IStorageDevice.h"

// Turns a device node and an optional BitLocker password into the device the engines mount.
class CMiniDeviceManager {
public:
    static CMiniDeviceManager& Instance();
    IStorageDevice* GetDeviceFromPath(const char* path, const char* password, signed char cached);
    IStorageDevice* GetBitLockerDevice(const char* path, IStorageDevice* device, const char* password);
};
