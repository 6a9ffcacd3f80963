#include "DirectoryEntry.h"

#include <cstddef>
#include <cstring>

#include "DosTime.h"
#include "FATBoot.h"
#include "FatFormat.h"
#include "ShortName.h"


CDirectoryEntry::CDirectoryEntry(const uint8_t* raw32, uint64_t position, bool fat32)
    : m_position(position), m_fat32(fat32)
{
    std::memcpy(m_raw.data(), raw32, 32);
}

CDirectoryEntry CDirectoryEntry::Root(const CFATBoot& boot)
{
    CDirectoryEntry e;
    // Must be set before SetFirstCluster, which drops the high half of the cluster number when
    // m_fat32 is false.
    e.m_fat32 = boot.IsFat32();
    e.m_root = true;
    std::memset(e.m_raw.data(), ' ', 11);
    e.m_raw[11] = fat::kAttrDirectory;
    e.SetFirstCluster(boot.GetRootCluster());
    if (!e.m_fat32) {
        // Keep the marker for the fixed root whole.
        LeWriter w(e.m_raw.data(), 32);
        // SetFirstCluster has just stored a zero high word for this case, so both halves are
        // written again.
        w.u16(offsetof(tag_FAT_FDT, firstClusterHigh), 0xFFFF);
        w.u16(offsetof(tag_FAT_FDT, firstClusterLow), 0xFFFF);
    }
    return e;
}

// The name bytes stay zero, so IsValid refuses an ordinary new entry until SetShortName has filled
// them.
CDirectoryEntry CDirectoryEntry::NewFDT(uint8_t attributes, bool fat32)
{
    CDirectoryEntry e;
    e.m_fat32 = fat32;
    e.m_raw[11] = attributes;
    uint16_t d = 0, t = 0;
    // If the clock gives no usable time, the fields stay zero, which the checks in IsValid accept
    // as never set.
    if (DOS_TIME::CurrentDosTime(d, t)) {
        LeWriter w(e.m_raw.data(), 32);
        w.u16(offsetof(tag_FAT_FDT, createTime), t);
        w.u16(offsetof(tag_FAT_FDT, createDate), d);
        w.u16(offsetof(tag_FAT_FDT, accessDate), d);
        w.u16(offsetof(tag_FAT_FDT, writeTime), t);
        w.u16(offsetof(tag_FAT_FDT, writeDate), d);
    }
    return e;
}

namespace {
bool DateOk(uint16_t date)
{
    if (date == 0) return true;  // never set, as some writers leave it
    // The day is in bits 0 to 4 and the month in bits 5 to 8: 0x5A61 gives day 1, month 3.
    const unsigned day = date & 31, month = (date >> 5) & 15;
    if (day < 1 || month > 12) return false;
    // The year bits are not looked at, so February 29 passes in every year.
    if (month == 2 && day > 29) return false;
    if ((month == 4 || month == 6 || month == 9 || month == 11) && day == 31) return false;
    return true;
}

bool TimeOk(uint16_t time) { return time <= 0xC7FF && ((time >> 5) & 63) < 60; }
} // namespace

// Tells whether the bytes can be taken as an entry. A deleted entry is not refused for its 0xE5
// mark, so callers have to ask IsDeleted separately.
bool CDirectoryEntry::IsValid() const
{
    if (m_root) return true;
    const uint8_t attr = Attributes();
    // A long-name slot holds name characters where a short entry has its name and dates, so it
    // must pass before those are tested.
    if (attr == fat::kAttrLongName) return true;
    // An entry cannot be both a directory (0x10) and a volume label (0x08).
    if ((attr & 0x18) == 0x18) return false;
    // A first byte of zero marks the end of the directory, and a short name may not begin with a
    // space.
    if (m_raw[0] == 0x00 || m_raw[0] == ' ') return false;
    // The dot entries of a directory name no entry of their own.
    if (std::memcmp(m_raw.data(), ".          ", 11) == 0 || std::memcmp(m_raw.data(), "..         ", 11) == 0)
        return false;
    // A short name holding characters a short name should not (another system's, or damage) still
    // names its entry, as other systems show it: the entry is listed, and its long name stays taken.
    if (attr & fat::kAttrVolumeLabel) return true;
    return DateOk(CreateDate()) && DateOk(WriteDate()) && DateOk(AccessDate()) && TimeOk(CreateTime()) &&
           TimeOk(WriteTime());
}

uint32_t CDirectoryEntry::GetFirstCluster() const
{
    LeView v(m_raw.data(), 32);
    const uint32_t low = v.u16(offsetof(tag_FAT_FDT, firstClusterLow));
    const uint32_t high = v.u16(offsetof(tag_FAT_FDT, firstClusterHigh));
    // The fixed root has no cluster of its own, so the marker is returned whatever the fields
    // hold.
    if (m_root && !m_fat32) return fat::kFixedRoot;
    // FAT32 cluster numbers have 28 bits and the top four are reserved: high 0x1234 and low 0x5678
    // give 0x02345678.
    return m_fat32 ? (((high << 16) | low) & 0x0FFFFFFF) : low;
}

void CDirectoryEntry::SetFirstCluster(uint32_t cluster)
{
    LeWriter w(m_raw.data(), 32);
    w.u16(offsetof(tag_FAT_FDT, firstClusterLow), static_cast<uint16_t>(cluster));
    w.u16(offsetof(tag_FAT_FDT, firstClusterHigh), m_fat32 ? static_cast<uint16_t>(cluster >> 16) : 0);
    m_modified = true;
}

uint32_t CDirectoryEntry::GetSize() const { return LeView(m_raw.data(), 32).u32(offsetof(tag_FAT_FDT, fileSize)); }

void CDirectoryEntry::UpdateSize(uint32_t size)
{
    LeWriter(m_raw.data(), 32).u32(offsetof(tag_FAT_FDT, fileSize), size);
    m_modified = true;
}

void CDirectoryEntry::UpdateModifyTime()
{
    uint16_t d = 0, t = 0;
    // Without a current time nothing changes, not even m_modified.
    if (!DOS_TIME::CurrentDosTime(d, t)) return;
    LeWriter w(m_raw.data(), 32);
    w.u16(offsetof(tag_FAT_FDT, writeTime), t);
    w.u16(offsetof(tag_FAT_FDT, writeDate), d);
    w.u16(offsetof(tag_FAT_FDT, accessDate), d);
    m_modified = true;
}

// The two times are handled apart: one that is null or cannot be converted keeps its old field and
// does not hold back the other. FAT stores only a date for access, so its time of day is lost.
void CDirectoryEntry::SetTimes(const long long* access, const long long* write)
{
    LeWriter w(m_raw.data(), 32);
    uint16_t d = 0, t = 0;
    if (access && DOS_TIME::FileTimeToDosDateTime(*access, d, t)) {
        w.u16(offsetof(tag_FAT_FDT, accessDate), d);
        m_modified = true;
    }
    if (write && DOS_TIME::FileTimeToDosDateTime(*write, d, t)) {
        w.u16(offsetof(tag_FAT_FDT, writeDate), d);
        w.u16(offsetof(tag_FAT_FDT, writeTime), t);
        m_modified = true;
    }
}

uint16_t CDirectoryEntry::CreateDate() const { return LeView(m_raw.data(), 32).u16(offsetof(tag_FAT_FDT, createDate)); }
uint16_t CDirectoryEntry::CreateTime() const { return LeView(m_raw.data(), 32).u16(offsetof(tag_FAT_FDT, createTime)); }
uint16_t CDirectoryEntry::AccessDate() const { return LeView(m_raw.data(), 32).u16(offsetof(tag_FAT_FDT, accessDate)); }
uint16_t CDirectoryEntry::WriteDate() const { return LeView(m_raw.data(), 32).u16(offsetof(tag_FAT_FDT, writeDate)); }
uint16_t CDirectoryEntry::WriteTime() const { return LeView(m_raw.data(), 32).u16(offsetof(tag_FAT_FDT, writeTime)); }

std::string CDirectoryEntry::GetShortName() const
{
    return ShortNameDisplay(m_raw.data(), CaseFlags());
}

void CDirectoryEntry::SetShortName(const uint8_t name11[11], uint8_t caseFlags)
{
    std::memcpy(m_raw.data(), name11, 11);
    m_raw[12] = caseFlags;
}

// Long-name slots carry this sum of the 11 name bytes to tie them to their short entry, so a new
// short name calls for new sums in its slots.
uint8_t CDirectoryEntry::Checksum() const { return ShortNameChecksum(m_raw.data()); }
