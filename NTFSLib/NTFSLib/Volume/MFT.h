#pragma once
// The FILE record allocator: a bitmap over $MFT's $BITMAP, one bit per record,
// that grows the table when it runs short.
#include "Volume/BitmapData.h"

class CMFT : public CBitmapData {
public:
    // Takes over one reference of the $MFT record.
    CMFT(CFullFileRecord* record, CNTFSVolume* volume);
    ~CMFT();

    unsigned int CountAvailableMFTUnit();
    unsigned int ReadFileRecord(long long* index, void* buffer);
    unsigned int WriteFileRecord(long long* index, void* buffer);
    unsigned int AllocateFileRecord(long long* index, int fromReserved);
    unsigned int AllocateFileRecordEx(long long* index, int ignoreReserved);
    unsigned int FreeFileRecord(long long* index);
    unsigned int FreeFileRecordEx(long long* index);
    unsigned int Flush();
    long long GetFreeRecordCount() const { return m_lFreeRecordCount; }

    // Records below this number are kept for the system's own files.
    static constexpr long long kFirstUserRecord = 24;

private:
    unsigned int Grow(int ignoreReserved);
    unsigned int InitializeEmptyFileRecords(long long first, long long count);
    unsigned int InsertClusterIntoMFT(long long firstRecord, int ignoreReserved);
    unsigned int SearchAndTake(long long* index, int ignoreReserved);

    int m_iSectorsPerRecord = 0;
    int m_iRecordSize = 0;
    int m_bExpanding = 0;
    long long m_lFreeRecordCount = 0;
};
