#pragma once
// Detection and unlock of an image as the device manager runs them; device is null when either fails.
#include <memory>
#include <string>

#include "BitLockerDevice.h"
#include "MountUtility.h"
#include "TestDevices.h"

struct Unlocked {
    std::unique_ptr<FileSectorDevice> inner;
    std::unique_ptr<CBitLockerDevice> device;  // destroyed first: it closes the inner device
};

inline Unlocked UnlockImage(const std::string& path, int sectorSize, const std::string& password,
                            bool writable = false)
{
    Unlocked u;
    u.inner = std::make_unique<FileSectorDevice>(path, sectorSize, writable);
    if (!u.inner->Open())
        return u;
    CMountUtility utility;
    CCollectedVolumeDeviceInfoStruct info{2};
    long long position = -1;
    if (!utility.IsBitLocker(&info, u.inner.get(), position))
        return u;
    _DEVICE_INFO di{1, position, u.inner.get()};
    auto device = std::make_unique<CBitLockerDevice>();
    if (device->UnLockDrive(di, password))
        u.device = std::move(device);
    return u;
}
