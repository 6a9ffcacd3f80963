#pragma once
// A directory's "$I30" index, read side: the root in $INDEX_ROOT and INDX
// blocks in $INDEX_ALLOCATION, searched and walked with the volume's
// $UpCase collation.
#include <cstdint>
#include <functional>
#include <vector>

#include "Library/Share.h"

class CFullFileRecord;
class CNTFSVolume;

extern const unsigned short g_DefaultIndexName[5];

// One entry of a directory, decoded and checked.
struct DirectoryEntry {
    uint64_t reference = 0;   // file reference of the named file
    uint64_t parent = 0;      // parent reference from the key
    uint32_t flags = 0;       // $FILE_NAME flags of the key
    uint8_t nameSpace = 0;
    long long dataSize = 0;   // as the key has it (may be stale)
    std::vector<unsigned short> name;
};

class CDirectory : public CShareElement {
public:
    // Takes over one reference of `record`.
    CDirectory(CFullFileRecord* record, CNTFSVolume* volume);
    ~CDirectory() override;

    unsigned int Initialize();
    long long GetRecordNumber() const { return m_lNumber; }
    CFullFileRecord* GetRecord() const { return m_pRecord; }

    // Finds `name` (collated through $UpCase; an exact-case match wins among
    // equals in one node). 0, 2 when absent, or an error for a corrupt index.
    unsigned int LookupName(const unsigned short* name, int length, uint64_t* reference, DirectoryEntry* entry);
    // Calls `visit` for every entry in collation order; a false answer stops the walk.
    unsigned int Enumerate(const std::function<bool(const DirectoryEntry&)>& visit);

    static constexpr int kMaxDepth = 32;

private:
    struct Node {
        std::vector<uint8_t> bytes;
        size_t begin = 0, end = 0;
        bool hasChildren = false;
    };
    struct RawEntry {
        size_t offset;
        uint16_t size;
        uint16_t flags;
        long long child;  // -1 without a child
    };
    unsigned int LoadRoot(Node* node);
    unsigned int LoadBlock(long long vcn, Node* node);
    unsigned int ParseEntries(const Node& node, std::vector<RawEntry>* entries);
    bool DecodeEntry(const Node& node, const RawEntry& raw, DirectoryEntry* out);
    unsigned int Walk(const Node& node, int depth, std::vector<long long>& path,
                      const std::function<bool(const DirectoryEntry&)>& visit, bool* stop);

    CFullFileRecord* m_pRecord = nullptr;
    CNTFSVolume* m_pVolume = nullptr;
    long long m_lNumber = -1;
    long long m_lAllocationSize = 0;  // bytes of $INDEX_ALLOCATION data
    unsigned int m_uBlockSize = 0;
    long long m_lBlocksVisited = 0;
};
