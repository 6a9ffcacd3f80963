#include "CMiniDeviceManager.h"

// Placeholder until the sector devices land.
CMiniDeviceManager& CMiniDeviceManager::Instance()
{
    static CMiniDeviceManager manager;
    return manager;
}
IStorageDevice* CMiniDeviceManager::GetDeviceFromPath(const char*, const char*, signed char) { return nullptr; }
IStorageDevice* CMiniDeviceManager::GetBitLockerDevice(const char*, IStorageDevice*, const char*) { return nullptr; }
