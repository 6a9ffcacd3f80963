/*
 * Decides how one compression unit is stored and which clusters hold it, working on run lists in
 * memory. PlanCompressUnit picks a hole, a compressed stream or plain storage, and its cluster
 * count is what RebuildUnitRuns takes as `needed`. The rebuild keeps the unit's present clusters
 * as far as they go, asks IUnitClusters for the missing ones and hands surplus ones back in its
 * result, for the caller to free once the record no longer uses them. EncodeExtentPairs turns part
 * of a run list into mapping pairs. The run lists must be sorted by VCN, with an LCN below zero
 * marking a hole.
 */
#include "Library/CompressedWrite.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "Common/Errors.h"
#include "Compress/compress.h"
#include "Compress/lznt1.h"

unsigned int CompressUnitWorkspaceSize(unsigned int* size)
{
    *size = 0;
    unsigned int fragment = 0;
    return RtlGetCompressionWorkSpaceSize(COMPRESSION_FORMAT_LZNT1, size, &fragment);
}

// The plan starts as plain storage and is replaced only by something smaller, so a compressor that
// runs out of room or fails still yields a usable plan and a return of 0. `plan->data` points into
// `content` or `stream`, which must stay unchanged until the clusters are written.
unsigned int PlanCompressUnit(const uint8_t* content, unsigned int unitBytes, unsigned int clusterSize,
                              uint8_t* stream, void* workspace, UnitPlan* plan)
{
    plan->layout = UnitLayout::Stored;
    plan->clusters = static_cast<int>(unitBytes / clusterSize);
    plan->data = content;
    // The stream must leave at least one cluster of the unit free to be worth it.
    unsigned int room = unitBytes - clusterSize;
    unsigned int length = 0;
    unsigned int rc;
    // A unit of one cluster can never save a cluster, so only the test for zeros is made, answered
    // with the codes the compressor would give.
    if (room == 0)
        rc = std::all_of(content, content + unitBytes, [](uint8_t b) { return b == 0; }) ? ERROR_ALL_ZERO_DATA
                                                                                           : ERROR_INSUFFICIENT_BUFFER;
    else
        rc = RtlCompressBuffer(COMPRESSION_FORMAT_LZNT1, content, unitBytes, stream, room, LZNT1_CHUNK_SIZE, &length,
                               workspace);
    if (rc == ERROR_ALL_ZERO_DATA) {
        plan->layout = UnitLayout::Sparse;
        plan->clusters = 0;
        plan->data = nullptr;
        return 0;
    }
    if (rc == 0 && length > 0 && length <= room) {
        // A stream of 9000 bytes on 4096-byte clusters takes 3 of them, and the last 3288 bytes
        // are zeroed. This ends the stream cleanly and keeps bytes of an earlier unit in the
        // reused buffer off the disk.
        unsigned int c = (length + clusterSize - 1) / clusterSize;
        std::memset(stream + length, 0, c * clusterSize - length);
        plan->layout = UnitLayout::Compressed;
        plan->clusters = static_cast<int>(c);
        plan->data = stream;
    }
    return 0;
}

namespace {
// Splits the run holding `vcn` so that a run starts there; false when no run holds it.
bool SplitAt(std::vector<DataRunItem>& runs, long long vcn)
{
    const ptrdiff_t at = FindRun(runs, vcn);
    // The position just past the last run is also a valid boundary, with nothing to split.
    if (at < 0)
        return !runs.empty() && vcn == runs.back().vcn + runs.back().length;
    auto it = runs.begin() + at;
    if (vcn == it->vcn)
        return true;
    long long k = vcn - it->vcn;
    // Splitting 32 clusters at VCN 0, LCN 100 at VCN 16 leaves 16 at LCN 100 and a tail of 16 at
    // LCN 116. The tail of a hole stays a hole.
    DataRunItem tail{vcn, it->lcn < 0 ? -1 : it->lcn + k, it->length - k};
    it->length = k;
    runs.insert(std::next(it), tail);
    return true;
}

void MergeNeighbours(std::vector<DataRunItem>& runs)
{
    std::vector<DataRunItem> out;
    out.reserve(runs.size());
    for (const DataRunItem& r : runs) {
        if (r.length <= 0)
            continue;
        if (!out.empty()) {
            DataRunItem& last = out.back();
            bool bothSparse = last.lcn < 0 && r.lcn < 0;
            bool adjacent = last.lcn >= 0 && r.lcn >= 0 && last.lcn + last.length == r.lcn;
            // Runs join when both are holes or when they touch on disk: 5 clusters at LCN 100 and
            // 3 at 105 become 8 at 100. The limit keeps a merged length within an int.
            if ((bothSparse || adjacent) && last.length + r.length <= INT_MAX) {
                last.length += r.length;
                continue;
            }
        }
        out.push_back(r);
    }
    runs.swap(out);
}
} // namespace

namespace {
unsigned int RebuildWholeList(std::vector<DataRunItem>& runs, long long unitVcn, int unitClusters, int needed,
                              IUnitClusters* clusters, UnitRebuild* result);
} // namespace

// `runs` is changed only on success. The list must reach the end of the unit, so a caller growing
// the attribute appends a hole first.
unsigned int RebuildUnitRuns(std::vector<DataRunItem>& runs, long long unitVcn, int unitClusters, int needed,
                             IUnitClusters* clusters, UnitRebuild* result)
{
    *result = UnitRebuild();
    if (unitClusters < 1 || needed < 0 || needed > unitClusters || unitVcn < 0)
        return ERROR_INVALID_PARAMETER;
    long long unitEnd = unitVcn + unitClusters;
    if (runs.empty() || runs.back().vcn + runs.back().length < unitEnd || runs.front().vcn > unitVcn)
        return ERROR_FILE_CORRUPT;
    // Only the runs around the unit change: rebuild a window of them, with one
    // neighbour on each side so that merges across its edges still happen, and
    // splice it back, instead of copying a long list for every unit.
    auto after = [](long long v, const DataRunItem& r) { return v < r.vcn; };
    // Both searches give the index after the run they look for, hence 2 back for the left
    // neighbour and 1 on for the right. With runs at VCN 0, 16, 21 and 32 and a unit at 16 to 31,
    // they give 2 and 3, and the window is all four runs.
    size_t from = static_cast<size_t>(std::upper_bound(runs.begin(), runs.end(), unitVcn, after) - runs.begin());
    size_t to = static_cast<size_t>(std::upper_bound(runs.begin(), runs.end(), unitEnd - 1, after) - runs.begin());
    from = from >= 2 ? from - 2 : 0;
    to = std::min(runs.size(), to + 1);
    std::vector<DataRunItem> window(runs.begin() + static_cast<long>(from), runs.begin() + static_cast<long>(to));
    // The window's own list must start at its first run's VCN and end where its last run ends.
    unsigned int err = RebuildWholeList(window, unitVcn, unitClusters, needed, clusters, result);
    if (err)
        return err;
    // The comparison has to come before the splice overwrites the old runs. An equal window lets
    // the caller skip updating the record.
    result->changed = window.size() != to - from ||
                      !std::equal(window.begin(), window.end(), runs.begin() + static_cast<long>(from),
                                  [](const DataRunItem& a, const DataRunItem& b) {
                                      return a.vcn == b.vcn && a.lcn == b.lcn && a.length == b.length;
                                  });
    if (window.size() == to - from) {
        std::copy(window.begin(), window.end(), runs.begin() + static_cast<long>(from));
    } else {
        runs.erase(runs.begin() + static_cast<long>(from), runs.begin() + static_cast<long>(to));
        runs.insert(runs.begin() + static_cast<long>(from), window.begin(), window.end());
    }
    return 0;
}

namespace {
unsigned int RebuildWholeList(std::vector<DataRunItem>& runs, long long unitVcn, int unitClusters, int needed,
                              IUnitClusters* clusters, UnitRebuild* result)
{
    *result = UnitRebuild();
    if (unitClusters < 1 || needed < 0 || needed > unitClusters || unitVcn < 0)
        return ERROR_INVALID_PARAMETER;
    long long unitEnd = unitVcn + unitClusters;
    if (runs.empty() || runs.back().vcn + runs.back().length < unitEnd)
        return ERROR_FILE_CORRUPT;
    // All edits are made on a copy, so a failed allocation returns with the caller's list intact.
    std::vector<DataRunItem> work = runs;
    if (!SplitAt(work, unitVcn) || !SplitAt(work, unitEnd))
        return ERROR_FILE_CORRUPT;
    // Sorted by VCN, and after the splits runs begin at both ends of the unit.
    auto byVcn = [](const DataRunItem& r, long long v) { return r.vcn < v; };
    auto first = std::lower_bound(work.begin(), work.end(), unitVcn, byVcn);
    auto last = std::lower_bound(first, work.end(), unitEnd, byVcn);

    // The unit's clusters with data in VCN order: the first `needed` stay.
    std::vector<DataRunItem> unit;
    long long keep = needed;
    for (auto it = first; it != last; ++it) {
        if (it->lcn < 0)
            continue;
        result->had += static_cast<int>(it->length);
        // With 4 clusters at LCN 100, 6 at LCN 300 and 5 needed, the unit keeps 4 at 100 and 1 at
        // 300, and the 5 from LCN 301 become surplus.
        long long k = std::min(keep, it->length);
        if (k > 0)
            unit.push_back({0, it->lcn, k});
        if (it->length > k)
            result->surplus.push_back({0, it->lcn + k, it->length - k});
        keep -= k;
    }
    // What the old clusters could not cover is taken in one allocation: a unit that had 5 and
    // needs 8 asks for 3.
    if (keep > 0) {
        long long lcn = -1;
        unsigned int err = clusters->Allocate(static_cast<int>(keep), &lcn);
        if (err)
            return err;
        unit.push_back({0, lcn, keep});
        result->allocated = static_cast<int>(keep);
        result->allocatedLcn = lcn;
    }
    // The hole goes at the end of the unit, behind the data; together they must fill it exactly,
    // or the VCNs of later runs would no longer follow on.
    if (needed < unitClusters)
        unit.push_back({0, -1, unitClusters - needed});
    // The pieces were collected with a VCN of 0; their real positions follow from their order and
    // lengths.
    long long vcn = unitVcn;
    for (DataRunItem& r : unit) {
        r.vcn = vcn;
        vcn += r.length;
    }
    work.erase(first, last);
    auto at = std::lower_bound(work.begin(), work.end(), unitVcn,
                               [](const DataRunItem& r, long long v) { return r.vcn < v; });
    work.insert(at, unit.begin(), unit.end());
    MergeNeighbours(work);
    runs.swap(work);
    return 0;
}
} // namespace

// Encodes VCNs `lowest` to `highest`, both inclusive, for one extent. An empty result means the
// runs do not cover that range, since a good one holds at least the terminator.
std::vector<char> EncodeExtentPairs(const std::vector<DataRunItem>& runs, long long lowest, long long highest)
{
    std::vector<char> out;
    long long prev = 0, vcn = lowest;
    char buf[24];
    const ptrdiff_t at = FindRun(runs, lowest);
    if (at < 0)
        return {};
    for (auto it = runs.begin() + at; it != runs.end() && vcn <= highest; ++it) {
        if (vcn < it->vcn || vcn >= it->vcn + it->length)
            return {};
        long long skip = vcn - it->vcn;
        // The first and last runs may reach beyond the extent. For VCNs 16 to 23 of a 32-cluster
        // run at VCN 0, LCN 100, skip is 16 and left is 8, starting at LCN 116.
        long long left = std::min(it->length - skip, highest + 1 - vcn);
        while (left > 0) {
            // The generators take an int count, so a longer run is written as several pairs.
            int n = static_cast<int>(std::min<long long>(left, INT_MAX / 2));
            int size;
            if (it->lcn < 0) {
                size = CDataRun::GenerateSpareRunData(n, buf);
            } else {
                long long lcn = it->lcn + skip;
                long long offset = lcn - prev;
                // LCNs are stored as differences from the previous real run, starting from 0 in
                // each extent: LCN 116 and then 90 give 116 and -26. Holes leave `prev` alone. The
                // terminator added by this call is dropped, as only one may follow the last pair.
                size = CDataRun::GenerateRunData(&offset, n, buf) - 1;
                prev = lcn;
            }
            out.insert(out.end(), buf, buf + size);
            skip += n;
            vcn += n;
            left -= n;
        }
    }
    if (vcn != highest + 1)
        return {};
    out.push_back(0);
    return out;
}

// Returns how many clusters to add so that the allocation ends on a unit boundary, which can be
// more than `count`. With 20 allocated, 5 wanted and units of 16, the total of 25 rounds up to 32
// and the result is 12.
long long SparseExtensionClusters(long long allocatedClusters, long long count, int unitClusters)
{
    if (unitClusters < 1)
        unitClusters = 1;
    long long want = allocatedClusters + count;
    long long rounded = (want + unitClusters - 1) / unitClusters * unitClusters;
    return rounded - allocatedClusters;
}
