#pragma once
#include <cstddef>

// The sector devices' door to the operating system: device nodes and image files.
namespace platform {

struct DeviceGeometry {
    int sectorSize = 0;
    long long totalSectors = 0;
};

// A block device or a regular image file; -1 for anything else or when it does not open.
int OpenDeviceNode(const char* path, bool readOnly);
// Block devices: logical sector size (512 when the system does not say) and size in bytes;
// regular files: 512-byte sectors over the file size. False when the size cannot be had.
bool QueryGeometry(int fd, DeviceGeometry& geometry);
// Whole transfers only: false unless every byte moved.
bool ReadAt(int fd, void* buffer, size_t length, long long offset);
bool WriteAt(int fd, const void* buffer, size_t length, long long offset);
bool SyncDevice(int fd);
void CloseDevice(int fd);

}  // namespace platform
