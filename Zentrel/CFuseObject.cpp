/*
 * Registers the FUSE operations and gives them their common ground: file records, link targets,
 * permissions, owner, free space and error codes. Every operation but destroy is entered through
 * Serialized, which holds one engine lock for the whole call. A record comes from the open file
 * object when there is one, else from the volume, and FinddataToStat turns it into what stat
 * shows. Links are found in two steps, a cheap test of the record by MayBeLink and then a read of
 * the content by ReadLinkTarget. SetVolume has to come before work on files, as the lookups fail
 * without a volume.
 */
#include "CFuseObject.h"

#include "BridgePath.h"
#include "CFuseFileManager.h"
#include "CLookupCache.h"
#include "CharConverter.h"
#include "CSymbolLinkPraser.h"
#include "EnginePath.h"
#include "SymbolLinkFormat.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

long long CFuseObject::m_s_totalSectors = 0;
int CFuseObject::m_s_sectorSize = 0;
uid_t CFuseObject::m_s_tuid = 0;
gid_t CFuseObject::m_s_tgid = 0;
// Keyed by file id and not by path, so a rename needs no change here and all names of one file
// share a record.
std::map<uint64_t, _CHANGED_FILE_INFORMATION> CFuseObject::m_s_mapChomd;

// The object is built at the first call, which is also when the owner is worked out and the
// operation table filled.
CFuseObject& CFuseObject::Instance()
{
    static CFuseObject object;
    return object;
}

namespace {
// Each operation holds the engine lock, so that the background flush of closed files never meets
// one on the volume; after it, a volume it changed is settled once it goes idle.
template <auto Op>
struct Serialized;
// Splits the function type into result and arguments, so that Call gets the very signature its
// slot in fuse_operations needs.
template <typename R, typename... A, R (*Op)(A...)>
struct Serialized<Op> {
    static R Call(A... arguments)
    {
        CFuseObject& bridge = CFuseObject::Instance();
        // The mutex is not recursive: an operation must call another one's function directly, not
        // through its Call, or it would wait for itself.
        std::lock_guard<std::mutex> hold(bridge.CloseFlush().EngineLock());
        R result = Op(arguments...);
        // Still under the lock, and run after every operation, including those that only read.
        bridge.CloseFlush().Wrote(bridge.GetVolume());
        return result;
    }
};

// Accepts plain decimal digits only. The first character is tested because strtoul would skip
// blanks and take a sign, turning "-1" into a huge number; "12a" fails at the end test. The top
// value 0xFFFFFFFF is refused since, as an id, it is -1, which chown reads as "leave unchanged".
bool ParseId(const char* text, unsigned long& value)
{
    if (text == nullptr || *text < '0' || *text > '9')
        return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoul(text, &end, 10);
    return errno == 0 && *end == '\0' && value <= 0xFFFFFFFEul;
}
} // namespace

void CFuseObject::ResolveOwner(const char* loginName, const char* sudoUid, const char* sudoGid, uid_t& uid,
                               gid_t& gid)
{
    uid = 0;
    gid = 0;
    // The user the mount is made for, as sudo or the helper daemon names them: the mount is
    // private to that user, whoever's login the starting process inherited.
    unsigned long u = 0;
    unsigned long g = 0;
    // The two ids count only as a pair; if either fails to parse, both are ignored and the login
    // name decides. Without a known account the owner stays 0:0.
    if (ParseId(sudoUid, u) && ParseId(sudoGid, g)) {
        uid = static_cast<uid_t>(u);
        gid = static_cast<gid_t>(g);
        return;
    }
    if (loginName != nullptr) {
        if (const passwd* account = getpwnam(loginName)) {
            uid = account->pw_uid;
            gid = account->pw_gid;
        }
    }
}

CFuseObject::CFuseObject()
{
    ResolveOwner(getlogin(), getenv("SUDO_UID"), getenv("SUDO_GID"), m_s_tuid, m_s_tgid);

    fuse_operations& ops = m_operations;
    ops.getattr = Serialized<FuseGetattr>::Call;
    ops.readlink = Serialized<FuseReadlink>::Call;
    ops.mkdir = Serialized<FuseMkdir>::Call;
    ops.mknod = Serialized<FuseMknod>::Call;
    ops.unlink = Serialized<FuseUnlink>::Call;
    ops.rmdir = Serialized<FuseRmdir>::Call;
    ops.symlink = Serialized<FuseSymlink>::Call;
    ops.rename = Serialized<FuseRename>::Call;
    ops.chmod = Serialized<FuseChmod>::Call;
    ops.chown = Serialized<FuseChown>::Call;
    ops.truncate = Serialized<FuseTruncate>::Call;
    ops.open = Serialized<FuseOpen>::Call;
    ops.read = Serialized<FuseRead>::Call;
    ops.write = Serialized<FuseWrite>::Call;
    ops.statfs = Serialized<FuseStatfs>::Call;
    ops.flush = Serialized<FuseFlush>::Call;
    ops.release = Serialized<FuseRelease>::Call;
    ops.fsync = Serialized<FuseFsync>::Call;
    ops.fsyncdir = Serialized<FuseFsyncdir>::Call;
    ops.setxattr = Serialized<FuseSetxattr>::Call;
    ops.getxattr = Serialized<FuseGetxattr>::Call;
    ops.listxattr = Serialized<FuseListxattr>::Call;
    ops.opendir = Serialized<FuseOpendir>::Call;
    ops.readdir = Serialized<FuseReaddir>::Call;
    ops.releasedir = Serialized<FuseReleasedir>::Call;
    // destroy returns void, which the stored result in Serialized cannot hold, so it is registered
    // bare and entered without the engine lock.
    ops.destroy = FuseDestroy;
    ops.access = Serialized<FuseAccess>::Call;
    ops.create = Serialized<FuseCreate>::Call;
    ops.ftruncate = Serialized<FuseFtruncate>::Call;
    ops.fgetattr = Serialized<FuseFgetattr>::Call;
    ops.utimens = Serialized<FuseUtimens>::Call;
    ops.fallocate = Serialized<FuseFallocate>::Call;
    // utimens sees UTIME_NOW and UTIME_OMIT itself.
    ops.flag_utime_omit_ok = 1;
}

void CFuseObject::SetVolume(IVolume* volume)
{
    m_volume = volume;
    m_mountTime = static_cast<long long>(time(nullptr));
    // Remembered lookups belong to the volume set before and must not answer for this one.
    CLookupCache::Instance().Clear();
}

void CFuseObject::FlushOpenFiles() { CFuseFileManager::Instance().FlushAll(); }

void CFuseObject::SetOpenFileCache(bool on) { CFuseFileManager::Instance().useCache = on; }

void CFuseObject::SetReadOnly(bool on)
{
    m_readOnly = on;
    // The table needs its own copy of the flag, because it decides there whether an open may
    // create a file and ask for write access.
    CFuseFileManager::Instance().readOnly = on;
}

mode_t CFuseObject::DefaultPermissions(mode_t type, bool readOnly)
{
    // The mount is private to its owner (root keeps access by its own right); a link's own
    // mode is never looked at, so it shows as links do on Linux.
    if (type == S_IFLNK)
        return 0777;
    const mode_t bits = type == S_IFDIR ? 0700 : 0600;
    // Clears the write bits: 0700 becomes 0500 and 0600 becomes 0400.
    return readOnly ? bits & ~0222 : bits;
}

// A null `path` is allowed; a link then shows as the plain file or folder that stores it, as its
// target cannot be read.
void CFuseObject::FinddataToStat(const char* path, const _FIND_FILE_DATA& record, struct stat* st)
{
    std::memset(st, 0, sizeof *st);
    const bool directory = (record.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const long long size =
        directory ? 0 : static_cast<long long>((static_cast<uint64_t>(record.nFileSizeHigh) << 32) | record.nFileSizeLow);
    mode_t type = directory ? S_IFDIR : S_IFREG;
    // A link shows its target's length, as links do; its blocks are those its file takes.
    long long shownSize = size;
    if (path != nullptr && MayBeLink(record)) {
        std::string target;
        // MayBeLink can be wrong about an ordinary file of the right size. A failed read here just
        // leaves the type and size as they were.
        if (ReadLinkTarget(path, record, target) == 0) {
            type = S_IFLNK;
            shownSize = static_cast<long long>(target.size());
        }
    }
    st->st_mode = type | DefaultPermissions(type, (record.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0);
    // Every name of a file is a link to it; a folder has one name.
    const bool counted = (record.dwExtraFields & FIND_DATA_LINKS) && record.nNumberOfLinks > 0;
    st->st_nlink = type == S_IFDIR ? 2 : counted ? record.nNumberOfLinks : 1;
    st->st_ino = static_cast<ino_t>(record.FileId);
    st->st_uid = m_s_tuid;
    st->st_gid = m_s_tgid;
    st->st_size = shownSize;
    st->st_blksize = 0x20000;
    // Holes take no space, and tools that copy files look at this to find them.
    const long long held = (record.dwExtraFields & FIND_DATA_ALLOCATION) ? static_cast<long long>(record.AllocatedBytes)
                                                                         : size;
    // Blocks are units of 512 bytes, rounded up: 1000 bytes held make 2 blocks, and 0 bytes make
    // 0.
    st->st_blocks = directory ? 0 : (held + 511) / 512;
    st->st_atim = FileTimeToTimespec(record.ftLastAccessTime);
    st->st_mtim = FileTimeToTimespec(record.ftLastWriteTime);
    // The time the entry itself last changed where the volume keeps it, else its content's.
    st->st_ctim = (record.dwExtraFields & FIND_DATA_CHANGE_TIME) ? FileTimeToTimespec(record.ftChangeTime) : st->st_mtim;
}

// Asks the open object first, since it knows of sizes and times that are still buffered. If there
// is none, or it fails, the volume's entry answers instead.
bool CFuseObject::GetFinddata(const char* path, _FIND_FILE_DATA* record)
{
    IVolume* volume = Volume();
    if (path == nullptr || record == nullptr || volume == nullptr)
        return false;
    CFuseFileManager& table = CFuseFileManager::Instance();
    if (CFuseFileObject* object = table.FindFileObject(path)) {
        std::memset(record, 0, sizeof *record);
        bool ok = object->GetFileInfo(record);
        // Gives back the lookup's reference without a flush, so that a mere stat does not force
        // buffered bytes out.
        table.DettachFileObject(object, false);
        if (ok)
            return true;
    }
    EnginePath enginePath;
    if (MakeExistingEnginePath(volume, path, enginePath) != 0)
        return false;
    return FindEngineEntry(volume, enginePath.get(), record);
}

int CFuseObject::LookUp(const char* path, _FIND_FILE_DATA& record)
{
    if (path == nullptr)
        return -EINVAL;
    // The root is answered from here, with a made-up record that has only the directory attribute
    // set; this works even without a volume.
    if (std::strcmp(path, "/") == 0) {
        std::memset(&record, 0, sizeof record);
        record.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
        return 0;
    }
    // The converted path is not used further. The conversion is done for its error code, because
    // GetFinddata answers only yes or no and its failure becomes -ENOENT.
    EnginePath check;
    int converted = MakeEnginePath(path, check);
    if (converted != 0)
        return converted;
    return GetFinddata(path, &record) ? 0 : -ENOENT;
}

// Goes to the volume's entry and past the open file objects, so buffered sizes and times do not
// show. StoredNames relies on the name in this record, and NumberToForget on its id and link
// count. Unlike LookUp, it wants a volume even for the root.
int CFuseObject::LookUpEntry(const char* path, _FIND_FILE_DATA& record)
{
    IVolume* volume = Volume();
    if (path == nullptr || volume == nullptr)
        return -EINVAL;
    std::memset(&record, 0, sizeof record);
    if (std::strcmp(path, "/") == 0) {
        record.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
        return 0;
    }
    EnginePath enginePath;
    int converted = MakeExistingEnginePath(volume, path, enginePath);
    if (converted != 0)
        return converted;
    return FindEngineEntry(volume, enginePath.get(), &record) ? 0 : -ENOENT;
}

// Reads up to `capacity` bytes from the start of a file. An open file is read through its shared
// object, so buffered bytes are included; otherwise a private handle is opened that closes itself
// on return. An empty file answers true with a length of 0.
bool CFuseObject::ReadFileHead(const char* path, char* buffer, size_t capacity, size_t& length)
{
    length = 0;
    IVolume* volume = Volume();
    if (volume == nullptr)
        return false;
    CFuseFileManager& table = CFuseFileManager::Instance();
    CFuseFileObject* shared = table.FindFileObject(path);
    std::unique_ptr<CFuseFileObject> own;
    CFuseFileObject* object = shared;
    if (object == nullptr) {
        EnginePath enginePath;
        if (MakeExistingEnginePath(volume, path, enginePath) != 0)
            return false;
        // Reading needs no write access, and a read-only mount must not ask for it.
        void* handle = volume->CreateFile(enginePath.get(), FILE_ATTRIBUTE_NORMAL, OPEN_EXISTING, ACCESS_READ | 8);
        if (handle == nullptr)
            return false;
        own = std::make_unique<CFuseFileObject>(volume, handle);
        object = own.get();
    }
    bool ok = false;
    const long long size = object->GetFileSize();
    if (size >= 0) {
        // The smaller of file size and capacity, so the read stays inside the caller's buffer.
        const int want = static_cast<int>(std::min<long long>(size, static_cast<long long>(capacity)));
        long got = want > 0 ? object->ReadFile(0, buffer, want) : 0;
        if (got >= 0) {
            length = static_cast<size_t>(got);
            ok = true;
        }
    }
    // Only the shared object goes back to the table; the private one was never entered there.
    if (shared != nullptr)
        table.DettachFileObject(shared, false);
    return ok;
}

// Judges by the record alone, without opening the file, so it stays cheap for each entry of a
// listing. A yes means only that the content is worth reading. Folders qualify by reparse tag
// alone, files also by their size.
bool CFuseObject::MayBeLink(const _FIND_FILE_DATA& record)
{
    if ((record.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
        (record.dwReparseTag == IO_REPARSE_TAG_SYMLINK || record.dwReparseTag == IO_REPARSE_TAG_MOUNT_POINT))
        return true;
    if (record.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return false;
    const long long size = static_cast<long long>((static_cast<uint64_t>(record.nFileSizeHigh) << 32) | record.nFileSizeLow);
    return size == static_cast<long long>(SymbolLinkFormat::kFileSize) ||
           ((record.dwFileAttributes & FILE_ATTRIBUTE_SYSTEM) && ForeignLink::InterixSizeFits(size));
}

// Answers 0 with the target, -EINVAL for something that turns out to be no link, or another
// negative errno when the path or the data cannot be had. Reparse points carry the target in their
// reparse data, the other two forms in the file content.
int CFuseObject::ReadLinkTarget(const char* path, const _FIND_FILE_DATA& record, std::string& target)
{
    IVolume* volume = Volume();
    if (path == nullptr || volume == nullptr || !MayBeLink(record))
        return -EINVAL;
    if ((record.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
        (record.dwReparseTag == IO_REPARSE_TAG_SYMLINK || record.dwReparseTag == IO_REPARSE_TAG_MOUNT_POINT)) {
        EnginePath enginePath;
        if (int converted = MakeExistingEnginePath(volume, path, enginePath))
            return converted;
        std::vector<uint8_t> data(ForeignLink::kMaxReparseData);
        unsigned int length = 0;
        if (!volume->ReadReparseData(enginePath.get(), data.data(), static_cast<unsigned int>(data.size()), &length))
            return EngineError(-EIO);
        ForeignLink::ReparseTarget parsed;
        // The length reported by the engine is capped at the buffer's size before parsing.
        if (!ForeignLink::ParseReparse(data.data(), std::min<size_t>(length, data.size()), parsed))
            return -EINVAL;
        target = ReparseLinkText(path, parsed);
        return 0;
    }
    // Big enough for the larger of the two content formats, so one read serves both tests.
    std::vector<char> content(std::max(SymbolLinkFormat::kFileSize, ForeignLink::kInterixMaxSize));
    size_t length = 0;
    if (!ReadFileHead(path, content.data(), content.size(), length))
        return -EIO;
    if (length == SymbolLinkFormat::kFileSize) {
        CSymbolLinkPraser link(content.data(), length);
        if (link.IsLink()) {
            target.assign(content.data() + SymbolLinkFormat::kTargetOffset, static_cast<size_t>(link.TargetLength()));
            return 0;
        }
    }
    // The same system attribute that MayBeLink asks for; without it, matching content stays an
    // ordinary file.
    if ((record.dwFileAttributes & FILE_ATTRIBUTE_SYSTEM) &&
        ForeignLink::ParseInterix(reinterpret_cast<const uint8_t*>(content.data()), length, target))
        return 0;
    return -EINVAL;
}

// Walks the components down from `directory` and replaces each name with the spelling stored on
// the volume. After the first name that is not found, the rest are copied as given and the answer
// is false, so `out` still has one item per component. If USERS is found as Users and Bob is
// missing below it, `out` is Users, Bob.
bool CFuseObject::StoredNames(std::string directory, const std::vector<std::string>& components,
                              std::vector<std::string>& out)
{
    out.clear();
    bool found = true;
    for (const std::string& name : components) {
        if (!found || name.empty() || name == ".") {
            out.push_back(name);
            continue;
        }
        if (name == "..") {
            out.push_back(name);
            // Above the root nothing is this volume's.
            if (directory == "/")
                found = false;
            else
                directory = BridgePath::ParentOf(directory);
            continue;
        }
        _FIND_FILE_DATA record;
        char stored[1023];
        const std::string path = BridgePath::Join(directory, name);
        if (LookUpEntry(path.c_str(), record) != 0 || UTF16ToUTF8(record.cFileName, stored, sizeof stored) <= 0) {
            found = false;
            out.push_back(name);
            continue;
        }
        out.emplace_back(stored);
        // Descends by the stored name, so the next lookup starts from the real folder.
        directory = BridgePath::Join(directory, stored);
    }
    return found;
}

std::string CFuseObject::ReparseLinkText(const char* path, const ForeignLink::ReparseTarget& target)
{
    using Kind = ForeignLink::ReparseTarget::Kind;
    auto join = [](const std::vector<std::string>& parts) {
        std::string text;
        for (size_t i = 0; i < parts.size(); ++i)
            text += (i ? "/" : "") + parts[i];
        return text;
    };
    const std::string& mount = Instance().m_mountPoint;
    std::vector<std::string> stored;
    switch (target.kind) {
    case Kind::Relative:
        // Whether every name was found does not matter here: unknown parts keep their spelling,
        // and the link stays relative.
        StoredNames(BridgePath::ParentOf(path), target.components, stored);
        return join(stored);
    // StoredNames must run first in the test below, because it also fills `stored` for a rooted
    // target. With the mount at /mnt/v and components a and b, a hit gives /mnt/v/a/b. A drive
    // path that is not found here goes under /mnt/v/.NTFS-3G/ with its root name and its original
    // spelling.
    case Kind::Drive:
    case Kind::Rooted:
        // A path that this volume holds is taken to be on it, whatever drive Windows gave it.
        if (StoredNames("/", target.components, stored) || target.kind == Kind::Rooted)
            return stored.empty() ? mount : mount + "/" + join(stored);
        return mount + "/.NTFS-3G/" + target.root + (target.components.empty() ? "" : "/" + join(target.components));
    case Kind::Volume:
        return mount + "/.NTFS-3G/" + target.root + (target.components.empty() ? "" : "/" + join(target.components));
    case Kind::Other:
        break;
    }
    return target.text;
}

// To be called right after the engine call that failed. With no volume, or no error recorded,
// `otherwise` is the answer.
int CFuseObject::EngineError(int otherwise)
{
    IVolume* volume = Volume();
    const int error = volume != nullptr ? volume->LastErrno() : 0;
    return error > 0 ? -error : otherwise;
}

unsigned long long CFuseObject::ClusterBytes(IVolume* volume)
{
    const unsigned long long cluster = volume->GetClusterSize();
    // A volume that reports 0 is taken to have 4096-byte clusters, which also keeps the division
    // in TotalClusters from dividing by zero.
    return cluster == 0 ? 4096 : cluster;
}

unsigned long long CFuseObject::TotalClusters(IVolume* volume)
{
    // The reserved sectors, the FATs and whatever else lies outside the data area hold no file.
    if (const unsigned long long clusters = volume->GetTotalClusterCount())
        return clusters;
    // Used when the engine gives no count: 8388608 sectors of 512 bytes at 4096 bytes a cluster
    // make 1048576 clusters.
    return static_cast<unsigned long long>(m_s_sectorSize) * static_cast<unsigned long long>(m_s_totalSectors) /
           ClusterBytes(volume);
}

long long CFuseObject::FreeBytes()
{
    IVolume* volume = Volume();
    if (volume == nullptr)
        return 0;
    const unsigned long long total = TotalClusters(volume);
    const unsigned long long used = volume->GetUsedClusterCount();
    // The subtraction is unsigned, so a used count at or above the total must answer 0 and not
    // wrap around. With 1000 clusters, 900 of them used, 4096 bytes each, 409600 bytes are free.
    return used >= total ? 0 : static_cast<long long>((total - used) * ClusterBytes(volume));
}

// Explains a failed operation afterwards by comparing its growth with the free space. A growth of
// 8192 with 4096 free answers -ENOSPC; without growth the other error stands.
int CFuseObject::SpaceError(long long growth, int otherwise)
{
    return growth > 0 && FreeBytes() < growth ? -ENOSPC : otherwise;
}

void CFuseObject::MovePath(const char* from, const char* to) { CFuseFileManager::Instance().RenameTo(from, to); }

// A `number` of 0 means that the record in m_s_mapChomd has to stay, as when the file still has
// other names. Only the open-file entries are then cut loose.
void CFuseObject::ForgetPath(const char* path, uint64_t number)
{
    CFuseFileManager::Instance().ForgetPath(path);
    if (number != 0)
        m_s_mapChomd.erase(number);
}

// When the volume gives no link count, the file is taken to have a single name.
bool CFuseObject::IsLastName(const _FIND_FILE_DATA& record)
{
    return !(record.dwExtraFields & FIND_DATA_LINKS) || record.nNumberOfLinks <= 1;
}

// Has to run while the entry still exists, since it finds the id by path; the result is meant for
// ForgetPath. For a file with two names it answers 0, so the record survives for the other name,
// and once a single name is left it answers the id.
uint64_t CFuseObject::NumberToForget(const char* path)
{
    // Most mounts keep no record: a delete then costs no lookup.
    if (m_s_mapChomd.empty() || path == nullptr)
        return 0;
    _FIND_FILE_DATA record;
    if (LookUpEntry(path, record) != 0 || m_s_mapChomd.count(record.FileId) == 0 || !IsLastName(record))
        return 0;
    return record.FileId;
}
