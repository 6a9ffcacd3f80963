#pragma once
// What a file's records need from the volume that holds them: its geometry, clusters and
// sectors, and the records of its MFT. The volume implements it; the records know no more of
// the volume than this.
#include "Library/FileRecord.h"
#include "Library/Share.h"

struct NtfsGeometry {
    unsigned int sectorSize = 0;
    unsigned int sectorsPerCluster = 0;
    unsigned int clusterSize = 0;
    unsigned int fileRecordSize = 0;
    unsigned int indexRecordSize = 0;
    long long totalSectors = 0;
    long long totalClusters = 0;
    long long mftLcn = 0;
    long long mftMirrLcn = 0;
};

class IRecordVolume : public IFileRecordWriter {
public:
    virtual const NtfsGeometry& Geometry() const = 0;
    unsigned int GetClusterSize() const { return Geometry().clusterSize; }
    unsigned int GetSectorSize() const { return Geometry().sectorSize; }
    int GetFileRecordSize() const { return static_cast<int>(Geometry().fileRecordSize); }
    long long GetTotalClusters() const { return Geometry().totalClusters; }
    // The error of the last operation that failed.
    virtual unsigned int GetLastError() const = 0;

    // ---- clusters ----
    // Reads `count` clusters at `lcn` (checked against the volume) into `buffer`.
    virtual unsigned int ReadClusters(long long lcn, long long count, void* buffer) = 0;
    virtual unsigned int ZeroClusters(long long lcn, long long count) = 0;
    virtual unsigned int SearchSpareClusterAndAllocate(int count, long long* lcn, int* got, int ignoreReserved) = 0;
    virtual unsigned int SearchSpareClusterAndAllocateWithLeastItemNumber(int count, long long* lcn, int* got,
                                                                          int minimum, int ignoreReserved) = 0;
    // Frees `count` clusters at `*lcn`; a run outside the volume is refused (1392).
    virtual unsigned int FreeClusters(long long* lcn, int count) = 0;

    // ---- sectors, checked against the volume's extent ----
    virtual unsigned int WriteVolumeSectors(long long sector, long long count, const void* buffer) = 0;
    // As WriteVolumeSectors, for the volume's own structures: what is written is kept (bounded),
    // so that reading it back needs no device read.
    virtual unsigned int WriteMetadataSectors(long long sector, long long count, const void* buffer) = 0;
    virtual unsigned int ReadVolumeSectors(long long sector, long long count, void* buffer) = 0;

    // ---- MFT records ----
    virtual long long GetMftRecordCount() const = 0;
    // Reads record `number` in disk form into `buffer` (one record size).
    virtual unsigned int ReadFileRecord(long long number, void* buffer) = 0;
    virtual unsigned int ReferenceEmptyFileRecordFromMFT(CFileRecord** record, int fromReserved) = 0;
    virtual unsigned int DeleteFileRecordFromMFT(long long index) = 0;
    // Stamps the change time (and the given times) into $STANDARD_INFORMATION and every
    // $FILE_NAME, then writes the record and its dirty extensions.
    virtual bool UpdateFileRecord(CFullFileRecord* record, long long* access, long long* write,
                                  long long* changeTime) = 0;
    // The open records: each joins it while it lives.
    virtual CChainElementContainer& FileRecords() = 0;

protected:
    ~IRecordVolume() = default;
};
