#pragma once
// One short directory entry with the long name that belongs to it.
#include <array>
#include <cstdint>
#include <string>

class CFATBoot;

class CDirectoryEntry {
public:
    CDirectoryEntry() { m_raw.fill(0); }
    CDirectoryEntry(const uint8_t* raw32, uint64_t position, bool fat32);
    // The synthetic entry standing for the root directory.
    static CDirectoryEntry Root(const CFATBoot& boot);
    // A fresh entry with `attributes` and the current time in every time field.
    static CDirectoryEntry NewFDT(uint8_t attributes, bool fat32);

    bool IsValid() const;
    bool IsDeleted() const { return m_raw[0] == 0xE5; }
    bool IsDirectory() const { return (Attributes() & 0x10) != 0; }
    bool IsLabel() const { return (Attributes() & 0x18) == 0x08; }
    bool IsRoot() const { return m_root; }
    uint8_t Attributes() const { return m_raw[11]; }
    void SetAttributes(uint8_t a) { m_raw[11] = a; }
    uint8_t CaseFlags() const { return m_raw[12]; }

    // FAT16 ignores the high word.
    uint32_t GetFirstCluster() const;
    void SetFirstCluster(uint32_t cluster);
    uint32_t GetSize() const;
    void UpdateSize(uint32_t size);
    void UpdateModifyTime();
    // Sets the access date and the write time from FILETIME ticks; null leaves a field alone.
    void SetTimes(const long long* access, const long long* write);

    uint16_t CreateDate() const;
    uint16_t CreateTime() const;
    uint16_t AccessDate() const;
    uint16_t WriteDate() const;
    uint16_t WriteTime() const;

    // The 8.3 name for display, with the case flags applied to base and extension.
    std::string GetShortName() const;
    // The long name when there is one, else the short name.
    std::string GetFileName() const { return m_longName.empty() ? GetShortName() : m_longName; }
    const std::string& GetLongName() const { return m_longName; }
    void SetLongName(const std::string& name) { m_longName = name; }
    void SetShortName(const uint8_t name11[11], uint8_t caseFlags);
    const uint8_t* Name11() const { return m_raw.data(); }
    uint8_t Checksum() const;

    const uint8_t* Raw() const { return m_raw.data(); }
    uint64_t Position() const { return m_position; }
    void SetPosition(uint64_t p) { m_position = p; }
    uint32_t DirCluster() const { return static_cast<uint32_t>(m_position >> 32); }
    uint32_t SlotIndex() const { return static_cast<uint32_t>(m_position); }
    // Long-name slots that precede the short entry on disk.
    uint32_t LongFirstSlot() const { return m_lfnFirst; }
    uint32_t LongSlotCount() const { return m_lfnCount; }
    void SetLongSlots(uint32_t first, uint32_t count)
    {
        m_lfnFirst = first;
        m_lfnCount = count;
    }
    bool IsModified() const { return m_modified; }
    void SetModified(bool m) { m_modified = m; }
    bool IsFat32() const { return m_fat32; }

private:
    std::array<uint8_t, 32> m_raw;
    uint64_t m_position = ~0ULL;
    uint32_t m_lfnFirst = 0;
    uint32_t m_lfnCount = 0;
    bool m_modified = false;
    bool m_root = false;
    bool m_fat32 = false;
    std::string m_longName;
};
