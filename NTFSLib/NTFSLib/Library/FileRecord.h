#pragma once
// One FILE record in memory: working image (memory form), backup image and
// a view object per attribute, in on-disk order.
#include "Common/Array.h"
#include "Library/Attribute.h"
#include "Library/Record.h"

class CFullFileRecord;

// What a record needs from its volume: where to write itself.
class IFileRecordWriter {
public:
    virtual ~IFileRecordWriter() = default;
    virtual unsigned int WriteFileRecord(long long number, const void* image) = 0;
};

class CFileRecord : protected CRecord {
public:
    // Takes over `image` (C allocator) of `size` bytes, in disk form.
    CFileRecord(long long number, void* image, int size, CFullFileRecord* host, IFileRecordWriter* writer);
    ~CFileRecord() override;
    CFileRecord(const CFileRecord&) = delete;
    CFileRecord& operator=(const CFileRecord&) = delete;

    int RestoreOriginalRecord() override;
    int IsValid() override { return m_bValid != 0; }
    int IsDirty() override { return m_bDirty != 0; }
    int BackupOriginalRecord() override;
    virtual int GetFreeSpaceSize(int strict);
    virtual int GetAttributeIndex(CAttribute* attribute);

    int GenerateAttributeArray();
    CAttribute* GetAttribute(unsigned int type, const unsigned short* name, int nameLength, int index);
    CAttribute* GetLastAttribute(unsigned int type, const unsigned short* name, int nameLength);
    CAttribute* GetFirstLargeAttribute(CAttribute* attribute, int* index);
    CAttribute* InsertAttribute(CAttribute* attribute, int strict);
    void RemoveAttribute(CAttribute* attribute);
    unsigned int ChangeAttributeSize(CAttribute** attribute, int* newLength, int strict = 0);
    static void SortAttributeArray(CAttribute** array, int count);
    // Compares (type, name) as the sorted order wants; names over the longer length.
    static int CompareTypeAndName(CAttribute* a, CAttribute* b);
    unsigned int Flush();
    void SetDirty();
    void SetUsedFlag();
    void ClearUsedFlag();
    void SetDirectoryFlag();
    void ReleaseFileRecord();

    long long GetFileRecordIndex() const { return m_bValid ? m_lRecordNumber : -1; }
    unsigned short GetUsedCount() const;
    unsigned short GetFlags() const;
    unsigned short GetHardLinkCount() const;
    unsigned long long GetBaseReference() const;
    bool IsInUse() const { return (GetFlags() & kRecordInUse) != 0; }
    bool IsDirectoryRecord() const { return (GetFlags() & kRecordIsDirectory) != 0; }
    int GetFileRecord(void* buffer, int size);
    CFullFileRecord* SetHost(CFullFileRecord* host);
    CFullFileRecord* GetHost() const { return m_pHost; }
    int GetRecordSize() const { return m_iSize; }
    uint8_t* GetImage() const { return m_pRecord; }
    // Puts back an image of this record copied earlier from GetImage (to undo a change that was
    // already written); the record is dirty afterwards. False when the image does not parse.
    bool ReplaceImage(const uint8_t* image);
    CAutoArray<CAttribute*>& GetOwnAttributes() { return m_attributes; }
    void SetAttributeList(CAutoArray<CAttribute*>* list) { m_pAttributeList = list ? list : &m_attributes; }

    static int InitializeEmptyFileRecord(void* image, int size, _LARGE_INTEGER* number);
    static int FirstAttributeOffsetFor(int size) { return ((size / kUpdateStride) * 2 + 59) & ~7; }

private:
    void DeleteViews();
    void MoveBytes(uint8_t* from, int distance);
    uint32_t Used() const;
    void SetUsed(uint32_t used);

    unsigned int m_bBaseRecord = 0;
    CAutoArray<CAttribute*> m_attributes;
    CAutoArray<CAttribute*>* m_pAttributeList = &m_attributes;
    uint8_t* m_pEndMarker = nullptr;
    long long m_lRecordNumber = -1;
    CFullFileRecord* m_pHost = nullptr;
    IFileRecordWriter* m_pWriter = nullptr;
    int m_iSize = 0;
};
