#pragma once
// Multi-sector records (FILE records, INDX blocks) protected by an update
// sequence: the last word of every 512-byte stride holds the sequence number
// on disk, the displaced words stand in the array after the header.
#include <cstdint>

#include "Common/OnDisk.h"

class CRecord {
public:
    virtual ~CRecord() = default;
    virtual int RestoreOriginalRecord() = 0;
    virtual int IsValid() { return m_bValid != 0; }
    virtual int IsDirty() { return m_bDirty != 0; }
    virtual int BackupOriginalRecord() = 0;

    // Disk form to memory form. 0 when the update sequence is malformed or a
    // stride does not end in the sequence number (earlier strides stay converted).
    static int FixupRecord(_RECORD_HEADER* image, int size);
    // Memory form to disk form; 0 when the header's update sequence does not fit `size`.
    static int GenerateFixup(_RECORD_HEADER* image, int size);
    // Raises the update sequence number by one, skipping 0.
    static void AdvanceUpdateSequence(_RECORD_HEADER* image);
    // The update sequence array lies inside `size` and has one word per stride.
    static bool CheckUpdateSequence(const _RECORD_HEADER* image, int size);

protected:
    uint8_t* m_pRecord = nullptr;  // working image
    uint8_t* m_pBackup = nullptr;  // as last read, written or backed up
    unsigned int m_bDirty = 0;
    unsigned int m_bValid = 0;
};
