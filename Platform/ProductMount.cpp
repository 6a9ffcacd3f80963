/*
 * Builds each user's mount point paths from the base, the user id and the block name, and takes
 * such paths apart again by the same rule. Finding a mount compares table entries with the path
 * built here, so building and parsing must change together. Preparing the folder is the part that
 * changes the file system: it opens the base, checks it, and then works through descriptors, so
 * that what was checked is also what is changed.
 */
#include "ProductMount.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "UniqueFd.h"

namespace platform {
namespace {

constexpr const char* kPrefix = "/vexorin_ntfs_";

bool HasOption(const std::string& options, const std::string& wanted)
{
    // Compares whole items between commas. In "rw,user_id=0" the first pass compares "rw", the
    // comma at 2 moves the start to 3, and "user_id=0" matches; "user_id=1000" would not.
    for (size_t at = 0;;) {
        size_t comma = options.find(',', at);
        if (options.compare(at, comma == std::string::npos ? std::string::npos : comma - at, wanted) == 0)
            return true;
        if (comma == std::string::npos)
            return false;
        at = comma + 1;
    }
}

bool Fail(std::string* why, const std::string& text)
{
    // Takes errno as it stands, so it must be called before anything else can change it; at 0 only
    // the text is given.
    if (why)
        *why = text + (errno ? std::string(": ") + strerror(errno) : std::string());
    return false;
}

// The access ACL "owner rwx, `user` r-x, group and others nothing" in the kernel's xattr form.
std::string UserSearchAcl(uid_t user)
{
    // The version takes 4 bytes and each of the five entries 8, 44 in all, with the lowest byte of
    // each number first: a permission of 5 is written as 05 00.
    constexpr uint32_t kNoId = 0xffffffff;
    std::string acl;
    auto put = [&acl](uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            acl += static_cast<char>((value >> (8 * i)) & 0xff);
    };
    put(2, 4);  // the format's version
    const struct {
        uint16_t tag, perm;
        uint32_t id;
    } entries[] = {{0x01, 7, kNoId}, {0x02, 5, static_cast<uint32_t>(user)}, {0x04, 0, kNoId},
                   {0x10, 5, kNoId}, {0x20, 0, kNoId}};
    for (const auto& entry : entries) {
        put(entry.tag, 2);
        put(entry.perm, 2);
        put(entry.id, 4);
    }
    return acl;
}

}  // namespace

bool PrepareProductMountFolder(uid_t user, gid_t group, std::string* why)
{
    const std::string base = ProductMountBase();
    std::error_code ignored;
    errno = 0;
    // True only when a folder was made, and chmod then undoes what the umask took away. The mode
    // of a base that was already there is not touched, only judged below.
    if (std::filesystem::create_directories(base, ignored))
        chmod(base.c_str(), 0755);
    const UniqueFd baseFd(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (baseFd.get() < 0 || fstat(baseFd.get(), &st) != 0)
        return Fail(why, "no mount base " + base);
    // 022 covers the write bits of group and others: 0755 passes, 0775 is refused. Whoever could
    // write here could replace the users' folders.
    if (st.st_uid != 0 || (st.st_mode & 022) != 0)
        return Fail(why, "the mount base " + base + " is not root's alone");
    const std::string leaf = std::to_string(user);
    // A folder that already exists is no failure; the open and the owner check below decide
    // whether it will do.
    if (mkdirat(baseFd.get(), leaf.c_str(), 0700) != 0 && errno != EEXIST)
        return Fail(why, "cannot make " + base + "/" + leaf);
    errno = 0;
    const UniqueFd folder(openat(baseFd.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0 || fstat(folder.get(), &st) != 0 || st.st_uid != 0)
        return Fail(why, base + "/" + leaf + " is not root's folder");
    const std::string acl = UserSearchAcl(user);
    // Root's group is set before 0750 opens the folder to its group, so a newly made folder is not
    // opened to another group on the way.
    if (fchown(folder.get(), 0, 0) == 0 && fchmod(folder.get(), 0750) == 0 &&
        fsetxattr(folder.get(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0)
        return true;
    // Only a file system without ACLs leads on to the group form; another error ends here, rather
    // than quietly giving wider access.
    if (errno != EOPNOTSUPP)
        return Fail(why, "cannot set who may search " + base + "/" + leaf);
    errno = 0;
    if (fchown(folder.get(), 0, group) != 0 || fchmod(folder.get(), 0750) != 0)
        return Fail(why, "cannot give " + base + "/" + leaf + " to its user's group");
    return true;
}

std::string ProductMountBase()
{
    const char* base = std::getenv("TARNWELL_MOUNT_BASE");
    if (base && base[0] == '/') {
        std::string path = base;
        // Stops at one character, so "/mnt//" becomes "/mnt" and "/" stays "/".
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        return path;
    }
    return "/media/tarnwell";
}

bool IsWellFormedBlockName(const std::string& name)
{
    auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    // With neither dots nor slashes allowed, a name cannot lead out of the folder it is pasted
    // into. 32 characters pass, 33 do not.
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

std::string ProductMountFolder(uid_t user)
{
    std::string base = ProductMountBase();
    // A base of "/" is dropped, so that user 1000 gets "/1000" and not "//1000".
    return (base == "/" ? std::string() : base) + "/" + std::to_string(user);
}

std::string ProductMountPoint(const std::string& name, uid_t user)
{
    if (!IsWellFormedBlockName(name))
        return {};
    return ProductMountFolder(user) + kPrefix + name + "_";
}

std::string ProductMountPoint(const std::string& name) { return ProductMountPoint(name, getuid()); }

std::string ProductMountName(const std::string& path, uid_t user)
{
    std::string head = ProductMountFolder(user) + kPrefix;
    // There must be at least one character between the prefix and the closing underscore. Only
    // that last underscore is cut off, and a path further down, such as one ending in "sda1_/x_",
    // fails the name check because of its slash.
    if (path.size() <= head.size() + 1 || path.compare(0, head.size(), head) != 0 || path.back() != '_')
        return {};
    std::string name = path.substr(head.size(), path.size() - head.size() - 1);
    return IsWellFormedBlockName(name) ? name : std::string();
}

std::string ProductMountName(const std::string& path) { return ProductMountName(path, getuid()); }

bool IsProductFsType(const std::string& fsType)
{
    return fsType == "fuse.NTFS" || fsType == "fuse.FAT" || fsType == "fuse.eFAT" || fsType == "fuse.WBL";
}

std::optional<ProductMount> FindProductMount(const std::string& name, uid_t user, const std::vector<MountEntry>& mounts)
{
    std::string point = ProductMountPoint(name, user);
    if (point.empty())
        return std::nullopt;
    for (const MountEntry& entry : mounts) {
        // The mount's user_id option tells who serves it: without this test, another user's FUSE
        // mount with the same type, source and place would count as the product's.
        if (entry.mountPoint == point && IsProductFsType(entry.fsType) && entry.source == "/dev/" + name &&
            HasOption(entry.superOptions, "user_id=0"))
            return ProductMount{entry, IsReadOnlyMount(entry) || HasOption(entry.superOptions, "ro")};
    }
    return std::nullopt;
}

std::optional<ProductMount> FindProductMount(const std::string& name, const std::vector<MountEntry>& mounts)
{
    return FindProductMount(name, getuid(), mounts);
}

std::optional<ProductMount> FindProductMount(const std::string& name)
{
    return FindProductMount(name, getuid(), ReadMountTable());
}

}  // namespace platform
