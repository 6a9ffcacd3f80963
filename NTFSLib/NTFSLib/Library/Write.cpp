// Writing attribute values in place, and changing the clusters an attribute
// owns: conversion to non-resident form, growth, hole filling, shrinking.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "Common/Fatal.h"
#include "LeView.h"
#include "Common/OnDisk.h"
#include "Library/FullFileRecord.h"
#include "Library/CompressedWrite.h"
#include "Library/RecordVolume.h"

namespace {
// Mapping pairs for runs given by absolute LCN (-1 sparse), with terminator.
std::vector<char> EncodeRuns(const DataRunItem* runs, size_t count)
{
    // Each pair stores its start as the distance from the previous run that has clusters, so a
    // hole leaves prev alone. Runs at LCN 100, a hole, then LCN 150 are encoded with offsets 100,
    // none and 50. GenerateRunData's count is cut by one and a single zero byte is appended after
    // the last pair, ending the whole list.
    std::vector<char> out;
    long long prev = 0;
    char buf[24];
    for (size_t i = 0; i < count; ++i) {
        const DataRunItem& r = runs[i];
        int n;
        if (r.lcn < 0) {
            n = CDataRun::GenerateSpareRunData(static_cast<int>(r.length), buf);
        } else {
            long long offset = r.lcn - prev;
            // A zero offset would read as a hole; runs never start where the previous one did.
            n = CDataRun::GenerateRunData(&offset, static_cast<int>(r.length), buf) - 1;
            prev = r.lcn;
        }
        out.insert(out.end(), buf, buf + n);
    }
    out.push_back(0);
    return out;
}

// Adds a run behind the last one, or lengthens the last one when both are holes or when the
// clusters follow on directly. After {vcn 0, lcn 100, length 8}, adding LCN 108 for 4 clusters
// gives length 12; adding a hole of 4 then gives a new run at VCN 12. Callers rely on empty
// lengths being ignored.
void AppendRun(std::vector<DataRunItem>& runs, long long lcn, long long length)
{
    if (length <= 0)
        return;
    if (!runs.empty()) {
        DataRunItem& last = runs.back();
        bool joins = (last.lcn < 0 && lcn < 0) || (last.lcn >= 0 && lcn >= 0 && last.lcn + last.length == lcn);
        // Keep each run's length within what a pair's signed length holds comfortably.
        if (joins && last.length + length < 0x7FFFFFFF) {
            last.length += length;
            return;
        }
    }
    // The VCN is worked out here and not passed in, so a list built with this helper has no gaps
    // and starts at VCN 0.
    long long vcn = runs.empty() ? 0 : runs.back().vcn + runs.back().length;
    runs.push_back({vcn, lcn, length});
}
} // namespace

// Overwrites existing bytes and changes no size: growing the attribute and filling its holes must
// come first. The first extent decides the path, and done reports how many bytes were written,
// which may be fewer than count.
unsigned int CFullFileRecord::SetAttributeData(unsigned int type, const unsigned short* name, int nameLength,
                                               long long offset, unsigned int count, const void* buffer,
                                               unsigned int* done)
{
    *done = 0;
    CAttribute* first = GetAttribute(type, name, nameLength, 0);
    if (!first)
        return ERROR_FILE_CORRUPT;
    if (count == 0)
        return 0;
    if (offset < 0)
        return ERROR_OFFSET_BEYOND_DATA;
    if (first->IsResident()) {
        const uint8_t* value;
        unsigned int len = first->GetResidentValue(&value);
        // An offset equal to the length passes this test and ends as a successful write of 0
        // bytes, so callers that loop have to look at done as well as the result.
        if (offset > len)
            return ERROR_OFFSET_BEYOND_DATA;
        // The write is clipped at the end of the value: with a length of 100, offset 90 and count
        // 20, 10 bytes are copied and done becomes 10.
        unsigned int n = std::min<unsigned int>(count, len - static_cast<unsigned int>(offset));
        std::memcpy(const_cast<uint8_t*>(value) + offset, buffer, n);
        first->SetDirty();
        *done = n;
        return 0;
    }
    if (first->IsCompressed())
        return SetCompressAttributeData(type, name, nameLength, offset, count, buffer, done);
    if (first->IsSparse())
        return SetSparseAttributeData(type, name, nameLength, offset, count, buffer, done);
    return SetNoncompressAttributeData(type, name, nameLength, offset, count, buffer, done);
}

// SetCompressAttributeData lives with the compressed writes (Library/CompressedAttribute.cpp).

unsigned int CFullFileRecord::SetSparseAttributeData(unsigned int type, const unsigned short* name, int nameLength,
                                                     long long offset, unsigned int count, const void* buffer,
                                                     unsigned int* done)
{
    // Holes in the range were given clusters by the caller; what is left is a plain write.
    return SetNoncompressAttributeData(type, name, nameLength, offset, count, buffer, done);
}

// Walks the byte range run by run, and within a run splits it into whole sectors, which go
// straight from the buffer, and partial sectors, which are read, patched and written back. When a
// step fails, done still holds the bytes written before it.
unsigned int CFullFileRecord::SetNoncompressAttributeData(unsigned int type, const unsigned short* name,
                                                          int nameLength, long long offset, unsigned int count,
                                                          const void* buffer, unsigned int* done)
{
    *done = 0;
    const std::vector<DataRunItem>* list;
    unsigned int err = GetRunList(type, name, nameLength, &list);
    if (err)
        return err;
    // Working on a copy keeps the runs valid during the loop, whatever becomes of the list that
    // GetRunList pointed at.
    const std::vector<DataRunItem> runs = *list;
    const NtfsGeometry& g = m_pVolume->Geometry();
    const long long cs = g.clusterSize, ss = g.sectorSize;
    auto* in = static_cast<const uint8_t*>(buffer);
    long long pos = offset, left = count;
    std::vector<uint8_t> scratch;
    // The volume's structures (indexes, bitmaps, $MFT's records) are read back soon after they
    // change, a file's data rarely: only the first are kept by the volume.
    const bool structure = type != AttributeData || GetRecordNumber() == static_cast<long long>(kMftRecordMft) ||
                           GetRecordNumber() == static_cast<long long>(kMftRecordBitmap);
    auto write = [&](long long sector, long long sectors, const void* from) {
        return structure ? m_pVolume->WriteMetadataSectors(sector, sectors, from)
                         : m_pVolume->WriteVolumeSectors(sector, sectors, from);
    };
    while (left > 0) {
        long long vcn = pos / cs;
        const ptrdiff_t at = FindRun(runs, vcn);
        // A negative index means that no run covers this VCN, so the range reaches past the
        // allocated clusters.
        if (at < 0)
            return ERROR_OFFSET_BEYOND_DATA;
        const DataRunItem* it = &runs[static_cast<size_t>(at)];
        // A hole has no clusters of its own; writing "there" would hit a neighbour's.
        if (it->lcn < 0)
            return ERROR_FILE_CORRUPT;
        // With 4096-byte clusters and a run of 4 clusters at VCN 10 and LCN 500, position 45156
        // lies in VCN 11, 100 bytes in, so devByte is 501 * 4096 + 100 = 2052196. The run ends at
        // 504 * 4096 = 2064384, which limits this round to 12188 bytes.
        long long devByte = (it->lcn + (vcn - it->vcn)) * cs + pos % cs;
        long long runEnd = (it->lcn + it->length) * cs;
        long long n = std::min(left, runEnd - devByte);
        long long m;
        if (devByte % ss == 0 && n >= ss) {
            // Rounded down to whole sectors and capped at 64 MiB for one call; a remainder is
            // picked up by the next rounds of the loop.
            m = std::min<long long>(n / ss * ss, 1LL << 26);
            err = write(devByte / ss, m / ss, in);
        } else {
            // The sector is read first so that its bytes outside the range survive. With 512-byte
            // sectors, 1000 bytes starting 100 into a sector go out as 412 through scratch, 512
            // directly and the last 76 through scratch again.
            long long off = devByte % ss;
            m = std::min(n, ss - off);
            scratch.resize(static_cast<size_t>(ss));
            err = m_pVolume->ReadVolumeSectors(devByte / ss, 1, scratch.data());
            if (!err) {
                std::memcpy(scratch.data() + off, in, static_cast<size_t>(m));
                err = write(devByte / ss, 1, scratch.data());
            }
        }
        if (err)
            return err;
        pos += m;
        in += m;
        left -= m;
        *done += static_cast<unsigned int>(m);
    }
    return 0;
}

// Clears the bytes from "from" up to, but not including, "to", in blocks of 1 MiB at most. It goes
// through SetAttributeData, so it works for whichever form the attribute has, and like that method
// it changes no sizes.
unsigned int CFullFileRecord::ZeroAttributeData(unsigned int type, const unsigned short* name, int nameLength,
                                                long long from, long long to)
{
    static const std::vector<uint8_t> zeros(1 << 20, 0);
    while (from < to) {
        unsigned int n = static_cast<unsigned int>(std::min<long long>(to - from, zeros.size()));
        unsigned int done = 0;
        unsigned int err = SetAttributeData(type, name, nameLength, from, n, zeros.data(), &done);
        if (err)
            return err;
        // At the end of a resident value SetAttributeData succeeds with nothing written; without
        // this test the loop would not end.
        if (done == 0)
            return ERROR_OFFSET_BEYOND_DATA;
        from += done;
    }
    return 0;
}

// Spreads a complete run list, starting at VCN 0, over the extents the attribute already has, and
// updates the allocated size to match. It neither takes nor frees clusters.
// ERROR_INSUFFICIENT_BUFFER is returned before anything has changed, which lets AllocateVcnRange
// add an extent and call again with the same runs.
unsigned int CFullFileRecord::SetRunList(unsigned int type, const unsigned short* name, int nameLength,
                                         const std::vector<DataRunItem>& runs)
{
    std::vector<CAttribute*> extents;
    for (int i = 0;; ++i) {
        CAttribute* a = GetAttribute(type, name, nameLength, i);
        if (!a)
            break;
        if (a->IsResident())
            return ERROR_FILE_CORRUPT;
        extents.push_back(a);
    }
    if (extents.empty())
        return ERROR_FILE_CORRUPT;
    // Plan first, so that nothing changes when the runs do not fit.
    struct Piece {
        size_t begin, end;
        std::vector<char> pairs;
        unsigned int length;
    };
    std::vector<Piece> plan;
    size_t next = 0;
    for (size_t e = 0; e < extents.size(); ++e) {
        CAttribute* a = extents[e];
        unsigned int mpo = static_cast<unsigned int>(a->GetAttributeHeaderSize());
        // An extent may use its present length plus whatever is free in the record that holds it.
        // Extents sharing a record count the same free space, so passing this plan does not
        // guarantee that both can grow.
        long long room = static_cast<long long>(a->GetLength()) + a->GetParent()->GetFreeSpaceSize(0);
        size_t end = runs.size();
        std::vector<char> pairs;
        // The last extent has no successor to pass runs on to, so it is encoded with all that
        // remain and must hold them.
        if (e + 1 == extents.size())
            pairs = EncodeRuns(runs.data() + next, end - next);
        if (e + 1 < extents.size()) {
            // Fill this extent as far as it goes; the following ones take the rest.
            // Pair by pair, so that the rest of a long list is not encoded for every extent.
            {
                size_t fit = next;
                // The count starts at 1 for the terminating zero byte that EncodeRuns adds.
                unsigned int bytes = 1;
                // Offsets start again from LCN 0 in each extent, just as in the EncodeRuns call
                // below; both must agree or the measured size would be wrong.
                long long prev = 0;
                char buf[24];
                for (; fit < runs.size(); ++fit) {
                    const DataRunItem& r = runs[fit];
                    long long offset = r.lcn - prev;
                    int n = r.lcn < 0 ? CDataRun::GenerateSpareRunData(static_cast<int>(r.length), buf)
                                      : CDataRun::GenerateRunData(&offset, static_cast<int>(r.length), buf) - 1;
                    // With pairs starting at byte 64 and room for 72, a first pair of 4 bytes
                    // needs 69, rounded to 72, and fits. A second of 4 needs 73, rounded to 80,
                    // and is left for the next extent.
                    if (RoundUp8(mpo + bytes + static_cast<unsigned int>(n)) > room)
                        break;
                    bytes += static_cast<unsigned int>(n);
                    if (r.lcn >= 0)
                        prev = r.lcn;
                }
                end = fit;
                pairs = EncodeRuns(runs.data() + next, end - next);
            }
        } else if (RoundUp8(mpo + static_cast<unsigned int>(pairs.size())) > room) {
            return ERROR_INSUFFICIENT_BUFFER;
        }
        plan.push_back({next, end, std::move(pairs), 0});
        plan.back().length = RoundUp8(mpo + static_cast<unsigned int>(plan.back().pairs.size()));
        next = end;
    }
    // The total counts holes too and gives the allocated size, while real counts just the clusters
    // that exist on the volume.
    long long total = runs.empty() ? 0 : runs.back().vcn + runs.back().length;
    long long real = 0;
    for (const DataRunItem& r : runs)
        if (r.lcn >= 0)
            real += r.length;
    // Extents whose pairs and VCNs stay as they are are left alone, so that
    // their records are not written again for a change elsewhere in the file.
    std::vector<char> same(extents.size(), 0);
    for (size_t e = 0; e < extents.size(); ++e) {
        CAttribute* a = extents[e];
        const Piece& p = plan[e];
        // An extent that gets no runs is marked by a highest VCN one below its lowest: with 40
        // clusters in total it covers 40 to 39. DropEmptyExtents looks for exactly this. The first
        // extent starts at 0 even when the list is empty.
        long long lowest = p.begin < runs.size() ? runs[p.begin].vcn : total;
        if (e == 0)
            lowest = 0;
        long long highest = p.end > p.begin ? runs[p.end - 1].vcn + runs[p.end - 1].length - 1 : lowest - 1;
        long long curLow = 0, curHigh = 0;
        a->GetVCNRange(&curLow, &curHigh);
        if (a->GetLength() != p.length || curLow != lowest || curHigh != highest)
            continue;
        const uint8_t* at = a->GetDataOffset();
        size_t room = a->GetLength() - static_cast<unsigned int>(a->GetAttributeHeaderSize());
        if (room < p.pairs.size() || std::memcmp(at, p.pairs.data(), p.pairs.size()) != 0)
            continue;
        // The rewrite below clears what follows the pairs, so an extent counts as unchanged only
        // if that space is zero already.
        bool zeros = true;
        for (size_t k = p.pairs.size(); k < room && zeros; ++k)
            zeros = at[k] == 0;
        same[e] = zeros ? 1 : 0;
    }
    // Shrinking pieces first frees room that growing ones may use.
    std::vector<size_t> order(extents.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // If one extent goes from 100 to 120 bytes and the next from 100 to 80, the second is resized
    // first. The stable sort keeps the file order within both groups.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t x, size_t y) { return plan[x].length < extents[x]->GetLength() &&
                                                      !(plan[y].length < extents[y]->GetLength()); });
    for (size_t e : order) {
        CAttribute* a = extents[e];
        if (same[e])
            continue;
        // Two extents sharing a record may not both grow; such a file is refused.
        if (a->ChangeAttributeSize(static_cast<int>(plan[e].length), nullptr) != 0) {
            RestoreOriginalRecord();
            return ERROR_FILE_CORRUPT;
        }
    }
    for (size_t e = 0; e < extents.size(); ++e) {
        CAttribute* a = extents[e];
        const Piece& p = plan[e];
        if (same[e])
            continue;
        uint8_t* at = a->GetDataOffset();
        // The whole area behind the header is cleared first, so no bytes of a longer old list
        // remain after the new terminator.
        std::memset(at, 0, a->GetLength() - static_cast<unsigned int>(a->GetAttributeHeaderSize()));
        std::memcpy(at, p.pairs.data(), p.pairs.size());
        long long lowest = p.begin < runs.size() ? runs[p.begin].vcn : total;
        if (e == 0)
            lowest = 0;
        long long highest = p.end > p.begin ? runs[p.end - 1].vcn + runs[p.end - 1].length - 1 : lowest - 1;
        a->SetVCNRange(&lowest, &highest);
    }
    // The sizes are kept in the first extent. Data and initialized size are read and put back
    // unchanged, since moving clusters does not change how many bytes are valid; callers adjust
    // them through SetSizes.
    CAttribute* first = extents[0];
    long long cs = m_pVolume->GetClusterSize();
    long long data = 0, init = 0, alloc = total * cs;
    first->GetDataSize(&data);
    first->GetInitializedDataSize(&init);
    first->SetDataSize(&alloc, &init, &data, nullptr);
    // Sparse and compressed attributes also record the space really used: 16 clusters of 4096
    // bytes with 6 of them in holes give an allocated size of 65536 and a compressed size of
    // 40960.
    if (first->IsSparse() || first->IsCompressed()) {
        long long compressed = real * cs;
        first->SetCompressedDataSize(&compressed);
    }
    SetDirtyFlag();
    // The extents now hold exactly these runs: no need to decode them again.
    for (size_t k = 0; k < m_runCache.size(); ++k) {
        RunCache& c = m_runCache[k];
        if (c.type == type && static_cast<int>(c.name.size()) == nameLength &&
            (nameLength == 0 || std::equal(c.name.begin(), c.name.end(), name))) {
            m_runCache.erase(m_runCache.begin() + static_cast<long>(k));
            break;
        }
    }
    // The old entry had to go first, or a later lookup could find runs that no longer apply.
    // Without a usable source from RunSource nothing is cached.
    RunCache fresh{type, std::vector<unsigned short>(name, name + nameLength), runs, {}};
    if (RunSource(type, name, nameLength, &fresh.source))
        m_runCache.push_back(std::move(fresh));
    // The list names each extent by its lowest VCN.
    return m_hasList ? RebuildAttributeList() : 0;
}

// Makes sure that the VCNs from "from" up to "to" have clusters, filling holes and extending the
// end. For 10 real clusters, a hole over VCN 10 to 19 and a request for 12 to 25, VCN 10 and 11
// stay a hole, 12 to 19 are filled and 20 to 24 appended. The new clusters are listed in added, so
// that the caller can clear them; their contents are not touched here.
unsigned int CFullFileRecord::AllocateVcnRange(unsigned int type, const unsigned short* name, int nameLength,
                                               long long from, long long to,
                                               std::vector<std::pair<long long, long long>>* added)
{
    added->clear();
    const std::vector<DataRunItem>* list;
    unsigned int err = GetRunList(type, name, nameLength, &list);
    if (err)
        return err;
    std::vector<DataRunItem> old = *list;
    long long total = old.empty() ? 0 : old.back().vcn + old.back().length;
    if (to <= from)
        return 0;
    // Gives back what this call took and empties the list, so a caller that sees an error has
    // nothing to release.
    auto freeAdded = [&]() {
        for (auto& r : *added)
            m_pVolume->FreeClusters(&r.first, static_cast<int>(r.second));
        added->clear();
    };
    std::vector<DataRunItem> runs;
    auto allocate = [&](long long count) -> unsigned int {
        while (count > 0) {
            long long lcn = 0;
            int got = 0;
            // The volume's call takes an int, so a request is capped at 2^30 clusters. It may also
            // grant fewer than asked, and the loop goes on until the count is met.
            int ask = static_cast<int>(std::min<long long>(count, 1 << 30));
            unsigned int e = m_pVolume->SearchSpareClusterAndAllocate(ask, &lcn, &got, 0);
            if (e)
                return e;
            // A success without clusters would leave count as it is and repeat the loop forever,
            // so it is treated as a full disk.
            if (got <= 0)
                return ERROR_HANDLE_DISK_FULL;
            added->emplace_back(lcn, got);
            AppendRun(runs, lcn, got);
            count -= got;
        }
        return 0;
    };
    bool changed = false;
    for (const DataRunItem& r : old) {
        long long a = std::max(r.vcn, from), b = std::min(r.vcn + r.length, to);
        // Runs with clusters, and holes wholly outside the range, are carried over as they are.
        if (r.lcn >= 0 || a >= b) {
            AppendRun(runs, r.lcn, r.length);
            continue;
        }
        changed = true;
        // The parts of the hole before and after the range remain holes. Either may be empty,
        // which AppendRun ignores.
        AppendRun(runs, -1, a - r.vcn);
        err = allocate(b - a);
        if (err) {
            freeAdded();
            return err;
        }
        AppendRun(runs, -1, r.vcn + r.length - b);
    }
    if (to > total) {
        changed = true;
        // Past the old end allocation starts at total, even if the requested range starts later,
        // because the run list may not have a gap.
        err = allocate(to - total);
        if (err) {
            freeAdded();
            return err;
        }
    }
    if (!changed)
        return 0;
    // More runs than the extents hold: one more extent, as often as needed.
    for (int extents = 0;; ++extents) {
        err = SetRunList(type, name, nameLength, runs);
        // Extents that moved out of the base record may take every run: a piece added
        // beside them stays without runs, which other systems refuse.
        if (err == 0 && extents > 0)
            err = DropEmptyExtents(type, name, nameLength);
        // Only a lack of room for the pairs is worth another round. For the data of record 0 it is
        // returned at once, since AddExtent takes its new record from the MFT, the very thing
        // being extended.
        if (err != ERROR_INSUFFICIENT_BUFFER || extents >= 64 || (type == AttributeData && m_lNumber == 0))
            break;
        err = AddExtent(type, name, nameLength);
        if (err)
            break;
    }
    if (err)
        freeAdded();
    return err;
}

// Cuts the run list at the given VCN and frees the clusters behind it. A run of 10 clusters at VCN
// 0 and LCN 100, cut at 6, keeps LCN 100 to 105 and frees 106 to 109. Holes past the cut vanish
// from the list with nothing to free. Data and initialized size are left to the caller.
unsigned int CFullFileRecord::FreeFromVcn(unsigned int type, const unsigned short* name, int nameLength,
                                          long long from)
{
    const std::vector<DataRunItem>* list;
    unsigned int err = GetRunList(type, name, nameLength, &list);
    if (err)
        return err;
    std::vector<DataRunItem> old = *list, runs;
    std::vector<std::pair<long long, long long>> freed;
    for (const DataRunItem& r : old) {
        if (r.vcn + r.length <= from) {
            AppendRun(runs, r.lcn, r.length);
        } else if (r.vcn < from) {
            AppendRun(runs, r.lcn, from - r.vcn);
            if (r.lcn >= 0)
                freed.emplace_back(r.lcn + (from - r.vcn), r.vcn + r.length - from);
        } else if (r.lcn >= 0) {
            freed.emplace_back(r.lcn, r.length);
        }
    }
    if (runs.size() == old.size() && freed.empty())
        return 0;
    err = SetRunList(type, name, nameLength, runs);
    if (err)
        return err;
    // With fewer runs the later extents may have ended up without any, and these are removed
    // before the clusters are released.
    err = DropEmptyExtents(type, name, nameLength);
    if (err)
        return err;
    // The record no longer names them; free them after it says so.
    for (auto& f : freed) {
        unsigned int e = m_pVolume->FreeClusters(&f.first, static_cast<int>(f.second));
        // The remaining runs are still freed after a failure, and the first error is the one
        // returned.
        if (e && !err)
            err = e;
    }
    return err;
}

// Changes the data and initialized size and keeps the allocated size. A resident attribute is left
// alone, since its length is part of the resident header. Note the order: SetDataSize takes the
// initialized size before the data size, the reverse of the parameters here.
void CFullFileRecord::SetSizes(unsigned int type, const unsigned short* name, int nameLength, long long dataSize,
                               long long initializedSize)
{
    CAttribute* first = GetAttribute(type, name, nameLength, 0);
    if (!first || first->IsResident())
        return;
    long long alloc = 0;
    first->GetAllocatedDataSize(&alloc);
    first->SetDataSize(&alloc, &initializedSize, &dataSize, nullptr);
}

// Moves a resident value out to clusters. Clusters are taken and the value written before the
// record is touched, so failures up to then just give the clusters back. Afterwards the header is
// rebuilt in place or, when the record is too full, in a detached attribute that replaces the old
// one. Callers must look the attribute up again, as GrowAttribute does.
unsigned int CFullFileRecord::NonresidentData(CAttribute* attribute)
{
    CFileRecord* owner = attribute ? attribute->GetParent() : nullptr;
    if (!attribute || !owner || owner->GetHost() != this || owner->GetAttributeIndex(attribute) < 0)
        return ERROR_FILE_CORRUPT;
    if (!attribute->IsResident())
        return ERROR_INVALID_PARAMETER;
    // Compressed and sparse attributes are laid out in units of several clusters and take their
    // own path.
    if (attribute->IsCompressed() || attribute->IsSparse())
        return NonresidentUnitData(this, attribute);
    const uint8_t* v;
    unsigned int n = attribute->GetResidentValue(&v);
    std::vector<uint8_t> value(v, v + n);
    long long cs = m_pVolume->GetClusterSize();
    // Even an empty value gets one cluster. With 4096-byte clusters, 5000 bytes need (5000 + 4095)
    // / 4096 = 2.
    long long clusters = std::max<long long>(1, (static_cast<long long>(n) + cs - 1) / cs);
    std::vector<DataRunItem> runs;
    std::vector<std::pair<long long, long long>> got;
    auto freeAll = [&]() {
        for (auto& r : got)
            m_pVolume->FreeClusters(&r.first, static_cast<int>(r.second));
    };
    for (long long left = clusters; left > 0;) {
        long long lcn = 0;
        int length = 0;
        unsigned int err = m_pVolume->SearchSpareClusterAndAllocate(static_cast<int>(left), &lcn, &length, 0);
        if (!err && length <= 0)
            err = ERROR_HANDLE_DISK_FULL;
        if (err) {
            freeAll();
            return err;
        }
        // Both lists are needed: runs may merge neighbouring pieces for the encoding, while got
        // keeps the pieces as they were handed out, for giving them back.
        got.emplace_back(lcn, length);
        AppendRun(runs, lcn, length);
        left -= length;
    }
    // The sectors that hold the value, its last one padded with zeros; past the initialized
    // size nothing is read, so the rest of a cluster (2 MiB at most) need not be written, and
    // an empty value (a new file's first write) needs no write at all.
    const NtfsGeometry& g = m_pVolume->Geometry();
    const long long ss = g.sectorSize;
    // A value of 700 bytes on 512-byte sectors covers 2 sectors, so the image is 1024 bytes, the
    // last 324 of them zero.
    const long long covered = (static_cast<long long>(n) + ss - 1) / ss;
    std::vector<uint8_t> image(static_cast<size_t>(covered * ss), 0);
    if (!value.empty())
        std::memcpy(image.data(), value.data(), value.size());
    for (const DataRunItem& r : runs) {
        long long firstSector = r.vcn * g.sectorsPerCluster;
        if (firstSector >= covered)
            break;
        // A run's VCN gives its place in the image, so a value split over several runs is written
        // piece by piece, and the last piece stops where the image does.
        long long sectors = std::min<long long>(r.length * g.sectorsPerCluster, covered - firstSector);
        unsigned int err = m_pVolume->WriteVolumeSectors(r.lcn * g.sectorsPerCluster, sectors,
                                                         image.data() + firstSector * ss);
        if (err) {
            freeAll();
            return err;
        }
    }
    std::vector<char> pairs = EncodeRuns(runs.data(), runs.size());
    int nameUnits = attribute->GetNameSize();
    // The name sits directly behind the header and the pairs start at the next multiple of 8; a
    // name of 3 units adds 6 bytes, rounded up to 8.
    unsigned int mpo = RoundUp8(kNonresidentHeaderSize + 2u * static_cast<unsigned int>(nameUnits));
    unsigned int length = RoundUp8(mpo + static_cast<unsigned int>(pairs.size()));
    // The same measure of room as the resize below takes.
    const bool fits = length <= attribute->GetLength() ||
                      static_cast<long long>(length - attribute->GetLength()) <= owner->GetFreeSpaceSize(0);
    // Name, flags, id and type are saved now because the header they come from is cleared before
    // it is filled in again.
    std::vector<unsigned short> nameCopy(static_cast<size_t>(nameUnits) + 1, 0);
    if (nameUnits)
        attribute->GetName(nameCopy.data(), 2 * (nameUnits + 1));
    uint16_t flags = attribute->GetFlags();
    uint16_t id = attribute->GetID();
    uint32_t type = attribute->GetType();
    // Its record has no room for the longer form: the attribute is built
    // detached and placed wherever the file has room.
    CAttribute* original = nullptr;
    CAttribute* detached = nullptr;
    if (!fits) {
        // The duplicate keeps the resident form, so that it can be put back if placing the new one
        // fails.
        original = attribute->Duplicate();
        detached = new (std::nothrow) CAttribute(static_cast<int>(length), 0, nullptr);
        if (!original || !detached) {
            delete original;
            delete detached;
            freeAll();
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        attribute = detached;
    } else if (length != attribute->GetLength()) {
        // The resident value's bytes need not survive; only the header's first 16 bytes matter.
        unsigned int err = attribute->ChangeAttributeSize(static_cast<int>(length), nullptr);
        if (err) {
            freeAll();
            return err;
        }
    }
    uint8_t* p = attribute->GetBytes();
    // The first 8 bytes, type and length, are written right after this; the clearing starts at the
    // non-resident flag and runs to the end, so unset fields and the padding are zero.
    std::memset(p + offsetof(ATTRIB_HEADER, NonresidentFlag), 0, attribute->GetLength() - 8);
    PutLe32(p, type);
    PutLe32(p + offsetof(ATTRIB_HEADER, Length), length);
    p[8] = 1;
    p[9] = static_cast<uint8_t>(nameUnits);
    PutLe16(p + offsetof(ATTRIB_HEADER, NameOffset), nameUnits ? kNonresidentHeaderSize : 0);
    PutLe16(p + offsetof(ATTRIB_HEADER, Flags), flags);
    PutLe16(p + offsetof(ATTRIB_HEADER, AttributeId), id);
    for (int i = 0; i < nameUnits; ++i)
        PutLe16(p + kNonresidentHeaderSize + 2 * i, nameCopy[i]);
    PutLe16(p + offsetof(ATTRIB_HEADER, Nonresident.MappingPairsOffset), static_cast<uint16_t>(mpo));
    PutLe64(p + offsetof(ATTRIB_HEADER, Nonresident.LowestVcn), 0);
    // The highest VCN is inclusive: 2 clusters give 1. For a 5000-byte value on 4096-byte clusters
    // the allocated size is 8192, and data and initialized size are both 5000.
    PutLe64(p + offsetof(ATTRIB_HEADER, Nonresident.HighestVcn), static_cast<uint64_t>(clusters - 1));
    PutLe64(p + offsetof(ATTRIB_HEADER, Nonresident.AllocatedSize), static_cast<uint64_t>(clusters * cs));
    PutLe64(p + offsetof(ATTRIB_HEADER, Nonresident.DataSize), n);
    PutLe64(p + offsetof(ATTRIB_HEADER, Nonresident.InitializedSize), n);
    std::memcpy(p + mpo, pairs.data(), pairs.size());
    attribute->SetDirty();
    SetDirtyFlag();
    if (!detached)
        return 0;
    // The variable attribute now refers to the detached one, so the resident original is found
    // again in its record by its id.
    CAttribute* old = nullptr;
    for (int i = 0; i < owner->GetOwnAttributes().GetCount() && !old; ++i)
        if (owner->GetOwnAttributes()[i]->GetID() == id)
            old = owner->GetOwnAttributes()[i];
    unsigned int err = ERROR_FILE_CORRUPT;
    if (old) {
        // Taken out even when rewriting the list then fails.
        err = RemoveAttribute(old);
        CAttribute* placed = detached;
        if (!err)
            err = InsertAttribute(&placed, 0);
        if (err) {
            // Back as it was: the resident value in the file again, the clusters free.
            const unsigned short* nm = nameUnits ? nameCopy.data() : nullptr;
            // The insertion may have got as far as placing the non-resident form before it failed.
            // It has to go, as it names clusters that are about to be freed.
            if (CAttribute* stray = GetAttribute(type, nm, nameUnits, 0); stray && !stray->IsResident())
                RemoveAttribute(stray);
            CAttribute* back = original;
            InsertAttribute(&back, 0);
        }
    }
    if (err)
        freeAll();
    // Both objects still belong to this method here, whether the placement worked or not.
    delete original;
    delete detached;
    return err;
}

// Raises the data size to at least the given size, with the new bytes reading as zeros; a smaller
// size is accepted and changes nothing. A resident value grows inside its record if it can, and
// otherwise is converted first and then goes on through the non-resident path below.
unsigned int CFullFileRecord::GrowAttribute(unsigned int type, const unsigned short* name, int nameLength,
                                            long long size, int)
{
    CAttribute* a = GetAttribute(type, name, nameLength, 0);
    if (!a)
        return ERROR_INTERNAL_ERROR;
    if (a->IsResident()) {
        const uint8_t* v;
        unsigned int len = a->GetResidentValue(&v);
        if (size <= len)
            return 0;
        unsigned int valueOff = static_cast<unsigned int>(a->GetAttributeHeaderSize());
        // For a value at byte 24 that grows from 10 to 30 bytes, the new length is 54 rounded to
        // 56; with a present length of 40 the growth is 16. The cast could cut off a huge size,
        // but the limit on size in the test below rules that case out.
        long long growth = static_cast<long long>(RoundUp8(valueOff + static_cast<unsigned int>(size))) -
                           a->GetLength();
        if (size < 0x10000 && growth <= a->GetParent()->GetFreeSpaceSize(0)) {
            unsigned int err = a->ChangeAttributeSize(static_cast<int>(valueOff + size), nullptr);
            NTFS_ASSERT(err == 0);
            // The bytes gained by the resize are cleared before the new value length makes them
            // part of the value.
            std::memset(a->GetDataOffset() + len, 0, static_cast<size_t>(size - len));
            PutLe32(a->GetBytes() + offsetof(ATTRIB_HEADER, Resident.ValueLength), static_cast<uint32_t>(size));
            a->SetDirty();
            return 0;
        }
        unsigned int err = NonresidentData(a);
        if (err)
            return err;
        // The conversion may have replaced the attribute, so the old pointer must not be used any
        // further.
        a = GetAttribute(type, name, nameLength, 0);
    }
    long long data = 0, init = 0;
    a->GetDataSize(&data);
    a->GetInitializedDataSize(&init);
    if (size <= data)
        return 0;
    long long cs = m_pVolume->GetClusterSize();
    std::vector<std::pair<long long, long long>> added;
    // The range starts at 0, so holes inside the old data are filled as well. A size of 10000 with
    // 4096-byte clusters asks for 3 clusters.
    unsigned int err = AllocateVcnRange(type, name, nameLength, 0, (size + cs - 1) / cs, &added);
    if (err)
        return err;
    // New clusters may still hold what an earlier owner left there, so they are cleared before the
    // sizes make them readable.
    for (auto& r : added) {
        err = m_pVolume->ZeroClusters(r.first, r.second);
        if (err)
            return err;
    }
    // The data size grows first while the initialized size stays, so if the clearing below fails,
    // the tail still counts as uninitialized and its old bytes are not shown. With init 5000, size
    // 20000 and 4096-byte clusters, bytes 5000 to 8191 are cleared.
    SetSizes(type, name, nameLength, size, init);
    // Bytes between the old initialized size and the end of its cluster may hold anything.
    err = ZeroAttributeData(type, name, nameLength, init, std::min(size, (init + cs - 1) / cs * cs));
    if (err)
        return err;
    SetSizes(type, name, nameLength, size, size);
    return 0;
}

unsigned int CFullFileRecord::RebuildAttributeList() { return GenerateAttributeListAttribute(); }

// Adds an extent without runs, in a record of its own, behind the attribute's last one. It
// allocates no clusters; AllocateVcnRange then calls SetRunList again to spread the runs over the
// larger set. The attribute must already be non-resident.
unsigned int CFullFileRecord::AddExtent(unsigned int type, const unsigned short* name, int nameLength)
{
    // Records taken here, so that a failure gives them back and leaves the file as it was.
    std::vector<CFileRecord*> taken;
    auto giveBack = [&](unsigned int err) {
        for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
            CFileRecord* r = *it;
            // An extent moved out of the base record goes home first.
            CAutoArray<CAttribute*>& own = r->GetOwnAttributes();
            // Removal shortens the array, so the loop takes the first entry until none is left.
            // The copy is made before the removal, and the base-class insert puts it into this
            // record itself.
            while (own.GetCount() > 0) {
                CAttribute* a = own[0];
                CAttribute* copy = a->Duplicate();
                NTFS_ASSERT(copy);
                r->CFileRecord::RemoveAttribute(a);
                CAttribute* back = CFileRecord::InsertAttribute(copy, 1);
                delete copy;
                NTFS_ASSERT(back);
            }
            // The number is read before the object is deleted, because it is needed to release the
            // record in the MFT.
            long long number = r->GetFileRecordIndex();
            RemoveFileRecord(r);
            delete r;
            m_pVolume->DeleteFileRecordFromMFT(number);
        }
        GenerateAttributeArray();
        return err;
    };
    auto takeRecord = [&](CFileRecord** out) -> unsigned int {
        CFileRecord* r = nullptr;
        unsigned int err = m_pVolume->ReferenceEmptyFileRecordFromMFT(&r, 0);
        if (err)
            return err;
        InsertFileRecord(r);
        taken.push_back(r);
        *out = r;
        return 0;
    };
    if (!m_hasList) {
        // Each extent in the base record gets a record of its own, so that no
        // two extents share one; the base keeps its names and the list.
        for (;;) {
            CAttribute* a = nullptr;
            for (int i = 0; i < GetOwnAttributes().GetCount(); ++i) {
                CAttribute* c = GetOwnAttributes()[i];
                // The scan keeps the last match, so extents leave the base record from the back,
                // one per outer round, until none is found there.
                if (c->GetType() == type && c->NameEquals(name, nameLength) && !c->IsResident())
                    a = c;
            }
            if (!a)
                break;
            CFileRecord* r = nullptr;
            unsigned int err = takeRecord(&r);
            if (err)
                return giveBack(err);
            CAttribute* copy = a->Duplicate();
            if (!copy)
                return giveBack(ERROR_NOT_ENOUGH_MEMORY);
            CFileRecord::RemoveAttribute(a);
            // The record has just been taken empty, so an attribute that fitted in the base record
            // is expected to fit here.
            CAttribute* placed = r->InsertAttribute(copy, 1);
            delete copy;
            NTFS_ASSERT(placed);
            GenerateAttributeArray();
        }
    }
    CAttribute* last = GetLastAttribute(type, name, nameLength);
    if (!last || last->IsResident())
        return giveBack(ERROR_FILE_CORRUPT);
    unsigned int mpo = RoundUp8(kNonresidentHeaderSize + 2u * static_cast<unsigned int>(nameLength));
    std::vector<unsigned short> nameCopy(name, name + nameLength);
    nameCopy.push_back(0);
    // Eight bytes behind the header are enough for an empty pair list, whose terminator is one
    // byte; SetRunList enlarges the extent as needed.
    CAttribute piece(static_cast<int>(mpo + 8), 0, nameLength ? nameCopy.data() : nullptr);
    PutLe32(piece.GetBytes(), type);
    PutLe16(piece.GetBytes() + offsetof(ATTRIB_HEADER, Flags), last->GetFlags());
    PutLe16(piece.GetBytes() + offsetof(ATTRIB_HEADER, Nonresident.MappingPairsOffset), static_cast<uint16_t>(mpo));
    PutLe16(piece.GetBytes() + offsetof(ATTRIB_HEADER, Nonresident.CompressionUnit),
        static_cast<uint16_t>(
            last->GetFlags() ? last->GetBytes()[offsetof(ATTRIB_HEADER, Nonresident.CompressionUnit)] : 0));
    long long lowest = 0, highest = 0;
    last->GetVCNRange(&lowest, &highest);
    // The new extent starts one past the last and ends before it starts: after an extent covering
    // 0 to 39 it is 40 to 39. Should it get no runs, DropEmptyExtents knows it by this.
    PutLe64(piece.GetBytes() + offsetof(ATTRIB_HEADER, Nonresident.LowestVcn), static_cast<uint64_t>(highest + 1));
    PutLe64(piece.GetBytes() + offsetof(ATTRIB_HEADER, Nonresident.HighestVcn), static_cast<uint64_t>(highest));
    CFileRecord* r = nullptr;
    unsigned int err = m_pVolume->ReferenceEmptyFileRecordFromMFT(&r, 0);
    if (err)
        return giveBack(err);
    CAttribute* placed = r->InsertAttribute(&piece, 1);
    NTFS_ASSERT(placed);
    err = ExpandFileRecord(r);
    if (err) {
        // This record is not in taken, so giveBack would miss it; it is released here before the
        // others are.
        long long number = r->GetFileRecordIndex();
        delete r;
        m_pVolume->DeleteFileRecordFromMFT(number);
        return giveBack(err);
    }
    SetDirtyFlag();
    return 0;
}

// Removes extents that cover no VCNs, gives back records left without attributes and brings the
// attribute list up to date. The search starts at index 1, because the first extent carries the
// sizes and stays even when the attribute has no clusters.
unsigned int CFullFileRecord::DropEmptyExtents(unsigned int type, const unsigned short* name, int nameLength)
{
    bool changed = false;
    for (int i = 1;;) {
        CAttribute* a = GetAttribute(type, name, nameLength, i);
        if (!a)
            break;
        long long lowest = 0, highest = 0;
        a->GetVCNRange(&lowest, &highest);
        if (highest >= lowest) {
            // The index moves on only past an extent that is kept; after a removal the next extent
            // takes the same index.
            ++i;
            continue;
        }
        CFileRecord* owner = a->GetParent();
        owner->CFileRecord::RemoveAttribute(a);
        changed = true;
        // The base record is the file itself and is not given back, however few attributes it has.
        if (owner != static_cast<CFileRecord*>(this) && owner->GetOwnAttributes().GetCount() == 0) {
            long long number = owner->GetFileRecordIndex();
            RemoveFileRecord(owner);
            delete owner;
            m_pVolume->DeleteFileRecordFromMFT(number);
        }
        GenerateAttributeArray();
    }
    if (!changed || !m_hasList)
        return 0;
    SetDirtyFlag();
    // With no extension records left, the whole file is in the base record and needs no list;
    // otherwise the list is generated again to leave out the removed extents.
    if (m_extRecords.GetCount() == 0) {
        DropAttributeList();
        return 0;
    }
    return GenerateAttributeListAttribute();
}
