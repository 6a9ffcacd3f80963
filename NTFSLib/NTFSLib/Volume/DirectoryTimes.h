#pragma once
// A directory's times follow the changes of its names: creating, deleting or renaming an entry
// makes its modification and change times now, on the volume.
#include <cstdint>
#include <vector>

class CDirectory;
class CNTFSVolume;

// Made before a change of names in `directory`. When the directory does not show the current
// second yet, its times become now in memory, so that a write of its record the change makes
// anyway carries them; Commit, once the change has succeeded, writes what the change did not
// (the record, and the copies of its names in its parent's index). Without Commit the old
// times come back, unless the change wrote them already.
class DirectoryTouch {
public:
    DirectoryTouch(CNTFSVolume* volume, CDirectory* directory);
    ~DirectoryTouch();
    DirectoryTouch(const DirectoryTouch&) = delete;
    DirectoryTouch& operator=(const DirectoryTouch&) = delete;
    void Commit();

private:
    // The times fields this stamps, in the order they are found; false when there are none.
    bool Fields(std::vector<uint8_t*>* fields) const;
    bool Written() const;

    CNTFSVolume* m_volume;
    CDirectory* m_directory;
    bool m_active = false;
    long long m_now = 0;
    uint16_t m_sequence = 0; // the record's update sequence number: every write advances it
    std::vector<uint64_t> m_old;
};
