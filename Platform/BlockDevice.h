#pragma once
#include <cstddef>

// The sector devices' door to the operating system: device nodes and image files.
namespace platform {

struct DeviceGeometry {
    int sectorSize = 0;
    long long totalSectors = 0;
};

// How a device is held against other users of the same device. An exclusive claim opens a block
// device with O_EXCL (so the kernel, other mount services and the helper daemon see it busy) and
// takes an exclusive flock; a shared claim takes a shared flock, which keeps exclusive claimers
// out. An image file carries the same claim as a whole-file record lock (F_OFD_SETLK) too, and an
// exclusive claim on it is refused while any other program has the file open (a loop device over
// it, ntfs-3g); a loop device is refused while its backing file is claimed in a way that excludes
// ours. The claims belong to the open file description: they survive a fork (the FUSE
// daemonisation) and end when the last descriptor of it closes.
enum class DeviceClaim { None, Shared, Exclusive };

// A block device or a regular image file; -1 for anything else or when it does not open, with
// errno EBUSY when the claim cannot be had because another holder has the device.
int OpenDeviceNode(const char* path, bool readOnly, DeviceClaim claim = DeviceClaim::None);
// A block device the kernel marks read-only (a locked SD card, `losetup -r`, BLKROSET).
bool IsWriteProtected(int fd);
// Block devices: logical sector size (512 when the system does not say) and size in bytes;
// regular files: 512-byte sectors over the file size. False when the size cannot be had.
bool QueryGeometry(int fd, DeviceGeometry& geometry);
// Whole transfers only: false unless every byte moved.
bool ReadAt(int fd, void* buffer, size_t length, long long offset);
bool WriteAt(int fd, const void* buffer, size_t length, long long offset);
bool SyncDevice(int fd);
void CloseDevice(int fd);

}  // namespace platform
