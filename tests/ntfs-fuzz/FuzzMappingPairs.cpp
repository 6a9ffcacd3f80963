// libFuzzer target: mapping pairs decoded, re-encoded and decoded again.
#include <cstdint>
#include <vector>

#include "Common/Fatal.h"
#include "Library/DataRun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    // Two bytes give the clusters the extent maps; the rest are the pairs.
    long long highest = (data[0] | (data[1] << 8)) - 1;
    std::vector<DataRunItem> runs;
    if (CDataRun::DecodeRuns(data + 2, size - 2, 0, highest, runs) != 0)
        return 0;
    std::vector<char> enc;
    long long prev = 0;
    for (const DataRunItem& r : runs) {
        char buf[20];
        if (r.length > 0x7FFFFFFF)
            return 0;
        long long off = r.lcn < 0 ? 0 : r.lcn - prev;
        if (r.lcn >= 0)
            prev = r.lcn;
        int n = r.lcn < 0 ? CDataRun::GenerateSpareRunData(static_cast<int>(r.length), buf)
                          : CDataRun::GenerateRunData(&off, static_cast<int>(r.length), buf) - 1;
        enc.insert(enc.end(), buf, buf + n);
    }
    enc.push_back(0);
    std::vector<DataRunItem> again;
    // A real run that starts where the previous one did has offset 0, which
    // the encoding can only write as sparse; only compare when none is there.
    long long last = 0;
    for (const DataRunItem& r : runs) {
        if (r.lcn == last)
            return 0;
        if (r.lcn >= 0)
            last = r.lcn;
    }
    NTFS_ASSERT(CDataRun::DecodeRuns(reinterpret_cast<const uint8_t*>(enc.data()), enc.size(), 0, highest, again) == 0);
    NTFS_ASSERT(again.size() == runs.size());
    for (size_t i = 0; i < runs.size(); ++i)
        NTFS_ASSERT(again[i].lcn == runs[i].lcn && again[i].length == runs[i].length);
    return 0;
}
