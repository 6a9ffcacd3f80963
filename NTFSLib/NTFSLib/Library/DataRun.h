#pragma once
// Mapping pairs: the compressed run list of a non-resident attribute.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Library/Attribute.h"

// One decoded run: `lcn` is -1 for a sparse run.
struct DataRunItem {
    long long vcn;
    long long lcn;
    long long length;
};

// The index of the run of `runs` (sorted by VCN) that holds `vcn`; -1 when none does.
ptrdiff_t FindRun(const std::vector<DataRunItem>& runs, long long vcn);

class CDataRun {
public:
    // Decodes one pair within [pair, end); returns its size, or 0 at the
    // terminator or when the pair is malformed or runs past `end`.
    static int GetRunData(const char* pair, const char* end, _LITEM_LIST* item, int* offsetBytes,
                          int* lengthBytes);
    // 1 + L + F, 0 at the terminator; -1 when the pair is malformed or runs past `end`.
    static int GetRunSize(const char* pair, const char* end);
    // Writes one pair and a terminating zero; returns bytes written including the zero.
    static int GenerateRunData(long long* offset, int length, char* out);
    static int GenerateSpareRunData(int length, char* out);
    static char* GetLastRunOffset(char* pairs, const char* end);
    static int GetLastRunAbsoultData(const char* pairs, const char* end, long long* lcn, long long* length);
    static char* GetRunTail(CAttribute* attribute);

    // Decodes a whole extent into `out` (appended), checking every pair: size
    // nibbles at most 8, positive lengths, LCNs not negative, and that the runs
    // cover exactly lowest..highest VCN. 0 or 1392.
    static unsigned int DecodeRuns(const uint8_t* pairs, size_t size, long long lowestVcn, long long highestVcn,
                                   std::vector<DataRunItem>& out);
};
