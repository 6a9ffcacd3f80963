#pragma once
// A mounted FAT16/FAT32 volume: boot sector, FAT, open file objects, and every path operation.
// Paths are UTF-8, absolute, with "/" between components.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "DeviceSync.h"
#include "DirectoryEntry.h"
#include "FATBoot.h"
#include "FATTable.h"
#include "IStorageDevice.h"
#include "VolumeTypes.h"

class CFATDirectory;
class CFATFileObject;
class CFileFinder;

class CFATVolume {
public:
    CFATVolume() = default;
    ~CFATVolume();
    CFATVolume(const CFATVolume&) = delete;
    CFATVolume& operator=(const CFATVolume&) = delete;

    bool MountVolume(IStorageDevice* device);
    // Writes back open files, settles the volume (Settle) and drops the FAT.
    bool UnMountVolume();
    bool IsMounted() const { return m_table != nullptr; }
    // Why the volume takes no writes, or empty: a volume found marked dirty (its clean-shutdown
    // bit off: a crash, a kill or a pulled device cut changes short, or Windows wants it checked)
    // is served read-only until a checker has looked at it, so that nothing written later can
    // meet what the cut left (two names on one cluster chain, a chain into a free cluster).
    const std::string& ReadOnlyReason() const { return m_readOnlyReason; }
    // 0 while the volume is marked clean on the device; else a count that grows with every write.
    unsigned long long DirtyWrites() const { return m_markedDirty ? m_writes : 0; }
    // Once everything written is durable, takes the dirty mark off (with the exact free count
    // in FSInfo), durably; the next change marks the volume dirty again first. A write that
    // failed since the mark went on keeps it on. True when the volume is marked clean now.
    bool Settle();
    const CFATBoot& Boot() const { return m_boot; }
    IFATTable* Table() const { return m_table; }
    bool ReadSectors(void* buffer, uint64_t first, uint64_t count);
    // Every write of the engine goes through here: it stays inside the volume and marks the
    // volume changed first.
    bool WriteSectors(const void* buffer, uint64_t first, uint64_t count);
    // Flushes the device when anything was written since its last flush (FATSync.cpp).
    bool SyncDevice();
    // SyncDevice in two halves: the second may run while other calls on the volume go on.
    void BeginSync() { m_sync.BeginFlush(); }
    bool EndSync() { return m_sync.EndFlush(m_device); }

    CFileFinder* FindFirstFile(const std::string& path, bool listing, _FIND_FILE_DATA* record);
    bool FindNextFile(CFileFinder* finder, _FIND_FILE_DATA* record);
    CFATFileObject* CreateFile(const std::string& path, unsigned int disposition);
    void CloseFile(CFATFileObject* file);
    bool RenameFile(const std::string& path, const std::string& newName);
    // Into `targetDirectory`, under `newName` when one is given (in one step: a crash leaves the
    // old name, the new one or both, never a third).
    bool MoveFileTo(const std::string& path, const std::string& targetDirectory, const std::string& newName = {});
    bool CreateDirectory(const std::string& path);
    bool RemoveDirectory(const std::string& path);
    bool DeleteFile(const std::string& path);
    // Sets or clears the entry's read-only attribute.
    bool SetReadOnly(const std::string& path, bool readOnly);
    // Sets the access and write times (FILETIME ticks; null stays) of the directory at `path`:
    // in its entry, rounded as a file's are; in memory for the root, which has no entry.
    bool SetDirectoryTimes(const std::string& path, const long long* access, const long long* write);

    bool WriteEntry(const CDirectoryEntry& entry);
    // The open directory of `entry` (a directory or the synthetic root entry), shared: its units
    // and the index of its names stay in memory while the volume keeps it; null when it cannot
    // be read.
    std::shared_ptr<CFATDirectory> Directory(const CDirectoryEntry& entry);

    // Why the last operation that failed failed, as an errno (0 when nothing was noted); the
    // first cause noted wins, so the deepest one stands. Cleared by whoever starts an operation.
    int LastErrno() const { return m_lastErrno; }
    void ClearLastErrno() { m_lastErrno = 0; }
    void NoteError(int error)
    {
        if (m_lastErrno == 0) m_lastErrno = error;
    }
    // An allocation of `count` clusters failed: no room, or the FAT could not be written.
    void NoteAllocationFailure(uint32_t count);
    bool EntryToFindData(const CDirectoryEntry& entry, _FIND_FILE_DATA* record);
    // The file's number for the mount's life, kept by the position of its entry: it follows the
    // entry through renames and moves, and an empty file (no first cluster) has one too.
    uint64_t FileNumber(uint64_t position);
    const std::string& Label() const { return m_label; }
    // When a name in the root last changed while mounted, in FILETIME ticks; 0 when none did.
    long long RootWriteTime() const { return m_rootWriteTime; }
    // When the root's access time was last set while mounted, in FILETIME ticks; 0 when never.
    long long RootAccessTime() const { return m_rootAccessTime; }

private:
    std::optional<CDirectoryEntry> Lookup(const std::string& path);
    // The opened directory that holds the last name of `path`, and that name; nullopt when the
    // volume is not mounted, the path does not split, or its parent is no readable directory.
    // With `parentEntry`, the directory's own entry as its parent holds it now.
    std::shared_ptr<CFATDirectory> OpenParent(const std::string& path, std::string& name,
                                              CDirectoryEntry* parentEntry = nullptr);
    // A name in the directory of `entry` was created, deleted or renamed: its write time
    // becomes now (in memory for the root, which has no entry).
    void TouchDirectory(const CDirectoryEntry& entry);
    // Drops a directory object (its directory was deleted, or the cache is over its bounds).
    void ForgetDirectory(uint32_t firstCluster);
    // The entry at `from` now lies at `to`: its file number goes with it.
    void MoveNumber(uint64_t from, uint64_t to);
    void TrimDirectories(uint32_t keep);
    CFATFileObject* OpenFile(const CDirectoryEntry& entry);
    CFATFileObject* OpenObject(uint64_t position) const;
    // Removes the entry from `dir` and frees its clusters; an open file of it is closed.
    bool DeleteEntry(CFATDirectory& dir, const CDirectoryEntry& entry);
    // False too when the directory cannot be read.
    bool IsEmptyDirectory(const CDirectoryEntry& entry);
    // Before every write: the first write after the volume was marked clean marks it dirty, and
    // makes that durable, before anything else changes.
    bool BeginChange();
    bool WriteFsInfo(uint32_t freeCount, uint32_t nextFree);
    void ReadLabel();

    IStorageDevice* m_device = nullptr;
    CFATBoot m_boot;
    IFATTable* m_table = nullptr;
    std::string m_label;
    uint64_t m_volumeSectors = 0;
    bool m_fsInfoValid = false;
    bool m_inBeginChange = false;
    bool m_markedDirty = false;   // we took the clean-shutdown bit off, and it is still off
    bool m_writeFailed = false;   // a write failed while marked dirty
    unsigned long long m_writes = 0;
    std::string m_readOnlyReason;
    DeviceSync m_sync;  // written since the device's last flush
    struct CachedDirectory {
        std::shared_ptr<CFATDirectory> dir;
        uint64_t lastUse = 0;
    };
    std::map<uint32_t, CachedDirectory> m_dirs;  // by first cluster
    uint64_t m_dirClock = 0;
    int m_lastErrno = 0;
    long long m_rootWriteTime = 0;
    long long m_rootAccessTime = 0;
    std::map<uint64_t, CFATFileObject*> m_open;  // by entry position
    std::set<CFATFileObject*> m_all;             // closed ones too, until their handles go
    // File numbers by entry position; a deleted entry's number is never given again.
    std::unordered_map<uint64_t, uint64_t> m_numbers;
    uint64_t m_nextNumber = 2;  // 1 is the root's, as Linux numbers a FAT root
};

// Splits "/a/b" into {"a", "b"}; false for a path that is not absolute or has empty names.
bool SplitPath(const std::string& path, std::vector<std::string>& parts);
