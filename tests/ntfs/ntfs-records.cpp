// Prints what the engine parses from FILE records, one normalized line per
// field, for comparison with `ntfsinfo -v`: ntfs-records IMAGE SECTOR NUMBER...
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "LeView.h"
#include "ImageDevice.h"
#include "Library/FullFileRecord.h"
#include "NTFSVolumeWapper.h"

// Exit code 2 means bad arguments or an image that does not open, 3 that it did not mount. Records
// that cannot be read, are invalid or are not in use print nothing, so they show up as missing
// lines in the comparison.
int main(int argc, char** argv)
{
    if (argc < 4)
        return 2;
    ImageDevice dev(argv[1], atoi(argv[2]));
    if (!dev.Open())
        return 2;
    auto* adapter = static_cast<CNTFSVolumeWapper*>(OpenNtfsVolume(&dev));
    if (!adapter)
        return 3;
    CNTFSVolume* vol = adapter->GetVolume();
    int rs = vol->GetFileRecordSize();
    for (int i = 3; i < argc; ++i) {
        long long n = atoll(argv[i]);
        std::vector<uint8_t> image(static_cast<size_t>(rs));
        if (vol->ReadFileRecord(n, image.data()))
            continue;
        void* buf = malloc(static_cast<size_t>(rs));
        memcpy(buf, image.data(), static_cast<size_t>(rs));
        // The word at offset 4 locates the update sequence array, whose first entry is the number
        // itself.
        uint16_t usn = GetLe16(&image[GetLe16(&image[4])]);
        CFileRecord rec(n, buf, rs, nullptr, nullptr);
        if (!rec.IsValid() || !rec.IsInUse())
            continue;
        printf("%lld usn %u seq %u links %u used %u\n", n, usn, rec.GetUsedCount(), rec.GetHardLinkCount(),
               GetLe32(rec.GetImage() + 0x18));
        CAutoArray<CAttribute*>& all = rec.GetOwnAttributes();
        for (int k = 0; k < all.GetCount(); ++k) {
            CAttribute* a = all[k];
            printf("%lld attr 0x%x length %u resident %d instance %u", n, a->GetType(), a->GetLength(),
                   a->IsResident(), a->GetID());
            long long size = 0;
            a->GetDataSize(&size);
            if (a->IsResident()) {
                printf(" size %lld\n", size);
                continue;
            }
            long long lo, hi, alloc, init;
            a->GetVCNRange(&lo, &hi);
            a->GetAllocatedDataSize(&alloc);
            a->GetInitializedDataSize(&init);
            // NTFS keeps the sizes only in the extent that starts at VCN 0, so later extents print
            // just their range.
            if (lo == 0)
                printf(" vcn %lld-%lld size %lld alloc %lld init %lld\n", lo, hi, size, alloc, init);
            else
                printf(" vcn %lld-%lld\n", lo, hi);
            const uint8_t* pairs;
            unsigned int len = a->GetMappingPairs(&pairs);
            std::vector<DataRunItem> runs;
            // A nonzero result means the mapping pairs could not be decoded; the record's other
            // attributes are still printed.
            if (CDataRun::DecodeRuns(pairs, len, lo, hi, runs)) {
                printf("%lld run BAD\n", n);
                continue;
            }
            for (auto& r : runs) {
                // A negative LCN marks a sparse run, which has a length but no clusters on disk.
                if (r.lcn < 0)
                    printf("%lld run 0x%llx hole 0x%llx\n", n, r.vcn, r.length);
                else
                    printf("%lld run 0x%llx 0x%llx 0x%llx\n", n, r.vcn, r.lcn, r.length);
            }
        }
    }
    // The volume must go while `dev` still exists.
    delete adapter;
    return 0;
}
