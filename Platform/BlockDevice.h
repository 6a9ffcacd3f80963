#pragma once
#include <cstddef>

// The sector devices' door to the operating system: device nodes and image files.
namespace platform {

struct DeviceGeometry {
    int sectorSize = 0;
    long long totalSectors = 0;
};

// Opening a device, and holding it against other mounts and checks of its volume: DeviceClaim.h.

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
