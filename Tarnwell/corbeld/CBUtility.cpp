/*
 * Small lookups about partitions plus two generic helpers, all static and without state of their
 * own. The path functions only compute strings from a block name and a user id, while the name and
 * mount lookups ask the disk watcher for its present view. Polling and Base64 stand alone.
 */
#include "CBUtility.h"

#include <thread>

#include "PartitionUse.h"
#include "ProcessTable.h"
#include "ProductMount.h"

std::string CBUtility::bsdname2vexorinNtfspath(const std::string& bsdName, uid_t user)
{
    return platform::ProductMountPoint(bsdName, user);
}

std::string CBUtility::bsdname2systemPath(const std::string& bsdName, uid_t user)
{
    // The name becomes part of a path, so a malformed one ends here with an empty string; "sdb1"
    // gives a folder ending in "/system_sdb1_".
    if (!platform::IsWellFormedBlockName(bsdName))
        return {};
    return platform::ProductMountFolder(user) + "/system_" + bsdName + "_";
}

std::string CBUtility::bsdname2displayName(const std::string& bsdName, const platform::DiskWatcher& disks)
{
    return displayName(disks.Describe(bsdName));
}

std::string CBUtility::displayName(const std::optional<platform::DiskDescription>& disk)
{
    if (!disk)
        return "";
    return disk->volumeName.empty() ? "Untitled" : disk->volumeName;
}

std::optional<std::string> CBUtility::bsdName2volumePath(const std::optional<std::string>& bsdName,
                                                         const platform::DiskWatcher& disks)
{
    if (!bsdName)
        return std::string();
    // The description supplies the device number for the match below. Entries whose root is not
    // "/" show just a subfolder (a bind mount, say) and are passed over; the first mount of the
    // whole volume answers.
    const std::optional<platform::DiskDescription> disk = disks.Describe(*bsdName);
    if (!disk)
        return std::nullopt;
    // Kernel mounts by the device's number, FUSE ones (ntfs-3g, ours) by their source.
    for (const platform::MountEntry& entry : platform::MountsOfPartition(*bsdName, disk->device, disks.Mounts()))
        if (entry.root == "/")
            return entry.mountPoint;
    return std::nullopt;
}

bool CBUtility::safeWaitingBlock(const std::function<bool()>& condition, int tries, std::chrono::milliseconds pause)
{
    // With `tries` at 0 the condition is not run and the answer is false.
    for (int i = 0; i < tries; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(pause);
    }
    return false;
}

bool CBUtility::processIsRunning(const std::string& name) { return platform::processIsRunning(name); }

std::string CBUtility::base64(std::string_view bytes)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts keep bytes from 0x80 up from being sign-extended over their neighbours' bits.
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One or two bytes are left: "M" becomes "TQ==" and "Ma" becomes "TWE=", the missing bits
    // counting as zero.
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}
