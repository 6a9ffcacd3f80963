/*
 * Tells whether a partition is in use, asking several sources in turn. PartitionIsFree resolves
 * the name to a device number, looks for its mounts, then for holders of the open device, and last
 * tries an exclusive open. A name that does not resolve counts as not free.
 */
#include "PartitionUse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "ProcessTable.h"
#include "ProductMount.h"

namespace platform {
namespace {

bool HasOption(const std::string& options, const std::string& wanted)
{
    size_t start = 0;
    while (start <= options.size()) {
        size_t end = options.find(',', start);
        if (end == std::string::npos)
            end = options.size();
        // Compares whole entries: in "rw,user_id=0" the second spans 3 to 12 and matches, while
        // "user_id=1000" would not.
        if (options.compare(start, end - start, wanted) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

std::optional<dev_t> BlockDeviceNumber(const std::string& name)
{
    // The name becomes part of two paths below, so its form is checked first.
    if (!IsWellFormedBlockName(name))
        return std::nullopt;
    std::ifstream sys("/sys/class/block/" + name + "/dev");
    std::string numbers;
    if (!(sys >> numbers))
        return std::nullopt;
    const size_t colon = numbers.find(':');
    if (colon == std::string::npos)
        return std::nullopt;
    // strtoul stops at the colon, so "8:1" gives 8 and then 1.
    const dev_t device =
        makedev(strtoul(numbers.c_str(), nullptr, 10), strtoul(numbers.c_str() + colon + 1, nullptr, 10));
    struct stat st {};
    // lstat does not follow a symbolic link, so /dev/<name> must itself be the node with the
    // number sysfs gives.
    if (lstat(("/dev/" + name).c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != device)
        return std::nullopt;
    return device;
}

std::vector<MountEntry> MountsOfPartition(const std::string& name, std::optional<dev_t> device,
                                          const std::vector<MountEntry>& table)
{
    std::vector<MountEntry> found;
    if (!IsWellFormedBlockName(name))
        return found;
    const std::string node = "/dev/" + name;
    for (const MountEntry& entry : table) {
        const bool fuse = entry.fsType == "fuse" || entry.fsType.rfind("fuse.", 0) == 0;
        // A FUSE mount's number is its own, and its source is any text its server chose: only a
        // server run by root can have the device open.
        const bool byNumber = device && !fuse && entry.device == *device;
        // A source matches only as the exact node path; without `device`, this is the only way a
        // mount is found.
        const bool bySource = fuse && entry.source == node && HasOption(entry.superOptions, "user_id=0");
        if (byNumber || bySource)
            found.push_back(entry);
    }
    return found;
}

bool PartitionIsFree(const std::string& name, bool countOurs)
{
    const std::optional<dev_t> device = BlockDeviceNumber(name);
    if (!device)
        return false;
    if (!MountsOfPartition(name, device, ReadMountTable()).empty())
        return false;
    if (DeviceHeldOpen(*device, countOurs))
        return false;
    // On a block device Linux takes O_EXCL without O_CREAT as a claim and fails while another
    // exclusive holder, such as a mounted file system, has it. Closing gives the claim back.
    const int fd = open(("/dev/" + name).c_str(), O_RDONLY | O_EXCL | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

}  // namespace platform
