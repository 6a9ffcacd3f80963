#pragma once
#include <string>

#include "IStorageDevice.h"
#include "VolumeTypes.h"

// A mounted file-system volume offered in the manner of the Windows file API.
// Handles are opaque and owned by the volume; results are success flags unless noted.
class IVolume {
public:
    virtual ~IVolume() = default;
    virtual int GetVolumeType() const = 0;
    virtual int Mount(IStorageDevice* device) = 0;
    virtual int Umount() = 0;
    virtual int GetFileInfoByHandle(void* file, _FIND_FILE_DATA* record) = 0;
    virtual void* FindFirstFile(unsigned short* pattern, _FIND_FILE_DATA* record) = 0;
    virtual int FindNextFile(void* find, _FIND_FILE_DATA* record) = 0;
    virtual int CloseFindHandle(void* find) = 0;
    virtual void* CreateFile(unsigned short* path, unsigned int attributes, unsigned int disposition,
                             unsigned int access) = 0;
    // Sets the file's size; bytes a growth adds read as zeros, and a volume that can keep holes
    // gives them no space (AllocateFileRange does).
    virtual int Truncate(void* file, long long size) = 0;
    virtual int ReadFile(void* file, void* buffer, int count, int* done) = 0;
    virtual int WriteFile(void* file, void* buffer, int count, int* done) = 0;
    // 0 on success, any other value on failure.
    virtual unsigned int SetFilePointer(void* file, unsigned int* low, int* high, unsigned int method) = 0;
    virtual int GetFileSize(void* file, unsigned int* low, unsigned int* high) = 0;
    virtual int CloseFileHandle(void* file) = 0;
    virtual int RenameFile(unsigned short* path, unsigned short* newName) = 0;
    virtual int MoveFileTo(unsigned short* path, unsigned short* targetDirectory) = 0;
    // Moves the entry at `path` into `targetDirectory` under `newName` in one step, so that a
    // crash in the middle leaves it under its old path or its new one (or both where the volume
    // cannot do better), never under a third. 1 on success, 0 on failure (LastErrno tells why);
    // -1, the default, when the volume has no such step: the caller moves and renames.
    virtual int MoveFileAs(unsigned short* path, unsigned short* targetDirectory, unsigned short* newName)
    {
        (void)path;
        (void)targetDirectory;
        (void)newName;
        return -1;
    }
    virtual int CreateDirectory(unsigned short* path, unsigned int attributes) = 0;
    virtual int RemoveDirectory(unsigned short* path) = 0;
    virtual int DeleteFile(const unsigned short* path) = 0;
    virtual unsigned int GetClusterSize() const = 0;
    virtual unsigned long long GetUsedClusterCount() = 0;
    // Allocation units of the area that holds files and directories (the data area: what
    // GetUsedClusterCount counts in), or 0, the default, when the volume does not tell; callers
    // then take the whole device.
    virtual unsigned long long GetTotalClusterCount() { return 0; }
    // How many files and directories the volume has room for in all, and how many more it can
    // take now (what `df -i` shows); false, the default, when it keeps no count of its own:
    // callers then count its clusters.
    virtual bool GetFileCounts(unsigned long long* total, unsigned long long* free)
    {
        (void)total;
        (void)free;
        return false;
    }
    virtual int GetVolLabel(unsigned short* buffer, unsigned int capacity) = 0;
    virtual int UpdateFileTime(void* file, _FILETIME* access, _FILETIME* write) = 0;
    virtual int CheckDisk() = 0;
    virtual bool IsVolumeDirty() const = 0;
    // Why the mounted volume takes no writes, whatever the mount asks for ("Windows is hibernated
    // on it", kUncleanReason); empty, the default, when it takes them.
    virtual std::string ReadOnlyReason() const { return {}; }
    // The reason of a FAT or exFAT volume found marked dirty: changes on it were cut short (a
    // crash, a kill, a device pulled out), or Windows wants it checked. It takes writes again once
    // a checker has repaired it and taken the mark off. The same words as NTFS's, which the helper
    // daemon reads as a volume that needs a check.
    static constexpr const char* kUncleanReason = "it is marked dirty";
    // Makes what was written through `file` durable: its data, the sizes and times it carries,
    // the allocation state behind them, then the device. A null `file` does this for the whole
    // volume. Nothing is written, and the device is not flushed, when nothing is pending.
    // The default suits a volume that holds nothing back.
    virtual int FlushFileBuffers(void* file)
    {
        (void)file;
        return 1;
    }
    // Writes what is pending for `file` (its data, the sizes and times it carries, the allocation
    // state behind them) to the device without flushing the device: a later
    // FlushFileBuffers(nullptr) makes it durable. The default makes it durable at once.
    virtual int WriteFileBuffers(void* file) { return FlushFileBuffers(file); }
    // FlushFileBuffers(nullptr) in two halves, so that calls on the volume need not wait while the
    // device flushes. BeginVolumeFlush is called like every other call: it writes what is pending
    // for the whole volume and takes what was written so far; EndVolumeFlush must follow on the
    // same thread and may run while other calls on the volume go on: it flushes the device when
    // anything was taken. Each answers whether its half succeeded. The defaults suit a volume
    // whose FlushFileBuffers does both at once.
    virtual int BeginVolumeFlush() { return FlushFileBuffers(nullptr); }
    virtual int EndVolumeFlush() { return 1; }
    // A volume that marks itself dirty on the device before its first change (so that a crash
    // or a power cut in the middle of changes is seen at the next mount): 0 while the mark is
    // off; while it is on, a number that changes with every write, so that a caller sees when
    // the volume has gone idle. 0, the default, for a volume that keeps no such mark.
    virtual unsigned long long DirtyWrites() const { return 0; }
    // Makes everything written durable and takes the dirty mark off the device, durably too;
    // the next change puts it back first. Nothing is done when the mark is off. Answers whether
    // the volume is marked clean now. The default suits a volume that keeps no mark.
    virtual int SettleVolume() { return 1; }
    // Gives the entry at `path` the read-only bit of `attributes` (the one attribute a mode
    // change can carry over to the volume), leaving its other attributes. False, the default,
    // with LastErrno 0 when the volume cannot keep it.
    virtual int SetFileAttributes(unsigned short* path, unsigned int attributes)
    {
        (void)path;
        (void)attributes;
        return 0;
    }
    // Sets the access and modification times of the directory at `path` (the root too), held as
    // the volume holds a file's times; a null time stays as it is. False, the default, with
    // LastErrno 0 when the volume cannot keep them.
    virtual int UpdateDirectoryTime(unsigned short* path, _FILETIME* access, _FILETIME* write)
    {
        (void)path;
        (void)access;
        (void)write;
        return 0;
    }
    // Why the volume's last failed call failed, as an errno: ENOSPC, EEXIST, ENOTEMPTY, ENOENT,
    // ENAMETOOLONG, EROFS, EIO, EINVAL, EFBIG and the like. Read right after the call that
    // failed; it means nothing after one that succeeded. 0, the default, when the volume cannot
    // tell: callers then answer as they would without it.
    virtual int LastErrno() const { return 0; }
    // Fills `record` for the root directory itself (its attributes and times), where the volume
    // keeps them; false, the default, when it keeps none (FAT and exFAT roots have no entry).
    virtual int GetRootFileInfo(_FIND_FILE_DATA* record)
    {
        (void)record;
        return 0;
    }
    // The reparse data of the entry at `path` (tag, length, reserved, then the tag's own data),
    // at most `capacity` bytes into `buffer`, its whole length in `length`; false, the default,
    // when the entry has none or the volume keeps none.
    virtual int ReadReparseData(unsigned short* path, void* buffer, unsigned int capacity, unsigned int* length)
    {
        (void)path;
        (void)buffer;
        (void)capacity;
        (void)length;
        return 0;
    }
    // Makes every byte of [offset, offset + length) of the open file take space on the volume (a
    // later write there cannot fail for want of it), growing the file when the range passes its
    // end. The default grows it with Truncate, which allocates on a volume without holes.
    virtual int AllocateFileRange(void* file, long long offset, long long length)
    {
        unsigned int low = 0, high = 0;
        if (offset < 0 || length <= 0 || !GetFileSize(file, &low, &high))
            return 0;
        const long long size = static_cast<long long>((static_cast<unsigned long long>(high) << 32) | low);
        return offset + length <= size || Truncate(file, offset + length);
    }
};

// Engine factories: the mounted adapter, or null when the volume is not of the engine's kind.
IVolume* OpenNtfsVolume(IStorageDevice* device);
IVolume* OpenFATVolume(IStorageDevice* device);
IVolume* OpenEXFATVolume(IStorageDevice* device);
