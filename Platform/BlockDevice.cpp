/*
 * Wraps descriptor-based access to block devices and image files, reporting failure as false.
 * Sizes and the read-only mark come from fstat and ioctl, while reads and writes share one loop
 * that continues after partial transfers. Offsets are passed explicitly, so the descriptor's own
 * file position is neither used nor moved.
 */
#include "BlockDevice.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace platform {

bool IsWriteProtected(int fd)
{
    struct stat st {};
    int readOnly = 0;
    // The tests run left to right, so the ioctl reaches block devices only; an image file or a
    // failed query yields false.
    return fd >= 0 && fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && ioctl(fd, BLKROGET, &readOnly) == 0 && readOnly != 0;
}

bool QueryGeometry(int fd, DeviceGeometry& geometry)
{
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0)
        return false;
    if (S_ISREG(st.st_mode)) {
        geometry.sectorSize = 512;
        // A trailing partial sector is dropped: 1000 bytes give 1 sector.
        geometry.totalSectors = st.st_size / 512;
        return true;
    }
    if (!S_ISBLK(st.st_mode))
        return false;
    int sectorSize = 0;
    if (ioctl(fd, BLKSSZGET, &sectorSize) != 0 || sectorSize <= 0)
        sectorSize = 512;
    uint64_t bytes = 0;
    if (ioctl(fd, BLKGETSIZE64, &bytes) != 0)
        return false;
    geometry.sectorSize = sectorSize;
    // BLKGETSIZE64 reports bytes, hence the division: 1024000 bytes in 4096-byte sectors are 250.
    geometry.totalSectors = static_cast<long long>(bytes / static_cast<uint64_t>(sectorSize));
    return true;
}

namespace {
// Repeats `transfer(p, left, offset)` (pread or pwrite) until every byte moved; false on an
// error or when the device ends first.
template <class Byte, class Transfer>
bool TransferAll(Byte* p, size_t length, long long offset, Transfer transfer)
{
    while (length > 0) {
        ssize_t n = transfer(p, length, offset);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means no progress, as at the end of the device; retrying would loop for ever.
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}
}  // namespace

bool ReadAt(int fd, void* buffer, size_t length, long long offset)
{
    return TransferAll(static_cast<unsigned char*>(buffer), length, offset,
                       [fd](unsigned char* p, size_t n, long long at) { return pread(fd, p, n, at); });
}

bool WriteAt(int fd, const void* buffer, size_t length, long long offset)
{
    return TransferAll(static_cast<const unsigned char*>(buffer), length, offset,
                       [fd](const unsigned char* p, size_t n, long long at) { return pwrite(fd, p, n, at); });
}

bool SyncDevice(int fd)
{
    return fd >= 0 && fsync(fd) == 0;
}

void CloseDevice(int fd)
{
    // A negative descriptor is accepted, so a caller can pass the result of a failed open.
    if (fd >= 0)
        close(fd);
}

}  // namespace platform
