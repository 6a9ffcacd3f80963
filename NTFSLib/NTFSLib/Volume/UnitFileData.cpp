// File data of compressed and sparse files: writes, growth and shrinking, one
// compression unit at a time, keeping holes where nothing was written.
#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "LeView.h"
#include "Library/FullFileRecord.h"
#include "Library/CompressedWrite.h"
#include "Volume/FileHandle.h"
#include "Volume/NTFSVolume.h"

namespace {
constexpr unsigned int kChunk = 1u << 20;

const std::vector<uint8_t>& Zeros()
{
    static const std::vector<uint8_t> zeros(kChunk, 0);
    return zeros;
}

int UnitClustersOf(CAttribute* a)
{
    int shift = a->GetCompressUnitSize();
    return shift > 0 && shift <= 8 ? 1 << shift : 1;
}

// Writes zeros over the clusters with data in bytes [from, to); holes stay holes.
unsigned int ZeroRealBytes(CFullFileRecord* rec, long long from, long long to, long long cs)
{
    if (from >= to)
        return 0;
    const std::vector<DataRunItem>* list;
    unsigned int err = rec->GetRunList(AttributeData, nullptr, 0, &list);
    if (err)
        return err;
    const std::vector<DataRunItem> runs = *list;
    for (const DataRunItem& r : runs) {
        if (r.lcn < 0)
            continue;
        long long a = std::max(from, r.vcn * cs), b = std::min(to, (r.vcn + r.length) * cs);
        while (a < b) {
            unsigned int n = static_cast<unsigned int>(std::min<long long>(b - a, kChunk)), done = 0;
            err = rec->SetNoncompressAttributeData(AttributeData, nullptr, 0, a, n, Zeros().data(), &done);
            if (err)
                return err;
            a += n;
        }
    }
    return 0;
}

// Writes zeros over the bytes of the fresh runs `added` (LCN, count) that lie outside
// [keepFrom, keepTo) (what the caller writes itself) and below `limit`, so that none of them reads
// what the clusters held before.
unsigned int ZeroFreshClusters(CFullFileRecord* rec, const std::vector<std::pair<long long, long long>>& added,
                               long long cs, long long keepFrom, long long keepTo, long long limit)
{
    // The VCNs of each fresh run: find them in the new run list by LCN.
    const std::vector<DataRunItem>* list;
    unsigned int err = rec->GetRunList(AttributeData, nullptr, 0, &list);
    if (err)
        return err;
    const std::vector<DataRunItem> runs = *list;
    for (auto& f : added) {
        for (const DataRunItem& r : runs) {
            if (r.lcn < 0 || f.first < r.lcn || f.first >= r.lcn + r.length)
                continue;
            long long startByte = (r.vcn + (f.first - r.lcn)) * cs;
            long long endByte = std::min(startByte + f.second * cs, std::max(limit, startByte));
            long long pieces[2][2] = {{startByte, std::min(endByte, keepFrom)}, {std::max(startByte, keepTo), endByte}};
            for (auto& p : pieces) {
                for (long long at = p[0]; at < p[1];) {
                    unsigned int n = static_cast<unsigned int>(std::min<long long>(p[1] - at, kChunk)), done = 0;
                    err = rec->SetNoncompressAttributeData(AttributeData, nullptr, 0, at, n, Zeros().data(), &done);
                    if (err)
                        return err;
                    at += n;
                }
            }
            break;
        }
    }
    return 0;
}

// Maps VCNs up to `clusters` (a unit boundary) by appending a hole.
unsigned int ExtendWithHole(CFullFileRecord* rec, long long clusters)
{
    const std::vector<DataRunItem>* list;
    unsigned int err = rec->GetRunList(AttributeData, nullptr, 0, &list);
    if (err)
        return err;
    std::vector<DataRunItem> runs = *list;
    long long mapped = runs.empty() ? 0 : runs.back().vcn + runs.back().length;
    if (mapped >= clusters)
        return 0;
    if (!runs.empty() && runs.back().lcn < 0)
        runs.back().length += clusters - mapped;
    else
        runs.push_back({mapped, -1, clusters - mapped});
    return SetUnitRunList(rec, AttributeData, nullptr, 0, runs);
}
} // namespace

unsigned int CNTFSVolume::AllocateSparseClusterForFile(CFileHandle* handle, int& count)
{
    CFullFileRecord* rec = handle->GetRecord();
    CAttribute* a = rec->GetAttribute(AttributeData, nullptr, 0, 0);
    if (!a || a->IsResident())
        return ERROR_FILE_CORRUPT;
    long long alloc = 0, cs = m_geo.clusterSize;
    rec->GetAttributeSizes(AttributeData, nullptr, 0, nullptr, &alloc, nullptr);
    long long have = alloc / cs;
    long long add = SparseExtensionClusters(have, count, UnitClustersOf(a));
    count = static_cast<int>(add);
    return ExtendWithHole(rec, have + add);
}

unsigned int CNTFSVolume::WriteUnitFileData(CFileHandle* handle, long long position, long long count,
                                            const void* buffer)
{
    CFullFileRecord* rec = handle->GetRecord();
    CAttribute* a = rec->GetAttribute(AttributeData, nullptr, 0, 0);
    if (!a || a->IsResident())
        return ERROR_FILE_CORRUPT;
    const bool compressed = a->IsCompressed();
    const long long cs = m_geo.clusterSize;
    const long long unitClusters = UnitClustersOf(a);
    const long long unitBytes = unitClusters * cs;
    long long data = 0, alloc = 0, init = 0;
    rec->GetAttributeSizes(AttributeData, nullptr, 0, &data, &alloc, &init);
    long long end = position + count;
    unsigned int err = 0;
    // Cluster counts pass as int here, and a hole that maps them is one run: a file ends within
    // 2^31 - 1 clusters.
    if (end > static_cast<long long>(INT_MAX) * cs)
        return ERROR_FILE_TOO_LARGE;

    if (!buffer) {
        // Growth: the new bytes are a hole, and read as zeros past the initialized size.
        int add = static_cast<int>(std::max<long long>(0, (end + cs - 1) / cs - alloc / cs));
        if (add > 0) {
            err = AllocateSparseClusterForFile(handle, add);
            if (err)
                return err;
        }
        rec->SetSizes(AttributeData, nullptr, 0, std::max(data, end), init);
        if (!UpdateFileRecord(rec, static_cast<long long*>(nullptr), nullptr, nullptr))
            return m_iLastError ? m_iLastError : ERROR_INTERNAL_ERROR;
        return 0;
    }

    if (compressed) {
        // Bytes past the initialized size read as zeros and must stay so once it grows.
        for (long long at = init; at < position;) {
            unsigned int n = static_cast<unsigned int>(std::min<long long>(position - at, kChunk)), done = 0;
            err = rec->SetCompressAttributeData(AttributeData, nullptr, 0, at, n, Zeros().data(), &done);
            if (err)
                return err;
            at += n;
        }
        const auto* in = static_cast<const uint8_t*>(buffer);
        for (long long at = position; at < end;) {
            unsigned int n = static_cast<unsigned int>(std::min<long long>(end - at, 1u << 30)), done = 0;
            err = rec->SetCompressAttributeData(AttributeData, nullptr, 0, at, n, in + (at - position), &done);
            if (err)
                return err;
            at += n;
        }
        rec->SetSizes(AttributeData, nullptr, 0, std::max(data, end), std::max(init, end));
        return 0;
    }

    // Sparse: every unit the write touches gets all its clusters; fresh clusters
    // are zeroed wherever the write does not cover them.
    err = ZeroRealBytes(rec, init, position, cs);
    if (err)
        return err;
    long long from = position / unitBytes * unitClusters;
    long long to = (end + unitBytes - 1) / unitBytes * unitClusters;
    std::vector<std::pair<long long, long long>> added;
    err = rec->AllocateVcnRange(AttributeData, nullptr, 0, from, to, &added);
    if (err == ERROR_INSUFFICIENT_BUFFER)
        err = ERROR_HANDLE_DISK_FULL;
    if (err)
        return err;
    auto undo = [&](unsigned int e) {
        rec->RestoreOriginalRecord();
        for (auto& r : added)
            FreeClusters(&r.first, static_cast<int>(r.second));
        return e;
    };
    if (!added.empty() && (err = ZeroFreshClusters(rec, added, cs, position, end, LLONG_MAX)) != 0)
        return undo(err);
    unsigned int done = 0;
    err = rec->SetNoncompressAttributeData(AttributeData, nullptr, 0, position, static_cast<unsigned int>(count),
                                           buffer, &done);
    if (err)
        return added.empty() ? err : undo(err);
    rec->SetSizes(AttributeData, nullptr, 0, std::max(data, end), std::max(init, end));
    if (!added.empty() && !UpdateFileRecord(rec, static_cast<long long*>(nullptr), nullptr, nullptr))
        return m_iLastError ? m_iLastError : ERROR_INTERNAL_ERROR;
    return 0;
}

unsigned int CNTFSVolume::TruncateUnitFileData(CFileHandle* handle, long long size)
{
    CFullFileRecord* rec = handle->GetRecord();
    CAttribute* a = rec->GetAttribute(AttributeData, nullptr, 0, 0);
    if (!a || a->IsResident())
        return ERROR_FILE_CORRUPT;
    const long long cs = m_geo.clusterSize;
    const long long unitClusters = UnitClustersOf(a);
    const long long unitBytes = unitClusters * cs;
    long long data = 0, init = 0;
    rec->GetAttributeSizes(AttributeData, nullptr, 0, &data, nullptr, &init);
    // The kept unit's bytes past the new end become zeros, so that a later
    // growth reads zeros there and not what was cut off.
    long long unitEnd = (size + unitBytes - 1) / unitBytes * unitBytes;
    long long tailEnd = std::min(unitEnd, std::min(data, init));
    if (!a->IsCompressed()) {
        unsigned int err = ZeroRealBytes(rec, size, tailEnd, cs);
        if (err)
            return err;
    }
    for (long long at = size; a->IsCompressed() && at < tailEnd;) {
        unsigned int n = static_cast<unsigned int>(std::min<long long>(tailEnd - at, kChunk)), done = 0;
        unsigned int err = rec->SetCompressAttributeData(AttributeData, nullptr, 0, at, n, Zeros().data(), &done);
        if (err)
            return err;
        at += n;
    }
    rec->SetSizes(AttributeData, nullptr, 0, size, std::min(init, size));
    return rec->FreeFromVcn(AttributeData, nullptr, 0, unitEnd / cs);
}

namespace {
// Other systems tell a sparse file by FILE_ATTRIBUTE_SPARSE_FILE in $STANDARD_INFORMATION.
void MarkSparseFile(CFullFileRecord* rec)
{
    CAttribute* si = rec->GetAttribute(AttributeStandardInformation, nullptr, 0, 0);
    const uint8_t* value;
    if (!si || si->GetResidentValue(&value) < offsetof(_STANDARD_INFORMATION, FileAttributes) + 4)
        return;
    uint8_t* p = const_cast<uint8_t*>(value) + offsetof(_STANDARD_INFORMATION, FileAttributes);
    const uint32_t flags = GetLe32(p);
    if (flags & FILE_ATTRIBUTE_SPARSE_FILE)
        return;
    PutLe32(p, flags | FILE_ATTRIBUTE_SPARSE_FILE);
    si->SetDirty();
}
} // namespace

unsigned int CNTFSVolume::GrowFileData(CFileHandle* handle, long long size)
{
    CFullFileRecord* rec = handle->GetRecord();
    CAttribute* a = rec->GetAttribute(AttributeData, nullptr, 0, 0);
    if (!a)
        return ERROR_FILE_CORRUPT;
    long long data = 0, alloc = 0;
    rec->GetAttributeSizes(AttributeData, nullptr, 0, &data, &alloc, nullptr);
    const long long cs = m_geo.clusterSize;
    if (size <= data)
        return 0;
    if (size > static_cast<long long>(INT_MAX) * cs)
        return ERROR_FILE_TOO_LARGE;
    // Whole clusters of zeros past what the data holds become holes; anything less, a value
    // that stays in its record, and files already in units (compressed, sparse) grow as they did.
    const long long held = a->IsResident() ? (data + cs - 1) / cs : (alloc + cs - 1) / cs;
    if (a->IsCompressed() || a->IsSparse() || size / cs <= held || ResidentGrowthFits(rec, a, size))
        return WriteFileData(handle, data, size - data, nullptr);
    unsigned int err;
    if (a->IsResident()) {
        const unsigned short flags = a->GetFlags();
        a->SetFlags(static_cast<unsigned short>(flags | kAttributeSparse));
        err = NonresidentUnitData(rec, a, true);
        // No room for the longer form in the record (nothing changed but the flag): the file
        // grows as a plain one.
        if (err == ERROR_INSUFFICIENT_BUFFER) {
            a->SetFlags(flags);
            return WriteFileData(handle, data, size - data, nullptr);
        }
        if (err) {
            rec->RestoreOriginalRecord();
            return err;
        }
    } else {
        err = MakeAttributeSparse(rec, AttributeData, nullptr, 0);
        if (err == ERROR_INSUFFICIENT_BUFFER || err == ERROR_NOT_SUPPORTED)
            return WriteFileData(handle, data, size - data, nullptr);
        if (err)
            return err;
    }
    MarkSparseFile(rec);
    // The hole and the new size reach the disk in the record's one write.
    err = WriteUnitFileData(handle, data, size - data, nullptr);
    if (err)
        rec->RestoreOriginalRecord();
    return err;
}

unsigned int CNTFSVolume::AllocateSparseRange(CFileHandle* handle, long long offset, long long end)
{
    CFullFileRecord* rec = handle->GetRecord();
    CAttribute* a = rec->GetAttribute(AttributeData, nullptr, 0, 0);
    if (!a || a->IsResident() || !a->IsSparse() || a->IsCompressed())
        return ERROR_INVALID_PARAMETER;
    const long long cs = m_geo.clusterSize;
    long long data = 0, init = 0;
    rec->GetAttributeSizes(AttributeData, nullptr, 0, &data, nullptr, &init);
    std::vector<std::pair<long long, long long>> added;
    unsigned int err = rec->AllocateVcnRange(AttributeData, nullptr, 0, offset / cs, (end + cs - 1) / cs, &added);
    if (err == ERROR_INSUFFICIENT_BUFFER)
        err = ERROR_HANDLE_DISK_FULL;
    if (err)
        return err;
    // Bytes below the initialized size are read from the clusters: fresh ones must hold zeros
    // before the record names them. Past it every byte reads as zero anyway.
    if (!added.empty() && (err = ZeroFreshClusters(rec, added, cs, 0, 0, init)) != 0) {
        rec->RestoreOriginalRecord();
        for (auto& r : added)
            FreeClusters(&r.first, static_cast<int>(r.second));
        return err;
    }
    rec->SetSizes(AttributeData, nullptr, 0, std::max(data, end), init);
    if (!UpdateFileRecord(rec, static_cast<long long*>(nullptr), nullptr, nullptr))
        return m_iLastError ? m_iLastError : ERROR_INTERNAL_ERROR;
    return 0;
}
