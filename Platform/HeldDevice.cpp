#include "HeldDevice.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "DeviceWaits.h"
#include "PartitionUse.h"
#include "Spawn.h"
#include "UserDisks.h"

namespace platform {
namespace {

// The kernel names its loop devices "loop<number>"; no other driver's disk has such a name.
bool IsLoopName(const std::string& disk)
{
    return disk.size() > 4 && disk.compare(0, 4, "loop") == 0 &&
           disk.find_first_not_of("0123456789", 4) == std::string::npos;
}

// What the loop driver answers for the loop device `name` open as `fd`: bound to no file
// (nullopt), or nothing (`outcome` says why).
struct LoopAnswer {
    DeviceWaits::Outcome outcome = DeviceWaits::Outcome::Cancelled;
    bool answered() const { return outcome == DeviceWaits::Outcome::Answered; }
    std::optional<HeldDevice::Backing> backing;
};

LoopAnswer BackingOf(const std::string& name, int fd, const HeldDevice::Asking& asking)
{
    // The question has a descriptor of its own: it may outlive the caller's.
    auto own = std::make_shared<UniqueFd>(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (own->get() < 0)
        return {DeviceWaits::Outcome::Answered, std::nullopt};
    std::optional<std::string> reply;
    const DeviceWaits::Outcome outcome = DeviceWaits::Shared().Ask<std::optional<std::string>>(
        {"loop-status:" + WholeDiskOf(name), asking.owner, asking.limit},
        [own] {
            return AnswerOfChild(
                [](int answer, int device) {
                    loop_info64 info {};
                    if (ioctl(device, LOOP_GET_STATUS64, &info) != 0)
                        _exit(1);
                    const uint64_t numbers[2] = {info.lo_device, info.lo_inode};
                    if (write(answer, numbers, sizeof numbers) != static_cast<ssize_t>(sizeof numbers))
                        _exit(2);
                },
                own->get());
        },
        &reply);
    LoopAnswer loop{outcome, std::nullopt};
    if (!loop.answered())
        return loop;
    uint64_t numbers[2];
    if (reply && reply->size() == sizeof numbers) {
        memcpy(numbers, reply->data(), sizeof numbers);
        loop.backing = HeldDevice::Backing{static_cast<dev_t>(numbers[0]), static_cast<ino_t>(numbers[1])};
    }
    return loop;
}

std::string NoAnswerText(DeviceWaits::Outcome outcome, const HeldDevice::Asking& asking)
{
    switch (outcome) {
    case DeviceWaits::Outcome::StillUnanswered:
        return "the loop device has not answered an earlier question yet: its file's file system does not answer";
    case DeviceWaits::Outcome::TooManyWaiting:
        return "too many questions for uid " + std::to_string(asking.owner) + " still wait on devices that do not answer";
    case DeviceWaits::Outcome::Cancelled:
        return "the helper is ending";
    default:
        return "the loop device did not answer within " + std::to_string(asking.limit.count() / 1000) +
               " s: its file's file system does not answer";
    }
}

}  // namespace

std::shared_ptr<const HeldDevice> HeldDevice::Hold(const std::string& name, const Asking& asking, std::string* why)
{
    if (why)
        *why = "no such block device";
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
        const LoopAnswer loop = BackingOf(name, fd, asking);
        if (!loop.answered() || !loop.backing) {
            if (why)
                *why = loop.answered() ? "a loop device bound to nothing" : NoAnswerText(loop.outcome, asking);
            return nullptr;
        }
        held->m_backing = loop.backing;
    }
    return held;
}

bool HeldDevice::Unchanged(std::string* why, const Asking& asking) const
{
    if (BlockDeviceNumber(m_name) != m_device) {
        if (why)
            *why = "/dev/" + m_name + " is another device now";
        return false;
    }
    if (m_backing) {
        const LoopAnswer now = BackingOf(m_name, m_fd.get(), asking);
        if (!now.answered()) {
            if (why)
                *why = NoAnswerText(now.outcome, asking);
            return false;
        }
        if (!now.backing || now.backing->device != m_backing->device || now.backing->inode != m_backing->inode) {
            if (why)
                *why = "the loop device is bound to another file now";
            return false;
        }
    }
    return true;
}

}  // namespace platform
