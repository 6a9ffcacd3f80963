// Check disk's entry on the volume and its view of the volume's bitmaps.
#include <syslog.h>

#include <cstdio>
#include <memory>
#include <new>

#include "CDevLogs.h"
#include "Volume/BitmapData.h"
#include "Volume/Chkdsk.h"
#include "Volume/MFT.h"
#include "Volume/NTFSVolume.h"

namespace {
class BitmapView : public IChkdskBitmap {
public:
    explicit BitmapView(CBitmapData* bitmap) : m_bitmap(bitmap) {}
    long long GetTotalClusterCount() override
    {
        long long bytes = m_bitmap->GetBitmapDataSize();
        return bytes > 0 ? bytes * 8 : 0;
    }
    int CheckAndSetItems(long long* first, int count) override { return m_bitmap->CheckAndSetItems(*first, count); }

private:
    CBitmapData* m_bitmap;
};
} // namespace

void CNTFSChkdsk::CheckDiskThread()
{
    CNTFSVolume* volume = m_pVolume;
    std::unique_ptr<BitmapView> mft, clusters;
    if (volume->GetMFT())
        mft = std::make_unique<BitmapView>(volume->GetMFT());
    if (volume->GetClusterBitmap())
        clusters = std::make_unique<BitmapView>(volume->GetClusterBitmap());
    CheckDisk(volume, mft.get(), clusters.get());
}

void CNTFSVolume::CheckDisk(IPriorityController* controller)
{
    if (!controller)
        return;
    if (!IsMounted()) {
        printf("Mount volume failed, chkdsk stopped.\n");
        fflush(stdout);
        return;
    }
    // Repairs are writes; on a volume that is only read they would all fail
    // and be reported as made. No progress is shown for a check that did not run.
    if (!IsWritable()) {
        syslog(LOG_ERR, "fuse_chkdsk: volume is read-only because %s, nothing checked",
               GetReadOnlyReason().c_str());
        CDevLogs::Instance().WriteLog("fuse_chkdsk: volume is read-only because %s, nothing checked",
                                      GetReadOnlyReason().c_str());
        return;
    }
    auto chkdsk = std::make_unique<CNTFSChkdsk>(controller);
    chkdsk->CheckDisk(this, 0);
}
