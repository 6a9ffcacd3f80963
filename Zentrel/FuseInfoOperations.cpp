// Operations that describe entries: attributes, permissions, listings, statistics, xattrs.
#include "CFuseObject.h"

#include "BridgePath.h"
#include "CDevLogs.h"
#include "CLookupCache.h"
#include "CharConverter.h"
#include "EnginePath.h"
#include "SymbolLinkFormat.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

namespace {
constexpr const char kFinderInfoName[] = "com.apple.FinderInfo";
constexpr size_t kFinderInfoSize = 32;
constexpr unsigned char kFinderInvisible = 0x40;
} // namespace

int CFuseObject::FuseGetattr(const char* path, struct stat* st)
{
    if (path == nullptr || st == nullptr)
        return -EPERM;
    if (std::strcmp(path, "/") == 0) {
        RootStat(st);
    } else {
        _FIND_FILE_DATA record;
        CLookupCache& cache = CLookupCache::Instance();
        if (!cache.Find(path, record)) {
            int found = LookUp(path, record);
            if (found != 0)
                return found;
            // A file that may be a link is read to be shown, and a read may move its access time.
            const bool maybeLink = !(record.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && record.nFileSizeHigh == 0 &&
                                   record.nFileSizeLow == SymbolLinkFormat::kFileSize;
            if (!maybeLink)
                cache.Remember(path, record);
        }
        FinddataToStat(path, record, st);
    }
    auto changed = m_s_mapChomd.find(static_cast<uint64_t>(st->st_ino));
    if (changed != m_s_mapChomd.end())
        st->st_mode = (st->st_mode & S_IFMT) | (changed->second.mode & 07777);
    return 0;
}

void CFuseObject::RootStat(struct stat* st)
{
    std::memset(st, 0, sizeof *st);
    st->st_mode = S_IFDIR | DefaultPermissions(S_IFDIR, false);
    st->st_nlink = 2;
    st->st_uid = m_s_tuid;
    st->st_gid = m_s_tgid;
    RootTimes(st);
}

void CFuseObject::RootTimes(struct stat* st)
{
    // The root directory's own times where the volume keeps them (NTFS), else the mount time:
    // never 1970.
    const long long mounted = Instance().m_mountTime > 0 ? Instance().m_mountTime : static_cast<long long>(time(nullptr));
    long long access = mounted, write = mounted;
    _FIND_FILE_DATA root;
    std::memset(&root, 0, sizeof root);
    IVolume* volume = Volume();
    st->st_ino = static_cast<ino_t>(kRootNumber);
    if (volume != nullptr && volume->GetRootFileInfo(&root)) {
        if (root.FileId != 0)
            st->st_ino = static_cast<ino_t>(root.FileId);
        auto seconds = [](const _FILETIME& time, long long otherwise) {
            return FileTimeToTicks(time) > 0 ? FileTimeToUnixSeconds(time) : otherwise;
        };
        write = seconds(root.ftLastWriteTime, mounted);
        access = seconds(root.ftLastAccessTime, write);
    }
    st->st_atim.tv_sec = static_cast<time_t>(access);
    st->st_mtim.tv_sec = static_cast<time_t>(write);
    st->st_ctim.tv_sec = static_cast<time_t>(write);
}

int CFuseObject::FuseFgetattr(const char* path, struct stat* st, fuse_file_info*)
{
    return FuseGetattr(path, st);
}

int CFuseObject::FuseAccess(const char* path, int mask)
{
    if (path == nullptr)
        return -EPERM;
    if (std::strcmp(path, "/") == 0)
        return 0;
    struct stat st;
    int result = FuseGetattr(path, &st);
    if (result != 0)
        return result;
    if (mask == F_OK)
        return 0;
    const int granted = (st.st_mode >> 6) & 7;
    return (granted & mask) == (mask & 7) ? 0 : -EACCES;
}

int CFuseObject::FuseOpendir(const char*, fuse_file_info*) { return 0; }

int CFuseObject::FuseReleasedir(const char*, fuse_file_info*) { return 0; }

int CFuseObject::FuseReaddir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t, fuse_file_info*)
{
    IVolume* volume = Volume();
    if (path == nullptr || path[0] == '\0' || buffer == nullptr || filler == nullptr || volume == nullptr)
        return -EPERM;
    EnginePath pattern;
    int converted = MakeExistingListingPattern(volume, path, pattern);
    if (converted != 0)
        return converted;
    // The dot entries carry the numbers their directories show to stat.
    auto fillDirectory = [&](const char* name, uint64_t number) {
        struct stat st;
        std::memset(&st, 0, sizeof st);
        st.st_mode = S_IFDIR;
        st.st_ino = static_cast<ino_t>(number);
        filler(buffer, name, number != 0 ? &st : nullptr, 0);
    };
    fillDirectory(".", DirectoryNumber(path));
    fillDirectory("..", DirectoryNumber(BridgePath::ParentOf(path).c_str()));

    _FIND_FILE_DATA record;
    std::memset(&record, 0, sizeof record);
    void* find = volume->FindFirstFile(pattern.get(), &record);
    if (find == nullptr)
        return 0;
    // Files that may be links are read after the listing ends, so no file is opened while the
    // engine holds the directory for the listing.
    // Names that another system stored with characters Windows forbids are named after the
    // listing ends too, as that may look another name up.
    std::vector<_FIND_FILE_DATA> later;
    auto fill = [&](const std::string& name, const _FIND_FILE_DATA& entry) {
        struct stat st;
        FinddataToStat(BridgePath::Join(path, name).c_str(), entry, &st);
        filler(buffer, name.c_str(), &st, 0);
    };
    auto leftOut = [&] {
        // A name that has no FUSE form cannot be reached; one bad name must not spoil the listing.
        CDevLogs::Instance().WriteLog("readdir %s, a name without a FUSE form is left out.", path);
    };
    std::string name;
    do {
        const bool directory = (record.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        const bool maybeLink =
            !directory && record.nFileSizeHigh == 0 && record.nFileSizeLow == SymbolLinkFormat::kFileSize;
        if (maybeLink || NameMayBeStoredAsGiven(record.cFileName))
            later.push_back(record);
        else if (ListedName(nullptr, pattern, record.cFileName, name))
            fill(name, record);
        else
            leftOut();
        std::memset(&record, 0, sizeof record);
    } while (volume->FindNextFile(find, &record));
    volume->CloseFindHandle(find);

    for (const _FIND_FILE_DATA& entry : later) {
        if (ListedName(volume, pattern, entry.cFileName, name))
            fill(name, entry);
        else
            leftOut();
    }
    return 0;
}

uint64_t CFuseObject::DirectoryNumber(const char* path)
{
    struct stat st;
    if (std::strcmp(path, "/") == 0) {
        RootTimes(&st);
        return static_cast<uint64_t>(st.st_ino);
    }
    _FIND_FILE_DATA record;
    if (!CLookupCache::Instance().Find(path, record)) {
        if (LookUp(path, record) != 0)
            return 0;
        CLookupCache::Instance().Remember(path, record);
    }
    return record.FileId;
}

int CFuseObject::ListsEmpty(const char* directory, bool& empty)
{
    empty = false;
    IVolume* volume = Volume();
    if (volume == nullptr)
        return -EPERM;
    EnginePath pattern;
    int converted = MakeExistingListingPattern(volume, directory, pattern);
    if (converted != 0)
        return converted;
    _FIND_FILE_DATA record;
    std::memset(&record, 0, sizeof record);
    void* find = volume->FindFirstFile(pattern.get(), &record);
    if (find == nullptr) {
        empty = true;
        return 0;
    }
    empty = true;
    do {
        // Some engines list their own dot entries.
        const unsigned short* n = record.cFileName;
        const bool dots = (n[0] == '.' && n[1] == 0) || (n[0] == '.' && n[1] == '.' && n[2] == 0);
        if (!dots) {
            empty = false;
            break;
        }
        std::memset(&record, 0, sizeof record);
    } while (volume->FindNextFile(find, &record));
    volume->CloseFindHandle(find);
    return 0;
}

int CFuseObject::FuseStatfs(const char*, struct statvfs* st)
{
    IVolume* volume = Volume();
    if (st == nullptr || volume == nullptr)
        return -EPERM;
    if (IStorageDevice* device = Instance().m_device)
        device->StartCache();
    std::memset(st, 0, sizeof *st);
    const unsigned long long cluster = ClusterBytes(volume);
    const unsigned long long block = std::min<unsigned long long>(cluster, 0x20000);
    // Blocks count clusters of the data area only, so a full volume shows no free block;
    // clusters may be larger than blocks, so both counts are turned into blocks.
    const unsigned long long perCluster = cluster / block;
    const unsigned long long total = TotalClusters(volume) * perCluster;
    const unsigned long long usedBlocks = volume->GetUsedClusterCount() * perCluster;
    const unsigned long long freeBlocks = total > usedBlocks ? total - usedBlocks : 0;
    st->f_bsize = block;
    st->f_frsize = block;
    st->f_blocks = total;
    st->f_bfree = freeBlocks;
    st->f_bavail = freeBlocks > 1024 ? freeBlocks - 1024 : 0;
    // Files: the volume's own count (NTFS: its MFT), else one a cluster, as the other systems
    // count FAT and exFAT.
    unsigned long long files = 0;
    unsigned long long freeFiles = 0;
    if (!volume->GetFileCounts(&files, &freeFiles) || freeFiles > files) {
        files = TotalClusters(volume);
        const unsigned long long usedClusters = volume->GetUsedClusterCount();
        freeFiles = files > usedClusters ? files - usedClusters : 0;
    }
    st->f_files = files;
    st->f_ffree = freeFiles;
    st->f_favail = freeFiles;
    st->f_fsid = static_cast<unsigned long>(getpid());
    st->f_namemax = kEngineNameMaxUnits;
    return 0;
}

int CFuseObject::FuseGetxattr(const char* path, const char* name, char* value, size_t size)
{
    if (path == nullptr || name == nullptr)
        return -EPERM;
    // The kernel asks for security.capability before every write; a name the volume never holds
    // is answered without a walk of the path. The kernel asks only about an entry it has looked
    // up, and the one writer of the volume is this process, so the entry is there.
    if (std::strcmp(name, kFinderInfoName) != 0)
        return -ENODATA;
    _FIND_FILE_DATA record;
    if (LookUp(path, record) != 0)
        return -EPERM;
    if (value == nullptr || size == 0)
        return static_cast<int>(kFinderInfoSize);
    if (size < kFinderInfoSize)
        return -ERANGE;
    std::memset(value, 0, kFinderInfoSize);
    if (record.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN)
        value[8] = static_cast<char>(kFinderInvisible);
    return static_cast<int>(kFinderInfoSize);
}

int CFuseObject::FuseListxattr(const char* path, char* list, size_t size)
{
    if (path == nullptr)
        return -EPERM;
    _FIND_FILE_DATA record;
    if (LookUp(path, record) != 0)
        return -EPERM;
    if (!(record.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN))
        return 0;
    if (list == nullptr || size == 0)
        return static_cast<int>(sizeof kFinderInfoName);
    if (size < sizeof kFinderInfoName)
        return -ERANGE;
    std::memcpy(list, kFinderInfoName, sizeof kFinderInfoName);
    return static_cast<int>(sizeof kFinderInfoName);
}

int CFuseObject::FuseSetxattr(const char* path, const char* name, const char*, size_t, int)
{
    if (path == nullptr || name == nullptr)
        return -EPERM;
    if (std::strcmp(name, kFinderInfoName) != 0)
        return -ENOTSUP;
    return ReadOnly() ? -EROFS : 0;
}

int CFuseObject::FuseChmod(const char* path, mode_t mode)
{
    if (path == nullptr)
        return -EPERM;
    _FIND_FILE_DATA record;
    int found = LookUp(path, record);
    if (found != 0)
        return found;
    if (ReadOnly())
        return -EROFS;
    // No volume keeps an execute bit for a file: it is never shown, so that whoever probes for it
    // (git at a clone) learns the truth, instead of a bit that would be gone after the unmount.
    if (!(record.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        mode &= ~static_cast<mode_t>(0111);
    // The volume keeps whether an entry may be written, as its read-only attribute.
    const bool readOnly = (mode & 0222) == 0;
    IVolume* volume = Volume();
    if (std::strcmp(path, "/") != 0 && volume != nullptr &&
        readOnly != ((record.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0)) {
        EnginePath enginePath;
        int converted = MakeExistingEnginePath(volume, path, enginePath);
        if (converted != 0)
            return converted;
        const unsigned int attributes = readOnly ? record.dwFileAttributes | FILE_ATTRIBUTE_READONLY
                                                 : record.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY;
        CLookupCache::Instance().Clear();
        if (volume->SetFileAttributes(enginePath.get(), attributes))
            record.dwFileAttributes = attributes;
        else if (const int error = EngineError(0))
            return error;
        // A volume that keeps no attributes: the mode lives in the permission table alone.
    }
    // What the volume cannot keep lives in the permission table, for the mount's life.
    struct stat st;
    if (std::strcmp(path, "/") == 0)
        RootStat(&st);
    else
        FinddataToStat(path, record, &st);
    const uint64_t number = static_cast<uint64_t>(st.st_ino);
    if ((st.st_mode & 07777) == (mode & 07777))
        m_s_mapChomd.erase(number);
    else
        m_s_mapChomd[number] = {static_cast<uint16_t>((st.st_mode & S_IFMT) | (mode & 07777)),
                                static_cast<uint16_t>(st.st_mode)};
    return 0;
}

int CFuseObject::FuseChown(const char* path, uid_t uid, gid_t gid)
{
    if (path == nullptr)
        return -EPERM;
    _FIND_FILE_DATA record;
    int found = LookUp(path, record);
    if (found != 0)
        return found;
    // Every entry belongs to the mount's owner, and the volume keeps no owner: giving an entry
    // to that owner changes nothing, any other owner cannot be kept.
    const bool sameUser = uid == static_cast<uid_t>(-1) || uid == m_s_tuid;
    const bool sameGroup = gid == static_cast<gid_t>(-1) || gid == m_s_tgid;
    if (!sameUser || !sameGroup)
        return -EPERM;
    return ReadOnly() ? -EROFS : 0;
}
