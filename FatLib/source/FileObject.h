#pragma once
// An open FAT file, shared by every handle of the same directory entry. It keeps its own copy
// of the entry and writes it back whenever size, first cluster or times change.
#include <cstdint>
#include <memory>

#include "DirectoryEntry.h"
#include "FileReader.h"

class CFATVolume;

class CFATFileObject {
public:
    CFATFileObject(CFATVolume& volume, const CDirectoryEntry& entry);

    bool Open();
    bool ReadFile(uint8_t* buffer, uint32_t count, uint32_t* done);
    bool WriteFile(const uint8_t* buffer, uint32_t count, uint32_t* done);
    // Moves to `position`, clamped to the file size; true only when `position` was reached.
    bool SeekFile(uint64_t position);
    bool Truncate(long long size);
    bool SetTimes(const long long* access, const long long* write);
    // Ends data access for good (the entry was deleted or the volume unmounted).
    void Close();
    bool IsClosed() const { return m_closed; }
    void UpdateEntry(const CDirectoryEntry& entry);
    // Writes the entry copy to the directory when it changed.
    bool WriteBack();

    const CDirectoryEntry& Entry() const { return m_entry; }
    uint64_t Key() const { return m_entry.Position(); }
    uint32_t AddRef() { return ++m_refs; }
    uint32_t Release() { return --m_refs; }

private:
    bool BuildRuns();
    bool ExpandDataList(uint64_t end);

    CFATVolume& m_volume;
    CDirectoryEntry m_entry;
    std::unique_ptr<CFileData> m_data;
    std::unique_ptr<CByteIO> m_io;
    uint64_t m_position = 0;
    uint64_t m_allocatedClusters = 0;
    uint32_t m_lastCluster = 0xFFFFFFFF;
    uint32_t m_refs = 1;
    bool m_closed = false;
    // The chain does not hold the size (broken or looping): reads only.
    bool m_damaged = false;
};
