/*
 * Opens the storage device behind a path, optionally through a block cache and with a BitLocker
 * device on top, and hands out the outermost object. Two maps keyed by that object remember the
 * device beneath a BitLocker device and the raw device that holds the claim. DeviceEnding and
 * ReleaseDevice look the object up there, so they need the very pointer GetDeviceFromPath
 * returned. The failure flags describe the latest GetDeviceFromPath call and are reset when the
 * next one starts.
 */
#include "CMiniDeviceManager.h"

#include <string>

#include "BitLockerDevice.h"
#include "CBlockCachedStorageDevice.h"
#include "CDevLogs.h"
#include "CStorageDevice.h"
#include "MountUtility.h"

namespace {
// The password's text is zeroed before its memory goes back to the heap.
struct SecretText {
    explicit SecretText(const char* text) : value(text) {}
    ~SecretText()
    {
        // Writing through a volatile pointer keeps the compiler from dropping stores to memory
        // that is about to be freed.
        volatile char* p = value.data();
        for (size_t i = 0; i < value.size(); ++i)
            p[i] = 0;
    }
    std::string value;
};
}  // namespace

CMiniDeviceManager& CMiniDeviceManager::Instance()
{
    static CMiniDeviceManager manager;
    return manager;
}

IStorageDevice* CMiniDeviceManager::GetDeviceFromPath(const char* path, const char* password, signed char cached,
                                                      bool readOnly)
{
    m_inUse = false;
    m_unclaimable = false;
    m_inUseReason.clear();
    m_writeProtected = false;
    if (!path)
        return nullptr;
    auto* cachedDevice = cached ? new CBlockCachedStorageDevice(path, readOnly, true) : nullptr;
    auto* rawDevice = cached ? cachedDevice->Inner() : new CStorageDevice(path, readOnly, true);
    IStorageDevice* device = cached ? static_cast<IStorageDevice*>(cachedDevice) : rawDevice;
    if (!device->Open()) {
        // Read before device is deleted below: without a cache, rawDevice is that same object.
        m_inUse = rawDevice->InUse();
        m_unclaimable = rawDevice->Unclaimable();
        if (m_inUse || m_unclaimable)
            m_inUseReason = rawDevice->InUseReason();
        CDevLogs::Instance().WriteLog("Open device error, name = %s, err:", path);
        delete device;
        return nullptr;
    }
    m_writeProtected = rawDevice->WriteProtected();
    if (!password) {
        m_claimed[device] = rawDevice;
        return device;
    }
    IStorageDevice* unlocked = GetBitLockerDevice(path, device, password);
    if (!unlocked) {
        delete device;
        return nullptr;
    }
    m_inner[unlocked] = device;
    // The claim stays with the raw device even under a cache and BitLocker, so DeviceEnding must
    // get from the outer pointer to this one.
    m_claimed[unlocked] = rawDevice;
    return unlocked;
}

IStorageDevice* CMiniDeviceManager::GetBitLockerDevice(const char* path, IStorageDevice* device,
                                                       const char* password)
{
    if (!device || !path || !password)
        return nullptr;
    CCollectedVolumeDeviceInfoStruct description{};
    description.deviceType = 2;
    long long position = 0;
    CMountUtility utility;
    if (!utility.IsBitLocker(&description, device, position)) {
        CDevLogs::Instance().WriteLog("not a bitlocker device:%s", path);
        return nullptr;
    }
    _DEVICE_INFO info{};
    info.bitLocker = 1;
    info.metadataPosition = position;
    info.device = device;
    auto* bitLocker = new CBitLockerDevice();
    SecretText secret(password);
    if (!bitLocker->UnLockDrive(info, secret.value)) {
        CDevLogs::Instance().WriteLog("unlock drive failed, %s", path);
        delete bitLocker;
        return nullptr;
    }
    return bitLocker;
}

void CMiniDeviceManager::DeviceEnding(IStorageDevice* device)
{
    // A pointer that is not in the map, such as null or a device already released, is ignored.
    if (auto claimed = m_claimed.find(device); claimed != m_claimed.end())
        claimed->second->MarkEnding();
}

void CMiniDeviceManager::ReleaseDevice(IStorageDevice* device)
{
    if (!device)
        return;
    m_claimed.erase(device);
    // Looked up before the delete; the wrapped device goes after its wrapper, which still uses it
    // while closing.
    auto inner = m_inner.find(device);
    delete device;  // closes it; a BitLocker device flushes and closes its raw device
    if (inner != m_inner.end()) {
        delete inner->second;
        m_inner.erase(inner);
    }
}
