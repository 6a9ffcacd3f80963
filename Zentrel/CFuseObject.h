#pragma once
#define FUSE_USE_VERSION 26
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "CBackgroundFlush.h"
#include "ForeignLink.h"
#include "IStorageDevice.h"
#include "IVolume.h"

class CFuseFileObject;
struct EnginePath;

// The mode a file shows after chmod, kept in memory for the life of the mount.
struct _CHANGED_FILE_INFORMATION {
    uint16_t mode;         // the mode last set through chmod or create, type bits included
    uint16_t originalMode; // the mode derived from the engine when the record was made
};

// The FUSE bridge singleton. The mount and check sequences (MountSequence.cpp) fill the device and
// volume; the operations table and everything the operations need live in the bridge's files.
class CFuseObject {
public:
    static CFuseObject& Instance();

    // Mount and check sequences; they answer the process's exit status.
    int MountVolume(const char* device, const char* mountPoint, const char* volumeName, const char* password,
                    signed char readOnly);
    int FuseLoop(const char* mountPoint, const char* volumeName, const char* typeName, signed char readOnly);
    int CheckVolume(const char* device, const char* password);
    void SetArguments(int argc, char** argv)
    {
        m_argc = argc;
        m_argv = argv;
    }

    // Served by the bridge.
    const fuse_operations* Operations() const { return &m_operations; }
    void FlushOpenFiles();          // flushes every file object still in the open-file table
    void SetOpenFileCache(bool on); // the open-file table's write cache
    // A read-only mount opens files for reading only and refuses every change.
    void SetReadOnly(bool on);
    bool IsReadOnly() const { return m_readOnly; }

    IVolume* GetVolume() const { return m_volume; }
    // Also notes the mount time, which the root shows when the volume keeps no times for it.
    void SetVolume(IVolume* volume);
    IStorageDevice* GetDevice() const { return m_device; }
    // The flush that makes closed files durable within a second; every operation holds its lock.
    CBackgroundFlush& CloseFlush() { return m_closeFlush; }

    static long long m_s_totalSectors;
    static int m_s_sectorSize;
    // Owner of every entry.
    static uid_t m_s_tuid;
    static gid_t m_s_tgid;
    // Permission records keyed by the file's number (its st_ino), so that a record follows the
    // file through renames whatever the spelling of its name, and goes when the file goes.
    static std::map<uint64_t, _CHANGED_FILE_INFORMATION> m_s_mapChomd;
    // The root's number when the volume keeps no record of its own for the root (FAT, exFAT).
    static constexpr uint64_t kRootNumber = 1;
    // Where the volume is mounted (absolute), for the links that point into it.
    void SetMountPoint(const std::string& path) { m_mountPoint = path; }

    // The owner ids: SUDO_UID/SUDO_GID, else the login name's account, else 0 and 0.
    static void ResolveOwner(const char* loginName, const char* sudoUid, const char* sudoGid, uid_t& uid,
                             gid_t& gid);

    // The permission bits an entry of `type` shows until chmod changes them: the owner's
    // alone, without write bits when the volume marks the entry read-only.
    static mode_t DefaultPermissions(mode_t type, bool readOnly);
    // Stat of an entry from its find record; `path` is read only for a file that may be a link.
    static void FinddataToStat(const char* path, const _FIND_FILE_DATA& record, struct stat* st);
    // The find record of a path: from its open file object when there is one, else a lookup.
    static bool GetFinddata(const char* path, _FIND_FILE_DATA* record);

    // The FUSE operations.
    static int FuseGetattr(const char* path, struct stat* st);
    static int FuseFgetattr(const char* path, struct stat* st, fuse_file_info* info);
    static int FuseAccess(const char* path, int mask);
    static int FuseReadlink(const char* path, char* buffer, size_t size);
    static int FuseMkdir(const char* path, mode_t mode);
    static int FuseMknod(const char* path, mode_t mode, dev_t device);
    static int FuseUnlink(const char* path);
    static int FuseRmdir(const char* path);
    static int FuseSymlink(const char* target, const char* path);
    static int FuseRename(const char* from, const char* to);
    static int FuseChmod(const char* path, mode_t mode);
    static int FuseChown(const char* path, uid_t uid, gid_t gid);
    static int FuseTruncate(const char* path, off_t size);
    static int FuseOpen(const char* path, fuse_file_info* info);
    static int FuseCreate(const char* path, mode_t mode, fuse_file_info* info);
    static int FuseRead(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* info);
    static int FuseWrite(const char* path, const char* data, size_t size, off_t offset, fuse_file_info* info);
    static int FuseStatfs(const char* path, struct statvfs* st);
    static int FuseFlush(const char* path, fuse_file_info* info);
    static int FuseRelease(const char* path, fuse_file_info* info);
    static int FuseFsync(const char* path, int datasync, fuse_file_info* info);
    static int FuseFsyncdir(const char* path, int datasync, fuse_file_info* info);
    static int FuseSetxattr(const char* path, const char* name, const char* value, size_t size, int flags);
    static int FuseGetxattr(const char* path, const char* name, char* value, size_t size);
    static int FuseListxattr(const char* path, char* list, size_t size);
    static int FuseOpendir(const char* path, fuse_file_info* info);
    static int FuseReaddir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t offset,
                           fuse_file_info* info);
    static int FuseReleasedir(const char* path, fuse_file_info* info);
    static void FuseDestroy(void* data);
    static int FuseFtruncate(const char* path, off_t size, fuse_file_info* info);
    static int FuseUtimens(const char* path, const struct timespec times[2]);
    static int FuseFallocate(const char* path, int mode, off_t offset, off_t length, fuse_file_info* info);

private:
    CFuseObject();
    CFuseObject(const CFuseObject&) = delete;
    CFuseObject& operator=(const CFuseObject&) = delete;

    // The mount sequence once the mount point is settled.
    int MountPrepared(const char* device, const char* mountPoint, const char* volumeName, const char* password,
                      signed char readOnly);

    // Helpers shared by the operations.
    static IVolume* Volume() { return Instance().m_volume; }
    static bool ReadOnly() { return Instance().m_readOnly; }
    // 0 with the record, -ENOENT, or the path's conversion error; the root is a directory.
    static int LookUp(const char* path, _FIND_FILE_DATA& record);
    // As LookUp, always from the directory entry (with its stored name), never from an open file.
    static int LookUpEntry(const char* path, _FIND_FILE_DATA& record);
    // 0 with the engine path of a path that a change may name, -EPERM without a path or volume,
    // -EROFS on a read-only mount, or the path's conversion error.
    static int ChangeablePath(const char* path, EnginePath& enginePath);
    // The file object of an existing file, taken from the open-file table (the caller detaches it):
    // 0, the lookup's error, -EISDIR for a directory, or -EPERM when it does not open.
    static int TakeExistingFile(const char* path, CFuseFileObject*& object);
    // utimens of a directory (`now` stands for UTIME_NOW): 0, the path's conversion error, or
    // why the volume refused.
    static int UpdateDirectoryTime(const char* path, const struct timespec times[2], const timespec& now);
    // Whether the entry may be a symbolic link: a link file's size, a system file the size of an
    // Interix link, a reparse point of a link. Only its content tells for sure.
    static bool MayBeLink(const _FIND_FILE_DATA& record);
    // 0 with the target of the link at `path` (`record` its find record); -EINVAL when the entry
    // is no link, or why it could not be read.
    static int ReadLinkTarget(const char* path, const _FIND_FILE_DATA& record, std::string& target);
    // The root's stat before chmod, answered without the engine.
    static void RootStat(struct stat* st);
    // The root's number (the volume's own, else kRootNumber) and its access, modification and
    // change times.
    static void RootTimes(struct stat* st);
    // The number of the directory at `path` (the root's for "/"), or 0 when it cannot be had.
    static uint64_t DirectoryNumber(const char* path);
    // `path` is about to go: the number of its file when a permission record is kept for it and
    // `path` is the file's last name, else 0 (nothing to forget: the record stays with the file
    // while any name of it does).
    static uint64_t NumberToForget(const char* path);
    // Whether the entry is the last name of its file (a volume that counts no links has one).
    static bool IsLastName(const _FIND_FILE_DATA& record);
    // The first bytes of a file, at most `capacity`; false when it does not open.
    static bool ReadFileHead(const char* path, char* buffer, size_t capacity, size_t& length);
    // The target of a link that a reparse point names, as a path of this system: a place on this
    // volume is reached through the mount point, another drive through the mount point's
    // ".NTFS-3G" folder, as ntfs-3g shows them.
    static std::string ReparseLinkText(const char* path, const ForeignLink::ReparseTarget& target);
    // The names of the entries that `components` (taken one by one from `directory`, "." and ".."
    // kept) reach, in their stored form, into `out`; from the first one not found on, as given.
    // True when every one was found.
    static bool StoredNames(std::string directory, const std::vector<std::string>& components,
                            std::vector<std::string>& out);
    // Why the engine call that just failed failed, as a negative errno (the volume's LastErrno),
    // or `otherwise` when the volume cannot tell.
    static int EngineError(int otherwise);
    // The volume's cluster size (4,096 when it answers 0) and its data area in clusters: the
    // volume's own count, else the device's size in clusters.
    static unsigned long long ClusterBytes(IVolume* volume);
    static unsigned long long TotalClusters(IVolume* volume);
    // For a volume that cannot tell why a change failed: the free space is the only hint.
    static long long FreeBytes();
    // -ENOSPC when growing by `growth` bytes cannot fit, else `otherwise`.
    static int SpaceError(long long growth, int otherwise);
    // Sets a file's size: 0, or why the engine refused (for a volume that cannot tell: -ENOSPC
    // when growing does not fit, else -EPERM).
    static int Resize(CFuseFileObject* object, long long size);
    // 0 with `empty` set, or an error when the directory cannot be listed.
    static int ListsEmpty(const char* directory, bool& empty);
    static bool SameEntry(const char* from, const _FIND_FILE_DATA& fromRecord, const char* to,
                          const _FIND_FILE_DATA& toRecord, int depth);
    // The engine form of a bare name into `out` (kEngineNameMaxUnits + 1 units); 0 or the conversion's error.
    static int EngineName(const std::string& name, unsigned short* out);
    // A path in `directory` that names nothing, under which a replaced entry waits until the
    // rename over it has happened; never `avoid`. 0, or the lookup's or conversion's error.
    static int FreeAsideName(const std::string& directory, const std::string& avoid, std::string& path);
    // Open-file entries follow renames and deletions; the file `number` names (0: none) has
    // gone, and its permission record with it.
    static void MovePath(const char* from, const char* to);
    static void ForgetPath(const char* path, uint64_t number = 0);

    CBackgroundFlush m_closeFlush;
    char m_devicePath[128] = {};
    fuse_operations m_operations{};
    IStorageDevice* m_device = nullptr;
    IVolume* m_volume = nullptr;
    int m_argc = 0;
    char** m_argv = nullptr;
    bool m_readOnly = false;
    long long m_mountTime = 0;  // Unix seconds
    std::string m_mountPoint;
};
