#include "BlockDevice.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <linux/major.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace platform {

namespace {

// The whole file, from its first byte to any end it may grow to.
struct flock WholeFile(short type)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return lock;
}

// Another program has the image file open: a loop device over it (the kernel keeps the backing
// file open), another mount service, ntfs-3g. A write lease is granted only to the file's one
// open description; it is given back at once. Where the file system has no leases, nothing is known.
bool ImageOpenElsewhere(int fd)
{
    if (fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
        fcntl(fd, F_SETLEASE, F_UNLCK);
        return false;
    }
    return errno == EAGAIN;
}

// A loop device whose backing file a mount or check holds: the same volume reached by its path.
// The backing file is taken only when it is the very file the loop device serves (its device and
// inode as the loop driver gives them), whatever its path names by now.
bool LoopBackingFileHeld(int fd, const struct stat& st, DeviceClaim claim)
{
    if (major(st.st_rdev) != LOOP_MAJOR)
        return false;
    loop_info64 info {};
    if (ioctl(fd, LOOP_GET_STATUS64, &info) != 0)
        return false;  // not attached
    char sysfs[64];
    snprintf(sysfs, sizeof sysfs, "/sys/dev/block/%u:%u/loop/backing_file", major(st.st_rdev), minor(st.st_rdev));
    char path[PATH_MAX + 1] = {};
    int text = open(sysfs, O_RDONLY | O_CLOEXEC);
    if (text < 0)
        return false;
    ssize_t n = read(text, path, PATH_MAX);
    close(text);
    if (n <= 0)
        return false;
    path[n] = 0;
    if (char* end = strchr(path, '\n'))
        *end = 0;
    int found = open(path, O_PATH | O_CLOEXEC);
    if (found < 0)
        return false;
    struct stat backing {};
    bool same = fstat(found, &backing) == 0 && S_ISREG(backing.st_mode) && backing.st_ino == info.lo_inode &&
        static_cast<unsigned long long>(backing.st_dev) == info.lo_device;
    int file = -1;
    if (same) {
        char reopen[64];
        snprintf(reopen, sizeof reopen, "/proc/self/fd/%d", found);
        file = open(reopen, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    }
    close(found);
    if (file < 0)
        return false;
    struct flock lock = WholeFile(claim == DeviceClaim::Exclusive ? F_WRLCK : F_RDLCK);
    bool held = fcntl(file, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    close(file);
    return held;
}

// Takes the claim on an open device; false when another holder has it.
bool Claim(int fd, const struct stat& st, DeviceClaim claim)
{
    if (claim == DeviceClaim::None)
        return true;
    const bool exclusive = claim == DeviceClaim::Exclusive;
    if (flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        return false;
    if (S_ISBLK(st.st_mode))
        return !LoopBackingFileHeld(fd, st, claim);
    // An image file also carries a record lock over all of it: unlike flock, it is the lock that
    // other programs (ntfs-3g, dd conv=..., a database) test with fcntl. Open-file-description
    // locks, like flock, survive the FUSE daemonisation's fork.
    struct flock lock = WholeFile(exclusive ? F_WRLCK : F_RDLCK);
    if (fcntl(fd, F_OFD_SETLK, &lock) != 0 && (errno == EAGAIN || errno == EACCES))
        return false;
    return !exclusive || !ImageOpenElsewhere(fd);
}

}  // namespace

int OpenDeviceNode(const char* path, bool readOnly, DeviceClaim claim)
{
    if (!path || !*path)
        return -1;
    // O_NONBLOCK keeps a FIFO given as the device from blocking the open. Without O_CREAT, O_EXCL
    // means something only for a block device: EBUSY while it is mounted or claimed elsewhere.
    int flags = (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (claim == DeviceClaim::Exclusive)
        flags |= O_EXCL;
    int fd = open(path, flags);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !(S_ISBLK(st.st_mode) || S_ISREG(st.st_mode))) {
        close(fd);
        return -1;
    }
    if (!Claim(fd, st, claim)) {
        close(fd);
        errno = EBUSY;
        return -1;
    }
    if ((flags = fcntl(fd, F_GETFL)) < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool IsWriteProtected(int fd)
{
    struct stat st {};
    int readOnly = 0;
    return fd >= 0 && fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && ioctl(fd, BLKROGET, &readOnly) == 0 && readOnly != 0;
}

bool QueryGeometry(int fd, DeviceGeometry& geometry)
{
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0)
        return false;
    if (S_ISREG(st.st_mode)) {
        geometry.sectorSize = 512;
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
    if (fd >= 0)
        close(fd);
}

}  // namespace platform
