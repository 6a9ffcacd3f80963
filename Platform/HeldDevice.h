#pragma once
// A block device the helper holds open from the check of a call to the end of its action, so that
// the device it acts on is the one it checked: a loop device cannot be bound to another file while
// someone holds it open (a detach waits for the last holder), and its number cannot go to another
// device either. Nothing is read from the device; the loop driver, asked which file a loop device
// is bound to, looks at that file (and waits on its file system, which may never answer): it is
// asked by a question of DeviceWaits::Shared(), waited for a bounded time.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "UniqueFd.h"

namespace platform {

// Who a question to the loop driver is asked for, and how long it is waited for.
struct HeldDeviceAsking {
    uid_t owner = 0;
    std::chrono::milliseconds limit{5000};
};

class HeldDevice {
public:
    // The file a loop device is bound to, as the kernel holds it.
    struct Backing {
        dev_t device = 0;
        ino_t inode = 0;
    };

    using Asking = HeldDeviceAsking;

    // Opens the block device `name` (a well-formed name whose /dev node is that device) and notes
    // what it is; for a loop device, or a partition of one, the file behind it. nullptr when there
    // is no such device, a loop device is bound to nothing or did not answer; `why` says which.
    static std::shared_ptr<const HeldDevice> Hold(const std::string& name, const Asking& asking = {},
                                                  std::string* why = nullptr);

    const std::string& name() const { return m_name; }
    dev_t device() const { return m_device; }
    // The file behind the loop device; nullopt for any other device.
    const std::optional<Backing>& backing() const { return m_backing; }

    // Still the device that was held, just before an action by its name: /dev/<name> is a node
    // of its number, and a loop device is bound to the same file (asked on the held descriptor).
    // When not (or the loop driver did not answer), `why` says so for the log.
    bool Unchanged(std::string* why = nullptr, const Asking& asking = {}) const;

    HeldDevice(const HeldDevice&) = delete;
    HeldDevice& operator=(const HeldDevice&) = delete;

private:
    HeldDevice(std::string name, int fd) : m_name(std::move(name)), m_fd(fd) {}

    std::string m_name;
    UniqueFd m_fd;
    dev_t m_device = 0;
    std::optional<Backing> m_backing;
};

}  // namespace platform
