// The mount and check sequences: device, engine probe, FUSE loop and teardown.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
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

// The one line on standard error that tells whoever started the service what went wrong and
// what to do; the log keeps its own lines. The serving process's standard error is /dev/null.
void Tell(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Tell(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    fputs("stelvane: ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
    fflush(stderr);
}

// Status of a mount point that cannot serve: not a directory, not empty, or not to be made.
constexpr int kMountPointUnusable = 21;
constexpr const char* kGiveEmptyDirectory = "give an empty directory (or a new name in an existing one).";

// FUSE mounts over a regular file (every request then fails) and finds a non-empty directory or a
// missing parent only after the volume has been opened: the mount point is settled first. A
// missing one is made (its parent must exist); `created` says so, for its removal when the mount fails.
int PrepareMountPoint(CDevLogs& log, const char* mountPoint, bool& created)
{
    created = false;
    const char* shown = mountPoint ? mountPoint : "";
    struct stat st {};
    if (!mountPoint || !*mountPoint) {
        log.WriteLog("Mount volume, mount point : %s cannot be used.", shown);
        Tell("no mount point given: %s", kGiveEmptyDirectory);
        return kMountPointUnusable;
    }
    if (stat(mountPoint, &st) != 0) {
        const bool missing = errno == ENOENT;
        if (missing && mkdir(mountPoint, 0777) == 0) {
            created = true;
            return 0;
        }
        const int error = errno;
        log.WriteLog(missing ? "Mount volume, mount point : %s cannot be created."
                             : "Mount volume, mount point : %s cannot be used.",
                     shown);
        Tell("the mount point %s cannot be %s (%s): %s", shown, missing ? "created" : "used", strerror(error),
             kGiveEmptyDirectory);
        return kMountPointUnusable;
    }
    if (!S_ISDIR(st.st_mode)) {
        log.WriteLog("Mount volume, mount point : %s is not a directory.", shown);
        Tell("the mount point %s is not a directory: %s", shown, kGiveEmptyDirectory);
        return kMountPointUnusable;
    }
    DIR* dir = opendir(mountPoint);
    if (!dir) {
        const int error = errno;
        log.WriteLog("Mount volume, mount point : %s cannot be used.", shown);
        Tell("the mount point %s cannot be used (%s): %s", shown, strerror(error), kGiveEmptyDirectory);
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
        Tell("the mount point %s is not empty: %s", shown, kGiveEmptyDirectory);
        return kMountPointUnusable;
    }
    return 0;
}

// The log's sentence of why a device cannot be had: what holds its volume, or what failed.
std::string LoggedReason(const CMiniDeviceManager& devices)
{
    std::string reason = devices.DeviceInUseReason();
    if (!reason.empty() && reason[0] >= 'a' && reason[0] <= 'z')
        reason[0] = static_cast<char>(reason[0] - 'a' + 'A');
    return reason;
}

// What a device that cannot be had is told, for the mount and the check form alike.
void TellDeviceRefused(const char* device, const CMiniDeviceManager& devices, bool hasPassword)
{
    if (devices.DeviceInUse())
        Tell("%s is in use: %s. Unmount it or end that first.", device, devices.DeviceInUseReason().c_str());
    else if (devices.DeviceUnclaimable())
        Tell("%s is not opened: it could not be held against other mounts: %s.", device,
             devices.DeviceInUseReason().c_str());
    else if (hasPassword)
        Tell("%s does not unlock with this password, or holds no BitLocker volume: check the password and the "
             "device.",
             device);
    else
        Tell("%s does not open: give a block device or an image file that exists, as root.", device);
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
    bool createdMountPoint = false;
    if (int unusable = PrepareMountPoint(log, mountPoint, createdMountPoint)) {
        WipePassword(password);
        return unusable;
    }
    int status = MountPrepared(device, mountPoint, volumeName, password, readOnly);
    // A mount point made for this mount goes with it when the mount fails (it is empty then).
    if (status != 0 && createdMountPoint)
        rmdir(mountPoint);
    return status;
}

int CFuseObject::MountPrepared(const char* device, const char* mountPoint, const char* volumeName,
                               const char* password, signed char readOnly)
{
    CDevLogs& log = CDevLogs::Instance();
    if (!device || strlen(device) >= sizeof m_devicePath) {
        WipePassword(password);
        log.WriteLog("Mount volume, device : %s device io error.", device ? device : "");
        Tell("the device path is too long (at most %zu bytes): give a shorter one.", sizeof m_devicePath - 1);
        return 19;
    }
    const bool hasPassword = password != nullptr;
    CMiniDeviceManager& devices = CMiniDeviceManager::Instance();
    IStorageDevice* storage = devices.GetDeviceFromPath(device, password, 0, readOnly != 0);
    WipePassword(password);
    if (!storage && (devices.DeviceInUse() || devices.DeviceUnclaimable())) {
        // Two writers on one volume would each allocate the same free space.
        log.WriteLog(devices.DeviceInUse() ? "Mount volume, device : %s is in use. %s."
                                           : "Mount volume, device : %s cannot be held. %s.",
                     device, LoggedReason(devices).c_str());
        TellDeviceRefused(device, devices, hasPassword);
        return 19;
    }
    if (!storage) {
        log.WriteLog("Mount volume, device : %s device io error.", device);
        TellDeviceRefused(device, devices, hasPassword);
        return hasPassword ? 17 : 19;
    }
    const bool writeProtected = devices.DeviceWriteProtected();
    if (writeProtected) {
        log.WriteLog("Mount volume, device : %s is write-protected, mounted read-only.", device);
        readOnly = 1;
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
        Tell("%s holds no NTFS, FAT32/16 or exFAT volume that can be mounted: give the partition that holds "
             "the volume.",
             device);
        return 18;
    }
    const bool ntfs = strcmp(typeName, "NTFS") == 0;
    if (hasPassword)
        typeName = "WBL";

    SetVolume(volume);
    if (volume->IsVolumeDirty()) {
        delete volume;
        m_volume = nullptr;
        log.WriteLog("mount volume, check disk is needed.");
        ReleaseDevice(storage);
        Tell("the volume on %s needs a check before it is mounted: check it first.", device);
        return 20;
    }
    if (writeProtected) {
        Tell("%s is write-protected: it is mounted read-only. To write to it, release its write protection (the "
             "lock switch of an SD card) and mount it again.",
             device);
    }
    else if (const std::string reason = volume->ReadOnlyReason(); !reason.empty() && !readOnly) {
        // The engine takes no writes: the mount says so in the mount table rather than failing every write.
        log.WriteLog("Mount volume, device : %s is mounted read-only because %s.", device, reason.c_str());
        readOnly = 1;
        if (ntfs)
            Tell("%s is mounted read-only because %s. To write to it, start Windows on it and shut Windows down "
                 "fully (no hibernation, no fast startup), or let Windows check it.",
                 device, reason.c_str());
        else if (reason == IVolume::kUncleanReason)
            Tell("%s is mounted read-only because %s. It was not unmounted cleanly: to write to it, unmount it, let "
                 "%s repair it (%s %s), and mount it again.",
                 device, reason.c_str(), volume->GetVolumeType() == VOLUME_TYPE_FAT ? "fsck.fat" : "fsck.exfat",
                 volume->GetVolumeType() == VOLUME_TYPE_FAT ? "fsck.fat -a" : "fsck.exfat -y", device);
        else
            Tell("%s is mounted read-only because %s. To write to it, make sure the device takes writes and mount it "
                 "again.",
                 device, reason.c_str());
    }

    memset(m_devicePath, 0, sizeof m_devicePath);
    memcpy(m_devicePath, device, strlen(device));
    SetOpenFileCache(false);
    SetReadOnly(readOnly != 0);
    storage->Flush();
    m_device = storage;

    int result = FuseLoop(mountPoint, volumeName, typeName, readOnly);
    CMiniDeviceManager::Instance().DeviceEnding(m_device);
    // Only a mount that failed to start comes back here with its standard error still open.
    if (result != 0)
        Tell("FUSE could not mount %s on %s (status %d): /dev/fuse must exist (modprobe fuse) and the kernel "
             "must allow the mount.",
             device, mountPoint, result);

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
    // Links into the volume are shown through its mount point, as absolute paths.
    if (mountPoint != nullptr) {
        char resolved[PATH_MAX];
        SetMountPoint(realpath(mountPoint, resolved) != nullptr ? resolved : mountPoint);
    }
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
        Tell("the device path is too long (at most %zu bytes): give a shorter one.", sizeof m_devicePath - 1);
        return 19;
    }
    const bool hasPassword = password != nullptr;
    CMiniDeviceManager& devices = CMiniDeviceManager::Instance();
    IStorageDevice* storage = devices.GetDeviceFromPath(device, password, 0);
    WipePassword(password);
    if (!storage && (devices.DeviceInUse() || devices.DeviceUnclaimable())) {
        log.WriteLog(devices.DeviceInUse() ? "fuse_chkdsk, device %s is in use. %s."
                                           : "fuse_chkdsk, device %s cannot be held. %s.",
                     device, LoggedReason(devices).c_str());
        TellDeviceRefused(device, devices, hasPassword);
        return 19;
    }
    if (!storage) {
        TellDeviceRefused(device, devices, hasPassword);
        if (hasPassword) {
            log.WriteLog("fuse_chkdsk, invalid password.");
            return 17;
        }
        log.WriteLog("fuse_chkdsk, device io error.");
        return 19;
    }
    if (devices.DeviceWriteProtected()) {
        // A check writes what it mends.
        ReleaseDevice(storage);
        log.WriteLog("fuse_chkdsk, device %s is write-protected, nothing checked.", device);
        Tell("%s is write-protected: nothing checked. Release its write protection (the lock switch of an SD card) "
             "to check it.",
             device);
        return 19;
    }
    InstallNtfsFatalHook(storage);
    IVolume* volume = OpenNtfsVolume(storage);
    if (!volume) {
        log.WriteLog("fuse_chkdsk, open volume failed.");
        ReleaseDevice(storage);
        Tell("%s holds no NTFS volume that can be checked (the check form takes NTFS only).", device);
        return 18;
    }
    if (const std::string reason = volume->ReadOnlyReason(); !reason.empty()) {
        // Its repairs would all be writes the volume does not take: nothing is checked, and no
        // progress says otherwise.
        delete volume;
        ReleaseDevice(storage);
        log.WriteLog("fuse_chkdsk, nothing checked: the volume is read-only because %s.", reason.c_str());
        Tell("nothing checked: the volume on %s is read-only because %s. Start Windows on it and shut Windows "
             "down fully (no hibernation, no fast startup), or let Windows check it.",
             device, reason.c_str());
        return 20;
    }
    volume->CheckDisk();
    delete volume;
    ReleaseDevice(storage);
    return 0;
}
