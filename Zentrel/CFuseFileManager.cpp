#include "CFuseFileManager.h"

#include "BridgePath.h"
#include "CFuseFileObjectWithCache.h"
#include "EnginePath.h"

CFuseFileManager& CFuseFileManager::Instance()
{
    // Never destroyed: objects left at exit must not close handles of a volume already gone.
    static CFuseFileManager* manager = new CFuseFileManager;
    return *manager;
}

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

CFuseFileObject* CFuseFileManager::GetFileObject(const char* path, IVolume* volume)
{
    if (path == nullptr || volume == nullptr)
        return nullptr;
    if (CFuseFileObject* object = FindFileObject(path))
        return object;
    EnginePath enginePath;
    if (MakeExistingEnginePath(volume, path, enginePath) != 0)
        return nullptr;
    void* handle = readOnly
        ? volume->CreateFile(enginePath.get(), FILE_ATTRIBUTE_NORMAL, OPEN_EXISTING, ACCESS_READ | 8)
        : volume->CreateFile(enginePath.get(), FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL, OPEN_ALWAYS, 27);
    if (handle == nullptr)
        return nullptr;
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

void CFuseFileManager::DettachFileObject(CFuseFileObject* object, bool flush)
{
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (it->second != object)
            continue;
        if (flush)
            object->Flush();
        if (--object->m_refCount <= 0) {
            delete object;
            m_entries.erase(it);
        }
        return;
    }
}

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
    for (auto& entry : m_entries)
        if (!entry.first.empty() && BridgePath::IsSameOrBelow(entry.first, path))
            entry.first.clear();
}

void CFuseFileManager::FlushAll()
{
    for (auto& entry : m_entries)
        entry.second->Flush();
}
