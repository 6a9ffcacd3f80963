#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "IVolume.h"

// A test-only volume in memory that behaves like the NTFS engine where callers can tell:
// names match with a to z folded, positions are clamped to the file size and written back,
// directories do not open as files, a non-empty directory is not removed, and handles answer
// GetFileInfoByHandle. Test hooks count calls and inject failures. All calls lock, so a test
// thread may look while the FUSE thread serves.
class MemoryVolume : public IVolume {
public:
    struct Node {
        bool directory = false;
        std::u16string name;
        unsigned int attributes = FILE_ATTRIBUTE_ARCHIVE;
        std::string data;
        long long created = 0, accessed = 0, written = 0; // FILETIME ticks
        unsigned long long id = 0;
        Node* parent = nullptr;
        std::vector<std::shared_ptr<Node>> children;
    };

    explicit MemoryVolume(unsigned int clusterSize = 4096, unsigned long long totalClusters = 1u << 16);

    // Test hooks (paths as ASCII FUSE paths).
    void AddFile(const std::string& path, const std::string& content, unsigned int attributes = FILE_ATTRIBUTE_ARCHIVE);
    void AddDirectory(const std::string& path);
    // An entry with a name exactly as the engine would store it.
    void AddStoredName(const std::string& directory, const std::u16string& name, const std::string& content,
                       bool isDirectory = false);
    std::vector<std::u16string> StoredNames(const std::string& directory);
    void SetAttributes(const std::string& path, unsigned int attributes);
    void SetTimes(const std::string& path, long long accessSeconds, long long writeSeconds);
    std::optional<std::string> Content(const std::string& path);
    std::optional<long long> WriteSeconds(const std::string& path);
    std::optional<long long> AccessSeconds(const std::string& path);
    bool Exists(const std::string& path);
    std::vector<std::string> Names(const std::string& directory);
    int OpenHandles();
    int CreateFileCalls();
    int FindCalls(); // FindFirstFile calls: each one a walk of a path
    int WriteCalls();
    int ChangingCalls(); // every call that would change the volume
    void FailReads(bool on);
    void FailWrites(bool on);
    // The `nth` rename, move, delete or directory removal from now on is refused; 0 refuses
    // none. Those changes are counted from here.
    void RefuseNamespaceChange(int nth);
    int NamespaceChanges();
    void SetUsedClusters(unsigned long long extra);
    // FlushFileBuffers calls for one open file and for the whole volume; a failing flush answers 0.
    int FileFlushCalls();
    int VolumeFlushCalls();
    void FailFlushes(bool on);

    // IVolume
    int GetVolumeType() const override { return VOLUME_TYPE_NTFS; }
    int Mount(IStorageDevice*) override { return 1; }
    int Umount() override { return 1; }
    int GetFileInfoByHandle(void* file, _FIND_FILE_DATA* record) override;
    void* FindFirstFile(unsigned short* pattern, _FIND_FILE_DATA* record) override;
    int FindNextFile(void* find, _FIND_FILE_DATA* record) override;
    int CloseFindHandle(void* find) override;
    void* CreateFile(unsigned short* path, unsigned int attributes, unsigned int disposition, unsigned int access) override;
    int Truncate(void* file, long long size) override;
    int ReadFile(void* file, void* buffer, int count, int* done) override;
    int WriteFile(void* file, void* buffer, int count, int* done) override;
    unsigned int SetFilePointer(void* file, unsigned int* low, int* high, unsigned int method) override;
    int GetFileSize(void* file, unsigned int* low, unsigned int* high) override;
    int CloseFileHandle(void* file) override;
    int RenameFile(unsigned short* path, unsigned short* newName) override;
    int MoveFileTo(unsigned short* path, unsigned short* targetDirectory) override;
    int CreateDirectory(unsigned short* path, unsigned int attributes) override;
    int RemoveDirectory(unsigned short* path) override;
    int DeleteFile(const unsigned short* path) override;
    unsigned int GetClusterSize() const override { return m_clusterSize; }
    unsigned long long GetUsedClusterCount() override;
    int GetVolLabel(unsigned short* buffer, unsigned int capacity) override;
    int UpdateFileTime(void* file, _FILETIME* access, _FILETIME* write) override;
    int CheckDisk() override { return 0; }
    bool IsVolumeDirty() const override { return false; }
    int FlushFileBuffers(void* file) override;

private:
    struct Handle {
        std::shared_ptr<Node> node;
        long long position = 0;
        unsigned int access = 0;
    };
    struct Find {
        std::vector<std::shared_ptr<Node>> matches;
        size_t next = 0;
    };

    std::shared_ptr<Node> Resolve(const std::u16string& path);
    std::shared_ptr<Node> Child(Node* directory, const std::u16string& name);
    static bool ValidNewName(const std::u16string& name);
    bool SplitParent(const std::u16string& path, std::shared_ptr<Node>& parent, std::u16string& name);
    std::shared_ptr<Node> Detach(const std::shared_ptr<Node>& node);
    Handle* HandleOf(void* file);
    void Fill(const Node& node, _FIND_FILE_DATA* record);
    unsigned long long UsedClustersLocked() const;
    bool FitsLocked(long long oldSize, long long newSize) const;
    static std::u16string FromEngine(const unsigned short* units);
    static std::u16string FromAscii(const std::string& path);
    static bool SameName(const std::u16string& a, const std::u16string& b);
    static long long Now();

    std::recursive_mutex m_lock;
    std::shared_ptr<Node> m_root;
    std::set<Handle*> m_handles;
    std::set<Find*> m_finds;
    unsigned int m_clusterSize;
    unsigned long long m_totalClusters;
    unsigned long long m_extraUsed = 0;
    unsigned long long m_nextId = 64;
    int m_createCalls = 0;
    int m_findCalls = 0;
    int m_writeCalls = 0;
    int m_changingCalls = 0;
    bool m_failReads = false;
    bool m_failWrites = false;
    int m_namespaceChanges = 0;
    int m_refuseAt = 0;
    // Counts a namespace change; false when it is the one to refuse.
    bool NamespaceChange();
    int m_fileFlushCalls = 0;
    int m_volumeFlushCalls = 0;
    bool m_failFlushes = false;
};
