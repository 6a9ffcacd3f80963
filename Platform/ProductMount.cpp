#include "ProductMount.h"

#include <unistd.h>

#include <cstdlib>

namespace platform {
namespace {

constexpr const char* kPrefix = "/vexorin_ntfs_";

bool HasOption(const std::string& options, const std::string& wanted)
{
    for (size_t at = 0;;) {
        size_t comma = options.find(',', at);
        if (options.compare(at, comma == std::string::npos ? std::string::npos : comma - at, wanted) == 0)
            return true;
        if (comma == std::string::npos)
            return false;
        at = comma + 1;
    }
}

}  // namespace

std::string ProductMountBase()
{
    const char* base = std::getenv("TARNWELL_MOUNT_BASE");
    if (base && base[0] == '/') {
        std::string path = base;
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        return path;
    }
    return "/media/tarnwell";
}

bool IsWellFormedBlockName(const std::string& name)
{
    auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (name.empty() || name.size() > 32 || !alnum(name[0]))
        return false;
    for (char c : name)
        if (!alnum(c) && c != '_' && c != '-')
            return false;
    return true;
}

bool IsValidBlockName(const std::string& name)
{
    return IsWellFormedBlockName(name) && access(("/sys/class/block/" + name).c_str(), F_OK) == 0;
}

std::string ProductMountPoint(const std::string& name)
{
    if (!IsWellFormedBlockName(name))
        return {};
    std::string base = ProductMountBase();
    return (base == "/" ? std::string() : base) + kPrefix + name + "_";
}

std::string ProductMountName(const std::string& path)
{
    std::string base = ProductMountBase();
    std::string head = (base == "/" ? std::string() : base) + kPrefix;
    if (path.size() <= head.size() + 1 || path.compare(0, head.size(), head) != 0 || path.back() != '_')
        return {};
    std::string name = path.substr(head.size(), path.size() - head.size() - 1);
    return IsWellFormedBlockName(name) ? name : std::string();
}

bool IsProductFsType(const std::string& fsType)
{
    return fsType == "fuse.NTFS" || fsType == "fuse.FAT" || fsType == "fuse.eFAT" || fsType == "fuse.WBL";
}

bool IsMountedByProduct(const std::string& name, const std::vector<MountEntry>& mounts)
{
    std::string point = ProductMountPoint(name);
    if (point.empty())
        return false;
    for (const MountEntry& entry : mounts) {
        if (entry.mountPoint == point && IsProductFsType(entry.fsType) && entry.source == "/dev/" + name &&
            HasOption(entry.superOptions, "user_id=0"))
            return access(point.c_str(), W_OK) == 0;
    }
    return false;
}

bool IsMountedByProduct(const std::string& name)
{
    return IsMountedByProduct(name, ReadMountTable());
}

}  // namespace platform
