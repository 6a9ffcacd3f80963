#pragma once
// What the volume's name changes share (create, delete, rename, move): a record's $FILE_NAME
// attributes, the index entry that names it by one of them, and its link count.
#include <cstdint>
#include <vector>

#include "LeView.h"
#include "Common/OnDisk.h"
#include "Library/FullFileRecord.h"

// What $FILE_NAME can hold; Windows makes names this long too.
constexpr int kMaxNewNameUnits = 255;
constexpr uint32_t kStandardInformationSize = 72;
constexpr uint16_t kNameAttributeHeader = 0x18;

inline unsigned short Upper(unsigned short c) { return (c >= 'a' && c <= 'z') ? static_cast<unsigned short>(c - 32) : c; }

struct NameAttribute {
    CAttribute* view;
    const uint8_t* value;
    unsigned int length;
    uint8_t nameSpace() const { return value[0x41]; }
    int nameLength() const { return value[0x40]; }
    unsigned short unit(int i) const { return GetLe16(value + kFileNameHeaderSize + 2 * i); }
    uint64_t parent() const { return GetLe64(value); }
};

// Every sound $FILE_NAME of the record.
std::vector<NameAttribute> NamesOf(CFullFileRecord* record);
// The index entry that names `record` by the $FILE_NAME value `value`.
std::vector<uint8_t> EntryForName(CFullFileRecord* record, const uint8_t* value, int nameLength);
// The name `name` under `parent` and, for a long or 8.3 name, its partner of the other kind;
// POSIX names and other links are not partners. False when the record has no such name.
bool FindNameAndPartner(const std::vector<NameAttribute>& names, uint64_t parent, const unsigned short* name,
                        int length, const NameAttribute** self, const NameAttribute** partner);
// Removes the $FILE_NAME of `record` in directory `parent` named exactly `name`; views of the
// record's attributes are rebuilt by every removal, so each is looked up afresh.
bool RemoveNameAttribute(CFullFileRecord* record, uint64_t parent, const std::vector<unsigned short>& name);
void SetLinkCount(CFullFileRecord* record, int delta);
// Every $FILE_NAME counts, an 8.3 name of its own too: other implementations
// free the record once the count reaches 0, and take one off for each name
// they remove, so a long name with an 8.3 name must count 2.
inline int LinkWeight(uint8_t) { return 1; }

class CDirectory;

// The entry a change of names works on, as CNTFSVolume::OpenEntry found it. Release gives back
// what it references.
struct EntryChange {
    CDirectory* directory = nullptr;   // the directory that holds the entry
    std::vector<unsigned short> name;  // the entry's name as stored
    uint64_t reference = 0;            // the entry's file reference
    CFullFileRecord* record = nullptr; // the entry's record, when asked for
    void Release();
};
