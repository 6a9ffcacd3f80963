#pragma once
// The FILE record allocator: a bitmap over $MFT's $BITMAP, one bit per record,
// that grows the table when it runs short.
#include <cstdint>
#include <vector>

#include "Volume/BitmapData.h"

class CAttribute;
class CFileRecord;
struct ExpandUndo;

class CMFT : public CBitmapData {
public:
    // Takes over one reference of the $MFT record.
    CMFT(CFullFileRecord* record, CNTFSVolume* volume);
    ~CMFT();

    unsigned int CountAvailableMFTUnit();
    unsigned int ReadFileRecord(long long* index, void* buffer);
    unsigned int WriteFileRecord(long long* index, void* buffer);
    // Takes a free record in the bitmap and makes `image` its empty form, marked in use; the
    // record on disk is left as it is until the caller writes it with its content.
    unsigned int AllocateFileRecord(long long* index, int fromReserved, std::vector<uint8_t>* image);
    unsigned int AllocateFileRecordEx(long long* index, int ignoreReserved, std::vector<uint8_t>* image);
    unsigned int FreeFileRecord(long long* index);
    unsigned int FreeFileRecordEx(long long* index);
    unsigned int Flush();
    long long GetFreeRecordCount() const { return m_lFreeRecordCount; }

    // Moves $BITMAP (or the part its last run maps) into a new extension
    // record of $MFT and grows it to `bits` there.
    unsigned int ExpandMFTBitmap(long long bits);
    // Gives $DATA a new, empty piece in a new extension record of $MFT, so that
    // more runs fit; `tailAdded` gets the records a growth at the tail added.
    unsigned int ExpandItself(long long* tailAdded);

    // Records below this number are kept for the system's own files.
    static constexpr long long kFirstUserRecord = 24;
    // The extension record that a fresh volume keeps for $MFT itself.
    static constexpr long long kMftExtensionRecord = 15;
    // $MFT's own extension records may also take the free records below the first user record.
    static constexpr long long kFirstSpareSystemRecord = 16;

private:
    unsigned int Grow(int ignoreReserved);
    unsigned int InitializeEmptyFileRecords(long long first, long long count);
    unsigned int InsertClusterIntoMFT(long long firstRecord, int ignoreReserved, long long* tailAdded);
    unsigned int SearchAndTake(long long* index, int ignoreReserved, long long lowest = kFirstUserRecord);

    // ---- growth past what the base record maps (Volume/MFTExpand.cpp) ----
    unsigned int ExpandItselfSteps(long long* tailAdded, ExpandUndo& undo);
    unsigned int ExpandMFTBitmapSteps(long long bits);
    unsigned int AllocateExtendFileRecordFromReservedArea(long long* index, bool* fromBitmap);
    unsigned int AdjustHostFileRecordForAttributeList(CFileRecord* newRecord);
    unsigned int GrowTail(long long* first, long long* count, ExpandUndo& undo);
    // Grows $BITMAP to `bits` where it is; 122 when its record has no room.
    unsigned int ChangeMftBitmapSize(long long bits, int flag);
    // ChangeMftBitmapSize, moving $BITMAP out of its record when it has no room.
    unsigned int CoverRecords(long long bits);
    // Writes the $MFT record set; 0 or the volume's error.
    unsigned int CommitMftRecord();
    // A new, empty, in-use extension record image for record `index`.
    CFileRecord* NewExtensionRecord(long long index, int mode);

    int m_iSectorsPerRecord = 0;
    int m_iRecordSize = 0;
    int m_bExpanding = 0;
    long long m_lReservedFirst = -1;
    int m_iReservedCount = 0;
    uint8_t m_cReservedUsed = 0;
    long long m_lFreeRecordCount = 0;
};
