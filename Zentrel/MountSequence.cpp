// The mount and check sequences: device, engine probe, FUSE loop and teardown.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "CDevLogs.h"
#include "CFuseObject.h"
#include "CMiniDeviceManager.h"
#include "FatalHook.h"
#include "FuseOptions.h"

namespace {

// The password lives in the caller's own buffer (the command line's decoding); once the unlock
// has used it, it is wiped there, so the serving process holds no copy while the volume is mounted.
void WipePassword(const char* password)
{
    if (password)
        explicit_bzero(const_cast<char*>(password), strlen(password));
}

// Status of a mount point that cannot serve: not a directory, not empty, or not to be made.
constexpr int kMountPointUnusable = 21;

// FUSE mounts over a regular file (every request then fails) and finds a non-empty directory or a
// missing parent only after the volume has been opened: the mount point is settled first. A
// missing one is made (its parent must exist).
int PrepareMountPoint(CDevLogs& log, const char* mountPoint)
{
    const char* shown = mountPoint ? mountPoint : "";
    struct stat st {};
    if (!mountPoint || !*mountPoint) {
        log.WriteLog("Mount volume, mount point : %s cannot be used.", shown);
        return kMountPointUnusable;
    }
    if (stat(mountPoint, &st) != 0) {
        const bool missing = errno == ENOENT;
        if (missing && mkdir(mountPoint, 0777) == 0)
            return 0;
        log.WriteLog(missing ? "Mount volume, mount point : %s cannot be created."
                             : "Mount volume, mount point : %s cannot be used.",
                     shown);
        return kMountPointUnusable;
    }
    if (!S_ISDIR(st.st_mode)) {
        log.WriteLog("Mount volume, mount point : %s is not a directory.", shown);
        return kMountPointUnusable;
    }
    DIR* dir = opendir(mountPoint);
    if (!dir) {
        log.WriteLog("Mount volume, mount point : %s cannot be used.", shown);
        return kMountPointUnusable;
    }
    bool empty = true;
    while (const dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    closedir(dir);
    if (!empty) {
        log.WriteLog("Mount volume, mount point : %s is not empty.", shown);
        return kMountPointUnusable;
    }
    return 0;
}

// The fatal-error hook forgets a device once it is released.
void ReleaseDevice(IStorageDevice* device)
{
    InstallNtfsFatalHook(nullptr);
    CMiniDeviceManager::Instance().ReleaseDevice(device);
}

}  // namespace

int CFuseObject::MountVolume(const char* device, const char* mountPoint, const char* volumeName,
                             const char* password, signed char readOnly)
{
    CDevLogs& log = CDevLogs::Instance();
    log.WriteLog("Mount volume, device : %s", device ? device : "");
    if (int unusable = PrepareMountPoint(log, mountPoint)) {
        WipePassword(password);
        return unusable;
    }
    if (!device || strlen(device) >= sizeof m_devicePath) {
        log.WriteLog("Mount volume, device : %s device io error.", device ? device : "");
        return 19;
    }
    const bool hasPassword = password != nullptr;
    IStorageDevice* storage = CMiniDeviceManager::Instance().GetDeviceFromPath(device, password, 0, readOnly != 0);
    WipePassword(password);
    if (!storage && CMiniDeviceManager::Instance().DeviceInUse()) {
        // Two writers on one volume would each allocate the same free space.
        log.WriteLog("Mount volume, device : %s is in use.", device);
        return 19;
    }
    if (!storage) {
        log.WriteLog("Mount volume, device : %s device io error.", device);
        return hasPassword ? 17 : 19;
    }
    m_s_totalSectors = storage->GetTotalSectors();
    m_s_sectorSize = storage->GetSectorSize();
    InstallNtfsFatalHook(storage);

    const char* typeName = "NTFS";
    IVolume* volume = OpenNtfsVolume(storage);
    if (!volume) {
        log.WriteLog("mount volume, open ntfs failed.");
        typeName = "FAT";
        volume = OpenFATVolume(storage);
    }
    if (!volume) {
        log.WriteLog("mount volume, open fat failed.");
        typeName = "eFAT";
        volume = OpenEXFATVolume(storage);
    }
    if (!volume) {
        log.WriteLog("mount volume, open exfat failed.");
        ReleaseDevice(storage);
        return 18;
    }
    if (hasPassword)
        typeName = "WBL";

    SetVolume(volume);
    if (volume->IsVolumeDirty()) {
        delete volume;
        m_volume = nullptr;
        log.WriteLog("mount volume, check disk is needed.");
        ReleaseDevice(storage);
        return 20;
    }

    memset(m_devicePath, 0, sizeof m_devicePath);
    memcpy(m_devicePath, device, strlen(device));
    SetOpenFileCache(false);
    SetReadOnly(readOnly != 0);
    storage->Flush();
    m_device = storage;

    int result = FuseLoop(mountPoint, volumeName, typeName, readOnly);

    FlushOpenFiles();
    if (!volume->Umount())
        log.WriteLog("mount volume, unmount failed.");
    if (!m_device->Flush())
        log.WriteLog("mount volume, flush device failed.");
    ReleaseDevice(m_device);
    m_device = nullptr;
    return result;
}

int CFuseObject::FuseLoop(const char* mountPoint, const char* volumeName, const char* typeName, signed char readOnly)
{
    // Linux has no volume-name mount option; the name is kept in the log.
    CDevLogs::Instance().WriteLog("Mount volume, volume name : %s", volumeName ? volumeName : "NO Name");
    platform::FuseMountRequest request;
    request.programName = m_argv && m_argc > 0 ? m_argv[0] : nullptr;
    request.mountPoint = mountPoint;
    request.typeName = typeName;
    request.deviceNode = m_devicePath;
    request.readOnly = readOnly != 0;
    std::vector<std::string> arguments = platform::BuildFuseArguments(request);

    fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    for (const std::string& argument : arguments) {
        if (fuse_opt_add_arg(&args, argument.c_str()) != 0) {
            fuse_opt_free_args(&args);
            return 1;
        }
    }
    int result = fuse_main_real(args.argc, args.argv, &m_operations, sizeof m_operations, nullptr);
    fuse_opt_free_args(&args);
    return result;
}

int CFuseObject::CheckVolume(const char* device, const char* password)
{
    CDevLogs& log = CDevLogs::Instance();
    log.WriteLog("fuse check disk : %s", device ? device : "");
    if (!device || strlen(device) >= sizeof m_devicePath) {
        log.WriteLog("fuse_chkdsk, device io error.");
        return 19;
    }
    const bool hasPassword = password != nullptr;
    IStorageDevice* storage = CMiniDeviceManager::Instance().GetDeviceFromPath(device, password, 0);
    WipePassword(password);
    if (!storage && CMiniDeviceManager::Instance().DeviceInUse()) {
        log.WriteLog("fuse_chkdsk, device %s is in use.", device);
        return 19;
    }
    if (!storage) {
        if (hasPassword) {
            log.WriteLog("fuse_chkdsk, invalid password.");
            return 17;
        }
        log.WriteLog("fuse_chkdsk, device io error.");
        return 19;
    }
    InstallNtfsFatalHook(storage);
    IVolume* volume = OpenNtfsVolume(storage);
    if (!volume) {
        log.WriteLog("fuse_chkdsk, open volume failed.");
        ReleaseDevice(storage);
        return 18;
    }
    volume->CheckDisk();
    delete volume;
    ReleaseDevice(storage);
    return 0;
}
