#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "IVolume.h"

// What the volume answered for a path, so that a stat repeated while nothing changed (the lookup
// before a delete, the GETATTR of a directory) does not walk the path in the engine again.
//
// Exact, not timed: nothing is kept while a file is open (its handle may change its record), the
// cache is emptied whenever a file is opened or closed for the last time and on every change of
// a name or an attribute; a delete drops the file under every spelling (its id) and every
// directory (their times move). Bounded: at most kMaxEntries paths of at most kMaxPathBytes;
// when full it starts again empty. Used by the FUSE thread only, under the engine lock.
class CLookupCache {
public:
    static constexpr size_t kMaxEntries = 16384;
    static constexpr size_t kMaxPathBytes = 256;

    static CLookupCache& Instance();

    // The record kept for `path` (name fields empty), or false.
    bool Find(const char* path, _FIND_FILE_DATA& record) const;
    // Keeps what the volume answered for `path`, unless a file is open or the path is too long.
    void Remember(const char* path, const _FIND_FILE_DATA& record);
    // `path` is about to be deleted: the entry it names goes under every path that reached it,
    // and every directory goes (one of them changes its times). With no record of `path`,
    // everything goes.
    void ForgetDeleted(const char* path);
    void Clear();
    size_t Size() const { return m_entries.size(); }

private:
    struct Entry {
        uint32_t attributes;
        uint32_t sizeHigh;
        uint32_t sizeLow;
        uint64_t fileId;
        _FILETIME creation;
        _FILETIME access;
        _FILETIME write;
        _FILETIME change;
        uint32_t extraFields;
        uint32_t links;
        uint32_t reparseTag;
        uint64_t allocated;
    };
    CLookupCache() = default;
    void Erase(const std::string& path);

    std::unordered_map<std::string, Entry> m_entries;
    // Every path kept for one entry id, and the paths of directories.
    std::unordered_multimap<uint64_t, std::string> m_byId;
    std::unordered_set<std::string> m_directories;
};
