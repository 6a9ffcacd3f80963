// The record set of $MFT itself: opening extension records that only other
// extension records map, and adding or dropping one while the table grows.
#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>

#include "Common/Fatal.h"
#include "LeView.h"
#include "Library/FullFileRecord.h"
#include "Library/RecordVolume.h"

// Each round opens the pending records below GetMftRecordCount, then calls remap so that the count
// can grow before the next round. Example: with a count of 64 and records 40 and 90 pending, round
// one opens 40; if remap raises the count to 128, round two opens 90. On an error the records
// already inserted stay in m_extRecords.
unsigned int CFullFileRecord::InitializeExtRecordsInStages(const std::function<unsigned int()>& remap)
{
    NTFS_ASSERT(m_bFullValid);
    if (!m_hasList)
        return 0;
    LeView v(m_list.data(), m_list.size());
    struct Pending {
        long long number;
        uint16_t sequence;
    };
    std::vector<Pending> pending;
    for (size_t pos = 0; pos < m_list.size();) {
        uint32_t type;
        uint16_t length;
        // A tail too short for type and length is corruption, so the loop ends normally only when
        // pos lands exactly on the list size.
        if (!v.u32(pos, type) || !v.u16(pos + offsetof(_ATTRIBUTE_LIST_ENTRY, Length), length))
            return ERROR_FILE_CORRUPT;
        // The mask admits multiples of 0x10 up to 0x3F0. The field reads below rely on these
        // length checks.
        if ((type & ~0x3F0u) || length < kAttributeListEntryMinSize || !v.has(pos, length))
            return ERROR_FILE_CORRUPT;
        uint8_t nameLen = v.u8(pos + offsetof(_ATTRIBUTE_LIST_ENTRY, NameLength)),
                nameOff = v.u8(pos + offsetof(_ATTRIBUTE_LIST_ENTRY, NameOffset));
        // With a name offset of 26 and 4 characters, the entry must be at least 34 bytes long.
        if (nameLen && static_cast<size_t>(nameOff) + 2u * nameLen > length)
            return ERROR_FILE_CORRUPT;
        uint64_t ref = v.u64(pos + offsetof(_ATTRIBUTE_LIST_ENTRY, SegmentReference));
        long long n = static_cast<long long>(ReferenceRecord(ref));
        // One record can hold several listed attributes, so repeats are dropped and the sequence
        // number of the first entry is the one checked later.
        if (n != m_lNumber && std::none_of(pending.begin(), pending.end(), [n](const Pending& p) {
                return p.number == n;
            }))
            pending.push_back({n, ReferenceSequence(ref)});
        pos += length;
    }
    std::sort(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) { return a.number < b.number; });
    int size = m_pVolume->GetFileRecordSize();
    uint64_t myRef = MakeReference(static_cast<uint64_t>(m_lNumber), GetUsedCount());
    while (!pending.empty()) {
        std::vector<Pending> later;
        for (const Pending& p : pending) {
            // Not mapped yet: another round, after the records opened in this one.
            if (p.number >= m_pVolume->GetMftRecordCount()) {
                later.push_back(p);
                continue;
            }
            void* image = std::malloc(static_cast<size_t>(size));
            if (!image) {
                DebugPrint("Allocate memory for extend FileRecord fail.\n");
                return ERROR_NOT_ENOUGH_MEMORY;
            }
            unsigned int err = m_pVolume->ReadFileRecord(p.number, image);
            if (err) {
                std::free(image);
                return err;
            }
            // From here ext owns image, so the failure path below deletes ext without freeing the
            // buffer.
            auto* ext = new (std::nothrow) CFileRecord(p.number, image, size, this, m_pVolume);
            if (!ext) {
                std::free(image);
                return ERROR_NOT_ENOUGH_MEMORY;
            }
            // The extension must point back to this base record by number and sequence, and match
            // the list entry: an entry with sequence 3 does not accept a record that has reached
            // 4.
            if (!ext->IsValid() || !ext->IsInUse() || ext->GetBaseReference() != myRef ||
                ext->GetUsedCount() != p.sequence) {
                DebugPrint("Initialize extend FileRecord fail.\n");
                delete ext;
                return ERROR_BAD_FORMAT;
            }
            m_extRecords.InsertItem(m_extRecords.GetCount(), &ext);
        }
        // A round that opened nothing cannot raise the count, so going on would loop forever.
        if (later.size() == pending.size())
            return ERROR_FILE_CORRUPT;
        // Rebuilt before remap so that the callback can find the attributes of the records just
        // opened.
        GenerateAttributeArray();
        unsigned int err = remap();
        if (err)
            return err;
        pending.swap(later);
    }
    return 0;
}

void CFullFileRecord::SaveRecordSet()
{
    // Only the count is kept, not the pointers, so a restore can undo records appended at the end
    // but cannot bring back removed ones.
    m_savedExtCount = m_extRecords.GetCount();
    m_savedList = m_list;
    m_savedHasList = m_hasList;
    BackupOriginalRecord();
}

void CFullFileRecord::RestoreRecordSet()
{
    // Records are dropped from the end, and each leaves the array before it is deleted, so the
    // array holds no dangling pointer.
    while (m_extRecords.GetCount() > m_savedExtCount) {
        int last = m_extRecords.GetCount() - 1;
        CFileRecord* r = m_extRecords[last];
        m_extRecords.RemoveItem(last);
        delete r;
    }
    m_list = m_savedList;
    m_hasList = m_savedHasList;
    RestoreOriginalRecord();
    SetDirtyFlag();
    m_bFullDirty = 0;
}

unsigned int CFullFileRecord::AttachExtensionRecord(CFileRecord* record)
{
    return ExpandFileRecord(record);
}
