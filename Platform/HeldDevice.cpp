#include "HeldDevice.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "PartitionUse.h"
#include "UserDisks.h"

namespace platform {
namespace {

// The kernel names its loop devices "loop<number>"; no other driver's disk has such a name.
bool IsLoopName(const std::string& disk)
{
    return disk.size() > 4 && disk.compare(0, 4, "loop") == 0 &&
           disk.find_first_not_of("0123456789", 4) == std::string::npos;
}

std::optional<HeldDevice::Backing> BackingOf(int fd)
{
    loop_info64 info {};
    if (ioctl(fd, LOOP_GET_STATUS64, &info) != 0)
        return std::nullopt;
    return HeldDevice::Backing{static_cast<dev_t>(info.lo_device), static_cast<ino_t>(info.lo_inode)};
}

}  // namespace

std::shared_ptr<const HeldDevice> HeldDevice::Hold(const std::string& name)
{
    const std::optional<dev_t> number = BlockDeviceNumber(name);
    if (!number)
        return nullptr;
    // Read-only and without waiting for a medium: the open reads nothing, and closing it makes
    // no one look at the device again.
    const int fd = open(("/dev/" + name).c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    std::shared_ptr<HeldDevice> held(new HeldDevice(name, fd));
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != *number)
        return nullptr;
    held->m_device = st.st_rdev;
    // A partition of a loop device answers for the loop device it is on.
    if (IsLoopName(WholeDiskOf(name))) {
        held->m_backing = BackingOf(fd);
        if (!held->m_backing)
            return nullptr;
    }
    return held;
}

bool HeldDevice::Unchanged(std::string* why) const
{
    if (BlockDeviceNumber(m_name) != m_device) {
        if (why)
            *why = "/dev/" + m_name + " is another device now";
        return false;
    }
    if (m_backing) {
        const std::optional<Backing> now = BackingOf(m_fd.get());
        if (!now || now->device != m_backing->device || now->inode != m_backing->inode) {
            if (why)
                *why = "the loop device is bound to another file now";
            return false;
        }
    }
    return true;
}

}  // namespace platform
