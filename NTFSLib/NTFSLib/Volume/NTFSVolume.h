#pragma once
// The mounted NTFS volume: geometry, the MFT, open records and directories,
// the up-case table, and the volume's file operations.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Common/Environment.h"
#include "Library/DataRun.h"
#include "Library/FileRecord.h"
#include "Library/RecordVolume.h"
#include "Library/Share.h"
#include "Volume/Storage.h"
#include "WrittenSectors.h"

class CFullFileRecord;
class CDirectory;
class CFindHandle;
class CFileHandle;
class IPriorityController;
class CBitmap;
class CMFT;
class CIndexEntry;
class CDOSPromptFileName;
struct EntryChange;

// Walks the device extents that hold FILE record `number` through the $MFT run list: `io` gets each
// extent's first sector, its sector count and its byte offset within the record. 1392 for a record the runs
// do not map, or map off sector bounds or past the volume; otherwise the first error `io` answers.
unsigned int ForEachRecordExtent(const std::vector<DataRunItem>& runs, const NtfsGeometry& g, long long number,
                                 const std::function<unsigned int(long long, unsigned int, unsigned int)>& io);

// Checks a boot sector and derives the geometry; 0 or 1005.
unsigned int ParseBootSector(const uint8_t* sector, unsigned int deviceSectorSize, long long deviceSectors,
                             NtfsGeometry* geometry);

class CVolume {
public:
    explicit CVolume(CStorage* storage) : m_pStorage(storage) {}
    virtual ~CVolume() = default;
    unsigned int ReadSector(void* buffer, long long* first, int count, int* done)
    {
        return m_pStorage->ReadSector(buffer, first, count, done, nullptr);
    }
    unsigned int WriteSector(void* buffer, long long* first, int count, int* done)
    {
        return m_pStorage->WriteSector(buffer, first, count, done, nullptr);
    }

protected:
    CStorage* m_pStorage;
};

class CNTFSVolume : public CVolume, public IRecordVolume {
public:
    explicit CNTFSVolume(CStorage* storage);
    ~CNTFSVolume() override;

    bool Mount();
    bool Umount();
    bool IsMounted() const { return m_bMounted != 0; }
    unsigned int GetLastError() const override { return m_iLastError; }
    void SetLastError(unsigned int e) { m_iLastError = e; }
    bool IsReadOnly() const { return m_bReadOnly; }
    const std::string& GetReadOnlyReason() const { return m_readOnlyReason; }

    const NtfsGeometry& Geometry() const override { return m_geo; }
    unsigned int GetIndexRecordSize() const { return m_geo.indexRecordSize; }
    unsigned int GetIndexBlockUnit() const { return m_iIndexBlockUnit; }
    long long GetMftRecordCount() const override { return m_lMftRecords; }

    unsigned int ReadClusters(long long lcn, long long count, void* buffer) override;
    unsigned int ReadFileRecord(long long number, void* buffer) override;
    unsigned int WriteFileRecord(long long number, const void* image) override;

    // A referenced, valid record; the caller dereferences it.
    unsigned int ReferenceFileRecord(long long number, CFullFileRecord** record);
    // As ReferenceFileRecord, and checks that it is in use and matches `reference`'s sequence number.
    unsigned int ReferenceFileRecordByReference(uint64_t reference, CFullFileRecord** record);
    unsigned int ReferenceDirectory(long long number, CDirectory** directory);

    // Collation of file names: unit by unit through the volume's $UpCase.
    unsigned short UpcaseUnit(unsigned short c) const { return m_upcase.empty() ? FoldAZ(c) : m_upcase[c]; }
    int CompareNames(const unsigned short* a, int la, const unsigned short* b, int lb) const;
    static unsigned short FoldAZ(unsigned short c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

    bool GetVolLabel(unsigned short* buffer, unsigned int capacity);
    unsigned long long GetUsedClusterCount();
    bool IsVolumeDirty() const { return false; }

    // File operations (handles are owned by the volume).
    CFindHandle* FindFirstFile(const unsigned short* path, _FIND_FILE_DATA* data);
    bool FindNextFile(CFindHandle* handle, _FIND_FILE_DATA* data);
    bool CloseFindHandle(CFindHandle* handle);
    CFileHandle* CreateFile(const unsigned short* path, unsigned int attributes, unsigned int disposition,
                            unsigned int access);
    bool ReadFile(CFileHandle* handle, void* buffer, int count, int* done);
    bool WriteFile(CFileHandle* handle, void* buffer, int count, int* done);
    unsigned int SetFilePointer(CFileHandle* handle, unsigned int* low, int* high, unsigned int method);
    bool GetFileSize(CFileHandle* handle, unsigned int* low, unsigned int* high);
    bool CloseFileHandle(CFileHandle* handle);
    bool GetFileInfoByHandle(CFileHandle* handle, _FIND_FILE_DATA* data);
    bool IsFileHandle(CFileHandle* handle);
    bool IsFindHandle(CFindHandle* handle);

    // Fills a find record for one directory entry of `file` (times and
    // attributes from $STANDARD_INFORMATION, size from $DATA).
    void FillFindData(CFullFileRecord* file, const unsigned short* name, int nameLength, uint64_t parent,
                      _FIND_FILE_DATA* data);

    // ---- directories and names (Namespace.cpp) ----
    // The volume's $UpCase table (65,536 units), or none when it could not be read.
    const unsigned short* GetUpcaseTable() const { return m_upcase.empty() ? nullptr : m_upcase.data(); }
    static bool LongNameOf(CFullFileRecord* file, uint64_t parent, std::vector<unsigned short>* name);
    bool FillFromHandle(CFindHandle* handle, CIndexEntry* entry, unsigned int r, _FIND_FILE_DATA* data);

    // Compressed and sparse file data (Volume/UnitFileData.cpp): writes and
    // growth unit by unit; shrinking keeps whole units.
    unsigned int WriteUnitFileData(CFileHandle* handle, long long position, long long count, const void* buffer);
    unsigned int TruncateUnitFileData(CFileHandle* handle, long long size);
    // Extends the unnamed $DATA by a hole of at least `count` clusters, ending on
    // a unit boundary; `count` becomes the clusters added.
    unsigned int AllocateSparseClusterForFile(CFileHandle* handle, int& count);
    // Grows the file's unnamed $DATA to `size` bytes that read as zeros. Whole clusters past what
    // the data holds take no space: a plain file becomes sparse (units of one cluster) for them.
    unsigned int GrowFileData(CFileHandle* handle, long long size);
    // Gives every hole of [offset, end) of a sparse file clusters (zeros where they are read),
    // growing its size to `end` when that is larger.
    unsigned int AllocateSparseRange(CFileHandle* handle, long long offset, long long end);
    // Makes [offset, offset + length) of the open file take space on the volume, growing it
    // when the range passes its end (fallocate).
    bool AllocateFileRange(CFileHandle* handle, long long offset, long long length);

    // Check disk (Volume/ChkdskVolume.cpp): marks what the records in use hold
    // in both bitmaps; progress lines on standard output.
    void CheckDisk(IPriorityController* controller);

    // ---- changing names (NamespaceChange.cpp) ----
    bool CreateDirectory(const unsigned short* path, unsigned int attributes);
    bool RemoveDirectory(const unsigned short* path);
    bool DeleteFile(const unsigned short* path);
    bool RenameFile(const unsigned short* path, const unsigned short* newName);
    bool MoveFileTo(const unsigned short* path, const unsigned short* targetDirectory);
    // A new, written, referenced file record named by `path` (the creating dispositions of CreateFile).
    CFullFileRecord* CreateNewFile(const unsigned short* path, unsigned int attributes, uint64_t* parentRef,
                                   std::vector<unsigned short>* leaf);
    unsigned int CreateEmptyFileRecord(const unsigned short* name, int length, unsigned int attributes,
                                       CDirectory* parent, CFullFileRecord** record);
    static bool CheckValidSingleFileName(const unsigned short* name, int length);
    // 0 for a name a new entry may take; 206 when it is longer than 255 units, 87 otherwise.
    static unsigned int CheckNewFileName(const unsigned short* name, int length);
    unsigned int GenerateAlternateFileNameDesc(CDirectory* directory, const unsigned short* name, int length,
                                               unsigned short* shortName, int* shortLength);
    static unsigned int GenerateNewFileName(const uint8_t* keyTemplate, const unsigned short* name, int length,
                                            uint8_t nameSpace, std::vector<uint8_t>* attribute,
                                            std::vector<uint8_t>* entry);
    // Whether a file handle holds the record.
    bool IsRecordOpen(CFullFileRecord* record);
    // Whether deleting the name `name` in `directory` touches an open file: it is the record's
    // last name (its data would go), or a handle was opened by that very name. Another name of
    // an open file (a hard link) may go.
    bool NameInUse(CDirectory* directory, CFullFileRecord* record, const std::vector<unsigned short>& name);
    CDOSPromptFileName* ShortNames();

    CChainElementContainer& FileHandles() { return m_FileHandles; }
    CChainElementContainer& FindHandles() { return m_FindHandles; }
    CChainElementContainer& FileRecords() override { return m_FileRecords; }
    CChainElementContainer& Directories() { return m_Directories; }

    // ---- Allocation, record writing and unmount flush (file data) ----
    unsigned int SearchSpareClusterAndAllocate(int count, long long* lcn, int* got, int ignoreReserved) override;
    unsigned int SearchSpareClusterAndAllocateWithLeastItemNumber(int count, long long* lcn, int* got, int minimum,
                                                                  int ignoreReserved) override;
    unsigned int FreeClusters(long long* lcn, int count) override;
    CBitmap* GetClusterBitmap() const { return m_pBitmap; }
    CMFT* GetMFT() const { return m_pMFT; }
    unsigned int ReferenceEmptyFileRecordFromMFT(CFileRecord** record, int fromReserved) override;
    // A record taken from the bitmap and its empty image as it will go to disk (malloc'ed, with
    // its update sequence applied), not written yet: the caller writes it once, with its content.
    unsigned int TakeEmptyFileRecord(long long* index, void** image);
    unsigned int DeleteFileRecordFromMFT(long long index) override;
    // As the interface's UpdateFileRecord, with the times as FILETIME.
    bool UpdateFileRecord(CFullFileRecord* record, _FILETIME* access, _FILETIME* write, _FILETIME* creation);
    bool UpdateFileRecord(CFullFileRecord* record, long long* access, long long* write, long long* changeTime) override;
    unsigned int WriteVolumeSectors(long long sector, long long count, const void* buffer) override;
    unsigned int WriteMetadataSectors(long long sector, long long count, const void* buffer) override;
    unsigned int ReadVolumeSectors(long long sector, long long count, void* buffer) override;
    unsigned int ZeroClusters(long long lcn, long long count) override;
    // Re-reads $MFT's mapping after its $DATA changed.
    unsigned int RefreshMftMapping();
    CFullFileRecord* GetMftRecord() const { return m_pMftRecord; }
    bool IsWritable() const { return m_bMounted && !m_bReadOnly; }
    bool TruncateFile(CFileHandle* handle, long long size);
    bool UpdateFileTime(CFileHandle* handle, _FILETIME* creation, _FILETIME* write, _FILETIME* access);
    void UpdateAllOpenedFileHandle(CFileHandle* handle);
    long long GetFileSizeFromOpenedFile(long long recordIndex);

    // ---- flushing without closing (Volume/FileFlush.cpp) ----
    // Writes what a close of `handle` would write (its record with sizes and times, the names and
    // index entries that copy them), leaving the handle open, then the allocation bitmaps.
    bool FlushFileHandle(CFileHandle* handle);
    // Writes the allocation bitmaps and their records when they hold anything unwritten.
    bool FlushVolume();
    // ---- end of flushing block ----
    // ---- $MFT growth (bodies in Volume/MFTVolume.cpp) ----
    // Copies `count` sectors from `from` to `to`, 128 at a time; `done` counts those written.
    unsigned int CopySector(long long from, long long to, int count, int* done);
    // The $MFT mapping from the pieces of its $DATA that are open, as far as they run on from VCN 0.
    unsigned int MapOpenMftPieces(CFullFileRecord* mft);
    // ---- end of $MFT growth ----

private:
    unsigned int MountAllocators();
    bool FlushAllocators();
    unsigned int WriteMirrorRecord(long long number, const void* image);
    // Places `count` bytes (zeros past the old end when `buffer` is null: the
    // file only grows) at `position` of the file's unnamed $DATA.
    unsigned int WriteFileData(CFileHandle* handle, long long position, long long count, const void* buffer);
    // Whether the resident attribute `a` can grow to `end` bytes in its own record.
    static bool ResidentGrowthFits(CFullFileRecord* rec, CAttribute* a, long long end);
    CBitmap* m_pBitmap = nullptr;
    CMFT* m_pMFT = nullptr;
    std::vector<DataRunItem> m_mirrRuns;
    long long m_lMirrRecords = -1;
    std::vector<uint8_t> m_zeroCluster;
    bool m_bFlushFailed = false;  // a close failed to write what it had
    // ---- end of allocation block ----

private:
    // ---- changing names (NamespaceChange, ShortNames, CreateEntry, DeleteEntry, RenameEntry) ----
    unsigned int AddFileNameAttribute(CFullFileRecord* record, const uint8_t* keyTemplate, const unsigned short* name,
                                      int length, uint8_t nameSpace, std::vector<uint8_t>* entry);
    unsigned int InsertFileNameEntry(CDirectory* directory, const std::vector<uint8_t>& entry);
    unsigned int AddLongAndShortName(CDirectory* directory, CFullFileRecord* record, const uint8_t* keyTemplate,
                                     const unsigned short* name, int length,
                                     std::vector<std::vector<uint8_t>>* entries);
    unsigned int InsertEntries(CDirectory* directory, const std::vector<std::vector<uint8_t>>& entries);
    bool PutNamesBack(CFullFileRecord* record, uint64_t parent, const std::vector<std::vector<uint8_t>>& entries,
                      const std::vector<std::vector<uint8_t>>& attributes);
    unsigned int DeleteEntryOf(CDirectory* directory, const std::vector<uint8_t>& entry);
    unsigned int LocateEntry(const unsigned short* path, CDirectory** directory, std::vector<unsigned short>* name,
                             uint64_t* reference);
    unsigned int OpenEntry(const unsigned short* path, EntryChange* change, bool refuseRoot, bool referenceRecord);
    bool IsProtected(CDirectory* directory, uint64_t reference);
    unsigned int DeleteFileName(CDirectory* directory, CFullFileRecord* record, const unsigned short* name,
                                int length);
    unsigned int DeleteFileData(CFullFileRecord* record);
    unsigned int ReplaceName(CDirectory* source, CDirectory* target, CFullFileRecord* record,
                             const unsigned short* name, int length, const unsigned short* newName, int newLength);
    unsigned int CheckNotBelow(CDirectory* directory, long long number);
    // ---- room for names (NameRoom.cpp) ----
    // Length of a $FILE_NAME attribute for a name of `units` units.
    static int NameAttributeLength(int units);
    // Free space an insertion that is not strict leaves untouched (CFileRecord::GetFreeSpaceSize).
    static constexpr int kNonStrictRoom = 128;
    // Makes the base record's free space, plus `freed` bytes that the caller will free, reach
    // `needed`, by changes that keep the file as it is, each written before it returns. The names
    // whose $FILE_NAME values `keep` holds stay where they are. 39 when nothing more can leave.
    unsigned int MakeRoomForNames(CFullFileRecord* record, int freed, int needed,
                                  const std::vector<std::vector<uint8_t>>& keep);
    // Moves an attribute of the base record into an extension record with room, else a new one.
    unsigned int MoveAttributeToExtension(CFullFileRecord* record, CAttribute* attribute);
    CDOSPromptFileName* m_pShortNames = nullptr;

private:
    bool LoadBootupData(long long sector);
    unsigned int InitializeMFT(long long recordLcn);
    unsigned int LoadUpcase();
    void CheckCleanShutdown();
    unsigned int LookupPath(const unsigned short* path, uint64_t* parentRef, uint64_t* fileRef,
                            std::vector<unsigned short>* lastName, bool* isPattern);

    unsigned int m_bMounted = 0;
    unsigned int m_iLastError = 0;
    unsigned int m_iDefaultSecurityId = 0x108;
    unsigned int m_iIndexBlockUnit = 0;
    NtfsGeometry m_geo;
    CChainElementContainer m_FileHandles;
    CChainElementContainer m_FindHandles;
    CChainElementContainer m_FileRecords;
    CChainElementContainer m_Directories;
    std::vector<DataRunItem> m_mftRuns;
    long long m_lMftRecords = 0;
    // What this mount last wrote of the volume's own structures, as the device now holds it
    // (512 KiB at most): reading it back costs no device read. The lock is held across every
    // write and its copy here, so that no read finds the one without the other.
    static constexpr size_t kWrittenSectorBytes = 512 * 1024;
    std::mutex m_writtenLock;
    CWrittenSectors m_written;
    // Reads sectors from the copy when it holds them all, else from the device.
    unsigned int ReadSectorsKept(long long sector, long long count, void* buffer);
    unsigned int WriteSectors(long long sector, long long count, const void* buffer, bool keep);
    CFullFileRecord* m_pMftRecord = nullptr;
    std::vector<unsigned short> m_upcase;
    bool m_bReadOnly = false;
    std::string m_readOnlyReason;
    unsigned char m_cMajorVersion = 0, m_cMinorVersion = 0;
    long long m_lUsedClusters = -1;
};
