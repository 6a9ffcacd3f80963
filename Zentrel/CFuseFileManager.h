#pragma once
#include <list>
#include <string>
#include <utility>

#include "CFuseFileObject.h"
#include "IVolume.h"

// The open-file table: one reference-counted file object per exact path, shared by every FUSE
// open of that path. Used by the FUSE thread only.
class CFuseFileManager {
public:
    static CFuseFileManager& Instance();

    // The object of `path` with one more reference, opening the file when the table has none
    // (created when missing, unless the table is read-only); null when it cannot be had, with
    // `error` (when given) set to the path's conversion error or the engine's refusal as a
    // negative errno, or to 0 when the volume could not tell why.
    CFuseFileObject* GetFileObject(const char* path, IVolume* volume, int* error = nullptr);
    // The object of `path` with one more reference, or null.
    CFuseFileObject* FindFileObject(const char* path);
    // Gives one reference back; the last closes the engine handle and drops the entry.
    void DettachFileObject(CFuseFileObject* object, bool flush);
    // The entry of `from`, and every entry below it when it is a directory, moves to `to`.
    void RenameTo(const char* from, const char* to);
    // The entries of a deleted path (and below it) no longer answer to it; open handles stay
    // valid until their last release.
    void ForgetPath(const char* path);
    void FlushAll();
    // An unlink the engine refused because `path` is open here: the file is deleted when its
    // last handle closes (when the path still names the same file then). False when not open.
    bool DeleteWhenClosed(const char* path, IVolume* volume);
    size_t Count() const { return m_entries.size(); }

    bool useCache = true;
    bool readOnly = false;

private:
    CFuseFileManager() = default;
    CFuseFileObject* GenerateFileObject(IVolume* volume, void* handle);
    void AddFileObject(const char* path, CFuseFileObject* object);
    void FinishPendingDelete(CFuseFileObject* closed);

    std::list<std::pair<std::string, CFuseFileObject*>> m_entries;
    struct PendingDelete {
        CFuseFileObject* object;
        IVolume* volume;
        std::string path;
        unsigned long long fileId;
    };
    std::list<PendingDelete> m_pendingDeletes;
};
