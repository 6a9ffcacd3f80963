#pragma once
// An allocation bitmap held in an attribute (clusters in $Bitmap's $DATA,
// records in $MFT's $BITMAP, index blocks in a directory's $BITMAP), worked
// through a window of one cluster's worth of bytes. Bit u set: unit u in use.
#include <cstddef>
#include <cstdint>
#include <vector>

class CFullFileRecord;
class CNTFSVolume;

class CBitmapData {
public:
    // `units` is the allocation limit: no unit at or above it is handed out.
    CBitmapData(CFullFileRecord* record, CNTFSVolume* volume, unsigned int type, const unsigned short* name,
                int nameLength, unsigned int windowSize, long long units);
    ~CBitmapData();
    CBitmapData(const CBitmapData&) = delete;
    CBitmapData& operator=(const CBitmapData&) = delete;

    unsigned int LoadBitmap(long long unit);
    // Writes a dirty window back; 0 or the write's error (the window stays dirty).
    unsigned int FlushBitmap();
    long long GetUsedBlockCount();
    unsigned int SetBit(long long unit, int set);
    unsigned int GetBit(long long unit, int* value);
    unsigned int FreeSingleItem(long long unit);
    unsigned int FreeItems(long long first, long long count);
    // 1 when every unit of the run was already set, else 0; sets them all.
    int CheckAndSetItems(long long first, long long count);
    unsigned int SearchSingleFreeItem(long long* unit, int ignoreReserved);
    unsigned int SearchContinousFreeItems(int count, long long* first, int* length, int ignoreReserved);
    unsigned int SearchContinousFreeItemsAndAllocate(int count, long long* first, int* length, int ignoreReserved);
    // Searches treat the units below `floor` as taken (0: none).
    void SetSearchFloor(long long floor) { m_lSearchFloor = floor; }
    // Grows the attribute to hold at least `units` bits; never shrinks.
    unsigned int ChangeBitmapSize(long long units, int flag);

    void SetAvailableUnitSection(long long units);
    long long GetAvailableUnitSection() const { return m_lAvailableUnitSection; }
    bool IsWindowDirty() const { return m_bDirty != 0; }
    long long GetBitmapDataSize();

protected:
    // Sets or clears bits [first, first + count) window by window; with `check`
    // reports whether every bit was already in the asked state.
    unsigned int ChangeRun(long long first, long long count, bool set, bool requireClear, bool* allWere);

    long long m_lUsedCount = 0;
    int m_bBufferReady = 0;
    int m_bReload = 1;
    int m_bDirty = 0;
    // Bytes of the window changed since the last flush, [lo, hi): only their sectors are written.
    unsigned int m_iDirtyLo = 0, m_iDirtyHi = 0;
    void MarkDirty(size_t lo, size_t hi);
    long long m_lWindowOffset = 0;
    unsigned int m_AttributeType = 0;
    std::vector<unsigned short> m_AttributeName;
    std::vector<uint8_t> m_pData;
    unsigned int m_iValidSize = 0;
    unsigned int m_iWindowSize = 0;
    long long m_lAvailableUnitSection = 0;
    long long m_lSearchFloor = 0;
    CFullFileRecord* m_pBitmapRecord = nullptr;
    CNTFSVolume* m_pVolume = nullptr;
};

// The volume's cluster bitmap over $Bitmap's unnamed $DATA.
class CBitmap : public CBitmapData {
public:
    // Takes over one reference of the $Bitmap record.
    CBitmap(CFullFileRecord* record, CNTFSVolume* volume);
    ~CBitmap();
    // 0 when the first window could be read.
    unsigned int Initialize();
    unsigned int Flush();
    CFullFileRecord* GetRecord() const { return m_pBitmapRecord; }
};
