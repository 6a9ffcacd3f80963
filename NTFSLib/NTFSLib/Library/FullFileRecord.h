#pragma once
// A file as a whole: the base FILE record, its extension records and one
// combined, sorted array over all their attributes. Shared by reference.
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "Common/Array.h"
#include "Library/DataRun.h"
#include "Library/FileRecord.h"
#include "Library/Share.h"

class IRecordVolume;

class CFullFileRecord : public CShareElement, public CFileRecord {
public:
    // Takes over `image` (disk form, one record size). Joins the volume's
    // record container with one reference.
    CFullFileRecord(long long number, void* image, IRecordVolume* volume);
    ~CFullFileRecord() override;

    int IsDirty() override { return m_bFullDirty != 0; }
    int IsValid() override { return m_bFullValid != 0; }
    int BackupOriginalRecord() override;
    int RestoreOriginalRecord() override;

    unsigned int InitializeExtRecords();
    void GenerateAttributeArray();
    int ClearDirty();
    bool IsDirectory() { return IsDirectoryRecord(); }
    // Decoded run lists stay: each is checked against its extents before use.
    void SetDirtyFlag() { m_bFullDirty = 1; }
    CAutoArray<CAttribute*>& GetAllAttributes() { return m_allAttributes; }
    int GetExtensionRecordCount() { return m_extRecords.GetCount(); }
    CFileRecord* GetExtensionRecord(int i) { return m_extRecords[i]; }
    long long GetRecordNumber() const { return m_lNumber; }

    // Reads `count` bytes at byte `offset` of the attribute's value (every
    // extent). Bytes past the initialized size read as zeros. 0 or an error.
    unsigned int GetAttributeData(unsigned int type, const unsigned short* name, int nameLength, long long offset,
                                  unsigned int count, void* buffer, unsigned int* done);
    // The whole run list of a non-resident attribute over all its extents,
    // checked against the volume; cached until the attributes change.
    unsigned int GetRunList(unsigned int type, const unsigned short* name, int nameLength,
                            const std::vector<DataRunItem>** runs);
    // Sizes of the attribute from its first extent (resident: value length).
    bool GetAttributeSizes(unsigned int type, const unsigned short* name, int nameLength, long long* dataSize,
                           long long* allocatedSize, long long* initializedSize);

    // ---- Writing attribute data and changing allocations ----
    // Writes `count` bytes at `offset` into the attribute's existing value or
    // clusters; never allocates and never changes a size.
    unsigned int SetAttributeData(unsigned int type, const unsigned short* name, int nameLength, long long offset,
                                  unsigned int count, const void* buffer, unsigned int* done);
    unsigned int SetNoncompressAttributeData(unsigned int type, const unsigned short* name, int nameLength,
                                             long long offset, unsigned int count, const void* buffer,
                                             unsigned int* done);
    unsigned int SetCompressAttributeData(unsigned int type, const unsigned short* name, int nameLength,
                                          long long offset, unsigned int count, const void* buffer,
                                          unsigned int* done);
    unsigned int SetSparseAttributeData(unsigned int type, const unsigned short* name, int nameLength,
                                        long long offset, unsigned int count, const void* buffer, unsigned int* done);
    // Writes zeros over [from, to) of a non-resident attribute's clusters.
    unsigned int ZeroAttributeData(unsigned int type, const unsigned short* name, int nameLength, long long from,
                                   long long to);
    // Turns a resident attribute of this file non-resident: clusters for the
    // value, the value written, the header rebuilt.
    unsigned int NonresidentData(CAttribute* attribute);
    // Replaces the attribute's whole run list, spreading it over its extents;
    // sets the allocated size. 122 when the runs do not fit.
    unsigned int SetRunList(unsigned int type, const unsigned short* name, int nameLength,
                            const std::vector<DataRunItem>& runs);
    // Makes every cluster of VCNs [from, to) real: holes in that range and the
    // range past the last run get fresh clusters. `added` lists them (LCN, count).
    unsigned int AllocateVcnRange(unsigned int type, const unsigned short* name, int nameLength, long long from,
                                  long long to, std::vector<std::pair<long long, long long>>* added);
    // Frees every cluster from VCN `from` on and drops those runs.
    unsigned int FreeFromVcn(unsigned int type, const unsigned short* name, int nameLength, long long from);
    // Grows a bitmap-like attribute to `size` bytes of zeros.
    unsigned int GrowAttribute(unsigned int type, const unsigned short* name, int nameLength, long long size,
                               int flag);
    // Gives the attribute one more, empty extent in a new extension record,
    // creating the attribute list when the file has none.
    unsigned int AddExtent(unsigned int type, const unsigned short* name, int nameLength);
    // Removes extents after the first that hold no runs, and records left empty.
    unsigned int DropEmptyExtents(unsigned int type, const unsigned short* name, int nameLength);
    // Writes $ATTRIBUTE_LIST anew from the attributes of every record.
    unsigned int RebuildAttributeList();
    bool HasAttributeList() const { return m_hasList; }
    // ---- Extension records and the attribute list ----
    // The list is always written non-resident, into clusters of its own; a
    // resident list made elsewhere is read as it is and replaced when rewritten.
    using CFileRecord::InsertAttribute;
    // Places a detached attribute: the base record, else the first extension
    // record with room, else a new extension record. `*attribute` becomes the
    // view of the placed copy; the detached one stays the caller's.
    unsigned int InsertAttribute(CAttribute** attribute, int strict);
    // Removes an attribute from whichever record holds it; an extension record
    // left empty goes back to the MFT, and the list goes with the last of them.
    unsigned int RemoveAttribute(CAttribute* attribute);
    // Makes `record` an extension record of this file (no list written).
    unsigned int InsertFileRecord(CFileRecord* record);
    // The reverse; the record stays the caller's.
    unsigned int RemoveFileRecord(CFileRecord* record);
    // InsertFileRecord and a new attribute list; on failure the record is
    // taken out again and stays the caller's.
    unsigned int ExpandFileRecord(CFileRecord* record);
    // The list entries for every attribute but the list itself.
    void GenerateAttributeList(std::vector<uint8_t>& list);
    // Writes the list anew (new clusters, then the records, then the old
    // clusters are freed). Nothing is written when the entries did not change.
    unsigned int GenerateAttributeListAttribute();
    // True when the file has a list that no longer names exactly the attributes its records
    // hold (type, name, lowest VCN, record and id): a name, extent or attribute was added,
    // removed or moved since the list was written. False while the list itself is written.
    bool AttributeListStale();
    // Gives back to the MFT every extension record left without attributes (a name removed from
    // it at record level); for after the base record on disk stopped listing them. 0 or the
    // first error.
    unsigned int ReleaseEmptyExtensionRecords();
    // Moves one attribute out of the base record so that `needed` bytes fit there.
    unsigned int CleanupFileRecordForReserveSpace(int needed);
    // Gives back the clusters of every run of the attribute that has some.
    unsigned int FreeNonresidentAttributeData(CAttribute* attribute);

    void SetSizes(unsigned int type, const unsigned short* name, int nameLength, long long dataSize,
                  long long initializedSize);
    IRecordVolume* GetVolume() const { return m_pVolume; }

    // ---- $MFT's own record set (bodies in Library/MFTRecords.cpp) ----
    // Opens the extension records of a file whose records the volume can only read once some of them are
    // open ($MFT maps itself): records are read as far as `remap` (called after each round) lets the
    // volume reach them. 1392 when a round opens none.
    unsigned int InitializeExtRecordsInStages(const std::function<unsigned int()>& remap);
    // Makes `record` (written, detached) an extension record and writes the list anew
    // (ExpandFileRecord); on failure it is detached again and stays the caller's.
    unsigned int AttachExtensionRecord(CFileRecord* record);
    // The record set as it is now, and back to it: extension records added since are deleted.
    void SaveRecordSet();
    void RestoreRecordSet();
    // ---- end of $MFT record set ----

private:
    unsigned int Initialize();
    unsigned int ReadNonresident(CAttribute* first, const std::vector<DataRunItem>& runs, long long offset,
                                 unsigned int count, uint8_t* out);
    unsigned int ReadCompressed(CAttribute* first, const std::vector<DataRunItem>& runs, long long offset,
                                unsigned int count, uint8_t* out);
    unsigned int ReadVcns(const std::vector<DataRunItem>& runs, long long vcn, long long clusters, uint8_t* out,
                          long long* realClusters);

    struct RunCache {
        unsigned int type;
        std::vector<unsigned short> name;
        std::vector<DataRunItem> runs;
        // The extents' VCN ranges and pairs the runs were decoded from: an
        // entry is used only while they are byte for byte the same.
        std::vector<uint8_t> source;
    };
    // The VCN ranges and mapping pairs of every extent of the attribute; false
    // when an extent is resident.
    bool RunSource(unsigned int type, const unsigned short* name, int nameLength, std::vector<uint8_t>* out);
    // Whether RunSource would give exactly `source` now, without building it.
    bool SameRunSource(unsigned int type, const unsigned short* name, int nameLength, const std::vector<uint8_t>& source);
    // Hands the bytes RunSource is made of to `take(bytes, size)` piece by piece; false when an
    // extent is resident or `take` says stop.
    template <class Take>
    bool EachRunSourcePiece(unsigned int type, const unsigned short* name, int nameLength, Take take);

    CAutoArray<CAttribute*> m_allAttributes;
    unsigned int m_bFullDirty = 0;
    unsigned int m_bFullValid = 0;
    CAutoArray<CFileRecord*> m_extRecords;
    CChainElementContainer m_associates;
    std::vector<uint8_t> m_list;
    bool m_hasList = false;
    IRecordVolume* m_pVolume = nullptr;
    long long m_lNumber = 0;
    std::vector<RunCache> m_runCache;
    // Saved by SaveRecordSet.
    int m_savedExtCount = 0;
    std::vector<uint8_t> m_savedList;
    bool m_savedHasList = false;
    // Clusters of a dropped list: freed once the records no longer name them on disk.
    std::vector<std::pair<long long, long long>> m_pendingFree;
    void DropAttributeList();
    // What making room in the base record moved, so that it can be put back.
    struct RoomMove {
        CFileRecord* to = nullptr;
        unsigned short id = 0;
        CFileRecord* taken = nullptr;
    };
    unsigned int MakeRoomInBase(int needed, RoomMove* move);
    void UndoRoomMove(const RoomMove& move);
    CAttribute* FindAttributeById(CFileRecord* owner, unsigned short id);
    // Whether `list` names the same attributes as the list last read or written.
    bool ListNamesSame(const std::vector<uint8_t>& list) const;
    // Set while GenerateAttributeListAttribute writes the records.
    bool m_bWritingList = false;
};
