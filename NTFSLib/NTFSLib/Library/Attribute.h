#pragma once
// One attribute: a view onto its bytes inside a FILE record's working image,
// or a detached copy with a buffer of its own. Views are only built over
// attributes the record has validated, so getters may trust the header.
#include <cstdint>

#include "Common/Environment.h"
#include "Common/OnDisk.h"

class CFileRecord;

struct _LITEM_LIST {
    long long offset;  // signed offset, or the absolute LCN in a run list
    long long length;  // clusters
};

class CAttribute {
public:
    // Detached: `size` rounded up to 8, zero-filled.
    CAttribute(int size, int resident, const unsigned short* name);
    // View over validated bytes of `parent` (or a caller's buffer when parent is null).
    CAttribute(void* bytes, CFileRecord* parent);
    ~CAttribute();
    CAttribute(const CAttribute&) = delete;
    CAttribute& operator=(const CAttribute&) = delete;

    CAttribute* Duplicate();
    CAttribute* Independence();
    void SetParent(CFileRecord* parent) { m_pParent = parent; }
    CFileRecord* GetParent() const { return m_pParent; }
    void SetDirty();
    bool IsChanged() const { return m_uChanged != 0; }
    bool IsValid() const { return m_uValid != 0; }
    bool IsInRecord() const { return m_uInRecord != 0; }
    uint8_t* GetBytes() const { return m_pData; }
    unsigned int GetLength() const { return m_uLength; }

    unsigned int GetType();
    unsigned short GetFlags();
    unsigned short GetID();
    int IsResident();
    bool IsCompressed() { return (GetFlags() & kAttributeCompressedMask) != 0; }
    bool IsSparse() { return (GetFlags() & kAttributeSparse) != 0; }
    int GetNameSize();
    const uint16_t* GetNamePointer();  // unaligned-safe only through LeView; raw for memcpy
    int GetName(unsigned short* buffer, int bytes);
    bool NameEquals(const unsigned short* name, int units);
    uint8_t* GetDataOffset();
    int GetAttributeHeaderSize();
    unsigned int GetDataSize(_LARGE_INTEGER* size);
    unsigned int GetAllocatedDataSize(_LARGE_INTEGER* size);
    int GetInitializedDataSize(_LARGE_INTEGER* size);
    int GetCompressedDataSize(_LARGE_INTEGER* size);
    int GetCompressUnitSize();
    unsigned int GetVCNRange(_LARGE_INTEGER* lowest, _LARGE_INTEGER* highest);
    int GetAttribute(void* buffer, int size);
    // Runs of this extent that have clusters (absolute LCN, length); C allocator.
    // Null for a resident attribute or malformed pairs.
    _LITEM_LIST* GetDataRuns(int* count);
    // Bytes of the resident value; 0 for a non-resident attribute.
    unsigned int GetResidentValue(const uint8_t** value);
    // The mapping pairs region: from their offset to the attribute's end.
    unsigned int GetMappingPairs(const uint8_t** pairs);

    unsigned int SetType(unsigned int type);
    unsigned short SetFlags(unsigned short flags);
    unsigned short SetID(unsigned short id);
    void SetIndexFlag();
    void SetDataSize(_LARGE_INTEGER* allocated, _LARGE_INTEGER* initialized, _LARGE_INTEGER* data,
                     _LARGE_INTEGER* old);
    int SetCompressedDataSize(_LARGE_INTEGER* size);
    unsigned short SetCompressUnitData(unsigned short unit);
    unsigned int SetVCNRange(_LARGE_INTEGER* lowest, _LARGE_INTEGER* highest);
    int SetData(const void* data, int size);
    void SetResidentFlag(int resident);
    int SetName(const unsigned short* name, int units);

    // `strict` lets the attribute take all of its record's free space (CFileRecord::GetFreeSpaceSize).
    unsigned int ChangeAttributeSize(int size, CAttribute** result, int strict = 0);
    void MoveInRecord(int distance);
    // Appends a run of `count` clusters at `lcn`, merging with an adjacent last run.
    unsigned int AddRuns(long long lcn, int count, CAttribute** result);
    // Cuts the extent at `relativeVcn` clusters after its lowest VCN; the tail
    // becomes a new detached attribute. Null when the pairs do not allow it.
    CAttribute* SplitFromVCN(long long relativeVcn, int compressedHeader);

    // Checks an attribute's header against the `available` bytes that hold it.
    static bool CheckHeader(const uint8_t* bytes, unsigned int available);

    unsigned int RefreshLength();

private:
    friend class CFileRecord;
    uint16_t u16(unsigned off) const { return GetLe16Ptr(off); }
    uint16_t GetLe16Ptr(unsigned off) const;
    uint32_t u32(unsigned off) const;
    int64_t i64(unsigned off) const;
    void put16(unsigned off, uint16_t v);
    void put32(unsigned off, uint32_t v);
    void put64(unsigned off, int64_t v);

    uint8_t* m_pData = nullptr;
    unsigned int m_uChanged = 0;
    unsigned int m_uValid = 0;
    unsigned int m_uInRecord = 0;
    CFileRecord* m_pParent = nullptr;
    unsigned int m_uLength = 0;
    bool m_bOwned = false;  // detached: the buffer is ours
};
