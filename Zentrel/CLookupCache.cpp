/*
 * Keeps volume lookup answers by path in memory, so a repeated stat can be answered by Find.
 * Remember files each answer in m_entries, adds its path to m_byId under the file id, and lists
 * directories in m_directories. The three containers must change together, so single removals go
 * through Erase and full ones through Clear. ForgetDeleted has to run while the doomed path's
 * record is still kept, because the id comes from it.
 */
#include "CLookupCache.h"

#include "CFuseFileManager.h"

#include <cstring>
#include <vector>

CLookupCache& CLookupCache::Instance()
{
    static CLookupCache cache;
    return cache;
}

bool CLookupCache::Find(const char* path, _FIND_FILE_DATA& record) const
{
    if (path == nullptr)
        return false;
    auto it = m_entries.find(path);
    if (it == m_entries.end())
        return false;
    const Entry& e = it->second;
    // Zeroing first keeps stale names in the caller's record from passing as part of the answer;
    // on a miss the record is left untouched.
    std::memset(&record, 0, sizeof record);
    record.dwFileAttributes = e.attributes;
    record.nFileSizeHigh = e.sizeHigh;
    record.nFileSizeLow = e.sizeLow;
    record.FileId = e.fileId;
    record.ftCreationTime = e.creation;
    record.ftLastAccessTime = e.access;
    record.ftLastWriteTime = e.write;
    record.ftChangeTime = e.change;
    record.dwExtraFields = e.extraFields;
    record.nNumberOfLinks = e.links;
    record.dwReparseTag = e.reparseTag;
    record.AllocatedBytes = e.allocated;
    return true;
}

void CLookupCache::Remember(const char* path, const _FIND_FILE_DATA& record)
{
    // An open file's record may change through its handle at any time.
    if (path == nullptr || CFuseFileManager::Instance().Count() != 0)
        return;
    const size_t length = std::strlen(path);
    if (length == 0 || length > kMaxPathBytes)
        return;
    if (m_entries.size() >= kMaxEntries)
        Clear();
    std::string key(path, length);
    // emplace does not overwrite, so without this the old record would stay and m_byId would gain
    // a second pair for the path.
    Erase(key);
    m_entries.emplace(key, Entry{record.dwFileAttributes, record.nFileSizeHigh, record.nFileSizeLow, record.FileId,
                                 record.ftCreationTime, record.ftLastAccessTime, record.ftLastWriteTime,
                                 record.ftChangeTime, record.dwExtraFields, record.nNumberOfLinks, record.dwReparseTag,
                                 record.AllocatedBytes});
    m_byId.emplace(record.FileId, key);
    if (record.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        m_directories.insert(std::move(key));
}

void CLookupCache::Erase(const std::string& path)
{
    auto it = m_entries.find(path);
    if (it == m_entries.end())
        return;
    // The old entry's id is used here, since a path remembered again may now carry a different
    // one.
    auto [first, last] = m_byId.equal_range(it->second.fileId);
    for (auto at = first; at != last; ++at) {
        if (at->second == path) {
            m_byId.erase(at);
            break;
        }
    }
    m_directories.erase(path);
    m_entries.erase(it);
}

void CLookupCache::ForgetDeleted(const char* path)
{
    auto it = path != nullptr ? m_entries.find(path) : m_entries.end();
    if (it == m_entries.end()) {
        // Another spelling of the same entry may be kept, under an id this path cannot tell.
        Clear();
        return;
    }
    // Keys are copied because Erase alters both containers being walked. With /a and /A under id
    // 7, /b under id 9 and directory /d, the list is /d, /a, /A, and /b stays. A deleted directory
    // is listed twice; its second Erase finds nothing.
    std::vector<std::string> gone(m_directories.begin(), m_directories.end());
    auto [first, last] = m_byId.equal_range(it->second.fileId);
    for (auto at = first; at != last; ++at)
        gone.push_back(at->second);
    for (const std::string& key : gone)
        Erase(key);
}

void CLookupCache::Clear()
{
    m_entries.clear();
    m_byId.clear();
    m_directories.clear();
}
