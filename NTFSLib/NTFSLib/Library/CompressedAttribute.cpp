// Writing into an LZNT1-compressed attribute, one compression unit at a time.
#include <algorithm>
#include <cstring>
#include <vector>

#include "LeView.h"
#include "Common/OnDisk.h"
#include "Library/FullFileRecord.h"
#include "Library/CompressedWrite.h"
#include "Library/RecordVolume.h"

namespace {
// Turns a byte range written to a compressed attribute into whole-unit rewrites. For each unit the
// new content is assembled, planned as a hole, a compressed stream or stored clusters, and given
// clusters in a rebuilt run list; then the data is written, the file record updated and the
// surplus clusters freed, in that order. VolumeClusters is the allocator handed to the run
// rebuild, which so needs no volume of its own. NonresidentUnitData moves a resident value out
// into one hole and fills it, for compressed attributes through that same write path.
// MakeAttributeSparse only reshapes the header and flags of an attribute that is already
// nonresident.
class VolumeClusters : public IUnitClusters {
public:
    explicit VolumeClusters(IRecordVolume* volume) : m_volume(volume) {}
    unsigned int Allocate(int count, long long* lcn) override
    {
        int got = 0;
        unsigned int err = m_volume->SearchSpareClusterAndAllocateWithLeastItemNumber(count, lcn, &got, count, 0);
        if (err)
            return err;
        // The run rebuild records a single LCN for the whole request, so a shorter piece is no
        // use: asked for 5 clusters and given 3, this returns the 3 and reports a full disk.
        if (got != count) {
            m_volume->FreeClusters(lcn, got);
            return ERROR_HANDLE_DISK_FULL;
        }
        return 0;
    }
    unsigned int Free(long long lcn, int count) override { return m_volume->FreeClusters(&lcn, count); }

private:
    IRecordVolume* m_volume;
};

} // namespace

unsigned int SetUnitRunList(CFullFileRecord* record, unsigned int type, const unsigned short* name, int nameLength,
                            const std::vector<DataRunItem>& runs)
{
    // Compressed units cost two pairs each: the runs soon need more extents.
    for (int extents = 0;; ++extents) {
        unsigned int err = record->SetRunList(type, name, nameLength, runs);
        // Units that compress better leave extents without runs behind.
        if (err == 0)
            return record->DropEmptyExtents(type, name, nameLength);
        // Only a lack of room is worth another extent; any other error ends the loop at once.
        // After 64 added extents the lack of room itself is returned.
        if (err != ERROR_INSUFFICIENT_BUFFER || extents >= 64)
            return err;
        err = record->AddExtent(type, name, nameLength);
        if (err)
            return err;
    }
}

namespace {
// Writes `clusters` clusters of `data` to the first VCNs of the unit at `vcn`.
unsigned int WriteUnitClusters(IRecordVolume* volume, const std::vector<DataRunItem>& runs, long long vcn,
                               long long clusters, const uint8_t* data)
{
    const NtfsGeometry& g = volume->Geometry();
    while (clusters > 0) {
        // The unit may be spread over several runs, so the run is looked up again for each piece.
        const ptrdiff_t at = FindRun(runs, vcn);
        // A missing run or a hole here means the list does not back the clusters that the plan
        // counted on.
        if (at < 0 || runs[static_cast<size_t>(at)].lcn < 0)
            return ERROR_FILE_CORRUPT;
        const DataRunItem* it = &runs[static_cast<size_t>(at)];
        // Each write stops at the end of its run. With 5 clusters due at VCN 16 and runs of 2
        // clusters at LCN 100 and 3 at LCN 300, the first pass writes 2 at 100 and the second 3 at
        // 300.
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

// Writes `count` bytes at `offset`, unit by unit. `done` grows only when a unit is finished, so
// after an error it tells how many bytes belong to completed units. No sizes are set in this
// method itself; NonresidentUnitData calls SetSizes afterwards.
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
    if (cs > kMaxCompressionClusterSize)
        return ERROR_NOT_SUPPORTED;
    // The shift comes from the attribute's header, so it is checked before it sizes buffers. The
    // limit of 16 MiB per unit also keeps `unitBytes` within an unsigned int.
    if (shift < 1 || shift > 8 || (cs << shift) > (1LL << 24))
        return ERROR_FILE_CORRUPT;
    const int unitClusters = 1 << shift;
    const unsigned int unitBytes = static_cast<unsigned int>(cs << shift);

    unsigned int workspaceSize = 0;
    unsigned int err = CompressUnitWorkspaceSize(&workspaceSize);
    if (err)
        return err;
    // Kept from call to call: a large write arrives in many calls, and fresh
    // buffers each time cost more than compressing.
    static thread_local std::vector<uint8_t> content, stream, workspace;
    try {
        if (content.size() != unitBytes) {
            content.resize(unitBytes);
            stream.resize(unitBytes);
        }
        if (workspace.size() < workspaceSize)
            workspace.resize(workspaceSize);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    VolumeClusters clusters(m_pVolume);
    auto* in = static_cast<const uint8_t*>(buffer);
    long long pos = offset;
    unsigned int left = count;
    while (left > 0) {
        // With units of 65536 bytes, a write of 100000 bytes at 70000 starts in unit 1 with skip
        // 4464 and n 61072. The next pass then begins at 131072, the start of unit 2, with 38928
        // bytes left.
        long long unit = pos / unitBytes;
        long long unitVcn = unit * unitClusters;
        unsigned int skip = static_cast<unsigned int>(pos - unit * unitBytes);
        unsigned int n = std::min(unitBytes - skip, left);

        long long dataSize = 0;
        GetAttributeSizes(type, name, nameLength, &dataSize, nullptr, nullptr);
        // A unit that a write fills from its start up to the end of the data is
        // being appended to: it is kept stored until a write completes it, so a
        // file written in small pieces is compressed once per unit, not per piece.
        bool growingTail = skip + n < unitBytes && unit * unitBytes + skip + n >= dataSize;
        // With 64 KiB units and 66536 bytes of data, 500 bytes written at 66536 end at 67036, past
        // the data but inside unit 1, so the unit is growing. The same 500 bytes at 65536 end at
        // 66036, before the end of the data, and the unit is planned afresh.
        if (growingTail) {
            const std::vector<DataRunItem>* list;
            err = GetRunList(type, name, nameLength, &list);
            if (err)
                return err;
            long long real = 0;
            // This finds the first run that starts after the unit does; the run before it, if
            // there is one, may reach into the unit, so the scan starts there.
            auto it = std::upper_bound(list->begin(), list->end(), unitVcn,
                                       [](long long v, const DataRunItem& r) { return v < r.vcn; });
            if (it != list->begin())
                --it;
            for (; it != list->end() && it->vcn < unitVcn + unitClusters; ++it) {
                const DataRunItem& r = *it;
                // Only the overlap with the unit counts. For a unit at VCN 16 to 31, a run of 10
                // clusters from VCN 10 adds 20 - 16 = 4. Holes add nothing.
                if (r.lcn >= 0)
                    real += std::max(0LL, std::min(r.vcn + r.length, unitVcn + unitClusters) - std::max(r.vcn, unitVcn));
            }
            // A unit with all its clusters present is stored as plain bytes, since a compressed
            // one leaves at least one cluster as a hole. It can be written in place, with no read
            // back and no change to the runs.
            if (real == unitClusters) {
                unsigned int written = 0;
                err = SetNoncompressAttributeData(type, name, nameLength, pos, n, in, &written);
                if (err)
                    return err;
                *done += n;
                in += n;
                pos += n;
                left -= n;
                continue;
            }
        }

        // The unit's new content: the caller's bytes over what the unit reads as
        // now, always its full size, zero-filled past the data.
        const uint8_t* unitData = in;
        // A write that covers the whole unit is planned straight from the caller's buffer, without
        // a read or a copy.
        if (skip != 0 || n != unitBytes) {
            // The buffer still holds the last unit it was used for, so it has to be cleared before
            // a read that may fill only part of it.
            std::fill(content.begin(), content.end(), 0);
            unsigned int got = 0;
            // A unit that starts at or past the end of the data has nothing to read and stays
            // zero.
            if (unit * unitBytes < dataSize) {
                err = GetAttributeData(type, name, nameLength, unit * unitBytes, unitBytes, content.data(), &got);
                if (err)
                    return err;
            }
            std::memcpy(content.data() + skip, in, n);
            unitData = content.data();
        }
        UnitPlan plan;
        // Storing a growing unit in full gives it all its clusters, so later appends to it take
        // the in-place path above.
        if (growingTail) {
            plan.layout = UnitLayout::Stored;
            plan.clusters = unitClusters;
            plan.data = unitData;
        } else {
            err = PlanCompressUnit(unitData, unitBytes, static_cast<unsigned int>(cs), stream.data(),
                                   workspace.data(), &plan);
            if (err)
                return err;
        }

        const std::vector<DataRunItem>* list;
        err = GetRunList(type, name, nameLength, &list);
        if (err)
            return err;
        // The edits go to a copy, so the record's own list stays as it was if clusters cannot be
        // allocated.
        std::vector<DataRunItem> runs = *list;
        // A unit past the allocation is first mapped as a hole.
        long long mapped = runs.empty() ? 0 : runs.back().vcn + runs.back().length;
        bool grown = mapped < unitVcn + unitClusters;
        // The hole also covers units skipped in between. With 16 clusters mapped and a unit at VCN
        // 48, it runs from VCN 16 for 48 clusters, up to 64.
        if (grown)
            runs.push_back({mapped, -1, unitVcn + unitClusters - mapped});
        UnitRebuild rebuild;
        err = RebuildUnitRuns(runs, unitVcn, unitClusters, plan.clusters, &clusters, &rebuild);
        if (err)
            return err;
        // The rebuild compares against a list that already has the new hole, so growth has to be
        // counted separately.
        bool remapped = grown || rebuild.changed;
        if (remapped) {
            err = SetUnitRunList(this, type, name, nameLength, runs);
            if (err) {
                // Clusters newly taken for this unit go back to the volume when its runs cannot be
                // stored, so that the failed write does not leak them.
                if (rebuild.allocated)
                    clusters.Free(rebuild.allocatedLcn, rebuild.allocated);
                return err;
            }
        }
        // An all-zero unit has a plan of 0 clusters: its hole is the whole result and there is
        // nothing to write.
        if (plan.clusters > 0) {
            err = WriteUnitClusters(m_pVolume, runs, unitVcn, plan.clusters, plan.data);
            if (err)
                return err;
        }
        // A unit rewritten in the clusters it already had leaves the record alone and has no
        // surplus to free.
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
        pos += n;
        left -= n;
    }
    return 0;
}

// Converts a resident attribute to a nonresident one in place. The header is first built around a
// single hole, which is valid by itself, and the ordinary write methods then fill it. With
// `clusterUnits` set, an attribute that is not compressed gets units of one cluster instead of 16.
unsigned int NonresidentUnitData(CFullFileRecord* record, CAttribute* attribute, bool clusterUnits)
{
    CFileRecord* owner = attribute->GetParent();
    const uint8_t* v;
    unsigned int n = attribute->GetResidentValue(&v);
    // The value lives in the attribute that is about to be overwritten, so it is copied out first;
    // the name is copied below for the same reason.
    std::vector<uint8_t> value(v, v + n);
    const long long cs = record->GetVolume()->GetClusterSize();
    // Units of 16 clusters are for clusters of 4 KiB at most; past that nothing is compressed
    // and a sparse attribute's unit is one cluster.
    const bool unitsOf16 = cs <= kMaxCompressionClusterSize && !(clusterUnits && !attribute->IsCompressed());
    if (attribute->IsCompressed() && !unitsOf16)
        return ERROR_NOT_SUPPORTED;
    // A unit of one cluster: the hole covers every cluster the value needs (a record may hold
    // more than one small cluster).
    const int unitClusters =
        unitsOf16 ? 16 : static_cast<int>(std::max<long long>(1, (static_cast<long long>(n) + cs - 1) / cs));
    int nameUnits = attribute->GetNameSize();
    std::vector<unsigned short> nameCopy(static_cast<size_t>(nameUnits) + 1, 0);
    if (nameUnits)
        attribute->GetName(nameCopy.data(), 2 * (nameUnits + 1));
    // The compressed header, the name, then one hole of a whole unit and the terminator.
    char hole[16] = {};
    // The added byte is the terminator, already zero in `hole`. In the one-cluster case a 700-byte
    // value on 512-byte clusters needs a hole of (700 + 511) / 512 = 2 clusters, and an empty
    // value still gets one.
    const unsigned int holeBytes = static_cast<unsigned int>(CDataRun::GenerateSpareRunData(unitClusters, hole)) + 1;
    unsigned int mpo = RoundUp8(kCompressedHeaderSize + 2u * static_cast<unsigned int>(nameUnits));
    unsigned int length = RoundUp8(mpo + holeBytes);
    // Room is tested before anything is changed, so this error leaves the attribute resident and
    // intact. The first comparison also keeps the unsigned subtraction from wrapping when the new
    // form is shorter.
    if (length > attribute->GetLength() &&
        static_cast<long long>(length - attribute->GetLength()) > owner->GetFreeSpaceSize(1))
        return ERROR_INSUFFICIENT_BUFFER;
    // The flags and the id are read now because the clearing below wipes them.
    uint16_t flags = attribute->GetFlags();
    uint16_t id = attribute->GetID();
    uint32_t type = attribute->GetType();
    if (length != attribute->GetLength()) {
        // The same measure of room as the test above.
        unsigned int err = attribute->ChangeAttributeSize(static_cast<int>(length), nullptr, 1);
        if (err)
            return err;
    }
    uint8_t* p = attribute->GetBytes();
    // Everything after the type and length is cleared, so fields not set below, such as the lowest
    // VCN and the data sizes, are zero.
    std::memset(p + offsetof(ATTRIB_HEADER, NonresidentFlag), 0, attribute->GetLength() - 8);
    PutLe32(p, type);
    PutLe32(p + offsetof(ATTRIB_HEADER, Length), length);
    p[8] = 1;
    p[9] = static_cast<uint8_t>(nameUnits);
    PutLe16(p + offsetof(ATTRIB_HEADER, NameOffset), nameUnits ? kCompressedHeaderSize : 0);
    PutLe16(p + offsetof(ATTRIB_HEADER, Flags), flags);
    PutLe16(p + offsetof(ATTRIB_HEADER, AttributeId), id);
    for (int i = 0; i < nameUnits; ++i)
        PutLe16(p + kCompressedHeaderSize + 2 * i, nameCopy[i]);
    // The highest VCN is inclusive: a unit of 16 clusters ends at 15.
    PutLe64(p + offsetof(ATTRIB_HEADER, Nonresident.HighestVcn), static_cast<uint64_t>(unitClusters - 1));
    PutLe16(p + offsetof(ATTRIB_HEADER, Nonresident.MappingPairsOffset), static_cast<uint16_t>(mpo));
    // The unit size is kept as a power of two: 1 << 4 is 16 clusters. Zero goes with the
    // one-cluster unit.
    p[0x22] = unitsOf16 ? 4 : 0;
    PutLe64(p + offsetof(ATTRIB_HEADER, Nonresident.AllocatedSize), static_cast<uint64_t>(unitClusters * cs));
    std::memcpy(p + mpo, hole, holeBytes);
    attribute->SetDirty();
    record->SetDirtyFlag();
    // An empty value needs no clusters; the hole and the zero sizes already describe it.
    if (n == 0)
        return 0;
    const unsigned short* name = nameUnits ? nameCopy.data() : nullptr;
    unsigned int done = 0, err;
    if (attribute->IsCompressed()) {
        err = record->SetCompressAttributeData(type, name, nameUnits, 0, n, value.data(), &done);
    } else {
        // A sparse unit that is written gets all its clusters, zeros past the value.
        std::vector<std::pair<long long, long long>> added;
        err = record->AllocateVcnRange(type, name, nameUnits, 0, unitClusters, &added);
        value.resize(static_cast<size_t>(unitClusters * cs), 0);
        if (!err)
            err = record->SetNoncompressAttributeData(type, name, nameUnits, 0, static_cast<unsigned int>(value.size()),
                                                      value.data(), &done);
    }
    if (err)
        return err;
    // The sizes are set last, to the value's own length, so that zeros written to fill up the
    // clusters do not count as data.
    record->SetSizes(type, name, nameUnits, n, n);
    return 0;
}

// Marks a plain nonresident attribute as sparse. The first extent's header grows by the compressed
// size field, which takes moving all that follows the fixed header; the later extents only change
// their flags and unit. The runs stay as they are.
unsigned int MakeAttributeSparse(CFullFileRecord* record, unsigned int type, const unsigned short* name, int nameLength)
{
    CAttribute* first = record->GetAttribute(type, name, nameLength, 0);
    if (!first || first->IsResident() || first->IsCompressed() || first->IsSparse())
        return ERROR_INVALID_PARAMETER;
    const std::vector<DataRunItem>* runs;
    if (unsigned int err = record->GetRunList(type, name, nameLength, &runs))
        return err;
    // The compressed size counts only clusters that exist on disk: 10 real clusters of 4096 bytes
    // give 40960, however many holes lie between them.
    long long real = 0;
    for (const DataRunItem& r : *runs)
        if (r.lcn >= 0)
            real += r.length;
    // The first extent's name and pairs move up to make room for the compressed size.
    const unsigned int pairsAt = static_cast<unsigned int>(first->GetAttributeHeaderSize());
    const unsigned int nameAt = GetLe16(first->GetBytes() + offsetof(ATTRIB_HEADER, NameOffset));
    const bool named = first->GetNameSize() > 0;
    const unsigned int gap = kCompressedHeaderSize - kNonresidentHeaderSize;
    // The move below shifts only what lies behind the short header. A name or pairs starting
    // earlier would not move along with their offsets.
    if (pairsAt < kNonresidentHeaderSize || (named && nameAt < kNonresidentHeaderSize))
        return ERROR_NOT_SUPPORTED;
    const unsigned int length = first->GetLength();
    if (unsigned int err = first->ChangeAttributeSize(static_cast<int>(length + gap), nullptr))
        return err;
    uint8_t* p = first->GetBytes();
    // The ranges overlap, so memmove is needed. `length` is still the size from before the growth,
    // which is exactly what there is to move.
    std::memmove(p + kCompressedHeaderSize, p + kNonresidentHeaderSize, length - kNonresidentHeaderSize);
    if (named)
        PutLe16(p + offsetof(ATTRIB_HEADER, NameOffset), static_cast<uint16_t>(nameAt + gap));
    PutLe16(p + offsetof(ATTRIB_HEADER, Nonresident.MappingPairsOffset), static_cast<uint16_t>(pairsAt + gap));
    // This field lies in the space just opened, so it can be written only after the old bytes have
    // moved out of it.
    PutLe64(p + offsetof(ATTRIB_HEADER, Nonresident.CompressedSize),
            static_cast<uint64_t>(real * record->GetVolume()->GetClusterSize()));
    first->SetDirty();
    // Extents are fetched by index until none is left, so that every one carries the sparse flag,
    // not just the first.
    for (int i = 0;; ++i) {
        CAttribute* extent = record->GetAttribute(type, name, nameLength, i);
        if (!extent)
            break;
        extent->SetFlags(static_cast<unsigned short>(extent->GetFlags() | kAttributeSparse));
        extent->SetCompressUnitData(0);
    }
    record->SetDirtyFlag();
    return 0;
}
