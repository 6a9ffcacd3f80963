/*
 * Shares one file object among the opens of a path and closes the engine handle when the last
 * reference comes back. Every successful GetFileObject or FindFileObject adds a reference that has
 * to be returned, normally through DettachFileObject. Release goes by object pointer and not by
 * path, which lets RenameTo change an entry's path and ForgetPath empty it while handles are still
 * in use. A delete that had to wait sits in m_pendingDeletes until the final release has closed
 * the handle.
 */
#include "CFuseFileManager.h"

#include "BridgePath.h"
#include "CFuseFileObjectWithCache.h"
#include "CLookupCache.h"
#include "EnginePath.h"

CFuseFileManager& CFuseFileManager::Instance()
{
    // Never destroyed: objects left at exit must not close handles of a volume already gone.
    static CFuseFileManager* manager = new CFuseFileManager;
    return *manager;
}

// Even a brief look at an object counts as a reference. Paths are compared as exact strings, so an
// entry emptied by ForgetPath no longer matches a real path.
CFuseFileObject* CFuseFileManager::FindFileObject(const char* path)
{
    if (path == nullptr)
        return nullptr;
    for (auto& entry : m_entries) {
        if (entry.first == path) {
            ++entry.second->m_refCount;
            return entry.second;
        }
    }
    return nullptr;
}

CFuseFileObject* CFuseFileManager::GetFileObject(const char* path, IVolume* volume, int* error)
{
    int unused = 0;
    int& failure = error != nullptr ? *error : unused;
    failure = 0;
    if (path == nullptr || volume == nullptr)
        return nullptr;
    if (CFuseFileObject* object = FindFileObject(path))
        return object;
    EnginePath enginePath;
    if ((failure = MakeExistingEnginePath(volume, path, enginePath)) != 0)
        return nullptr;
    // The open may make the file, and the handle may change its record until its last close.
    CLookupCache::Instance().Clear();
    // A read-only table opens existing files only and asks for read access; otherwise OPEN_ALWAYS
    // makes a missing file.
    void* handle = readOnly
        ? volume->CreateFile(enginePath.get(), FILE_ATTRIBUTE_NORMAL, OPEN_EXISTING, ACCESS_READ | 8)
        : volume->CreateFile(enginePath.get(), FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL, OPEN_ALWAYS, 27);
    if (handle == nullptr) {
        failure = -volume->LastErrno();
        return nullptr;
    }
    // The object starts with a reference count of 1, which is the caller's, so nothing is added
    // here.
    CFuseFileObject* object = GenerateFileObject(volume, handle);
    AddFileObject(path, object);
    return object;
}

CFuseFileObject* CFuseFileManager::GenerateFileObject(IVolume* volume, void* handle)
{
    if (useCache)
        return new CFuseFileObjectWithCache(volume, handle);
    return new CFuseFileObject(volume, handle);
}

void CFuseFileManager::AddFileObject(const char* path, CFuseFileObject* object)
{
    m_entries.emplace_back(path, object);
}

bool CFuseFileManager::DeleteWhenClosed(const char* path, IVolume* volume)
{
    CFuseFileObject* object = FindFileObject(path);
    if (object == nullptr || volume == nullptr)
        return false;
    _FIND_FILE_DATA record{};
    bool known = object->GetFileInfo(&record);
    // Returns the reference taken by the lookup above. A plain decrement is enough, since the
    // openers still hold theirs and the count cannot reach zero here.
    --object->m_refCount;
    if (!known)
        return false;
    m_pendingDeletes.push_back({object, volume, path, record.FileId});
    return true;
}

// Runs after the object is destroyed, so `closed` is only compared and must not be dereferenced.
// If the waiting record has file id 41 and the path now leads to id 57, nothing is deleted.
void CFuseFileManager::FinishPendingDelete(CFuseFileObject* closed)
{
    for (auto it = m_pendingDeletes.begin(); it != m_pendingDeletes.end(); ++it) {
        if (it->object != closed)
            continue;
        PendingDelete pending = *it;
        m_pendingDeletes.erase(it);
        EnginePath enginePath;
        if (MakeExistingEnginePath(pending.volume, pending.path.c_str(), enginePath) != 0)
            return;
        // Only the same file: the path may name another one by now.
        _FIND_FILE_DATA record{};
        if (!FindEngineEntry(pending.volume, enginePath.get(), &record))
            return;
        if (record.FileId == pending.fileId)
            pending.volume->DeleteFile(enginePath.get());
        return;
    }
}

void CFuseFileManager::DettachFileObject(CFuseFileObject* object, bool flush)
{
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (it->second != object)
            continue;
        if (flush)
            object->Flush();
        if (--object->m_refCount <= 0) {
            // The handle must be closed before FinishPendingDelete, because the engine refuses to
            // delete a file that is open. An object that is not in the table falls through the
            // loop untouched.
            delete object;
            m_entries.erase(it);
            FinishPendingDelete(object);
            // The close wrote the file's sizes and times.
            CLookupCache::Instance().Clear();
        }
        return;
    }
}

// Renaming /a to /b turns an entry /a/x into /b/x, so later lookups by the new path reach the same
// object. Emptied entries are passed over and stay nameless.
void CFuseFileManager::RenameTo(const char* from, const char* to)
{
    if (from == nullptr || to == nullptr)
        return;
    for (auto& entry : m_entries)
        if (!entry.first.empty() && BridgePath::IsSameOrBelow(entry.first, from))
            entry.first = BridgePath::Rebase(entry.first, from, to);
}

void CFuseFileManager::ForgetPath(const char* path)
{
    if (path == nullptr)
        return;
    // The path is emptied and the entry kept, since DettachFileObject must still find the object
    // by pointer. A new file under the same path then gets an entry of its own.
    for (auto& entry : m_entries)
        if (!entry.first.empty() && BridgePath::IsSameOrBelow(entry.first, path))
            entry.first.clear();
}

void CFuseFileManager::FlushAll()
{
    for (auto& entry : m_entries)
        entry.second->Flush();
}
