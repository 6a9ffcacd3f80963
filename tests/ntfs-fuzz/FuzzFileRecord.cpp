// libFuzzer target: FILE records, their attributes and mapping pairs from any bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Library/DataRun.h"
#include "Library/FileRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    // The first byte picks the record size; the rest is the record.
    int recordSize = (data[0] & 1) ? 4096 : 1024;
    // Zeroed memory pads an input shorter than the record; bytes beyond the record size are
    // ignored. A first byte of 0x01 gives 4,096 bytes, 0x02 gives 1,024.
    void* image = std::calloc(1, static_cast<size_t>(recordSize));
    std::memcpy(image, data + 1, std::min<size_t>(size - 1, static_cast<size_t>(recordSize)));
    CFileRecord rec(5, image, recordSize, nullptr, nullptr);
    if (!rec.IsValid())
        return 0;
    CAutoArray<CAttribute*>& all = rec.GetOwnAttributes();
    for (int i = 0; i < all.GetCount(); ++i) {
        CAttribute* a = all[i];
        unsigned short name[300];
        // The size is passed in bytes: 600 for 300 units.
        a->GetName(name, sizeof(name));
        long long s;
        a->GetDataSize(&s);
        a->GetAllocatedDataSize(&s);
        a->GetInitializedDataSize(&s);
        a->GetCompressedDataSize(&s);
        if (a->IsResident()) {
            const uint8_t* v;
            unsigned int n = a->GetResidentValue(&v);
            // The volatile sink keeps the reads from being optimised away, so a sanitizer sees an
            // access to every byte of the value.
            volatile uint8_t sink = 0;
            for (unsigned int k = 0; k < n; ++k)
                sink = sink + v[k];
            continue;
        }
        int count = 0;
        std::free(a->GetDataRuns(&count));
        const uint8_t* pairs;
        unsigned int n = a->GetMappingPairs(&pairs);
        long long lo, hi;
        a->GetVCNRange(&lo, &hi);
        std::vector<DataRunItem> runs;
        // The result is ignored, as damaged pairs may be refused; the decoder only has to stay
        // within its n bytes.
        CDataRun::DecodeRuns(pairs, n, lo, hi, runs);
        CDataRun::GetRunTail(a);
    }
    // Comes after the loop, so that the walk sees the attributes as the input gave them, before an
    // insertion changes the record.
    CAttribute* d = rec.GetAttribute(AttributeData, nullptr, 0, 0);
    if (d && d->IsResident()) {
        CAttribute copy(0x18, 1, nullptr);
        copy.SetType(AttributeData);
        rec.InsertAttribute(&copy, 1);
    }
    return 0;
}
