#pragma once
// Writing compressed and sparse attributes one compression unit at a time:
// how a unit's content goes to disk, and how the unit's runs are rebuilt.
#include <cstdint>
#include <vector>

#include "Library/DataRun.h"

// How one compression unit of U clusters is kept on disk.
enum class UnitLayout {
    Sparse,      // no clusters: the unit is all zeros
    Compressed,  // C clusters (1 <= C < U) of LZNT1 data, then U - C sparse clusters
    Stored,      // U clusters holding the bytes as they are
};

struct UnitPlan {
    UnitLayout layout = UnitLayout::Stored;
    int clusters = 0;        // clusters with data after the write
    const uint8_t* data = nullptr;  // what to write at the unit's first VCN (clusters × cluster size bytes)
};

// Compresses one unit's `unitBytes` bytes of `content` into `stream` (at least
// unitBytes bytes, `workspace` as the codec asks) and chooses the layout: sparse
// for zeros, compressed when that saves at least one whole cluster, else stored.
// The stream is zero-padded to whole clusters. 0, or the workspace query's error.
unsigned int PlanCompressUnit(const uint8_t* content, unsigned int unitBytes, unsigned int clusterSize,
                              uint8_t* stream, void* workspace, UnitPlan* plan);
// Bytes of codec workspace PlanCompressUnit needs.
unsigned int CompressUnitWorkspaceSize(unsigned int* size);

// Where a unit's clusters come from and go back to.
class IUnitClusters {
public:
    // Exactly `count` contiguous clusters, or an error (39 when there is no such run).
    virtual unsigned int Allocate(int count, long long* lcn) = 0;
    virtual unsigned int Free(long long lcn, int count) = 0;

protected:
    ~IUnitClusters() = default;
};

// What rebuilding one unit changed.
struct UnitRebuild {
    int had = 0;        // clusters with data before
    int allocated = 0;  // clusters newly taken (one run)
    bool changed = false;  // the run list differs from before
    long long allocatedLcn = -1;
    std::vector<DataRunItem> surplus;  // clusters with data the unit no longer uses; free them once the
                                       // new mapping is on disk
};

// Gives the unit of `unitClusters` clusters starting at `unitVcn` exactly
// `needed` clusters with data at its start and sparse clusters after them.
// Clusters the unit already has are reused in VCN order (their content is
// rewritten by the caller), missing ones are taken as one run, and the rest are
// listed as surplus. `runs` is the attribute's whole run list (sorted, without
// gaps, sparse runs with lcn -1); it keeps mapping the same VCNs, with
// neighbouring runs merged. A unit not wholly mapped gives 1392.
unsigned int RebuildUnitRuns(std::vector<DataRunItem>& runs, long long unitVcn, int unitClusters, int needed,
                             IUnitClusters* clusters, UnitRebuild* result);

// Mapping pairs (with the terminator) for the VCNs lowest..highest of `runs`,
// offsets counted from LCN 0 as every extent's pairs are. Empty when the runs
// do not cover the range.
std::vector<char> EncodeExtentPairs(const std::vector<DataRunItem>& runs, long long lowest, long long highest);

// Clusters to add to an allocation of `allocatedClusters` so that it grows by
// at least `count` and ends on a unit boundary.
long long SparseExtensionClusters(long long allocatedClusters, long long count, int unitClusters);

class CAttribute;
class CFullFileRecord;
// Makes a resident compressed or sparse attribute of `record` non-resident in
// the unit form: the compressed header, one hole of a whole unit, and the value
// written back through the unit writes (compressed, or all clusters of a sparse unit).
// With `clusterUnits` a sparse attribute gets units of one cluster (compression unit 0):
// its value takes only the clusters it fills.
unsigned int NonresidentUnitData(CFullFileRecord* record, CAttribute* attribute, bool clusterUnits = false);
// Gives a plain non-resident attribute (neither compressed nor sparse) the sparse form with
// units of one cluster: the longer header with the compressed size, the sparse flag on every
// extent. Its runs stay as they are; nothing is allocated or freed. 122 when the first extent's
// record has no room for the longer header.
unsigned int MakeAttributeSparse(CFullFileRecord* record, unsigned int type, const unsigned short* name,
                                 int nameLength);
// Sets the attribute's whole run list, adding extents in extension records
// while the runs do not fit.
unsigned int SetUnitRunList(CFullFileRecord* record, unsigned int type, const unsigned short* name, int nameLength,
                            const std::vector<DataRunItem>& runs);
