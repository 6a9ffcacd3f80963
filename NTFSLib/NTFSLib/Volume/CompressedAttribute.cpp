// Writing into an LZNT1-compressed attribute, one compression unit at a time.
#include <algorithm>
#include <cstring>
#include <vector>

#include "Library/FullFileRecord.h"
#include "Volume/CompressedWrite.h"
#include "Volume/NTFSVolume.h"

namespace {
// Lets RebuildUnitRuns take and return clusters through the volume's bitmap.
class VolumeClusters : public IUnitClusters {
public:
    explicit VolumeClusters(CNTFSVolume* volume) : m_volume(volume) {}
    unsigned int Allocate(int count, long long* lcn) override
    {
        int got = 0;
        // `count` is also passed as the minimum, so a shorter run is never accepted and the
        // clusters come back as one contiguous run.
        unsigned int err = m_volume->SearchSpareClusterAndAllocateWithLeastItemNumber(count, lcn, &got, count, 0);
        if (err)
            return err;
        if (got != count) {
            m_volume->FreeClusters(lcn, got);
            return ERROR_HANDLE_DISK_FULL;
        }
        return 0;
    }
    // `lcn` is a by-value copy, so its address can be given to FreeClusters.
    unsigned int Free(long long lcn, int count) override { return m_volume->FreeClusters(&lcn, count); }

private:
    CNTFSVolume* m_volume;
};

// Writes `clusters` clusters of `data` to the first VCNs of the unit at `vcn`.
unsigned int WriteUnitClusters(CNTFSVolume* volume, const std::vector<DataRunItem>& runs, long long vcn,
                               long long clusters, const uint8_t* data)
{
    const NtfsGeometry& g = volume->Geometry();
    while (clusters > 0) {
        // Needs runs sorted by VCN. The search finds the first run starting after `vcn`, so the
        // one before it is the only run that can hold it. With runs starting at 0, 16 and 20, VCN
        // 18 lands on the run at 16.
        auto it = std::upper_bound(runs.begin(), runs.end(), vcn,
                                   [](long long v, const DataRunItem& r) { return v < r.vcn; });
        if (it == runs.begin())
            return ERROR_FILE_CORRUPT;
        --it;
        // A gap between runs or a hole has no clusters to write to.
        if (vcn >= it->vcn + it->length || it->lcn < 0)
            return ERROR_FILE_CORRUPT;
        // Stops at the end of this run, and the loop looks up the next. For a run at VCN 16, LCN
        // 500, length 4, writing 5 clusters from VCN 18 puts 2 at LCN 502 and continues at VCN 20.
        long long n = std::min(clusters, it->vcn + it->length - vcn);
        long long lcn = it->lcn + (vcn - it->vcn);
        unsigned int err = volume->WriteVolumeSectors(lcn * g.sectorsPerCluster, n * g.sectorsPerCluster, data);
        if (err)
            return err;
        data += n * g.clusterSize;
        vcn += n;
        clusters -= n;
    }
    return 0;
}
} // namespace

// Each unit is merged, planned, remapped if needed and written before the next begins. `*done`
// grows only after a unit is finished, so after an error it counts the bytes of the completed
// units.
unsigned int CFullFileRecord::SetCompressAttributeData(unsigned int type, const unsigned short* name, int nameLength,
                                                       long long offset, unsigned int count, const void* buffer,
                                                       unsigned int* done)
{
    *done = 0;
    CAttribute* first = GetAttribute(type, name, nameLength, 0);
    if (!first)
        return ERROR_FILE_CORRUPT;
    if (count == 0)
        return 0;
    int shift = first->GetCompressUnitSize();
    const long long cs = m_pVolume->GetClusterSize();
    // The shift is tested before it is used. A unit is 2 to 256 clusters and at most 16 MiB, which
    // bounds the buffers below; 4096-byte clusters with shift 4 give 65536 bytes.
    if (shift < 1 || shift > 8 || (cs << shift) > (1LL << 24))
        return ERROR_FILE_CORRUPT;
    const int unitClusters = 1 << shift;
    const unsigned int unitBytes = static_cast<unsigned int>(cs << shift);

    unsigned int workspaceSize = 0;
    unsigned int err = CompressUnitWorkspaceSize(&workspaceSize);
    if (err)
        return err;
    std::vector<uint8_t> content, stream, workspace;
    try {
        content.resize(unitBytes);
        stream.resize(unitBytes);
        workspace.resize(workspaceSize);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    VolumeClusters clusters(m_pVolume);
    auto* in = static_cast<const uint8_t*>(buffer);
    long long pos = offset;
    unsigned int left = count;
    while (left > 0) {
        // With 65536-byte units of 16 clusters, position 70000 gives unit 1, VCN 16 and skip 4464,
        // leaving room for up to 61072 bytes in this unit.
        long long unit = pos / unitBytes;
        long long unitVcn = unit * unitClusters;
        unsigned int skip = static_cast<unsigned int>(pos - unit * unitBytes);
        unsigned int n = std::min(unitBytes - skip, left);

        // The unit's new content: the caller's bytes over what the unit reads as
        // now, always its full size, zero-filled past the data.
        const uint8_t* unitData = in;
        // A unit that is overwritten whole needs no read and is planned straight from the caller's
        // buffer.
        if (skip != 0 || n != unitBytes) {
            // The buffer still holds the previous unit's bytes, and a unit starting at or past the
            // data size is not read at all.
            std::fill(content.begin(), content.end(), 0);
            unsigned int got = 0;
            long long dataSize = 0;
            GetAttributeSizes(type, name, nameLength, &dataSize, nullptr, nullptr);
            if (unit * unitBytes < dataSize) {
                err = GetAttributeData(type, name, nameLength, unit * unitBytes, unitBytes, content.data(), &got);
                if (err)
                    return err;
            }
            std::memcpy(content.data() + skip, in, n);
            unitData = content.data();
        }
        UnitPlan plan;
        err = PlanCompressUnit(unitData, unitBytes, static_cast<unsigned int>(cs), stream.data(), workspace.data(),
                               &plan);
        if (err)
            return err;

        const std::vector<DataRunItem>* list;
        err = GetRunList(type, name, nameLength, &list);
        if (err)
            return err;
        // Working on a copy leaves the record's own list untouched until SetRunList succeeds.
        std::vector<DataRunItem> runs = *list;
        // A unit past the allocation is first mapped as a hole.
        long long mapped = runs.empty() ? 0 : runs.back().vcn + runs.back().length;
        // If the runs end at VCN 20 and the unit covers 16 to 31, a hole of 12 clusters is added
        // at 20.
        if (mapped < unitVcn + unitClusters)
            runs.push_back({mapped, -1, unitVcn + unitClusters - mapped});
        // Taken after the padding hole is added, so that hole alone does not count as a remapping.
        std::vector<DataRunItem> before = runs;
        UnitRebuild rebuild;
        err = RebuildUnitRuns(runs, unitVcn, unitClusters, plan.clusters, &clusters, &rebuild);
        if (err)
            return err;
        // Comparing sizes first keeps std::equal from reading past the end of `before`.
        bool remapped = runs.size() != before.size() ||
                        !std::equal(runs.begin(), runs.end(), before.begin(), [](const DataRunItem& a, const DataRunItem& b) {
                            return a.vcn == b.vcn && a.lcn == b.lcn && a.length == b.length;
                        });
        if (remapped) {
            err = SetRunList(type, name, nameLength, runs);
            // The new mapping was not accepted, so the clusters just allocated for it go back to
            // the bitmap.
            if (err) {
                if (rebuild.allocated)
                    clusters.Free(rebuild.allocatedLcn, rebuild.allocated);
                return err;
            }
        }
        // The data is written before UpdateFileRecord, so a failed write returns without updating
        // the record for the new runs. A plan of zero clusters has nothing to write.
        if (plan.clusters > 0) {
            err = WriteUnitClusters(m_pVolume, runs, unitVcn, plan.clusters, plan.data);
            if (err)
                return err;
        }
        // When the mapping is unchanged the data was overwritten in place, and there is neither a
        // record to update nor surplus to free.
        if (remapped) {
            if (!m_pVolume->UpdateFileRecord(this, static_cast<long long*>(nullptr), nullptr, nullptr))
                return m_pVolume->GetLastError();
            // Only once the record no longer names them.
            for (const DataRunItem& r : rebuild.surplus) {
                err = clusters.Free(r.lcn, static_cast<int>(r.length));
                if (err)
                    return err;
            }
        }
        *done += n;
        in += n;
        // From here on `pos` sits on a unit boundary if bytes remain, so only the first and last
        // units can be partial.
        pos += n;
        left -= n;
    }
    return 0;
}
